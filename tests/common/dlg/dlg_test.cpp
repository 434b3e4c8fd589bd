// UDlg and the dialog manager, driven without a display.
#include "m_dlg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "dlg/backend.h"

namespace {

constexpr int kDialog = 100;
constexpr int kEdit = 1000;

// The lambda builds the module on the first call and nothing deletes it, so its handle stays good
// until the program ends. English and German get the same controls and ids but different titles,
// by which a test can tell which table was used.
q9dlg::ResourceModule& Module() {
  static q9dlg::ResourceModule* m = [] {
    auto* r = new q9dlg::ResourceModule("test");
    DlgTemplate t{"Test dialog", 200, 80, "MS Shell Dlg", 8,
                  {{ControlKind::Edit, kEdit, "start", 10, 10, 180, 14, WS_TABSTOP},
                   {ControlKind::Button, IDOK, "OK", 40, 50, 50, 14, BS_DEFPUSHBUTTON},
                   {ControlKind::Button, IDCANCEL, "Cancel", 100, 50, 50, 14, 0}}};
    r->AddDialog(LANG_ENGLISH_US, kDialog, t);
    // The template is changed after it was registered, so AddDialog has to keep its own copy: the
    // tests under an English LANG still expect "Test dialog".
    t.title = "Testdialog";
    r->AddDialog(LANG_GERMAN_DE, kDialog, t);
    r->AddString(LANG_ENGLISH_US, 7, "Retry");
    r->AddString(LANG_GERMAN_DE, 7, "Wiederholen");
    return r;
  }();
  return *m;
}

// A dialog that notes every message its object receives.
class RecordingDlg : public UDlg {
 public:
  explicit RecordingDlg(std::vector<UINT>* seen) : seen_(seen) {}
  INT_PTR DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override {
    // Noted before the base class sees it, so messages that the base class answers itself are
    // counted too.
    seen_->push_back(message);
    return UDlg::DialogProc(hwnd, message, wParam, lParam);
  }

 private:
  std::vector<UINT>* seen_;
};

// The table for strings and dialogs follows LANG, so each test starts from English whatever the
// one before has set. TearDown drops the backend because its driver may hold references to locals
// of the test that has just ended.
class DlgTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("LANG", "en_US.UTF-8", 1); }
  void TearDown() override { q9dlg::SetBackend(nullptr); }
  HINSTANCE Instance() { return Module().handle(); }
};

TEST_F(DlgTest, ModalOkAndCancelAnswerOneAndZero) {
  for (int button : {IDOK, IDCANCEL}) {
    // The driver takes the user's place while DoModal runs. It has to close the dialog before it
    // returns, or DoModal answers -1.
    q9dlg::UseScriptedBackend([&](HWND dialog, int id) {
      EXPECT_EQ(id, kDialog);
      char title[64];
      GetWindowTextA(dialog, title, sizeof(title));
      EXPECT_STREQ(title, "Test dialog");
      q9dlg::ClickButton(dialog, button);
    });
    UDlg dlg;
    EXPECT_EQ(dlg.DoModal(Instance(), MAKEINTRESOURCEA(kDialog), nullptr), button == IDOK ? 1 : 0);
    // The object is back in its idle state after the dialog, which lets one UDlg be run several
    // times.
    EXPECT_EQ(dlg.GetHwnd(), nullptr);
    EXPECT_FALSE(dlg.m_bInModalLoop);
  }
}

TEST_F(DlgTest, ModelessOkOrCancelDestroysTheWindow) {
  q9dlg::UseScriptedBackend(nullptr);
  for (int button : {IDOK, IDCANCEL}) {
    UDlg dlg;
    ASSERT_TRUE(dlg.Create(Instance(), MAKEINTRESOURCEA(kDialog), nullptr));
    // Kept apart because the click makes the object forget its window, while IsWindow needs the
    // old handle to tell whether the window itself is gone.
    HWND h = dlg.GetHwnd();
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(IsWindowVisible(h));  // made, not shown
    q9dlg::ClickButton(h, button);
    EXPECT_EQ(dlg.GetHwnd(), nullptr);
    EXPECT_FALSE(IsWindow(h));
  }
}

TEST_F(DlgTest, ReenteringDoModalAnswersMinusOneWithoutASecondDialog) {
  std::vector<UINT> seen;
  RecordingDlg dlg(&seen);
  // Starts at 0, so the -1 expected below must come from the inner call.
  INT_PTR inner = 0;
  int dialogsRun = 0;
  q9dlg::UseScriptedBackend([&](HWND dialog, int) {
    ++dialogsRun;
    // The outer DoModal is still running here, as it is what calls the driver. A second dialog
    // would call this driver again and take dialogsRun past 1.
    inner = dlg.DoModal(Instance(), MAKEINTRESOURCEA(kDialog), dialog);
    q9dlg::ClickButton(dialog, IDOK);
  });
  EXPECT_EQ(dlg.DoModal(Instance(), MAKEINTRESOURCEA(kDialog), nullptr), 1);
  EXPECT_EQ(inner, -1);
  EXPECT_EQ(dialogsRun, 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), WM_INITDIALOG), 1);
}

TEST_F(DlgTest, MinimisedOwnerIsReplacedByTheForegroundWindow) {
  q9dlg::UseScriptedBackend(nullptr);
  UDlg minimised, active;
  ASSERT_TRUE(minimised.Create(Instance(), MAKEINTRESOURCEA(kDialog), nullptr));
  ASSERT_TRUE(active.Create(Instance(), MAKEINTRESOURCEA(kDialog), nullptr));
  ShowWindow(minimised.GetHwnd(), SW_MINIMIZE);
  // Shown after the other one was minimised, so this is the window expected to be found as the
  // foreground window.
  ShowWindow(active.GetHwnd(), SW_SHOW);
  HWND owner = nullptr;
  q9dlg::UseScriptedBackend([&](HWND dialog, int) {
    // Read while the dialog is open, since the dialog is gone once DoModal returns. The two
    // modeless dialogs live on across the change of backend.
    owner = GetWindow(dialog, GW_OWNER);
    q9dlg::ClickButton(dialog, IDCANCEL);
  });
  UDlg modal;
  EXPECT_EQ(modal.DoModal(Instance(), MAKEINTRESOURCEA(kDialog), minimised.GetHwnd()), 0);
  EXPECT_EQ(owner, active.GetHwnd());
  // A normal owner stays the owner.
  EXPECT_EQ(modal.DoModal(Instance(), MAKEINTRESOURCEA(kDialog), active.GetHwnd()), 0);
  EXPECT_EQ(owner, active.GetHwnd());
}

// Notes what a backend is asked to show.
class RecordingBackend : public q9dlg::Backend {
 public:
  // Answering true lets a dialog count as made although nothing is drawn, so the test needs no
  // display.
  bool Create(HWND, const DlgTemplate&, HWND) override { return true; }
  void Destroy(HWND) override {}
  bool RunModal(HWND) override { return false; }
  void EndModal(HWND) override {}
  // The call tells which property changed but not its value, so the value is read back from the
  // window at that moment. This keeps the opacity steps in the order they were made.
  void Update(HWND window, q9dlg::Change what) override {
    if (what == q9dlg::Change::Alpha) alphas.push_back(GetWindowAlpha(window));
    if (what == q9dlg::Change::Visible) visible = IsWindowVisible(window);
  }
  void Pump() override { ++pumps; }
  std::vector<int> alphas;
  bool visible = false;
  int pumps = 0;
};

TEST_F(DlgTest, FadeInNeedsAWindowAndEndsOpaqueAndVisible) {
  auto backend = std::make_shared<RecordingBackend>();
  q9dlg::SetBackend(backend);
  UDlg dlg;
  // Before Create there is no window to fade, which is answered with -1.
  EXPECT_EQ(dlg.ShowFadeIn(nullptr), -1);
  ASSERT_TRUE(dlg.Create(Instance(), MAKEINTRESOURCEA(kDialog), nullptr));
  EXPECT_EQ(dlg.ShowFadeIn(nullptr), 0);
  HWND h = dlg.GetHwnd();
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_TRUE(backend->visible);
  // The layered style must not stay on once the fade is over, while the opacity can still be read
  // as 255.
  EXPECT_EQ(GetWindowLongPtrA(h, GWL_EXSTYLE) & WS_EX_LAYERED, 0);
  EXPECT_EQ(GetWindowAlpha(h), 255);
  // Opacity 1 when shown, then 0, 6, ... 252 (43 steps, messages pumped at each), then opaque.
  std::vector<int> expected{1};
  // The last value below 255 is 252 = 42 * 6, and 258 ends the loop, so 255 has to be added
  // separately. The list has 1 + 43 + 1 = 45 entries and is compared in order, including the drop
  // from 1 to 0 at the start.
  for (int a = 0; a < 255; a += 6) expected.push_back(a);
  expected.push_back(255);
  EXPECT_EQ(backend->alphas, expected);
  EXPECT_EQ(backend->pumps, 43);
}

TEST_F(DlgTest, DestroyingTheObjectClosesItsWindowWithoutCallingIt) {
  q9dlg::UseScriptedBackend(nullptr);
  std::vector<UINT> seen;
  // Declared outside the block, so the handle can still be asked about when the object is gone.
  HWND h = nullptr;
  {
    RecordingDlg dlg(&seen);
    ASSERT_TRUE(dlg.Create(Instance(), MAKEINTRESOURCEA(kDialog), nullptr));
    h = dlg.GetHwnd();
    ShowWindow(h, SW_SHOW);
    // Creating and showing the dialog have already filled the list. Emptied here, it can hold just
    // what arrives while the object is being destroyed.
    seen.clear();
  }
  EXPECT_FALSE(IsWindow(h));
  EXPECT_TRUE(seen.empty()) << seen.size() << " messages after destruction";
}

TEST_F(DlgTest, MissingTemplateOrBackendFails) {
  q9dlg::UseScriptedBackend(nullptr);
  UDlg dlg;
  // No template has the id 999. DoModal answers -1 for a failure, which a caller can tell from the
  // 0 of a Cancel; Create answers false.
  EXPECT_EQ(dlg.DoModal(Instance(), MAKEINTRESOURCEA(999), nullptr), -1);
  EXPECT_FALSE(dlg.Create(Instance(), MAKEINTRESOURCEA(999), nullptr));
  EXPECT_EQ(dlg.DoModal(nullptr, MAKEINTRESOURCEA(kDialog), nullptr), -1);
  // From here on no backend is set, and the template exists, so the lack of a backend alone makes
  // the next call fail. The last error is read right after that call, before other calls can
  // change it.
  q9dlg::SetBackend(nullptr);
  EXPECT_EQ(dlg.DoModal(Instance(), MAKEINTRESOURCEA(kDialog), nullptr), -1);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  // A driver that leaves the dialog open: the modal loop cannot end.
  q9dlg::UseScriptedBackend([](HWND, int) {});
  EXPECT_EQ(dlg.DoModal(Instance(), MAKEINTRESOURCEA(kDialog), nullptr), -1);
}

TEST_F(DlgTest, StringsAndDialogsInTheUsersLanguage) {
  CString dummy;
  char buf[64];
  // The result is the length without the closing zero: 5 for "Retry", 11 for "Wiederholen" below.
  EXPECT_EQ(LoadStringA(Instance(), 7, buf, sizeof(buf)), 5);
  EXPECT_STREQ(buf, "Retry");
  // The buffer still holds "Retry" from the call before, so an unknown id must empty it as well as
  // answer 0.
  EXPECT_EQ(LoadStringA(Instance(), 8, buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "");
  // LANG changes in the running process and the next call must follow it, so the language cannot
  // be settled once at the start.
  setenv("LANG", "de_AT.UTF-8", 1);  // another German: the German table
  EXPECT_EQ(LoadStringA(Instance(), 7, buf, sizeof(buf)), 11);
  EXPECT_STREQ(buf, "Wiederholen");
  q9dlg::UseScriptedBackend([](HWND dialog, int) {
    char title[64];
    GetWindowTextA(dialog, title, sizeof(title));
    EXPECT_STREQ(title, "Testdialog");
    q9dlg::ClickButton(dialog, IDOK);
  });
  UDlg dlg;
  EXPECT_EQ(dlg.DoModal(Instance(), MAKEINTRESOURCEA(kDialog), nullptr), 1);
  setenv("LANG", "ja_JP.UTF-8", 1);  // no Japanese table here: English
  EXPECT_EQ(LoadStringA(Instance(), 7, buf, sizeof(buf)), 5);
  EXPECT_EQ(LoadResourceString(4711), "");
}

TEST_F(DlgTest, ControlsKeepTheirState) {
  q9dlg::UseScriptedBackend([](HWND dialog, int) {
    char text[64];
    GetDlgItemTextA(dialog, kEdit, text, sizeof(text));
    EXPECT_STREQ(text, "start");
    q9dlg::TypeText(dialog, kEdit, "typed");
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
    // Disabling acts on the control's own window handle, and a fresh GetDlgItem must then report
    // the same state.
    EnableWindow(GetDlgItem(dialog, IDOK), FALSE);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDOK)));
    EXPECT_EQ(GetDlgItem(dialog, 4242), nullptr);
    GetDlgItemTextA(dialog, kEdit, text, sizeof(text));
    EXPECT_STREQ(text, "typed");
    // Cancel closes the dialog because OK was disabled above, hence the 0 from DoModal.
    q9dlg::ClickButton(dialog, IDCANCEL);
  });
  UDlg dlg;
  EXPECT_EQ(dlg.DoModal(Instance(), MAKEINTRESOURCEA(kDialog), nullptr), 0);
}

TEST_F(DlgTest, PumpMessagesDispatchesPostedMessagesAndKeepsQuit) {
  // Static so that the window procedure can count without a capture; a lambda with captures does
  // not convert to a plain function pointer.
  static int received = 0;
  HWND w = CreateMessageWindow([](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
    if (m == WM_USER + 1) ++received;
    return 0;
  }, nullptr);
  PostMessage(w, WM_USER + 1, 0, 0);
  PostMessage(w, WM_USER + 1, 0, 0);
  // The quit message is posted behind the two others. PumpMessages must deliver those, answer 0
  // and leave the quit for the loop that is meant to end by it.
  PostQuitMessage(3);
  EXPECT_EQ(PumpMessages(), 0);
  EXPECT_EQ(received, 2);
  MSG m;
  // Taking the quit out proves it was kept, and also clears the queue for the tests that pump
  // messages later in this process.
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_QUIT);
  DestroyWindow(w);
}

}  // namespace

namespace {

constexpr int kProgressDialog = 101;
constexpr int kBar = 1001;

// Built once and kept until the program ends, like Module(), but with an English table only.
q9dlg::ResourceModule& ProgressModule() {
  static q9dlg::ResourceModule* m = [] {
    auto* r = new q9dlg::ResourceModule("progress");
    r->AddDialog(LANG_ENGLISH_US, kProgressDialog,
                 DlgTemplate{"Progress", 200, 60, "MS Shell Dlg", 8,
                             {{ControlKind::ProgressBar, kBar, "", 10, 10, 180, 10, 0},
                              {ControlKind::Button, IDCANCEL, "Cancel", 70, 30, 50, 14, 0}}});
    return r;
  }();
  return *m;
}

// ProgressProc is a plain function without access to a test's locals, so the wish to stay hidden
// reaches it through this global. A test that sets it has to put it back to false, as the tests
// share it.
bool g_keepHidden = false;
INT_PTR ProgressProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  // This message comes before the change is carried out, and lParam points to the caller's own
  // structure. Clearing the flag there therefore stops the window from being shown.
  if (message == WM_WINDOWPOSCHANGING && g_keepHidden) reinterpret_cast<WINDOWPOS*>(lParam)->flags &= ~SWP_SHOWWINDOW;
  if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) EndDialog(dialog, IDCANCEL);
  // True for WM_INITDIALOG alone, which leaves the first focus to the dialog manager. Other
  // messages count as not handled, even the Cancel that has just ended the dialog.
  return message == WM_INITDIALOG;
}

}  // namespace

TEST_F(DlgTest, ProgressBarKeepsItsRangePositionAndStep) {
  int steps = 0;
  q9dlg::UseScriptedBackend([&](HWND dialog, int) {
    auto send = [dialog](UINT m, WPARAM w, LPARAM l) { return SendDlgItemMessageA(dialog, kBar, m, w, l); };
    // A wParam of TRUE asks for the low limit, FALSE for the high one.
    EXPECT_EQ(send(PBM_GETRANGE, TRUE, 0), 0);  // the defaults: 0..100, step 10
    EXPECT_EQ(send(PBM_GETRANGE, FALSE, 0), 100);
    // Setting the step or the position answers the value that was there before, hence 10 here and
    // 0, then 40, in the next two lines.
    EXPECT_EQ(send(PBM_SETSTEP, 5, 0), 10);
    EXPECT_EQ(send(PBM_SETPOS, 40, 0), 0);
    EXPECT_EQ(send(PBM_SETPOS, 250, 0), 40);  // kept within the range
    EXPECT_EQ(send(PBM_GETPOS, 0, 0), 100);
    // Past the high end a step starts again from the low one.
    EXPECT_EQ(send(PBM_STEPIT, 0, 0), 100);
    // From 100 a step of 5 would reach 105; the 5 beyond the end are counted from the low limit 0,
    // which gives 5.
    EXPECT_EQ(send(PBM_GETPOS, 0, 0), 5);
    send(PBM_SETPOS, 0, 0);
    // Steps 1 to 20 go from 0 to 100, step 21 lands on 5, and steps 22 to 25 go on to 10, 15, 20
    // and 25.
    for (; steps < 25; ++steps) send(PBM_STEPIT, 0, 0);
    EXPECT_EQ(send(PBM_GETPOS, 0, 0), 25);  // 20 steps of 5 round the bar once
    // The position 25 lies outside the new range 10..20, so it is moved to the nearer limit, 20.
    send(PBM_SETRANGE32, 10, 20);
    EXPECT_EQ(send(PBM_GETPOS, 0, 0), 20);
    // The amount is signed although it travels in an unsigned WPARAM. 20 - 30 = -10 is below the
    // range, so the position stops at 10, and the answer is the old 20.
    EXPECT_EQ(send(PBM_DELTAPOS, static_cast<WPARAM>(-30), 0), 20);
    EXPECT_EQ(send(PBM_GETPOS, 0, 0), 10);
    q9dlg::ClickButton(dialog, IDCANCEL);
  });
  g_keepHidden = false;
  EXPECT_EQ(DialogBoxParamA(ProgressModule().handle(), MAKEINTRESOURCEA(kProgressDialog), nullptr, ProgressProc, 0),
            IDCANCEL);
  // Counted outside the driver, so this shows that the driver really ran through its loop.
  EXPECT_EQ(steps, 25);
}

TEST_F(DlgTest, AProcedureThatTakesAwaySwpShowWindowKeepsTheDialogHidden) {
  for (bool hidden : {false, true}) {
    bool visible = !hidden;
    q9dlg::UseScriptedBackend([&](HWND dialog, int) {
      visible = IsWindowVisible(dialog);
      ShowWindow(dialog, SW_SHOW);  // asked again: the procedure decides again
      // Joined with "or", so in the hidden run neither the first showing nor the second may have
      // made the dialog visible.
      visible = visible || IsWindowVisible(dialog);
      EXPECT_FALSE(q9dlg::DialogEnded(dialog));
      q9dlg::ClickButton(dialog, IDCANCEL);
      // The dialog counts as ended as soon as the click is handled, while the driver is still
      // running and DialogBoxParamA has not yet returned.
      EXPECT_TRUE(q9dlg::DialogEnded(dialog));
    });
    g_keepHidden = hidden;
    EXPECT_EQ(DialogBoxParamA(ProgressModule().handle(), MAKEINTRESOURCEA(kProgressDialog), nullptr, ProgressProc, 0),
              IDCANCEL);
    EXPECT_EQ(visible, !hidden);
  }
  g_keepHidden = false;
}
