// The system's list of networks with their connectivity: NetworkManager over
// the system bus. A network here is a network device; it is connected once it
// is activated, and its connectivity values are the service's (2: behind a
// captive portal; 3 limited, 4 full).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "win/types.h"

class INetworkListManager {
 public:
  virtual ~INetworkListManager() = default;
  // Whether the system's network service is there to ask (it owns its bus name).
  virtual bool IsAvailable() = 0;
  // The networks: S_OK, or the failure.
  virtual HRESULT GetNetworks(std::vector<std::string>* networks) = 0;
  // S_OK with whether the network is connected, or the failure.
  virtual HRESULT IsConnected(const std::string& network, bool* connected) = 0;
  // S_OK with a property of the network, "NA_InternetConnectivityV4" or
  // "NA_InternetConnectivityV6" (the service's IPv4 and IPv6 connectivity),
  // or the failure.
  virtual HRESULT GetProperty(const std::string& network, const char* name, DWORD* value) = 0;
  // S_OK with an option of the network's IPv4 lease as the service names it
  // ("wpad" for option 252), HRESULT_FROM_WIN32(ERROR_NOT_FOUND) when the
  // network has no lease or the lease no such option, or the failure.
  virtual HRESULT GetDhcpOption(const std::string& network, const char* name, std::string* value) {
    (void)network, (void)name, (void)value;
    return E_NOTIMPL;
  }
};

// A connectivity value: the network sits behind a captive portal.
constexpr DWORD kConnectivityPortal = 2;

// The service on the system bus; it connects when asked, so making it never fails.
std::unique_ptr<INetworkListManager> CreateNetworkListManager();
