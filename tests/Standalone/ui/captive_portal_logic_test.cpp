// What the captive-portal window decides without a display.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "CaptivePortalLogic.h"
#include "com/guid.h"
#include "com/variant.h"

namespace {

// Lower case throughout, so the table below can vary the letter case of scheme, host and path
// against it.
constexpr const char* kProbe = "http://avail.example.test/product/avail.txt";

// Visibility is settled first, then the scheme, then the probe address: a hidden window on the
// probe is still Hidden. The address must match whole, letter case aside, so a trailing "?x" or
// https instead of http turns ProbeText into Detect.
TEST(CaptivePortalPageCheck, SchemeAndProbeAddressDecide) {
  struct Case {
    bool visible;
    const char* url;
    PageCheck expected;
  } cases[] = {
      {false, kProbe, PageCheck::Hidden},
      {false, "about:blank", PageCheck::Hidden},
      {true, "about:blank", PageCheck::UnknownScheme},
      {true, "ftp://avail.example.test/", PageCheck::UnknownScheme},
      {true, "http:/avail.example.test/", PageCheck::UnknownScheme},
      {true, nullptr, PageCheck::UnknownScheme},
      {true, kProbe, PageCheck::ProbeText},
      {true, "HTTP://AVAIL.example.test/Product/AVAIL.txt", PageCheck::ProbeText},
      {true, "http://avail.example.test/product/avail.txt?x", PageCheck::Detect},
      {true, "HTTPS://portal.example.test/login", PageCheck::Detect},
      {true, "https://avail.example.test/product/avail.txt", PageCheck::Detect},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CaptivePortalPageCheck(c.visible, c.url, kProbe), c.expected) << (c.url ? c.url : "(null)");
}

// Only line feeds at the end of the expected text are dropped; the page text is compared as it
// stands. "avail\r\n" becomes "avail\r" and so differs from "avail", while an expected "\n"
// becomes empty and matches an empty page.
TEST(CaptivePortalProbeText, ExpectedContentLessTrailingLineFeedsWithCase) {
  struct Case {
    const char* page;
    const char* expected;
    bool matches;
  } cases[] = {
      {"avail", "avail\n", true},     {"avail", "avail\n\n\n", true}, {"avail", "avail", true},
      {"Avail", "avail\n", false},    {"avail\n", "avail\n", false},  {"avail", "avail\r\n", false},
      {"avail ", "avail\n", false},   {"", "\n", true},                {"a\nb", "a\nb\n", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CaptivePortalProbeTextMatches(c.page, c.expected), c.matches) << c.page << " / " << c.expected;
}

TEST(CaptivePortalNavigateErrors, TwoRefreshesPerAddressThenNone) {
  CNavigateErrorCounter errors;
  using A = CNavigateErrorCounter;
  // The count runs 1, then back to 0 on the second refresh, but the address stays remembered; that
  // is how a third error on it gives up instead of starting over.
  EXPECT_EQ(errors.OnError("http://a/"), A::RefreshFirst);
  EXPECT_EQ(errors.Count(), 1u);
  EXPECT_EQ(errors.OnError("http://a/"), A::RefreshAgain);
  EXPECT_EQ(errors.Count(), 0u);
  EXPECT_EQ(errors.OnError("http://a/"), A::GiveUp);
  EXPECT_EQ(errors.OnError("http://a/"), A::GiveUp);
  // Another address (case counts) starts again.
  EXPECT_EQ(errors.OnError("http://A/"), A::RefreshFirst);
  EXPECT_EQ(errors.LastErrorUrl(), "http://A/");
  // A successful navigation resets the count.
  errors.Reset();
  EXPECT_EQ(errors.LastErrorUrl(), "");
  EXPECT_EQ(errors.OnError("http://A/"), A::RefreshFirst);
  EXPECT_EQ(errors.OnError("http://b/"), A::RefreshFirst);
  // Only the last failing address is remembered: the error on b displaced A, so A gets its first
  // refresh again.
  EXPECT_EQ(errors.OnError("http://A/"), A::RefreshFirst);
}

TEST(CaptivePortalCancel, TheTreeAsksOnlyWhileThePortalStays) {
  // The last two columns are how often each step may run. Detection is skipped when the window is
  // hidden, has no owner or is always disconnected, and the question is put only after a detection
  // that found the portal.
  struct Case {
    bool visible, owner, disconnected, portal, yes;
    CancelOutcome expected;
    int detections, questions;
  } cases[] = {
      {false, true, false, true, true, CancelOutcome::Ignored, 0, 0},
      {true, false, false, true, true, CancelOutcome::Ignored, 0, 0},
      {true, true, true, true, true, CancelOutcome::Closed, 0, 0},
      {true, true, false, false, true, CancelOutcome::Resolved, 1, 0},
      {true, true, false, true, false, CancelOutcome::Kept, 1, 1},
      {true, true, false, true, true, CancelOutcome::Cancelled, 1, 1},
  };
  for (const Case& c : cases) {
    int detections = 0, questions = 0;
    // The comma operator counts the call and then returns the canned answer. The lambdas hold
    // references to this round's counters and row, so the steps are built anew for each case.
    CancelSteps steps{[&] { return ++detections, c.portal; }, [&] { return ++questions, c.yes; }};
    EXPECT_EQ(CaptivePortalCancel(c.visible, c.owner, c.disconnected, steps), c.expected);
    EXPECT_EQ(detections, c.detections);
    EXPECT_EQ(questions, c.questions);
  }
}

// Integer division truncates. The first owner is 400 by 300: 100 + 400/4 = 200 and 400 - 300/2 =
// 250. The second is 7 by 5: 7/4 = 1 and 0 - 5/2 = -2.
TEST(CaptivePortalPlace, AQuarterRightAndHalfAboveTheOwnerThenInsideTheDisplay) {
  struct Case {
    RECT owner;
    LONG x, y;
  } cases[] = {{{100, 400, 500, 700}, 200, 250}, {{0, 0, 7, 5}, 1, -2}, {{-40, 10, 0, 13}, -30, 9}};
  for (const Case& c : cases) {
    const POINT p = CaptivePortalPosition(c.owner);
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
  }
  const RECT area{0, 0, 1024, 768};
  // The window is moved, never resized. In the first row the bottom, 824, passes 768 by 56, so top
  // and bottom both go up by 56, giving 194 and 768; the last row already fits and stays.
  struct Keep {
    RECT window, expected;
  } keeps[] = {
      {{200, 250, 908, 824}, {200, 194, 908, 768}},
      {{-30, -20, 670, 554}, {0, 0, 700, 574}},
      {{900, 100, 1600, 674}, {324, 100, 1024, 674}},
      {{10, 10, 110, 110}, {10, 10, 110, 110}},
  };
  for (const Keep& k : keeps) {
    const RECT r = KeepInside(k.window, area);
    EXPECT_EQ(r.left, k.expected.left);
    EXPECT_EQ(r.top, k.expected.top);
    EXPECT_EQ(r.right, k.expected.right);
    EXPECT_EQ(r.bottom, k.expected.bottom);
  }
}

TEST(CaptivePortalUrlAction, TheTableDecidesTheRestIsTheSystems) {
  const std::set<DWORD> disallowed = {0x1001, 0x1004, 0x1201, 0x1202, 0x1203, 0x1208, 0x1402, 0x1405, 0x1604,
                                      0x1605, 0x1800, 0x1802, 0x1803, 0x1804, 0x1805, 0x1806, 0x1A02};
  for (DWORD action = 0x1000; action <= 0x2200; ++action) {
    // A marker value: finding it unchanged afterwards shows that an action left to the default
    // does not write the policy.
    DWORD policy = 0xDEAD;
    const HRESULT hr = CaptivePortalUrlAction(action, &policy);
    // This whole range answers policy 0, unlike the listed actions, which answer 3; both return
    // S_FALSE.
    if (action >= 0x1C00 && action <= 0x1CFF) {
      EXPECT_EQ(hr, S_FALSE) << std::hex << action;
      EXPECT_EQ(policy, 0u) << std::hex << action;
    } else if (disallowed.count(action)) {
      EXPECT_EQ(hr, S_FALSE) << std::hex << action;
      EXPECT_EQ(policy, 3u) << std::hex << action;
    } else {
      EXPECT_EQ(hr, kInetDefaultAction) << std::hex << action;
      EXPECT_EQ(policy, 0xDEADu) << std::hex << action;
    }
  }
}

TEST(CaptivePortalExec, ScriptErrorsGoOnSilently) {
  constexpr GUID docHost = q9com::MakeGuid("F38BC242-B950-11D1-8918-00C04FC2C836");
  // Differs from docHost in the last digit only, so the whole GUID has to be compared.
  constexpr GUID other = q9com::MakeGuid("F38BC242-B950-11D1-8918-00C04FC2C837");
  VARIANT out;
  VariantInit(&out);
  EXPECT_EQ(CaptivePortalExec(nullptr, 40, &out), static_cast<HRESULT>(0x80040104u));
  EXPECT_EQ(CaptivePortalExec(&other, 40, &out), static_cast<HRESULT>(0x80040104u));
  EXPECT_EQ(CaptivePortalExec(&docHost, 41, &out), static_cast<HRESULT>(0x80040100u));
  // The refusals so far wrote nothing to the result.
  EXPECT_EQ(out.vt, VT_EMPTY);
  // The pointer matters only once group and command have matched.
  EXPECT_EQ(CaptivePortalExec(&docHost, 40, nullptr), E_POINTER);
  EXPECT_EQ(CaptivePortalExec(&docHost, 40, &out), S_OK);
  EXPECT_EQ(out.vt, VT_BOOL);
  // VARIANT_TRUE is -1, not 1, so a plain C++ true stored here would fail.
  EXPECT_EQ(out.boolVal, VARIANT_TRUE);
}

TEST(CaptivePortalTitle, PageTitleAndApplicationTitleAsGiven) {
  EXPECT_EQ(CaptivePortalTitle("Join network - %1 - %2", "Guest Wi-Fi", "Client"), "Join network - Guest Wi-Fi - Client");
  // A page title with placeholders of its own stays as it is.
  EXPECT_EQ(CaptivePortalTitle("Join network - %1 - %2", "Sale %2 %1 100%", "Client"),
            "Join network - Sale %2 %1 100% - Client");
  EXPECT_EQ(CaptivePortalTitle("Join network - %1 - %2", "", "Client"), "Join network -  - Client");
  EXPECT_EQ(CaptivePortalTitle(nullptr, "Guest Wi-Fi", "Client"), "");
}

TEST(CaptivePortalStrings, NineLanguagesWithTheirPlaceholders) {
  std::set<unsigned short> langs;
  for (const CaptivePortalStrings& s : kCaptivePortalStrings) {
    langs.insert(s.lang);
    const std::string question = s.cancelQuestion, title = s.title;
    // Equal first and last positions mean at most one "%s"; since two misses are equal too, the
    // next check is needed to make it exactly one.
    EXPECT_EQ(question.find("%s"), question.rfind("%s")) << s.lang;
    EXPECT_NE(question.find("%s"), std::string::npos) << s.lang;
    // The first percent sign must be the one of "%s", so no other placeholder comes before it.
    EXPECT_EQ(question.find('%'), question.find("%s")) << s.lang;
    EXPECT_NE(question.find('\n'), std::string::npos) << s.lang;
    EXPECT_NE(title.find("%1"), std::string::npos) << s.lang;
    EXPECT_NE(title.find("%2"), std::string::npos) << s.lang;
  }
  // Compared as a set, so the order of the table is free except for its first entry, checked next.
  EXPECT_EQ(langs, (std::set<unsigned short>{0x0409, 0x0407, 0x0C0A, 0x040C, 0x0404, 0x0411, 0x0412, 0x0419, 0x0804}));
  // The window tests take entry 0 directly and expect its English texts.
  EXPECT_EQ(std::string(kCaptivePortalStrings[0].title), "Join network - %1 - %2");
}

}  // namespace
