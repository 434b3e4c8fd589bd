// The OAuth logon of the session object: a token the caller holds travels as
// a bearer header; with the client settings the authorization-code flow runs
// against a real authorization server on loopback (oauth2-mock-server) with a
// scripted browser, and its token opens the session on the simulated gateway.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "PropertyBag.h"
#include "logon_fixture.h"
#include "oauth_server.h"
#include "u_processinit.h"

namespace {

using namespace q9logontest;

// The first three arrive as the argument of the completion event, while kBusy is checked as the
// return value of OpenSessionExWithOAuth, which sends no event in that case.
constexpr HRESULT kIncomplete = static_cast<HRESULT>(0xA0040300);
constexpr HRESULT kNoToken = static_cast<HRESULT>(0xA0040301);
constexpr HRESULT kNotStarted = static_cast<HRESULT>(0xA0040302);
constexpr HRESULT kBusy = static_cast<HRESULT>(0xA0040303);

// Builds the journal line of a completion event with the code in decimal, so OAuthDone(S_OK) is
// "VOnOAuthCompleteCallback(0)".
std::string OAuthDone(HRESULT hr) { return "VOnOAuthCompleteCallback(" + std::to_string(hr) + ")"; }

// One entry of the property bag: the key is already wide, the text is UTF-8 that OpenWith widens.
struct Setting {
  const char16_t* key;
  std::string text;
};

// Holds the calling thread alone in a pids cgroup with room for no other
// task: it can start no thread (root is not bound by RLIMIT_NPROC) until the
// scope ends and puts it back.
class NoNewThreads {
 public:
  NoNewThreads() : dir_(kRoot + "/q9-nothreads-" + std::to_string(::getpid())) {
    ::mkdir(dir_.c_str(), 0755);
    // The thread moves in after the limit is accepted; a failed limit write leaves it where it
    // was. The "tasks" file takes a single thread id, so the process's other threads keep their
    // freedom to start more. The moved thread already fills the limit of 1, and its next clone
    // fails.
    ok_ = Write(dir_ + "/pids.max", "1") && Write(dir_ + "/tasks", std::to_string(::gettid()));
  }
  ~NoNewThreads() {
    // The thread has to leave first, because rmdir refuses a cgroup that still holds a task.
    Write(kRoot + "/tasks", std::to_string(::gettid()));
    ::rmdir(dir_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  static bool Write(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    // The kernel reports a refused value when the write happens. Without the flush the text would
    // still sit in the stream's buffer, and the result below would say success. A file that did
    // not open also gives false.
    out.flush();
    return static_cast<bool>(out);
  }
  inline static const std::string kRoot = "/sys/fs/cgroup/pids";
  std::string dir_;
  bool ok_ = false;
};

// Each test gets a session object whose events are written to journal_, a simulated gateway and a
// scripted browser on PATH. The authorization server is started by the tests that need one,
// through StartServer; the others show that no flow reaches a server or that none can start.
class OAuthLogonTest : public LogonTest {
 protected:
  static void SetUpTestSuite() {
    LogonTest::SetUpTestSuite();
    // Done once for the suite, since the first call in a build tree may run npm under a file lock.
    modules_ = q9oauthtest::ServerModules();
  }
  void SetUp() override {
    LogonTest::SetUp();
    Advise(IID_IZadEzorirOAuthCompleteCallback);
    // The desktop's URL opener is the scripted browser.
    opener_ = std::make_unique<q9oauthtest::ScriptedOpener>(dir_.path());
  }
  void TearDown() override {
    // Puts the old PATH back before the base fixture is torn down.
    opener_.reset();
    LogonTest::TearDown();
  }
  // Over TLS with the simulated gateway's certificate (trusted by the suite), else plain.
  void StartServer(bool tls = false) {
    // The ASSERT macros need a function returning void, so the address is left in issuer_ instead
    // of being returned.
    ASSERT_TRUE(q9oauthtest::ServerInstalled(modules_)) << "oauth2-mock-server could not be installed with npm";
    // The server's certificate and key are looked up beside the gateway's CA file. An empty folder
    // name makes the server speak plain http.
    const std::string certs = std::filesystem::path(gw_->caFile()).parent_path().string();
    issuer_ = q9oauthtest::StartServer(server_, modules_, dir_.path() + "/as.log", tls ? certs : std::string());
    ASSERT_FALSE(issuer_.empty());
  }
  // The settings common to the logons here. They hold no token and no client, so each test appends
  // its own OAuth part.
  std::vector<Setting> Gateway() {
    return {{u"hostname", "localhost"}, {u"port", std::to_string(Port())}, {u"username", "alice"},
            {u"password", "secret"}, {u"loginType", "1"}};
  }
  HRESULT OpenWith(const std::vector<Setting>& settings) {
    CComPtr<IPropertyBagX> bag;
    // EXPECT rather than ASSERT, because this function returns a value. The HRESULT it answers is
    // that of the call alone; what becomes of the flow is told later by events.
    EXPECT_EQ(q9com::CreateObject<CPropertyBagXImpl>(nullptr, IID_IPropertyBagX, reinterpret_cast<void**>(&bag)),
              S_OK);
    for (const auto& s : settings) {
      CComVariant v(CComBSTR(Utf8ToWide(s.text.c_str()).c_str()));
      EXPECT_EQ(bag->Add(CComBSTR(s.key), v), S_OK);
    }
    return api_->OpenSessionExWithOAuth(bag);
  }
  static void SetBrowser(const std::string& command) {
    // The size counts the terminating null, as REG_SZ data must. An empty command stores a lone
    // null instead of deleting the value, and the flows after it use the opener on PATH.
    SetMachineValue("InternetBrowser", REG_SZ, command.c_str(), static_cast<DWORD>(command.size() + 1));
  }
  std::string Bearer(std::size_t i = 0) {
    auto rec = gw_->recorded();
    // A request that was not made gives a readable text, so a comparison fails with a message
    // instead of reading past the end.
    return rec.size() > i ? rec[i].header("Authorization") : "<no request>";
  }

  static std::string modules_;
  std::string issuer_;
  q9test::Peer server_;
  std::unique_ptr<q9oauthtest::ScriptedOpener> opener_;
};
std::string OAuthLogonTest::modules_;

TEST_F(OAuthLogonTest, AGivenTokenIsSentAsBearerWithoutAFlow) {
  auto settings = Gateway();
  settings.push_back({u"oauthAccessToken", "tok-123"});
  ASSERT_EQ(OpenWith(settings), S_OK);
  ASSERT_TRUE(WaitEvents(1));
  // A single event: with a token in hand there is no flow, and so no completion event before the
  // session opens.
  EXPECT_EQ(journal_, std::vector<std::string>{Webtop()});
  EXPECT_EQ(Bearer(), "Bearer tok-123");
  EXPECT_EQ(self_->m_bOAuthFlowActive, 0);
  ExpectLogonEnded();
}

TEST_F(OAuthLogonTest, RefusalsAreToldOnceAndLeaveNoLogonRunning) {
  // Without a token and without a whole client the settings are incomplete.
  const std::vector<std::vector<Setting>> incomplete = {
      {},
      {{u"clientId", "c"}, {u"scopes", "openid"}},
      {{u"clientId", "c"}, {u"scopes", "openid"}, {u"oauthAuthEPURI", "https://127.0.0.1:1/authorize"}},
      {{u"clientId", "c"}, {u"oauthDiscoveryURI", "https://127.0.0.1:1"}}};
  // The four cases lack, in turn: everything, an endpoint or discovery address, the token
  // endpoint, and the scopes.
  for (std::size_t i = 0; i < incomplete.size(); ++i) {
    journal_.clear();
    auto all = Gateway();
    all.insert(all.end(), incomplete[i].begin(), incomplete[i].end());
    OpenWith(all);
    // Pumping on after the refusal lets a second event show up in the journal, which would break
    // the comparison.
    PumpFor(100);
    EXPECT_EQ(journal_, std::vector<std::string>{OAuthDone(kIncomplete)}) << i;
    EXPECT_EQ(self_->m_bLogonInProgress, 0) << i;
  }
  EXPECT_TRUE(gw_->recorded().empty());

  // Settings that are no property bag.
  journal_.clear();
  api_->OpenSessionExWithOAuth(nullptr);
  // Compared without pumping: this refusal is told before the call returns.
  EXPECT_EQ(journal_, std::vector<std::string>{OAuthDone(E_INVALIDARG)});

  // Busy: a logon in progress, then a running flow; no event either time.
  journal_.clear();
  // The flags are set by hand, one at a time, so each is shown to refuse on its own. The settings
  // name no gateway, yet the answer is kBusy: the busy check comes first.
  self_->m_bLogonInProgress = 1;
  EXPECT_EQ(OpenWith({{u"oauthAccessToken", "t"}}), kBusy);
  self_->m_bLogonInProgress = 0;
  self_->m_bOAuthFlowActive = 1;
  EXPECT_EQ(OpenWith({{u"oauthAccessToken", "t"}}), kBusy);
  self_->m_bOAuthFlowActive = 0;
  PumpFor(100);
  EXPECT_TRUE(journal_.empty());
}

TEST_F(OAuthLogonTest, TheFlowsTokenOpensTheSessionByDiscoveryAndByExplicitEndpoints) {
  StartServer();
  // Discovery; then explicit endpoints, which win over a discovery address that answers nothing.
  const std::vector<std::vector<Setting>> clients = {
      {{u"clientId", "q9-client"}, {u"scopes", "openid profile"}, {u"oauthDiscoveryURI", issuer_}},
      {{u"clientId", "q9-client"},
       {u"scopes", "openid"},
       {u"oauthDiscoveryURI", "http://127.0.0.1:1"},
       {u"oauthAuthEPURI", issuer_ + "/authorize"},
       {u"oauthTokenEPURI", issuer_ + "/token"}}};
  for (std::size_t i = 0; i < clients.size(); ++i) {
    journal_.clear();
    // Bearer() reads the first recorded request, so each round needs a gateway without the earlier
    // round's requests. The key is configured again after the reset.
    gw_->reset();
    gw_->configure(R"({"gateway": {"agent_key": ")" + Hex(key_, sizeof key_) + R"("}})");
    auto all = Gateway();
    all.insert(all.end(), clients[i].begin(), clients[i].end());
    ASSERT_EQ(OpenWith(all), S_OK) << i;
    // Still set here because nothing has been pumped since the open; the completion that clears it
    // has not been delivered.
    EXPECT_EQ(self_->m_bOAuthFlowActive, 1) << i;
    ASSERT_TRUE(PumpUntil([&] { return journal_.size() >= 2; }, 30000)) << i;
    PumpFor(200);
    EXPECT_EQ(journal_, (std::vector<std::string>{OAuthDone(S_OK), Webtop()})) << i;
    const std::string bearer = Bearer();
    // rfind with position 0 is a starts-with test. A signed JWT begins with "ey", the base64url
    // form of its header's opening brace and quote.
    EXPECT_EQ(bearer.rfind("Bearer ey", 0), 0u) << i << ": " << bearer;  // the server's signed token
    EXPECT_EQ(self_->m_bOAuthFlowActive, 0) << i;
    EXPECT_FALSE(self_->m_spOAuthFlow) << i;
    ExpectLogonEnded();
    // The next open runs a flow of its own.
    CComPtr<IZadEzorirEx> session;
    api_.QueryInterface(&session);
    session->CloseSession();
    // Two events came from the open; the third is awaited so that the close is over before the
    // next round opens.
    PumpUntil([&] { return journal_.size() >= 3; });
  }
}

TEST_F(OAuthLogonTest, AFlowWhoseThreadCannotStartEndsItsLogonOnce) {
  auto all = Gateway();
  all.insert(all.end(), {{u"clientId", "q9-client"}, {u"scopes", "openid"}, {u"oauthDiscoveryURI", "http://127.0.0.1:1"}});
  HRESULT hr = E_FAIL;
  {
    // The scope covers the open alone, so the thread can start others again before the events are
    // pumped and checked.
    NoNewThreads noThreads;
    if (!noThreads.ok()) GTEST_SKIP() << "needs root and a pids cgroup (v1) to hold the thread in";
    hr = OpenWith(all);
  }
  // The open itself succeeds; that the thread did not start is told by the event alone.
  EXPECT_EQ(hr, S_OK);
  PumpFor(200);
  EXPECT_EQ(journal_, std::vector<std::string>{OAuthDone(kNotStarted)});
  EXPECT_EQ(self_->m_bOAuthFlowActive, 0);
  ExpectLogonEnded();
  EXPECT_TRUE(gw_->recorded().empty());
}

TEST_F(OAuthLogonTest, AFlowWithoutTokenEndsItsLogonOnceAndStopThenANewFlowIsAcceptedAtOnce) {
  StartServer();
  const std::vector<Setting> client = {
      {u"clientId", "q9-client"}, {u"scopes", "openid"}, {u"oauthDiscoveryURI", issuer_}};
  auto all = Gateway();
  all.insert(all.end(), client.begin(), client.end());

  // The browser command takes https only: the server's http page ends the flow without a token.
  SetBrowser(q9test::SourceDir() + "/tests/oauth2/browser.sh");
  ASSERT_EQ(OpenWith(all), S_OK);
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(journal_, std::vector<std::string>{OAuthDone(kNoToken)});
  EXPECT_EQ(self_->m_bOAuthFlowActive, 0);
  ExpectLogonEnded();
  EXPECT_TRUE(gw_->recorded().empty());
  // Back to the opener on PATH, which the two flows below replace through Use.
  SetBrowser("");

  // A browser that never follows the page: the flow waits; Stop, then a new flow at once.
  journal_.clear();
  const std::string idle = dir_.path() + "/idle-opener";
  {
    // The inner block closes the script before it is run; Linux refuses to execute a file still
    // open for writing.
    std::ofstream script(idle);
    script << "#!/bin/sh\nexit 0\n";
  }
  std::filesystem::permissions(idle, std::filesystem::perms::owner_all);
  opener_->Use(idle);
  ASSERT_EQ(OpenWith(all), S_OK);
  // Time for the flow to reach its wait for the browser, so that Stop meets a running flow.
  PumpFor(300);
  CComPtr<IZadEzorirLoginEx> login;
  ASSERT_EQ(api_.QueryInterface(&login), S_OK);
  login->Stop();
  opener_->Use(q9test::SourceDir() + "/tests/oauth2/browser.sh");
  // Nothing is pumped between Stop and this open, so Stop itself must have cleared the busy state;
  // otherwise the answer would be kBusy.
  ASSERT_EQ(OpenWith(all), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return journal_.size() >= 2; }, 30000));
  PumpFor(300);
  // The cancelled flow's completion is dropped: only the new one is heard.
  EXPECT_EQ(journal_, (std::vector<std::string>{OAuthDone(S_OK), Webtop()}));
}

TEST_F(OAuthLogonTest, TheBrowserCommandRunsTheFlowAgainstAnAuthorizationServerOverTls) {
  // TLS makes the issuer an https address, which the browser command accepts, unlike the http page
  // in the test above.
  StartServer(true);
  SetBrowser(q9test::SourceDir() + "/tests/oauth2/browser.sh");
  // The scripted browser's own client trusts the server as the suite does.
  setenv("CURL_CA_BUNDLE", gw_->caFile().c_str(), 1);
  auto all = Gateway();
  all.insert(all.end(), {{u"clientId", "q9-client"}, {u"scopes", "openid"}, {u"oauthDiscoveryURI", issuer_}});
  ASSERT_EQ(OpenWith(all), S_OK);
  // Read afresh at each call, so a failed wait prints what the server had logged by then.
  auto asLog = [&] {
    std::ifstream in(dir_.path() + "/as.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  ASSERT_TRUE(PumpUntil([&] { return journal_.size() >= 2; }, 30000)) << asLog();
  PumpFor(200);
  EXPECT_EQ(journal_, (std::vector<std::string>{OAuthDone(S_OK), Webtop()}));
  EXPECT_EQ(Bearer().rfind("Bearer ey", 0), 0u) << Bearer();
  EXPECT_NE(asLog().find("/authorize"), std::string::npos);
  ExpectLogonEnded();
  unsetenv("CURL_CA_BUNDLE");
  SetBrowser("");
}

TEST_F(OAuthLogonTest, ARedirectToAGatewayWhosePreconfigurationNamesOAuthEndpointsRunsTheFlowWithThem) {
  // The pre-configuration is read over the transport's own TLS channel, which judges the certificate.
  InitProcessEventHandler();
  StartServer();
  // The gateway redirected to names the authorization server in its pre-configuration.
  gw_->configure(q9oauthtest::ProfileNamingEndpoints(issuer_));
  const std::string target = "https://127.0.0.1:" + std::to_string(Port()) + "/";
  // OnRedirect is called directly, with this same gateway as the target. It opens no session; the
  // endpoints it read stay with the session object for the next open.
  EXPECT_EQ(self_->OnRedirect(CComBSTR(Utf8ToWide(target.c_str()).c_str())), static_cast<HRESULT>(0x80070BC3));
  // The next open runs the flow with those endpoints (no discovery) and sends its token.
  ASSERT_EQ(Open(), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return journal_.size() >= 2; }, 30000));
  PumpFor(200);
  EXPECT_EQ(journal_, (std::vector<std::string>{OAuthDone(S_OK), Webtop()}));
  // Looks for the token request by its target instead of taking the first one, since the
  // pre-configuration was fetched from this gateway too.
  q9oauthtest::ExpectTokenOfTheProfilesEndpoints(gw_->recorded(), dir_.path() + "/as.log");
  ExpectLogonEnded();
}

TEST(OAuthBrowserCommand, TheUrlIsOneArgumentAndOnlyHttpsIsOpened) {
  q9test::TempDir dir;
  // This test has no fixture, so it points the registry at its own folder before writing the
  // setting.
  for (const char* name : {"Q9_REGISTRY_ROOT"}) ::setenv(name, dir.path().c_str(), 1);
  const std::string out = dir.path() + "/args", script = dir.path() + "/browser";
  {
    std::ofstream s(script);
    s << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " << out << "\nexit ${Q9_BROWSER_EXIT:-0}\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::string command = "\"" + script + "\" --new-window";
  q9apitest::SetMachineValue("InternetBrowser", REG_SZ, command.c_str(), static_cast<DWORD>(command.size() + 1));

  // The address holds characters a shell would act on: &, ;, a space and $(...). Run through a
  // shell, it would be split or would create the file "pwned".
  const std::string url = "https://as.example/authorize?a=1&b=$(touch " + dir.path() + "/pwned);c";
  ASSERT_TRUE(CZadEzorirEx::StartInternetBrowser(url));
  std::ifstream in(out);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Two arguments: the option from the command line and the whole address. The file is read right
  // after the call, so StartInternetBrowser has to wait for the command to finish.
  EXPECT_EQ(all, "2\n--new-window\n" + url + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/pwned"));

  struct Case {
    const char* url;
    const char* exitCode;
    bool opened;
  } cases[] = {{"HTTPS://as.example/a", "0", true},  {"http://as.example/a", "0", false},
               {"", "0", false},                     {"https://as.example/a", "1", false}};
  // The scheme is matched without regard to case, a plain http or empty address is refused
  // although the command would exit with 0, and a nonzero exit counts as not opened.
  for (const auto& c : cases) {
    ::setenv("Q9_BROWSER_EXIT", c.exitCode, 1);
    EXPECT_EQ(CZadEzorirEx::StartInternetBrowser(c.url), c.opened) << c.url << " exit " << c.exitCode;
  }
  ::unsetenv("Q9_BROWSER_EXIT");
  ::unsetenv("Q9_REGISTRY_ROOT");
}

TEST(OAuthDoneUrl, AbsoluteHttpKeptOtherSchemesDroppedRelativeJoinedToTheGateway) {
  struct Case {
    const char16_t* host;
    int port;
    const char* done;
    const char* expected;
  } cases[] = {
      {u"gw.example", 443, "https://idp.example/done", "https://idp.example/done"},
      {u"gw.example", 443, "http://idp.example/done", "http://idp.example/done"},
      {u"gw.example", 443, "ftp://idp.example/done", ""},
      {u"gw.example", 443, "done.html", "https://gw.example/done.html"},
      {u"gw.example//", 8443, "/done.html", "https://gw.example:8443/done.html"},
      {u"gw.example", 0, "/done.html", "https://gw.example/done.html"},
      {u"", 443, "/done.html", ""},
      {u"gw.example", 443, "", ""},
  };
  // Port 443 and port 0 are left out of the address, and 8443 is written. Slashes ending the host
  // are dropped, so "gw.example//" with "/done.html" is joined by one slash. Without a host a
  // relative address has nothing to join and gives an empty result.
  for (const auto& c : cases) {
    LoginParams p;
    p.hostname = c.host;
    p.port = c.port;
    p.oauthDoneURI = c.done;
    EXPECT_EQ(std::string(p.GetCompleteOAuthDoneURL().GetString()), c.expected) << c.done << " port " << c.port;
  }
}

TEST(OAuthProfileSettings, TheProfileNamesTheExplicitEndpointsOnly) {
  LoginParams p;
  // An old discovery address shows both outcomes: a profile that does not parse leaves it alone,
  // and one that is read clears it, so the explicit endpoints stand alone.
  p.oauthDiscoveryURI = "https://old";
  EXPECT_FALSE(p.ReadOAuthSettingsFromProfile("not xml <"));
  EXPECT_EQ(std::string(p.oauthDiscoveryURI.GetString()), "https://old");
  ASSERT_TRUE(p.ReadOAuthSettingsFromProfile(
      "<PROFILE><AUTH><OAUTH2><CLIENT_ID>cid</CLIENT_ID><SCOPES>openid</SCOPES>"
      "<AUTHORIZATION_ENDPOINT>https://idp/a</AUTHORIZATION_ENDPOINT><TOKEN_ENDPOINT>https://idp/t</TOKEN_ENDPOINT>"
      "<DONE_URI>/done</DONE_URI></OAUTH2></AUTH></PROFILE>"));
  // Configured without a discovery address or a client secret: the client id, the scopes and both
  // endpoints are enough.
  EXPECT_TRUE(p.IsOAuthConfigured());
  EXPECT_TRUE(p.oauthDiscoveryURI.IsEmpty());
  EXPECT_EQ(std::string(p.oauthTokenEPURI.GetString()), "https://idp/t");
  EXPECT_EQ(std::string(p.oauthDoneURI.GetString()), "/done");
  EXPECT_TRUE(p.clientSecret.IsEmpty());
}

}  // namespace
