// One client per user: the lock in the runtime folder, the wait for a
// predecessor, and the search for the first instance's window.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "client_env.h"
#include "m_exception.h"
#include "msg/remote.h"
#include "singletone_app.h"
#include "standalone_app_core.h"
#include "win/event.h"

namespace {

using namespace std::chrono_literals;

// Checks that the client lock has one holder at a time: forked children take it, then exit or are
// killed, while SingletoneApp objects in the test process try for it and wait. The last two tests
// cover the window search, calling BringFirstInstanceToFront on a second thread while the test
// thread, which owns the published windows, either dispatches messages or stays blocked.
class SingleInstance : public ClientEnvTest {};

// A child that takes the lock, tells the parent through the pipe, and holds
// it for 'holdMs' (or until killed).
pid_t HoldInChild(int holdMs) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    // Built after the fork, so the lock belongs to the child alone. _exit runs no destructors, so
    // it is the end of the process that frees it.
    q9::system::SingletoneApp app(Q9_CLIENT_MUTEX_NAME, Q9_CLIENT_LOCATE_FIRST, Q9_CLIENT_MULTIPLE_INSTANCE);
    char ok = app.AmISingle() ? 1 : 0;
    (void)!::write(fds[1], &ok, 1);
    ::usleep(static_cast<useconds_t>(holdMs) * 1000);
    ::_exit(0);
  }
  char ok = 0;
  (void)!::read(fds[0], &ok, 1);
  ::close(fds[0]);
  ::close(fds[1]);
  // -1 also covers a child that ran but did not get the lock, so callers check for a pid above 0
  // before they signal or reap it.
  return ok ? child : -1;
}

TEST_F(SingleInstance, TheFirstHoldsTheLockAndASuccessorWaitsForIt) {
  // 1500 ms outlasts the 50 ms wait that must time out, yet ends well inside the 5000 ms wait that
  // must succeed.
  pid_t first = HoldInChild(1500);
  ASSERT_GT(first, 0);
  q9::system::SingletoneApp second(Q9_CLIENT_MUTEX_NAME, Q9_CLIENT_LOCATE_FIRST, Q9_CLIENT_MULTIPLE_INSTANCE);
  EXPECT_FALSE(second.AmISingle());
  EXPECT_EQ(second.WaitForMutex(50), static_cast<DWORD>(WAIT_TIMEOUT));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(second.WaitForMutex(5000), static_cast<DWORD>(WAIT_OBJECT_0));  // the first one ended
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::waitpid(first, nullptr, 0);
  // The successor holds it now.
  q9::system::SingletoneApp third(Q9_CLIENT_MUTEX_NAME, Q9_CLIENT_LOCATE_FIRST, Q9_CLIENT_MULTIPLE_INSTANCE);
  EXPECT_FALSE(third.AmISingle());  // held by 'second' now
}

TEST_F(SingleInstance, AKilledHolderReleasesTheLock) {
  // A minute is longer than the 5 s wait below, so only the kill can free the lock in time.
  pid_t first = HoldInChild(60000);
  ASSERT_GT(first, 0);
  q9::system::SingletoneApp next(Q9_CLIENT_MUTEX_NAME, Q9_CLIENT_LOCATE_FIRST, Q9_CLIENT_MULTIPLE_INSTANCE);
  EXPECT_FALSE(next.AmISingle());
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  EXPECT_EQ(next.WaitForMutex(5000), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST_F(SingleInstance, ALockFileThatIsNotTheUsersOwnIsAccessDenied) {
  std::string locks = dir_.path() + "/q9/locks";
  ASSERT_EQ(::mkdir((dir_.path() + "/q9").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(locks.c_str(), 0700), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (locks + "/STANDALONE-{7E3C5A1D-2B4F-4C86-9D1E-6A0F3B2C8D47}").c_str()), 0);
  q9::system::SingletoneApp app(Q9_CLIENT_MUTEX_NAME, Q9_CLIENT_LOCATE_FIRST, Q9_CLIENT_MULTIPLE_INSTANCE);
  try {
    app.AmISingle();
    ADD_FAILURE() << "no exception";
  } catch (const UException& e) {
    EXPECT_EQ(e.GetCode(), 5);
    EXPECT_STREQ(e.GetMessage(), "Failed to acquire singletone mutex");
    EXPECT_STREQ(e.m_pszFunction, "q9::system::SingletoneApp::AmISingle");
  }
}

struct FirstWindow {
  int toggles = 0;
};

// Echoing the locate message's own number is the answer that marks the first instance; a window
// that returns 0 is passed over.
LRESULT FirstInstanceProc(HWND hwnd, UINT message, WPARAM, LPARAM) {
  auto* w = static_cast<FirstWindow*>(GetWindowUserData(hwnd));
  if (message == q9::system::g_uLocateFirstMessage) return static_cast<LRESULT>(message);
  if (message == q9::system::g_uMultipleInstanceMessage) ++w->toggles;
  return 0;
}

TEST_F(SingleInstance, TheFirstInstancesWindowIsFoundAndToggled) {
  q9::system::SingletoneApp app(Q9_CLIENT_MUTEX_NAME, Q9_CLIENT_LOCATE_FIRST, Q9_CLIENT_MULTIPLE_INSTANCE);
  ASSERT_NE(q9::system::g_uLocateFirstMessage, 0u);
  // With equal numbers FirstInstanceProc would return at the locate check and never count a
  // toggle.
  ASSERT_NE(q9::system::g_uMultipleInstanceMessage, q9::system::g_uLocateFirstMessage);
  EXPECT_FALSE(BringFirstInstanceToFront());  // nothing published

  FirstWindow other, first;
  HWND silent = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, &other);
  HWND main = CreateMessageWindow(FirstInstanceProc, &first);
  q9msg::PublishedWindow p1, p2;
  ASSERT_NE(p1.Publish(silent, "other"), 0u);
  ASSERT_NE(p2.Publish(main, "Zorvane Vardle Client"), 0u);
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  bool brought = false;
  std::thread second([&] {
    brought = BringFirstInstanceToFront();
    SetEvent(done);
  });
  // The search needs answers from windows owned by this thread, so it must dispatch while it
  // waits; a plain join would leave them silent.
  EXPECT_EQ(q9msg::WaitDispatching(1, &done, 10000), WAIT_OBJECT_0);
  second.join();
  EXPECT_TRUE(brought);
  // The toggle may still be queued when the search has returned, so the queue is emptied before
  // counting.
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  EXPECT_EQ(first.toggles, 1);
  EXPECT_EQ(other.toggles, 0);
  CloseHandle(done);
  p1.Unpublish();
  p2.Unpublish();
  DestroyWindow(silent);
  DestroyWindow(main);
}

TEST_F(SingleInstance, AFirstInstanceThatHangsIsPassedOver) {
  q9::system::SingletoneApp app(Q9_CLIENT_MUTEX_NAME, Q9_CLIENT_LOCATE_FIRST, Q9_CLIENT_MULTIPLE_INSTANCE);
  FirstWindow first;
  HWND main = CreateMessageWindow(FirstInstanceProc, &first);  // this thread does not answer meanwhile
  q9msg::PublishedWindow p;
  ASSERT_NE(p.Publish(main, "Zorvane Vardle Client"), 0u);
  bool brought = true;
  auto start = std::chrono::steady_clock::now();
  std::thread second([&] { brought = BringFirstInstanceToFront(); });
  second.join();
  EXPECT_FALSE(brought);
  // A quick false could also come from finding no window; the elapsed time shows that the search
  // did wait for this one.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  p.Unpublish();
  EXPECT_EQ(first.toggles, 0);
  DestroyWindow(main);
}

}  // namespace
