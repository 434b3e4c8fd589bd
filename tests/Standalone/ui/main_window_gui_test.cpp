// The main window as a real window (wxWidgets on GTK 3 under Xvfb with
// openbox): the status and server lines from the session document, the mode
// buttons, close and Esc hiding it, the exit by message 1076, and the banner
// as it looks.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <pango/pangocairo.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/filedlg.h>
#include <wx/fontutil.h>
#include <wx/image.h>
#include <wx/modalhook.h>
#include <wx/timer.h>
#include <wx/tglbtn.h>
#include <wx/uiaction.h>
#include <wx/wx.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "ButtonVE2.h"
#include "GraphStatic.h"
#include "ServerDlgWnd.h"
#include "TrayMenuWnd.h"
#include "dlg/wx.h"
#include "SimpleModeFrame.h"
#include "StandaloneDoc.h"
#include "StandaloneProfile.h"
#include "client_env.h"
#include "main_window_fixture.h"
#include "netns.h"
#include "wx_pump.h"

namespace {

bool PumpUntil(const std::function<bool()>& done, int ms = 5000) { return q9test::WxPumpUntil(done, ms); }

using q9uitest::Capture;
using q9uitest::ExpectLooksLike;
using q9uitest::DocHost;
using q9uitest::TestFrame;

class MainWindow : public ClientEnvTest {
 protected:
  void SetUp() override {
    ClientEnvTest::SetUp();
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
    host_.profile = &profile_;
    profile_.m_iConnectionMode = ALWAYS_CONNECTED;
    frame_ = new TestFrame(&destroyed_);
    frame_->Attach(&doc_, &profile_);
    frame_->SetPosition(wxPoint(40, 40));
    // Mapped once its banner is first drawn: a map still in flight would mark
    // the window shown again after a test hid it (wxGTK's map handler does).
    wxWindow::FindWindowById(IDC_BANNER_ICON, frame_)->Bind(wxEVT_PAINT, [this](wxPaintEvent& e) {
      mapped_ = true;
      e.Skip();
    });
    frame_->Show();
    frame_->Raise();
    ASSERT_TRUE(PumpUntil([&] { return mapped_; }, 30000));
  }
  void TearDown() override {
    if (!destroyed_) {
      frame_->DestroyMainWindow();
      PumpUntil([&] { return destroyed_; });
    }
    ClientEnvTest::TearDown();
  }
  wxString Label(int id) { return wxWindow::FindWindowById(id, frame_)->GetLabel(); }

  CStandaloneProfile profile_;
  DocHost host_;
  CStandaloneDoc doc_{host_};
  bool destroyed_ = false;
  bool mapped_ = false;
  TestFrame* frame_ = nullptr;
};

TEST_F(MainWindow, StatusAndServerLinesFollowTheDocument) {
  doc_.m_session.m_iState = SESSION_ESTABLISHED;
  CFavoriteItem& vpn = doc_.m_favorites.emplace_back();
  vpn.m_strName = "/Common/na";
  vpn.m_iType = ITEM_TYPE_VPN;
  vpn.m_iState = FAV_CONNECTED;
  frame_->Logic()->UpdateStatus();
  EXPECT_EQ(Label(IDC_STATUS), "Connected");
  EXPECT_EQ(Label(IDC_SERVER), "Server: Corp && Co");
  // Drawn with the "&&" as one "&".
  EXPECT_EQ(wxControl::RemoveMnemonics(Label(IDC_SERVER)), "Server: Corp & Co");
  EXPECT_TRUE(Logged("Server is: gw.example.test (Corp & Co)  User status is: Connected"));
  // The mode buttons show the stored mode; the description follows after its delay.
  auto* connect = static_cast<CButtonVE2*>(wxWindow::FindWindowById(IDC_CONNECT, frame_));
  EXPECT_EQ(connect->GetCheck(), 1);
  EXPECT_TRUE(PumpUntil([&] { return Label(IDC_MODE_DESCRIPTION).StartsWith("Establish a connection"); }));
  // The session closes: the line says so.
  doc_.m_session.m_iState = SESSION_LOGGED_OUT;
  frame_->Logic()->UpdateStatus();
  EXPECT_EQ(Label(IDC_STATUS), "Disconnected");
}

TEST_F(MainWindow, CloseAndEscHideItAndTheProgramRunsOn) {
  frame_->Close();
  EXPECT_TRUE(PumpUntil([&] { return !frame_->IsShown(); }));
  EXPECT_FALSE(destroyed_);
  frame_->ToggleAppVisibility();
  ASSERT_TRUE(PumpUntil([&] { return frame_->IsShownOnScreen(); }));
  // Esc from the keyboard, to the focused window (pressed again should the
  // window manager hand the focus over only after the first press).
  wxUIActionSimulator keyboard;
  for (int attempt = 0; attempt < 3 && frame_->IsShown(); ++attempt) {
    frame_->Raise();
    wxWindow::FindWindowById(IDC_CONNECT, frame_)->SetFocus();
    PumpUntil([&] { return frame_->IsActive() && wxWindow::FindFocus() != nullptr; }, 3000);
    keyboard.Char(WXK_ESCAPE);
    PumpUntil([&] { return !frame_->IsShown(); }, 3000);
  }
  EXPECT_FALSE(frame_->IsShown());
  EXPECT_FALSE(destroyed_);
  EXPECT_EQ(SendMessage(frame_->GetSafeHwnd(), WM_MAIN_QUERY_HIDDEN, 0, 0), 1);
}

TEST_F(MainWindow, RequestExitEndsTheWindow) {
  PostMessage(frame_->GetSafeHwnd(), WM_MAIN_REQUEST_EXIT, 0, 0);
  EXPECT_TRUE(PumpUntil([&] { return destroyed_; }));
  EXPECT_TRUE(Logged("DestroyWindow"));
}

// A part of the window's pixels (the banner by default) once the screen shows
// the window's picture and they stayed the same for 300 ms after a repaint.
wxImage SettledBanner(CSimpleModeFrame* frame, wxRect part = wxRect()) {
  wxWindow* banner = frame->Body();
  if (part.IsEmpty()) part = frame->BannerRect();
  // Drawn once more now that the window manager has placed the window.
  // Shared with the handler, which outlives this call.
  auto painted = std::make_shared<bool>(false);
  banner->Bind(wxEVT_PAINT, [painted](wxPaintEvent& e) {
    *painted = true;
    e.Skip();
  });
  frame->Raise();
  banner->Refresh();
  PumpUntil([&] { return *painted; });
  wxImage last;
  auto since = std::chrono::steady_clock::now();
  PumpUntil([&] {
    wxImage now = Capture(banner, part);
    // The screen does not show the window's picture yet (its top right corner differs).
    const wxImage back = frame->BackBuffer().ConvertToImage();
    const int x = now.GetWidth() - 2;
    if (!back.IsOk() || now.GetRed(x, 2) != back.GetRed(x, 2) || now.GetGreen(x, 2) != back.GetGreen(x, 2) ||
        now.GetBlue(x, 2) != back.GetBlue(x, 2)) {
      banner->Refresh();
      since = std::chrono::steady_clock::now();
      last = now;
      return false;
    }
    bool same = last.IsOk() && now.GetSize() == last.GetSize() &&
                std::memcmp(now.GetData(), last.GetData(),
                            static_cast<std::size_t>(now.GetWidth()) * now.GetHeight() * 3) == 0;
    if (!same) since = std::chrono::steady_clock::now();
    last = now;
    return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(300);
  }, 4000);
  return last;
}

TEST_F(MainWindow, DefaultBannerLooksAsItShould) {
  wxImage banner = SettledBanner(frame_);
  ASSERT_TRUE(banner.IsOk());
  // The banner's colour where there is no text and no picture.
  EXPECT_EQ(banner.GetRed(2, banner.GetHeight() - 2), 115);
  EXPECT_EQ(banner.GetGreen(2, banner.GetHeight() - 2), 132);
  EXPECT_EQ(banner.GetBlue(2, banner.GetHeight() - 2), 149);
  ExpectLooksLike(banner, Q9_TEST_REFERENCE_DIR, "main_banner");
}

// Icon 128 is the window's own, at 16, 32 and 48 pixels, as the X server
// holds it for the window manager (which shows it for the minimised window):
// the white keyhole on the banner colour, the corners clear.
TEST_F(MainWindow, TheWindowCarriesIcon128ForTheWindowManager) {
  GdkWindow* window = gtk_widget_get_window(frame_->GetHandle());
  ASSERT_NE(window, nullptr);
  GdkAtom type = nullptr;
  gint format = 0, bytes = 0;
  guchar* data = nullptr;
  ASSERT_TRUE(gdk_property_get(window, gdk_atom_intern("_NET_WM_ICON", FALSE), gdk_atom_intern("CARDINAL", FALSE), 0,
                               1 << 20, FALSE, &type, &format, &bytes, &data));
  ASSERT_NE(data, nullptr);
  // Format 32 comes as longs.
  const unsigned long count = static_cast<unsigned long>(bytes) / sizeof(long);
  const auto* cells = reinterpret_cast<const unsigned long*>(data);
  std::vector<unsigned long> sizes;
  for (unsigned long i = 0; i + 2 <= count;) {
    const unsigned long w = cells[i], h = cells[i + 1];
    if (w == 32 && h == 32) {
      const unsigned long* argb = cells + i + 2;
      EXPECT_EQ(argb[0] >> 24, 0u) << "corner";
      EXPECT_EQ(argb[3 * 32 + 3] & 0xFFFFFFu, 0x738495u) << "banner colour";
      EXPECT_EQ(argb[12 * 32 + 16] & 0xFFFFFFu, 0xFFFFFFu) << "keyhole";
    }
    sizes.push_back(w);
    i += 2 + w * h;
  }
  g_free(data);
  EXPECT_EQ(sizes, (std::vector<unsigned long>{16, 32, 48}));
}

TEST_F(MainWindow, CustomisedBannerWithAPngLogo) {
  // A 48-pixel PNG logo: a red square with a white bar; shown 40 pixels high.
  wxImage logo(48, 48);
  logo.SetRGB(wxRect(0, 0, 48, 48), 200, 30, 30);
  logo.SetRGB(wxRect(8, 20, 32, 8), 255, 255, 255);
  const std::string file = dir_.path() + "/logo.png";
  ASSERT_TRUE(logo.SaveFile(wxString::FromUTF8(file.c_str()), wxBITMAP_TYPE_PNG));
  frame_->SetBannerLook(wxColour(20, 90, 40), wxColour(255, 230, 0), wxString::FromUTF8(file.c_str()));
  wxImage banner = SettledBanner(frame_);
  ASSERT_TRUE(banner.IsOk());
  EXPECT_EQ(banner.GetRed(banner.GetWidth() - 2, 2), 20);  // a plain fill: no picture
  EXPECT_EQ(banner.GetGreen(banner.GetWidth() - 2, 2), 90);
  EXPECT_EQ(banner.GetBlue(banner.GetWidth() - 2, 2), 40);
  // The logo sits at the left, vertically centred.
  EXPECT_EQ(banner.GetRed(14, banner.GetHeight() / 2 - 10), 200);
  ExpectLooksLike(banner, Q9_TEST_REFERENCE_DIR, "main_banner_custom");
}

TEST_F(MainWindow, BalloonsReachTheDesktopsNotificationService) {
  q9test::Program service;
  const std::string log = dir_.path() + "/notify.log";
  ASSERT_TRUE(service.Start({"/usr/bin/python3", std::string(std::getenv("Q9_SOURCE_DIR")) +
                             "/tests/standins/notify/notify_standin.py", "--folder", dir_.path(), "--log", log,
                             "--lifetime", "60"}));
  ASSERT_TRUE(q9test::WaitUntil([&] { return service.Output().find("\"address\"") != std::string::npos; }, 15000));
  std::string out = service.Output();
  std::size_t a = out.find("unix:");
  ASSERT_NE(a, std::string::npos);
  setenv("DBUS_SESSION_BUS_ADDRESS", out.substr(a, out.find('"', a) - a).c_str(), 1);
  BalloonMsg balloon{"Session", "Connected to Corp", 10000, 1};
  frame_->Logic()->OnSetBalloonMsg(&balloon, 0);
  EXPECT_TRUE(PumpUntil([&] { return q9test::ReadText(log).find("|Session|Connected to Corp") != std::string::npos; },
                        10000))
      << q9test::ReadText(log);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST_F(MainWindow, TheGraphShowsAndASuspendLeavesItsGaps) {
  auto* group = wxWindow::FindWindowById(IDC_TRAFFIC_GROUP, frame_);
  ASSERT_NE(group, nullptr);
  EXPECT_FALSE(group->IsShown());
  PostMessage(frame_->GetSafeHwnd(), 0x0111, IDC_SHOW_GRAPH, 0);
  EXPECT_TRUE(PumpUntil([&] { return group->IsShown(); }));
  EXPECT_EQ(Label(IDC_SHOW_GRAPH), "Hide Graph");
  auto* receive = static_cast<CGraphStatic*>(wxWindow::FindWindowById(IDC_GRAPH_RECEIVE, frame_));
  auto* send = static_cast<CGraphStatic*>(wxWindow::FindWindowById(IDC_GRAPH_SEND, frame_));
  for (int i = 0; i < 20; ++i) frame_->AddGraphSample(1000, 2000);
  // A 30-second sleep: ten gaps on each graph, one per missed sample.
  frame_->Logic()->OnSuspend();
  frame_->now += 30;
  frame_->Logic()->OnResume();
  for (CGraphStatic* g : {receive, send}) {
    const auto& samples = g->Lines()[0].Samples();
    ASSERT_EQ(samples.size(), 20u);
    int gaps = 0;
    for (const auto& sample : samples) gaps += sample.valid ? 0 : 1;
    EXPECT_EQ(gaps, 10);
    EXPECT_FALSE(samples.back().valid);
    EXPECT_TRUE(samples[9].valid);
  }
  PostMessage(frame_->GetSafeHwnd(), 0x0111, IDC_SHOW_GRAPH, 0);
  EXPECT_TRUE(PumpUntil([&] { return !group->IsShown(); }));
}

// Every processor busy while the test runs, each thread spinning until the end.
class Load {
 public:
  Load() {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~Load() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The modal dialogs as they open: the last one, and whether it was drawn.
struct SeeDialogs : wxModalDialogHook {
  int Enter(wxDialog* d) override {
    shown = d;
    parent = d->GetParent();
    fileChooser = dynamic_cast<wxFileDialog*>(d) != nullptr;
    ++entered;
    painted = false;
    d->Bind(wxEVT_PAINT, [this](wxPaintEvent& e) {
      painted = true;
      e.Skip();
    });
    return answer;
  }
  void Exit(wxDialog*) override { shown = nullptr; }
  wxDialog* shown = nullptr;
  wxWindow* parent = nullptr;
  bool painted = false, fileChooser = false;
  int entered = 0;
  int answer = wxID_NONE;  // anything else: the dialog is not shown and returns that
};

// The server picker as the main window runs it (command 2017: modal, from the
// window's own loop, with the message layer pumped by the wx loop as in the
// program) is drawn while every processor is busy: its first paint comes,
// and then its pixels on the screen are the dialog's white, not an undrawn
// black rectangle.
TEST_F(MainWindow, TheModalServerPickerPaintsWhileTheProcessorsAreLoaded) {
  q9dlg::UseWxWidgets();
  ASSERT_TRUE(q9dlg::WxAvailable());
  IdleHost host;
  frame_->pickerHost = &host;
  SeeDialogs hook;
  hook.Register();
  bool white = false;
  int looks = 0;
  wxTimer look;
  look.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    auto* picker = dynamic_cast<CServerDlgWnd*>(hook.shown);
    if (!picker || !hook.painted || !picker->IsShownOnScreen()) return;
    ++looks;
    const wxImage image = Capture(picker);
    const int n = image.GetWidth() * image.GetHeight();
    int whites = 0;
    for (int i = 0; i < n; ++i) {
      const unsigned char* p = image.GetData() + 3 * i;
      whites += p[0] > 240 && p[1] > 240 && p[2] > 240;
    }
    if (n > 0 && whites * 2 > n) {
      white = true;
      picker->Logic().OnCancel();
    }
  });
  wxTimer giveUp;
  giveUp.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    if (auto* picker = dynamic_cast<CServerDlgWnd*>(hook.shown)) picker->Logic().OnCancel();
  });
  {
    Load load;
    look.Start(100);
    giveUp.StartOnce(60000);
    PostMessage(frame_->GetSafeHwnd(), 0x0111, IDC_CHANGE_SERVER, 0);
    EXPECT_TRUE(PumpUntil([&] { return frame_->pickerResult != -1; }, 90000));
    look.Stop();
    giveUp.Stop();
  }
  hook.Unregister();
  EXPECT_EQ(hook.entered, 1);
  EXPECT_EQ(hook.parent, frame_);
  EXPECT_TRUE(hook.painted);
  EXPECT_TRUE(white) << looks << " looks";
  EXPECT_EQ(frame_->pickerResult, IDCANCEL_RESULT);
}

// The tray panel's commands, posted to the main window's message-layer window as the program posts them.
class PostingPanelHost : public ITrayPanelHost {
 public:
  explicit PostingPanelHost(HWND main) : main_(main) {}
  CString StatusText() override { return "Disconnected"; }
  CString ServerAlias() override { return ""; }
  CString ServerAddress() override { return "gw.example.test"; }
  bool HasDocument() override { return true; }
  int SessionState() override { return 0; }
  bool HasCorporateDnsSuffixes() override { return false; }
  bool AlwaysConnectedMode() override { return false; }
  int ConnectionMode() override { return 1; }
  void PostCommand(UINT id) override { PostMessage(main_, 0x0111, id, 0); }
  void OnAlwaysConnected() override {}
  void OnAlwaysDisconnected() override {}
  void OnAutoConnect() override {}
  void RunNetworkDiagnostics() override {}

 private:
  HWND main_;
};

// "Diagnostics Report..." in the tray panel closes the panel and runs the
// report with the main window as parent: its file chooser opens.
TEST_F(MainWindow, TheTrayPanelsDiagnosticsReportAsksForTheReportsFile) {
  PostingPanelHost host(frame_->GetSafeHwnd());
  auto* panel = new CTrayMenuWnd(host, POINT{200, 200}, wxColour(115, 132, 149), *wxWHITE);
  // On screen, as under a user's pointer.
  ASSERT_TRUE(PumpUntil([&] { return q9test::MappedOnScreen(panel); }, 30000));
  SeeDialogs hook;
  hook.answer = wxID_CANCEL;
  hook.Register();
  wxWindow* link = panel->Control(IDC_TRAY_DIAGNOSTICS_REPORT);
  ASSERT_NE(link, nullptr);
  // A link acts on the press.
  wxMouseEvent down(wxEVT_LEFT_DOWN);
  down.SetEventObject(link);
  link->GetEventHandler()->ProcessEvent(down);
  EXPECT_TRUE(PumpUntil([&] { return hook.entered > 0; }));
  hook.Unregister();
  // The panel goes as the report starts; on a loaded machine its hiding may
  // come after the report's dialog.
  EXPECT_TRUE(PumpUntil([&] { return !panel->IsShown(); }))
      << "on screen " << q9test::MappedOnScreen(panel);
  EXPECT_TRUE(hook.fileChooser);
  EXPECT_EQ(hook.parent, frame_);
  panel->Destroy();
}

// The visible pop-up menu window of the toolkit (null: none).
GtkWidget* ShownMenuWindow() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    GtkWidget* child = GTK_IS_BIN(w) ? gtk_bin_get_child(GTK_BIN(w)) : nullptr;
    if (gtk_widget_get_mapped(w) && child && GTK_IS_MENU(child)) found = w;
  }
  g_list_free(all);
  return found;
}

// The pop-up menu of the window's body: Change Server, then the mode items
// with the current mode checked (Auto-Connect only with corporate suffixes);
// compared with reference/popup_menu.png, then closed with Esc.
TEST_F(MainWindow, ThePopupMenuLooksAsItShouldAndChecksTheMode) {
  profile_.m_dnsSuffixes = {"*.corp.example"};
  frame_->Logic()->UpdateStatus();
  ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindWindowById(IDC_AUTO_CONNECT, frame_)->IsShown(); }));
  struct Seen {
    std::vector<std::pair<wxString, bool>> items;  // label, checked
    bool changeServerEnabled = false;
    wxImage picture;
    bool closed = false;
  } seen;
  auto settle = std::make_shared<wxTimer>();
  wxImage last;
  auto since = std::chrono::steady_clock::now();
  settle->Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    // From the menu's own loop: its picture once it stayed the same for 300 ms.
    GtkWidget* menu = ShownMenuWindow();
    if (!menu) return;
    if (seen.picture.IsOk()) {
      // Esc did not reach it: the menu ends all the same, so that the test does.
      if (std::chrono::steady_clock::now() - since > std::chrono::seconds(10))
        gtk_menu_shell_cancel(GTK_MENU_SHELL(gtk_bin_get_child(GTK_BIN(menu))));
      return;
    }
    GdkWindow* window = gtk_widget_get_window(menu);
    int x = 0, y = 0;
    gdk_window_get_origin(window, &x, &y);
    const wxImage now = q9uitest::CaptureScreen(
        wxRect(x, y, gdk_window_get_width(window), gdk_window_get_height(window)));
    const bool same = last.IsOk() && now.IsOk() && now.GetSize() == last.GetSize() &&
                      std::memcmp(now.GetData(), last.GetData(), static_cast<std::size_t>(now.GetWidth()) *
                                                                   now.GetHeight() * 3) == 0;
    if (!same) since = std::chrono::steady_clock::now();
    last = now;
    if (std::chrono::steady_clock::now() - since < std::chrono::milliseconds(300)) return;
    seen.picture = now;
    since = std::chrono::steady_clock::now();
    wxUIActionSimulator().Char(WXK_ESCAPE);
  });
  frame_->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent& e) {
    e.Skip();
    wxMenu* menu = e.GetMenu();
    if (!menu || !seen.items.empty()) return;
    for (wxMenuItem* item : menu->GetMenuItems())
      if (!item->IsSeparator()) seen.items.emplace_back(wxControl::RemoveMnemonics(item->GetItemLabelText()),
                                item->IsCheckable() && item->IsChecked());
    seen.changeServerEnabled = menu->IsEnabled(menu->GetMenuItems().front()->GetId());
    settle->Start(50);
  });
  frame_->Bind(wxEVT_MENU_CLOSE, [&](wxMenuEvent& e) {
    e.Skip();
    seen.closed = true;
  });
  wxWindow* body = frame_->Body();
  wxContextMenuEvent open(wxEVT_CONTEXT_MENU, body->GetId(), body->ClientToScreen(wxPoint(120, 230)));
  open.SetEventObject(body);
  body->GetEventHandler()->AddPendingEvent(open);
  ASSERT_TRUE(PumpUntil([&] { return seen.closed; }, 30000));
  settle->Stop();
  EXPECT_EQ(seen.items, (std::vector<std::pair<wxString, bool>>{
                            {"Change Server", false}, {"Auto-Connect", false}, {"Connect", true}, {"Disconnect", false}}));
  EXPECT_TRUE(seen.changeServerEnabled);
  ASSERT_TRUE(seen.picture.IsOk());
  ExpectLooksLike(seen.picture, Q9_TEST_REFERENCE_DIR, "popup_menu");
}

// The whole window in each state a user meets, compared with reference/NAME.png,
// its icon docked in the desktop's notification area (trayer); no state's
// picture passes for another's reference.
TEST_F(MainWindow, TheWindowLooksAsItShouldInEachState) {
  EXPECT_TRUE(PumpUntil([&] { return Logged("SysTray Icon Initialized"); }, 30000));
  // The clock ticks only here: a tick moves the times shown, and while
  // connected one tick in three adds a sample to the graph.
  frame_->StopTimer(TIMER_CLOCK);
  std::map<std::string, wxImage> seen;
  auto look = [&](const char* name, const std::function<void()>& setClock = {}) {
    frame_->Logic()->UpdateStatus();
    if (setClock) setClock();
    for (int i = 0; i < 3; ++i) frame_->Logic()->OnTimer(TIMER_CLOCK);
    // The mode description follows after its delay.
    PumpUntil([] { return false; }, 200);
    frame_->Logic()->OnTimer(TIMER_MODE_TIP);
    const wxImage image = SettledBanner(frame_, wxRect(frame_->Body()->GetClientSize()));
    ASSERT_TRUE(image.IsOk()) << name;
    ExpectLooksLike(image, Q9_TEST_REFERENCE_DIR, name);
    seen[name] = image;
  };
  look("main_disconnected");
  doc_.m_session.m_iState = SESSION_WEBLOGON;
  look("main_connecting");
  doc_.m_session.m_iState = SESSION_ESTABLISHED;
  CFavoriteItem& vpn = doc_.m_favorites.emplace_back();
  vpn.m_strName = "/Common/na";
  vpn.m_iType = ITEM_TYPE_VPN;
  vpn.m_iState = FAV_CONNECTED;
  // Connected for 1:02:03 and half a second: the ticks come well inside that second.
  const auto connectedFor = [&] {
    doc_.m_session.m_llConnectedSince = static_cast<std::int64_t>(GetTickCount64()) - 3723500;
  };
  PostMessage(frame_->GetSafeHwnd(), 0x0111, IDC_SHOW_GRAPH, 0);
  ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindWindowById(IDC_TRAFFIC_GROUP, frame_)->IsShown(); }));
  for (int i = 0; i < 20; ++i) frame_->AddGraphSample(20000 + 9000 * (i % 7), 4000 + 1500 * (i % 5));
  look("main_connected_graph", connectedFor);
  PostMessage(frame_->GetSafeHwnd(), 0x0111, IDC_SHOW_GRAPH, 0);
  ASSERT_TRUE(PumpUntil([&] { return !wxWindow::FindWindowById(IDC_TRAFFIC_GROUP, frame_)->IsShown(); }));
  doc_.m_notifications.push_back(NotificationInfo::Make(1, "Error", "The tunnel failed", 0));
  look("main_notifications", connectedFor);
  doc_.m_notifications.clear();
  frame_->times = SessionTimeProperties{0, 0, 0, 1000, 7200000, 0};
  frame_->Logic()->OnConnected();
  doc_.m_session.m_llMaxSessionTimeout = 7200000;
  // Started a minute ago, counted in whole seconds: set and shown just after a second begins.
  look("main_expiry", [&] {
    const std::time_t second = std::time(nullptr);
    while (std::time(nullptr) == second) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    doc_.m_session.m_llSessionStartTime = static_cast<std::int64_t>(std::time(nullptr)) - 60;
  });
  doc_.m_session.m_iState = SESSION_LOGGED_OUT;
  profile_.m_bLockedMode = true;
  profile_.m_bAlwaysConnectedMode = true;
  look("main_locked");
  q9uitest::ExpectToldApart(seen, Q9_TEST_REFERENCE_DIR);
}

// The window tests draw in a Debian desktop's faces whatever else the machine
// has: the toolkit's "Sans" (the menus', the dialogs' and the lists' font),
// the generic names and the faces the windows ask for resolve as fontconfig
// resolves them on a desktop with fonts-dejavu-core (italic text slanted),
// and DejaVu's extra faces and other families stay out.
TEST(TestFonts, TheWindowsDrawInTheDesktopsFaces) {
  PangoFontMap* map = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(map);
  auto drawnWith = [&](const PangoFontDescription* asked) {
    PangoFont* font = pango_font_map_load_font(map, context, asked);
    if (!font) return std::string("nothing");
    PangoFontDescription* drawn = pango_font_describe(font);
    std::string family = pango_font_description_get_family(drawn) ? pango_font_description_get_family(drawn) : "";
    if (pango_font_description_get_weight(drawn) >= PANGO_WEIGHT_BOLD) family += " Bold";
    if (pango_font_description_get_style(drawn) != PANGO_STYLE_NORMAL) family += " Slanted";
    pango_font_description_free(drawn);
    g_object_unref(font);
    return family;
  };
  const std::pair<const char*, const char*> cases[] = {
      {"Sans 10", "DejaVu Sans"},
      {"sans-serif 10", "DejaVu Sans"},
      {"Sans Bold 10", "DejaVu Sans Bold"},
      {"Sans Italic 10", "DejaVu Sans Slanted"},
      {"serif 10", "DejaVu Serif"},
      {"monospace 10", "DejaVu Sans Mono"},
      {"Calibri 10", "DejaVu Sans"},
      {"Carlito 10", "DejaVu Sans"},
      {"DejaVu Math TeX Gyre 10", "DejaVu Sans"},
      {"Liberation Sans 10", "Liberation Sans"}};
  for (const auto& [asked, drawn] : cases) {
    PangoFontDescription* description = pango_font_description_from_string(asked);
    EXPECT_EQ(drawnWith(description), drawn) << asked;
    pango_font_description_free(description);
  }
  const wxFont gui = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
  ASSERT_TRUE(gui.IsOk());
  EXPECT_EQ(drawnWith(gui.GetNativeFontInfo()->description), "DejaVu Sans") << gui.GetNativeFontInfoDesc();
  g_object_unref(context);
}

// No reference picture passes for another of its size (two states' pictures
// too alike to be told apart would let a window in the wrong state pass).
TEST(WindowPictures, NoReferencePassesForAnother) {
  q9uitest::ExpectReferencesToldApart(Q9_TEST_REFERENCE_DIR);
}

}  // namespace
