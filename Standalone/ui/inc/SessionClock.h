// The session clock and the traffic figures of the main window: the number
// formats of the traffic texts and graphs, FormatTimeSpan, the smoothed
// throughput with its every-third-tick update, and the tray tooltip.
#pragma once

#include <cstdint>

#include "m_strings.h"

// 64-bit values in steps of 1000: "%.2f Gb/s", "%.1f Mb/s", "%.1f Kb/s", "%d b/s".
CString FormatBitRate(std::uint64_t bitsPerSecond);
// "%.2f GB", "%.1f MB", "%.1f KB", "%d B".
CString FormatByteSize(std::uint64_t bytes);
// "%dG", "%dM", "%dK", "%d".
CString FormatCount(std::uint64_t number);
// (a - b) / a * 100 as "%.0f %", or "0 %" when b is not below a.
CString FormatCompressionRatio(std::uint64_t a, std::uint64_t b);
// "%H:%M:%S" below 24 hours (also negative spans), "%D day %H:%M:%S" up to 47
// hours, "%D days %H:%M:%S" above.
CString FormatTimeSpan(std::int64_t milliseconds);

// What one tick of the clock timer asks of the window.
struct TrafficTick {
  bool statistics = false;      // the texts and one graph sample (every third connected tick)
  std::uint64_t recvBits = 0;   // smoothed rates in bits per second
  std::uint64_t sendBits = 0;
  bool gap = false;             // not connected: one gap on each graph
};

// The smoothed throughput of the tunnel's compressed byte counters.
class CTrafficMeter {
 public:
  TrafficTick Tick(std::uint64_t compressedSent, std::uint64_t compressedReceived, bool connected);
  // The session ended: the baselines and the tick counter start again.
  void Reset();
  // Graph gaps for a suspend of that many seconds (one per missed 3-second sample).
  static int GapsForSuspend(std::int64_t seconds) { return seconds > 0 ? static_cast<int>(seconds / 3) : 0; }

  double SendRate() const { return m_sendRate; }
  double ReceiveRate() const { return m_recvRate; }

 private:
  std::uint32_t m_tick = 0;
  std::uint64_t m_lastSent = 0, m_lastReceived = 0;
  double m_sendRate = 0, m_recvRate = 0;
  static constexpr double kFactor = 0.9;
};

// The tray tooltip: the attention text, or "title - status", the server in
// brackets when there is one, and the session's expiry on a second line.
CString TrayTooltipText(bool attention, const char* title, const char* userStatus, const char* serverAddress,
                        const char* serverAlias, bool showExpiry, std::int64_t timeLeftMs);
