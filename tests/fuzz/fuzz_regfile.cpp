// fuzz-deps: q9_platform_registry
// The hive reader takes files that people edit by hand: any text must be
// read without a crash, and what it reads must survive a write and a re-read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "registry/regfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  q9registry::ParseResult r = q9registry::ParseRegFile(text, "HKEY_CURRENT_USER");
  std::string written = q9registry::WriteRegFile(*r.root, "HKEY_CURRENT_USER");
  q9registry::ParseResult again = q9registry::ParseRegFile(written, "HKEY_CURRENT_USER");
  if (!again.ok) std::abort();
  if (q9registry::WriteRegFile(*again.root, "HKEY_CURRENT_USER") != written) std::abort();
  return 0;
}
