/*
 * Checks that a UCompressionChannel over a fake transport hands bytes through unaltered, opens the
 * transport once, and returns to its first transport on Close. The tests script the fake's reads
 * and results, call the channel, then compare what the fake recorded.
 */
#include <gtest/gtest.h>

#include <string>

#include "capture_log.h"
#include "test_channel.h"
#include "u_compressionchannel.h"

namespace {

TEST(CompressionChannel, PassesBytesThroughAndCountsLikeTheLayerBelow) {
  TestChannel transport;
  UCompressionChannel channel(&transport);
  ASSERT_EQ(channel.Open(), 0);
  // The length 15 is given because the third byte is zero, which would end a plain C string after
  // two bytes; the write from offset 2 starts at that zero.
  const std::string data("\x1f\x8b\x00plain bytes\xff", 15);
  EXPECT_EQ(channel.Write(data.data(), 2, 10), 10);
  EXPECT_EQ(transport.writes, std::vector<std::string>{data.substr(2, 10)});
  transport.reads.push_back("answer");
  char buf[16] = {};
  EXPECT_EQ(channel.Read(buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "answer");
  std::uint64_t r1, w1, r2, w2;
  channel.getStats(&r1, &w1);
  transport.getStats(&r2, &w2);
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(w1, w2);
  EXPECT_EQ(channel.getType(), 4);
}

TEST(CompressionChannel, OpenTwiceOpensTheTransportOnce) {
  TestChannel transport;
  UCompressionChannel channel(&transport);
  EXPECT_EQ(channel.Open(), 0);
  EXPECT_EQ(channel.Open(), 0);
  EXPECT_EQ(transport.opens, 1);
  // An open channel does not ask the transport again, so Close has to come before this result can
  // show.
  transport.openResult = 9;
  channel.Close();
  EXPECT_EQ(channel.Open(), 9);
  EXPECT_FALSE(channel.isOpened());
}

TEST(CompressionChannel, CloseRestoresTheConstructorsTransport) {
  TestChannel first, second;
  UCompressionChannel channel(&first);
  channel.setTransport(&second);
  ASSERT_EQ(channel.Open(), 0);
  EXPECT_EQ(second.opens, 1);
  EXPECT_EQ(channel.Close(), 0);
  EXPECT_EQ(second.closes, 1);
  EXPECT_EQ(channel.getTransport(), &first);
}

TEST(CompressionChannel, OpenWithoutTransportFails) {
  CaptureLog log;
  UCompressionChannel channel(nullptr);
  EXPECT_EQ(channel.Open(), -1);
  bool logged = false;
  for (const auto& l : log.lines) logged |= l.find("UCompressionChannel::Open() - EXCEPTION") != std::string::npos;
  EXPECT_TRUE(logged);
}

}  // namespace
