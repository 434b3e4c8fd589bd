// The helper functions of the script environment, called from scripts, against
// the standard definitions' examples; clock and resolver are the test's own.
#include "capture_log.h"
#include "pac_fixture.h"

namespace {

// One row of a table: a script expression and the text that String() makes of its value, so false
// is "false" and the number 2 is "2".
struct Case {
  const char* expression;
  const char* expected;
};

// Names each case by its zero-based place in the table, since test names cannot hold the quotes
// and brackets of an expression. A case inserted in the middle renumbers those after it.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) { return std::to_string(info.index); }

// Names, addresses and patterns.
class PacHostFunctions : public PacTest, public ::testing::WithParamInterface<Case> {
 protected:
  // The base SetUp installs env as the environment the helpers use; without that call the hosts
  // set here would have no effect.
  void SetUp() override {
    PacTest::SetUp();
    env.hosts["intranet.test"] = {"10.1.2.3", "10.9.9.9"};
    // The empty name is looked up for myIpAddress.
    env.hosts[""] = {"192.0.2.10"};
  }
};

// Eval loads a new parser for each expression, so no script state passes from one case to the
// next. A call that fails gives "<call failed>", which keeps it apart from a helper that answers
// false.
TEST_P(PacHostFunctions, AnswerAsDefined) { EXPECT_EQ(Eval(GetParam().expression), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Table, PacHostFunctions,
    ::testing::Values(
        Case{"isPlainHostName('www')", "true"}, Case{"isPlainHostName('www.example.com')", "false"},
        Case{"dnsDomainIs('www.mozilla.org', '.mozilla.org')", "true"}, Case{"dnsDomainIs('www', '.mozilla.org')", "false"},
        Case{"dnsDomainIs('a.b.c', '.b.c')", "true"}, Case{"dnsDomainIs('a.b.c', 'B.C')", "false"},
        Case{"dnsDomainIs('a.b.c', '')", "false"},
        Case{"localHostOrDomainIs('www.netscape.com', 'www.netscape.com')", "true"},
        Case{"localHostOrDomainIs('www', 'www.netscape.com')", "true"},
        Case{"localHostOrDomainIs('www.mcom.com', 'www.netscape.com')", "false"},
        Case{"localHostOrDomainIs('home.netscape.com', 'www.netscape.com')", "false"},
        Case{"localHostOrDomainIs('a', 'a.b.c')", "true"}, Case{"localHostOrDomainIs('a.b', 'a.b.c')", "true"},
        Case{"localHostOrDomainIs('ww', 'www.b.c')", "false"},
        Case{"dnsDomainLevels('www')", "0"}, Case{"dnsDomainLevels('a.b.c')", "2"},
        Case{"typeof dnsDomainLevels('a.b')", "number"},
        Case{"shExpMatch('http://home.netscape.com/people/ari/index.html', '*/ari/*')", "true"},
        Case{"shExpMatch('http://home.netscape.com/people/montulli/index.html', '*/ari/*')", "false"},
        Case{"shExpMatch('gw.example.com', '*.example.com')", "true"},
        Case{"shExpMatch('a.b.example.com', '*.example.com')", "true"},
        Case{"shExpMatch('example.com', '*.example.com')", "false"},
        Case{"shExpMatch('b', '[a-c]')", "true"}, Case{"shExpMatch('d', '[a-c]')", "false"},
        Case{"shExpMatch('a/b/c', 'a*')", "true"}, Case{"shExpMatch('host1', 'host?')", "true"},
        Case{"shExpMatch('[ab', '[ab')", "true"}, Case{"shExpMatch('a', '[ab')", "false"},
        Case{"isInNet('10.1.2.3', '10.1.0.0', '255.255.0.0')", "true"},
        Case{"isInNet('10.1.2.3', '10.1.2.3', '255.255.0.0')", "false"},  // the pattern is not masked
        Case{"isInNet('10.2.0.1', '10.1.0.0', '255.255.0.0')", "false"},
        Case{"isInNet('intranet.test', '10.1.0.0', '255.255.0.0')", "true"},  // first address
        Case{"isInNet('intranet.test', '10.9.0.0', '255.255.0.0')", "false"},
        Case{"isInNet('nowhere.test', '10.1.0.0', '255.255.0.0')", "false"},
        Case{"isInNet('10.1.2.3', 'bad', '255.255.0.0')", "false"},
        Case{"dnsResolve('intranet.test')", "10.1.2.3"}, Case{"dnsResolve('nowhere.test')", "false"},
        Case{"dnsResolve('192.0.2.7')", "192.0.2.7"}, Case{"dnsResolve('intranet.test', 'x')", "false"},
        Case{"isResolvable('intranet.test')", "true"}, Case{"isResolvable('nowhere.test')", "false"},
        Case{"myIpAddress()", "192.0.2.10"}, Case{"alert('hello')", "false"},
        // wrong argument types give false; too few arguments fail the call
        Case{"dnsDomainIs(1, 2)", "false"}, Case{"isPlainHostName(5)", "false"}, Case{"shExpMatch('a', 1)", "false"},
        Case{"dnsDomainIs('a')", "<call failed>"}, Case{"isInNet('10.1.2.3', '10.1.0.0')", "<call failed>"},
        // no way to reach objects of the system
        Case{"typeof ActiveXObject", "undefined"}, Case{"typeof GetObject", "undefined"}),
    CaseName);

TEST_F(PacTest, DottedHostsAreNotLookedUp) {
  EXPECT_EQ(Eval("dnsResolve('192.0.2.7') + isInNet('10.1.2.3', '10.1.0.0', '255.255.0.0')"), "192.0.2.7true");
  EXPECT_TRUE(env.lookups.empty());
}

// This fixture sets no hosts, so the lookup of the machine's own name fails.
TEST_F(PacTest, MyIpAddressFailureIsLoggedAndFalse) {
  CaptureLog log;
  EXPECT_EQ(Eval("myIpAddress()"), "false");
  bool logged = false;
  // Gathers over all captured lines, so the message may stand at any place in the log.
  for (const auto& l : log.lines) logged |= l.find("PACFile:Failed to get my ip") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(PacTest, DnsResolveLogsItsDetailLines) {
  env.hosts["intranet.test"] = {"10.1.2.3"};
  CaptureLog log;
  // The answer is not needed. The operands of + are evaluated left to right, which fixes the order
  // of the two log lines.
  Eval("dnsResolve('intranet.test') + dnsResolve('nowhere.test')");
  // Must stop the test on a mismatch, because both lines are indexed below.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find("48, \\PACObjectFrame.cpp"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[0].find("CObjectFrame::dnsResolve, PACFile:Resolving hostname \"intranet.test\"... resolved to 10.1.2.3"),
            std::string::npos)
      << log.lines[0];
  EXPECT_NE(log.lines[1].find("PACFile:Resolving hostname \"nowhere.test\"... failed!"), std::string::npos);
}

// Dates and times: Wednesday 2024-03-13, 09:30:00 local and 08:30:00 universal time.
class PacTimeFunctions : public PacTest, public ::testing::WithParamInterface<Case> {
 protected:
  // The clocks are an hour apart, so a case can tell which one was read: hour 8 matches only with
  // 'GMT' and hour 9 only without it.
  void SetUp() override {
    PacTest::SetUp();
    env.SetLocal(FakePacEnvironment::Make(2024, 3, 13, 9, 30, 0));
    env.SetUtc(FakePacEnvironment::Make(2024, 3, 13, 8, 30, 0));
  }
};

TEST_P(PacTimeFunctions, AnswerAsDefined) { EXPECT_EQ(Eval(GetParam().expression), GetParam().expected); }

// The kind of each argument selects the form: 13 is a day, 'MAR' a month and 2024 a year, so (13,
// 2024) fits no form and gives false. Both ends of a range belong to it: at 09:30:00, (8, 30, 9,
// 30) holds and (8, 30, 9, 29) does not. Whole dates are compared as one value, so 20 FEB to 13
// MAR contains 13 March although 13 is less than 20.
INSTANTIATE_TEST_SUITE_P(
    Table, PacTimeFunctions,
    ::testing::Values(
        Case{"weekdayRange('WED')", "true"}, Case{"weekdayRange('wed')", "true"}, Case{"weekdayRange('TUE')", "false"},
        Case{"weekdayRange('MON', 'FRI')", "true"}, Case{"weekdayRange('TUE', 'THU')", "true"},
        Case{"weekdayRange('THU', 'TUE')", "false"}, Case{"weekdayRange('SAT', 'MON')", "false"},
        Case{"weekdayRange('WED', 'GMT')", "true"}, Case{"weekdayRange('MON', 'FRI', 'GMT')", "true"},
        Case{"weekdayRange('MON', 'gmt')", "false"}, Case{"weekdayRange('XYZ')", "false"},
        Case{"weekdayRange(3)", "false"},
        // hours, with numbers or texts
        Case{"timeRange(9)", "true"}, Case{"timeRange('9')", "true"}, Case{"timeRange(12)", "false"},
        Case{"timeRange(9, 17)", "true"}, Case{"timeRange('9', '17')", "true"}, Case{"timeRange(10, 17)", "false"},
        Case{"timeRange(0, 9)", "true"}, Case{"timeRange(8, 'GMT')", "true"}, Case{"timeRange(9, 'GMT')", "false"},
        Case{"timeRange(8, 9, 'GMT')", "true"},
        // hours and minutes, compared as whole times
        Case{"timeRange(8, 0, 17, 30)", "true"}, Case{"timeRange(9, 30, 17, 0)", "true"},
        Case{"timeRange(9, 31, 17, 0)", "false"}, Case{"timeRange(8, 30, 9, 29)", "false"},
        Case{"timeRange(8, 30, 9, 30)", "true"}, Case{"timeRange(8, 30, 17, 15)", "true"},
        Case{"timeRange(8, 0, 8, 45, 'GMT')", "true"},
        // with seconds
        Case{"timeRange(9, 30, 0, 9, 30, 0)", "true"}, Case{"timeRange(9, 30, 1, 10, 0, 0)", "false"},
        Case{"timeRange(0, 0, 0, 23, 59, 59)", "true"},
        // malformed
        Case{"timeRange(24)", "false"}, Case{"timeRange(9, 17, 1)", "false"}, Case{"timeRange('nine')", "false"},
        Case{"timeRange(-1, 10)", "false"}, Case{"timeRange(true)", "false"}, Case{"timeRange()", "<call failed>"},
        // one day, month or year
        Case{"dateRange(13)", "true"}, Case{"dateRange('13')", "true"}, Case{"dateRange(14)", "false"},
        Case{"dateRange('MAR')", "true"}, Case{"dateRange('mar')", "true"}, Case{"dateRange('APR')", "false"},
        Case{"dateRange(2024)", "true"}, Case{"dateRange(2023)", "false"},
        // pairs
        Case{"dateRange(1, 15)", "true"}, Case{"dateRange(14, 31)", "false"},
        Case{"dateRange('JAN', 'MAR')", "true"}, Case{"dateRange('APR', 'DEC')", "false"},
        Case{"dateRange('DEC', 'JAN')", "false"}, Case{"dateRange(2023, 2025)", "true"},
        Case{"dateRange(2025, 2026)", "false"},
        // whole dates
        Case{"dateRange(1, 'MAR', 31, 'MAR')", "true"}, Case{"dateRange(20, 'FEB', 13, 'MAR')", "true"},
        Case{"dateRange(14, 'MAR', 1, 'APR')", "false"}, Case{"dateRange(20, 'FEB', 12, 'MAR')", "false"},
        Case{"dateRange('FEB', 2024, 'MAR', 2024)", "true"}, Case{"dateRange('NOV', 2023, 'MAR', 2024)", "true"},
        Case{"dateRange('NOV', 2023, 'FEB', 2024)", "false"},
        Case{"dateRange(1, 'JAN', 2024, 31, 'DEC', 2024)", "true"},
        Case{"dateRange(1, 'JAN', 2025, 31, 'DEC', 2025)", "false"},
        Case{"dateRange(13, 'MAR', 2024, 13, 'MAR', 2024)", "true"},
        Case{"dateRange(1, 'MAR', 2024, 31, 'DEC', 2024, 'GMT')", "true"},
        // malformed
        Case{"dateRange(0)", "false"}, Case{"dateRange(13, 2024)", "false"}, Case{"dateRange('MAR', 1)", "false"},
        Case{"dateRange(1, 2, 3)", "false"}, Case{"dateRange('JAN', 2024, 'MAR')", "false"},
        Case{"dateRange('soon')", "false"}),
    CaseName);

// A range whose first day comes later in the week than its last runs on through the week's end.
// The days tried are Friday to Tuesday, one beyond each end of the range.
TEST_F(PacTest, WeekdayRangeWrapsOverSaturday) {
  // 2024-03-16 is a Saturday.
  const struct {
    int day;
    bool inRange;
  } days[] = {{15, false}, {16, true}, {17, true}, {18, true}, {19, false}};
  for (const auto& d : days) {
    // Sets both clocks, so the outcome does not depend on which of them is read.
    env.SetBoth(FakePacEnvironment::Make(2024, 3, d.day, 12, 0, 0));
    EXPECT_EQ(Eval("weekdayRange('SAT', 'MON')"), d.inRange ? "true" : "false") << "March " << d.day;
  }
}

// At this one moment the two clocks differ in week day, month and hour, so each helper would
// answer wrongly if it read the other clock.
TEST_F(PacTest, GmtSelectsUniversalTime) {
  // Local Friday 2024-03-01 00:30, universal Thursday 2024-02-29 23:30.
  env.SetLocal(FakePacEnvironment::Make(2024, 3, 1, 0, 30, 0));
  // 2024 is a leap year, so the 29th is a real date and the last day of its month.
  env.SetUtc(FakePacEnvironment::Make(2024, 2, 29, 23, 30, 0));
  EXPECT_EQ(Eval("weekdayRange('FRI')"), "true");
  EXPECT_EQ(Eval("weekdayRange('THU', 'GMT')"), "true");
  EXPECT_EQ(Eval("weekdayRange('FRI', 'GMT')"), "false");
  EXPECT_EQ(Eval("timeRange(23, 'GMT')"), "true");
  EXPECT_EQ(Eval("timeRange(0)"), "true");
  EXPECT_EQ(Eval("dateRange('FEB', 'GMT')"), "true");
  EXPECT_EQ(Eval("dateRange('FEB')"), "false");
  // A range from a day to the same day contains that day.
  EXPECT_EQ(Eval("dateRange(29, 'FEB', 29, 'FEB', 'GMT')"), "true");
}

// Hours 9 to 17 cover 09:00:00 up to 17:59:59. The times tried sit on either side of both edges,
// with 12:45 between them.
TEST_F(PacTest, TimeRangeHoursIncludeTheWholeLastHour) {
  const struct {
    int h, m, s;
    bool inRange;
  } times[] = {{8, 59, 59, false}, {9, 0, 0, true}, {12, 45, 0, true}, {17, 59, 59, true}, {18, 0, 0, false}};
  for (const auto& t : times) {
    env.SetBoth(FakePacEnvironment::Make(2024, 3, 13, t.h, t.m, t.s));
    EXPECT_EQ(Eval("timeRange(9, 17)"), t.inRange ? "true" : "false") << t.h << ":" << t.m << ":" << t.s;
  }
  // Minutes as wholes: 12:45 lies between 08:00 and 17:30.
  env.SetBoth(FakePacEnvironment::Make(2024, 3, 13, 12, 45, 0));
  // In minutes since midnight this is 765, between 480 and 1050. Comparing the minutes on their
  // own would refuse it, as 45 is more than 30.
  EXPECT_EQ(Eval("timeRange(8, 0, 17, 30)"), "true");
  // The last minute counts whole, as the last hour does: 17:30:59 is still inside and 17:31:00 is
  // the first time outside.
  env.SetBoth(FakePacEnvironment::Make(2024, 3, 13, 17, 30, 59));
  EXPECT_EQ(Eval("timeRange(8, 0, 17, 30)"), "true");
  env.SetBoth(FakePacEnvironment::Make(2024, 3, 13, 17, 31, 0));
  EXPECT_EQ(Eval("timeRange(8, 0, 17, 30)"), "false");
}

// A range of months runs to the end of its last month, whatever that month's length.
TEST_F(PacTest, DateRangeMonthsIncludeTheirLastDay) {
  // The last second of March; the next clock setting is one second later and falls outside.
  env.SetBoth(FakePacEnvironment::Make(2024, 3, 31, 23, 59, 59));
  EXPECT_EQ(Eval("dateRange('JAN', 'MAR')"), "true");
  env.SetBoth(FakePacEnvironment::Make(2024, 4, 1, 0, 0, 0));
  EXPECT_EQ(Eval("dateRange('JAN', 'MAR')"), "false");
  env.SetBoth(FakePacEnvironment::Make(2024, 2, 29, 12, 0, 0));
  // The same month at both ends still covers all its days, here the leap day.
  EXPECT_EQ(Eval("dateRange('FEB', 2024, 'FEB', 2024)"), "true");
}

}  // namespace
