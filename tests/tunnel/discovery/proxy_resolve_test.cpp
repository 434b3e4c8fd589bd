// Proxy resolution for a destination: bypass and proxy lists, the manual and
// the system's proxy, and auto-configuration scripts whose proxies are tested.
#include <cstring>
#include <vector>

#include "capture_log.h"
#include "discovery_fixture.h"
#include "u_proxyresolve.h"
#include "wininet/wininet.h"

namespace {

struct ListCase {
  const char* host;
  const char* list;    // null: none
  const char* bypass;  // null: none
  bool found;
  const char* proxyHost;
  int proxyPort;
};

class ParseProxyListTable : public ::testing::TestWithParam<ListCase> {};

TEST_P(ParseProxyListTable, Decides) {
  const ListCase& c = GetParam();
  UProxyDlg dlg;
  std::vector<char> bypass;
  if (c.bypass) bypass.assign(c.bypass, c.bypass + std::strlen(c.bypass) + 1);
  UProxyResolution r(dlg);
  EXPECT_EQ(r.ParseProxyList(c.host, c.list, c.bypass ? bypass.data() : nullptr), c.found);
  if (c.found) {
    EXPECT_STREQ(dlg.foundProxyHost, c.proxyHost);
    EXPECT_EQ(dlg.foundProxyPort, c.proxyPort);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ParseProxyListTable,
    ::testing::Values(
        ListCase{"intranet", "proxy.test:3128", "<local>", false, "", 0},
        ListCase{"intranet.corp", "proxy.test:3128", "<local>", true, "proxy.test", 3128},
        ListCase{"www.example.com", "proxy.test:3128", "*.example.com", false, "", 0},
        ListCase{"example.com", "proxy.test:3128", "*.example.com", false, "", 0},  // the bare suffix too
        ListCase{"badexample.com", "proxy.test:3128", "*.example.com", true, "proxy.test", 3128},
        ListCase{"192.168", "proxy.test:3128", "192.168.*", false, "", 0},
        ListCase{"WWW.Example.COM", "proxy.test:3128", "*.example.com", false, "", 0},
        ListCase{"www.example.com", "proxy.test:3128", "*.EXAMPLE.COM", false, "", 0},  // wildcards ignore case
        ListCase{"192.168.1.5", "proxy.test:3128", "10.*;192.168.*", false, "", 0},
        ListCase{"192.169.1.5", "proxy.test:3128", "10.* 192.168.*", true, "proxy.test", 3128},
        ListCase{"Host.Test", "proxy.test:3128", "\r\nhost.test\n", false, "", 0},
        ListCase{"other.org", "proxy.test:3128", "*.example.com;<local>", true, "proxy.test", 3128},
        ListCase{"a.b", "http=p1:80;https=p2:8443", nullptr, true, "P2", 8443},
        ListCase{"a.b", "http=p1:80 https=p2:8443 ftp=p3:21", nullptr, true, "P2", 8443},
        ListCase{"a.b", "http=p1:80", nullptr, false, "", 0},
        ListCase{"a.b", " proxy.test :3128", nullptr, true, "proxy.test", 3128},
        ListCase{"a.b", "proxy.test", nullptr, false, "", 0},
        ListCase{"a.b", nullptr, nullptr, false, "", 0}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(ProxyResolution, ManualAndSystemProxy) {
  UProxyDlg dlg;
  UProxyResolution r(dlg);
  dlg.detectType = PROXY_DETECT_MANUAL;
  dlg.userProxy = "manual.test";
  dlg.userProxyPort = 8080;
  EXPECT_TRUE(r.checkProxy("gw.test"));
  EXPECT_STREQ(dlg.foundProxyHost, "manual.test");
  EXPECT_EQ(dlg.foundProxyPort, 8080);

  dlg.detectType = PROXY_DETECT_NONE;
  EXPECT_FALSE(r.checkProxy("gw.test"));
  EXPECT_EQ(dlg.foundProxyPort, 0);

  // The system's choice is the process-wide proxy list of the internet layer.
  dlg.detectType = PROXY_DETECT_SYSTEM;
  INTERNET_PROXY_INFO info{INTERNET_OPEN_TYPE_PROXY, "sys.test:3128", "*.corp.test"};
  ASSERT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_PROXY, &info, sizeof info));
  EXPECT_TRUE(r.checkProxy("gw.test"));
  EXPECT_STREQ(dlg.foundProxyHost, "sys.test");
  EXPECT_EQ(dlg.foundProxyPort, 3128);
  EXPECT_FALSE(r.checkProxy("a.corp.test"));
  EXPECT_EQ(dlg.foundProxyPort, 0);
  INTERNET_PROXY_INFO direct{INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr};
  ASSERT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_PROXY, &direct, sizeof direct));
  EXPECT_FALSE(r.checkProxy("gw.test"));
}

TEST(ProxyResolution, ByteBufferGrowsAsDefined) {
  UByteBuffer b;
  EXPECT_EQ(b.capacity(), 128);
  std::vector<char> data(100, 'a');
  b.append(data.data(), 100);
  EXPECT_EQ(b.capacity(), 128);
  b.append(data.data(), 100);  // 28 free: grows by max(64, 100)
  EXPECT_EQ(b.capacity(), 228);
  b.appendByte('z');
  EXPECT_EQ(b.size(), 201);
  EXPECT_EQ(b.data()[200], 'z');
}

class ResolveAutoConfig : public DiscoveryPeers {
 protected:
  // The script's answer for any URL.
  int Resolve(const std::string& answer, UProxyDlgEx& dlg, const char* destination = "https://gw.test/") {
    WriteScript("proxy.pac", "function FindProxyForURL(url, host) { return \"" + answer + "\"; }");
    UProxyResolution r(dlg);
    return r.resolveAutoConfigURL(destination, ScriptUrl("proxy.pac").c_str(), nullptr);
  }
};

TEST_F(ResolveAutoConfig, FirstProxyThatAcceptsWins) {
  CaptureLog log;
  UProxyDlgEx dlg;
  EXPECT_EQ(Resolve("PROXY " + Dead() + "; PROXY " + Live(), dlg), 1);
  EXPECT_STREQ(dlg.foundProxyHost, "127.0.0.1");
  EXPECT_EQ(dlg.foundProxyPort, tiny_->port());
  EXPECT_TRUE(Logged(log.lines, "UProxyDlgEx::resolveAutoConfig, Failed connected to proxy server " + Dead() +
                                    ". Try next proxy"));
  EXPECT_TRUE(Logged(log.lines, "Succesfully connected to proxy server " + Live()));
  EXPECT_TRUE(Logged(log.lines, "Using proxy server " + Live()));
}

TEST_F(ResolveAutoConfig, AnswersWithoutAProxy) {
  const struct {
    std::string answer;
    int result;
    int port;
  } cases[] = {
      {"DIRECT; PROXY " + Live(), 0, 0},
      {"SOCKS " + Live() + "; PROXY " + Live(), 1, tiny_->port()},
      {"PROXY " + Dead(), 0, 0},
      {"PROXY noport; PROXY " + Live(), 1, tiny_->port()},
      {"HTTPS " + Live(), 0, 0},
  };
  for (const auto& c : cases) {
    UProxyDlgEx dlg;
    EXPECT_EQ(Resolve(c.answer, dlg), c.result) << c.answer;
    EXPECT_EQ(dlg.foundProxyPort, c.port) << c.answer;
  }
}

TEST_F(ResolveAutoConfig, BareHostIsLookedUpAsHttps) {
  WriteScript("proxy.pac",
              "function FindProxyForURL(url, host) { return url == 'https://gw.test' && host == 'gw.test' ? 'PROXY " +
                  Live() + "' : 'DIRECT'; }");
  UProxyDlgEx dlg;
  UProxyResolution r(dlg);
  EXPECT_EQ(r.resolveAutoConfigURL("gw.test", ScriptUrl("proxy.pac").c_str(), nullptr), 1);
}

TEST_F(ResolveAutoConfig, ScriptsThatGiveNoAnswer) {
  CaptureLog log;
  UProxyDlgEx dlg;
  UProxyResolution r(dlg);
  EXPECT_EQ(r.resolveAutoConfigURL("gw.test", nullptr, nullptr), -1);
  EXPECT_EQ(r.resolveAutoConfigURL("gw.test", ScriptUrl("missing.pac").c_str(), nullptr), -1);
  EXPECT_TRUE(Logged(log.lines, "UProxyDlgEx::resolveAutoConfigURL, Connect failed"));

  WriteScript("broken.pac", "function FindProxyForURL(url, host) {");
  EXPECT_EQ(r.resolveAutoConfigURL("gw.test", ScriptUrl("broken.pac").c_str(), nullptr), -1);
  EXPECT_TRUE(Logged(log.lines, "Failed to load script"));

  // The second address is used when both are given.
  WriteScript("second.pac", "function FindProxyForURL(u, h) { return 'PROXY " + Live() + "'; }");
  EXPECT_EQ(r.resolveAutoConfigURL("gw.test", ScriptUrl("missing.pac").c_str(), ScriptUrl("second.pac").c_str()), 1);
}

TEST_F(ResolveAutoConfig, OversizedScriptIsRefused) {
  CaptureLog log;
  std::string big = "function FindProxyForURL(u, h) { return 'PROXY " + Live() + "'; }\n//";
  big.append(1048576, 'x');
  WriteScript("big.pac", big);
  UProxyDlgEx dlg;
  UProxyResolution r(dlg);
  EXPECT_EQ(r.resolveAutoConfigURL("gw.test", ScriptUrl("big.pac").c_str(), nullptr), -1);
  EXPECT_TRUE(Logged(log.lines, "PAC file larger than 1048576 bytes refused"));
}

// The script's address and the address looked up reach the log without user,
// password or secret parameter values, at the highest log level.
TEST_F(ResolveAutoConfig, LoggedAddressesCarryNoSecrets) {
  WriteScript("proxy.pac", "function FindProxyForURL(u, h) { return 'PROXY " + Live() + "'; }");
  CaptureLog log;
  UProxyDlgEx dlg;
  UProxyResolution r(dlg);
  dlg.detectType = PROXY_DETECT_PACURL;
  dlg.pacUrl = (ScriptUrl("proxy.pac") + "?key=Key1secret&v=2").c_str();
  EXPECT_TRUE(r.checkProxyEx("https://u:Pw2secret@gw.test/path?access_token=Tok2secret&lang=en"));
  EXPECT_EQ(dlg.foundProxyPort, tiny_->port());
  EXPECT_TRUE(Logged(log.lines, "Using Network Access autoconfig script (URL: " + ScriptUrl("proxy.pac") + "?key=***&v=2)"));
  EXPECT_TRUE(Logged(log.lines, "Find proxy for URL (URL: https://gw.test/path?access_token=***&lang=en, host: gw.test"));
  for (const auto& l : log.lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

TEST_F(ResolveAutoConfig, ScriptSeesAnIpv6HostBare) {
  WriteScript("v6.pac", "function FindProxyForURL(u, h) { return h == 'fe80::1' ? 'PROXY " + Live() + "' : 'DIRECT'; }");
  UProxyDlgEx dlg;
  UProxyResolution r(dlg);
  EXPECT_EQ(r.resolveAutoConfigURL("https://[fe80::1]:8443/x", ScriptUrl("v6.pac").c_str(), nullptr), 1);
  EXPECT_EQ(dlg.foundProxyPort, tiny_->port());
}

TEST_F(ResolveAutoConfig, CheckProxyExRoads) {
  WriteScript("proxy.pac", "function FindProxyForURL(u, h) { return 'PROXY " + Live() + "'; }");
  UProxyDlgEx dlg;
  UProxyResolution r(dlg);

  // The choice's own script address.
  dlg.detectType = PROXY_DETECT_PACURL;
  dlg.pacUrl = ScriptUrl("proxy.pac").c_str();
  EXPECT_TRUE(r.checkProxyEx("https://gw.test/"));
  EXPECT_EQ(dlg.foundProxyPort, tiny_->port());

  // The system's settings: a script first, then the proxy list.
  dlg.detectType = PROXY_DETECT_SYSTEM;
  system.settings.flags = PROXY_TYPE_AUTO_PROXY_URL | PROXY_TYPE_PROXY;
  system.settings.autoConfigUrl = ScriptUrl("missing.pac").c_str();
  system.settings.proxyServer = "list.test:8080";
  system.settings.proxyBypass = "*.corp.test";
  EXPECT_TRUE(r.checkProxyEx("https://gw.test/"));
  EXPECT_STREQ(dlg.foundProxyHost, "list.test");
  EXPECT_FALSE(r.checkProxyEx("https://a.corp.test/path"));
  // An IPv6 literal's host is compared bare.
  system.settings.proxyBypass = "fe80::1";
  EXPECT_FALSE(r.checkProxyEx("https://[fe80::1]:8443/"));
  EXPECT_TRUE(r.checkProxyEx("https://[fe80::2]:8443/"));

  system.settings.autoConfigUrl = ScriptUrl("proxy.pac").c_str();
  EXPECT_TRUE(r.checkProxyEx("https://a.corp.test/path"));
  EXPECT_EQ(dlg.foundProxyPort, tiny_->port());

  // Detection comes before the configured address.
  WriteScript("wpad.dat", "function FindProxyForURL(u, h) { return 'DIRECT'; }");
  system.settings.flags |= PROXY_TYPE_AUTO_DETECT;
  system.settings.lastDetectedUrl = ScriptUrl("wpad.dat").c_str();
  EXPECT_FALSE(r.checkProxyEx("https://gw.test/"));
  EXPECT_EQ(Requests("wpad.dat"), 1);

  dlg.detectType = 7;
  EXPECT_FALSE(r.checkProxyEx("https://gw.test/"));
}

}  // namespace
