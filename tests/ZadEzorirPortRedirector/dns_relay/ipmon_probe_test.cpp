// `q9probe ipmon` on the kernel's addresses in a network namespace of the
// test's own: an IPv4 address added, changed to deprecated and deleted, an
// IPv6 address added (tentative, then preferred after duplicate-address
// detection). Only the states 0, 3 and 4 call back; a second start answers 1247.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "netns.h"
#include "probe_run.h"
#include "temp_dir.h"

namespace {

bool Ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return q9test::RunProgram(argv) == 0;
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

int Scenario() {
  q9test::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  ::setenv("Q9_REGISTRY_ROOT", dir.path().c_str(), 1);
  // Detection on d0 in a tenth of a second per probe.
  if (!Ip({"link", "set", "lo", "up"}) || !q9test::AddTestLink("d0")) return 1;
  WriteFile("/proc/sys/net/ipv6/conf/d0/retrans_time_ms", "100");
  q9test::Program probe({q9test::ToolPath("q9probe"), "ipmon", "30"});
  auto has = [&](const std::string& line) {
    return q9test::WaitUntil([&] { return probe.Output().find(line + "\n") != std::string::npos; }, 10000);
  };
  if (!has("start 0") || !has("start 1247")) return 2;
  if (!Ip({"addr", "add", "10.9.0.1/24", "dev", "d0"}) || !has("callback 10.9.0.1 4")) return 3;
  if (!Ip({"-6", "addr", "add", "fd00:9::1/64", "dev", "d0"}) || !has("callback fd00:9::1 4")) return 4;
  if (!Ip({"addr", "change", "10.9.0.1/24", "dev", "d0", "preferred_lft", "0"}) || !has("callback 10.9.0.1 3"))
    return 5;
  if (!Ip({"addr", "del", "10.9.0.1/24", "dev", "d0"}) || !has("callback 10.9.0.1 0")) return 6;
  probe.Stop();

  // Of the test's own addresses: the callbacks in order, and the tentative notification without one.
  std::istringstream lines(probe.Output());
  std::vector<std::string> callbacks;
  bool tentative = false;
  for (std::string line; std::getline(lines, line);) {
    bool ours = line.find(" 10.9.0.1 ") != std::string::npos || line.find(" fd00:9::1 ") != std::string::npos;
    if (!ours) continue;
    if (line.rfind("callback ", 0) == 0) callbacks.push_back(line);
    if (line == "notification 1 fd00:9::1 1") tentative = true;
  }
  std::vector<std::string> want{"callback 10.9.0.1 4", "callback fd00:9::1 4", "callback 10.9.0.1 3",
                                "callback 10.9.0.1 0"};
  if (callbacks != want || !tentative) {
    std::fprintf(stderr, "%s", probe.Output().c_str());
    return 7;
  }
  return 0;
}

TEST(IpMonProbe, CallsBackForValidDeprecatedAndInvalidOnly) {
  if (!q9test::CanMakeNetworkNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  EXPECT_EQ(q9test::InNetworkNamespace(Scenario), 0);
}

}  // namespace
