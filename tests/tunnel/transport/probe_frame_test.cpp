// q9probe frame: the command-line face of the frame packetizer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "probe_run.h"

namespace {

std::string Probe(const std::vector<std::string>& args, int* rc) { return q9test::RunProbePrivate(args, rc); }

TEST(ProbeFrame, PrintsEachTransportWrite) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
    int rc;
  };
  // A fast frame is d3 00, a two-byte length with the high byte first, and the payload. So d300
  // 0002 7e7e goes out whole although its payload holds 7e, the bytes before it go out as a write
  // of their own, and a frame split over two arguments (d300, 0001AA) is joined into one.
  const Case cases[] = {
      {{"frame", "hdlc", "7e6162637e7e6465667e"}, "7e6162637e\n7e6465667e\n", 0},
      {{"frame", "hdlc", "7e616263", "6465", "677e"}, "7e6162636465\n", 0},
      {{"frame", "fast", "010203d30000027e7e", "d300", "0001AA"}, "010203\nd30000027e7e\nd3000001aa\n", 0},
      {{"frame", "fast", "7e"}, "7e\n", 0},
      {{"frame", "ppp", "7e"}, "failed 87 usage: frame hdlc|fast HEX...\n", 1},
      {{"frame", "hdlc", "7e6"}, "failed 87 not a hex block: 7e6\n", 1},
  };
  for (const Case& c : cases) {
    int rc = 0;
    EXPECT_EQ(Probe(c.args, &rc), c.out) << c.args.back();
    EXPECT_EQ(rc, c.rc) << c.args.back();
  }
}

}  // namespace
