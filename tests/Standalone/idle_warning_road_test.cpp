// The client program's session checks against the simulated gateway on a real
// link (real windows under Xvfb, the desktop's notification service on a
// private bus): a session kept active gives the user no idle warning, neither
// at its start nor after its session checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "nla_road.h"
#include "temp_dir.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using q9road::Clock;

int Failed(q9road::World& w, int code, const std::string& text) {
  std::fprintf(stderr, "step %d failed: %s %s\n--- client log ---\n%s\n", code, text.c_str(), w.why.c_str(),
               w.LogTail().c_str());
  return code;
}

std::string Output(const std::vector<std::string>& argv) {
  q9proc::StartOptions o;
  o.searchPath = true;
  o.captureOutput = true;
  o.discardErrors = true;
  return q9proc::Run(argv, std::chrono::seconds(10), o).output;
}

// The client's notification pop-ups on the screen: its top-level windows
// that are mapped and typed as tool windows (the pop-up is the program's only
// one; its main window and tray panel are not). One line for each.
std::string ShownPopups() {
  std::string shown;
  std::istringstream children(Output({"xwininfo", "-root", "-children"}));
  for (std::string line; std::getline(children, line);) {
    if (line.find(" \"Zorvane Vardle Client") == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    if (Output({"xwininfo", "-id", id}).find("Map State: IsViewable") == std::string::npos) continue;
    if (Output({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}).find("_NET_WM_WINDOW_TYPE_UTILITY") == std::string::npos)
      continue;
    shown += line + "\n";
  }
  return shown;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

constexpr const char* kCheck = "/vdesk/timeoutagent-i.php";

int NoIdleWarningScenario() {
  q9test::TempDir dir;
  q9road::World w;
  if (!w.Build(dir.path(), Q9_BUILD_CERTSTORE_ROOT, Q9_NETACCESS_STANDIN)) return Failed(w, 2, "world");
  // Balloons go to the desktop's notification service: its stand-in, on a bus of the test's own.
  const std::string notifyLog = dir.path() + "/notify.log";
  const char* source = std::getenv("Q9_SOURCE_DIR");
  if (!source) return Failed(w, 3, "Q9_SOURCE_DIR is not set");
  q9test::Program notify;
  if (!notify.Start({"/usr/bin/python3", std::string(source) + "/tests/standins/notify/notify_standin.py", "--folder",
                     dir.path(), "--log", notifyLog, "--lifetime", "280"}) ||
      !q9test::WaitUntil([&] { return notify.Output().find("\"address\"") != std::string::npos; }, 30000))
    return Failed(w, 3, "the notification service did not start");
  const std::string out = notify.Output();
  const std::size_t a = out.find("unix:");
  if (a == std::string::npos) return Failed(w, 3, "no bus address: " + out);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", out.substr(a, out.find('"', a) - a).c_str(), 1);

  w.WriteProfile("ALWAYS_CONNECTED", "corp.example.test");
  if (!w.StartClient(Q9_CLIENT_PROGRAM)) return Failed(w, 4, "client start");
  if (!w.WaitLog(q9road::kEstablished, 1, 120s)) return Failed(w, 5, "no session");
  if (!w.WaitLog(q9road::kSessionStarted, 1, 60s)) return Failed(w, 6, "the session's start did not end");
  // The timeout reset of the connect and two session checks (every 5 s) have
  // been answered once the third check is asked for.
  const auto deadline = Clock::now() + 90s;
  while (w.RequestsTo(kCheck) < 3) {
    if (Clock::now() >= deadline) return Failed(w, 7, "fewer than three session checks");
    std::this_thread::sleep_for(100ms);
  }
  if (w.RequestsTo("/vdesk/touch.php3") < 1) return Failed(w, 8, "no timeout reset at the connect");
  if (w.LogCount("Session State changed to 3") != 0) return Failed(w, 9, "the session ended");
  const std::string popups = ShownPopups();
  if (!popups.empty()) return Failed(w, 10, "a notification pop-up is shown:\n" + popups);
  const std::string balloons = ReadAll(notifyLog);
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
