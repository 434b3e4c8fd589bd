// The firewall service's client and the application's requests in locked
// mode, against the service's stand-in on a private endpoint folder: what the
// service receives, in order, with the retries and their waits.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "DRClient.h"
#include "capture_log.h"
#include "firewall_requests.h"
#include "firewall_standin.h"
#include "registry/registry.h"
#include "rpc/rpc.h"
#include "service_table.h"
#include "temp_dir.h"

namespace {

using Lines = std::vector<std::string>;

class Firewall : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    ::chmod(dir_.path().c_str(), 0755);
    std::string folder = dir_ / "rpc";
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "RpcEndpointFolder", REG_SZ, folder.c_str(),
                    static_cast<DWORD>(folder.size() + 1));
    services_ = std::make_shared<q9test::ServiceTable>();
    // The default entry counts as a running service; a test that wants another state adds its own
    // entry under the same name.
    services_->Add(kFirewallServiceName, {});
    q9scm::SetBackend(services_);
  }
  void TearDown() override {
    // Tests without Serve() leave standin_ null.
    if (standin_) standin_->Stop();
    // The backend is set outside the fixture, so it is taken back here; otherwise the next test
    // would start with this test's table.
    q9scm::SetBackend(nullptr);
  }
  // The fixture keeps ownership: the reference holds until TearDown or a second Serve(). A failed
  // start is reported but does not end the test.
  q9test::FirewallServiceStandin& Serve(q9test::FirewallServiceStandin::Options options = {}) {
    standin_ = std::make_unique<q9test::FirewallServiceStandin>(options);
    EXPECT_EQ(standin_->Start(kFirewallServiceEndpoint), 0);
    return *standin_;
  }
  // Requests whose sleeps are recorded, and whose names resolve from a table.
  UFirewallRequests Requests(std::vector<CString> addresses = {}) {
    auto client = std::make_shared<DRClient>();
    // A borrowed pointer for tests that call the client directly. The returned requests object
    // keeps the client alive, so such tests hold on to `requests` even when they don't use it
    // otherwise.
    client_ = client.get();
    // Without addresses the resolver stays an empty std::function, and names take the ordinary way
    // of resolution.
    UFirewallRequests::Resolver resolver;
    if (!addresses.empty())
      resolver = [addresses](const CString&, std::vector<CString>& out) {
        // The table answers the same list for whatever name is asked.
        out = addresses;
        return true;
      };
    // The waits are written down instead of slept, so a test with ten seconds of back-off ends at
    // once. The callback holds `this`, so the object must not outlive the fixture.
    return UFirewallRequests(client, [this](DWORD ms) { sleeps_.push_back(ms); }, resolver);
  }

  q9test::TempDir dir_;
  std::shared_ptr<q9test::ServiceTable> services_;
  std::unique_ptr<q9test::FirewallServiceStandin> standin_;
  DRClient* client_ = nullptr;
  std::vector<DWORD> sleeps_;
  CaptureLog log_;
};

TEST_F(Firewall, LockedModeBlocksThenAllowsServerAndProbeHostsThenSendsLocation) {
  auto& service = Serve();
  UFirewallRequests requests = Requests();
  // Only the host part is sent: scheme, port, path and the IPv6 brackets are dropped. Traffic is
  // blocked before the two hosts are allowed, and the single Connect serves all later calls.
  requests.OpenForServer("https://127.0.0.1:8443/portal", "http://[::1]/product/avail.txt");
  UNLAInfo info{1, {"corp.test", "lab.corp.test"}};
  requests.SendNLAInfotoService(&info);
  EXPECT_EQ(service.Calls(), (Lines{"Connect", "BlockInternetTraffic", "AllowTrafficToHost 127.0.0.1",
                                    "AllowTrafficToHost ::1", "SetDisconnectedVPNTrafficOption 1",
                                    "SetDNSSuffixes corp.test,lab.corp.test"}));
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(log_.Count("AllowTrafficToHost() returned DRSERVICE_OK"), 2);
}

TEST_F(Firewall, AnAddressThatFailsForGoodLeavesOneAttemptForEachFurtherAddress) {
  auto& service = Serve();
  // The one scripted answer holds for all seven attempts.
  service.Script("AllowTrafficToHost", {1});
  UFirewallRequests requests = Requests({"192.0.2.1", "192.0.2.2", "192.0.2.3"});
  requests.AllowTrafficToHost("gw.corp.test");
  Lines expected{"Connect"};
  // The first address uses up all five attempts; after that final failure the other two get one
  // each, which makes 5 + 1 + 1 = 7.
  for (int i = 0; i < 5; ++i) expected.push_back("AllowTrafficToHost 192.0.2.1");
  expected.push_back("AllowTrafficToHost 192.0.2.2");
  expected.push_back("AllowTrafficToHost 192.0.2.3");
  EXPECT_EQ(service.Calls(), expected);
  // The wait grows by 1000 ms after each failure. None follows the fifth attempt or the single
  // attempts.
  EXPECT_EQ(sleeps_, (std::vector<DWORD>{1000, 2000, 3000, 4000}));
  EXPECT_EQ(log_.Count("AllowTrafficToHost() failed: 1: Final Failure"), 1);
  EXPECT_EQ(log_.Count("AllowTrafficToHost() returned: 1 Count: "), 7);
  EXPECT_TRUE(log_.Contains("AllowTrafficToHost() returned: 1 Count: 4"));
}

TEST_F(Firewall, ARetriedAddressThatGoesThroughKeepsFullRetriesForTheNext) {
  auto& service = Serve();
  // The first address takes 5, 5, OK with waits of 1000 and 2000; the second takes 5, OK and its
  // wait starts again at 1000. With Connect that makes 1 + 3 + 2 = 6 calls.
  service.Script("AllowTrafficToHost", {5, 5, DRSERVICE_OK, 5, DRSERVICE_OK});
  UFirewallRequests requests = Requests({"192.0.2.1", "192.0.2.2"});
  requests.AllowTrafficToHost("gw.corp.test");
  EXPECT_EQ(service.Calls().size(), 6u);
  EXPECT_EQ(sleeps_, (std::vector<DWORD>{1000, 2000, 1000}));
  EXPECT_FALSE(log_.Contains("Final Failure"));
}

TEST_F(Firewall, AHostThatDoesNotResolveIsNotSent) {
  auto& service = Serve();
  UFirewallRequests requests = Requests();
  requests.AllowTrafficToHost("");
  // Not even Connect is sent: resolution comes before the binding.
  EXPECT_TRUE(service.Calls().empty());
  EXPECT_TRUE(log_.Contains("Failed to resolve host name: "));
}

TEST_F(Firewall, ServiceNotRunningMakesNoCall) {
  auto& service = Serve();
  q9test::ServiceTable::Service stopped;
  stopped.state = SERVICE_STOPPED;
  services_->Add(kFirewallServiceName, stopped);
  UFirewallRequests requests = Requests();
  EXPECT_EQ(client_->BlockInternetTraffic(), DRSERVICE_NOT_RUNNING);
  EXPECT_TRUE(log_.Contains("Service isn't running"));
  UNLAInfo info{1, {"corp.test"}};
  requests.SendNLAInfotoService(&info);
  EXPECT_TRUE(log_.Contains("Service is not running"));
  // A service that is not installed gives the same code as a stopped one.
  services_->Remove(kFirewallServiceName);
  EXPECT_EQ(client_->AllowInternetTraffic(), DRSERVICE_NOT_RUNNING);
  EXPECT_TRUE(service.Calls().empty());
}

TEST_F(Firewall, CodeSixBindsAfresh) {
  auto& service = Serve();
  service.Script("BlockInternetTraffic", {DRSERVICE_INVALID_HANDLE, DRSERVICE_OK});
  UFirewallRequests requests = Requests();
  // The client hands the error to its caller and does not repeat the call itself. It drops the
  // binding, so the next call sends Connect first.
  EXPECT_EQ(client_->BlockInternetTraffic(), DRSERVICE_INVALID_HANDLE);
  EXPECT_EQ(client_->BlockInternetTraffic(), DRSERVICE_OK);
  EXPECT_EQ(client_->AllowInternetTraffic(), DRSERVICE_OK);
  EXPECT_EQ(service.Calls(),
            (Lines{"Connect", "BlockInternetTraffic", "Connect", "BlockInternetTraffic", "AllowInternetTraffic"}));
  EXPECT_EQ(client_->Connect(), DRSERVICE_OK);  // a connector exists: no call
  EXPECT_EQ(service.Calls().size(), 5u);
}

TEST_F(Firewall, AnOlderServiceWithoutTheLocationInterfaceAnswersUnknownInterface) {
  Serve({false});
  UFirewallRequests requests = Requests();
  EXPECT_EQ(client_->SetDisconnectedVPNTrafficOption(1), static_cast<DWORD>(q9rpc::RPC_S_UNKNOWN_IF));
  EXPECT_TRUE(log_.Contains("Failed to perform PRC-call:error=1717"));
  UNLAInfo info{1, {"corp.test"}};
  requests.SendNLAInfotoService(&info);
  EXPECT_TRUE(log_.Contains("SetNLAConfiguration RPC IF unknown. Service is not compatible"));
  // The option call failed, so the suffixes are not tried.
  EXPECT_FALSE(log_.Contains("SetDNSSuffixes"));
}

TEST_F(Firewall, NoServiceListeningIsAFailedCall) {
  // Serve() is left out on purpose: the service table says the service runs, so the client passes
  // that check and fails only at the call.
  UFirewallRequests requests = Requests();
  DWORD result = client_->BlockInternetTraffic();
  EXPECT_EQ(result, static_cast<DWORD>(q9rpc::RPC_S_SERVER_UNAVAILABLE));
  EXPECT_TRUE(log_.Contains("Failed to perform PRC-call:error=1722"));
}

struct LocationCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  DWORD option;
  std::vector<CString> suffixes;
  Lines calls;  // after Connect
  // An empty text means that no log line is checked; null is not allowed, as the test reads the
  // first character.
  const char* logged;
};

// Without this, GoogleTest would print the parameter as raw bytes in its messages.
void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.name; }

class Location : public Firewall, public ::testing::WithParamInterface<LocationCase> {};

TEST_P(Location, SuffixesFollowTheOption) {
  const LocationCase& c = GetParam();
  auto& service = Serve();
  UFirewallRequests requests = Requests();
  UNLAInfo info{c.option, c.suffixes};
  requests.SendNLAInfotoService(&info);
  Lines expected{"Connect"};
  expected.insert(expected.end(), c.calls.begin(), c.calls.end());
  EXPECT_EQ(service.Calls(), expected);
  if (*c.logged) {
    EXPECT_TRUE(log_.Contains(c.logged)) << log_.Text();
  }
}

// Option 0 sends no suffixes even when the profile has some; options 1 and 2 send them joined in
// one call. An empty list leaves out only the suffix call, not the option.
INSTANTIATE_TEST_SUITE_P(
    Firewall, Location,
    ::testing::Values(
        LocationCase{"BlockingIgnoresSuffixes", 0, {"corp.test"}, {"SetDisconnectedVPNTrafficOption 0"},
                     "We are blocking traffic when VPN is not connected, Ignore DNS suffixes"},
        LocationCase{"OptionOne", 1, {"a.test"}, {"SetDisconnectedVPNTrafficOption 1", "SetDNSSuffixes a.test"}, ""},
        LocationCase{"OptionTwo", 2, {"a.test", "b.test"},
                     {"SetDisconnectedVPNTrafficOption 2", "SetDNSSuffixes a.test,b.test"}, ""},
        LocationCase{"NoSuffixes", 2, {}, {"SetDisconnectedVPNTrafficOption 2"}, "No suffixes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Firewall, AFailedOptionSendsNoSuffixesAndNoProfileIsInvalid) {
  auto& service = Serve();
  service.Script("SetDisconnectedVPNTrafficOption", {0x8000FFFF});
  UFirewallRequests requests = Requests();
  UNLAInfo info{1, {"a.test"}};
  requests.SendNLAInfotoService(&info);
  // The hex digits may be logged in either letter case.
  EXPECT_TRUE(log_.Contains("Failed to set DNS Suffixes. Error:0x8000ffff") ||
              log_.Contains("Failed to set DNS Suffixes. Error:0x8000FFFF"))
      << log_.Text();
  requests.SendNLAInfotoService(nullptr);
  EXPECT_TRUE(log_.Contains("Invalid pointer"));
  // Connect and the refused option; the null profile added nothing.
  EXPECT_EQ(service.Calls().size(), 2u);
}

TEST_F(Firewall, RulesUpToTheLimitAreSent) {
  auto& service = Serve();
  UFirewallRequests requests = Requests();
  DWORD id = 0;
  // The limit is inclusive. One character more is refused by the client itself, so it never
  // reaches the service.
  EXPECT_EQ(client_->AddRule(CString(std::string(kMaxRuleLength, 'r').c_str()), &id), DRSERVICE_OK);
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(client_->AddRule(CString(std::string(kMaxRuleLength + 1, 'r').c_str()), &id),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(client_->DeleteRule(CString(std::string(kMaxRuleLength + 1, 'r').c_str())),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(log_.Count("Rule too long"), 2);
  EXPECT_EQ(service.Calls().size(), 2u);  // Connect and the first rule
}

TEST(ResolveHostName, NumericAndLoopbackNames) {
  std::vector<CString> out;
  ASSERT_TRUE(q9::ResolveHostName("127.0.0.1", out));
  EXPECT_EQ(out, (std::vector<CString>{"127.0.0.1"}));
  out.clear();
  ASSERT_TRUE(q9::ResolveHostName("[::1]", out));
  EXPECT_EQ(out, (std::vector<CString>{"::1"}));
  out.clear();
  // The machine decides whether this gives an IPv4 address, an IPv6 address or both, so only a
  // non-empty list without duplicates is required.
  ASSERT_TRUE(q9::ResolveHostName("localhost", out));
  ASSERT_FALSE(out.empty());
  for (std::size_t i = 0; i < out.size(); ++i)
    for (std::size_t j = i + 1; j < out.size(); ++j) EXPECT_NE(out[i], out[j]);  // each address once
}

TEST(JoinStrings, SeparatorBetweenTexts) {
  EXPECT_EQ(JoinStrings({}, ","), CString(""));
  EXPECT_EQ(JoinStrings({"a"}, ","), CString("a"));
  EXPECT_EQ(JoinStrings({"a", "b", "c"}, ","), CString("a,b,c"));
}

}  // namespace
