// The event handler's proxy lookup for a URL: methods in order, scripts served
// on loopback, proxies tested, decisions cached per URL and cleared when the
// settings change.
#include <sys/stat.h>

#include <filesystem>

#include "capture_log.h"
#include "discovery_fixture.h"
#include "u_proxydiscovery.h"
#include "u_proxyevents.h"

namespace {

class DiscoveryTest : public DiscoveryPeers {
 protected:
  void SetUp() override {
    DiscoveryPeers::SetUp();
    InstallProxyDiscovery(handler);
  }

  int SetProxy(UProxySettings* s) {
    UProxySettingsEvent e(EVENT_TYPE_SET_PROXY, s, nullptr);
    return handler.HandleEvent(e);
  }
  // "host:port", "DIRECT", or "answer N" for another answer code.
  std::string Find(const char* url) {
    CString host;
    std::uint32_t port = 0;
    int a = uEventHandlerFindProxyForUrl(&handler, url, &host, &port);
    if (a != 0) return "answer " + std::to_string(a);
    return port ? std::string(host.GetString()) + ":" + std::to_string(port) : "DIRECT";
  }
  static UProxySettings Choice() {
    UProxySettings s;
    s.useSystemSettings = 0;
    return s;
  }

  UEventHandlerImpl handler;
};

TEST_F(DiscoveryTest, ScriptOverHttpFindsTheLiveProxyAndCachesPerUrl) {
  WriteScript("proxy.pac", "function FindProxyForURL(url, host) { return 'PROXY " + Dead() + "; PROXY " + Live() +
                               "; DIRECT'; }");
  UProxySettings s = Choice();
  s.usePacUrl = 1;
  s.pacUrl = ScriptUrl("proxy.pac").c_str();
  ASSERT_EQ(SetProxy(&s), 0);

  EXPECT_EQ(Find("https://gw.test/a"), Live());
  EXPECT_EQ(Requests("proxy.pac"), 1);

  // The same URL (names without case) is answered from the cache; another URL
  // runs the kept script without downloading it again.
  WriteScript("proxy.pac", "function FindProxyForURL(url, host) { return 'DIRECT'; }");
  EXPECT_EQ(Find("HTTPS://GW.TEST/a"), Live());
  EXPECT_EQ(Find("https://gw.test/b"), Live());
  EXPECT_EQ(Requests("proxy.pac"), 1);

  // A change of the settings clears the kept script and the decisions.
  UProxySettings other = s;
  other.pacUrl = (ScriptUrl("proxy.pac") + "?v=2").c_str();
  ASSERT_EQ(SetProxy(&other), 0);
  EXPECT_EQ(Find("https://gw.test/a"), "DIRECT");
  EXPECT_EQ(Requests("proxy.pac?v=2"), 1);

  // The same settings again change nothing.
  ASSERT_EQ(SetProxy(&other), 0);
  EXPECT_EQ(Find("https://gw.test/a"), "DIRECT");
  EXPECT_EQ(Requests("proxy.pac?v=2"), 1);
}

TEST_F(DiscoveryTest, DirectAnswerEndsTheSearch) {
  WriteScript("proxy.pac", "function FindProxyForURL(url, host) { return 'DIRECT'; }");
  UProxySettings s = Choice();
  s.usePacUrl = 1;
  s.pacUrl = ScriptUrl("proxy.pac").c_str();
  s.useManualProxy = 1;
  s.proxyHost = "manual.test";
  s.proxyPort = 8080;
  ASSERT_EQ(SetProxy(&s), 0);
  EXPECT_EQ(Find("https://gw.test/"), "DIRECT");
}

TEST_F(DiscoveryTest, FirstReachableProxyWinsAndIpv6EntriesSplitAtTheLastColon) {
  WriteScript("proxy.pac", "function FindProxyForURL(url, host) { return 'SOCKS " + Live() + "; PROXY " + Live() +
                               "; PROXY [::1]:" + std::to_string(dead_->port()) + "'; }");
  UProxySettings s = Choice();
  s.usePacUrl = 1;
  s.pacUrl = ScriptUrl("proxy.pac").c_str();
  ASSERT_EQ(SetProxy(&s), 0);
  EXPECT_EQ(Find("https://gw.test/"), Live());

  WriteScript("v6.pac", "function FindProxyForURL(url, host) { return 'PROXY [::1]:" + std::to_string(dead_->port()) +
                            "; PROXY ::1:" + std::to_string(dead_->port()) + "'; }");
  s.pacUrl = ScriptUrl("v6.pac").c_str();
  ASSERT_EQ(SetProxy(&s), 0);
  CaptureLog log;
  EXPECT_EQ(Find("https://gw.test/"), "DIRECT");
  // Both entries were understood as host ::1 and the dead port (tested, not dropped as port 0).
  EXPECT_TRUE(Logged(log.lines, "use proxy = 0"));
}

// A script's proxy port beyond 65535 passes the entry over; cut to 16 bits it
// would name the live proxy's port.
TEST_F(DiscoveryTest, ScriptProxyPortsBeyondTheTcpRangeArePassedOver) {
  WriteScript("wide.pac", "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:" +
                              std::to_string(tiny_->port() + 65536) + "'; }");
  UProxySettings s = Choice();
  s.usePacUrl = 1;
  s.pacUrl = ScriptUrl("wide.pac").c_str();
  ASSERT_EQ(SetProxy(&s), 0);
  EXPECT_EQ(Find("https://gw.test/"), "DIRECT");
}

TEST_F(DiscoveryTest, UnreachableScriptSwitchesTheMethodOffUntilTheSettingsChange) {
  UProxySettings s = Choice();
  s.usePacUrl = 1;
  s.pacUrl = ScriptUrl("missing.pac").c_str();
  s.useManualProxy = 1;
  s.proxyHost = "manual.test";
  s.proxyPort = 8080;
  ASSERT_EQ(SetProxy(&s), 0);
  EXPECT_EQ(Find("https://one.test/"), "manual.test:8080");
  EXPECT_EQ(Find("https://two.test/"), "manual.test:8080");
  EXPECT_EQ(Requests("missing.pac"), 1);
}

TEST_F(DiscoveryTest, ManualProxyWithBypassList) {
  UProxySettings s = Choice();
  s.useManualProxy = 1;
  s.proxyHost = "manual.test";
  s.proxyPort = 3128;
  s.proxyBypass = "*.Corp.Test <local>";
  ASSERT_EQ(SetProxy(&s), 0);
  EXPECT_EQ(Find("https://a.corp.test/x"), "DIRECT");
  EXPECT_EQ(Find("https://intranet/"), "DIRECT");
  EXPECT_EQ(Find("https://www.example.test/"), "manual.test:3128");
  EXPECT_EQ(Find("gw.example.test"), "manual.test:3128");
}

// A script and a bypass list see an IPv6 literal's host bare, as its address functions take it.
TEST_F(DiscoveryTest, Ipv6DestinationHostsAreBare) {
  WriteScript("v6.pac", "function FindProxyForURL(url, host) { return host == 'fe80::1' && isInNet(host, 'fe80::', "
                        "'ffff::') !== undefined ? 'PROXY " + Live() + "' : 'DIRECT'; }");
  UProxySettings s = Choice();
  s.usePacUrl = 1;
  s.pacUrl = ScriptUrl("v6.pac").c_str();
  ASSERT_EQ(SetProxy(&s), 0);
  EXPECT_EQ(Find("https://[fe80::1]:8443/x"), Live());
  UProxySettings manual = Choice();
  manual.useManualProxy = 1;
  manual.proxyHost = "manual.test";
  manual.proxyPort = 3128;
  manual.proxyBypass = "fe80::*";
  ASSERT_EQ(SetProxy(&manual), 0);
  EXPECT_EQ(Find("https://[fe80::1]:8443/x"), "DIRECT");
  EXPECT_EQ(Find("https://[fe81::1]/"), "manual.test:3128");
}

TEST_F(DiscoveryTest, SetProxyForUrlAndClearingTheCache) {
  UProxySettings s = Choice();
  s.useManualProxy = 1;
  s.proxyHost = "manual.test";
  s.proxyPort = 3128;
  ASSERT_EQ(SetProxy(&s), 0);

  UProxySettings direct = Choice();
  UProxySettingsEvent set(EVENT_TYPE_SET_PROXY_FOR_URL, &direct, "https://gw.test/");
  ASSERT_EQ(handler.HandleEvent(set), 0);
  EXPECT_EQ(Find("https://gw.test/"), "DIRECT");

  UProxySettings via = Choice();
  via.useManualProxy = 1;
  via.proxyHost = "other.test";
  via.proxyPort = 81;
  UProxySettingsEvent set2(EVENT_TYPE_SET_PROXY_FOR_URL, &via, "https://gw.test/");
  ASSERT_EQ(handler.HandleEvent(set2), 0);
  EXPECT_EQ(Find("https://gw.test/"), "other.test:81");

  UTunnelEvent clear(EVENT_TYPE_CLEAR_LOCAL_URL_CACHE);
  ASSERT_EQ(handler.HandleEvent(clear), 0);
  EXPECT_EQ(Find("https://gw.test/"), "manual.test:3128");
}

TEST_F(DiscoveryTest, SystemSettingsAreReadAtTheFirstLookup) {
  WriteScript("wpad.dat", "function FindProxyForURL(url, host) { return 'PROXY " + Live() + "'; }");
  system.settings.flags = PROXY_TYPE_AUTO_DETECT | PROXY_TYPE_PROXY;
  system.settings.proxyServer = "http=plain.test:80 https=secure.test:8443";
  system.detected = ScriptUrl("wpad.dat").c_str();

  // The handler starts with the system choice.
  EXPECT_EQ(Find("https://gw.test/"), Live());
  EXPECT_EQ(system.queries, 1);
  EXPECT_EQ(system.detections, 1);
  EXPECT_EQ(Find("https://other.test/"), Live());
  EXPECT_EQ(system.queries, 1);
  EXPECT_EQ(Requests("wpad.dat"), 1);

  // Detection that finds nothing falls through to the system's proxy list (its HTTPS entry).
  UTunnelEvent clear(EVENT_TYPE_CLEAR_LOCAL_URL_CACHE);
  ASSERT_EQ(handler.HandleEvent(clear), 0);
  system.detected.Empty();
  EXPECT_EQ(Find("https://gw.test/"), "SECURE.TEST:8443");
  EXPECT_EQ(system.detections, 2);

  // Asking for the system choice again reads the settings again.
  UProxySettings sys;
  ASSERT_EQ(SetProxy(&sys), 0);
  system.settings.flags = PROXY_TYPE_PROXY;
  system.settings.proxyServer = "plain.test:3128";
  EXPECT_EQ(Find("https://gw.test/"), "plain.test:3128");
  EXPECT_EQ(system.queries, 2);
}

// The system's script addresses reach the log without their secret values.
TEST_F(DiscoveryTest, SystemScriptAddressesAreLoggedWithoutSecrets) {
  WriteScript("proxy.pac", "function FindProxyForURL(url, host) { return 'PROXY " + Live() + "'; }");
  system.settings.flags = PROXY_TYPE_AUTO_PROXY_URL;
  system.settings.autoConfigUrl = (ScriptUrl("proxy.pac") + "?token=Tok1secret&site=a").c_str();
  CaptureLog log;
  EXPECT_EQ(Find("https://gw.test/"), Live());
  EXPECT_TRUE(Logged(log.lines, "Autoconfig URL " + ScriptUrl("proxy.pac") + "?token=***&site=a"));
  for (const auto& l : log.lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

int RefuseLock(int enter, void*, void*) { return enter ? 1460 : 0; }

TEST_F(DiscoveryTest, RefusedLockAnswersItsCode) {
  USetCallbackEvent lock(EVENT_TYPE_SET_LOCK_CALLBACK, RefuseLock, nullptr);
  ASSERT_EQ(handler.HandleEvent(lock), 0);
  EXPECT_EQ(Find("https://gw.test/"), "answer 1460");
}

int RefuseUi(int enter, void* calls, void*) {
  ++*static_cast<int*>(calls);
  return enter ? 1223 : 0;
}

// A refused UI state downloads nothing, switches the method off and leaves
// the handler not modal.
TEST_F(DiscoveryTest, RefusedUiStateLeavesTheHandlerNotModal) {
  WriteScript("proxy.pac", "function FindProxyForURL(url, host) { return 'PROXY " + Live() + "'; }");
  int calls = 0;
  USetCallbackEvent ui(EVENT_TYPE_SET_UI_CALLBACK, RefuseUi, &calls);
  ASSERT_EQ(handler.HandleEvent(ui), 0);
  UProxySettings s = Choice();
  s.usePacUrl = 1;
  s.pacUrl = ScriptUrl("proxy.pac").c_str();
  ASSERT_EQ(SetProxy(&s), 0);
  CaptureLog log;
  EXPECT_EQ(Find("https://gw.test/"), "DIRECT");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Requests("proxy.pac"), 0);
  EXPECT_TRUE(Logged(log.lines, "Cannot lock UI state. Abort download."));
  std::int32_t modal = 7;
  UStateQueryEvent query(EVENT_TYPE_UI_MODAL_STATE_GET, &modal);
  ASSERT_EQ(handler.HandleEvent(query), 0);
  EXPECT_EQ(modal, 0);
}

TEST_F(DiscoveryTest, ScriptFromALocalFile) {
  WriteScript("local.pac", "function FindProxyForURL(url, host) { return 'PROXY " + Live() + "'; }");
  UProxySettings s = Choice();
  s.usePacUrl = 1;
  s.pacUrl = ("file://" + (root_ / "local.pac")).c_str();
  ASSERT_EQ(SetProxy(&s), 0);
  EXPECT_EQ(Find("https://gw.test/"), Live());
}

TEST_F(DiscoveryTest, ScriptFileNameIsTheDecodedPath) {
  WriteScript("my script%.pac", "function FindProxyForURL(url, host) { return 'PROXY " + Live() + "'; }");
  UProxySettings s = Choice();
  s.usePacUrl = 1;
  s.pacUrl = ("file://" + (root_ / "my%20script%25.pac")).c_str();
  ASSERT_EQ(SetProxy(&s), 0);
  EXPECT_EQ(Find("https://gw.test/"), Live());
}

// A script file is read only when it is a regular file within the bound: a
// device would be read without end and a FIFO would block, both under the
// handler's lock. Such a file switches the method off with a warning; a file
// just at the bound is still read. Each lookup runs in a child process, so
// one that never ends fails instead of holding the run.
TEST_F(DiscoveryTest, ScriptFilesThatAreNoRegularFileOrTooLargeAreRefused) {
  const std::string script = "function FindProxyForURL(url, host) { return 'PROXY " + Live() + "'; }";
  const std::size_t bound = UProxyDiscovery::kMaxScriptFileBytes;
  WriteScript("at-bound.pac", script + std::string(bound - script.size(), '\n'));
  WriteScript("over-bound.pac", script + std::string(bound + 1 - script.size(), '\n'));
  ASSERT_EQ(::mkfifo((root_ / "pac.fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", root_ / "zero.pac");
  const struct {
    std::string file;
    std::string answer;
    std::string warning;
  } cases[] = {
      {"/dev/zero", "DIRECT", "is not a regular file"},
      {"/dev/urandom", "DIRECT", "is not a regular file"},
      {root_ / "pac.fifo", "DIRECT", "is not a regular file"},
      {root_ / "zero.pac", "DIRECT", "is not a regular file"},  // a link is judged by what it names
      {root_ / "over-bound.pac", "DIRECT", "is larger than 4194304 bytes"},
      {root_ / "at-bound.pac", Live(), ""},
  };
  for (const auto& c : cases) {
    int rc = InChildProcess([&] {
      UProxySettings s = Choice();
      s.usePacUrl = 1;
      s.pacUrl = ("file://" + c.file).c_str();
      if (SetProxy(&s) != 0) return 1;
      CaptureLog log;
      if (Find("https://gw.test/") != c.answer) return 2;
      if (!c.warning.empty() && !Logged(log.lines, c.warning)) return 3;
      return 0;
    });
    EXPECT_EQ(rc, 0) << c.file;
  }
}

// A detected address comes from the network: detection takes only http and
// https addresses, so a file: address is no script, even one naming a good
// script, and the lookup goes on to the next method.
TEST_F(DiscoveryTest, DetectedAddressesNamingFilesAreNotRead) {
  WriteScript("local.pac", "function FindProxyForURL(url, host) { return 'PROXY " + Live() + "'; }");
  for (const std::string& address : {std::string("file:///dev/zero"), "file://" + (root_ / "local.pac")}) {
    int rc = InChildProcess([&] {
      system.detected = address.c_str();
      UProxySettings s = Choice();
      s.autoDetect = 1;
      s.useManualProxy = 1;
      s.proxyHost = "manual.test";
      s.proxyPort = 3128;
      if (SetProxy(&s) != 0) return 1;
      CaptureLog log;
      if (Find("https://gw.test/") != "manual.test:3128") return 2;
      if (!Logged(log.lines, "Detected proxy auto-configuration address is no http or https address")) return 3;
      return 0;
    });
    EXPECT_EQ(rc, 0) << address;
  }
}

}  // namespace

namespace {

// A script served over HTTPS. The download goes through a gateway request on
// the process-wide handler, which is told here to accept the test server's
// throw-away certificate.
TEST_F(DiscoveryTest, ScriptOverHttps) {
#if __has_include("u_sslsocket.h")
  q9test::TempDir certs;
  std::string cert = certs / "cert.pem", key = certs / "key.pem";
  ASSERT_EQ(q9test::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                         "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert}),
            0);
  q9test::Peer tls;
  ASSERT_TRUE(tls.Start({"python3", Q9_PAC_SERVER, "--root", root_.path(), "--cert", cert, "--key", key}));
  UEventHandlerImpl& process = GetProcessEventHandlerImpl();
  int verified = 0;
  process.setEventOperation(EVENT_TYPE_VERIFY_SSL_CERT, [&](UEventHandlerImpl&, UTunnelEvent&) {
    ++verified;
    return 0;
  });
  WriteScript("secure.pac", "function FindProxyForURL(url, host) { return 'PROXY " + Dead() + "; PROXY " + Live() + "'; }");
  UProxySettings s = Choice();
  s.usePacUrl = 1;
  s.pacUrl = ("https://127.0.0.1:" + std::to_string(tls.Port()) + "/secure.pac").c_str();
  ASSERT_EQ(SetProxy(&s), 0);
  EXPECT_EQ(Find("https://gw.test/"), Live());
  EXPECT_GE(verified, 1);
  process.setEventOperation(EVENT_TYPE_VERIFY_SSL_CERT, nullptr);
#else
  GTEST_SKIP() << "the TLS channel (u_sslsocket.h) is not part of this build yet";
#endif
}

}  // namespace
