// Child processes: argument vectors that no shell reads, exit codes, output,
// deadlines, stop requests, and children reaped even when let go of.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "process/process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using q9proc::Process;
using q9proc::StartOptions;
using q9proc::WaitResult;

// Starts real programs and checks what reached them, what they printed and how they ended. Run
// starts a program, waits for it and gathers the result in one call, while the tests that need the
// steps apart use Process with Start, Wait, Signal and Release. Tests that compare output take
// their options from Captured. Children that were let go of are followed by process number in
// /proc.
StartOptions Captured() {
  StartOptions o;
  o.captureOutput = true;
  return o;
}

// True once the process is gone from the process table: ended and reaped (a
// zombie still has its entry). Waits on that state, at most ten seconds.
bool GoneFromTheProcessTable(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  while (std::chrono::steady_clock::now() < deadline) {
    if (!std::filesystem::exists(stat)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(Process, ArgumentsReachTheProgramAsTheyAre) {
  auto r = q9proc::Run({"/bin/echo", "$HOME; rm -rf x", "*", "`id`"}, 10s, Captured());
  ASSERT_EQ(r.result, WaitResult::Exited);
  EXPECT_EQ(r.exitCode, 0);
  // echo joins its arguments with single spaces, so the text matches only if no shell expanded the
  // variable, the star or the backquotes.
  EXPECT_EQ(r.output, "$HOME; rm -rf x * `id`\n");
}

TEST(Process, EnvironmentEntriesReachOnlyTheChild) {
  ASSERT_EQ(::setenv("Q9_PROC_TEST_KEPT", "parent", 1), 0);
  ASSERT_EQ(::setenv("Q9_PROC_TEST_REPLACED", "parent", 1), 0);
  auto options = Captured();
  options.environment = {"Q9_PROC_TEST_REPLACED=child", "Q9_PROC_TEST_NEW=a b;$(id)"};
  auto r = q9proc::Run({"/usr/bin/env"}, 10s, options);
  ASSERT_EQ(r.result, WaitResult::Exited);
  // A newline in front lets the first variable match the same pattern as the others, and each
  // search then covers a whole line and not the tail of a longer name.
  r.output.insert(0, "\n");
  EXPECT_NE(r.output.find("\nQ9_PROC_TEST_KEPT=parent\n"), std::string::npos);
  EXPECT_NE(r.output.find("\nQ9_PROC_TEST_REPLACED=child\n"), std::string::npos);
  EXPECT_EQ(r.output.find("Q9_PROC_TEST_REPLACED=parent"), std::string::npos);
  EXPECT_NE(r.output.find("\nQ9_PROC_TEST_NEW=a b;$(id)\n"), std::string::npos);
  // The caller's environment is untouched.
  EXPECT_STREQ(std::getenv("Q9_PROC_TEST_REPLACED"), "parent");
  EXPECT_EQ(std::getenv("Q9_PROC_TEST_NEW"), nullptr);
  Process bad;
  options.environment = {"NO_EQUALS_SIGN"};
  // An entry must have the form NAME=value; Start reports a malformed one instead of passing it
  // on.
  EXPECT_EQ(bad.Start({"/bin/true"}, options), EINVAL);
  ::unsetenv("Q9_PROC_TEST_KEPT");
  ::unsetenv("Q9_PROC_TEST_REPLACED");
}

TEST(Process, ExitCodesAndSignals) {
  EXPECT_EQ(q9proc::Run({"/bin/true"}, 10s).exitCode, 0);
  EXPECT_EQ(q9proc::Run({"/bin/false"}, 10s).exitCode, 1);
  Process p;
  ASSERT_EQ(p.Start({"/bin/sleep", "30"}), 0);
  EXPECT_TRUE(p.Running());
  ASSERT_TRUE(p.Signal(SIGTERM));
  ASSERT_EQ(p.Wait(10s), WaitResult::Exited);
  // An end by signal is reported the way shells do it, as 128 plus the signal's number: SIGTERM is
  // 15, so 143.
  EXPECT_EQ(p.ExitCode(), 128 + SIGTERM);
  EXPECT_FALSE(p.Running());
  EXPECT_FALSE(p.Signal(SIGTERM));  // ended: nothing to signal
  // The exit has already been collected, so a second wait fails instead of reporting the same exit
  // again.
  EXPECT_EQ(p.Wait(1s), WaitResult::Failed);
}

TEST(Process, StartFailures) {
  Process p;
  EXPECT_EQ(p.Start({}), EINVAL);
  // The failure comes back from Start as an errno value; the caller does not have to wait for a
  // child and interpret its exit code.
  EXPECT_EQ(p.Start({"/nonexistent/program"}), ENOENT);
  // A bare name is looked up in PATH only when asked.
  EXPECT_EQ(p.Start({"true"}), ENOENT);
  StartOptions search;
  search.searchPath = true;
  // The failed starts above left p without a program, so the same object can still be used for
  // this one.
  ASSERT_EQ(p.Start({"true"}, search), 0);
  EXPECT_EQ(p.Start({"true"}, search), EINVAL);  // it already has one
  ASSERT_EQ(p.Wait(10s), WaitResult::Exited);
  EXPECT_EQ(p.ExitCode(), 0);
}

TEST(Process, WorkingDirectoryAndLargeOutput) {
  q9test::TempDir dir;
  StartOptions in = Captured();
  in.workingDirectory = dir.path();
  auto pwd = q9proc::Run({"/bin/pwd"}, 10s, in);
  // pwd prints the physical path, while the temporary directory may be reached through a symbolic
  // link, so the expected path is resolved first.
  EXPECT_EQ(pwd.output, std::filesystem::canonical(dir.path()).string() + "\n");
  // More than a pipe holds: the wait reads while the program writes.
  auto big = q9proc::Run({"/usr/bin/head", "-c", "1000000", "/dev/zero"}, 10s, Captured());
  // A Linux pipe holds 65536 bytes by default. If nothing read during the wait, head would block
  // with most of its output unwritten and the result would be TimedOut.
  ASSERT_EQ(big.result, WaitResult::Exited);
  EXPECT_EQ(big.output.size(), 1000000u);
}

TEST(Process, InputFromADescriptorOfTheCaller) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::write(fds[1], "handed over", 11), 11);
  ::close(fds[1]);
  // The write end is closed by now, and has to be: cat reads until end of file, which does not
  // come while any write end is open.
  StartOptions in = Captured();
  in.inputFd = fds[0];
  auto r = q9proc::Run({"/bin/cat"}, 10s, in);
  ::close(fds[0]);
  ASSERT_EQ(r.result, WaitResult::Exited);
  EXPECT_EQ(r.output, "handed over");
}

TEST(Process, OtherDescriptorsCanBeKeptFromTheProgram) {
  int inherited = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(inherited, 0);
  std::string fd = "/proc/self/fd/" + std::to_string(inherited);
  // The path is resolved by the child, so it shows the child's descriptors. This first run proves
  // that the descriptor is normally inherited; without it the second check would prove nothing.
  auto open = q9proc::Run({"/bin/sh", "-c", "test -e " + fd + " && echo open"}, 10s, Captured());
  EXPECT_EQ(open.output, "open\n");
  StartOptions closed = Captured();
  closed.closeOtherDescriptors = true;
  auto none = q9proc::Run({"/bin/sh", "-c", "test -e " + fd + " || echo closed"}, 10s, closed);
  EXPECT_EQ(none.output, "closed\n");  // the output pipe, descriptor 1, still works
  ::close(inherited);
}

TEST(Process, PassedDescriptorsArriveAsThreeOnwardsInOrder) {
  // Two pipes whose ends sit where the other's must go: 3 and 4 swap places.
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  ASSERT_EQ(::write(a[1], "A", 1), 1);
  ASSERT_EQ(::write(b[1], "B", 1), 1);
  ::close(a[1]);
  ::close(b[1]);
  StartOptions o = Captured();
  // The list position decides the number: b's end becomes 3 and a's becomes 4. Copying one
  // straight onto its place could overwrite the other before it was moved, and the output would
  // then not be B followed by A.
  o.passDescriptors = {b[0], a[0]};
  o.closeOtherDescriptors = true;
  auto r = q9proc::Run({"/bin/sh", "-c", "head -c1 <&3; head -c1 <&4; test -e /proc/self/fd/5 || echo :closed"}, 10s, o);
  EXPECT_EQ(r.output, "BA:closed\n");
  ::close(a[0]);
  ::close(b[0]);
  // Bad descriptors fail the start.
  StartOptions bad;
  bad.passDescriptors = {999};
  Process p;
  EXPECT_EQ(p.Start({"/bin/true"}, bad), EBADF);
}

TEST(Process, DeadlineAndStopLeaveTheProgramRunning) {
  Process p;
  ASSERT_EQ(p.Start({"/bin/sleep", "30"}), 0);
  // A deadline of 0 just asks for the present state. Timing out ends the wait, not the program, so
  // p can be waited on again.
  EXPECT_EQ(p.Wait(0ms), WaitResult::TimedOut);
  EXPECT_EQ(p.Wait(30ms), WaitResult::TimedOut);
  EXPECT_TRUE(p.Running());

  std::atomic<bool> stop{true};
  // The flag was set before the wait began, so it has to be noticed without any change happening
  // during the wait.
  EXPECT_EQ(p.Wait(60s, &stop), WaitResult::Stopped);
  stop = false;
  auto begin = std::chrono::steady_clock::now();
  // The thread may set the flag before or during the wait, and both must end it. The limit of 30 s
  // below is half the deadline, so returning only at the deadline would fail.
  std::thread requester([&] { stop = true; });
  EXPECT_EQ(p.Wait(60s, &stop), WaitResult::Stopped);
  requester.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  EXPECT_TRUE(p.Running());
  p.Signal(SIGKILL);
  ASSERT_EQ(p.Wait(10s), WaitResult::Exited);
  EXPECT_EQ(p.ExitCode(), 128 + SIGKILL);
}

TEST(Process, AProgramLetGoOfIsReapedWhenItEnds) {
  pid_t released = -1, destroyed = -1;
  {
    Process p;
    ASSERT_EQ(p.Start({"/bin/sleep", "30"}), 0);
    // Taken while p still holds the program, because the number is needed after Release.
    released = p.Pid();
    EXPECT_EQ(p.Wait(10ms), WaitResult::TimedOut);
    p.Release();
    EXPECT_FALSE(p.Running());
    Process q;
    ASSERT_EQ(q.Start({"/bin/sleep", "30"}), 0);
    // q is not released; its destructor has to let go of the program in the same way.
    destroyed = q.Pid();
  }
  // Not killed by being let go of: both still run until something ends them.
  EXPECT_EQ(kill(released, 0), 0);
  // Signal 0 delivers nothing and only tells whether the process exists.
  EXPECT_EQ(kill(destroyed, 0), 0);
  kill(released, SIGKILL);
  kill(destroyed, SIGKILL);
  // A killed child stays in the table as a zombie until its parent waits for it. Nothing in this
  // test does, so its disappearance shows that the library still reaps children it let go of.
  EXPECT_TRUE(GoneFromTheProcessTable(released));
  EXPECT_TRUE(GoneFromTheProcessTable(destroyed));
}

TEST(Process, RunSignalsAProgramPastItsDeadline) {
  q9test::TempDir dir;
  std::string pidFile = dir / "pid";
  // The program writes its own process number, then waits.
  auto r = q9proc::Run({"/usr/bin/python3", "-c",
                        "import os,sys,time; open(sys.argv[1],'w').write(str(os.getpid())); time.sleep(30)", pidFile},
                       300ms, {}, nullptr, SIGKILL);
  EXPECT_EQ(r.result, WaitResult::TimedOut);
  std::string text;
  // The file can exist before the number is in it, so it is read until some text appears. If the
  // deadline of 300 ms struck before the program wrote it, the text stays empty and the test is
  // skipped.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       text.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(5ms))
    std::ifstream(pidFile) >> text;
  if (text.empty()) GTEST_SKIP() << "the program did not start within its deadline";
  // Run has to signal and also reap: without the SIGKILL the program would sleep on for 30 s,
  // longer than the ten seconds this check waits.
  EXPECT_TRUE(GoneFromTheProcessTable(std::stoi(text)));
}

TEST(Process, MovedProcessKeepsItsProgram) {
  Process a;
  ASSERT_EQ(a.Start({"/bin/echo", "moved"}, Captured()), 0);
  Process b(std::move(a));
  // The program has changed owner: a no longer has one to let go of when it is destroyed, and the
  // exit and the captured output are now b's.
  EXPECT_FALSE(a.Running());
  ASSERT_EQ(b.Wait(10s), WaitResult::Exited);
  EXPECT_EQ(b.Output(), "moved\n");
}

}  // namespace
