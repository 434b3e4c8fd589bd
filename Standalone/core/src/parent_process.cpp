#include "standalone_app_core.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"

namespace {

// Waits for the process behind the descriptor to end; true when it did.
bool WaitForEnd(int pidfd, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || left.count() <= 0) return false;
  }
}

}  // namespace

bool WaitForParentProcessToExit(const CString& processId) {
  const char* kWhere = "WaitForParentProcessToExit";
  int pidfd = -1;
  int code = 0;
  bool ok = false;
  try {
    char* end = nullptr;
    unsigned long id = std::strtoul(processId, &end, 10);
    if (processId.IsEmpty() || !end || *end || id == 0 || id > 0x7FFFFFFF || processId[0] == '-')
      throw UException(-1, "Invalid Parameter (%s)", processId.GetString());
    // Only the process that started this one is waited for (and ended): once
    // it has gone this process has another parent, and the number may name an
    // unrelated program by now.
    if (static_cast<pid_t>(id) != ::getppid()) return true;
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0));
    if (pidfd < 0) return true;
    if (!WaitForEnd(pidfd, std::chrono::seconds(10))) {
      Q9LOG_WARN(kWhere, "Timed out waiting for other instances to exit...trying to forcefully terminate application",
                 processId);
      if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) {
        SetLastErrorFromErrno();
        throw UException(-1, "TerminateProcess failed, %s, %s", processId.GetString(),
                         SGetLastErrorText().GetString());
      }
      if (!WaitForEnd(pidfd, std::chrono::seconds(10)))
        throw UException(-1, "Timed out waiting for process to terminate, %s", processId.GetString());
    }
    ok = true;
  }
  Q9_CATCH_BOUNDARY(kWhere, "WaitForParentProcessToExit - EXCEPTION", code)
  (void)code;
  if (pidfd >= 0) ::close(pidfd);
  return ok;
}
