/*
 * Tests the static host table and the wildcard matcher. The table is a linked list owned through
 * its head, and a lookup by name or reverse name also reorders it, so the tests check both the
 * entry returned and the order left behind. Results of one lookup therefore depend on the lookups
 * before it. The matcher is held against glibc's fnmatch, first on a fixed table of patterns and
 * then on random input, with the flags translated and the inputs on which the two differ by design
 * left out.
 */
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "FnMatch.h"
#include "StaticHostEntry.h"
#include "dns_test_util.h"

namespace {

using dnstest::Narrow;
using dnstest::Wide;

// Owners are told apart by address alone. The equal values are harmless, but these must stay two
// separate objects.
const int kOwnerA = 0, kOwnerB = 0;

// The addresses from the entry on, to the end of the table.
std::vector<std::string> From(const StaticHostEntry* e) {
  std::vector<std::string> out;
  // A null entry gives an empty list, so a failed lookup can be passed straight in.
  for (; e; e = e->nextEntry()) out.push_back(Narrow(e->address));
  return out;
}

// A table built in the given order (AddEntry puts each new entry first).
StaticHostEntry::Table Build(const std::vector<std::pair<std::string, std::string>>& entries, std::uint16_t rotate,
                             const void* owner = &kOwnerA) {
  StaticHostEntry::Table table;
  // Walked backwards because each new entry goes to the front: the last one added ends up first,
  // as in the caller's list.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    EXPECT_EQ(StaticHostEntry::AddEntry(table, owner, Wide(it->first).c_str(), Wide(it->second).c_str(), 600, 50,
                                        rotate),
              0u);
  return table;
}

using V = std::vector<std::string>;

// The lookup returns the head of the matching group, which stands at the end of the table, so
// listing from there shows just the group. From A B C D the first call moves A behind D and
// returns B. After four calls the group is back where it began. Case is ignored, so all spellings
// turn the same group.
TEST(DnsFindByName, RotationMovesTheFirstMatchToTheEndOfItsGroup) {
  auto table = Build({{"other", "X"}, {"host", "A"}, {"host", "B"}, {"host", "C"}, {"host", "D"}}, 1);
  EXPECT_EQ(From(StaticHostEntry::FindByName(table, u"host")), (V{"B", "C", "D", "A"}));
  EXPECT_EQ(From(StaticHostEntry::FindByName(table, u"host")), (V{"C", "D", "A", "B"}));
  EXPECT_EQ(From(StaticHostEntry::FindByName(table, u"HOST")), (V{"D", "A", "B", "C"}));
  EXPECT_EQ(From(StaticHostEntry::FindByName(table, u"Host")), (V{"A", "B", "C", "D"}));
  EXPECT_EQ(From(table.get()), (V{"X", "A", "B", "C", "D"}));  // the rest stays in front

  auto two = Build({{"host1", "A"}, {"host1", "B"}}, 1);
  EXPECT_EQ(From(StaticHostEntry::FindByName(two, u"HOST1")), (V{"B", "A"}));
  EXPECT_EQ(From(StaticHostEntry::FindByName(two, u"host1")), (V{"A", "B"}));
  EXPECT_EQ(From(StaticHostEntry::FindByName(two, u"host1")), (V{"B", "A"}));
}

// Even with rotate 0 a hit moves entries: A X B C becomes X A B C, as the matches are gathered
// behind the others in their own order. Later hits then change nothing, and a miss leaves the
// table as it was.
TEST(DnsFindByName, WithoutRotationTheOrderStays) {
  auto table = Build({{"host", "A"}, {"other", "X"}, {"host", "B"}, {"host", "C"}}, 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(From(StaticHostEntry::FindByName(table, u"host")), (V{"A", "B", "C"}));
  EXPECT_EQ(From(table.get()), (V{"X", "A", "B", "C"}));
  EXPECT_EQ(StaticHostEntry::FindByName(table, u"missing"), nullptr);
  EXPECT_EQ(From(table.get()), (V{"X", "A", "B", "C"}));
}

// Removal needs the same owner pointer, name and address, with case counting, although lookups
// ignore case. RemoveEntry returns 0 when it removed an entry and 2 when none matched; RemoveAll
// returns 3 when the owner has none.
TEST(DnsStaticTable, RemovalsAreByOwnerAndExactText) {
  StaticHostEntry::Table table;
  ASSERT_EQ(StaticHostEntry::AddEntry(table, &kOwnerA, u"host", u"10.0.0.1", 600, 50, 1), 0u);
  ASSERT_EQ(StaticHostEntry::AddEntry(table, &kOwnerB, u"host", u"10.0.0.1", 600, 50, 1), 0u);
  ASSERT_EQ(StaticHostEntry::AddEntry(table, &kOwnerA, u"host", u"10.0.0.2", 300, 5, 0), 0u);
  // The newest entry is at the head and keeps its own limits, whatever older entries of the same
  // name have.
  EXPECT_EQ(table->answerTtl, 300);
  EXPECT_EQ(table->answerLimit, 5);
  EXPECT_EQ(table->rotate, 0);
  EXPECT_EQ(StaticHostEntry::RemoveEntry(table, &kOwnerA, u"HOST", u"10.0.0.1"), 2u);  // case counts
  EXPECT_EQ(StaticHostEntry::RemoveEntry(table, &kOwnerA, u"host", u"10.0.0.3"), 2u);
  int stranger = 0;
  EXPECT_EQ(StaticHostEntry::RemoveEntry(table, &stranger, u"host", u"10.0.0.1"), 2u);
  EXPECT_EQ(From(table.get()), (V{"10.0.0.2", "10.0.0.1", "10.0.0.1"}));
  EXPECT_EQ(StaticHostEntry::RemoveEntry(table, &kOwnerB, u"host", u"10.0.0.1"), 0u);
  // A and B hold the same name and address. With B's entry gone, the second place must hold A's
  // twin, which shows that the owner decided.
  EXPECT_EQ(table->nextEntry()->owner, &kOwnerA);
  EXPECT_EQ(StaticHostEntry::RemoveAll(table, &stranger), 3u);
  EXPECT_EQ(From(table.get()).size(), 2u);
  EXPECT_EQ(StaticHostEntry::RemoveAll(table, &kOwnerA), 0u);
  // An emptied table is a null head, and RemoveAll on it reports 3 again.
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(StaticHostEntry::RemoveAll(table, &kOwnerA), 3u);
}

TEST(DnsFindByReverseName, AddressesAndNamesThatAreNone) {
  auto table = Build({{"a", "192.168.2.10"}, {"b", "2001:db8::1"}, {"c", "10.0.0.1"}}, 1);
  StaticHostEntry* e = StaticHostEntry::FindByReverseName(table, u"10.2.168.192.in-addr.arpa");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(Narrow(e->hostName), "a");
  // A reverse hit moves its entry to the end too, so a, b, c is now b, c, a.
  EXPECT_EQ(From(table.get()), (V{"2001:db8::1", "10.0.0.1", "192.168.2.10"}));

  // 32 digits with 31 dots between them, plus the nine characters of ".ip6.arpa", make 72. The
  // rows below with one character less or more are refused for their length.
  const std::u16string v6 = u"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa";
  ASSERT_NE(StaticHostEntry::FindByReverseName(table, v6.c_str()), nullptr);
  ASSERT_NE(StaticHostEntry::FindByReverseName(table, u"1.0.0.10.IN-ADDR.ARPA"), nullptr);
  struct {
    std::u16string name;
    const char* address;  // what it stands for; "" none
  } cases[] = {
      {v6, "2001:db8::1"},
      {u"4.3.2.1.in-addr.arpa", "1.2.3.4"},
      {u"3.2.1.in-addr.arpa", ""},        // fewer than four labels
      {u"5.4.3.2.1.in-addr.arpa", ""},    // more than four: no address
      {u"4.3.2.1.in-addr.arpa.example", ""},
      {v6.substr(1), ""},                 // 71 characters
      {u"0" + v6, ""},                    // 73 characters
      {u"g" + v6.substr(1), ""},          // not a hexadecimal digit
      {u"1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.B.D.0.1.0.0.2.IP6.ARPA", "2001:db8::1"},
      {u"www.example.com", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Narrow(StaticHostEntry::ReverseNameToAddress(c.name.c_str())), c.address) << Narrow(c.name.c_str());
  EXPECT_EQ(StaticHostEntry::FindByReverseName(table, u"4.3.2.1.in-addr.arpa"), nullptr);
}

// --- name patterns -----------------------------------------------------------------

// Our flags to glibc's: 1 and 2 are swapped, the others are the same.
int GlibcFlags(int f) {
  return (f & q9::kFnmNoEscape ? FNM_NOESCAPE : 0) | (f & q9::kFnmPathname ? FNM_PATHNAME : 0) |
         (f & q9::kFnmPeriod ? FNM_PERIOD : 0) | (f & q9::kFnmLeadingDir ? FNM_LEADING_DIR : 0) |
         (f & q9::kFnmCaseFold ? FNM_CASEFOLD : 0);
}

// Any nonzero result of glibc, errors included, is folded to 1, the value our matcher gives for no
// match.
int Glibc(const std::string& pattern, const std::string& text, int flags) {
  return ::fnmatch(pattern.c_str(), text.c_str(), GlibcFlags(flags)) == 0 ? 0 : 1;
}

// Expected is 0 for a match and 1 for none, as fnmatch returns it, not a truth value.
struct PatternCase {
  std::string pattern, text;
  int flags, expected;
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.pattern << " " << c.text << " " << c.flags; }

class DnsPatternTable : public ::testing::TestWithParam<PatternCase> {};

// Both matchers are held to the expected value, so a wrong row fails against glibc instead of
// bending our matcher to it.
TEST_P(DnsPatternTable, AgreesWithGlibc) {
  const auto& c = GetParam();
  EXPECT_EQ(q9::wfnmatch(Wide(c.pattern).c_str(), Wide(c.text).c_str(), c.flags), c.expected)
      << c.pattern << " / " << c.text << " / " << c.flags;
  EXPECT_EQ(Glibc(c.pattern, c.text, c.flags), c.expected) << c.pattern << " / " << c.text << " / " << c.flags;
}

using namespace q9;
// Without flags "*" may be empty, so "*.example" matches ".example"; kFnmPeriod forbids that,
// since a leading dot must be written out. Under kFnmPathname "a*" stops at the slash of "a/b",
// and kFnmLeadingDir then accepts the match at "a" and ignores "/b". An unclosed "[ab" stands for
// its own characters.
INSTANTIATE_TEST_SUITE_P(
    Patterns, DnsPatternTable,
    ::testing::Values(
        PatternCase{"[a-c]x", "bx", 0, 0}, PatternCase{"[!a-c]x", "bx", 0, 1}, PatternCase{"*.example", ".example", 0, 0},
        PatternCase{"*.example", ".example", kFnmPeriod, 1}, PatternCase{"*.corp.example", "HOST.Corp.Example", kFnmCaseFold, 0},
        PatternCase{"*.corp.example", "corp.example", kFnmCaseFold, 1}, PatternCase{"host?", "HOST7", kFnmCaseFold, 0},
        PatternCase{"host?", "host", kFnmCaseFold, 1}, PatternCase{"[ab", "[ab", 0, 0}, PatternCase{"[ab", "a", 0, 1},
        PatternCase{"a\\*b", "a*b", 0, 0}, PatternCase{"a\\*b", "a\\xb", kFnmNoEscape, 0},
        PatternCase{"a*", "a/b", kFnmPathname, 1}, PatternCase{"a*", "a/b", kFnmPathname | kFnmLeadingDir, 0},
        PatternCase{"*/b", "a/b", kFnmPathname, 0}, PatternCase{"a?b", "a/b", kFnmPathname, 1},
        PatternCase{"a/*", "a/.b", kFnmPathname | kFnmPeriod, 1}, PatternCase{"a", "a/b", kFnmLeadingDir, 0},
        PatternCase{"[^a-c]", "d", 0, 0}, PatternCase{"[]]", "]", 0, 0}, PatternCase{"[a-]", "-", 0, 0},
        PatternCase{"[A-C]x", "bX", kFnmCaseFold, 0}, PatternCase{"**", "", 0, 0}, PatternCase{"*x*", "abc", 0, 1}));

// Random patterns and texts over the characters that mean something, against
// glibc. Left out are the places where glibc and the BSD rules differ by design:
// a lone trailing backslash (a character here, an error there), brackets that
// hold "[" (glibc's classes "[:alpha:]" and collating symbols), unclosed
// brackets, and, under the path-name flag, "/" and "\" inside or around
// brackets; and glibc's leading-period test after "*?".
bool Comparable(const std::string& p, int f) {
  // Counts the backslashes at the end. An odd count leaves the last one with nothing to escape; in
  // an even count they pair up. With kFnmNoEscape they are plain characters and the pattern stays
  // in.
  std::size_t k = p.size();
  int backslashes = 0;
  while (k > 0 && p[k - 1] == '\\') --k, ++backslashes;
  if (backslashes % 2 && !(f & kFnmNoEscape)) return false;
  std::size_t open = p.find('[');
  // Only the first "[" needs a look, as a second one already rules the pattern out. A slash after
  // it does so under all flags, not just the path-name one.
  if (open != std::string::npos) {
    if (p.find('[', open + 1) != std::string::npos || p.find('/', open) != std::string::npos) return false;
    if (p.find(']', open + 1) == std::string::npos) return false;
  }
  if ((f & kFnmPeriod) && p.find("*?") != std::string::npos) return false;
  if ((f & kFnmPathname) && p.find('\\') != std::string::npos) return false;
  return true;
}

TEST(DnsPatternsAgainstGlibc, RandomInputs) {
  // The fixed seed and the plain remainders give the same inputs on each run, so a failure can be
  // repeated.
  std::mt19937 rng(20240601);
  const std::string patternChars = "ab*?[]!-/.\\^A";
  const std::string textChars = "ab/.-\\[]^B";
  int compared = 0;
  for (int i = 0; i < 300000; ++i) {
    std::string p, t;
    for (int n = static_cast<int>(rng() % 9); n > 0; --n) p += patternChars[rng() % patternChars.size()];
    for (int n = static_cast<int>(rng() % 7); n > 0; --n) t += textChars[rng() % textChars.size()];
    // 0 to 31 covers every combination of the five flags.
    int f = static_cast<int>(rng() % 32);
    if (!Comparable(p, f)) continue;
    ++compared;
    ASSERT_EQ(wfnmatch(Wide(p).c_str(), Wide(t).c_str(), f), Glibc(p, t, f))
        << "pattern '" << p << "' text '" << t << "' flags " << f;
    // The narrow matcher gets the same input, so the two versions can't drift apart.
    ASSERT_EQ(q9::fnmatch(p.c_str(), t.c_str(), f), Glibc(p, t, f)) << "narrow: '" << p << "' '" << t << "' " << f;
  }
  // Guards the filter: if Comparable turned nearly everything away, the loop would pass without
  // having tested much.
  EXPECT_GT(compared, 100000);
}

// The set begins after its "[". The result is 1 for a member, 0 for none and -1 when the closing
// bracket is missing. On a match, rest points just past the bracket: in "a-c]x" that is index 4,
// the x. Under kFnmPathname a slash doesn't match even when the set lists it.
TEST(DnsRangeMatch, ResultsAndPosition) {
  const char16_t* rest = nullptr;
  const char16_t* set = u"a-c]x";
  EXPECT_EQ(rangematch(set, u'b', 0, &rest), 1);
  EXPECT_EQ(rest, set + 4);
  EXPECT_EQ(rangematch(u"!a-c]", u'b', 0, &rest), 0);
  EXPECT_EQ(rangematch(u"A-C]", u'b', kFnmCaseFold, &rest), 1);
  EXPECT_EQ(rangematch(u"a-c", u'b', 0, &rest), -1);
  EXPECT_EQ(rangematch(u"/]", u'/', kFnmPathname, &rest), 0);
  EXPECT_EQ(rangematch(u"\u00e0-\u00ff]", u'\u00e9', 0, &rest), 1);  // units above 0x7F compare as numbers
}

}  // namespace
