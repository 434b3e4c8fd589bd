// fuzz-deps: q9_tunnel
// The HTTP answer parser: any bytes, parsed twice into one list, then every
// lookup. The second parse of the same bytes adds the same items again and
// leaves the status line and code as they were; a half parsed after them
// adds without a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "u_httpheaderlist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UHttpHeaderList list;
  std::uint32_t n = static_cast<std::uint32_t>(size);
  const int first = list.parse(data, n);
  const int count = list.getCount();
  const CString status = list.getStatusLine();
  const CString protocol = list.getProtocol();
  const std::int32_t code = list.statusCode;
  if (!first && (count != 0 || !status.IsEmpty() || code != 0)) __builtin_trap();
  std::vector<std::pair<CString, CString>> items;
  CString name, value;
  for (int i = 0; i < count; ++i) {
    if (!list.getAt(i, name, value)) __builtin_trap();
    items.emplace_back(name, value);
  }
  if (list.parse(data, n) != first || list.getCount() != 2 * count) __builtin_trap();
  if (list.getStatusLine() != status || list.getProtocol() != protocol || list.statusCode != code) __builtin_trap();
  for (int i = 0; i < count; ++i) {
    if (!list.getAt(count + i, name, value) || name != items[i].first || value != items[i].second) __builtin_trap();
    // A name finds a value: its own, or that of an earlier item of the same name.
    if (!list.getValue(items[i].first, value)) __builtin_trap();
  }
  if (list.getAt(2 * count, name, value)) __builtin_trap();
  list.parse(data, n / 2);
  for (int i = 0; i <= list.getCount(); ++i) {
    list.getAt(i, name, value);
    list.getValue(name, value);
    list.getProxyAuthenticate(i, value);
  }
  list.getValue("Content-Length", value);
  (void)list.getStatusLine();
  list.clear();
  if (list.getCount() != 0 || list.statusCode != 0) __builtin_trap();
  return 0;
}
