// The windows around the main window as real windows (wxWidgets on GTK 3
// under Xvfb with openbox): the tray panel opening at a click point and
// flipping near the edges, its rows, its pictures in each state against the
// references, a long address, a click elsewhere, its links, its mode buttons
// and Esc; the
// notification pop-up in the corner beside a desktop panel's strut (trayer)
// at each edge and without one, its clicks, and its fade about 11 s after
// activity, where the fader fails without a compositor and, with xcompmgr
// running, brings the pop-up back when the mouse touches it; the fade-in
// where a compositor runs; the attention pop-up. Clicks come
// from the input simulator and also from another program (xdotool) as real
// pointer events of the X server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <wx/display.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/uiaction.h>
#include <wx/wx.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "NotificationWnd.h"
#include "TrayMenuWnd.h"
#include "capture_log.h"
#include "msg/window.h"
#include "screen_compare.h"
#include "process/process.h"
#include "wx_pump.h"
#include "xdo.h"

namespace {

bool PumpUntil(const std::function<bool()>& done, int ms = 5000) { return q9test::WxPumpUntil(done, ms); }

// Where a top-level window is, as the X server has it (wx's own idea can be a
// configure event's from before the window manager moved its frame).
wxPoint OnScreen(wxWindow* window) {
  wxPoint at;
  gdk_window_get_root_origin(gtk_widget_get_window(window->GetHandle()), &at.x, &at.y);
  return at;
}

void Click(const wxPoint& screen) {
  wxUIActionSimulator sim;
  sim.MouseMove(screen);
  PumpUntil([] { return false; }, 100);
  sim.MouseClick();
  PumpUntil([] { return false; }, 100);
}

// A click of the X server's pointer, as another program makes it (xdotool).
void XClick(const wxPoint& screen) {
  q9test::XDo({"mousemove", "--sync", std::to_string(screen.x), std::to_string(screen.y)});
  // The windows take the pointer's arrival before the button.
  PumpUntil([] { return false; }, 100);
  q9test::XDo({"click", "1"});
  PumpUntil([] { return false; }, 100);
}

// A window's client area once it stayed the same for 300 ms.
wxImage Settled(wxWindow* window) {
  wxImage last;
  auto since = std::chrono::steady_clock::now();
  PumpUntil([&] {
    // Where the X server has the window (a top-level window fading in is not yet "shown" to wx).
    wxImage now = q9uitest::CaptureScreen(wxRect(OnScreen(window), window->GetSize()));
    if (!now.IsOk()) return false;
    const bool same = last.IsOk() && now.GetSize() == last.GetSize() &&
                      std::memcmp(now.GetData(), last.GetData(), static_cast<std::size_t>(now.GetWidth()) *
                                                                   now.GetHeight() * 3) == 0;
    if (!same) since = std::chrono::steady_clock::now();
    last = now;
    return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(300);
  }, 5000);
  return last;
}

// The panel's picture at rest: the pointer off it, and the keyboard focus on
// "Main Console..." (a focused mode button pulses, so it is never still).
wxImage Still(CTrayMenuWnd* panel) {
  // (--sync waits for a move, so none is asked where the pointer already is.)
  if (wxGetMousePosition() != wxPoint(900, 700)) q9test::XDo({"mousemove", "--sync", "900", "700"});
  wxWindow* link = panel->Control(IDC_TRAY_MAIN_CONSOLE);
  wxImage image;
  // The toolkit may hand the focus back to the panel's first control when
  // the activation arrives: then again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    link->SetFocus();
    PumpUntil([&] { return wxWindow::FindFocus() == link; }, 2000);
    image = Settled(panel);
    if (wxWindow::FindFocus() == link) break;
  }
  return image;
}

// The main window's message-layer window: what reaches it.
struct MainStandIn {
  MainStandIn() { hwnd = CreateMessageWindow(&Proc, this); }
  ~MainStandIn() { DestroyWindow(hwnd); }
  static LRESULT Proc(HWND h, UINT message, WPARAM wParam, LPARAM) {
    static_cast<MainStandIn*>(GetWindowUserData(h))->posts.emplace_back(message, wParam);
    return 0;
  }
  HWND hwnd;
  std::vector<std::pair<UINT, WPARAM>> posts;
};

class PanelHost : public ITrayPanelHost {
 public:
  CString StatusText() override { return status; }
  CString status = "Connected";
  CString ServerAlias() override { return alias; }
  CString ServerAddress() override { return address; }
  CString alias = "Corp & Co", address = "gw.example.test";
  bool HasDocument() override { return true; }
  int SessionState() override { return state; }
  int state = 2, mode = 1;
  bool HasCorporateDnsSuffixes() override { return suffixes; }
  bool AlwaysConnectedMode() override { return always; }
  int ConnectionMode() override { return mode; }
  void PostCommand(UINT id) override { calls.push_back("post " + std::to_string(id)); }
  void OnAlwaysConnected() override { calls.push_back("connect"); }
  void OnAlwaysDisconnected() override { calls.push_back("disconnect"); }
  void OnAutoConnect() override { calls.push_back("auto"); }
  void RunNetworkDiagnostics() override { calls.push_back("diagnostics"); }
  bool suffixes = true, always = false;
  std::vector<std::string> calls;
};

class TrayPanel : public ::testing::Test {
 protected:
  // Under load the window manager takes seconds to map and focus a window:
  // every step waits for the state it needs, with a generous bound.
  static constexpr int kLoaded = 30000;
  void SetUp() override {
    other_ = new wxFrame(nullptr, wxID_ANY, "other", wxPoint(500, 400), wxSize(200, 150));
    other_->Show();
    // The other window is active before the panel opens: its activation,
    // coming after the panel's, would take the focus from the panel and close
    // it. It is well away from where the panel opens (the window manager may
    // have put it elsewhere).
    ASSERT_TRUE(PumpUntil([&] { return other_->IsShownOnScreen() && other_->IsActive(); }, kLoaded));
    other_->Move(500, 400);
    ASSERT_TRUE(PumpUntil([&] { return OnScreen(other_) == wxPoint(500, 400); }, kLoaded)) << OnScreen(other_).x;
  }
  void TearDown() override {
    if (panel_) panel_->Destroy();
    other_->Destroy();
    PumpUntil([] { return false; }, 100);
  }
  void Open(POINT click) {
    if (!panel_) panel_ = new CTrayMenuWnd(host_, click, banner_, *wxWHITE);
    else {
      panel_->Logic().SetClickPoint(click);
      panel_->Logic().ShowAt();
    }
    // Shown and in the foreground.
    ASSERT_TRUE(PumpUntil([&] { return panel_->IsShownOnScreen() && panel_->IsActive(); }, kLoaded))
        << panel_->Result() << (other_->IsActive() ? " (the other window is active)" : "");
  }
  bool Shown(int id) { return panel_->Control(id)->IsShown(); }

  PanelHost host_;
  wxColour banner_{115, 132, 149};
  CTrayMenuWnd* panel_ = nullptr;
  wxFrame* other_ = nullptr;
};

// Where the panel is, as the X server has it (wx may keep a place of the
// window manager's from before the window was moved).
TEST_F(TrayPanel, OpensAtTheClickPointAndFlipsNearTheRightAndBottomEdges) {
  Open({100, 120});
  const wxSize size = panel_->GetSize();
  EXPECT_TRUE(PumpUntil([&] { return OnScreen(panel_) == wxPoint(100, 120); }, kLoaded))
      << OnScreen(panel_).x << "," << OnScreen(panel_).y;
  panel_->Logic().OnDeactivate();
  // Gone from the screen before it opens again, so that the next showing's
  // activation is its own.
  ASSERT_TRUE(PumpUntil([&] { return !panel_->IsShownOnScreen() && other_->IsActive(); }, kLoaded));
  Open({1000, 740});
  EXPECT_TRUE(PumpUntil([&] { return OnScreen(panel_) == wxPoint(1000 - size.x, 740 - size.y); }, kLoaded))
      << OnScreen(panel_).x << "," << OnScreen(panel_).y;
}

// A map event of an earlier showing that the toolkit hands over after the
// panel was closed (as on a loaded desktop) leaves it closed, and it opens
// again at the next click.
TEST_F(TrayPanel, ALateMapEventAfterItClosedDoesNotKeepItFromOpeningAgain) {
  Open({100, 120});
  panel_->Logic().OnDeactivate();
  ASSERT_TRUE(PumpUntil([&] { return !panel_->IsShownOnScreen() && other_->IsActive(); }, kLoaded));
  GtkWidget* widget = panel_->GetHandle();
  GdkEvent* map = gdk_event_new(GDK_MAP);
  map->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
  map->any.send_event = TRUE;
  gboolean handled = FALSE;
  g_signal_emit_by_name(widget, "map-event", map, &handled);
  gdk_event_free(map);
  EXPECT_FALSE(panel_->IsShown());
  Open({100, 120});
}

TEST_F(TrayPanel, RowsFollowTheProfile) {
  Open({50, 50});
  EXPECT_TRUE(Shown(IDC_TRAY_AUTO_CONNECT));
  EXPECT_FALSE(Shown(IDC_TRAY_ALWAYS_TITLE));
  const int withAuto = panel_->GetSize().y;
  host_.suffixes = false;
  host_.always = true;
  panel_->Logic().Refresh();
  EXPECT_FALSE(Shown(IDC_TRAY_AUTO_CONNECT));
  EXPECT_FALSE(Shown(IDC_TRAY_CONNECT));
  EXPECT_FALSE(Shown(IDC_TRAY_EXIT));
  EXPECT_TRUE(Shown(IDC_TRAY_ALWAYS_TITLE));
  host_.always = false;
  panel_->Logic().Refresh();
  EXPECT_TRUE(Shown(IDC_TRAY_CONNECT));
  EXPECT_TRUE(Shown(IDC_TRAY_EXIT));
  // Without the Auto-Connect row the panel is shorter.
  EXPECT_LT(panel_->GetSize().y, withAuto);
  EXPECT_EQ(panel_->Control(IDC_TRAY_SERVER)->GetLabel(), "Corp && Co");
}

// A server without a display name shows its address on one line of the
// header; one longer than the panel ends in an ellipsis and leaves the panel
// at its width.
TEST_F(TrayPanel, ALongAddressEndsInAnEllipsisAndTheWidthStays) {
  Open({50, 50});
  const int width = panel_->GetSize().x;
  panel_->Logic().OnDeactivate();
  ASSERT_TRUE(PumpUntil([&] { return !panel_->IsShownOnScreen() && other_->IsActive(); }, kLoaded));
  host_.alias = "";
  host_.address = "https://remote-access.gateway-cluster-07.corp.example.test";
  Open({50, 50});
  wxWindow* line = panel_->Control(IDC_TRAY_SERVER);
  EXPECT_EQ(line->GetLabel(), host_.address.GetString());
  EXPECT_EQ(panel_->GetSize().x, width);
  EXPECT_LE(line->GetScreenRect().GetRight(), panel_->GetScreenRect().GetRight());
  q9uitest::ExpectLooksLike(Still(panel_), Q9_TEST_REFERENCE_DIR, "tray_long_address");
}

// The ink of a text in a part of a picture: the rows and the columns where a
// pixel differs from the part's top-left one by more than 48 in a channel.
wxRect Ink(const wxImage& image, const wxRect& part) {
  const unsigned char r = image.GetRed(part.x, part.y), g = image.GetGreen(part.x, part.y), b = image.GetBlue(part.x, part.y);
  int top = -1, bottom = -1, left = part.GetRight() + 1, right = -1;
  for (int y = part.y; y <= part.GetBottom(); ++y)
    for (int x = part.x; x <= part.GetRight(); ++x) {
      if (std::abs(image.GetRed(x, y) - r) <= 48 && std::abs(image.GetGreen(x, y) - g) <= 48 &&
          std::abs(image.GetBlue(x, y) - b) <= 48)
        continue;
      if (top < 0) top = y;
      bottom = y;
      left = std::min(left, x);
      right = std::max(right, x);
    }
  return top < 0 ? wxRect() : wxRect(left, top, right - left + 1, bottom - top + 1);
}

// The panel in each state a user meets, compared with reference/NAME.png; no
// state's picture passes for another's reference. The header's title is
// drawn larger than the server line under it.
TEST_F(TrayPanel, ThePanelLooksAsItShouldInEachState) {
  std::map<std::string, wxImage> seen;
  std::map<int, wxRect> header;
  auto look = [&](const char* name) {
    Open({50, 50});
    panel_->Logic().Refresh();
    const wxImage image = Still(panel_);
    for (int id : {IDC_TRAY_TITLE, IDC_TRAY_SERVER})
      header[id] = wxRect(panel_->Control(id)->GetScreenPosition() - OnScreen(panel_), panel_->Control(id)->GetSize());
    ASSERT_TRUE(image.IsOk()) << name;
    q9uitest::ExpectLooksLike(image, Q9_TEST_REFERENCE_DIR, name);
    seen[name] = image;
    panel_->Logic().OnDeactivate();
    ASSERT_TRUE(PumpUntil([&] { return !panel_->IsShownOnScreen() && other_->IsActive(); }, kLoaded)) << name;
  };
  // Connected, always connected, with the Auto-Connect row.
  look("tray_connected");
  {
    // The title's ink is taller than the server line's, both inside the band.
    const wxImage& image = seen["tray_connected"];
    const wxRect title = Ink(image, header[IDC_TRAY_TITLE]);
    const wxRect server = Ink(image, header[IDC_TRAY_SERVER]);
    ASSERT_FALSE(title.IsEmpty());
    ASSERT_FALSE(server.IsEmpty());
    EXPECT_GE(title.height * 10, server.height * 13) << title.height << " against " << server.height;
    EXPECT_LT(title.GetBottom(), server.y);
  }
  // Disconnected by choice, no corporate suffixes: no Auto-Connect row.
  host_.status = "Disconnected";
  host_.state = 3;
  host_.mode = 2;
  host_.suffixes = false;
  look("tray_disconnected");
  // Automatic mode with its row, a two-line status.
  host_.status = "Waiting to connect to server...";
  host_.mode = 3;
  host_.suffixes = true;
  look("tray_auto_waiting");
  // Always-connected mode: the block in place of the mode buttons, then with
  // "Retry Authentication" while the browser authenticates.
  host_.status = "Connected";
  host_.state = 2;
  host_.mode = 1;
  host_.always = true;
  look("tray_always_connected");
  host_.status = "Authenticating in browser...";
  host_.state = 8;
  look("tray_always_retry");
  q9uitest::ExpectToldApart(seen, Q9_TEST_REFERENCE_DIR);
}

// A customised banner colour gives a flat band without the header's picture.
TEST_F(TrayPanel, ACustomBannerIsFlat) {
  banner_ = wxColour(30, 90, 60);
  Open({50, 50});
  const wxImage image = Still(panel_);
  q9uitest::ExpectLooksLike(image, Q9_TEST_REFERENCE_DIR, "tray_custom_banner");
  // Every band pixel left of the title is the banner colour itself.
  const wxPoint origin = panel_->Control(IDC_TRAY_TITLE)->GetScreenPosition() - OnScreen(panel_);
  for (int y = 4; y < origin.y + 40; y += 3)
    for (int x = 3; x < origin.x; ++x)
      ASSERT_EQ(wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y)), banner_) << x << "," << y;
}

// A user's way through the panel with the X server's pointer and keyboard:
// each mode button closes it and asks for its mode; Esc closes it with no command.
TEST_F(TrayPanel, ModeButtonsAndEscFromTheXServer) {
  struct Case {
    int id;
    std::vector<std::string> calls;
  } cases[] = {{IDC_TRAY_AUTO_CONNECT, {"post 32795", "auto"}},
               {IDC_TRAY_CONNECT, {"post 32795", "connect"}},
               {IDC_TRAY_DISCONNECT, {"post 32795", "disconnect"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    host_.calls.clear();
    Open({50, 50});
    wxWindow* button = panel_->Control(c.id);
    XClick(button->GetScreenRect().GetPosition() + wxPoint(button->GetSize().x / 2, button->GetSize().y / 2));
    EXPECT_TRUE(PumpUntil([&] { return !panel_->IsShown(); }, kLoaded));
    EXPECT_EQ(panel_->Result(), 1);
    EXPECT_EQ(host_.calls, c.calls);
    ASSERT_TRUE(PumpUntil([&] { return other_->IsActive(); }, kLoaded));
  }
  host_.calls.clear();
  Open({50, 50});
  ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() && wxGetTopLevelParent(wxWindow::FindFocus()) == panel_; }, kLoaded));
  q9test::XDo({"key", "Escape"});
  EXPECT_TRUE(PumpUntil([&] { return !panel_->IsShown(); }, kLoaded));
  EXPECT_EQ(panel_->Result(), 2);
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(TrayPanel, AClickElsewhereClosesItWithoutACommand) {
  Open({50, 50});
  ASSERT_FALSE(panel_->GetScreenRect().Intersects(other_->GetScreenRect()));
  Click(other_->GetScreenRect().GetPosition() + wxPoint(100, 80));
  EXPECT_TRUE(PumpUntil([&] { return !panel_->IsShown(); }));
  EXPECT_EQ(panel_->Result(), 2);
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(TrayPanel, EachLinkPostsItsCommand) {
  struct Case {
    int id;
    const char* call;
  } cases[] = {{IDC_TRAY_DETAILS, "post 2058"},      {IDC_TRAY_DIAGNOSTICS_REPORT, "post 2071"},
               {IDC_TRAY_ABOUT, "post 2070"},        {IDC_TRAY_EXIT, "post 2092"},
               {IDC_TRAY_MAIN_CONSOLE, "post 32795"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    host_.calls.clear();
    Open({50, 50});
    wxWindow* link = panel_->Control(c.id);
    Click(link->GetScreenRect().GetPosition() + wxPoint(5, link->GetSize().y / 2));
    EXPECT_TRUE(PumpUntil([&] { return !panel_->IsShown(); }));
    EXPECT_EQ(host_.calls, std::vector<std::string>{c.call});
  }
}

TEST_F(TrayPanel, RealPointerClicksReachALinkAndOutsideCloseIt) {
  Open({50, 50});
  wxWindow* link = panel_->Control(IDC_TRAY_DETAILS);
  XClick(link->GetScreenRect().GetPosition() + wxPoint(5, link->GetSize().y / 2));
  EXPECT_TRUE(PumpUntil([&] { return !panel_->IsShown(); }));
  EXPECT_EQ(host_.calls, std::vector<std::string>{"post 2058"});
  host_.calls.clear();
  Open({50, 50});
  XClick(other_->GetScreenRect().GetPosition() + wxPoint(100, 80));
  EXPECT_TRUE(PumpUntil([&] { return !panel_->IsShown(); }));
  EXPECT_EQ(panel_->Result(), 2);
  EXPECT_TRUE(host_.calls.empty());
}

class Popup : public ::testing::Test {
 protected:
  // The input simulator works through a shown top-level window of the program.
  void SetUp() override {
    other_ = new wxFrame(nullptr, wxID_ANY, "other", wxPoint(400, 300), wxSize(200, 150));
    other_->Show();
    PumpUntil([&] { return other_->IsShownOnScreen(); });
    other_->Move(400, 300);
    PumpUntil([&] { return other_->GetScreenPosition().x >= 400; });
  }
  void TearDown() override {
    other_->Destroy();
    wnd_.reset();
    StopPanel();
    PumpUntil([] { return false; }, 100);
  }
  void StopPanel() {
    if (trayer_.Running()) {
      trayer_.Signal(SIGTERM);
      trayer_.Wait(std::chrono::seconds(5));
    }
    trayer_ = q9proc::Process();
  }
  wxRect Work() { return wxDisplay(0u).GetClientArea(); }
  // A desktop panel at the edge, with its strut.
  void StartPanel(const char* edge) {
    q9proc::StartOptions o;
    o.searchPath = true;
    o.discardOutput = o.discardErrors = true;
    ASSERT_EQ(trayer_.Start({"trayer", "--edge", edge, "--SetDockType", "true", "--SetPartialStrut", "true",
                               "--widthtype", "pixel", "--width", "60", "--heighttype", "pixel", "--height", "24",
                               "--align", "center"},
                             o),
              0);
    ASSERT_TRUE(PumpUntil([&] { return Work() != wxDisplay(0u).GetGeometry(); }, 10000)) << edge;
  }
  void Show(const char* text = "line one\nline two") {
    // The pointer away from every corner: leaving the pop-up fades it at once.
    wxUIActionSimulator().MouseMove(700, 600);
    PumpUntil([] { return false; }, 50);
    wnd_ = std::make_unique<CNotificationWnd>(main_.hwnd, "Vardle Client", wxColour(115, 132, 149), *wxWHITE);
    wnd_->m_idleSource = [this](DWORD* idle) {
      *idle = idle_;
      return true;
    };
    wnd_->Logic().Show(9, text, IDB_NOTIFICATION_INFO);
    ASSERT_TRUE(PumpUntil([&] { return wnd_->Popup() && wnd_->Popup()->IsShownOnScreen(); }));
  }

  MainStandIn main_;
  wxFrame* other_ = nullptr;
  std::unique_ptr<CNotificationWnd> wnd_;
  q9proc::Process trayer_;
  DWORD idle_ = 60000;
};

// The attention pop-up a hidden main window shows for a captive portal, in
// the corner beside the desktop's panel: the header band in the banner colour
// with bitmap 2298's gloss over its upper half, icon 2007 and one centred link
// (the portal's string) in the template's size. Its click tells the main
// window and toggles it, and the pop-up stays. Compared with
// reference/attention_captive_portal.png.
TEST_F(Popup, TheAttentionPopUpForACaptivePortal) {
  StartPanel("bottom");
  wxUIActionSimulator().MouseMove(700, 300);
  auto attention = std::make_unique<CAttentionWnd>(main_.hwnd, "Vardle Client", wxColour(115, 132, 149), *wxWHITE);
  CAttentionWnd* wnd = attention.get();
  wnd_ = std::move(attention);
  wnd->Attention().SetText("Click here\nfor network logon...");
  ASSERT_TRUE(PumpUntil([&] { return wnd->Popup() && wnd->Popup()->IsShownOnScreen(); }));
  EXPECT_TRUE(wnd->Logic().IsFixedSize());
  EXPECT_EQ(wnd->Popup()->GetSize(), wxSize(207, 72));
  EXPECT_NE(wxWindow::FindWindowById(IDC_NOTIFICATION_ICON, wnd->Popup()), nullptr);
  const wxImage look = Settled(wnd->Popup());
  ASSERT_TRUE(look.IsOk());
  // The band: the banner colour below the gloss, lighter above it.
  const wxRect band = wnd->HeaderBand();
  const wxPoint lower(band.x + 40, band.GetBottom() - 1), upper(band.x + 40, band.y + 2);
  EXPECT_EQ(wxColour(look.GetRed(lower.x, lower.y), look.GetGreen(lower.x, lower.y), look.GetBlue(lower.x, lower.y)),
            wxColour(115, 132, 149));
  EXPECT_GT(look.GetRed(upper.x, upper.y), 115 + 10);
  q9uitest::ExpectLooksLike(look, Q9_TEST_REFERENCE_DIR, "attention_captive_portal");
  wnd->Logic().OnTextClicked();
  EXPECT_TRUE(PumpUntil([&] { return main_.posts.size() >= 2; }));
  EXPECT_EQ(main_.posts[0], (std::pair<UINT, WPARAM>{WM_MAIN_USER_ATTENTION, 1}));
  EXPECT_EQ(main_.posts[1], (std::pair<UINT, WPARAM>{0x0111, ID_MAIN_TOGGLE}));
  EXPECT_TRUE(wnd->Popup() && wnd->Popup()->IsShown());
}

TEST_F(Popup, OpensInTheCornerBesideThePanelAtEachEdgeAndAtZeroWithoutOne) {
  struct Case {
    const char* edge;
    int side;
  } cases[] = {{"left", 0}, {"top", 1}, {"right", 2}, {"bottom", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edge);
    StartPanel(c.edge);
    RECT bar{};
    EXPECT_EQ(GetTaskbarSide(&bar), c.side);
    Show();
    const wxRect w = Work();
    const RECT work{w.GetLeft(), w.GetTop(), w.GetRight() + 1, w.GetBottom() + 1};
    const wxSize size = wnd_->Popup()->GetSize();
    const PopupPlace place = PlaceNotification(c.side, work, size.x, size.y);
    EXPECT_TRUE(PumpUntil([&] { return OnScreen(wnd_->Popup()) == wxPoint(place.x, place.y); }))
        << OnScreen(wnd_->Popup()).x << "," << OnScreen(wnd_->Popup()).y << " want " << place.x << "," << place.y;
    wnd_.reset();
    StopPanel();
    ASSERT_TRUE(PumpUntil([&] { return Work() == wxDisplay(0u).GetGeometry(); }, 10000));
  }
  EXPECT_EQ(GetTaskbarSide(nullptr), -1);
  Show();
  EXPECT_TRUE(PumpUntil([&] { return OnScreen(wnd_->Popup()) == wxPoint(0, 0); }));
}

// The pop-up's windows get the button events as the window system gives them.
void Press(wxWindow* window, wxEventType type, const wxPoint& at) {
  wxMouseEvent event(type);
  event.SetPosition(at);
  event.SetEventObject(window);
  window->GetEventHandler()->ProcessEvent(event);
}

TEST_F(Popup, AClickOnTheTextReadsAndTogglesTheCloseMarkOnlyReads) {
  Show();
  wxWindow* text = wxWindow::FindWindowById(IDC_NOTIFICATION_TEXT, wnd_->Popup());
  Press(text, wxEVT_LEFT_DOWN, wxPoint(4, 4));
  ASSERT_TRUE(PumpUntil([&] { return main_.posts.size() >= 2; }));
  EXPECT_EQ(main_.posts[0], (std::pair<UINT, WPARAM>{WM_NOTIFICATION_EVENT, 9}));
  EXPECT_EQ(main_.posts[1], (std::pair<UINT, WPARAM>{0x0111, ID_MAIN_TOGGLE}));
  EXPECT_TRUE(PumpUntil([&] { return !wnd_->PopupExists(); }));
  // A click on the header band outside the close mark does nothing.
  main_.posts.clear();
  Show();
  const wxPoint mark = wnd_->CloseMark().GetPosition() + wxPoint(3, 3);
  Press(wnd_->Popup(), wxEVT_LEFT_DOWN, wxPoint(30, 8));
  Press(wnd_->Popup(), wxEVT_LEFT_UP, wxPoint(30, 8));
  PumpUntil([] { return false; }, 200);
  EXPECT_TRUE(main_.posts.empty());
  EXPECT_TRUE(wnd_->PopupExists());
  // The close mark: read only.
  Press(wnd_->Popup(), wxEVT_LEFT_DOWN, mark);
  Press(wnd_->Popup(), wxEVT_LEFT_UP, mark);
  ASSERT_TRUE(PumpUntil([&] { return !wnd_->PopupExists(); }));
  PumpUntil([] { return false; }, 200);
  EXPECT_EQ(main_.posts, (std::vector<std::pair<UINT, WPARAM>>{{WM_NOTIFICATION_EVENT, 9}}));
}

TEST_F(Popup, RealPointerClicksOnTheTextTheHeaderAndTheCloseMark) {
  Show();
  wxWindow* text = wxWindow::FindWindowById(IDC_NOTIFICATION_TEXT, wnd_->Popup());
  XClick(wnd_->Popup()->GetScreenPosition() + text->GetPosition() + wxPoint(4, 4));
  ASSERT_TRUE(PumpUntil([&] { return main_.posts.size() >= 2; }));
  EXPECT_EQ(main_.posts[0], (std::pair<UINT, WPARAM>{WM_NOTIFICATION_EVENT, 9}));
  EXPECT_EQ(main_.posts[1], (std::pair<UINT, WPARAM>{0x0111, ID_MAIN_TOGGLE}));
  EXPECT_TRUE(PumpUntil([&] { return !wnd_->PopupExists(); }));
  main_.posts.clear();
  Show();
  XClick(wnd_->Popup()->GetScreenPosition() + wxPoint(30, 8));
  PumpUntil([] { return false; }, 300);
  EXPECT_TRUE(main_.posts.empty());
  EXPECT_TRUE(wnd_->PopupExists());
  XClick(wnd_->Popup()->GetScreenPosition() + wnd_->CloseMark().GetPosition() + wxPoint(3, 3));
  ASSERT_TRUE(PumpUntil([&] { return !wnd_->PopupExists(); }));
  PumpUntil([] { return false; }, 200);
  EXPECT_EQ(main_.posts, (std::vector<std::pair<UINT, WPARAM>>{{WM_NOTIFICATION_EVENT, 9}}));
}

TEST_F(Popup, FadesAboutElevenSecondsAfterActivityAndWithoutCompositorTheFaderFails) {
  CaptureLog log;
  Show();
  // Without a compositor there is no fade-in: opaque at once.
  EXPECT_EQ(wnd_->FadeInAlpha(), 255);
  // Away: it stays.
  EXPECT_FALSE(PumpUntil([&] { return !wnd_->Popup()->IsShown(); }, 2500));
  idle_ = 100;
  const auto active = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] { return !wnd_->Popup()->IsShown(); }, 20000));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - active);
  EXPECT_GE(seconds.count(), 10);
  EXPECT_TRUE(log.Contains("Can not get UpdateLayeredWindow function address")) << log.Text();
  // The pop-up stays hidden with its window until it is closed.
  EXPECT_TRUE(wnd_->PopupExists());
  EXPECT_TRUE(main_.posts.empty());
}

TEST_F(Popup, WithACompositorTouchingTheFaderBringsThePopupBack) {
  q9proc::Process compositor;
  q9proc::StartOptions o;
  o.searchPath = true;
  o.discardOutput = o.discardErrors = true;
  ASSERT_EQ(compositor.Start({"xcompmgr"}, o), 0);
  // Windows can be transparent once the compositing manager runs.
  ASSERT_TRUE(PumpUntil([&] { return other_->CanSetTransparent(); }, 10000));
  CaptureLog log;
  // The pop-up fades in: from transparent to opaque in about a second.
  wnd_ = std::make_unique<CNotificationWnd>(main_.hwnd, "Vardle Client", wxColour(115, 132, 149), *wxWHITE);
  wnd_->Logic().Show(3, "fading in", IDB_NOTIFICATION_INFO);
  ASSERT_NE(wnd_->Popup(), nullptr);
  EXPECT_EQ(wnd_->FadeInAlpha(), 0);
  EXPECT_EQ(gtk_widget_get_opacity(wnd_->Popup()->GetHandle()), 0.0);
  EXPECT_TRUE(PumpUntil([&] { return wnd_->FadeInAlpha() == 255; }, 10000)) << wnd_->FadeInAlpha();
  EXPECT_EQ(gtk_widget_get_opacity(wnd_->Popup()->GetHandle()), 1.0);
  wnd_.reset();
  Show();
  wnd_->Logic().FadeOut();
  ASSERT_NE(wnd_->Fader(), nullptr) << log.Text();
  EXPECT_FALSE(wnd_->Popup()->IsShown());
  EXPECT_TRUE(wnd_->Logic().Fading());
  ASSERT_TRUE(PumpUntil([&] { return wnd_->Fader() && wnd_->Fader()->Frame()->IsShownOnScreen(); }));
  // The mouse touches the fading image: the pop-up is back and the fader gone.
  wxUIActionSimulator().MouseMove(wnd_->Fader()->Frame()->GetScreenRect().GetPosition() + wxPoint(20, 20));
  ASSERT_TRUE(PumpUntil([&] { return wnd_->Popup()->IsShown(); }));
  EXPECT_FALSE(wnd_->Logic().Fading());
  EXPECT_EQ(wnd_->Fader(), nullptr);
  EXPECT_FALSE(log.Contains("Can not get UpdateLayeredWindow function address"));
  wnd_.reset();
  compositor.Signal(SIGTERM);
  compositor.Wait(std::chrono::seconds(5));
}

}  // namespace
