// Keyed command texts, UTF-8 conversion and splitting.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyed_text.h"
#include "m_object.h"

namespace {

// Pins down how command texts are cut into keys and values, how a value is looked up by name, and
// how wide text becomes UTF-8 and is split. Each KeyedCase is compared whole, order included.
struct KeyedCase {
  const char* text;
  std::vector<std::pair<std::string, std::string>> items;  // in the table's order
};

class KeyedText : public ::testing::TestWithParam<KeyedCase> {};

TEST_P(KeyedText, EachKeyTakesTheTextUpToTheNextKey) {
  // The table follows this key order, not the text's: /URL: stands before /ID: in the first case,
  // yet /ID: comes out first.
  UStrings keys("/ID:;/URL:;/REM:;/TASKID:", ';', 0);
  UHashTable table;
  table.setValue("stale", "x");
  table.loadKeyedText(GetParam().text, keys);
  std::vector<std::pair<std::string, std::string>> got;
  for (int i = 0; i < table.getCount(); ++i) got.emplace_back(table.getName(i).GetString(), table.getValue(i).GetString());
  EXPECT_EQ(got, GetParam().items);
}

// A key's repeat does not end its value, so the third case yields one entry, "1 /ID: 2".
INSTANTIATE_TEST_SUITE_P(
    Table, KeyedText,
    ::testing::Values(KeyedCase{"  /URL: a  b  /ID: c ", {{"/ID:", "c"}, {"/URL:", "a  b"}}},
                      KeyedCase{"word /ID: 7", {{"/ID:", "7"}}},
                      KeyedCase{"/ID: 1 /ID: 2", {{"/ID:", "1 /ID: 2"}}},
                      KeyedCase{"/TASKID:t/REM:r/URL:u", {{"/URL:", "u"}, {"/REM:", "r"}, {"/TASKID:", "t"}}},
                      KeyedCase{"/id: lower case is no key", {}},
                      KeyedCase{"", {}}));

TEST(KeyedTextLookup, FindsANameInAnyLetterCaseOrGivesTheDefault) {
  UStrings keys("/ID:;/URL:", ';', 0);
  UHashTable table;
  table.loadKeyedText("/URL: https://gw/a.cab", keys);
  EXPECT_STREQ(table.getValueByName("/url:", "none"), "https://gw/a.cab");
  EXPECT_STREQ(table.getValueByName("/ID:", "none"), "none");
}

TEST(Utf8Text, ConvertsAndSplitsKeepingEmptyPieces) {
  // The literal is split because a \x escape takes every hex digit that follows, and the c of cher
  // is one.
  EXPECT_EQ(ToUtf8String(CStringW(u"B\u00fccher \u20ac")), "B\xc3\xbc" "cher \xe2\x82\xac");
  EXPECT_EQ(ToUtf8String(CStringW()), "");
  EXPECT_EQ(SplitString(CStringW(u"a,,b"), ","), (std::vector<std::string>{"a", "", "b"}));
  // Each character of the second argument separates by itself, and a separator at the end leaves a
  // last empty piece.
  EXPECT_EQ(SplitString(CStringW(u"a;b,"), ",;"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(SplitString(CStringW(u"corp.example"), ","), (std::vector<std::string>{"corp.example"}));
  EXPECT_TRUE(SplitString(CStringW(), ",").empty());
}

}  // namespace
