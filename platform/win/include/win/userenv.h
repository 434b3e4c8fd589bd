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

// The user's runtime folder of the suite, where processes of one user meet
// (window sockets, locks, named events): $XDG_RUNTIME_DIR/q9 when
// XDG_RUNTIME_DIR names an absolute folder, else q9-<uid> in $TMPDIR or /tmp.
// Made with mode 0700 when missing and taken only when it is a real folder of
// the user's own that nobody else can write. Empty, with the last error set,
// when it cannot be had.
std::string RuntimeFolder();
// A folder below it, made and checked the same way.
std::string RuntimeSubFolder(const char* name);
// A name of an object shared between processes as a file name: "Global\" and
// "Local\" prefixes dropped, every character other than letters, digits,
// "-", "_", ".", "{" and "}" written as "_", and a leading "." too; empty
// for an empty name.
std::string SharedObjectFileName(const std::string& name);

}  // namespace win
