// The control in a browser frame on a private X server with openbox and a
// tray host (trayer): its tray icon, the notification's state, Minimize and
// Restore of the frame, and Terminate Connections from the tray menu.
#include <gtest/gtest.h>

#include <algorithm>
#include <signal.h>
#include <stdlib.h>
#include <wx/frame.h>
#include <wx/wx.h>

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
    frame_->Show();
    handle_ = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
    q9web::BindWindow(handle_, frame_);
  }
  void TearDown() override {
    if (frame_) frame_->Destroy();
    q9test::WxPumpUntil([] { return false; }, 100);
    if (trayer_.Running()) {
      trayer_.Signal(SIGTERM);
      trayer_.Wait(std::chrono::seconds(5));
    }
  }
  q9test::TempDir dir_;
  q9proc::Process trayer_;
  wxFrame* frame_ = nullptr;
  HWND handle_ = nullptr;
};

TEST_F(ControlTray, TheIconItsStatesAndTheTrayCommands) {
  q9::security::ServerWhiteList::setTrustedForSession(CStringW(u"127.0.0.1"), CStringW(kSession.c_str()),
                                                      CStringW(u"q9session"));
  CComPtr<IUnknown> unknown;
  ASSERT_EQ(CreateKelphostControl(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  CComPtr<IZRKelphost> itf;
  unknown->QueryInterface(IID_IZRKelphost, reinterpret_cast<void**>(&itf));
  CZRKelphost* control = static_cast<CZRKelphost*>(itf.get());
  CComPtr<IOleClientSite> site;
  ASSERT_EQ(CreateHostingSite(kPage.c_str(), &site), S_OK);
  control->SetClientSite(site);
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
  EXPECT_EQ(control->TrayState(), 1u);

  EXPECT_EQ(control->ShowNotification(0, CComBSTR(u"gw.example.test")), S_OK);
  EXPECT_EQ(control->TrayState(), 3u);

  // The tray menu's first item hides the frame to the tray, then brings it back.
  PostMessage(control->ControlWindow(), 0x0111, ID_KELPHOST_RESTORE, 0);
  ASSERT_TRUE(q9test::WxPumpUntil([&] { return control->UiHidden() && !frame_->IsShown(); }));
  q9test::WxPumpUntil([] { return false; }, 150);
  PostMessage(control->ControlWindow(), 0x0111, ID_KELPHOST_RESTORE, 0);
  ASSERT_TRUE(q9test::WxPumpUntil([&] { return !control->UiHidden() && frame_->IsShown(); }));

  // Terminate Connections once the page took its parameters: the page is told
  // to close, the icon and the listener go.
  q9com::Object<PageScript>* page = nullptr;
  q9com::Object<PageScript>::CreateInstance(&page);
  CComPtr<IDispatch> script(page);
  control->SetPageScript(script);
  control->SetStateBits(CZRKelphost::PageReady | CZRKelphost::HostInstalled | CZRKelphost::PageInitialized, 0);
  PostMessage(control->ControlWindow(), CZRKelphost::WM_USER_INIT_PAGE, 0, 0);
  ASSERT_TRUE(q9test::WxPumpUntil([&] { return control->PendingCount() == 0; }));
  q9test::WxPumpUntil([] { return false; }, 150);
  PostMessage(control->ControlWindow(), 0x0111, ID_KELPHOST_TERMINATE, 0);
  ASSERT_TRUE(q9test::WxPumpUntil([&] { return std::count(s->events.begin(), s->events.end(), "1:") == 1; }));
  EXPECT_FALSE(control->HasTrayIcon());
  EXPECT_FALSE(control->Listening());

  point->Unadvise(cookie);
  control->SetClientSite(nullptr);
  control->InPlaceDeactivate();
}

}  // namespace
