// What the log view shows and copies, without a window.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "LogRecord.h"
#include "LogViewText.h"

using namespace q9logview;

namespace {

// Checks the text side of the log view through plain functions: level names, column and clipboard
// text, searching and the list of known log files. Records are built from literal lines as the
// reader would build them. Where the view would supply list items or the disk would be asked for
// files, the tests pass in small functions, so the results depend on nothing outside the test.
const std::string kPath = "/tmp/u/logterminal.txt";

TEST(LogViewText, LevelTypesNamesAndImages) {
  struct Case {
    // Levels are given as text, as they stand in the log. 2 to 31 count as warnings and 32 upwards
    // as info; an empty text, a text that is no number and -1 give type -1, with no name and image
    // 4. Other negative numbers such as -7 count as User.
    const char* level;
    int type;
    const char* name;
    int image;
  } cases[] = {{"0", 0, "User", 0},     {"1", 1, "Error", 1},  {"2", 2, "Warning", 2}, {"3", 2, "Warning", 2},
               {"31", 2, "Warning", 2}, {"32", 3, "Info", 3},  {"48", 3, "Info", 3},    {"80", 3, "Info", 3},
               {"-1", -1, "", 4},       {"-7", 0, "User", 0},  {"", -1, "", 4},         {"abc", -1, "", 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(GetLevelType(c.level), c.type) << c.level;
    EXPECT_STREQ(GetLogLevelName(GetLevelType(c.level)), c.name) << c.level;
    EXPECT_EQ(LevelImage(GetLevelType(c.level)), c.image) << c.level;
  }
  // GetLogLevelName takes raw levels as well as types. Level 80 has the name Debug here, while the
  // way through GetLevelType makes it type 3 and so Info.
  EXPECT_STREQ(GetLogLevelName(48), "Info");
  EXPECT_STREQ(GetLogLevelName(80), "Debug");
  EXPECT_STREQ(GetLogLevelName(4), "");
  // The level box lists Debug apart from Info, so level 80 can be left out on its own.
  EXPECT_STREQ(kLevelItems[0].name, "Debug");
  EXPECT_EQ(kLevelItems[0].level, 80);
  EXPECT_EQ(kLevelItems[1].level, 48);
}

TEST(LogViewText, ColumnsAndTheCopiedText) {
  std::string line = "2024-01-02, 3:04:05:678, 12,34,Q9PROBE, 48, \\cmd_log.cpp, 27, q9probe::log, hello, world";
  CLogRecord r(line, &kPath, nullptr);
  EXPECT_EQ(ColumnText(r, kColType), "Info");
  EXPECT_EQ(ColumnText(r, kColDay), "2024-01-02");
  EXPECT_EQ(ColumnText(r, kColTime), "3:04:05:678");
  EXPECT_EQ(ColumnText(r, kColPid), "12");
  EXPECT_EQ(ColumnText(r, kColTid), "34");
  // Field 8, the line number, stands in brackets after the source file. The copied text below
  // leaves it out.
  EXPECT_EQ(ColumnText(r, kColEntry), "\\cmd_log.cpp(27), q9probe::log, hello, world");
  EXPECT_EQ(ColumnText(r, kColFile), kPath);
  // The leading columns are padded to fixed widths. An hour of one digit gets one more blank after
  // the time than an hour of two, so the module starts at the same place in both.
  EXPECT_EQ(FormatRecordText(r), std::string("Info           ") + "2024-01-02 3:04:05:678    " +
                                     "Q9PROBE             " + "\\cmd_log.cpp, q9probe::log, hello, world");
  // Empty source file, line and function are left out.
  std::string bare = "2024-01-02,13:04:05:678, 1,2,AVERYLONGMODULENAMEHERE, 0,,,, text";
  CLogRecord b(bare, &kPath, nullptr);
  EXPECT_EQ(ColumnText(b, kColEntry), "text");
  // A module name longer than its column is not cut; one blank follows it and the message moves to
  // the right.
  EXPECT_EQ(FormatRecordText(b), "User           2024-01-02 13:04:05:678   AVERYLONGMODULENAMEHERE text");
  std::string noLine = "2024-01-02,13:04:05:678, 1,2,M, 1, \\x.cpp, , F, t";
  // Without a line number the brackets go too, and the source file stands alone.
  EXPECT_EQ(ColumnText(CLogRecord(noLine, &kPath, nullptr), kColEntry), "\\x.cpp, F, t");
  EXPECT_EQ(PadRight("abc", 5), "abc  ");
  // A text that fills the width still gets one blank, so neighbouring columns do not run together.
  EXPECT_EQ(PadRight("abcde", 5), "abcde ");
  EXPECT_EQ(PadRight("abcdefg", 5), "abcdefg ");
}

TEST(LogViewText, CopyTextCutsLongTextsWithAnEllipsis) {
  char buf[10];
  EXPECT_TRUE(CopyText("short", buf, sizeof buf));
  EXPECT_STREQ(buf, "short");
  EXPECT_TRUE(CopyText("123456789", buf, sizeof buf));  // 9 characters and the terminator fit
  EXPECT_STREQ(buf, "123456789");
  EXPECT_TRUE(CopyText("1234567890", buf, sizeof buf));
  // Ten characters do not fit beside the terminator. Of the 10 bytes, one goes to the terminator
  // and three to the dots, which leaves six characters of text.
  EXPECT_STREQ(buf, "123456...");
  EXPECT_TRUE(CopyText("12345\xC3\xA9xyz", buf, sizeof buf));  // not inside the two bytes of an accented letter
  // The cut after six bytes would fall between the two bytes of the letter, so it moves back to
  // five and the result is one byte shorter.
  EXPECT_STREQ(buf, "12345...");
  // A null source or buffer gives false; a text that was cut still gives true.
  EXPECT_FALSE(CopyText(nullptr, buf, sizeof buf));
  EXPECT_FALSE(CopyText("x", nullptr, 10));
}

TEST(LogViewText, CopiedItemsAreSeparatedAtGaps) {
  auto text = [](long i, std::string* out) {
    *out = "item " + std::to_string(i);
    return true;
  };
  // The indexes come in ascending order, and a jump of more than one puts in a line of dots: none
  // between 2 and 3, one between 3 and 7. Each item ends with its own line break, the last one
  // too.
  EXPECT_EQ(ComposeCopy({2, 3, 7}, text), "item 2\r\nitem 3\r\n. . .\r\nitem 7\r\n");
  EXPECT_EQ(ComposeCopy({0}, text), "item 0\r\n");
  EXPECT_EQ(ComposeCopy({}, text), "");
  EXPECT_EQ(ComposeCopy({1, 2, 4, 5, 9}, text), "item 1\r\nitem 2\r\n. . .\r\nitem 4\r\nitem 5\r\n. . .\r\nitem 9\r\n");
}

TEST(LogViewText, FindNextWalksFromTheFocusedItem) {
  std::vector<std::string> entries = {"alpha", "Beta one", "gamma", "beta two", "delta"};
  auto entry = [&](long i) { return entries[static_cast<std::size_t>(i)]; };
  long n = static_cast<long>(entries.size());
  struct Case {
    const char* name;
    // The index of the focused item, or -1 for none. Without focus a forward search starts at the
    // first item and a backward search at the last.
    long focused;
    // While typing, the focused item itself is examined first, so a match stays put as the text
    // grows. Otherwise the search starts one item further: from 1, "beta" finds 3.
    bool forward, typing;
    const char* text;
    bool matchCase;
    // -1 when nothing is found. The search stops at the end of the list and does not wrap: from
    // item 2 "Beta" with case finds nothing, although item 1 holds it. An empty text finds nothing
    // either.
    long found;
  } cases[] = {
      {"typing keeps a match that still matches", 1, true, true, "beta", false, 1},
      {"typing without focus starts at the first", -1, true, true, "beta", false, 1},
      {"next goes one further", 1, true, false, "beta", false, 3},
      {"next without focus starts at the first", -1, true, false, "alpha", false, 0},
      {"previous from the second examines the first", 1, false, false, "alpha", false, 0},
      {"previous from the first finds nothing", 0, false, false, "alpha", false, -1},
      {"previous without focus starts at the last", -1, false, false, "delta", false, 4},
      {"match case", -1, true, true, "Beta", true, 1},
      {"match case skips other cases", 2, true, false, "Beta", true, -1},
      {"no match", -1, true, true, "zeta", false, -1},
      {"empty text", 0, true, false, "", false, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FindNextIndex(n, c.focused, c.forward, c.typing, c.text, c.matchCase, entry), c.found) << c.name;
}

TEST(LogViewText, KnownLogFilesOfTheFolders) {
  std::set<std::string> files = {"/u/logterminal.txt",  "/u/q9NAHost.txt",     "/u/Low/logterminal.txt",
                                 "/s/logterminal.txt",  "/logs/setupapi.log",  "/logs/temp/q9dialserver.txt",
                                 "/u/unknown.txt",      "/s/q9NativeMessagingHost_001.log"};
  auto exists = [&](const std::string& p) { return files.count(p) > 0; };
  // The folders are the user's temporary folder, the system's and the one for system logs, with or
  // without a slash at the end. unknown.txt exists but is not listed, because only known names are
  // looked for.
  std::vector<KnownLogFile> found = FindKnownLogFiles({"/u/", "/s", "/logs"}, exists);
  std::vector<std::string> shown;
  for (const auto& f : found) shown.push_back(f.display + " = " + f.path);
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "logterminal.txt [User] = /u/logterminal.txt",
                       "q9NAHost.txt [User] = /u/q9NAHost.txt",
                       "logterminal.txt [User Low] = /u/Low/logterminal.txt",
                       "setupapi.log(XP) [System] = /logs/setupapi.log",
                       "q9dialserver.txt [System] = /logs/temp/q9dialserver.txt",
                       "logterminal.txt [System] = /s/logterminal.txt",
                       "q9NativeMessagingHost_001_log [System] = /s/q9NativeMessagingHost_001.log",
                   }));
  // The system's temporary folder that is the user's (case ignored) is listed once.
  EXPECT_EQ(FindKnownLogFiles({"/u/", "/U", ""}, exists).size(), 3u);
  int checked = 0;
  // The name is compared without the label in brackets and without regard to case, so the User,
  // User Low and System files named logterminal.txt all count.
  for (const auto& f : found) checked += MatchesInitialName(f.display, {"LOGTERMINAL.txt"});
  EXPECT_EQ(checked, 3);
}

}  // namespace
