// The captive-portal detector's probe.
#include "CaptivePortalDetector.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client_registry.h"
#include "m_exception.h"
#include "m_io.h"
#include "m_log.h"
#include "m_paths.h"
#include "wininet/wininet.h"

namespace {

constexpr DWORD kModNotFound = 126;
constexpr DWORD kProcNotFound = 127;
constexpr DWORD kProbeTimeoutMs = 6000;
constexpr const char* kDialerLibrary = "libzrxdialer.so";

using DetectExProc = int (*)(int* result, int* httpStatus);
using DetectProc = int (*)(int* result);

// The probe file into the temporary file: 0 when the server answered 200 and
// the body was written; the status is the answer's (0 when none came).
int DownloadFile(const CString& url, const CString& host, const std::string& file, int* httpStatus) {
  *httpStatus = 0;
  HINTERNET session = InternetOpenA("q9qnclientW", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  if (!session) return -1;
  DWORD timeout = kProbeTimeoutMs;
  InternetSetOptionA(session, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
  InternetSetOptionA(session, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
  CString headers = "Host: " + host + "\r\nConnection: close\r\n";
  DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_AUTO_REDIRECT |
                INTERNET_FLAG_NO_COOKIES | INTERNET_FLAG_NO_AUTH | INTERNET_FLAG_PRAGMA_NOCACHE;
  HINTERNET request = InternetOpenUrlA(session, url, headers, static_cast<DWORD>(headers.GetLength()), flags, 0);
  int rc = -1;
  if (request) {
    DWORD status = 0, size = sizeof status;
    if (HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr))
      *httpStatus = static_cast<int>(status);
    if (status == 200) {
      if (FILE* out = std::fopen(file.c_str(), "wb")) {
        char buffer[4096];
        DWORD got = 0;
        bool ok = true;
        while ((ok = InternetReadFile(request, buffer, sizeof buffer, &got)) && got > 0)
          ok = std::fwrite(buffer, 1, got, out) == got;
        rc = std::fclose(out) == 0 && ok ? 0 : -1;
      }
    }
    InternetCloseHandle(request);
  }
  InternetCloseHandle(session);
  return rc;
}

}  // namespace

DWORD CCaptivePortalDetector::DetectCaptivePortalInDialer(int* result, int* httpStatus) {
  // Only a library already loaded is asked: the detector never loads it.
  void* module = ::dlopen(kDialerLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (!module) return kModNotFound;
  DWORD rc;
  if (auto ex = reinterpret_cast<DetectExProc>(::dlsym(module, "DialerCaptivePortalDetector_DetectEx"))) {
    rc = static_cast<DWORD>(ex(result, httpStatus));
    if (rc) Q9LOG_ERROR("DetectCaptivePortalInDialerEx", "DialerCaptivePortalDetector_DetectEx failed");
  } else if (auto plain = reinterpret_cast<DetectProc>(::dlsym(module, "DialerCaptivePortalDetector_Detect"))) {
    *httpStatus = 200;
    rc = static_cast<DWORD>(plain(result));
    if (rc) Q9LOG_ERROR("DetectCaptivePortalInDialer", "DialerCaptivePortalDetector_Detect failed");
  } else {
    rc = kProcNotFound;
    Q9LOG_ERRORF("DetectCaptivePortalInDialer", "GetProcAddress(pfnDialerCaptivePortalDetector_DetectEx) failed (error %1)",
                 static_cast<unsigned>(rc));
  }
  ::dlclose(module);
  return rc;
}

int CCaptivePortalDetector::isCaptiveHTTP(int* httpStatus) {
  static const char* kWhere = "CCaptivePortalDetector::isCaptiveHTTP";
  int result = 0;
  DWORD rc = DetectCaptivePortalInDialer(&result, httpStatus);
  if (rc == 0) {
    Q9LOG_DETAILF(kWhere, "%1, %2", "DetectCaptivePortalInDialer (result)",
                  result == 1 ? "Captive portal detected" : "No captive portal detected");
    return result;
  }
  if (rc != kModNotFound) Q9LOG_ERRORF(kWhere, "DetectCaptivePortalInDialer failed (error %1)", static_cast<unsigned>(rc));

  CString host = GetActiveWebProbeHost();
  CString path = GetActiveWebProbePath();
  CString expected = GetActiveWebProbeContent();
  CString url = "http://" + host + "/" + path;
  CString folder = SGetTempPath();
  std::string file = std::string(folder.GetString()) + "q9cpdXXXXXX";
  int fd = ::mkstemp(file.data());
  if (fd < 0) Q9_THROW(-1, kWhere, "SGetTempFileName() failed");
  ::close(fd);
  int answer = result;
  int status = 0;
  int dl = DownloadFile(url, host, file, &status);
  *httpStatus = status;
  if (dl != 0) {
    Q9LOG_DETAILF("CCaptivePortalDetector::isCaptiveHTTP (rc, HTTP status)", "Download failed %1 %2", dl, status);
    if (status == 301 || status == 302 || status == 303 || status == 307) answer = 1;
  } else {
    CString content = readFromFile(file.c_str(), "");
    long long size = 0;
    if (FILE* in = std::fopen(file.c_str(), "rb")) {
      std::fseek(in, 0, SEEK_END);
      size = std::ftell(in);
      std::fclose(in);
    }
    if (size != expected.GetLength()) {
      answer = 1;
      Q9LOG_DETAIL(kWhere, "Probe file size does not match. Captive portal detected.");
    } else if (content != expected) {
      answer = 1;
      Q9LOG_DETAIL(kWhere, "Probe file content does not match. Captive portal detected.");
    } else {
      answer = 0;
      Q9LOG_DETAIL(kWhere, "Probe file content does match. No captive portal detected.");
      m_cachedStatus = 0;
      m_cacheExpiry = std::time(nullptr) + m_cacheValidity;
    }
  }
  ::unlink(file.c_str());
  return answer;
}

int CCaptivePortalDetector::isCaptive(int* httpStatus, BOOL allowNLM) {
  (void)allowNLM;  // there is no system network list to ask here: the probe decides
  try {
    if (std::difftime(m_cacheExpiry, std::time(nullptr)) >= 0) {
      Q9LOG_DETAIL("CCaptivePortalDetector::isCaptive", "Using cached captive portal detection status");
      return m_cachedStatus;
    }
    return isCaptiveHTTP(httpStatus);
  } catch (const UException&) {
    Q9LOG_CAUGHT("CCaptivePortalDetector::isCaptive", "CCaptivePortalDetector::isCaptive");
    return 0;
  } catch (...) {
    Q9LOG_ERROR("CCaptivePortalDetector::isCaptive", "CCaptivePortalDetector::isCaptive - EXCEPTION");
    return 0;
  }
}
