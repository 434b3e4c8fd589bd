// The machine's other processes as /proc shows them: their ids, the program
// and user of each, and handles that reach one process for its whole life.
// A handle is a process descriptor (pidfd): a signal or a wait through it
// never reaches another process that got the same id later, and any number of
// them can be waited on at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace q9proc {

// The ids of the running processes (not their threads), in ascending order;
// false with errno set when /proc cannot be read.
bool ListProcessIds(std::vector<pid_t>& ids);

// The file the process runs: /proc/PID/exe, with " (deleted)" after it when
// that file was removed or replaced since; false with errno set when it
// cannot be read (another user's process, a kernel thread, one that ended).
bool ExecutablePath(pid_t pid, std::string& path);

// The real user id of the process; false with errno set when it cannot be read.
bool ProcessUser(pid_t pid, uid_t& uid);

// The paths of the local (Unix) sockets the process listens on, from its
// descriptors and the socket table of its network namespace; empty when
// they cannot be read.
std::vector<std::string> ListeningSocketPaths(pid_t pid);

// One process, held from Open until the handle goes.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // Holds the process with that id; false with errno set (ESRCH when there is none).
  bool Open(pid_t pid);
  bool valid() const { return fd_ >= 0; }
  pid_t pid() const { return pid_; }
  // Sends the signal (0 tests that it may be sent); false with errno set
  // (ESRCH when the process has ended, EPERM when it may not be signalled).
  bool Signal(int signal) const;
  // Whether the process has ended.
  bool Ended() const;
  int fd() const { return fd_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

enum class WaitAllResult { Ended, TimedOut, Failed };

// Waits until every held process has ended, at most the time; invalid
// handles do not count. Failed (errno set) when the system refuses the wait.
WaitAllResult WaitForAll(const std::vector<const ProcessHandle*>& processes, std::chrono::milliseconds timeout);

}  // namespace q9proc
