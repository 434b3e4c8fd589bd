// The security alert with real windows (wxWidgets on GTK 3 under Xvfb): the
// task dialog with its command links and the classic dialog, each answered
// by a press from a timer.
#include <gtest/gtest.h>


#include "HostResources.h"
#include "ServerWhiteList.h"
#include "dlg/backend.h"
#include "dlg/wx.h"
#include "msg/window.h"
#include "temp_dir.h"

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

}  // namespace
