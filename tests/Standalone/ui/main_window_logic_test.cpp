// The main window's decisions without a display: the state-text rows, the
// display-state order, the control program's requests and their replies as
// bytes, the exit in locked mode and the reboot notice.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>

#include "ConnectionMgr.h"
#include "NLAController.h"
#include "NotificationDlg.h"
#include "SimpleModeDlg.h"
#include "SolictlIpc.h"
#include "StandaloneDoc.h"
#include "StandaloneProfile.h"
#include "client_env.h"
#include "hosting_fakes.h"
#include "message_pump.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The document asks this host for its surroundings. The answers are fixed except the profile,
// which stays null until the fixture's constructor sets it. The connect call returns a code at
// once and no API object exists, so no network is touched.
class DocHost : public IStandaloneDocHost {
 public:
  IUnknown* GetApiObject() override { return nullptr; }
  CStandaloneProfile* GetProfile() override { return profile; }
  CString GetCurrentServer() override { return "gw.example.test"; }
  int ConnectCurrentServer() override { return 12029; }
  void ShowWaitBox(const int*) override {}
  CStandaloneProfile* profile = nullptr;
};

// Stands in for the real window. Setters write into maps and counters that the tests read back,
// and getters return fields the tests set beforehand. The maps are read with operator[], so a
// control that was never touched reads as false or as empty text; an EXPECT_FALSE on such an entry
// does not prove that a call was made.
class FakeView : public ISimpleModeView {
 public:
  void SetControlText(int id, const char* text) override { texts[id] = text; }
  CString GetControlText(int id) override { return texts[id]; }
  void ShowControl(int id, bool show) override { shown[id] = show; }
  void EnableControl(int id, bool enable) override { enabled[id] = enable; }
  void SetCheck(int id, bool checked) override { checks[id] = checked; }
  bool IsWindowVisible() override { return visible; }
  bool IsWindowMinimized() override { return false; }
  void HideWindow() override { visible = false; }
  void ShowAndRaise() override { visible = true; }
  void Flash(bool on) override { flashing = on; }
  void ShowAttentionPopup(const char* text) override { attentionPopup = text; }
  void HideAttentionPopup() override { attentionPopup.reset(); }
  // The optional separates "no pop-up" from a pop-up with some text, so a test can check both that
  // it went away and which text it had.
  std::optional<std::string> attentionPopup;
  void DestroyMainWindow() override { destroyed = true; }
  // A posted message is recorded and not delivered, and its LPARAM is dropped. A test can
  // therefore look at the moment between posting and handling, as the exit test does.
  void PostToSelf(UINT message, WPARAM wParam, LPARAM) override { posted.push_back({message, wParam}); }
  // Timers are a set of ids: the interval is dropped, starting one twice leaves a single entry,
  // and nothing fires by itself. A test plays the tick by calling OnTimer with the id.
  void StartTimer(UINT id, UINT) override { timers.insert(id); }
  void StopTimer(UINT id) override { timers.erase(id); }
  void SetTrayKey(int key) override { trayKey = key; }
  void SetTrayTooltip(const char* text) override { tooltip = text; }
  CString GetAppTitle() override { return "Vardle"; }
  CString GetServerAddress() override { return "gw.example.test"; }
  CString GetServerAlias() override { return alias; }
  bool IsNormalStart() override { return normalStart; }
  bool IsPickerOpen() override { return pickerOpen; }
  int CountNetworkAdapters() override { return adapters; }
  // Reads the flag and clears it in one step, so one update is reported to one caller. The reboot
  // test relies on this when it refreshes the status twice.
  bool TakeCredMgrUpdated() override { return std::exchange(credMgrUpdated, false); }
  DWORD WindowHandle() override { return 4242; }
  DWORD FindControlWindow() override { return controlWindow; }
  // The record is copied and success is reported whatever the window handle is, so these tests do
  // not cover a failed send.
  bool SendReply(DWORD window, std::uint32_t code, const Bytes& record, DWORD) override {
    replies.push_back({window, code, record});
    return true;
  }
  // Returns at once without calling the condition, so code that waits through the view goes on
  // immediately in these tests.
  void WaitDispatching(const std::function<bool()>&, DWORD) override {}
  void ShowTrayPanel() override { ++panels; }
  void RefreshTrayPanel() override { ++panelRefreshes; }
  int panelRefreshes = 0;
  void ShowBalloon(const char* text, const char* title, DWORD) override { balloons.push_back(std::string(title) + "|" + text); }
  void ClearBalloon() override { ++clears; }
  void AddGraphSample(std::uint64_t r, std::uint64_t s) override { samples.push_back({r, s}); }
  void AddGraphGaps(int count) override { gaps += count; }
  // A clock in seconds that moves only when a test changes it. It is separate from the document's
  // m_clock and from GetTickCount64, which other tests use for their own waits.
  std::int64_t Now() override { return now; }
  DWORD SessionChecksInterval() override { return checkInterval; }
  void CheckSession() override { ++sessionChecks; }
  void ResetSessionTimeout() override { ++resets; }
  // An empty optional plays a failed read: the result is false and the caller's structure is left
  // as it was. Failures of single values are expressed inside the structure instead.
  bool ReadSessionTimes(SessionTimeProperties* t) override {
    if (times) *t = *times;
    return times.has_value();
  }
  std::optional<SessionTimeProperties> times;
  bool PolicyDownloadRunning() override { return downloading; }
  void StopPolicyDownload() override { ++downloadStops; }
  bool downloading = false;
  int downloadStops = 0;
  DWORD checkInterval = 10000;
  int sessionChecks = 0, resets = 0;
  int panels = 0, clears = 0, gaps = 0;
  std::vector<std::string> balloons;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> samples;
  std::int64_t now = 1000000;

  struct Reply {
    DWORD window;
    std::uint32_t code;
    Bytes bytes;
  };
  std::map<int, CString> texts;
  std::map<int, bool> shown, enabled, checks;
  std::vector<std::pair<UINT, WPARAM>> posted;
  std::set<UINT> timers;
  std::vector<Reply> replies;
  CString tooltip, alias;
  // The defaults describe an ordinary start: a visible window, no picker and, below, one adapter
  // and a control program that can be found. A test changes only what its case needs.
  bool visible = true, flashing = false, destroyed = false, normalStart = true, pickerOpen = false,
       credMgrUpdated = false;
  // The tray key starts at -1, which none of the expected tray icons in these tests uses as its
  // recorded value, so a key seen later was set by the dialog.
  int trayKey = -1, adapters = 1;
  DWORD controlWindow = 77;
};

// A private settings store and folders: the mode change saves the profile.
class MainWindowLogic : public ClientEnvTest {
 protected:
  // The members are already built when this body runs, so the document and the dialog were
  // constructed while the host's profile was still null. It is filled in here, before the body of
  // a test can call either of them.
  MainWindowLogic() {
    host_.profile = &profile_;
    profile_.m_iConnectionMode = ALWAYS_CONNECTED;
    // Three ids in a row stand for the registered messages: 0xC100 for start, 0xC101 for info and
    // 0xC102 for the third. VpnStart and VpnInfo repeat the first two as constants and must be
    // changed together with this base.
    unsigned start = RegisterWindowMessageLike();
    dlg_.SetRegisteredMessages(start, start + 1, start + 2);
  }
  // Win32 hands out registered messages from 0xC000 to 0xFFFF. A value in that range cannot
  // collide with the fixed WM_ and WM_APP numbers the dialog also handles.
  static unsigned RegisterWindowMessageLike() { return 0xC100; }
  UINT VpnStart() const { return 0xC100; }
  UINT VpnInfo() const { return 0xC101; }

  // The name doubles as the id. Requests by id count from 1 in the order of these calls, so the
  // first favourite added is id 1 and a later reordering of the calls changes what a request
  // means.
  CFavoriteItem& AddFavorite(const char* name, int type, int state, DWORD flags = 0) {
    CFavoriteItem& f = doc_.m_favorites.emplace_back();
    f.m_strName = name;
    f.m_strId = name;
    f.m_iType = type;
    f.m_strTypeName = ItemTypeName(type);
    f.m_iState = state;
    f.m_dwFlags = flags;
    return f;
  }
  // Hands the bytes to the dialog as WM_COPYDATA data would arrive. The buffer is often a
  // temporary that lives only until this call returns, so replies have to be recorded during the
  // call.
  void Request(std::uint32_t code, const Bytes& bytes) { dlg_.OnCopyData(code, bytes.data(), bytes.size()); }

  // The order of these members matters. The document is built on the host, and the dialog on the
  // view, the document and the profile, so those come first; the dialog, declared last, is
  // destroyed first while the others still exist.
  CStandaloneProfile profile_;
  DocHost host_;
  CStandaloneDoc doc_{host_};
  FakeView view_;
  CSimpleModeDlg dlg_{view_, &doc_, &profile_};
};

// The reply records as a control program reads them: 32-bit fields, then the text.
std::uint32_t Field(const Bytes& b, std::size_t offset) {
  std::uint32_t v = 0;
  // Copying avoids an unaligned read. The value comes out in the machine's byte order, which the
  // tests take as low byte first. Nothing checks the bounds: the record must hold at least offset
  // + 4 bytes, so tests assert the number of replies or the size beforehand.
  std::memcpy(&v, b.data() + offset, 4);
  return v;
}

// Each row is one call of ComputeStateText with explicit numbers. Neighbouring rows differ in one
// input to show what it decides: with session 2, favourite 2 and flag 4, one adapter gives
// "Reconnecting...", and no adapter changes the long text to "No Network Connectivity" while the
// short text and key 1 stay.
TEST(StateText, TheRowsOfTheTable) {
  CItem vpn;
  vpn.m_iType = ITEM_TYPE_VPN;
  struct Row {
    int session, vpnState;
    DWORD vpnFlags, sessionFlags;
    int adapters;
    bool hasVpn;
    // An expected null short text together with key -1 marks a combination that the table has no
    // words for. The caller then keeps what it showed before, which the status test checks with a
    // closing favourite.
    const char *text, *shortText;
    int key;
  };
  const Row rows[] = {
      {1, 0, 0, 0, 1, false, "Connecting to server...", "Connecting...", 1},
      {2, 0, 0, 0, 1, false, "Retrieving information...", "Connecting....", 1},
      {2, 1, 0, 0, 1, true, "Initializing...", "Connecting...", 1},
      {2, 2, 4, 0, 1, true, "Reconnecting...", "Reconnecting...", 1},
      {2, 2, 4, 0, 0, true, "No Network Connectivity", "Reconnecting...", 1},
      {2, 2, 0, 0, 1, true, "Connected", "Connected", 3},
      {2, 3, 0x10, 0x20, 1, true, "Server is unreachable", "Waiting on network", 0},
      {2, 3, 0x10, 0, 1, true, "", "Waiting on network", 0},
      {2, 3, 0x10, 0, 0, true, "No Network Connectivity", "Waiting on network", 0},
      {2, 4, 0, 0, 1, true, "Downloading...", "Downloading...", 1},
      {2, 6, 0, 0, 1, true, "Retrieving information...", "Connecting....", 1},
      {2, 3, 0, 0, 1, true, "", nullptr, -1},
      {2, 9, 0, 0, 1, true, "", nullptr, -1},
      {5, 0, 0, 0, 1, false, "Disconnecting from server...", "Disconnecting...", 1},
      {8, 0, 0, 0, 1, false, "Authenticating in browser...", "Authenticating...", 1},
      {12, 0, 0, 0, 1, false, "Downloading server settings...", "Downloading...", 1},
      {0, 0, 0, 0, 1, false, "Disconnected", "Disconnected", 0},
      {3, 0, 0, 4, 1, false, "Waiting to connect to server...", "Disconnected", 4},
      {10, 0, 0, 0, 0, false, "No Network Connectivity", "Disconnected", 4},
  };
  for (const Row& r : rows) {
    // One item serves all rows. Only its state and flags change, and its own status text stays
    // empty here because such a text would replace the table's.
    vpn.m_iState = r.vpnState;
    vpn.m_dwFlags = r.vpnFlags;
    StateInputs in;
    in.sessionState = r.session;
    in.vpn = r.hasVpn ? &vpn : nullptr;
    in.sessionFlags = r.sessionFlags;
    in.mode = ALWAYS_CONNECTED;
    in.adapters = r.adapters;
    // The row has no column for a pending reconnection; bit 4 of the session flags stands for it.
    // The row with session 3 and flags 4 therefore expects "Waiting to connect to server..." and
    // key 4.
    in.reconnectPending = (r.sessionFlags & 4) != 0;
    StateText st = ComputeStateText(in);
    SCOPED_TRACE(testing::Message() << "session " << r.session << " favourite " << r.vpnState);
    EXPECT_STREQ(st.text.GetString(), r.text);
    if (r.shortText) {
      EXPECT_STREQ(st.shortText, r.shortText);
    } else {
      EXPECT_EQ(st.shortText, nullptr);
    }
    EXPECT_EQ(st.trayKey, r.key);
  }
  // The favourite's own status text wins over the table's.
  vpn.m_iState = FAV_CONNECTED;
  vpn.m_dwFlags = 0;
  vpn.m_strStatusText = "Connected to corp";
  StateInputs in;
  in.sessionState = 2;
  in.vpn = &vpn;
  in.adapters = 1;
  EXPECT_STREQ(ComputeStateText(in).text.GetString(), "Connected to corp");
  // Always disconnected: no refinement; LAN detected in automatic mode with suffixes.
  in = StateInputs{};
  in.sessionState = 3;
  in.mode = ALWAYS_DISCONNECTED;
  EXPECT_STREQ(ComputeStateText(in).text.GetString(), "Disconnected");
  // The session state stays 3 from the lines above. Only the mode and the two location inputs
  // change, so the longer text comes from them.
  in.mode = NLA_AUTO_CONNECT;
  in.dnsSuffixes = true;
  in.lanDetected = true;
  EXPECT_STREQ(ComputeStateText(in).text.GetString(), "Disconnected - LAN detected");
}

// Results from 100 up replace the session state; smaller ones are the session state itself. The
// rows check the ranking: 101 wins although there is no adapter, attention is on and the picker is
// open, and 102 wins over attention in mode 1. In mode 2 without adapters, attention gives 100 and
// its absence gives the plain state.
TEST(DisplayState, LanThenNoNetworkThenAttention) {
  struct Row {
    int mode, state, adapters;
    bool suffixes, lan, controller, connected, attention, picker;
    int expected;
  };
  const Row rows[] = {
      {3, 0, 0, true, true, true, false, true, true, 101},  // 101 first
      {1, 0, 0, false, false, false, false, true, false, 102},
      {2, 3, 0, false, false, false, false, false, false, 3},    // not 102 when disconnected on purpose
      {2, 0, 0, false, false, false, false, true, false, 100},
      {1, 2, 1, false, false, true, true, false, false, 102},    // the only adapter is the tunnel's
      {1, 2, 1, false, false, false, true, true, true, 2},       // established: no attention state
      {1, 1, 2, false, false, false, false, false, true, 100},   // the picker is open
      {1, 1, 2, false, false, false, false, false, false, 1},
      {3, 0, 1, false, true, false, false, false, false, 0},     // LAN only with suffixes
  };
  // The fifth and sixth rows share mode 1, state 2 and one adapter. With a location controller and
  // a connected session the answer is 102, and without the controller it is 2, even though
  // attention and the picker would ask for 100.
  for (const Row& r : rows) {
    DisplayInputs in;
    in.mode = r.mode;
    in.sessionState = r.state;
    in.adapters = r.adapters;
    in.dnsSuffixes = r.suffixes;
    in.lanDetected = r.lan;
    in.locationController = r.controller;
    in.sessionConnected = r.connected;
    in.attention = r.attention;
    in.pickerOpen = r.picker;
    EXPECT_EQ(ComputeDisplayState(in), r.expected) << "mode " << r.mode << " state " << r.state;
  }
  DisplayInputs none;
  // Without a document the answer is 0 and the remaining inputs keep their defaults.
  none.document = false;
  EXPECT_EQ(ComputeDisplayState(none), 0);
}

// Starts from one valid request and damages it in a single way per case. The decoder gives two
// answers: its return value tells whether the code is a request at all, and wellFormed tells
// whether the bytes hold together.
TEST(RequestDecoder, HeaderOffsetAndTerminatorDecide) {
  std::string name = "/Common/vpn";
  // The fixed part takes 28 bytes with the text's length at offset 24, and the length counts the
  // closing zero. "/Common/vpn" has 11 characters, so the length is 12 and the record 40 bytes.
  Bytes good = solictl::EncodeSmallRequest(1, 0, 7, &name);
  solictl::DecodedRequest r;
  ASSERT_TRUE(solictl::DecodeRequest(solictl::IPC_STOP_ASK, good.data(), good.size(), &r));
  EXPECT_TRUE(r.wellFormed);
  EXPECT_EQ(r.text, name);
  EXPECT_EQ(r.flags, 1u);
  // The bytes are the same valid ones; only the code differs. 2 is a code the dialog uses for a
  // reply, so it is not accepted as a request.
  EXPECT_FALSE(solictl::DecodeRequest(2, good.data(), good.size(), &r));

  struct Case {
    const char* what;
    std::function<void(Bytes&)> change;
    bool wellFormed;
  };
  // The text may take up to 260 bytes, its zero included. The limit is written as two bytes, low
  // one first: 4 + 1 * 256 = 260 passes and 5 + 256 = 261 is refused. Both records are padded with
  // zeros to the full size, so only the length can decide.
  const Case cases[] = {
      {"as built", [](Bytes&) {}, true},
      {"no text", [](Bytes& b) { b.resize(28); std::memset(b.data() + 24, 0, 4); }, true},
      {"header cut", [](Bytes& b) { b.resize(20); }, false},
      {"text cut", [](Bytes& b) { b.pop_back(); }, false},
      {"no terminator", [](Bytes& b) { b.back() = 'x'; }, false},
      {"offset not the header size", [](Bytes& b) { b[0] = 32; }, false},
      {"length 261", [](Bytes& b) { b.resize(28 + 261, 0); b[24] = 5; b[25] = 1; }, false},
      {"length 260", [](Bytes& b) { b.resize(28 + 260, 0); b[24] = 4; b[25] = 1; }, true},
      {"huge length", [](Bytes& b) { std::memset(b.data() + 24, 0xFF, 4); }, false},
  };
  for (const Case& c : cases) {
    // Each case works on its own copy, so one damage does not carry over into the next.
    Bytes b = good;
    c.change(b);
    ASSERT_TRUE(solictl::DecodeRequest(solictl::IPC_INFO_ASK, b.data(), b.size(), &r));
    EXPECT_EQ(r.wellFormed, c.wellFormed) << c.what;
    // The same result object is used for all cases. A refused record must therefore clear the
    // text, or the name of an earlier accepted case would still be found here.
    if (!c.wellFormed) {
      EXPECT_TRUE(r.text.empty()) << c.what;
    }
  }
  // A start request's id is read whenever its header is there.
  Bytes start = solictl::EncodeStartRequest(solictl::START_BY_ID, 3, 0, &name);
  // In a start request the text's length is at offset 36. The bytes 0 and 2 make 2 * 256 = 512,
  // over the limit and longer than the data, so the record is refused; the id before it is intact
  // and must still be delivered.
  start[36] = 0;
  start[37] = 2;  // 512
  ASSERT_TRUE(solictl::DecodeRequest(solictl::IPC_START_ASK, start.data(), start.size(), &r));
  EXPECT_FALSE(r.wellFormed);
  EXPECT_EQ(r.favoriteId, 3u);
}

// Plays the start broadcast. The mode begins as always disconnected so that the switch to always
// connected can be seen, and the reply goes to window 77, the handle the view gives for the
// control program.
TEST_F(MainWindowLogic, StartOnIdleAnswers34WithTheStateAndHandle) {
  profile_.m_iConnectionMode = ALWAYS_DISCONNECTED;
  EXPECT_TRUE(dlg_.HandleVPNMessage(VpnStart()));
  ASSERT_EQ(view_.replies.size(), 1u);
  const auto& r = view_.replies[0];
  EXPECT_EQ(r.window, 77u);
  EXPECT_EQ(r.code, 2u);
  // The whole record is compared, so bytes not set below must be zero. The first field is the
  // record's own size, 40, and the second the answer, 34.
  Bytes expected(40, 0);
  expected[0] = 40;
  expected[4] = 34;
  // The mode change has the connection manager start a session at once (here
  // it fails: no session object); the reply carries the state after it.
  EXPECT_NE(doc_.State(), SESSION_IDLE);
  // One byte is enough while the state is under 256. The handle after it takes two: 4242 is 16 *
  // 256 + 146, so the bytes are 146 and 16.
  expected[12] = static_cast<std::uint8_t>(doc_.State());
  expected[16] = 4242 & 0xFF;
  expected[17] = 4242 >> 8;
  EXPECT_EQ(r.bytes, expected);
  // The mode became always connected.
  EXPECT_EQ(profile_.m_iConnectionMode, ALWAYS_CONNECTED);
}

// A corporate location from the location controller's window shows as LAN
// detected in automatic mode with corporate suffixes.
TEST_F(MainWindowLogic, TheControllersCorporateLocationShowsLanDetected) {
  CNLAController controller;
  // The dialog reaches the controller through this global pointer. The controller is a local
  // object, so the pointer has to be cleared before the test ends or later tests would use a dead
  // object.
  CNLAController::SetInstance(&controller);
  // The replacement factory returns no change monitor, so real network changes on the test machine
  // cannot alter the location during the test. Start still has to succeed without one.
  controller.m_monitor.m_createChangeMonitor = [] { return std::unique_ptr<CNetworkChangeMonitor>(); };
  controller.SetDocument(&doc_);
  ASSERT_TRUE(controller.Start(false, false));
  profile_.m_iConnectionMode = NLA_AUTO_CONNECT;
  profile_.m_dnsSuffixes = {"*.corp.example"};
  view_.adapters = 1;
  // Taken before the location arrives: the mode, the suffix and the adapter are already right, so
  // the later change can come only from the controller's location.
  EXPECT_NE(dlg_.GetDisplayState(), DISPLAY_LAN_DETECTED);
  // The message is only queued here. The controller handles it when the loop runs, so the test
  // pumps until the location has changed, for at most 5000 ms.
  PostMessage(controller.GetSafeHwnd(), WM_NLA_NETWORK_LOCATION, LOCAL_NETWORK_AVAILABLE, 0);
  EXPECT_TRUE(q9test::PumpUntil([&] { return controller.GetLocation() == LOCAL_NETWORK_AVAILABLE; }, 5000));
  EXPECT_EQ(dlg_.GetDisplayState(), DISPLAY_LAN_DETECTED);
  EXPECT_STREQ(dlg_.UpdateStateText().text.GetString(), "Disconnected - LAN detected");
  controller.StopNetworkMonitor();
  CNLAController::SetInstance(nullptr);
}

// Message 32794 starts the location controller 300 ms later on a timer: the
// window goes on painting and answering in the meantime.
TEST_F(MainWindowLogic, TheLocationControllerStartsOnATimerAfterMessage32794) {
  CNLAController controller;
  CNLAController::SetInstance(&controller);
  controller.m_monitor.m_createChangeMonitor = [] { return std::unique_ptr<CNetworkChangeMonitor>(); };
  // The call only arms the timer, and the monitor must still be off after it. The tick is then
  // played by hand; it stops the timer, so the start happens once. The delay itself is not
  // checked, because the fake view drops intervals.
  dlg_.OnNLAControllerStart();
  EXPECT_EQ(view_.timers.count(TIMER_NLA_START), 1u);
  EXPECT_FALSE(controller.IsMonitorStarted());
  EXPECT_TRUE(dlg_.OnTimer(TIMER_NLA_START));
  EXPECT_EQ(view_.timers.count(TIMER_NLA_START), 0u);
  EXPECT_TRUE(controller.IsMonitorStarted());
  controller.StopNetworkMonitor();
  CNLAController::SetInstance(nullptr);
}

// The domain notice: when the status line changes in automatic mode with
// corporate suffixes while no session runs, a current location result that
// found the domain (by a suffix or a domain controller) adds one notification.
TEST_F(MainWindowLogic, TheDomainNoticeFollowsACurrentLocationResultThatNamesTheDomain) {
  // One row per condition. The first two are accepted, with method 2 and method 1; each of the
  // others breaks one thing: an outdated result, no method, no domain name, another mode, a logon
  // in progress, or no controller installed.
  struct Case {
    NetworkLocationResult result;
    int mode;
    int state;
    bool controller;
    bool notice;
  } cases[] = {
      {{1, 2, "corp.example"}, NLA_AUTO_CONNECT, SESSION_IDLE, true, true},
      {{1, 1, "corp.example"}, NLA_AUTO_CONNECT, SESSION_LOGGED_OUT, true, true},
      {{2, 2, "corp.example"}, NLA_AUTO_CONNECT, SESSION_IDLE, true, false},  // invalidated after a resume
      {{1, 0, ""}, NLA_AUTO_CONNECT, SESSION_IDLE, true, false},              // this test found nothing
      {{1, 2, ""}, NLA_AUTO_CONNECT, SESSION_IDLE, true, false},
      {{1, 2, "corp.example"}, ALWAYS_CONNECTED, SESSION_IDLE, true, false},
      {{1, 2, "corp.example"}, NLA_AUTO_CONNECT, SESSION_WEBLOGON, true, false},
      {{1, 2, "corp.example"}, NLA_AUTO_CONNECT, SESSION_IDLE, false, false},
  };
  profile_.m_dnsSuffixes = {"*.corp.example"};
  view_.adapters = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.result.validity << " " << c.result.method << " " << c.mode << " " << c.state);
    // A new controller for each case, so no result is left from the one before. In the last case
    // it receives the result but is not installed, and the dialog has none to ask.
    CNLAController controller;
    if (c.controller) CNLAController::SetInstance(&controller);
    controller.SetResult(c.result);
    profile_.m_iConnectionMode = c.mode;
    doc_.m_session.m_iState = c.state;
    // Notices of the previous case go first, since the count below is meant for this case alone.
    doc_.m_notifications.clear();
    view_.texts[IDC_STATUS] = "";  // the status line changes
    dlg_.UpdateStatus();
    // Only a change of the status line brings it: a second refresh adds none.
    dlg_.UpdateStatus();
    // The pointer is cleared before the assertion. A failing ASSERT leaves the test at once, and
    // the controller of this turn is then destroyed.
    CNLAController::SetInstance(nullptr);
    ASSERT_EQ(doc_.m_notifications.size(), c.notice ? 1u : 0u);
    if (!c.notice) continue;
    const NotificationInfo& n = doc_.m_notifications.front();
    EXPECT_EQ(n.type, 0u);
    EXPECT_STREQ(n.title.GetString(), "Information");
    EXPECT_STREQ(n.text.GetString(), "Vardle connected directly to domain 'corp.example'");
  }
}

// The open picker makes the display state 100, which the info reply carries at offset 12 in place
// of the plain session state. This broadcast is answered with code 33, while an info request by
// data is answered with 32.
TEST_F(MainWindowLogic, InfoBroadcastAnswersTheDisplayState) {
  view_.pickerOpen = true;
  view_.adapters = 2;
  EXPECT_TRUE(dlg_.HandleVPNMessage(VpnInfo()));
  ASSERT_EQ(view_.replies.size(), 1u);
  EXPECT_EQ(view_.replies[0].code, 33u);
  ASSERT_EQ(view_.replies[0].bytes.size(), 32u);
  EXPECT_EQ(Field(view_.replies[0].bytes, 12), 100u);
  EXPECT_EQ(Field(view_.replies[0].bytes, 20), 4242u);
  // Without the control program's window: a warning and no reply.
  view_.controlWindow = 0;
  EXPECT_FALSE(dlg_.HandleVPNMessage(VpnInfo()));
  EXPECT_TRUE(log_.Contains("Solictl window isn't found"));
  EXPECT_EQ(view_.replies.size(), 1u);
}

// Id 0 without a name asks for nothing. The answer is 2 with a readable text: the fixed part is 40
// bytes, the text has 25 characters and a zero, so offset 36 holds 26 and the record has 66 bytes.
TEST_F(MainWindowLogic, StartWithNothingNamedIsAWrongName) {
  Request(solictl::IPC_START_ASK, solictl::EncodeStartRequest(solictl::START_BY_ID, 0, 0, nullptr));
  ASSERT_EQ(view_.replies.size(), 1u);
  const Bytes& b = view_.replies[0].bytes;
  std::string text = "Wrong favorite name or ID";
  ASSERT_EQ(b.size(), 40 + text.size() + 1);
  EXPECT_EQ(Field(b, 0), 40u);
  EXPECT_EQ(Field(b, 4), 2u);
  // Covers the seven fields at offsets 8 to 32. They must be zero and not left with arbitrary
  // memory, because the control program reads the record as raw bytes.
  for (std::size_t o = 8; o < 36; o += 4) EXPECT_EQ(Field(b, o), 0u) << o;
  EXPECT_EQ(Field(b, 36), text.size() + 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 40)), text);
}

// The request asks for the second favourite while the first is connected. The reply has result 1
// and the name of the connected one, so the control program can say what stands in the way. No
// second connection is asked for.
TEST_F(MainWindowLogic, StartWhileAVpnFavouriteIsEstablishedNamesIt) {
  doc_.m_session.m_iState = SESSION_ESTABLISHED;
  AddFavorite("/Common/na_one", ITEM_TYPE_VPN, FAV_CONNECTED);
  AddFavorite("/Common/na_two", ITEM_TYPE_VPN, FAV_LISTED);
  std::string asked = "/Common/na_two:vpn";
  Request(solictl::IPC_START_ASK, solictl::EncodeStartRequest(solictl::START_BY_NAME, 0, 0, &asked));
  ASSERT_EQ(view_.replies.size(), 1u);
  EXPECT_EQ(Field(view_.replies[0].bytes, 4), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(view_.replies[0].bytes.data() + 40)), "/Common/na_one");
}

// The reply must be out before the window goes away, as the window is its sender. The exit is
// therefore posted and not carried out inside the request.
TEST_F(MainWindowLogic, StopExitRepliesFourBeforeTheExitAndLogoutSixteen) {
  Request(solictl::IPC_STOP_ASK, solictl::EncodeSmallRequest(solictl::STOP_CMD_EXIT, 0, 0, nullptr));
  ASSERT_EQ(view_.replies.size(), 1u);
  Bytes expected(28, 0);
  expected[0] = 28;
  expected[4] = 4;
  EXPECT_EQ(view_.replies[0].code, 8u);
  EXPECT_EQ(view_.replies[0].bytes, expected);
  ASSERT_EQ(view_.posted.size(), 1u);
  // The zero is an exit that locked mode may refuse. The end of the desktop session uses the same
  // message with 1, as the locked mode test shows.
  EXPECT_EQ(view_.posted[0], (std::pair<UINT, WPARAM>{WM_EXIT_APP, 0}));
  EXPECT_FALSE(view_.destroyed);  // the exit comes after the reply, through the queue
  // A lone zero byte is an empty text too.
  std::string empty;
  Request(solictl::IPC_STOP_ASK, solictl::EncodeSmallRequest(solictl::STOP_CMD_LOGOUT, 0, 0, &empty));
  ASSERT_EQ(view_.replies.size(), 2u);
  EXPECT_EQ(Field(view_.replies[1].bytes, 4), 16u);
  // Any other command without a favourite gets nothing.
  Request(solictl::IPC_STOP_ASK, solictl::EncodeSmallRequest(1, 0, 0, nullptr));
  EXPECT_EQ(view_.replies.size(), 2u);
}

// Four requests against a list of one favourite: its id, an id past the end, an unknown name and
// its name. The replies come in the order of the requests, so the index in the list identifies the
// case.
TEST_F(MainWindowLogic, StopByIdAndByName) {
  doc_.m_session.m_iState = SESSION_ESTABLISHED;
  AddFavorite("/Common/na", ITEM_TYPE_VPN, FAV_DISCONNECTED);
  Request(solictl::IPC_STOP_ASK, solictl::EncodeSmallRequest(1, 1, 0, nullptr));
  Request(solictl::IPC_STOP_ASK, solictl::EncodeSmallRequest(1, 5, 0, nullptr));
  std::string unknown = "/Common/none";
  Request(solictl::IPC_STOP_ASK, solictl::EncodeSmallRequest(1, 0, 0, &unknown));
  std::string byName = "/Common/na";
  Request(solictl::IPC_STOP_ASK, solictl::EncodeSmallRequest(1, 0, 0, &byName));
  ASSERT_EQ(view_.replies.size(), 4u);
  EXPECT_EQ(Field(view_.replies[0].bytes, 4), 1u);  // not started, with its name
  // The text's length with its zero: "/Common/na" has 10 characters, so 11. A reply without a text
  // ends after the fixed 28 bytes, as the two not-found cases show.
  EXPECT_EQ(Field(view_.replies[0].bytes, 24), 11u);
  EXPECT_EQ(Field(view_.replies[1].bytes, 4), 2u);  // beyond the list
  EXPECT_EQ(view_.replies[1].bytes.size(), 28u);
  EXPECT_EQ(Field(view_.replies[2].bytes, 4), 2u);  // no such favourite: no text
  EXPECT_EQ(view_.replies[2].bytes.size(), 28u);
  EXPECT_EQ(Field(view_.replies[3].bytes, 4), 1u);
}

TEST_F(MainWindowLogic, InfoListsTheSessionOrItsFavourites) {
  view_.adapters = 2;
  // With an empty list the request still gets one record, which describes the session alone, so
  // the control program does not wait for an answer in vain.
  Request(solictl::IPC_INFO_ASK, solictl::EncodeSmallRequest(1, 0, 0, nullptr));
  ASSERT_EQ(view_.replies.size(), 1u);
  Bytes expected(32, 0);
  expected[0] = 32;
  expected[12] = 0;   // display state: idle
  expected[16] = 10;  // no favourites
  expected[20] = 4242 & 0xFF;
  expected[21] = 4242 >> 8;
  EXPECT_EQ(view_.replies[0].code, 32u);
  EXPECT_EQ(view_.replies[0].bytes, expected);

  view_.replies.clear();
  // The same request now gives one record for each favourite, in list order, and none for the
  // session alone.
  doc_.m_session.m_iState = SESSION_ESTABLISHED;
  AddFavorite("/Common/na", ITEM_TYPE_VPN, FAV_CONNECTED, ITEM_FLAG_RECONNECTING);
  AddFavorite("/Common/app", ITEM_TYPE_ZADEZORIR, FAV_LISTED);
  Request(solictl::IPC_INFO_ASK, solictl::EncodeSmallRequest(1, 0, 0, nullptr));
  ASSERT_EQ(view_.replies.size(), 2u);
  EXPECT_EQ(Field(view_.replies[0].bytes, 4), 0u);
  EXPECT_EQ(Field(view_.replies[0].bytes, 12), 2u);
  // Two 16-bit values share this field: 2 + 4 * 65536 = 262146. The favourite was added with the
  // reconnecting flag, so a reader has to split the field before comparing its low half.
  EXPECT_EQ(Field(view_.replies[0].bytes, 16), 2u | (4u << 16));
  // In this record offset 24 is not the length of the text: "/Common/na" would need 11. It differs
  // with the favourite, 5 for the VPN one and 4 for the other, and the text itself begins at
  // offset 32.
  EXPECT_EQ(Field(view_.replies[0].bytes, 24), 5u);
  EXPECT_EQ(Field(view_.replies[1].bytes, 24), 4u);
  // By id and by name: the 1-based index and the session state.
  view_.replies.clear();
  // Id 2 and the name must find the same favourite, so one loop checks both replies. Id 3 is past
  // the end of the list and adds no third reply.
  Request(solictl::IPC_INFO_ASK, solictl::EncodeSmallRequest(3, 2, 0, nullptr));
  std::string name = "/Common/app";
  Request(solictl::IPC_INFO_ASK, solictl::EncodeSmallRequest(solictl::INFO_BY_NAME, 0, 0, &name));
  Request(solictl::IPC_INFO_ASK, solictl::EncodeSmallRequest(3, 3, 0, nullptr));  // beyond: nothing
  ASSERT_EQ(view_.replies.size(), 2u);
  for (const auto& r : view_.replies) {
    EXPECT_EQ(Field(r.bytes, 4), 2u);
    EXPECT_EQ(Field(r.bytes, 24), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bytes.data() + 32)), name);
  }
}

TEST_F(MainWindowLogic, RefusedTextsAndTruncatedRecords) {
  // 300 characters and the zero make 301, over the limit of 260, so the text is refused. The stop
  // request carrying it must not run as a plain exit command, which is why the posted messages are
  // checked as well.
  std::string longName(300, 'n');
  Bytes stop = solictl::EncodeSmallRequest(solictl::STOP_CMD_EXIT, 0, 0, &longName);
  Request(solictl::IPC_STOP_ASK, stop);
  Request(solictl::IPC_INFO_ASK, solictl::EncodeSmallRequest(1, 0, 0, &longName));
  Bytes cut = solictl::EncodeSmallRequest(solictl::STOP_CMD_EXIT, 0, 0, nullptr);
  // The smallest valid request has 28 bytes, so 27 is one short and its command must not be
  // carried out.
  cut.resize(27);
  Request(solictl::IPC_STOP_ASK, cut);
  EXPECT_TRUE(view_.replies.empty());
  EXPECT_TRUE(view_.posted.empty());
  // A start request goes on without its text: nothing named.
  Request(solictl::IPC_START_ASK, solictl::EncodeStartRequest(solictl::START_BY_NAME, 0, 0, &longName));
  Bytes startCut = solictl::EncodeStartRequest(solictl::START_BY_NAME, 0, 0, nullptr);
  // 12 bytes do not hold the fixed part of a start request. Unlike stop and info, start still
  // answers, with result 2, so the control program learns that nothing was started.
  startCut.resize(12);
  Request(solictl::IPC_START_ASK, startCut);
  ASSERT_EQ(view_.replies.size(), 2u);
  for (const auto& r : view_.replies) EXPECT_EQ(Field(r.bytes, 4), 2u);
}

TEST_F(MainWindowLogic, LockedModeAnswersNothingAndRefusesAPlainExit) {
  profile_.m_bLockedMode = true;
  // Locked mode is tested together with a start that is not a normal one. The broadcasts still
  // return true, as messages that were dealt with, although no reply is sent.
  view_.normalStart = false;
  EXPECT_TRUE(dlg_.HandleVPNMessage(VpnStart()));
  EXPECT_TRUE(dlg_.HandleVPNMessage(VpnInfo()));
  Request(solictl::IPC_START_ASK, solictl::EncodeStartRequest(1, 0, 0, nullptr));
  Request(solictl::IPC_STOP_ASK, solictl::EncodeSmallRequest(solictl::STOP_CMD_EXIT, 0, 0, nullptr));
  Request(solictl::IPC_INFO_ASK, solictl::EncodeSmallRequest(1, 0, 0, nullptr));
  EXPECT_TRUE(view_.replies.empty());
  EXPECT_EQ(dlg_.OnRequestExit(), 0);
  dlg_.OnExitCommand();
  // The log is counted over the whole test so far, so the three refused requests above must not
  // have added lines of their own.
  EXPECT_EQ(log_.Count("Ignoring exit msg in locked mode"), 2);
  EXPECT_FALSE(view_.destroyed);
  EXPECT_TRUE(dlg_.IsExitInProgress());
  // The end of the desktop session exits whatever the mode.
  LRESULT result = 1;
  // The 1 in wParam is what makes this exit forced; the same message with 0 is the refusable one.
  EXPECT_TRUE(dlg_.OnMessage(WM_EXIT_APP, 1, 0, &result));
  EXPECT_TRUE(view_.destroyed);
}

TEST_F(MainWindowLogic, StatusShowsConnectedAndTheServer) {
  // The ampersand is chosen on purpose. In a control's text a single one would mark the next
  // letter as a shortcut, so it is doubled there, while the tooltip and the log show the name as
  // it is.
  view_.alias = "R&D gateway";
  doc_.m_session.m_iState = SESSION_ESTABLISHED;
  AddFavorite("/Common/na", ITEM_TYPE_VPN, FAV_CONNECTED);
  dlg_.UpdateStatus();
  EXPECT_STREQ(view_.texts[IDC_STATUS].GetString(), "Connected");
  EXPECT_STREQ(view_.texts[IDC_SERVER].GetString(), "Server: R&&D gateway");
  EXPECT_EQ(view_.trayKey, TRAY_CONNECTED);
  EXPECT_STREQ(view_.tooltip.GetString(), "Vardle - Connected (R&D gateway)");
  EXPECT_TRUE(log_.Contains("0,,,, Server is: gw.example.test (R&D gateway)  User status is: Connected"));
  // The same text again writes no second line; a row without text keeps the line.
  dlg_.UpdateStatus();
  EXPECT_EQ(log_.Count("User status is: Connected"), 1);
  // A closing favourite gives a state without text. The status line and the tray icon both keep
  // their last values, so the user does not see an empty line in passing.
  doc_.m_favorites[0].m_iState = FAV_CLOSING;
  dlg_.UpdateStatus();
  EXPECT_STREQ(view_.texts[IDC_STATUS].GetString(), "Connected");
  EXPECT_EQ(view_.trayKey, TRAY_CONNECTED);
  // Attention shows key 2 while the session is not established.
  doc_.m_session.m_iState = SESSION_IDLE;
  view_.visible = false;
  dlg_.NotifyUser("");
  EXPECT_EQ(view_.trayKey, TRAY_ATTENTION);
  EXPECT_TRUE(dlg_.IsAttentionRequested());
  dlg_.ClearAttention();
  EXPECT_EQ(view_.trayKey, TRAY_DISCONNECTED);
  EXPECT_STREQ(view_.texts[IDC_STATUS].GetString(), "Disconnected");
}

// Waiting is the connection manager's: its reconnect timer or its held-back
// reconnection; the session's own reconnect mark does not count.
TEST_F(MainWindowLogic, WaitingToConnectIsTheConnectionManagersAndThePanelFollowsEveryRefresh) {
  doc_.m_session.m_iState = SESSION_IDLE;
  // Sets the mark that must not count. The first refresh below still expects "Disconnected".
  doc_.m_session.m_dwFlags |= ITEM_FLAG_RECONNECTING;
  CConnectionMgr* mgr = doc_.GetConnectionMgr();
  ASSERT_NE(mgr, nullptr);
  // Confirms that no reconnect timer runs, so m_bSuppressed is the single cause of the waiting
  // text that appears further down.
  ASSERT_EQ(mgr->m_nReconnectTimer, 0u);
  mgr->m_bSuppressed = 0;
  dlg_.UpdateStatus();
  EXPECT_STREQ(view_.texts[IDC_STATUS].GetString(), "Disconnected");
  EXPECT_EQ(view_.trayKey, TRAY_DISCONNECTED);
  EXPECT_TRUE(view_.enabled[IDC_CHANGE_SERVER]);
  mgr->m_bSuppressed = 1;
  dlg_.UpdateStatus();
  EXPECT_STREQ(view_.texts[IDC_STATUS].GetString(), "Waiting to connect to server...");
  EXPECT_EQ(view_.trayKey, TRAY_WAITING);
  mgr->m_bSuppressed = 0;
  // The panel hears of each refresh, the status text changed or not.
  view_.panelRefreshes = 0;
  dlg_.UpdateStatus();
  dlg_.UpdateStatus();
  EXPECT_EQ(view_.panelRefreshes, 2);
}

TEST_F(MainWindowLogic, ModeDescriptionFollowsTheModeAfterItsDelay) {
  dlg_.UpdateModeButtons();
  EXPECT_TRUE(view_.checks[IDC_CONNECT]);
  EXPECT_FALSE(view_.checks[IDC_DISCONNECT]);
  EXPECT_TRUE(view_.timers.count(TIMER_MODE_TIP));
  // Not before 50 ms have passed.
  dlg_.OnTimer(TIMER_MODE_TIP);
  ULONGLONG start = GetTickCount64();
  // Waits on the real tick counter, because the delay is not measured by the fake clock. The loop
  // ends after more than 60 ms, leaving room over the 50 ms for a counter that moves in coarse
  // steps.
  while (GetTickCount64() - start <= 60) {
  }
  dlg_.OnTimer(TIMER_MODE_TIP);
  EXPECT_STREQ(view_.texts[IDC_MODE_DESCRIPTION].GetString(), MainWindowString(1159));
  EXPECT_FALSE(view_.timers.count(TIMER_MODE_TIP));
}

TEST_F(MainWindowLogic, CredentialManagerUpdateQueuesTheRebootNoticeTwice) {
  view_.credMgrUpdated = true;
  // Taken before the refresh, so the measured delay can be a second longer than the planned one if
  // the clock ticks over in between. The limits below therefore allow 5 to 6 and 120 to 121.
  std::int64_t before = std::time(nullptr);
  dlg_.UpdateStatus();
  // The first refresh has already consumed the view's flag, so this one must add nothing: two
  // notices in total and not four.
  dlg_.UpdateStatus();
  ASSERT_EQ(doc_.m_notifications.size(), 2u);
  std::int64_t delays[2];
  for (int i = 0; i < 2; ++i) {
    const NotificationInfo& n = doc_.m_notifications[i];
    EXPECT_EQ(n.type, 1u);
    EXPECT_STREQ(n.title.GetString(), "Reboot required");
    EXPECT_STREQ(n.text.GetString(), MainWindowString(2409));
    delays[i] = n.displayTime - before;
  }
  EXPECT_GE(delays[0], 5);
  EXPECT_LE(delays[0], 6);
  EXPECT_GE(delays[1], 120);
  EXPECT_LE(delays[1], 121);
}

TEST_F(MainWindowLogic, TrayClicksAndBalloons) {
  // A single click is not acted on at once. It arms a timer, and the panel opens when that fires,
  // which gives a second click the time to cancel it.
  dlg_.OnTrayNotification(514);
  EXPECT_TRUE(view_.timers.count(TIMER_TRAY_CLICK));
  dlg_.OnTrayNotification(515);  // the second click of a double click
  EXPECT_FALSE(view_.timers.count(TIMER_TRAY_CLICK));
  ASSERT_EQ(view_.posted.size(), 1u);
  EXPECT_EQ(view_.posted[0], (std::pair<UINT, WPARAM>{WM_COMMAND_ID, ID_TOGGLE_VISIBILITY}));
  // A double click ends with one more 514. It is swallowed once; the next 514 is a new click and
  // arms the timer again.
  dlg_.OnTrayNotification(514);  // its release opens nothing
  EXPECT_FALSE(view_.timers.count(TIMER_TRAY_CLICK));
  dlg_.OnTrayNotification(514);
  dlg_.OnTimer(TIMER_TRAY_CLICK);
  EXPECT_EQ(view_.panels, 1);
  // This one opens the panel directly, without the timer, since no double click has to be told
  // apart from it.
  dlg_.OnTrayNotification(517);
  EXPECT_EQ(view_.panels, 2);
  // While the program exits the icon's clicks do nothing.
  profile_.m_bLockedMode = true;
  view_.normalStart = false;
  // In locked mode this exit is refused but marks the exit as in progress, so the window survives
  // and its clicks can still be tried in that state.
  dlg_.OnExitCommand();
  dlg_.OnTrayNotification(517);
  dlg_.OnTrayNotification(515);
  EXPECT_EQ(view_.panels, 2);
  EXPECT_EQ(view_.posted.size(), 1u);

  BalloonMsg balloon{"Title", "Text", 10000, 1};
  dlg_.OnSetBalloonMsg(&balloon, 0);
  dlg_.OnSetBalloonMsg(nullptr, 1);
  EXPECT_EQ(view_.balloons, std::vector<std::string>{"Title|Text"});
  EXPECT_EQ(view_.clears, 2);
  // In silent mode the balloon is withheld from the view and written to the log with its time and
  // flags, so the list keeps its single entry.
  profile_.m_bSilent = true;
  dlg_.OnSetBalloonMsg(&balloon, 0);
  EXPECT_EQ(view_.balloons.size(), 1u);
  EXPECT_TRUE(log_.Contains("[Silent mode] Tooltip suppressed: \"Title\", \"Text\", tout: 10000, flags: 1"));
}

TEST_F(MainWindowLogic, ClockTicksAndSuspend) {
  doc_.m_session.m_iState = SESSION_ESTABLISHED;
  AddFavorite("/Common/na", ITEM_TYPE_VPN, FAV_CONNECTED);
  // 4000 bytes arrived as 1000 compressed ones. The total shows the compressed amount, 1.0 KB, and
  // the saving is 1 - 1000 / 4000 = 75 %.
  doc_.m_session.m_vpn.received = 4000;
  doc_.m_session.m_vpn.compressedReceived = 1000;
  dlg_.OnTimer(TIMER_CLOCK);
  EXPECT_STREQ(view_.texts[IDC_INBOUND_TOTAL].GetString(), "Inbound: 1.0 KB total (75 % compression)");
  EXPECT_STREQ(view_.texts[IDC_INBOUND_VALUE].GetString(), "7.2 Kb/s");
  ASSERT_EQ(view_.samples.size(), 1u);
  // The graph gets the same rate as the label, unscaled: 7200 is shown as 7.2 Kb/s.
  EXPECT_EQ(view_.samples[0].first, 7200u);
  EXPECT_TRUE(view_.shown[IDC_DURATION]);
  dlg_.OnTimer(TIMER_CLOCK);
  dlg_.OnTimer(TIMER_CLOCK);
  EXPECT_EQ(view_.samples.size(), 1u);  // every third tick
  doc_.m_favorites[0].m_dwFlags |= ITEM_FLAG_RECONNECTING;
  // The fourth tick is due for the graph again. As the favourite is reconnecting, it adds a gap in
  // place of a sample and hides the duration.
  dlg_.OnTimer(TIMER_CLOCK);
  EXPECT_EQ(view_.gaps, 1);
  EXPECT_FALSE(view_.shown[IDC_DURATION]);
  // A 30-second suspend: ten gaps on resume.
  dlg_.OnSuspend();
  // One graph step covers three seconds, so 30 / 3 = 10 gaps, added to the one from the
  // reconnecting tick: 11.
  view_.now += 30;
  dlg_.OnResume();
  EXPECT_EQ(view_.gaps, 11);
}

TEST_F(MainWindowLogic, HoverShowsAModesDescriptionAndLeavingTheCurrentOne) {
  // Hovering changes only the description. The mode stays always connected, which is why leaving
  // the button has to bring back text 1159.
  dlg_.OnButtonHotItemChange(IDC_DISCONNECT, true);
  ULONGLONG start = GetTickCount64();
  while (GetTickCount64() - start <= 60) {
  }
  dlg_.OnTimer(TIMER_MODE_TIP);
  EXPECT_STREQ(view_.texts[IDC_MODE_DESCRIPTION].GetString(), MainWindowString(1161));
  dlg_.OnButtonHotItemChange(IDC_DISCONNECT, false);
  // Leaving the button starts the delay again, so the wait is measured from here and not from the
  // first hover.
  start = GetTickCount64();
  while (GetTickCount64() - start <= 60) {
  }
  dlg_.OnTimer(TIMER_MODE_TIP);
  EXPECT_STREQ(view_.texts[IDC_MODE_DESCRIPTION].GetString(), MainWindowString(1159));  // always connected
}

TEST_F(MainWindowLogic, SessionChecksRunWhileTheSessionIsConnected) {
  doc_.m_session.m_iState = SESSION_ESTABLISHED;
  // Connecting arms the check timer and resets the session's timeout once. The checks themselves
  // run on the timer's ticks.
  dlg_.OnConnected();
  EXPECT_TRUE(view_.timers.count(TIMER_SESSION_CHECK));
  EXPECT_EQ(view_.resets, 1);
  dlg_.OnTimer(TIMER_SESSION_CHECK);
  EXPECT_EQ(view_.sessionChecks, 1);
  doc_.m_session.m_iState = SESSION_LOGGED_OUT;
  // The timer is stopped by the status refresh that sees the closed session, not by the state
  // change itself.
  dlg_.UpdateStatus();
  EXPECT_FALSE(view_.timers.count(TIMER_SESSION_CHECK));
  // Switched off by the setting: one line whatever the log level, no timer.
  view_.checkInterval = 0;
  dlg_.OnConnected();
  EXPECT_FALSE(view_.timers.count(TIMER_SESSION_CHECK));
  EXPECT_TRUE(log_.Contains("0,,,, Session checks disabled by registry settings."));
}

// The main window's side of the hosting, as the program wires it: the
// hosting's requests reach the window's decisions.
class WindowSite : public q9uitest::FakeSite {
 public:
  // Keeps references only, so the dialog and the view must outlive the site. The fixture owns
  // both, and each site is a local of its test.
  WindowSite(CSimpleModeDlg& dlg, FakeView& view) : dlg_(dlg), view_(view) {}
  bool IsMainVisible() override { return view_.visible; }
  void NotifyUser(const char* text) override { dlg_.NotifyUser(text); }
  void ClearAttention() override { dlg_.ClearAttention(); }
  void SetConnectionMode(int m) override { dlg_.SetConnectionMode(m); }

 private:
  CSimpleModeDlg& dlg_;
  FakeView& view_;
};

// One captive-portal flag, the hosting's: a portal found while the window is
// hidden keeps its attention request through the status refresh of a closed
// session; showing the window brings the portal's window up with it; the
// Disconnect button ends the flag, the request and the portal's window.
TEST_F(MainWindowLogic, ACaptivePortalKeepsItsAttentionUntilDisconnectEndsIt) {
  // The site comes before the hosting that uses it, so it is destroyed after it. The dialog
  // belongs to the fixture and lives longer than both, which is why the hosting is taken away from
  // it again at the end.
  WindowSite site(dlg_, view_);
  CWebLogonHosting hosting(site);
  dlg_.SetHosting(&hosting);
  doc_.m_session.m_iState = SESSION_LOGGED_OUT;
  view_.visible = false;

  hosting.OnCaptivePortalDetected(true);
  EXPECT_TRUE(hosting.CaptivePortalFlagged());
  EXPECT_TRUE(dlg_.IsAttentionRequested());
  // The pop-up carries the portal's own text and not the default one, so the request's path from
  // the hosting through the site to the dialog is covered too.
  EXPECT_EQ(view_.attentionPopup, std::optional<std::string>(kCaptivePortalAttention));
  // The session is logged out, and this refresh would normally end an attention request. The
  // hosting's flag is what keeps it.
  dlg_.UpdateStatus();
  EXPECT_TRUE(dlg_.IsAttentionRequested());
  EXPECT_EQ(view_.trayKey, TRAY_ATTENTION);
  dlg_.OnAlwaysDisconnected();
  EXPECT_FALSE(hosting.CaptivePortalFlagged());
  EXPECT_FALSE(dlg_.IsAttentionRequested());
  EXPECT_FALSE(view_.attentionPopup);
  EXPECT_EQ(view_.trayKey, TRAY_DISCONNECTED);

  // Found again; the window is shown from the tray: the portal's window comes with it.
  dlg_.OnAlwaysConnected();
  hosting.OnCaptivePortalDetected(true);
  ASSERT_TRUE(dlg_.IsAttentionRequested());
  // With the main window hidden the portal is only announced. Its window must not appear until the
  // user brings the main window up.
  EXPECT_FALSE(site.portal.shown);
  dlg_.ToggleAppVisibility();
  EXPECT_TRUE(view_.visible);
  EXPECT_FALSE(dlg_.IsAttentionRequested());
  EXPECT_FALSE(view_.attentionPopup);
  EXPECT_TRUE(site.portal.shown);
  EXPECT_EQ(site.portal.pages.back(), "http://probe.example.test/ncsi.txt");
  // Showing the window answers the attention request, but the portal is still there, so the flag
  // outlives the request. Only Disconnect clears it here.
  EXPECT_TRUE(hosting.CaptivePortalFlagged());
  dlg_.OnAlwaysDisconnected();
  EXPECT_FALSE(hosting.CaptivePortalFlagged());
  EXPECT_FALSE(site.portal.shown);
  // The portal's window is hidden and also sent to a blank page, so the old page does not go on
  // loading out of sight.
  EXPECT_EQ(site.portal.pages.back(), "about:blank");
  dlg_.SetHosting(nullptr);
}

// Attention without a portal: a visible window asks with nothing more, a
// hidden one with the pop-up and its default text; a closed session ends it.
TEST_F(MainWindowLogic, AttentionPopUpOnlyWhileTheWindowIsOutOfSight) {
  doc_.m_session.m_iState = SESSION_WEBLOGON;
  dlg_.NotifyUser("");
  EXPECT_TRUE(dlg_.IsAttentionRequested());
  EXPECT_FALSE(view_.attentionPopup);
  dlg_.ClearAttention();
  view_.visible = false;
  dlg_.NotifyUser("");
  EXPECT_EQ(view_.attentionPopup, std::optional<std::string>(kAttentionText));
  // No hosting is set in this test, so nothing holds the request back when the refresh finds the
  // session closed, and the pop-up goes with it.
  doc_.m_session.m_iState = SESSION_LOGGED_OUT;
  dlg_.UpdateStatus();
  EXPECT_FALSE(dlg_.IsAttentionRequested());
  EXPECT_FALSE(view_.attentionPopup);
}

// The exit waits, one forced retry a second (timer 21), while a policy
// download (told to stop) or a captive-portal test runs on the window's loop.
TEST_F(MainWindowLogic, ExitWaitsForADownloadAndAPortalTest) {
  view_.downloading = true;
  dlg_.OnExitCommand();
  EXPECT_FALSE(view_.destroyed);
  EXPECT_EQ(view_.downloadStops, 1);
  EXPECT_TRUE(view_.timers.count(TIMER_EXIT_RETRY));
  // Every retry runs the whole exit attempt again, including the call that stops the download, so
  // the count rises from 1 to 2.
  dlg_.OnTimer(TIMER_EXIT_RETRY);
  EXPECT_FALSE(view_.destroyed);
  EXPECT_EQ(view_.downloadStops, 2);
  // The download ends before the portal test begins, so the next refusal can come only from the
  // portal test.
  view_.downloading = false;
  doc_.m_bDetectingCaptivePortal = TRUE;
  dlg_.OnTimer(TIMER_EXIT_RETRY);
  EXPECT_FALSE(view_.destroyed);
  EXPECT_TRUE(view_.timers.count(TIMER_EXIT_RETRY));
  doc_.m_bDetectingCaptivePortal = FALSE;
  dlg_.OnTimer(TIMER_EXIT_RETRY);
  EXPECT_TRUE(view_.destroyed);
  EXPECT_FALSE(view_.timers.count(TIMER_EXIT_RETRY));
}

// The countdown of the gateway's maximum session time: shown in the clock's
// place and on the tooltip's second line only for a limit read without a
// failure and between 0 and seven days.
TEST_F(MainWindowLogic, SessionExpiryCountsDownOnlyAReadLimitUnderSevenDays) {
  doc_.m_session.m_iState = SESSION_ESTABLISHED;
  AddFavorite("/Common/na", ITEM_TYPE_VPN, FAV_CONNECTED);
  // The log prints the code as an unsigned decimal number: 0x80004005 is 2147500037, the value in
  // the expected lines.
  constexpr HRESULT kFail = static_cast<HRESULT>(0x80004005);
  // The first three numbers are the results of reading the start time, the maximum and the
  // inactivity limit; the rest are the values. A failed start or maximum prevents the countdown,
  // while a failed inactivity limit is only logged.
  struct Case {
    std::optional<SessionTimeProperties> times;
    bool shown;
    const char* warning;
  } cases[] = {
      {SessionTimeProperties{0, 0, 0, 1000, 3600000, 900000}, true, nullptr},
      {SessionTimeProperties{0, 0, 0, 1000, 604800000, 0}, false, nullptr},
      {SessionTimeProperties{0, 0, 0, 1000, 0, 0}, false, nullptr},
      {SessionTimeProperties{0, 0, 0, 1000, -5, 0}, false, nullptr},
      {SessionTimeProperties{kFail, 0, 0, 0, 3600000, 0}, false, "get_SessionStartTime failed: 2147500037"},
      {SessionTimeProperties{0, kFail, 0, 1000, 3600000, 0}, false, "get_MaximumSessionTimeout failed: 2147500037"},
      {SessionTimeProperties{0, 0, kFail, 1000, 3600000, 0}, true, "get_InactivityTimeout failed: 2147500037"},
      {std::nullopt, false, nullptr},
  };
  // The times are read when the session connects, so each case sets them first and then calls
  // OnConnected. Seven days are 604800000 ms, and that exact value is already outside the range.
  for (const Case& c : cases) {
    view_.times = c.times;
    dlg_.OnConnected();
    EXPECT_EQ(dlg_.SessionExpiryShown(), c.shown) << (c.times ? c.times->maximum : -1);
    if (c.warning) {
      EXPECT_TRUE(log_.Contains(c.warning)) << c.warning;
    }
  }
  // Shown: the clock's text and the tooltip's second line count the time left down.
  view_.times = SessionTimeProperties{0, 0, 0, 1000, 3600000, 0};
  dlg_.OnConnected();
  doc_.m_session.m_llMaxSessionTimeout = 3600000;
  // The document's clock stands still, a minute after the start.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  doc_.m_clock = [now] { return now; };
  // An hour's limit with 60 seconds used leaves 3600 - 60 = 3540 seconds, shown as 00:59:00.
  // Without the fixed clock the seconds could change between the start and the check.
  doc_.m_session.m_llSessionStartTime = now - 60;
  dlg_.OnTimer(TIMER_CLOCK);
  EXPECT_STREQ(view_.texts[IDC_DURATION].GetString(), "Session expires in 00:59:00");
  const std::string tip = view_.tooltip.GetString();
  EXPECT_NE(tip.find("\nSession expires in 00:59:00"), std::string::npos) << tip;
  doc_.m_clock = nullptr;
  // Not shown: the connection's duration.
  view_.times.reset();
  dlg_.OnConnected();
  // A search from the end that may start only at position 0 finds the text just when the line
  // begins with it. The duration after it depends on the clock and is not compared.
  EXPECT_EQ(std::string(view_.texts[IDC_DURATION].GetString()).rfind("Connection duration: ", 0), 0u);
  EXPECT_EQ(std::string(view_.tooltip.GetString()).find("Session expires"), std::string::npos);
}

// The notifications link shows while an error notification is unread, in
// the connected clock's place; reading it (message 32801) takes it away.
TEST_F(MainWindowLogic, TheNotificationsLinkStandsInForTheClockWhileErrorsAreUnread) {
  doc_.m_session.m_iState = SESSION_ESTABLISHED;
  AddFavorite("/Common/na", ITEM_TYPE_VPN, FAV_CONNECTED);
  // Type 0 is mere information and must not bring up the link. The same list with an added entry
  // of type 1 does.
  NotificationInfo info = NotificationInfo::Make(0, "Information", "Just so you know", 0);
  doc_.m_notifications.push_back(info);
  dlg_.OnTimer(TIMER_CLOCK);
  EXPECT_FALSE(view_.shown[IDC_NOTIFICATIONS]);
  EXPECT_TRUE(view_.shown[IDC_DURATION]);
  NotificationInfo error = NotificationInfo::Make(1, "Error", "The tunnel failed", 0);
  doc_.m_notifications.push_back(error);
  // The refresh alone switches the two controls, without waiting for a tick. The tick that follows
  // must not bring the clock back while the error is unread.
  dlg_.UpdateStatus();
  EXPECT_TRUE(view_.shown[IDC_NOTIFICATIONS]);
  EXPECT_TRUE(view_.shown[IDC_NOTIFICATIONS_ICON]);
  EXPECT_FALSE(view_.shown[IDC_DURATION]);
  dlg_.OnTimer(TIMER_CLOCK);
  EXPECT_FALSE(view_.shown[IDC_DURATION]);
  LRESULT result = 1;
  // The message carries the id of the notification that was read. The link goes at once, and the
  // duration returns with the next tick of the clock.
  EXPECT_TRUE(dlg_.OnMessage(WM_NOTIFICATION_EVENT, error.id, 0, &result));
  EXPECT_FALSE(view_.shown[IDC_NOTIFICATIONS]);
  EXPECT_FALSE(view_.shown[IDC_NOTIFICATIONS_ICON]);
  dlg_.OnTimer(TIMER_CLOCK);
  EXPECT_TRUE(view_.shown[IDC_DURATION]);
}

// The pop-up menu: "Change Server" greyed while a logon or a close runs or
// the picker is open; the mode's item checked.
TEST_F(MainWindowLogic, ThePopUpMenuGreysChangeServerAndChecksTheMode) {
  struct Case {
    int state, mode;
    bool picker, enabled;
    UINT checked;
  } cases[] = {
      {SESSION_IDLE, ALWAYS_CONNECTED, false, true, ID_MENU_CONNECT},
      {SESSION_WEBLOGON, ALWAYS_DISCONNECTED, false, false, ID_MENU_DISCONNECT},
      {SESSION_CLOSING, NLA_AUTO_CONNECT, false, false, ID_MENU_AUTO_CONNECT},
      {SESSION_ESTABLISHED, ALWAYS_CONNECTED, true, false, ID_MENU_CONNECT},
      {SESSION_ESTABLISHED, ALWAYS_CONNECTED, false, true, ID_MENU_CONNECT},
  };
  for (const Case& c : cases) {
    doc_.m_session.m_iState = c.state;
    profile_.m_iConnectionMode = c.mode;
    view_.pickerOpen = c.picker;
    // The menu's state is worked out when the menu opens, from the session, the profile and the
    // picker, so the changes made just above are enough. The last two rows differ only in the
    // picker.
    const CSimpleModeDlg::MenuState menu = dlg_.OnInitMenuPopup();
    EXPECT_EQ(menu.changeServerEnabled, c.enabled) << c.state << " " << c.picker;
    EXPECT_EQ(menu.checkedMode, c.checked) << c.mode;
  }
}

// The retry-authentication link is Disconnect then Connect: the disconnect's
// own steps run (a followed portal goes, the secure desktop is told to close
// when no session is up) and the mode ends always-connected, a fresh logon.
TEST_F(MainWindowLogic, RetryAuthenticationDisconnectsThenConnects) {
  WindowSite site(dlg_, view_);
  CWebLogonHosting hosting(site);
  dlg_.SetHosting(&hosting);
  doc_.m_session.m_iState = SESSION_OAUTH;
  hosting.OnCaptivePortalDetected(true);
  ASSERT_TRUE(hosting.CaptivePortalFlagged());
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  // The value is copied before the variable is changed, because a later setenv may invalidate the
  // pointer that getenv returned.
  const std::string saved = desktop ? desktop : "";
  ::setenv("XDG_CURRENT_DESKTOP", "Q9SecureDesktop", 1);
  CaptureLog log;
  dlg_.OnDisconnectCommand();
  EXPECT_FALSE(hosting.CaptivePortalFlagged());
  EXPECT_EQ(log.Count("Signaling VWK to close"), 1);
  EXPECT_EQ(profile_.m_iConnectionMode, ALWAYS_CONNECTED);
  // No session was up, so the close signal was given at once and nothing is left for the document
  // to do later.
  EXPECT_EQ(doc_.m_bLeaveSecureDesktop, FALSE);
  // A variable that was unset is removed again and not set to an empty value, so later tests find
  // the environment as it was.
  if (desktop) ::setenv("XDG_CURRENT_DESKTOP", saved.c_str(), 1);
  else ::unsetenv("XDG_CURRENT_DESKTOP");
  dlg_.SetHosting(nullptr);
}

// On the secure desktop Disconnect and the exit tell it to close at once when
// no session is established; an established session leaves it to the
// document, once the session has closed.
TEST_F(MainWindowLogic, DisconnectAndTheExitLeaveTheSecureDesktop) {
  struct Case {
    const char* what;
    int state;
    bool exit;
    int signals;
    BOOL leaveFlag;
  };
  const Case cases[] = {
      {"Disconnect, logged out", SESSION_LOGGED_OUT, false, 1, FALSE},
      {"Disconnect, preparing", SESSION_PREPARING, false, 1, FALSE},
      {"Disconnect, established", SESSION_ESTABLISHED, false, 0, TRUE},
      {"exit, logged out", SESSION_LOGGED_OUT, true, 1, FALSE},
  };
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  const std::string saved = desktop ? desktop : "";
  ::setenv("XDG_CURRENT_DESKTOP", "Q9SecureDesktop", 1);
  for (const Case& c : cases) {
    doc_.m_session.m_iState = c.state;
    // The established row leaves this flag TRUE, and an exit row sets destroyed. Both are reset so
    // that a row reads only its own result.
    doc_.m_bLeaveSecureDesktop = FALSE;
    view_.destroyed = false;
    CaptureLog log;
    // The exit is forced, so nothing delays it and the window is gone when the call returns.
    if (c.exit) dlg_.ExitApp(true);
    else dlg_.OnAlwaysDisconnected();
    EXPECT_EQ(log.Count("Signaling VWK to close"), c.signals) << c.what;
    EXPECT_EQ(doc_.m_bLeaveSecureDesktop, c.leaveFlag) << c.what;
    if (c.exit) {
      EXPECT_TRUE(view_.destroyed);
      const std::vector<std::string> lines = log.Lines();
      // Finds the first log line that contains the text. Comparing the positions checks the order:
      // the window is destroyed, then the desktop is signalled, then the exit line is written.
      auto at = [&](const char* text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
      };
      EXPECT_LT(at("DestroyWindow"), at("Signaling VWK to close")) << c.what;
      EXPECT_LT(at("Signaling VWK to close"), at(", EXIT")) << c.what;
    }
  }
  // Off the secure desktop nothing is signalled.
  ::unsetenv("XDG_CURRENT_DESKTOP");
  // The same logged-out state gave one signal for Disconnect and one for the exit above. With the
  // variable removed both must give none.
  doc_.m_session.m_iState = SESSION_LOGGED_OUT;
  CaptureLog log;
  dlg_.OnAlwaysDisconnected();
  dlg_.ExitApp(true);
  EXPECT_EQ(log.Count("Signaling VWK"), 0);
  if (desktop) ::setenv("XDG_CURRENT_DESKTOP", saved.c_str(), 1);
}

}  // namespace
