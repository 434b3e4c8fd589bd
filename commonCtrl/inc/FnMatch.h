// Shell-style wildcard matching (the BSD fnmatch rules), used by proxy
// auto-configuration (shExpMatch), the proxy bypass list and process checks.
// Our own, because the flag values of the C library's fnmatch differ.
#pragma once

namespace q9 {

// Flags, with the values of the BSD interface.
constexpr int kFnmNoEscape = 0x1;    // FNM_NOESCAPE: a backslash is an ordinary character
constexpr int kFnmPathname = 0x2;    // FNM_PATHNAME: "/" only matched by "/"
constexpr int kFnmPeriod = 0x4;      // FNM_PERIOD: a leading "." only matched by "."
constexpr int kFnmLeadingDir = 0x8;  // FNM_LEADING_DIR: may match a leading part followed by "/"
constexpr int kFnmCaseFold = 0x10;   // FNM_CASEFOLD: letters compared in lower case

// 0 when the string matches the pattern, 1 otherwise.
int fnmatch(const char* pattern, const char* string, int flags);

}  // namespace q9
