#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdarg>
#include <new>
#include <thread>
#include <vector>

#include "m_strings.h"

namespace {

int Refs(const CString& s) { return s.GetData()->nRefs; }
bool IsSharedEmpty(const CString& s) { return s.GetData() == CString::EmptyData(); }

TEST(CString, EmptyStringsShareOneStaticBlock) {
  CString a, b(""), c(static_cast<const char*>(nullptr)), d = a + b;
  for (const CString* s : {&a, &b, &c, &d}) {
    EXPECT_TRUE(IsSharedEmpty(*s));
    EXPECT_EQ(s->GetLength(), 0);
    EXPECT_STREQ(*s, "");
  }
  CString e(a);  // copying the empty string counts nothing
  EXPECT_EQ(Refs(e), -1);
}

// A module that keeps the string layer to itself has an empty block of its
// own; its strings are still copied, grown and freed by this program's members.
TEST(CString, StringsOfAModuleWithItsOwnEmptyBlockMeetThisProgramsMembers) {
  void* module = ::dlopen(Q9_STRINGS_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto make = reinterpret_cast<void (*)(void*, void*, void*)>(::dlsym(module, "Q9TestModuleStrings"));
  ASSERT_NE(make, nullptr);
  alignas(CString) unsigned char storage[3][sizeof(CString)];
  make(storage[0], storage[1], storage[2]);
  auto& empty = *std::launder(reinterpret_cast<CString*>(storage[0]));
  auto& text = *std::launder(reinterpret_cast<CString*>(storage[1]));
  auto& emptied = *std::launder(reinterpret_cast<CString*>(storage[2]));
  EXPECT_FALSE(IsSharedEmpty(empty));  // the module's block, not this program's
  EXPECT_STREQ(empty, "");
  {
    CString copy(empty), assigned;
    assigned = emptied;
    EXPECT_EQ(Refs(copy), -1);
    EXPECT_STREQ(assigned, "");
  }
  emptied += "grown";
  EXPECT_STREQ(emptied, "grown");
  empty.Empty();
  EXPECT_EQ(empty.GetLength(), 0);
  CString shared = text;
  EXPECT_EQ(Refs(text), 2);
  text.~CString();
  EXPECT_STREQ(shared, "module text");
  empty.~CString();
  emptied.~CString();
}

TEST(CString, CopiesShareUntilOneChanges) {
  CString a("hello  ");
  CString b = a;
  EXPECT_EQ(a.GetString(), b.GetString());
  EXPECT_EQ(Refs(a), 2);
  b.TrimRight();
  EXPECT_STREQ(a, "hello  ");
  EXPECT_STREQ(b, "hello");
  EXPECT_EQ(Refs(a), 1);
  CString c = a;
  EXPECT_EQ(c.Replace("l", "L"), 2);
  EXPECT_STREQ(a, "hello  ");
  EXPECT_STREQ(c, "heLLo  ");
}

TEST(CString, AllocationsAreExact) {
  CString a("abc");
  EXPECT_EQ(a.GetData()->nAllocLength, 3);
  a += "de";
  EXPECT_EQ(a.GetData()->nAllocLength, 5);
  CString b = a + "xyz";
  EXPECT_EQ(b.GetData()->nAllocLength, 8);
  a = "";  // a private buffer is kept with length 0
  EXPECT_FALSE(IsSharedEmpty(a));
  EXPECT_EQ(a.GetLength(), 0);
  a += "ab";  // fits in place
  EXPECT_EQ(a.GetData()->nAllocLength, 5);
  EXPECT_STREQ(a, "ab");
}

TEST(CString, LengthConstructorAndDefaults) {
  EXPECT_STREQ(CString("abcdef", 3, ""), "abc");
  EXPECT_STREQ(CString("ab\0cd", 5, ""), "ab");
  EXPECT_STREQ(CString("abc", -1, ""), "abc");
  EXPECT_STREQ(CString(nullptr, -1, "dflt"), "dflt");
  EXPECT_TRUE(IsSharedEmpty(CString(nullptr, -1, nullptr)));
}

struct ReplaceCase {
  const char* text;
  const char* oldText;
  const char* newText;
  const char* expected;
  int count;
};

class CStringReplace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(CStringReplace, ReplacesWithoutOverlapAndNeverRescans) {
  const auto& c = GetParam();
  CString s(c.text);
  CString copy = s;
  EXPECT_EQ(s.Replace(c.oldText, c.newText), c.count);
  EXPECT_STREQ(s, c.expected);
  EXPECT_STREQ(copy, c.text);
}

INSTANTIATE_TEST_SUITE_P(Table, CStringReplace,
                         ::testing::Values(ReplaceCase{"abab", "ab", "x", "xx", 2},
                                           ReplaceCase{"aaa", "a", "aa", "aaaaaa", 3},
                                           ReplaceCase{"aaaa", "aa", "a", "aa", 2},
                                           ReplaceCase{"abc", "", "x", "abc", 0},
                                           ReplaceCase{"abc", nullptr, "x", "abc", 0},
                                           ReplaceCase{"a-b-c", "-", nullptr, "abc", 2},
                                           ReplaceCase{"abc", "zz", "y", "abc", 0},
                                           ReplaceCase{"100%", "%", "%%", "100%%", 1}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(CString, ReplaceSearchesBehindEmbeddedZeros) {
  CString s;
  s.Append("ab\0ab", 5);
  EXPECT_EQ(s.Replace("ab", "c"), 2);
  EXPECT_EQ(s.GetLength(), 3);
  EXPECT_EQ(std::string(s.GetString(), 3), std::string("c\0c", 3));
}

TEST(CString, ReplaceCharacter) {
  CString s("a.b.c");
  CString copy = s;
  EXPECT_EQ(s.Replace('.', '.'), 0);
  EXPECT_EQ(s.GetString(), copy.GetString());  // no copy was made
  EXPECT_EQ(s.Replace('.', '/'), 2);
  EXPECT_STREQ(s, "a/b/c");
  EXPECT_STREQ(copy, "a.b.c");
}

TEST(CString, SubstringsClamp) {
  CString s("abcde");
  EXPECT_STREQ(s.Mid(-3, 2), "ab");
  EXPECT_STREQ(s.Mid(7, 2), "");
  EXPECT_STREQ(s.Mid(2), "cde");
  EXPECT_STREQ(s.Mid(3, 10), "de");
  EXPECT_STREQ(s.Mid(1, -4), "");
  EXPECT_STREQ(s.Left(-1), "");
  EXPECT_STREQ(s.Left(2), "ab");
  EXPECT_STREQ(s.Left(9), "abcde");
  EXPECT_STREQ(s.Right(10), "abcde");
  EXPECT_STREQ(s.Right(2), "de");
  EXPECT_TRUE(IsSharedEmpty(s.Mid(5)));
}

TEST(CString, Searching) {
  CString s("path/to/file.txt");
  EXPECT_EQ(s.Find('/'), 4);
  EXPECT_EQ(s.Find('#'), -1);
  EXPECT_EQ(s.Find("to"), 5);
  EXPECT_EQ(s.Find("zz"), -1);
  EXPECT_EQ(s.ReverseFind('/'), 7);
  EXPECT_EQ(s.ReverseFind('#'), -1);
  EXPECT_EQ(s.FindOneOf("./", 0), 4);
  EXPECT_EQ(s.FindOneOf("./", 8), 12);  // reported from the beginning
  EXPECT_EQ(s.FindOneOf("./", s.GetLength()), -1);
  EXPECT_EQ(s.FindOneOf("#", 0), -1);
}

TEST(CString, Trimming) {
  CString s(" \t\r\n x y \v\f");
  s.TrimLeft();
  EXPECT_STREQ(s, "x y \v\f");
  s.TrimRight();
  EXPECT_STREQ(s, "x y");
  CString spaces("   ");
  const void* before = spaces.GetData();
  spaces.TrimRight();
  EXPECT_EQ(spaces.GetLength(), 0);
  EXPECT_EQ(static_cast<const void*>(spaces.GetData()), before);  // the buffer is kept
  CString high("\xA0x\xA0");  // bytes above 0x7F are never white space
  high.Trim();
  EXPECT_STREQ(high, "\xA0x\xA0");
}

TEST(CString, ComparisonsAndConcatenation) {
  CString a("abc");
  EXPECT_TRUE(a == "abc");
  EXPECT_TRUE(a == CString("abc"));
  EXPECT_TRUE(a != CString("abd"));
  EXPECT_FALSE(a == "ABC");
  EXPECT_EQ(a.CompareNoCase("ABC"), 0);
  EXPECT_STREQ(a + 'd', "abcd");
  EXPECT_STREQ('z' + a, "zabc");
  EXPECT_STREQ("x" + a, "xabc");
  EXPECT_STREQ(a + static_cast<const char*>(nullptr), "abc");
}

TEST(CString, SelfAliasingOperationsAreSafe) {
  CString a("abcdef");
  a = a.GetString() + 2;  // a pointer into its own buffer
  EXPECT_STREQ(a, "cdef");
  CString b("xy");
  b += b;
  EXPECT_STREQ(b, "xyxy");
  CString c("12");
  c.Format("%s-%s", c.GetString(), c.GetString());
  EXPECT_STREQ(c, "12-12");
}

TEST(CString, GetBufferAndReleaseBuffer) {
  CString a("abc");
  CString shared = a;
  char* p = a.GetBuffer(10);
  EXPECT_NE(p, shared.GetString());
  std::strcpy(p, "0123456789");
  a.ReleaseBuffer();
  EXPECT_STREQ(a, "0123456789");
  EXPECT_STREQ(shared, "abc");
  p = a.GetBuffer(4);  // private and large enough: the same buffer
  EXPECT_EQ(p, a.GetString());
  a.ReleaseBuffer(4);
  EXPECT_STREQ(a, "0123");
}

TEST(CString, PreallocateKeepsAppendsInOneBuffer) {
  for (const char* start : {"", "ab"}) {
    CString a(start);
    CString shared = a;
    a.Preallocate(40);
    EXPECT_STREQ(a, start);
    const char* buffer = a.GetString();
    if (*start) {
      EXPECT_NE(buffer, shared.GetString());  // a buffer of its own
    }
    for (int i = 0; i < 38; ++i) a += 'x';
    EXPECT_EQ(a.GetString(), buffer);
    EXPECT_EQ(a.GetLength(), static_cast<int>(std::strlen(start)) + 38);
    EXPECT_STREQ(shared, start);
  }
}

std::string Fmt(const char* f, ...) {
  va_list args;
  va_start(args, f);
  CString s;
  s.FormatV(f, args);
  va_end(args);
  return std::string(s.GetString(), static_cast<std::size_t>(s.GetLength()));
}

int Estimate(const char* f, ...) {
  va_list args;
  va_start(args, f);
  int n = q9str::EstimateFormatLength(f, args);
  va_end(args);
  return n;
}

TEST(CStringFormat, MatchesPrintf) {
  EXPECT_EQ(Fmt("%d-%u-%x-%s", -5, 7u, 255, "z"), "-5-7-ff-z");
  EXPECT_EQ(Fmt("%10.3s|", "abcdef"), "       abc|");
  EXPECT_EQ(Fmt("%s", static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(Fmt("%5.2f", 3.14159), " 3.14");
  EXPECT_EQ(Fmt("%c%c", 'o', 'k'), "ok");
  EXPECT_EQ(Fmt("100%%"), "100%");
  EXPECT_EQ(Fmt("%I64u/%I64x", 1ull << 40, 255ull), "1099511627776/ff");
  EXPECT_EQ(Fmt("%*d|%-*d|", 4, 7, 3, 8), "   7|8  |");
  EXPECT_EQ(Fmt("%ld %lld", 123456789012L, -5LL), "123456789012 -5");
  EXPECT_EQ(Fmt(""), "");
}

TEST(CStringFormat, PointersUseTheClassicForm) {
  EXPECT_EQ(Fmt("%p", reinterpret_cast<void*>(0xABCDEF)), "0000000000ABCDEF");
  EXPECT_STREQ(PointerToString(nullptr), "0x00000000");
  EXPECT_STREQ(PointerToString(reinterpret_cast<void*>(0x1F)), "0x000000000000001F");
}

TEST(CStringFormat, EstimateFollowsTheRules) {
  EXPECT_EQ(Estimate("abc"), 3);
  EXPECT_EQ(Estimate("%s", static_cast<const char*>(nullptr)), 6);
  EXPECT_EQ(Estimate("%s", ""), 1);
  EXPECT_EQ(Estimate("%10.3s", "abcdef"), 10);
  EXPECT_EQ(Estimate("%d", 1), 32);
  EXPECT_EQ(Estimate("%30.5d", 1), 35);
  EXPECT_EQ(Estimate("%f", 1.0), 128);
  EXPECT_EQ(Estimate("%#x", 1), 34);
  EXPECT_EQ(Estimate("%c", 'a'), 2);
  EXPECT_EQ(Estimate("%%"), 1);
  // Arguments after a 64-bit number are still found where they are.
  EXPECT_EQ(Estimate("%I64d%s", 1ll, "abcd"), 36);
}

TEST(CStringFormat, SFormatAndLongTexts) {
  std::string big(5000, 'q');
  CString s = SFormat("<%s>", big.c_str());
  EXPECT_EQ(s.GetLength(), 5002);
}

TEST(CStringW, WideFormShareTheDesign) {
  CStringW w(u"h\u00e9llo ");
  CStringW copy = w;
  EXPECT_EQ(w.GetLength(), 6);
  w.TrimRight();
  EXPECT_EQ(w.GetLength(), 5);
  EXPECT_EQ(copy.GetLength(), 6);
  EXPECT_EQ(w.Find(u'l'), 2);
  EXPECT_TRUE(w.Mid(1, 1) == u"\u00e9");
}

TEST(CString, CopiesReleasedFromManyThreads) {
  CString shared("a string shared by threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20000; ++i) {
        CString c = shared;
        ASSERT_EQ(c.GetLength(), 26);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Refs(shared), 1);
}

}  // namespace
