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

// The firewall service's name (with the service manager) and its RPC endpoint.
constexpr const char* kFirewallServiceName = "DrosmereService";
constexpr const char* kFirewallServiceEndpoint = "DrosmereService";

// Interface identifiers of the service.
constexpr const char* kDrosmereControlInterface = "b31f23e8-05f1-4dac-b0c3-b7ecf3f0267c";
constexpr const char* kDrosmereTrafficInterface = "e575eb6c-43a0-4834-b85c-122aa4962ef8";
constexpr const char* kDrosmereLocationInterface = "eeddc439-e29a-4d58-90b0-1fe839254b7a";

// The service's current state with the service manager; SERVICE_STOPPED (1)
// when the manager, the service or its status can't be reached.
DWORD QueryServiceState(const char* name);
// True when the firewall service is running (state 4).
bool IsFirewallServiceRunning();

// The bindings to the service's three interfaces. Mutual authentication: a
// binding accepts only a service that runs as root or as this user.
class RPCConnector {
 public:
  explicit RPCConnector(const char* endpoint);
  ~RPCConnector();
  RPCConnector(const RPCConnector&) = delete;
  RPCConnector& operator=(const RPCConnector&) = delete;

  // True when the bindings are ready; false after a logged failure.
  bool Connect();
  // 0..2: control, traffic, location interface; null while unbound.
  q9rpc::Binding* Binding(int iface) const { return m_bindings[iface].get(); }

 private:
  std::string m_endpoint;
  std::unique_ptr<q9rpc::Binding> m_bindings[3];
};

class IDRService {
 public:
  virtual ~IDRService() = default;
  virtual DWORD EnableDrosmere() = 0;
  virtual DWORD DisableDrosmere() = 0;
  virtual DWORD AddRule(const CString& rule, DWORD* ruleId) = 0;
  virtual DWORD DeleteRule(const CString& rule) = 0;
  virtual DWORD DeleteRuleByID(DWORD ruleId) = 0;
  virtual DWORD DeleteAllRules() = 0;
  virtual DWORD BlockInternetTraffic() = 0;
  virtual DWORD AllowInternetTraffic() = 0;
  virtual DWORD AllowTrafficToHost(const CString& host) = 0;
  virtual DWORD AllowTrafficToNetwork(const CString& network, DWORD value) = 0;
  virtual DWORD SetDNSSuffixes(const CString& suffixes) = 0;
  virtual DWORD SetDisconnectedVPNTrafficOption(DWORD option) = 0;
};

// Each operation checks that the service runs (else DRSERVICE_NOT_RUNNING and
// no call), binds at the first call (opnum 0 of the control interface, whose
// context is not used again), and answers the service's code, or the RPC
// status of a call that failed (logged "Failed to perform PRC-call:error=%1";
// 1717 from a service without the interface). A code of 6 drops the binding,
// so the next operation binds afresh.
class DRClient : public IDRService {
 public:
  explicit DRClient(const char* endpoint = kFirewallServiceEndpoint) : m_endpoint(endpoint) {}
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

 private:
  struct Request;
  DWORD CheckAndCall(const char* method, const Request& request, DWORD* out);
  DWORD GuardedCall(const char* method, const Request& request, DWORD* out);

  std::string m_endpoint;
  std::shared_ptr<RPCConnector> m_connector;
};
