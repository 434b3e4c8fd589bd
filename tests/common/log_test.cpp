/*
 * Checks how log texts are put together, which levels get written, and which log receives a line.
 * The formatter fills numbered placeholders from a chain of arguments, and the log calls turn such
 * texts into lines with a level in front. A CaptureLog keeps the lines in memory and also serves
 * as the global log, so a test creates it before it logs and reads its lines afterwards. Level 31
 * lets levels 1 and 2 through and holds back 48, which 63 admits.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "capture_log.h"
#include "m_log.h"

namespace {

struct FormatCase {
  const char* pattern;
  // Decides what happens to values left over once no placeholder remains. For "%1, %2" with a, b
  // and c, true gives "a, b, c" and false gives "a, b".
  bool append;
  std::vector<const char*> values;
  const char* expected;
};

class ArgFormatter : public ::testing::TestWithParam<FormatCase> {};

// Each value goes to the lowest number still open and fills every occurrence of it. In "%2 before
// %1" the first value, a, takes %1 and the second, b, takes %2, which gives "b before a".
TEST_P(ArgFormatter, FillsLowestPlaceholderFirst) {
  const auto& c = GetParam();
  UArgFormatter f(c.pattern, c.append);
  for (const char* v : c.values) f.arg(v);
  EXPECT_STREQ(f.str(), c.expected);
}

// With appending on, an empty pattern still gets the separator before its first value. A null
// pattern gives an empty text instead of failing.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgFormatter,
    ::testing::Values(FormatCase{"%2 before %1", false, {"a", "b"}, "b before a"},
                      FormatCase{"%1 and %1", false, {"x"}, "x and x"},
                      FormatCase{"%1 %2", false, {"50%1", "y"}, "50%1 y"},   // values never fill placeholders
                      FormatCase{"100%% of %1", false, {"z"}, "100% of z"},
                      FormatCase{"%1, %2", true, {"a", "b", "c"}, "a, b, c"},
                      FormatCase{"%1, %2", false, {"a", "b", "c"}, "a, b"},
                      FormatCase{"%3 %7", false, {"lo", "hi"}, "lo hi"},      // numbers need not be contiguous
                      FormatCase{"%1 %2", false, {"a"}, "a %2"},              // unfilled stay as they are
                      FormatCase{"trailing %", false, {"v"}, "trailing %"},
                      FormatCase{"%x %1", false, {"v"}, "%x v"},
                      FormatCase{"", true, {"a", "b"}, ", a, b"},
                      FormatCase{nullptr, false, {"a"}, ""}),
                         [](const auto& info) { return std::to_string(info.index); });

TEST(ArgFormatterTypes, NumbersPointersAndWideTexts) {
  UArgFormatter f("%1|%2|%3|%4|%5|%6|%7", true);
  // The 64-bit value is written in hexadecimal, the null pointer as eight zero digits, and the
  // null text as nothing, so the result ends with the last bar. Wide text is converted to UTF-8.
  f.arg(-5).arg(7u).arg(static_cast<unsigned short>(9)).arg(255ull).arg(static_cast<const void*>(nullptr))
      .arg(u"w\u00e9").arg(static_cast<const char*>(nullptr));
  EXPECT_STREQ(f.str(), "-5|7|9|0xff|0x00000000|w\xC3\xA9|");
}

TEST(ArgFormatterTypes, BstrIsTakenOverAndFreed) {
  // LeakSanitizer fails the run if the formatter did not free it.
  BSTR b = SysAllocStringFromUtf8("bstr text");
  UArgFormatter f("%1");
  // The formatter owns the string from here on, so the test must not free it as well.
  f.arg(b);
  EXPECT_STREQ(f.str(), "bstr text");
}

TEST(ArgFormatterTypes, CopyTakesTheFilledTextWithAppendingOff) {
  UArgFormatter f("%1 %2", true);
  f.arg("a");
  // The copy starts from "a %2", so b fills the second placeholder. The third value is dropped,
  // although appending was on in the source.
  UArgFormatter g(f);
  g.arg("b").arg("dropped");
  EXPECT_STREQ(g.str(), "a b");
}

TEST(ArgFormatterTypes, FindLowestReportsOccurrences) {
  // The doubled percent sign is an escape, so the 1 behind it is no placeholder. That leaves 3 as
  // the lowest number, found twice.
  UArgFormatter f("%3 %%1 %3 %5");
  int n = 0;
  EXPECT_EQ(f.findLowestPlaceholder(&n), 3);
  EXPECT_EQ(n, 2);
}

TEST(FormatLogLine, FiveFields) {
  UArgFormatter f = FormatLogLine(48, "\\m_file.cpp", 120, "UClass::Method()", "the message");
  EXPECT_STREQ(f.str(), "48, \\m_file.cpp, 120, UClass::Method(), the message\n");
}

TEST(LogSites, LevelDecidesWhatIsWritten) {
  CaptureLog log(31);
  Q9LOG_ERROR("A::e", "err", 5);
  Q9LOG_WARN("A::w", "warn");
  Q9LOG_DETAIL("A::d", "detail");
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0].substr(0, 3), "1, ");
  EXPECT_NE(log.lines[0].find(", A::e, err, 5\n"), std::string::npos);
  EXPECT_EQ(log.lines[1].substr(0, 3), "2, ");
  // SetLogLevel would write a line about the change and upset the count below; this call does not.
  log.SetLevelQuietly(63);
  Q9LOG_DETAILF("A::d", "Failed to create folder %1 (result: %2)", "/x", 17);
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_NE(log.lines[2].find("48, \\log_test.cpp, "), std::string::npos);
  EXPECT_NE(log.lines[2].find(", A::d, Failed to create folder /x (result: 17)\n"), std::string::npos);
}

TEST(LogSites, NothingWithoutAGlobalLog) {
  // The pointer is shared by the whole process, so it is put back at the end for whatever runs
  // later.
  IUErrorLog* saved = g_pErrorLog;
  g_pErrorLog = nullptr;
  Q9LOG_ERROR("A::e", "no log");  // must not crash
  ERRORLOGLEVEL1("%s", "no log");
  g_pErrorLog = saved;
}

TEST(IUErrorLogOps, HexDumpLinesOf32Bytes) {
  CaptureLog log(63);
  unsigned char data[40];
  for (int i = 0; i < 40; ++i) data[i] = static_cast<unsigned char>(i);
  log.WriteHexDump(48, data, 40);
  ASSERT_EQ(log.lines.size(), 2u);
  // Each byte takes a blank and two places in hexadecimal without a leading zero. The first 32
  // bytes fill one line, and the other 8 start the second at 20, which is 32.
  EXPECT_EQ(log.lines[0].rfind("48,,,,   0  1  2", 0), 0u);
  EXPECT_EQ(log.lines[1], "48,,,,  20 21 22 23 24 25 26 27\n");
  log.lines.clear();
  log.SetLevelQuietly(31);
  log.WriteHexDump(48, data, 40);
  // Level 1 would pass at 31, so it is the length of zero that keeps this call from writing.
  log.WriteHexDump(1, data, 0);
  EXPECT_TRUE(log.lines.empty());
}

TEST(IUErrorLogOps, SetLogLevel) {
  CaptureLog log(31);
  // Setting the level already in force writes nothing. A level of 0 is raised to 1, and that
  // change is reported.
  log.SetLogLevel(31);
  EXPECT_TRUE(log.lines.empty());
  log.SetLogLevel(0);
  EXPECT_EQ(log.GetLogLevel(), 1);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "0,,,, log level has been changed to 1\n");
}

TEST(IUErrorLogOps, PriorityAndAlways) {
  CaptureLog log(31);
  log.WriteLog(48, "%s", "hidden");
  EXPECT_TRUE(log.lines.empty());
  log.WriteLog("always %d\n", 1);
  log.SetLevelQuietly(63);
  log.WriteLog(48, "shown %d\n", 2);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "0,,,, always 1\n");
  EXPECT_EQ(log.lines[1], "48,,,, shown 2\n");
  // The text is cut to 5120 characters. The fields in front do not count towards that limit.
  std::string huge(6000, 'x');
  log.WriteLog("%s", huge.c_str());
  EXPECT_EQ(log.lines[2].size(), std::string("0,,,, ").size() + 5120);
}

// A caller that put the short-line fields in front itself gets them once.
TEST(IUErrorLogOps, TheShortLineFieldsAreWrittenOnce) {
  CaptureLog log(63);
  log.WriteLogStringAlways("0,,,, Session 7 established\n");
  log.WriteLog("0,,,, %s\n", "No captive portal detected");
  log.WriteLog(2, "2,,,, %s\n", "two");
  log.WriteLogString(48, "48,,,, detail\n");
  log.WriteLogStringAlways("0,,, not the fields\n");  // three commas: text of its own
  log.WriteLogStringAlways("12345,,,, digits\n");     // no level has five digits
  ERRORLOGLEVEL1("1,,,, %s\n", "one");
  const std::vector<std::string> expected = {
      "0,,,, Session 7 established\n", "0,,,, No captive portal detected\n", "2,,,, two\n", "48,,,, detail\n",
      "0,,,, 0,,, not the fields\n",  "0,,,, 12345,,,, digits\n",          "1,,,, one\n"};
  EXPECT_EQ(log.lines, expected);
}

TEST(ThreadLog, TakesTheLinesOfItsOwnThreadWhileItLives) {
  CaptureLog own(63);
  // The log created last becomes the global one, so own can be reached only through the ThreadLog
  // below.
  CaptureLog global(63);  // the module's global log from here on
  std::thread worker([&] {
    {
      q9log::ThreadLog scope(&own);
      Q9LOG_ERROR("W::a", "to own");
      ERRORLOGLEVEL1("%s", "short to own");
      {
        // A null log discards the lines of this thread while the scope lasts; when it ends, the
        // thread's previous log applies again.
        q9log::ThreadLog nowhere(nullptr);
        Q9LOG_ERROR("W::b", "lost");
        Q9LOG_CAUGHT("W::b", "lost too");
      }
      Q9LOG_CAUGHT("W::c", "caught to own");
    }
    Q9LOG_ERROR("W::d", "global again");
  });
  // The worker must have finished before the test reads lines that it may still be adding.
  worker.join();
  Q9LOG_ERROR("M::e", "main thread");
  ASSERT_EQ(own.lines.size(), 3u);
  EXPECT_NE(own.lines[0].find(", W::a, to own\n"), std::string::npos);
  EXPECT_EQ(own.lines[1], "1,,,, short to own");
  EXPECT_NE(own.lines[2].find(", W::c, EXCEPTION caught: caught to own\n"), std::string::npos);
  ASSERT_EQ(global.lines.size(), 2u);
  EXPECT_NE(global.lines[0].find(", W::d, global again\n"), std::string::npos);
  EXPECT_NE(global.lines[1].find(", M::e, main thread\n"), std::string::npos);
}

TEST(FreeLogCalls, ShortLinesAndLongTexts) {
  CaptureLog log(31);
  std::string big(10000, 'b');
  // These calls do not cut the text at 5120 characters as WriteLog does, and they add no line end
  // of their own. A null format is reported in a line instead of being used.
  ERRORLOGLEVEL1("%s", big.c_str());
  ERRORLOGLEVEL2("w%d", 2);
  ERRORLOGLEVEL48("hidden");
  ERRORLOGLEVEL1(nullptr);
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "1,,,, " + big);
  EXPECT_EQ(log.lines[1], "2,,,, w2");
  EXPECT_EQ(log.lines[2], "1,,,, ERRORLOGLEVEL1() wrong parameter");
}

}  // namespace
