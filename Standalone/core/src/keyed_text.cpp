/*
 * Splits text into UTF-8 pieces at any single character found in separators. Empty text gives no
 * pieces, but neighbouring separators give an empty one: "a,,b" yields three.
 */
#include "keyed_text.h"

#include "m_object.h"
#include "m_type_conversion.h"

std::vector<std::string> SplitString(const CStringW& text, const std::string& separators) {
  std::vector<std::string> pieces;
  if (text.IsEmpty()) return pieces;
  std::string utf8 = ToUtf8String(text);
  std::size_t start = 0;
  for (;;) {
    std::size_t at = separators.empty() ? std::string::npos : utf8.find_first_of(separators, start);
    pieces.push_back(utf8.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return pieces;
}
