// The session document against the API library's session object (the real
// library, registered in private settings) and the simulated gateway: a
// whole session, the URL rules, the logon call's parameter bag, the
// open-session failure table, the sinks and the favourite rules.
#include <gtest/gtest.h>
#include <string.h>
#include <openssl/rand.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "StandaloneDoc.h"
#include "standalone_app_core.h"
#include "StandaloneProfile.h"
#include "api_object.h"
#include "capture_log.h"
#include "credmgr_standin.h"
#include "service_table.h"
#include "com/ccombstr.h"
#include "com/connpt.h"
#include "com/runtime.h"
#include "gateway_suite.h"
#include "machine_settings.h"
#include "m_crypted.h"
#include "SimpleModeDlg.h"
#include "message_pump.h"
#include "registry/registry.h"
#include "process/process.h"
#include "wait_until.h"
#include "win/userenv.h"
#include "temp_dir.h"
#include "win/codepage.h"
#include "wininet/wininet.h"
#include "session_doc_fixture.h"

namespace {

// The main window's controls as its decisions set them.
class StatusView : public ISimpleModeView {
 public:
  void SetControlText(int id, const char* text) override { texts[id] = text; }
  // Reading a control that was never set creates an empty text, so a test's wait on a text simply
  // goes on until the window writes one.
  CString GetControlText(int id) override { return texts[id]; }
  void ShowControl(int, bool) override {}
  void EnableControl(int id, bool enable) override { enabled[id] = enable; }
  void SetCheck(int, bool) override {}
  bool IsWindowVisible() override { return true; }
  bool IsWindowMinimized() override { return false; }
  void HideWindow() override {}
  void ShowAndRaise() override {}
  void Flash(bool) override {}
  void DestroyMainWindow() override {}
  void PostToSelf(UINT, WPARAM, LPARAM) override {}
  void StartTimer(UINT, UINT) override {}
  void StopTimer(UINT) override {}
  void SetTrayKey(int key) override { trayKey = key; }
  void SetTrayTooltip(const char*) override {}
  CString GetAppTitle() override { return "Vardle"; }
  CString GetServerAddress() override { return server; }
  CString GetServerAlias() override { return "Corporate gateway"; }
  bool IsNormalStart() override { return true; }
  int CountNetworkAdapters() override { return 2; }
  DWORD WindowHandle() override { return 1; }
  DWORD FindControlWindow() override { return 0; }
  bool SendReply(DWORD, std::uint32_t, const std::vector<std::uint8_t>&, DWORD) override { return false; }
  // Returns at once without testing the condition, so code that waits through the view must cope
  // with a condition that is still false.
  void WaitDispatching(const std::function<bool()>&, DWORD) override {}
  std::map<int, CString> texts;
  std::map<int, bool> enabled;
  CString server;
  // Starts at -1 so that a tray key set by the window can be told from none set at all.
  int trayKey = -1;
};

TEST_F(SessionDocTest, AWholeSessionLogsOnListsOpensTheAutolaunchFavouriteAndCloses) {
  // The network-access control's stand-in, used as installed; the session's owner window hosts it.
  ASSERT_EQ(q9com::RegisterServer(Q9_NETACCESS_STANDIN), S_OK);
  ASSERT_EQ(api_->put_UpdateFlags(2), S_OK);
  // The window's procedure has nothing to do; the window only has to exist as owner before the
  // logon starts, and is destroyed at the end of the test, after the session has closed.
  HWND owner = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
  CComPtr<IZadEzorirEx2> ex2;
  ASSERT_EQ(api_.QueryInterface(&ex2), S_OK);
  ex2->SetWindow(owner);
  // Two favourites, with the one marked for automatic start second: if the document simply took
  // the first in the list, "Backup" would be started and the checks below would fail.
  gw_->configure(R"({"gateway": {"older": true, "favorites": {"VPN": [
      {"name": "Backup", "params": "Z=0,9", "parameters": {"server": "b"}},
      {"name": "Corporate network", "params": "Z=0,1&autolaunch=YES",
       "attributes": {"type": "VPN", "id": "/Common/corp_na", "name": "Corporate network",
                      "CLSID": "{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}",
                      "codebase": "_value_of_root_url_/public/download/access.cab"},
       "parameters": {"zr_name": "Corporate network", "zr_CLSID_ZRHOST": "{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}",
                      "zr_CODEBASE_ZRHOST": "_value_of_root_url_/public/download/access.cab#version=1,0,0,1",
                      "session_id": "_value_of_sessionid_", "display_connect_msg_txt0": "Welcome"}}]}}})");
  CaptureLog log;
  // The main window's status follows the document's events.
  StatusView view;
  view.server = host_.server;
  CSimpleModeDlg window(view, doc_.get(), &profile_);
  // The callback holds a reference to a local window while host_ belongs to the fixture and lives
  // longer, so it has to be cleared before this test returns.
  host_.refresh = [&window] { window.UpdateStatus(); };
  LogOn();
  // Waits up to 20 seconds for the state to leave the logon and preparation states, then requires
  // that it is the established one. An assertion that failed inside LogOn shows up here at the
  // latest.
  ASSERT_TRUE(Established()) << Dump(log);
  EXPECT_EQ(log.Count("Session State changed to 2"), 1);
  EXPECT_TRUE(doc_->m_bModified);
  EXPECT_EQ(doc_->m_session.m_strId.GetLength(), 32);
  // The list, then the parameters of the favourite marked for automatic start,
  // which its control connects.
  ASSERT_TRUE(q9test::PumpUntil([&] { return log.Count("Opening: Corporate network") == 1; })) << Dump(log);
  ASSERT_EQ(doc_->m_favorites.size(), 2u);
  EXPECT_EQ(log.Count("Retrieved favorite (Backup, Z=0,9). Autolaunch: 0"), 1);
  EXPECT_EQ(log.Count("Retrieved favorite (Corporate network, Z=0,1&autolaunch=YES). Autolaunch: 1"), 1);
  // A reference into the document's vector: it holds only while the list neither grows nor is
  // emptied, so it must not be used after the session is closed below.
  const CFavoriteItem& vpn = doc_->m_favorites[1];
  EXPECT_TRUE(vpn.m_pParameters);
  EXPECT_TRUE(vpn.m_pAttributes);
  // The unmarked favourite was listed but not asked for its parameters, so opening one does not
  // touch the other.
  EXPECT_EQ(doc_->m_favorites[0].m_iState, FAV_LISTED);
  ASSERT_TRUE(q9test::PumpUntil([&] { return vpn.m_iState == FAV_CONNECTED; })) << vpn.m_iState << Dump(log);
  EXPECT_TRUE(doc_->HasEstablishedFavorite());
  // The control's text comes through the refresh callback and may follow the favourite's state
  // later, so the test handles messages until it appears instead of reading it once.
  ASSERT_TRUE(q9test::PumpUntil([&] { return view.texts[IDC_STATUS] == "Connected"; }))
      << view.texts[IDC_STATUS].GetString();
  EXPECT_STREQ(view.texts[IDC_SERVER].GetString(), "Server: Corporate gateway");
  EXPECT_EQ(view.trayKey, TRAY_CONNECTED);
  // The refresh may run for many events, yet the status line is written once for this status.
  EXPECT_EQ(log.Count("0,,,, Server is: " + std::string(host_.server.GetString()) +
                      " (Corporate gateway)  User status is: Connected"),
            1);
  // The connect message comes from the parameters.
  ASSERT_EQ(doc_->m_notifications.size(), 1u);
  EXPECT_STREQ(doc_->m_notifications[0].text, "Welcome");
  EXPECT_STREQ(doc_->m_notifications[0].title, "Information");

  // Closing the document closes the session with its hang-up request first,
  // under one wait box, with no connection manager left to start another.
  EXPECT_TRUE(doc_->SaveModified());
  EXPECT_EQ(host_.waitBoxes, 1);
  EXPECT_EQ(doc_->GetConnectionMgr(), nullptr);
  EXPECT_EQ(doc_->State(), SESSION_LOGGED_OUT);
  EXPECT_FALSE(doc_->m_bModified);
  EXPECT_FALSE(log.Contains("Timed out while waiting for session to close"));
  // Logged out but without a connection manager: no server change.
  window.UpdateStatus();
  // A logged-out state alone is not enough to allow a change of server: the connection manager is
  // gone after the close, and the button stays off.
  EXPECT_FALSE(view.enabled[IDC_CHANGE_SERVER]);
  // With no session left, a second close does nothing.
  EXPECT_TRUE(doc_->CanCloseFrame());
  // The counter still stands at 1: the second close found no session and opened no further box.
  EXPECT_EQ(host_.waitBoxes, 1);
  EXPECT_TRUE(doc_->m_favorites.empty());
  EXPECT_STREQ(doc_->m_session.m_strId, "None");
  EXPECT_EQ(log.Count("Closing session with hangup code: 0, UNKNOWN ERROR CODE"), 1);
  EXPECT_EQ(log.Count("Received OnCloseSession callback; Session name= localhost:"), 1);
  // The last request recorded is the hang-up, so nothing was sent to the gateway after it.
  EXPECT_EQ(gw_->recorded().back().path, "/vdesk/hangup.php3");
  EXPECT_STRNE(view.texts[IDC_STATUS].GetString(), "Connected");
  // The fixture's TearDown destroys the document after window and view are gone; a refresh during
  // that would reach a dead object.
  host_.refresh = nullptr;
  DestroyWindow(owner);
}

// The logon half of the session object, recording what the document hands it.
class RecordingLogin : public IZadEzorirLoginEx2 {
 public:
  HRESULT QueryInterface(REFIID riid, void** p) override {
    *p = nullptr;
    // The document gets the logon interface through this query. An unlisted interface gets a null
    // pointer and E_NOINTERFACE, as COM requires.
    if (riid != IID_IUnknown && riid != IID_IZadEzorirLoginEx && riid != IID_IZadEzorirLoginEx2) return E_NOINTERFACE;
    *p = static_cast<IZadEzorirLoginEx2*>(this);
    return S_OK;
  }
  // The object lives on the test's stack, so references are not counted and Release never deletes;
  // the fixed return values only have to be non-zero.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // The overload without a session to resume fails, so a document that used it would leave calls
  // empty and be noticed.
  HRESULT OpenSessionEx(BSTR, LONG, BSTR, BSTR, BSTR, DWORD, BOOL, HWND, DWORD) override { return E_NOTIMPL; }
  HRESULT OpenSessionEx(BSTR host, LONG port, BSTR user, BSTR password, BSTR optional, DWORD flags, BOOL save, HWND,
                        DWORD, BSTR resume) override {
    // The strings are copied as UTF-8 because the caller's BSTRs need not outlive the call. A null
    // optional string is recorded as empty, so the two cannot be told apart here; the host must
    // not be null.
    calls.push_back({WideToUtf8(host), port, user ? WideToUtf8(user) : "", password ? WideToUtf8(password) : "",
                     optional ? WideToUtf8(optional) : "", flags, save, resume ? WideToUtf8(resume) : ""});
    return S_OK;
  }
  HRESULT Stop() override { return S_OK; }
  HRESULT DetachWebBrowser(BOOL) override { return S_OK; }
  HRESULT TranslateAccelerator(MSG*) override { return S_FALSE; }
  HRESULT IsWebLogonActive(VARIANT_BOOL*) override { return E_NOTIMPL; }
  // Only QueryInterface is called on the object the logon call is given.
  IZadEzorirEx* AsObject() { return reinterpret_cast<IZadEzorirEx*>(static_cast<IUnknown*>(this)); }
  struct Call {
    std::string host;
    LONG port;
    std::string user, password, optional;
    DWORD flags;
    BOOL save;
    std::string resume;
  };
  std::vector<Call> calls;
};

TEST_F(SessionDocTest, TheClassicCallAppendsOnlyALandingPathLongerThanOneCharacter) {
  RecordingLogin login;
  // With all OAuth fields empty the set is incomplete, which makes Login take the classic call and
  // not the parameter bag.
  CStandaloneDoc::OAuthParams none;
  CComBSTR user(u"alice"), password(u"secret"), optional, resume(u"");
  for (const char* landing : {"/", "", "/portal/"})
    EXPECT_EQ(doc_->Login("gw.example", none, login.AsObject(), landing, 8443, user, password, optional, 0x46, TRUE,
                          nullptr, resume),
              S_OK);
  // Every landing path led to exactly one call, so the indexes below match the order "/", "" and
  // "/portal/".
  ASSERT_EQ(login.calls.size(), 3u);
  EXPECT_EQ(login.calls[0].host, "gw.example");
  EXPECT_EQ(login.calls[1].host, "gw.example");
  // The path is joined to the host text and the port stays a separate argument: "gw.example" and
  // "/portal/" give "gw.example/portal/", while "/" adds nothing.
  EXPECT_EQ(login.calls[2].host, "gw.example/portal/");
  EXPECT_EQ(login.calls[0].port, 8443);
  EXPECT_EQ(login.calls[0].flags, 0x46u);
  EXPECT_EQ(login.calls[0].password, "secret");
  EXPECT_EQ(login.calls[0].save, TRUE);
}

TEST_F(SessionDocTest, AServerWithoutSchemeIsHttpsAndPlainHttpTurnsTlsOff) {
  CComPtr<IZadEzorirExConnectionSettings> settings;
  ASSERT_EQ(api_.QueryInterface(&settings), S_OK);
  struct Case {
    std::string server;
    LONG ssl;
    const char* line;
  } cases[] = {{"localhost:1", 1, "0,,,, Now connecting to: localhost/"},
               {"http://localhost:1/portal/", 0, "0,,,, Now connecting to: localhost/portal/"}};
  // A port where nothing listens: the logon's own road does not matter here.
  for (const auto& c : cases) {
    host_.server = CString(c.server.c_str());
    CaptureLog log;
    // The host's server check answers 0 by default, so the document goes on to the connection
    // although nothing listens on the port.
    ASSERT_TRUE(doc_->OnNewSession(false));
    // Starts at a value that is neither 0 nor 1, so a getter that wrote nothing would fail both
    // cases.
    LONG ssl = -1;
    settings->get_SSLEnabled(&ssl);
    EXPECT_EQ(ssl, c.ssl) << c.server;
    EXPECT_EQ(log.Count(c.line), 1) << Dump(log);
    // The server became the session record's name; the control program's credentials went to the call.
    EXPECT_STREQ(doc_->m_session.m_strName, host_.server);
    // The result is ignored on purpose: the attempt may end in different states, and the loop only
    // needs it to be over.
    q9test::PumpUntil([&] { return doc_->State() != SESSION_WEBLOGON; }, 20000);
    // Closes whatever the attempt left behind, so that the next case starts from a document
    // without a session.
    doc_->SaveModified();
  }
  // A server text that is no URL ends before any call.
  host_.server = "https://";
  EXPECT_FALSE(doc_->OnNewSession(false));
  EXPECT_EQ(doc_->State(), SESSION_LOGGED_OUT);
  // The host records 0 until it is told a mode, so the 2 shows that the document itself changed
  // the mode after the bad address.
  EXPECT_EQ(host_.connectionMode, 2);
}

TEST_F(SessionDocTest, SwitchingToAlwaysDisconnectedStopsTheConfigurationDownloadOfASessionStart) {
  // Set first so that the call below is a real switch from connected to disconnected.
  profile_.m_iConnectionMode = ALWAYS_CONNECTED;
  // The state is written directly, which puts the document in the middle of a session start
  // without a download really running.
  doc_->m_session.m_iState = SESSION_PREPARING;
  doc_->SetConnectionMode(ALWAYS_DISCONNECTED);
  EXPECT_EQ(host_.downloadStops, 1);
  // No download runs in another state.
  doc_->SetConnectionMode(ALWAYS_CONNECTED);
  doc_->m_session.m_iState = SESSION_LOGGED_OUT;
  doc_->SetConnectionMode(ALWAYS_DISCONNECTED);
  // Still 1: the same switch from the logged-out state did not ask for another stop.
  EXPECT_EQ(host_.downloadStops, 1);
}

// A document whose process user is, or is not, an account of this computer.
class UserDoc : public CStandaloneDoc {
 public:
  UserDoc(IStandaloneDocHost& host, bool local) : CStandaloneDoc(host), local_(local) {}
  // The answer is fixed by the test, because the account that runs the tests may or may not be a
  // local one.
  bool IsLocalUser() override { return local_; }

 private:
  bool local_;
};

// The logon call takes the password and does nothing with it.
class NoLogonDoc : public UserDoc {
 public:
  using UserDoc::UserDoc;
  // Replaces the real call, so no connection is made; the S_OK lets OnNewSession finish as if the
  // logon had started.
  HRESULT Login(const char*, const OAuthParams&, IZadEzorirEx*, const char*, std::uint32_t, BSTR, BSTR password, BSTR,
                DWORD, BOOL, HWND, BSTR) override {
    // Compared where it lies: a converted copy would be one more to wipe.
    taken = password && std::u16string_view(password) == expected;
    return S_OK;
  }
  std::u16string expected;
  bool taken = false;
};

TEST_F(SessionDocTest, WithThePasswordProxyTheCredentialServiceLogsOn) {
  // The gateway's trusted dynamic profile turns the password proxy on.
  std::string dynamic = dir_ / "dynamic7.q9c";
  FILE* f = std::fopen(dynamic.c_str(), "w");
  ASSERT_TRUE(f);
  std::fputs("<PROFILE><SESSION><REUSEWINLOGONCREDS>YES</REUSEWINLOGONCREDS></SESSION></PROFILE>", f);
  std::fclose(f);
  // The proxy setting comes from the file written above, which has to be closed before this call
  // so that its whole text is on disk.
  ASSERT_TRUE(profile_.LoadDynamicProfile(dynamic.c_str(), host_.server, true));
  std::string folder = dir_ / "rpc";
  // The endpoint goes into the test's own folder, and is set before the service starts. The size
  // counts the terminating zero, as REG_SZ data should: a path of 20 characters is passed as 21
  // bytes.
  RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "RpcEndpointFolder", REG_SZ, folder.c_str(),
                  static_cast<DWORD>(folder.size() + 1));
  auto services = std::make_shared<q9test::ServiceTable>();
  services->Add("Q9CredMgrSrv", {});
  // The backend is process-wide, so it is put back to null at the end; later tests would otherwise
  // see this test's service.
  q9scm::SetBackend(services);
  q9test::CredMgrServiceStandin service;
  CString protectedPassword = q9test::CredMgrServiceStandin::ProtectPassword("secret");
  // The service hands the password over in protected form, so the answer is built from a protected
  // text and not from the plain one.
  service.SetAnswer({0, u"", u"alice", Utf8ToWide(protectedPassword.GetString())});
  ASSERT_EQ(service.Start("Q9CredMgrSrv"), 0);
  CaptureLog log;
  // A local account logs on with its own credentials: the service is not asked.
  auto* localDoc = new NoLogonDoc(host_, true);
  // The fixture's pointer takes ownership and deletes the document made in SetUp; the raw pointer
  // is kept only to reach the members of the derived class.
  doc_.reset(localDoc);
  localDoc->expected = u"secret";
  ASSERT_TRUE(doc_->OnNewSession(false));
  EXPECT_TRUE(localDoc->taken);
  EXPECT_EQ(log.Count("Password Proxy Enabled"), 0);
  // Both checks are needed: the log shows that the proxy path was not entered, the empty call list
  // that the service was not reached by another way.
  EXPECT_TRUE(service.Calls().empty());
  // The machine's administrator is no local user account (it is the system's own).
  bool local = doc_->CStandaloneDoc::IsLocalUser();
  // Only the result for the administrator is known beforehand; for any other user it depends on
  // the computer, so it is not checked.
  if (::geteuid() == 0) {
    EXPECT_FALSE(local);
  }
  EXPECT_EQ(log.Count("User Logon: "), 1);
  // From here on the user is not a local account. The same log goes on, so the count of 1 below,
  // after 0 above, belongs to this document.
  doc_ = std::make_unique<UserDoc>(host_, false);
  profileHost_.password = Protected("secret");
  ASSERT_TRUE(doc_->OnNewSession(false));
  q9test::PumpUntil([&] { return doc_->State() != SESSION_WEBLOGON; }, 20000);
  EXPECT_EQ(log.Count("Password Proxy Enabled"), 1);
  EXPECT_EQ(log.Count("Logon credentials available"), 1) << Dump(log);
  // A single query per logon: the credentials are not fetched twice.
  EXPECT_EQ(service.Calls(), (std::vector<std::string>{"RpcQueryCredentials"}));
  service.Stop();
  // Done while the table is still alive, so the process-wide pointer and the table end together.
  q9scm::SetBackend(nullptr);
}

// The logon call notes the session it is to resume.
class ResumeDoc : public UserDoc {
 public:
  // Reports a local user, so that the credential service plays no part and only the session to
  // resume is under test.
  ResumeDoc(IStandaloneDocHost& host) : UserDoc(host, true) {}
  HRESULT Login(const char*, const OAuthParams&, IZadEzorirEx*, const char*, std::uint32_t, BSTR, BSTR, BSTR, DWORD,
                BOOL, HWND, BSTR resume) override {
    // A null and an empty session both become an empty text; either one means that a fresh session
    // is asked for.
    resumed.push_back(resume ? WideToUtf8(resume) : "");
    return S_OK;
  }
  std::vector<std::string> resumed;
};

// The Windows-logon dial-up connection, kept by the dialer's stand-in (its
// exit event and the section it leaves its session in, in the user's runtime
// folder of this test).
class WinlogonReuse : public SessionDocTest {
 protected:
  void SetUp() override {
    SessionDocTest::SetUp();
    // The value is copied into a string below before setenv runs, because setenv may invalidate
    // the pointer that getenv returned.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Unset and empty are different states; the flag lets TearDown restore the right one.
    hadRuntime_ = runtime != nullptr;
    runtime_ = runtime ? runtime : "";
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    // Only a test that failed early leaves the process running. It is killed and waited for, so
    // that it neither outlives the test nor keeps its event alive for the next one.
    if (dialer_.Running()) {
      dialer_.Signal(SIGKILL);
      dialer_.Wait(std::chrono::seconds(10));
    }
    if (hadRuntime_) ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    // Comes last, since the process above works in the fixture's runtime folder and has to be gone
    // before the fixture is taken down.
    SessionDocTest::TearDown();
  }
  // The gateway's trusted dynamic profile asks for the Winlogon session.
  void EnableReuse() {
    std::string dynamic = dir_ / "dynamic8.q9c";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // when the profile is read on the next line.
    std::ofstream(dynamic) << "<PROFILE><SESSION><REUSEWINLOGONSESSION>YES</REUSEWINLOGONSESSION></SESSION></PROFILE>";
    ASSERT_TRUE(profile_.LoadDynamicProfile(dynamic.c_str(), host_.server, true));
  }
  // The connection runs until asked to end, then leaves these bytes in the section.
  void StartDialup(const std::string& answer) {
    std::string hex;
    // Hex is used because a command-line argument cannot carry a zero byte: a character "A"
    // followed by a zero byte travels as "4100".
    for (unsigned char c : answer) hex += Hex(&c, 1);
    q9proc::StartOptions options;
    // Without it "python3" would be taken as a path and not looked up in PATH.
    options.searchPath = true;
    ASSERT_EQ(dialer_.Start({"python3", Q9_WINLOGON_DIALUP_STANDIN, "--runtime", win::RuntimeFolder(), "--answer", hex},
                            options),
              0);
    // The process needs time to create its event. A logon started earlier would find no connection
    // and resume nothing, which would look like a failure of the document.
    ASSERT_TRUE(q9test::WaitUntil([] { return CStandaloneAppCore::IsWinlogonDialupRunning(); }));
  }
  // The session the next logon is given.
  std::string NextLogonResumes() {
    // Each logon gets a new document, so no state of the previous one can supply a session.
    auto* doc = new ResumeDoc(host_);
    doc_.reset(doc);
    EXPECT_TRUE(doc_->OnNewSession(false));
    EXPECT_EQ(doc->resumed.size(), 1u);
    // The dash stands for a logon call that was never made; an empty text would be mistaken for a
    // call without a session.
    return doc->resumed.empty() ? "-" : doc->resumed[0];
  }
  // False when the process is still running after 10 seconds, so a connection that was not asked
  // to end fails the test instead of hanging it.
  bool Ended() { return dialer_.Wait(std::chrono::seconds(10)) == q9proc::WaitResult::Exited; }

  q9proc::Process dialer_;
  bool hadRuntime_ = false;
  std::string runtime_;
};

TEST_F(WinlogonReuse, TheRunningConnectionIsAskedToEndAndOnlyAWholeSessionIsResumed) {
  ASSERT_NO_FATAL_FAILURE(EnableReuse());
  // Exactly 32 characters, with letters in both cases, so a check that accepted only one letter
  // case would reject it.
  const std::string id = "0123456789abcdef0123456789ABCDEF";
  const struct {
    const char* name;
    std::string answer;
    std::string resumed;
  } cases[] = {
      {"32 characters", id + std::string(1, '\0'), "ESTABLISHEDSESSIONID:" + id},
      // The section starts empty: nothing of the session before is left.
      {"nothing", "", ""},
      {"31 characters", id.substr(1) + std::string(1, '\0'), ""},
      {"33 characters", id + "x", ""},
      {"32 characters and a non-zero byte", id + "\x01", ""},
      {"a cookie separator", id.substr(1) + ";" + std::string(1, '\0'), ""},
  };
  // Only 32 acceptable characters followed by a zero byte count as a session. With 31 the zero
  // byte comes one place early; with 33, or with the byte 1 at the end, the place of the zero byte
  // holds something else; the semicolon has the right length but could split a cookie.
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(StartDialup(c.answer));
    CaptureLog log;
    // An accepted id is handed on with the prefix "ESTABLISHEDSESSIONID:", while a rejected one
    // leads to an ordinary logon with an empty text and not to a failure.
    EXPECT_EQ(NextLogonResumes(), c.resumed) << c.name;
    EXPECT_TRUE(Ended()) << c.name;
    EXPECT_EQ(log.Count("Winlogon Session Reuse Enabled"), 1) << c.name;
    EXPECT_EQ(log.Count("Winlogon dial-up is running"), 1) << c.name;
    EXPECT_EQ(log.Count("Closing Winlogon Dialup Connection"), 1) << c.name;
    // The warning and the resumed session exclude each other: 1 for every rejected answer, 0 for
    // the accepted one.
    EXPECT_EQ(log.Count("Custom dialer did not return session"), c.resumed.empty() ? 1 : 0) << c.name;
  }
}

TEST_F(WinlogonReuse, TheConnectionIsLeftAloneWithoutTheSettingOrWithTheCommandLinesSession) {
  // Not asked for: the connection keeps running.
  ASSERT_NO_FATAL_FAILURE(StartDialup("0123456789abcdef0123456789abcdef"));
  {
    CaptureLog log;
    // The connection is running and would have a whole session to give, so the empty result comes
    // from the missing setting alone.
    EXPECT_EQ(NextLogonResumes(), "");
    EXPECT_EQ(log.Count("Winlogon Session Reuse Enabled"), 0);
  }
  ASSERT_NO_FATAL_FAILURE(EnableReuse());
  // The command line's session goes first, once.
  host_.resumeSession = "S1";
  {
    CaptureLog log;
    // The session of the command line is passed on as it is, without the prefix and without the
    // length check applied to the section's content.
    EXPECT_EQ(NextLogonResumes(), "S1");
    EXPECT_EQ(log.Count("Winlogon Session Reuse Enabled"), 0);
  }
  // Neither logon asked the connection to end; the test has to end it itself for the last case.
  EXPECT_TRUE(CStandaloneAppCore::IsWinlogonDialupRunning());
  dialer_.Signal(SIGTERM);
  ASSERT_TRUE(Ended());
  // No connection running: nothing to resume, nothing asked.
  CaptureLog log;
  // Also shows that "S1" was used up: taking it empties the host's copy, so this later logon does
  // not get it again.
  EXPECT_EQ(NextLogonResumes(), "");
  EXPECT_EQ(log.Count("Winlogon Session Reuse Enabled"), 1);
  EXPECT_EQ(log.Count("Winlogon dial-up is running"), 0);
}

TEST_F(SessionDocTest, AFailedServerCheckEndsTheLogonThroughTheFailureEvent) {
  // Makes the host's check fail before any connection is tried; the code is the one whose text a
  // later test expects as the reason.
  host_.checkResult = 12029;
  CaptureLog log;
  EXPECT_FALSE(doc_->OnNewSession(false));
  EXPECT_EQ(host_.checks, 1);
  EXPECT_EQ(doc_->State(), SESSION_LOGGED_OUT);
  // A failed check is treated like a lost connection: the document ends logged out but asks for a
  // reconnect.
  EXPECT_EQ(host_.reconnects, 1);
  EXPECT_EQ(log.Count("Open Session Failed - Original Server: localhost:"), 1);
  EXPECT_EQ(log.Count("Now connecting to:"), 0);
  // The reconnect trace names the server that failed its check.
  EXPECT_EQ(log.Count("[SESSION RECONNECT (Server:  "), 0) << log.Text();
  // The left side counts lines with the full server name and attempt 0, the right side all
  // reconnect lines. Equal counts mean that no line names another server; the comparison also
  // holds when there are none.
  EXPECT_EQ(log.Count("0,,,, [SESSION RECONNECT (Server: " + std::string(host_.server.GetString()) + " Attempt #0)] - "),
            log.Count("[SESSION RECONNECT (Server: "));
}

TEST_F(SessionDocTest, WithoutTheSessionObjectNoServerIsAskedAndNothingIsRetried) {
  // The API library failed its signature check and was never loaded.
  host_.api = nullptr;
  // Taken beforehand because the fixture's set-up may already have sent requests; only the
  // difference matters.
  const std::size_t requests = gw_->recorded().size();
  CaptureLog log;
  // Run twice to show that the document reports the missing object each time and does not remember
  // the first failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(doc_->OnNewSession(false));
    EXPECT_EQ(doc_->State(), SESSION_LOGGED_OUT);
  }
  // The object is looked for before the server check, so neither the host nor the gateway is asked
  // anything.
  EXPECT_EQ(host_.checks, 0);
  EXPECT_EQ(host_.reconnects, 0);
  EXPECT_EQ(host_.noApiReports, 2);  // the application shows its error only the first time
  EXPECT_EQ(host_.connectionMode, 2);
  EXPECT_EQ(log.Count("- Scheduled in"), 0);
  EXPECT_EQ(gw_->recorded().size(), requests);
}

// ---- plain copies of a password ---------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Every block freed while armed is searched for the secret (UTF-8 and UTF-16):
// a plain copy must be wiped before its memory goes back to the allocator.
extern "C" {
// The sanitizer runtime's allocator hooks (its header comes with another compiler).
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
namespace freed {
// Atomic because the hook runs on whichever thread frees a block, including threads of the
// libraries.
std::atomic<bool> armed{false};
std::atomic<int> found{0};
// Static arrays and not strings: the patterns must not lie in heap blocks themselves, or freeing
// them would count as a find.
char utf8[64];
std::size_t utf8Length = 0;
char16_t utf16[64];
std::size_t utf16Length = 0;
// The runtime takes both hooks together; allocations need no check.
void OnMalloc(const volatile void*, std::size_t) {}
// Called before the block goes back to the allocator, so its content can still be read. It must
// not allocate or free memory itself, as that would enter the hooks again.
void OnFree(const volatile void* block) {
  if (!armed.load() || !block) return;
  const void* p = const_cast<const void*>(block);
  std::size_t size = __sanitizer_get_allocated_size(p);
  // The lengths are in bytes, so the UTF-16 one is doubled: 46 characters are searched as 92
  // bytes. A block holding both forms counts once, and the terminating zero is not part of the
  // search.
  if (::memmem(p, size, utf8, utf8Length) || ::memmem(p, size, utf16, utf16Length * sizeof(char16_t))) ++found;
}
}  // namespace freed

TEST_F(SessionDocTest, NoPlainCopyOfThePasswordIsFreedUnwiped) {
  // Long enough to live in the heap in any string.
  const char* secret = "correct-horse-battery-staple-and-one-more-word";
  // 46 characters, which fits the arrays of 64. A longer secret would need larger arrays, since
  // the copies below do not check.
  freed::utf8Length = std::strlen(secret);
  std::memcpy(freed::utf8, secret, freed::utf8Length);
  std::u16string wide = Utf8ToWide(secret);
  freed::utf16Length = wide.size();
  std::memcpy(freed::utf16, wide.data(), wide.size() * sizeof(char16_t));
  // Static so that the hooks are installed once per process, even when the test is repeated; they
  // stay in place and do nothing while armed is false.
  static bool installed = __sanitizer_install_malloc_and_free_hooks(&freed::OnMalloc, &freed::OnFree) != 0;
  ASSERT_TRUE(installed);

  // Protecting the text makes plain copies of its own, so it happens before the hook is armed.
  profileHost_.password = Protected(secret);
  NoLogonDoc* doc = new NoLogonDoc(host_, false);
  doc_.reset(doc);
  doc->expected = wide;
  freed::found = 0;
  freed::armed = true;
  bool started = doc->OnNewSession(false);
  // Disarmed before any assertion, so that only blocks freed during the call itself are counted.
  freed::armed = false;
  ASSERT_TRUE(started);
  // Without this check the test would pass just as well if the password had never been
  // unprotected.
  EXPECT_TRUE(doc->taken);  // the call got it
  EXPECT_EQ(freed::found.load(), 0);
  // The password the session object hands back when the user typed it.
  CComBSTR user(u"alice"), password(wide.c_str()), optional(u"");
  freed::found = 0;
  freed::armed = true;
  // The BSTRs belong to the test and are freed after disarming, so only copies the document makes
  // for itself can be found.
  doc->OnCredentialsAvailable(user, password, optional, VARIANT_FALSE);
  freed::armed = false;
  EXPECT_EQ(freed::found.load(), 0);
}
#endif

// The open-session failure table.
struct FailureCase {
  LONG code;
  const char* error;
  int state;
  // Reconnecting and stopping exclude each other: the test expects one StartReconnect when this is
  // true and one StopReconnect when it is false.
  bool reconnect;
  bool notified;
  const char* status;
};
// Joins the fixture with the table, so each row runs as a test of its own with a fresh document
// and profile.
class OpenSessionFailed : public SessionDocTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(OpenSessionFailed, SetsTheStateReconnectsOrTellsTheUser) {
  const FailureCase& c = GetParam();
  host_.server = "gw.example";
  ULastInfo entry;
  entry.SetServer("gw.example");
  entry.m_strUser = "alice";
  entry.m_strPassword = Protected("secret");
  profile_.m_serverList.push_front(entry);
  // The password is stored in two places, the server entry and the credential cache, with
  // different texts, so that clearing only one of them would be noticed.
  profile_.m_credentialCache.m_strPassword = Protected("cached");
  doc_->m_session.m_strName = "gw.example";
  CaptureLog log;
  std::u16string wide = Utf8ToWide(c.error);
  CComBSTR error(wide.c_str());
  // The failure event is called directly with the code and text the session object would send; no
  // connection is involved.
  doc_->OnOpenSessionFailed(error, c.code);
  EXPECT_EQ(doc_->State(), c.state);
  EXPECT_EQ(host_.reconnects, c.reconnect ? 1 : 0);
  EXPECT_EQ(host_.stops, c.reconnect ? 0 : 1);
  EXPECT_EQ(host_.notified, c.notified ? 1 : 0);
  EXPECT_STREQ(doc_->m_session.m_strStatusText, c.status);
  EXPECT_STREQ(doc_->m_session.m_strId, "None");
  // Only the access-denied code shows that the credentials were refused. After the other failures
  // the stored passwords stay, so that a reconnect can use them.
  bool cleared = c.code == static_cast<LONG>(0x80070005);
  EXPECT_EQ(profile_.m_credentialCache.m_strPassword.IsEmpty(), cleared);
  // The lookup result is used without a null test: the entry was added above, and the failure may
  // clear its password but must not remove it.
  EXPECT_EQ(profile_.m_serverList.FindServer("gw.example")->m_strPassword.IsEmpty(), cleared);
  EXPECT_EQ(log.Count("0,,,, Open Session Failed - Original Server: gw.example, Current Server: gw.example, Reason: "),
            1);
}

// The policy code has two rows: with the text "no agent" the status gets " - no agent" at its end,
// and with an empty text the separator is left out too. The casts are needed because these codes
// do not fit a signed LONG as positive numbers.
INSTANTIATE_TEST_SUITE_P(
    Codes, OpenSessionFailed,
    ::testing::Values(
        FailureCase{static_cast<LONG>(0x8009030C), "no agent", SESSION_POLICY_DENIED, false, true,
                    "Access denied by the client security policy - no agent"},
        FailureCase{static_cast<LONG>(0x8009030C), "", SESSION_POLICY_DENIED, false, true,
                    "Access denied by the client security policy"},
        FailureCase{static_cast<LONG>(0x80070005), "Authentication failed", SESSION_ACCESS_DENIED, false, true,
                    "Authentication failed"},
        // The close with ErrInvalidSession finds no session object here.
        FailureCase{static_cast<LONG>(0x80070553), "stale", SESSION_CLOSING, true, false, "stale"},
        FailureCase{static_cast<LONG>(0x800704C7), "Cancelled", SESSION_LOGGED_OUT, true, false, "Cancelled"},
        FailureCase{static_cast<LONG>(0x80072EFD), "Cannot connect", SESSION_LOGGED_OUT, true, false, "Cannot connect"},
        FailureCase{E_FAIL, "", SESSION_LOGGED_OUT, true, false, ""}));

// A parameter bag that records what is added to it.
class RecordingBag : public IPropertyBagX {
 public:
  HRESULT QueryInterface(REFIID riid, void** p) override {
    *p = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IPropertyBagX) return E_NOINTERFACE;
    *p = this;
    // Counts the reference the caller receives, so a balanced user brings refs back to where it
    // was.
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Nothing is deleted at zero: the bag is a member of the document that hands it out and lives as
  // long as that document.
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  // Every call is appended, even for a key that is already there, so the order and a later
  // replacement both stay visible.
  HRESULT Add(BSTR key, VARIANT value) override {
    std::string text;
    // A type not handled here leaves the text empty; the recorded vt still shows what was passed.
    if (value.vt == VT_BSTR) text = value.bstrVal ? WideToUtf8(value.bstrVal) : "";
    if (value.vt == VT_I4) text = std::to_string(value.lVal);
    if (value.vt == VT_UI4) text = std::to_string(value.ulVal);
    adds.push_back({WideToUtf8(key), value.vt, text});
    return S_OK;
  }
  struct Entry {
    std::string key;
    VARTYPE vt;
    std::string value;
  };
  std::vector<Entry> adds;
  ULONG refs = 1;
};

class RecordingDoc : public CStandaloneDoc {
 public:
  using CStandaloneDoc::CStandaloneDoc;
  // Gives the logon this document's own bag in place of a real one; the extra reference is the
  // caller's to release.
  HRESULT CreateParameterBag(IPropertyBagX** out) override {
    *out = &bag;
    bag.AddRef();
    return S_OK;
  }
  RecordingBag bag;
};

TEST_F(SessionDocTest, TheOAuthLogonFillsTheBagInOrderAndDropsThePasswordAfterTheCall) {
  RecordingDoc doc(host_);
  // The seven texts are in the order client id, scopes, authorization endpoint, token endpoint,
  // done address, discovery address, client secret. The discovery address is empty, which is
  // allowed because both endpoints are given.
  CStandaloneDoc::OAuthParams oauth{"client", "openid", "https://idp/auth", "https://idp/token", "https://idp/done", "",
                                    "shh"};
  CComBSTR user(u"alice"), password(u"secret"), optional(u"opt"), resume(u"ESTABLISHEDSESSIONID:x");
  // The result is not checked: the bag is filled before the call, and its content is all this test
  // looks at.
  doc.Login("gw.example", oauth, api_, "/portal", 8443, user, password, optional, 0x46, TRUE, nullptr, resume);
  const std::vector<std::pair<std::string, VARTYPE>> expected = {
      {"clientId", VT_BSTR},        {"scopes", VT_BSTR},      {"oauthAuthEPURI", VT_BSTR}, {"oauthTokenEPURI", VT_BSTR},
      {"oauthDoneURI", VT_BSTR},    {"oauthDiscoveryURI", VT_BSTR}, {"clientSecret", VT_BSTR}, {"hostname", VT_BSTR},
      {"landingURI", VT_BSTR},      {"port", VT_UI4},         {"username", VT_BSTR},       {"password", VT_BSTR},
      {"optional", VT_BSTR},        {"loginType", VT_I4},     {"savePassword", VT_I4},     {"sessionToResume", VT_BSTR},
      {"webBrowserWnd", VT_I4}};
  // One more than the list: after the logon call the password key is added a second time.
  ASSERT_EQ(doc.bag.adds.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(doc.bag.adds[i].key, expected[i].first) << i;
    EXPECT_EQ(doc.bag.adds[i].vt, expected[i].second) << expected[i].first;
  }
  EXPECT_EQ(doc.bag.adds[7].value, "gw.example");
  EXPECT_EQ(doc.bag.adds[9].value, "8443");
  EXPECT_EQ(doc.bag.adds[11].value, "secret");
  // The flags 0x46 are written as a decimal signed number, 4 * 16 + 6 = 70.
  EXPECT_EQ(doc.bag.adds[13].value, "70");
  EXPECT_EQ(doc.bag.adds[14].value, "1");
  // Once the call has it, the bag's copy is replaced by an empty one.
  EXPECT_EQ(doc.bag.adds.back().key, "password");
  // Position 11 still shows "secret" because this bag keeps every call; in a bag that replaces
  // values the empty text would take its place.
  EXPECT_EQ(doc.bag.adds.back().value, "");

  // Without an object or a host nothing is called.
  EXPECT_EQ(doc.Login("", oauth, api_, "/", 443, user, password, optional, 2, FALSE, nullptr, resume), E_INVALIDARG);
  EXPECT_EQ(doc.Login("gw", oauth, nullptr, "/", 443, user, password, optional, 2, FALSE, nullptr, resume),
            E_INVALIDARG);
}

TEST(OAuthParams, CompleteWithIdScopesAndTheDiscoveryUriOrBothEndpoints) {
  struct Case {
    CStandaloneDoc::OAuthParams p;
    bool complete;
  } cases[] = {
      {{"id", "scope", "auth", "token", "", "", ""}, true},
      {{"id", "scope", "", "", "", "discovery", ""}, true},
      {{"id", "scope", "auth", "", "", "", ""}, false},
      {{"id", "scope", "", "token", "", "", ""}, false},
      {{"", "scope", "auth", "token", "", "", ""}, false},
      {{"id", "", "auth", "token", "", "", ""}, false},
  };
  // The first row is complete through both endpoints and the second through the discovery address
  // alone; one endpoint without the other, a missing id or missing scopes make the set incomplete.
  // The client secret is empty in all rows, so it is not required.
  for (const auto& c : cases) EXPECT_EQ(c.p.Complete(), c.complete) << c.p.authEndpoint << "|" << c.p.tokenEndpoint;
}

// An object with only some of the session object's connection points.
class PartialSource : public IConnectionPointContainer {
 public:
  // Both points get this object as their container, which is why it must live as long as they do.
  PartialSource() : events_(this, IID_IZadEzorirEventsEx), login_(this, IID_IZadEzorirLoginCallback) {}
  HRESULT QueryInterface(REFIID riid, void** p) override {
    *p = nullptr;
    if (riid != IID_IUnknown && riid != IID_IConnectionPointContainer) return E_NOINTERFACE;
    *p = this;
    return S_OK;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
  // Knows two interfaces; any other gets a null point and CONNECT_E_NOCONNECTION, which is how an
  // older library without that callback looks to the document.
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override {
    q9com::ConnectionPoint* found = riid == IID_IZadEzorirEventsEx      ? &events_
                                    : riid == IID_IZadEzorirLoginCallback ? &login_
                                                                          : nullptr;
    *point = found;
    return found ? S_OK : CONNECT_E_NOCONNECTION;
  }
  q9com::ConnectionPoint events_, login_;
};

TEST(DocSinks, AMissingPointWarnsOnceEachTheRestAreAdvisedAndUnadvisingTwiceDoesNothing) {
  DocHost host;
  CStandaloneDoc doc(host);
  PartialSource source;
  CaptureLog log;
  // Missing points are not an error: the result is still S_OK and the document works with those it
  // found.
  EXPECT_EQ(doc.AdviseEvents(&source), S_OK);
  for (const char* name : {"IZadEzorirReconnectCallback", "IZadEzorirErrorCallback", "IZadEzorirStatisticsCallback",
                           "IZadEzorirCheckSessionCallback", "IZadEzorirGetSessionInfoCallback",
                           "IZadEzorirOAuthCompleteCallback"})
    EXPECT_EQ(log.Count(std::string("Can't advise ") + name + ". Some functionality will not be available (old client API)"),
              1)
        << name;
  EXPECT_EQ(log.Count("Can't advise IZadEzorirEventsEx."), 0);
  EXPECT_EQ(log.Count("Can't advise IZadEzorirLoginCallback."), 0);
  // One reference for each point advised, the events and the login callback; the six missing ones
  // hold none.
  EXPECT_EQ(doc.SinkReferences(), 2u);
  // The sinks hear their events; none of them is a dispatch interface.
  doc.m_session.m_dwFlags |= ITEM_FLAG_CHECK_FAILED;
  // The checks inside the callback would be skipped silently if no sink were connected; this flag
  // makes that case fail.
  bool sawSink = false;
  source.events_.CallSinks<IZadEzorirEventsEx>([&](IZadEzorirEventsEx* sink) -> HRESULT {
    sawSink = true;
    // Starts as a non-null value so the test can tell that the failed query really wrote null.
    IDispatch* dispatch = reinterpret_cast<IDispatch*>(1);
    EXPECT_EQ(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), E_NOINTERFACE);
    EXPECT_EQ(dispatch, nullptr);
    // Every sink interface is reached from any sink; IUnknown is the event interface's.
    IUnknown* events = nullptr;
    EXPECT_EQ(sink->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&events)), S_OK);
    // COM identifies an object by its IUnknown pointer, so a query for it has to give the same
    // address each time; here that is the event interface's.
    EXPECT_EQ(events, static_cast<IUnknown*>(sink));
    events->Release();
    for (const IID* iid : {&IID_IZadEzorirLoginCallback, &IID_IZadEzorirReconnectCallback, &IID_IZadEzorirErrorCallback,
                           &IID_IZadEzorirStatisticsCallback, &IID_IZadEzorirCheckSessionCallback,
                           &IID_IZadEzorirGetSessionInfoCallback, &IID_IZadEzorirOAuthCompleteCallback}) {
      IUnknown* callback = nullptr;
      EXPECT_EQ(sink->QueryInterface(*iid, reinterpret_cast<void**>(&callback)), S_OK);
      EXPECT_NE(callback, nullptr);
      // The failure is already recorded; going on would call through a null pointer.
      if (!callback) continue;
      IUnknown* back = nullptr;
      // The way back is checked too: from each callback interface the event interface must be
      // reachable at the original address.
      EXPECT_EQ(callback->QueryInterface(IID_IZadEzorirEventsEx, reinterpret_cast<void**>(&back)), S_OK);
      EXPECT_EQ(back, static_cast<IUnknown*>(sink));
      back->Release();
      callback->Release();
    }
    // Delivers a check result of 42 while the document has no session; the lines after the
    // callback show what becomes of it.
    return sink->OnCheckSessionComplete(42);
  });
  EXPECT_TRUE(sawSink);
  // Without a session the check's result only clears the failed-check mark.
  EXPECT_EQ(doc.m_session.m_dwFlags & ITEM_FLAG_CHECK_FAILED, 0u);
  // The 42 was not taken over as the time left: the largest value is still there, which means that
  // no limit is known.
  EXPECT_EQ(doc.m_session.m_llTimeoutLeft, std::numeric_limits<std::int64_t>::max());
  // Advising again keeps the held points.
  EXPECT_EQ(doc.AdviseEvents(&source), S_OK);
  // A point that is already held is skipped; a second connection would raise the count to 4 and
  // deliver every event twice.
  EXPECT_EQ(doc.SinkReferences(), 2u);
  EXPECT_EQ(doc.UnadviseEvents(), S_OK);
  EXPECT_EQ(doc.SinkReferences(), 0u);
  // The points were given up by the first call, so the second finds nothing to release and still
  // succeeds.
  EXPECT_EQ(doc.UnadviseEvents(), S_OK);
  EXPECT_EQ(doc.SinkReferences(), 0u);
  EXPECT_EQ(doc.AdviseEvents(nullptr), E_POINTER);
}

// A favourites list as the session object hands it out.
class FavoritesBag : public UPropertyArray {
 public:
  explicit FavoritesBag(std::vector<std::pair<std::string, std::string>> entries) : entries_(std::move(entries)) {}
  HRESULT QueryInterface(REFIID riid, void** p) override {
    *p = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_UPropertyArray) return E_NOINTERFACE;
    *p = this;
    return S_OK;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  HRESULT get_Length(LONG* n) override {
    *n = static_cast<LONG>(entries_.size());
    return S_OK;
  }
  // The index is used unchecked, so the caller must stay below get_Length. The caller owns the
  // returned string.
  HRESULT get_Name(LONG i, BSTR* name) override {
    *name = SysAllocStringFromUtf8(entries_[i].first.c_str());
    return S_OK;
  }
  HRESULT get_Value(LONG i, VARIANT* value) override {
    VariantInit(value);
    // This marker text makes the entry return a number, which lets a test offer the document a
    // value that is not a string.
    if (entries_[i].second == "<number>") {
      value->vt = VT_I4;
      value->lVal = 7;
      return S_OK;
    }
    value->vt = VT_BSTR;
    value->bstrVal = SysAllocStringFromUtf8(entries_[i].second.c_str());
    return S_OK;
  }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

TEST(DocFavorites, TheAutolaunchRuleListsAppendAndLookupsFindTheFirst) {
  DocHost host;
  CStandaloneDoc doc(host);
  FavoritesBag bag({{"A", "autolaunch=YES"},
                    {"B", "x&autolaunch=YES"},
                    {"C", "x&autolaunch=yes"},
                    {"D", "<number>"},
                    {"E", "Z=0,5"}});
  CComBSTR vpn(u"VPN"), printer(u"PRINTER");
  CaptureLog log;
  // An unknown type is logged and refused before the list is read, so none of these entries is
  // added.
  EXPECT_EQ(doc.OnGetFavorites(printer, 0, &bag), S_FALSE);
  EXPECT_EQ(log.Count("Unknown favorite type (PRINTER)"), 1);
  EXPECT_EQ(doc.OnGetFavorites(vpn, 0, nullptr), S_FALSE);
  EXPECT_EQ(doc.OnGetFavorites(vpn, 0, &bag), S_OK);
  ASSERT_EQ(doc.m_favorites.size(), 4u);  // the entry without a text value is skipped
  // The mark only counts with the "&" before it, as a parameter after the first: "autolaunch=YES"
  // alone is not enough.
  EXPECT_EQ(doc.m_favorites[0].m_iAutoStart, 0);
  EXPECT_EQ(doc.m_favorites[1].m_iAutoStart, 1);
  // The value is compared with its letter case, so "yes" does not count.
  EXPECT_EQ(doc.m_favorites[2].m_iAutoStart, 0);
  EXPECT_EQ(doc.m_favorites[0].m_iChanged, 1);
  // The one marked for automatic start is asked for its parameters.
  EXPECT_EQ(doc.m_favorites[1].m_iState, FAV_PARAMS_REQUESTED);
  EXPECT_EQ(doc.m_favorites[0].m_iState, FAV_LISTED);
  EXPECT_EQ(doc.OnGetFavorites(vpn, 0, &bag), S_OK);
  // The second list is added behind the first, entry by entry, without looking for duplicates: 4 +
  // 4 = 8.
  EXPECT_EQ(doc.m_favorites.size(), 8u);
  // "E" is now at positions 3 and 7, and the lookup returns the first. The expected address is
  // taken after the second list was added, since growing the vector may move its items.
  EXPECT_EQ(doc.FindFavorite(ITEM_TYPE_VPN, "E"), &doc.m_favorites[3]);
  // The parameter text serves as a key as well as the name does.
  EXPECT_EQ(doc.FindFavorite(ITEM_TYPE_VPN, "Z=0,5"), &doc.m_favorites[3]);
  // The type name is compared with its letter case, so "vpn" finds nothing although "E" is in the
  // list.
  EXPECT_EQ(doc.FindFavoriteByTypeName("vpn", "E"), nullptr);
  // For the type "SESSION" the name is not looked at: there is only one session record.
  EXPECT_EQ(doc.FindFavoriteByTypeName("SESSION", "anything"), &doc.m_session);
  EXPECT_EQ(doc.GetVPNFavorite(false), nullptr);  // no session

  // Without a network-access favourite marked, the first in list order is started.
  CStandaloneDoc other(host);
  FavoritesBag plain({{"P", "Z=0,1"}, {"Q", "Z=0,2"}});
  // Uses a second document, because the first already has a marked favourite and would not show
  // the fallback to the first in the list.
  other.OnGetFavorites(vpn, 0, &plain);
  EXPECT_EQ(other.m_favorites[0].m_iState, FAV_PARAMS_REQUESTED);
  EXPECT_EQ(other.m_favorites[1].m_iState, FAV_LISTED);

  // A state text never changes the state number; the fallback text only sets its flag.
  CComBSTR name(u"E"), text(u"Tunnel up"), fallback(u"OnPolicyFallback");
  doc.OnStateChanged(vpn, name, text);
  EXPECT_EQ(doc.m_favorites[3].m_iState, FAV_LISTED);
  EXPECT_STREQ(doc.m_favorites[3].m_strStatusText, "Tunnel up");
  // Even with a state number given, this particular text wins: the flag is set and the state stays
  // as it was.
  doc.SetFavoriteState(&doc.m_favorites[3], FAV_CONNECTED, "OnPolicyFallback");
  EXPECT_EQ(doc.m_favorites[3].m_iState, FAV_LISTED);
  EXPECT_EQ(doc.m_favorites[3].m_dwFlags, static_cast<DWORD>(ITEM_FLAG_FALLBACK));
}

TEST(SessionItems, ResetsReleaseReferencesOnceAndTimesStartAtTheLargestValue) {
  // Counts its references and never deletes itself. It is declared before the favourite, so it is
  // destroyed after it and any release in the favourite's destructor still finds it.
  struct Counted : IDispatch {
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
    ULONG refs = 1;
  } params;
  CFavoriteItem fav;
  EXPECT_EQ(fav.m_iState, 0);
  fav.m_pParameters = &params;
  // The favourite takes a reference of its own on assignment: 1 from the start plus 1.
  EXPECT_EQ(params.refs, 2u);
  fav.Reset();
  EXPECT_EQ(params.refs, 1u);
  fav.Reset();
  // The first reset also cleared the pointer, so the second has nothing to release; a further
  // release would bring the count to 0.
  EXPECT_EQ(params.refs, 1u);
  CSessionItem session;
  EXPECT_EQ(session.m_llTimeoutLeft, std::numeric_limits<std::int64_t>::max());
  session.m_llTimeoutLeft = 5;
  session.m_llConnectedSince = 9;
  session.ResetTimes();
  // A reset puts the time left back to a huge value and not to 0, which would read as a session
  // about to end.
  EXPECT_GT(session.m_llTimeoutLeft, 1LL << 62);
  EXPECT_EQ(session.m_llConnectedSince, 0);
  NotificationInfo a = NotificationInfo::Make(0, "t", "x", 1), b = NotificationInfo::Make(1, "t", "y", 2);
  // Identifiers count upwards in the order of creation, whatever the kind or text of the
  // notification.
  EXPECT_EQ(b.id, a.id + 1);
}

// A failed server check is worded by the internet layer's table, also when
// the downloader hands back the system error as its result code; a code
// without a text keeps its number.
TEST_F(SessionDocTest, AFailedServerChecksReasonIsTheTextOfItsCode) {
  struct Case {
    // The code comes either as a plain number or as a system error in an HRESULT, whose low 16
    // bits hold that number: 0x80072EFD & 0xFFFF = 0x2EFD = 12029, so the first two rows share a
    // text.
    int code;
    const char* reason;
  };
  const Case cases[] = {
      {12029, "The connection to the server could not be made."},
      {static_cast<int>(0x80072EFD), "The connection to the server could not be made."},
      {static_cast<int>(0x80072EE2), "The operation timed out."},
      {static_cast<int>(0x8004FFF1), "-2147155983 (0x8004fff1) "},
  };
  for (const Case& c : cases) {
    host_.checkResult = c.code;
    CaptureLog log;
    EXPECT_FALSE(doc_->OnNewSession(false));
    // The last row has no text in the table and shows the number in both forms: 0x8004FFF1 read as
    // a signed 32-bit value is -2147155983. The space at its end is part of the expected text.
    EXPECT_EQ(log.Count(", Reason: " + std::string(c.reason)), 1) << c.code << "\n" << log.Text();
    EXPECT_STREQ(doc_->m_session.m_strStatusText, c.reason) << c.code;
  }
}

// Every state text of a favourite is traced with the favourite's identifier,
// also one for a favourite the document does not list.
TEST(DocFavorites, AStateTextIsTracedWithTheFavouritesIdentifier) {
  DocHost host;
  CStandaloneDoc doc(host);
  FavoritesBag bag({{"D", "Z=0,4"}, {"E", "Z=0,5"}});
  CComBSTR vpn(u"VPN"), name(u"E"), other(u"F"), text(u"Tunnel up");
  // Lists only "D" and "E", so that "F" below is a favourite the document does not know.
  doc.OnGetFavorites(vpn, 0, &bag);
  CaptureLog log;
  doc.OnStateChanged(vpn, name, text);
  // No item changes for "F", but the event must still leave its line in the log.
  doc.OnStateChanged(vpn, other, text);
  EXPECT_EQ(log.Count("CStandaloneDoc::OnStateChanged(E): Tunnel up"), 1) << log.Text();
  EXPECT_EQ(log.Count("CStandaloneDoc::OnStateChanged(F): Tunnel up"), 1) << log.Text();
}

}  // namespace
