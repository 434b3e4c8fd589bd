// The tunnel features' pieces without a network: owners of the access
// pattern, the excluded names and dynamic mapping; the tunnel server's reply;
// the names a command may carry; the excluded addresses' cache.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <stdlib.h>

#include <cstring>

#include "DNSRelayProxy.h"
#include "ExcludedNames.h"
#include "TunnelServer.h"
#include "temp_dir.h"

namespace {

// Points the registry at an empty directory of the test's own. It is declared before the proxy, so
// the variable is set before the proxy is constructed and the directory outlives it.
class Settings {
 public:
  Settings() { ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1); }

 private:
  q9test::TempDir dir_;
};

FLT_MAPPING_RULE Rule(std::uint16_t family) {
  FLT_MAPPING_RULE rule{};
  rule.family = family;
  rule.serverPort = htons(8080);
  rule.serverAddress[0] = 127;
  rule.serverAddress[3] = 5;
  return rule;
}

// Each owned setting: a second client's set gets 183 and its remove 2, the
// owner's own remove succeeds and frees it for the other.
TEST(RelayTunnel, SettingsBelongToTheirClient) {
  Settings settings;  // no driver here: the refreshes fail, the owners are kept all the same
  DNSRelayProxy proxy;
  // The clients are told apart by the addresses of these two variables; their values play no part.
  int a = 0, b = 0;
  EXPECT_NE(proxy.SetVPNDNSAccessPattern(&a, u"127.0.0.3", u"*.corp.test"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(proxy.SetVPNDNSAccessPattern(&b, u"127.0.0.4", u"*"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(proxy.RemoveVPNDNSAccessPattern(&b, 0), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(proxy.SetVPNDNSAccessPattern(&a, u"127.0.0.3", u"intra"), ERROR_ALREADY_EXISTS);  // the owner replaces
  EXPECT_EQ(proxy.RemoveVPNDNSAccessPattern(&a, 0), 0u);
  EXPECT_NE(proxy.SetVPNDNSAccessPattern(&b, u"127.0.0.4", u"*"), ERROR_ALREADY_EXISTS);

  EXPECT_NE(proxy.SetExcludedDomainNames(&a, u"mail.corp.test"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(proxy.SetExcludedDomainNames(&b, u"x"), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(proxy.RemoveExcludedDomainNames(&b, 0), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(proxy.RemoveExcludedDomainNames(&a, 0), 0u);

  // The result here is the new state, 1 for on and 0 for off, except that a second client gets
  // ERROR_ALREADY_EXISTS. A 0 therefore does not mean that mapping was enabled.
  EXPECT_EQ(proxy.EnableDynamicMapping(&a, Rule(kRuleFamilyIPv4)), 1u);
  EXPECT_EQ(proxy.EnableDynamicMapping(&b, Rule(kRuleFamilyIPv6)), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(proxy.DisableDynamicMapping(&b, 0), ERROR_FILE_NOT_FOUND);  // a tear-down of b leaves a's
  EXPECT_TRUE(proxy.DynamicMapping());
  EXPECT_EQ(proxy.EnableDynamicMapping(&a, Rule(0)), 0u);  // another family turns it off
  EXPECT_FALSE(proxy.DynamicMapping());
  // Turning the mapping off through family 0 also gave up a's ownership, so b can take it without
  // a DisableDynamicMapping from a.
  EXPECT_EQ(proxy.EnableDynamicMapping(&b, Rule(kRuleFamilyIPv6)), 1u);
  EXPECT_EQ(proxy.DisableDynamicMapping(&b, 0), 0u);
  EXPECT_FALSE(proxy.DynamicMapping());
}

// The address is the expected text after the call. "unchanged" is what the test puts there
// beforehand, so it stands for an output that was not touched.
struct ReplyCase {
  const char* name;
  std::string reply;
  bool result;
  const char16_t* address;
};

class TunnelReplies : public ::testing::TestWithParam<ReplyCase> {};

// The preset text separates two outcomes that would otherwise look alike: a refused reply leaves
// the output alone, while an accepted one without an ip empties it.
TEST_P(TunnelReplies, AreRead) {
  const ReplyCase& c = GetParam();
  CStringW address(u"unchanged");
  EXPECT_EQ(CDNSReqest::ExtractResult(c.reply.data(), static_cast<int>(c.reply.size()), &address), c.result);
  EXPECT_EQ(std::u16string(address.GetString()), c.address);
}

INSTANTIATE_TEST_SUITE_P(
    RelayTunnel, TunnelReplies,
    ::testing::Values(ReplyCase{"Resolved", "result=0&ip=10.1.2.3", true, u"10.1.2.3"},
                      ReplyCase{"OnlyIpWithBlanks", " ip = 10.1.2.3 ", true, u"10.1.2.3"},
                      ReplyCase{"NameCase", "RESULT=0&IP=10.1.2.3", true, u"10.1.2.3"},
                      ReplyCase{"Refused", "result=1&ip=10.1.2.3", false, u"unchanged"},
                      ReplyCase{"NoIp", "result=0", true, u""},
                      ReplyCase{"ResultNotANumber", "result=x&ip=10.1.2.3", true, u"10.1.2.3"},
                      ReplyCase{"Empty", "", true, u""},
                      ReplyCase{"ZeroEndsIt", std::string("ip=10.1.2.3\0&result=1", 21), true, u"10.1.2.3"},
                      ReplyCase{"Longest", "ip=10.1.2.3&x=" + std::string(1999 - 14, 'y'), true, u"10.1.2.3"},
                      ReplyCase{"TooBig", "ip=10.1.2.3&x=" + std::string(2000 - 14, 'y'), false, u"unchanged"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayTunnel, OnlyPlainNamesGoIntoACommand) {
  // The name is put into a line such as cmd=resolve&host=printer01 ended by CR LF. An &, = or line
  // break in it could add a field or end the command early, so a name with one is refused whole,
  // not escaped.
  for (const char16_t* name : {u"printer01", u"a-b_c.corp.test", u"X9"}) EXPECT_TRUE(IsTunnelServerName(name));
  for (const char16_t* name : {u"", u"a&b", u"a=b", u"a\rb", u"a\nb", u"a b", u"caf\u00e9", u"a%26"})
    EXPECT_FALSE(IsTunnelServerName(name));
}

// --- the excluded addresses' cache ------------------------------------------------

std::uint64_t g_now = 1000000;
// The clock counts seconds and is shared by both cache tests. It only moves forward, and the tests
// rely on differences, not on its value.
std::uint64_t Now() { return g_now; }

// Builds the chain in the order given: first owns the head and each record owns the next. The raw
// pointer is taken before the move, because rr is empty afterwards. The data is a 4-byte IPv4
// address whatever the type, and an empty list gives null.
std::unique_ptr<DNS_RR> Answers(std::initializer_list<std::pair<const char*, std::uint32_t>> addresses,
                                std::uint16_t type = 1) {
  std::unique_ptr<DNS_RR> first;
  DNS_RR* last = nullptr;
  for (const auto& [text, ttl] : addresses) {
    auto rr = std::make_unique<DNS_RR>();
    rr->type = type;
    rr->rrClass = 1;
    rr->ttl = ttl;
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    rr->setDataBytes(&a, 4);
    DNS_RR* raw = rr.get();
    if (last)
      last->next = std::move(rr);
    else
      first = std::move(rr);
    last = raw;
  }
  return first;
}

TEST(RelayTunnel, ExcludedAddressesStayForTheLeastLifetime) {
  ExcludedNameAddressCache cache;
  cache.SetClock(Now);
  auto first = Answers({{"127.0.2.1", 60}, {"127.0.2.2", 60}});
  // Each address is followed by a blank, the last one too, and earlier addresses come before newer
  // ones.
  EXPECT_EQ(std::u16string(cache.GetAddressText(u"mail.corp.test", first.get()).GetString()),
            u"127.0.2.1 127.0.2.2 ");
  g_now += 10;
  auto second = Answers({{"127.0.2.3", 60}});
  EXPECT_EQ(std::u16string(cache.GetAddressText(u"mail.corp.test", second.get()).GetString()),
            u"127.0.2.1 127.0.2.2 127.0.2.3 ");
  // 300 s after the first answer its addresses have expired; a record's own
  // longer time to live counts.
  g_now += 291;
  auto third = Answers({{"127.0.2.4", 1000}});
  EXPECT_EQ(std::u16string(cache.GetAddressText(u"mail.corp.test", third.get()).GetString()),
            u"127.0.2.3 127.0.2.4 ");
  g_now += 600;
  auto fourth = Answers({{"127.0.2.5", 0}});
  EXPECT_EQ(std::u16string(cache.GetAddressText(u"mail.corp.test", fourth.get()).GetString()),
            u"127.0.2.4 127.0.2.5 ");
  // No IPv4 record, no text; no answers, no text.
  auto v6 = Answers({{"127.0.2.6", 60}}, 28);
  EXPECT_EQ(std::u16string(cache.GetAddressText(u"other.corp.test", v6.get()).GetString()), u"");
  EXPECT_EQ(std::u16string(cache.GetAddressText(u"other.corp.test", nullptr).GetString()), u"");
  // The 30 does not outlast Clear: the minimum reads 300 afterwards, and no names are left.
  cache.SetMinimumLifetime(30);
  cache.Clear();
  EXPECT_EQ(cache.MinimumLifetime(), 300u);
  EXPECT_EQ(cache.Names(), 0u);
}

TEST(RelayTunnel, ExcludedAddressCacheHoldsABoundedNumberOfNames) {
  ExcludedNameAddressCache cache;
  cache.SetClock(Now);
  auto answers = Answers({{"127.0.2.1", 60}});
  // The clock moves only 100 s over the whole loop, less than the 300 s minimum, so expiry cannot
  // keep the count down and names have to be evicted. A thousand names at a time share one clock
  // value, so ties in age must not stop that.
  for (int i = 0; i < 100000; ++i) {
    std::string name = "host" + std::to_string(i) + ".corp.test";
    std::u16string wide(name.begin(), name.end());
    ASSERT_FALSE(cache.GetAddressText(wide.c_str(), answers.get()).IsEmpty());
    // Checked after every insertion, so the cache may not exceed its limit even between clean-ups.
    ASSERT_LE(cache.Names(), kMaxExcludedNames);
    if (i % 1000 == 0) ++g_now;
  }
  // The newest names are the ones kept.
  EXPECT_EQ(std::u16string(cache.GetAddressText(u"host99999.corp.test", answers.get()).GetString()), u"127.0.2.1 ");
}

}  // namespace
