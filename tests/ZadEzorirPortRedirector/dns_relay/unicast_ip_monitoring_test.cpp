// The unicast address table on a described machine (the network layer's
// fixture), notifications delivered by the test; the kernel's notifications
// are covered by the probe test in a namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "IpAddressToString.h"
#include "UnicastIPMonitoring.h"
#include "capture_log.h"
#include "dns_test_util.h"

namespace {

// Runs CUnicastIPMonitoring against a fixture source built from the JSON below, which supplies the
// starting address table. Starting the monitor reads that table; the tests then push changes with
// Deliver and observe them through Table, IsUnicastIPValid, a callback counter and the captured
// log. Notifications are expected to take effect only between a successful start and a stop. An
// address without "dad" counts as preferred (4), while 3 is deprecated and 1 tentative.
constexpr const char* kMachine = R"({"links": [
  {"index": 2, "name": "eth0", "addresses": [{"address": "10.0.0.5"}, {"address": "fd00::5", "dad": 3}]},
  {"index": 5, "name": "wlan0", "addresses": [{"address": "10.0.0.5", "dad": 4}, {"address": "fd00::5", "dad": 4},
                                              {"address": "192.168.1.9", "dad": 1}]}]})";

// Tries IPv4 first, then IPv6. Text that is neither raises no error and leaves the address as the
// row was constructed, so a typo shows up only as a failed expectation later. Validity checks pass
// 0 for index and state, because Sa hands on the address alone.
q9net::UnicastAddress Row(std::uint32_t index, const char* text, std::uint32_t state) {
  q9net::UnicastAddress row;
  row.index = index;
  row.dadState = state;
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    std::memcpy(&row.address, &v4, sizeof v4);
  } else if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    std::memcpy(&row.address, &v6, sizeof v6);
  }
  return row;
}

// The pointer leads into the row. Sa(Row(...)) works inside one call because the temporary lives
// until the full expression ends; a stored pointer would dangle.
const sockaddr* Sa(const q9net::UnicastAddress& row) { return reinterpret_cast<const sockaddr*>(&row.address); }

// A case-sensitive substring search over all lines captured so far, so a match does not show which
// call wrote the line.
bool Logged(const CaptureLog& log, const std::string& text) {
  for (const auto& l : dnstest::ShortLines(log))
    if (l.find(text) != std::string::npos) return true;
  return false;
}

struct Monitor : ::testing::Test {
  void SetUp() override {
    std::string error;
    // The test keeps its own reference to the source it gives the monitor, which lets it deliver
    // rows and make queries fail later.
    source = q9net::FixtureSource::FromJson(kMachine, &error);
    ASSERT_TRUE(source) << error;
    monitor = std::make_unique<CUnicastIPMonitoring>(source);
  }
  // The context must be the address of an int; the tests pass &calls.
  static void Count(void* context) { ++*static_cast<int*>(context); }
  // The state stored for an IPv4 address on an interface; -1 when absent.
  int Stored(std::uint64_t luid, const char* text) {
    // Both iterators below point into this local table, so it has to outlive them.
    auto table = monitor->Table();
    auto it = table.find(luid);
    if (it == table.end()) return -1;
    in_addr a;
    inet_pton(AF_INET, text, &a);
    // The key is the address in network byte order, just as inet_pton leaves it.
    auto f = it->second.ipv4.find(a.s_addr);
    return f == it->second.ipv4.end() ? -1 : static_cast<int>(f->second);
  }

  std::shared_ptr<q9net::FixtureSource> source;
  std::unique_ptr<CUnicastIPMonitoring> monitor;
  int calls = 0;
};

TEST_F(Monitor, StartsOnceAndAnswersForPreferredAddresses) {
  ASSERT_EQ(monitor->StartIPMonitoring(Count, &calls), 0u);
  CaptureLog log;
  // The refused second start must leave the first run working, as the checks below rely on it.
  EXPECT_EQ(monitor->StartIPMonitoring(Count, &calls), 1247u);
  EXPECT_TRUE(Logged(log, "IP monitoring was already intialized."));
  EXPECT_TRUE(monitor->IsRunning());
  // 10.0.0.5 is preferred on eth0; fd00::5 is deprecated on eth0, the first
  // interface in the table, and that decides although wlan0 holds it preferred.
  EXPECT_TRUE(monitor->IsUnicastIPValid(Sa(Row(0, "10.0.0.5", 0))));
  EXPECT_FALSE(monitor->IsUnicastIPValid(Sa(Row(0, "fd00::5", 0))));
  EXPECT_TRUE(Logged(log, "fd00::5,  is not a valid IP address"));
  EXPECT_FALSE(monitor->IsUnicastIPValid(Sa(Row(0, "192.168.1.9", 0))));  // tentative
  EXPECT_FALSE(monitor->IsUnicastIPValid(Sa(Row(0, "10.9.9.9", 0))));
  monitor->StopIPMonitoring();
  // The same address was valid before the stop: stopping empties the table and validity is no
  // longer answered from it.
  EXPECT_FALSE(monitor->IsUnicastIPValid(Sa(Row(0, "10.0.0.5", 0))));
  EXPECT_TRUE(Logged(log, "IP monitoring is not running."));
  EXPECT_TRUE(monitor->Table().empty());
}

TEST_F(Monitor, NotificationsEditTheTableAndCallBackForStates034) {
  ASSERT_EQ(monitor->StartIPMonitoring(Count, &calls), 0u);
  CaptureLog log;
  struct Step {
    std::uint32_t index;
    const char* address;
    std::uint32_t state;
    std::uint32_t type;
    int stored;      // the state in the table afterwards (-1: absent)
    int callsAfter;  // callbacks so far
  } steps[] = {
      {7, "10.7.0.1", 1, q9net::kAddNotification, 1, 0},        // new interface, tentative: no callback
      {7, "10.7.0.1", 4, q9net::kParameterNotification, 4, 1},  // detection done
      {7, "10.7.0.1", 3, q9net::kAddNotification, 4, 2},        // an add keeps the stored state
      {7, "10.7.0.1", 3, q9net::kParameterNotification, 3, 3},  // a change sets it
      {7, "10.7.0.2", 4, q9net::kParameterNotification, -1, 4}, // not in the table: logged only
      {7, "10.7.0.1", 2, q9net::kParameterNotification, 2, 4},  // duplicate: no callback
      {7, "10.7.0.1", 0, q9net::kDeleteNotification, -1, 5},
      {9, "10.9.0.1", 0, q9net::kDeleteNotification, -1, 6},    // unknown interface: warned, still called back
  };
  // The steps form one sequence on one table, and callsAfter is a running total, so moving or
  // dropping a step changes what later ones expect. States 1 and 2 add nothing; the other six
  // steps add one each, even where the table stays unchanged.
  for (const auto& s : steps) {
    // Nothing waits here, so the table and the counter must be up to date when Deliver returns.
    source->Deliver(Row(s.index, s.address, s.state), s.type);
    EXPECT_EQ(Stored(s.index, s.address), s.stored) << s.address << " " << s.type;
    EXPECT_EQ(calls, s.callsAfter) << s.address << " " << s.type;
  }
  EXPECT_TRUE(Logged(log, "Interface did not exist. Added with IP 10.7.0.1"));
  EXPECT_TRUE(Logged(log, "Could not find the 10.7.0.2 in the Ipv4 table"));
  EXPECT_TRUE(Logged(log, "Could not find Interface id, 9"));
  // Only the first step carries state 1, so a tentative address is logged although it causes no
  // callback.
  EXPECT_TRUE(Logged(log, "Ip Address, 10.7.0.1, Ip address Dad State, 1"));
  // The interface stays in the table when its last address goes.
  EXPECT_EQ(monitor->Table().count(7), 1u);
}

TEST_F(Monitor, RemovedIPv6AddressIsNoLongerValid) {
  ASSERT_EQ(monitor->StartIPMonitoring(Count, &calls), 0u);
  EXPECT_TRUE(monitor->IsUnicastIPValid(Sa(Row(0, "10.0.0.5", 0))));
  source->Deliver(Row(2, "fd00::6", 4), q9net::kAddNotification);
  EXPECT_TRUE(monitor->IsUnicastIPValid(Sa(Row(0, "fd00::6", 0))));
  source->Deliver(Row(2, "fd00::6", 0), q9net::kDeleteNotification);
  EXPECT_FALSE(monitor->IsUnicastIPValid(Sa(Row(0, "fd00::6", 0))));
  // One callback for the add in state 4 and one for the delete in state 0; the validity queries
  // cause none.
  EXPECT_EQ(calls, 2);
}

TEST_F(Monitor, NotificationsStopWithMonitoring) {
  ASSERT_EQ(monitor->StartIPMonitoring(Count, &calls), 0u);
  monitor->StopIPMonitoring();
  source->Deliver(Row(2, "10.0.0.77", 4), q9net::kAddNotification);
  EXPECT_EQ(calls, 0);
  // A second stop only says so.
  CaptureLog log;
  monitor->StopIPMonitoring();
  // The capital M sets this text apart from the one a validity query logs when stopped.
  EXPECT_TRUE(Logged(log, "IP Monitoring is not running."));
  // And it starts again from the machine's list.
  ASSERT_EQ(monitor->StartIPMonitoring(Count, &calls), 0u);
  // This address is not in kMachine. The source recorded it when it was delivered during the stop,
  // and the restart read it from there.
  EXPECT_TRUE(monitor->IsUnicastIPValid(Sa(Row(0, "10.0.0.77", 0))));
}

TEST_F(Monitor, FailedAdapterQueryStartsNothing) {
  source->FailQueries(8);
  CaptureLog log;
  // The query's error code comes back from the start unchanged.
  EXPECT_EQ(monitor->StartIPMonitoring(Count, &calls), 8u);
  EXPECT_TRUE(Logged(log, "Failed to populate Interface-IP map. Error"));
  EXPECT_FALSE(monitor->IsRunning());
  // Queries work again before the delivery, so a count of 0 shows that the failed start left no
  // callback registered.
  source->FailQueries(0);
  source->Deliver(Row(2, "10.0.0.78", 4), q9net::kAddNotification);
  EXPECT_EQ(calls, 0);
}

TEST(MonitorEmpty, MachineWithoutInterfacesIsInvalidData) {
  auto source = q9net::FixtureSource::FromJson(R"({"links": []})", nullptr);
  ASSERT_TRUE(source);
  CUnicastIPMonitoring monitor(source);
  CaptureLog log;
  // The description itself loads; it is the empty table that makes the start fail with 13. No
  // callback is due, so null will do.
  EXPECT_EQ(monitor.StartIPMonitoring(nullptr, nullptr), 13u);
  EXPECT_TRUE(Logged(log, "Interface-IP map is empty"));
  EXPECT_FALSE(monitor.IsRunning());
}

TEST(IpAddressToString, BothFamiliesAndNoOther) {
  EXPECT_EQ(dnstest::Narrow(IpAddressToString(Sa(Row(0, "192.0.2.7", 0))).GetString()), "192.0.2.7");
  // Text equality holds because the sample is already in the compressed form that the conversion
  // produces.
  EXPECT_EQ(dnstest::Narrow(IpAddressToString(Sa(Row(0, "2001:db8::7", 0))).GetString()), "2001:db8::7");
  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  CaptureLog log;
  EXPECT_TRUE(IpAddressToString(reinterpret_cast<const sockaddr*>(&other)).IsEmpty());
  // Fatal on purpose: without exactly one line, the index below could run past the end.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("InetNtop returned error, 10047"), std::string::npos) << log.lines[0];
}

}  // namespace
