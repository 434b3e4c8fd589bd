// The log view and the program q9LogViewer with real windows (wxWidgets on
// GTK 3, under Xvfb with openbox), on the shared log written by q9probe
// processes and a host log the test writes, both growing while the view runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/checklst.h>
#include <wx/clipbrd.h>
#include <wx/datectrl.h>
#include <wx/eventfilter.h>
#include <wx/filedlg.h>
#include <wx/init.h>
#include <wx/modalhook.h>
#include <wx/textctrl.h>
#include <wx/timectrl.h>
#include <wx/timer.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TimePicker.h"
#include "ViewLogs.h"
#include "log_viewer_window.h"
#include "m_filelog.h"
#include "m_registry.h"
#include "probe_run.h"
#include "process/process.h"
#include "temp_dir.h"
#include "window_manager.h"
#include "wx_assert_guard.h"
#include "wx_pump.h"
#include "wx_screenshot.h"
#include "xdo.h"

// Last: its macros (None, Status, Bool) would meet the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;

// wxWidgets on the test's display, with openbox as its window manager.
class WxEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(q9test::StartWindowManager(wm_, {"openbox"}));
    static int argc = 1;
    static char name[] = "q9_logview_gui_tests";
    static char* argv[] = {name, nullptr};
    wxApp::SetInstance(new wxApp());  // wxWidgets owns it from here on
    ASSERT_TRUE(wxEntryStart(argc, argv));
    ASSERT_TRUE(wxTheApp->CallOnInit());
  }
  void TearDown() override {
    wxEntryCleanup();
    wm_.Signal(SIGTERM);
    wm_.Wait(5s);
  }

 private:
  q9proc::Process wm_;
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

// Runs the GUI's events until the condition holds; false after the limit.
bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    wxTheApp->ProcessPendingEvents();
    wxTheApp->Yield(true);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Runs the GUI's events for a while: only where time itself must pass (two
// clicks further apart than a double click).
void PumpFor(std::chrono::milliseconds span) {
  auto end = std::chrono::steady_clock::now() + span;
  PumpUntil([&] { return std::chrono::steady_clock::now() >= end; }, span + 1s);
}

// A line as the shared log writes it, stamped now (UTC).
std::string NowLine(const std::string& module, int level, const std::string& message) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  char buf[512];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d,%2d:%02d:%02d:%03ld, 4242,4243,%s, %d, \\nahost.cpp, 7, CHost::Run, %s\r\n",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000,
                module.c_str(), level, message.c_str());
  std::this_thread::sleep_for(3ms);  // the next line is later
  return buf;
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f << text;
}

// Four q9probe processes writing to the shared log at once; each line "pK aN" (and one debug line each).
std::vector<q9proc::Process> StartWriters(const std::string& round, int lines) {
  std::vector<q9proc::Process> writers(4);
  for (int k = 0; k < 4; ++k) {
    std::vector<std::string> args{q9test::ToolPath("q9probe"), "log", "48"};
    for (int i = 0; i < lines; ++i) args.push_back(round + " p" + std::to_string(k) + " a" + std::to_string(i));
    EXPECT_EQ(writers[static_cast<std::size_t>(k)].Start(args), 0);
  }
  return writers;
}

void Finish(std::vector<q9proc::Process>& writers) {
  for (auto& w : writers) {
    EXPECT_EQ(w.Wait(30s), q9proc::WaitResult::Exited);
    EXPECT_EQ(w.ExitCode(), 0);
  }
}

std::vector<const CLogRecord*> Shown(CViewLogs& view) {
  std::vector<const CLogRecord*> out;
  for (long i = 0; i < view.List()->GetItemCount(); ++i) {
    const CLogRecord* r = nullptr;
    if (view.Parser().GetLogRecord(static_cast<std::size_t>(i), &r)) out.push_back(r);
  }
  return out;
}

long IndexOf(CViewLogs& view, const std::string& message) {
  auto shown = Shown(view);
  for (std::size_t i = 0; i < shown.size(); ++i)
    if (shown[i]->GetMessage() == message) return static_cast<long>(i);
  return -1;
}

bool AllShown(CViewLogs& view, const std::function<bool(const CLogRecord&)>& pred) {
  auto shown = Shown(view);
  if (shown.empty()) return false;
  for (const CLogRecord* r : shown)
    if (!pred(*r)) return false;
  return true;
}

int ItemOf(CCheckComboBox* box, const std::string& text) {
  for (int i = 0; i < box->GetCount(); ++i)
    if (box->GetText(i) == text) return i;
  return -1;
}

void Click(wxWindow* w) {
  wxCommandEvent e(wxEVT_BUTTON, w->GetId());
  e.SetEventObject(w);
  w->GetEventHandler()->ProcessEvent(e);
}

void SetChecked(wxCheckBox* box, bool on) {
  box->SetValue(on);
  wxCommandEvent e(wxEVT_CHECKBOX, box->GetId());
  e.SetInt(on);
  e.SetEventObject(box);
  box->GetEventHandler()->ProcessEvent(e);
}

struct Setting {
  std::string oldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  q9test::TempDir dir;
  std::string tmp = dir / "tmp";
  Setting() {
    ::mkdir(tmp.c_str(), 0700);
    ::mkdir((dir / "reg").c_str(), 0700);
    ::mkdir((dir / "run").c_str(), 0700);
    ::setenv("TMPDIR", tmp.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
    ::setenv("Q9_REGISTRY_ROOT", (dir / "reg").c_str(), 1);
  }
  ~Setting() {
    if (oldTmp.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", oldTmp.c_str(), 1);
  }
};

TEST(LogViewGui, FollowsFiltersFindsCopiesAndExports) {
  Setting s;
  std::string shared = s.tmp + "/logterminal.txt", host = s.tmp + "/q9NAHost.txt";
  auto round1 = StartWriters("one", 10);
  Finish(round1);
  Append(host, NowLine("Q9NAHOST", 48, "host between rounds"));
  std::this_thread::sleep_for(20ms);
  auto round2 = StartWriters("two", 10);
  Finish(round2);

  CViewLogs view(nullptr, {"logterminal.txt"}, nullptr, {s.tmp + "/", "", ""});
  view.Show();
  ASSERT_TRUE(PumpUntil([&] { return !view.IsLoading(); }));
  EXPECT_EQ(view.GetTitle(), "Log Viewer");
  CCheckComboBox* files = view.Combo(IDC_LOGFILE);
  int sharedItem = ItemOf(files, "logterminal.txt [User]"), hostItem = ItemOf(files, "q9NAHost.txt [User]");
  ASSERT_GE(sharedItem, 0);
  ASSERT_GE(hostItem, 0);
  EXPECT_TRUE(files->GetCheck(sharedItem));
  EXPECT_FALSE(files->GetCheck(hostItem));
  EXPECT_EQ(IndexOf(view, "host between rounds"), -1);

  // Checking the host log takes effect when the list closes up.
  files->SetCheck(hostItem, true);
  files->onCloseUp();
  ASSERT_TRUE(PumpUntil([&] { return IndexOf(view, "host between rounds") >= 0 && !view.IsLoading(); }));
  EXPECT_EQ(view.OpenedPaths(), (std::vector<std::string>{shared, host}));
  // Both files in one list by time: the host's line between the two rounds of the shared log.
  auto shown = Shown(view);
  for (std::size_t i = 1; i < shown.size(); ++i) ASSERT_LE(shown[i - 1]->SortTime(), shown[i]->SortTime()) << i;
  long between = IndexOf(view, "host between rounds");
  for (int k = 0; k < 4; ++k) {
    EXPECT_LT(IndexOf(view, "one p" + std::to_string(k) + " a9"), between);
    EXPECT_GT(IndexOf(view, "two p" + std::to_string(k) + " a0"), between);
  }

  // Growth while the view runs, of both files; a line written in two parts is one record.
  long before = view.List()->GetItemCount();
  // Round three begins in a later second than the others (the time filter below tells them apart).
  for (time_t t0 = time(nullptr); time(nullptr) == t0;) std::this_thread::sleep_for(10ms);
  auto round3 = StartWriters("three", 5);
  std::string split = NowLine("Q9NAHOST", 1, "written in two parts, one record");
  Append(host, split.substr(0, 40));
  Finish(round3);
  ASSERT_TRUE(PumpUntil([&] { return IndexOf(view, "three p3 a4") >= 0; }));
  // A read pass begun after the first part was written has seen the unfinished line.
  const std::uint64_t passes = view.Parser().CompletedPasses();
  ASSERT_TRUE(PumpUntil([&] { return view.Parser().CompletedPasses() >= passes + 2; }));
  Append(host, split.substr(40));
  ASSERT_TRUE(PumpUntil([&] { return IndexOf(view, "written in two parts, one record") >= 0; }));
  EXPECT_GT(view.List()->GetItemCount(), before + 20);
  EXPECT_EQ(IndexOf(view, split.substr(40, split.size() - 42)), -1);

  // The host log rotated: read again from its start.
  {
    std::ofstream f(host, std::ios::binary | std::ios::trunc);
    f << NowLine("Q9NAHOST", 2, "after rotation, the first line is another") << NowLine("Q9NAHOST", 80, "host debug");
  }
  ASSERT_TRUE(PumpUntil([&] { return IndexOf(view, "host debug") >= 0; }));
  EXPECT_GE(IndexOf(view, "host between rounds"), 0);  // what was read stays

  // Levels: Info (48) out, Debug (80) kept.
  CCheckComboBox* levels = view.Combo(IDC_LEVEL);
  int info = ItemOf(levels, "Info");
  levels->SetCheck(info, false, true);
  ASSERT_TRUE(PumpUntil([&] {
    return IndexOf(view, "host debug") >= 0 && AllShown(view, [](const CLogRecord& r) { return r.GetLevel() != "48"; });
  }));
  levels->SetCheck(info, true, true);
  ASSERT_TRUE(PumpUntil([&] { return IndexOf(view, "two p1 a1") >= 0; }));

  // Modules: the host's out.
  CCheckComboBox* modules = view.Combo(IDC_MODULE);
  int hostModule = ItemOf(modules, "Q9NAHOST");
  ASSERT_GE(hostModule, 0);
  EXPECT_GE(ItemOf(modules, kNoModuleName), 0);  // the log file's intro lines have no module
  modules->SetCheck(hostModule, false, true);
  ASSERT_TRUE(PumpUntil([&] { return AllShown(view, [](const CLogRecord& r) { return r.GetModule() != "Q9NAHOST"; }); }));
  modules->SetCheck(hostModule, true, true);
  ASSERT_TRUE(PumpUntil([&] { return IndexOf(view, "host debug") >= 0; }));

  // Text, case ignored.
  auto* substring = static_cast<wxTextCtrl*>(view.FindWindow(IDC_SUBSTRING));
  substring->SetValue("TWO P2 A");
  ASSERT_TRUE(PumpUntil([&] {
    return view.List()->GetItemCount() == 10 &&
           AllShown(view, [](const CLogRecord& r) { return r.GetMessage().find("two p2 a") == 0; });
  }));
  substring->SetValue("");
  ASSERT_TRUE(PumpUntil([&] { return IndexOf(view, "host debug") >= 0; }));

  // Time: from the second of round three on; records without a time drop out.
  q9logview::SYSTEMTIME from;
  ASSERT_TRUE(Shown(view)[static_cast<std::size_t>(IndexOf(view, "three p0 a0"))]->GetSystemTime(&from));
  wxDateTime when(from.wDay, static_cast<wxDateTime::Month>(from.wMonth - 1), from.wYear, from.wHour, from.wMinute, from.wSecond);
  SetChecked(static_cast<wxCheckBox*>(view.FindWindow(IDC_FROM_CHECK)), true);
  static_cast<wxDatePickerCtrl*>(view.FindWindow(IDC_FROM_DATE))->SetValue(when);
  static_cast<CTimePicker*>(view.FindWindow(IDC_FROM_TIME))->SetValue(when);
  view.ApplyTimeRange();
  std::uint64_t bound = 0;
  q9logview::SYSTEMTIME b = from;
  b.wMilliseconds = 0;
  ASSERT_TRUE(q9logview::SystemTimeToFileTime(b, &bound));
  ASSERT_TRUE(PumpUntil([&] {
    return IndexOf(view, "one p0 a0") < 0 &&
           AllShown(view, [&](const CLogRecord& r) { return r.SortTime() != 0 && r.SortTime() >= bound; });
  }));
  SetChecked(static_cast<wxCheckBox*>(view.FindWindow(IDC_FROM_CHECK)), false);
  ASSERT_TRUE(PumpUntil([&] { return IndexOf(view, "one p0 a0") >= 0; }));

  // Find: typing, Next, Previous.
  view.OnFind();
  EXPECT_TRUE(view.FindWindow(IDC_FIND_EDIT)->IsShown());
  auto* find = static_cast<wxTextCtrl*>(view.FindWindow(IDC_FIND_EDIT));
  wxListCtrl* list = view.List();
  auto focused = [&] { return list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED); };
  list->SetItemState(-1, 0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
  find->SetValue("P1 A3");
  long first = focused();
  ASSERT_GE(first, 0);
  EXPECT_NE(view.ItemText(first, q9logview::kColEntry).find("p1 a3"), std::string::npos);
  Click(view.FindWindow(IDC_FIND_NEXT));
  long second = focused();
  EXPECT_GT(second, first);
  EXPECT_NE(view.ItemText(second, q9logview::kColEntry).find("p1 a3"), std::string::npos);
  Click(view.FindWindow(IDC_FIND_PREVIOUS));
  EXPECT_EQ(focused(), first);

  // Copy items 2, 3 and 7: a gap mark between 3 and 7.
  list->SetItemState(-1, 0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
  for (long i : {2, 3, 7}) list->SetItemState(i, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  view.OnCopy();
  auto rec = [&](long i) { return CViewLogs::FormatRecordText(*Shown(view)[static_cast<std::size_t>(i)]); };
  std::string expected = rec(2) + "\r\n" + rec(3) + "\r\n. . .\r\n" + rec(7) + "\r\n";
  std::string copied;
  {
    wxClipboardLocker lock;
    ASSERT_TRUE(!!lock);
    wxTextDataObject data;
    ASSERT_TRUE(wxTheClipboard->GetData(data));
    copied = std::string(data.GetText().utf8_str());
  }
  EXPECT_EQ(copied, expected);

  // Export: the report path (a folder with a blank) reaches the tool as one argument.
  std::string reports = s.dir / "my reports";
  ::mkdir(reports.c_str(), 0700);
  std::string args = s.dir / "args.txt";
  std::string standins = std::string(std::getenv("Q9_BUILD_DIR")) + "/tests/standins/uninstaller";
  ::setenv("PATH", (standins + ":" + std::getenv("PATH")).c_str(), 1);
  ::setenv("Q9_STANDIN_ARGS", args.c_str(), 1);
  // The save dialog, once it is shown, is answered as a user would: a name, then OK.
  struct SeeDialogs : wxModalDialogHook {
    wxFileDialog* shown = nullptr;
    int Enter(wxDialog* d) override {
      shown = dynamic_cast<wxFileDialog*>(d);
      return wxID_NONE;
    }
    void Exit(wxDialog*) override { shown = nullptr; }
  } hook;
  hook.Register();
  // The chooser settles its fields a little after it shows: each step waits for what the last one did.
  wxTimer answer;
  int step = 0;
  wxString firstName;
  std::string wanted = reports + "/diag report.html";
  answer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    wxFileDialog* dialog = hook.shown;
    if (!dialog || !dialog->IsShown()) return;
    if (step == 0 && std::string(dialog->GetPath().utf8_str()) == reports + "/Q9DiagnosticsReport.html") {
      firstName = dialog->GetFilename();
      dialog->SetFilename("diag report.html");
      step = 1;
    } else if (step == 1 && std::string(dialog->GetPath().utf8_str()) == wanted) {
      step = 2;
      dialog->EndModal(wxID_OK);
    }
  });
  // The dialog opens in the current folder.
  std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(reports);
  answer.Start(50);
  // Not answered within the time: the dialog is closed, and the steps say where it stopped.
  wxTimer giveUp;
  giveUp.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (hook.shown && step < 2) hook.shown->EndModal(wxID_CANCEL);
  });
  giveUp.StartOnce(20000);
  Click(view.FindWindow(IDC_EXPORT));
  giveUp.Stop();
  answer.Stop();
  std::filesystem::current_path(cwd);
  hook.Unregister();
  EXPECT_EQ(step, 2);
  EXPECT_EQ(firstName, "Q9DiagnosticsReport.html");  // the default name, with the default extension
  ASSERT_TRUE(PumpUntil([&] { return access(args.c_str(), R_OK) == 0; }));
  std::ifstream in(args);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"/report", "/gz", "/html", "/full", "/verbose", reports + "/diag report.html"}));

  // Unchecking every file empties the list; checking again reads from the start.
  files->SetCheck(sharedItem, false);
  files->SetCheck(hostItem, false);
  files->onCloseUp();
  ASSERT_TRUE(PumpUntil([&] { return view.List()->GetItemCount() == 0; }));
  files->SetCheck(sharedItem, true);
  files->onCloseUp();
  ASSERT_TRUE(PumpUntil([&] { return IndexOf(view, "three p3 a4") >= 0 && !view.IsLoading(); }));
  view.Hide();
}

TEST(TimePickerText, TheClassicLettersShowAndReadTheTimeOfDay) {
  const wxDateTime base(19, wxDateTime::Dec, 2026, 15, 7, 42);
  struct Case {
    const char* format;
    wxDateTime::wxDateTime_t hour, minute;
    const char* text;
  } shown[] = {{"h:mm tt", 15, 7, "3:07 PM"},   {"h:mm tt", 0, 5, "12:05 AM"}, {"h:mm tt", 12, 0, "12:00 PM"},
               {"hh:mm t", 9, 30, "09:30 A"},   {"HH:mm:ss", 9, 30, "09:30:42"}, {"H.m", 7, 3, "7.3"}};
  for (const Case& c : shown) {
    wxDateTime v = base;
    v.SetHour(c.hour);
    v.SetMinute(c.minute);
    EXPECT_EQ(CTimePicker::Format(v, c.format), c.text) << c.format;
    wxDateTime back;
    ASSERT_TRUE(CTimePicker::Parse(c.text, c.format, base, &back)) << c.text;
    EXPECT_EQ(back.GetHour(), c.hour) << c.text;
    EXPECT_EQ(back.GetMinute(), c.minute) << c.text;
    EXPECT_EQ(back.GetSecond(), 42) << c.text;  // what the format does not show stays
    EXPECT_EQ(back.GetDay(), 19) << c.text;
  }
  wxDateTime out;
  for (const char* bad : {"13:00 PM", "0:10 AM", "3:60 PM", "3:07", "3:07 XM", "3:07 PM x", ""})
    EXPECT_FALSE(CTimePicker::Parse(bad, "h:mm tt", base, &out)) << bad;
  ASSERT_TRUE(CTimePicker::Parse("3:07 pm", "h:mm tt", base, &out));
  EXPECT_EQ(out.GetHour(), 15);
  EXPECT_EQ(CTimePicker::Format(wxDateTime(), "h:mm tt"), "");
}

TEST(LogViewGui, RecordsCarryCheckBoxesAndTheTimePickersShowHoursMinutesAndHalf) {
  Setting s;
  auto round = StartWriters("one", 3);
  Finish(round);
  CViewLogs view(nullptr, {"logterminal.txt"}, nullptr, {s.tmp + "/", "", ""});
  view.Show();
  ASSERT_TRUE(PumpUntil([&] { return !view.IsLoading() && view.List()->GetItemCount() >= 12; }));
  wxListCtrl* list = view.List();
  EXPECT_TRUE(list->HasCheckBoxes());
  // A click in the last row's check box marks that record, a second takes the mark back.
  ASSERT_TRUE(PumpUntil([&] { return !q9test::XDo({"search", "--onlyvisible", "--name", "Log Viewer"}).empty(); }));
  const long last = list->GetItemCount() - 1;
  const CLogRecord* marked = Shown(view)[static_cast<std::size_t>(last)];
  list->EnsureVisible(last);
  wxRect row;
  ASSERT_TRUE(PumpUntil([&] {
    return list->GetItemRect(last, row, wxLIST_RECT_BOUNDS) && row.y >= 0 && row.GetBottom() <= list->GetClientSize().y;
  }));
  auto click = [&] {
    // Where the row is now: a click may have scrolled the list.
    list->GetItemRect(last, row, wxLIST_RECT_BOUNDS);
    const wxPoint box = list->ClientToScreen(wxPoint(row.x + 10, row.y + row.height / 2));
    q9test::XDo({"mousemove", "--sync", std::to_string(box.x), std::to_string(box.y)});
    q9test::XDo({"click", "1"});
  };
  click();
  ASSERT_TRUE(PumpUntil([&] { return view.IsRecordChecked(last); }, 10s));
  EXPECT_TRUE(list->IsItemChecked(last));
  EXPECT_FALSE(view.IsRecordChecked(last - 1));
  PumpFor(600ms);  // not taken as a double click
  click();
  ASSERT_TRUE(PumpUntil([&] { return !view.IsRecordChecked(last); }, 10s));
  PumpFor(600ms);
  click();
  ASSERT_TRUE(PumpUntil([&] { return view.IsRecordChecked(last); }, 10s));

  // The start pickers hold the first record's time, shown as "h:mm tt".
  auto* from = static_cast<CTimePicker*>(view.FindWindow(IDC_FROM_TIME));
  EXPECT_EQ(from->GetFormat(), "h:mm tt");
  q9logview::SYSTEMTIME first, end;
  ASSERT_TRUE(view.Parser().GetTimeRange(&first, &end));
  const int hour12 = first.wHour % 12 == 0 ? 12 : first.wHour % 12;
  char expected[32];
  std::snprintf(expected, sizeof expected, "%d:%02d %s", hour12, first.wMinute, first.wHour < 12 ? "AM" : "PM");
  EXPECT_EQ(from->GetText(), expected);
  EXPECT_FALSE(from->IsEnabled());
  SetChecked(static_cast<wxCheckBox*>(view.FindWindow(IDC_FROM_CHECK)), true);
  EXPECT_TRUE(from->IsEnabled());
  // The mark goes with the record, wherever the filter puts it.
  auto placeOf = [&] {
    auto shown = Shown(view);
    auto at = std::find(shown.begin(), shown.end(), marked);
    return at == shown.end() ? -1L : static_cast<long>(at - shown.begin());
  };
  ASSERT_TRUE(PumpUntil([&] { return !view.IsLoading() && placeOf() >= 0; }));
  EXPECT_TRUE(view.IsRecordChecked(placeOf()));
  EXPECT_EQ(placeOf() > 0 ? view.IsRecordChecked(placeOf() - 1) : false, false);
  q9test::Screenshot(&view, "logview-timepickers");
  view.Hide();
}

TEST(LogViewGui, GrowingTheWindowKeepsTheButtonsAtTheBottomRight) {
  Setting s;
  CViewLogs view(nullptr, {}, nullptr, {s.tmp + "/", "", ""});
  view.Show();
  ASSERT_TRUE(PumpUntil([&] { return view.IsShownOnScreen(); }));
  wxSize start = view.GetSize();
  EXPECT_EQ(view.GetMinSize(), start);
  wxPoint close = view.FindWindow(IDC_CLOSE)->GetPosition();
  wxSize list = view.List()->GetSize();
  view.ResizeControls(view.GetClientSize().x + 100, view.GetClientSize().y + 50);
  EXPECT_EQ(view.FindWindow(IDC_CLOSE)->GetPosition(), close + wxPoint(100, 50));
  EXPECT_EQ(view.List()->GetSize(), list + wxSize(100, 50));
  EXPECT_EQ(view.FindWindow(IDC_FIND_EDIT)->GetPosition().x, 50);
  // The size grip follows the corner.
  const wxSize client = view.GetClientSize() + wxSize(100, 50);
  EXPECT_EQ(view.Grip()->GetRect(), wxRect(client.x - 12, client.y - 12, 12, 12));
  view.Hide();
}

// The user's drag on the size grip, through the X server: the window manager
// resizes the window from its corner and the grip stays in it.
TEST(LogViewGui, DraggingTheSizeGripResizesTheWindow) {
  Setting s;
  CViewLogs view(nullptr, {}, nullptr, {s.tmp + "/", "", ""});
  view.Show();
  ASSERT_TRUE(PumpUntil([&] { return q9test::MappedOnScreen(&view); }));
  CGrippie* grip = view.Grip();
  ASSERT_TRUE(grip && grip->IsShownOnScreen());
  // After the window is mapped the window manager may still give it another
  // size, and the view lays itself out again: the view is settled once it
  // has the size the X server gives its window, with the grip in its corner.
  auto laidOut = [&] {
    int width = 0, height = 0;
    gdk_window_get_geometry(gtk_widget_get_window(view.GetHandle()), nullptr, nullptr, &width, &height);
    const wxSize client = view.GetClientSize();
    return wxSize(width, height) == client && grip->GetRect() == wxRect(client.x - 12, client.y - 12, 12, 12);
  };
  ASSERT_TRUE(PumpUntil(laidOut));
  const wxSize start = view.GetClientSize();
  // The press on the grip's middle, once the view is settled. The window
  // manager may still move the window: a press that lands beside the grip
  // (on any of the view's windows), or one that found the grip gone from
  // under the pointer (and may have reached no window of the view at all), is
  // let go and tried again where the grip is then.
  struct Presses : wxEventFilter {
    wxWindow* grip = nullptr;
    bool onGrip = false, beside = false;
    int FilterEvent(wxEvent& e) override {
      if (e.GetEventType() == wxEVT_LEFT_DOWN) (e.GetEventObject() == grip ? onGrip : beside) = true;
      return Event_Skip;
    }
  } presses;
  presses.grip = grip;
  wxEvtHandler::AddFilter(&presses);
  struct Unfilter {
    wxEventFilter* filter;
    ~Unfilter() { wxEvtHandler::RemoveFilter(filter); }
  } unfilter{&presses};
  bool& onGrip = presses.onGrip;
  bool& beside = presses.beside;
  wxPoint at;
  for (int tries = 0; tries < 5 && !onGrip; ++tries) {
    beside = false;
    ASSERT_TRUE(PumpUntil(laidOut));
    at = grip->GetScreenRect().GetPosition() + wxPoint(6, 6);
    q9test::XDo({"mousemove", "--sync", std::to_string(at.x), std::to_string(at.y)});
    q9test::XDo({"mousedown", "1"});
    ASSERT_TRUE(PumpUntil([&] { return onGrip || beside || !grip->GetScreenRect().Contains(at); }))
        << "pressed at " << at.x << "," << at.y << "; the grip is at " << grip->GetScreenRect().x << ","
        << grip->GetScreenRect().y << "; the pointer " << q9test::XDo({"getmouselocation"});
    if (!onGrip) q9test::XDo({"mouseup", "1"});
  }
  ASSERT_TRUE(onGrip);
  // Towards the screen's corner (the view starts large). The window manager
  // takes the pointer once the grip has asked it to: the moves go on until
  // the window has followed them.
  const wxSize screen = wxGetDisplaySize();
  const wxPoint to(std::min(at.x + 90, screen.x - 3), std::min(at.y + 60, screen.y - 3));
  int step = 0;
  const bool grown = PumpUntil([&] {
    const wxSize now = view.GetClientSize();
    if (now.x > start.x && now.y > start.y) return true;
    const int wobble = step++ % 2;
    q9test::XDo({"mousemove", "--sync", std::to_string(to.x - wobble), std::to_string(to.y - wobble)});
    return false;
  });
  q9test::XDo({"mouseup", "1"});
  ASSERT_TRUE(grown) << view.GetClientSize().x << "x" << view.GetClientSize().y << " from " << start.x << "x"
                     << start.y << ", pointer from " << at.x << "," << at.y << " to " << to.x << "," << to.y;
  ASSERT_TRUE(PumpUntil([&] {
    const wxSize now = view.GetClientSize();
    return grip->GetRect() == wxRect(now.x - 12, now.y - 12, 12, 12);
  }));
  q9test::Screenshot(&view, "logview-grown");
  view.Hide();
}

using q9test::XDo;

bool FileHas(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str().find(text) != std::string::npos;
}

// ---- the filter lists, opened and used as a user does, through the X server ----

// The check-list box of a filter box's list (null before it was first opened).
wxCheckListBox* ListOf(CCheckComboBox* box) {
  wxComboPopup* popup = box->GetPopupControl();
  return popup ? dynamic_cast<wxCheckListBox*>(popup->GetControl()) : nullptr;
}

// Whether the box's list is open and the X server shows it.
bool ListOnScreen(CCheckComboBox* box) {
  wxCheckListBox* list = ListOf(box);
  if (!box->IsDroppedDown() || !list) return false;
  GdkWindow* rows = gtk_tree_view_get_bin_window(list->m_treeview);
  return rows && gdk_window_is_viewable(rows);
}

// A point on the screen inside an item of the open list: in its check box,
// or on its text. False when the item is not in sight.
bool ItemPoint(CCheckComboBox* box, int item, bool checkBox, wxPoint* at) {
  GtkTreeView* tree = ListOf(box)->m_treeview;
  GtkTreePath* path = gtk_tree_path_new_from_indices(item, -1);
  GdkRectangle cell{}, seen{};
  gtk_tree_view_get_cell_area(tree, path, gtk_tree_view_get_column(tree, checkBox ? 0 : 1), &cell);
  gtk_tree_path_free(path);
  gtk_tree_view_get_visible_rect(tree, &seen);
  gint tx = 0, ty = 0;
  gtk_tree_view_convert_bin_window_to_tree_coords(tree, cell.x, cell.y, &tx, &ty);
  if (cell.height <= 0 || ty < seen.y || ty + cell.height > seen.y + seen.height) return false;
  gint ox = 0, oy = 0;
  gdk_window_get_origin(gtk_tree_view_get_bin_window(tree), &ox, &oy);
  *at = wxPoint(ox + cell.x + (checkBox ? cell.width / 2 : std::min(cell.width / 2, 24)), oy + cell.y + cell.height / 2);
  return true;
}

// A click where the pointer is taken to, or where it rests already (a move
// there would wait for a motion that never comes).
void ClickAt(const wxPoint& at) {
  if (wxGetMousePosition() != at) XDo({"mousemove", "--sync", std::to_string(at.x), std::to_string(at.y)});
  XDo({"click", "1"});
}

// The middle of a window on the screen.
wxPoint MiddleOf(wxWindow* w) {
  const wxRect r = w->GetScreenRect();
  return r.GetPosition() + wxPoint(r.width / 2, r.height / 2);
}

// Each filter list: a click, Alt+Down and F4 open it; a click on an item's
// check box toggles it and leaves the list open, and the rows shown follow
// (the log-file list's once it closes); Esc closes the list and not the
// view; a click on an item's text closes it. The view then closes with no
// toolkit assertion (the GUI tests fail on one).
TEST(LogViewGui, TheFilterListsOpenOnAClickAndTheirKeysAndTheirCheckBoxesTakeClicks) {
  Setting s;
  const std::string shared = s.tmp + "/logterminal.txt", host = s.tmp + "/q9NAHost.txt";
  Append(shared, NowLine("Q9ALPHA", 1, "alpha error"));
  Append(shared, NowLine("Q9BETA", 48, "beta info"));
  Append(host, NowLine("Q9NAHOST", 1, "host error"));
  {
    CViewLogs view(nullptr, {"logterminal.txt"}, nullptr, {s.tmp + "/", "", ""});
    view.Show();
    ASSERT_TRUE(PumpUntil([&] { return q9test::MappedOnScreen(&view) && !view.IsLoading(); }));
    ASSERT_TRUE(PumpUntil([&] { return IndexOf(view, "alpha error") >= 0 && IndexOf(view, "beta info") >= 0; }));
    ASSERT_EQ(IndexOf(view, "host error"), -1);
    auto shows = [&](const char* message) { return IndexOf(view, message) >= 0; };
    struct Case {
      int box;
      const char* item;
      // The rows after the first toggle (the second takes it back).
      std::function<bool()> toggled;
      std::function<bool()> untoggled;
      bool takesEffectOnClose;
    } cases[] = {
        {IDC_LEVEL, "Info", [&] { return !shows("beta info") && shows("alpha error"); },
         [&] { return shows("beta info") && shows("alpha error"); }, false},
        {IDC_MODULE, "Q9ALPHA", [&] { return !shows("alpha error") && shows("beta info"); },
         [&] { return shows("alpha error") && shows("beta info"); }, false},
        {IDC_LOGFILE, "q9NAHost.txt [User]", [&] { return shows("host error") && shows("alpha error"); },
         [&] { return !shows("host error") && shows("alpha error"); }, true},
    };
    // A press on a box just after its list closed is taken for the one that
    // closed it (wxWidgets drops it): the box is pressed again then.
    bool pressed = false;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.item);
      CCheckComboBox* box = view.Combo(c.box);
      const int item = ItemOf(box, c.item);
      ASSERT_GE(item, 0);
      const bool was = box->GetCheck(item);
      box->Bind(wxEVT_LEFT_DOWN, [&pressed](wxMouseEvent& e) {
        pressed = true;
        e.Skip();
      });
      auto click = [&] {
        for (int tries = 0; tries < 20 && !box->IsDroppedDown(); ++tries) {
          pressed = false;
          ClickAt(MiddleOf(box));
          ASSERT_TRUE(PumpUntil([&] { return pressed || box->IsDroppedDown(); }, 10s));
        }
        ASSERT_TRUE(PumpUntil([&] { return ListOnScreen(box); }, 10s));
      };
      auto key = [&](const char* keys) {
        XDo({"key", keys});
        ASSERT_TRUE(PumpUntil([&] { return ListOnScreen(box); }, 10s)) << keys;
      };
      // Toggles the item with a click on its check box; the list stays open.
      auto toggle = [&](bool to) {
        wxPoint at;
        ASSERT_TRUE(ItemPoint(box, item, true, &at));
        ClickAt(at);
        ASSERT_TRUE(PumpUntil([&] { return box->GetCheck(item) == to; }, 10s));
      };
      auto escape = [&] {
        XDo({"key", "Escape"});
        ASSERT_TRUE(PumpUntil([&] { return !box->IsDroppedDown(); }, 10s));
        ASSERT_TRUE(view.IsShown());  // Esc in the list closes the list only
      };
      auto rowsFollow = [&](const std::function<bool()>& rows) {
        ASSERT_TRUE(PumpUntil([&] { return !view.IsLoading() && rows(); })) << view.List()->GetItemCount() << " rows";
        // The log-file list's close loads the files anew, and the loading
        // disables the filter boxes, which takes the keyboard from the box:
        // it is given back, as a Tab to it would.
        ASSERT_TRUE(PumpUntil([&] { return box->IsEnabled(); }));
        if (!box->HasFocus()) box->SetFocus();
        ASSERT_TRUE(PumpUntil([&] { return box->HasFocus(); }));
      };

      ASSERT_NO_FATAL_FAILURE(click());
      ASSERT_NO_FATAL_FAILURE(toggle(!was));
      if (c.takesEffectOnClose) EXPECT_FALSE(c.toggled());
      else ASSERT_NO_FATAL_FAILURE(rowsFollow(c.toggled));
      EXPECT_TRUE(ListOnScreen(box));
      ASSERT_NO_FATAL_FAILURE(escape());
      ASSERT_NO_FATAL_FAILURE(rowsFollow(c.toggled));

      ASSERT_NO_FATAL_FAILURE(key("alt+Down"));
      ASSERT_NO_FATAL_FAILURE(toggle(was));
      ASSERT_NO_FATAL_FAILURE(escape());
      ASSERT_NO_FATAL_FAILURE(rowsFollow(c.untoggled));
      ASSERT_NO_FATAL_FAILURE(key("F4"));
      ASSERT_NO_FATAL_FAILURE(escape());

      // A click on an item's text selects it and closes the list; the check stays.
      ASSERT_NO_FATAL_FAILURE(click());
      wxPoint text;
      ASSERT_TRUE(ItemPoint(box, item, false, &text));
      ClickAt(text);
      ASSERT_TRUE(PumpUntil([&] { return !box->IsDroppedDown(); }, 10s));
      EXPECT_EQ(box->GetCheck(item), was);
      EXPECT_TRUE(view.IsShown());
    }
    // The view goes while a list is open.
    CCheckComboBox* levels = view.Combo(IDC_LEVEL);
    levels->SetFocus();
    ASSERT_TRUE(PumpUntil([&] { return levels->HasFocus(); }));
    XDo({"key", "F4"});
    ASSERT_TRUE(PumpUntil([&] { return ListOnScreen(levels); }, 10s));
  }
  // Gone with its lists: nothing of the popups' is left on the screen.
  EXPECT_TRUE(PumpUntil([] { return XDo({"search", "--onlyvisible", "--name", "Log Viewer"}).empty(); }, 10s));
}

// A toolkit assertion goes to the log of the thread that meets it, as one
// error line with its place, condition and message, and no box is shown.
TEST(WxAssertions, GoToTheLogAndShowNoBox) {
  Setting s;
  UClientFileErrorLog log;
  ASSERT_EQ(log.Open("Q9ASSERTS", "w"), 0);
  const std::size_t windows = wxTopLevelWindows.GetCount();
  int line = 0;
  std::vector<std::string> seen;
  {
    q9log::ThreadLog mine(&log);
    q9test::ExpectedWxAssertions expected;
    line = __LINE__ + 1;
    wxASSERT_MSG(windows == windows + 1, "deliberately");
    seen = expected.Seen();
  }
  ASSERT_EQ(seen.size(), 1u);
  const std::string place = "view_gui_test.cpp:" + std::to_string(line);
  EXPECT_NE(seen[0].find(place), std::string::npos) << seen[0];
  EXPECT_NE(seen[0].find("\"windows == windows + 1\" failed: deliberately"), std::string::npos) << seen[0];
  EXPECT_TRUE(FileHas(log.GetLogFileName().GetString(),
                      ",Q9ASSERTS, 1, \\view_gui_test.cpp, " + std::to_string(line) + ", "));
  EXPECT_TRUE(FileHas(log.GetLogFileName().GetString(), seen[0] + "\r\n"));
  EXPECT_EQ(wxTopLevelWindows.GetCount(), windows);
  log.Close();
}

TEST(LogViewerProgram, ShowsTheSharedLogAndEndsOnEscape) {
  Setting s;
  std::string shared = s.tmp + "/logterminal.txt";
  Append(shared, NowLine("Q9PROBE", 48, "written before the viewer"));
  q9proc::Process viewer;
  // Arguments are ignored, as when the browser-hosted control passes a file.
  ASSERT_EQ(viewer.Start({Q9_LOGVIEWER_PROGRAM, shared}), 0);
  std::string window;
  ASSERT_TRUE(PumpUntil([&] { return !(window = XDo({"search", "--onlyvisible", "--name", "^Log Viewer$"})).empty(); }));
  // Its own lines carry its module name.
  ASSERT_TRUE(PumpUntil([&] { return FileHas(shared, ",Q9LOGVIEWER, "); }));
  // Esc typed into the window ends the program (typed again if the window had not the focus yet).
  q9proc::WaitResult ended = q9proc::WaitResult::TimedOut;
  for (int i = 0; i < 10 && ended != q9proc::WaitResult::Exited; ++i) {
    XDo({"windowactivate", "--sync", window});
    XDo({"windowfocus", "--sync", window});
    XDo({"key", "Escape"});
    ended = viewer.Wait(2s);
  }
  ASSERT_EQ(ended, q9proc::WaitResult::Exited);
  EXPECT_EQ(viewer.ExitCode(), 0);
}

TEST(LogViewerProgram, ASecondStartRaisesTheFirstAndAStartAfterAKillOpens) {
  Setting s;
  std::string shared = s.tmp + "/logterminal.txt";
  std::string program = Q9_LOGVIEWER_PROGRAM;
  q9proc::Process first;
  ASSERT_EQ(first.Start({program}), 0);
  std::string window;
  ASSERT_TRUE(PumpUntil([&] { return !(window = q9test::LogViewerWindow()).empty(); }));
  XDo({"windowminimize", "--sync", window});
  ASSERT_TRUE(PumpUntil([&] { return q9test::LogViewerWindow().empty(); }));

  // The second start: one line whatever the log level, the first window in front again, exit 0.
  q9proc::Process second;
  ASSERT_EQ(second.Start({program, "ignored argument"}), 0);
  ASSERT_EQ(second.Wait(20s), q9proc::WaitResult::Exited);
  EXPECT_EQ(second.ExitCode(), 0);
  EXPECT_TRUE(FileHas(shared, ",Q9LOGVIEWER, 0,,,, Another instance of the application is already running... Exiting.\r\n"));
  ASSERT_TRUE(PumpUntil([&] { return q9test::LogViewerWindow() == window; }));

  // The first killed: its lock goes with it, and a new start opens a window.
  first.Signal(SIGKILL);
  ASSERT_EQ(first.Wait(10s), q9proc::WaitResult::Exited);
  q9proc::Process third;
  ASSERT_EQ(third.Start({program}), 0);
  std::string again;
  ASSERT_TRUE(PumpUntil([&] { return !(again = q9test::LogViewerWindow()).empty(); }));
  third.Signal(SIGTERM);
  third.Wait(10s);
}

// The program started on a shared log that holds a line: its window shown and
// its own lines written there.
void StartTheViewer(const std::string& shared, q9proc::Process* viewer, std::string* window) {
  Append(shared, NowLine("Q9PROBE", 48, "written before the viewer"));
  ASSERT_EQ(viewer->Start({Q9_LOGVIEWER_PROGRAM}), 0);
  ASSERT_TRUE(PumpUntil([&] { return !(*window = q9test::LogViewerWindow()).empty(); }));
  ASSERT_TRUE(PumpUntil([&] { return FileHas(shared, ",Q9LOGVIEWER, "); }));
}

// Closed after its filter lists were used, the program ends, with no toolkit
// assertion in its log (it used to wait on the assertion's box).
TEST(LogViewerProgram, EndsAfterItsListsWereUsedWithNoAssertion) {
  Setting s;
  const std::string shared = s.tmp + "/logterminal.txt";
  q9proc::Process viewer;
  std::string window;
  ASSERT_NO_FATAL_FAILURE(StartTheViewer(shared, &viewer, &window));
  // The log-file, level and module boxes, each opened with a click and closed with Esc.
  ASSERT_EQ(q9test::OpenEachFilterListByAClick(viewer.Pid(), window, PumpUntil), "");
  XDo({"key", "Escape"});
  ASSERT_EQ(viewer.Wait(20s), q9proc::WaitResult::Exited);
  EXPECT_EQ(viewer.ExitCode(), 0);
  EXPECT_FALSE(FileHas(shared, "assertion"));
}

// What the screen shows of a window and what the window itself holds, read
// through the X server: the root's pixels at the window's place (the
// picture a user sees) and the window's own.
struct ScreenAndWindow {
  XImage* screen = nullptr;
  XImage* window = nullptr;
  ~ScreenAndWindow() {
    if (screen) XDestroyImage(screen);
    if (window) XDestroyImage(window);
  }
};

bool Read(Display* d, Window w, ScreenAndWindow& out) {
  XSync(d, False);
  XWindowAttributes a{};
  Window child = 0;
  int x = 0, y = 0;
  if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable ||
      !XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child))
    return false;
  out.window = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  out.screen = XGetImage(d, DefaultRootWindow(d), x, y, a.width, a.height, AllPlanes, ZPixmap);
  return out.window && out.screen;
}

// Light pixels (the list's background), dark ones (its text) and pixels that
// differ between the screen and the window, over the window's pixels.
struct Shares {
  double light = 0, dark = 0, differ = 1;
};

Shares Measure(const ScreenAndWindow& p) {
  Shares s;
  long light = 0, dark = 0, differ = 0, n = 0;
  for (int y = 0; y < p.screen->height; ++y)
    for (int x = 0; x < p.screen->width; ++x, ++n) {
      const unsigned long v = XGetPixel(p.screen, x, y), own = XGetPixel(p.window, x, y);
      const int r = (v >> 16) & 0xFF, g = (v >> 8) & 0xFF, b = v & 0xFF;
      if (r > 200 && g > 200 && b > 200) ++light;
      if (r < 100 && g < 100 && b < 100) ++dark;
      if ((v & 0xFFFFFF) != (own & 0xFFFFFF)) ++differ;
    }
  if (n == 0) return s;
  s.light = static_cast<double>(light) / n;
  s.dark = static_cast<double>(dark) / n;
  s.differ = static_cast<double>(differ) / n;
  return s;
}

// The levels list opened by a click over the viewer's window is on the
// screen as the list drew itself: its light background and the dark text of
// its check boxes among the root's pixels at the list's place. The toolkit's
// windows have the visual GL prefers, not the screen's default one; the root
// is read with one plain GetImage, as the screen holds it (xwd -root puts
// such a window together visual by visual and shows this list black).
TEST(LogViewerProgram, TheLevelsListOpenedByAClickIsDrawnOnTheScreen) {
  Setting s;
  const std::string shared = s.tmp + "/logterminal.txt";
  q9proc::Process viewer;
  std::string window;
  ASSERT_NO_FATAL_FAILURE(StartTheViewer(shared, &viewer, &window));
  XDo({"windowactivate", "--sync", window});
  const std::size_t alone = q9test::ShownWindowsOf(viewer.Pid());
  std::string list;
  for (int tries = 0; tries < 5 && list.empty(); ++tries) {
    // The levels box; a box takes no press while the first reading disables it.
    XDo({"mousemove", "--window", window, "586", "43"});
    XDo({"click", "1"});
    PumpUntil([&] { return q9test::ShownWindowsOf(viewer.Pid()) == alone + 1; }, 5s);
    std::istringstream ids(XDo({"search", "--onlyvisible", "--pid", std::to_string(viewer.Pid())}));
    for (std::string id; std::getline(ids, id);)
      if (id != window) list = id;
  }
  ASSERT_FALSE(list.empty()) << "the levels list did not open";
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  // A list that closed meanwhile is read again, not the end of the test program.
  const auto previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Shares shares;
  // Drawn at the toolkit's pace; the undrawn list stays black however long it is waited for.
  PumpUntil(
      [&] {
        ScreenAndWindow pixels;
        if (!Read(display, static_cast<Window>(std::stoul(list)), pixels)) return false;
        shares = Measure(pixels);
        return shares.light > 0.5 && shares.dark > 0.005 && shares.differ < 0.01;
      },
      10s);
  XCloseDisplay(display);
  XSetErrorHandler(previous);
  EXPECT_GT(shares.light, 0.5) << "the list's background is not on the screen";
  EXPECT_GT(shares.dark, 0.005) << "the check boxes' text is not on the screen";
  EXPECT_LT(shares.differ, 0.01) << "the screen does not show what the list drew";
  XDo({"key", "Escape"});
  XDo({"key", "Escape"});
  ASSERT_EQ(viewer.Wait(20s), q9proc::WaitResult::Exited);
  EXPECT_EQ(viewer.ExitCode(), 0);
}

// Started as a user starts it, its lists used and closed, the program says
// nothing on the standard error it inherits (a terminal, the desktop's
// journal): the toolkit's lines, its debug lines asked for with
// G_MESSAGES_DEBUG among them, go to the shared log.
TEST(LogViewerProgram, LeavesTheStandardErrorEmpty) {
  Setting s;
  const std::string shared = s.tmp + "/logterminal.txt";
  Append(shared, NowLine("Q9PROBE", 48, "written before the viewer"));
  Append(s.tmp + "/q9NAHost.txt", NowLine("Q9NAHOST", 48, "the host's own log"));
  // Detail lines are written.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", 0, nullptr, 0, KEY_WRITE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const DWORD level = 63;
  RegSetValueExA(key, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
  RegCloseKey(key);
  const std::string errors = s.dir / "stderr.txt";
  const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  q9proc::StartOptions o;
  o.outputFd = file;
  o.environment = {"G_MESSAGES_DEBUG=all"};
  q9proc::Process viewer;
  ASSERT_EQ(viewer.Start({Q9_LOGVIEWER_PROGRAM}, o), 0);
  ::close(file);
  std::string window;
  ASSERT_TRUE(PumpUntil([&] { return !(window = q9test::LogViewerWindow()).empty(); }));
  ASSERT_TRUE(PumpUntil([&] { return FileHas(shared, ",Q9LOGVIEWER, "); }));
  // The log-file (the shared log and the host's), level and module boxes,
  // each opened with a click and closed with Esc.
  ASSERT_EQ(q9test::OpenEachFilterListByAClick(viewer.Pid(), window, PumpUntil), "");
  // Resized as a user drags its edge.
  XDo({"windowsize", "--sync", window, "800", "500"});
  XDo({"key", "Escape"});
  ASSERT_EQ(viewer.Wait(20s), q9proc::WaitResult::Exited);
  EXPECT_EQ(viewer.ExitCode(), 0);
  std::ifstream in(errors, std::ios::binary);
  std::stringstream said;
  said << in.rdbuf();
  EXPECT_EQ(said.str(), "");
  // GLib's debug line, at the detail level, where it went.
  EXPECT_TRUE(FileHas(shared, ",Q9LOGVIEWER, 48, \\, 0, GLib-GIO, ")) << shared;
}

}  // namespace
