/*
 * Checks the helpers that turn socket addresses into text, compare them and parse them from lists.
 * Small builders make each address from a literal, and the results are narrowed to plain strings
 * for comparison. A log capture runs beside most checks, because the helpers differ in whether
 * they fail silently or with a warning. Its line counts build up within a test, so the silent
 * cases have to come before those that log.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SockAddrHelpers.h"
#include "dns_test_util.h"

namespace {

using dnstest::Narrow;

// The port is given in host order. The storage starts zeroed, and the text must be a valid
// literal, as the result of inet_pton isn't looked at.
sockaddr_storage V4(const char* text, int port) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, text, &a->sin_addr);
  return s;
}

// The scope is a parameter of its own because inet_pton takes no "%2" suffix.
sockaddr_storage V6(const char* text, int port, std::uint32_t scope = 0) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&s);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(static_cast<std::uint16_t>(port));
  a->sin6_scope_id = scope;
  inet_pton(AF_INET6, text, &a->sin6_addr);
  return s;
}

// The pointer leads into the argument. Given a temporary, it holds only to the end of the full
// expression, so use it within the same call and don't store it.
const sockaddr* P(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

// Port 0 means no port: the text then has neither the colon nor, for IPv6, the brackets. Each row
// goes through both overloads, which must agree.
TEST(DnsSockAddr, TextOfAddresses) {
  struct {
    sockaddr_storage address;
    const char* text;
  } cases[] = {{V4("10.0.0.1", 53), "10.0.0.1:53"},
               {V4("10.0.0.1", 0), "10.0.0.1"},
               {V6("::1", 53), "[::1]:53"},
               {V6("2001:db8::1", 0), "2001:db8::1"},
               {V6("fe80::1", 5353, 2), "[fe80::1%2]:5353"},
               {V6("::ffff:192.0.2.1", 0), "::ffff:192.0.2.1"}};
  CaptureLog log;
  for (const auto& c : cases) {
    EXPECT_EQ(Narrow(DnsAddressToString(c.address)), c.text);
    EXPECT_EQ(Narrow(DnsAddressToString(P(c.address), SockAddrLength(P(c.address)))), c.text);
  }
  // These are the sizes of sockaddr_in and sockaddr_in6, not of the larger storage that holds
  // them.
  EXPECT_EQ(SockAddrLength(P(cases[0].address)), 16);
  EXPECT_EQ(SockAddrLength(P(cases[2].address)), 28);
  EXPECT_TRUE(log.lines.empty());

  // Both failures give empty text and one warning each, told apart by code: 10047 for a family
  // that is not IP, 10014 for an IPv6 address said to be 16 bytes long when it needs 28.
  sockaddr_storage none{};
  none.ss_family = AF_UNIX;
  EXPECT_EQ(Narrow(DnsAddressToString(none)), "");
  EXPECT_EQ(Narrow(DnsAddressToString(P(cases[2].address), 16)), "");  // shorter than its family needs
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find("DnsAddressToString, Failed to convert address to string (error: 10047 (0x273f) "),
            std::string::npos)
      << log.lines[0];
  EXPECT_NE(log.lines[1].find("(error: 10014 (0x271e) "), std::string::npos) << log.lines[1];
}

TEST(DnsSockAddr, RelayRecordShorthands) {
  // A record as the relay engine keeps them: addresses with their lengths.
  struct Record {
    // The helpers accept this local type, so they depend on the field names and not on one record
    // class. Renaming a field here breaks the build.
    sockaddr_storage LocalAddress;
    int LocalAddressLength;
    sockaddr_storage ServerAddress;
    int ServerAddressLength;
    sockaddr_storage ClientAddress;
    int ClientAddressLength;
  } r{V4("127.77.77.77", 7777), 16, V6("fd00::53", 53), 28, V4("10.0.0.9", 40000), 16};
  // The flag picks the side: true gives the server, false the local or the client address.
  EXPECT_EQ(Narrow(LocalOrServerAddressToString(r, false).GetString()), "127.77.77.77:7777");
  EXPECT_EQ(Narrow(LocalOrServerAddressToString(r, true).GetString()), "[fd00::53]:53");
  EXPECT_EQ(Narrow(ClientOrServerAddressToString(r, false).GetString()), "10.0.0.9:40000");
  EXPECT_EQ(Narrow(ClientOrServerAddressToString(r, true).GetString()), "[fd00::53]:53");
  // A length shorter than the family's is refused with the warning, as for a bare address.
  r.ClientAddressLength = 8;
  EXPECT_TRUE(ClientOrServerAddressToString(r, false).IsEmpty());
}

// SIN_ADDR_EQUAL compares address and scope but not the port; SockAddrEqual wants the port equal
// as well. Two zeroed addresses, with no family set, are equal to the first and unequal to the
// second.
TEST(DnsSockAddr, Comparisons) {
  CaptureLog log;
  EXPECT_TRUE(SIN_ADDR_EQUAL(P(V4("10.0.0.1", 53)), P(V4("10.0.0.1", 54))));
  EXPECT_FALSE(SockAddrEqual(P(V4("10.0.0.1", 53)), P(V4("10.0.0.1", 54))));
  EXPECT_TRUE(SockAddrEqual(P(V4("10.0.0.1", 53)), P(V4("10.0.0.1", 53))));
  EXPECT_TRUE(SockAddrEqual(P(V6("fe80::1", 53, 3)), P(V6("fe80::1", 53, 3))));
  EXPECT_FALSE(SIN_ADDR_EQUAL(P(V6("fe80::1", 53, 3)), P(V6("fe80::1", 53, 4))));  // scopes differ
  EXPECT_FALSE(SIN_ADDR_EQUAL(P(V6("fe80::1", 53)), P(V6("fe80::2", 53))));
  sockaddr_storage empty1{}, empty2{};
  EXPECT_TRUE(SIN_ADDR_EQUAL(P(empty1), P(empty2)));
  EXPECT_FALSE(SockAddrEqual(P(empty1), P(empty2)));
  // An IPv4 address and its mapped IPv6 form are not equal. SockAddrEqual says so silently, while
  // SIN_ADDR_EQUAL logs a warning for mixed families, hence the check for an empty log in between.
  EXPECT_FALSE(SockAddrEqual(P(V4("10.0.0.1", 53)), P(V6("::ffff:10.0.0.1", 53))));
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(SIN_ADDR_EQUAL(P(V4("10.0.0.1", 53)), P(V6("::1", 53))));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("SIN_ADDR_EQUAL, Comparing different address families, 2, 10"), std::string::npos)
      << log.lines[0];
}

TEST(DnsSockAddr, ProtocolNames) {
  EXPECT_EQ(Narrow(ProtocolName(6)), "TCP");
  EXPECT_EQ(Narrow(ProtocolName(17)), "UDP");
  EXPECT_EQ(Narrow(ProtocolName(1)), "Other: 1");
}

// Commas, semicolons, blanks and tabs all separate, and runs of them count as one. What doesn't
// parse is skipped without a log line and the rest keeps its order. In the last row only fe80::1%1
// survives: 10.1 is too short, 256 and port 99999 are out of range, and the blank splits "[::1
// ::1]" into two halves with one bracket each.
TEST(DnsSockAddr, AddressLists) {
  struct {
    std::u16string text;
    std::vector<std::string> addresses;
  } cases[] = {
      {u"10.0.0.1, ::1;bogus  192.168.1.1", {"10.0.0.1", "::1", "192.168.1.1"}},
      {u"", {}},
      {u" ,;\t", {}},
      {u"[fd00::53]:5353,10.0.0.2:53", {"[fd00::53]:5353", "10.0.0.2:53"}},
      {u"fe80::1%1 10.1 10.0.0.256 1.2.3.4:99999 [::1 ::1] \u00e9", {"fe80::1%1"}},
  };
  CaptureLog log;
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& a : ParseAddressList(c.text.c_str())) got.push_back(Narrow(DnsAddressToString(a)));
    EXPECT_EQ(got, c.addresses) << Narrow(c.text.c_str());
  }
  auto list = ParseAddressList(u"10.0.0.1 ::1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ss_family, AF_INET);
  EXPECT_EQ(list[1].ss_family, AF_INET6);
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
