// Small facts of the process's user and names derived from strings, shared by
// the settings store, the named mutexes and the folder helpers.
#pragma once

#include <cstdint>
#include <string>

namespace win {

// The user's home folder: HOME, else the password database's entry, else "/".
std::string HomeFolder();

// The locale of messages: LC_ALL, LC_MESSAGES, then LANG, the first that is
// set and not empty; null when none is.
const char* MessageLocale();

// A 64-bit FNV-1a hash: short, stable names for shared objects.
std::uint64_t Fnv1a(const std::string& s);

}  // namespace win
