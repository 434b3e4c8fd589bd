// Tests in network namespaces of their own: a child process that unshares its
// network (and, when asked, its mount) namespace runs the scenario and reports
// through its exit code, bounded in time; programs started there (ip, dnsmasq,
// q9probe ...) are started from argument vectors, never through a shell, and
// end with the scenario. Settings for them (TMPDIR, Q9_REGISTRY_ROOT) are set
// in the scenario's environment, which is its own.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"

namespace q9test {

// Runs `body` in a child process in a new network namespace (and a new mount
// namespace whose mounts are private, with privateMounts); the body's result
// is the child's exit code (0: passed). A child that runs past the time is
// killed and reported as 98; one that dies otherwise as 99; a namespace that
// cannot be made as 100.
inline int InNetworkNamespace(const std::function<int()>& body, bool privateMounts = false, int timeoutSeconds = 60) {
  pid_t p = ::fork();
  if (p < 0) return 99;
  if (p == 0) {
    ::setpgid(0, 0);
    ::alarm(static_cast<unsigned>(timeoutSeconds));
    if (::unshare(CLONE_NEWNET | (privateMounts ? CLONE_NEWNS : 0)) != 0) ::_exit(100);
    if (privateMounts && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(100);
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
      rc = 97;
    }
    ::_exit(rc);
  }
  int status = 0;
  while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
  }
  ::kill(-p, SIGKILL);  // what it left running
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? 98 : 99;
}

// Root may make namespaces, and this kernel lets it.
inline bool CanMakeNetworkNamespaces() {
  if (::geteuid() != 0) return false;
  return InNetworkNamespace([] { return 0; }, true, 10) == 0;
}

// A program started from an argument vector (the process layer, its name
// looked up in PATH), what it writes to its standard output kept; the
// destructor ends it (SIGTERM, then SIGKILL after 5 s). Programs left behind
// by a scenario that ran out of time are killed with its process group.
class Program {
 public:
  Program() = default;
  explicit Program(const std::vector<std::string>& argv) { Start(argv); }
  ~Program() { Stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Start(const std::vector<std::string>& argv) {
    Stop();
    q9proc::StartOptions options;
    options.searchPath = true;
    options.captureOutput = true;
    return process_.Start(argv, options) == 0;
  }

  pid_t pid() const { return process_.Pid(); }

  // The exit code once it ended within the time, or -2 while it runs.
  int Wait(int timeoutMs) {
    if (!process_.Running()) return process_.ExitCode();
    auto r = process_.Wait(std::chrono::milliseconds(timeoutMs));
    return r == q9proc::WaitResult::Exited ? process_.ExitCode() : -2;
  }

  // What it wrote so far.
  const std::string& Output() {
    if (process_.Running()) process_.Wait(std::chrono::milliseconds(1));  // reads what is there
    return process_.Output();
  }

  bool Signal(int signal) { return process_.Signal(signal); }

  void Stop() {
    if (!process_.Running()) return;
    process_.Signal(SIGTERM);
    if (Wait(5000) == -2) {
      process_.Signal(SIGKILL);
      Wait(5000);
    }
  }

 private:
  q9proc::Process process_;
};

// Runs a program to its end (at most timeoutMs, then it is killed); its exit
// code, -1 when it did not end normally. *output receives what it wrote.
inline int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr, int timeoutMs = 10000) {
  Program p(argv);
  int code = p.Wait(timeoutMs);
  if (output) *output = p.Output();
  if (code == -2) {
    p.Stop();
    return -1;
  }
  return code;
}

// Makes a link of the namespace that is up with a carrier and answers ARP (so
// IPv6 addresses go through duplicate-address detection): a dummy link, or
// where the kernel has no dummy links a veth pair whose other end is up too.
inline bool AddTestLink(const std::string& name) {
  if (RunProgram({"ip", "link", "add", name, "type", "dummy"}) != 0) {
    const std::string peer = name.substr(0, 12) + "p";
    if (RunProgram({"ip", "link", "add", name, "type", "veth", "peer", "name", peer}) != 0 ||
        RunProgram({"ip", "link", "set", peer, "up"}) != 0)
      return false;
  }
  return RunProgram({"ip", "link", "set", name, "arp", "on", "up"}) == 0;
}

// Waits until the test holds, at most timeoutMs, testing every 10 ms.
inline bool WaitUntil(const std::function<bool()>& test, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (test()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace q9test
