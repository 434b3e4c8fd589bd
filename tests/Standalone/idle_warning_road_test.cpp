// The client program's session checks against the simulated gateway on a real
// link (real windows under Xvfb, the desktop's notification service on a
// private bus): a session kept active gives the user no idle warning, neither
// at its start nor after its session checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "nla_road.h"
#include "notifications.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

int Failed(q9road::World& w, int code, const std::string& text) {
  std::fprintf(stderr, "step %d failed: %s %s\n--- client log ---\n%s\n", code, text.c_str(), w.why.c_str(),
               w.LogTail().c_str());
  return code;
}

constexpr const char* kCheck = "/vdesk/timeoutagent-i.php";

int NoIdleWarningScenario() {
  q9test::TempDir dir;
  q9road::World w;
  if (!w.Build(dir.path(), Q9_BUILD_CERTSTORE_ROOT, Q9_NETACCESS_STANDIN)) return Failed(w, 2, "world");
  // Balloons go to the desktop's notification service: its stand-in, on a bus of the test's own.
  const char* source = std::getenv("Q9_SOURCE_DIR");
  if (!source) return Failed(w, 3, "Q9_SOURCE_DIR is not set");
  q9test::NotificationService notify;
  if (!notify.Start(source, dir.path(), 280)) return Failed(w, 3, "the notification service did not start");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", notify.BusAddress().c_str(), 1);

  w.WriteProfile("ALWAYS_CONNECTED", "corp.example.test");
  if (!w.StartClient(Q9_CLIENT_PROGRAM)) return Failed(w, 4, "client start");
  // A warning's pop-up shows for some seconds only: it is looked for all along.
  q9test::PopupWatch popups("Zorvane Vardle Client");
  auto watchUntil = [&](const std::function<bool()>& done, std::chrono::seconds within) {
    return q9test::WaitUntil(
        [&] {
          popups.Look();
          return done();
        },
        within);
  };
  if (!watchUntil([&] { return w.LogCount(q9road::kEstablished) >= 1; }, 120s)) return Failed(w, 5, "no session");
  if (!watchUntil([&] { return w.LogCount(q9road::kSessionStarted) >= 1; }, 60s))
    return Failed(w, 6, "the session's start did not end");
  // The timeout reset of the connect and two session checks (every 5 s) have
  // been answered once the third check is asked for.
  if (!watchUntil([&] { return w.RequestsTo(kCheck) >= 3; }, 90s))
    return Failed(w, 7, "fewer than three session checks");
  if (w.RequestsTo("/vdesk/touch.php3") < 1) return Failed(w, 8, "no timeout reset at the connect");
  if (w.LogCount("Session State changed to 3") != 0) return Failed(w, 9, "the session ended");
  popups.Look();
  if (!popups.Seen().empty()) return Failed(w, 10, "a notification pop-up was shown:\n" + popups.Seen());
  const std::string balloons = notify.Shown();
  if (balloons.find("idle") != std::string::npos || balloons.find("Session expires soon") != std::string::npos)
    return Failed(w, 11, "a warning went to the desktop:\n" + balloons);
  w.StopClient();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  return 0;
}

class ClientSessionChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!q9test::CanMakeNetworkNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  }
};

TEST_F(ClientSessionChecks, AnActiveSessionGivesNoIdleWarningAtItsStartOrAfterItsChecks) {
  EXPECT_EQ(q9test::InNetworkNamespace(NoIdleWarningScenario, true, 280), 0);
}

}  // namespace
