// fuzz-deps: q9_common
// Any text may reach a log line as an address: its loggable form is made
// without a crash, is its own loggable form, and a "scheme://" form keeps no
// "@" (user name or password) in front of its path.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CString once = LoggableURL(text.c_str());
  CString twice = LoggableURL(once);
  if (once != twice) std::abort();
  std::string out(once.GetString());
  std::size_t i = 0;
  while (i < out.size() && (std::isalnum(static_cast<unsigned char>(out[i])) || out[i] == '+' || out[i] == '-' ||
                            out[i] == '.'))
    ++i;
  if (i > 0 && std::isalpha(static_cast<unsigned char>(out[0])) && out.compare(i, 3, "://") == 0) {
    std::size_t end = out.find_first_of("/?#", i + 3);
    if (out.substr(i + 3, end == std::string::npos ? std::string::npos : end - i - 3).find('@') != std::string::npos)
      std::abort();
  }
  return 0;
}
