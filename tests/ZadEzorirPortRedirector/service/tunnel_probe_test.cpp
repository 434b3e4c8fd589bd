// `q9probe relay` with its tunnel features in network namespaces of the
// test's own: dnsmasq on 127.0.0.2 (the system's server), 127.0.0.3 and
// 127.0.0.4 (the VPN's), each giving its own address for the same names; the
// dialer's stand-in on its RPC endpoint and the tunnel server's stand-in on
// 127.0.0.5:8080.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "relay_env.h"

namespace {

using namespace relaytest;

const char* kRelay = "127.77.77.77";
constexpr int kSystemUdpRelay = 7777;  // 127.0.0.2's UDP relay
constexpr int kSystemTcpRelay = 7778;

double WallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The addresses of the A (or AAAA) records of an answer, as text, with their TTLs.
struct Record {
  std::string address;
  std::uint32_t ttl;
};
std::vector<Record> AnswerRecords(const Bytes& m) {
  std::vector<Record> out;
  if (m.size() < 12) return out;
  std::size_t at = 12;
  auto skipName = [&] {
    while (at < m.size()) {
      std::uint8_t len = m[at];
      if ((len & 0xC0) == 0xC0) {
        at += 2;
        return;
      }
      at += 1 + len;
      if (len == 0) return;
    }
  };
  for (int q = 0; q < Count(m, 0); ++q) {
    skipName();
    at += 4;
  }
  for (int a = 0; a < Count(m, 1) && at < m.size(); ++a) {
    skipName();
    if (at + 10 > m.size()) break;
    std::uint16_t type = static_cast<std::uint16_t>(m[at] << 8 | m[at + 1]);
    std::uint32_t ttl = static_cast<std::uint32_t>(m[at + 4]) << 24 | m[at + 5] << 16 | m[at + 6] << 8 | m[at + 7];
    std::uint16_t rdlen = static_cast<std::uint16_t>(m[at + 8] << 8 | m[at + 9]);
    at += 10;
    if (at + rdlen > m.size()) break;
    char text[64] = {};
    if (type == 1 && rdlen == 4) inet_ntop(AF_INET, &m[at], text, sizeof text);
    if (type == 28 && rdlen == 16) inet_ntop(AF_INET6, &m[at], text, sizeof text);
    if (text[0]) out.push_back({text, ttl});
    at += rdlen;
  }
  return out;
}
std::string FirstAddress(const Bytes& m) {
  auto r = AnswerRecords(m);
  return r.empty() ? std::string() : r[0].address;
}

// One datagram within the time, the relay's log read meanwhile so that its pipe never fills.
Bytes ReceiveReading(Scene& scene, Udp& client, int timeoutMs) {
  long long deadline = NowMs() + timeoutMs;
  for (;;) {
    long long left = deadline - NowMs();
    Bytes b = client.Receive(static_cast<int>(std::max(0LL, std::min(left, 50LL))));
    scene.Output();
    if (!b.empty() || left <= 0) return b;
  }
}

// What dig prints of an A query through the system's UDP relay (+short: the addresses).
std::string Dig(const std::string& name, const std::string& type = "A") {
  std::string out;
  if (q9test::RunProgram({"dig", "@127.77.77.77", "-p", std::to_string(kSystemUdpRelay), "+short", "+tries=1",
                          "+time=3", name, type},
                         &out) != 0)
    return "dig failed";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The stand-ins' journals: one JSON object a line.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(q9test::ReadText(path));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}
std::string Field(const std::string& json, const std::string& name) {
  std::string key = "\"" + name + "\": ";
  std::size_t at = json.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
  return json.substr(at, json.find_first_of(",}", at) - at);
}
std::string Hex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// --- the access pattern and the excluded names ----------------------------------------

const char* kSystemHosts = "127.0.1.2 a.corp.test\n127.0.1.2 intra.corp.test\n127.0.1.2 other.test\n"
                           "127.0.2.1 mail.corp.test\n127.0.2.2 mail.corp.test\n";

int RoutesByPatternAndExcludes() {
  Scene scene;
  scene.SetHosts("127.0.0.2", kSystemHosts);
  scene.SetHosts("127.0.0.3", "127.0.1.3 a.corp.test\n127.0.1.3 intra.corp.test\n127.0.1.3 mail.corp.test\n");
  scene.SetHosts("127.0.0.4", "127.0.1.4 a.corp.test\n127.0.1.4 intra.corp.test\n127.0.1.4 mail.corp.test\n");
  CHECK_OR(scene.Start({"127.0.0.2"}), 1);
  std::ofstream(scene.dir() / "resolv.conf") << "search corp.test\n";
  q9test::Program dialer;
  CHECK_OR(StartDialer(scene, dialer, "ok"), 2);
  CHECK_OR(scene.StartRelay({"--pattern", "127.0.0.3 127.0.0.4", "*.corp.test intra", "--exclude", "mail.corp.test"}),
           3);
  CHECK_OR(scene.WaitForLog("pattern 0", 1), 4);
  // Matching names leave the system's relay for a VPN server, in turn.
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i)
    seen.push_back(FirstAddress(AskUdp(Query(static_cast<std::uint16_t>(0x100 + i), "a.corp.test", 1), kRelay,
                                       kSystemUdpRelay)));
  CHECK_OR(seen[0] == "127.0.1.3" || seen[0] == "127.0.1.4", 5);
  for (int i = 1; i < 4; ++i) CHECK_OR(seen[i] != seen[i - 1] && seen[i] != "127.0.1.2" && !seen[i].empty(), 6);
  CHECK_OR(scene.WaitForLog("Redirect request of", 4), 7);
  std::string dug = Dig("a.corp.test");
  CHECK_OR(dug == "127.0.1.3" || dug == "127.0.1.4", 19);
  // "intra" matches intra.corp.test through the search suffix; over TCP too.
  std::string intra = FirstAddress(AskTcp(Query(0x200, "intra.corp.test", 1), kRelay, kSystemTcpRelay));
  CHECK_OR(intra == "127.0.1.3" || intra == "127.0.1.4", 8);
  // Names that match nothing stay with the system's server.
  CHECK_OR(FirstAddress(AskUdp(Query(0x201, "other.test", 1), kRelay, kSystemUdpRelay)) == "127.0.1.2", 9);
  // The excluded name stays with the system's server, and the dialer hears
  // of its addresses before the client sees them.
  Bytes mail = AskUdp(Query(0x300, "mail.corp.test", 1), kRelay, kSystemUdpRelay);
  double seenAt = WallNow();
  auto records = AnswerRecords(mail);
  CHECK_OR(records.size() == 2 && (records[0].address == "127.0.2.1" || records[0].address == "127.0.2.2"), 10);
  auto calls = Lines(scene.dir() / "dialer.log");
  CHECK_OR(calls.size() == 1, 11);
  CHECK_OR(Field(calls[0], "name") == "mail.corp.test" && Field(calls[0], "text") == "127.0.2.1 127.0.2.2 ", 12);
  CHECK_OR(std::stod(Field(calls[0], "time")) <= seenAt, 13);
  // A later answer with another address reports the earlier ones too.
  CHECK_OR(scene.ReloadHosts("127.0.0.2", "127.0.2.3 mail.corp.test\n"), 14);
  CHECK_OR(q9test::WaitUntil([&] { return FirstAddress(AskUdp(Query(1, "mail.corp.test", 1), "127.0.0.2", 53, 500)) ==
                                           "127.0.2.3"; },
                             10000),
           15);
  CHECK_OR(FirstAddress(AskUdp(Query(0x301, "mail.corp.test", 1), kRelay, kSystemUdpRelay)) == "127.0.2.3", 16);
  calls = Lines(scene.dir() / "dialer.log");
  CHECK_OR(calls.size() == 2 && Field(calls[1], "text") == "127.0.2.1 127.0.2.2 127.0.2.3 ", 17);
  // AAAA answers tell the dialer nothing.
  AskUdp(Query(0x302, "mail.corp.test", 28), kRelay, kSystemUdpRelay);
  CHECK_OR(Lines(scene.dir() / "dialer.log").size() == 2, 18);
  // Over TCP the held answer reaches its client, whose connection then ends.
  bool closed = false;
  Bytes tcp = AskTcp(Query(0x303, "mail.corp.test", 1), kRelay, kSystemTcpRelay, &closed);
  CHECK_OR(FirstAddress(tcp) == "127.0.2.3" && closed, 20);
  CHECK_OR(Lines(scene.dir() / "dialer.log").size() == 3, 21);
  return 0;
}

TEST(RelayTunnelProbe, AccessPatternRoutesToVpnServersAndExcludedNamesReachTheDialerFirst) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(RoutesByPatternAndExcludes, 120), 0);
}

int PairsServersDirectly() {
  Scene scene;
  CHECK_OR(scene.Start({"127.0.0.2"}), 1);
  CHECK_OR(scene.StartRelay({"--pattern", "127.0.0.3", "*.test"}), 2);
  // One system server, one VPN server, each over UDP and TCP: paired.
  CHECK_OR(scene.WaitForLog("Using direct mapping", 1), 3);
  // UDP with UDP, TCP with TCP (at each configuration).
  CHECK_OR(scene.WaitForLog("DnsRouter::DnsRouter, 127.0.0.2:53 -> 127.0.0.3:53", 2), 4);
  // www.test is answered through the paired VPN server.
  CHECK_OR(!AskUdp(Query(5, "www.test", 1), kRelay, kSystemUdpRelay).empty(), 5);
  CHECK_OR(scene.WaitForLog("Redirect request of", 1) && scene.Occurrences("Redirect request of") == 1, 6);
  return 0;
}

TEST(RelayTunnelProbe, OneServerEachSideIsPairedDirectly) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(PairsServersDirectly, 120), 0);
}

// A hung dialer holds up only its own answer, for the dialer's time-out; an
// absent one holds up nothing.
int DialerHungOrAbsent() {
  Scene scene;
  scene.SetHosts("127.0.0.2", kSystemHosts);
  CHECK_OR(scene.Start({"127.0.0.2"}), 1);
  q9test::Program dialer;
  CHECK_OR(StartDialer(scene, dialer, "hang"), 2);
  CHECK_OR(scene.StartRelay({"--exclude", "mail.corp.test"}), 3);
  Udp client;
  long long t0 = NowMs();
  client.SendTo(Query(0x400, "mail.corp.test", 1), kRelay, kSystemUdpRelay);
  // Other answers flow meanwhile.
  Bytes other = AskUdp(Query(0x401, "other.test", 1), kRelay, kSystemUdpRelay, 500);
  CHECK_OR(FirstAddress(other) == "127.0.1.2", 4);
  CHECK_OR(NowMs() - t0 < 500, 5);
  Bytes mail = ReceiveReading(scene, client, 3000);
  long long waited = NowMs() - t0;
  std::fprintf(stderr, "answer after %lld ms with a hung dialer\n", waited);
  CHECK_OR(AnswerRecords(mail).size() == 2, 6);
  CHECK_OR(waited >= 900 && waited < 2500, 7);
  CHECK_OR(scene.WaitForLog("The dialer did not answer in time", 1), 8);
  dialer.Stop();
  ::unlink((scene.dir() / "rpc/Q9DialerRpcEndPoint").c_str());
  // Without a dialer the call fails at once and the answer goes on.
  t0 = NowMs();
  mail = AskUdp(Query(0x402, "mail.corp.test", 1), kRelay, kSystemUdpRelay, 3000);
  CHECK_OR(AnswerRecords(mail).size() == 2, 9);
  CHECK_OR(NowMs() - t0 < 500, 10);
  CHECK_OR(scene.WaitForLog("DialerRpcSetExcludedIpv4Addresses caused exception (code 1722)", 1), 11);
  CHECK_OR(scene.WaitForLog("SetExcludedIpv4Addresses failed", 2), 12);
  return 0;
}

TEST(RelayTunnelProbe, HungDialerDelaysOnlyItsAnswer) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(DialerHungOrAbsent, 120), 0);
}

// --- the tunnel server ----------------------------------------------------------------

// Family 2, port bytes 1F 90, address 127.0.0.5.
const char* kRuleHex =
    "02001100" "1f90" "7f000005000000000000000000000000" "0000" "00000000000000000000000000000000" "00000000";

const char* kTunnelScript = R"({"printer01": "result=0&ip=127.1.2.3", "v6host": "result=0&ip=fd00::5",
  "noip": "result=0", "refused": "result=1&ip=127.1.2.9", "big": "@big", "v6fora": "result=0&ip=fd00::7",
  "*": "@silent"})";

bool StartTunnel(Scene& scene, q9test::Program& tunnel) {
  std::ofstream(scene.dir() / "tunnel.json") << kTunnelScript;
  const char* source = std::getenv("Q9_SOURCE_DIR");
  tunnel.Start({"python3", std::string(source ? source : ".") + "/tests/standins/tunnel/tunnel_standin.py", "--listen",
                "127.0.0.5:8080", "--journal", scene.dir() / "tunnel.log", "--script", scene.dir() / "tunnel.json"});
  return q9test::WaitUntil([&] { return tunnel.Output().find("\"ready\"") != std::string::npos; }, 10000);
}

int TunnelServerResolves() {
  Scene scene;
  CHECK_OR(scene.Start({"127.0.0.2"}, false,
                       "10.9.9.9 noip\n10.9.9.9 refused\n10.9.9.9 big\n10.9.9.9 v6fora\n10.9.9.9 silent\n"
                       "10.9.9.9 printer01\n10.9.9.9 a&b\n"),
           1);
  q9test::Program tunnel;
  CHECK_OR(StartTunnel(scene, tunnel), 2);
  CHECK_OR(scene.StartRelay({"--dynamic", kRuleHex}), 3);
  CHECK_OR(scene.WaitForLog("dynamic 1", 1), 4);
  CHECK_OR(scene.WaitForLog("Server address '127.0.0.5", 1), 5);
  const std::string journal = scene.dir() / "tunnel.log";
  // A: the exact command, one answer record of the tunnel server's address.
  Bytes a = AskUdp(Query(0x1234, "printer01", 1), kRelay, kSystemUdpRelay);
  auto records = AnswerRecords(a);
  CHECK_OR(records.size() == 1 && records[0].address == "127.1.2.3" && records[0].ttl == 5, 6);
  CHECK_OR(Id(a) == 0x1234 && Flags(a) == 0x8080, 7);
  CHECK_OR(Dig("printer01") == "127.1.2.3", 19);
  auto sent = Lines(journal);
  CHECK_OR(sent.size() == 2 && Field(sent[0], "hex") == Hex("cmd=resolve&host=printer01\r\n") &&
               Field(sent[1], "hex") == Hex("cmd=resolve&host=printer01\r\n"),
           8);
  // AAAA, over TCP.
  Bytes aaaa = AskTcp(Query(0x1235, "v6host", 28), kRelay, kSystemTcpRelay);
  records = AnswerRecords(aaaa);
  CHECK_OR(records.size() == 1 && records[0].address == "fd00::5" && records[0].ttl == 5, 9);
  sent = Lines(journal);
  CHECK_OR(sent.size() == 3 && Field(sent[2], "hex") == Hex("cmd=resolveIPv6&host=v6host\r\n"), 10);
  // Not resolved, refused, too big, or an address of the other family: the DNS server answers.
  for (const char* name : {"noip", "refused", "big", "v6fora"}) {
    Bytes r = AskUdp(Query(0x1300, name, 1), kRelay, kSystemUdpRelay);
    if (FirstAddress(r) != "10.9.9.9") std::fprintf(stderr, "%s: '%s'\n", name, FirstAddress(r).c_str());
    CHECK_OR(FirstAddress(r) == "10.9.9.9", 11);
  }
  CHECK_OR(Lines(journal).size() == 7, 12);
  // MX, and a name a command must not carry, never reach the tunnel server.
  CHECK_OR(!AskUdp(Query(0x1400, "printer01", 15), kRelay, kSystemUdpRelay).empty(), 13);
  CHECK_OR(FirstAddress(AskUdp(Query(0x1401, "a&b", 1), kRelay, kSystemUdpRelay)) == "10.9.9.9", 14);
  CHECK_OR(Lines(journal).size() == 7, 15);
  // A silent tunnel server: the DNS server answers after the deadline, while
  // other queries go on at their pace.
  std::atomic<bool> stop{false};
  std::vector<long long> latencies;
  std::thread loop([&] {
    for (std::uint16_t id = 0; !stop; ++id) {
      long long t = NowMs();
      Bytes r = AskUdp(Query(id, "printer01", 1), kRelay, kSystemUdpRelay, 2000);
      latencies.push_back(r.empty() ? 2000 : NowMs() - t);
    }
  });
  std::vector<std::unique_ptr<Udp>> silent;
  long long t0 = NowMs();
  for (int i = 0; i < 5; ++i) {
    silent.push_back(std::make_unique<Udp>());
    silent.back()->SendTo(Query(static_cast<std::uint16_t>(0x1500 + i), "silent", 1), kRelay, kSystemUdpRelay);
  }
  int answered = 0;
  for (auto& s : silent)
    if (FirstAddress(ReceiveReading(scene, *s, 3000)) == "10.9.9.9") ++answered;
  long long elapsed = NowMs() - t0;
  stop = true;
  loop.join();
  std::sort(latencies.begin(), latencies.end());
  long long p99 = latencies.empty() ? 9999 : latencies[latencies.size() * 99 / 100];
  std::fprintf(stderr, "silent tunnel server: answered after %lld ms; %zu other queries, p99 %lld ms\n", elapsed,
               latencies.size(), p99);
  CHECK_OR(answered == 5, 16);
  CHECK_OR(elapsed >= 900 && elapsed < 2500, 17);
  CHECK_OR(latencies.size() >= 20 && p99 < 300, 18);
  return 0;
}

TEST(RelayTunnelProbe, TunnelServerResolvesNamesAndFailuresAreForwarded) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(TunnelServerResolves, 120), 0);
}

int TunnelServerPoolAndDroppedSyn() {
  Scene scene;
  CHECK_OR(scene.Start({"127.0.0.2"}, false, "10.9.9.9 silent\n10.9.9.9 printer01\n"), 1);
  q9test::Program tunnel;
  CHECK_OR(StartTunnel(scene, tunnel), 2);
  CHECK_OR(scene.StartRelay({"--dynamic", kRuleHex}), 3);
  // 21 requests the tunnel server keeps silent on: the first is dropped for
  // the 21st, the others are answered by the DNS server after the deadline.
  std::vector<std::unique_ptr<Udp>> clients;
  for (int i = 0; i < 21; ++i) {
    clients.push_back(std::make_unique<Udp>());
    clients.back()->SendTo(Query(static_cast<std::uint16_t>(0x1600 + i), "silent", 1), kRelay, kSystemUdpRelay);
    // Each in its own turn of the worker, so the order is the sending order.
    CHECK_OR(q9test::WaitUntil([&] { scene.Output(); return static_cast<int>(Lines(scene.dir() / "tunnel.log").size()) >= i + 1; },
                               5000),
             4);
  }
  CHECK_OR(scene.WaitForLog("Too many pending tunnel server requests. Drop oldest request.", 1), 5);
  int answered = 0;
  for (int i = 1; i < 21; ++i)
    if (FirstAddress(ReceiveReading(scene, *clients[static_cast<std::size_t>(i)], 3000)) == "10.9.9.9") ++answered;
  CHECK_OR(answered == 20, 6);
  CHECK_OR(ReceiveReading(scene, *clients[0], 200).empty(), 7);
  // A tunnel server whose SYNs are dropped: the DNS server answers after the deadline.
  CHECK_OR(q9test::RunProgram({"nft", "add", "table", "ip", "q9drop"}) == 0, 8);
  CHECK_OR(q9test::RunProgram({"nft", "add", "chain", "ip", "q9drop", "out",
                               "{ type filter hook output priority 0 ; }"}) == 0,
           9);
  CHECK_OR(q9test::RunProgram({"nft", "add", "rule", "ip", "q9drop", "out", "ip", "daddr", "127.0.0.5", "tcp", "dport",
                               "8080", "drop"}) == 0,
           10);
  long long t0 = NowMs();
  Bytes r = AskUdp(Query(0x1700, "printer01", 1), kRelay, kSystemUdpRelay, 3000);
  long long elapsed = NowMs() - t0;
  std::fprintf(stderr, "dropped SYN: answered after %lld ms\n", elapsed);
  CHECK_OR(FirstAddress(r) == "10.9.9.9", 11);
  CHECK_OR(elapsed >= 900 && elapsed < 2500, 12);
  return 0;
}

TEST(RelayTunnelProbe, TunnelServerPoolDropsTheOldestAndADeadServerCostsOneDeadline) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  if (q9test::RunProgram({"nft", "--version"}) != 0) GTEST_SKIP() << "needs nft";
  EXPECT_EQ(RunIn(TunnelServerPoolAndDroppedSyn, 120), 0);
}

}  // namespace
