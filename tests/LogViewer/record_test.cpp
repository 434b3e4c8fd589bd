// Log lines as records, the filter and the times of the log reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LogFilter.h"
#include "LogRecord.h"
#include "logtime.h"

using q9logview::SYSTEMTIME;

namespace {

// Feeds hand-written log lines to CLogRecord and compares the fields, times and filter results
// that come out. A line that opens with a date is split at its commas into up to ten fields; a
// line without one is a continuation and depends on the record passed as its predecessor. The
// times go on through the conversions of logtime.h, and CLogFilter judges finished records by
// level, module, text and time. The filter test keeps one filter from check to check, so the order
// of its steps matters.
const std::string kPath = "/tmp/logterminal.txt";

struct LineCase {
  const char* name;
  const char* line;
  std::vector<const char*> fields;  // 1 to 10
  // Expected when the line does not open with a date, leading commas aside. Fields 1 to 9 are then
  // empty and the whole line, commas included, is field 10.
  bool continuation;
};

TEST(LogRecord, LinesSplitIntoTheirFields) {
  const LineCase cases[] = {
      {"normal", "2024-01-02,13:04:05:678, 1234,5678,Q9PROBE, 48, \\cmd_log.cpp, 27, q9probe::log, hello",
       {"2024-01-02", "13:04:05:678", "1234", "5678", "Q9PROBE", "48", "\\cmd_log.cpp", "27", "q9probe::log", "hello"},
       false},
      {"commas in the message", "2024-01-02,13:04:05:678, 1,2,M, 1, \\a.cpp, 3, A::B, one, two,three ,",
       {"2024-01-02", "13:04:05:678", "1", "2", "M", "1", "\\a.cpp", "3", "A::B", "one, two,three ,"}, false},
      {"space-padded hour", "2024-01-02, 3:04:05:678, 1,2,M, 2, f, 1, g, text",
       {"2024-01-02", "3:04:05:678", "1", "2", "M", "2", "f", "1", "g", "text"}, false},
      {"always line", "2024-01-02, 3:04:05:678, 1,2,M, 0,,,, Another instance",
       {"2024-01-02", "3:04:05:678", "1", "2", "M", "0", "", "", "", "Another instance"}, false},
      {"three commas", "2024-01-02,10:00:00:000,5,rest of it",
       {"2024-01-02", "10:00:00:000", "5", "rest of it", "", "", "", "", "", ""}, false},
      {"leading commas skipped for the date test", ",,2024-01-02,x",
       {"", "", "2024-01-02", "x", "", "", "", "", "", ""}, false},
      {"no date", "Stack: frame 1, frame 2", {"", "", "", "", "", "", "", "", "", "Stack: frame 1, frame 2"}, true},
      {"a bare always line is no date", "0,,,, text", {"", "", "", "", "", "", "", "", "", "0,,,, text"}, true},
      {"date after a space", " 2024-01-02,1:2:3:4, x", {"", "", "", "", "", "", "", "", "", " 2024-01-02,1:2:3:4, x"},
       true},
      {"date with a letter", "2024-0a-02,1:2:3:4", {"", "", "", "", "", "", "", "", "", "2024-0a-02,1:2:3:4"}, true},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    CLogRecord r(c.line, &kPath, nullptr);
    EXPECT_EQ(r.IsContinuation(), c.continuation);
    // Fields are numbered from 1 and the vector from 0, so field 10, the message, is compared with
    // fields[9].
    for (int f = 1; f <= 10; ++f) EXPECT_EQ(r.GetField(f), c.fields[static_cast<std::size_t>(f - 1)]) << "field " << f;
    EXPECT_EQ(r.GetFile(), kPath);
  }
}

TEST(LogRecord, AContinuationRepeatsTheFieldsAndTimeOfTheLineBeforeIt) {
  std::string first = "2024-01-02, 3:04:05:678, 12,34,KELPHOST, 1, \\x.cpp, 9, X::Y, first";
  std::string next = "   at frame 2, inner";
  CLogRecord a(first, &kPath, nullptr);
  // The third argument is the record before. With it b takes over fields 1 to 9 and the sort time,
  // and only the message is its own, with its leading blanks and its comma kept.
  CLogRecord b(next, &kPath, &a);
  EXPECT_TRUE(b.IsContinuation());
  EXPECT_EQ(b.GetMessage(), "   at frame 2, inner");
  for (int f = 1; f <= 9; ++f) EXPECT_EQ(b.GetField(f), a.GetField(f));
  EXPECT_EQ(b.SortTime(), a.SortTime());
  // 2024-01-02 3:04:05.678 in units of 100 nanoseconds since 1601, which shows that the time of
  // the line is taken as it stands, without a shift for a time zone.
  EXPECT_EQ(a.SortTime(), 133486382456780000ull);
  // With no record before it there is nothing to repeat, so the module is empty and no time can be
  // had.
  CLogRecord orphan(next, &kPath, nullptr);
  EXPECT_EQ(orphan.GetModule(), "");
  std::uint64_t t = 1;
  EXPECT_FALSE(orphan.GetFileTime(&t));
}

TEST(LogRecord, TimesAsTheWriterPutsThem) {
  struct Case {
    const char* date;
    const char* time;
    bool parses;
    // Apart from parses because reading the numbers and placing them in the calendar are two
    // steps: 2024-02-30 parses, but the record made from it yields no time.
    bool hasTime;
  } cases[] = {
      {"2024-01-02", "13:04:05:678", true, true},
      {"2024-01-02", "3:04:05:678", true, true},
      {"2024-01-02", "3:4:5:6", true, true},
      {"2024-01-02", "13:04:05", false, false},        // no milliseconds
      {"2024-02-30", "13:04:05:000", true, false},     // a day the calendar has not
      {"2024-01-02", "24:00:00:000", true, false},
      {"2024-01-02", "x", false, false},
      {"", "13:04:05:678", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.time);
    SYSTEMTIME st;
    EXPECT_EQ(CLogRecord::ParseTime(c.date, c.time, &st), c.parses);
    // The row with the empty date ends here; it has no dated line to build and concerns ParseTime
    // alone.
    if (*c.date == 0) continue;
    std::string line = std::string(c.date) + "," + c.time + ", 1,2,M, 1, f, 1, g, m";
    CLogRecord r(line, &kPath, nullptr);
    std::uint64_t ft = 0;
    EXPECT_EQ(r.GetFileTime(&ft), c.hasTime);
    EXPECT_EQ(r.GetSystemTime(&st), c.hasTime);
    if (c.hasTime) {
      EXPECT_EQ(st.wYear, 2024);
    }
  }
}

TEST(LogTime, RoundTripsAndRefusesWhatTheCalendarHasNot) {
  // SYSTEMTIME holds nothing finer than milliseconds, and one millisecond is 10000 units of file
  // time. Each value must be a multiple of 10000 to come back equal, hence the division and
  // multiplication on the last one.
  for (std::uint64_t ft : {0ull, 1ull * 10000, 133486382456780000ull, 0x7FFF35F4F06C7FFFull / 10000 * 10000}) {
    SYSTEMTIME st;
    ASSERT_TRUE(q9logview::FileTimeToSystemTime(ft, &st)) << ft;
    std::uint64_t back = 0;
    if (ft == 0) {
      EXPECT_EQ(st.wYear, 1601);
      EXPECT_EQ(st.wDayOfWeek, 1);  // a Monday
    }
    ASSERT_TRUE(q9logview::SystemTimeToFileTime(st, &back));
    EXPECT_EQ(back, ft);
  }
  // The third value is the day of the week, ahead of the day of the month. It is 0, a Sunday,
  // though 29 February 2024 was a Thursday, so the conversion must not depend on it.
  SYSTEMTIME leap{2024, 2, 0, 29, 23, 59, 59, 999};
  std::uint64_t ft = 0;
  EXPECT_TRUE(q9logview::SystemTimeToFileTime(leap, &ft));
  // Each entry breaks one limit: 29 February outside a leap year, a year before 1601, month 13,
  // minute 60, millisecond 1000 and year 0.
  for (SYSTEMTIME bad : {SYSTEMTIME{2023, 2, 0, 29, 0, 0, 0, 0}, SYSTEMTIME{1600, 12, 0, 31, 0, 0, 0, 0},
                         SYSTEMTIME{2024, 13, 0, 1, 0, 0, 0, 0}, SYSTEMTIME{2024, 1, 0, 1, 0, 60, 0, 0},
                         SYSTEMTIME{2024, 1, 0, 1, 0, 0, 0, 1000}, SYSTEMTIME{0, 1, 0, 1, 0, 0, 0, 0}})
    EXPECT_FALSE(q9logview::SystemTimeToFileTime(bad, &ft));
}

// Records of lines, each on its own (a line without a date has no fields but its message).
struct Records {
  // Declared before records, so the strings are built first and destroyed last. The records are
  // made from these strings and not from the parameter, which has been moved from.
  std::vector<std::string> lines;
  std::vector<CLogRecord> records;
  explicit Records(std::vector<std::string> l) : lines(std::move(l)) {
    for (const std::string& s : lines) records.emplace_back(s, &kPath, nullptr);
  }
};

// Which of the records pass.
std::string Passing(const CLogFilter& f, const Records& r) {
  std::string out;
  // One digit for each record in order: "01001" means that the second and the fifth pass.
  for (const CLogRecord& rec : r.records) out += f.Matches(rec) ? '1' : '0';
  return out;
}

TEST(LogFilter, LevelsModulesTextAndTimes) {
  Records r({
      "2024-01-02,10:00:00:000, 11,21,Q9PROBE, 80, \\a.cpp, 1, A::Debug, verbose detail",
      "2024-01-02,10:00:01:000, 11,21,Q9PROBE, 48, \\a.cpp, 2, A::Info, Gateway 2024 reached",
      "2024-01-02,10:00:02:000, 12,22,, 1, \\b.cpp, 3, B::Err, failed",
      "continued without time",
      "2024-01-02,10:00:03:000, 13,23,KELPHOST, 2, , , , warned: Échec de l'accès",
  });
  CLogFilter f;
  // A new filter excludes nothing, not even the line without fields.
  EXPECT_EQ(Passing(f, r), "11111");
  f.AddLevel(80);
  // Adding a level twice leaves one entry, as GetLevels shows below. Added levels are the ones
  // left out, not the ones shown.
  f.AddLevel(80);
  EXPECT_EQ(Passing(f, r), "01111");
  EXPECT_EQ(f.GetLevels(), std::vector<int>{80});
  f.AddModule(kNoModuleName);
  EXPECT_EQ(Passing(f, r), "01001");  // the empty module: the error line and the line without fields
  // The empty string removes what kNoModuleName added, so both stand for the same entry.
  f.RemoveModule("");
  EXPECT_TRUE(f.GetModules().empty());
  f.AddModule("KELPHOST");
  f.AddModule("Q9PROBE");
  f.RemoveModule("Q9PROBE");
  // Level 80 is still excluded from above, which stops the first record; KELPHOST stops the fifth.
  // Q9PROBE was removed again, so the second passes.
  EXPECT_EQ(Passing(f, r), "01110");
  f.ClearExclusions();
  // The text: case ignored; date, time and level not searched; the file's path is.
  struct TextCase {
    const char* text;
    // "2024" finds just the second record, which has it in its message, although four lines begin
    // with that year. "21" finds the thread number of the first two.
    const char* passing;
  } texts[] = {{"GATEWAY", "01000"}, {"2024", "01000"}, {"10:00", "00000"}, {"48", "00000"}, {"b::", "00100"},
               {"logterminal", "11111"}, {"q9probe", "11000"}, {"21", "11000"}, {"without", "00010"},
               // Letters beyond ASCII fold too, either way.
               {"échec", "00001"}, {"ACCÈS", "00001"}, {"Ès", "00001"}};
  for (const TextCase& t : texts) {
    // Replaces the text of the row before, so each row is judged by its own text alone.
    f.SetText(t.text);
    EXPECT_EQ(Passing(f, r), t.passing) << t.text;
  }
  f.SetText("");
  // A SYSTEMTIME of zeros means no bound on that side.
  SYSTEMTIME none{};
  // Both bounds are inclusive: the records at exactly 10:00:01 and 10:00:02 pass.
  SYSTEMTIME from{2024, 1, 0, 2, 10, 0, 1, 0}, to{2024, 1, 0, 2, 10, 0, 2, 0};
  f.SetTimeRange(from, to);
  EXPECT_EQ(Passing(f, r), "01100");
  f.SetTimeRange(none, to);
  EXPECT_EQ(Passing(f, r), "11100");  // a record without a time never passes a bound
  f.SetTimeRange(from, none);
  EXPECT_EQ(Passing(f, r), "01101");
  f.SetTimeRange(none, none);
  // Without bounds the record without a time passes again.
  EXPECT_EQ(Passing(f, r), "11111");
}

}  // namespace
