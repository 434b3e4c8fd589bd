// The relay engine in the test's own process: its configuration passes as the
// driver's stand-in records them (relays and rules from 7777, a quiet second
// pass, removals, skipped adapters and servers, busy ports, a full rule
// table), the watches that call for a pass, the suffixes, relays on the
// link's own address in multi-homed mode; the router's tables; and the
// sockets forwarded UDP requests go out on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>

#include "DNSRelayProxy.h"
#include "capture_log.h"
#include "relay_env.h"

namespace {

using namespace relaytest;

// The driver calls of one code, as "HEX" rule images, in order.
std::vector<std::string> Calls(const std::string& journal, const std::string& code) {
  std::vector<std::string> out;
  std::istringstream in(journal);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, n, c, hex;
    words >> kind >> n >> c >> hex;
    if (kind == "call" && c == code) out.push_back(hex);
  }
  return out;
}

// Fields of a rule image (hex): protocol, server port, relay address (IPv4) and port, process id.
int Field(const std::string& hex, int offset, int bytes, bool littleEndian = false) {
  int v = 0;
  for (int i = 0; i < bytes; ++i) {
    int b = std::stoi(hex.substr(static_cast<std::size_t>(2 * (offset + (littleEndian ? bytes - 1 - i : i))), 2),
                      nullptr, 16);
    v = v * 256 + b;
  }
  return v;
}

std::shared_ptr<q9net::FixtureSource> UseFixture(const std::string& path) {
  std::string error;
  auto source = q9net::FixtureSource::FromFile(path, &error);
  if (source) q9net::SetSystemSource(source);
  return source;
}

// Waits until the engine finished n configuration passes.
bool Passes(const CaptureLog& log, int n) {
  return q9test::WaitUntil([&] { return log.Count("DnsRouter::DnsRouter, Using") >= n; }, 10000);
}

int ConfigurationPasses() {
  Scene scene;
  CHECK_OR(scene.Start({"127.0.0.2", "127.0.0.3"}), 1);
  CHECK_OR(UseFixture(scene.fixture()), 2);
  CaptureLog log;
  DNSRelayProxy proxy;
  CHECK_OR(proxy.Refresh() == 0 && Passes(log, 1), 3);
  // Four relays, UDP then TCP per server, ports counted from 7777, each rule naming this process.
  auto adds = Calls(scene.Journal(), "97010000");
  CHECK_OR(adds.size() == 4, 4);
  for (int i = 0; i < 4; ++i) {
    CHECK_OR(Field(adds[i], 2, 2, true) == (i % 2 ? 6 : 17), 5);
    CHECK_OR(Field(adds[i], 4, 2) == 53 && Field(adds[i], 9, 1) == (i < 2 ? 2 : 3), 6);
    CHECK_OR(Field(adds[i], 24, 4) == 0x7F4D4D4D && Field(adds[i], 22, 2) == 7777 + i, 7);
    CHECK_OR(Field(adds[i], 40, 4, true) == static_cast<int>(::getpid()), 8);
  }
  // A second pass with the same adapters: nothing sent to the driver.
  CHECK_OR(proxy.Refresh() == 0 && Passes(log, 2), 9);
  CHECK_OR(log.Count("already created") == 4 && Calls(scene.Journal(), "97010000").size() == 4, 10);
  // A server gone: its two relays go, with their rules.
  scene.WriteFixture({"127.0.0.2"});
  CHECK_OR(UseFixture(scene.fixture()), 11);
  CHECK_OR(proxy.Refresh() == 0 && Passes(log, 3), 12);
  auto removes = Calls(scene.Journal(), "97010004");
  CHECK_OR(removes.size() == 2 && removes[0] == adds[2] && removes[1] == adds[3], 13);
  CHECK_OR(log.Count("Removing non configured relays") == 2, 14);
  // Adapters and servers that get no relay.
  std::ofstream(scene.fixture())
      << "{\"links\": [{\"index\": 1, \"name\": \"lo\", \"type\": \"loopback\", \"dns\": [\"127.0.0.3\"]},"
         "{\"index\": 2, \"name\": \"eth0\", \"dns\": [\"fec0:0:0:ffff::1\", \"0.0.0.0\", \"255.255.255.255\", \"127.0.0.2\"]},"
         "{\"index\": 3, \"name\": \"eth1\", \"up\": false, \"dns\": [\"127.0.0.3\"]},"
         "{\"index\": 4, \"name\": \"eth2\", \"carrier\": false, \"dns\": [\"127.0.0.3\"]}]}";
  CHECK_OR(UseFixture(scene.fixture()), 15);
  CHECK_OR(proxy.Refresh() == 0 && Passes(log, 4), 16);
  CHECK_OR(log.Contains("adapter: , type: 24, index: 1 is loopback adapter, skip"), 17);
  CHECK_OR(log.Contains("adapter: , type: 6, index: 3 is not operational, state: 2, skip"), 18);
  // Up without a carrier: the lower layer is down (7).
  CHECK_OR(log.Contains("adapter: , type: 6, index: 4 is not operational, state: 7, skip"), 60);
  CHECK_OR(log.Contains("Skipping IPv6 Site Local DNS server address, fec0:0:0:ffff::1"), 19);
  CHECK_OR(log.Contains("DNS IP address is invalid (0.0.0.0). Skip"), 20);
  CHECK_OR(log.Contains("DNS IP address is invalid (255.255.255.255). Skip"), 21);
  CHECK_OR(Calls(scene.Journal(), "97010000").size() == 4 && Calls(scene.Journal(), "97010004").size() == 2, 22);

  // A change under the parameters key and a change of the resolver file each call for a pass.
  int passes = log.Count("DnsRouter::DnsRouter, Using");
  Scene::SetMachineDword("SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "UseDomainNameDevolution", 1);
  CHECK_OR(Passes(log, passes + 1), 23);
  RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters", "NV Domain", REG_SZ,
                  "corp.example.com", 17);
  CHECK_OR(Passes(log, passes + 2), 24);
  // Devolution stops at two labels: "mail" answers mail.example.com, never mail.com.
  CHECK_OR(proxy.AddStaticEntry(&scene, u"mail", u"10.7.7.7", 600, 50, 1) == 0 && Passes(log, passes + 3), 25);
  Bytes a = AskUdp(Query(1, "mail.example.com", 1), "127.77.77.77", 7777);
  CHECK_OR(Flags(a) == 0x8080 && Count(a, 1) == 1, 26);
  Bytes b = AskUdp(Query(2, "mail.com", 1), "127.77.77.77", 7777);
  CHECK_OR(!b.empty() && Flags(b) != 0x8080, 27);
  std::ofstream(scene.dir() / "resolv.conf") << "search corp.test\n";
  CHECK_OR(Passes(log, passes + 4), 28);
  // Now the search list is the suffix list: mail.corp.test, but not mail.example.com.
  CHECK_OR(Flags(AskUdp(Query(3, "mail.corp.test", 1), "127.77.77.77", 7777)) == 0x8080, 29);
  CHECK_OR(Flags(AskUdp(Query(4, "mail.example.com", 1), "127.77.77.77", 7777)) != 0x8080, 30);
  CHECK_OR(proxy.Stop() == 0 && !proxy.IsRunning(), 31);
  return 0;
}

TEST(RelayEngine, ConfigurationPassesAsTheDriverSeesThem) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(q9test::InNetworkNamespace(ConfigurationPasses, false, 90), 0);
}

int BusyPortsAndAFullRuleTable() {
  Scene scene;
  CHECK_OR(scene.Start({"127.0.0.2", "127.0.0.3"}, false, {}, 3), 1);
  Udp busy1("127.77.77.77", 7777), busy2("127.77.77.77", 7778), busy3("127.77.77.77", 7779);
  CHECK_OR(busy1.ok() && busy2.ok() && busy3.ok(), 2);
  CHECK_OR(UseFixture(scene.fixture()), 3);
  CaptureLog log;
  DNSRelayProxy proxy;
  CHECK_OR(proxy.Refresh() == 0 && Passes(log, 1), 4);
  for (int port : {7777, 7778, 7779})
    CHECK_OR(log.Count("bind(port=" + std::to_string(port) + ") failed") >= 1, 5);
  auto adds = Calls(scene.Journal(), "97010000");
  CHECK_OR(adds.size() == 4 && Field(adds[0], 22, 2) == 7780, 6);  // the rule names the port bound
  // The table holds three: the fourth rule is refused, and its relay is not kept.
  CHECK_OR(log.Contains("Can't add mapping rule for new relay (error: 1816"), 7);
  CHECK_OR(log.Contains("Reached the limit for maximum allowed mapping rules"), 8);
  CHECK_OR(log.Contains("DNS traffic over TCP to 127.0.0.3:53 via interface index 2 will not be intercepted/redirected."),
           9);
  CHECK_OR(log.Count("Set access allow for") == 3, 10);
  return 0;
}

TEST(RelayEngine, BusyPortsMoveTheRelayAndAFullRuleTableDropsIt) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(q9test::InNetworkNamespace(BusyPortsAndAFullRuleTable, false, 60), 0);
}

// Workers started and ended, in the order the log has them: never more than one lives.
bool OneWorkerAtATime(const CaptureLog& log) {
  int live = 0;
  for (const auto& line : log.Lines()) {
    if (line.find("DNSRelayProxy::Start, Exit (status: 0)") != std::string::npos) ++live;
    if (line.find("Worker thread ended") != std::string::npos) --live;
    if (live > 1) return false;
  }
  return true;
}

// A driver that answers 8 s late while a stop and a refresh arrive: the call
// ends at its own bound, so the stop's wait sees the worker end; with a wait
// shorter than that bound the stop reports its failure, keeps what the
// worker uses, and no refresh starts a second worker beside it.
int StopWhileTheDriverIsSlow() {
  Scene scene;
  scene.SlowDriver(8);
  CHECK_OR(scene.Start({"127.0.0.2"}), 1);
  CHECK_OR(UseFixture(scene.fixture()), 2);
  CaptureLog log;
  DNSRelayProxy proxy;
  auto inCall = [&](int connection) {
    return q9test::WaitUntil(
        [&] { return scene.Journal().find("call " + std::to_string(connection) + " 97010000") != std::string::npos; },
        10000);
  };
  CHECK_OR(proxy.Refresh() == 0 && inCall(1), 3);
  CHECK_OR(proxy.Stop() == 0 && !proxy.IsRunning(), 4);
  CHECK_OR(log.Count("Worker thread ended") == 1, 5);

  proxy.m_stopWaitMs = 100;
  CHECK_OR(proxy.Refresh() == 0 && inCall(2), 6);
  CHECK_OR(proxy.Stop() == ERROR_TIMEOUT && proxy.IsRunning(), 7);
  CHECK_OR(log.Contains("The worker thread did not end within 100 ms"), 8);
  // Either the old worker still runs (refused), or it has ended and a new one starts.
  DWORD refreshed = proxy.Refresh();
  CHECK_OR(refreshed == ERROR_TIMEOUT || refreshed == 0, 9);
  if (refreshed == ERROR_TIMEOUT) CHECK_OR(log.Contains("no new one is started"), 10);
  CHECK_OR(q9test::WaitUntil([&] { return log.Count("Worker thread ended") >= 2; }, 10000), 11);
  proxy.m_stopWaitMs = DNSRelayProxy::kStopWaitMs;
  CHECK_OR(proxy.Stop() == 0 && !proxy.IsRunning(), 12);
  CHECK_OR(OneWorkerAtATime(log), 13);
  return 0;
}

TEST(RelayEngine, AStopDuringASlowDriverCallEndsTheWorkerOrReportsThatItDidNot) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(q9test::InNetworkNamespace(StopWhileTheDriverIsSlow, false, 90), 0);
}

int MultiHomedRelays() {
  Scene scene;
  CHECK_OR(scene.Start({"127.0.0.2"}, true), 1);
  auto source = UseFixture(scene.fixture());
  CHECK_OR(source, 2);
  CaptureLog log;
  DNSRelayProxy proxy;
  CHECK_OR(proxy.Refresh() == 0 && Passes(log, 1) && proxy.MultiHomed(), 3);
  auto adds = Calls(scene.Journal(), "97010000");
  CHECK_OR(adds.size() == 2 && Field(adds[0], 24, 4) == 0x7F000005, 4);  // the link's own address
  // A client on that address is answered; one from elsewhere is not.
  Udp own("127.0.0.5");
  own.SendTo(Query(9, "www.test", 1), "127.0.0.5", 7777);
  CHECK_OR(Count(own.Receive(3000), 1) > 0, 5);
  CHECK_OR(AskUdp(Query(10, "www.test", 1), "127.0.0.5", 7777, 500).empty(), 6);
  CHECK_OR(log.Contains("Packet is from network, not from local interface. Ignore"), 7);
  // The address goes: the relays go; another comes: relays on it.
  q9net::UnicastAddress row;
  row.index = 2;
  auto& v4 = reinterpret_cast<sockaddr_in&>(row.address);
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.5", &v4.sin_addr);
  row.prefixLength = 8;
  row.dadState = q9net::kDadInvalid;
  source->Deliver(row, q9net::kDeleteNotification);
  CHECK_OR(Passes(log, 2), 8);
  CHECK_OR(Calls(scene.Journal(), "97010004").size() == 2, 9);
  CHECK_OR(log.Contains("is not a valid IP address. Do not try to create a listening socket for this IP"), 10);
  inet_pton(AF_INET, "127.0.0.6", &v4.sin_addr);
  row.dadState = q9net::kDadPreferred;
  source->Deliver(row, q9net::kAddNotification);
  CHECK_OR(Passes(log, 3), 11);
  adds = Calls(scene.Journal(), "97010000");
  CHECK_OR(adds.size() == 4 && Field(adds[2], 24, 4) == 0x7F000006, 12);
  return 0;
}

TEST(RelayEngine, MultiHomedRelaysSitOnTheLinksAddressAndFollowIt) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(q9test::InNetworkNamespace(MultiHomedRelays, false, 60), 0);
}

// --- the router ---------------------------------------------------------------------------------

DNSRelayInfo Relay(const std::string& ip, DWORD protocol, DWORD vpn) {
  DNSRelayInfo r;
  r.Configured = 1;
  r.Protocol = protocol;
  r.ToVpnServer = vpn;
  if (ip.find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(r.ServerAddress);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(53);
    inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
    r.ServerAddressLength = sizeof(sockaddr_in6);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(r.ServerAddress);
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    r.ServerAddressLength = sizeof(sockaddr_in);
  }
  return r;
}

std::vector<DNSRelayInfo> Pairs(const std::vector<std::pair<std::string, DWORD>>& servers) {
  std::vector<DNSRelayInfo> relays;
  for (const auto& [ip, vpn] : servers) {
    relays.push_back(Relay(ip, 17, vpn));
    relays.push_back(Relay(ip, 6, vpn));
  }
  return relays;
}

struct RouterCase {
  const char* name;
  std::vector<std::pair<std::string, DWORD>> servers;
  std::size_t first, second;
  bool direct;
};

void PrintTo(const RouterCase& c, std::ostream* os) { *os << c.name; }

class RouterTables : public ::testing::TestWithParam<RouterCase> {};

TEST_P(RouterTables, ListsAndMapping) {
  const RouterCase& c = GetParam();
  CaptureLog log;
  DnsRouter router(CStringW(), CStringW(), {}, Pairs(c.servers));
  EXPECT_EQ(router.FirstList().size(), c.first);
  EXPECT_EQ(router.SecondList().size(), c.second);
  EXPECT_EQ(router.DirectMapping(), c.direct);
  if (c.direct) {
    EXPECT_TRUE(log.Contains("Using direct mapping:"));
    EXPECT_EQ(log.Count(" -> "), 4);
    std::map<std::uint32_t, std::uint32_t> want{{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    EXPECT_EQ(router.IndexMap(), want);
    EXPECT_TRUE(log.Contains("10.0.0.1:53 -> 10.1.1.1:53"));
  } else {
    EXPECT_TRUE(log.Contains("Using round robing to balance requests"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Router, RouterTables,
    ::testing::Values(RouterCase{"AllVpn", {{"10.0.0.1", 1}, {"10.0.0.2", 1}}, 0, 4, false},
                      RouterCase{"TwoAndTwo", {{"10.0.0.1", 0}, {"10.0.0.2", 0}, {"10.1.1.1", 1}, {"10.1.1.2", 1}}, 4, 4, true},
                      RouterCase{"OneAndTwo", {{"10.0.0.1", 0}, {"10.1.1.1", 1}, {"10.1.1.2", 1}}, 2, 4, false},
                      RouterCase{"OtherFamily", {{"10.0.0.1", 0}, {"fd00::1", 1}}, 2, 2, false},
                      RouterCase{"NoRelays", {}, 0, 0, false}),
    [](const ::testing::TestParamInfo<RouterCase>& i) { return std::string(i.param.name); });

TEST(RouterChoice, RoundRobinSkipsTheRequestsOwnServerAndKeepsItsProtocol) {
  CaptureLog log;
  DnsRouter router(CStringW(), CStringW(), {}, Pairs({{"10.1.1.1", 1}, {"10.1.1.2", 1}, {"10.1.1.3", 1}}));
  DNSRelayInfo request = Relay("10.1.1.1", 17, 1);
  std::vector<std::string> chosen;
  for (int i = 0; i < 4; ++i) {
    DNSRelayInfo r = request;
    ASSERT_TRUE(router.SelectServer(r));
    EXPECT_EQ(r.Protocol, 17u);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(r.ServerAddress).sin_addr, text, sizeof text);
    chosen.emplace_back(text);
  }
  EXPECT_EQ(chosen, (std::vector<std::string>{"10.1.1.2", "10.1.1.3", "10.1.1.2", "10.1.1.3"}));
  // The only server of the list is the request's own: none.
  DnsRouter alone(CStringW(), CStringW(), {}, Pairs({{"10.1.1.1", 1}}));
  DNSRelayInfo r = request;
  EXPECT_FALSE(alone.SelectServer(r));
}

TEST(RouterChoice, DirectMappingPairsTheRequestsServer) {
  CaptureLog log;
  DnsRouter router(CStringW(), CStringW(), {},
                   Pairs({{"10.0.0.1", 0}, {"10.0.0.2", 0}, {"10.1.1.1", 1}, {"10.1.1.2", 1}}));
  DNSRelayInfo r = Relay("10.0.0.2", 6, 1);
  ASSERT_TRUE(router.PickMappedServer(r));
  const DNSRelayInfo paired = Relay("10.1.1.2", 6, 1);
  EXPECT_EQ(std::memcmp(&r.ServerAddress, &paired.ServerAddress, sizeof r.ServerAddress), 0);
  DNSRelayInfo stranger = Relay("10.9.9.9", 17, 1);
  EXPECT_FALSE(router.PickMappedServer(stranger));
}

TEST(RoutePatterns, IncludeExcludeAndSuffixes) {
  std::list<CStringW> suffixes{CStringW(u"corp.test")};
  EXPECT_TRUE(MatchesRoutePatterns(u"a.corp.test", CStringW(u"*.corp.test"), CStringW(u"mail.corp.test"), {}));
  EXPECT_FALSE(MatchesRoutePatterns(u"mail.corp.test", CStringW(u"*.corp.test"), CStringW(u"mail.corp.test"), {}));
  EXPECT_TRUE(MatchesRoutePatterns(u"intra.corp.test", CStringW(u"intra"), CStringW(), suffixes));
  EXPECT_TRUE(MatchesRoutePatterns(u"A.CORP.TEST", CStringW(u"x.test;*.corp.test"), CStringW(), {}));
  EXPECT_FALSE(MatchesRoutePatterns(u"intra.corp.test", CStringW(), CStringW(), suffixes));
}

std::uint16_t LocalPort(int fd) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return GetSockAddrPort(reinterpret_cast<sockaddr*>(&a));
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(RelayRequestSockets, EachRequestHasASocketOfItsOwnOnARandomPort) {
  const std::size_t before = OpenDescriptors();
  RelayEventSet set;
  ASSERT_TRUE(set.Valid());
  std::set<std::uint16_t> ports;
  std::vector<int> taken;
  for (int round = 0; round < 400; ++round) {
    // Up to 20 requests in flight, as the relay keeps them.
    for (int k = 0; k < 1 + round % 20; ++k) {
      std::uint64_t id = 0;
      int fd = set.TakeRequestSocket(AF_INET, &id);
      ASSERT_GE(fd, 0);
      ASSERT_NE(id, 0u);
      std::uint16_t port = LocalPort(fd);
      ASSERT_GE(port, 1025);
      ports.insert(port);
      taken.push_back(fd);
    }
    for (int fd : taken) ASSERT_TRUE(set.ReturnRequestSocket(fd));
    taken.clear();
  }
  // Some 4000 requests: the ports of earlier ones are not taken up again in turn.
  EXPECT_GT(ports.size(), 3000u);
  // Nothing kept open between requests: the set itself only.
  EXPECT_EQ(OpenDescriptors(), before + 1);
}

TEST(RelayRequestSockets, ARecordAndItsCopyCloseTheSocketOnce) {
  RelayEventSet set;
  ASSERT_TRUE(set.Valid());
  DNSRelayInfo request;
  request.Events = &set;
  request.RandomPorts = true;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_TRUE(request.CreateSocket(reinterpret_cast<sockaddr*>(&any), sizeof any, false));
  ASSERT_TRUE(request.PooledSocket);
  const int fd = request.ListenSocket;
  const std::uint16_t port = LocalPort(fd);
  DNSRelayInfo copy = request;  // records are values: a copy's close gives nothing back twice
  request.Close();
  EXPECT_EQ(request.ListenSocket, -1);
  EXPECT_FALSE(set.ReturnRequestSocket(fd));
  copy.Close();
  // Closed once, by the first close: the port no longer takes datagrams.
  EXPECT_NE(LocalPort(fd), port);
}

}  // namespace
