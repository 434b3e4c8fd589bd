// The connection manager's reactions on a clock of the test's own (its
// timers armed and ticked by the test, one second per tick): location events
// by mode and session state, mode changes while the session is busy, suspend
// and the next refresh, wireless address changes; and the location
// controller between the availability monitor and the manager's window.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ConnectionMgr.h"
#include "NLAController.h"
#include "StandaloneDoc.h"
#include "StandaloneProfile.h"
#include "capture_log.h"
#include "message_pump.h"
#include "netns.h"
#include "network/network.h"
#include "power/logind.h"
#include "systemd_standin.h"
#include "registry/registry.h"
#include "temp_dir.h"

namespace {

// Host with the few answers the tests steer or read: the profile carries the connection mode and
// DNS suffixes, picker makes the server picker look open, and refreshes counts the status updates.
// The remaining overrides do nothing or return fixed values.
class Host : public IStandaloneDocHost {
 public:
  IUnknown* GetApiObject() override { return nullptr; }
  CStandaloneProfile* GetProfile() override { return &profile; }
  CString GetCurrentServer() override { return "gw.corp.test"; }
  int ConnectCurrentServer() override { return 0; }
  bool IsChangeServerActive() override { return picker; }
  void UpdateStatus() override { ++refreshes; }
  void ShowWaitBox(const int*) override {}
  CStandaloneProfile profile;
  bool picker = false;
  int refreshes = 0;
};

// A document that records the steps the manager asks of it.
class RecordingDoc : public CStandaloneDoc {
 public:
  using CStandaloneDoc::CStandaloneDoc;
  // Records the step but leaves the session state alone, so a test has to set m_iState itself when
  // it wants the session to move on.
  bool OnNewSession(bool) override {
    calls.push_back("new");
    return true;
  }
  // The force flag goes into the text, so a plain "reconnect" after a location event cannot pass
  // for the "reconnect forced" of a mode change.
  void ReconnectSession(bool force) override { calls.push_back(force ? "reconnect forced" : "reconnect"); }
  // The text holds stop, userClose and code in that order: "disconnect 1 0 8" means stop set, not
  // closed by the user, code 8.
  void DisconnectEx(bool stop, bool userClose, DWORD code) override {
    calls.push_back(SFormat("disconnect %d %d %u", stop ? 1 : 0, userClose ? 1 : 0, static_cast<unsigned>(code)).GetString());
  }
  // The only override that also changes the state: after it the session reads as logged out, so
  // whatever the manager does next no longer sees a running logon.
  bool CancelLogon() override {
    calls.push_back("cancel logon");
    m_session.m_iState = SESSION_LOGGED_OUT;
    return true;
  }
  void OnConnectivityEvent() override { calls.push_back("connectivity"); }
  // The steps in the order they were asked for. Most checks compare the whole list, so an extra or
  // misplaced step fails just like a missing one.
  std::vector<std::string> calls;
};

// The manager's timers on the test's clock.
class Clock {
 public:
  // Both hooks capture this, so the clock must stay at its address for as long as the manager may
  // arm or kill timers.
  explicit Clock(CConnectionMgr& mgr) : mgr_(mgr) {
    mgr.m_setTimer = [this](UINT_PTR id, UINT ms) {
      // Arming an id again overwrites its period, so there is one entry per id, as with a window's
      // timers. Returning the id, which is not zero, tells the caller that the timer was set.
      armed[id] = ms;
      return id;
    };
    mgr.m_killTimer = [this](UINT_PTR id) { armed.erase(id); };
  }
  // One second: every armed timer of 1000 ms ticks once.
  void Second() {
    // Works on a copy because OnTimer may arm or kill timers and so change the map during the
    // loop. The second lookup in armed skips a timer that an earlier one killed in the same
    // second; a timer newly armed during the tick first fires in the next one.
    std::map<UINT_PTR, UINT> now = armed;
    for (const auto& t : now)
      if (t.second == 1000 && armed.count(t.first)) mgr_.OnTimer(t.first);
  }
  bool Armed(UINT_PTR id) const { return armed.count(id) != 0; }
  std::map<UINT_PTR, UINT> armed;

 private:
  CConnectionMgr& mgr_;
};

using Calls = std::vector<std::string>;

// A real connection manager, taken from a recording document, with its timers and its adapter
// count replaced. Session() sets the starting point and the tests then send events straight to the
// manager.
class ConnMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    // Has to come before the document is built: the manager looks up the controller instance when
    // it is given its document, and SetDocument fails without one.
    CNLAController::SetInstance(&controller_);
    doc_ = std::make_unique<RecordingDoc>(host_);
    mgr_ = doc_->GetConnectionMgr();
    clock_ = std::make_unique<Clock>(*mgr_);
    // Reads adapters_ at each call, so a test can take the adapter away between two events.
    mgr_->m_countAdapters = [this] { return adapters_; };
    // An inactive manager drops location events without even storing the location, so the tests
    // need it active from the start.
    mgr_->m_bActive = 1;
  }
  void TearDown() override {
    // The document goes first, while the controller instance is still registered and the clock
    // still exists. Left to the destructors, clock_ would go before doc_, since members are
    // destroyed in reverse order, and the hooks would point to a dead clock.
    doc_.reset();
    CNLAController::SetInstance(nullptr);
    ::unsetenv("Q9_REGISTRY_ROOT");
    ::unsetenv("TMPDIR");
  }
  // Writes mode, state and attempt directly and sends no event. The session's flags and reconnect
  // delay keep their old values, so a test that depends on them sets them separately.
  void Session(int mode, int state, int attempt = 0) {
    host_.profile.m_iConnectionMode = mode;
    doc_->m_session.m_iState = state;
    doc_->m_session.m_iAttempt = attempt;
  }

  // Declared first and so destroyed last: the folder that the environment variables point to
  // outlives the members below it.
  q9test::TempDir dir_;
  CNLAController controller_;
  Host host_;
  std::unique_ptr<RecordingDoc> doc_;
  CConnectionMgr* mgr_ = nullptr;
  std::unique_ptr<Clock> clock_;
  int adapters_ = 1;
};

TEST_F(ConnMgrTest, SetDocumentHandsTheWindowToTheController) {
  EXPECT_NE(mgr_->GetSafeHwnd(), nullptr);
  EXPECT_EQ(controller_.GetConnectionMgrWindow(), mgr_->GetSafeHwnd());
  CaptureLog log;
  // A second manager that has not been given a document, so the failing calls leave the fixture's
  // own manager untouched.
  CConnectionMgr alone;
  CNLAController::SetInstance(nullptr);
  // The document is valid here; the missing controller instance alone makes the call fail.
  EXPECT_FALSE(alone.SetDocument(doc_.get()));
  EXPECT_TRUE(log.Contains("[ConnMgr] Can not obtain NLA Controller Instance"));
  EXPECT_FALSE(alone.SetDocument(nullptr));
  EXPECT_TRUE(log.Contains("NULL document pointer"));
  // Put back before the test ends, so that TearDown destroys the document with the same controller
  // registered as when it was built.
  CNLAController::SetInstance(&controller_);
}

TEST_F(ConnMgrTest, TheLocationTestReadsTheProfilesSuffixesAtEachTest) {
  host_.profile.m_dnsSuffixes = {"*.corp.example"};
  controller_.SetDocument(doc_.get());
  controller_.RefreshSettings();
  EXPECT_EQ(controller_.Patterns(), (std::vector<std::string>{"*.corp.example"}));
  // A profile merged since then counts at the next test, without a new start.
  host_.profile.m_dnsSuffixes = {"corp.test", "lab.corp.test"};
  // The new list replaces the old one instead of adding to it: "*.corp.example" must be gone
  // afterwards.
  controller_.RefreshSettings();
  EXPECT_EQ(controller_.Patterns(), (std::vector<std::string>{"corp.test", "lab.corp.test"}));
}

TEST_F(ConnMgrTest, LocationEventsByModeAndState) {
  // One row is a starting point, one location event and the expected outcome. The flags come last
  // with a default of 0, so only the rows about a user's log-off need to name them.
  struct Case {
    const char* name;
    int mode, state, attempt, location, adapters;
    Calls calls;
    bool refreshArmed;
    DWORD flags = 0;
  };
  // Always connected acts whatever the location: idle gives "new", logged out with attempt 2 gives
  // "reconnect", while attempt -1, a user's log-off or no adapter gives nothing. Auto connect does
  // the same unless the local network is available; then it disconnects with code 8, after
  // cancelling a running logon. Always disconnected ends an established session as a user's close
  // with code 1. Where a logon, a closing or a settings download is in the way, nothing is called
  // and the refresh timer is armed.
  const Case cases[] = {
      {"connected, none yet", ALWAYS_CONNECTED, SESSION_IDLE, 0, LOCAL_NETWORK_UNKNOWN, 1, {"new"}, false},
      {"connected, broken", ALWAYS_CONNECTED, SESSION_LOGGED_OUT, 2, LOCAL_NETWORK_AVAILABLE, 1, {"reconnect"}, false},
      {"connected, never by itself", ALWAYS_CONNECTED, SESSION_LOGGED_OUT, -1, LOCAL_NETWORK_UNKNOWN, 1, {}, false},
      {"connected, the user logged off", ALWAYS_CONNECTED, SESSION_LOGGED_OUT, 0, LOCAL_NETWORK_UNAVAILABLE, 1, {}, false,
       ITEM_FLAG_USER_CLOSED},
      {"auto, remote, the user logged off", NLA_AUTO_CONNECT, SESSION_LOGGED_OUT, 0, LOCAL_NETWORK_UNAVAILABLE, 1, {},
       false, ITEM_FLAG_USER_CLOSED},
      {"connected, no adapter", ALWAYS_CONNECTED, SESSION_IDLE, 0, LOCAL_NETWORK_UNKNOWN, 0, {}, false},
      {"connected, logon running", ALWAYS_CONNECTED, SESSION_WEBLOGON, 0, LOCAL_NETWORK_UNAVAILABLE, 1, {}, true},
      {"connected, closing", ALWAYS_CONNECTED, SESSION_CLOSING, 0, LOCAL_NETWORK_UNAVAILABLE, 1, {}, true},
      {"auto, local, logon running", NLA_AUTO_CONNECT, SESSION_WEBLOGON, 0, LOCAL_NETWORK_AVAILABLE, 1,
       {"cancel logon", "disconnect 1 0 8"}, false},
      {"auto, local, established", NLA_AUTO_CONNECT, SESSION_ESTABLISHED, 0, LOCAL_NETWORK_AVAILABLE, 1,
       {"disconnect 1 0 8"}, false},
      {"auto, remote, none yet", NLA_AUTO_CONNECT, SESSION_IDLE, 0, LOCAL_NETWORK_UNAVAILABLE, 1, {"new"}, false},
      {"auto, unknown, broken", NLA_AUTO_CONNECT, SESSION_LOGGED_OUT, 1, LOCAL_NETWORK_UNKNOWN, 1, {"reconnect"}, false},
      {"auto, remote, logon running", NLA_AUTO_CONNECT, SESSION_WEBLOGON, 0, LOCAL_NETWORK_UNAVAILABLE, 1, {}, true},
      {"disconnected, established", ALWAYS_DISCONNECTED, SESSION_ESTABLISHED, 0, LOCAL_NETWORK_UNAVAILABLE, 1,
       {"disconnect 1 1 1"}, false},
      {"disconnected, settings download", ALWAYS_DISCONNECTED, SESSION_PREPARING, 0, LOCAL_NETWORK_UNAVAILABLE, 1, {},
       true},
      {"unknown mode", 0, SESSION_IDLE, 0, LOCAL_NETWORK_UNAVAILABLE, 1, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    doc_->calls.clear();
    // The timer is reset on both sides, in the clock and in the manager's own field, so that a row
    // that ends with it armed does not influence the next.
    clock_->armed.clear();
    mgr_->m_nRefreshTimer = 0;
    adapters_ = c.adapters;
    Session(c.mode, c.state, c.attempt);
    // Assigned in every row, also when it is 0, because Session() does not clear the flags of the
    // row before.
    doc_->m_session.m_dwFlags = c.flags;
    mgr_->OnNetworkLocationEvent(c.location);
    // The location is stored even in the rows where the manager takes no step, such as the one
    // without an adapter.
    EXPECT_EQ(mgr_->m_location, c.location);
    EXPECT_EQ(doc_->calls, c.calls);
    EXPECT_EQ(clock_->Armed(CConnectionMgr::kRefreshTimerId), c.refreshArmed);
  }
}

TEST_F(ConnMgrTest, ALocationDuringALogonIsRetriedEverySecondUntilTheLogonEnds) {
  // Attempt 1 decides what happens at the end: once the state is logged out, the retry yields
  // "reconnect" and not "new".
  Session(ALWAYS_CONNECTED, SESSION_WEBLOGON, 1);
  mgr_->OnNetworkLocationEvent(LOCAL_NETWORK_UNAVAILABLE);
  // The timer must be found armed before each of the five ticks, so a retry that meets the logon
  // still running has to leave it armed for the next.
  for (int second = 0; second < 5; ++second) {
    ASSERT_TRUE(clock_->Armed(CConnectionMgr::kRefreshTimerId));
    EXPECT_EQ(clock_->armed[CConnectionMgr::kRefreshTimerId], 1000u);
    clock_->Second();
  }
  EXPECT_TRUE(doc_->calls.empty());
  doc_->m_session.m_iState = SESSION_LOGGED_OUT;  // the logon failed
  // One tick after the state change is enough: the refresh acts on the stored location without a
  // new event and then drops its timer.
  clock_->Second();
  EXPECT_EQ(doc_->calls, Calls({"reconnect"}));
  EXPECT_FALSE(clock_->Armed(CConnectionMgr::kRefreshTimerId));
}

TEST_F(ConnMgrTest, LocationEventsAreIgnoredWhileInactiveAndWaitWhilePaused) {
  Session(ALWAYS_CONNECTED, SESSION_IDLE);
  mgr_->m_bActive = 0;
  mgr_->OnNetworkLocationEvent(LOCAL_NETWORK_AVAILABLE);
  // AVAILABLE was sent, yet the location still reads UNKNOWN: an event to an inactive manager is
  // lost, not kept for later.
  EXPECT_EQ(mgr_->m_location, LOCAL_NETWORK_UNKNOWN);
  EXPECT_TRUE(doc_->calls.empty());
  mgr_->m_bActive = 1;
  mgr_->PauseReconnectMonitoring();
  mgr_->OnNetworkLocationEvent(LOCAL_NETWORK_UNAVAILABLE);
  EXPECT_TRUE(doc_->calls.empty());
  // While paused, the event is put off and not dropped: the armed refresh timer carries it over to
  // the tick after the resume.
  EXPECT_TRUE(clock_->Armed(CConnectionMgr::kRefreshTimerId));
  mgr_->ResumeReconnectMonitoring();
  clock_->Second();
  EXPECT_EQ(doc_->calls, Calls({"new"}));
  // The user turns the virtual network off: nothing is armed, nothing acts.
  mgr_->StopAllTimers();
  EXPECT_TRUE(clock_->armed.empty());
  mgr_->OnNetworkLocationEvent(LOCAL_NETWORK_UNAVAILABLE);
  // Still the one "new" from before, although the same event on an idle session led to a call
  // earlier in this test.
  EXPECT_EQ(doc_->calls.size(), 1u);
}

TEST_F(ConnMgrTest, ModeChangesWhileBusyAreRetriedEachSecond) {
  struct Case {
    int mode;
    Calls calls;
  };
  // Auto connect expects no call and no retry timer: for that mode a change while the session is
  // closing leaves nothing to be repeated.
  const Case cases[] = {{ALWAYS_CONNECTED, {"reconnect forced"}}, {ALWAYS_DISCONNECTED, {"disconnect 1 1 1"}},
                        {NLA_AUTO_CONNECT, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    doc_->calls.clear();
    Session(c.mode, SESSION_CLOSING, 3);
    mgr_->OnConnectionModeChanged();
    const bool retried = c.mode != NLA_AUTO_CONNECT;
    EXPECT_EQ(clock_->Armed(CConnectionMgr::kRetryTimerId), retried);
    // Two ticks with the session still closing must do nothing. The third, after the state has
    // become logged out, carries out the change and removes the timer.
    clock_->Second();
    clock_->Second();
    EXPECT_TRUE(doc_->calls.empty());
    doc_->m_session.m_iState = SESSION_LOGGED_OUT;
    clock_->Second();
    EXPECT_EQ(doc_->calls, c.calls);
    EXPECT_FALSE(clock_->Armed(CConnectionMgr::kRetryTimerId));
  }
  // The server picker counts as busy too.
  doc_->calls.clear();
  // The session is logged out and would be acted on at once, as the last block of this test shows;
  // only the open picker holds the change back.
  host_.picker = true;
  Session(ALWAYS_CONNECTED, SESSION_LOGGED_OUT, 3);
  mgr_->OnConnectionModeChanged();
  EXPECT_TRUE(clock_->Armed(CConnectionMgr::kRetryTimerId));
  host_.picker = false;
  clock_->Second();
  EXPECT_EQ(doc_->calls, Calls({"reconnect forced"}));
  // The user's own choice of mode logs on again, also after a log-off.
  doc_->calls.clear();
  Session(ALWAYS_CONNECTED, SESSION_LOGGED_OUT, 0);
  doc_->m_session.m_dwFlags = ITEM_FLAG_USER_CLOSED;
  mgr_->OnConnectionModeChanged();
  // No tick comes before this check, so the reconnect is immediate. A location event with the same
  // flag and state does nothing, as the table in LocationEventsByModeAndState shows.
  EXPECT_EQ(doc_->calls, Calls({"reconnect forced"}));
}

TEST_F(ConnMgrTest, SuspendHoldsReconnectsBackUntilTheNextRefresh) {
  Session(ALWAYS_CONNECTED, SESSION_LOGGED_OUT, 1);
  // Long enough that the countdown is still running when the suspend arrives.
  doc_->m_session.m_iReconnectDelay = 10;
  ASSERT_EQ(mgr_->StartReconnectMonitoring(), 0);
  ASSERT_TRUE(clock_->Armed(CConnectionMgr::kReconnectTimerId));
  mgr_->OnSuspend();
  EXPECT_FALSE(clock_->Armed(CConnectionMgr::kReconnectTimerId));
  // While the hold is on, the start is refused with 3 instead of 0.
  EXPECT_EQ(mgr_->StartReconnectMonitoring(), 3);
  // Twenty ticks are twice the delay set above, so a countdown that had survived the suspend would
  // have run out by now.
  for (int i = 0; i < 20; ++i) clock_->Second();
  EXPECT_TRUE(doc_->calls.empty());
  // After the resume, the first location event refreshes: the hold is gone.
  mgr_->OnNetworkLocationEvent(LOCAL_NETWORK_UNAVAILABLE);
  EXPECT_EQ(doc_->calls, Calls({"reconnect"}));
  // 0 again instead of 3: the refresh lifted the hold for later reconnects too, not just for its
  // own.
  EXPECT_EQ(mgr_->StartReconnectMonitoring(), 0);
  // A suspend during a logon cancels it.
  doc_->calls.clear();
  doc_->m_session.m_iState = SESSION_WEBLOGON;
  mgr_->OnSuspend();
  // The logon is cancelled without a disconnect after it, unlike on the local network, where both
  // steps follow each other.
  EXPECT_EQ(doc_->calls, Calls({"cancel logon"}));
}

TEST_F(ConnMgrTest, TheWindowCarriesTheMessages) {
  Session(ALWAYS_CONNECTED, SESSION_IDLE);
  HWND w = mgr_->GetSafeHwnd();
  // Posted ahead of the location and so handled first; the exact comparison below shows that it
  // causes no step of its own.
  PostMessage(w, WM_NLA_NETWORK_CHANGED, 0, 0);
  // The location travels in wParam.
  PostMessage(w, WM_NLA_NETWORK_LOCATION, LOCAL_NETWORK_UNAVAILABLE, 0);
  ASSERT_TRUE(q9test::PumpUntil([&] { return !doc_->calls.empty(); }, 5000));
  EXPECT_EQ(doc_->calls, Calls({"new"}));
  doc_->m_session.m_iState = SESSION_WEBLOGON;
  PostMessage(w, WM_NLA_SYSTEM_SUSPEND, 0, 0);
  ASSERT_TRUE(q9test::PumpUntil([&] { return doc_->calls.size() == 2; }, 5000));
  EXPECT_EQ(doc_->calls.back(), "cancel logon");
  // Besides cancelling the logon, the suspend message sets the hold that keeps reconnects back
  // until the next refresh.
  EXPECT_EQ(mgr_->m_bSuppressed, 1u);
}

TEST_F(ConnMgrTest, DisconnectOnLocalNetworkIsNotTheUsersClose) {
  Session(NLA_AUTO_CONNECT, SESSION_ESTABLISHED);
  doc_->DisconnectOnLocalNetwork();
  // The middle 0 is the point: userClose stays unset, whereas a mode change to always disconnected
  // gives "disconnect 1 1 1".
  EXPECT_EQ(doc_->calls, Calls({"disconnect 1 0 8"}));
}

// ---- wireless address changes -------------------------------------------------------------

class AddressMonitorTest : public ::testing::Test {
 protected:
  // Builds a made-up link first and the document last, because the manager begins watching
  // addresses while it is being set up and must find the fixture source then.
  void SetUp() override {
    ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    // Index 1 is the loopback link, "lo", on every machine; the links folder says what it is.
    links_ = std::filesystem::path(dir_.path()) / "links";
    std::filesystem::create_directories(links_ / "lo");
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    std::string folder = links_.string();
    // The size includes the terminating null, as a REG_SZ value expects.
    RegSetValueExA(k, "SysClassNetFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                   static_cast<DWORD>(folder.size() + 1));
    RegCloseKey(k);
    std::string error;
    source_ = q9net::FixtureSource::FromJson(
        R"({"links": [{"index": 1, "name": "lo", "type": "loopback", "addresses": [{"address": "127.0.0.1"}]}]})", &error);
    ASSERT_TRUE(source_) << error;
    q9net::SetSystemSource(source_);
    CNLAController::SetInstance(&controller_);
    doc_ = std::make_unique<RecordingDoc>(host_);
  }
  void TearDown() override {
    // The document goes before the source is taken away, since its manager still watches addresses
    // there.
    doc_.reset();
    CNLAController::SetInstance(nullptr);
    q9net::SetSystemSource(nullptr);
    ::unsetenv("Q9_REGISTRY_ROOT");
    ::unsetenv("TMPDIR");
  }
  void Change(const char* address) {
    q9net::UnicastAddress row;
    row.index = 1;
    if (std::strchr(address, ':')) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&row.address);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, address, &a->sin6_addr);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&row.address);
      a->sin_family = AF_INET;
      inet_pton(AF_INET, address, &a->sin_addr);
    }
    source_->Deliver(row, q9net::kAddNotification);
    // Gives posted messages 50 ms to be handled, so that checks for something that must not happen
    // look at a settled state.
    q9test::PumpFor(50);
  }

  q9test::TempDir dir_;
  std::filesystem::path links_;
  std::shared_ptr<q9net::FixtureSource> source_;
  CNLAController controller_;
  Host host_;
  std::unique_ptr<RecordingDoc> doc_;
};

TEST_F(AddressMonitorTest, WirelessChangesRunTheCheckOnlyWhileEstablished) {
  CaptureLog log;
  doc_->m_session.m_iState = SESSION_ESTABLISHED;
  Change("10.50.0.1");  // a wired link: logged only
  EXPECT_TRUE(log.Contains("Received IP changed callback event. IP Address: 10.50.0.1"));
  EXPECT_FALSE(log.Contains("Notify wifi unicast IP changed."));
  EXPECT_TRUE(doc_->calls.empty());

  // This folder turns the link into a wireless one. It counts at the next change without
  // restarting the monitor, so the kind of link is looked up for each change.
  std::filesystem::create_directories(links_ / "lo" / "phy80211");
  Change("10.50.0.2");
  ASSERT_TRUE(q9test::PumpUntil([&] { return !doc_->calls.empty(); }, 5000));
  EXPECT_EQ(doc_->calls, Calls({"connectivity"}));
  EXPECT_TRUE(log.Contains("Received wifi unicast IP changed notification"));

  doc_->m_session.m_iState = SESSION_LOGGED_OUT;
  Change("10.50.0.3");
  // The second notification arrives and is logged although the session is logged out; only the
  // connectivity check is left out, so the calls stay at one.
  EXPECT_EQ(log.Count("Received wifi unicast IP changed notification"), 2);
  EXPECT_EQ(doc_->calls.size(), 1u);

  // IPv4 only: a wireless link's IPv6 addresses (temporary ones rotate on their own) are not watched.
  doc_->m_session.m_iState = SESSION_ESTABLISHED;
  Change("fd00:50::7");
  EXPECT_FALSE(log.Contains("fd00:50::7"));
  EXPECT_EQ(log.Count("Received wifi unicast IP changed notification"), 2);
  EXPECT_EQ(doc_->calls.size(), 1u);
}

TEST_F(AddressMonitorTest, ASecondStartAnswersAlreadyInitializedAndKeepsTheFirst) {
  CConnectionMgr* mgr = doc_->GetConnectionMgr();
  // The other test uses a phy80211 folder; a "wireless" folder alone marks the link as wireless as
  // well.
  std::filesystem::create_directories(links_ / "lo" / "wireless");
  // 1247 is the Windows code ERROR_ALREADY_INITIALIZED; the monitor was already started when the
  // document was set up.
  EXPECT_EQ(mgr->m_addressMonitor.StartIPMonitoring(&CConnectionMgr::UnicastIPChangeEventCallback, mgr), 1247u);
  EXPECT_TRUE(mgr->SetDocument(doc_.get()));  // 1247 is no failure
  doc_->m_session.m_iState = SESSION_ESTABLISHED;
  Change("10.50.0.4");
  ASSERT_TRUE(q9test::PumpUntil([&] { return !doc_->calls.empty(); }, 5000));
  // Time for a second callback to show up: had the repeated start registered again, one address
  // change would give two checks.
  q9test::PumpFor(50);
  EXPECT_EQ(doc_->calls, Calls({"connectivity"}));
}

// ---- the location controller ------------------------------------------------------------

// A change source that never reports: tests ask for location tests themselves.
class QuietSource : public CNetworkChangeMonitor {
 public:
  // Answers true so that the monitor counts as running although no change is ever reported.
  bool Start() override { return true; }
  void Stop() override {}
};

// A controller whose first answers are none the monitor reports (as when a
// test gives no usable answer), then its own.
class CountingController : public CNLAController {
 public:
  NetworkLocation TestNetworkLocation() override {
    ++tests;
    // The count goes up first, so with silent at 2 the first and second tests answer 7 and the
    // third is a real one. With silent at 0 each answer is real.
    if (tests <= silent) return static_cast<NetworkLocation>(7);
    return CNLAController::TestNetworkLocation();
  }
  std::atomic<int> tests{0};
  int silent = 0;
};

// Adds a second controller to the manager's fixture. The one registered as the instance remains
// controller_; counting_ gets the manager's window and the document by hand and is the one the
// tests start and stop.
class ControllerTest : public ConnMgrTest {
 protected:
  void SetUp() override {
    ConnMgrTest::SetUp();
    // Must be in place before Start, or the monitor would watch the machine's real network and run
    // location tests the counts do not expect.
    counting_.m_monitor.m_createChangeMonitor = [] { return std::make_unique<QuietSource>(); };
    counting_.SetConnectionMgrWindow(mgr_->GetSafeHwnd());
    counting_.SetDocument(doc_.get());
  }
  void TearDown() override {
    // Stopped before the base class destroys the document, because the running monitor reports to
    // the manager's window.
    counting_.StopNetworkMonitor();
    ConnMgrTest::TearDown();
  }
  CountingController counting_;
};

TEST_F(ControllerTest, ATestAtStartReachesBothWindowsAndTheManagerConnects) {
  Session(NLA_AUTO_CONNECT, SESSION_IDLE);
  // The first argument permits the location test, the second asks for one at once: Start(true,
  // false) runs none, and Start(false, true) answers "unknown" without testing.
  ASSERT_TRUE(counting_.Start(true, true));
  // No corporate suffixes in the profile: remote.
  ASSERT_TRUE(q9test::PumpUntil([&] { return counting_.GetLocation() == LOCAL_NETWORK_UNAVAILABLE && !doc_->calls.empty(); }, 10000));
  EXPECT_EQ(doc_->calls, Calls({"new"}));
  EXPECT_EQ(mgr_->m_location, LOCAL_NETWORK_UNAVAILABLE);
  EXPECT_GE(host_.refreshes, 1);
  NetworkLocationResult r = counting_.GetResult();
  EXPECT_EQ(r.validity, 1);
  EXPECT_EQ(r.method, 0);
  // Started again with a test now: one more test, the same monitor.
  ASSERT_TRUE(counting_.Start(true, true));
  // Exactly 2, so the first start ran one test and the second added one more.
  ASSERT_TRUE(q9test::PumpUntil([&] { return counting_.tests == 2; }, 10000));
  EXPECT_TRUE(counting_.IsMonitorStarted());
}

TEST_F(ControllerTest, WithTheTestDisabledEveryAnswerIsUnknownAndAlwaysConnectedConnects) {
  Session(ALWAYS_CONNECTED, SESSION_IDLE);
  CaptureLog log;
  ASSERT_TRUE(counting_.Start(false, true));
  // Waits for the manager's step and not for the location, since UNKNOWN, the expected value,
  // could not be told apart from no answer yet.
  ASSERT_TRUE(q9test::PumpUntil([&] { return !doc_->calls.empty(); }, 10000));
  EXPECT_EQ(doc_->calls, Calls({"new"}));
  EXPECT_EQ(counting_.GetLocation(), LOCAL_NETWORK_UNKNOWN);
  EXPECT_TRUE(log.Contains("[NLA]  Automatic connection mode disabled - no need to test location"));
}

TEST_F(ControllerTest, WithoutTheManagersWindowOnlyTheControllerHears) {
  // An idle session in this mode would answer any location with "new", so an empty list at the end
  // shows that the manager's window got no message.
  Session(ALWAYS_CONNECTED, SESSION_IDLE);
  counting_.SetConnectionMgrWindow(nullptr);
  ASSERT_TRUE(counting_.Start(true, true));
  ASSERT_TRUE(q9test::PumpUntil([&] { return counting_.GetLocation() == LOCAL_NETWORK_UNAVAILABLE; }, 10000));
  q9test::PumpFor(100);
  EXPECT_TRUE(doc_->calls.empty());
}

TEST_F(ControllerTest, SuspendStopsTheMonitorAndAResumeRetestsUntilALocationArrives) {
  Session(ALWAYS_CONNECTED, SESSION_LOGGED_OUT, 1);
  CaptureLog log;
  ASSERT_TRUE(counting_.Start(true, false));
  ASSERT_TRUE(counting_.m_monitor.IsRunning());
  counting_.OnPowerBroadcast(PBT_APMSUSPEND);
  // Checked without pumping: the monitor has stopped by the time the call returns, whereas the
  // manager's hold below arrives as a posted message and has to be waited for.
  EXPECT_FALSE(counting_.IsMonitorStarted());
  EXPECT_FALSE(counting_.m_monitor.IsRunning());
  ASSERT_TRUE(q9test::PumpUntil([&] { return mgr_->m_bSuppressed == 1; }, 5000));
  EXPECT_TRUE(log.Contains("0,,,, [NLA] System is going into standby/hibernation"));

  counting_.silent = 2;  // the first two re-tests give nothing to report
  // Longer than a location test takes even under a sanitizer: a test still
  // running at the next tick would be asked for again, as a real one would be
  // if it ran longer than the period.
  counting_.m_uResumeTestMs = 1000;
  counting_.OnPowerBroadcast(PBT_APMRESUMEAUTOMATIC);
  EXPECT_TRUE(counting_.IsMonitorStarted());
  EXPECT_TRUE(log.Contains("0,,,, [NLA] System is resuming from standby/hibernation"));
  EXPECT_EQ(counting_.tests, 0);  // no test at the resume itself
  ASSERT_TRUE(q9test::PumpUntil([&] { return counting_.tests == 1; }, 5000));
  ASSERT_TRUE(q9test::PumpUntil([&] { return counting_.GetLocation() == LOCAL_NETWORK_UNAVAILABLE; }, 10000));
  // Two silent answers and one real one: the re-tests went on until a location came.
  EXPECT_EQ(counting_.tests, 3);
  // The location stopped the re-tests; the manager's hold is gone with its refresh.
  q9test::PumpFor(1500);
  EXPECT_EQ(counting_.tests, 3);
  EXPECT_EQ(mgr_->m_bSuppressed, 0u);
  EXPECT_EQ(doc_->calls, Calls({"reconnect"}));
}

TEST_F(ControllerTest, DisablingTheTestForgetsTheLocation) {
  ASSERT_TRUE(counting_.Start(true, true));
  ASSERT_TRUE(q9test::PumpUntil([&] { return counting_.GetLocation() == LOCAL_NETWORK_UNAVAILABLE; }, 10000));
  counting_.DisableLocationTest();
  EXPECT_EQ(counting_.GetLocation(), LOCAL_NETWORK_UNKNOWN);
  EXPECT_FALSE(counting_.IsTestEnabled());
  // Only the answer and the permission to test are withdrawn; the monitor goes on watching for
  // changes.
  EXPECT_TRUE(counting_.m_monitor.IsRunning());
}

// An address gained by a link of a private namespace reaches the manager's
// window as one location message once the network has been quiet.
TEST(ControllerInNamespace, ALinkGainingAnAddressGivesOneLocationAfterTheQuietPeriod) {
  if (!q9test::CanMakeNetworkNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  // The function's return value is the only result that comes back, so each step has its own
  // number: 4 means no message came, 5 that it came too early, 6 that there was more than one.
  EXPECT_EQ(q9test::InNetworkNamespace([] {
              if (!q9test::AddTestLink("q9l0")) return 1;
              struct Counter {
                // Being static, it reaches the counter through the window's user data, which is
                // the address of locations.
                static LRESULT Proc(HWND h, UINT m, WPARAM, LPARAM) {
                  if (m == WM_NLA_NETWORK_LOCATION) ++*static_cast<int*>(GetWindowUserData(h));
                  return 0;
                }
              };
              int locations = 0;
              HWND manager = CreateMessageWindow(&Counter::Proc, &locations);
              CNLAController controller;
              controller.m_monitor.m_dwSettleMs = 300;
              controller.SetConnectionMgrWindow(manager);
              if (!controller.Start(false, false)) return 2;
              // Lets the start settle before the address is added.
              q9test::PumpFor(100);
              const auto added = std::chrono::steady_clock::now();
              if (q9test::RunProgram({"ip", "addr", "add", "10.60.0.1/24", "dev", "q9l0"}) != 0) return 3;
              if (!q9test::PumpUntil([&] { return locations == 1; }, 10000)) return 4;
              // The time is taken before the ip command runs, so the span includes the command
              // itself; it can only be longer than the quiet period of 300 ms, and a shorter one
              // means the message did not wait.
              if (std::chrono::steady_clock::now() - added < std::chrono::milliseconds(300)) return 5;
              // More than two further quiet periods, enough for a second message to turn up.
              q9test::PumpFor(700);
              if (locations != 1) return 6;
              // Stopped before the window it posts to is destroyed.
              controller.StopNetworkMonitor();
              DestroyWindow(manager);
              return 0;
            }),
            0);
}

// Sleep and resume as logind announces them on a private system bus reach the
// controller as its power events (the main window passes them on): the sleep
// posts 32796 to the manager's window and stops the monitor; after the
// resume a test runs once the re-test period is over.
constexpr UINT kLogindPowerMessage = WM_APP + 60;

TEST(ControllerPower, LogindSleepAndResume) {
  if (!q9test::SystemdStandIn::Available()) GTEST_SKIP() << "no python3-dbus or dbus-daemon";
  q9test::TempDir dir;
  q9test::SystemdStandIn logind;
  ASSERT_TRUE(logind.Start(dir.path(), "{}"));
  // Receives for both windows. Power plays the main window and turns the watch's messages into the
  // controller's power events; Manager only counts what the controller posts.
  struct Windows {
    CNLAController* controller = nullptr;
    int suspends = 0, locations = 0;
    static LRESULT Power(HWND h, UINT m, WPARAM w, LPARAM) {
      auto* self = static_cast<Windows*>(GetWindowUserData(h));
      if (m == kLogindPowerMessage) {
        if (w == q9power::POWER_SUSPEND) self->controller->OnPowerBroadcast(PBT_APMSUSPEND);
        if (w == q9power::POWER_RESUME) self->controller->OnPowerBroadcast(PBT_APMRESUMEAUTOMATIC);
      }
      return 0;
    }
    static LRESULT Manager(HWND h, UINT m, WPARAM, LPARAM) {
      auto* self = static_cast<Windows*>(GetWindowUserData(h));
      if (m == WM_NLA_SYSTEM_SUSPEND) ++self->suspends;
      if (m == WM_NLA_NETWORK_LOCATION) ++self->locations;
      return 0;
    }
  } windows;
  CountingController controller;
  windows.controller = &controller;
  HWND power = CreateMessageWindow(&Windows::Power, &windows);
  HWND manager = CreateMessageWindow(&Windows::Manager, &windows);
  controller.m_monitor.m_createChangeMonitor = [] { return std::make_unique<QuietSource>(); };
  controller.SetConnectionMgrWindow(manager);
  controller.m_uResumeTestMs = 200;
  ASSERT_TRUE(controller.Start(true, false));
  q9power::LogindWatch watch;
  ASSERT_TRUE(watch.Start(power, kLogindPowerMessage, "Q9 Client", "Disconnecting", "Suspend"));
  auto announce = [&](bool starting) {
    return q9test::RunProgram({"dbus-send", std::string("--bus=") + std::getenv("DBUS_SYSTEM_BUS_ADDRESS"),
                               "--print-reply", "--dest=org.freedesktop.login1", "/org/freedesktop/login1",
                               "net.q9.test.Login.AnnounceSleep", starting ? "boolean:true" : "boolean:false"}) == 0;
  };
  ASSERT_TRUE(announce(true));
  ASSERT_TRUE(q9test::PumpUntil([&] { return windows.suspends == 1; }, 10000));
  EXPECT_FALSE(controller.m_monitor.IsRunning());
  watch.ReleaseSleep();
  ASSERT_TRUE(announce(false));
  ASSERT_TRUE(q9test::PumpUntil([&] { return controller.IsMonitorStarted(); }, 10000));
  // Taken when the pump first sees the monitor running, slightly after the re-test period of 200
  // ms began. The lower limit checked below is therefore 150 ms and not the full 200.
  const auto resumed = std::chrono::steady_clock::now();
  EXPECT_EQ(controller.tests, 0);
  ASSERT_TRUE(q9test::PumpUntil([&] { return windows.locations == 1; }, 10000));
  EXPECT_GE(std::chrono::steady_clock::now() - resumed, std::chrono::milliseconds(150));
  // One location message from one test: the first answer was usable, so no re-test followed it.
  EXPECT_EQ(controller.tests, 1);
  controller.StopNetworkMonitor();
  DestroyWindow(power);
  DestroyWindow(manager);
  // Keeps later tests in this process from picking up the address of this test's private bus.
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
