// The details window as a real window (wxWidgets on GTK 3 under Xvfb with
// openbox), opened from the main window: its tabs, closing it whole and
// reopening it, the session details page over the session document with its
// refresh timer and the logging radio, the statistics, the notifications with
// their links, the text pages and the log view.
#include <gtest/gtest.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/image.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/clipbrd.h>
#include <wx/menu.h>
#include <wx/uiaction.h>
#include <wx/wx.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "DetailsSheet.h"
#include "SimpleModeFrame.h"
#include "StandaloneDoc.h"
#include "StandaloneProfile.h"
#include "ViewLogs.h"
#include "client_env.h"
#include "main_window_fixture.h"
#include "process/process.h"
#include "wx_pump.h"

namespace {

using q9test::WxPumpUntil;

using q9uitest::DocHost;
using q9uitest::TestFrame;

// A file that does not exist yet gives an empty string and no error, so this can be polled while
// another program has still to write it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A picture of the window's client area, kept beside the test program for people to look at.
void Screenshot(wxWindow* w, const std::string& name) {
  w->Update();
  // The condition never holds, so this is a plain wait with the events handled, which gives
  // pending painting time to reach the screen before the capture.
  WxPumpUntil([] { return false; }, 300);
  const wxImage picture = q9uitest::Capture(w);
  // Image handlers are registered for the whole program, so they are added only when a PNG handler
  // is not there yet.
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
  std::filesystem::create_directories(Q9_TEST_SCREENSHOT_DIR);
  picture.SaveFile(wxString::FromUTF8(std::string(Q9_TEST_SCREENSHOT_DIR "/") + name + ".png"),
                   wxBITMAP_TYPE_PNG);
}

// The members are built in the order they are declared, and doc_ takes host_ in its constructor,
// so host_ has to stay above it. The frame is given the addresses of doc_, profile_ and
// destroyed_, which is why TearDown sees it gone before the fixture ends.
class DetailsWindow : public ClientEnvTest {
 protected:
  void SetUp() override {
    ClientEnvTest::SetUp();
    host_.profile = &profile_;
    profile_.m_iConnectionMode = ALWAYS_DISCONNECTED;
    // Created with new and never deleted here: the frame goes through DestroyMainWindow. It gets
    // the address of destroyed_ so that the fixture can tell when frame_ no longer points to a
    // window.
    frame_ = new TestFrame(&destroyed_);
    frame_->Attach(&doc_, &profile_);
    frame_->SetPosition(wxPoint(10, 10));
    frame_->Show();
    WxPumpUntil([&] { return frame_->IsShownOnScreen(); });
  }
  void TearDown() override {
    // Skipped when the frame is already gone, because frame_ would then dangle. Otherwise the
    // events are pumped until the flag is set, since destruction does not have to be finished when
    // DestroyMainWindow returns.
    if (!destroyed_) {
      frame_->DestroyMainWindow();
      WxPumpUntil([&] { return destroyed_; });
    }
    ClientEnvTest::TearDown();
  }
  // Opens the sheet through the main window's own handler and waits until it is on the screen.
  // Callers pass -1 when they ask for no particular tab. The checks are EXPECT because ASSERT
  // cannot be used in a function that returns a value, so callers test the pointer again.
  CDetailsPropertySheet* Open(int tab) {
    frame_->OnBnClickedDetails(tab);
    CDetailsPropertySheet* sheet = frame_->DetailsSheet();
    EXPECT_TRUE(sheet && sheet->Window());
    if (sheet && sheet->Window()) WxPumpUntil([&] { return sheet->Window()->IsShownOnScreen(); });
    return sheet;
  }
  wxString Value(CDetailsPropertySheet* sheet, int id) {
    wxWindow* w = sheet->Window() ? sheet->Window()->FindWindow(DetailsWindowId(id)) : nullptr;
    return w ? w->GetLabel() : wxString("<none>");
  }
  // A button pressed as a click does it.
  static void Press(wxWindow* parent, int id) {
    // The event goes straight to the button's handler, so whatever the handler does at once is
    // done when this returns, without pumping. The ASSERT for a missing button leaves only this
    // function; the calling test goes on.
    wxWindow* button = parent->FindWindow(id);
    ASSERT_NE(button, nullptr) << id;
    wxCommandEvent e(wxEVT_BUTTON, id);
    e.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(e);
  }

  CStandaloneProfile profile_;
  DocHost host_;
  CStandaloneDoc doc_{host_};
  bool destroyed_ = false;
  TestFrame* frame_ = nullptr;
};

TEST_F(DetailsWindow, TabsInOrderAndEveryCloseDestroysTheWholeWindow) {
  // The main window's button opens it.
  Press(frame_, IDC_VIEW_DETAILS);
  // The sheet object outlives its window: after each close below, Window() is null while this same
  // pointer stays in use, also for the reopened window.
  CDetailsPropertySheet* sheet = frame_->DetailsSheet();
  ASSERT_TRUE(sheet && sheet->Window());
  EXPECT_EQ(sheet->Window()->GetTitle(), "Details");
  // The notebook is reached as the parent of a page's panel, so the cast holds only while the
  // pages sit directly in the notebook.
  auto* book = static_cast<wxNotebook*>(sheet->Details().Panel()->GetParent());
  ASSERT_EQ(book->GetPageCount(), 6u);
  const char* captions[] = {"Connection Details", "Statistics", "Notifications", "Routing Table", "IP Configuration",
                            "Miscellaneous"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(book->GetPageText(i), captions[i]) << i;
  EXPECT_EQ(sheet->SelectedTab(), 0);
  EXPECT_TRUE(sheet->Details().TimerRunning());
  // A page's window exists from its first showing.
  EXPECT_FALSE(sheet->Statistics().Created());
  book->SetSelection(1);
  ASSERT_TRUE(WxPumpUntil([&] { return sheet->Statistics().Created(); }));
  EXPECT_TRUE(sheet->Statistics().TimerRunning());
  Screenshot(sheet->Window(), "details_statistics_tab");

  // Escape from the keyboard (pressed again should the focus arrive only after the first press).
  wxUIActionSimulator keyboard;
  // The keystroke is simulated for the desktop and not sent to a particular window, so the sheet
  // must be raised, focused and active first. The loop ends as soon as an Escape has closed it.
  for (int attempt = 0; attempt < 3 && sheet->Window(); ++attempt) {
    sheet->Window()->Raise();
    sheet->Statistics().Panel()->FindWindow(IDC_PAGE_CANCEL)->SetFocus();
    // The window is tested again inside the condition because an Escape from the pass before may
    // take effect during this wait.
    WxPumpUntil([&] { return sheet->Window() && sheet->Window()->IsActive(); }, 3000);
    keyboard.Char(WXK_ESCAPE);
    WxPumpUntil([&] { return sheet->Window() == nullptr; }, 3000);
  }
  // An ASSERT, because the reopening below proves something only if the first window is really
  // gone.
  ASSERT_EQ(sheet->Window(), nullptr);
  EXPECT_FALSE(sheet->Details().TimerRunning());
  EXPECT_FALSE(sheet->Statistics().TimerRunning());
  EXPECT_FALSE(destroyed_);

  // Reopened: the pages start again and read the stored level anew.
  SetDword(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", "LogLevel", 31);
  // Posted and not called, so nothing opens until the event loop runs; hence the wait on the next
  // line.
  PostMessage(frame_->GetSafeHwnd(), 0x0111, ID_VIEW_DETAILS_COMMAND, 0);
  ASSERT_TRUE(WxPumpUntil([&] { return sheet->Window() != nullptr; }));
  EXPECT_TRUE(sheet->Details().TimerRunning());
  EXPECT_FALSE(sheet->Statistics().Created());
  EXPECT_TRUE(static_cast<wxRadioButton*>(sheet->Window()->FindWindow(IDC_STANDARD_LOGGING))->GetValue());
  EXPECT_FALSE(static_cast<wxRadioButton*>(sheet->Window()->FindWindow(IDC_EXTENDED_LOGGING))->GetValue());

  // The close box.
  sheet->Window()->Close();
  ASSERT_TRUE(WxPumpUntil([&] { return sheet->Window() == nullptr; }));
  EXPECT_FALSE(sheet->Details().TimerRunning());

  // "Close" on each kind of page.
  for (int tab : {CDetailsPropertySheet::TAB_DETAILS, CDetailsPropertySheet::TAB_STATISTICS,
                  CDetailsPropertySheet::TAB_NOTIFICATIONS, CDetailsPropertySheet::TAB_MISC}) {
    // The returned pointer is not needed: the frame keeps one sheet, and the one taken at the
    // start of the test is checked each time.
    Open(tab);
    ASSERT_TRUE(sheet->Window());
    EXPECT_EQ(sheet->SelectedTab(), tab);
    // Fetched anew in each pass, since the notebook of the pass before was destroyed with its
    // window.
    book = static_cast<wxNotebook*>(sheet->Details().Panel()->GetParent());
    wxWindow* current = book->GetPage(static_cast<size_t>(tab));
    // The closing button has one of two ids depending on the page, so the page itself is asked
    // which one it has.
    Press(current, current->FindWindow(IDC_PAGE_CLOSE) ? IDC_PAGE_CLOSE : IDC_PAGE_CANCEL);
    EXPECT_TRUE(WxPumpUntil([&] { return sheet->Window() == nullptr; })) << tab;
  }
  EXPECT_FALSE(sheet->Details().TimerRunning());
}

TEST_F(DetailsWindow, SessionDetailsFollowTheDocumentAndTheRadioWritesTheLevel) {
  // Set before the sheet opens, so that the first filling of the page already shows the connected
  // state, without waiting for a refresh.
  doc_.m_session.m_iState = SESSION_ESTABLISHED;
  doc_.m_session.m_strId = "5f3a9c";
  CDetailsPropertySheet* sheet = Open(-1);
  ASSERT_TRUE(sheet);
  EXPECT_EQ(Value(sheet, IDC_DETAILS_STATUS), "Connected");
  // GetLabelText gives the text without mnemonic marking, so the "&" in the alias compares as the
  // user sees it; Value() would return the raw label.
  EXPECT_EQ(static_cast<wxStaticText*>(sheet->Window()->FindWindow(IDC_DETAILS_SERVER))->GetLabelText(),
            "gw.example.test (Corp & Co)");
  EXPECT_EQ(Value(sheet, IDC_DETAILS_SESSION_ID), "5f3a9c");
  EXPECT_EQ(Value(sheet, IDC_DETAILS_PROXY), "None");
  EXPECT_EQ(Value(sheet, IDC_DETAILS_IPV4), "");
  EXPECT_EQ(Value(sheet, IDC_DETAILS_IDLE), "");
  // No level stored: the reader's 63, extended logging.
  EXPECT_TRUE(static_cast<wxRadioButton*>(sheet->Window()->FindWindow(IDC_EXTENDED_LOGGING))->GetValue());
  Screenshot(sheet->Window(), "details_session_tab");

  // Timer 4 refreshes the page.
  doc_.m_session.m_iState = SESSION_LOGGED_OUT;
  // Nothing tells the page about the new state, so the text can change only through its own timer.
  EXPECT_TRUE(WxPumpUntil([&] { return Value(sheet, IDC_DETAILS_STATUS) == "Disconnected"; }, 6000));
  EXPECT_EQ(Value(sheet, IDC_DETAILS_SESSION_ID), "");

  // The radio buttons write the level to the four places.
  struct Row {
    // The level is what three of the places store; the fourth keeps its own smaller scale, in
    // which 31 becomes 1 and 63 becomes 2.
    int button;
    long long level, legacy;
  } rows[] = {{IDC_STANDARD_LOGGING, 31, 1}, {IDC_EXTENDED_LOGGING, 63, 2}};
  for (const Row& r : rows) {
    auto* radio = static_cast<wxRadioButton*>(sheet->Window()->FindWindow(r.button));
    // SetValue changes the button without sending an event, so the event a user's click would
    // cause is made by hand below. The page starts on extended logging, so the first row is a real
    // change.
    radio->SetValue(true);
    wxCommandEvent e(wxEVT_RADIOBUTTON, r.button);
    e.SetEventObject(radio);
    e.SetInt(1);
    radio->GetEventHandler()->ProcessEvent(e);
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\Component Installer", "LogLevel"), r.level);
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess\\Logging", "LogLevel"), r.level);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, "SOFTWARE\\Halbrook\\RemoteAccess\\Logging", "LogLevel"), r.level);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, "SOFTWARE\\Halbrook\\Tarnwick", "DebugLevel"), r.legacy);
  }
}

TEST_F(DetailsWindow, StatisticsShowTheCountersAndFollowThem) {
  // Units are decimal and the percentage is the part saved: 2000000 received and 500000 compressed
  // give "2.0 MB" and 1 - 500000/2000000 = "75 %". Equal counts, 1500 and 1500, give "0 %".
  doc_.m_session.m_vpn = {1500, 2000000, 1500, 500000};         // sent, received, compressed sent, compressed received
  // 999 is the last count shown in plain bytes; the 1000 in the next line is already "1.0 KB".
  // Nothing received must give "0 %" and not a division by zero.
  doc_.m_session.m_dynamic = {999, 0, 999, 0};
  // 4294967296 is 2 to the power of 32, which a 32-bit counter would turn into 0. It shows as
  // "4.29 GB", with two decimals where KB and MB have one.
  doc_.m_session.m_session = {4294967296ull, 1000, 1073741824ull, 1000};
  CDetailsPropertySheet* sheet = Open(CDetailsPropertySheet::TAB_STATISTICS);
  ASSERT_TRUE(sheet);
  struct Row {
    int id;
    const char* text;
  } rows[] = {{2370, "2.0 MB"}, {2373, "75 %"}, {2362, "1.5 KB"}, {2367, "0 %"}, {2379, "0 B"},
              {2381, "0 %"},    {2364, "999 B"}, {2376, "0 %"}, {2368, "1.0 KB"}, {2371, "0 %"},
              {2360, "4.29 GB"}, {2365, "75 %"}};
  for (const Row& r : rows) EXPECT_EQ(Value(sheet, r.id), r.text) << r.id;
  Screenshot(sheet->Window(), "details_statistics");
  // Timer 1 shows new counts.
  doc_.m_session.m_vpn.received = 3000000000ull;
  EXPECT_TRUE(WxPumpUntil([&] { return Value(sheet, 2370) == "3.00 GB"; }, 6000));
}

TEST_F(DetailsWindow, NotificationsAreReadOnceAndTheirLinksOpenOnlyForWebAndFtp) {
  const std::string opened = dir_.path() + "/opened.txt";
  setenv("Q9_XDG_OPEN_LOG", opened.c_str(), 1);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  setenv("PATH", (std::string(Q9_XDG_OPEN_STANDIN_DIR) + ":" + path).c_str(), 1);
  doc_.AddNotificationAt(0, "Maintenance", "Read <URL HREF=\"HTTPS://status.example.test/\">the notes</URL> or "
                                           "<URL HREF=\"mailto:ops@example.test\">write</URL>.", 1700000000);
  doc_.AddNotificationAt(1, "Expiry", "Your password expires soon.", 1700000100);
  // The ids are noted now because the positions in the list on the page shift once a read
  // notification is left out.
  const DWORD first = doc_.m_notifications[0].id, second = doc_.m_notifications[1].id;

  // Command 2056 opens the window on the notifications.
  PostMessage(frame_->GetSafeHwnd(), 0x0111, IDC_NOTIFICATIONS, 0);
  // The sheet does not have to exist before the command is handled, so the condition checks the
  // pointer before it asks for the window.
  ASSERT_TRUE(WxPumpUntil([&] { return frame_->DetailsSheet() && frame_->DetailsSheet()->Window(); }));
  CDetailsPropertySheet* sheet = frame_->DetailsSheet();
  EXPECT_EQ(sheet->SelectedTab(), CDetailsPropertySheet::TAB_NOTIFICATIONS);
  CNotificationsPage& page = sheet->Notifications();
  ASSERT_TRUE(page.Created());
  EXPECT_EQ(page.List()->GetItemCount(), 2);
  EXPECT_EQ(page.List()->GetItemText(1, 1), "Expiry");
  // The first is chosen: its text shows, and the main window marks it read through 32801.
  EXPECT_EQ(page.TextCtrl()->GetValue(), "Read the notes or write.");
  ASSERT_EQ(page.Links().size(), 2u);
  // The mark arrives through a message to the main window, later than the text, so it is waited
  // for. The second notification was not chosen and has to stay unread.
  EXPECT_TRUE(WxPumpUntil([&] { return doc_.m_notifications[0].flags != 0; }));
  EXPECT_EQ(doc_.m_notifications[1].flags, 0u);
  Screenshot(sheet->Window(), "details_notifications");

  // A click on "the notes" opens it through the desktop's opener (case of the scheme ignored).
  WxPumpUntil([&] { return page.TextCtrl()->IsShownOnScreen(); });
  const NotificationLink https = page.Links()[0];
  // In "Read the notes or write." the first link covers positions 5 to 14, the end not included,
  // so first + 2 = 7 lies well inside it. The few pixels added below move the pointer from the
  // character's corner onto the character.
  wxPoint at = page.TextCtrl()->PositionToCoords(https.first + 2);
  ASSERT_NE(at, wxDefaultPosition);
  wxUIActionSimulator mouse;
  mouse.MouseMove(page.TextCtrl()->ClientToScreen(at + wxPoint(2, 4)));
  // Gives the control time to handle the move before the button goes down at that place.
  WxPumpUntil([] { return false; }, 100);
  mouse.MouseClick();
  EXPECT_TRUE(WxPumpUntil([&] { return ReadFile(opened) == "HTTPS://status.example.test/\n"; }, 5000)) << ReadFile(opened);
  // "write" is shown as a link and opens nothing.
  const NotificationLink mail = page.Links()[1];
  // The first and the last character of "write" are tried, positions 18 and 22; end is one past
  // the link.
  page.OnLinkClicked(mail.first);
  page.OnLinkClicked(mail.end - 1);
  // An opener started by mistake would write its line a little later, so the file is read again
  // only after a wait.
  WxPumpUntil([] { return false; }, 300);
  EXPECT_EQ(ReadFile(opened), "HTTPS://status.example.test/\n");

  // Shown again: the read one is not listed.
  frame_->OnShowNotifications();
  ASSERT_EQ(page.List()->GetItemCount(), 1);
  EXPECT_EQ(page.List()->GetItemData(0), static_cast<long>(second));
  EXPECT_TRUE(WxPumpUntil([&] { return doc_.m_notifications[1].flags != 0; }));
  (void)first;

  // "Clean" empties the document's list.
  Press(page.Panel(), IDC_NOTIFICATION_CLEAN);
  EXPECT_TRUE(doc_.m_notifications.empty());
  EXPECT_EQ(page.List()->GetItemCount(), 0);
  EXPECT_EQ(page.TextCtrl()->GetValue(), "");
  // Opening a new window shows that the notifications were removed from the document and not just
  // from the list control.
  sheet->DestroyWindow();
  Open(CDetailsPropertySheet::TAB_NOTIFICATIONS);
  EXPECT_EQ(sheet->Notifications().List()->GetItemCount(), 0);
  // The environment belongs to the whole process, so both variables are put back for the tests
  // that run after this one.
  unsetenv("Q9_XDG_OPEN_LOG");
  setenv("PATH", path.c_str(), 1);
}

TEST_F(DetailsWindow, TextPagesShowTheToolsOutputAndTheVersions) {
  // Runs a tool directly, apart from the page's code, to get the text the page is compared with.
  auto run = [](std::vector<std::string> args) {
    q9proc::StartOptions o;
    o.searchPath = true;
    o.captureOutput = true;
    return q9proc::Run(args, std::chrono::seconds(10), o).output;
  };
  CDetailsPropertySheet* sheet = Open(CDetailsPropertySheet::TAB_ROUTES);
  ASSERT_TRUE(sheet);
  std::string routes = run({"ip", "route", "show"});
  // The expected page is the IPv4 routes, a blank line, then the IPv6 routes. The line end is
  // added only to output that lacks one; with no IPv4 routes at all the text starts with the
  // single "\n".
  if (!routes.empty() && routes.back() != '\n') routes += "\n";
  routes += "\n" + run({"ip", "-6", "route", "show"});
  EXPECT_EQ(std::string(sheet->TextPage(CDetailsPropertySheet::TAB_ROUTES).TextCtrl()->GetValue().utf8_str()), routes);
  Open(CDetailsPropertySheet::TAB_IPCONFIG);
  wxTextCtrl* ipconfig = sheet->TextPage(CDetailsPropertySheet::TAB_IPCONFIG).TextCtrl();
  EXPECT_NE(ipconfig->GetValue().Find("inet 127.0.0.1/8"), wxNOT_FOUND);
  Screenshot(sheet->Window(), "details_ipconfig");
  // "Refresh" builds the text again.
  ipconfig->SetValue("stale");
  // The button is looked up under this text's own parent, so it is the one on this page. With the
  // text replaced by "stale", finding the address again proves that it was rebuilt.
  Press(ipconfig->GetParent(), IDC_TEXT_REFRESH);
  EXPECT_NE(ipconfig->GetValue().Find("inet 127.0.0.1/8"), wxNOT_FOUND);

  ULastInfo server;
  server.m_strServer = "gw.example.test";
  server.m_strAlias = "Corp";
  // Added before the tab is opened, since the page's text is compared with one built from this
  // list.
  profile_.m_serverList.push_back(server);
  Open(CDetailsPropertySheet::TAB_MISC);
  wxTextCtrl* misc = sheet->TextPage(CDetailsPropertySheet::TAB_MISC).TextCtrl();
  EXPECT_EQ(std::string(misc->GetValue().utf8_str()),
            std::string(BuildMiscDetailsText("1,2,3,4", "5,6,7,8", profile_.m_serverList, {}).GetString()));

  // The copy menu: with nothing selected only "Select All"; then "Copy" takes the whole text.
  misc->SetSelection(0, 0);
  // The items are enabled according to the selection at the moment the menu is made, so a new menu
  // is needed after each change of the selection.
  std::unique_ptr<wxMenu> menu = MakeCopyMenu(misc);
  EXPECT_FALSE(menu->IsEnabled(CopyMenuItem(ID_COPY_COPY)));
  EXPECT_TRUE(menu->IsEnabled(CopyMenuItem(ID_COPY_SELECT_ALL)));
  EXPECT_FALSE(menu->IsEnabled(CopyMenuItem(ID_COPY_CLEAR_SELECTION)));
  RunCopyCommand(misc, ID_COPY_SELECT_ALL);
  menu = MakeCopyMenu(misc);
  EXPECT_TRUE(menu->IsEnabled(CopyMenuItem(ID_COPY_COPY)));
  EXPECT_TRUE(menu->IsEnabled(CopyMenuItem(ID_COPY_CLEAR_SELECTION)));
  RunCopyCommand(misc, ID_COPY_COPY);
  wxTextDataObject copied;
  // The clipboard has to be open while it is read and closed afterwards, or other users of it stay
  // locked out.
  ASSERT_TRUE(wxTheClipboard->Open());
  EXPECT_TRUE(wxTheClipboard->GetData(copied));
  wxTheClipboard->Close();
  EXPECT_EQ(copied.GetText(), misc->GetValue());
  RunCopyCommand(misc, ID_COPY_CLEAR_SELECTION);
  long from = -1, to = -1;
  misc->GetSelection(&from, &to);
  EXPECT_EQ(from, to);
}

TEST_F(DetailsWindow, NetworkDiagnosticsDiagnoseTheServerForTheMainWindow) {
  const std::string calls = dir_.path() + "/ndf-calls.txt";
  setenv("Q9_NDF_STANDIN_LOG", calls.c_str(), 1);
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "NetworkDiagnosticsLibrary", Q9_NDF_STANDIN);
  CDetailsPropertySheet* sheet = Open(-1);
  ASSERT_TRUE(sheet);
  Press(sheet->Details().Panel(), IDC_NETWORK_DIAGNOSTICS);
  EXPECT_EQ(ReadFile(calls), "create https://gw.example.test\nexecute " +
                                 std::to_string(reinterpret_cast<std::uintptr_t>(frame_->GetSafeHwnd())) + "\nclose\n");
  unsetenv("Q9_NDF_STANDIN_LOG");
}

TEST_F(DetailsWindow, ViewLogsOpensTheLogViewWithTheSharedLogChecked) {
  std::ofstream(dir_.path() + "/logterminal.txt") << "1, 2026-12-18 07:00:00.000, 100, 200, q9qnclientW, x.cpp, 1, F, a line\n";
  CDetailsPropertySheet* sheet = Open(-1);
  ASSERT_TRUE(sheet);
  std::string checked;
  bool seen = false;
  // The view is modal, so OnShowLog does not return until it closes, and the check has to run from
  // inside its event loop. The function refers to itself by reference and must live until its last
  // call.
  std::function<void()> look = [&] {
    CViewLogs* view = nullptr;
    for (wxWindow* w : wxTopLevelWindows)
      if (auto* v = dynamic_cast<CViewLogs*>(w)) view = v;
    // Queues itself again until the view exists and has finished loading; before that the checked
    // logs could not be read reliably.
    if (!view || view->IsLoading()) {
      wxTheApp->CallAfter(look);
      return;
    }
    seen = true;
    checked = view->Combo(IDC_LOGFILE)->CheckedText();
    Screenshot(view, "details_view_logs");
    // Ends the modal loop. Without it OnShowLog below would never return.
    view->EndModal(wxID_CANCEL);
  };
  // Queued before the view opens, because no line after OnShowLog runs while the view is up.
  wxTheApp->CallAfter(look);
  sheet->Details().OnShowLog();
  EXPECT_TRUE(seen);
  EXPECT_NE(checked.find("logterminal.txt"), std::string::npos) << checked;
}

}  // namespace
