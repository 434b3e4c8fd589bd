// q9probe frame: the command-line face of the frame packetizer.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Probe(const std::vector<std::string>& args, int* rc) {
  const char* dir = std::getenv("Q9_BUILD_DIR");
  char tmpl[] = "/tmp/q9probe_frame_XXXXXX";
  const char* tmp = ::mkdtemp(tmpl);
  std::string cmd = std::string("TMPDIR=") + (tmp ? tmp : "/tmp") + " Q9_REGISTRY_ROOT=" + (tmp ? tmp : "/tmp") +
                    " " + (dir ? dir : ".") + "/tests/tools/q9probe/q9probe";
  for (const auto& a : args) cmd += " '" + a + "'";
  std::string out;
  *rc = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = ::pclose(p);
    *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  if (tmp) std::system((std::string("rm -rf ") + tmp).c_str());
  return out;
}

TEST(ProbeFrame, PrintsEachTransportWrite) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
    int rc;
  };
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
