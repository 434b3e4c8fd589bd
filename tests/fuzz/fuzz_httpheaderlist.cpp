// fuzz-deps: q9_tunnel
// The HTTP answer parser: any bytes, parsed twice into one list, then every lookup.
#include <cstddef>
#include <cstdint>

#include "u_httpheaderlist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UHttpHeaderList list;
  std::uint32_t n = static_cast<std::uint32_t>(size);
  list.parse(data, n);
  list.parse(data, n / 2);
  CString name, value;
  for (int i = 0; i <= list.getCount(); ++i) {
    list.getAt(i, name, value);
    list.getValue(name, value);
    list.getProxyAuthenticate(i, value);
  }
  list.getValue("Content-Length", value);
  (void)list.getStatusLine();
  list.clear();
  return 0;
}
