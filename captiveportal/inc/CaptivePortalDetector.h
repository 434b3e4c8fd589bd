// The captive-portal detector: is there a portal (a hotel, airport or guest
// network that intercepts web traffic until the user signs in) between this
// machine and the Internet? In order: a clean answer of the same second from
// the cache; the system's network list when the caller allows it (a connected
// network that its service reports behind a portal); the dialer library's
// detection when that library is already loaded; the web probe, which fetches
// "http://HOST/PATH" (ActiveWebProbeHost, ActiveWebProbePath) without proxy,
// redirects, cookies, authentication or cache and compares it with the
// expected content (ActiveWebProbeContent). Runs on the user-interface thread.
#pragma once

#include <ctime>
#include <memory>

#include "netlist/netlist.h"
#include "m_strings.h"
#include "win/types.h"

class CCaptivePortalDetector {
 public:
  CCaptivePortalDetector() = default;
  virtual ~CCaptivePortalDetector() = default;
  CCaptivePortalDetector(const CCaptivePortalDetector&) = delete;
  CCaptivePortalDetector& operator=(const CCaptivePortalDetector&) = delete;

  // 1 when a captive portal is found, 0 when none is or the test failed;
  // httpStatus gets the probe's HTTP status (200 when the network list found
  // the portal; left as it was when none was had or the answer came from the
  // cache). allowNLM lets the system's network list be asked first.
  int isCaptive(int* httpStatus, BOOL allowNLM);
  // The network list: true when a connected network is behind a portal.
  // Throws UException without a list, when the list can't be had.
  bool isCaptiveNLM();
  // The dialer's detection, then (unless it answered) the web probe.
  int isCaptiveHTTP(int* httpStatus);
  // The dialer library's detection: 0 on success, 126 when the library is not loaded.
  DWORD DetectCaptivePortalInDialer(int* result, int* httpStatus);
  // Forgets the cached clean result (the session ended with its credentials).
  void ClearCache() { m_cacheExpiry = 0; }

  // Made by the owner right after construction; without one, a call that
  // allows the list fails (0, an error line).
  std::unique_ptr<INetworkListManager> m_pNetworkListManager;
  std::time_t m_cacheExpiry = 0;
  int m_cacheValidity = 0;
  int m_cachedStatus = 0;
};
