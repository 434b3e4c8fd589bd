#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture_log.h"
#include "m_exception.h"
#include "m_sync.h"
#include "wait_until.h"

namespace {

std::string UniqueName(const char* what) {
  return std::string("q9test_") + what + "_" + std::to_string(::getpid()) + "_" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(ThreadId, CachedIdIsRenewedInAForkedChild) {
  DWORD parent = GetCurrentThreadId();
  EXPECT_EQ(parent, static_cast<DWORD>(::getpid()));  // the test runs on the main thread
  pid_t kid = ::fork();
  if (kid == 0) ::_exit(GetCurrentThreadId() == static_cast<DWORD>(::getpid()) ? 0 : 1);
  int status = 0;
  ::waitpid(kid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  DWORD other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, parent);
}

TEST(UEvent, ManualAndAutoReset) {
  UEvent manual(true), automatic(false);
  EXPECT_FALSE(manual.Wait(0));
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));
  automatic.Set();
  EXPECT_TRUE(automatic.Wait(0));
  EXPECT_FALSE(automatic.Wait(0));
  HANDLE both[] = {automatic.handle(), manual.handle()};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), WAIT_TIMEOUT);
}

TEST(UMutex, ReentrantForTheOwnerAndExclusiveForOthers) {
  UMutex m(UniqueName("reent").c_str());
  EXPECT_EQ(m.Acquire(0), 0);
  EXPECT_EQ(m.Acquire(0), 0);  // the owner may take it again
  std::atomic<int> other{-2};
  std::thread t([&] {
    UMutex same(UniqueName("unused").c_str());
    other = m.Acquire(50);
  });
  t.join();
  EXPECT_EQ(other, 258);
  EXPECT_TRUE(m.Release());
  EXPECT_TRUE(m.Release());
  EXPECT_FALSE(m.Release());
}

TEST(UMutex, TwoProcessesNeverHoldItTogether) {
  std::string name = UniqueName("contend");
  auto* shared = static_cast<std::atomic<int>*>(
      ::mmap(nullptr, 2 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  new (&shared[0]) std::atomic<int>(0);  // holders right now
  new (&shared[1]) std::atomic<int>(0);  // violations
  pid_t kids[2];
  for (pid_t& kid : kids) {
    kid = ::fork();
    if (kid == 0) {
      UMutex m(name.c_str());
      for (int i = 0; i < 2000; ++i) {
        if (m.Acquire(10000) != 0) ::_exit(2);
        if (shared[0].fetch_add(1) != 0) shared[1]++;
        for (int spin = 0; spin < 200; ++spin) asm volatile("" ::: "memory");
        shared[0].fetch_sub(1);
        m.Release();
      }
      ::_exit(0);
    }
  }
  for (pid_t kid : kids) {
    int status = 0;
    ::waitpid(kid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(shared[1].load(), 0);
  ::munmap(shared, 2 * sizeof(std::atomic<int>));
}

std::string ProbePath() {
  const char* dir = std::getenv("Q9_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/tests/tools/q9probe/q9probe";
}

TEST(UMutex, KilledHolderGivesAbandoned) {
  std::string name = UniqueName("abandon");
  std::string probe = ProbePath();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(probe.c_str(), "q9probe", "mutex", name.c_str(), "60000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char line[32] = {};
  ASSERT_GT(::read(out[0], line, sizeof line - 1), 0);  // "0": it holds the mutex
  ::close(out[0]);
  EXPECT_STREQ(line, "0\n");
  UMutex m(name.c_str());
  EXPECT_EQ(m.Acquire(100), 258);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(m.Acquire(5000), 128);
  {
    // A scoped lock built on the abandoned mutex holds it too (re-entrant for its owner).
    UAutoSync lock(&m, 0);
  }
  m.Release();
  EXPECT_EQ(m.Acquire(0), 0);
  m.Release();
}

TEST(UAutoSync, TimeoutThrows) {
  CaptureLog log;
  std::string name = UniqueName("timeout");
  UMutex holder(name.c_str());
  ASSERT_EQ(holder.Acquire(0), 0);
  std::thread t([&] {
    UMutex m(name.c_str());
    try {
      UAutoSync lock(&m, 20, "x");
      ADD_FAILURE();
    } catch (const UException& e) {
      EXPECT_STREQ(e.m_pszMessage, "EXCEPTION - Acquire() failed");
      EXPECT_STREQ(e.m_pszFunction, "UAutoSync::UAutoSync");
    }
  });
  t.join();
  holder.Release();
}

DWORD ReturnSeven(void*) { return 7; }
DWORD Throws(void*) { throw UException(-1, "t.cpp", "Work()", 1, "EXCEPTION - %s", "boom"); }
std::atomic<int> g_waitsEnded{0};
DWORD WaitsForEvent(void* arg) {
  static_cast<UEvent*>(arg)->Wait(INFINITE);
  ++g_waitsEnded;  // the event is no longer used from here on
  return 3;
}

TEST(UThread, ResultAndStates) {
  CaptureLog log;
  UThread t;
  EXPECT_FALSE(t.Init(nullptr, nullptr));
  EXPECT_FALSE(t.terminate(0));  // never started: false, nothing logged
  EXPECT_EQ(log.lines.size(), 1u);
  ASSERT_TRUE(t.Init(ReturnSeven, nullptr));
  EXPECT_TRUE(t.waitForFinish(5000));
  EXPECT_TRUE(t.waitForFinish(0));
  EXPECT_EQ(t.getResult(), 7);
  EXPECT_FALSE(t.isRunning());
  EXPECT_NE(t.getThreadId(), 0u);
}

TEST(UThread, RefusesASecondStartWhileRunning) {
  CaptureLog log;
  UEvent go(true);
  UThread t;
  ASSERT_TRUE(t.Init(WaitsForEvent, &go));
  EXPECT_TRUE(t.isRunning());
  EXPECT_FALSE(t.Init(WaitsForEvent, &go));
  EXPECT_NE(log.lines.back().find("Thread is not finished yet"), std::string::npos);
  go.Set();
  EXPECT_TRUE(t.waitForFinish(5000));
  EXPECT_EQ(t.getResult(), 3);
  ASSERT_TRUE(t.run());  // a finished thread can run again
  EXPECT_TRUE(t.waitForFinish(5000));
}

TEST(UThread, ExceptionEndsTheThreadWithTheCatchLine) {
  CaptureLog log;
  UThread t;
  ASSERT_TRUE(t.Init(Throws, nullptr));
  ASSERT_TRUE(t.waitForFinish(5000));
  EXPECT_EQ(t.getResult(), 0);
  ASSERT_GE(log.lines.size(), 2u);
  EXPECT_NE(log.lines.back().find(", UThread::internal_run_proc, EXCEPTION caught: UThread::internal_run_proc\n"),
            std::string::npos);
}

TEST(UThread, DestructorDetachesAThreadThatDoesNotEnd) {
  CaptureLog log;
  auto* go = new UEvent(true);
  auto start = std::chrono::steady_clock::now();
  {
    UThread t;
    ASSERT_TRUE(t.Init(WaitsForEvent, go));
  }
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  bool warned = false, detached = false;
  for (auto& l : log.lines) {
    warned = warned || l.find("Thread is not finished yet - terminate(Thread ID)") != std::string::npos;
    detached = detached || l.find("Working thread was detached(Thread ID)") != std::string::npos;
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(detached);
  int ended = g_waitsEnded;
  go->Set();  // the detached worker ends on its own; its state outlives the object
  EXPECT_TRUE(q9test::WaitUntil([&] { return g_waitsEnded > ended; }));
  delete go;
}

}  // namespace
