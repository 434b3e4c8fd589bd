// Notification scheduling with a test clock: what the pop-up shows, when, and
// in which order; the pending map; timer 27's period; silent mode.
#include "NotificationScheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_log.h"

namespace {

// Stands in for the pop-up window and models just one: Show opens it and records the text and
// bitmap as "text/bitmap", so a test can compare content and order in a single vector.
class RecordingPopup : public INotificationPopup {
 public:
  bool IsShowingNotification() override { return open; }
  // Normally leaves the window closed; with stuck set it stays open, which plays a pop-up that
  // refuses to close.
  void Close() override { open = stuck; }
  bool WindowExists() override { return open; }
  void Show(DWORD id, const CString& text, int bitmap) override {
    shown.push_back(std::string(text.GetString()) + "/" + std::to_string(bitmap));
    ids.push_back(id);
    open = true;
  }
  bool open = false, stuck = false;
  std::vector<std::string> shown;
  std::vector<DWORD> ids;
};

// Tests drive time by hand: the scheduler reads now_ and silent_ through lambdas, so a change to
// either takes effect at its next call. Times are in seconds, timer periods in milliseconds.
class Scheduling : public ::testing::Test {
 protected:
  Scheduling() {
    window_ = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
  }
  ~Scheduling() override { DestroyWindow(window_); }
  NotificationInfo At(std::int64_t t, const char* text, DWORD type = 0) {
    return NotificationInfo::Make(type, "Information", text, t);
  }
  // The clock moves to the time and timer 27 fires, as it would then.
  void FireAt(std::int64_t t) {
    // The clock must move first, because the timer handler reads it to decide what is due.
    now_ = t;
    sched_.OnNotificationTimer();
  }
  std::int64_t now_ = 1'000'000;
  bool silent_ = false;
  HWND window_;
  RecordingPopup popup_;
  CNotificationScheduler sched_{window_, &popup_, [this] { return silent_; }, [this] { return now_; }};
};

TEST_F(Scheduling, DueNowOrEarlierIsShownAtOnceAndNeverPending) {
  sched_.QueueNotification(At(now_, "now"));
  sched_.QueueNotification(At(now_ - 50, "past", 1));
  sched_.QueueNotification(At(now_, "other", 7));
  // Type 0 gives bitmap 2345, type 1 gives 2346 and type 7 gives 0. All three appear because each
  // earlier pop-up can be closed.
  EXPECT_EQ(popup_.shown, (std::vector<std::string>{"now/2345", "past/2346", "other/0"}));
  EXPECT_TRUE(sched_.Pending().empty());
  EXPECT_EQ(sched_.TimerPeriod(), 0u);
}

TEST_F(Scheduling, SameSecondNotificationsComeOneSecondApartInQueueingOrder) {
  const std::int64_t t = now_ + 10;
  sched_.QueueNotification(At(t, "a"));
  sched_.QueueNotification(At(t, "b"));
  sched_.QueueNotification(At(t, "c"));
  ASSERT_EQ(sched_.Pending().size(), 3u);
  // A taken second pushes the entry to the next free one: a, b and c get keys t, t + 1 and t + 2.
  EXPECT_EQ(sched_.Pending().begin()->first, t);
  EXPECT_EQ(sched_.Pending().rbegin()->first, t + 2);
  EXPECT_EQ(sched_.TimerPeriod(), 10000u);
  EXPECT_TRUE(popup_.shown.empty());
  FireAt(t);
  EXPECT_EQ(popup_.shown, std::vector<std::string>{"a/2345"});
  // With a shown at t, b is due one second later, hence 1000 ms.
  EXPECT_EQ(sched_.TimerPeriod(), 1000u);
  FireAt(t + 1);
  FireAt(t + 2);
  EXPECT_EQ(popup_.shown, (std::vector<std::string>{"a/2345", "b/2345", "c/2345"}));
  EXPECT_EQ(sched_.TimerPeriod(), 0u);
  EXPECT_TRUE(sched_.Pending().empty());
}

TEST_F(Scheduling, AnEarlierOneQueuedLaterComesFirstAndNothingTwice) {
  sched_.QueueNotification(At(now_ + 120, "late"));
  EXPECT_EQ(sched_.TimerPeriod(), 120000u);
  sched_.QueueNotification(At(now_ + 5, "early"));
  EXPECT_EQ(sched_.TimerPeriod(), 5000u);  // the earliest key drives the timer
  // Both have become due by the time the timer runs: each shows once, in order.
  FireAt(now_ + 200);
  EXPECT_EQ(popup_.shown, (std::vector<std::string>{"early/2345", "late/2345"}));
  // The map is empty by now, so another tick must not show anything again.
  FireAt(now_ + 1);
  EXPECT_EQ(popup_.shown.size(), 2u);
  EXPECT_EQ(sched_.TimerPeriod(), 0u);
}

TEST_F(Scheduling, ADueEntryFoundWhileSchedulingIsShownOnceAndTheNextArmed) {
  sched_.QueueNotification(At(now_ + 3, "first"));
  sched_.QueueNotification(At(now_ + 9, "second"));
  now_ += 4;  // the first is due by the next scheduling run
  sched_.ShowNextPendingNotification();
  EXPECT_EQ(popup_.shown, std::vector<std::string>{"first/2345"});
  // The clock moved 4 s, so the entry at 9 s has 5 s left.
  EXPECT_EQ(sched_.TimerPeriod(), 5000u);
  sched_.ShowNextPendingNotification();
  EXPECT_EQ(popup_.shown.size(), 1u);
}

TEST_F(Scheduling, BeyondTheTimersRangeItWaitsInLongestPeriodsAndRearms) {
  const std::int64_t far = now_ + 60LL * 86400;  // 60 days
  sched_.QueueNotification(At(far, "far"));
  // 60 days are 5,184,000,000 ms, more than a 32-bit UINT holds, so the period is capped at
  // 4,294,967 whole seconds.
  EXPECT_EQ(sched_.TimerPeriod(), 4294967000u);
  FireAt(now_ + 4294967);
  EXPECT_TRUE(popup_.shown.empty());
  EXPECT_EQ(sched_.Pending().size(), 1u);
  // The remaining 889,033 s make 889,033,000 ms, which fits in one period.
  EXPECT_EQ(sched_.TimerPeriod(), static_cast<UINT>((far - now_) * 1000));
  FireAt(far);
  EXPECT_EQ(popup_.shown, std::vector<std::string>{"far/2345"});
}

TEST_F(Scheduling, SilentModeDrainsTheMapWithOneLineEach) {
  CaptureLog log;
  silent_ = true;
  sched_.QueueNotification(At(now_ + 1, "x"));
  sched_.QueueNotification(At(now_ + 1, "y"));
  sched_.QueueNotification(At(now_, "z"));
  FireAt(now_ + 5);
  EXPECT_TRUE(popup_.shown.empty());
  EXPECT_TRUE(sched_.Pending().empty());
  // This prefix stops before the text, so it counts x, y and z together; the next check pins x to
  // a single line.
  EXPECT_EQ(log.Count("[Silent mode] Notification suppressed: \"Information\", \""), 3);
  EXPECT_EQ(log.Count("[Silent mode] Notification suppressed: \"Information\", \"x\", "), 1);
}

TEST_F(Scheduling, AnOpenPopupIsClosedFirstAndOneThatStaysBlocksTheNew) {
  sched_.QueueNotification(At(now_, "one"));
  sched_.QueueNotification(At(now_, "two"));
  EXPECT_EQ(popup_.shown.size(), 2u);
  // From here Close leaves the window open, so the third notification must not reach Show.
  popup_.stuck = true;
  sched_.QueueNotification(At(now_, "three"));
  EXPECT_EQ(popup_.shown.size(), 2u);
  // The silent-mode callback is null as well, so queueing must cope without calling it.
  CNotificationScheduler none(window_, nullptr, nullptr, [this] { return now_; });
  none.QueueNotification(At(now_, "dropped"));  // no pop-up: dropped silently
}

TEST(NotificationsLink, UnreadErrorsAndTheReadMark) {
  std::vector<NotificationInfo> list = {NotificationInfo::Make(0, "t", "info", 0),
                                        NotificationInfo::Make(1, "t", "error", 0)};
  EXPECT_TRUE(CNotificationScheduler::HasUnreadErrors(list));
  // Id 0 must leave the error entry unread.
  CNotificationScheduler::MarkRead(list, 0);
  EXPECT_TRUE(CNotificationScheduler::HasUnreadErrors(list));
  CNotificationScheduler::MarkRead(list, list[1].id);
  // Flag value 1 is the read mark; with it set, the list's one type 1 entry no longer counts as
  // unread.
  EXPECT_EQ(list[1].flags, 1u);
  EXPECT_FALSE(CNotificationScheduler::HasUnreadErrors(list));
}

}  // namespace
