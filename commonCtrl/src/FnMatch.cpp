#include "FnMatch.h"

#include <cstring>

namespace q9 {
namespace {

enum class Range { Match, NoMatch, Error };

unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

// One character against the bracket expression that starts behind "[".
// Error means the expression has no closing "]".
Range MatchBracket(const unsigned char* pattern, unsigned char test, int flags, const unsigned char** rest) {
  bool negate = (*pattern == '!' || *pattern == '^');
  if (negate) ++pattern;
  if (flags & kFnmCaseFold) test = Lower(test);
  bool ok = false;
  unsigned char c = *pattern++;  // a "]" in first place is a member
  do {
    if (c == '\\' && !(flags & kFnmNoEscape)) c = *pattern++;
    if (c == '\0') return Range::Error;
    if (c == '/' && (flags & kFnmPathname)) return Range::NoMatch;
    if (flags & kFnmCaseFold) c = Lower(c);
    unsigned char c2;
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

int Match(const unsigned char* pattern, const unsigned char* string, int flags) {
  const unsigned char* const start = string;
  auto leadingPeriod = [&](const unsigned char* s) {
    return *s == '.' && (flags & kFnmPeriod) && (s == start || ((flags & kFnmPathname) && s[-1] == '/'));
  };
  for (;;) {
    unsigned char c = *pattern++;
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
          if (flags & kFnmPathname)
            return ((flags & kFnmLeadingDir) || !std::strchr(reinterpret_cast<const char*>(string), '/')) ? 0 : 1;
          return 0;
        }
        if (c == '/' && (flags & kFnmPathname)) {
          string = reinterpret_cast<const unsigned char*>(std::strchr(reinterpret_cast<const char*>(string), '/'));
          if (!string) return 1;
          continue;
        }
        for (unsigned char test; (test = *string) != '\0'; ++string) {
          if (Match(pattern, string, flags & ~kFnmPeriod) == 0) return 0;
          if (test == '/' && (flags & kFnmPathname)) break;
        }
        return 1;
      }
      case '[': {
        if (*string == '\0') return 1;
        if (*string == '/' && (flags & kFnmPathname)) return 1;
        if (leadingPeriod(string)) return 1;
        const unsigned char* rest = nullptr;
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

}  // namespace q9
