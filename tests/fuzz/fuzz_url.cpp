// fuzz-deps: q9_common
// URLs come from profiles, settings and gateway replies: any text must be
// canonicalised and split without a crash, and what the splitter accepts must
// hold to its limits and give a request target that a request line can carry
// as it is (no blank, control character or "#") and that splits again unchanged.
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
      for (int i = 0; i < path.GetLength(); ++i) {
        auto c = static_cast<unsigned char>(path[i]);
        if (c <= 0x20 || c >= 0x7F || c == '#') std::abort();
      }
      if (DecodeURLPath(path).Find('\r') >= 0 || DecodeURLPath(path).Find('\n') >= 0) std::abort();
      if (scheme >= kSchemeHttp && scheme <= kSchemeFtp) {
        CString again = CString(q9::GetInternetServiceById(scheme).scheme) + "://" + host + path;
        int scheme2 = 0;
        CString host2, path2;
        std::uint32_t port2 = 0;
        try {
          if (!ParseURL_WININET(again, scheme2, host2, path2, port2, true) || path2 != path) std::abort();
        } catch (const UException&) {
          if (again.GetLength() <= 2083) std::abort();  // only an escaped form that grew past the limit
        }
      }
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
