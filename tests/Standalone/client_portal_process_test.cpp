// The client program against a captive portal on loopback (Xvfb with
// openbox): the server check fails, the web probe (ActiveWebProbeHost) meets
// the portal, and the captive-portal window opens on the probe address, which
// the portal redirects to its sign-in page. The page's script signs in once the
// test allows it, the portal sends the browser back to the probe, and the
// window reports the portal resolved to the main window. In the locked-down
// mode Cancel blocks Internet traffic again at the firewall service's
// stand-in (the service known as running to the systemd stand-in).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "client_process_fixture.h"
#include "firewall_standin.h"
#include "free_port.h"
#include "portal_fixture.h"
#include "systemd_standin.h"
#include "xdo.h"

namespace {

using namespace q9clienttest;
using q9portaltest::PortalFixture;

class ClientPortal : public ClientProcess {
 protected:
  void SetUp() override {
    ClientProcess::SetUp();
    SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "ActiveWebProbeHost", portal_.host());
    SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", "LogLevel", 63);
  }
  // The window's title (_NET_WM_NAME, UTF-8); empty when it cannot be read.
  static std::string WindowName(const std::string& id) {
    q9proc::StartOptions o;
    o.searchPath = true;
    o.captureOutput = true;
    o.discardErrors = true;
    q9proc::RunResult r =
        q9proc::Run({"sh", "-c", "LC_ALL=C.UTF-8 exec xprop -id \"$0\" _NET_WM_NAME", id}, std::chrono::seconds(10), o);
    const std::size_t open = r.output.find('"'), close = r.output.rfind('"');
    return open == std::string::npos || close <= open ? std::string() : r.output.substr(open + 1, close - open - 1);
  }
  // A shown window of the client whose title starts so (its X id), waiting
  // for it; empty when none came.
  static std::string VisibleWindow(const std::string& prefix, std::chrono::milliseconds within = 60s) {
    auto deadline = Clock::now() + within;
    do {
      std::string ids = q9test::XDo({"search", "--onlyvisible", "--class", "q9qnclientW"});
      for (std::size_t at = 0; at < ids.size();) {
        std::size_t end = ids.find('\n', at);
        if (end == std::string::npos) end = ids.size();
        const std::string id = ids.substr(at, end - at);
        if (WindowName(id).rfind(prefix, 0) == 0) return id;
        at = end + 1;
      }
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < deadline);
    return {};
  }
  // Whether the service got that call; whether the last of its Allow/Block calls was that one.
  static bool Called(q9test::FirewallServiceStandin& firewall, const std::string& call) {
    for (const std::string& c : firewall.Calls())
      if (c == call) return true;
    return false;
  }
  static bool LastIs(q9test::FirewallServiceStandin& firewall, const std::string& call) {
    std::string last;
    for (const std::string& c : firewall.Calls())
      if (c == "AllowInternetTraffic" || c == "BlockInternetTraffic") last = c;
    return last == call;
  }
  // Closes the window as the user does (its close box through the window
  // manager) and waits for the question box, another window of the client
  // under the application title than the main window; its X id.
  static std::string Ask(const std::string& window, const std::string& main) {
    q9test::XDo({"windowactivate", "--sync", window});
    q9test::XDo({"key", "--clearmodifiers", "alt+F4"});
    auto deadline = Clock::now() + 30s;
    do {
      std::string ids = q9test::XDo({"search", "--onlyvisible", "--class", "q9qnclientW"});
      for (std::size_t at = 0; at < ids.size();) {
        std::size_t end = ids.find('\n', at);
        if (end == std::string::npos) end = ids.size();
        const std::string id = ids.substr(at, end - at);
        if (id != main && WindowName(id) == kTitle) return id;
        at = end + 1;
      }
      std::this_thread::sleep_for(100ms);
    } while (Clock::now() < deadline);
    return {};
  }
  // Waits until the window is no longer shown.
  static bool Gone(const std::string& id) {
    auto deadline = Clock::now() + 30s;
    for (;;) {
      std::string ids = "\n" + q9test::XDo({"search", "--onlyvisible", "--class", "q9qnclientW"}) + "\n";
      if (ids.find("\n" + id + "\n") == std::string::npos) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }
  bool WaitForLog(const std::string& text, std::chrono::milliseconds within = 60s) {
    auto deadline = Clock::now() + within;
    while (LogCount(text) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return LogCount(text) > 0;
  }
  std::string Log() {
    std::string all;
    for (const std::string& l : LogLines()) all += l + "\n";
    return all;
  }
  // The index of the first log line holding the text (-1: none).
  int LineOf(const std::string& text) {
    std::vector<std::string> lines = LogLines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    return -1;
  }

  // The server the profile lists, where nothing answers.
  std::string Server() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  PortalFixture portal_;
  q9test::RefusingPort server_;
};

TEST_F(ClientPortal, TheUserSignsInThroughTheWindowAndTheClientGoesOn) {
  WriteSetupProfile(ListedServer(Server()));
  q9proc::Process& client = Start({});
  DWORD main = WaitForWindow();
  ASSERT_NE(main, 0u);
  const std::string title = std::string("Join network - Guest Wi-Fi - ") + kTitle;
  const std::string window = VisibleWindow("Join network - ");
  ASSERT_FALSE(window.empty()) << "no portal window\n" << Log();
  auto deadline = Clock::now() + 30s;
  while (WindowName(window) != title && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(WindowName(window), title);
  EXPECT_TRUE(WaitForLog("Document received from URL, " + portal_.Url("/login")));

  portal_.allowSignIn = true;
  ASSERT_TRUE(WaitForLog("No captive portal detected. (URL), " + portal_.ProbeUrl()));
  // Hidden on about:blank, and the connection manager's reconnection goes on.
  deadline = Clock::now() + 30s;
  while (!VisibleWindow("Join network - ", 0s).empty() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(VisibleWindow("Join network - ", 0s), "");
  EXPECT_TRUE(WaitForLog("Document received from URL, about:blank"));
  const int resolved = LineOf("No captive portal detected. (URL), " + portal_.ProbeUrl());
  std::vector<std::string> lines = LogLines();
  bool resumed = false;
  for (std::size_t i = static_cast<std::size_t>(resolved); i < lines.size(); ++i)
    resumed = resumed || lines[i].find("CConnectionMgr::StartReconnectMonitoring") != std::string::npos;
  EXPECT_TRUE(resumed);
  EXPECT_GE(LogCount("Captive portal test passed"), 1);
  // The window's browser came back to the probe with the portal's cookie
  // (the client's own probes, which may follow, carry none), and the cookie
  // never reached the suite's cookie file.
  const std::vector<std::string> probes = portal_.CookiesOf("GET /product/avail.txt");
  EXPECT_NE(std::find(probes.begin(), probes.end(), std::string(q9portaltest::kCookieName) + "=granted"), probes.end());
  if (std::filesystem::exists(dir_.path() + "/q9/cookies.txt")) {
    std::ifstream in(dir_.path() + "/q9/cookies.txt");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find(q9portaltest::kCookieName), std::string::npos);
  }
  EXPECT_TRUE(q9msg::PostMessageTo(main, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
}

// In the locked-down mode the portal opens Internet traffic through the
// firewall service; Cancel with the portal still there asks first (No keeps
// the window), and Yes blocks the traffic again.
TEST_F(ClientPortal, InLockedModeCancelAsksAndYesBlocksInternetTrafficAgain) {
  if (!q9test::SystemdStandIn::Available()) GTEST_SKIP() << "needs dbus-daemon and python3-dbus";
  const std::string folder = dir_.path() + "/rpc";
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "RpcEndpointFolder", folder);
  q9test::FirewallServiceStandin firewall;
  ASSERT_EQ(firewall.Start("DrosmereService"), 0);
  q9test::SystemdStandIn systemd;
  ASSERT_TRUE(systemd.Start(dir_.path(), R"({"DrosmereService.service": "active"})"));
  WriteSetupProfile("<ALWAYS_CONNECTED_MODE>YES</ALWAYS_CONNECTED_MODE>" + ListedServer(Server()));
  q9proc::Process& client = Start({});
  ASSERT_NE(WaitForWindow(), 0u);
  const std::string main = VisibleWindow(kTitle);
  const std::string window = VisibleWindow("Join network - ");
  ASSERT_FALSE(window.empty()) << Log();
  ASSERT_TRUE(WaitForLog("Document received from URL, " + portal_.Url("/login")));
  EXPECT_TRUE(Called(firewall, "AllowInternetTraffic"));

  // The close box: the question, answered No.
  std::string box = Ask(window, main);
  ASSERT_FALSE(box.empty()) << Log();
  q9test::XDo({"windowactivate", "--sync", box});
  q9test::XDo({"key", "--clearmodifiers", "alt+n"});
  ASSERT_TRUE(Gone(box));
  EXPECT_EQ(LogCount("Prompt for cancelling captive portal window"), 1);
  EXPECT_EQ(VisibleWindow("Join network - ", 0s), window);
  EXPECT_FALSE(LastIs(firewall, "BlockInternetTraffic"));
  // Again, answered Yes: traffic is blocked again and the window goes. The
  // always-connected client then tries its server again, meets the portal
  // still there and may open the window anew (letting the traffic through
  // again), so what counts is what came right after the answer.
  box = Ask(window, main);
  ASSERT_FALSE(box.empty()) << Log();
  const std::size_t callsBefore = firewall.Calls().size();
  const int detectedBefore = LogCount("Captive portal detected");
  q9test::XDo({"windowactivate", "--sync", box});
  q9test::XDo({"key", "--clearmodifiers", "alt+y"});
  ASSERT_TRUE(Gone(box));
  // The first of the Allow and Block calls after the answer (its index), or none.
  auto firstAfterAnswer = [&](const std::vector<std::string>& calls) {
    for (std::size_t i = callsBefore; i < calls.size(); ++i)
      if (calls[i] == "AllowInternetTraffic" || calls[i] == "BlockInternetTraffic") return i;
    return calls.size();
  };
  auto deadline = Clock::now() + 30s;
  while (firstAfterAnswer(firewall.Calls()) == firewall.Calls().size() && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  // Gone, unless the next try met the portal again and showed it.
  deadline = Clock::now() + 30s;
  while (!VisibleWindow("Join network - ", 0s).empty() && LogCount("Captive portal detected") == detectedBefore &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(VisibleWindow("Join network - ", 0s).empty() || LogCount("Captive portal detected") > detectedBefore)
      << Log();
  // The cancel's own block, not the next try's (which lets the server's host
  // through right after its block).
  const std::vector<std::string> calls = firewall.Calls();
  const std::size_t first = firstAfterAnswer(calls);
  ASSERT_LT(first, calls.size());
  EXPECT_EQ(calls[first], "BlockInternetTraffic");
  if (first + 1 < calls.size()) {
    EXPECT_NE(calls[first + 1].rfind("AllowTrafficToHost", 0), 0u) << calls[first + 1];
  }
  EXPECT_EQ(LogCount("Prompt for cancelling captive portal window"), 2);
  client.Signal(SIGTERM);
  EXPECT_EQ(ExitCodeOf(client), 0);
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// Minimising the window beside the shown main window sends the main window to the tray.
TEST_F(ClientPortal, MinimisingTheWindowSendsTheMainWindowToTheTray) {
  WriteSetupProfile(ListedServer(Server()));
  q9proc::Process& client = Start({});
  DWORD main = WaitForWindow();
  ASSERT_NE(main, 0u);
  const std::string window = VisibleWindow("Join network - ");
  ASSERT_FALSE(window.empty()) << Log();
  EXPECT_EQ(Hidden(main), 0);
  q9test::XDo({"windowminimize", "--sync", window});
  auto deadline = Clock::now() + 30s;
  while (Hidden(main) != 1 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Hidden(main), 1);
  EXPECT_TRUE(Gone(window));
  EXPECT_TRUE(q9msg::PostMessageTo(main, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
}

}  // namespace
