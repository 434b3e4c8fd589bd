// Child processes of the suite: a program is started with an argument vector
// (never through a shell), waited for with a deadline and a stop request, and
// always reaped. A child that is still running when its Process lets go of it
// (a wait that ran out, an owner that went away) is not killed: it is reaped
// in the background when it ends, so it never stays behind as a zombie.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace q9proc {

struct StartOptions {
  // The folder the program starts in; empty: the caller's.
  std::string workingDirectory;
  // A program name without a '/' is looked up in PATH; otherwise it is taken as it is.
  bool searchPath = false;
  // Standard input from this file; empty: the caller's.
  std::string inputFile;
  // Standard input from this descriptor of the caller (the read end of a pipe,
  // say); -1: none. The caller keeps and closes its own descriptor.
  int inputFd = -1;
  // The program gets no descriptor of the caller's beyond 0, 1 and 2, also
  // none that the caller itself inherited without close-on-exec.
  bool closeOtherDescriptors = false;
  // Standard output goes to a pipe that the waits read into Output().
  bool captureOutput = false;
  // Standard output goes to /dev/null (unless captured).
  bool discardOutput = false;
  // Standard error goes to /dev/null.
  bool discardErrors = false;
  // Standard output and standard error both go to this descriptor of the
  // caller (the write end of a pipe the caller reads, say); -1: none. The
  // caller keeps and closes its own descriptor.
  int outputFd = -1;
  // "NAME=value" entries set in the program's environment only (replacing the
  // caller's value of NAME); the caller's own environment is never changed.
  std::vector<std::string> environment;
  // Descriptors of the caller that the program gets as 3, 4, 5, ... in this
  // order (beside closeOtherDescriptors, which then closes from the next one).
  std::vector<int> passDescriptors;
};

enum class WaitResult {
  Exited,    // the program ended: ExitCode() holds its code
  TimedOut,  // the deadline passed first; the program runs on
  Stopped,   // the stop request was set first; the program runs on
  Failed,    // no program, or the system refused the wait: Error() holds errno
};

class Process {
 public:
  Process() = default;
  // A program still running is handed to the background reaper, not killed.
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts args[0] with the arguments args (args[0] included, as argv). 0, or
  // the errno of the failure (ENOENT, EACCES, ...; EINVAL for an empty vector
  // or a Process that already has a program).
  int Start(const std::vector<std::string>& args, const StartOptions& options = {});

  // Waits until the program ends (it is then reaped), the timeout passes, or
  // *stop becomes true (looked at every few milliseconds). With a captured
  // output, what the program writes meanwhile is read into Output().
  WaitResult Wait(std::chrono::milliseconds timeout, const std::atomic<bool>* stop = nullptr);
  // Waits without a deadline.
  WaitResult Wait() { return Wait(std::chrono::milliseconds::max()); }

  // Sends a signal to the program while it runs; false when it has ended or was never started.
  bool Signal(int signal);
  // Hands a running program to the background reaper now (as the destructor would).
  void Release();

  bool Running() const { return pid_ > 0; }
  // Readable once the program has ended (-1 where the system has none); a
  // Wait afterwards reaps it at once.
  int PidDescriptor() const { return pidfd_; }
  pid_t Pid() const { return pid_; }
  // The exit code after Exited; 128 + the signal's number when a signal ended it.
  int ExitCode() const { return exitCode_; }
  // The errno after Failed.
  int Error() const { return error_; }
  const std::string& Output() const { return output_; }

 private:
  void ReadOutput();
  void CloseFds();

  pid_t pid_ = -1;
  int pidfd_ = -1;   // readable when the program has ended; -1 where the system has none
  int outFd_ = -1;   // the read end of the output pipe
  int exitCode_ = -1;
  int error_ = 0;
  std::string output_;
};

struct RunResult {
  WaitResult result = WaitResult::Failed;
  int exitCode = -1;  // after Exited
  int error = 0;      // the errno of a failed start or wait
  std::string output;
};

// Starts a program, waits for it with the timeout and the stop request, and
// lets go of it: one still running afterwards gets 'signalOnTimeout' (0: none)
// and is reaped in the background when it ends.
RunResult Run(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
              const StartOptions& options = {}, const std::atomic<bool>* stop = nullptr, int signalOnTimeout = 0);

}  // namespace q9proc
