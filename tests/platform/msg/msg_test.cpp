/*
 * Drives the message layer within one process: posted and sent messages, timers, window
 * properties, and waits that mix messages with events. A typical test creates a window on its own
 * thread, lets a second thread post or send to it, pumps the queue and compares what the procedure
 * noted. The procedure finds its log through the window's user data, so the log must outlive the
 * window. Tests on the main thread share one queue, so a window, timer or hook left behind would
 * disturb later checks for an empty queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "msg/window.h"
#include "win/event.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a window procedure saw: message, parameters and the thread it ran on.
struct Seen {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD thread;
};
struct Log {
  std::vector<Seen> seen;
  // Base of Record's answer, to which the message's wParam is added: with 1000 here, a send
  // carrying 5 returns 1005.
  LRESULT answer = 0;
};

// The log has no lock: the procedure runs on the window's own thread, and the log is read there or
// after that thread was joined. WM_USER + 99 is logged first, then ends the loop with its wParam
// as exit code.
LRESULT Record(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* log = static_cast<Log*>(GetWindowUserData(hwnd));
  if (log) log->seen.push_back({message, wParam, lParam, GetCurrentThreadId()});
  if (message == WM_USER + 99) PostQuitMessage(static_cast<int>(wParam));
  return log ? log->answer + static_cast<LRESULT>(wParam) : 0;
}

TEST(MessageLayer, PostedMessagesArriveInOrderAndQuitEndsTheLoop) {
  Log log;
  HWND w = CreateMessageWindow(Record, &log);
  ASSERT_TRUE(IsWindow(w));
  std::thread poster([w] {
    for (WPARAM i = 0; i < 100; ++i) ASSERT_TRUE(PostMessage(w, WM_USER + 1, i, -static_cast<LPARAM>(i)));
    PostMessage(w, WM_USER + 99, 7, 0);
  });
  EXPECT_EQ(q9msg::RunMessageLoop(), 7);
  poster.join();
  // A hundred numbered messages plus the one that quits.
  ASSERT_EQ(log.seen.size(), 101u);
  for (WPARAM i = 0; i < 100; ++i) {
    EXPECT_EQ(log.seen[i].wParam, i);
    EXPECT_EQ(log.seen[i].lParam, -static_cast<LPARAM>(i));
    EXPECT_EQ(log.seen[i].thread, GetCurrentThreadId());
  }
  EXPECT_TRUE(DestroyWindow(w));
}

// Two threads pass a count back and forth by posting: each post lands just as
// the other thread has run its procedure and goes back to wait, the moment a
// lost wake-up leaves a waiter asleep with its message queued.
constexpr UINT kHop = WM_USER + 10;
// Set once the hops have stalled: Hop then quits its loop on the next message, whatever the count.
std::atomic<bool> g_abandon{false};
std::atomic<long> g_hops{0};
struct Hops {
  std::atomic<HWND> peer{nullptr};
};
// Even counts land on the window that got the first post, odd ones on its peer; from 20000 down to
// 0 a pair makes 20001 hops. The thread that gets 1 posts 0 and quits, the one that gets 0 just
// quits, so both loops end.
LRESULT Hop(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  if (message != kHop) return 0;
  ++g_hops;
  if (g_abandon || wParam == 0) {
    PostQuitMessage(0);
    return 0;
  }
  // Posted before the quit below: on a count of 1 the peer still needs the 0 to leave its own
  // loop.
  PostMessage(static_cast<Hops*>(GetWindowUserData(hwnd))->peer, kHop, wParam - 1, 0);
  if (wParam == 1) PostQuitMessage(0);
  return 0;
}

TEST(MessageLayer, PostsBetweenWaitingThreadsAlwaysWakeTheWaiter) {
  constexpr int kPairs = 2;
  constexpr WPARAM kRounds = 20000;
  std::mutex m;
  std::condition_variable cv;
  int ended = 0;
  std::vector<HWND> windows(2 * kPairs);
  std::vector<Hops> hops(2 * kPairs);
  std::vector<std::thread> threads;
  std::atomic<int> created{0};
  g_abandon = false;
  for (int i = 0; i < 2 * kPairs; ++i) {
    threads.emplace_back([&, i] {
      // Created, pumped and destroyed on this one thread, since messages run on the window's
      // creator and DestroyWindow refuses other threads.
      windows[i] = CreateMessageWindow(Hop, &hops[i]);
      ++created;
      q9msg::RunMessageLoop();
      DestroyWindow(windows[i]);
      std::lock_guard<std::mutex> g(m);
      ++ended;
      cv.notify_all();
    });
  }
  ASSERT_TRUE(q9test::WaitUntil([&] { return created == 2 * kPairs; }));
  // i ^ 1 pairs 0 with 1 and 2 with 3. The peers must be in place before the first post, as Hop
  // uses its peer right away.
  for (int i = 0; i < 2 * kPairs; ++i) hops[i].peer = windows[i ^ 1];
  for (int p = 0; p < kPairs; ++p) ASSERT_TRUE(PostMessage(windows[2 * p], kHop, kRounds, 0));
  // A loaded machine only slows the hops: the test fails when they stop.
  bool allEnded = false;
  // Starting from -1 lets the first pass run even at zero hops. Another ten seconds is granted
  // while the count keeps moving; a whole pass without a hop ends the wait.
  for (long before = -1; !allEnded && g_hops != before;) {
    before = g_hops;
    std::unique_lock<std::mutex> g(m);
    allEnded = cv.wait_for(g, 10s, [&] { return ended == 2 * kPairs; });
  }
  EXPECT_TRUE(allEnded) << "a thread slept with its posted message queued";
  if (!allEnded) {
    // A sent message wakes any waiter; each loop then quits.
    g_abandon = true;
    for (HWND w : windows) SendMessage(w, kHop, 0, 0);
  }
  for (auto& t : threads) t.join();
}

TEST(MessageLayer, SendFromAnotherThreadRunsOnTheOwnerAndWaitsForTheAnswer) {
  Log log;
  log.answer = 1000;
  HWND w = CreateMessageWindow(Record, &log);
  std::atomic<LRESULT> answer{-1};
  // SendMessage returns once the procedure has answered, so the quit is posted behind it and the
  // sent message is first in the log.
  std::thread sender([&] {
    answer = SendMessage(w, WM_USER + 2, 5, 0);
    PostMessage(w, WM_USER + 99, 0, 0);
  });
  q9msg::RunMessageLoop();
  sender.join();
  EXPECT_EQ(answer, 1005);
  ASSERT_GE(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0].message, WM_USER + 2u);
  EXPECT_EQ(log.seen[0].thread, GetCurrentThreadId());
  // On the owner's own thread the procedure runs at once.
  EXPECT_EQ(SendMessage(w, WM_USER + 3, 1, 0), 1001);
  DestroyWindow(w);
}

// The owner's procedure sends back to a window of the waiting sender: the
// sender answers it while it waits, so neither thread blocks.
HWND g_senderWindow = nullptr;
// With wParam 2 the sender's Record answers 40 + 2 = 42, and the 1 added here makes the expected
// 43. The sender stores g_senderWindow before it sends, so the handle is there when this runs.
LRESULT SendBack(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER + 4) return SendMessage(g_senderWindow, WM_USER + 5, wParam, 0) + 1;
  if (message == WM_USER + 99) PostQuitMessage(0);
  return 0;
}

TEST(MessageLayer, SendsBetweenTwoWaitingThreadsDoNotDeadlock) {
  HWND owner = CreateMessageWindow(SendBack, nullptr);
  std::atomic<LRESULT> answer{-1};
  std::thread sender([&] {
    Log log;
    log.answer = 40;
    g_senderWindow = CreateMessageWindow(Record, &log);
    answer = SendMessage(owner, WM_USER + 4, 2, 0);
    // Checked before DestroyWindow, which would add a WM_DESTROY to the log.
    EXPECT_EQ(log.seen.size(), 1u);
    DestroyWindow(g_senderWindow);
    PostMessage(owner, WM_USER + 99, 0, 0);
  });
  q9msg::RunMessageLoop();
  sender.join();
  EXPECT_EQ(answer, 43);
  DestroyWindow(owner);
}

TEST(MessageLayer, SendToAThreadThatEndsAnswersZero) {
  HWND w = nullptr;
  HANDLE created = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  Log log;
  log.answer = 9;
  std::thread owner([&] {
    w = CreateMessageWindow(Record, &log);
    SetEvent(created);
    // It never pumps its queue: it ends once the sent message waits there.
    EXPECT_TRUE(q9test::WaitUntil([] { return q9msg::GetQueueWaitTime() == 0; }));
  });
  WaitForSingleObject(created, INFINITE);
  // Record would have answered 9 + 1 = 10, so 0 shows that the thread's end released the send, not
  // the procedure.
  EXPECT_EQ(SendMessage(w, WM_USER, 1, 0), 0);
  owner.join();
  EXPECT_TRUE(log.seen.empty());
  EXPECT_FALSE(IsWindow(w));  // the thread took its window with it
  EXPECT_FALSE(PostMessage(w, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  CloseHandle(created);
}

TEST(MessageLayer, DestroyWindowSendsDestroyDropsItsMessagesAndIsOwnerOnly) {
  Log log;
  HWND w = CreateMessageWindow(Record, &log);
  PostMessage(w, WM_USER, 1, 0);
  SetTimer(w, 3, 10, nullptr);
  std::atomic<BOOL> fromOther{TRUE};
  std::atomic<DWORD> otherError{0};
  std::thread([&] {
    fromOther = DestroyWindow(w);
    // The last error belongs to the calling thread, so it is read here and not after the join.
    otherError = GetLastError();
  }).join();
  EXPECT_FALSE(fromOther);
  EXPECT_EQ(otherError, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(DestroyWindow(w));
  // WM_DESTROY alone: the posted WM_USER was dropped with the window, not delivered first.
  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0].message, WM_DESTROY);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(DestroyWindow(w));
  EXPECT_EQ(q9msg::GetQueueWaitTime(), INFINITE);  // neither the post nor the timer is left
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  HWND next = CreateMessageWindow(Record, &log);
  EXPECT_NE(next, w);  // handles are not reused
  DestroyWindow(next);
  EXPECT_FALSE(IsWindow(nullptr));
  EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(0x12345)));
}

TEST(MessageLayer, PropertiesAreKeptPerWindowFromAnyThreadAndGoWithIt) {
  Log log;
  HWND a = CreateMessageWindow(Record, &log);
  HWND b = CreateMessageWindow(Record, &log);
  int one = 1, two = 2;
  EXPECT_TRUE(SetPropA(a, "q9.test", &one));
  EXPECT_TRUE(SetPropA(b, "q9.test", &two));
  EXPECT_FALSE(SetPropA(a, nullptr, &one));
  // Another thread reads and replaces them.
  std::thread([&] {
    EXPECT_EQ(GetPropA(a, "q9.test"), &one);
    EXPECT_TRUE(SetPropA(a, "q9.other", &two));
  }).join();
  EXPECT_EQ(GetPropA(b, "q9.test"), &two);
  EXPECT_EQ(GetPropA(a, "q9.other"), &two);
  EXPECT_EQ(GetPropA(a, "q9.none"), nullptr);
  EXPECT_EQ(RemovePropA(a, "q9.other"), &two);
  EXPECT_EQ(RemovePropA(a, "q9.other"), nullptr);
  EXPECT_TRUE(DestroyWindow(a));
  EXPECT_EQ(GetPropA(a, "q9.test"), nullptr);
  EXPECT_FALSE(SetPropA(a, "q9.test", &one));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  DestroyWindow(b);
}

TEST(MessageLayer, TimersTickUntilKilledAndCallTheirProcedure) {
  Log log;
  HWND w = CreateMessageWindow(Record, &log);
  ASSERT_EQ(SetTimer(w, 42, 15, nullptr), 42u);
  auto start = Clock::now();
  MSG msg;
  int ticks = 0;
  // Three ticks of 15 ms take about 45 ms, and the 40 ms check below leaves some slack. With no
  // timer procedure set, DispatchMessage hands the ticks to Record, hence three log entries.
  while (ticks < 3 && GetMessage(&msg, nullptr, 0, 0)) {
    if (msg.message == WM_TIMER) {
      EXPECT_EQ(msg.hwnd, w);
      EXPECT_EQ(msg.wParam, 42u);
      ++ticks;
    }
    DispatchMessage(&msg);
  }
  EXPECT_GE(Clock::now() - start, 40ms);
  EXPECT_EQ(log.seen.size(), 3u);
  EXPECT_TRUE(KillTimer(w, 42));
  EXPECT_FALSE(KillTimer(w, 42));
  EXPECT_EQ(q9msg::GetQueueWaitTime(), INFINITE);  // no timer is left to tick
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));

  static std::atomic<int> procCalls{0};
  // With no window, SetTimer picks the number itself and returns it; that number comes back in
  // wParam and is needed to kill the timer.
  UINT_PTR id = SetTimer(nullptr, 0, 10, [](HWND, UINT, UINT_PTR, DWORD) { ++procCalls; });
  ASSERT_NE(id, 0u);
  while (procCalls == 0 && GetMessage(&msg, nullptr, 0, 0)) DispatchMessage(&msg);
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.wParam, id);
  EXPECT_TRUE(KillTimer(nullptr, id));
  DestroyWindow(w);
}

TEST(MessageLayer, PeekFiltersByWindowAndRangeAndCanLeaveMessages) {
  Log a, b;
  HWND wa = CreateMessageWindow(Record, &a);
  HWND wb = CreateMessageWindow(Record, &b);
  PostMessage(wa, WM_USER + 1, 1, 0);
  PostMessage(wb, WM_USER + 2, 2, 0);
  PostMessage(nullptr, WM_APP, 3, 0);
  MSG msg;
  // PM_NOREMOVE leaves the message queued: the range filter further down takes this same one.
  ASSERT_TRUE(PeekMessage(&msg, wb, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.wParam, 2u);
  ASSERT_TRUE(PeekMessage(&msg, HWND_THREAD_ONLY, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_APP);
  EXPECT_FALSE(PeekMessage(&msg, nullptr, WM_USER + 3, WM_USER + 9, PM_REMOVE));
  ASSERT_TRUE(PeekMessage(&msg, nullptr, WM_USER + 2, WM_USER + 2, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, wb);
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, wa);
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  // An unknown window gives -1, which is neither the 0 of a quit nor a message; a loop testing for
  // non-zero would run on.
  EXPECT_EQ(GetMessage(&msg, reinterpret_cast<HWND>(0x12345), 0, 0), -1);
  DestroyWindow(wa);
  DestroyWindow(wb);
}

TEST(MessageLayer, MsgWaitReportsObjectsInputAndTimeOut) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 20, QS_ALLINPUT), WAIT_TIMEOUT);
  SetEvent(ev);
  // The event resets itself as this wait succeeds, so the wait after the post can end through
  // input alone.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
  DWORD self = GetCurrentThreadId();
  std::thread([self] {
    std::this_thread::sleep_for(20ms);
    PostThreadMessage(self, WM_APP + 1, 0, 0);
  }).join();
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 1000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  MSG msg;
  EXPECT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, TRUE, 0, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_FALSE(PostThreadMessage(0xFFFFFFF0u, WM_APP, 0, 0));
  CloseHandle(ev);
}

// A procedure that sets an event: the wait ends only because it dispatched.
LRESULT SetsEvent(HWND, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_USER + 7) SetEvent(reinterpret_cast<HANDLE>(wParam));
  return 0;
}

TEST(MessageLayer, WaitDispatchingRunsMessagesWhileItWaits) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HWND w = CreateMessageWindow(SetsEvent, nullptr);
  std::thread([&] { PostMessage(w, WM_USER + 7, reinterpret_cast<WPARAM>(ev), 0); }).join();
  // The message is already queued, and the event gets set when this wait dispatches it. Being
  // manual-reset, it stays set until ResetEvent.
  EXPECT_EQ(q9msg::WaitDispatching(1, &ev, 2000), WAIT_OBJECT_0);
  ResetEvent(ev);
  auto start = Clock::now();
  EXPECT_EQ(q9msg::WaitDispatching(1, &ev, 30), WAIT_TIMEOUT);
  EXPECT_GE(Clock::now() - start, 25ms);
  // A quit stays queued for the thread's own loop.
  PostQuitMessage(3);
  EXPECT_EQ(q9msg::WaitDispatching(0, nullptr, 1000), WAIT_TIMEOUT);
  MSG msg;
  EXPECT_FALSE(GetMessage(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.wParam, 3u);
  DestroyWindow(w);
  CloseHandle(ev);
}

TEST(MessageLayer, WakeHookAndWaitTimeLetAForeignLoopPumpTheQueue) {
  std::atomic<int> wakes{0};
  q9msg::SetWakeHook([&] { ++wakes; });
  EXPECT_EQ(q9msg::GetQueueWaitTime(), INFINITE);
  Log log;
  HWND w = CreateMessageWindow(Record, &log);
  std::thread([w] { PostMessage(w, WM_USER, 0, 0); }).join();
  // One wake for the post from the other thread; creating the window caused none.
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(q9msg::GetQueueWaitTime(), 0u);
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  EXPECT_EQ(log.seen.size(), 1u);
  SetTimer(w, 1, 500, nullptr);
  // Setting a timer wakes too, since a foreign loop may have to shorten its sleep to the new due
  // time.
  EXPECT_EQ(wakes, 2);
  DWORD wait = q9msg::GetQueueWaitTime();
  EXPECT_GT(wait, 400u);
  EXPECT_LE(wait, 501u);
  // The hook refers to the local counter, so it must be gone before the test returns.
  q9msg::SetWakeHook(nullptr);
  DestroyWindow(w);
}

}  // namespace
