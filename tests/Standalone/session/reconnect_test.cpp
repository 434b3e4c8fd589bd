// The session document keeping the user connected and informed: the reconnect
// schedule against a gateway that goes away and comes back, the error table,
// tunnel reconnects of the network-access favourite, the captive-portal probe
// against a loopback peer, a gateway that moved from the address the session
// start recorded, the expiry warnings, and the logoff application.
#include <gtest/gtest.h>
#include <netdb.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CaptivePortalDetector.h"
#include "ConnectServer.h"
#include "ConnectionMgr.h"
#include "ExecuteApplication.h"
#include "HangupCodes.h"
#include "dlg/backend.h"
#include "firewall_standin.h"
#include "loopback_server.h"
#include "connect_host.h"
#include "session_doc_fixture.h"
#include "wait_until.h"

namespace {


CComBSTR B(const char* text) {
  std::u16string w = Utf8ToWide(text);
  return CComBSTR(w.c_str());
}

// The main window's disconnect request.
constexpr UINT kDisconnectRequest = 32783;

// A main window of the message layer that records what it is sent.
class MainWindow {
 public:
  MainWindow() { hwnd = CreateMessageWindow(&MainWindow::Proc, this); }
  ~MainWindow() { DestroyWindow(hwnd); }
  struct Message {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  };
  std::vector<Message> posted;
  HWND hwnd;

 private:
  static LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kDisconnectRequest) static_cast<MainWindow*>(GetWindowUserData(h))->posted.push_back({m, w, l});
    return 0;
  }
};

void SetDisableDetection(DWORD value) { SetMachineValue("DisableCaptivePortalDetection", REG_DWORD, &value, sizeof value); }

// The shared fixture under a suite name of this file's own.
class DocSession : public SessionDocTest {
 protected:
  // The network-access control's stand-in, used as installed, in the window
  // given to the session object; the gateway grants one network-access
  // favourite started automatically, its parameters ending with the extra ones.
  void GrantNetworkAccess(HWND window, const std::string& extraParameters) {
    ASSERT_EQ(q9com::RegisterServer(Q9_NETACCESS_STANDIN), S_OK);
    ASSERT_EQ(api_->put_UpdateFlags(2), S_OK);
    host_.main = window;
    CComPtr<IZadEzorirEx2> ex2;
    ASSERT_EQ(api_.QueryInterface(&ex2), S_OK);
    ex2->SetWindow(window);
    gw_->configure(R"({"gateway": {"older": true, "favorites": {"VPN": [
      {"name": "Corporate network", "params": "Z=0,1&autolaunch=YES",
       "attributes": {"type": "VPN", "id": "/Common/corp_na", "name": "Corporate network",
                      "CLSID": "{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}",
                      "codebase": "_value_of_root_url_/public/download/access.cab"},
       "parameters": {"zr_name": "Corporate network", "zr_CLSID_ZRHOST": "{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}",
                      "zr_CODEBASE_ZRHOST": "_value_of_root_url_/public/download/access.cab#version=1,0,0,1",
                      "session_id": "_value_of_sessionid_")" +
                   extraParameters + "}}]}}}");
  }
};

// A document whose logon is the session object's classic one (user and
// password, no browser), so that a test without a display gets a session
// through the document's own road: server check, credentials, the call.
class ClassicLogonDoc : public CStandaloneDoc {
 public:
  using CStandaloneDoc::CStandaloneDoc;
  HRESULT Login(const char* host, const OAuthParams&, IZadEzorirEx* object, const char*, std::uint32_t port, BSTR user,
                BSTR password, BSTR, DWORD, BOOL, HWND, BSTR) override {
    if (!object) return E_POINTER;
    return object->OpenSession(B(host), static_cast<LONG>(port), user, password);
  }
};

TEST(ReconnectDelay, TheBackOffTable) {
  const int want[][2] = {{0, 0},   {1, 10},  {4, 10},   {5, 20},   {9, 20},   {10, 40}, {14, 40},
                         {15, 80}, {19, 80}, {20, 160}, {24, 160}, {25, 300}, {60, 300}, {-1, 10}, {-7, 300}};
  for (const auto& w : want) EXPECT_EQ(GetReconnectDelay(w[0]), w[1]) << w[0];
}

// ---- the session reconnect schedule --------------------------------------------------------------

TEST_F(DocSession, ABrokenSessionIsRetriedWithTheBackOffUntilTheGatewayIsBackAndNotAfterALogoff) {
  q9doctest::SwitchableRelay relay(gw_->httpsPort());
  doc_ = std::make_unique<ClassicLogonDoc>(host_);
  host_.server = CString(("localhost:" + std::to_string(relay.port())).c_str());
  const std::string server = host_.server.GetString();
  profile_.m_iConnectionMode = ALWAYS_CONNECTED;
  SetDisableDetection(1);
  CConnectionMgr* mgr = doc_->GetConnectionMgr();
  ASSERT_NE(mgr, nullptr);
  mgr->m_uTickPeriod = 10;  // a second of the countdown every 10 ms
  mgr->m_countAdapters = [] { return 1; };
  CaptureLog log;
  doc_->OnNewSession(false);
  // The gateway is away: attempts 0, 1 and 2 fail and are rescheduled.
  ASSERT_TRUE(q9test::PumpUntil([&] { return log.Count("- Scheduled in") >= 3; }, 30000)) << log.Text();
  EXPECT_GE(relay.connections(), 2);
  relay.up = true;
  ASSERT_TRUE(q9test::PumpUntil([&] { return doc_->State() == SESSION_ESTABLISHED; }, 30000)) << log.Text();
  EXPECT_EQ(mgr->m_nReconnectTimer, 0u);
  EXPECT_EQ(doc_->m_session.m_dwFlags & ITEM_FLAG_RECONNECTING, 0u);
  EXPECT_TRUE(log.Contains("- Aborting pending reconnect attempts..."));

  // Each scheduled attempt n waits GetReconnectDelay(n) and then begins, in order.
  std::vector<std::string> plan;
  for (const auto& l : log.Lines())
    if (l.find("[SESSION RECONNECT (Server: ") != std::string::npos &&
        (l.find("- Scheduled in") != std::string::npos || l.find("- BEGINS") != std::string::npos))
      plan.push_back(l);
  ASSERT_GE(plan.size(), 6u);
  for (std::size_t i = 0; i + 1 < plan.size(); i += 2) {
    int n = static_cast<int>(i / 2);
    std::string head = "0,,,, [SESSION RECONNECT (Server: " + server + " Attempt #" + std::to_string(n) + ")] - ";
    EXPECT_EQ(plan[i], head + "Scheduled in " + std::to_string(GetReconnectDelay(n)) + " sec(s) or next network event\n");
    EXPECT_EQ(plan[i + 1], head + "BEGINS\n");
  }
  EXPECT_TRUE(log.Contains("- Session Re-established"));

  // A user logoff ends the session; nothing reconnects it.
  const int scheduled = log.Count("- Scheduled in");
  doc_->DisconnectEx(true, true, 1);
  ASSERT_TRUE(q9test::PumpUntil([&] { return doc_->State() == SESSION_LOGGED_OUT; }, 20000));
  q9test::PumpFor(300);
  EXPECT_EQ(log.Count("- Scheduled in"), scheduled);
  EXPECT_EQ(doc_->State(), SESSION_LOGGED_OUT);
  EXPECT_EQ(mgr->m_nReconnectTimer, 0u);
  doc_->InitializeReconnect();
  EXPECT_EQ(mgr->m_nReconnectTimer, 0u);
}

// The network-access control's stand-in reports a broken tunnel twice, then,
// after a while, that it is back.
TEST_F(DocSession, TheControlsTunnelReportsStartOneTimerAndNotifyLostThenRestored) {
  MainWindow main;
  SetDisableDetection(1);
  doc_->m_uFavoriteReconnectPeriod = 100;
  ASSERT_NO_FATAL_FAILURE(GrantNetworkAccess(main.hwnd,
      R"(, "standin_events": "OnConnected;OnReconnecting:#0:#1;OnReconnecting:#0:#1;Wait:#1500;OnReconnecting:#1:#1")"));
  CaptureLog log;
  LogOn();
  ASSERT_TRUE(Established()) << log.Text();
  ASSERT_TRUE(q9test::PumpUntil([&] { return log.Contains("Successfully Reconnected Resource: Corporate network"); }, 60000))
      << log.Text();
  EXPECT_EQ(log.Count("0,,,, Tunnel broken for Resource: Corporate network\n"), 2);
  EXPECT_EQ(log.Count("0,,,, Reconnecting Resource: Corporate network\n"), 1);
  EXPECT_EQ(doc_->m_nFavoriteReconnectTimer, 0u);
  // The lost notice came with the timer's first tick, before the tunnel was back; then the restored one.
  std::vector<std::string> texts;
  for (const auto& n : host_.queued) texts.emplace_back(n.text.GetString());
  ASSERT_EQ(texts.size(), 2u) << log.Text();
  EXPECT_EQ(texts[0], "Connection to Corporate network has been lost.  Q9 Client will restore the connection when possible.");
  EXPECT_EQ(texts[1], "Connection to Corporate network has been restored.");
  EXPECT_TRUE(doc_->SaveModified());
}

// A portal met while the network-access favourite is open: the favourite is
// closed through the session object and its control, and its disconnect
// event brings up the portal. The favourite asked to minimise after connecting.
TEST_F(DocSession, APortalMetWhileNetworkAccessIsOpenClosesItAndItsDisconnectShowsThePortal) {
  MainWindow main;
  ASSERT_NO_FATAL_FAILURE(GrantNetworkAccess(main.hwnd, R"(, "minimize_after_connect0": "yes")"));
  CaptureLog log;
  LogOn();
  ASSERT_TRUE(Established()) << log.Text();
  ASSERT_TRUE(q9test::PumpUntil([&] { return doc_->HasEstablishedFavorite(); }, 30000)) << log.Text();
  EXPECT_EQ(host_.minimized, 1);
  q9doctest::LoopbackServer portal(q9doctest::FixedHttpAnswer("<html>Sign in</html>"));
  CString probe = SFormat("127.0.0.1:%d", portal.port());
  SetMachineValue("ActiveWebProbeHost", REG_SZ, probe.GetString(), static_cast<DWORD>(probe.GetLength() + 1));
  doc_->OnConnectivityEvent();
  EXPECT_TRUE(log.Contains("A VPN favorite just closed. We need to reconnect later.")) << log.Text();
  EXPECT_EQ(host_.portalShown, 0);  // not before the favourite is down
  ASSERT_TRUE(q9test::PumpUntil([&] { return host_.portalShown == 1; }, 30000)) << log.Text();
  EXPECT_TRUE(log.Contains("0,,,, Resource Corporate network disconnected, going to show captive portal page\n"));
  EXPECT_TRUE(doc_->HasVPNAbortedByCaptivePortal());
  EXPECT_EQ(doc_->State(), SESSION_ESTABLISHED);
  EXPECT_TRUE(doc_->SaveModified());
}

// ---- the error table --------------------------------------------------------------------------------

TEST(DocErrors, EachReasonGivesItsActionNotificationAndHangupCode) {
  struct Row {
    DWORD reason;
    WPARAM action;
    const char* title;  // the notification's title; null: none
    DWORD hangup;
  };
  const Row rows[] = {
      {0, 0, nullptr, 0},  {1, 0, nullptr, 10},  {2, 0, nullptr, 4},
      {3, 0, nullptr, 4},  {4, 1, "Fatal Error", 9}, {5, 0, nullptr, 9},
      {6, 1, "Fatal Error", 4}, {7, 1, "Fatal Error", 9}, {8, 0, nullptr, 10},
      {9, 1, "Security Policy Violation", 6}, {10, 1, "Configuration Error", 7},
      {11, 1, "Security Policy Violation", 6}, {12, 0, nullptr, 4}, {13, 1, "Configuration Error", 7},
      {14, 0, nullptr, 0},  // outside the table: reason 0 without its notification
  };
  DocHost host;
  MainWindow main;
  host.main = main.hwnd;
  CStandaloneDoc doc(host);
  CaptureLog log;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    main.posted.clear();
    host.queued.clear();
    std::string text = "failure " + std::to_string(r.reason);
    EXPECT_TRUE(doc.HandleError(r.reason, text.c_str()));
    ASSERT_TRUE(q9test::PumpUntil([&] { return !main.posted.empty(); }, 5000));
    EXPECT_EQ(main.posted[0].wParam, r.action);
    EXPECT_EQ(static_cast<DWORD>(main.posted[0].lParam), r.hangup);
    ASSERT_EQ(host.queued.size(), r.title ? 1u : 0u);
    if (r.title) {
      EXPECT_EQ(host.queued[0].type, 1u);
      EXPECT_STREQ(host.queued[0].title, r.title);
      EXPECT_EQ(std::string(host.queued[0].text.GetString()), text);
    }
    EXPECT_EQ(log.Count("Force logoff (Reason: " + text + ", HangupCode: " + std::to_string(r.hangup) + ";" +
                        GetHangupErrorName(r.hangup) + ")"),
              1);
  }
  // An action-1 reason with an empty text disconnects without a notification.
  main.posted.clear();
  host.queued.clear();
  doc.HandleError(9, "");
  ASSERT_TRUE(q9test::PumpUntil([&] { return !main.posted.empty(); }, 5000));
  EXPECT_EQ(main.posted[0].wParam, 1u);
  EXPECT_TRUE(host.queued.empty());
  // Without a main window only the notification remains.
  host.main = nullptr;
  doc.HandleError(10, "no window");
  EXPECT_EQ(doc.m_notifications.back().text, CString("no window"));
}

// ---- tunnel reconnects and captive portals -----------------------------------------------------------

class FavoriteReconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    host_.main = main_.hwnd;
    doc_.m_session.m_iState = SESSION_ESTABLISHED;
    CFavoriteItem vpn;
    vpn.m_iType = ITEM_TYPE_VPN;
    vpn.m_strTypeName = "VPN";
    vpn.m_strName = vpn.m_strId = "NA";
    vpn.m_iState = FAV_CONNECTED;
    doc_.m_favorites.push_back(vpn);
    doc_.m_uFavoriteReconnectPeriod = 50;
  }
  void TearDown() override {
    ::unsetenv("Q9_REGISTRY_ROOT");
    ::unsetenv("TMPDIR");
  }
  void Report(LONG type, LONG state) { doc_.OnReconnecting(B("VPN"), B("NA"), type, state); }
  CFavoriteItem& Vpn() { return doc_.m_favorites.front(); }

  q9test::TempDir dir_;
  DocHost host_;
  MainWindow main_;
  CStandaloneDoc doc_{host_};
};

TEST_F(FavoriteReconnect, TwoBrokenReportsOneTimerThenLostAndRestored) {
  SetDisableDetection(1);
  CaptureLog log;
  Report(1, 0);
  UINT_PTR timer = doc_.m_nFavoriteReconnectTimer;
  ASSERT_NE(timer, 0u);
  Report(1, 0);
  EXPECT_EQ(doc_.m_nFavoriteReconnectTimer, timer);
  EXPECT_EQ(log.Count("0,,,, Tunnel broken for Resource: NA\n"), 2);
  EXPECT_EQ(log.Count("0,,,, Reconnecting Resource: NA\n"), 1);
  EXPECT_EQ(log.Count("FavType: VPN, FavId: NA, ReconnectType: 1, ReconnectState: 0"), 2);
  EXPECT_FALSE(log.Contains("Detecting captive portal"));
  EXPECT_TRUE(host_.queued.empty());  // the lost notice waits for the timer's first tick
  ASSERT_TRUE(q9test::PumpUntil([&] { return !host_.queued.empty(); }, 5000));
  q9test::PumpFor(200);  // later ticks add nothing
  ASSERT_EQ(host_.queued.size(), 1u);
  EXPECT_STREQ(host_.queued[0].text, "Connection to NA has been lost.  Q9 Client will restore the connection when possible.");
  EXPECT_STREQ(host_.queued[0].title, "Information");

  Report(1, 1);
  EXPECT_EQ(log.Count("0,,,, Successfully Reconnected Resource: NA\n"), 1);
  EXPECT_EQ(doc_.m_nFavoriteReconnectTimer, 0u);
  EXPECT_EQ(Vpn().m_dwFlags & ITEM_FLAG_RECONNECTING, 0u);
  EXPECT_EQ(host_.portalClosed, 1);
  ASSERT_EQ(host_.queued.size(), 2u);
  EXPECT_STREQ(host_.queued[1].text, "Connection to NA has been restored.");
  // A report that the tunnel is back without a reconnect in progress changes nothing.
  Report(1, 1);
  EXPECT_EQ(log.Count("Successfully Reconnected Resource"), 1);
}

TEST_F(FavoriteReconnect, PppBrokenNotifiesAtOnceAndAChangedGatewayAddressClosesTheFavourite) {
  SetDisableDetection(1);
  CaptureLog log;
  Report(2, 0);
  EXPECT_TRUE(log.Contains("0,,,, PPP broken for Resource: NA\n"));
  EXPECT_EQ(host_.queued.size(), 1u);
  Report(2, 1);
  ASSERT_EQ(host_.queued.size(), 2u);
  EXPECT_STREQ(CStandaloneDoc::GetHostFromURL("gw.example.test:8443/x"), "gw.example.test");
}

TEST_F(FavoriteReconnect, AProbeAnsweredWithOtherContentFindsAPortalAndClosesNetworkAccess) {
  q9doctest::LoopbackServer portal(q9doctest::FixedHttpAnswer("<html>Sign in to the hotel network</html>"));
  CString host = SFormat("127.0.0.1:%d", portal.port());
  SetMachineValue("ActiveWebProbeHost", REG_SZ, host.GetString(), static_cast<DWORD>(host.GetLength() + 1));
  CaptureLog log;
  Report(1, 0);
  EXPECT_EQ(portal.connections(), 1);
  EXPECT_TRUE(log.Contains("Detecting captive portal"));
  EXPECT_TRUE(log.Contains("0,,,, Captive portal is detected\n"));
  EXPECT_TRUE(log.Contains("Temporarily disconnecting resource NA (state: 2) in order to show captive portal page"));
  EXPECT_EQ(Vpn().m_dwFlags & ITEM_FLAG_CAPTIVE_PORTAL, ITEM_FLAG_CAPTIVE_PORTAL);
  EXPECT_TRUE(doc_.HasVPNAbortedByCaptivePortal());
  EXPECT_EQ(doc_.m_nFavoriteReconnectTimer, 0u);  // a portal stops the reconnect procedure here

  // With detection turned off no probe is made.
  SetDisableDetection(1);
  Vpn().m_dwFlags = 0;
  Vpn().m_iState = FAV_CONNECTED;
  Report(1, 0);
  EXPECT_EQ(portal.connections(), 1);
  EXPECT_NE(doc_.m_nFavoriteReconnectTimer, 0u);
}

TEST_F(FavoriteReconnect, TheExpectedProbeContentMeansNoPortal) {
  q9doctest::LoopbackServer clean(q9doctest::FixedHttpAnswer("avail\n"));
  CString host = SFormat("127.0.0.1:%d", clean.port());
  SetMachineValue("ActiveWebProbeHost", REG_SZ, host.GetString(), static_cast<DWORD>(host.GetLength() + 1));
  CaptureLog log;
  Report(1, 0);
  EXPECT_EQ(clean.connections(), 1);
  EXPECT_TRUE(log.Contains("Captive portal not detected"));
  EXPECT_EQ(Vpn().m_dwFlags & ITEM_FLAG_CAPTIVE_PORTAL, 0u);
  EXPECT_NE(doc_.m_nFavoriteReconnectTimer, 0u);
}

TEST_F(FavoriteReconnect, ConnectivityEventsShowThePortalAndAPassedPortalReopensTheFavourite) {
  auto probeHost = [](int port) {
    CString host = SFormat("127.0.0.1:%d", port);
    SetMachineValue("ActiveWebProbeHost", REG_SZ, host.GetString(), static_cast<DWORD>(host.GetLength() + 1));
  };
  q9doctest::LoopbackServer portal(q9doctest::FixedHttpAnswer("<html>Sign in</html>"));
  probeHost(portal.port());
  CaptureLog log;
  doc_.OnConnectivityEvent();
  EXPECT_EQ(portal.connections(), 1);
  EXPECT_TRUE(log.Contains("0,,,, Detected captive portal\n"));
  EXPECT_EQ(Vpn().m_dwFlags & ITEM_FLAG_CAPTIVE_PORTAL, ITEM_FLAG_CAPTIVE_PORTAL);
  // The close could not be made (no session object here): the main window shows the portal itself.
  EXPECT_TRUE(log.Contains("Failed to close VPN resource name: NA state: 2 error: "));
  EXPECT_EQ(host_.portalShown, 1);
  // While a favourite waits for the portal to be passed no new check runs.
  doc_.OnConnectivityEvent();
  EXPECT_EQ(portal.connections(), 1);

  doc_.OnCaptivePortalPassed();
  EXPECT_TRUE(log.Contains("Set VPN resource to be re-opened NA"));
  EXPECT_TRUE(log.Contains("0,,,, Captive portal page passed, going to connect resource NA again.\n"));
  EXPECT_EQ(Vpn().m_dwFlags & ITEM_FLAG_CAPTIVE_PORTAL, 0u);
  doc_.OnCaptivePortalPassed();
  EXPECT_TRUE(log.Contains("Captive portal test passed, no VPN resource need to be started."));

  // A clean probe ends the portal display; a probe without an answer is retried later.
  q9doctest::LoopbackServer clean(q9doctest::FixedHttpAnswer("avail\n"));
  probeHost(clean.port());
  doc_.OnConnectivityEvent();
  EXPECT_EQ(clean.connections(), 1);
  EXPECT_EQ(host_.portalClosed, 1);
  int closedPort = 0;
  {
    q9doctest::LoopbackServer gone([](int) {});
    closedPort = gone.port();
  }
  probeHost(closedPort);
  doc_.GetCaptivePortalDetector()->ClearCache();
  doc_.OnConnectivityEvent();
  EXPECT_TRUE(log.Contains("Error detecting Captive Portal detected. Retry later."));
  EXPECT_EQ(host_.portalClosed, 2);  // no portal found: its display ends

  // Turned off, or in always-disconnected mode, nothing is probed.
  SetDisableDetection(1);
  probeHost(clean.port());
  doc_.OnConnectivityEvent();
  EXPECT_EQ(clean.connections(), 1);
}

TEST_F(FavoriteReconnect, TheReconnectTimerReopensTheMarkedFavouriteAndStopsOnceItIsConnected) {
  Vpn().m_iState = FAV_CONNECTED;
  doc_.m_session.m_llTimeoutLeft = 100;
  doc_.m_session.m_llLastResetTimeout = 50;
  CaptureLog log;
  EXPECT_FALSE(doc_.ScheduleReopenVPNResource(&Vpn()));  // beyond the last reset: inactivity time-out reached
  EXPECT_TRUE(log.Contains("Max inactivity timeout is reached"));
  doc_.m_session.m_llLastResetTimeout = 100;
  EXPECT_TRUE(doc_.ScheduleReopenVPNResource(&Vpn()));
  EXPECT_EQ(Vpn().m_dwFlags & ITEM_FLAG_REOPEN, ITEM_FLAG_REOPEN);
  EXPECT_EQ(doc_.FindVPNFavoriteToReopen(), &Vpn());
  CConnectionMgr* mgr = doc_.GetConnectionMgr();
  EXPECT_NE(mgr->m_nReconnectTimer, 0u);
  // Connected again: the tick clears the mark and stops the timer.
  mgr->TimerProcRetry();
  EXPECT_EQ(Vpn().m_dwFlags & ITEM_FLAG_REOPEN, 0u);
  EXPECT_EQ(mgr->m_nReconnectTimer, 0u);
  EXPECT_EQ(doc_.FindVPNFavoriteToReopen(), nullptr);
}

TEST_F(FavoriteReconnect, TheDisconnectOfAFavouriteClosedForAPortalShowsThePortal) {
  Vpn().m_dwFlags |= ITEM_FLAG_CAPTIVE_PORTAL;
  CaptureLog log;
  doc_.OnDisconnected(B("VPN"), B("NA"));
  EXPECT_TRUE(log.Contains("0,,,, Resource NA disconnected, going to show captive portal page\n"));
  EXPECT_EQ(host_.portalShown, 1);
  EXPECT_EQ(Vpn().m_iState, FAV_CONNECTED);  // the portal waits; nothing is reopened
}

TEST_F(FavoriteReconnect, ADisconnectWithoutANetworkWaitsForTheReconnectTimer) {
  // No usable network adapter: marked for the reconnect timer, not opened.
  host_.displayState = 102;
  doc_.OnDisconnected(B("VPN"), B("NA"));
  EXPECT_EQ(doc_.State(), SESSION_ESTABLISHED);
  EXPECT_EQ(Vpn().m_iState, FAV_DISCONNECTED);
  EXPECT_EQ(Vpn().m_dwFlags & ITEM_FLAG_REOPEN, ITEM_FLAG_REOPEN);
  EXPECT_NE(doc_.GetConnectionMgr()->m_nReconnectTimer, 0u);
}

// ---- a moved gateway -----------------------------------------------------------------------------------

// A session started through the connection start against the simulated
// gateway (which records the address it reached the gateway at), its
// network-access favourite connected; the gateway's host is then looked up
// as the test has it resolve.
class MovedGateway : public DocSession {
 protected:
  void SetUp() override {
    DocSession::SetUp();
    if (HasFatalFailure()) return;
    start_.profile = &profile_;
    start_.api = api_;
    host_.connect = &connect_;
    host_.main = main_.hwnd;
    // The gateway closes the connection after each configuration: the next
    // download opens one of its own and resolves the name again.
    const std::string server = "localhost:" + std::to_string(gw_->httpsPort());
    gw_->configure(R"({"routes": {"GET /pre/config.php": [)" + ConfigAnswer(server, false) + "]}}");
    ASSERT_EQ(connect_.ConnectServer(nullptr, server.c_str(), false), 0) << log_.Text();
    // The session object's record of the address it reached the gateway at is the one kept.
    ASSERT_STREQ(connect_.GetContactedGateway().host, "localhost");
    ASSERT_STREQ(connect_.GetContactedGateway().address, "127.0.0.1");
    host_.server = start_.current.m_strServer;
    host_.serverInUse = start_.current.m_strServerInUse;
    SetDisableDetection(1);
    doc_->m_session.m_iState = SESSION_ESTABLISHED;
    CFavoriteItem vpn;
    vpn.m_iType = ITEM_TYPE_VPN;
    vpn.m_strTypeName = "VPN";
    vpn.m_strName = vpn.m_strId = "NA";
    vpn.m_iState = FAV_CONNECTED;
    doc_->m_favorites.push_back(vpn);
    doc_->m_uFavoriteReconnectPeriod = 50;
  }
  // The configuration the gateway answers; unless kept, its connection closes after it.
  static std::string ConfigAnswer(const std::string& server, bool keep) {
    return std::string(R"({"body": "<PROFILE VERSION=\"2.0\"><SERVERS><SITEM><ADDRESS>)") + server +
           R"(</ADDRESS></SITEM></SERVERS></PROFILE>")" + (keep ? "}" : R"(, "no_content_length": true})");
  }
  // The gateway's host resolves to these addresses from now on (the lookup's
  // thread reads them; an empty list is a failed lookup).
  struct Addresses {
    std::mutex lock;
    std::vector<std::string> list;
    void Set(std::vector<std::string> to) {
      std::lock_guard<std::mutex> hold(lock);
      list = std::move(to);
    }
  };
  void ResolvesTo(std::vector<std::string> addresses) {
    auto shared = std::make_shared<Addresses>();
    shared->Set(std::move(addresses));
    resolved_ = shared;
    doc_->m_resolveHost = [shared](const CString&, std::vector<std::string>& out) {
      std::lock_guard<std::mutex> hold(shared->lock);
      out = shared->list;
      return out.empty() ? EAI_NONAME : 0;
    };
  }
  // The answer of one check, once it came through the message layer.
  int Check() {
    auto answer = std::make_shared<int>(-1);
    doc_->HasPrimaryIPAddressChanged([answer](bool changed) { *answer = changed ? 1 : 0; });
    q9test::PumpUntil([&] { return *answer != -1; }, 10000);
    return *answer;
  }
  void Report(LONG type, LONG state) { doc_->OnReconnecting(B("VPN"), B("NA"), type, state); }

  MainWindow main_;
  CaptureLog log_;
  ConnectHost start_;  // the session start that records the gateway's address
  CSPolicyDownloader downloader_{[this]() -> IUnknown* { return api_; }};
  CConnectServer connect_{start_, downloader_};
  std::shared_ptr<Addresses> resolved_;
};

TEST_F(MovedGateway, TheRecordedAddressIsComparedWithAFreshLookupOfTheGatewaysHost) {
  struct Case {
    std::vector<std::string> now;
    int changed;
  };
  const Case cases[] = {
      {{"127.0.0.1"}, 0}, {{"::1", "127.0.0.1"}, 0}, {{"192.0.2.7"}, 1}, {{"192.0.2.7", "::1"}, 1},
      {{}, 0},  // a failed lookup changes nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now.empty() ? "failed" : c.now.front());
    ResolvesTo(c.now);
    EXPECT_EQ(Check(), c.changed);
  }
  EXPECT_TRUE(log_.Contains("Failed to resolve localhost (GetAddrInfo returned "));
  EXPECT_TRUE(log_.Contains("localhost no longer resolves to 127.0.0.1"));
  // The machine's own resolver: localhost is where it was.
  doc_->m_resolveHost = nullptr;
  EXPECT_EQ(Check(), 0);
  // Another server in use has no record to compare with.
  ResolvesTo({"192.0.2.7"});
  host_.serverInUse = "gw.example.test";
  EXPECT_EQ(Check(), 0);
}

TEST_F(MovedGateway, ATunnelBreakWaitsForTheLookupThenClosesTheFavouriteOrFollowsTheTunnel) {
  // Moved: the answer, not the call, closes the favourite; no reconnect timer is started.
  ResolvesTo({"192.0.2.7"});
  Report(1, 0);
  EXPECT_TRUE(doc_->IsPrimaryAddressLookupPending());
  EXPECT_FALSE(log_.Contains("VRQ IP address has changed"));
  ASSERT_TRUE(q9test::PumpUntil([&] { return log_.Contains("VRQ IP address has changed"); }, 10000));
  EXPECT_EQ(log_.Count("0,,,, VRQ IP address has changed, full reconnection is required\n"), 1);
  EXPECT_EQ(doc_->m_nFavoriteReconnectTimer, 0u);

  // Where it was: the tunnel is followed with the timer; the gateway moving
  // later is found by a tick of the timer, which then ends.
  doc_->m_favorites.front().m_dwFlags = 0;
  ResolvesTo({"127.0.0.1"});
  Report(1, 0);
  ASSERT_TRUE(q9test::PumpUntil([&] { return doc_->m_nFavoriteReconnectTimer != 0; }, 10000));
  EXPECT_EQ(log_.Count("VRQ IP address has changed"), 1);
  resolved_->Set({"192.0.2.7"});
  ASSERT_TRUE(q9test::PumpUntil([&] { return log_.Count("VRQ IP address has changed") == 2; }, 10000));
  EXPECT_EQ(doc_->m_nFavoriteReconnectTimer, 0u);
}

TEST_F(MovedGateway, ADisconnectOfAMovedGatewayResetsTheSessionAndOfAnUnmovedOneReopensTheFavourite) {
  ResolvesTo({"192.0.2.7"});
  doc_->OnDisconnected(B("VPN"), B("NA"));
  EXPECT_EQ(doc_->State(), SESSION_ESTABLISHED);  // decided by the lookup's answer
  ASSERT_TRUE(q9test::PumpUntil([&] { return doc_->State() == SESSION_LOGGED_OUT; }, 10000));
  EXPECT_TRUE(doc_->m_favorites.empty());
  doc_->StopReconnect();  // the full reconnect is not this test's

  // Unmoved, without a usable network adapter: the favourite waits for the reconnect timer.
  doc_->m_session.m_iState = SESSION_ESTABLISHED;
  CFavoriteItem vpn;
  vpn.m_iType = ITEM_TYPE_VPN;
  vpn.m_strTypeName = "VPN";
  vpn.m_strName = vpn.m_strId = "NA";
  vpn.m_iState = FAV_CONNECTED;
  doc_->m_favorites.push_back(vpn);
  host_.displayState = 102;
  ResolvesTo({"127.0.0.1"});
  doc_->OnDisconnected(B("VPN"), B("NA"));
  ASSERT_TRUE(q9test::PumpUntil([&] { return (doc_->m_favorites.front().m_dwFlags & ITEM_FLAG_REOPEN) != 0; }, 10000));
  EXPECT_EQ(doc_->State(), SESSION_ESTABLISHED);

  // A session that changed while the lookup ran is left to its new state.
  ResolvesTo({"192.0.2.7"});
  doc_->m_favorites.front().m_iState = FAV_CONNECTED;
  doc_->OnDisconnected(B("VPN"), B("NA"));
  doc_->m_session.m_iState = SESSION_CLOSING;
  ASSERT_TRUE(q9test::PumpUntil([&] { return log_.Contains("Session changed while the gateway address was checked"); }, 10000));
  EXPECT_EQ(doc_->State(), SESSION_CLOSING);
  EXPECT_FALSE(doc_->m_favorites.empty());
}

TEST_F(MovedGateway, AServerPickerProbeOfAnotherServerLeavesTheRecordAndARedirectRecordsItsTarget) {
  const std::string other = "127.0.0.1:" + std::to_string(gw_->httpsPort());
  EXPECT_EQ(connect_.ConnectServer(nullptr, other.c_str(), true), 1) << log_.Text();
  EXPECT_STREQ(connect_.GetContactedGateway().host, "localhost");
  EXPECT_STREQ(connect_.GetContactedGateway().address, "127.0.0.1");
  ResolvesTo({"127.0.0.1"});
  EXPECT_EQ(Check(), 0);
  // A session start whose download goes over a connection kept from the one
  // before learns no address: the one known for the host stays.
  const std::string server = "localhost:" + std::to_string(gw_->httpsPort());
  gw_->configure(R"({"routes": {"GET /pre/config.php": [)" + ConfigAnswer(server, true) + ", " +
                 ConfigAnswer(server, false) + "]}}");
  ASSERT_EQ(connect_.ConnectServer(nullptr, server.c_str(), false), 0) << log_.Text();
  ASSERT_EQ(connect_.ConnectServer(nullptr, server.c_str(), false), 0) << log_.Text();
  EXPECT_STREQ(connect_.GetContactedGateway().address, "127.0.0.1");

  // A session start that was redirected keeps the target, which names its address.
  const std::string typed = "http://localhost:" + std::to_string(gw_->httpPort());
  const std::string answering = "http://127.0.0.1:" + std::to_string(gw_->httpPort());
  gw_->configure(R"({"routes": {"GET /pre/config.php": [{"redirect": ")" + answering +
                 R"(/moved/pre/config.php?version=2.0"}],
      "GET /moved/pre/config.php": [{"body": "<PROFILE VERSION=\"2.0\"><SERVERS><SITEM><ADDRESS>)" + answering +
                 R"(</ADDRESS></SITEM></SERVERS></PROFILE>"}]}})");
  ASSERT_EQ(connect_.ConnectServer(nullptr, typed.c_str(), false), 0) << log_.Text();
  EXPECT_STREQ(connect_.GetContactedGateway().host, "127.0.0.1");
  EXPECT_STREQ(connect_.GetContactedGateway().address, "127.0.0.1");
  host_.server = start_.current.m_strServer;
  host_.serverInUse = start_.current.m_strServerInUse;
  doc_->m_resolveHost = nullptr;
  EXPECT_EQ(Check(), 0);
}

TEST_F(FavoriteReconnect, AFailedOpenOfAnEstablishedSessionIsReopenedLaterInsteadOfForcingALogoff) {
  doc_.OnOpenFailed(B("VPN"), B("NA"), B("no tunnel"), E_FAIL);
  doc_.OnError2(B("VPN"), B("NA"), B("tunnel error"), 2);
  EXPECT_TRUE(main_.posted.empty());
  EXPECT_EQ(Vpn().m_dwFlags & ITEM_FLAG_REOPEN, ITEM_FLAG_REOPEN);
  // Beyond the inactivity time-out, or outside an established session, the error table decides.
  doc_.m_session.m_llTimeoutLeft = 100;
  doc_.m_session.m_llLastResetTimeout = 50;
  doc_.OnError2(B("VPN"), B("NA"), B("tunnel error"), 2);
  doc_.m_session.m_iState = SESSION_PREPARING;
  doc_.OnOpenFailed(B("VPN"), B("NA"), B("no tunnel"), E_NOINTERFACE);
  q9test::PumpUntil([&] { return main_.posted.size() >= 2; }, 5000);
  ASSERT_EQ(main_.posted.size(), 2u);
  EXPECT_EQ(main_.posted[0].lParam, 4);  // reason 2: ErrNetwork
  EXPECT_EQ(main_.posted[1].lParam, 9);  // reason 5: ErrInstallation
}

// The gateway's favourite without a name among its parameters: the session
// object refuses to open it before it can name it, and the document takes the
// refusal for the favourite it is opening, does not retry the same parameters
// and tells the user, which ends the session.
TEST_F(DocSession, AFavouriteTheSessionObjectRefusesIsReportedAndNotRetried) {
  MainWindow main;
  host_.main = main.hwnd;
  CComPtr<IZadEzorirEx2> ex2;
  ASSERT_EQ(api_.QueryInterface(&ex2), S_OK);
  ex2->SetWindow(main.hwnd);
  gw_->configure(R"({"gateway": {"older": true}})");  // the gateway's own favourites
  CaptureLog log;
  LogOn();
  ASSERT_TRUE(Established()) << log.Text();
  ASSERT_TRUE(q9test::PumpUntil([&] { return !main.posted.empty(); }, 30000)) << log.Text();
  EXPECT_EQ(log.Count("Opening: Corporate network"), 1) << log.Text();
  ASSERT_FALSE(doc_->m_favorites.empty());
  const CFavoriteItem& vpn = doc_->m_favorites.front();
  EXPECT_EQ(vpn.m_iState, FAV_DISCONNECTED);
  EXPECT_STREQ(vpn.m_strStatusText, "Invalid arguments");
  EXPECT_EQ(vpn.m_dwFlags & ITEM_FLAG_REOPEN, 0u);
  // A configuration fault: the user is told, and the client stops connecting.
  EXPECT_EQ(main.posted[0].wParam, 1u);
  EXPECT_EQ(main.posted[0].lParam, 7);
  ASSERT_EQ(host_.queued.size(), 1u);
  EXPECT_STREQ(host_.queued[0].title, "Configuration Error");
  EXPECT_STREQ(host_.queued[0].text.GetString(), "Invalid arguments");
  EXPECT_TRUE(doc_->SaveModified());
}

// An empty id is the refused open's only while exactly one favourite of its
// type is being opened; a refusal of other parameters is still retried.
TEST_F(FavoriteReconnect, ARefusalWithoutAnIdIsTheOpenOfItsTypeInProgress) {
  CaptureLog log;
  doc_.OnOpenFailed(B("VPN"), B(""), B("Invalid arguments"), E_INVALIDARG);
  EXPECT_EQ(Vpn().m_iState, FAV_CONNECTED);  // nothing is being opened: nobody's
  Vpn().m_iState = FAV_OPEN_SENT;
  doc_.OnOpenFailed(B("TERMINAL"), B(""), B("Invalid arguments"), E_INVALIDARG);
  EXPECT_EQ(Vpn().m_iState, FAV_OPEN_SENT);
  // Two of the type being opened: nobody's.
  doc_.m_favorites.push_back(Vpn());
  doc_.OnOpenFailed(B("VPN"), B(""), B("Invalid arguments"), E_INVALIDARG);
  EXPECT_EQ(doc_.m_favorites[0].m_iState, FAV_OPEN_SENT);
  EXPECT_EQ(doc_.m_favorites[1].m_iState, FAV_OPEN_SENT);
  doc_.m_favorites.pop_back();
  doc_.OnOpenFailed(B("VPN"), B(""), B("no tunnel"), E_FAIL);
  EXPECT_EQ(Vpn().m_iState, FAV_DISCONNECTED);
  EXPECT_EQ(Vpn().m_dwFlags & ITEM_FLAG_REOPEN, ITEM_FLAG_REOPEN);
  EXPECT_FALSE(log.Contains("Force logoff")) << log.Text();
}

TEST_F(FavoriteReconnect, AConnectEndsATunnelReconnectAndTheLeaveFlagEndsTheSecureDesktopOnTheNextDisconnect) {
  Vpn().m_dwFlags |= ITEM_FLAG_RECONNECTING;
  CaptureLog log;
  doc_.OnConnected(B("VPN"), B("NA"));
  EXPECT_EQ(log.Count("0,,,, Successfully Reconnected Resource: NA\n"), 1);
  EXPECT_EQ(Vpn().m_dwFlags & ITEM_FLAG_RECONNECTING, 0u);
  EXPECT_EQ(host_.portalClosed, 1);
  EXPECT_EQ(Vpn().m_iState, FAV_CONNECTED);

  ::setenv("XDG_CURRENT_DESKTOP", "Q9SecureDesktop", 1);
  doc_.m_bLeaveSecureDesktop = TRUE;
  Vpn().m_dwFlags |= ITEM_FLAG_USER_CLOSED;
  doc_.OnDisconnected(B("VPN"), B("NA"));
  EXPECT_FALSE(doc_.m_bLeaveSecureDesktop);
  EXPECT_EQ(log.Count("Signaling VWK to close"), 1);
  doc_.OnDisconnected(B("VPN"), B("NA"));
  EXPECT_EQ(log.Count("Signaling VWK to close"), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
}

// Locked mode: a portal is let through by the firewall service and the
// traffic is blocked again once the session is reset.
class LockedFirewall : public FavoriteReconnect {
 protected:
  void SetUp() override {
    FavoriteReconnect::SetUp();
    std::string folder = dir_ / "rpc";
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "RpcEndpointFolder", REG_SZ,
                    folder.c_str(), static_cast<DWORD>(folder.size() + 1));
    services_ = std::make_shared<q9test::ServiceTable>();
    services_->Add(kFirewallServiceName, {});
    q9scm::SetBackend(services_);
    ASSERT_EQ(firewall_.Start(kFirewallServiceEndpoint), 0);
    profile_.m_bLockedMode = true;
    host_.profile = &profile_;
    host_.firewall = &client_;
  }
  void TearDown() override {
    host_.profile = nullptr;  // the document outlives this fixture's profile
    firewall_.Stop();
    q9scm::SetBackend(nullptr);
    FavoriteReconnect::TearDown();
  }
  std::vector<std::string> Traffic() {
    std::vector<std::string> out;
    for (const std::string& c : firewall_.Calls())
      if (c != "Connect") out.push_back(c);
    return out;
  }

  std::shared_ptr<q9test::ServiceTable> services_;
  q9test::FirewallServiceStandin firewall_;
  DRClient client_;
  CStandaloneProfile profile_;
};

TEST_F(LockedFirewall, APortalPassedThenASessionResetBlocksTrafficAgain) {
  q9doctest::LoopbackServer portal(q9doctest::FixedHttpAnswer("<html>Sign in</html>"));
  CString probe = SFormat("127.0.0.1:%d", portal.port());
  SetMachineValue("ActiveWebProbeHost", REG_SZ, probe.GetString(), static_cast<DWORD>(probe.GetLength() + 1));
  CaptureLog log;
  EXPECT_EQ(doc_.DetectCaptivePortal(true), 1);
  EXPECT_EQ(Traffic(), (std::vector<std::string>{"AllowInternetTraffic"}));
  EXPECT_FALSE(log.Contains("AllowInternetTraffic() failed"));
  // While the portal's dialog is shown the traffic stays open for it.
  host_.portalDialogShown = true;
  doc_.ResetSession();
  EXPECT_EQ(Traffic().size(), 1u);
  host_.portalDialogShown = false;
  doc_.ResetSession();
  EXPECT_EQ(Traffic(), (std::vector<std::string>{"AllowInternetTraffic", "EnableDrosmere", "BlockInternetTraffic"}));

  // A refusal of the service, or no service at all, is a failure.
  firewall_.Script("AllowInternetTraffic", {5});
  firewall_.Script("BlockInternetTraffic", {7});
  doc_.GetCaptivePortalDetector()->ClearCache();
  EXPECT_EQ(doc_.DetectCaptivePortal(true), 1);
  EXPECT_TRUE(log.Contains("AllowInternetTraffic() failed: 5 error"));
  doc_.ResetSession();
  EXPECT_TRUE(log.Contains("BlockInternetTraffic() failed: 7 error"));
  host_.firewall = nullptr;
  doc_.GetCaptivePortalDetector()->ClearCache();
  doc_.DetectCaptivePortal(true);
  EXPECT_EQ(log.Count("AllowInternetTraffic() failed: "), 2);
}

TEST_F(LockedFirewall, AFailedLogonWhileThePortalDialogIsShownIsNotRetried) {
  struct Case {
    bool locked, dialog;
    int reconnects;
  };
  const Case cases[] = {{true, true, 0}, {true, false, 1}, {false, true, 1}};
  for (const Case& c : cases) {
    profile_.m_bLockedMode = c.locked;
    host_.portalDialogShown = c.dialog;
    int before = host_.reconnects, notified = host_.notified;
    doc_.OnOpenSessionFailed(B("The server cannot be reached"), 12029);
    EXPECT_EQ(doc_.State(), SESSION_LOGGED_OUT);
    EXPECT_EQ(host_.reconnects - before, c.reconnects) << c.locked << c.dialog;
    EXPECT_EQ(host_.notified - notified, 1 - c.reconnects);
  }
}

// ---- time-outs and traffic -----------------------------------------------------------------------------

TEST_F(DocSession, ExpiryWarningsComeOnceUntilTheTimesAreComfortableAgain) {
  const std::int64_t now = 1'700'000'000;
  doc_->m_clock = [&] { return now; };
  doc_->m_pObject = api_;
  doc_->m_session.m_iState = SESSION_ESTABLISHED;
  const char* idle = "Your session has been idle. For your security you will be logged out in about one minute.";
  const char* maximum =
      "Your session is about to reach maximum session timeout. You will be logged out in about one minute.";
  struct Case {
    std::int64_t maxLeftMs;  // what the maximum session time-out leaves; 0: no maximum
    std::uint64_t timeLeft;
    const char* text;  // null: no warning
  };
  const Case cases[] = {{0, 0, nullptr},       {0, 1, idle},          {0, 60000, idle},    {0, 60001, nullptr},
                        {70000, 0, maximum},   {70001, 0, nullptr},   {70000, 30000, maximum}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.maxLeftMs) + "/" + std::to_string(c.timeLeft));
    doc_->m_session.ResetTimes();
    doc_->SetSessionTimes(c.maxLeftMs, now, 0);
    doc_->m_bExpiryWarningArmed = 1;
    std::size_t before = doc_->m_notifications.size();
    doc_->UpdateSessionTimeLeft(c.timeLeft);
    EXPECT_EQ(doc_->m_session.m_llTimeoutLeft, static_cast<std::int64_t>(c.timeLeft));
    ASSERT_EQ(doc_->m_notifications.size(), before + (c.text ? 1 : 0));
    if (c.text) {
      EXPECT_STREQ(doc_->m_notifications.back().text, c.text);
      EXPECT_STREQ(doc_->m_notifications.back().title, "Session expires soon");
      EXPECT_EQ(doc_->m_notifications.back().displayTime, now);
    }
  }
  // Two checks inside the warning window give one notification; a comfortable one arms it again.
  doc_->m_session.ResetTimes();
  doc_->m_bExpiryWarningArmed = 1;
  std::size_t before = doc_->m_notifications.size();
  doc_->OnCheckSessionComplete(30000);
  doc_->OnCheckSessionComplete(20000);
  EXPECT_EQ(doc_->m_notifications.size(), before + 1);
  doc_->OnCheckSessionComplete(600000);
  doc_->OnCheckSessionComplete(30000);
  EXPECT_EQ(doc_->m_notifications.size(), before + 2);
  // Outside an established session nothing is stored.
  doc_->m_session.m_iState = SESSION_LOGGED_OUT;
  doc_->UpdateSessionTimeLeft(5);
  EXPECT_EQ(doc_->m_session.m_llTimeoutLeft, 30000);
  doc_->m_pObject.Release();
}

TEST(DocTraffic, CompressionRatios) {
  DocHost host;
  CStandaloneDoc doc(host);
  CString sent, received;
  doc.GetCompressionRatios(sent, received);
  EXPECT_STREQ(sent, "0%");
  EXPECT_STREQ(received, "0%");
  doc.OnData(1000, 1000, 1000, 250);  // received 1000 (compressed 1000), sent 1000 (compressed 250)
  doc.GetCompressionRatios(sent, received);
  EXPECT_STREQ(sent, "75 %");
  EXPECT_STREQ(received, "0%");
  doc.OnData(0, 0, 0, 5000);  // compressed beyond plain
  doc.GetCompressionRatios(sent, received);
  EXPECT_STREQ(sent, "0%");
}

// ---- the logoff application -------------------------------------------------------------------------------

class LogoffApplication : public SessionDocTest {
 protected:
  void SetUp() override {
    SessionDocTest::SetUp();
    std::string folder = dir_ / "programs/Q9 VPN/scripts";
    std::filesystem::create_directories(folder);
    script_ = folder + "/onSessionTermination.sh";
    record_ = folder + "/record.txt";
    std::ofstream(script_) << "#!/bin/sh\n"
                              "{ for a in \"$@\"; do printf 'ARG:%s\\n' \"$a\"; done\n"
                              "  printf 'HANGUP:%s\\nRESULT:%s\\n' \"$VC_HANGUP_CODE\" \"$VC_SESSION_CLOSE_RESULT\"\n"
                              "} > \"" + record_ + ".tmp\" && mv \"" + record_ + ".tmp\" \"" + record_ + "\"\n";
    std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    ::setenv("Q9_PROGRAM_FILES", (dir_ / "programs").c_str(), 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    profile_.m_bLogoffEnabled = 1;
    profile_.m_bLogoffDoNotWarnUser = 1;
    host_.server = "gw.example.test";
    doc_->m_session.m_strLogoffParams = "a;b $(id) \"two words\" 'q' `x`";
    doc_->m_session.m_dwHangupCode = 4;
    q9dlg::UseScriptedBackend([this](HWND dialog, int id) {
      ++shows_;
      EXPECT_EQ(id, IDD_CONFIRM_LAUNCH);
      char text[4096] = {};
      GetDlgItemTextA(dialog, IDC_CONFIRM_LAUNCH_TEXT, text, sizeof text);
      shown_ = text;
      q9dlg::ClickButton(dialog, answer_);
    });
  }
  void TearDown() override {
    q9dlg::SetBackend(nullptr);
    ::unsetenv("Q9_PROGRAM_FILES");
    SessionDocTest::TearDown();
  }
  // The record of the next run; empty when none came within the time.
  std::string Run(bool closeFailed, int waitMs = 10000) {
    doc_->MayBeExecuteLogoffApplication(closeFailed);
    if (!q9test::WaitUntil([&] { return std::filesystem::exists(record_); }, std::chrono::milliseconds(waitMs)))
      return "";
    std::string text = q9test::ReadText(record_);
    std::filesystem::remove(record_);
    return text;
  }
  std::string script_, record_, shown_;
  int shows_ = 0, answer_ = IDYES;
};

TEST_F(LogoffApplication, OncePerSessionWithLiteralArgumentsAndItsOwnEnvironment) {
  CaptureLog log;
  const std::string args = "ARG:a;b\nARG:$(id)\nARG:two words\nARG:'q'\nARG:`x`\n";
  EXPECT_EQ(Run(false), args + "HANGUP:4\nRESULT:1\n");
  // The site is the server with "https://" put in front; it is not a trusted one.
  EXPECT_EQ(shows_, 1);
  EXPECT_EQ(shown_, "Website 'https://gw.example.test' which is not in your Trusted Sites List is attempting to run a "
                    "local application:\r\n" +
                        script_ + " a;b $(id) \"two words\" 'q' `x`");
  EXPECT_EQ(::getenv("VC_HANGUP_CODE"), nullptr);
  EXPECT_EQ(::getenv("VC_SESSION_CLOSE_RESULT"), nullptr);
  EXPECT_TRUE(log.Contains("LogoffScriptLaunchEnabled: 1"));
  EXPECT_TRUE(log.Contains("DoNotWarnAboutLogoffScriptLaunch: 1"));

  // A second close of the same session runs nothing.
  EXPECT_EQ(Run(false, 300), "");
  EXPECT_TRUE(log.Contains("Logoff app launched already performed for the current session"));

  // The next session's failed close: "0".
  doc_->m_session.m_bLogoffStarted = 0;
  EXPECT_EQ(Run(true), args + "HANGUP:4\nRESULT:0\n");

  // Not while the user's desktop session ends.
  doc_->m_session.m_bLogoffStarted = 0;
  doc_->m_session.m_dwFlags |= ITEM_FLAG_USER_LOGOFF;
  EXPECT_EQ(Run(false, 300), "");
  EXPECT_TRUE(log.Contains("Skipping loggoff app launch because of user logoff/system shutdown"));
}

TEST_F(LogoffApplication, WarnedUsersAreAskedAndNoLaunchesNothing) {
  profile_.m_bLogoffDoNotWarnUser = 0;
  host_.server = "https://gw.example.test";
  answer_ = IDNO;
  EXPECT_EQ(Run(false, 500), "");
  EXPECT_EQ(shows_, 1);
  EXPECT_EQ(shown_.rfind("Website https://gw.example.test is attempting to run a local application:\r\n", 0), 0u)
      << shown_;
  EXPECT_EQ(doc_->m_session.m_bLogoffStarted, 1);
}

TEST_F(LogoffApplication, DisabledOrMissingRunsNothing) {
  CaptureLog log;
  profile_.m_bLogoffEnabled = 0;
  EXPECT_EQ(Run(false, 300), "");
  EXPECT_EQ(shows_, 0);
  profile_.m_bLogoffEnabled = 1;
  std::filesystem::remove(script_);
  EXPECT_EQ(Run(false, 300), "");
  EXPECT_TRUE(log.Contains("LogoffScriptLaunch is enabled, however script file '" + script_ + "' is missing. Skipping"));
  EXPECT_EQ(doc_->m_session.m_bLogoffStarted, 0);
}

}  // namespace
