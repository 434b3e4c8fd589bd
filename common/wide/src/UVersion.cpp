/*
 * Turns a version text into four 16-bit numbers: length and characters are checked first, then the
 * text is cut at the dots and each piece converted; isValid takes the same path and drops the
 * numbers.
 */
#include "UVersion.h"

#include <vector>

#include "m_exception.h"
#include "m_wide.h"

namespace q9 {

bool Version::parse(const CStringW& text, std::uint16_t numbers[4], CStringW& error) {
  error.Empty();
  if (text.GetLength() >= 24) {
    error = u"input value is too long";
    return false;
  }
  if (!checkCharacterSet(text, "[0-9,.]", 23)) {
    error = u"invalid characters";
    return false;
  }
  CStringW dotted = text;
  dotted.Replace(u',', u'.');
  std::vector<CStringW> elements;
  int start = 0;
  for (;;) {
    // An empty piece still counts as an element: "1.2.3." yields four, and the last fails below as
    // "element #3 is invalid", numbered from 0.
    int dot = dotted.Find(u'.', start);
    elements.push_back(dot < 0 ? dotted.Mid(start) : dotted.Mid(start, dot - start));
    if (dot < 0) break;
    start = dot + 1;
  }
  if (elements.size() != 4) {
    error = u"wrong number of elements";
    return false;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    int ok = 0;
    // Elements before a bad one are already stored, so the array is meaningful only when parse
    // returns true.
    numbers[i] = toUINT16(elements[i], &ok);
    if (!ok) {
      error = Widen(SFormat("element #%zu is invalid", i));
      return false;
    }
  }
  return true;
}

bool Version::isValid(const CStringW& text) {
  bool valid = false;
  [[maybe_unused]] int code = 0;
  try {
    std::uint16_t numbers[4];
    CStringW error;
    valid = parse(text, numbers, error);
    if (!valid) Q9_THROW(-1, "q9::Version::isValid", Narrow(error), Narrow(text));
  }
  Q9_CATCH_BOUNDARY("q9::Version::isValid", "q9::Version::isValid - EXCEPTION", code)
  return valid;
}

}  // namespace q9
