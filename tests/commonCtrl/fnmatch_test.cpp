#include "FnMatch.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* pattern;
  const char* string;
  int flags;
  int expected;
};

class FnMatchTable : public ::testing::TestWithParam<Case> {};

TEST_P(FnMatchTable, Matches) {
  const Case& c = GetParam();
  EXPECT_EQ(q9::fnmatch(c.pattern, c.string, c.flags), c.expected)
      << "pattern '" << c.pattern << "' string '" << c.string << "' flags " << c.flags;
}

using namespace q9;

INSTANTIATE_TEST_SUITE_P(
    Cases, FnMatchTable,
    ::testing::Values(
        // plain text and '?'
        Case{"abc", "abc", 0, 0}, Case{"abc", "abd", 0, 1}, Case{"a?c", "abc", 0, 0}, Case{"a?c", "ac", 0, 1},
        Case{"", "", 0, 0}, Case{"", "a", 0, 1},
        // '*', also across '/' without FNM_PATHNAME
        Case{"*.example.com", "gw.example.com", 0, 0}, Case{"*.example.com", "example.com", 0, 1},
        Case{"a*", "a/b/c", 0, 0}, Case{"*c", "a/b/c", 0, 0}, Case{"a**b", "ab", 0, 0},
        Case{"a*", "a/b", kFnmPathname, 1}, Case{"a*", "a/b", kFnmPathname | kFnmLeadingDir, 0},
        Case{"a/*", "a/b", kFnmPathname, 0}, Case{"*/b", "a/b", kFnmPathname, 0}, Case{"*/b", "a/x/b", kFnmPathname, 1},
        Case{"a?b", "a/b", kFnmPathname, 1},
        // brackets: ranges, negation, ']' first, '-' last, unterminated
        Case{"[a-c]", "a", 0, 0}, Case{"[a-c]", "b", 0, 0}, Case{"[a-c]", "c", 0, 0}, Case{"[a-c]", "d", 0, 1},
        Case{"[!a-c]", "d", 0, 0}, Case{"[^a-c]", "b", 0, 1}, Case{"[]]", "]", 0, 0}, Case{"[a-]", "-", 0, 0},
        Case{"[ab", "[ab", 0, 0}, Case{"[ab", "a", 0, 1}, Case{"[\\]]", "]", 0, 0}, Case{"[/]", "/", kFnmPathname, 1},
        Case{"[A-C]x", "bX", kFnmCaseFold, 0},
        // escapes
        Case{"a\\*", "a*", 0, 0}, Case{"a\\*", "ab", 0, 1}, Case{"a\\*", "a\\b", kFnmNoEscape, 0},
        Case{"a\\", "a\\", 0, 0},
        // periods
        Case{"*", ".hidden", kFnmPeriod, 1}, Case{".*", ".hidden", kFnmPeriod, 0}, Case{"?x", ".x", kFnmPeriod, 1},
        Case{"a/*", "a/.b", kFnmPathname | kFnmPeriod, 1}, Case{"*", ".hidden", 0, 0},
        // case folding and leading directory
        Case{"ABC", "abc", 0, 1}, Case{"ABC", "abc", kFnmCaseFold, 0}, Case{"a", "a/b", kFnmLeadingDir, 0}));

}  // namespace

namespace {

// Many stars against a long text that almost matches: each star tries every
// position once, not once per position of every star before it.
TEST(FnMatchStars, ManyStarsEndQuickly) {
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "*a";
  std::string text(255, 'a');
  EXPECT_EQ(q9::fnmatch((pattern + "b").c_str(), text.c_str(), 0), 1);
  EXPECT_EQ(q9::fnmatch((pattern + "*").c_str(), text.c_str(), 0), 0);
  EXPECT_EQ(q9::fnmatch((pattern + "b").c_str(), (text + "b").c_str(), q9::kFnmCaseFold), 0);
  std::u16string wide(text.begin(), text.end());
  std::u16string widePattern(pattern.begin(), pattern.end());
  EXPECT_EQ(q9::wfnmatch((widePattern + u"b").c_str(), wide.c_str(), q9::kFnmCaseFold), 1);
  // Under the path-name flag a star stops at "/" and the next segment is tried as before.
  EXPECT_EQ(q9::fnmatch("*a*/*b", "xa/ya/zb", q9::kFnmPathname), 1);
  EXPECT_EQ(q9::fnmatch("*a*/*/*b", "xa/ya/zb", q9::kFnmPathname), 0);
}

}  // namespace
