// The main of the control program's tests with the real client: each test
// runs on a private X server, in a world of its own made before anything
// starts: its own network and its own process ids with their /proc (the
// control program finds the client by its program among all processes, and
// the clients of other tests on a busy machine are not ours). The X server
// stays outside (display numbers are taken with lock files that name a
// process id, which another process-id namespace cannot see); the clients
// reach it through its socket file. The network has
// loopback (the simulated gateway is reached there alone) and two links up:
// the machine's own, and one in place of the tunnel's link, which the
// network-access component makes and its stand-in does not; so the client
// counts the adapters a machine with a connected tunnel has. Without root or
// namespaces the tests run without that world and skip themselves.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "hang_report.h"
#include "netns.h"
#include "xvfb.h"

namespace {

int OnPrivateDisplay(char** argv) {
  setenv("Q9_UNDER_XVFB", "1", 1);
  // GTK keeps caches for the life of the process; they are not leaks of ours.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  return q9test::RunOnPrivateDisplay(argv, {"-screen", "0", "1024x768x24"});
}

// Loopback, and the two links with an address each: dummy links, or where
// the kernel has none the two ends of a virtual Ethernet pair.
bool NetworkUp() {
  using q9test::RunProgram;
  // No IPv6 on them: its addresses come seconds after a link is up, and the
  // client's network monitor would see that change while the test runs.
  for (const char* conf : {"all", "default"}) {
    std::ofstream off(std::string("/proc/sys/net/ipv6/conf/") + conf + "/disable_ipv6");
    if (!(off << "1\n")) return false;
  }
  if (RunProgram({"ip", "link", "set", "lo", "up"}) != 0) return false;
  const bool dummy = RunProgram({"ip", "link", "add", "q9net0", "type", "dummy"}) == 0;
  if (!dummy || RunProgram({"ip", "link", "add", "q9tun0", "type", "dummy"}) != 0) {
    if (dummy) RunProgram({"ip", "link", "del", "q9net0"});
    if (RunProgram({"ip", "link", "add", "q9net0", "type", "veth", "peer", "name", "q9tun0"}) != 0) return false;
  }
  return RunProgram({"ip", "link", "set", "q9net0", "up"}) == 0 && RunProgram({"ip", "link", "set", "q9tun0", "up"}) == 0 &&
         RunProgram({"ip", "addr", "add", "10.63.0.2/24", "dev", "q9net0"}) == 0 &&
         RunProgram({"ip", "addr", "add", "10.64.0.2/24", "dev", "q9tun0"}) == 0;
}

// The first process of the new process-id namespace: it mounts that
// namespace's /proc, brings the network up and runs the tests as a process
// of its own; as an init does, it reaps every process left to it (a client
// whose starter has ended), so that an ended client is gone, not a zombie.
// When it ends, every process of the namespace ends with it.
int WorldInit(char** argv) {
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return 100;
  if (!NetworkUp()) return 100;
  setenv("Q9_PRIVATE_WORLD", "1", 1);
  const pid_t tests = ::fork();
  if (tests < 0) return 1;
  if (tests == 0) {
    ::execv("/proc/self/exe", argv);
    ::_exit(127);
  }
  for (;;) {
    int status = 0;
    const pid_t ended = ::wait(&status);
    if (ended < 0 && errno != EINTR) return 1;
    if (ended == tests) return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
  if (!listing && !std::getenv("Q9_UNDER_XVFB")) return OnPrivateDisplay(argv);
  if (!listing && !std::getenv("Q9_PRIVATE_WORLD") && ::geteuid() == 0 &&
      ::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWPID) == 0) {
    const pid_t init = ::fork();
    if (init < 0) return 1;
    if (init == 0) {
      // Its parent lies outside the namespace: the world ends when the test program is killed.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::_exit(WorldInit(argv));
    }
    int status = 0;
    while (::waitpid(init, &status, 0) < 0)
      if (errno != EINTR) return 1;
    // No leak check here: this process made a namespace whose first process
    // has ended, so the check could not start its own process.
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  q9test::FailAnExitThatHangs(std::chrono::seconds(60));
  return rc;
}
