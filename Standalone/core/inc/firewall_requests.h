// The application's requests to the firewall service in locked mode: traffic
// to a host allowed address by address (with retries), the location settings,
// and the host resolution they use.
#pragma once

#include <functional>
#include <vector>

#include "DRClient.h"
#include "m_strings.h"

namespace q9 {

// The scope of the socket library's start-up. Sockets here need none: the
// scope is kept so that resolution reads as the system's other callers do.
class WSAStartuper {
 public:
  WSAStartuper() = default;
  ~WSAStartuper() = default;
};

// Every address of the host as numeric text, in the resolver's order, each
// once. A bracketed IPv6 literal is read without its brackets. False after
// the logged error "getaddrinfo(%1) failed with error: %2".
bool ResolveHostName(const CString& host, std::vector<CString>& addresses);

}  // namespace q9

// The texts joined with the separator.
CString JoinStrings(const std::vector<CString>& texts, const char* separator);

// The profile's location settings that the firewall service takes.
struct UNLAInfo {
  DWORD trafficOption = 0;  // DISCONNECTED_VPN_TRAFFIC_OPTION, 0 when absent
  std::vector<CString> dnsSuffixes;
};

class UFirewallRequests {
 public:
  using Sleeper = std::function<void(DWORD ms)>;
  using Resolver = std::function<bool(const CString& host, std::vector<CString>& addresses)>;
  // The client is shared with the rest of the application; sleeps block the
  // calling thread and names go to q9::ResolveHostName unless others are
  // given (tests).
  explicit UFirewallRequests(std::shared_ptr<IDRService> client, Sleeper sleeper = {}, Resolver resolver = {});

  // Resolves the host and asks the service to allow traffic to each address:
  // up to 5 attempts an address, waiting k seconds before attempt k; after an
  // address failed for good every further address gets one attempt.
  void AllowTrafficToHost(const CString& host);
  // Sends the traffic option and, unless it is 0, the DNS suffixes joined by
  // ","; null info (no profile) logs "Invalid pointer".
  void SendNLAInfotoService(const UNLAInfo* info);
  // Locked mode before a server is contacted: block Internet traffic, then
  // allow the server's host and the active web probe's host.
  void OpenForServer(const CString& server, const CString& probeUrl);

  IDRService* Client() const { return m_client.get(); }

 private:
  std::shared_ptr<IDRService> m_client;
  Sleeper m_sleep;
  Resolver m_resolve;
};
