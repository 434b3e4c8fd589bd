/*
 * Checks how UFramePacketizerChannel regroups written bytes so that the fake transport below gets
 * whole frames, one per write. Blocks go in through Write, an unfinished frame waits in a cache,
 * and what is sent shows up in the fake's list of writes. A table covers edge cases in both
 * framings, RandomCuts feeds long streams cut at random places, and the other tests cover
 * failures, reopening and the choice of framing. Framing is HDLC until setProperties chooses
 * otherwise, and Write fails until the channel is open.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "capture_log.h"
#include "test_channel.h"
#include "u_framepacketizer.h"

namespace {

// Yields capital letters only, so a payload never holds the marker bytes 7E or D3. The seed shifts
// the start: Payload(4) is "BCDE", Payload(4, 5) is "FGHI".
std::string Payload(int n, int seed = 1) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>('A' + (i + seed) % 26);
  return s;
}

// Builds a four-byte header, D3 00 and the payload length with its high byte first, then the
// payload. A length of 300 gives 01 2C and a frame of 304 bytes; the length field does not count
// the header.
std::string FastFrame(int payloadLength, int seed = 1) {
  std::string f = {'\xD3', '\x00', static_cast<char>(payloadLength >> 8), static_cast<char>(payloadLength & 0xFF)};
  return f + Payload(payloadLength, seed);
}

std::string Hdlc(const std::string& inner) { return "\x7E" + inner + "\x7E"; }


struct FrameCase {
  const char* name;
  bool fast;
  std::uint32_t option;
  std::vector<std::string> blocks;
  std::vector<std::string> expectedWrites;
  // Bytes still held back after the last block, such as the start of a frame whose end has not
  // come.
  std::uint32_t cachedAfter;
  const char* warning;  // a line that must have been logged, or null
};

// GoogleTest finds this by argument lookup and prints the case name in place of a dump of the
// struct's bytes.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FramePacketizerCases : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FramePacketizerCases, WritesWholeFrames) {
  const FrameCase& c = GetParam();
  CaptureLog log;
  TestChannel transport;
  UFramePacketizerChannel channel(&transport);
  UPropertyList props;
  props.setValue("FastPPPMode", c.fast ? "1" : "0");
  channel.setProperties(props);
  channel.setOption(c.option);
  ASSERT_EQ(channel.Open(), 0);
  // Write has to report the full block size even when it caches or drops some of the bytes, so a
  // caller never sends them again.
  for (const auto& b : c.blocks) EXPECT_EQ(channel.Write(b.data(), 0, static_cast<int>(b.size())), static_cast<int>(b.size()));
  EXPECT_EQ(transport.writes, c.expectedWrites);
  EXPECT_EQ(channel.cachedBytes(), c.cachedAfter);
  if (c.warning) {
    EXPECT_TRUE(log.Contains(c.warning)) << c.warning;
  }
}

// In the fast cases, 07 D1 is 2001, one over the longest accepted payload, so that block goes out
// as it came. After the refused header 08 00, six bytes are sent and the 20 bytes of the next
// frame stay cached. In HDLC, "de" brings no flag, so the cache goes out with it; the "g" that
// follows is dropped and its flag starts a new frame, leaving 1 byte cached. A cache of 3991 bytes
// cannot take 21 more, so it is sent first and the block follows separately. Option 1 turns
// regrouping off in both framings.
INSTANTIATE_TEST_SUITE_P(
    Cases, FramePacketizerCases,
    ::testing::Values(
        FrameCase{"FastTwoFramesInOneWrite", true, 0, {FastFrame(10) + FastFrame(20, 5)},
                  {FastFrame(10), FastFrame(20, 5)}, 0, nullptr},
        FrameCase{"FastFrameInTwoWrites", true, 0, {FastFrame(100).substr(0, 30), FastFrame(100).substr(30)},
                  {FastFrame(100)}, 0, nullptr},
        FrameCase{"FastLengthOver2000SentUnchanged", true, 0,
                  {std::string("\xD3\x00\x07\xD1", 4) + "abcdef"},
                  {std::string("\xD3\x00\x07\xD1", 4) + "abcdef"}, 0, "Invalid packet length, 2001"},
        FrameCase{"FastThreeStrayBytesGoFirst", true, 0, {"xyz" + FastFrame(4)}, {"xyz", FastFrame(4)}, 0, nullptr},
        FrameCase{"FastSingleStrayByteDropped", true, 0, {"x" + FastFrame(4)}, {FastFrame(4)}, 0, nullptr},
        FrameCase{"FastHeaderSplitAcrossWrites", true, 0,
                  {FastFrame(6).substr(0, 2), FastFrame(6).substr(2, 1), FastFrame(6).substr(3)}, {FastFrame(6)}, 0,
                  nullptr},
        FrameCase{"FastSkippedMarkerThenUnfinishedFrame", true, 0,
                  {std::string("\xD3\x00\x08\x00", 4) + "ab" + FastFrame(50).substr(0, 20)},
                  {std::string("\xD3\x00\x08\x00", 4) + "ab"}, 20, "Invalid packet length"},
        FrameCase{"HdlcTwoFramesInOneWrite", false, 0, {Hdlc("abc") + Hdlc("def")}, {Hdlc("abc"), Hdlc("def")}, 0,
                  nullptr},
        FrameCase{"HdlcFrameCompletedByNextWrite", false, 0, {"\x7E" "abc", "def\x7E"}, {"\x7E" "abcdef\x7E"}, 0,
                  nullptr},
        FrameCase{"HdlcCacheSentThenLoneByteDropped", false, 0, {"\x7E" "abc", "de", "g\x7E"}, {"\x7E" "abcde"}, 1,
                  nullptr},
        FrameCase{"HdlcUnfinishedFrameOverCacheSentUnchanged", false, 0, {"\x7E" + Payload(4000)},
                  {"\x7E" + Payload(4000)}, 0, nullptr},
        FrameCase{"HdlcCacheFullSendsCache", false, 0, {"\x7E" + Payload(3990), Payload(20) + "\x7E"},
                  {"\x7E" + Payload(3990), Payload(20) + "\x7E"}, 0, "cache buffer is full"},
        FrameCase{"PassThrough", false, 1, {"\x7E" "ab", "c\x7E\x7E" "de"}, {"\x7E" "ab", "c\x7E\x7E" "de"}, 0,
                  nullptr},
        FrameCase{"PassThroughFast", true, 1, {"x" + FastFrame(3)}, {"x" + FastFrame(3)}, 0, nullptr}),
    [](const ::testing::TestParamInfo<FrameCase>& i) { return std::string(i.param.name); });

// A stream of whole frames cut into writes gives the frames back one per
// write: in fast framing wherever the cuts fall; in HDLC framing as long as no
// frame is cut twice (an HDLC frame whose second piece brings no flag is sent
// as it stands).
void RandomCuts(bool fast) {
  // Fixed seeds make each run cut the same stream at the same places, so a failure can be
  // repeated.
  std::mt19937 rng(fast ? 7 : 11);
  std::vector<std::string> frames;
  std::string stream;
  for (int i = 0; i < 300; ++i) {
    int n = std::uniform_int_distribution<int>(1, fast ? 2000 : 300)(rng);
    std::string f;
    if (fast) {
      f = FastFrame(n, i);
      // The loop starts at 4 to leave the header intact. Random payloads can contain D3 00, so the
      // channel must step by the length field and not search for the next marker.
      for (int k = 4; k < static_cast<int>(f.size()); ++k) f[k] = static_cast<char>(rng());  // any byte, D3 too
    } else {
      f = Hdlc(Payload(n, i));
    }
    frames.push_back(f);
    stream += f;
  }
  TestChannel transport;
  UFramePacketizerChannel channel(&transport);
  UPropertyList props;
  props.setValue("FastPPPMode", fast ? "1" : "0");
  channel.setProperties(props);
  ASSERT_EQ(channel.Open(), 0);
  std::size_t at = 0;
  while (at < stream.size()) {
    // An HDLC frame here is at most 300 letters and two flags, 302 bytes, so cuts at least 303
    // bytes apart cannot fall twice in one frame. Only the last piece may be shorter, and it ends
    // with the stream.
    int shortest = fast ? 1 : 303;  // longer than any HDLC frame of the stream
    std::size_t n = std::min<std::size_t>(stream.size() - at, std::uniform_int_distribution<int>(shortest, 900)(rng));
    ASSERT_EQ(channel.Write(stream.data(), static_cast<int>(at), static_cast<int>(n)), static_cast<int>(n));
    at += n;
  }
  EXPECT_EQ(transport.writes, frames);
  std::uint64_t read = 0, written = 0;
  channel.getStats(&read, &written);
  EXPECT_EQ(written, stream.size());
}

TEST(FramePacketizer, FastStreamCutAnywhereGivesWholeFrames) { RandomCuts(true); }
TEST(FramePacketizer, HdlcStreamCutAnywhereGivesWholeFrames) { RandomCuts(false); }

TEST(FramePacketizer, WriteOnClosedChannelFailsAndKeepsNothing) {
  TestChannel transport;
  UFramePacketizerChannel channel(&transport);
  // The literal is split after the flag because a hex escape takes in all hex digits that follow,
  // and a and b are such digits.
  EXPECT_EQ(channel.Write("\x7E" "ab", 0, 3), -1);
  EXPECT_TRUE(transport.writes.empty());
}

TEST(FramePacketizer, FailedTransportWriteEmptiesCacheAndAnswersMinusOne) {
  TestChannel transport;
  UFramePacketizerChannel channel(&transport);
  ASSERT_EQ(channel.Open(), 0);
  ASSERT_EQ(channel.Write("\x7E" "abc", 0, 4), 4);
  EXPECT_EQ(channel.cachedBytes(), 4u);
  transport.writeResult = -1;
  // The flag completes the cached frame, which makes the channel send and meet the failure. The
  // frame is given up, so the last check finds only the later frame "x" in the transport.
  EXPECT_EQ(channel.Write("d\x7E", 0, 2), -1);
  EXPECT_EQ(channel.cachedBytes(), 0u);
  transport.writeResult = 0;
  ASSERT_EQ(channel.Write(Hdlc("x").data(), 0, 3), 3);
  EXPECT_EQ(transport.writes, std::vector<std::string>{Hdlc("x")});
}

TEST(FramePacketizer, OpenAndCloseFollowTheTransport) {
  CaptureLog log;
  UFramePacketizerChannel orphan(nullptr);
  EXPECT_EQ(orphan.Open(), -1);
  EXPECT_TRUE(log.Contains("m_iTransport is NULL"));

  TestChannel transport;
  transport.openResult = 7;
  UFramePacketizerChannel channel(&transport);
  EXPECT_EQ(channel.Open(), -1);
  EXPECT_FALSE(channel.isOpened());
  EXPECT_TRUE(log.Contains("m_iTransport->Open() failed, 7"));
  transport.openResult = 0;
  ASSERT_EQ(channel.Open(), 0);
  ASSERT_EQ(channel.Write("\x7E" "ab", 0, 3), 3);
  EXPECT_EQ(channel.Open(), 0);  // already open: the transport is not opened again, the cache is emptied
  // The failed attempt and the successful one make two; the failed one needs no Close, as the
  // single close counted below shows.
  EXPECT_EQ(transport.opens, 2);
  EXPECT_EQ(channel.cachedBytes(), 0u);
  EXPECT_EQ(channel.Close(), 0);
  EXPECT_FALSE(channel.isOpened());
  EXPECT_EQ(transport.closes, 1);
  EXPECT_EQ(channel.getType(), 13);
}

TEST(FramePacketizer, FramingFromProperties) {
  TestChannel transport;
  UFramePacketizerChannel channel(&transport);
  EXPECT_EQ(channel.framing(), UFramePacketizerChannel::FRAMING_HDLC);
  struct Step {
    const char* value;  // null: key missing
    int whole;
    UFramePacketizerChannel::Framing after;
  };
  // The steps share one channel, so their order matters. A missing key means HDLC when whole is 1
  // but keeps the current framing when whole is 0, which is why the fifth step still expects fast
  // framing from the fourth. Values other than 0, such as 5 and -1, select fast framing.
  const Step steps[] = {
      {"1", 1, UFramePacketizerChannel::FRAMING_FAST},  {nullptr, 1, UFramePacketizerChannel::FRAMING_HDLC},
      {"5", 0, UFramePacketizerChannel::FRAMING_FAST},  {"-1", 0, UFramePacketizerChannel::FRAMING_FAST},
      {nullptr, 0, UFramePacketizerChannel::FRAMING_FAST}, {"0", 0, UFramePacketizerChannel::FRAMING_HDLC},
      {"-1", 1, UFramePacketizerChannel::FRAMING_FAST},
  };
  for (const Step& s : steps) {
    UPropertyList list;
    if (s.value) list.setValue("FastPPPMode", s.value);
    channel.setProperties(list, s.whole);
    EXPECT_EQ(channel.framing(), s.after) << (s.value ? s.value : "(missing)") << " whole=" << s.whole;
  }
  UPropertyList list;
  // Of the seven steps three have whole set to 1 and four have 0; the count of 3 matches the
  // former.
  EXPECT_EQ(transport.setCalls, 3);  // the list form reaches the transport; whole = 0 goes down as whole = 0
  UFramePacketizerChannel orphan(nullptr);
  EXPECT_EQ(orphan.setProperties(list, 0), 1);
  EXPECT_EQ(orphan.setProperties(list), 0);
}

}  // namespace
