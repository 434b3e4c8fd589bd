// fuzz-deps: q9_common
// URLs come from profiles, settings and gateway replies: any text must be
// canonicalised and split without a crash, and what the splitter accepts must
// hold to its limits and never carry a line break into a request line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Uri.h"
#include "m_exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CString url(text.c_str());
  try {
    CanonicalizeURL(url);
  } catch (const UException&) {
  }
  try {
    int scheme = 0;
    CString host, path;
    std::uint32_t port = 0;
    if (ParseURL_WININET(url, scheme, host, path, port, true)) {
      if (host.GetLength() > 256 || port > 65535) std::abort();
      if (path.Find('\r') >= 0 || path.Find('\n') >= 0) std::abort();
      if (host.Find('\r') >= 0 || host.Find('\n') >= 0 || host.Find(' ') >= 0) std::abort();
      if (scheme < -1 || scheme > 4) std::abort();
    }
  } catch (const UException&) {
  }
  try {
    q9::Uri uri = q9::CreateUri(url);
    uri.ToString();
    if (!uri.m_csPath.IsEmpty() && uri.m_csPath[0] == '/') std::abort();
  } catch (const UException&) {
  }
  return 0;
}
