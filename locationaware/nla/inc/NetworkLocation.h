// Where the machine stands: the answer of the location test and the wParam
// of the location message (32795), with what the last test found.
#pragma once

#include <string>

enum NetworkLocation : int {
  LOCAL_NETWORK_UNKNOWN = 0,
  LOCAL_NETWORK_UNAVAILABLE = 1,  // remote
  LOCAL_NETWORK_AVAILABLE = 2,    // the corporate network is reachable
};

// "LOCAL_NETWORK_UNKNOWN", ... ; "Invalid network location" for any other value.
const char* GetNetworkLocationName(int location);

struct NetworkLocationResult {
  // 0 nothing yet, 1 the current test's, 2 invalidated after a resume.
  int validity = 0;
  // 0 none, 1 an adapter's DNS suffix matched, 2 a domain controller answered.
  int method = 0;
  // The matched suffix or the domain.
  std::string name;
};

class INetworkLocationTest {
 public:
  virtual ~INetworkLocationTest() = default;
  virtual NetworkLocation TestNetworkLocation() = 0;
  virtual void RefreshSettings() = 0;
};

class INetworkAvailabilityChangedHandler {
 public:
  virtual ~INetworkAvailabilityChangedHandler() = default;
  virtual void OnNetworkAvailabilityChanged(NetworkLocation location) = 0;
  virtual void OnLocationReset() = 0;
  virtual void OnNetworkChanged() = 0;
};
