// q9probe launch and trust: the library's answers on the command line.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "probe_run.h"
#include "temp_dir.h"

namespace {

// Runs q9probe as a command and compares its exit code and output: launch prints the parsed
// parameters with secrets shortened, or one failure line with exit code 1, and trust prints a key
// and the decision.
TEST(HostProbe, LaunchPrintsTheLogFormOrTheRefusal) {
  int rc = -1;
  std::string out = q9test::RunProbePrivate(
      {"launch", "q9-vpn://gw/?server=gw&port=8443&protocol=HTTPS&sid=0123456789abcdefABCDEF0123456789"
                 "&otc=c0de1234567890&resourcename=My%20net&resourcetype=na"},
      &rc);
  EXPECT_EQ(rc, 0);
  // The order is the printer's own, not the query's: port came before protocol there. My%20net is
  // decoded, and otc c0de1234567890 shrinks to 34567890.
  EXPECT_EQ(out, "server=gw\nprotocol=HTTPS\nport=8443\nsid=23456789\notc=34567890\nresourcetype=na\nresourcename=My net\n");
  out = q9test::RunProbePrivate({"launch", "q9-vpn://gw/?server=gw&port=0"}, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out, "failed -1 EXCEPTION - port parameter is not valid, 0\n");
}

TEST(HostProbe, TrustPrintsTheKeyAndTheDecisionWithoutAsking) {
  q9test::TempDir dir;
  std::string env = "TMPDIR=" + dir.path() + " Q9_REGISTRY_ROOT=" + dir.path();
  int rc = -1;
  std::string out = q9test::RunProbe({"trust", "gw.example.com", "0123456789abcdefABCDEF0123456789"}, &rc, env);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "key 866ce4ccdce05657826703f3fe46b3e6\nnot trusted\n");
  std::ofstream(dir / "q9session866ce4ccdce05657826703f3fe46b3e6") << "866ce4ccdce05657826703f3fe46b3e6";
  // This identifier shares only its last eight characters, 23456789, with the first, yet yields
  // the same key and so finds the session file written above.
  out = q9test::RunProbe({"trust", "gw.example.com", "ZZZZZZZZZZZZZZZZZZZZZZZZ23456789"}, &rc, env);
  EXPECT_EQ(out, "key 866ce4ccdce05657826703f3fe46b3e6\ntrusted session\n");
}

}  // namespace
