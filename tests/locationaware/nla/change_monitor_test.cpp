// The change monitors on the links of a private network namespace: the
// route-netlink monitor and the polling one each report a new link and a new
// address; the availability monitor on the netlink one turns an address
// change into one settled event and one test after its quiet period.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "NetworkAvailabilityMonitor.h"
#include "monitor_fixture.h"
#include "netns.h"
#include "probe_run.h"
#include "temp_dir.h"

namespace {

class Counter : public INetworkChangeNotifyHandler {
 public:
  void OnNetworkChange() override { ++count; }
  std::atomic<int> count{0};
};

// 0 when the monitor reported a new link and then a new address.
int SeesLinkAndAddress(CNetworkChangeMonitor& monitor, const std::string& link, const std::string& address) {
  Counter counter;
  if (!monitor.AddHandler(&counter)) return 1;
  if (!monitor.Start()) return 2;
  if (!q9test::AddTestLink(link)) return 3;
  if (!q9test::WaitUntil([&] { return counter.count > 0; }, 10000)) return 4;
  // Quiet before the address comes.
  int settled = -1;
  q9test::WaitUntil([&] {
    int now = counter.count;
    bool same = now == settled;
    settled = now;
    return same;
  }, 10000);
  if (q9test::RunProgram({"ip", "addr", "add", address, "dev", link}) != 0) return 5;
  if (!q9test::WaitUntil([&] { return counter.count > settled; }, 10000)) return 6;
  monitor.Stop();
  monitor.RemoveHandler(&counter);
  return 0;
}

class ChangeMonitorInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!q9test::CanMakeNetworkNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  }
};

TEST_F(ChangeMonitorInNamespace, NetlinkMonitorReportsLinksAndAddresses) {
  EXPECT_EQ(q9test::InNetworkNamespace([] {
              if (!CanUseRouteNetlink()) return 10;
              CIpInterfaceChangeMonitor monitor;
              int rc = SeesLinkAndAddress(monitor, "q9c0", "10.30.0.1/24");
              if (rc) return rc;
              // Started again after a stop, it reports again.
              return SeesLinkAndAddress(monitor, "q9c1", "fd00:30::1/64") ? 20 : 0;
            }),
            0);
}

TEST_F(ChangeMonitorInNamespace, PollingMonitorReportsLinksAndAddresses) {
  EXPECT_EQ(q9test::InNetworkNamespace([] {
              CNetworkAddrChangeMonitor monitor;
              monitor.m_dwPollMs = 50;
              return SeesLinkAndAddress(monitor, "q9p0", "10.31.0.1/24");
            }),
            0);
}

TEST_F(ChangeMonitorInNamespace, AnAddressChangeGivesOneSettledTest) {
  EXPECT_EQ(q9test::InNetworkNamespace([] {
              if (!q9test::AddTestLink("q9s0")) return 1;
              nlatest::FixedTest test;
              auto clock = SteadyMonitorClock();
              nlatest::Recorder recorder(*clock);
              CNetworkAvailabilityMonitor monitor;
              monitor.m_dwSettleMs = 300;
              monitor.SetContext(&test);
              monitor.AddHandler(&recorder);
              if (!monitor.Start(false)) return 2;
              const std::uint64_t start = clock->NowMs();
              if (q9test::RunProgram({"ip", "addr", "add", "10.32.0.1/24", "dev", "q9s0"}) != 0) return 3;
              if (q9test::RunProgram({"ip", "addr", "add", "10.32.0.2/24", "dev", "q9s0"}) != 0) return 4;
              if (!q9test::WaitUntil([&] { return recorder.Count() >= 3; }, 10000)) return 5;
              auto events = recorder.Events();
              if (events.size() != 3 || events[0].type != 5 || events[1].type != 1 || events[2].type != 4) return 6;
              if (events[0].at - start < 300) return 7;
              if (test.runs != 1) return 8;
              monitor.Stop();
              return 0;
            }),
            0);
}

// `q9probe nla watch`: an address change, then the settled event after the
// product's own 10 s of quiet, the reset and the answer (no suffixes: remote).
TEST_F(ChangeMonitorInNamespace, TheProbeWatchesOneChangeSettle) {
  EXPECT_EQ(q9test::InNetworkNamespace([] {
              if (!q9test::AddTestLink("q9w0")) return 1;
              q9test::TempDir dir;
              ::setenv("Q9_REGISTRY_ROOT", dir.path().c_str(), 1);
              ::setenv("TMPDIR", dir.path().c_str(), 1);
              q9test::Program watch({q9test::ToolPath("q9probe"), "nla", "watch", "13"});
              if (!q9test::WaitUntil([&] { return watch.Output().find("watching\n") != std::string::npos; }, 10000))
                return 2;
              if (q9test::RunProgram({"ip", "addr", "add", "10.33.0.1/24", "dev", "q9w0"}) != 0) return 3;
              if (watch.Wait(20000) != 0) return 4;
              const std::string out = watch.Output();
              long settled = -1, reset = -1, remote = -1;
              std::sscanf(out.c_str() + std::min(out.size(), out.find("event 5 +")), "event 5 +%ld", &settled);
              std::sscanf(out.c_str() + std::min(out.size(), out.find("event 1 +")), "event 1 +%ld", &reset);
              std::sscanf(out.c_str() + std::min(out.size(), out.find("event 4 +")), "event 4 +%ld", &remote);
              if (settled < 10000 || reset < settled || remote < reset) {
                std::fprintf(stderr, "%s", out.c_str());
                return 5;
              }
              return out.find("stopped\n") != std::string::npos ? 0 : 6;
            }),
            0);
}

}  // namespace
