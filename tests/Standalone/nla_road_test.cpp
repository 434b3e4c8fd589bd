// The client program's network reactions on a real link: the client (real
// windows under Xvfb) in a network namespace whose veth link leads to the
// simulated gateway in another. In automatic mode a link that gains the
// corporate DNS suffix ends the session with hang-up code 8 and nothing is
// scheduled; in always-connected mode the link going down and up again (the
// gateway having lost the session meanwhile) reconnects.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "nla_road.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using q9road::Clock;

// The scenario's failure: what it says and the client's last lines, on the child's error output.
int Failed(q9road::World& w, int code, const std::string& text) {
  std::fprintf(stderr, "step %d failed: %s %s\n--- client log ---\n%s\n", code, text.c_str(), w.why.c_str(),
               w.LogTail().c_str());
  return code;
}

using q9road::kEstablished;
constexpr const char* kEnded = "Session State changed to 3";
// The token request that begins every logon.
constexpr const char* kLogon = "/my.logon.php3?outform=xml&get_token";

int AutoModeScenario() {
  q9test::TempDir dir;
  q9road::World w;
  if (!w.Build(dir.path(), Q9_BUILD_CERTSTORE_ROOT, Q9_NETACCESS_STANDIN)) return Failed(w, 2, "world");
  w.WriteProfile("NLA_AUTO_CONNECT", "corp.example.test");
  // A start through the control program would keep the client always connected.
  if (!w.StartClient(Q9_CLIENT_PROGRAM, q9road::World::Start::ByTheUser)) return Failed(w, 3, "client start");
  // Remote at the start: the session opens.
  if (!w.WaitLog(kEstablished, 1, 120s)) return Failed(w, 4, "no session");
  // The first location test may end after the session opened (its
  // domain-controller query waits for every name server).
  if (!w.WaitLog("[ConnMgr] Network Location Changed to REMOTE", 1, 60s)) return Failed(w, 5, "no remote location");
  const int logons = w.RequestsTo(kLogon);
  const int locations = w.LogCount(q9road::kLocationEvent);

  // The link gains the corporate suffix and an address: after the quiet
  // period the location is local and the session ends with code 8.
  w.SetLinkDomain("Corp.Example.Test");
  const auto changed = Clock::now();
  if (!w.Ip({"addr", "add", "10.44.0.3/24", "dev", q9road::kClientLink})) return Failed(w, 6, "address");
  if (!w.WaitLog("[ConnMgr] Network Location Changed to LOCAL", 1, 60s)) return Failed(w, 7, "no local location");
  if (Clock::now() - changed < 9500ms) return Failed(w, 8, "the location came before the quiet period");
  auto deadline = Clock::now() + 30s;
  while (w.RequestsTo("/vdesk/hangup.php3?outform=xml&hangup_error=8") < 1 && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  if (w.RequestsTo("/vdesk/hangup.php3?outform=xml&hangup_error=8") != 1) return Failed(w, 9, "no hang-up with code 8");
  if (!w.WaitLog(kEnded, 1, 30s)) return Failed(w, 10, "the session did not end");
  // The manager decided against a reconnect: nothing is scheduled, no logon follows.
  if (!w.WaitLog("No need to start reconnection timer - Client is in AUTO mode and Network Location is LOCAL", 1, 30s))
    return Failed(w, 11, "no decision on reconnecting");
  if (w.LogCount("- Scheduled in") != 0) return Failed(w, 12, "a reconnect was scheduled");
  if (w.RequestsTo(kLogon) != logons) return Failed(w, 13, "a logon followed");
  if (w.LogCount(kEstablished) != 1) return Failed(w, 14, "a session opened again");
  if (w.LogCount(q9road::kLocationEvent) != locations + 1) return Failed(w, 15, "not one location for the change");
  w.StopClient();
  return 0;
}

int AlwaysConnectedScenario() {
  q9test::TempDir dir;
  q9road::World w;
  if (!w.Build(dir.path(), Q9_BUILD_CERTSTORE_ROOT, Q9_NETACCESS_STANDIN)) return Failed(w, 2, "world");
  w.WriteProfile("ALWAYS_CONNECTED", "corp.example.test");
  // The corporate suffix on the link changes nothing in this mode.
  w.SetLinkDomain("corp.example.test");
  if (!w.StartClient(Q9_CLIENT_PROGRAM)) return Failed(w, 3, "client start");
  if (!w.WaitLog(kEstablished, 1, 120s)) return Failed(w, 4, "no session");
  Clock::duration upToEstablished{};
  if (int step = q9road::LinkDownUpRound(w, &upToEstablished)) return Failed(w, step, "round");
  if (w.LogCount("- Session Re-established") < 1) return Failed(w, 5, "no re-established line");
  if (w.LogCount("[ConnMgr] Network Location Changed to LOCAL") != 0) return Failed(w, 6, "tested as local");
  w.StopClient();
  return 0;
}

class ClientOnAVethLink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!q9test::CanMakeNetworkNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  }
};

TEST_F(ClientOnAVethLink, AutoModeEndsTheSessionOnTheCorporateSuffixAndSchedulesNothing) {
  EXPECT_EQ(q9test::InNetworkNamespace(AutoModeScenario, true, 280), 0);
}

TEST_F(ClientOnAVethLink, AlwaysConnectedReconnectsAfterTheLinkWentDownAndUp) {
  EXPECT_EQ(q9test::InNetworkNamespace(AlwaysConnectedScenario, true, 280), 0);
}

}  // namespace
