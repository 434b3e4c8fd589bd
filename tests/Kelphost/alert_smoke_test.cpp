// The security alert with real windows (wxWidgets on GTK 3 under Xvfb): the
// task dialog with its command links and the classic dialog, each answered
// by a press from a timer; and the program q9vpn's alert answered from the
// keyboard.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "HostResources.h"
#include "ServerWhiteList.h"
#include "dlg/backend.h"
#include "dlg/wx.h"
#include "msg/window.h"
#include "process/process.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "xdo.h"

namespace {

namespace host = q9::NAContainer;

class PressingAlert : public q9::ui::TrustedSitesListDialog {
 public:
  PressingAlert(int button) : TrustedSitesListDialog(host::HostInstance(), u"gw.example.com"), button_(button) {
    SetFlags(Flags() | TDF_CALLBACK_TIMER);
  }
  void OnDialogConstructed() override { constructed = true; }
  void OnTimer(DWORD elapsedMs, bool&) override {
    if (elapsedMs >= 300 && m_hWnd) q9dlg::ClickButton(m_hWnd, button_);
  }
  bool constructed = false;

 private:
  int button_;
};

constexpr UINT_PTR kTimer = 7;

class PressingClassic : public q9::ui::QNServerIsNotTrustedDlg {
 public:
  explicit PressingClassic(int radio) : QNServerIsNotTrustedDlg(u"gw.example.com"), radio_(radio) {}
  INT_PTR DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_TIMER && wParam == kTimer) {
      KillTimer(hwnd, kTimer);
      q9dlg::ClickButton(hwnd, radio_);
      q9dlg::ClickButton(hwnd, IDOK);
      return TRUE;
    }
    INT_PTR r = QNServerIsNotTrustedDlg::DialogProc(hwnd, message, wParam, lParam);
    if (message == WM_INITDIALOG) SetTimer(hwnd, kTimer, 300, nullptr);
    return r;
  }

 private:
  int radio_;
};

TEST(AlertSmoke, BothFormsOfTheAlertOpenAndAnswer) {
  q9test::TempDir dir;
  ::setenv("Q9_REGISTRY_ROOT", dir.path().c_str(), 1);
  q9dlg::UseWxWidgets();
  ASSERT_TRUE(q9dlg::WxAvailable());

  PressingAlert alert(host::IDS_ALLOW_SESSION);
  ASSERT_TRUE(alert.Available());
  EXPECT_EQ(alert.Show(nullptr), S_OK);
  EXPECT_TRUE(alert.constructed);
  EXPECT_EQ(alert.m_nButtonResult, host::IDS_ALLOW_SESSION);

  PressingAlert cancel(IDCANCEL);
  EXPECT_EQ(cancel.Show(nullptr), S_OK);
  EXPECT_EQ(cancel.m_nButtonResult, IDCANCEL);

  PressingClassic classic(host::IDC_RADIO_ALWAYS);
  EXPECT_EQ(classic.DoModal(host::HostInstance(), MAKEINTRESOURCEA(host::IDD_SERVER_NOT_TRUSTED), nullptr), 1);
  EXPECT_TRUE(classic.m_bAlwaysAllow);
}

// q9vpn started with a launch text for a gateway that is not trusted: its
// alert comes up on this display; Enter (the refusal has the focus) and Esc
// (Cancel) both refuse, and nothing is recorded for the session.
TEST(HostAlert, TheProgramsAlertRefusesOnEnterAndOnEscape) {
  using namespace std::chrono_literals;
  q9test::TempDir base;
  for (const std::string key : {"Return", "Escape"}) {
    SCOPED_TRACE(key);
    const std::string dir = base.path() + "/" + key;
    std::filesystem::create_directory(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
    ::setenv("Q9_REGISTRY_ROOT", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    const std::string input = dir + "/input";
    std::ofstream(input) << "q9-vpn://gw.example.com/?server=gw.example.com&port=443&protocol=https"
                            "&sid=0123456789abcdefABCDEF0123456789&resourcename=Corporate%20network"
                            "&resourcetype=network_access";
    q9proc::StartOptions o;
    o.inputFile = input;
    o.discardOutput = true;
    o.discardErrors = true;
    q9proc::Process host;
    ASSERT_EQ(host.Start({Q9VPN_PATH}, o), 0);
    std::string window;
    ASSERT_TRUE(q9test::WaitUntil(
        [&] { return !(window = q9test::XDo({"search", "--onlyvisible", "--name", "^Security Alert$"})).empty(); }, 60s));
    // Typed again if the window had not the focus yet.
    q9proc::WaitResult ended = q9proc::WaitResult::TimedOut;
    for (int i = 0; i < 10 && ended != q9proc::WaitResult::Exited; ++i) {
      q9test::XDo({"windowactivate", "--sync", window});
      q9test::XDo({"windowfocus", "--sync", window});
      q9test::XDo({"key", key});
      ended = host.Wait(2s);
    }
    ASSERT_EQ(ended, q9proc::WaitResult::Exited);
    EXPECT_EQ(host.ExitCode(), 255);
    std::ifstream in(dir + "/q9NAHost.txt", std::ios::binary);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("0,,,, user denied access to this server\r\n"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("EXCEPTION - server is not trusted - exit"), std::string::npos);
    for (const auto& e : std::filesystem::directory_iterator(dir))
      EXPECT_NE(e.path().filename().string().rfind("q9session", 0), 0u) << e.path();
  }
}

}  // namespace
