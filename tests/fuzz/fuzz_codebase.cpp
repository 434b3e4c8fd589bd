// fuzz-deps: q9_installer
// Codebase texts come from the gateway: the codebase splitter and the version
// parser. A version that parses, written as its four parts, parses to the
// same two words; the file name is one path segment, without query or fragment.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zrSmartUpdateEx.h"

namespace {
std::string Written(DWORD ls, DWORD ms) {
  return std::to_string(ms >> 16) + "," + std::to_string(ms & 0xFFFF) + "," + std::to_string(ls >> 16) + "," +
         std::to_string(ls & 0xFFFF);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  UUpdateInfo info;
  USmartUpdateEx::ParseUpdateInfo(text.c_str(), &info);
  if (info.strFileName.FindOneOf("/\\?#") >= 0) __builtin_trap();
  DWORD ls = 0, ms = 0;
  if (ParseVersionString(text.c_str(), ls, ms)) {
    DWORD ls2 = 0, ms2 = 0;
    if (!ParseVersionString(Written(ls, ms).c_str(), ls2, ms2) || ls2 != ls || ms2 != ms) __builtin_trap();
  }
  return 0;
}
