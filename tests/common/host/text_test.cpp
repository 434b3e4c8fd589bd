/*
 * Checks conversions between UTF-8 and UTF-16, numbers to and from text, character set checks and
 * text splitting. The converters report trouble in different ways: a size or -1 as result, a
 * UException, or a default with an ok flag, and the tests pin down which function uses which.
 * Output buffers and variables are filled with marker values beforehand, so that an untouched
 * output can be told from a written one. CaptureLog shows whether a refusal was logged.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "capture_log.h"
#include "m_exception.h"
#include "m_type_conversion.h"
#include "win/codepage.h"

namespace {

TEST(TextConversion, CreateString) {
  CaptureLog log;
  EXPECT_STREQ(createString(nullptr), "");
  EXPECT_STREQ(createString(u""), "");
  // U+1F600 takes two UTF-16 units and four UTF-8 bytes. The literal is split before "e" because
  // 'e' is a hex digit and would otherwise be read as part of \x9F.
  EXPECT_STREQ(createString(u"gr\u00fc\u00dfe \U0001F600"), "gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
  // A null pointer is ordinary input here and, unlike in StringToWideChar, leaves no log line.
  EXPECT_TRUE(log.lines.empty());
}

TEST(TextConversion, StringToWideChar) {
  char16_t dst[8] = {u'x', u'x'};
  // Four characters and the terminator need 5 units, but there is room for 3. The result is the
  // size needed, and the output becomes an empty string instead of a cut one.
  EXPECT_EQ(StringToWideChar("abcd", dst, 3), 5);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(dst[1], u'x');  // nothing else written
  // Success is 0, not a length, so a positive result means the buffer was too small.
  EXPECT_EQ(StringToWideChar("ab\xC3\xA9", dst, 8), 0);
  EXPECT_EQ(std::u16string(dst), u"ab\u00e9");
  CaptureLog log;
  EXPECT_EQ(StringToWideChar(nullptr, dst, 8), -1);
  EXPECT_EQ(StringToWideChar("a", nullptr, 8), -1);
  EXPECT_EQ(StringToWideChar("a", dst, 0), -1);
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_NE(log.lines[0].find("::StringToWideChar, Invalid argument: a_src"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[1].find("Invalid arguments: a_dst or a_len"), std::string::npos);
}

TEST(TextConversion, StringToMultiByte) {
  char dst[8] = {'x', 'x'};
  // Each U+00E9 takes two bytes: 2 + 1 + 2 + 1 for the terminator makes 6, one more than offered.
  EXPECT_EQ(StringToMultiByte(u"\u00e9t\u00e9", dst, 5), 6);  // the size needed, terminator included
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(dst[1], 'x');
  // A null buffer with length 0 asks for the size. With a non-zero length, as further down, it is
  // an error.
  EXPECT_EQ(StringToMultiByte(u"\u00e9t\u00e9", nullptr, 0), 6);
  // An exact fit is enough.
  EXPECT_EQ(StringToMultiByte(u"\u00e9t\u00e9", dst, 6), 0);
  EXPECT_STREQ(dst, "\xC3\xA9t\xC3\xA9");
  CaptureLog log;
  EXPECT_EQ(StringToMultiByte(nullptr, dst, 8), -1);
  EXPECT_EQ(StringToMultiByte(u"a", nullptr, 8), -1);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find("::StringToMultiByte, Invalid argument: a_src"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[1].find("::StringToMultiByte, Invalid arguments: a_dst or a_len"), std::string::npos);
}

TEST(TextConversion, ByteStreams) {
  AutoMemory buf;
  // The result counts bytes without the terminator, here two units of two bytes.
  EXPECT_EQ(StringToByteStream(CString("AB"), buf, CP_UTF16_UNITS), 4);
  // The buffer still has to hold the terminator, 4 + 2 bytes, or the comparison below would read
  // past its end.
  ASSERT_GE(buf.size(), 6u);
  EXPECT_EQ(std::memcmp(buf.get(), "A\0B\0\0\0", 6), 0);
  EXPECT_EQ(StringToByteStream(CString("caf\xC3\xA9"), buf, CP_UTF8), 5);
  EXPECT_STREQ(static_cast<char*>(buf.get()), "caf\xC3\xA9");
  EXPECT_EQ(StringToByteStream(u"\u00e9t\u00e9", buf), 5);
  EXPECT_STREQ(static_cast<char*>(buf.get()), "\xC3\xA9t\xC3\xA9");
  // Empty texts leave the buffer alone.
  void* before = buf.get();
  EXPECT_EQ(StringToByteStream(CString(), buf, CP_UTF8), 0);
  EXPECT_EQ(StringToByteStream(u"", buf), 0);
  EXPECT_EQ(buf.get(), before);
  // A code page the system does not know fails with the exception.
  CaptureLog log(1);
  // 87 in the log is ERROR_INVALID_PARAMETER.
  EXPECT_THROW(StringToByteStream(CString("x"), buf, 1252), UException);
  EXPECT_NE(log.lines.at(0).find("StringToByteStream(), EXCEPTION - WideCharToMultiByte() failed, 87 (0x57)"),
            std::string::npos)
      << log.lines[0];
}

TEST(TextNumbers, AsText) {
  EXPECT_STREQ(ShortToString(-32768), "-32768");
  EXPECT_STREQ(IntToString(INT_MIN), "-2147483648");
  EXPECT_STREQ(UShortToString(65535), "65535");
  EXPECT_STREQ(UIntToString(4294967295u), "4294967295");
  EXPECT_STREQ(UInt64ToString(18446744073709551615ull), "18446744073709551615");
  EXPECT_STREQ(Int64ToString(INT64_MIN), "-9223372036854775808");
  EXPECT_STREQ(UInt64ToHexString(0xABCDEFull), "0xabcdef");
  CString s = "n=";
  // The append functions add to the text without a separator, so -1, 2 and 3 become "-123".
  AppendInt(s, -1);
  AppendNumber(s, 2);
  AppendULong(s, 3);
  EXPECT_STREQ(s, "n=-123");
}

TEST(TextNumbers, RangeChecks) {
  // The largest value allowed passes, and one more, 65536, throws below. The other pairs test
  // their limits in the same way.
  EXPECT_EQ(UINT32ToUINT16(65535), 65535);
  EXPECT_EQ(UINT32ToINT32(2147483647u), 2147483647);
  EXPECT_EQ(DWORDToLong(2147483647u), 2147483647L);
  EXPECT_EQ(IntToUINT32(0), 0u);
  CaptureLog log(1);
  EXPECT_THROW(UINT32ToUINT16(65536), UException);
  EXPECT_NE(log.lines.back().find(
                ", UINT32ToUINT16(), EXCEPTION - input value is greater then UINT16_MAX, 65536\n"),
            std::string::npos)
      << log.lines.back();
  // The source file is logged with a backslash in front of its name.
  EXPECT_NE(log.lines.back().find("\\m_type_conversion.cpp"), std::string::npos);
  EXPECT_THROW(UINT32ToINT32(2147483648u), UException);
  // This value would fit a 64-bit long but is refused all the same, so the limit does not grow
  // with the platform's long.
  EXPECT_THROW(DWORDToLong(4294967295u), UException);
  EXPECT_THROW(IntToUINT32(-1), UException);
  EXPECT_NE(log.lines.back().find("EXCEPTION - input value is negative, -1"), std::string::npos);
}

// isNumber and toInt are judged separately, because they disagree on some texts.
struct NumberCase {
  const char* text;
  bool isNumber;
  int toInt;     // with default 7
  int ok;
};

class NumberTable : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTable, CheckAndRead) {
  const NumberCase& c = GetParam();
  EXPECT_EQ(isNumber(c.text), c.isNumber);
  // A start value that neither outcome produces shows that toInt sets the flag in both cases.
  int ok = -5;
  EXPECT_EQ(toInt(c.text, 7, &ok), c.toInt);
  EXPECT_EQ(ok, c.ok);
}

// isNumber looks at the characters and not at the size, so "2147483648" passes it while toInt
// returns the default 7 with ok 0. Reading stops at a character that does not fit: "1-2" gives 1,
// and "--5" finds no digits and gives 7, yet ok stays 1. Blanks around the number are accepted,
// blanks inside it are not, and neither is a plus sign.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberTable,
    ::testing::Values(NumberCase{" 42 ", true, 42, 1}, NumberCase{"4 2", false, 7, 0}, NumberCase{"", false, 7, 0},
                      NumberCase{"   ", false, 7, 0}, NumberCase{nullptr, false, 7, 0},
                      NumberCase{"-", true, 7, 1},  // a lone minus: the default, but read as a number
                      NumberCase{" -12 ", true, -12, 1}, NumberCase{"abc", false, 7, 0},
                      NumberCase{"1-2", true, 1, 1}, NumberCase{"--5", true, 7, 1},
                      NumberCase{"+5", false, 7, 0}, NumberCase{"2147483647", true, 2147483647, 1},
                      NumberCase{"-2147483648", true, INT_MIN, 1},
                      // Beyond 32 bits is no number for toInt: the default, not a wrapped value.
                      NumberCase{"2147483648", true, 7, 0}, NumberCase{"99999999999999999999", true, 7, 0},
                      // Texts over 64 characters are refused without a scan.
                      NumberCase{"0000000000000000000000000000000000000000000000000000000000000042", true, 42, 1},
                      NumberCase{"00000000000000000000000000000000000000000000000000000000000000042", false, 7, 0}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(TextNumbers, Int64Saturates) {
  int ok = 0;
  EXPECT_EQ(toINT64(" 9223372036854775807", &ok), INT64_MAX);
  EXPECT_EQ(ok, 1);
  // Unlike toInt, which falls back to its default, this one stops at the nearest limit.
  EXPECT_EQ(toINT64("99999999999999999999", &ok), INT64_MAX);
  EXPECT_EQ(toINT64("-99999999999999999999", &ok), INT64_MIN);
  EXPECT_EQ(toINT64("x", &ok), 0);
  EXPECT_EQ(ok, 0);
}

// A max of 0 sets no limit of its own: the six characters of "host-1" pass with it.
struct SetCase {
  const char* text;
  const char* set;
  int max;
  bool expected;
};

class CharacterSets : public ::testing::TestWithParam<SetCase> {};

TEST_P(CharacterSets, WholeTextInTheSet) {
  CaptureLog log;
  EXPECT_EQ(checkCharacterSet(GetParam().text, GetParam().set, GetParam().max), GetParam().expected);
}

// The sets are written as in scanf: ^ negates, and the last '-' in "[0-9-]" is a plain character.
// The whole text has to match, so "a:b" fails despite its good start, and empty text fails too.
// The maximum is inclusive: "12-34" has 5 characters and passes, "12-345" has 6.
INSTANTIATE_TEST_SUITE_P(Table, CharacterSets,
                         ::testing::Values(SetCase{"host-1", "[^:!@$%&*()<>]", 0, true},
                                           SetCase{"a:b", "[^:!@$%&*()<>]", 0, false},
                                           SetCase{":ab", "[^:!@$%&*()<>]", 0, false},
                                           SetCase{"", "[^:!@$%&*()<>]", 0, false},
                                           SetCase{"12-34", "[0-9-]", 5, true},
                                           SetCase{"12-345", "[0-9-]", 5, false}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(TextSets, OverlongTextIsRefusedWithALogLine) {
  CaptureLog log(1);
  // 600 characters exceed the maximum of 512. The exception is caught inside, so the caller gets
  // false and the log gets two lines.
  EXPECT_FALSE(checkCharacterSet(CString(std::string(600, 'a').c_str()), "[a]", 512));
  EXPECT_NE(log.lines.at(0).find("EXCEPTION - input variable length exceeds the maximum length"), std::string::npos);
  EXPECT_NE(log.lines.at(1).find("EXCEPTION caught: checkCharacterSet - EXCEPTION"), std::string::npos);
}

TEST(TextSplit, SplitAt) {
  CString l, r;
  // The result is the zero-based position of the separator in the untrimmed text.
  EXPECT_EQ(SplitAt(" a = b ", l, r, '='), 3);
  EXPECT_STREQ(l, "a");
  EXPECT_STREQ(r, "b");
  // The fifth argument keeps the blanks around both parts.
  EXPECT_EQ(SplitAt(" a = b ", l, r, '=', true), 3);
  EXPECT_STREQ(l, " a ");
  EXPECT_STREQ(r, " b ");
  // Without a separator the whole text goes to the left part and the right one is emptied, so the
  // old "b" does not linger.
  EXPECT_EQ(SplitAt("abc", l, r, '='), -1);
  EXPECT_STREQ(l, "abc");
  EXPECT_STREQ(r, "");
  // The sixth argument splits at the last separator, position 3, instead of the first at 1.
  EXPECT_EQ(SplitAt("a=b=c", l, r, '=', false, true), 3);
  EXPECT_STREQ(l, "a=b");
  EXPECT_EQ(SplitAt("", l, r, '='), -1);
  // Trimming applies even when no separator is found.
  EXPECT_EQ(SplitAt(" x ", l, r, '='), -1);
  EXPECT_STREQ(l, "x");
}

TEST(TextSplit, NameValueTrimAndBrackets) {
  CString n = "keep", v = "keep";
  // An empty name is refused and the name variable stays as it was, whereas an empty value, as in
  // "a=", is accepted.
  EXPECT_FALSE(SplitNameValue("=x", n, v));
  EXPECT_STREQ(n, "keep");
  EXPECT_FALSE(SplitNameValue("novalue", n, v));
  EXPECT_TRUE(SplitNameValue("a=", n, v));
  EXPECT_STREQ(n, "a");
  EXPECT_STREQ(v, "");
  // The split is at the first '=', so the value may contain more of them.
  EXPECT_TRUE(SplitNameValue(" name = a = b ", n, v));
  EXPECT_STREQ(n, "name");
  EXPECT_STREQ(v, "a = b");
  EXPECT_STREQ(RemoveBrackets("[::1]"), "::1");
  // One bracket is taken from each end. The ends are handled separately, so "x]" below loses its
  // bracket without a partner.
  EXPECT_STREQ(RemoveBrackets("[[x]]"), "[x]");
  EXPECT_STREQ(RemoveBrackets("x]"), "x");
  // The last argument limits how many characters are removed: -1 means no limit and 0 removes
  // nothing.
  EXPECT_STREQ(TrimLeftChar("///a", '/', -1), "a");
  EXPECT_STREQ(TrimLeftChar("///a", '/', 1), "//a");
  EXPECT_STREQ(TrimLeftChar("///a", '/', 0), "///a");
  EXPECT_STREQ(TrimRightChar("a...", '.', 2), "a.");
  EXPECT_STREQ(TrimRightChar("....", '.', -1), "");
}

}  // namespace
