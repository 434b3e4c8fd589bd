// q9probe dns read|write|revname: what the codec and the reverse-name reader give, from the command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe_run.h"

namespace {

// One run of the tool. The output is compared whole, so it must hold the logged error lines and
// the last newline too.
struct ProbeCase {
  std::vector<std::string> args;
  std::string output;
};

// Googletest finds this by argument lookup when it prints a parameter. Each argument is cut to 24
// characters, so a long packet doesn't flood the message.
void PrintTo(const ProbeCase& c, std::ostream* os) {
  for (const auto& a : c.args) *os << a.substr(0, 24) << " ";
}

class DnsProbe : public ::testing::TestWithParam<ProbeCase> {};

// The status starts at -1, so a run that never sets it fails. A packet the codec refuses still
// ends with status 0: the refusal shows only as "-1" in the output.
TEST_P(DnsProbe, Prints) {
  int rc = -1;
  std::string out = q9test::RunProbe(GetParam().args, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DnsProbe,
    ::testing::Values(
        // A question, an answer through a pointer, a CNAME, and an OPT record; TC set.
        ProbeCase{{"dns", "read",
                   "abcd8380000100020000000103777777076578616d706c650000010001"
                   "c00c000500010000012c0002c010"
                   "c010000100010000003c00045db8d822"
                   "0000291000000000000000"},
                  "id 0xabcd flags 0x8380\ncounts 1 2 0 1\n"
                  "question www.example type 1 class 1\n"
                  "answer www.example type 5 class 1 ttl 300 target example\n"
                  "answer example type 1 class 1 ttl 60 rdata 5db8d822\n"
                  "additional . type 41 class 4096 ttl 0 rdata \n"
                  "read 70\n"},
        ProbeCase{{"dns", "write",
                   "abcd8380000100020000000103777777076578616d706c650000010001"
                   "c00c000500010000012c0002c010"
                   "c010000100010000003c00045db8d822"
                   "0000291000000000000000"},
                  "abcd8180000100020000000103777777076578616d706c650000010001"
                  "03777777076578616d706c6500000500010000012c0009076578616d706c6500"
                  "076578616d706c6500000100010000003c00045db8d822"
                  "0000291000000000000000\n"},
        ProbeCase{{"dns", "read", "123401000001000000000000c00c00010001"},
                  "dns_decode_name: Bad QNAME offset\nDNSMessage::read: Failed to read RR 0 in set 0\n-1\n"},
        ProbeCase{{"dns", "read", "1234010000010000000000000261e90000010001"},
                  "id 0x1234 flags 0x0100\ncounts 1 0 0 0\nquestion a\\233 type 1 class 1\nread 20\n"},
        ProbeCase{{"dns", "read", "12340100"}, "DNSMessage::read: Bad packet size\n-1\n"},
        ProbeCase{{"dns", "revname", "10.2.168.192.in-addr.arpa"}, "192.168.2.10\n"},
        ProbeCase{{"dns", "revname", "b.a.9.8.7.6.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
                  "2001:db8::567:89ab\n"},
        ProbeCase{{"dns", "revname", "www.example.com"}, "\n"}));

// Text that is no hex fails before any decoding, with status 1, unlike a bad packet. Searching
// backwards from position 0 makes this a prefix test, so the rest of the message is free.
TEST(DnsProbeUsage, RefusesWhatIsNoHex) {
  int rc = -1;
  std::string out = q9test::RunProbe({"dns", "read", "12x4"}, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(out.rfind("failed 87 ", 0), 0u) << out;
}

}  // namespace
