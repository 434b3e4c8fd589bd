// Shell-style wildcard matching (the BSD fnmatch rules), used by proxy
// auto-configuration (shExpMatch), the proxy bypass list, process checks and
// the DNS relay's name patterns. One matcher for bytes and for UTF-16 text.
// Our own, because the flag values of the C library's fnmatch differ.
#pragma once

namespace q9 {

// Flags, with the values of the BSD interface.
constexpr int kFnmNoEscape = 0x1;    // FNM_NOESCAPE: a backslash is an ordinary character
constexpr int kFnmPathname = 0x2;    // FNM_PATHNAME: "/" only matched by "/"
constexpr int kFnmPeriod = 0x4;      // FNM_PERIOD: a leading "." only matched by "."
constexpr int kFnmLeadingDir = 0x8;  // FNM_LEADING_DIR: may match a leading part followed by "/"
constexpr int kFnmCaseFold = 0x10;   // FNM_CASEFOLD: letters compared in lower case (A-Z only, as DNS names are)

// 0 when the string matches the pattern, 1 otherwise (also for a null argument).
int fnmatch(const char* pattern, const char* string, int flags);
int wfnmatch(const char16_t* pattern, const char16_t* string, int flags);

// One character against the bracket expression whose text starts behind "[":
// 1 in the set, 0 not in it, -1 no closing "]". On 1 and 0, *rest (when given)
// is the pattern position behind the closing "]".
int rangematch(const char16_t* pattern, char16_t test, int flags, const char16_t** rest);

}  // namespace q9
