// The captive-portal detector: asks the dialer library when it is loaded,
// else fetches the probe file "http://HOST/PATH" (ActiveWebProbeHost,
// ActiveWebProbePath) without proxy, redirects, cookies or cache and compares
// it with the expected content (ActiveWebProbeContent). A portal answers with
// a redirect or with a page of its own. Runs on the user-interface thread.
#pragma once

#include <ctime>

#include "m_strings.h"
#include "win/types.h"

class CCaptivePortalDetector {
 public:
  CCaptivePortalDetector() = default;
  virtual ~CCaptivePortalDetector() = default;
  CCaptivePortalDetector(const CCaptivePortalDetector&) = delete;
  CCaptivePortalDetector& operator=(const CCaptivePortalDetector&) = delete;

  // 1 when a captive portal is found, 0 when none is or the test failed;
  // httpStatus gets the probe's HTTP status (left 0 when none was had or the
  // answer came from the cache).
  int isCaptive(int* httpStatus, BOOL allowNLM);
  // The web probe (after the dialer's detection, when its library is loaded).
  int isCaptiveHTTP(int* httpStatus);
  // The dialer library's detection: 0 on success, 126 when the library is not loaded.
  DWORD DetectCaptivePortalInDialer(int* result, int* httpStatus);
  // Forgets the cached clean result (the session ended with its credentials).
  void ClearCache() { m_cacheExpiry = 0; }

  std::time_t m_cacheExpiry = 0;
  int m_cacheValidity = 0;
  int m_cachedStatus = 0;
};
