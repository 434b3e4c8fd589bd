// UDlg with real windows (wxWidgets on GTK 3, under Xvfb).
#include <gtest/gtest.h>
#include <wx/log.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "dlg/backend.h"
#include "dlg/wx.h"
#include "m_dlg.h"

namespace {

constexpr int kDialog = 100;
constexpr UINT_PTR kCloseTimer = 1;

HINSTANCE Instance() {
  static q9dlg::ResourceModule m("smoke");
  static bool made = [] {
    m.AddDialog(LANG_ENGLISH_US, kDialog,
                DlgTemplate{"Smoke", 200, 80, "MS Shell Dlg", 8,
                            {{ControlKind::Static, -1, "A & B", 10, 10, 180, 10, SS_NOPREFIX},
                             {ControlKind::Edit, 1000, "text", 10, 24, 180, 14, ES_AUTOHSCROLL},
                             {ControlKind::Button, IDOK, "OK", 40, 50, 50, 14, BS_DEFPUSHBUTTON},
                             {ControlKind::Button, IDCANCEL, "Cancel", 100, 50, 50, 14, 0}}});
    return true;
  }();
  (void)made;
  return m.handle();
}

// Ends itself through a message-layer timer: proves the layer's queue runs in the wx loop.
class SelfClosingDlg : public UDlg {
 public:
  INT_PTR DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_INITDIALOG) SetTimer(hwnd, kCloseTimer, 200, nullptr);
    if (message == WM_TIMER && wParam == kCloseTimer) {
      KillTimer(hwnd, kCloseTimer);
      SendMessage(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      return TRUE;
    }
    return UDlg::DialogProc(hwnd, message, wParam, lParam);
  }
};

// A log of wxWidgets' lines that keeps them.
class KeptLog : public wxLog {
 public:
  explicit KeptLog(std::vector<std::string>* lines) : lines_(lines) {}

 protected:
  void DoLogRecord(wxLogLevel, const wxString& message, const wxLogRecordInfo&) override {
    lines_->push_back(message.utf8_string());
  }

 private:
  std::vector<std::string>* lines_;
};

// First in the program: the toolkit starts here. Its start drops the log it
// was given; the program's own (set before, as the programs do) stays.
TEST(DlgSmoke, TheProgramsLogOfToolkitLinesOutlivesTheToolkitsStart) {
  static std::vector<std::string> lines;
  auto* log = new KeptLog(&lines);
  delete wxLog::SetActiveTarget(log);
  q9dlg::UseWxWidgets();
  ASSERT_TRUE(q9dlg::WxAvailable());
  ASSERT_EQ(wxLog::GetActiveTarget(), log);  // else a warning would open wxWidgets' message box
  wxLogWarning("after the start");
  wxLog::FlushActive();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "after the start"), lines.end());
}

TEST(DlgSmoke, ModalAndModelessDialogsOnADisplay) {
  q9dlg::UseWxWidgets();
  ASSERT_TRUE(q9dlg::WxAvailable());
  UDlg modeless;
  ASSERT_TRUE(modeless.Create(Instance(), MAKEINTRESOURCEA(kDialog), nullptr));
  EXPECT_EQ(modeless.ShowFadeIn(nullptr), 0);
  EXPECT_TRUE(IsWindowVisible(modeless.GetHwnd()));
  SetDlgItemTextA(modeless.GetHwnd(), 1000, "changed");
  PumpMessages();

  SelfClosingDlg modal;
  EXPECT_EQ(modal.DoModal(Instance(), MAKEINTRESOURCEA(kDialog), modeless.GetHwnd()), 1);
  q9dlg::ClickButton(modeless.GetHwnd(), IDCANCEL);
  EXPECT_EQ(modeless.GetHwnd(), nullptr);
  PumpMessages();
}

TEST(DlgSmoke, ADialogAskedForOnAnotherThreadRunsOnTheGuiThread) {
  q9dlg::UseWxWidgets();
  ASSERT_TRUE(q9dlg::WxAvailable());
  INT_PTR result = 0;
  DWORD dialogThread = 0;
  std::thread worker([&] {
    // Wait until the GUI thread runs its loop.
    while (!q9dlg::WxLoopRunning()) Sleep(10);
    struct Noting : SelfClosingDlg {
      DWORD* thread;
      INT_PTR DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == WM_INITDIALOG) *thread = GetCurrentThreadId();
        return SelfClosingDlg::DialogProc(hwnd, message, wParam, lParam);
      }
    } dlg;
    dlg.thread = &dialogThread;
    result = dlg.DoModal(Instance(), MAKEINTRESOURCEA(kDialog), nullptr);
    q9dlg::ExitWxLoop();
  });
  q9dlg::RunWxLoop();  // the GUI thread's loop, until the worker is done
  worker.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(dialogThread, GetCurrentThreadId());
}

}  // namespace
