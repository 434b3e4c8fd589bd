// The process table: ids, the file a process runs (also after it was
// replaced), its user, the sockets it listens on, and handles that signal and
// wait for more processes than one wait of the original system could hold.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "process/processes.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

pid_t StartSleeper(const std::string& program, const char* seconds) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), seconds, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(ProcessTable, IdsProgramUserAndListeningSockets) {
  std::vector<pid_t> ids;
  ASSERT_TRUE(q9proc::ListProcessIds(ids));
  EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), ::getpid()));
  std::string self;
  ASSERT_TRUE(q9proc::ExecutablePath(::getpid(), self));
  EXPECT_EQ(self, fs::canonical("/proc/self/exe").string());
  uid_t uid = 12345;
  ASSERT_TRUE(q9proc::ProcessUser(::getpid(), uid));
  EXPECT_EQ(uid, ::getuid());
  EXPECT_FALSE(q9proc::ExecutablePath(0x3FFFFFFF, self));

  q9test::TempDir dir;
  const std::string path = dir.path() + "/listening";
  int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto paths = q9proc::ListeningSocketPaths(::getpid());
  EXPECT_EQ(std::count(paths.begin(), paths.end(), path), 0);  // bound, not listening
  ASSERT_EQ(::listen(s, 1), 0);
  paths = q9proc::ListeningSocketPaths(::getpid());
  EXPECT_EQ(std::count(paths.begin(), paths.end(), path), 1);
  ::close(s);
}

TEST(ProcessTable, AReplacedProgramIsNamedDeleted) {
  q9test::TempDir dir;
  const std::string program = dir.path() + "/sleeper";
  fs::copy_file("/bin/sleep", program);
  pid_t pid = StartSleeper(program, "30");
  std::string running;
  for (int i = 0; i < 2000 && !(q9proc::ExecutablePath(pid, running) && running == program); ++i) ::usleep(1000);
  EXPECT_EQ(running, program);
  fs::remove(program);
  fs::copy_file("/bin/sleep", program);
  ASSERT_TRUE(q9proc::ExecutablePath(pid, running));
  EXPECT_EQ(running, program + " (deleted)");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ProcessHandles, SignalAndWaitForManyAtOnce) {
  // More than the 64 objects one wait of the original system takes.
  std::vector<pid_t> pids;
  std::vector<q9proc::ProcessHandle> handles(70);
  for (auto& h : handles) {
    pids.push_back(StartSleeper("/bin/sleep", "30"));
    ASSERT_TRUE(h.Open(pids.back()));
  }
  std::vector<const q9proc::ProcessHandle*> all;
  for (const auto& h : handles) all.push_back(&h);
  EXPECT_EQ(q9proc::WaitForAll(all, std::chrono::milliseconds(50)), q9proc::WaitAllResult::TimedOut);
  for (const auto& h : handles) {
    EXPECT_FALSE(h.Ended());
    EXPECT_TRUE(h.Signal(0));
    EXPECT_TRUE(h.Signal(SIGTERM));
  }
  EXPECT_EQ(q9proc::WaitForAll(all, std::chrono::seconds(10)), q9proc::WaitAllResult::Ended);
  for (const auto& h : handles) EXPECT_TRUE(h.Ended());
  // Once reaped, its id may go to another process; the handle still holds the one that ended.
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(handles[0].Signal(SIGTERM));
  EXPECT_EQ(errno, ESRCH);
  EXPECT_EQ(q9proc::WaitForAll({}, std::chrono::milliseconds(0)), q9proc::WaitAllResult::Ended);
  q9proc::ProcessHandle none;
  EXPECT_FALSE(none.Signal(0));
  EXPECT_FALSE(none.Open(0x3FFFFFFF));
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
