// Version texts of components: four unsigned 16-bit numbers separated by "."
// (a "," is taken for a "."), fewer than 24 characters in all: 16.1.0.1234.
#pragma once

#include <cstdint>

#include "m_strings.h"

namespace q9 {

class Version {
 public:
  // The four numbers, or false with the reason ("input value is too long",
  // "invalid characters", "wrong number of elements", "element #N is invalid").
  static bool parse(const CStringW& text, std::uint16_t numbers[4], CStringW& error);
  // Whether parse accepts the text; a failure is logged at error level.
  static bool isValid(const CStringW& text);
};

}  // namespace q9
