#include "FnMatch.h"

#include <cstddef>
#include <vector>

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

// The (pattern position, text position) pairs behind a "*" already tried
// without a match. What follows a "*" is matched with the same flags wherever
// it is tried, so its result depends on the two positions alone; remembering
// the failures keeps "*a*a*a...b" against a long text polynomial instead of
// exponential. The table is made at the first failure.
template <typename U>
class FailedStates {
 public:
  FailedStates(const U* pattern, const U* text) : pattern_(pattern), text_(text) {}
  bool Known(const U* p, const U* s) const { return !bits_.empty() && bits_[Index(p, s)]; }
  void Add(const U* p, const U* s) {
    if (bits_.empty()) {
      std::size_t patternLength = 0, textLength = 0;
      while (pattern_[patternLength]) ++patternLength;
      while (text_[textLength]) ++textLength;
      stride_ = textLength + 1;
      bits_.resize((patternLength + 1) * stride_);
    }
    bits_[Index(p, s)] = true;
  }

 private:
  std::size_t Index(const U* p, const U* s) const {
    return static_cast<std::size_t>(p - pattern_) * stride_ + static_cast<std::size_t>(s - text_);
  }
  const U* pattern_;
  const U* text_;
  std::size_t stride_ = 0;
  std::vector<bool> bits_;
};

template <typename U>
int Match(const U* pattern, const U* string, int flags, FailedStates<U>& failed) {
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
          if (!failed.Known(pattern, string)) {
            if (Match(pattern, string, flags & ~kFnmPeriod, failed) == 0) return 0;
            failed.Add(pattern, string);
          }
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
  const auto* p = reinterpret_cast<const unsigned char*>(pattern);
  const auto* s = reinterpret_cast<const unsigned char*>(string);
  FailedStates<unsigned char> failed(p, s);
  return Match(p, s, flags, failed);
}

int wfnmatch(const char16_t* pattern, const char16_t* string, int flags) {
  if (!pattern || !string) return 1;
  FailedStates<char16_t> failed(pattern, string);
  return Match(pattern, string, flags, failed);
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
