// Stand-in of the dialer library's captive-portal detection: built once with
// both exports, once with each alone and once with neither, each under the
// library's own soname (libzrxdialer.so), so a process that loaded one finds
// it by that name. A test scripts what the exports answer and reads how often
// each was called.
#include <atomic>

namespace {

std::atomic<int> g_code{0};
std::atomic<int> g_result{0};
std::atomic<int> g_status{200};
std::atomic<int> g_exCalls{0};
std::atomic<int> g_plainCalls{0};

}  // namespace

extern "C" {

// What the exports answer from now on: their return code, the result they
// write (1: a portal) and the HTTP status the extended one writes.
__attribute__((visibility("default"))) void DialerStandin_Script(int code, int result, int status) {
  g_code = code;
  g_result = result;
  g_status = status;
}

// Calls of DialerCaptivePortalDetector_DetectEx (which 1) or _Detect (0).
__attribute__((visibility("default"))) int DialerStandin_Calls(int which) {
  return which ? g_exCalls.load() : g_plainCalls.load();
}

#ifdef Q9_DIALER_DETECT_EX
__attribute__((visibility("default"))) int DialerCaptivePortalDetector_DetectEx(int* result, int* httpStatus) {
  ++g_exCalls;
  *result = g_result;
  *httpStatus = g_status;
  return g_code;
}
#endif

#ifdef Q9_DIALER_DETECT
__attribute__((visibility("default"))) int DialerCaptivePortalDetector_Detect(int* result) {
  ++g_plainCalls;
  *result = g_result;
  return g_code;
}
#endif

}  // extern "C"
