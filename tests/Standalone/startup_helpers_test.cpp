// Start-up helpers of the client that need no window: the taskbar's side and
// the wait for the client that started this one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "client_env.h"
#include "standalone_app_core.h"

namespace {

using namespace std::chrono_literals;

struct SideCase {
  const char* name;
  RECT bar;
  int side;
};

class TaskbarSide : public ::testing::TestWithParam<SideCase> {};

TEST_P(TaskbarSide, FollowsTheEdgeRule) { EXPECT_EQ(TaskbarSideOf(GetParam().bar), GetParam().side); }

INSTANTIATE_TEST_SUITE_P(Table, TaskbarSide,
                         ::testing::Values(SideCase{"Left", {0, 0, 40, 768}, 0}, SideCase{"Top", {0, 0, 1024, 40}, 1},
                                           SideCase{"Right", {984, 0, 1024, 768}, 2},
                                           SideCase{"Bottom", {0, 728, 1024, 768}, 3},
                                           SideCase{"SquareAtTheOrigin", {0, 0, 40, 40}, 2},
                                           // Left and top equal away from the origin: the shape decides.
                                           SideCase{"TallWithLeftEqualTop", {300, 300, 340, 900}, 0},
                                           // Any other bar: bottom when its left is smaller than its top.
                                           SideCase{"SecondScreenTopBar", {1024, 0, 2048, 40}, 2},
                                           SideCase{"BottomOfASecondScreen", {1024, 1400, 2048, 1440}, 3}),
                         [](const ::testing::TestParamInfo<SideCase>& i) { return std::string(i.param.name); });

class ParentWait : public ClientEnvTest {
 protected:
  // Forks a parent that lives for 'lifeMs' (ignoring SIGTERM) and, below it, a
  // child that waits for it; the child's answer (1 true, 0 false) and how long it took.
  static std::pair<int, std::chrono::milliseconds> Run(int lifeMs) {
    int fds[2];
    if (::pipe(fds) != 0) return {-1, {}};
    auto start = std::chrono::steady_clock::now();
    pid_t parent = ::fork();
    if (parent == 0) {
      ::signal(SIGTERM, SIG_IGN);
      pid_t child = ::fork();
      if (child == 0) {
        char answer = WaitForParentProcessToExit(SFormat("%d", static_cast<int>(::getppid()))) ? 1 : 0;
        (void)!::write(fds[1], &answer, 1);
        ::_exit(0);
      }
      ::usleep(static_cast<useconds_t>(lifeMs) * 1000);
      ::_exit(0);
    }
    ::close(fds[1]);
    char answer = -1;
    (void)!::read(fds[0], &answer, 1);
    ::close(fds[0]);
    ::waitpid(parent, nullptr, 0);
    return {answer, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }
};

TEST_F(ParentWait, WaitsForTheParentToEnd) {
  auto [answer, took] = Run(300);
  EXPECT_EQ(answer, 1);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
}

TEST_F(ParentWait, AParentThatDoesNotEndIsEndedAfterTenSeconds) {
  auto [answer, took] = Run(60000);
  EXPECT_EQ(answer, 1);
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 20s);
}

TEST_F(ParentWait, OnlyTheRealParentIsWaitedForAndBadNumbersFail) {
  EXPECT_TRUE(WaitForParentProcessToExit("1"));  // not this process's parent: gone as far as it is concerned
  EXPECT_FALSE(WaitForParentProcessToExit("12x"));
  EXPECT_FALSE(WaitForParentProcessToExit("-5"));
  EXPECT_FALSE(WaitForParentProcessToExit(""));
  EXPECT_TRUE(Logged("Invalid Parameter (12x)"));
  EXPECT_TRUE(Logged("EXCEPTION caught: WaitForParentProcessToExit - EXCEPTION"));
}

}  // namespace
