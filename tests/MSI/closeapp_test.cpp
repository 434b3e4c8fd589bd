// CloseApp and TerminateApp through the runner against real processes: a
// program that obeys SIGTERM, one that ignores it, a program published as the
// client's main window is (it leaves on the exit request 1076), copies of the
// same name elsewhere, other users' processes, a program file replaced while
// it runs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>

#include "msi_fixture.h"
#include "wait_until.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using q9test::ActionTest;
using q9test::Child;
using q9test::RunAction;

namespace {

// Each test copies the helper into the fixture's temp folder, starts it as a child in one of its
// modes, runs an action on its path and judges the outcome from three sides: how long the run
// took, how the child ended and what the log says. The action's data has the form path|flag. The
// run times tell an early exit from the full wait of 12 s, and the wait status tells a voluntary
// exit from SIGTERM or SIGKILL.
class CloseAppTest : public ActionTest {
 protected:
  // A copy of the helper program at the path, runnable by everyone.
  std::string Program(const std::string& relative) {
    std::string path = env_->tmp.path() + "/" + relative;
    fs::create_directories(fs::path(path).parent_path());
    // Opens each folder between the file and the temp root, so that another user can reach the
    // program whatever the umask was. The root itself is left alone: for a/q9closehelper only a is
    // changed, as the next parent is no longer than the root's path.
    for (fs::path p = fs::path(path).parent_path(); p.string().size() > env_->tmp.path().size(); p = p.parent_path())
      ::chmod(p.c_str(), 0755);
    fs::copy_file(Q9_CLOSE_HELPER, path, fs::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string Ready(const std::string& name) { return env_->tmp.path() + "/" + name + ".ready"; }
  // Runs the action and answers how long it took.
  std::chrono::milliseconds Timed(const std::string& action, const std::string& data, q9test::ActionRun* run = nullptr) {
    auto start = Clock::now();
    q9test::ActionRun r = RunAction(Q9_MSI_REMOVE, action, {"CustomActionData=" + data});
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    // EXPECT and not ASSERT, because gtest's fatal checks need a function that returns void.
    EXPECT_EQ(r.output, "result 0\n") << action << " " << data;
    if (run) *run = r;
    return took;
  }
};

TEST_F(CloseAppTest, TheClientLeavesByItsExitRequestAndAnObedientProgramEnds) {
  const std::string client = Program("suite/q9qnclientW"), helper = Program("suite/q9closehelper");
  Child clientChild, helperChild;
  ASSERT_TRUE(clientChild.Start(client, "window", Ready("client")));
  ASSERT_TRUE(helperChild.Start(helper, "obey", Ready("helper")));
  // An upgrade replaces the file under the running program.
  fs::remove(helper);
  // The old file was removed first, so this copy is a new inode while the child still runs the
  // deleted one; the action must find it by path all the same. Writing over the running program
  // would fail with ETXTBSY on Linux.
  Program("suite/q9closehelper");

  // Half of the 12 s wait, so a pass shows that the action noticed the exit and did not sit the
  // wait out.
  EXPECT_LT(Timed("CloseApp", client + "|1"), std::chrono::seconds(6));
  ASSERT_TRUE(clientChild.Ended(std::chrono::seconds(5)));
  // The window mode leaves SIGTERM at its default, so a normal exit with code 0 can come only from
  // the message loop's end.
  EXPECT_TRUE(WIFEXITED(clientChild.status()) && WEXITSTATUS(clientChild.status()) == 0) << clientChild.status();
  // The helper writes this file only in its handler for WM_USER + 52, which is 1024 + 52 = 1076.
  EXPECT_EQ(q9test::Slurp(Ready("client") + ".exit"), "exit request\n");
  EXPECT_TRUE(Logged(",SETUP:CloseApp:, 48, \\closeapp.cpp, ")) << Log();
  EXPECT_TRUE(Logged(", CloseApp, CustomActionData, " + client + "|1"));
  EXPECT_TRUE(Logged(", SendApplicationCloseMessage, App found running..number of processes matched, " + client + ", 1"));
  EXPECT_TRUE(Logged(", SendProcessCloseMessage, Sending Close Message, " + std::to_string(clientChild.pid())));
  EXPECT_TRUE(Logged(", SendProcessCloseMessage, Attempting to send close message to process id, 1076, " +
                     std::to_string(clientChild.pid())));

  EXPECT_LT(Timed("CloseApp", helper + "|1"), std::chrono::seconds(6));
  ASSERT_TRUE(helperChild.Ended(std::chrono::seconds(5)));
  EXPECT_TRUE(WIFSIGNALED(helperChild.status()) && WTERMSIG(helperChild.status()) == SIGTERM);
  // This helper publishes no window: the log names 16 in place of 1076, and SIGTERM is what ends
  // the process.
  EXPECT_TRUE(Logged("Attempting to send close message to process id, 16, " + std::to_string(helperChild.pid())));
  // The log is not removed between the two runs, so these checks cover the client's closing too.
  EXPECT_FALSE(Logged("Timed out"));
  EXPECT_FALSE(Logged("Terminating process"));
  EXPECT_FALSE(Logged("fails with error"));
}

TEST_F(CloseAppTest, AProgramThatIgnoresTheRequestIsKilledAfterTheWait) {
  const std::string helper = Program("suite/q9closehelper");
  Child child;
  ASSERT_TRUE(child.Start(helper, "ignore", Ready("stubborn")));
  const auto took = Timed("CloseApp", helper + "|1");
  // The lower bound matters as much as the kill: a program must get its whole wait before it is
  // forced out.
  EXPECT_GE(took, std::chrono::milliseconds(12000));
  EXPECT_LT(took, std::chrono::seconds(20));
  ASSERT_TRUE(child.Ended(std::chrono::seconds(5)));
  // The child ignores SIGTERM, so only the forced step after the wait can have ended it.
  EXPECT_TRUE(WIFSIGNALED(child.status()) && WTERMSIG(child.status()) == SIGKILL);
  EXPECT_TRUE(Logged(", 1, \\closeapp.cpp, ")) << Log();
  EXPECT_TRUE(Logged(", WaitForProcessIds, Timed out waiting for processes to complete"));
  EXPECT_TRUE(Logged(", TerminateProcesses, Terminating process, " + std::to_string(child.pid())));
}

TEST_F(CloseAppTest, WithoutTheFlagAProgramThatIgnoresTheRequestRunsOn) {
  const std::string helper = Program("suite/q9closehelper");
  Child child;
  ASSERT_TRUE(child.Start(helper, "ignore", Ready("stubborn")));
  // The flag 0 changes only what follows the wait; the wait itself is as long as with 1.
  EXPECT_GE(Timed("CloseApp", helper + "|0"), std::chrono::milliseconds(12000));
  EXPECT_TRUE(child.Running());
  EXPECT_TRUE(Logged(", WaitForProcessIds, Timed out waiting for processes to complete"));
  EXPECT_FALSE(Logged("Terminating process"));
}

TEST_F(CloseAppTest, OnlyThatFileAndOnlyTheCallersOwnProcesses) {
  q9test::OtherUserHome user;
  if (!user.Make(env_->tmp.path())) GTEST_SKIP() << "no user nobody";
  const std::string a = Program("a/q9closehelper"), b = Program("b/q9closehelper");
  Child rootA, rootB, userA;
  ASSERT_TRUE(rootA.Start(a, "obey", Ready("rootA")));
  ASSERT_TRUE(rootB.Start(b, "obey", Ready("rootB")));
  // The ready file lies in the user's home because the child writes it under that user's id.
  ASSERT_TRUE(userA.Start(a, "obey", user.home + "/userA.ready", user.uid, user.gid, user.environment));

  // The user's run: the user's instance ends; root's processes are neither seen nor signalled.
  q9test::ActionRun run = q9test::RunAsUser(
      user.uid, user.gid, q9test::ActionArgs(Q9_MSI_REMOVE, "CloseApp", {"CustomActionData=" + a + "|1"}),
      user.environment);
  EXPECT_EQ(run.output, "result 0\n");
  ASSERT_TRUE(userA.Ended(std::chrono::seconds(5)));
  EXPECT_TRUE(rootA.Running());
  EXPECT_TRUE(rootB.Running());
  const std::string userLog = user.Log();
  // Two processes run this file, root's and the user's; the count of 1 shows that root's was not
  // even matched.
  EXPECT_NE(userLog.find("App found running..number of processes matched, " + a + ", 1"), std::string::npos) << userLog;

  // Root's TerminateApp kills at once, that file's instance only.
  q9test::ActionRun terminate;
  EXPECT_LT(Timed("TerminateApp", a, &terminate), std::chrono::seconds(4));
  ASSERT_TRUE(rootA.Ended(std::chrono::seconds(2)));
  // An obedient helper would have died of SIGTERM had it been asked first, so SIGKILL shows that
  // no request came before.
  EXPECT_TRUE(WIFSIGNALED(rootA.status()) && WTERMSIG(rootA.status()) == SIGKILL);
  EXPECT_TRUE(rootB.Running());
  EXPECT_TRUE(Logged(",SETUP:TerminateApp:, 48, \\closeapp.cpp, "));
  EXPECT_TRUE(Logged(", TerminateProcesses, Terminating process, " + std::to_string(rootA.pid())));

  // A bare name is taken in the folder of the remove library.
  const std::string library = env_->tmp.path() + "/b/libremove.so";
  // The copy lies beside b's helper, so the bare name below must resolve to the file that rootB
  // runs. That is why rootB has to survive the steps above.
  fs::copy_file(Q9_MSI_REMOVE, library);
  EXPECT_EQ(RunAction(library, "CloseApp", {"CustomActionData=q9closehelper|1"}).output, "result 0\n");
  ASSERT_TRUE(rootB.Ended(std::chrono::seconds(5)));
}

TEST_F(CloseAppTest, WithoutAProgramEntryNothingHappens) {
  const std::string helper = Program("suite/q9closehelper");
  Child child;
  ASSERT_TRUE(child.Start(helper, "obey", Ready("kept")));
  // None of these names a program, though the last holds a 1 where a flag could be. The 4 s limit
  // shows that no 12 s wait was begun.
  for (const std::string& data : {std::string(), std::string("|"), std::string("||1|")})
    EXPECT_LT(Timed("CloseApp", data), std::chrono::seconds(4)) << data;
  // TerminateApp takes its whole data as the entry.
  Timed("TerminateApp", helper + "|1");
  Timed("TerminateApp", "");
  // The obedient helper would end on either signal, so its survival shows that none of the runs
  // above reached it.
  EXPECT_TRUE(child.Running());
  EXPECT_FALSE(Logged("Checking App, " + helper + "\r"));
  EXPECT_FALSE(Logged("App found running"));
  // The last argument runs the action with an invalid session, so reading its data fails, and that
  // gives 1603 where empty data gives 0.
  EXPECT_EQ(RunAction(Q9_MSI_REMOVE, "CloseApp", {}, true).output, "result 1603\n");
  EXPECT_TRUE(Logged(", 1, \\closeapp.cpp, ") && Logged(", CloseApp, MsiGetProperty failed"));
}

}  // namespace
