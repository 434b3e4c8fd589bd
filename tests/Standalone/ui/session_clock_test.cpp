// The session clock and traffic figures without a display: the formats, the
// time span, the smoothing and the every-third-tick rule, the tray tooltip.
#include <gtest/gtest.h>

#include <cmath>

#include "SessionClock.h"

namespace {

// Each value goes through all three formatters, which step up a unit at every power of 1000, not
// 1024. Rates and sizes round to one decimal (two at giga), while counts drop the fraction: 1550
// gives "1.6 Kb/s" but "1K".
TEST(SessionClock, Formats) {
  struct Row {
    std::uint64_t v;
    const char *bitRate, *byteSize, *count;
  };
  const Row rows[] = {
      {0, "0 b/s", "0 B", "0"},
      {999, "999 b/s", "999 B", "999"},
      {1000, "1.0 Kb/s", "1.0 KB", "1K"},
      {1550, "1.6 Kb/s", "1.6 KB", "1K"},
      {2500000, "2.5 Mb/s", "2.5 MB", "2M"},
      {1234567890, "1.23 Gb/s", "1.23 GB", "1G"},
      {100000000, "100.0 Mb/s", "100.0 MB", "100M"},
  };
  for (const Row& r : rows) {
    EXPECT_STREQ(FormatBitRate(r.v).GetString(), r.bitRate) << r.v;
    EXPECT_STREQ(FormatByteSize(r.v).GetString(), r.byteSize) << r.v;
    EXPECT_STREQ(FormatCount(r.v).GetString(), r.count) << r.v;
  }
  // The ratio is the share saved: 250 left of 1000 is 75 %. An empty input must not divide by
  // zero, and data that grew (100 to 200) reads 0 %, not a negative figure.
  EXPECT_STREQ(FormatCompressionRatio(1000, 250).GetString(), "75 %");
  EXPECT_STREQ(FormatCompressionRatio(1000, 1000).GetString(), "0 %");
  EXPECT_STREQ(FormatCompressionRatio(0, 0).GetString(), "0 %");
  EXPECT_STREQ(FormatCompressionRatio(100, 200).GetString(), "0 %");
}

TEST(SessionClock, TimeSpans) {
  const std::int64_t h = 3600 * 1000;
  struct Row {
    std::int64_t ms;
    const char* text;
  };
  // Parts of a second are dropped, so 999 ms is still zero. The day prefix appears from exactly 24
  // hours, and the clock then shows the remainder: 100 h 5 s is 4 days (96 h) plus 04:00:05.
  const Row rows[] = {
      {0, "00:00:00"},
      {999, "00:00:00"},
      {61 * 1000, "00:01:01"},
      {24 * h - 1000, "23:59:59"},
      {24 * h, "1 day 00:00:00"},
      {47 * h + 59 * 60 * 1000, "1 day 23:59:00"},
      {48 * h, "2 days 00:00:00"},
      {100 * h + 5000, "4 days 04:00:05"},
  };
  for (const Row& r : rows) EXPECT_STREQ(FormatTimeSpan(r.ms).GetString(), r.text) << r.ms;
  // A negative span keeps the short pattern.
  EXPECT_EQ(FormatTimeSpan(-5000).Find("day"), -1);
}

TEST(SessionClock, SmoothingAndTheThirdTick) {
  CTrafficMeter meter;
  // A constant throughput T from 0: 0.1^k * (0 - T) + T after k ticks.
  const double T = 10000;
  // A running total, as Tick takes totals and works out the rate from their growth. Each tick
  // keeps a tenth of the old rate: 9000 after the first, 9900 after the second.
  std::uint64_t sent = 0;
  std::vector<bool> stats;
  for (int k = 1; k <= 7; ++k) {
    sent += static_cast<std::uint64_t>(T);
    TrafficTick t = meter.Tick(sent, 2 * sent, true);
    EXPECT_NEAR(meter.SendRate(), T - std::pow(0.1, k) * T, 1e-6) << k;
    EXPECT_NEAR(meter.ReceiveRate(), 2 * T - std::pow(0.1, k) * 2 * T, 1e-6) << k;
    EXPECT_FALSE(t.gap);
    stats.push_back(t.statistics);
    if (t.statistics) {
      // Rates are in bytes and the tick's figures in bits, cut to whole numbers.
      EXPECT_EQ(t.sendBits, static_cast<std::uint64_t>(meter.SendRate() * 8));
      EXPECT_EQ(t.recvBits, static_cast<std::uint64_t>(meter.ReceiveRate() * 8));
    }
  }
  EXPECT_EQ(stats, (std::vector<bool>{true, false, false, true, false, false, true}));
  // Not connected: a gap every tick, no texts.
  TrafficTick t = meter.Tick(sent, 2 * sent, false);
  EXPECT_TRUE(t.gap);
  EXPECT_FALSE(t.statistics);
  // After the session ends the first tick updates again.
  meter.Reset();
  // Without the reset the next update would not be due until the tenth tick.
  EXPECT_TRUE(meter.Tick(0, 0, true).statistics);
  // One gap for every full three units: 30 gives 10, 2 gives none.
  EXPECT_EQ(CTrafficMeter::GapsForSuspend(30), 10);
  EXPECT_EQ(CTrafficMeter::GapsForSuspend(2), 0);
}

// The alias wins over the host name, and with both empty the parentheses go too.
TEST(SessionClock, TrayTooltip) {
  EXPECT_STREQ(TrayTooltipText(false, "Vardle", "Connected", "gw.test", "Corp", false, 0).GetString(),
               "Vardle - Connected (Corp)");
  EXPECT_STREQ(TrayTooltipText(false, "Vardle", "Disconnected", "gw.test", "", false, 0).GetString(),
               "Vardle - Disconnected (gw.test)");
  EXPECT_STREQ(TrayTooltipText(false, "Vardle", "Disconnected", "", "", false, 0).GetString(), "Vardle - Disconnected");
  EXPECT_STREQ(TrayTooltipText(false, "Vardle", "Connected", "gw.test", "", true, 3600 * 1000).GetString(),
               "Vardle - Connected (gw.test)\nSession expires in 01:00:00");
  // The attention text replaces everything else, the expiry line included.
  EXPECT_STREQ(TrayTooltipText(true, "Vardle", "Connected", "gw.test", "", true, 0).GetString(),
               "Your attention is required.\nPlease double click here for details.");
}

}  // namespace
