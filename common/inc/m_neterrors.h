// The texts of the error numbers that reach events, the user interface and
// logs: system, socket, internet-layer, security-channel and certificate
// numbers, kept as the classic numbers in one table for the whole suite. Code
// that meets an errno or a library error maps it onto one of these numbers
// first and asks here for its text.
#pragma once

#include <cstdint>

#include "m_strings.h"

struct UNetworkError {
  std::uint32_t code;
  const char* name;  // the classic constant's name, for logs and tests
  const char* text;  // one sentence, without line break
};

// The table row of a code, or null.
const UNetworkError* FindNetworkError(std::uint32_t code);

// The message of the code followed by "\r\n" as a system message ends: from
// this table, else from the system's own table; or "unknown error (%u)" filled
// with the code. Never throws.
CString GetNetworkErrorText(std::uint32_t code);

// The numbers the shared code itself sets.
namespace q9neterr {
constexpr std::uint32_t kInsufficientBuffer = 122;
constexpr std::uint32_t kInternetInvalidUrl = 12005;
constexpr std::uint32_t kInternetUnrecognizedScheme = 12006;
}  // namespace q9neterr
