// fuzz-deps: q9_installer
// Codebase texts come from the gateway: the codebase splitter and the version parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zrSmartUpdateEx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  UUpdateInfo info;
  USmartUpdateEx::ParseUpdateInfo(text.c_str(), &info);
  DWORD ls = 0, ms = 0;
  ParseVersionString(text.c_str(), ls, ms);
  return 0;
}
