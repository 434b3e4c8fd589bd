// Texts of the system error numbers, as the message table of the system
// gives them: one sentence ending in CR LF.
#pragma once

#include <string>

#include "win/types.h"

namespace win {

// The text for an error number (one that Win32FromErrno produced from an errno
// value too); empty when the number has no text.
std::string SystemMessage(DWORD code);

}  // namespace win
