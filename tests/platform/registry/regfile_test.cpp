/*
 * Checks the text form of a hive in memory, without a store on disk. A tree of keys is written to
 * text, parsed again and compared node by node; hand-written texts check the looser forms that the
 * parser takes; and a table of broken texts checks which line is reported. The last tests cover
 * the rules for names and the folding that makes lookups ignore case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry/regfile.h"
#include "registry/registry.h"

using namespace q9registry;

namespace {

// The length comes from the string object, so zero bytes are kept. That is why callers pass a
// count: std::string("default\0", 8) holds seven letters and the zero, while without the count it
// would end before the zero.
std::vector<BYTE> Bytes(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }

// Values are compared by position, so their order counts too, while sub-keys are looked up by
// their map key. Equal sizes plus a match for each key of a mean that b has no extra ones. A
// failed ASSERT leaves just this call, so the caller still goes on to the next sub-key.
void ExpectSameTree(const Key& a, const Key& b, const std::string& where) {
  EXPECT_EQ(a.name, b.name) << where;
  ASSERT_EQ(a.values.size(), b.values.size()) << where;
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    EXPECT_EQ(a.values[i].name, b.values[i].name) << where;
    EXPECT_EQ(a.values[i].type, b.values[i].type) << where << " " << a.values[i].name;
    EXPECT_EQ(a.values[i].data, b.values[i].data) << where << " " << a.values[i].name;
  }
  ASSERT_EQ(a.subkeys.size(), b.subkeys.size()) << where;
  for (const auto& [f, k] : a.subkeys) {
    auto it = b.subkeys.find(f);
    ASSERT_NE(it, b.subkeys.end()) << where << "\\" << k->name;
    ExpectSameTree(*k, *it->second, where + "\\" + k->name);
  }
}

TEST(RegFile, EveryValueReadsBackByteForByte) {
  Key root("HKEY_CURRENT_USER");
  // Quotes and brackets in a key name must not be taken for the end of its section header.
  Key& k = root.SubOrNew("Software").SubOrNew("Halbrook \"x\" [y]");
  k.Set("", REG_SZ, Bytes(std::string("default\0", 8)));
  k.Set("plain", REG_SZ, Bytes(std::string("C:\\dir\\\"quoted\" text\0", 21)));
  k.Set("utf8 \xC3\xA9", REG_SZ, Bytes(std::string("caf\xC3\xA9\0", 6)));
  k.Set("newline", REG_SZ, Bytes(std::string("a\r\nb\0", 5)));
  // Three bytes and no closing zero: reading back must not add one. The next two cases part a lone
  // terminator from no data at all.
  k.Set("no terminator", REG_SZ, Bytes("abc"));
  k.Set("only terminator", REG_SZ, Bytes(std::string("\0", 1)));
  k.Set("empty", REG_SZ, {});
  k.Set("bad utf8", REG_SZ, Bytes(std::string("\xFF\xFE\0", 3)));
  k.Set("expand", REG_EXPAND_SZ, Bytes(std::string("%TMP%\\x\0", 8)));
  k.Set("multi", REG_MULTI_SZ, Bytes(std::string("one\0two\0\0", 9)));
  k.Set("dword", REG_DWORD, {0xff, 0xff, 0xff, 0xff});
  // The type does not fix the length: a REG_DWORD of two bytes must come back as two bytes, not
  // padded to four.
  k.Set("short dword", REG_DWORD, {1, 2});
  k.Set("big endian", REG_DWORD_BIG_ENDIAN, {0, 0, 1, 0});
  k.Set("qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8});
  // With 300 bytes the cast wraps after 255, so each byte value occurs and the last byte is 299 -
  // 256 = 43.
  std::vector<BYTE> big(300);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i);
  k.Set("binary", REG_BINARY, big);
  k.Set("none", REG_NONE, {});
  k.Set("odd type", 0x12345, {9});
  // A key without values or sub-keys has nothing but its own header to keep it in the file.
  root.SubOrNew("Empty key");
  root.Set("at root", REG_DWORD, {1, 0, 0, 0});

  std::string text = WriteRegFile(root, "HKEY_CURRENT_USER");
  ParseResult r = ParseRegFile(text, "HKEY_CURRENT_USER");
  ASSERT_TRUE(r.ok) << r.error << " at line " << r.errorLine << "\n" << text;
  ExpectSameTree(root, *r.root, "root");
  // The common forms stay readable for people.
  EXPECT_NE(text.find("\"plain\"=\"C:\\\\dir\\\\\\\"quoted\\\" text\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"dword\"=dword:ffffffff"), std::string::npos);
  EXPECT_NE(text.find("@=\"default\""), std::string::npos);
  // Searching backwards from position 0 can match only there, so this says that the text begins
  // with the header.
  EXPECT_EQ(text.rfind("REGEDIT4\n", 0), 0u);
}

// The text mixes a byte order mark, CRLF line ends, a short hive name, a dword of two digits and
// hex data continued on a second line. The key's second section differs only in case and must
// change the first: LogLevel goes from 3F to 1, and Gone is removed.
TEST(RegFile, ReadsHandWrittenFiles) {
  const char* text =
      "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n"
      "\r\n"
      "; a comment\r\n"
      "[HKCU\\Software\\Halbrook\\RemoteAccess]\r\n"
      "\"LogLevel\"=dword:3F\r\n"
      "\"Blob\"=hex:01,02,\\\r\n"
      "  03 , 04\r\n"
      "\"Gone\"=\"x\"\r\n"
      "[HKEY_CURRENT_USER\\SOFTWARE\\HALBROOK\\remoteaccess]\r\n"
      "\"loglevel\"=dword:00000001\r\n"
      "\"gone\"=-\r\n"
      "[HKEY_CURRENT_USER\\Software\\Old]\r\n"
      "[-HKEY_CURRENT_USER\\Software\\Old]\r\n";
  ParseResult r = ParseRegFile(text, "HKEY_CURRENT_USER");
  ASSERT_TRUE(r.ok) << r.error << " at line " << r.errorLine;
  const Key* k = r.root->Sub("software");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->Sub("old"), nullptr);
  k = k->Sub("halbrook")->Sub("RemoteAccess");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->name, "RemoteAccess");  // the first spelling is kept
  ASSERT_EQ(k->values.size(), 2u);
  EXPECT_EQ(k->values[0].name, "LogLevel");
  // The dword 1 is held with its lowest byte first.
  EXPECT_EQ(k->values[0].data, (std::vector<BYTE>{1, 0, 0, 0}));
  EXPECT_EQ(k->values[1].data, (std::vector<BYTE>{1, 2, 3, 4}));
  EXPECT_EQ(k->Find("GONE"), nullptr);
}

struct BadCase {
  const char* text;
  std::size_t line;
};

class RegFileErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(RegFileErrors, ReportTheFirstBadLine) {
  ParseResult r = ParseRegFile(GetParam().text, "HKEY_LOCAL_MACHINE");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.errorLine, GetParam().line) << r.error;
  // A failed parse must still hand back a root key, even when the very first line is wrong.
  ASSERT_NE(r.root, nullptr);
}

// Lines are counted from 1. Among the cases are a section of another hive than the one asked for,
// a dword of nine digits, a hex byte of one digit and an attempt to delete the hive root itself.
INSTANTIATE_TEST_SUITE_P(
    Table, RegFileErrors,
    ::testing::Values(BadCase{"not a registry\n", 1},
                      BadCase{"REGEDIT4\n\"v\"=\"value before any key\"\n", 2},
                      BadCase{"REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n", 2},
                      BadCase{"REGEDIT4\n[HKLM\\A]\n\"d\"=dword:123456789\n", 3},
                      BadCase{"REGEDIT4\n[HKLM\\A]\n\"d\"=dword:xyz\n", 3},
                      BadCase{"REGEDIT4\n[HKLM\\A]\n\"s\"=\"unterminated\n", 3},
                      BadCase{"REGEDIT4\n[HKLM\\A]\n\"h\"=hex:1,02\n", 3},
                      BadCase{"REGEDIT4\n[HKLM\\A]\n\"h\"=hex(zz):01\n", 3},
                      BadCase{"REGEDIT4\n[HKLM\\A]\n\"n\" \"x\"\n", 3},
                      BadCase{"REGEDIT4\n[HKLM\\A\n", 2},
                      BadCase{"REGEDIT4\n[-HKLM]\n", 2}),
    [](const auto& info) { return std::to_string(info.index); });

TEST(RegFile, NamesThatCannotBeStoredAreRefused) {
  EXPECT_TRUE(ValidKeyName("Halbrook Client [x] \xC3\xA9"));
  EXPECT_FALSE(ValidKeyName(""));
  EXPECT_FALSE(ValidKeyName("a\\b"));
  EXPECT_FALSE(ValidKeyName("line\nbreak"));
  EXPECT_TRUE(ValidKeyName(std::string(255, 'k')));
  EXPECT_FALSE(ValidKeyName(std::string(256, 'k')));
  // A value may have an empty name, which is the default value, and a backslash in its name, since
  // only key names are split into paths.
  EXPECT_TRUE(ValidValueName(""));
  EXPECT_TRUE(ValidValueName("C:\\path\\file.dll"));
  EXPECT_FALSE(ValidValueName("tab\there"));
}

}  // namespace

namespace {

TEST(RegFile, FoldingCoversTheCommonAlphabets) {
  EXPECT_EQ(Fold("Software\\HALBROOK"), Fold("software\\halbrook"));
  EXPECT_EQ(Fold("\xC3\x84\xC3\x96\xC3\x9C"), Fold("\xC3\xA4\xC3\xB6\xC3\xBC"));  // umlauts
  // The literals are split before D and d because these are hex digits and would otherwise be read
  // as part of the escape in front of them.
  EXPECT_EQ(Fold("\xC5\x81\xC3\x93" "D\xC5\xB9"), Fold("\xC5\x82\xC3\xB3" "d\xC5\xBA"));  // Polish
  // Here the two cases differ in the lead byte as well, so folding cannot work on the second byte
  // alone.
  EXPECT_EQ(Fold("\xCE\xA9"), Fold("\xCF\x89"));   // Greek omega
  EXPECT_EQ(Fold("\xD0\x96\xD0\x81"), Fold("\xD0\xB6\xD1\x91"));  // Cyrillic zhe, yo
  // The two signs are 0x20 apart, just like the umlauts above and their small forms, so a plain
  // offset over the whole block would wrongly join them.
  EXPECT_NE(Fold("\xC3\x97"), Fold("\xC3\xB7"));   // the multiplication sign is no letter
  EXPECT_EQ(Fold("\xFF\xE2\x82\xAC"), "\xFF\xE2\x82\xAC");  // other bytes pass
}

}  // namespace
