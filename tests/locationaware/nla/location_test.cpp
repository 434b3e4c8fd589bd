// The location test on the links of a private network namespace: adapter
// suffixes from the interfaces key, PPP and down links skipped, the
// domain-controller SRV query answered by dnsmasq on 127.0.0.1 (found,
// NXDOMAIN), the traffic option that blocks every probe, the client's own
// link that skips the query, patterns with a star never queried, and a
// resolver line whose link number fits no link left out. The pattern check
// and the SRV answer reader are tested on their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "DnsSrv.h"
#include "NetworkLocationTest.h"
#include "monitor_fixture.h"
#include "netns.h"
#include "probe_run.h"
#include "registry/registry.h"
#include "system_helpers.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(DnsSuffixPattern, ValidPatterns) {
  const std::string label63(63, 'a'), label64(64, 'a');
  // Three labels of 63 with their dots make 192, and 62 + 2 more give 256, the longest name
  // accepted; one more character is refused. No label exceeds 63, so only the total length is
  // tested.
  const std::string name256 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b') + ".c";
  ASSERT_EQ(name256.size(), 256u);
  struct Case {
    std::string text;
    bool valid;
  };
  // A star, a hyphen or an underscore is fine inside the form, while brackets, question marks,
  // doubled hyphens, empty labels, leading blanks and a trailing dot are not. An empty text is
  // refused as well.
  const Case cases[] = {{"*.corp.example", true},    {"corp.example", true},       {"eu-west_1.corp", true},
                        {"[a-c]orp.example", false}, {"corp..example", false},     {"-corp.example", false},
                        {" corp.example", false},    {"corp?.example", false},     {"corp--x.example", false},
                        {"", false},                 {label63 + ".example", true}, {label64 + ".example", false},
                        {name256, true},             {name256 + "c", false},       {"corp.example.", false},
                        {std::string(60, 'a') + "!", false}};  // quickly, though a backtracking reading takes ages
  for (const Case& c : cases) EXPECT_EQ(IsValidDnsSuffix(c.text.c_str()), c.valid) << c.text;
  EXPECT_FALSE(IsValidDnsSuffix(nullptr));
}

TEST(DnsSuffixPattern, WildcardsFoldCaseAndKeepBrackets) {
  struct Case {
    const char16_t* pattern;
    const char16_t* text;
    int result;
  };
  // 0 is a match and 1 is none. The dot after the star must be matched too, so corp.example alone
  // fails, and the whole text has to fit, so xcorp fails. Brackets act as a character set here,
  // although the validity check above refuses them.
  const Case cases[] = {{u"*.corp.example", u"eu.corp.example", 0}, {u"*.corp.example", u"EU.Corp.Example", 0},
                        {u"*.corp.example", u"corp.example", 1},    {u"[a-c]orp.example", u"borp.example", 0},
                        {u"[!a-c]orp.example", u"borp.example", 1}, {u"CORP.example", u"corp.EXAMPLE", 0},
                        {u"corp.example", u"xcorp.example", 1}};
  for (const Case& c : cases) EXPECT_EQ(WildcardMatch(c.pattern, c.text, kWildcardCaseFold), c.result);
}

constexpr std::uint16_t kSrv = 33, kA = 1;

// A reply built by hand: header, the question, then the answers given.
std::vector<unsigned char> Reply(const std::vector<std::uint16_t>& answerTypes) {
  // The number of answers goes into a single byte, so a list of more than 255 types wouldn't be
  // counted rightly.
  std::vector<unsigned char> r = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, static_cast<unsigned char>(answerTypes.size()), 0, 0, 0, 0};
  const unsigned char name[] = {3, 'd', 'c', '1', 4, 't', 'e', 's', 't', 0};
  r.insert(r.end(), name, name + sizeof name);
  r.insert(r.end(), {0, 33, 0, 1});
  for (std::uint16_t type : answerTypes) {
    // The record's name is a pointer back to offset 12, where the question's name starts after the
    // twelve header bytes; a longer header would need another offset.
    r.insert(r.end(), {0xC0, 12, static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type), 0, 1, 0, 0, 0, 60});
    if (type == kSrv) {
      // The first two bytes give the length of what follows, 8 here and 4 in the other branch.
      // They must be kept in step with the data, or the reader would lose its place in the next
      // record.
      r.insert(r.end(), {0, 8, 0, 0, 0, 0, 1, 133, 0xC0, 12});
    } else {
      r.insert(r.end(), {0, 4, 10, 0, 0, 1});
    }
  }
  return r;
}

TEST(SrvAnswerReader, CountsSrvRecordsOnly) {
  auto two = Reply({kSrv, kA, kSrv});
  EXPECT_EQ(CountSrvAnswers(two.data(), two.size()), 2);
  auto none = Reply({kA});
  EXPECT_EQ(CountSrvAnswers(none.data(), none.size()), 0);
  // A reply cut short is not read at all.
  EXPECT_EQ(CountSrvAnswers(two.data(), two.size() - 3), -1);
  EXPECT_EQ(CountSrvAnswers(two.data(), 5), -1);
  EXPECT_EQ(CountSrvAnswers(nullptr, 0), -1);
}

// ---- in a network namespace ----------------------------------------------------------

void SetValue(const char* key, const char* name, const std::string& text) {
  // Creates the key when missing. A failure isn't reported here: the setting is then absent and
  // the case that needs it shows a wrong result.
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), static_cast<DWORD>(text.size() + 1));
  RegCloseKey(k);
}

// Like SetValue but for a number, stored as the raw four bytes of the DWORD.
void SetNumber(const char* key, const char* name, DWORD value) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(k);
}

// One subkey per adapter, named after the link: the suffixes of q9a go under this path plus
// "\\q9a".
constexpr const char* kInterfaces = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

// The defaults describe an ordinary link that is up and has no suffix, so a row names only the
// leading fields it changes.
struct LinkSetup {
  const char* domain = "";      // "Domain" of q9a
  const char* dhcpDomain = "";  // "DhcpDomain" of q9a
  const char* type = "1";       // its hardware type in the links folder
  const char* operstate = "up";
};

// Rows are filled by position. trafficOption and vpnUp have defaults but stand before fields
// without one, so a row must spell them out; only fromProfile can be left off at the end.
struct Case {
  const char* name;
  const char* suffixes;  // DNSSuffixes
  LinkSetup link;
  int trafficOption = -1;  // -1: unset
  bool vpnUp = false;
  // In the rows below 2 goes with a pattern that was found, 1 with none found, and 0 with the
  // blocked traffic option.
  int location;
  // 1 when an adapter suffix matched, 2 when a domain controller answered, 0 when nothing was
  // found.
  int method;
  const char* found;
  int srvQueries;  // queries dnsmasq is to see
  bool fromProfile = false;  // the patterns as the client's profile gives them (unchecked), not DNSSuffixes
};

// The test with the patterns replaced as the client replaces them from its profile.
class ProfilePatterns : public CNetworkLocationTestImpl {
 public:
  explicit ProfilePatterns(std::vector<std::string> patterns) : given_(std::move(patterns)) {}
  // Takes the place of reading the settings, so the patterns skip the validity check and bracket
  // patterns get as far as the matching.
  void RefreshSettings() override { m_patterns = given_; }

 private:
  std::vector<std::string> given_;
};

// Counts over the whole log, and gives 0 if there is no file yet. The log keeps growing, so
// callers compare a count taken before with one taken after.
int CountQueries(const fs::path& log) {
  std::ifstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find("query[SRV]") != std::string::npos) ++n;
  return n;
}

// Reports by number: 2 to 8 name the set-up step that failed, 10 plus the row's position (11 for
// the first) a row with a wrong result, 90 the probe, and 0 success. The row's details go to
// stderr.
int RunCases(const std::vector<Case>& cases, bool realLinksFolder) {
  q9test::TempDir dir;
  ::setenv("Q9_REGISTRY_ROOT", dir.path().c_str(), 1);
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // anything reads it.
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\n";
  // Makes the code under test take its name servers from the file just written, which leads to the
  // dnsmasq below and not to the machine's own resolver.
  SetValue("SOFTWARE\\Halbrook\\RemoteAccess", "DnsClientSettings", "file");
  SetValue("SOFTWARE\\Halbrook\\RemoteAccess", "ResolverConfigFile", fs::path(dir / "resolv.conf").string());
  if (q9test::RunProgram({"ip", "link", "set", "lo", "up"}) != 0) return 2;
  if (!q9test::AddTestLink("q9a")) return 3;
  if (q9test::RunProgram({"ip", "addr", "add", "10.20.0.1/24", "dev", "q9a"}) != 0) return 3;
  // The client's own link: a link carrying the adapter's name as its alias, down until a case wants it.
  if (!q9test::AddTestLink("q9vpn") || q9test::RunProgram({"ip", "link", "set", "q9vpn", "down"}) != 0 ||
      q9test::RunProgram({"ip", "link", "set", "q9vpn", "alias", kClientAdapterNames[0]}) != 0)
    return 4;
  if (realLinksFolder) {
    // This namespace's own view of the links.
    if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return 5;
  }
  const fs::path log = fs::path(dir.path()) / "dnsmasq.log";
  // Knows one SRV record, for corp.test, and denies everything under missing.test. With no
  // upstream server, other names are refused, so the outcome doesn't depend on the network
  // outside.
  q9test::Program dnsmasq({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--listen-address=127.0.0.1",
                           "--bind-interfaces", "--port=53", "--no-resolv", "--no-hosts", "--pid-file=", "--user=root",
                           "--log-queries", "--log-facility=" + log.string(),
                           "--srv-host=_ldap._tcp.dc._msdcs.corp.test,dc1.corp.test,389", "--address=/missing.test/"});
  // Retries until the server has come up and gives its one record. These queries are logged too,
  // so rows can't count from zero.
  if (!q9test::WaitUntil([] {
        int srv = 0;
        return QuerySrvRecords("_ldap._tcp.dc._msdcs.corp.test", {"127.0.0.1"}, &srv) == 0 && srv == 1;
      }, 10000))
    return 6;
  int index = 0;
  for (const Case& c : cases) {
    ++index;
    // Clears the suffixes of the row before; a leftover one could match and hide a missing query.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kInterfaces);
    if (*c.link.domain) SetValue((std::string(kInterfaces) + "\\q9a").c_str(), "Domain", c.link.domain);
    if (*c.link.dhcpDomain) SetValue((std::string(kInterfaces) + "\\q9a").c_str(), "DhcpDomain", c.link.dhcpDomain);
    // Written first because it creates the key that the block below opens without creating it. The
    // traffic option is then deleted, since unset is a state of its own that no number can
    // express.
    SetValue(kNLAConfigurationKey, "DNSSuffixes", c.suffixes);
    {
      HKEY k = nullptr;
      if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kNLAConfigurationKey, 0, KEY_ALL_ACCESS, &k) == ERROR_SUCCESS) {
        RegDeleteValueA(k, "DisconnectedVPNTrafficOption");
        RegCloseKey(k);
      }
    }
    if (c.trafficOption >= 0) SetNumber(kNLAConfigurationKey, "DisconnectedVPNTrafficOption", static_cast<DWORD>(c.trafficOption));
    if (!realLinksFolder) {
      // A links folder of the test's own: q9a's kind and state as the case has them.
      const fs::path links = fs::path(dir.path()) / "links";
      fs::remove_all(links);
      // Only q9a takes the row's type and state. q9vpn reads up in this folder in every row;
      // whether the client's link is connected is set on the real link further down.
      for (const char* name : {"lo", "q9a", "q9ap", "q9vpn", "q9vpnp"}) {
        fs::create_directories(links / name);
        bool isA = std::string(name) == "q9a";
        std::ofstream(links / name / "type") << (isA ? c.link.type : "1") << "\n";
        std::ofstream(links / name / "operstate") << (isA ? c.link.operstate : "up") << "\n";
      }
      SetValue("SOFTWARE\\Halbrook\\RemoteAccess", "SysClassNetFolder", links.string());
    }
    if (q9test::RunProgram({"ip", "link", "set", "q9vpn", c.vpnUp ? "up" : "down"}) != 0) return 7;
    // Waits only when the link is brought up, so that the test doesn't start before the link
    // counts as connected.
    if (c.vpnUp && !q9test::WaitUntil([] { return IsVPNConnected(); }, 5000)) return 8;
    const int before = CountQueries(log);
    CNetworkLocationTestImpl registryPatterns;
    // Split but not checked for validity, unlike DNSSuffixes from the settings. Both testers are
    // built for each row, and only the chosen one is run.
    ProfilePatterns profilePatterns(SplitSuffixList(c.suffixes));
    // Binds a base reference to the chosen object without copying it, so the overridden
    // RefreshSettings is still the one called.
    CNetworkLocationTestImpl& test = c.fromProfile ? profilePatterns : registryPatterns;
    test.m_isVpnConnected = [] { return IsVPNConnected(); };
    const int location = test.TestNetworkLocation();
    const NetworkLocationResult result = test.GetResult();
    // dnsmasq writes its log line before it answers.
    const int queries = CountQueries(log) - before;
    // The query count is compared as well: a right location reached by asking needlessly is a
    // failure too.
    if (location != c.location || result.method != c.method || result.name != c.found || queries != c.srvQueries) {
      std::fprintf(stderr, "case %s: location %d method %d name '%s' queries %d\n", c.name, location, result.method,
                   result.name.c_str(), queries);
      return 10 + index;
    }
  }
  if (!realLinksFolder) {
    // The probe's face of the same test: the domain controller answers.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kInterfaces);
    std::string out;
    // With the interfaces key gone the star pattern finds no suffix, and the answer must come from
    // corp.test. Apart from that the probe sees the settings as the last row left them, so a new
    // last row can change this result.
    if (q9test::RunProgram({q9test::ToolPath("q9probe"), "nla", "test", "--suffixes", "*.corp.example,corp.test"}, &out) != 0 ||
        out != "location 2\nmethod 2\nname corp.test\n") {
      std::fprintf(stderr, "probe: %s\n", out.c_str());
      return 90;
    }
  }
  return 0;
}

// The domain-controller query on IPv6 and beside a server that never answers,
// and a stop asked for during the domain probe.
class StoppedAfterOneDomain : public CNetworkLocationTestImpl {
 public:
  void RefreshSettings() override { m_patterns = {"missing.test", "corp.test"}; }

 protected:
  // Says no the first time and yes from then on. The order of the patterns counts: missing.test
  // uses up the one go, and corp.test, which would be found, must stay unasked.
  bool StopRequested() override { return ++asked_ > 1; }

 private:
  int asked_ = 0;
};

// Returns 0, or the number of the step that failed, in the order of the code.
int ControllerQueries() {
  q9test::TempDir dir;
  ::setenv("Q9_REGISTRY_ROOT", dir.path().c_str(), 1);
  if (q9test::RunProgram({"ip", "link", "set", "lo", "up"}) != 0) return 2;
  const fs::path log = fs::path(dir.path()) / "dnsmasq.log";
  q9test::Program dnsmasq({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--listen-address=::1",
                           "--bind-interfaces", "--port=53", "--no-resolv", "--no-hosts", "--pid-file=", "--user=root",
                           "--log-queries", "--log-facility=" + log.string(),
                           "--srv-host=_ldap._tcp.dc._msdcs.corp.test,dc1.corp.test,389", "--address=/missing.test/"});
  const std::string name = "_ldap._tcp.dc._msdcs.corp.test";
  int srv = 0;
  if (!q9test::WaitUntil([&] { return QuerySrvRecords(name, {"::1"}, &srv) == 0 && srv == 1; }, 10000)) return 3;
  // The resolver file's IPv6 server answers the probe.
  std::ofstream(dir / "resolv.conf") << "nameserver ::1\n";
  SetValue("SOFTWARE\\Halbrook\\RemoteAccess", "DnsClientSettings", "file");
  SetValue("SOFTWARE\\Halbrook\\RemoteAccess", "ResolverConfigFile", fs::path(dir / "resolv.conf").string());
  // Unlike the direct queries, this one goes through the settings, so it shows that an IPv6
  // address in the resolver file is read and used.
  if (!CADDCTester("corp.test").IsNetworkAvailable()) return 4;
  // A server that never answers, beside one that does, and alone: two tries reach it, then 1460.
  int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(0x7F000009);
  if (silent < 0 || ::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return 5;
  if (QuerySrvRecords(name, {"127.0.0.9", "::1"}, &srv) != 0 || srv != 1) return 6;
  // Throws away what the query above left in the socket, so that the count further down covers the
  // next query only. MSG_DONTWAIT ends the loop once the queue is empty.
  unsigned char drop[512];
  while (::recv(silent, drop, sizeof drop, MSG_DONTWAIT) > 0) {
  }
  if (QuerySrvRecords(name, {"127.0.0.9"}, &srv) != 1460) return 7;
  // Each try leaves one datagram queued, so counting them afterwards gives the number of tries.
  int reached = 0;
  while (::recv(silent, drop, sizeof drop, MSG_DONTWAIT) > 0) ++reached;
  ::close(silent);
  if (reached != 2) return 8;
  // A stop during the probe: the first domain is asked, the second is not.
  const int before = CountQueries(log);
  StoppedAfterOneDomain stopped;
  // The domain query is skipped while the client's own link is up, so it is held down here.
  stopped.m_isVpnConnected = [] { return false; };
  // Both halves are needed: had corp.test been asked, the location would be available and the log
  // would show two queries.
  if (stopped.TestNetworkLocation() != LOCAL_NETWORK_UNAVAILABLE || CountQueries(log) - before != 1) return 9;
  return 0;
}

// A resolver file whose first server carries a link number that fits no
// link, beside a good one: the query skips the bad line, and the location
// test run by the availability monitor still finds the domain.
int BadScopeBesideAGoodServer() {
  q9test::TempDir dir;
  ::setenv("Q9_REGISTRY_ROOT", dir.path().c_str(), 1);
  if (q9test::RunProgram({"ip", "link", "set", "lo", "up"}) != 0) return 2;
  const fs::path log = fs::path(dir.path()) / "dnsmasq.log";
  q9test::Program dnsmasq({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--listen-address=127.0.0.1",
                           "--bind-interfaces", "--port=53", "--no-resolv", "--no-hosts", "--pid-file=", "--user=root",
                           "--log-queries", "--log-facility=" + log.string(),
                           "--srv-host=_ldap._tcp.dc._msdcs.corp.test,dc1.corp.test,389"});
  const std::string name = "_ldap._tcp.dc._msdcs.corp.test";
  int srv = 0;
  if (!q9test::WaitUntil([&] { return QuerySrvRecords(name, {"127.0.0.1"}, &srv) == 0 && srv == 1; }, 10000))
    return 3;
  int index = 10;
  // The second number is 2 to the 32nd and the third 2 to the 64th, each the first value too large
  // for its width; the first is far above both. Cut to 32 bits, the second would turn into 0 and
  // look like a usable number.
  for (const char* bad : {"fe80::1%99999999999999999999999", "fe80::1%4294967296", "fe80::1%18446744073709551616"}) {
    ++index;
    // Cleared each time, so the 1 from the query before can't pass for an answer. A failure
    // returns 11, 12 or 13 for the address concerned.
    srv = 0;
    if (QuerySrvRecords(name, {bad, "127.0.0.1"}, &srv) != 0 || srv != 1) return index;
  }
  std::ofstream(dir / "resolv.conf") << "nameserver fe80::1%99999999999999999999999\nnameserver 127.0.0.1\n";
  SetValue("SOFTWARE\\Halbrook\\RemoteAccess", "DnsClientSettings", "file");
  SetValue("SOFTWARE\\Halbrook\\RemoteAccess", "ResolverConfigFile", fs::path(dir / "resolv.conf").string());
  ProfilePatterns test({"corp.test"});
  test.m_isVpnConnected = [] { return false; };
  // The test asked for at start needs no quiet period, so this clock is never advanced.
  nlatest::FakeClock clock;
  nlatest::Recorder recorder(clock);
  // Declared after the test, the clock and the recorder, so on an early return it is destroyed
  // before them.
  CNetworkAvailabilityMonitor monitor;
  monitor.m_createChangeMonitor = [] { return std::make_unique<nlatest::FakeChangeSource>(); };
  monitor.SetContext(&test);
  if (!monitor.AddHandler(&recorder) || !monitor.Start(true)) return 4;
  if (!q9test::WaitUntil([&] { return recorder.Count() >= 2; }, 20000)) return 5;
  const std::vector<nlatest::Event> events = recorder.Events();
  // Reset, then available. An exception out of the location test would be turned into event 4 by
  // the monitor, so 3 shows that the bad line was passed over and didn't break off the run.
  if (events.size() != 2 || events[0].type != 1 || events[1].type != 3) return 6;
  const NetworkLocationResult result = test.GetResult();
  if (result.method != 2 || result.name != "corp.test") return 7;
  if (!monitor.IsRunning()) return 8;
  monitor.Stop();
  return 0;
}

TEST(DomainControllerQuery, AServerLineWhoseLinkNumberDoesNotFitIsSkipped) {
  // Running dnsmasq for its version only finds out whether it can be started; without it the test
  // is skipped and doesn't fail.
  if (!q9test::CanMakeNetworkNamespaces() || q9test::RunProgram({"dnsmasq", "--version"}) != 0)
    GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(q9test::InNetworkNamespace(BadScopeBesideAGoodServer, true, 60), 0);
}

TEST(DomainControllerQuery, AsksIpv6ServersGivesUpAfterTwoTriesAndStopsBetweenDomains) {
  if (!q9test::CanMakeNetworkNamespaces() || q9test::RunProgram({"dnsmasq", "--version"}) != 0)
    GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(q9test::InNetworkNamespace(ControllerQueries, true, 60), 0);
}

class LocationInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!q9test::CanMakeNetworkNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  }
};

TEST_F(LocationInNamespace, SuffixesDomainControllersAndWhatSkipsThem) {
  // Queries tell apart rows that end alike. Patterns with a star cause none, so
  // "*.other,corp.test" gives one. In "suffix first" the domain stands first, yet the adapter
  // suffix wins before anything is asked. "traffic blocked" has a suffix that would match, and
  // still nothing is looked at. A refused name is tried twice, a denied one once.
  const std::vector<Case> cases = {
      {"suffix folds case", "*.corp.example", {"EU.Corp.Example"}, -1, false, 2, 1, "EU.Corp.Example", 0},
      {"star needs a label", "*.corp.example", {"corp.example"}, -1, false, 1, 0, "", 0},
      {"dhcp suffix", "*.corp.example", {"", "eu.corp.example"}, -1, false, 2, 1, "eu.corp.example", 0},
      {"brackets", "[a-c]orp.example", {"borp.example"}, -1, false, 2, 1, "borp.example", 0, true},
      {"negated brackets", "[!a-c]orp.example", {"borp.example"}, -1, false, 1, 0, "", 2, true},  // no star: also tried as a domain, refused, retried once
      {"brackets are no setting", "[a-c]orp.example", {"borp.example"}, -1, false, 1, 0, "", 0},
      {"ppp skipped", "*.corp.example", {"eu.corp.example", "", "512"}, -1, false, 1, 0, "", 0},
      {"down skipped", "*.corp.example", {"eu.corp.example", "", "1", "down"}, -1, false, 1, 0, "", 0},
      {"controller answers", "*.other,corp.test", {}, -1, false, 2, 2, "corp.test", 1},
      {"no such domain", "missing.test", {}, 1, false, 1, 0, "", 1},
      {"suffix first", "corp.test,*.corp.example", {"eu.corp.example"}, -1, false, 2, 1, "eu.corp.example", 0},
      {"own link up", "corp.test", {}, -1, true, 1, 0, "", 0},
      {"traffic blocked", "corp.test", {"corp.test"}, 0, false, 0, 0, "", 0},
      {"invalid patterns dropped", "corp..test,,corp.test", {}, 2, false, 2, 2, "corp.test", 1},
  };
  // The rows are captured by reference, and false makes RunCases write its own links folder, the
  // only way here to present q9a as PPP or down.
  EXPECT_EQ(q9test::InNetworkNamespace([&] { return RunCases(cases, false); }, true, 120), 0);
}

// The same match as the first row above, but with no SysClassNetFolder in the settings, so the
// link's type and state come from the real /sys.
TEST_F(LocationInNamespace, TheLinksOwnStateDecidesWithoutAFolderSetting) {
  const std::vector<Case> cases = {
      {"up link", "*.corp.example", {"EU.Corp.Example"}, -1, false, 2, 1, "EU.Corp.Example", 0},
  };
  // true mounts a fresh sysfs in place of the written folder and leaves out the probe run at the
  // end.
  EXPECT_EQ(q9test::InNetworkNamespace([&] { return RunCases(cases, true); }, true, 60), 0);
}

}  // namespace
