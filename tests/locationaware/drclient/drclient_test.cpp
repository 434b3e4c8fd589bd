// The firewall service's client against the service's stand-in on a private
// endpoint folder: what each operation sends and answers, the codes the client
// makes itself, and when it binds afresh.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DRClient.h"
#include "capture_log.h"
#include "firewall_standin.h"
#include "probe_run.h"
#include "registry/registry.h"
#include "rpc/rpc.h"
#include "service_table.h"
#include "systemd_standin.h"
#include "temp_dir.h"

namespace {

using Lines = std::vector<std::string>;
// Settings key the tests write the client's endpoint folder, service name, endpoint and account
// to.
constexpr const char* kKey = "SOFTWARE\\Halbrook\\RemoteAccess";

// The size passed is one more than the text's length, so the closing NUL is stored with the REG_SZ
// data; "rpc" goes in as 4 bytes.
void SetText(const char* name, const std::string& value) {
  RegSetKeyValueA(HKEY_LOCAL_MACHINE, kKey, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

// Uses the effective uid, the one this process serves under, and falls back to "root" when that
// uid has no passwd entry.
std::string MyAccount() {
  struct passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "root";
}

class DRClientTest : public ::testing::Test {
 protected:
  // The registry root has to point at this test's own folder before the first SetText, or the
  // settings would go to another store. The service table then lists the firewall service with its
  // default entry, which the client takes as running, so a test only calls SetState when it wants
  // something else.
  void SetUp() override {
    ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    ::chmod(dir_.path().c_str(), 0755);
    SetText("RpcEndpointFolder", dir_ / "rpc");
    services_ = std::make_shared<q9test::ServiceTable>();
    services_->Add(kFirewallServiceName, {});
    q9scm::SetBackend(services_);
  }
  void TearDown() override {
    if (standin_) standin_->Stop();
    q9scm::SetBackend(nullptr);
  }
  q9test::FirewallServiceStandin& Serve(const std::string& endpoint = kFirewallServiceEndpoint) {
    standin_ = std::make_unique<q9test::FirewallServiceStandin>();
    EXPECT_EQ(standin_->Start(endpoint), 0);
    return *standin_;
  }
  // Works for a new name and for one already in the table: the entry given here is what the client
  // sees on its next operation, with no need to rebuild it.
  void SetState(const std::string& name, DWORD state) {
    q9test::ServiceTable::Service s;
    s.state = state;
    services_->Add(name, s);
  }

  q9test::TempDir dir_;
  std::shared_ptr<q9test::ServiceTable> services_;
  std::unique_ptr<q9test::FirewallServiceStandin> standin_;
  CaptureLog log_;
};

// One operation of the client, the stand-in's record of its call, and the
// result the stand-in is scripted to answer (by the procedure's name).
struct OpCase {
  // Also becomes the suffix of the generated test names, so it has to be unique and made of
  // letters, digits and underscores only.
  const char* name;
  std::function<DWORD(DRClient&)> call;
  const char* procedure;
  std::string line;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of OpCase;
// without it a failing parameter is printed as raw bytes.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

// The table is built on the first call and kept in a function-local static, so it is ready
// whenever gtest asks for the parameters, whatever the order of static initialization.
const std::vector<OpCase>& Ops() {
  static const std::vector<OpCase> ops{
      {"EnableDrosmere", [](DRClient& c) { return c.EnableDrosmere(); }, "EnableDrosmere", "EnableDrosmere"},
      {"DisableDrosmere", [](DRClient& c) { return c.DisableDrosmere(); }, "DisableDrosmere", "DisableDrosmere"},
      {"AddRule",
       [](DRClient& c) {
         DWORD id = 0;
         DWORD r = c.AddRule("allow tcp 10.1.2.3:443", &id);
         return r == 0x20000000 && id != 7 ? 0xBADu : r;  // the service's rule id comes back
       },
       "AddRule", "AddRule allow tcp 10.1.2.3:443"},
      {"DeleteRule", [](DRClient& c) { return c.DeleteRule("r\xC3\xA8gle \xE2\x82\xAC"); }, "DeleteRule",
       "DeleteRule r\xC3\xA8gle \xE2\x82\xAC"},
      {"DeleteRuleByID", [](DRClient& c) { return c.DeleteRuleByID(0xFFFFFFFE); }, "DeleteRuleByID",
       "DeleteRuleByID 4294967294"},
      {"DeleteAllRules", [](DRClient& c) { return c.DeleteAllRules(); }, "DeleteAllRules", "DeleteAllRules"},
      {"BlockInternetTraffic", [](DRClient& c) { return c.BlockInternetTraffic(); }, "BlockInternetTraffic",
       "BlockInternetTraffic"},
      {"AllowInternetTraffic", [](DRClient& c) { return c.AllowInternetTraffic(); }, "AllowInternetTraffic",
       "AllowInternetTraffic"},
      {"AllowTrafficToHost", [](DRClient& c) { return c.AllowTrafficToHost("gw.corp.test"); },
       "AllowTrafficToHost", "AllowTrafficToHost gw.corp.test"},
      {"AllowTrafficToNetwork", [](DRClient& c) { return c.AllowTrafficToNetwork("10.0.0.0/8", 24); },
       "AllowTrafficToNetwork", "AllowTrafficToNetwork 10.0.0.0/8 24"},
      {"SetDNSSuffixes", [](DRClient& c) { return c.SetDNSSuffixes("a.test,b.test"); }, "SetDNSSuffixes",
       "SetDNSSuffixes a.test,b.test"},
      {"SetDisconnectedVPNTrafficOption", [](DRClient& c) { return c.SetDisconnectedVPNTrafficOption(2); },
       "SetDisconnectedVPNTrafficOption", "SetDisconnectedVPNTrafficOption 2"},
  };
  return ops;
}

// Joins the fixture to the operation table, so each TEST_P below runs once per row with its own
// store, service table and client.
class Operation : public DRClientTest, public ::testing::WithParamInterface<OpCase> {};

TEST_P(Operation, BindsOnceSendsItsArgumentsAndAnswersTheServiceCode) {
  const OpCase& c = GetParam();
  auto& service = Serve();
  // The two codes are answered in turn, one per call. The second differs from the first to show
  // that the client hands on the service's code without mapping it.
  service.Script(c.procedure, {0x20000000, 0x20000009});
  DRClient client;
  EXPECT_EQ(c.call(client), 0x20000000u);
  EXPECT_EQ(c.call(client), 0x20000009u);  // any code of the service comes back as it is
  // Connect stands there once for two operations: the client keeps its binding after the first
  // one.
  EXPECT_EQ(service.Calls(), (Lines{"Connect", c.line, c.line}));
  EXPECT_FALSE(log_.Contains("Failed to perform PRC-call"));
}

TEST_P(Operation, ServiceStoppedMakesNoConnection) {
  const OpCase& c = GetParam();
  auto& service = Serve();
  SetState(kFirewallServiceName, SERVICE_STOPPED);
  DRClient client;
  EXPECT_EQ(c.call(client), DRSERVICE_NOT_RUNNING);
  EXPECT_EQ(log_.Count("Service isn't running"), 1);
  services_->Remove(kFirewallServiceName);  // not installed at all
  EXPECT_EQ(c.call(client), DRSERVICE_NOT_RUNNING);
  EXPECT_TRUE(service.Calls().empty());
  EXPECT_EQ(service.Connections(), 0u);
}

TEST_P(Operation, CodeSixMakesTheNextOperationConnectFirst) {
  const OpCase& c = GetParam();
  auto& service = Serve();
  // The second code matters only in the EnableDrosmere row, where the follow-up call draws from
  // the same script; in the other rows it stays unused.
  service.Script(c.procedure, {DRSERVICE_INVALID_HANDLE, DRSERVICE_OK});
  DRClient client;
  EXPECT_EQ(c.call(client), DRSERVICE_INVALID_HANDLE);
  EXPECT_EQ(client.EnableDrosmere(), DRSERVICE_OK);
  // The operation's line appears once: the client returns the invalid-handle code to its caller
  // and doesn't repeat the call by itself. It only forgets the binding, which is why a second
  // Connect precedes the next operation.
  Lines expected{"Connect", c.line, "Connect", "EnableDrosmere"};
  EXPECT_EQ(service.Calls(), expected);
}

INSTANTIATE_TEST_SUITE_P(DRClient, Operation, ::testing::ValuesIn(Ops()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DRClientTest, ReservedSlotsCallNothing) {
  auto& service = Serve();
  DRClient client;
  IDRService& slots = client;
  slots.Reserved7(5);
  slots.Reserved14();
  EXPECT_EQ(slots.Reserved15(), 0u);
  EXPECT_EQ(slots.Reserved16(), 0u);
  EXPECT_TRUE(service.Calls().empty());
}

TEST_F(DRClientTest, RuleLengthIsCheckedBeforeTheServiceIsAsked) {
  auto& service = Serve();
  DRClient client;
  const CString atLimit(std::string(kMaxRuleLength, 'r').c_str());
  const CString over(std::string(kMaxRuleLength + 1, 'r').c_str());
  // Characters are counted as the service counts them: a two-byte character is one.
  std::string wide;
  // Builds kMaxRuleLength characters in twice as many bytes, so a limit counted in bytes would
  // refuse this rule.
  for (std::size_t i = 0; i < kMaxRuleLength; ++i) wide += "\xC3\xA9";
  DWORD id = 0;
  EXPECT_EQ(client.AddRule(atLimit, &id), DRSERVICE_OK);
  EXPECT_EQ(client.DeleteRule(CString(wide.c_str())), DRSERVICE_OK);
  // Connect, AddRule and DeleteRule. An ASSERT, since the next line reads index 1, the AddRule
  // record, whose length shows that the rule at the limit arrived uncut.
  ASSERT_EQ(service.Calls().size(), 3u);
  EXPECT_EQ(service.Calls()[1].size(), std::string("AddRule ").size() + kMaxRuleLength);
  // With the service stopped, a client that asked for its state first would answer
  // DRSERVICE_NOT_RUNNING. Getting ERROR_INVALID_PARAMETER instead, with no state message in the
  // log, fixes the order of the two checks.
  SetState(kFirewallServiceName, SERVICE_STOPPED);
  EXPECT_EQ(client.AddRule(over, &id), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(client.DeleteRule(over), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(log_.Count("Rule too long"), 2);
  EXPECT_FALSE(log_.Contains("Service isn't running"));
  EXPECT_EQ(service.Calls().size(), 3u);
}

TEST_F(DRClientTest, SettingsNameTheServiceAndItsEndpoint) {
  SetText("FirewallServiceName", "OtherFirewall");
  SetText("FirewallServiceEndpoint", "other-firewall");
  auto& service = Serve("other-firewall");
  DRClient client;
  // The service of the default name is still listed from SetUp, so this answer can only come from
  // looking up the name in the settings.
  EXPECT_EQ(client.BlockInternetTraffic(), DRSERVICE_NOT_RUNNING);  // no such service is running
  SetState("OtherFirewall", SERVICE_RUNNING);
  EXPECT_EQ(client.BlockInternetTraffic(), DRSERVICE_OK);
  EXPECT_EQ(service.Calls(), (Lines{"Connect", "BlockInternetTraffic"}));
}

TEST_F(DRClientTest, AFailedBindIsDroppedSoTheServiceUpLaterSeesConnectFirst) {
  DRClient client;
  // The service table says running but nobody listens on the endpoint, so the bind itself fails
  // and the client makes the code, 1722.
  EXPECT_EQ(client.BlockInternetTraffic(), static_cast<DWORD>(q9rpc::RPC_S_SERVER_UNAVAILABLE));
  EXPECT_TRUE(log_.Contains("Failed to perform PRC-call:error=1722"));
  auto& service = Serve();
  EXPECT_EQ(client.AllowInternetTraffic(), DRSERVICE_OK);
  EXPECT_EQ(service.Calls(), (Lines{"Connect", "AllowInternetTraffic"}));
  EXPECT_EQ(client.Connect(), DRSERVICE_OK);  // bound now: no call
  EXPECT_EQ(service.Calls().size(), 2u);
}

TEST_F(DRClientTest, AServerOfAnotherAccountIsRefused) {
  auto& service = Serve();
  // This process's stand-in is not the account the settings name.
  SetText("FirewallServiceAccount", MyAccount() == "root" ? "nobody" : "root");
  DRClient client;
  EXPECT_EQ(client.BlockInternetTraffic(), static_cast<DWORD>(q9rpc::RPC_S_SERVER_UNAVAILABLE));
  EXPECT_TRUE(service.Calls().empty());
  // An account this machine doesn't know can't be proved at all; the next
  // operation binds afresh with the account as it is then.
  SetText("FirewallServiceAccount", "q9-no-such-account");
  EXPECT_NE(client.BlockInternetTraffic(), DRSERVICE_OK);
  EXPECT_TRUE(log_.Contains("Failed to set binding handle's authentication, authorization and security QOS info"));
  SetText("FirewallServiceAccount", MyAccount());
  EXPECT_EQ(client.BlockInternetTraffic(), DRSERVICE_OK);
  // Three attempts with one client leave a single Connect, from the last: neither failed bind was
  // kept or reached the service.
  EXPECT_EQ(service.Calls(), (Lines{"Connect", "BlockInternetTraffic"}));
}

// A service whose answers break their form: the call fails as bad stub data.
TEST_F(DRClientTest, AnAnswerOutOfFormIsBadStubData) {
  // Procedures are numbered by the order they are pushed: connect, enable, disable, add rule.
  // Moving one would give its malformed answer to another operation. The first is well formed, so
  // the bind succeeds and the later failures belong to the operations themselves.
  q9rpc::Server server;
  q9rpc::Interface control;
  q9rpc::InterfaceId::Parse(kDrosmereControlInterface, 1, 0, &control.id);
  control.procedures.push_back({q9rpc::ContextUse::kNone, [](q9rpc::Call& c) {
                                  c.out().U32(DRSERVICE_OK);
                                  return q9rpc::RPC_S_OK;
                                }});
  control.procedures.push_back({q9rpc::ContextUse::kNone, [](q9rpc::Call& c) {
                                  c.out().U32(DRSERVICE_OK);
                                  c.out().U8(0);  // a byte too many
                                  return q9rpc::RPC_S_OK;
                                }});
  control.procedures.push_back({q9rpc::ContextUse::kNone, [](q9rpc::Call& c) {
                                  c.out().U16(0);  // too short
                                  return q9rpc::RPC_S_OK;
                                }});
  control.procedures.push_back({q9rpc::ContextUse::kNone, [](q9rpc::Call& c) {
                                  c.out().U32(DRSERVICE_OK);  // the rule id is missing
                                  return q9rpc::RPC_S_OK;
                                }});
  // The interface is moved into the server, so its procedures must be complete by now, and it is
  // registered before the server starts to listen.
  server.Register(std::move(control));
  ASSERT_EQ(server.Listen(kFirewallServiceEndpoint), 0);
  SetText("FirewallServiceAccount", MyAccount());  // it serves from this process
  DRClient client;
  DWORD id = 0;
  EXPECT_EQ(client.EnableDrosmere(), static_cast<DWORD>(q9rpc::RPC_X_BAD_STUB_DATA));
  EXPECT_EQ(client.DisableDrosmere(), static_cast<DWORD>(q9rpc::RPC_X_BAD_STUB_DATA));
  EXPECT_EQ(client.AddRule("r", &id), static_cast<DWORD>(q9rpc::RPC_X_BAD_STUB_DATA));
  // One log line per malformed answer and none for the connect.
  EXPECT_EQ(log_.Count("Failed to perform PRC-call:error=1783"), 3);
  server.Stop();
}

// q9probe firewall: the service manager of the probe's process is the
// systemd stand-in, the service the in-process stand-in.
TEST_F(DRClientTest, ProbeRunsOneOperationAndPrintsItsResultInHex) {
  if (!q9test::SystemdStandIn::Available()) GTEST_SKIP() << "needs dbus-daemon and python3-dbus";
  auto& service = Serve();
  service.Script("AllowTrafficToNetwork", {0x2000000A});
  q9test::SystemdStandIn systemd;
  ASSERT_TRUE(systemd.Start(dir_.path(), R"({"DrosmereService.service": "active"})"));
  // The probe prints the result in hex and, for AddRule, the rule id after it.
  EXPECT_EQ(q9test::RunProbe({"firewall", "AddRule", "allow all"}), "0x20000000 7\n");
  EXPECT_EQ(q9test::RunProbe({"firewall", "AllowTrafficToNetwork", "10.0.0.0/8", "24"}), "0x2000000A\n");
  int rc = 0;
  // rfind with position 0 is a starts-with test: the text after the code 87 is left open.
  EXPECT_EQ(q9test::RunProbe({"firewall", "DeleteRuleByID", "seven"}, &rc).rfind("failed 87 ", 0), 0u);
  EXPECT_EQ(rc, 1);
  // Each probe run has a client of its own and so connects anew. The run with "seven" leaves no
  // trace, as the argument is refused before any bind.
  EXPECT_EQ(service.Calls(), (Lines{"Connect", "AddRule allow all", "Connect", "AllowTrafficToNetwork 10.0.0.0/8 24"}));
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST(DecodeDRServiceReply, OnlyTheExactFormIsTaken) {
  // Little-endian: 05 00 00 20 reads as 0x20000005. In the eight-byte form the rule id comes
  // first, 2A giving 42, and the result follows.
  const std::uint8_t four[] = {0x05, 0x00, 0x00, 0x20};
  const std::uint8_t eight[] = {0x2A, 0, 0, 0, 0x00, 0x00, 0x00, 0x20};
  DWORD id = 1, result = 0;
  EXPECT_TRUE(DecodeDRServiceReply(four, 4, false, &id, &result));
  EXPECT_EQ(result, 0x20000005u);
  EXPECT_TRUE(DecodeDRServiceReply(eight, 8, true, &id, &result));
  EXPECT_EQ(id, 42u);
  EXPECT_EQ(result, 0x20000000u);
  // The length must fit the flag exactly: eight bytes without an expected id are refused just like
  // four with one, so surplus bytes aren't ignored.
  EXPECT_FALSE(DecodeDRServiceReply(eight, 8, false, &id, &result));
  EXPECT_FALSE(DecodeDRServiceReply(four, 4, true, &id, &result));
  EXPECT_FALSE(DecodeDRServiceReply(four, 3, false, &id, &result));
  EXPECT_FALSE(DecodeDRServiceReply(nullptr, 0, false, &id, &result));
}

}  // namespace
