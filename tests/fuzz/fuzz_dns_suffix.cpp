// fuzz-deps: q9_nla
// Suffix patterns from the settings meet the pattern check and the matcher:
// the check gives the POSIX extended reading of the same expression (the C
// library's regcomp) within the length rules, and a valid name without a star
// matches itself in any case.
#include <regex.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "NetworkLocationTest.h"

namespace {

bool PosixReading(const std::string& text) {
  static regex_t re;
  static bool compiled = regcomp(&re, "^[A-Za-z0-9*]+([-_]?[A-Za-z0-9*]+)*(\\.[A-Za-z0-9*]+([-_]?[A-Za-z0-9*]+)*)*$",
                                 REG_EXTENDED | REG_NOSUB) == 0;
  if (!compiled) std::abort();
  if (text.empty() || text.size() > 256) return false;
  std::size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label > 63) return false;
      label = 0;
    } else {
      ++label;
    }
  }
  if (label > 63) return false;
  return regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 400) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  bool valid = IsValidDnsSuffix(text.c_str());
  if (valid != PosixReading(text)) std::abort();
  if (valid && text.find('*') == std::string::npos) {
    std::u16string wide, upper;
    for (char c : text) {
      wide += static_cast<char16_t>(c);
      upper += static_cast<char16_t>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (WildcardMatch(wide.c_str(), upper.c_str(), kWildcardCaseFold) != 0) std::abort();
    if (WildcardMatch((u"x" + wide).c_str(), wide.c_str(), kWildcardCaseFold) != 1) std::abort();
  }
  return 0;
}
