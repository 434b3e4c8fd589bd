#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "capture_log.h"
#include "u_dnscache.h"

namespace {


// A resolver with a fixed table and a clock the test moves.
struct FakeSystem {
  std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> table;
  std::int64_t now = 1000000;
  int lookups = 0;
  UDNSCacheEx::SystemHooks hooks() {
    return {[this](const char* host, std::vector<CString>& v4, std::vector<CString>& v6, CString& error) {
              ++lookups;
              auto it = table.find(host);
              if (it == table.end()) {
                error = "No such host is known.";
                return 11001;
              }
              for (auto& a : it->second.first) v4.emplace_back(a.c_str());
              for (auto& a : it->second.second) v6.emplace_back(a.c_str());
              return 0;
            },
            [this] { return now; }};
  }
};

TEST(UDNSCacheEx, WalksIPv4ThenIPv6Addresses) {
  FakeSystem sys;
  sys.table["gw.test"] = {{"10.0.0.1", "10.0.0.2"}, {"fd00::1"}};
  UDNSCacheEx cache(sys.hooks());
  const char* expected[] = {"10.0.0.1", "10.0.0.2", "fd00::1"};
  CString out;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cache.ResolveHostName("gw.test", i, &out), 0);
    EXPECT_EQ(out, expected[i]);
  }
  EXPECT_EQ(cache.ResolveHostName("GW.TEST", 3, &out), 5);  // names compared without case
  EXPECT_EQ(out, "GW.TEST");                                 // the output keeps the host
  EXPECT_EQ(cache.ResolveHostName("gw.test", -1, &out), 5);
  EXPECT_EQ(sys.lookups, 1);
}

TEST(UDNSCacheEx, LiteralsEmptyInvalidAndMissingOutput) {
  CaptureLog log;
  FakeSystem sys;
  UDNSCacheEx cache(sys.hooks());
  struct Case {
    const char* host;
    int index;
    int answer;
  };
  const Case cases[] = {
      {"192.168.1.5", 0, 0}, {"192.168.1.5", 1, 5}, {"[fe80::1]", 0, 0}, {"::1", 1, 5},
      {"", 0, 0},            {"", 1, 5},            {"-bad", 0, 5},      {"a:b:c", 0, 5},
      {"bad<host>", 0, 5},
  };
  for (const Case& c : cases) {
    CString out("x");
    EXPECT_EQ(cache.ResolveHostName(c.host, c.index, &out), c.answer) << c.host << " " << c.index;
    EXPECT_EQ(out, c.host);
  }
  EXPECT_EQ(sys.lookups, 0);
  EXPECT_TRUE(log.Contains("invalid hostname, -bad"));
  EXPECT_TRUE(log.Contains("empty input. Do not resolve"));
  EXPECT_EQ(cache.ResolveHostName("gw.test", 0, nullptr), 5);
  EXPECT_TRUE(log.Contains("Invalid IP Address parameter"));
}

TEST(UDNSCacheEx, PreferredAddressAnswersAloneUntilRemoved) {
  CaptureLog log;
  FakeSystem sys;
  sys.table["gw.test"] = {{"10.0.0.1", "10.0.0.2"}, {}};
  UDNSCacheEx cache(sys.hooks());
  cache.setPreferredTunnelIP("gw.test", "10.0.0.2");
  CString out;
  EXPECT_EQ(cache.ResolveHostName("gw.test", 0, &out), 0);
  EXPECT_EQ(out, "10.0.0.2");
  EXPECT_EQ(cache.ResolveHostName("gw.test", 1, &out), 5);
  EXPECT_TRUE(log.Contains("no more entries in preferred table for this host"));
  EXPECT_EQ(cache.getPreferredTunnelIP("gw.test", &out), 0);
  EXPECT_EQ(out, "10.0.0.2");
  cache.setPreferredTunnelIP("gw.test", nullptr);
  EXPECT_EQ(cache.getPreferredTunnelIP("gw.test", &out), 0);
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_EQ(cache.ResolveHostName("gw.test", 1, &out), 0);
  EXPECT_EQ(out, "10.0.0.2");
  EXPECT_EQ(cache.setPreferredTunnelIP(nullptr, "1.2.3.4"), 0);
}

TEST(UDNSCacheEx, EntriesLiveExactly1800Seconds) {
  FakeSystem sys;
  sys.table["gw.test"] = {{"10.0.0.1"}, {}};
  UDNSCacheEx cache(sys.hooks());
  CString out;
  cache.ResolveHostName("gw.test", 0, &out);
  sys.now += 1800;
  sys.table["gw.test"] = {{"10.0.0.9"}, {}};
  cache.ResolveHostName("gw.test", 0, &out);
  EXPECT_EQ(out, "10.0.0.1");  // exactly 1800 s: still used
  EXPECT_EQ(sys.lookups, 1);
  sys.now += 1;
  cache.ResolveHostName("gw.test", 0, &out);
  EXPECT_EQ(out, "10.0.0.9");  // older: resolved again
  EXPECT_EQ(sys.lookups, 2);
}

TEST(UDNSCacheEx, FailedResolutionStoresNothingAndClearEmptiesBoth) {
  CaptureLog log;
  FakeSystem sys;
  UDNSCacheEx cache(sys.hooks());
  CString out;
  EXPECT_EQ(cache.ResolveHostName("nowhere.test", 0, &out), 5);
  EXPECT_EQ(out, "nowhere.test");
  EXPECT_TRUE(log.Contains("Unable to resolve, nowhere.test, No such host is known."));
  EXPECT_EQ(cache.ResolveHostName("nowhere.test", 0, &out), 5);
  EXPECT_EQ(sys.lookups, 2);  // a failure is not cached

  sys.table["gw.test"] = {{"10.0.0.1"}, {}};
  cache.ResolveHostName("gw.test", 0, &out);
  cache.setPreferredTunnelIP("gw.test", "10.0.0.7");
  cache.clear();
  cache.getPreferredTunnelIP("gw.test", &out);
  EXPECT_TRUE(out.IsEmpty());
  cache.ResolveHostName("gw.test", 0, &out);
  EXPECT_EQ(sys.lookups, 4);
}

TEST(UDNSCacheEx, SystemResolverReadsLocalhost) {
  UDNSCacheEx cache;
  CString out;
  ASSERT_EQ(cache.ResolveHostName("localhost", 0, &out), 0);
  EXPECT_TRUE(out == "127.0.0.1" || out == "::1") << out.GetString();
}

}  // namespace
