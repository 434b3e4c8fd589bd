/*
 * Turns each firewall operation into one RPC call and its 32-bit answer. An operation fills a
 * Request with interface, opnum and arguments; CheckAndCall makes sure that the service runs and
 * is bound, and GuardedCall sends the request and decodes the reply. The shared state is
 * m_connector: while it is set the client counts as bound, and resetting it is how a rebind is
 * requested. Opnums and the order of written arguments are the wire contract with the service and
 * must not be rearranged.
 */
#include "DRClient.h"

#include <pwd.h>

#include <vector>

#include "m_exception.h"
#include "m_log.h"
#include "m_registry.h"
#include "rpc/rpc.h"
#include "scm/scm.h"
#include "win/codepage.h"

namespace {

// These index both kInterfaces and RPCConnector's bindings, so the order of all three must stay
// the same.
enum { kControl = 0, kTraffic = 1, kLocation = 2 };
const char* const kInterfaces[3] = {kDrosmereControlInterface, kDrosmereTrafficInterface, kDrosmereLocationInterface};

// The runtime's status for a call without a binding.
constexpr long RPC_S_INVALID_BINDING = 1702;
// No account of that name (the server principal can't be had).
constexpr long ERROR_NONE_MAPPED = 1332;
constexpr const char* kSettingsKey = "SOFTWARE\\Halbrook\\RemoteAccess";

// A setting; its default when it is missing or empty.
CString Setting(const char* name, const char* fallback) {
  CString value = SGetRegistryAsString(HKEY_LOCAL_MACHINE, kSettingsKey, name, fallback);
  return value.IsEmpty() ? CString(fallback) : value;
}

bool AccountUid(const std::string& account, uid_t* uid) {
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwnam_r returns 0 with a null result when the account doesn't exist, so both are tested. An
  // entry too big for the buffer also counts as not found.
  if (account.empty() || ::getpwnam_r(account.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
    return false;
  *uid = found->pw_uid;
  return true;
}

}  // namespace

DWORD QueryServiceState(const char* name) {
  // Every failure below leaves this value, so callers can't tell a stopped service from one that
  // couldn't be queried.
  DWORD state = SERVICE_STOPPED;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return state;
  if (SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof(status), &needed))
      state = status.dwCurrentState;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return state;
}

CString GetFirewallServiceName() { return Setting("FirewallServiceName", kFirewallServiceName); }
CString GetFirewallServiceEndpoint() { return Setting("FirewallServiceEndpoint", kFirewallServiceEndpoint); }
CString GetFirewallServiceAccount() { return Setting("FirewallServiceAccount", kFirewallServiceAccount); }

// A service that is still starting doesn't count as running. The name is read from the settings at
// each call.
bool IsFirewallServiceRunning() { return QueryServiceState(GetFirewallServiceName()) == SERVICE_RUNNING; }

bool DecodeDRServiceReply(const std::uint8_t* data, std::size_t size, bool withRuleId, DWORD* ruleId, DWORD* result) {
  q9rpc::Reader r(data, size);
  std::uint32_t id = 0, code = 0;
  if (withRuleId) r.U32(&id);
  r.U32(&code);
  // The form is strict: 8 bytes with a rule id, 4 without. An id in an answer that should have
  // none fails here, and the outputs are written only after this check.
  if (!r.Done()) return false;
  if (withRuleId && ruleId) *ruleId = id;
  *result = code;
  return true;
}

// ---- RPCConnector ------------------------------------------------------------------------

RPCConnector::RPCConnector(const char* endpoint, const char* principal)
    : m_endpoint(endpoint ? endpoint : ""),
      m_principal(principal ? std::string(principal) : std::string(GetFirewallServiceAccount().GetString())) {
  // A failure here isn't thrown; it shows as null bindings, which GuardedCall reports as status
  // 1702.
  Connect();
}

RPCConnector::~RPCConnector() = default;

bool RPCConnector::Connect() {
  static const char* kWhere = "RPCConnector::Connect";
  int code = 0;
  try {
    std::string path;
    if (!q9rpc::EndpointPath(m_endpoint, &path))
      throw UException(static_cast<int>(q9rpc::RPC_S_INVALID_ENDPOINT_FORMAT),
                       "Failed to compose string binding (RPC_STATUS: %ld)", q9rpc::RPC_S_INVALID_ENDPOINT_FORMAT);
    // Mutual authentication: the service must prove to run as its account.
    uid_t server = 0;
    // The uid is resolved before any binding is made, because each binding below is given it as
    // the only server identity to accept.
    if (!AccountUid(m_principal, &server))
      throw UException(static_cast<int>(ERROR_NONE_MAPPED),
                       "Failed to set binding handle's authentication, authorization and security QOS info "
                       "(RPC_STATUS: %ld)",
                       ERROR_NONE_MAPPED);
    for (int i = 0; i < 3; ++i) {
      q9rpc::InterfaceId id;
      q9rpc::InterfaceId::Parse(kInterfaces[i], 1, 0, &id);
      q9rpc::Binding::Options options;
      options.checkServer = true;
      options.serverUid = server;
      m_bindings[i] = std::make_unique<q9rpc::Binding>(m_endpoint, id, options);
    }
    return true;
  }
  Q9_CATCH_BOUNDARY(kWhere, "RPCConnector::Connect - EXCEPTION", code)
  (void)code;
  // All or nothing: if the third binding throws, the first two are dropped as well.
  for (auto& b : m_bindings) b.reset();
  return false;
}

// ---- DRClient ------------------------------------------------------------------------------

struct DRClient::Request {
  // Index of the interface; opnum counts from 0 within it, so {kTraffic, 2} is the third procedure
  // of the traffic interface. The operations fill this struct by position, so the order of its
  // members matters.
  int iface;
  std::uint16_t opnum;
  q9rpc::Writer in;
  bool outId = false;  // a 32-bit rule id comes before the result
};

// Service codes and RPC statuses share the return value, so only failed tells whether the service
// really answered.
DWORD DRClient::GuardedCall(const char* method, const Request& request, DWORD* out, bool* failed) {
  if (failed) *failed = false;
  q9rpc::Binding* binding = m_connector ? m_connector->Binding(request.iface) : nullptr;
  // Stands when there is no binding; otherwise the call overwrites it.
  long status = RPC_S_INVALID_BINDING;
  if (binding) {
    std::vector<std::uint8_t> answer;
    std::uint64_t context = 0;
    status = binding->Call(request.opnum, 0, request.in, &answer, &context);
    if (status == q9rpc::RPC_S_OK) {
      DWORD id = 0, result = 0;
      if (DecodeDRServiceReply(answer.data(), answer.size(), request.outId, &id, &result)) {
        if (out) *out = id;
        return result;
      }
      // The transport succeeded but the answer had the wrong form, so the call is turned into a
      // failure with 1783.
      status = q9rpc::RPC_X_BAD_STUB_DATA;
    }
  }
  Q9LOG_ERRORF(method, "Failed to perform PRC-call:error=%1", static_cast<unsigned int>(status));
  if (failed) *failed = true;
  return static_cast<DWORD>(status);
}

DRClient::DRClient(const char* endpoint)
    : m_endpoint(endpoint ? std::string(endpoint) : std::string(GetFirewallServiceEndpoint().GetString())) {}

DWORD DRClient::Connect() {
  // Having a connector is enough: no call is made to see whether the service still answers.
  if (m_connector) return DRSERVICE_OK;
  m_connector = std::make_shared<RPCConnector>(m_endpoint.c_str());
  Request request{kControl, 0, {}};
  bool failed = false;
  // The flag, not the result, decides below whether the connector is kept. An answer other than
  // DRSERVICE_OK still proves that the service was reached.
  DWORD result = GuardedCall("DRClient::Connect", request, nullptr, &failed);
  // A connector that never reached the service (no binding, or its first call
  // failed) is not kept: the next operation binds afresh and calls opnum 0
  // again, instead of calling its procedure on a service that never saw it.
  if (failed) m_connector.reset();
  return result;
}

DWORD DRClient::CheckAndCall(const char* method, const Request& request, DWORD* out) {
  // Checked before every operation, even when already bound, so a stopped service is reported
  // without an RPC attempt.
  if (!IsFirewallServiceRunning()) {
    Q9LOG_ERROR("DRClient::CheckAndCall", "Service isn't running");
    return DRSERVICE_NOT_RUNNING;
  }
  if (!m_connector) {
    DWORD connected = Connect();
    if (connected != DRSERVICE_OK) return connected;
  }
  DWORD result = GuardedCall(method, request, out);
  // The caller still gets the code 6; nothing is retried here. The next operation finds no
  // connector and binds again.
  if (result == DRSERVICE_INVALID_HANDLE) m_connector.reset();
  return result;
}

namespace {

// The string arguments as the service receives them (UTF-16 with their final zero).
q9rpc::Writer Strings(const CString& text) {
  q9rpc::Writer w;
  w.WString(Utf8ToWide(text.GetString()));
  return w;
}

// Characters counted as the service counts them: UTF-16 units.
bool RuleTooLong(const CString& rule) { return Utf8ToWide(rule.GetString()).size() > kMaxRuleLength; }

}  // namespace

// Opnum 0 of the control interface belongs to Connect, so its operations start at 1; those of the
// other two interfaces start at 0.
DWORD DRClient::EnableDrosmere() { return CheckAndCall("DRClient::EnableDrosmere", {kControl, 1, {}}, nullptr); }
DWORD DRClient::DisableDrosmere() { return CheckAndCall("DRClient::DisableDrosmere", {kControl, 2, {}}, nullptr); }

DWORD DRClient::AddRule(const CString& rule, DWORD* ruleId) {
  // Tested before the service state, so a rule of 10241 UTF-16 units is refused even when the
  // service is stopped, while one of 10240 goes through.
  if (RuleTooLong(rule)) {
    Q9LOG_ERROR("DRClient::AddRule", "Rule too long");
    return ERROR_INVALID_PARAMETER;
  }
  // The final true makes the decoder expect the rule id ahead of the result.
  Request request{kControl, 3, Strings(rule), true};
  DWORD id = 0;
  DWORD result = CheckAndCall("DRClient::AddRule", request, &id);
  // Written on failure too: the caller then gets 0 unless the service's answer carried an id.
  if (ruleId) *ruleId = id;
  return result;
}

DWORD DRClient::DeleteRule(const CString& rule) {
  if (RuleTooLong(rule)) {
    Q9LOG_ERROR("DRClient::DeleteRule", "Rule too long");
    return ERROR_INVALID_PARAMETER;
  }
  return CheckAndCall("DRClient::DeleteRule", {kControl, 4, Strings(rule)}, nullptr);
}

DWORD DRClient::DeleteRuleByID(DWORD ruleId) {
  Request request{kControl, 5, {}};
  request.in.U32(ruleId);
  return CheckAndCall("DRClient::DeleteRuleByID", request, nullptr);
}

DWORD DRClient::DeleteAllRules() { return CheckAndCall("DRClient::DeleteAllRules", {kControl, 6, {}}, nullptr); }

DWORD DRClient::BlockInternetTraffic() {
  return CheckAndCall("DRClient::BlockInternetTraffic", {kTraffic, 0, {}}, nullptr);
}

DWORD DRClient::AllowInternetTraffic() {
  return CheckAndCall("DRClient::AllowInternetTraffic", {kTraffic, 1, {}}, nullptr);
}

DWORD DRClient::AllowTrafficToHost(const CString& host) {
  return CheckAndCall("DRClient::AllowTrafficToHost", {kTraffic, 2, Strings(host)}, nullptr);
}

DWORD DRClient::AllowTrafficToNetwork(const CString& network, DWORD value) {
  Request request{kTraffic, 3, Strings(network)};
  // The number follows the string already in the request, in the order of the parameters.
  request.in.U32(value);
  return CheckAndCall("DRClient::AllowTrafficToNetwork", request, nullptr);
}

DWORD DRClient::SetDNSSuffixes(const CString& suffixes) {
  return CheckAndCall("DRClient::SetDNSSuffixes", {kLocation, 0, Strings(suffixes)}, nullptr);
}

DWORD DRClient::SetDisconnectedVPNTrafficOption(DWORD option) {
  Request request{kLocation, 1, {}};
  request.in.U32(option);
  return CheckAndCall("DRClient::SetDisconnectedVPNTrafficOption", request, nullptr);
}
