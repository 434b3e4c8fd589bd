#include "process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace q9proc {

namespace {

// How often a wait with a stop request looks at it, and how often a wait
// looks for the end where the system gives no process descriptor.
constexpr std::chrono::milliseconds kStopSlice{20};
constexpr std::chrono::milliseconds kPollSlice{10};

// A descriptor that becomes readable when the process ends; -1 where the
// system has none (the waits then look every few milliseconds).
int PidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int CodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// A program let go of while it runs: one thread waits for its end and reaps
// it. The thread ends with the program; nothing else is waiting on it.
void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    // The child starts with no blocked signal and SIGPIPE at its default, whatever
    // the calling thread blocks or the process ignores.
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &pipe);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

Process::~Process() { Release(); }

Process::Process(Process&& other) noexcept { *this = std::move(other); }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    outFd_ = std::exchange(other.outFd_, -1);
    exitCode_ = other.exitCode_;
    error_ = other.error_;
    output_ = std::move(other.output_);
  }
  return *this;
}

int Process::Start(const std::vector<std::string>& args, const StartOptions& options) {
  if (args.empty() || args[0].empty() || pid_ > 0) return EINVAL;
  exitCode_ = -1;
  error_ = 0;
  output_.clear();
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup;
  int pipeFds[2] = {-1, -1};
  if (options.captureOutput) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return errno;
    posix_spawn_file_actions_adddup2(&setup.actions_, pipeFds[1], STDOUT_FILENO);
  } else if (options.discardOutput) {
    posix_spawn_file_actions_addopen(&setup.actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (!options.inputFile.empty())
    posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, options.inputFile.c_str(), O_RDONLY, 0);
  else if (options.inputFd >= 0 && options.inputFd != STDIN_FILENO)
    posix_spawn_file_actions_adddup2(&setup.actions_, options.inputFd, STDIN_FILENO);
  if (options.discardErrors) posix_spawn_file_actions_addopen(&setup.actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (options.outputFd >= 0 && !options.captureOutput) {
    posix_spawn_file_actions_adddup2(&setup.actions_, options.outputFd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions_, options.outputFd, STDERR_FILENO);
  }
  // Passed descriptors go through copies above the numbers they end up at, so
  // that no placement overwrites a descriptor still to be placed.
  std::vector<int> passed;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } closePassed{passed};
  const int firstPassed = STDERR_FILENO + 1;
  for (int fd : options.passDescriptors) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, firstPassed + static_cast<int>(options.passDescriptors.size()));
    if (copy < 0) {
      int error = errno;
      for (int p : pipeFds)
        if (p >= 0) ::close(p);
      return error;
    }
    passed.push_back(copy);
  }
  for (std::size_t i = 0; i < passed.size(); ++i)
    posix_spawn_file_actions_adddup2(&setup.actions_, passed[i], firstPassed + static_cast<int>(i));
  if (options.closeOtherDescriptors)
    posix_spawn_file_actions_addclosefrom_np(&setup.actions_, firstPassed + static_cast<int>(passed.size()));
  if (!options.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&setup.actions_, options.workingDirectory.c_str());

  // The child's own environment: the caller's, with the given entries in place
  // of any of the same name (no setenv, which other threads may be reading).
  char** envp = environ;
  std::vector<char*> childEnv;
  if (!options.environment.empty()) {
    for (const std::string& e : options.environment)
      if (e.find('=') == std::string::npos || e[0] == '=') return EINVAL;
    for (char** e = environ; e && *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      std::size_t len = eq ? static_cast<std::size_t>(eq - *e) : std::strlen(*e);
      bool replaced = false;
      for (const std::string& mine : options.environment)
        if (mine.compare(0, mine.find('='), *e, len) == 0 && mine.find('=') == len) replaced = true;
      if (!replaced) childEnv.push_back(*e);
    }
    for (const std::string& mine : options.environment) childEnv.push_back(const_cast<char*>(mine.c_str()));
    childEnv.push_back(nullptr);
    envp = childEnv.data();
  }

  bool search = options.searchPath && args[0].find('/') == std::string::npos;
  pid_t pid = -1;
  int rc = search ? ::posix_spawnp(&pid, argv[0], &setup.actions_, &setup.attr_, argv.data(), envp)
                  : ::posix_spawn(&pid, argv[0], &setup.actions_, &setup.attr_, argv.data(), envp);
  if (pipeFds[1] >= 0) ::close(pipeFds[1]);
  if (rc != 0) {
    if (pipeFds[0] >= 0) ::close(pipeFds[0]);
    return rc;
  }
  pid_ = pid;
  pidfd_ = PidFd(pid);
  if (pipeFds[0] >= 0) {
    ::fcntl(pipeFds[0], F_SETFL, ::fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
    outFd_ = pipeFds[0];
  }
  return 0;
}

void Process::ReadOutput() {
  if (outFd_ < 0) return;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(outFd_, buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The end of the output (0), or nothing more for now (EAGAIN).
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      ::close(outFd_);
      outFd_ = -1;
    }
    return;
  }
}

void Process::CloseFds() {
  if (pidfd_ >= 0) ::close(pidfd_);
  if (outFd_ >= 0) ::close(outFd_);
  pidfd_ = outFd_ = -1;
}

WaitResult Process::Wait(std::chrono::milliseconds timeout, const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  if (pid_ <= 0) {
    error_ = ECHILD;
    return WaitResult::Failed;
  }
  const bool forever = timeout == std::chrono::milliseconds::max();
  const Clock::time_point deadline = forever ? Clock::time_point::max() : Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exitCode_ = CodeOf(status);
      pid_ = -1;
      ReadOutput();  // what it wrote last, as far as nobody else holds the pipe open
      CloseFds();
      return WaitResult::Exited;
    }
    if (r < 0 && errno != EINTR) {
      error_ = errno;
      return WaitResult::Failed;
    }
    if (stop && stop->load()) return WaitResult::Stopped;
    Clock::time_point now = Clock::now();
    if (now >= deadline) return WaitResult::TimedOut;

    std::chrono::milliseconds slice = std::chrono::milliseconds(INT_MAX);
    if (!forever) slice = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (stop) slice = std::min(slice, kStopSlice);
    if (pidfd_ < 0) slice = std::min(slice, kPollSlice);
    pollfd fds[2];
    nfds_t count = 0;
    if (pidfd_ >= 0) fds[count++] = {pidfd_, POLLIN, 0};
    if (outFd_ >= 0) fds[count++] = {outFd_, POLLIN, 0};
    int ready = ::poll(count ? fds : nullptr, count, static_cast<int>(std::min<long long>(slice.count(), INT_MAX)));
    if (ready > 0 && outFd_ >= 0) ReadOutput();
  }
}

bool Process::Signal(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

void Process::Release() {
  if (pid_ > 0) ReapInBackground(pid_);
  pid_ = -1;
  CloseFds();
}

RunResult Run(const std::vector<std::string>& args, std::chrono::milliseconds timeout, const StartOptions& options,
              const std::atomic<bool>* stop, int signalOnTimeout) {
  RunResult result;
  Process process;
  result.error = process.Start(args, options);
  if (result.error != 0) return result;
  result.result = process.Wait(timeout, stop);
  if (result.result == WaitResult::Exited) result.exitCode = process.ExitCode();
  if (result.result == WaitResult::Failed) result.error = process.Error();
  if ((result.result == WaitResult::TimedOut || result.result == WaitResult::Stopped) && signalOnTimeout)
    process.Signal(signalOnTimeout);
  result.output = process.Output();
  return result;
}

}  // namespace q9proc
