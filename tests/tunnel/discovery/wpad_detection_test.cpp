// Automatic proxy detection: the script address of DHCP option 252 from a
// NetworkManager stand-in on a private system bus, and the DNS domain walk
// against dnsmasq in a network and mount namespace of its own, which answers
// "wpad" at one level only.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "capture_log.h"
#include "discovery_fixture.h"
#include "netns.h"
#include "systemd_standin.h"
#include "temp_dir.h"
#include "u_proxydiscovery.h"
#include "u_proxyevents.h"
#include "u_systemproxy.h"
#include "wait_until.h"
#include "wininet/wininet.h"

namespace {

TEST(WpadNames, TheWalkStopsBeforeAPublicSuffix) {
  const struct {
    std::string domain;
    std::vector<std::string> names;
  } cases[] = {
      {"a.b.corp.example.com", {"wpad.a.b.corp.example.com", "wpad.b.corp.example.com", "wpad.corp.example.com",
                                "wpad.example.com"}},
      {"Sales.Example.CO.UK.", {"wpad.sales.example.co.uk", "wpad.example.co.uk"}},
      {"co.uk", {}},
      {"com", {}},
      {"corp.local", {"wpad.corp.local"}},  // a name outside the list's domains counts as public
      {"corp", {}},
      {"", {}},
      // Not a domain: no name of it can be asked.
      {"corp..example.com", {}},
      {".corp.example.com", {}},
      {std::string(64, 'a') + ".example.com", {}},
      // "wpad." before a domain of 250 bytes is over a host name's 253: the walk goes on above it.
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(41, 'd') +
           ".corp.example.com",
       {"wpad." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(41, 'd') + ".corp.example.com",
        "wpad." + std::string(63, 'c') + "." + std::string(41, 'd') + ".corp.example.com",
        "wpad." + std::string(41, 'd') + ".corp.example.com", "wpad.corp.example.com", "wpad.example.com"}},
  };
  for (const auto& c : cases) EXPECT_EQ(q9proxy::WpadNames(c.domain), c.names) << c.domain;
}

// The real system source, with the bus of the test's stand-in.
class DhcpDetection : public DiscoveryPeers {
 protected:
  void SetUp() override {
    if (!q9test::SystemdStandIn::Available()) GTEST_SKIP() << "needs dbus-daemon and python3-dbus";
    DiscoveryPeers::SetUp();
    SetSystemProxySource(nullptr);
  }
  void TearDown() override {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    DiscoveryPeers::TearDown();
  }
  q9test::TempDir bus_;
};

TEST_F(DhcpDetection, OptionOfAConnectedNetworkLeadsToItsScript) {
  WriteScript("wpad.dat", "function FindProxyForURL(url, host) { return 'PROXY " + Live() + "'; }");
  q9test::SystemdStandIn bus;
  // A network that is down with a lease of its own, one without a lease, and
  // the connected one whose lease names the script.
  bus.SetNetwork(R"({"devices": [{"state": 30, "dhcp4": {"wpad": "http://down.test/wpad.dat"}}, {"state": 100},
                                 {"state": 100, "dhcp4": {"domain_name": "corp.test", "wpad": ")" +
                 ScriptUrl("wpad.dat") + R"("}}]})");
  ASSERT_TRUE(bus.Start(bus_.path(), "{}"));
  CString url;
  ASSERT_EQ(GetSystemProxySource().DetectAutoProxyUrl(&url), 0u);
  EXPECT_EQ(url.str(), ScriptUrl("wpad.dat"));

  // Through the handler: detection on, nothing else.
  UEventHandlerImpl handler;
  InstallProxyDiscovery(handler);
  UProxySettings s;
  s.useSystemSettings = 0;
  s.autoDetect = 1;
  UProxySettingsEvent set(EVENT_TYPE_SET_PROXY, &s, nullptr);
  ASSERT_EQ(handler.HandleEvent(set), 0);
  CString host;
  std::uint32_t port = 0;
  ASSERT_EQ(uEventHandlerFindProxyForUrl(&handler, "https://gw.test/", &host, &port), 0);
  EXPECT_EQ(std::string(host.GetString()) + ":" + std::to_string(port), Live());
  EXPECT_EQ(Requests("wpad.dat"), 1);
}

// A lease's address may name no file of this machine: /dev/zero would be read
// without end under the handler's lock, a FIFO would block it. Such leases
// are passed over, whatever the file; the web address of another network's
// lease is taken.
TEST_F(DhcpDetection, LeasesNamingLocalFilesArePassedOver) {
  WriteScript("wpad.dat", "function FindProxyForURL(url, host) { return 'PROXY " + Live() + "'; }");
  q9test::TempDir files;
  ASSERT_EQ(::mkfifo((files / "pac.fifo").c_str(), 0600), 0);
  std::ofstream(files / "small.pac") << "function FindProxyForURL(url, host) { return 'PROXY " + Live() + "'; }";
  const std::vector<std::string> offered = {"file:///dev/zero", "file://" + files / "pac.fifo",
                                            "file://" + files / "small.pac", "FILE:///dev/zero",
                                            "ftp://127.0.0.1/wpad.dat", "/dev/zero"};
  std::string leases;
  for (const std::string& a : offered)
    leases += (leases.empty() ? "" : ", ") + std::string(R"({"state": 100, "dhcp4": {"wpad": ")") + a + R"("}})";
  {
    q9test::SystemdStandIn bus;
    bus.SetNetwork(R"({"devices": [)" + leases + "]}");
    ASSERT_TRUE(bus.Start(bus_.path(), "{}"));
    CaptureLog log;
    CString url;
    EXPECT_FALSE(q9proxy::DhcpAutoProxyUrl(&url));
    EXPECT_TRUE(url.IsEmpty()) << url.GetString();
    EXPECT_EQ(log.Count("is no http or https address"), static_cast<int>(offered.size()));
  }
  // The same leases before one with a web address, through the handler, in a
  // child process so that a lookup that never ends fails the test.
  q9test::TempDir bus2;
  q9test::SystemdStandIn bus;
  bus.SetNetwork(R"({"devices": [)" + leases + R"(, {"state": 100, "dhcp4": {"wpad": ")" + ScriptUrl("wpad.dat") +
                 R"("}}]})");
  ASSERT_TRUE(bus.Start(bus2.path(), "{}"));
  int rc = InChildProcess([&] {
    UEventHandlerImpl handler;
    InstallProxyDiscovery(handler);
    UProxySettings s;
    s.useSystemSettings = 0;
    s.autoDetect = 1;
    UProxySettingsEvent set(EVENT_TYPE_SET_PROXY, &s, nullptr);
    if (handler.HandleEvent(set) != 0) return 1;
    CString host;
    std::uint32_t port = 0;
    if (uEventHandlerFindProxyForUrl(&handler, "https://gw.test/", &host, &port) != 0) return 2;
    return std::string(host.GetString()) + ":" + std::to_string(port) == Live() ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Requests("wpad.dat"), 1);
}

// In the namespace: the resolver file names the domain and the local dnsmasq,
// which knows wpad.corp.test and wpad.test and nothing else.
int DomainWalk() {
  q9test::TempDir dir;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir / "nobus").c_str(), 1);
  std::ofstream(dir / "resolv.conf") << "search a.b.corp.test\nnameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n";
  if (::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return 2;
  if (q9test::RunProgram({"ip", "link", "set", "lo", "up"}) != 0) return 3;
  const std::string queries = dir / "queries.log";
  q9test::Program dnsmasq({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--listen-address=127.0.0.1",
                           "--bind-interfaces", "--port=53", "--no-resolv", "--no-hosts", "--pid-file=", "--user=root",
                           "--local=/test/", "--host-record=wpad.corp.test,127.0.0.1",
                           "--host-record=wpad.test,127.0.0.1", "--log-queries", "--log-facility=" + queries});
  if (!q9test::WaitUntil([] { return q9test::RunProgram({"getent", "hosts", "wpad.test"}) == 0; },
                         std::chrono::seconds(10)))
    return 4;
  CString url;
  if (GetSystemProxySource().DetectAutoProxyUrl(&url) != 0 || url.str() != "http://wpad.corp.test/wpad.dat") return 5;
  std::string asked = q9test::ReadText(queries);
  if (asked.find("wpad.a.b.corp.test from") == std::string::npos ||
      asked.find("wpad.b.corp.test from") == std::string::npos)
    return 6;  // the walk begins at the domain itself

  // A domain whose walk ends before the name under the public suffix: wpad.test
  // answers, but is never asked.
  std::ofstream(dir / "resolv.conf") << "search x.y.test\nnameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  std::ofstream(queries, std::ios::trunc).close();
  if (GetSystemProxySource().DetectAutoProxyUrl(&url) != ERROR_INTERNET_NAME_NOT_RESOLVED) return 7;
  asked = q9test::ReadText(queries);
  if (asked.find("wpad.x.y.test from") == std::string::npos || asked.find("wpad.y.test from") == std::string::npos)
    return 8;
  if (asked.find(" wpad.test from") != std::string::npos) return 9;
  return 0;
}

TEST(WpadDomainWalk, AgainstAPrivateResolver) {
  if (!q9test::CanMakeNetworkNamespaces()) GTEST_SKIP() << "needs root and mount and network namespaces";
  EXPECT_EQ(q9test::InNetworkNamespace(DomainWalk, true, 60), 0);
}

}  // namespace
