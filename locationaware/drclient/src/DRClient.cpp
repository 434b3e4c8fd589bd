#include "DRClient.h"

#include <vector>

#include "m_exception.h"
#include "m_log.h"
#include "rpc/rpc.h"
#include "scm/scm.h"
#include "win/codepage.h"

namespace {

enum { kControl = 0, kTraffic = 1, kLocation = 2 };
const char* const kInterfaces[3] = {kDrosmereControlInterface, kDrosmereTrafficInterface, kDrosmereLocationInterface};

// The runtime's status for a call without a binding.
constexpr long RPC_S_INVALID_BINDING = 1702;

}  // namespace

DWORD QueryServiceState(const char* name) {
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

bool IsFirewallServiceRunning() { return QueryServiceState(kFirewallServiceName) == SERVICE_RUNNING; }

// ---- RPCConnector ------------------------------------------------------------------------

RPCConnector::RPCConnector(const char* endpoint) : m_endpoint(endpoint ? endpoint : "") { Connect(); }

RPCConnector::~RPCConnector() = default;

bool RPCConnector::Connect() {
  static const char* kWhere = "RPCConnector::Connect";
  int code = 0;
  try {
    std::string path;
    if (!q9rpc::EndpointPath(m_endpoint, &path))
      throw UException(static_cast<int>(q9rpc::RPC_S_INVALID_ENDPOINT_FORMAT),
                       "Failed to compose string binding (RPC_STATUS: %ld)", q9rpc::RPC_S_INVALID_ENDPOINT_FORMAT);
    for (int i = 0; i < 3; ++i) {
      q9rpc::InterfaceId id;
      q9rpc::InterfaceId::Parse(kInterfaces[i], 1, 0, &id);
      q9rpc::Binding::Options options;
      options.checkServer = true;  // the service must prove to be root (or this user)
      m_bindings[i] = std::make_unique<q9rpc::Binding>(m_endpoint, id, options);
    }
    return true;
  }
  Q9_CATCH_BOUNDARY(kWhere, "RPCConnector::Connect - EXCEPTION", code)
  (void)code;
  for (auto& b : m_bindings) b.reset();
  return false;
}

// ---- DRClient ------------------------------------------------------------------------------

struct DRClient::Request {
  int iface;
  std::uint16_t opnum;
  q9rpc::Writer in;
  bool outId = false;  // a 32-bit rule id comes before the result
};

DWORD DRClient::GuardedCall(const char* method, const Request& request, DWORD* out) {
  q9rpc::Binding* binding = m_connector ? m_connector->Binding(request.iface) : nullptr;
  long status = RPC_S_INVALID_BINDING;
  if (binding) {
    std::vector<std::uint8_t> answer;
    std::uint64_t context = 0;
    status = binding->Call(request.opnum, 0, request.in, &answer, &context);
    if (status == q9rpc::RPC_S_OK) {
      q9rpc::Reader r(answer.data(), answer.size());
      std::uint32_t id = 0, result = 0;
      if (request.outId) r.U32(&id);
      r.U32(&result);
      if (r.Done()) {
        if (out) *out = id;
        return result;
      }
      status = q9rpc::RPC_X_BAD_STUB_DATA;
    }
  }
  Q9LOG_ERRORF(method, "Failed to perform PRC-call:error=%1", static_cast<unsigned int>(status));
  return static_cast<DWORD>(status);
}

DWORD DRClient::Connect() {
  if (m_connector) return DRSERVICE_OK;
  m_connector = std::make_shared<RPCConnector>(m_endpoint.c_str());
  Request request{kControl, 0, {}};
  return GuardedCall("DRClient::Connect", request, nullptr);
}

DWORD DRClient::CheckAndCall(const char* method, const Request& request, DWORD* out) {
  if (!IsFirewallServiceRunning()) {
    Q9LOG_ERROR("DRClient::CheckAndCall", "Service isn't running");
    return DRSERVICE_NOT_RUNNING;
  }
  if (!m_connector) {
    DWORD connected = Connect();
    if (connected != DRSERVICE_OK) return connected;
  }
  DWORD result = GuardedCall(method, request, out);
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

DWORD DRClient::EnableDrosmere() { return CheckAndCall("DRClient::EnableDrosmere", {kControl, 1, {}}, nullptr); }
DWORD DRClient::DisableDrosmere() { return CheckAndCall("DRClient::DisableDrosmere", {kControl, 2, {}}, nullptr); }

DWORD DRClient::AddRule(const CString& rule, DWORD* ruleId) {
  if (RuleTooLong(rule)) {
    Q9LOG_ERROR("DRClient::AddRule", "Rule too long");
    return ERROR_INVALID_PARAMETER;
  }
  Request request{kControl, 3, Strings(rule), true};
  DWORD id = 0;
  DWORD result = CheckAndCall("DRClient::AddRule", request, &id);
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
