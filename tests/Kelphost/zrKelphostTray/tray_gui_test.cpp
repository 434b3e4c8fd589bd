// The control in a browser frame on a private X server with openbox and a
// tray host (trayer): its tray icon, the notification's state, Minimize and
// Restore of the frame, minimising the frame itself, Terminate Connections
// from the tray menu, the work-arounds on the hosting frame (its toolbar and
// resize border, as the window manager is told), and the control window's own
// frame and status text.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <signal.h>
#include <stdlib.h>
#include <wx/frame.h>
#include <wx/dcmemory.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/wx.h>

#include "HostFrameBrowser.h"
#include "HostingSite.h"
#include "ServerWhiteList.h"
#include "WxTrayShell.h"
#include "ZRKelphost.h"
#include "capture_log.h"
#include "control_objects.h"
#include "m_wide.h"
#include "process/process.h"
#include "temp_dir.h"
#include "webview/webview_wx.h"
#include "wx_pump.h"
// X's headers last: their macros clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

using namespace kelphost_test;

const std::u16string kPage = u"https://127.0.0.1:1/vdesk/webtop.eui";
const std::u16string kSession = u"0123456789abcdef0123456789abcdef";

class ControlTray : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TMPDIR", dir_.path().c_str(), 1);
    setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    q9proc::StartOptions o;
    o.searchPath = true;
    o.discardOutput = o.discardErrors = true;
    ASSERT_EQ(trayer_.Start({"trayer", "--edge", "top", "--widthtype", "pixel", "--width", "60", "--heighttype",
                             "pixel", "--height", "24"},
                            o),
              0);
    ASSERT_TRUE(q9test::WxPumpUntil([] { return CWxTrayShell::HostPresent(); }, 10000));
    frame_ = new wxFrame(nullptr, wxID_ANY, "gateway page", wxDefaultPosition, wxSize(640, 480));
    // The page's area in the frame holds the control window.
    page_ = new wxPanel(frame_);
    // Mapped by the window manager before the test acts, as a frame the user
    // sees is: a map reported after the frame was hidden has wx count it shown.
    g_signal_connect(frame_->GetHandle(), "map-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer mapped) -> gboolean {
                       *static_cast<bool*>(mapped) = true;
                       return FALSE;
                     }),
                     &mapped_);
    frame_->Show();
    ASSERT_TRUE(q9test::WxPumpUntil([&] { return mapped_; }, 10000));
    handle_ = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
    q9web::BindWindow(handle_, page_);
  }
  void TearDown() override {
    site_.Release();
    unknown_.Release();
    browser_.Release();
    if (frame_) frame_->Destroy();
    q9test::WxPumpUntil([] { return false; }, 100);
    if (trayer_.Running()) {
      trayer_.Signal(SIGTERM);
      trayer_.Wait(std::chrono::seconds(5));
    }
  }
  // A control on the gateway's page, its client site set; the site's
  // services lead to the frame as the hosting browser program.
  void MakeControl() {
    site_.Release();
    unknown_.Release();
    browser_.Release();
    ASSERT_EQ(CreateKelphostControl(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown_)), S_OK);
    CComPtr<IZRKelphost> itf;
    unknown_->QueryInterface(IID_IZRKelphost, reinterpret_cast<void**>(&itf));
    control_ = static_cast<CZRKelphost*>(itf.get());
    ASSERT_EQ(q9::NAContainer::CreateHostFrameBrowser(frame_, nullptr, &browser_), S_OK);
    CComPtr<IServiceProvider> services;
    ASSERT_EQ(browser_.QueryInterface(&services), S_OK);
    ASSERT_EQ(CreateHostingSite(kPage.c_str(), services, &site_), S_OK);
    control_->SetClientSite(site_);
  }
  // Loads the control's parameters and activates it in the page: the tray
  // icon is made (trayer is there).
  void StartControl(const std::u16string& session, const std::u16string& hash, bool keepResizable) {
    std::vector<std::pair<std::u16string, std::u16string>> parameters = {
        {u"Session_ID", session},
        {u"zr_SIDHASH", hash},
        {u"zr_CLSID_ZRHOST", u"{309D6B79-965E-4A32-9AE4-45508201E2BD}"},
        {u"zr_UI_URL", u"https://127.0.0.1:1/vdesk/na_ui.html"},
        {u"zr_TRAY_ICON", u"1"}};
    if (keepResizable) parameters.push_back({u"zr_TRAY_WINDOW_RESIZABLE", u"0"});
    CPropertyBag2Ex* made = nullptr;
    ASSERT_EQ(CreateParameterBag(parameters, &made), S_OK);
    CComPtr<IPropertyBag2> bag;
    bag.Attach(made);
    ASSERT_EQ(control_->Load(bag, nullptr), S_OK);
    RECT r{0, 0, 600, 400};
    ASSERT_EQ(control_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site_, 0, handle_, &r), S_OK);
    ASSERT_TRUE(control_->HasTrayIcon());
  }
  // The UI page takes the queued parameters, so that a close is not held back.
  void PageTakesTheParameters() {
    q9com::Object<PageScript>* page = nullptr;
    q9com::Object<PageScript>::CreateInstance(&page);
    CComPtr<IDispatch> script(page);
    control_->SetPageScript(script);
    control_->SetStateBits(CZRKelphost::PageReady | CZRKelphost::HostInstalled | CZRKelphost::PageInitialized, 0);
    PostMessage(control_->ControlWindow(), CZRKelphost::WM_USER_INIT_PAGE, 0, 0);
    ASSERT_TRUE(q9test::WxPumpUntil([&] { return control_->PendingCount() == 0; }));
  }
  q9test::TempDir dir_;
  CComPtr<IUnknown> unknown_;
  CZRKelphost* control_ = nullptr;
  CComPtr<IOleClientSite> site_;
  CComPtr<IWebBrowser2> browser_;
  q9proc::Process trayer_;
  wxFrame* frame_ = nullptr;
  bool mapped_ = false;
  wxPanel* page_ = nullptr;
  HWND handle_ = nullptr;
};

TEST_F(ControlTray, TheIconItsStatesAndTheTrayCommands) {
  q9::security::ServerWhiteList::setTrustedForSession(CStringW(u"127.0.0.1"), CStringW(kSession.c_str()),
                                                      CStringW(u"q9session"));
  ASSERT_NO_FATAL_FAILURE(MakeControl());
  CZRKelphost* control = control_;
  CComPtr<IOleClientSite> site = site_;
  q9com::Object<EventSink>* s = nullptr;
  q9com::Object<EventSink>::CreateInstance(&s);
  CComPtr<IDispatch> sink(s);
  CComPtr<IConnectionPoint> point;
  ASSERT_EQ(control->FindConnectionPoint(DIID__IZRKelphostEvents, &point), S_OK);
  DWORD cookie = 0;
  point->Advise(sink, &cookie);

  CPropertyBag2Ex* made = nullptr;
  ASSERT_EQ(CreateParameterBag({{u"Session_ID", kSession},
                                {u"zr_SIDHASH", u"tray-hash"},
                                {u"zr_CLSID_ZRHOST", u"{309D6B79-965E-4A32-9AE4-45508201E2BD}"},
                                {u"zr_UI_URL", u"https://127.0.0.1:1/vdesk/na_ui.html"},
                                {u"zr_TRAY_ICON", u"1"}},
                               &made),
            S_OK);
  CComPtr<IPropertyBag2> bag;
  bag.Attach(made);
  ASSERT_EQ(control->Load(bag, nullptr), S_OK);
  ASSERT_TRUE(control->Trusted());
  RECT r{0, 0, 600, 400};
  ASSERT_EQ(control->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site, 0, handle_, &r), S_OK);
  ASSERT_TRUE(control->HasTrayIcon());
  EXPECT_TRUE(control->Listening());
  // The browser container's view covers the control window.
  wxWindow* panel = q9web::BoundWindow(control->ControlWindow());
  ASSERT_NE(panel, nullptr);
  ASSERT_TRUE(q9test::WxPumpUntil([&] {
    for (wxWindow* child : panel->GetChildren())
      if (child->IsShown() && child->GetRect().Contains(wxRect(panel->GetClientSize()))) return true;
    return false;
  }));
  EXPECT_EQ(control->TrayState(), 1u);

  EXPECT_EQ(control->ShowNotification(0, CComBSTR(u"gw.example.test")), S_OK);
  EXPECT_EQ(control->TrayState(), 3u);

  // The tray menu's first item hides the frame to the tray, then brings it back.
  PostMessage(control->ControlWindow(), 0x0111, ID_KELPHOST_RESTORE, 0);
  ASSERT_TRUE(q9test::WxPumpUntil([&] { return control->UiHidden() && !frame_->IsShown(); }));
  q9test::WxPumpUntil([] { return false; }, 150);
  PostMessage(control->ControlWindow(), 0x0111, ID_KELPHOST_RESTORE, 0);
  ASSERT_TRUE(q9test::WxPumpUntil([&] { return !control->UiHidden() && frame_->IsShown(); }));

  // The user minimising the frame sends it to the tray; the tray brings it back
  // and it stays.
  q9test::WxPumpUntil([] { return false; }, 150);
  frame_->Iconize(true);
  ASSERT_TRUE(q9test::WxPumpUntil([&] { return control->UiHidden() && !frame_->IsShown(); }));
  q9test::WxPumpUntil([] { return false; }, 150);
  // The window manager's report that the withdrawn frame is no longer iconic,
  // late as under load, restores nothing.
  wxIconizeEvent late(frame_->GetId(), false);
  late.SetEventObject(frame_);
  frame_->ProcessWindowEvent(late);
  q9test::WxPumpUntil([] { return false; }, 150);
  EXPECT_TRUE(control->UiHidden());
  EXPECT_FALSE(frame_->IsShown());
  PostMessage(control->ControlWindow(), 0x0111, ID_KELPHOST_RESTORE, 0);
  ASSERT_TRUE(q9test::WxPumpUntil([&] { return !control->UiHidden() && frame_->IsShown(); }));
  q9test::WxPumpUntil([] { return false; }, 400);
  EXPECT_FALSE(control->UiHidden());
  EXPECT_TRUE(frame_->IsShown());
  EXPECT_FALSE(frame_->IsIconized());

  // Terminate Connections once the page took its parameters: the page is told
  // to close, the icon and the listener go.
  PageTakesTheParameters();
  if (HasFatalFailure()) return;
  q9test::WxPumpUntil([] { return false; }, 150);
  PostMessage(control->ControlWindow(), 0x0111, ID_KELPHOST_TERMINATE, 0);
  ASSERT_TRUE(q9test::WxPumpUntil([&] { return std::count(s->events.begin(), s->events.end(), "1:") == 1; }));
  EXPECT_FALSE(control->HasTrayIcon());
  EXPECT_FALSE(control->Listening());

  point->Unadvise(cookie);
  control->SetClientSite(nullptr);
  control->InPlaceDeactivate();
}

// Whether the window manager lets the user resize the frame: GTK gives it
// equal smallest and largest sizes while the frame is not resizable.
bool WindowManagerMayResize(wxTopLevelWindow* frame) {
  GdkWindow* window = gtk_widget_get_window(frame->GetHandle());
  XSizeHints hints{};
  long supplied = 0;
  if (!window || !XGetWMNormalHints(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &hints, &supplied))
    return true;
  return !((hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
           hints.min_height == hints.max_height);
}

TEST_F(ControlTray, TheHostingFramesToolbarAndResizeBorderAreChangedWithTheIconAndGiveBackOnClose) {
  const std::u16string untrusted = u"fedcba9876543210fedcba9876543210";
  q9::security::ServerWhiteList::setTrustedForSession(CStringW(u"127.0.0.1"), CStringW(kSession.c_str()),
                                                      CStringW(u"q9session"));
  struct {
    const char* name;
    bool trusted;
    bool keepResizable;  // zr_TRAY_WINDOW_RESIZABLE
    std::vector<int> toolBarWithIcon, toolBarAfterClose;
    bool resizableWithIcon;
  } cases[] = {
      {"trusted", true, false, {0}, {0, 0}, false},
      // The toolbar comes back although the border was never touched.
      {"trusted, kept resizable", true, true, {0}, {0, 0}, true},
      {"untrusted", false, false, {}, {}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLog log;
    ASSERT_NO_FATAL_FAILURE(MakeControl());
    auto* frame = static_cast<q9::NAContainer::CHostFrameBrowser*>(browser_.get());
    ASSERT_NO_FATAL_FAILURE(
        StartControl(c.trusted ? kSession : untrusted, u"workaround-hash-" + std::u16string(1, u'0' + n++),
                     c.keepResizable));
    ASSERT_EQ(control_->Trusted(), c.trusted);
    EXPECT_EQ(frame->ToolBarWrites(), c.toolBarWithIcon);
    VARIANT_BOOL resizable = VARIANT_FALSE;
    ASSERT_EQ(browser_->get_Resizable(&resizable), S_OK);
    EXPECT_EQ(resizable != VARIANT_FALSE, c.resizableWithIcon);
    EXPECT_EQ(frame_->HasFlag(wxRESIZE_BORDER), c.resizableWithIcon);
    EXPECT_TRUE(q9test::WxPumpUntil([&] { return WindowManagerMayResize(frame_) == c.resizableWithIcon; }));
    EXPECT_EQ(control_->WorkaroundsApplied(), c.trusted && !c.keepResizable);

    // Terminate Connections with nothing queued: the control closes and gives the frame back.
    ASSERT_NO_FATAL_FAILURE(PageTakesTheParameters());
    ASSERT_EQ(control_->OnHostClose(), S_OK);
    ASSERT_FALSE(control_->HasTrayIcon());
    EXPECT_EQ(frame->ToolBarWrites(), c.toolBarAfterClose);
    ASSERT_EQ(browser_->get_Resizable(&resizable), S_OK);
    EXPECT_NE(resizable, VARIANT_FALSE);
    EXPECT_TRUE(frame_->HasFlag(wxRESIZE_BORDER));
    EXPECT_TRUE(q9test::WxPumpUntil([&] { return WindowManagerMayResize(frame_); }));
    EXPECT_FALSE(control_->WorkaroundsApplied());
    EXPECT_FALSE(control_->ToolBarHidden());
    EXPECT_EQ(log.Count("CZRKelphost::EnableIEWorkArounds, Not a trusted site, do nothing"), c.trusted ? 0 : 2)
        << log.Text();
    // A second close finds nothing left to give back.
    EXPECT_FALSE(control_->EnableIEWorkArounds(false));
    control_->SetClientSite(nullptr);
    control_->InPlaceDeactivate();
  }
}

// In the access host the tray shows the program's own small icon: the
// desktop's icon of an executable file at the small icon size.
TEST_F(ControlTray, TheProgramsIconIsTheDesktopsSmallIconOfAnExecutable) {
  const wxBitmap icon = KelphostProgramIconBitmap();
  ASSERT_TRUE(icon.IsOk());
  const int side = wxSystemSettings::GetMetric(wxSYS_SMALLICON_X);
  EXPECT_EQ(icon.GetWidth(), side > 0 ? side : 16);
  EXPECT_EQ(icon.GetHeight(), icon.GetWidth());
  // Not one flat colour.
  const wxImage picture = icon.ConvertToImage();
  std::set<unsigned long> colours;
  for (int y = 0; y < picture.GetHeight(); ++y)
    for (int x = 0; x < picture.GetWidth(); ++x)
      colours.insert((picture.GetRed(x, y) << 16) | (picture.GetGreen(x, y) << 8) | picture.GetBlue(x, y));
  EXPECT_GT(colours.size(), 3u);
}

// Where the text's dark pixels lie inside the frame's line.
struct Ink {
  int left = 1 << 20, right = -1, top = 1 << 20, bottom = -1;
  bool Any() const { return right >= 0; }
};
Ink InkOf(const wxImage& picture) {
  Ink ink;
  for (int y = 2; y < picture.GetHeight() - 2; ++y)
    for (int x = 2; x < picture.GetWidth() - 2; ++x)
      if (picture.GetRed(x, y) < 100 && picture.GetGreen(x, y) < 100 && picture.GetBlue(x, y) < 100) {
        ink.left = std::min(ink.left, x);
        ink.right = std::max(ink.right, x);
        ink.top = std::min(ink.top, y);
        ink.bottom = std::max(ink.bottom, y);
      }
  return ink;
}

TEST_F(ControlTray, TheControlWindowDrawsItsFrameAndStatusText) {
  ASSERT_NO_FATAL_FAILURE(MakeControl());
  CZRKelphost* control = control_;
  CComPtr<IOleClientSite> site = site_;
  // No parameters: no browser container covers the window.
  RECT r{20, 30, 420, 230};
  ASSERT_EQ(control->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site, 0, handle_, &r), S_OK);
  wxWindow* panel = q9web::BoundWindow(control->ControlWindow());
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->GetRect(), wxRect(20, 30, 400, 200));
  EXPECT_EQ(panel->GetBackgroundStyle(), wxBG_STYLE_PAINT);

  // What the window paints, as its paint handler draws it.
  auto drawn = [&](wxImage& picture) {
    wxBitmap bitmap(400, 200, 24);
    {
      wxMemoryDC dc(bitmap);
      dc.SetBackground(*wxRED_BRUSH);
      dc.Clear();
      control->OnDraw(dc, wxRect(panel->GetClientSize()));
    }
    picture = bitmap.ConvertToImage();
    // The frame's line in black on every side, white inside it.
    for (auto [x, y] : {std::pair{0, 0}, {399, 0}, {0, 199}, {399, 199}, {200, 0}, {0, 100}, {399, 100}, {200, 199}})
      if (picture.GetRed(x, y) > 60 || picture.GetGreen(x, y) > 60) return false;
    for (auto [x, y] : {std::pair{1, 1}, {398, 198}, {5, 100}, {394, 100}})
      if (picture.GetRed(x, y) < 200 || picture.GetBlue(x, y) < 200) return false;
    return InkOf(picture).Any();
  };
  wxImage first;
  ASSERT_TRUE(drawn(first));
  EXPECT_EQ(Narrow(CStringW(control->StatusText())), CZRKelphost::LoadText(CZRKelphost::IDS_INITIALIZING));
  // Centred, standing on the middle line.
  const Ink a = InkOf(first);
  EXPECT_NEAR((a.left + a.right) / 2.0, 200, 3);
  EXPECT_LE(a.top, 100);
  EXPECT_GE(a.bottom, 95);
  EXPECT_LE(a.bottom, 106);

  // A failure's text replaces it.
  control->Failed(CComBSTR(u"The gateway is not answering right now"), 0, FALSE);
  wxImage second;
  ASSERT_TRUE(drawn(second));
  EXPECT_GT(InkOf(second).right - InkOf(second).left, a.right - a.left + 40);
  const Ink b = InkOf(second);
  EXPECT_NEAR((b.left + b.right) / 2.0, 200, 3);
  EXPECT_LE(b.bottom, 106);

  control->SetClientSite(nullptr);
  control->InPlaceDeactivate();
}

}  // namespace
