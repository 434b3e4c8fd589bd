// The client program's start and exit as the X server and the log see them
// (Xvfb with openbox): the main window centred in the work area at its first
// show with the keyboard on the mode button the profile calls for, the
// secure desktop told to close by Disconnect and by the exit; and the
// client's hook of the zones' URL actions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_process_fixture.h"
#include "msg/remote.h"
#include "url_action_hook.h"
#include "urlzone/security_manager.h"
#include "win/codepage.h"
#include "xdo.h"

namespace {

using namespace q9clienttest;

constexpr UINT kCommand = 0x0111;
constexpr WPARAM kDisconnect = 2065;
// The main window's name without its trade mark sign.
constexpr const char* kMainTitle = "Zorvane Vardle Client";

std::string RunTool(const std::vector<std::string>& args) {
  q9proc::StartOptions o;
  o.searchPath = true;
  o.captureOutput = true;
  o.discardErrors = true;
  return q9proc::Run(args, std::chrono::seconds(10), o).output;
}

// The numbers after "NAME(TYPE) = " or "NAME: " in xprop's answer.
std::vector<long> Numbers(const std::string& text) {
  std::vector<long> out;
  std::size_t at = text.find_first_of("=:");
  if (at == std::string::npos) return out;
  std::istringstream in(text.substr(at + 1));
  for (std::string word; std::getline(in, word, ',');) {
    try {
      out.push_back(std::stol(word));
    } catch (...) {
    }
  }
  return out;
}

// A shown top-level window whose name begins with the text: its X id (the
// X server's tree; xdotool of this system matches no name with "™" in it).
std::string ShownWindowNamed(const std::string& prefix) {
  std::istringstream tree(RunTool({"xwininfo", "-root", "-tree"}));
  for (std::string line; std::getline(tree, line);) {
    if (line.find(" \"" + prefix) == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    if (RunTool({"xwininfo", "-id", id}).find("Map State: IsViewable") != std::string::npos) return id;
  }
  return {};
}

std::string WaitForShownWindow(const std::string& prefix, std::chrono::milliseconds within = 60s) {
  const auto deadline = Clock::now() + within;
  std::string id;
  while ((id = ShownWindowNamed(prefix)).empty() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  return id;
}

struct Rect {
  long x = 0, y = 0, width = 0, height = 0;
  long titleBar = 0;  // the frame's top edge
};

// The window's outer rectangle on the screen: its own place and size with the
// frame the window manager put around it.
Rect OuterRect(const std::string& id) {
  Rect r;
  std::istringstream info(RunTool({"xwininfo", "-id", id}));
  for (std::string line; std::getline(info, line);) {
    auto value = [&](const char* name, long* to) {
      const std::size_t at = line.find(name);
      if (at != std::string::npos) *to = std::stol(line.substr(at + std::strlen(name)));
    };
    value("Absolute upper-left X:", &r.x);
    value("Absolute upper-left Y:", &r.y);
    value("Width:", &r.width);
    value("Height:", &r.height);
  }
  const std::vector<long> extents = Numbers(RunTool({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}));  // left, right, top, bottom
  if (extents.size() == 4) {
    r.x -= extents[0];
    r.y -= extents[2];
    r.width += extents[0] + extents[1];
    r.height += extents[2] + extents[3];
    r.titleBar = extents[2];
  }
  return r;
}

bool KeyboardIn(const std::string& id) {
  const std::string has = q9test::XDo({"getwindowfocus"});
  return !has.empty() && std::stoul(has, nullptr, 0) == std::stoul(id, nullptr, 0);
}

class ClientStartExit : public ClientProcess {
 protected:
  void SetUp() override {
    ClientProcess::SetUp();
    SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", "LogLevel", 63);
  }
  void TearDown() override {
    unsetenv("XDG_CURRENT_DESKTOP");
    ClientProcess::TearDown();
  }
  // A setup profile, always disconnected, listing a server nobody answers on.
  void WriteDisconnectedProfile(const std::string& suffix) {
    WriteSetupProfile("<STATE><LAST_CONNECTION_MODE>ALWAYS_DISCONNECTED</LAST_CONNECTION_MODE></STATE>" +
                      (suffix.empty() ? std::string() : "<LOCATIONS><CORPORATE><DNSSUFFIX>" + suffix +
                                                            "</DNSSUFFIX></CORPORATE></LOCATIONS>") +
                      ListedServer("127.0.0.1:" + std::to_string(probeHost_.port())));
  }
  bool WaitLog(const std::string& text, int count, std::chrono::milliseconds within = 30s) {
    const auto deadline = Clock::now() + within;
    while (LogCount(text) < count && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    return LogCount(text) >= count;
  }
};

struct FocusCase {
  const char* name;
  const char* suffix;    // the profile's corporate DNS suffix, empty for none
  const char* modeName;  // the mode the focused button's press sets
};

class ClientFirstShow : public ClientStartExit, public ::testing::WithParamInterface<FocusCase> {};

// Centred in the work area, and Space presses the button that has the
// keyboard: Auto-Connect where the profile lists corporate suffixes, else Connect.
TEST_P(ClientFirstShow, TheWindowIsCentredWithTheKeyboardOnTheProfilesModeButton) {
  const FocusCase& c = GetParam();
  WriteDisconnectedProfile(c.suffix);
  q9proc::Process& client = Start({});
  const std::string id = WaitForShownWindow(kMainTitle);
  ASSERT_FALSE(id.empty()) << "no main window";
  const std::vector<long> area = Numbers(RunTool({"xprop", "-root", "_NET_WORKAREA"}));  // x, y, width, height
  ASSERT_GE(area.size(), 4u) << RunTool({"xprop", "-root", "_NET_WORKAREA"});
  const Rect r = OuterRect(id);
  ASSERT_GT(r.width, 0);
  // Centred: the program centres its own rectangle before the window
  // manager's frame is known, so the title bar may shift it by half its height.
  EXPECT_LE(std::abs((r.x + r.width / 2) - (area[0] + area[2] / 2)), 2) << r.x << "+" << r.width;
  EXPECT_LE(std::abs((r.y + r.height / 2) - (area[1] + area[3] / 2)), r.titleBar / 2 + 2) << r.y << "+" << r.height;

  const auto deadline = Clock::now() + 30s;
  while (!KeyboardIn(id) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(KeyboardIn(id)) << "the keyboard's window is " << q9test::XDo({"getwindowfocus"});
  const std::string changed = std::string("Connection mode changed to ") + c.modeName;
  const int before = LogCount(changed);
  q9test::XDo({"key", "space"});
  EXPECT_TRUE(WaitLog(changed, before + 1)) << "the press did not reach " << c.modeName;

  DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientFirstShow,
                         ::testing::Values(FocusCase{"NoSuffix", "", "ALWAYS_CONNECTED"},
                                           FocusCase{"CorporateSuffix", "corp.example.test", "NLA_AUTO_CONNECT"}),
                         [](const ::testing::TestParamInfo<FocusCase>& info) { return info.param.name; });

// On the secure desktop, Disconnect without a session tells it to close at
// once, and so does the exit, after the window went.
TEST_F(ClientStartExit, DisconnectAndTheExitTellTheSecureDesktopToClose) {
  WriteDisconnectedProfile("");
  setenv("XDG_CURRENT_DESKTOP", "Q9SecureDesktop", 1);
  q9proc::Process& client = Start({});
  const DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  ASSERT_FALSE(WaitForShownWindow(kMainTitle).empty());
  EXPECT_EQ(LogCount("Signaling VWK to close"), 0);
  ASSERT_TRUE(q9msg::PostMessageTo(window, kCommand, kDisconnect, 0));
  EXPECT_TRUE(WaitLog("Signaling VWK to close", 1));
  EXPECT_TRUE(WaitLog("Signaling VWK to exit", 1));
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
  EXPECT_EQ(LogCount("Signaling VWK to close"), 2);
  // The exit's signal comes after the window went.
  const std::vector<std::string> lines = LogLines();
  std::size_t destroyed = lines.size(), signalled = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("CSimpleModeDlg::ExitApp, DestroyWindow") != std::string::npos) destroyed = i;
    if (lines[i].find("Signaling VWK to close") != std::string::npos) signalled = i;
  }
  EXPECT_LT(destroyed, signalled);
}

// The client's hook of the zones: a gateway among the trusted sites needs no
// client-certificate prompt (the zone's own setting asks for one); every other
// zone, action and policy size keeps the zones' answer, and the removal gives
// the zones their own entry back. The browser of a web logon in this process
// asks exactly this before it presents the user's one certificate.
TEST_F(ClientStartExit, TheUrlActionHookLetsOnlyATrustedSiteSkipTheCertificatePrompt) {
  q9zone::InternetSecurityManager zones;
  ASSERT_EQ(zones.SetZoneMapping(q9zone::URLZONE_TRUSTED, Utf8ToWide("https://gw.trusted.test").c_str(),
                                 q9zone::SZM_CREATE),
            S_OK);
  DWORD policy = 7;
  auto ask = [&](const char* url, DWORD action, DWORD size) {
    policy = 7;
    const std::u16string wide = Utf8ToWide(url);
    return zones.ProcessUrlAction(wide.c_str(), action, reinterpret_cast<BYTE*>(&policy), size, nullptr, 0, 0, 0);
  };
  const char* trusted = "https://gw.trusted.test/my.policy";
  const char* internet = "https://gw.elsewhere.test/my.policy";
  struct Case {
    const char* url;
    DWORD action, size;
    HRESULT hooked;
  };
  const Case cases[] = {
      {trusted, q9zone::URLACTION_CLIENT_CERT_PROMPT, 4, S_OK},
      {internet, q9zone::URLACTION_CLIENT_CERT_PROMPT, 4, S_FALSE},
      {trusted, 0x1400, 4, S_FALSE},
      {trusted, q9zone::URLACTION_CLIENT_CERT_PROMPT, 8, S_FALSE},
  };
  std::vector<HRESULT> own;
  std::vector<DWORD> ownPolicy;
  for (const Case& c : cases) {
    own.push_back(ask(c.url, c.action, c.size));
    ownPolicy.push_back(policy);
  }
  EXPECT_NE(own[0], S_OK) << "the trusted zone's own setting asks";
  ASSERT_TRUE(InstallClientUrlActionHook());
  ASSERT_TRUE(InstallClientUrlActionHook()) << "a second install";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(ask(c.url, c.action, c.size), c.hooked) << i;
    EXPECT_EQ(policy, c.hooked == S_OK ? q9zone::URLPOLICY_ALLOW : ownPolicy[i]) << i;
  }
  RemoveClientUrlActionHook();
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(ask(cases[i].url, cases[i].action, cases[i].size), own[i]) << i;
}

}  // namespace
