/*
 * Turns raw session numbers into display text and smoothed traffic rates. The Format functions
 * keep no state and use decimal units, 1000 rather than 1024. CTrafficMeter remembers the last
 * counters: each Tick works out the difference, updates both rates, and tells the caller to draw a
 * gap while disconnected or, on every third tick while connected, new statistics. Reset starts the
 * count over.
 */
#include "SessionClock.h"

CString FormatBitRate(std::uint64_t v) {
  double d = static_cast<double>(v);
  if (v >= 1000000000ull) return SFormat("%.2f Gb/s", d / 1e9);
  if (v >= 1000000ull) return SFormat("%.1f Mb/s", d / 1e6);
  if (v >= 1000ull) return SFormat("%.1f Kb/s", d / 1e3);
  return SFormat("%d b/s", static_cast<int>(v));
}

CString FormatByteSize(std::uint64_t v) {
  double d = static_cast<double>(v);
  if (v >= 1000000000ull) return SFormat("%.2f GB", d / 1e9);
  if (v >= 1000000ull) return SFormat("%.1f MB", d / 1e6);
  if (v >= 1000ull) return SFormat("%.1f KB", d / 1e3);
  return SFormat("%d B", static_cast<int>(v));
}

CString FormatCount(std::uint64_t v) {
  if (v >= 1000000000ull) return SFormat("%dG", static_cast<int>(v / 1000000000ull));
  if (v >= 1000000ull) return SFormat("%dM", static_cast<int>(v / 1000000ull));
  if (v >= 1000ull) return SFormat("%dK", static_cast<int>(v / 1000ull));
  return SFormat("%d", static_cast<int>(v));
}

CString FormatCompressionRatio(std::uint64_t a, std::uint64_t b) {
  // Also catches a == 0, because b >= 0 then holds, so the division below has no zero divisor.
  // With a = 1000 and b = 250 the result is "75 %".
  if (b >= a) return "0 %";
  double ratio = static_cast<double>(a - b) / static_cast<double>(a) * 100.0;
  return SFormat("%.0f %%", ratio);
}

CString FormatTimeSpan(std::int64_t milliseconds) {
  std::int64_t seconds = milliseconds / 1000;
  std::int64_t hours = seconds / 3600;
  // 90061000 ms is 90061 s, or 25 hours, and gives "1 day 01:01:01"; the singular form covers
  // hours 24 to 47.
  long long d = seconds / 86400, h = (seconds / 3600) % 24, m = (seconds / 60) % 60, s = seconds % 60;
  if (hours < 24) return SFormat("%02lld:%02lld:%02lld", h, m, s);
  if (hours <= 47) return SFormat("%lld day %02lld:%02lld:%02lld", d, h, m, s);
  return SFormat("%lld days %02lld:%02lld:%02lld", d, h, m, s);
}

TrafficTick CTrafficMeter::Tick(std::uint64_t compressedSent, std::uint64_t compressedReceived, bool connected) {
  std::uint32_t n = m_tick++;
  double sentSample = static_cast<double>(compressedSent - m_lastSent);
  double receivedSample = static_cast<double>(compressedReceived - m_lastReceived);
  // Exponential smoothing: the rate moves by kFactor of its distance to the new sample. This runs
  // before the connected check, so rates and baselines are kept up during gaps too.
  m_sendRate += (sentSample - m_sendRate) * kFactor;
  m_recvRate += (receivedSample - m_recvRate) * kFactor;
  m_lastSent = compressedSent;
  m_lastReceived = compressedReceived;
  TrafficTick t;
  if (!connected) {
    t.gap = true;
    return t;
  }
  if (n % 3 == 0) {
    t.statistics = true;
    t.recvBits = static_cast<std::uint64_t>(m_recvRate * 8);
    t.sendBits = static_cast<std::uint64_t>(m_sendRate * 8);
  }
  return t;
}

void CTrafficMeter::Reset() {
  m_tick = 0;
  m_lastSent = m_lastReceived = 0;
}

CString TrayTooltipText(bool attention, const char* title, const char* userStatus, const char* serverAddress,
                        const char* serverAlias, bool showExpiry, std::int64_t timeLeftMs) {
  if (attention) return "Your attention is required.\nPlease double click here for details.";
  CString tip = SFormat("%s - %s", title ? title : "", userStatus ? userStatus : "");
  if (serverAddress && *serverAddress)
    tip += SFormat(" (%s)", serverAlias && *serverAlias ? serverAlias : serverAddress);
  if (showExpiry) tip += SFormat("\nSession expires in %s", FormatTimeSpan(timeLeftMs).GetString());
  return tip;
}
