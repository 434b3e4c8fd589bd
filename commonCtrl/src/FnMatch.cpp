#include "FnMatch.h"

namespace q9 {
namespace {

// Text units compared without sign: bytes 0x80 and above and UTF-16 units above
// 0x7FFF order above the ASCII letters, in ranges as anywhere else.
template <typename U>
U Lower(U c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<U>(c - 'A' + 'a') : c;
}

template <typename U>
const U* FindUnit(const U* s, U c) {
  for (; *s; ++s)
    if (*s == c) return s;
  return nullptr;
}

enum class Range { Match, NoMatch, Error };

// One character against the bracket expression that starts behind "[".
// Error means the expression has no closing "]".
template <typename U>
Range MatchBracket(const U* pattern, U test, int flags, const U** rest) {
  bool negate = (*pattern == '!' || *pattern == '^');
  if (negate) ++pattern;
  if (flags & kFnmCaseFold) test = Lower(test);
  bool ok = false;
  U c = *pattern++;  // a "]" in first place is a member
  do {
    if (c == '\\' && !(flags & kFnmNoEscape)) c = *pattern++;
    if (c == '\0') return Range::Error;
    if (c == '/' && (flags & kFnmPathname)) return Range::NoMatch;
    if (flags & kFnmCaseFold) c = Lower(c);
    U c2;
    if (*pattern == '-' && (c2 = pattern[1]) != '\0' && c2 != ']') {
      pattern += 2;
      if (c2 == '\\' && !(flags & kFnmNoEscape)) c2 = *pattern++;
      if (c2 == '\0') return Range::Error;
      if (flags & kFnmCaseFold) c2 = Lower(c2);
      if (c <= test && test <= c2) ok = true;
    } else if (c == test) {
      ok = true;
    }
  } while ((c = *pattern++) != ']');
  *rest = pattern;
  return ok != negate ? Range::Match : Range::NoMatch;
}

template <typename U>
int Match(const U* pattern, const U* string, int flags) {
  const U* const start = string;
  auto leadingPeriod = [&](const U* s) {
    return *s == '.' && (flags & kFnmPeriod) && (s == start || ((flags & kFnmPathname) && s[-1] == '/'));
  };
  for (;;) {
    U c = *pattern++;
    switch (c) {
      case '\0':
        if ((flags & kFnmLeadingDir) && *string == '/') return 0;
        return *string == '\0' ? 0 : 1;
      case '?':
        if (*string == '\0') return 1;
        if (*string == '/' && (flags & kFnmPathname)) return 1;
        if (leadingPeriod(string)) return 1;
        ++string;
        continue;
      case '*': {
        c = *pattern;
        while (c == '*') c = *++pattern;
        if (leadingPeriod(string)) return 1;
        if (c == '\0') {
          if (flags & kFnmPathname) return ((flags & kFnmLeadingDir) || !FindUnit(string, U('/'))) ? 0 : 1;
          return 0;
        }
        if (c == '/' && (flags & kFnmPathname)) {
          string = FindUnit(string, U('/'));
          if (!string) return 1;
          continue;
        }
        for (U test; (test = *string) != '\0'; ++string) {
          if (Match(pattern, string, flags & ~kFnmPeriod) == 0) return 0;
          if (test == '/' && (flags & kFnmPathname)) break;
        }
        return 1;
      }
      case '[': {
        if (*string == '\0') return 1;
        if (*string == '/' && (flags & kFnmPathname)) return 1;
        if (leadingPeriod(string)) return 1;
        const U* rest = nullptr;
        Range r = MatchBracket(pattern, *string, flags, &rest);
        if (r == Range::NoMatch) return 1;
        if (r == Range::Match) {
          pattern = rest;
          ++string;
          continue;
        }
        break;  // no closing "]": the "[" is an ordinary character
      }
      case '\\':
        if (!(flags & kFnmNoEscape)) {
          c = *pattern++;
          if (c == '\0') {  // a trailing backslash stands for itself
            c = '\\';
            --pattern;
          }
        }
        break;
      default:
        break;
    }
    if (c != *string && !((flags & kFnmCaseFold) && Lower(c) == Lower(*string))) return 1;
    ++string;
  }
}

}  // namespace

int fnmatch(const char* pattern, const char* string, int flags) {
  if (!pattern || !string) return 1;
  return Match(reinterpret_cast<const unsigned char*>(pattern), reinterpret_cast<const unsigned char*>(string), flags);
}

int wfnmatch(const char16_t* pattern, const char16_t* string, int flags) {
  if (!pattern || !string) return 1;
  return Match(pattern, string, flags);
}

int rangematch(const char16_t* pattern, char16_t test, int flags, const char16_t** rest) {
  if (!pattern) return -1;
  const char16_t* after = nullptr;
  Range r = MatchBracket(pattern, test, flags, &after);
  if (r == Range::Error) return -1;
  // A "/" under the path-name flag ends the test before the closing "]" is known.
  if (rest && after) *rest = after;
  return r == Range::Match ? 1 : 0;
}

}  // namespace q9
