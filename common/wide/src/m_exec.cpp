// Running a command and reading a module's file version.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_wide.h"
#include "process/process.h"
#include "version/version.h"
#include "win/event.h"

namespace {

constexpr DWORD kInfinite = 0xFFFFFFFFu;
// The wait on the process does not watch the cancel event, so with an event the loop wakes at
// least this often to test it.
constexpr std::chrono::milliseconds kCancelSlice{20};

// The thread's last error, -1 when none is set (a failure is never 0).
int LastErrorCode() {
  DWORD e = GetLastError();
  return e ? static_cast<int>(e) : -1;
}

}  // namespace

DWORD ExecuteCommand(const CStringW& commandLine, DWORD timeoutMs, HANDLE cancelEvent) {
  static const char* kFunction = "ExecuteCommand";
  CString command = Narrow(commandLine);
  std::vector<std::string> args = SplitCommandLine(command.GetString());
  q9proc::StartOptions options;
  options.searchPath = true;
  q9proc::Process process;
  // An empty command line takes the same error path as a failed start, with EINVAL as its reason.
  int started = args.empty() ? EINVAL : process.Start(args, options);
  if (started != 0) {
    DWORD error = Win32FromErrno(started);
    Q9LOG_ERRORF(kFunction, "Failed to execute process (error: %1, cmd: \"%2\")", static_cast<unsigned long>(error),
                 command);
    return error;
  }

  using Clock = std::chrono::steady_clock;
  const bool forever = timeoutMs == kInfinite;
  // Without a time limit the deadline is just the current time and is not consulted; each use
  // below tests forever first.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
  enum { kEnded, kCancelled, kTimedOut, kFailed } outcome = kTimedOut;
  for (;;) {
    std::chrono::milliseconds slice = std::chrono::milliseconds::max();
    if (!forever) {
      // Rounded up, so a remainder of 0.4 ms waits 1 ms instead of spinning on zero waits. Past
      // the deadline the difference is negative and becomes 0, a mere poll. A time-out of 0
      // therefore still looks at the process once.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      slice = std::max(left, std::chrono::milliseconds(0));
    }
    if (cancelEvent) slice = std::min(slice, kCancelSlice);
    q9proc::WaitResult r = process.Wait(slice);
    if (r == q9proc::WaitResult::Exited) {
      outcome = kEnded;
      break;
    }
    if (r == q9proc::WaitResult::Failed) {
      outcome = kFailed;
      break;
    }
    // Tested after the wait and before the deadline: a process seen to have ended wins over a
    // cancel, and a cancel wins over a time-out that falls in the same round.
    if (cancelEvent && WaitForSingleObject(cancelEvent, 0) == WAIT_OBJECT_0) {
      outcome = kCancelled;
      break;
    }
    if (!forever && Clock::now() >= deadline) {
      outcome = kTimedOut;
      break;
    }
  }

  switch (outcome) {
    case kEnded:
      Q9LOG_DETAILF(kFunction, "done (command: \"%1\")", command);
      break;
    case kCancelled:
      Q9LOG_WARNF(kFunction, "cancel event signalled (command: \"%1\")", command);
      break;
    case kTimedOut:
      Q9LOG_ERRORF(kFunction, "Process execition \"%1\" - timed out (%2 msec)", command,
                   static_cast<unsigned long>(timeoutMs));
      break;
    case kFailed:
      Q9LOG_WARNF(kFunction, "WaitForMultipleObjects failed (result:%1, last error:%2", static_cast<unsigned long>(WAIT_FAILED),
                  SGetErrorText(Win32FromErrno(process.Error())));
      break;
  }
  // A program that runs on is let go of, never killed: its code is "still active".
  DWORD code = outcome == kEnded ? static_cast<DWORD>(process.ExitCode()) : STILL_ACTIVE;
  // The three outcomes without an exit code arrive here as 259, so they log this line in addition
  // to their own above.
  if (code != 0) Q9LOG_ERRORF(kFunction, "Process \"%1\" - exit code:%2", command, static_cast<unsigned long>(code));
  return code;
}

int GetFileVersion(const CStringW& path, DWORD* mostSignificant, DWORD* leastSignificant) {
  int result = -1;
  try {
    if (path.IsEmpty() || !mostSignificant || !leastSignificant) throw UException("GetFileVersion() - wrong parameter");
    CString file = Narrow(path);
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(file.GetString(), &handle);
    if (size == 0) {
      // Read once, so that the exception's code and its text carry the same number.
      int e = LastErrorCode();
      throw UException(e, "GetFileVersion() - GetFileVersionInfoSize() error = %d", e);
    }
    AutoMemory block;
    if (!block.malloc(size)) throw UException(ERROR_NOT_ENOUGH_MEMORY, "GetFileVersion() - memory allocation of %lu bytes failed",
                                              static_cast<unsigned long>(size));
    if (!GetFileVersionInfoA(file.GetString(), handle, size, block.get())) {
      int e = LastErrorCode();
      throw UException(e, "GetFileVersion() - GetFileVersionInfo() error = %d", e);
    }
    // VerQueryValue does not copy: info will point into block, so the numbers must be taken while
    // block is alive. The path "\" asks for the fixed part of the version data.
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(block.get(), "\\", reinterpret_cast<LPVOID*>(&info), &length) || !info) {
      int e = LastErrorCode();
      throw UException(e, "GetFileVersion() - VerQueryValue() error = %d", e);
    }
    *mostSignificant = info->dwFileVersionMS;
    *leastSignificant = info->dwFileVersionLS;
    // The outputs are written only after all three calls worked, so a failure leaves the caller's
    // values as they were. Each half packs two 16-bit numbers: 16.1.0.1234 gives 0x00100001 and
    // 0x000004D2.
    result = 0;
  } catch (const UException& e) {
    result = e.m_iCode;
    Q9LOG_CAUGHT("GetFileVersion", "GetFileVersion() - EXCEPTION");
  }
  return result;
}
