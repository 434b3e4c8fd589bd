// The details window over a real session: the API library's session object
// against the simulated gateway, the network-access control's stand-in
// connected with its tunnel details, the main window and the details window
// as real windows (Xvfb with openbox). Screenshots of the pages are kept
// beside the test program.
#include <gtest/gtest.h>
#include <wx/radiobut.h>
#include <wx/wx.h>

#include <filesystem>
#include <fstream>

#include "DetailsSheet.h"
#include "SessionClock.h"
#include "ViewLogs.h"
#include "WaitDlg.h"
#include "main_window_fixture.h"
#include "session_doc_fixture.h"
#include "wx_pump.h"

namespace {

using q9test::WxPumpUntil;

// The favourite's tunnel as the stand-in reports it: one tunnel whose details
// carry what the gateway negotiated.
constexpr const char* kTunnelDetails =
    "X-VPN-client-IP_0=10.9.0.2&X-VPN-client-IPv6_0=fd00:9::2&TunnelTransportProto_0=TCP&TunnelPort_0=443"
    "&TunnelTransportSecurityProto_0=TLSv1.3&TunnelTransportSecurityProtoInt_0=256"
    "&TunnelTransportSecurityExchAlgo_0=ECDHE&TunnelTransportSecurityExchStrengthInt_0=253"
    "&TunnelTransportSecurityCipherAlgo_0=AES-GCM&TunnelTransportSecurityCipherStrengthInt_0=256"
    "&TunnelTransportSecurityHashAlgo_0=unknown&TunnelTransportSecurityHashStrengthInt_0=384"
    "&NegotiateGZIPCompression_0=Enabled&ProxyConnection_0=Enabled&TunnelHost_0=proxy.example.test";

// A DWORD of the settings, or -1 when it cannot be read.
long long ReadDword(HKEY root, const char* key, const char* name) {
  DWORD v = 0, size = sizeof v;
  return RegGetValueA(root, key, name, RRF_RT_REG_DWORD, nullptr, &v, &size) == ERROR_SUCCESS ? v : -1;
}

class DetailsOverASession : public SessionDocTest {
 protected:
  void SetUp() override {
    SessionDocTest::SetUp();
    // The main window publishes itself in a runtime folder of the test's own.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    savedRuntime_ = runtime ? runtime : "";
    hadRuntime_ = runtime != nullptr;
    setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    frame_ = new q9uitest::TestFrame(&destroyed_);
    frame_->Attach(doc_.get(), &profile_);
    frame_->SetPosition(wxPoint(10, 10));
    frame_->Show();
    WxPumpUntil([&] { return frame_->IsShownOnScreen(); });
  }
  void TearDown() override {
    if (doc_) doc_->SaveModified();
    if (!destroyed_) {
      frame_->DestroyMainWindow();
      WxPumpUntil([&] { return destroyed_; });
    }
    SessionDocTest::TearDown();
    if (hadRuntime_) setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
  }
  wxString Value(int id) {
    CDetailsPropertySheet* sheet = frame_->DetailsSheet();
    wxWindow* w = sheet && sheet->Window() ? sheet->Window()->FindWindow(DetailsWindowId(id)) : nullptr;
    return w ? static_cast<wxStaticText*>(w)->GetLabelText() : wxString("<none>");
  }
  void Screenshot(wxWindow* w, const std::string& name) {
    w->Update();
    WxPumpUntil([] { return false; }, 300);
    const wxImage picture = q9uitest::Capture(w);
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
    std::filesystem::create_directories(Q9_TEST_SCREENSHOT_DIR);
    picture.SaveFile(wxString::FromUTF8(std::string(Q9_TEST_SCREENSHOT_DIR "/") + name + ".png"), wxBITMAP_TYPE_PNG);
  }

  bool destroyed_ = false;
  q9uitest::TestFrame* frame_ = nullptr;
  std::string savedRuntime_;
  bool hadRuntime_ = false;
};

TEST_F(DetailsOverASession, ShowsTheSessionItsTunnelAndTheTraffic) {
  ASSERT_EQ(q9com::RegisterServer(Q9_NETACCESS_STANDIN), S_OK);
  ASSERT_EQ(api_->put_UpdateFlags(2), S_OK);
  HWND owner = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
  CComPtr<IZadEzorirEx2> ex2;
  ASSERT_EQ(api_.QueryInterface(&ex2), S_OK);
  ex2->SetWindow(owner);
  gw_->configure(std::string(R"({"gateway": {"older": true, "favorites": {"VPN": [
      {"name": "Corporate network", "params": "Z=0,1&autolaunch=YES",
       "attributes": {"type": "VPN", "id": "/Common/corp_na", "name": "Corporate network",
                      "CLSID": "{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}",
                      "codebase": "_value_of_root_url_/public/download/access.cab"},
       "parameters": {"zr_name": "Corporate network", "zr_CLSID_ZRHOST": "{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}",
                      "zr_CODEBASE_ZRHOST": "_value_of_root_url_/public/download/access.cab#version=1,0,0,1",
                      "session_id": "_value_of_sessionid_",
                      "standin_events": "OnStateChanged:Connecting;OnConnected;OnStateChanged:Connected;OnData:#2000000:#500000:#3000:#1500;OnData2:VPN:Corporate network:#2000000:#500000:#3000:#1500",
                      "standin_tunnels": "gw.example.test,443,127.0.0.1,10443,)") +
                 kTunnelDetails + R"("}}]}}})");
  CaptureLog log;
  LogOn();
  ASSERT_TRUE(Established()) << Dump(log);
  ASSERT_TRUE(WxPumpUntil([&] { return !doc_->m_favorites.empty() && doc_->m_favorites[0].m_iState == FAV_CONNECTED; },
                          30000))
      << Dump(log);
  // Its traffic, as the network-access group and as the session's total.
  ASSERT_TRUE(WxPumpUntil([&] { return doc_->m_session.m_vpn.received != 0 && doc_->m_session.m_session.received != 0; },
                          10000))
      << Dump(log);

  // The main window's View Details.
  wxWindow* button = frame_->FindWindow(IDC_VIEW_DETAILS);
  ASSERT_NE(button, nullptr);
  wxCommandEvent click(wxEVT_BUTTON, IDC_VIEW_DETAILS);
  click.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(click);
  CDetailsPropertySheet* sheet = frame_->DetailsSheet();
  ASSERT_TRUE(sheet && sheet->Window());
  WxPumpUntil([&] { return sheet->Window()->IsShownOnScreen(); });
  EXPECT_EQ(Value(IDC_DETAILS_STATUS), "Connected");
  EXPECT_EQ(Value(IDC_DETAILS_SERVER), "gw.example.test (Corp & Co)");
  EXPECT_EQ(doc_->m_session.m_strId.GetLength(), 32);
  EXPECT_EQ(Value(IDC_DETAILS_SESSION_ID), doc_->m_session.m_strId.GetString());
  struct Row {
    int id;
    const char* text;
  } rows[] = {{IDC_DETAILS_IPV4, "10.9.0.2"},
              {IDC_DETAILS_IPV6, "fd00:9::2"},
              {IDC_DETAILS_PROTOCOL_PORT, "TCP/443"},
              {IDC_DETAILS_PROTOCOL_VERSION, "TLSv1.3 (256-bit)"},
              {IDC_DETAILS_KEY_EXCHANGE, "ECDHE (253-bit)"},
              {IDC_DETAILS_CIPHER, "AES-GCM (256-bit)"},
              {IDC_DETAILS_HASH, "unknown"},
              {IDC_DETAILS_COMPRESSION, "GZIP"},
              {IDC_DETAILS_PROXY, "proxy.example.test/443"}};
  for (const Row& r : rows) EXPECT_EQ(Value(r.id), r.text) << r.id;
  Screenshot(sheet->Window(), "session_details");

  // The logging radio writes the four places.
  struct Level {
    int button;
    long long level, legacy;
  } levels[] = {{IDC_STANDARD_LOGGING, 31, 1}, {IDC_EXTENDED_LOGGING, 63, 2}};
  for (const Level& l : levels) {
    auto* radio = static_cast<wxRadioButton*>(sheet->Window()->FindWindow(l.button));
    radio->SetValue(true);
    wxCommandEvent e(wxEVT_RADIOBUTTON, l.button);
    e.SetEventObject(radio);
    e.SetInt(1);
    radio->GetEventHandler()->ProcessEvent(e);
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\Component Installer", "LogLevel"), l.level);
    EXPECT_EQ(ReadDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess\\Logging", "LogLevel"),
              l.level);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, "SOFTWARE\\Halbrook\\RemoteAccess\\Logging", "LogLevel"),
              l.level);
    EXPECT_EQ(ReadDword(HKEY_CURRENT_USER, "SOFTWARE\\Halbrook\\Tarnwick", "DebugLevel"), l.legacy);
  }

  // The statistics: the network-access counters the stand-in reported.
  frame_->OnBnClickedDetails(CDetailsPropertySheet::TAB_STATISTICS);
  const TrafficCounters vpn = doc_->m_session.m_vpn;
  EXPECT_EQ(Value(2370), FormatByteSize(vpn.received).GetString());
  EXPECT_EQ(Value(2373), FormatCompressionRatio(vpn.received, vpn.compressedReceived).GetString());
  EXPECT_EQ(Value(2362), FormatByteSize(vpn.sent).GetString());
  EXPECT_EQ(Value(2367), FormatCompressionRatio(vpn.sent, vpn.compressedSent).GetString());
  EXPECT_EQ(Value(2370), "2.0 MB");
  EXPECT_EQ(Value(2373), "75 %");
  EXPECT_EQ(Value(2368), FormatByteSize(doc_->m_session.m_session.received).GetString());
  EXPECT_EQ(Value(2360), FormatByteSize(doc_->m_session.m_session.sent).GetString());
  Screenshot(sheet->Window(), "session_statistics");

  // View Logs: the log view with the shared log checked.
  std::ofstream(dir_.path() + "/logterminal.txt", std::ios::app)
      << "1, 2026-12-18 07:00:00.000, 100, 200, q9qnclientW, x.cpp, 1, F, a line\n";
  frame_->OnBnClickedDetails(CDetailsPropertySheet::TAB_DETAILS);
  std::string checked;
  std::function<void()> look = [&] {
    CViewLogs* view = nullptr;
    for (wxWindow* w : wxTopLevelWindows)
      if (auto* v = dynamic_cast<CViewLogs*>(w)) view = v;
    if (!view || view->IsLoading()) {
      wxTheApp->CallAfter(look);
      return;
    }
    checked = view->Combo(IDC_LOGFILE)->CheckedText();
    Screenshot(view, "session_view_logs");
    view->EndModal(wxID_CANCEL);
  };
  wxTheApp->CallAfter(look);
  sheet->Details().OnShowLog();
  EXPECT_NE(checked.find("logterminal.txt"), std::string::npos) << checked;
  sheet->DestroyWindow();
  DestroyWindow(owner);
}

using MainWindowOverASession = DetailsOverASession;

// The main window going while a session is open: the session is closed under
// the wait box, which stays over the window until the gateway has answered.
TEST_F(MainWindowOverASession, ItsCloseClosesTheSessionUnderTheWaitBox) {
  host_.waitBox = [this](const int* state) { RunWaitBox(state, frame_, std::chrono::seconds(60)); };
  CaptureLog log;
  LogOn();
  ASSERT_TRUE(Established()) << Dump(log);
  // The gateway holds its answer to the close until the box has been seen.
  gw_->configure(R"({"routes": {
      "GET /vdesk/hangup.php3": [{"hold": "close", "headers": {"Content-Type": "text/xml"},
                                  "body": "<hangup><result>ok</result></hangup>\n"}],
      "GET /my.logout.php3": [{"hold": "close", "body": "<html><body>Logged out</body></html>"}]}})");
  const wxRect main = frame_->GetScreenRect();
  bool seen = false;
  int stateSeen = -1;
  wxRect box;
  wxTimer look;
  look.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    // The program's loop runs the message layer's queue through its wake
    // hook; this process has none, so the box's loop is helped here.
    q9msg::WaitDispatching(0, nullptr, 0);
    if (seen) return;
    for (wxWindow* w : wxTopLevelWindows) {
      if (w->GetId() != IDD_WAIT_DLG || !w->IsShownOnScreen()) continue;
      seen = true;
      stateSeen = doc_->State();
      box = w->GetScreenRect();
      Screenshot(w, "wait_box");
      gw_->release("close");
      return;
    }
  });
  look.Start(20);
  frame_->DestroyMainWindow();
  look.Stop();
  EXPECT_TRUE(seen);
  EXPECT_EQ(stateSeen, SESSION_CLOSING);
  // Left of the window's centre and below it, as the box places itself (the
  // window manager's frame may shift it a little).
  EXPECT_NEAR(box.x, main.x + main.width / 2 - 180, 30) << box.x << " in " << main.x << "+" << main.width;
  EXPECT_NEAR(box.y, main.y + main.height / 2 + 7, 40) << box.y << " in " << main.y << "+" << main.height;
  EXPECT_EQ(doc_->State(), SESSION_LOGGED_OUT) << Dump(log);
  EXPECT_FALSE(doc_->m_bModified);
  EXPECT_EQ(doc_->GetConnectionMgr(), nullptr);
  EXPECT_EQ(log.Count("Closing session with hangup code: 0, UNKNOWN ERROR CODE"), 1) << Dump(log);
  EXPECT_FALSE(log.Contains("Timed out while waiting for session to close"));
  ASSERT_TRUE(WxPumpUntil([&] { return destroyed_; }));
}

}  // namespace
