// fuzz-deps: q9_platform_webview_codec
// What the web process sends for window.external is read in the browser's
// process: any bytes must be refused or decoded without a crash, and what is
// decoded must encode to bytes that decode to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "webview/bridge_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q9web::PageMessage m;
  if (q9web::DecodePageMessage(data, size, m)) {
    std::string again = q9web::EncodePageMessage(m);
    q9web::PageMessage n;
    if (!q9web::DecodePageMessage(reinterpret_cast<const uint8_t*>(again.data()), again.size(), n)) std::abort();
    if (q9web::EncodePageMessage(n) != again) std::abort();
  }
  q9web::HostAnswer a;
  if (q9web::DecodeHostAnswer(data, size, a)) {
    std::string again = q9web::EncodeHostAnswer(a);
    q9web::HostAnswer b;
    if (!q9web::DecodeHostAnswer(reinterpret_cast<const uint8_t*>(again.data()), again.size(), b)) std::abort();
  }
  return 0;
}
