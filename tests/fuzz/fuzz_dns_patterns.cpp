// fuzz-deps: q9_dnsrelay
// Query names from the network meet the static table's reverse lookup and the
// clients' name patterns: neither crashes nor hangs, and a reverse name gives
// an address text that the table finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FnMatch.h"
#include "StaticHostEntry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1024) return 0;
  int flags = data[0] & 0x1F;
  // The rest as UTF-16 units: a pattern up to the first zero unit, then the text.
  std::u16string units;
  for (size_t i = 1; i + 1 < size; i += 2) units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  std::size_t zero = units.find(u'\0');
  std::u16string pattern = units.substr(0, zero);
  std::u16string text = zero == std::u16string::npos ? units : units.substr(zero + 1);
  if (text.find(u'\0') != std::u16string::npos) text.resize(text.find(u'\0'));
  int r = q9::wfnmatch(pattern.c_str(), text.c_str(), flags);
  if (r != 0 && r != 1) std::abort();
  if (q9::wfnmatch(text.c_str(), text.c_str(), flags | q9::kFnmNoEscape) != 0 &&
      text.find_first_of(u"*?[") == std::u16string::npos && !(flags & q9::kFnmPeriod) && !(flags & q9::kFnmPathname))
    std::abort();  // a text without wildcards matches itself

  StaticHostEntry::Table table;
  CStringW address = StaticHostEntry::ReverseNameToAddress(text.c_str());
  if (!address.IsEmpty()) {
    StaticHostEntry::AddEntry(table, nullptr, u"host", address, 600, 50, 1);
    if (!StaticHostEntry::FindByReverseName(table, text.c_str())) std::abort();
  } else if (StaticHostEntry::FindByReverseName(table, text.c_str())) {
    std::abort();
  }
  return 0;
}
