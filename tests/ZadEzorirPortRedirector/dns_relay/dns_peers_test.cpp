// The codec against real peers on loopback: the queries dig sends, dnsmasq's
// answers written back and read again by dnspython, and the reverse-lookup
// names dig makes for addresses.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "DNSMessage.h"
#include "StaticHostEntry.h"
#include "dns_test_util.h"
#include "probe_run.h"
#include "proxy_peers.h"

namespace {

using dnstest::Bytes;
using dnstest::ToHex;
using dnstest::UdpResponder;

// Runs dig against a loopback port and returns its output, with the error stream merged in. One
// try means one datagram at most for a UDP query, which the exact count in ReadsAsOneQuestion
// relies on. The exit status is ignored; callers judge by the text or by what the responder
// received.
std::string Dig(int port, const std::vector<std::string>& args) {
  std::string cmd = "dig @127.0.0.1 -p " + std::to_string(port) + " +tries=1 +time=5";
  for (const auto& a : args) cmd += " " + q9test::ShellQuote(a);
  std::string out;
  q9test::RunCommand(cmd + " 2>&1", &out);
  return out;
}

// --- dig's queries ---------------------------------------------------------------

struct DigCase {
  std::vector<std::string> args;
  std::u16string name;
  std::uint16_t type;
  // Whether dig attaches its EDNS record, which it does unless +noedns is given. It arrives as the
  // one additional record.
  bool edns;
};

void PrintTo(const DigCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a << " ";
}

class DnsDigQuery : public ::testing::TestWithParam<DigCase> {};

TEST_P(DnsDigQuery, ReadsAsOneQuestion) {
  UdpResponder responder;
  std::string out = Dig(responder.port(), GetParam().args);
  std::vector<Bytes> got = responder.received();
  // dig's own output is attached, since an error in its arguments would otherwise show only as a
  // missing datagram.
  ASSERT_EQ(got.size(), 1u) << out;
  DNSMessage m;
  CaptureLog log(1);
  // The return value must equal the datagram's size: a shorter count would mean bytes left unread
  // behind the last record.
  ASSERT_EQ(m.read(got[0].data(), static_cast<int>(got[0].size())), static_cast<int>(got[0].size())) << ToHex(got[0]);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(m.isQuery());
  EXPECT_TRUE(m.isStandardQuery());
  ASSERT_EQ(m.qdCount, 1);
  const DNS_RR* q = m.records(kDnsQuestions);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->next, nullptr);
  EXPECT_EQ(std::u16string(q->name), GetParam().name);
  EXPECT_EQ(q->type, GetParam().type);
  EXPECT_EQ(q->rrClass, 1);
  EXPECT_EQ(m.anCount + m.nsCount, 0);
  ASSERT_EQ(m.arCount, GetParam().edns ? 1 : 0);
  if (GetParam().edns) {
    EXPECT_EQ(m.records(kDnsAdditional)->type, 41);  // the OPT pseudo-record
    EXPECT_EQ(std::u16string(m.records(kDnsAdditional)->name), u"");
  }
}

// Names must keep their case and raw bytes: dig reads \233 as the decimal value of one byte, 0xE9,
// which decodes to the single unit U+00E9. With -x dig builds the name itself, reversing the
// octets of an IPv4 address or writing the 32 hex digits of an IPv6 address backwards, and asks
// for type 12, PTR.
INSTANTIATE_TEST_SUITE_P(
    Dig, DnsDigQuery,
    ::testing::Values(DigCase{{"example.com", "A"}, u"example.com", 1, true},
                      DigCase{{"www.corp.example", "AAAA"}, u"www.corp.example", 28, true},
                      DigCase{{"Mixed.Case.Example", "TXT", "+noedns"}, u"Mixed.Case.Example", 16, false},
                      DigCase{{"corp.example", "MX", "+noedns"}, u"corp.example", 15, false},
                      DigCase{{"\\233xample.test", "A"}, u"\u00e9xample.test", 1, true},  // a byte above 0x7F
                      DigCase{{"-x", "192.0.2.1"}, u"1.2.0.192.in-addr.arpa", 12, true},
                      DigCase{{"-x", "2001:db8::1"},
                              u"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa", 12, true}));

// --- reverse-lookup names as dig makes them ----------------------------------------

// The question dig prints for "dig -x ADDR", without its trailing dot.
std::u16string DigReverseName(int port, const std::string& address) {
  std::string out = Dig(port, {"-x", address, "+noall", "+question"});
  std::size_t start = out.find(';');
  // Adding 4 to the position of ".arpa" lands on its last letter, so the dot in front of "arpa" is
  // skipped and the trailing one found. In ";1.2.0.192.in-addr.arpa." that is 18 + 4 = 22, the end
  // is 23, and the 22 characters from 1 are the name.
  std::size_t end = out.find_first_of(". \t\n", out.find(".arpa", start) + 4);
  if (start == std::string::npos || end == std::string::npos) return u"";
  return dnstest::Wide(out.substr(start + 1, end - start - 1));
}

TEST(DnsReverseNames, DigNamesFindTheirEntries) {
  UdpResponder responder;
  // Each address is in its shortest lower-case form, including one mapped IPv4 address, because
  // the text rebuilt from the reverse name is compared with it character by character.
  const std::vector<std::string> addresses = {"192.168.2.10", "10.0.0.1",   "2001:db8::1",
                                              "fe80::1:2",    "::1",        "::ffff:192.0.2.1",
                                              "2001:db8:0:1:2:3:4:5"};
  StaticHostEntry::Table table;
  for (const auto& a : addresses) {
    std::u16string host = dnstest::Wide("host-" + a);
    ASSERT_EQ(StaticHostEntry::AddEntry(table, nullptr, host.c_str(), dnstest::Wide(a).c_str(), 600, 50, 1), 0u);
  }
  ASSERT_EQ(StaticHostEntry::AddEntry(table, nullptr, u"upper", u"2001:DB8::2", 600, 50, 1), 0u);
  // Walks the address list and not the table, as each successful lookup reorders the table.
  for (const auto& a : addresses) {
    std::u16string name = DigReverseName(responder.port(), a);
    ASSERT_FALSE(name.empty()) << a;
    EXPECT_EQ(dnstest::Narrow(StaticHostEntry::ReverseNameToAddress(name.c_str())), a);
    StaticHostEntry* found = StaticHostEntry::FindByReverseName(table, name.c_str());
    ASSERT_NE(found, nullptr) << a;
    EXPECT_EQ(dnstest::Narrow(found->address), a);
    EXPECT_EQ(found->nextEntry(), nullptr);  // moved to the end of the table
  }
  // An entry written with upper-case digits is not in the system's text form.
  std::u16string upper = DigReverseName(responder.port(), "2001:db8::2");
  EXPECT_EQ(StaticHostEntry::FindByReverseName(table, upper.c_str()), nullptr);
}

// --- dnsmasq's answers -------------------------------------------------------------

class Dnsmasq {
 public:
  // Starts a server that answers from its own data alone: no resolver file, no system hosts, and
  // names under "test" never forwarded, so an unknown one gets NXDOMAIN. The stream is a temporary
  // that closes at the end of its statement, so the hosts file is complete before the process
  // starts.
  Dnsmasq() {
    std::ofstream(dir_ / "hosts") << "10.0.0.1 multi.test\n10.0.0.2 multi.test\n10.0.0.3 multi.test\n"
                                     "fd00::1 multi.test\nfd00::2 multi.test\n10.0.0.9 target.test\n"
                                  << Big();
    port_ = q9peers::FreeLoopbackPort();
    // The server is told to run as the current user and group; started by root, dnsmasq would
    // otherwise change to a default account of its own.
    const passwd* pw = getpwuid(getuid());
    const group* gr = getgrgid(getgid());
    process_.start({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=" + std::to_string(port_),
                    "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts",
                    "--addn-hosts=" + dir_ / "hosts", "--pid-file=", "--local=/test/",
                    "--cname=a.test,b.test", "--cname=b.test,target.test", "--mx-host=multi.test,target.test,5",
                    "--auth-zone=zone.test", "--auth-server=ns.zone.test",
                    std::string("--user=") + (pw ? pw->pw_name : "root"),
                    std::string("--group=") + (gr ? gr->gr_name : "root")},
                   dir_ / "dnsmasq.log");
    // Queries sent before the port is open would be lost, so construction ends only once the
    // server can be reached, or throws with its log as the explanation.
    if (!q9peers::WaitForPort(port_, 15000))
      throw std::runtime_error("dnsmasq did not start: " + q9peers::ReadFile(dir_ / "dnsmasq.log"));
  }
  int port() const { return port_; }

  // Sends a query (recursion desired) for the name and type and returns the answer's bytes.
  Bytes Ask(const std::u16string& name, std::uint16_t type) {
    // The query comes from the codec under test, so a fault in writing questions would also show
    // up here. It carries no EDNS record, which holds the UDP answer to 512 bytes.
    DNSMessage query;
    query.id = static_cast<std::uint16_t>(0x4000 + type);
    query.flags = kDnsFlagRD;
    DNS_RR q;
    // The extra unit copies the terminator, which the encoder needs to find the end of the name.
    std::memcpy(q.name, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    q.type = type;
    q.rrClass = 1;
    query.allocateQuery(q);
    std::uint8_t out[512];
    int n = query.write(out, sizeof out);
    if (n < 0) return {};
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Bytes answer;
    if (sendto(fd, out, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == n) {
      // A bounded wait, so a lost answer gives an empty result, which the test reports, instead of
      // blocking for good.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) == 1) {
        std::uint8_t buf[65536];
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got > 0) answer.assign(buf, buf + got);
      }
    }
    close(fd);
    return answer;
  }

 private:
  // Forty address records take at least 40 * 16 = 640 bytes, more than the 512 a UDP answer
  // without EDNS may hold, so the answer is truncated.
  static std::string Big() {
    std::string s;
    for (int i = 1; i <= 40; ++i) s += "10.1.0." + std::to_string(i) + " big.test\n";
    return s;
  }

  // Declared before process_ and so destroyed after it: the directory with the hosts file and log
  // outlasts the process object that uses them.
  q9test::TempDir dir_;
  int port_ = 0;
  q9peers::ChildProcess process_;
};

struct AnswerCase {
  const char* what;
  std::u16string name;
  std::uint16_t type;
  int answers;  // records in the answer section; -1: some
  std::uint16_t rcode;
  bool truncated;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.what; }

class DnsmasqAnswer : public ::testing::TestWithParam<AnswerCase> {
 protected:
  // One server for the whole table.
  static void SetUpTestSuite() { server_ = std::make_unique<Dnsmasq>(); }
  // Releases the server when the suite ends instead of leaving it to the destruction of static
  // objects at exit.
  static void TearDownTestSuite() { server_.reset(); }
  static std::unique_ptr<Dnsmasq> server_;
};
std::unique_ptr<Dnsmasq> DnsmasqAnswer::server_;

// Takes a real answer through read and write, checks the record data that the writer treats
// specially, then hands both the received and the written bytes to a dnspython script for an
// independent comparison.
TEST_P(DnsmasqAnswer, WrittenBackReadsTheSameInDnspython) {
  const AnswerCase& c = GetParam();
  Bytes answer = server_->Ask(c.name, c.type);
  ASSERT_FALSE(answer.empty()) << c.what;
  DNSMessage m;
  CaptureLog log(1);
  ASSERT_EQ(m.read(answer.data(), static_cast<int>(answer.size())), static_cast<int>(answer.size()))
      << c.what << " " << ToHex(answer);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(m.isQuery());
  EXPECT_EQ(m.flags & kDnsRcodeMask, c.rcode) << c.what;
  EXPECT_EQ((m.flags & kDnsFlagTC) != 0, c.truncated) << c.what;
  if (c.answers >= 0) {
    EXPECT_EQ(m.anCount, c.answers) << c.what;
  } else {
    // How many records fit before truncation is the server's affair, so only a lower bound is
    // checked.
    EXPECT_GT(m.anCount, 3) << c.what;
  }

  std::uint8_t out[65536];
  int n = m.write(out, sizeof out);
  ASSERT_GT(n, 0) << c.what;
  std::string written = ToHex(out, n);
  for (const DNS_RR* rr = m.records(kDnsAnswers); rr; rr = rr->next.get()) {
    if (rr->type == kDnsTypeCNAME) {
      // Written as its length and the whole name, no pointer.
      std::uint8_t target[256];
      int size = dns_encode_name(rr->target, target, sizeof target);
      // Rules out a refused name (-1) and the bare root (1), either of which would make the search
      // below meaningless.
      ASSERT_GT(size, 1);
      // The high byte can be zero because an encoded name is at most 255 bytes long.
      std::uint8_t length[2] = {0, static_cast<std::uint8_t>(size)};
      EXPECT_NE(written.find(ToHex(length, 2) + ToHex(target, size)), std::string::npos) << c.what;
    } else if (rr->type == 15) {
      // The MX RDATA goes out as it came, its pointer included.
      std::string data = ToHex(rr->rdData.get(), rr->rdLength);
      EXPECT_NE(ToHex(answer).find(data), std::string::npos);
      EXPECT_NE(written.find(data), std::string::npos) << c.what;
    }
  }
  // Falls back to the current directory when the variable is unset, so the test then has to be run
  // from the source root.
  std::string script = q9test::ShellQuote(std::string(std::getenv("Q9_SOURCE_DIR") ? std::getenv("Q9_SOURCE_DIR") : ".") +
                                          "/tests/ZadEzorirPortRedirector/dns_relay/dns_sections.py");
  std::string report;
  int rc = q9test::RunCommand("/usr/bin/python3 " + script + " " + ToHex(answer) + " " + written + " 2>&1", &report);
  EXPECT_EQ(rc, 0) << c.what << "\n" << report;
  // Besides the exit status, the script must print "ok" on a line of its own after some other
  // output; a run that ended early without a verdict fails.
  EXPECT_NE(report.find("\nok\n"), std::string::npos) << report;
}

// The chain counts three answers: a.test to b.test, b.test to target.test, and the address of
// target.test. NXDOMAIN is rcode 3 with no answers.
INSTANTIATE_TEST_SUITE_P(
    Dnsmasq, DnsmasqAnswer,
    ::testing::Values(AnswerCase{"several A", u"multi.test", 1, 3, 0, false},
                      AnswerCase{"several AAAA", u"multi.test", 28, 2, 0, false},
                      AnswerCase{"a CNAME chain", u"a.test", 1, 3, 0, false},
                      AnswerCase{"MX with its address", u"multi.test", 15, 1, 0, false},
                      AnswerCase{"SOA", u"zone.test", 6, 1, 0, false},
                      AnswerCase{"NXDOMAIN", u"nx.test", 1, 0, 3, false},
                      AnswerCase{"truncated", u"big.test", 1, -1, 0, true}));

}  // namespace
