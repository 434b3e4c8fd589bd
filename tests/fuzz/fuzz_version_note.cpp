// fuzz-deps: q9_platform_version
// The version-note reader on arbitrary module bytes.
#include <cstddef>
#include <cstdint>

#include "version/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q9ver::VersionNote note;
  if (q9ver::ParseVersionNote(data, size, note) != 0) return 0;
  // A note that parsed holds only named fields.
  for (const auto& field : note.strings)
    if (field.first.empty()) __builtin_trap();
  return 0;
}
