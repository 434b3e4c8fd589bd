// The captive-portal detector: the network list, the dialer library, the web probe.
#include "CaptivePortalDetector.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "URLConnect.h"
#include "client_registry.h"
#include "m_exception.h"
#include "m_io.h"
#include "m_log.h"
#include "m_paths.h"

namespace {

// These are the Windows codes for a missing module and a missing export. isCaptiveHTTP treats the
// first as the ordinary case and logs any other failure.
constexpr DWORD kModNotFound = 126;
constexpr DWORD kProcNotFound = 127;
constexpr DWORD kProbeTimeoutMs = 6000;
constexpr const char* kDialerLibrary = "libzrxdialer.so";

using DetectExProc = int (*)(int* result, int* httpStatus);
using DetectProc = int (*)(int* result);

// The probe's file, removed on every path out of the probe.
class ProbeFile {
 public:
  // No separator is added, so the folder must end in one. mkstemp creates the file and writes its
  // name over the X's; the descriptor is closed because the download works by name.
  explicit ProbeFile(const CString& folder) : name_(std::string(folder.GetString()) + "q9cpdXXXXXX") {
    int fd = ::mkstemp(name_.data());
    if (fd < 0) {
      name_.clear();
      Q9_THROW(-1, "CCaptivePortalDetector::isCaptiveHTTP", "SGetTempFileName() failed");
    }
    ::close(fd);
  }
  ~ProbeFile() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  // A copy would delete the same file a second time, perhaps while the other object still uses it.
  ProbeFile(const ProbeFile&) = delete;
  ProbeFile& operator=(const ProbeFile&) = delete;
  const char* name() const { return name_.c_str(); }

 private:
  std::string name_;
};

// The dialer library, when it is loaded already; the reference is given back
// on every path.
class LoadedLibrary {
 public:
  // With RTLD_NOLOAD dlopen gives a handle only for a library already in the process, yet still
  // counts a reference, which the destructor must return.
  explicit LoadedLibrary(const char* name) : handle_(::dlopen(name, RTLD_NOW | RTLD_NOLOAD)) {}
  ~LoadedLibrary() {
    if (handle_) ::dlclose(handle_);
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  explicit operator bool() const { return handle_ != nullptr; }
  // Test the object first: with a null handle dlsym would search the whole process instead of this
  // library.
  void* Find(const char* symbol) const { return ::dlsym(handle_, symbol); }

 private:
  void* handle_;
};

}  // namespace

DWORD CCaptivePortalDetector::DetectCaptivePortalInDialer(int* result, int* httpStatus) {
  // Only a library already loaded is asked: the detector never loads it.
  LoadedLibrary dialer(kDialerLibrary);
  if (!dialer) return kModNotFound;
  DWORD rc;
  // The extended export is preferred because it reports an HTTP status itself. The plain one has
  // no such output, so 200 is filled in for it.
  if (auto ex = reinterpret_cast<DetectExProc>(dialer.Find("DialerCaptivePortalDetector_DetectEx"))) {
    rc = static_cast<DWORD>(ex(result, httpStatus));
    if (rc) Q9LOG_ERROR("DetectCaptivePortalInDialerEx", "DialerCaptivePortalDetector_DetectEx failed");
  } else if (auto plain = reinterpret_cast<DetectProc>(dialer.Find("DialerCaptivePortalDetector_Detect"))) {
    *httpStatus = 200;
    rc = static_cast<DWORD>(plain(result));
    if (rc) Q9LOG_ERROR("DetectCaptivePortalInDialer", "DialerCaptivePortalDetector_Detect failed");
  } else {
    // With neither export present, result and httpStatus stay as the caller had them.
    rc = kProcNotFound;
    Q9LOG_ERRORF("DetectCaptivePortalInDialer", "GetProcAddress(pfnDialerCaptivePortalDetector_DetectEx) failed (error %1)",
                 static_cast<unsigned>(rc));
  }
  return rc;
}

bool CCaptivePortalDetector::isCaptiveNLM() {
  static const char* kWhere = "CCaptivePortalDetector::isCaptiveNLM";
  // The throw reaches isCaptive, which answers 0 without trying the probe.
  if (!m_pNetworkListManager) Q9_THROW(-1, kWhere, "Network List Manager is not initialized");
  std::vector<std::string> networks;
  HRESULT hr = m_pNetworkListManager->GetNetworks(&networks);
  if (FAILED(hr)) Q9_THROW(hr, kWhere, "Failed to enumerate networks", std::to_string(static_cast<long>(hr)).c_str());
  for (const std::string& network : networks) {
    bool connected = false;
    // A network whose state can't be read is passed over like a disconnected one, so one bad entry
    // doesn't end the search.
    if (FAILED(m_pNetworkListManager->IsConnected(network, &connected)) || !connected) continue;
    // A portal on either IP version is enough. A property that can't be read is logged and the
    // other one is still tried.
    for (const char* name : {"NA_InternetConnectivityV4", "NA_InternetConnectivityV6"}) {
      DWORD value = 0;
      hr = m_pNetworkListManager->GetProperty(network, name, &value);
      if (FAILED(hr))
        Q9LOG_WARNF(kWhere, "Failed to get %1 %2", name, static_cast<long>(hr));
      else if (value == kConnectivityPortal)
        return true;
    }
  }
  return false;
}

int CCaptivePortalDetector::isCaptiveHTTP(int* httpStatus) {
  static const char* kWhere = "CCaptivePortalDetector::isCaptiveHTTP";
  int result = 0;
  DWORD rc = DetectCaptivePortalInDialer(&result, httpStatus);
  if (rc == 0) {
    Q9LOG_DETAILF(kWhere, "%1, %2", "DetectCaptivePortalInDialer (result)",
                  result == 1 ? "Captive portal detected" : "No captive portal detected");
    // An answer from the dialer is final: no probe runs, and the cache is not filled.
    return result;
  }
  if (rc != kModNotFound) Q9LOG_ERRORF(kWhere, "DetectCaptivePortalInDialer failed (error %1)", static_cast<unsigned>(rc));

  CString host = GetActiveWebProbeHost();
  CString path = GetActiveWebProbePath();
  CString expected = GetActiveWebProbeContent();
  CString url = "http://" + host + "/" + path;
  ProbeFile file(SGetTempPath());

  // Only the probe decides from here: what a failing export may have written
  // into the result is no answer.
  int answer = 0;
  URLConnectEx connector(INTERNET_OPEN_TYPE_DIRECT);
  connector.m_csUserAgent = GetProductName();
  connector.m_csHeaders = "Host: " + host + "\r\nConnection: close\r\n";
  connector.m_dwConnectTimeout = kProbeTimeoutMs;
  connector.m_dwReadTimeout = kProbeTimeoutMs;
  // Without the no-redirect flag the sign-in page would be followed and the 3xx status tested
  // below would be lost; without the cache flags an old copy of the probe file could hide a
  // portal.
  connector.m_dwRequestFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_AUTO_REDIRECT |
                               INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_AUTH | INTERNET_FLAG_PRAGMA_NOCACHE;
  int dl = connector.DownloadFile(url, file.name());
  int status = static_cast<int>(connector.StatusCode());
  *httpStatus = status;
  // The file is looked at only after a complete download with status 200. Otherwise the status
  // decides: 302 means a portal, while 503 or no connection at all gives 0, as an unreachable host
  // proves no portal.
  if (dl != 0 || status != 200) {
    Q9LOG_DETAILF("CCaptivePortalDetector::isCaptiveHTTP (rc, HTTP status)", "Download failed %1 %2", dl, status);
    if (status == 301 || status == 302 || status == 303 || status == 307) answer = 1;
  } else if (UGetFileSize(file.name()) != static_cast<ULONGLONG>(expected.GetLength())) {
    // A portal may answer 200 with its own page. Comparing sizes first settles most such cases
    // without reading the file; a page of equal length is caught by the content test that follows.
    answer = 1;
    Q9LOG_DETAIL(kWhere, "Probe file size does not match. Captive portal detected.");
  } else if (readFromFile(file.name(), "") != expected) {
    answer = 1;
    Q9LOG_DETAIL(kWhere, "Probe file content does not match. Captive portal detected.");
  } else {
    Q9LOG_DETAIL(kWhere, "Probe file content does match. No captive portal detected.");
    // Only this clean outcome is stored. Portals and failed downloads are not, so the next call
    // probes again and notices when the user has signed in.
    m_cachedStatus = 0;
    // With a validity of 0 the entry expires at the current second, and the test in isCaptive
    // still accepts it within that second.
    m_cacheExpiry = std::time(nullptr) + m_cacheValidity;
  }
  connector.Close();
  return answer;
}

// The entry point that turns exceptions from the steps below into the answer 0, so a failed test
// looks the same to the caller as no portal.
int CCaptivePortalDetector::isCaptive(int* httpStatus, BOOL allowNLM) {
  static const char* kWhere = "CCaptivePortalDetector::isCaptive";
  [[maybe_unused]] int code = 0;
  try {
    // Equality counts as valid: an expiry of 1000 is used at time 1000 and refused at 1001. The
    // initial expiry of 0, which ClearCache restores, lies far in the past and so means no entry.
    if (std::difftime(m_cacheExpiry, std::time(nullptr)) >= 0) {
      Q9LOG_DETAIL(kWhere, "Using cached captive portal detection status");
      return m_cachedStatus;
    }
    // The list is asked when the system's network service runs; else the
    // dialer and the probe decide, as on a system without one.
    if (allowNLM && (!m_pNetworkListManager || m_pNetworkListManager->IsAvailable())) {
      // A missing manager is let through to this call on purpose: it throws there and is logged,
      // instead of quietly falling back to the probe.
      if (isCaptiveNLM()) {
        *httpStatus = 200;
        Q9LOG_DETAIL(kWhere, "Captive portal detected by Windows in isCaptiveNLM()");
        return 1;
      }
    }
    // A "no" from the network list is not final; the dialer and the probe still get their turn.
    return isCaptiveHTTP(httpStatus);
  }
  Q9_CATCH_BOUNDARY(kWhere, "CCaptivePortalDetector::isCaptive - EXCEPTION", code)
  return 0;
}
