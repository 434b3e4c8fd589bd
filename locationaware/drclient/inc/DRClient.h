// The client side of the firewall service "DrosmereService", an outside
// service that blocks the machine's traffic while no tunnel is up and opens it
// for the hosts the client names. Three local RPC interfaces (version 1.0) on
// the service's endpoint; every procedure answers a 32-bit service code.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "m_strings.h"
#include "win/types.h"

namespace q9rpc {
class Binding;
}

// Service codes the client relies on.
constexpr DWORD DRSERVICE_OK = 0x20000000;
constexpr DWORD DRSERVICE_NOT_RUNNING = 0x20000005;  // made by the client: no call was made
// The service asks the client to bind afresh.
constexpr DWORD DRSERVICE_INVALID_HANDLE = 6;
// Longest rule text that AddRule and DeleteRule send.
constexpr std::size_t kMaxRuleLength = 10240;

// The firewall service's name (with the service manager), its RPC endpoint and
// the account it runs as: the defaults of the machine settings
// "FirewallServiceName", "FirewallServiceEndpoint" and "FirewallServiceAccount"
// under SOFTWARE\Halbrook\RemoteAccess.
constexpr const char* kFirewallServiceName = "DrosmereService";
constexpr const char* kFirewallServiceEndpoint = "DrosmereService";
constexpr const char* kFirewallServiceAccount = "root";

// Interface identifiers of the service.
constexpr const char* kDrosmereControlInterface = "b31f23e8-05f1-4dac-b0c3-b7ecf3f0267c";
constexpr const char* kDrosmereTrafficInterface = "e575eb6c-43a0-4834-b85c-122aa4962ef8";
constexpr const char* kDrosmereLocationInterface = "eeddc439-e29a-4d58-90b0-1fe839254b7a";

// The service's current state with the service manager; SERVICE_STOPPED (1)
// when the manager, the service or its status can't be reached.
DWORD QueryServiceState(const char* name);
// True when the firewall service (the service the setting names) is running (state 4).
bool IsFirewallServiceRunning();
// The settings above, read fresh.
CString GetFirewallServiceName();
CString GetFirewallServiceEndpoint();
CString GetFirewallServiceAccount();

// The service's answer to one procedure: the rule id first when the procedure
// has one, then the 32-bit result, and nothing after. False for any other form
// (the call then fails with RPC_X_BAD_STUB_DATA).
bool DecodeDRServiceReply(const std::uint8_t* data, std::size_t size, bool withRuleId, DWORD* ruleId, DWORD* result);

// The bindings to the service's three interfaces. Mutual authentication: a
// binding accepts only a service that runs as the server principal, the
// account named at construction (by default the "FirewallServiceAccount"
// setting); a name that is no account of this machine fails the bind.
class RPCConnector {
 public:
  explicit RPCConnector(const char* endpoint, const char* principal = nullptr);
  ~RPCConnector();
  RPCConnector(const RPCConnector&) = delete;
  RPCConnector& operator=(const RPCConnector&) = delete;

  // True when the bindings are ready; false after a logged failure.
  bool Connect();
  // 0..2: control, traffic, location interface; null while unbound.
  q9rpc::Binding* Binding(int iface) const { return m_bindings[iface].get(); }

 private:
  std::string m_endpoint;
  std::string m_principal;
  std::unique_ptr<q9rpc::Binding> m_bindings[3];
};

// The service's operations in the order of its interface table; the reserved
// slots keep the places of operations that no caller here uses.
class IDRService {
 public:
  virtual ~IDRService() = default;
  virtual DWORD EnableDrosmere() = 0;
  virtual DWORD DisableDrosmere() = 0;
  virtual DWORD AddRule(const CString& rule, DWORD* ruleId) = 0;
  virtual DWORD DeleteRule(const CString& rule) = 0;
  virtual DWORD DeleteRuleByID(DWORD ruleId) = 0;
  virtual DWORD DeleteAllRules() = 0;
  virtual void Reserved7(DWORD value) = 0;
  virtual DWORD BlockInternetTraffic() = 0;
  virtual DWORD AllowInternetTraffic() = 0;
  virtual DWORD AllowTrafficToHost(const CString& host) = 0;
  virtual DWORD AllowTrafficToNetwork(const CString& network, DWORD value) = 0;
  virtual DWORD SetDNSSuffixes(const CString& suffixes) = 0;
  virtual DWORD SetDisconnectedVPNTrafficOption(DWORD option) = 0;
  virtual void Reserved14() = 0;
  virtual DWORD Reserved15() = 0;
  virtual DWORD Reserved16() = 0;
};

// Each operation checks that the service runs (else DRSERVICE_NOT_RUNNING and
// no call), binds at the first call (opnum 0 of the control interface, whose
// context is not used again), and answers the service's code, or the RPC
// status of a call that failed (logged "Failed to perform PRC-call:error=%1":
// 1717 from a service without the interface, 1722 when none serves the
// endpoint or its server runs as another account, 1783 for an answer out of
// form). A code of 6 drops the binding, and so does a first call that failed,
// so the next operation binds afresh.
class DRClient : public IDRService {
 public:
  // The endpoint of the setting unless one is named.
  explicit DRClient(const char* endpoint = nullptr);
  // 0x20000000 at once when bound; else binds and calls opnum 0 of the
  // control interface, whose answer it returns.
  DWORD Connect();

  DWORD EnableDrosmere() override;
  DWORD DisableDrosmere() override;
  DWORD AddRule(const CString& rule, DWORD* ruleId) override;
  DWORD DeleteRule(const CString& rule) override;
  DWORD DeleteRuleByID(DWORD ruleId) override;
  DWORD DeleteAllRules() override;
  DWORD BlockInternetTraffic() override;
  DWORD AllowInternetTraffic() override;
  DWORD AllowTrafficToHost(const CString& host) override;
  DWORD AllowTrafficToNetwork(const CString& network, DWORD value) override;
  DWORD SetDNSSuffixes(const CString& suffixes) override;
  DWORD SetDisconnectedVPNTrafficOption(DWORD option) override;
  void Reserved7(DWORD) override {}
  void Reserved14() override {}
  DWORD Reserved15() override { return 0; }
  DWORD Reserved16() override { return 0; }

 private:
  struct Request;
  DWORD CheckAndCall(const char* method, const Request& request, DWORD* out);
  // The call, or the RPC status of a call that failed (then *failed is true).
  DWORD GuardedCall(const char* method, const Request& request, DWORD* out, bool* failed = nullptr);

  std::string m_endpoint;
  std::shared_ptr<RPCConnector> m_connector;
};
