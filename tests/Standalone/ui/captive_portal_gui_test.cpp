// The captive-portal window as a real window (Xvfb with openbox) with its
// private browser against a portal on loopback, the detector probing that
// portal, and a frame of the test's own as the main window. What the main
// window does with the window's reports is the hosting's (tested with it);
// here its reports are counted and the window hidden as the main window does.
#include <gtest/gtest.h>
#include <wx/display.h>
#include <wx/wx.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "CaptivePortalDetector.h"
#include "CaptivePortalDlg.h"
#include "capture_log.h"
#include "com/ccombstr.h"
#include "win/codepage.h"
#include "free_port.h"
#include "main_window_fixture.h"
#include "portal_fixture.h"
#include "registry/registry.h"
#include "temp_dir.h"
#include "webview/webview.h"
#include "wininet/wininet.h"
#include "wx_pump.h"
#include "xdo.h"

namespace {

using q9portaltest::PortalFixture;
using q9test::WxPumpUntil;

constexpr const char* kAppTitle = "Test Client";
constexpr const char* kKey = "SOFTWARE\\Halbrook\\RemoteAccess";

class CaptivePortalWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    ::setenv("Q9_COOKIE_FILE", (dir_.path() + "/cookies.txt").c_str(), 1);
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    owner_ = new wxFrame(nullptr, wxID_ANY, "Main window", wxPoint(300, 420), wxSize(400, 300));
    owner_->Show();
    // Placed by the window manager before the portal window is placed by it.
    WxPumpUntil([&] { return q9test::MappedOnScreen(owner_); }, 30000);
  }
  void TearDown() override {
    delete dlg_;
    owner_->Destroy();
    WxPumpUntil([] { return false; }, 100);
    ::unsetenv("TMPDIR");
  }

  void Start(PortalFixture& portal) {
    const std::string host = portal.host();
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, kKey, "ActiveWebProbeHost", REG_SZ, host.c_str(),
                    static_cast<DWORD>(host.size() + 1));
    CaptivePortalHost h;
    h.appTitle = [] { return CString(kAppTitle); };
    h.loadString = [](UINT id, CString* text) {
      if (id == IDS_CAPTIVE_PORTAL_CANCEL_QUESTION) *text = kCaptivePortalStrings[0].cancelQuestion;
      else if (id == IDS_CAPTIVE_PORTAL_TITLE) *text = kCaptivePortalStrings[0].title;
      else return false;
      return true;
    };
    h.alwaysDisconnected = [this] { return disconnected_; };
    h.silent = [] { return false; };
    h.hasDocument = [] { return true; };
    h.detectCaptivePortal = [this] {
      ++detections_;
      int status = 0;
      return detector_.isCaptive(&status, FALSE);
    };
    h.probeContent = [] { return CString(q9portaltest::kProbeContent); };
    h.askYesNo = [this](const char* text) {
      questions_.push_back(text);
      return answerYes_;
    };
    // The main window's side: it hides the window once told.
    h.onClosed = [this] {
      ++closed_;
      dlg_->NavigateBlank();
      dlg_->Hide();
    };
    h.onCancelled = [this] { ++cancelled_; };
    h.minimizeMainToTray = [this] {
      ++toTray_;
      owner_->Hide();
    };
    h.ownerFlashing = [] { return false; };
    h.requestAttention = [this] { ++attention_; };
    dlg_ = new CCaptivePortalDlg(owner_, std::move(h));
    ASSERT_NE(dlg_->Browser(), nullptr);
    // As the main window opens it on a portal.
    dlg_->NavigateToUrl(portal.ProbeUrl().c_str());
    dlg_->ShowInFront();
  }
  bool TitleIs(const std::string& title, int ms = 20000) {
    return WxPumpUntil([&] { return dlg_->GetTitle().utf8_string() == title; }, ms);
  }
  std::string Location() {
    CComBSTR url;
    dlg_->Browser()->get_LocationURL(&url);
    return WideToUtf8(url ? static_cast<const char16_t*>(url) : u"");
  }
  std::string Script(const std::string& script) {
    std::string result;
    q9web::RunScript(dlg_->Browser(), script, &result);
    return result;
  }
  // The window's X id, found by its title.
  std::string XWindow() {
    std::string id;
    WxPumpUntil([&] { return !(id = q9test::XDo({"search", "--name", "^Join network - "})).empty(); }, 10000);
    return id.substr(0, id.find('\n'));
  }

  q9test::TempDir dir_;
  CaptureLog log_;
  CCaptivePortalDetector detector_;
  wxFrame* owner_ = nullptr;
  CCaptivePortalDlg* dlg_ = nullptr;
  bool disconnected_ = false, answerYes_ = false;
  int closed_ = 0, cancelled_ = 0, toTray_ = 0, attention_ = 0, detections_ = 0;
  std::vector<std::string> questions_;
};

const std::string kLoginTitle = std::string("Join network - Guest Wi-Fi - ") + kAppTitle;

TEST_F(CaptivePortalWindow, SignInBackToTheProbeResolvesThePortal) {
  PortalFixture portal;
  Start(portal);
  ASSERT_TRUE(TitleIs(kLoginTitle)) << dlg_->GetTitle() << "\n" << log_.Text();
  // Shown as a modal sign-in, placed by the main window and kept on the display.
  EXPECT_TRUE(dlg_->IsShown());
  EXPECT_FALSE(owner_->IsEnabled());
  const wxRect o = owner_->GetScreenRect();
  const wxRect area = wxDisplay(0u).GetClientArea();
  const wxPoint at = dlg_->GetScreenPosition();
  EXPECT_EQ(at.x, std::min(o.x + o.width / 4, area.GetRight() + 1 - dlg_->GetSize().x));
  EXPECT_EQ(at.y, std::max(o.y - o.height / 2, area.y));
  // The login page is no probe page: a detection ran and still found the portal.
  EXPECT_GE(detections_, 1);
  EXPECT_EQ(closed_, 0);
  EXPECT_TRUE(log_.Contains("Document received from URL, " + portal.Url("/login")));

  portal.allowSignIn = true;
  ASSERT_TRUE(WxPumpUntil([&] { return closed_ == 1; }, 20000)) << log_.Text();
  EXPECT_TRUE(log_.Contains("No captive portal detected. (URL), " + portal.ProbeUrl()));
  EXPECT_TRUE(log_.Contains("Captive portal detection URL content removed from local browser cache, " + portal.ProbeUrl()));
  EXPECT_FALSE(dlg_->IsShown());
  EXPECT_TRUE(owner_->IsEnabled());
  EXPECT_TRUE(WxPumpUntil([&] { return Location() == "about:blank"; }));

  // The portal's cookie lived in the window's own store only: neither the
  // browsers' shared store nor the suite's cookie file has it.
  std::vector<q9web::WebCookie> shared;
  ASSERT_EQ(q9web::GetCookies(portal.Url("/"), &shared), S_OK);
  for (const auto& c : shared) EXPECT_NE(c.name, q9portaltest::kCookieName);
  char buffer[4096] = {};
  DWORD size = sizeof buffer;
  InternetGetCookieA(portal.Url("/").c_str(), nullptr, buffer, &size);
  EXPECT_EQ(std::string(buffer).find(q9portaltest::kCookieName), std::string::npos) << buffer;
  if (std::filesystem::exists(dir_.path() + "/cookies.txt")) {
    std::ifstream in(dir_.path() + "/cookies.txt");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all.find(q9portaltest::kCookieName), std::string::npos);
  }
  // The window's own store keeps it for the window's life.
  dlg_->NavigateToUrl(portal.Url("/welcome").c_str());
  ASSERT_TRUE(WxPumpUntil([&] { return portal.Count("GET /welcome") == 1; }, 10000));
  EXPECT_EQ(portal.CookieOf("GET /welcome"), std::string(q9portaltest::kCookieName) + "=granted");
  // Its load ends while the window is hidden, before the window shows the probe.
  ASSERT_TRUE(WxPumpUntil([&] { return log_.Contains("Document received from URL, " + portal.Url("/welcome")); }, 20000))
      << log_.Text();

  // Shown again on the probe, the window asks the server, not a cache.
  const int probes = portal.Count(std::string("GET ") + q9portaltest::kProbePath);
  dlg_->NavigateToUrl(portal.ProbeUrl().c_str());
  dlg_->ShowInFront();
  ASSERT_TRUE(WxPumpUntil([&] { return closed_ == 2; }, 20000)) << log_.Text();
  EXPECT_EQ(portal.Count(std::string("GET ") + q9portaltest::kProbePath), probes + 1);
}

TEST_F(CaptivePortalWindow, APortalThatLetsThroughResolvesOnTheNextPage) {
  PortalFixture portal(PortalFixture::LetThrough);
  Start(portal);
  ASSERT_TRUE(TitleIs(kLoginTitle)) << log_.Text();
  portal.allowSignIn = true;
  ASSERT_TRUE(WxPumpUntil([&] { return closed_ == 1; }, 20000)) << log_.Text();
  EXPECT_TRUE(log_.Contains("No captive portal detected. (URL), " + portal.Url("/welcome")));
  EXPECT_FALSE(dlg_->IsShown());
}

TEST_F(CaptivePortalWindow, CancelAsksWhileThePortalStays) {
  PortalFixture portal;
  Start(portal);
  ASSERT_TRUE(TitleIs(kLoginTitle)) << log_.Text();
  const std::string question =
      std::string("You don't have connection to the internet.\nClosing this window will cause the ") + kAppTitle +
      " to operate in 'Disconnected' mode. Do you want to continue?";
  // No: nothing changes.
  answerYes_ = false;
  dlg_->OnCancel();
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0], question);
  EXPECT_EQ(attention_, 1);
  EXPECT_TRUE(dlg_->IsShown());
  EXPECT_FALSE(owner_->IsEnabled());
  EXPECT_EQ(cancelled_ + closed_, 0);
  // The close box asks the same; Yes gives up on the portal.
  answerYes_ = true;
  dlg_->Close();
  ASSERT_EQ(questions_.size(), 2u);
  EXPECT_EQ(cancelled_, 1);
  EXPECT_EQ(closed_, 0);
  EXPECT_FALSE(dlg_->IsShown());
  EXPECT_TRUE(owner_->IsEnabled());
  EXPECT_TRUE(WxPumpUntil([&] { return Location() == "about:blank"; }));
  EXPECT_TRUE(log_.Contains("Prompt for cancelling captive portal window"));
}

TEST_F(CaptivePortalWindow, CancelOfAGonePortalOrInDisconnectedModeAsksNothing) {
  PortalFixture portal;
  Start(portal);
  ASSERT_TRUE(TitleIs(kLoginTitle)) << log_.Text();
  // Always disconnected: closed at once, no detection.
  disconnected_ = true;
  const int before = detections_;
  dlg_->OnCancel();
  EXPECT_FALSE(dlg_->IsShown());
  EXPECT_EQ(detections_, before);
  EXPECT_TRUE(questions_.empty());
  EXPECT_EQ(cancelled_ + closed_, 0);
  // The portal gone meanwhile: Cancel reports it resolved.
  disconnected_ = false;
  dlg_->ShowInFront();
  portal.signedIn = true;
  detector_.ClearCache();
  dlg_->OnCancel();
  EXPECT_TRUE(questions_.empty());
  EXPECT_EQ(closed_, 1);
  EXPECT_FALSE(dlg_->IsShown());
}

TEST_F(CaptivePortalWindow, PageScriptsOpenNoWindowAndCloseOnlyThroughCancel) {
  PortalFixture portal;
  Start(portal);
  ASSERT_TRUE(TitleIs(kLoginTitle)) << log_.Text();
  const std::size_t windows = wxTopLevelWindows.size();
  EXPECT_EQ(Script("String(window.open('/welcome'))"), "null");
  WxPumpUntil([] { return false; }, 500);
  EXPECT_EQ(portal.Count("GET /welcome"), 0);
  EXPECT_EQ(wxTopLevelWindows.size(), windows);
  // window.close() asks as Cancel does; No keeps the window.
  answerYes_ = false;
  Script("window.close(); 1");
  ASSERT_TRUE(WxPumpUntil([&] { return questions_.size() == 1; })) << log_.Text();
  EXPECT_TRUE(dlg_->IsShown());
  EXPECT_EQ(cancelled_, 0);
  // A script error shows nothing.
  dlg_->NavigateToUrl(portal.Url("/broken").c_str());
  ASSERT_TRUE(TitleIs(std::string("Join network - Broken - ") + kAppTitle)) << log_.Text();
  WxPumpUntil([] { return false; }, 500);
  EXPECT_EQ(wxTopLevelWindows.size(), windows);
  EXPECT_EQ(questions_.size(), 1u);
  EXPECT_TRUE(dlg_->IsShown());
}

TEST_F(CaptivePortalWindow, ARefusedAddressIsRefreshedTwiceThenLogged) {
  PortalFixture portal;
  Start(portal);
  ASSERT_TRUE(TitleIs(kLoginTitle)) << log_.Text();
  q9test::RefusingPort refusing;
  const std::string url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/";
  CComBSTR address(Utf8ToWide(url.c_str()).c_str());
  dlg_->Browser()->Navigate(address, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(WxPumpUntil([&] { return log_.Contains("Navigate error, "); }, 30000)) << log_.Text();
  WxPumpUntil([] { return false; }, 500);
  EXPECT_EQ(log_.Count("Run refresh for navigate error, "), 2) << log_.Text();
  EXPECT_EQ(log_.Count("Navigate error, "), 1);
  EXPECT_TRUE(log_.Contains("Run refresh for navigate error, 1, "));
  EXPECT_TRUE(log_.Contains(url));
}

TEST_F(CaptivePortalWindow, RefusesToShrinkBelowItsMinimumAndMinimisesToTheTray) {
  PortalFixture portal;
  Start(portal);
  ASSERT_TRUE(TitleIs(kLoginTitle)) << log_.Text();
  const std::string window = XWindow();
  ASSERT_FALSE(window.empty());
  q9test::XDo({"windowsize", window, "300", "300"});
  WxPumpUntil([] { return false; }, 500);
  EXPECT_GE(dlg_->GetSize().x, kCaptivePortalMinSize);
  EXPECT_GE(dlg_->GetSize().y, kCaptivePortalMinSize);
  // A screenshot of the window on the portal's page.
  WxPumpUntil([] { return false; }, 300);
  const wxImage picture = q9uitest::Capture(dlg_);
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
  std::filesystem::create_directories(Q9_TEST_SCREENSHOT_DIR);
  EXPECT_TRUE(picture.SaveFile(Q9_TEST_SCREENSHOT_DIR "/captive_portal_login.png", wxBITMAP_TYPE_PNG));
  // Minimised beside the shown main window: both leave the screen, the main window to the tray.
  q9test::XDo({"windowminimize", window});
  ASSERT_TRUE(WxPumpUntil([&] { return toTray_ == 1; }, 10000));
  EXPECT_FALSE(dlg_->IsShown());
  EXPECT_FALSE(owner_->IsShown());
  EXPECT_TRUE(owner_->IsEnabled());
}

}  // namespace
