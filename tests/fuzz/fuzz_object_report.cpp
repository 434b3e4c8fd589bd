// fuzz-deps: q9_object_bridge
// The hosting bridge's reading of a page's object report on any bytes: a
// report is read whole or refused (leaving the result alone); one that reads
// has its bounds kept, and written back as the page's script writes it, reads
// again to the same report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ObjectBridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace q9::NAContainer;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ObjectReport report;
  report.id = -1;
  if (!ParseObjectReport(text, &report)) {
    if (report.id != -1) std::abort();
    return 0;
  }
  if (report.id < 0 || report.id > kMaxObjectId || report.params.size() > kMaxObjectParams ||
      report.rect.right < report.rect.left || report.rect.bottom < report.rect.top)
    std::abort();
  for (const auto& [name, value] : report.params)
    if (name.empty() || name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) std::abort();
  const std::string written = FormatObjectReport(report);
  ObjectReport again;
  if (!ParseObjectReport(written, &again) || FormatObjectReport(again) != written || again.id != report.id ||
      again.clsid != report.clsid || again.params != report.params)
    std::abort();
  return 0;
}
