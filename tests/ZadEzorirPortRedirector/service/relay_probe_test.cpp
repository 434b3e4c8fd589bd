// `q9probe relay` in network namespaces of the test's own, against dnsmasq on
// 127.0.0.2 and 127.0.0.3 and server sockets the test answers itself: answers
// relayed byte for byte over UDP and TCP, the re-send and drop times, the
// pending limit, answers that are not the request's, local answers, and
// clients that trickle or idle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "relay_env.h"

namespace {

using namespace relaytest;

const char* kRelay = "127.77.77.77";
constexpr int kUdpRelay = 7777;  // the first server's UDP relay
constexpr int kTcpRelay = 7778;  // and its TCP relay

// --- forwarding ---------------------------------------------------------------------------

int ForwardsUnchanged() {
  Scene scene;
  CHECK_OR(scene.Start({"127.0.0.2", "127.0.0.3"}, false, "10.1.2.3 one.test\n"), 1);
  CHECK_OR(scene.StartRelay(), 2);
  for (const auto& name : {"one.test", "nx.test"}) {
    Bytes q = Query(0x1234, name, 1, 1232);
    Bytes direct = AskUdp(q, "127.0.0.2", 53);
    CHECK_OR(!direct.empty(), 3);
    Bytes relayed = AskUdp(q, kRelay, kUdpRelay);
    CHECK_OR(relayed == direct, 4);
    bool closed = false;
    Bytes directTcp = AskTcp(q, "127.0.0.2", 53);
    Bytes relayedTcp = AskTcp(q, kRelay, kTcpRelay, &closed);
    CHECK_OR(!directTcp.empty() && relayedTcp == directTcp, 5);
    CHECK_OR(closed, 6);  // the client's connection ends with its answer
  }
  CHECK_OR((Flags(AskUdp(Query(7, "nx.test", 1), kRelay, kUdpRelay)) & 0xF) == 3, 7);
  // The second server's relays lead to the second dnsmasq.
  CHECK_OR(AskUdp(Query(8, "one.test", 1), kRelay, 7779) == AskUdp(Query(8, "one.test", 1), "127.0.0.3", 53), 8);
  return 0;
}

TEST(RelayProbe, ForwardsAnswersByteForByteOverUdpAndTcp) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(ForwardsUnchanged), 0);
}

// --- time-outs ------------------------------------------------------------------------------

int ResendsToTheNextServer() {
  Scene scene;
  CHECK_OR(scene.Start({"127.0.0.9", "127.0.0.2"}, false, "10.1.2.3 one.test\n"), 2);
  Udp silent("127.0.0.9", 53);  // once the loopback link is up
  CHECK_OR(silent.ok(), 1);
  CHECK_OR(scene.StartRelay(), 3);
  Bytes q = Query(0x2222, "one.test", 1);
  Bytes direct = AskUdp(q, "127.0.0.2", 53);
  long long t0 = NowMs();
  Bytes relayed = AskUdp(q, kRelay, kUdpRelay, 5000);
  long long elapsed = NowMs() - t0;
  CHECK_OR(relayed == direct && !direct.empty(), 4);
  std::fprintf(stderr, "re-sent after %lld ms\n", elapsed);
  CHECK_OR(elapsed >= 950 && elapsed < 2500, 5);
  CHECK_OR(!silent.Receive(0).empty(), 6);  // the first server had it first
  // The time-out is read at every use: 20 counts as the least, 50 ms.
  Scene::SetRelayDword("DnsServiceRequestTimeout", 20);
  t0 = NowMs();
  relayed = AskUdp(q, kRelay, kUdpRelay, 3000);
  elapsed = NowMs() - t0;
  std::fprintf(stderr, "re-sent after %lld ms with 20\n", elapsed);
  CHECK_OR(relayed == direct, 7);
  CHECK_OR(elapsed >= 45 && elapsed < 800, 8);
  return 0;
}

TEST(RelayProbe, SilentFirstServerIsReplacedAfterTheTimeout) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(ResendsToTheNextServer), 0);
}

// Many generated queries (names that exist, do not, or differ in case; several
// types; with and without EDNS sizes; an answer too big for 512 bytes), asked
// of dnsmasq directly and through the relay over UDP and TCP: the same bytes.
// dig's view of a few of them is the same through the relay too.
std::string DigView(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"dig", "+tries=1", "+time=3", "+nocookie", "+noall", "+comments", "+question",
                                "+answer", "+authority", "+additional"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  q9test::RunProgram(argv, &out);
  // dig's own id for each query differs: "id: N" is left out.
  std::size_t at = out.find(", id: ");
  if (at != std::string::npos) out.erase(at, out.find('\n', at) - at);
  return out;
}

// The same header and question, and the same answer records of 16 bytes (a
// name pointer and an address) in any order.
bool SameButOrder(const Bytes& a, const Bytes& b, std::size_t questionEnd) {
  if (a.size() != b.size() || a.size() < questionEnd || (a.size() - questionEnd) % 16 != 0) return false;
  if (!std::equal(a.begin(), a.begin() + static_cast<long>(questionEnd), b.begin())) return false;
  std::multiset<Bytes> ra, rb;
  for (std::size_t p = questionEnd; p < a.size(); p += 16) {
    ra.emplace(a.begin() + static_cast<long>(p), a.begin() + static_cast<long>(p + 16));
    rb.emplace(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + 16));
  }
  return ra == rb;
}

int ComparesWithDnsmasq() {
  std::string hosts = "10.1.2.3 one.test\nfd00::3 one.test\n10.1.2.4 two.test Alias.test\n";
  for (int i = 1; i <= 40; ++i) hosts += "10.2.0." + std::to_string(i) + " many.test\n";
  Scene scene;
  CHECK_OR(scene.Start({"127.0.0.2", "127.0.0.3"}, false, hosts), 1);
  CHECK_OR(scene.StartRelay(), 2);
  const char* names[] = {"one.test", "ONE.Test", "two.test", "alias.test", "nx.test", "test",
                         "3.2.1.10.in-addr.arpa", "4.2.1.10.in-addr.arpa", "a.b.c.nx.test"};
  const std::uint16_t types[] = {1, 28, 15, 16, 12, 6, 255};
  const std::uint16_t edns[] = {0, 512, 1232, 4096};
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  int udpCases = 0, tcpCases = 0;
  for (int i = 0; i < 120; ++i) {
    Bytes q = Query(static_cast<std::uint16_t>(next()), names[next() % std::size(names)],
                    types[next() % std::size(types)], edns[next() % std::size(edns)]);
    const bool tcp = i % 3 == 2;
    scene.Output();  // the relay's log is read as it goes, so its pipe never fills
    Bytes direct = tcp ? AskTcp(q, "127.0.0.2", 53) : AskUdp(q, "127.0.0.2", 53);
    Bytes relayed = tcp ? AskTcp(q, kRelay, kTcpRelay) : AskUdp(q, kRelay, kUdpRelay);
    if (direct.empty() || relayed != direct) {
      std::fprintf(stderr, "case %d (%s): %zu bytes direct, %zu relayed\n", i, tcp ? "tcp" : "udp", direct.size(),
                   relayed.size());
      return 3;
    }
    ++(tcp ? tcpCases : udpCases);
  }
  // The big answer: cut by dnsmasq over UDP without EDNS (TC), whole over TCP;
  // relayed as it is, but for the order of its addresses, which dnsmasq
  // rotates at every answer (so a cut one may hold others of the same size).
  Bytes q = Query(0x0777, "many.test", 1);
  scene.Output();
  Bytes cut = AskUdp(q, kRelay, kUdpRelay), cutDirect = AskUdp(q, "127.0.0.2", 53);
  CHECK_OR((Flags(cut) & 0x0200) && cut.size() == cutDirect.size() && cut.size() <= 512 &&
               std::equal(cut.begin(), cut.begin() + static_cast<long>(q.size()), cutDirect.begin()),
           4);
  Bytes whole = AskTcp(q, kRelay, kTcpRelay);
  CHECK_OR(Count(whole, 1) == 40 && SameButOrder(whole, AskTcp(q, "127.0.0.2", 53), q.size()), 5);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"one.test"}, {"nx.test"}, {"+tcp", "one.test"},
                                              {"+tcp", "ONE.Test", "AAAA"}, {"-x", "10.1.2.4"}}) {
    std::vector<std::string> direct{"@127.0.0.2"}, relayed{std::string("@") + kRelay, "-p", std::to_string(kUdpRelay)};
    direct.insert(direct.end(), args.begin(), args.end());
    relayed.insert(relayed.end(), args.begin(), args.end());
    if (std::find(args.begin(), args.end(), "+tcp") != args.end()) relayed[2] = std::to_string(kTcpRelay);
    std::string a = DigView(direct), b = DigView(relayed);
    if (a.find(";; Got answer:") == std::string::npos || a != b) {
      std::fprintf(stderr, "dig direct:\n%s\ndig relayed:\n%s\n", a.c_str(), b.c_str());
      return 6;
    }
  }
  CHECK_OR(udpCases == 80 && tcpCases == 40, 7);
  return 0;
}

TEST(RelayProbe, AnswersAsDnsmasqGivesThemOnGeneratedQueries) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(ComparesWithDnsmasq), 0);
}

// The answer the server socket gives to a query it got.
Bytes AnswerTo(const Bytes& query) {
  Bytes a = query;
  a[2] |= 0x80;
  a[3] |= 0x80;
  return a;
}

// One DNS server that only the test answers, on 127.0.0.9:53, and the relay in front of it.
struct SilentServerScene : Scene {
  std::unique_ptr<Udp> server;
  // 0, or the step that failed.
  int StartWithSilentServer() {
    if (!Start({"127.0.0.9"})) return 1;
    server = std::make_unique<Udp>("127.0.0.9", 53);  // once the loopback link is up
    if (!server->ok()) return 2;
    return StartRelay() ? 0 : 3;
  }
};

int DropsAtTheTimeoutAndAtTheLimit() {
  SilentServerScene scene;
  if (int failed = scene.StartWithSilentServer()) return failed;
  Udp& silent = *scene.server;
  Udp client;
  // Answered within the time: relayed. After it: the request is gone.
  for (int late : {0, 1}) {
    Bytes q = Query(static_cast<std::uint16_t>(0x4000 + late), "late.test", 1);
    client.SendTo(q, kRelay, kUdpRelay);
    sockaddr_in from{};
    Bytes got = silent.Receive(3000, &from);
    CHECK_OR(got == q, 4);
    long long received = NowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(late ? 1300 : 700) -
                                std::chrono::milliseconds(NowMs() - received));
    silent.SendTo(AnswerTo(q), from);
    Bytes answer = client.Receive(late ? 700 : 2000);
    CHECK_OR(late ? answer.empty() : answer == AnswerTo(q), 5 + late);
    CHECK_OR(silent.Receive(0).empty(), 7);  // never sent again: no other server
  }
  // 21 requests: the first is dropped for the last.
  std::vector<sockaddr_in> ports;
  std::vector<Bytes> queries;
  for (int i = 0; i < 21; ++i) {
    queries.push_back(Query(static_cast<std::uint16_t>(0x5000 + i), "many.test", 1));
    client.SendTo(queries.back(), kRelay, kUdpRelay);
    sockaddr_in from{};
    CHECK_OR(silent.Receive(3000, &from) == queries.back(), 8);
    ports.push_back(from);
  }
  CHECK_OR(scene.WaitForLog("Too many pending requests. Drop oldest request.", 1), 9);
  silent.SendTo(AnswerTo(queries[0]), ports[0]);
  silent.SendTo(AnswerTo(queries[20]), ports[20]);
  CHECK_OR(client.Receive(2000) == AnswerTo(queries[20]), 10);
  CHECK_OR(client.Receive(300).empty(), 11);
  CHECK_OR(scene.Occurrences("Too many pending requests. Drop oldest request.") == 1, 12);
  // Each request had a port of its own.
  std::set<int> distinct;
  for (const auto& p : ports) distinct.insert(ntohs(p.sin_port));
  CHECK_OR(distinct.size() == ports.size(), 13);
  return 0;
}

TEST(RelayProbe, DropsAtTheTimeoutWithOneServerAndTheOldestBeyondTwenty) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(DropsAtTheTimeoutAndAtTheLimit), 0);
}

// Queries arriving together (more than one read's worth): each goes out on a
// port of its own and each answer reaches its client, whatever the order.
int RelaysABurst() {
  SilentServerScene scene;
  if (int failed = scene.StartWithSilentServer()) return failed;
  Udp& silent = *scene.server;
  Udp client;
  std::set<Bytes> queries;
  for (int i = 0; i < 20; ++i) {
    Bytes q = Query(static_cast<std::uint16_t>(0x6000 + i), "burst" + std::to_string(i) + ".test", 1);
    client.SendTo(q, kRelay, kUdpRelay);
    queries.insert(q);
  }
  std::vector<std::pair<Bytes, sockaddr_in>> got;
  std::set<int> ports;
  while (got.size() < queries.size()) {
    sockaddr_in from{};
    Bytes q = silent.Receive(3000, &from);
    CHECK_OR(queries.count(q) == 1, 4);
    got.emplace_back(q, from);
    ports.insert(ntohs(from.sin_port));
  }
  CHECK_OR(ports.size() == queries.size(), 5);
  std::set<Bytes> expected;
  for (auto it = got.rbegin(); it != got.rend(); ++it) {
    silent.SendTo(AnswerTo(it->first), it->second);
    expected.insert(AnswerTo(it->first));
  }
  std::set<Bytes> answers;
  while (answers.size() < expected.size()) {
    Bytes a = client.Receive(2000);
    CHECK_OR(expected.count(a) == 1, 6);
    answers.insert(a);
  }
  CHECK_OR(scene.Occurrences("Too many pending requests. Drop oldest request.") == 0, 7);
  return 0;
}

TEST(RelayProbe, RelaysABurstOfQueriesEachOnAPortOfItsOwn) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(RelaysABurst), 0);
}

int ClosesSilentTcpClients() {
  Scene scene;
  CHECK_OR(scene.Start({"127.0.0.2"}), 1);
  CHECK_OR(scene.StartRelay(), 2);
  int fd = Connect(kRelay, kTcpRelay);
  CHECK_OR(fd >= 0, 3);
  long long t0 = NowMs();
  bool closed = ClosedWithin(fd, 9000);
  long long elapsed = NowMs() - t0;
  ::close(fd);
  std::fprintf(stderr, "closed after %lld ms\n", elapsed);
  CHECK_OR(closed && elapsed >= 5900 && elapsed < 7500, 4);
  CHECK_OR(scene.Occurrences("Tcp request from: 127.0.0.1:") == 1, 5);
  return 0;
}

TEST(RelayProbe, ClosesASilentTcpClientAfterTwiceTheTcpTimeout) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(ClosesSilentTcpClients), 0);
}

// --- answers that are not the request's -------------------------------------------------------

int DropsForeignAnswers() {
  Scene scene;
  CHECK_OR(scene.Start({"127.0.0.9"}), 2);
  Udp server("127.0.0.9", 53), otherPort("127.0.0.9", 5353);
  CHECK_OR(server.ok() && otherPort.ok(), 1);
  CHECK_OR(scene.StartRelay({"--static", "HOST1.test=10.9.9.9"}), 3);
  Udp client;
  Bytes q = Query(0x6000, "real.test", 1);
  client.SendTo(q, kRelay, kUdpRelay);
  sockaddr_in from{};
  CHECK_OR(server.Receive(3000, &from) == q, 4);
  Bytes real = AnswerTo(q);
  Bytes wrongId = real;
  wrongId[1] ^= 1;
  Bytes wrongQuestion = AnswerTo(Query(0x6000, "fake.test", 1));
  Bytes otherCase = AnswerTo(Query(0x6000, "REAL.test", 1));
  otherPort.SendTo(real, from);
  server.SendTo(wrongId, from);
  server.SendTo(wrongQuestion, from);
  server.SendTo(otherCase, from);
  CHECK_OR(client.Receive(2000) == otherCase, 5);  // names match without case
  CHECK_OR(client.Receive(300).empty(), 6);
  // The relay's log reaches the scene through a pipe, after its answers.
  CHECK_OR(scene.WaitForLog("Response from unknown party recieved. Ignore", 3) &&
               scene.Occurrences("Response from unknown party recieved. Ignore") == 3,
           7);

  // A name that points at itself is refused, and the next query is answered at once.
  Bytes loop{0x70, 0x00, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 1, 0, 1};
  client.SendTo(loop, kRelay, kUdpRelay);
  Bytes next = Query(0x7001, "host1.test", 1);
  long long t0 = NowMs();
  client.SendTo(next, kRelay, kUdpRelay);
  Bytes answer = client.Receive(2000);
  CHECK_OR(Id(answer) == 0x7001 && NowMs() - t0 < 100, 8);
  CHECK_OR(scene.WaitForLog("Failed to read DNS message", 1), 9);
  return 0;
}

TEST(RelayProbe, RelaysOnlyTheAnswerFromTheServersPortWithTheRequestsIdAndQuestion) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(DropsForeignAnswers), 0);
}

int TricklersDoNotStallOthers() {
  Scene scene;
  CHECK_OR(scene.Start({"127.0.0.2"}, false, "10.1.2.3 one.test\n"), 1);
  CHECK_OR(scene.StartRelay(), 2);
  std::vector<int> idle;
  for (int i = 0; i < 500; ++i) {
    int fd = Connect(kRelay, kTcpRelay);
    CHECK_OR(fd >= 0, 3);
    idle.push_back(fd);
  }
  std::atomic<bool> stop{false};
  int trickler = Connect(kRelay, kTcpRelay);
  CHECK_OR(trickler >= 0, 4);
  std::thread trickle([&] {
    Bytes framed{0, 30};
    Bytes q = Query(0x0101, "one.test", 1);
    framed.insert(framed.end(), q.begin(), q.end());
    for (std::size_t i = 0; i < framed.size() && !stop; ++i) {
      if (::send(trickler, &framed[i], 1, MSG_NOSIGNAL) != 1) break;
      for (int k = 0; k < 25 && !stop; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  // Queries over four seconds, past the trickler's deadline.
  std::vector<long long> times;
  long long start = NowMs();
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(start + 20 * i - NowMs()));
    scene.Output();  // the relay's log is read as it goes, so its pipe never fills
    long long t0 = NowMs();
    Bytes a = AskUdp(Query(static_cast<std::uint16_t>(i), "one.test", 1), kRelay, kUdpRelay, 2000);
    times.push_back(NowMs() - t0);
    if (a.empty()) {
      std::fprintf(stderr, "query %d unanswered after %lld ms\n", i, times.back());

      break;
    }
  }
  bool trickleClosed = ClosedWithin(trickler, 1000) && scene.WaitForLog("Received partial data", 1);
  stop = true;
  trickle.join();
  ::close(trickler);
  for (int fd : idle) ::close(fd);
  CHECK_OR(times.size() == 200, 5);
  std::sort(times.begin(), times.end());
  std::fprintf(stderr, "p50 %lld ms, p99 %lld ms\n", times[100], times[197]);
  CHECK_OR(times[197] < 250, 6);
  CHECK_OR(trickleClosed, 7);  // one deadline for the whole message
  return 0;
}

TEST(RelayProbe, TricklingAndIdleTcpClientsLeaveOtherQueriesUndelayed) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(TricklersDoNotStallOthers), 0);
}

// --- local answers --------------------------------------------------------------------------

// The first answer record of a reply the relay made (names uncompressed):
// its TTL and RDATA; false when there is none.
bool FirstAnswer(const Bytes& m, std::uint32_t* ttl, Bytes* rdata) {
  std::size_t p = 12;
  for (int section = 0; section < 2; ++section) {
    while (p < m.size() && m[p]) p += m[p] + 1;
    p += 1;
    if (section == 0) {
      p += 4;
      continue;
    }
    if (p + 10 > m.size()) return false;
    *ttl = static_cast<std::uint32_t>(m[p + 4] << 24 | m[p + 5] << 16 | m[p + 6] << 8 | m[p + 7]);
    std::size_t len = static_cast<std::size_t>(m[p + 8] << 8 | m[p + 9]);
    if (p + 10 + len > m.size()) return false;
    rdata->assign(m.begin() + static_cast<long>(p + 10), m.begin() + static_cast<long>(p + 10 + len));
    return true;
  }
  return false;
}

std::string Dig(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"dig", std::string("@") + kRelay, "+tries=1", "+time=3"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  q9test::RunProgram(argv, &out);
  return out;
}

int LocalAnswers() {
  Scene scene;
  CHECK_OR(scene.Start({"127.0.0.2"}), 1);
  std::vector<std::string> args{"--static", "HOST1.test=10.9.9.9", "--static", "v6.test=2001:db8::1"};
  for (int i = 1; i <= 3; ++i) args.insert(args.end(), {"--static", "rot.test=10.0.0." + std::to_string(i)});
  for (int i = 1; i <= 50; ++i) args.insert(args.end(), {"--static", "many-addresses.test=10.0.1." + std::to_string(i)});
  args.insert(args.end(), {"--static", "bad..test=10.0.0.9"});
  CHECK_OR(scene.StartRelay(args), 2);
  CHECK_OR(scene.WaitForLog("static 87\n", 1), 3);  // no DNS name

  Bytes a = AskUdp(Query(0x3141, "host1.test", 1), kRelay, kUdpRelay);
  std::uint32_t ttl = 0;
  Bytes rdata;
  CHECK_OR(Id(a) == 0x3141 && Flags(a) == 0x8080 && Count(a, 0) == 1 && Count(a, 1) == 1, 4);
  CHECK_OR(FirstAnswer(a, &ttl, &rdata) && ttl == 600 && rdata == (Bytes{10, 9, 9, 9}), 5);
  // Rotation: each query starts with another address.
  std::set<Bytes> firsts;
  for (int i = 0; i < 3; ++i) {
    Bytes r = AskUdp(Query(static_cast<std::uint16_t>(i), "rot.test", 1), kRelay, kUdpRelay);
    CHECK_OR(Count(r, 1) == 3 && FirstAnswer(r, &ttl, &rdata), 6);
    firsts.insert(rdata);
  }
  CHECK_OR(firsts.size() == 3, 7);
  // Reverse lookups of both families, through dig.
  CHECK_OR(Dig({"-p", std::to_string(kUdpRelay), "-x", "10.9.9.9", "+short"}) == "HOST1.test.\n", 8);
  CHECK_OR(Dig({"-p", std::to_string(kUdpRelay), "-x", "2001:db8::1", "+short"}) == "v6.test.\n", 9);
  // 50 entries: cut with TC over UDP (EDNS size and 512), whole over TCP.
  Bytes edns = AskUdp(Query(9, "many-addresses.test", 1, 1232), kRelay, kUdpRelay);
  CHECK_OR((Flags(edns) & 0x0200) && Count(edns, 1) < 50 && Count(edns, 1) > 20 && edns.size() <= 1232, 10);
  Bytes plain = AskUdp(Query(9, "many-addresses.test", 1), kRelay, kUdpRelay);
  CHECK_OR((Flags(plain) & 0x0200) && Count(plain, 1) > 0 && plain.size() <= 512, 11);
  std::string tc = Dig({"-p", std::to_string(kUdpRelay), "many-addresses.test", "+ignore", "+noedns"});
  CHECK_OR(tc.find("flags: qr tc ra;") != std::string::npos, 12);
  std::string all = Dig({"-p", std::to_string(kTcpRelay), "many-addresses.test", "+tcp", "+short"});
  CHECK_OR(std::count(all.begin(), all.end(), '\n') == 50, 13);
  return 0;
}

TEST(RelayProbe, AnswersStaticEntriesItself) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(LocalAnswers), 0);
}

int LimitWithoutRotation() {
  Scene scene;
  CHECK_OR(scene.Start({"127.0.0.2"}), 1);
  std::vector<std::string> args{"--limit", "1", "--rotation", "0", "--ttl", "30"};
  for (int i = 1; i <= 3; ++i) args.insert(args.end(), {"--static", "rot.test=10.0.0." + std::to_string(i)});
  CHECK_OR(scene.StartRelay(args), 2);
  std::set<Bytes> firsts;
  for (int i = 0; i < 3; ++i) {
    Bytes r = AskUdp(Query(static_cast<std::uint16_t>(i), "rot.test", 1), kRelay, kUdpRelay);
    std::uint32_t ttl = 0;
    Bytes rdata;
    CHECK_OR(Count(r, 1) == 1 && FirstAnswer(r, &ttl, &rdata) && ttl == 30, 3);
    firsts.insert(rdata);
  }
  CHECK_OR(firsts.size() == 1, 4);
  // A name without entries goes on to the server.
  CHECK_OR(Flags(AskUdp(Query(5, "nx.test", 1), kRelay, kUdpRelay)) == Flags(AskUdp(Query(5, "nx.test", 1), "127.0.0.2", 53)), 5);
  return 0;
}

TEST(RelayProbe, AnswerLimitAndFixedOrder) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(LimitWithoutRotation), 0);
}

}  // namespace
