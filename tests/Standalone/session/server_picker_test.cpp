// The server picker's decisions against the real connection start (the API
// library's session object, registered in private settings) and the simulated
// gateway: a reachable server, a closed port, a live session, Cancel while the
// contact runs, the locked server list and the removal of entries.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ConnectServer.h"
#include "PolicyDownloader.h"
#include "ServerDlg.h"
#include "StandaloneProfile.h"
#include "api_object.h"
#include "capture_log.h"
#include "connect_host.h"
#include "com/runtime.h"
#include "free_port.h"
#include "gateway_suite.h"
#include "temp_dir.h"

namespace {

// The window without a display: what the picker shows, and how it ends.
class FakeView : public IServerDlgView {
 public:
  void SetControlText(int id, const char* text) override { texts[id] = text; }
  void ShowControl(int id, bool show) override { shown[id] = show; }
  void EnableControl(int id, bool enable) override { enabled[id] = enable; }
  void SetReadOnly(bool ro) override { readOnly = ro; }
  void SetItems(const std::vector<CString>& list) override { items = list; }
  std::vector<CString> GetItems() override { return items; }
  // The index must be a valid position in the list: erasing at a negative or past-the-end position
  // is undefined, so the picker has to find the item before it calls this.
  void DeleteItem(int index) override { items.erase(items.begin() + index); }
  int GetSelection() override { return selection; }
  void SetSelection(int index) override { selection = index; }
  CString GetServerText() override { return text; }
  void SetServerText(const char* t) override { text = t; }
  void SetProgress(int) override {}
  // The window counts as visible until EndDialog stores a result, so -1 means still open. A test
  // that opens the picker again has to put -1 back first.
  bool IsVisible() override { return result < 0; }
  // Answers at once with the value the test put in yes and keeps the question's wording, so no
  // test blocks on a box.
  bool AskYesNo(const char* question) override {
    questions.push_back(question);
    return yes;
  }
  void AnimateClose() override {}
  void EndDialog(int r) override { result = r; }

  std::map<int, std::string> texts;
  std::map<int, bool> shown, enabled;
  bool readOnly = false;
  std::vector<CString> items;
  // As with a real list box, -1 means that no item is selected.
  int selection = -1;
  CString text;
  std::vector<std::string> questions;
  bool yes = true;
  int result = -1;
};

// Passes the picker's requests on to the real connection start and downloader and counts them on
// the way, so a test can tell a choice that led to a contact from one that did not.
class PickerHost : public IServerDlgHost {
 public:
  PickerHost(ConnectHost& h, CConnectServer& c, CSPolicyDownloader& d) : connectHost(h), connect(c), downloader(d) {}
  CStandaloneProfile* GetProfile() override { return connectHost.profile; }
  ULastInfo& CurrentServer() override { return connectHost.current; }
  int ConnectServer(HWND owner, const CString& server, bool probeOnly) override {
    // Counted before the call, so a contact that fails or is cancelled counts as well.
    ++contacts;
    return connect.ConnectServer(owner, server, probeOnly);
  }
  void StopDownload() override { ++stops, downloader.StopDownload(); }
  void DeleteDynamicProfile() override {
    // The path is empty when no dynamic profile was downloaded; there is then no file to remove.
    if (!downloader.m_strDynamicProfilePath.IsEmpty()) ::unlink(downloader.m_strDynamicProfilePath);
  }
  bool IsSessionEstablished() override { return session; }
  void ClearClientCertificateHash() override {}
  void SetConnectionMode(int mode) override { modes.push_back(mode); }

  ConnectHost& connectHost;
  CConnectServer& connect;
  CSPolicyDownloader& downloader;
  // Set by the test: the picker is told of an established session without a logon having taken
  // place.
  bool session = false;
  int contacts = 0, stops = 0;
  std::vector<int> modes;
};

class ServerPickerTest : public q9gw::GatewaySuite {
 protected:
  // The order matters: the private folders have to be in place before the API object is created
  // and the profile is loaded, or both would work with settings outside this test.
  void SetUp() override {
    q9clienttest::SetPrivateFolders(dir_.path());
    std::filesystem::create_directories(dir_ / "cfg/Halbrook/VPN");
    gw_->reset();
    // A fatal assertion inside a helper only leaves the helper; this wrapper ends SetUp as well,
    // so that no test goes on with an empty api_.
    ASSERT_NO_FATAL_FAILURE(q9clienttest::CreateApiObject(api_));
    profile_.Init(nullptr, false);
    profile_.LoadSettings();
    // Whatever the loaded settings brought is dropped, so the list holds exactly the two entries
    // added below and tests can rely on positions 0 and 1.
    profile_.m_serverList.clear();
    connectHost_.profile = &profile_;
    connectHost_.api = api_;
    server_ = "localhost:" + std::to_string(gw_->httpsPort());
    // The current server: the head of a list of two.
    ULastInfo old;
    old_ = "localhost:" + std::to_string(q9test::FreePort());
    old.SetServer(old_.c_str());
    ULastInfo other;
    other.SetServer("other.example.test");
    other.m_strAlias = "Other gateway";
    profile_.m_serverList.push_back(old);
    profile_.m_serverList.push_back(other);
    connectHost_.current = old;
    // This flag is a global and outlives a test in the same process; without the reset, a
    // confirmed change in one test would show up in the next.
    g_bServerChangeConfirmed = false;
  }
  void TearDown() override {
    q9clienttest::ReleaseApiAndFolders(api_);
  }

  // Types the text and presses "Next"; the contact runs to its answer.
  void Choose(const std::string& text) {
    view_.text = text.c_str();
    picker_.OnBnClickedNext();
    // The loop does not wait: PeekMessage returns false as soon as the queue is empty, so it only
    // handles what the press left behind.
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  }
  std::vector<std::string> Addresses() const {
    std::vector<std::string> out;
    for (const ULastInfo& e : profile_.m_serverList) out.emplace_back(e.m_strServer.GetString());
    return out;
  }
  bool DynamicFilesLeft() const {
    // The iterator throws when the folder does not exist, which is why SetUp creates it. The rfind
    // with position 0 is a prefix test: "dynamic7.q9c" matches, "old-dynamic" does not.
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "cfg/Halbrook/VPN"))
      if (e.path().filename().string().rfind("dynamic", 0) == 0) return true;
    return false;
  }

  q9test::TempDir dir_;
  CComPtr<IZadEzorirEx> api_;
  CStandaloneProfile profile_;
  ConnectHost connectHost_;
  // The object is asked for through a call because api_ is still empty when this member is built;
  // SetUp fills it later. The members below hold references to the ones above, so the order of
  // declaration has to stay.
  CSPolicyDownloader downloader_{[this]() -> IUnknown* { return api_; }};
  CConnectServer connect_{connectHost_, downloader_};
  PickerHost host_{connectHost_, connect_, downloader_};
  FakeView view_;
  CServerDlg picker_{view_, host_, false};
  std::string server_;
  std::string old_;  // the current server: a port nobody listens on
  CaptureLog log_;
};

TEST_F(ServerPickerTest, OpensWithTheListHeadFirstByAliasOrAddress) {
  picker_.OnInitDialog();
  ASSERT_EQ(view_.items.size(), 2u);
  EXPECT_EQ(view_.items[0].GetString(), old_);
  EXPECT_STREQ(view_.items[1], "Other gateway");
  EXPECT_EQ(view_.text.GetString(), old_);
  EXPECT_TRUE(g_bServerDlgOpen);
  // The map creates a missing entry as false, so this also passes if the picker never mentioned
  // the control; the check for true on the next line needs a real call.
  EXPECT_FALSE(view_.shown[IDC_CONTACT_PROGRESS]);
  EXPECT_TRUE(view_.shown[IDC_REMOVE_SERVER]);
  EXPECT_EQ(picker_.ContactState(), 0);
}

TEST_F(ServerPickerTest, AReachableServerWithoutASessionIsLoggedAndAccepted) {
  picker_.OnInitDialog();
  Choose(server_);
  EXPECT_EQ(view_.result, IDOK_RESULT) << log_.Text();
  EXPECT_TRUE(log_.Contains("0,,,, Server Changed by User - From: " + old_ + " to " + server_)) << log_.Text();
  // at() throws on an empty record, so a contact that never reached the gateway fails here instead
  // of reading past the end.
  EXPECT_EQ(gw_->recorded().at(0).target, "/pre/config.php?version=2.0");
  EXPECT_FALSE(g_bServerDlgOpen);
  EXPECT_FALSE(picker_.WaitRunning());
  // Probe only: the list and the current server are as they were.
  EXPECT_EQ(Addresses(), (std::vector<std::string>{old_, "other.example.test"}));
  EXPECT_EQ(connectHost_.current.m_strServer.GetString(), old_);
  // The events exist only while the picker waits.
  EXPECT_EQ(g_hPolicyAnswerEvent, nullptr);
}

TEST_F(ServerPickerTest, AClosedPortAsksAndAfterOkHeadsTheList) {
  // A free port of its own, so the address typed differs from the current server's and cannot be
  // taken for the same choice.
  const std::string closed = "localhost:" + std::to_string(q9test::FreePort());
  picker_.OnInitDialog();
  Choose(closed);
  // The first press only asks: the result is still -1, the dialog stays open, and the second press
  // on the same button, now labelled OK, carries the change out.
  EXPECT_EQ(view_.result, -1);
  EXPECT_EQ(picker_.ContactState(), 2);
  EXPECT_EQ(view_.texts[IDC_SERVER_MESSAGE], "Cannot reach server. Change anyway?");
  EXPECT_TRUE(view_.shown[IDC_SERVER_MESSAGE]);
  EXPECT_EQ(view_.texts[IDC_SERVER_NEXT], "OK");
  EXPECT_TRUE(view_.enabled[IDC_SERVER_NEXT]);
  EXPECT_FALSE(DynamicFilesLeft());
  picker_.OnBnClickedNext();
  EXPECT_EQ(view_.result, IDOK_RESULT);
  // Unlike the accepted probe of a reachable server, which leaves the list as it was, the
  // confirmed change puts the unreachable address at the head.
  EXPECT_EQ(Addresses().front(), closed);
  EXPECT_FALSE(g_bServerChangeConfirmed);
  EXPECT_TRUE(log_.Contains("Server Changed by User - From: " + old_ + " to " + closed));
}

TEST_F(ServerPickerTest, WithASessionTheChangeAsksToTerminateFirst) {
  host_.session = true;
  // The question names the current server by its alias when it has one; the test with a closed
  // port leaves the alias empty and gets the address instead.
  connectHost_.current.m_strAlias = "Old gateway";
  picker_.OnInitDialog();
  Choose(server_);
  EXPECT_EQ(view_.result, -1);
  EXPECT_EQ(view_.texts[IDC_SERVER_MESSAGE], "Terminate current connection to\nOld gateway?");
  EXPECT_EQ(view_.texts[IDC_SERVER_NEXT], "OK");
  // The server box stays hidden while a session is established.
  EXPECT_FALSE(view_.shown[IDC_SERVER_BOX]);
  // Nothing is logged while the question is open; the change counts as made only with the second
  // press.
  EXPECT_FALSE(log_.Contains("Server Changed by User"));
  picker_.OnBnClickedNext();
  EXPECT_EQ(view_.result, IDOK_RESULT);
  EXPECT_TRUE(g_bServerChangeConfirmed);
  EXPECT_TRUE(log_.Contains("Server Changed by User - From: " + old_ + " (Old gateway) to " + server_));
}

TEST_F(ServerPickerTest, WithASessionAClosedPortNamesTheCurrentServer) {
  host_.session = true;
  picker_.OnInitDialog();
  Choose("localhost:" + std::to_string(q9test::FreePort()));
  EXPECT_EQ(view_.texts[IDC_SERVER_MESSAGE], "Cannot reach server. Change and disconnect from\n" + old_ + "?");
}

// Cancel arrives while the download waits for a slow gateway (as a click
// does, through the thread's messages), once the gateway has the request.
CServerDlg* g_cancelTarget = nullptr;
// The condition is a global because a window procedure is a plain function and cannot capture the
// test's fixture.
std::function<bool()> g_cancelWhen;
LRESULT CancelProc(HWND hwnd, UINT message, WPARAM, LPARAM) {
  // The target is tested before the condition is called, so a late timer message after the test
  // has cleared the target does nothing.
  if (message == WM_TIMER && g_cancelTarget && g_cancelWhen()) {
    // The timer is stopped before the cancel, so that messages handled during OnCancel cannot
    // bring a second one.
    KillTimer(hwnd, 1);
    g_cancelTarget->OnCancel();
  }
  return 0;
}

TEST_F(ServerPickerTest, CancelDuringTheContactStopsTheDownloadAndRestoresListAndServer) {
  // The answer takes 20 seconds while the timer ticks every 50 ms, so the cancel arrives long
  // before the body does.
  gw_->configure(R"({"routes": {"GET /pre/config.php": [{"delay_ms": 20000, "body": "late"}]}})");
  picker_.OnInitDialog();
  // The user removes the current server before choosing another one.
  view_.text = "LOCALHOST";
  // The typed text matches as a prefix in another letter case: "LOCALHOST" finds "localhost:" with
  // its port. The view answers yes by default, so the entry goes.
  picker_.OnRemoveServer();
  ASSERT_EQ(Addresses(), std::vector<std::string>{"other.example.test"});
  HWND canceller = CreateMessageWindow(&CancelProc, nullptr);
  g_cancelTarget = &picker_;
  g_cancelWhen = [this] { return !gw_->recorded().empty(); };
  SetTimer(canceller, 1, 50, nullptr);
  Choose(server_);
  // Cleared before the test ends, because the condition still holds a pointer to this test object.
  g_cancelTarget = nullptr;
  DestroyWindow(canceller);
  EXPECT_EQ(view_.result, IDCANCEL_RESULT) << log_.Text();
  EXPECT_EQ(host_.stops, 1);
  EXPECT_FALSE(downloader_.m_bDownloading);
  // One request only: the cancelled contact is not tried again.
  EXPECT_EQ(gw_->recorded().size(), 1u);
  EXPECT_FALSE(DynamicFilesLeft());
  EXPECT_EQ(Addresses(), (std::vector<std::string>{old_, "other.example.test"}));
  EXPECT_EQ(connectHost_.current.m_strServer.GetString(), old_);
  EXPECT_EQ(view_.text.GetString(), old_);
  EXPECT_FALSE(g_bServerDlgOpen);
  // A current server is left to return to, so the connection mode is not touched; the next test
  // shows the other case.
  EXPECT_TRUE(host_.modes.empty());
}

TEST_F(ServerPickerTest, CancelWithoutACurrentServerSwitchesToAlwaysDisconnected) {
  connectHost_.current = ULastInfo();
  picker_.OnInitDialog();
  picker_.OnCancel();
  EXPECT_EQ(view_.result, IDCANCEL_RESULT);
  EXPECT_EQ(host_.modes, std::vector<int>{ALWAYS_DISCONNECTED});
}

TEST_F(ServerPickerTest, TheCurrentServerChosenAgainClosesWithoutContact) {
  for (const std::string& text : {old_, std::string("Other gateway")}) {
    SCOPED_TRACE(text);
    // The second pass needs the aliased entry as the current server, so that its alias, and not
    // its address, is what matches.
    if (text == "Other gateway") connectHost_.current = profile_.m_serverList.back();
    view_.result = -1;
    picker_.OnInitDialog();
    Choose(text);
    EXPECT_EQ(view_.result, IDCANCEL_RESULT);
    // The counter is not reset between the passes, so zero here covers both texts.
    EXPECT_EQ(host_.contacts, 0);
  }
  // Removed in this dialog, it is contacted again.
  connectHost_.current = profile_.m_serverList.front();
  view_.result = -1;
  picker_.OnInitDialog();
  view_.text = old_.c_str();
  picker_.OnRemoveServer();
  Choose(old_);
  EXPECT_EQ(host_.contacts, 1);
}

TEST_F(ServerPickerTest, ALockedServerListEmptiesTextsItDoesNotHold) {
  profile_.m_bServersLimited = true;
  struct Case {
    bool readOnly;
    const char* typed;
    const char* left;
  } cases[] = {
      {false, "unknown.example.test", ""},
      {false, "Other gateway", "Other gateway"},
      {false, "other.example.test", "other.example.test"},
      {true, "other.example.test", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // The read-only choice is fixed at construction, so each case needs a picker of its own; all
    // of them share the one view.
    CServerDlg picker(view_, host_, c.readOnly);
    picker.OnInitDialog();
    EXPECT_EQ(view_.readOnly, c.readOnly);
    view_.text = c.typed;
    picker.OnEditUpdate();
    EXPECT_STREQ(view_.text, c.left);
  }
  // Unlocked, any text stays.
  profile_.m_bServersLimited = false;
  view_.text = "unknown.example.test";
  picker_.OnEditUpdate();
  EXPECT_STREQ(view_.text, "unknown.example.test");
  // The text stays but matches no entry, so there is nothing to remove and the button is off.
  EXPECT_FALSE(view_.enabled[IDC_REMOVE_SERVER]);
}

TEST_F(ServerPickerTest, RemovalAsksWithTheNameCutTo45AndNoKeepsTheEntry) {
  const std::string longName(60, 'g');
  ULastInfo entry;
  entry.SetServer(longName.c_str());
  profile_.m_serverList.push_back(entry);
  profile_.m_bKeepHistory = true;
  // Written out with all three entries first; otherwise the reading at the end could not show that
  // the removal itself was saved.
  ASSERT_TRUE(profile_.SaveSettings(true));
  picker_.OnInitDialog();
  view_.text = "GGG";  // the first item that begins with it, letter case aside
  view_.yes = false;
  picker_.OnRemoveServer();
  ASSERT_EQ(view_.questions.size(), 1u);
  EXPECT_EQ(view_.questions[0],
            "Do you wish to remove '" + std::string(45, 'g') + "...' from your list of servers?");
  // The items are the current server (0), "Other gateway" (1) and the long name (2); the search
  // selects its match even though the answer is no.
  EXPECT_EQ(view_.selection, 2);
  EXPECT_EQ(profile_.m_serverList.size(), 3u);
  view_.yes = true;
  picker_.OnRemoveServer();
  EXPECT_EQ(profile_.m_serverList.size(), 2u);
  EXPECT_EQ(view_.items.size(), 2u);
  // After the removal the selection returns to the head of the list, since index 2 no longer
  // exists.
  EXPECT_EQ(view_.selection, 0);
  // Saved: a new reading of the profile has the two left, not the third.
  profile_.LoadSettings();
  EXPECT_EQ(Addresses(), (std::vector<std::string>{old_, "other.example.test"}));
}

}  // namespace
