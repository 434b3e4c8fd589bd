/*
 * Asks the firewall service, through m_client, to block traffic and to let chosen hosts through.
 * OpenForServer sends the block request, then takes the host out of each URL and passes it to
 * AllowTrafficToHost, which resolves it and requests every address found. SendNLAInfotoService
 * separately sends the traffic option and the DNS suffixes. Failures are logged and not reported
 * to the caller.
 */
#include "firewall_requests.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "ServerUrl.h"
#include "m_log.h"
#include "rpc/rpc.h"
#include "system_helpers.h"
#include "win/codepage.h"

namespace q9 {

bool ResolveHostName(const CString& host, std::vector<CString>& addresses) {
  [[maybe_unused]] WSAStartuper winsock;
  CString name = host;
  // Drops the brackets a URL puts around an IPv6 address, so [::1] is looked up as ::1.
  if (name.GetLength() > 2 && name[0] == '[' && name[name.GetLength() - 1] == ']')
    name = name.Mid(1, name.GetLength() - 2);
  // One entry per address: without a socket type the resolver here answers
  // every address once for each type.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  std::u16string wide = Utf8ToWide(name.GetString());
  int rc = getaddrinfoT(wide.c_str(), nullptr, &hints, &result);
  if (rc != 0) {
    Q9LOG_ERRORF("q9::ResolveHostName", "getaddrinfo(%1) failed with error: %2", host, rc);
    return false;
  }
  for (addrinfo* a = result; a; a = a->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0 || !*text)
      continue;
    CString address(text);
    bool seen = false;
    // Compares with everything already in the list, including entries the caller put there, so
    // results can be gathered over several calls without duplicates.
    for (const CString& s : addresses) seen = seen || s == address;
    if (!seen) addresses.push_back(address);
  }
  freeaddrinfo(result);
  // True means the lookup itself worked; the list may still be empty, which AllowTrafficToHost
  // checks for.
  return true;
}

}  // namespace q9

// Puts the separator between items only. Empty items keep their place, so a, an empty text and b
// give "a,,b" with a comma.
CString JoinStrings(const std::vector<CString>& texts, const char* separator) {
  CString joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) joined += separator;
    joined += texts[i];
  }
  return joined;
}

UFirewallRequests::UFirewallRequests(std::shared_ptr<IDRService> client, Sleeper sleeper, Resolver resolver)
    : m_client(std::move(client)), m_sleep(std::move(sleeper)), m_resolve(std::move(resolver)) {
  // An empty function object would throw when called, so the real resolver and sleep stand in for
  // whichever the caller left out.
  if (!m_resolve) m_resolve = q9::ResolveHostName;
  if (!m_sleep) m_sleep = [](DWORD ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

void UFirewallRequests::AllowTrafficToHost(const CString& host) {
  static const char* kWhere = "CStandaloneApp::AllowTrafficToHost";
  if (!m_client) {
    Q9LOG_ERROR(kWhere, "Invalid pointer");
    return;
  }
  std::vector<CString> addresses;
  if (!m_resolve(host, addresses) || addresses.empty()) {
    Q9LOG_ERRORF(kWhere, "Failed to resolve host name: %1", host);
    return;
  }
  bool finalFailure = false;
  for (const CString& address : addresses) {
    // Once one address has used up its five attempts, the remaining ones get a single try each,
    // which keeps a dead service from costing the full wait per address.
    const unsigned attempts = finalFailure ? 1 : 5;
    DWORD result = 0;
    bool allowed = false;
    for (unsigned k = 0; k < attempts && !allowed; ++k) {
      // Waits 1, 2, 3 and 4 seconds before the repeats, so an address that keeps failing takes 10
      // seconds of sleep.
      if (k) m_sleep(k * 1000);
      result = m_client->AllowTrafficToHost(address);
      if (result == DRSERVICE_OK) {
        Q9LOG_DETAIL(kWhere, "AllowTrafficToHost() returned DRSERVICE_OK");
        allowed = true;
      } else {
        Q9LOG_WARNF(kWhere, "AllowTrafficToHost() returned: %1 Count: %2", static_cast<unsigned int>(result), k);
      }
    }
    if (!allowed && !finalFailure) {
      Q9LOG_ERRORF(kWhere, "AllowTrafficToHost() failed: %1: Final Failure", static_cast<unsigned int>(result));
      finalFailure = true;
    }
  }
}

void UFirewallRequests::SendNLAInfotoService(const UNLAInfo* info) {
  static const char* kWhere = "CStandaloneApp::SendNLAInfotoService";
  if (!m_client || !info) {
    Q9LOG_ERROR(kWhere, "Invalid pointer");
    return;
  }
  if (!IsFirewallServiceRunning()) {
    Q9LOG_WARN(kWhere, "Service is not running");
    return;
  }
  // Goes first because its answer decides the rest: an unknown interface or any other error ends
  // the exchange before suffixes are sent.
  DWORD result = m_client->SetDisconnectedVPNTrafficOption(info->trafficOption);
  if (result == static_cast<DWORD>(q9rpc::RPC_S_UNKNOWN_IF)) {
    Q9LOG_WARN(kWhere, "SetNLAConfiguration RPC IF unknown. Service is not compatible");
    return;
  }
  if (result != DRSERVICE_OK) {
    Q9LOG_ERRORF(kWhere, "Failed to set DNS Suffixes. Error:%1", static_cast<unsigned long long>(result));
    return;
  }
  // Option 0 blocks all traffic while the VPN is down, so suffixes would have no use.
  if (info->trafficOption == 0) {
    Q9LOG_DETAIL(kWhere, "We are blocking traffic when VPN is not connected", "Ignore DNS suffixes");
    return;
  }
  CString suffixes = JoinStrings(info->dnsSuffixes, ",");
  if (suffixes.IsEmpty()) {
    Q9LOG_WARN(kWhere, "No suffixes");
    return;
  }
  result = m_client->SetDNSSuffixes(suffixes);
  if (result == static_cast<DWORD>(q9rpc::RPC_S_UNKNOWN_IF))
    Q9LOG_WARN(kWhere, "SetDNSSuffixes RPC IF unknown. Service is incompatible");
  else if (result != DRSERVICE_OK)
    Q9LOG_ERRORF(kWhere, "Failed to set DNS Suffixes. Error:%1", static_cast<unsigned long long>(result));
}

void UFirewallRequests::OpenForServer(const CString& server, const CString& probeUrl) {
  if (!m_client) {
    Q9LOG_ERROR("CStandaloneApp::ConnectServer", "Invalid pointer");
    return;
  }
  m_client->BlockInternetTraffic();
  for (const CString& url : {server, probeUrl}) {
    CString host, scheme, path;
    std::uint32_t port = 0;
    // A URL that can't be split is skipped, and the other one is still handled.
    if (SplitURL(url, host, port, scheme, path)) AllowTrafficToHost(host);
  }
}
