#include "standalone_app_core.h"

#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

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

// The program file a process runs, when this user may see it.
std::string ProgramOf(pid_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : target.string();
}

// True when the process is one of this user's running this program: the
// same program file, or one of the same name where the client lives or in
// the updater's folder (the updater's copy, or the installed client it
// replaces; a file replaced while it runs still counts).
bool IsOwnClientProcess(pid_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  std::string self = ProgramOf(::getpid());
  std::string other = ProgramOf(pid);
  if (self.empty() || other.empty()) return false;
  const std::string deleted = " (deleted)";
  if (other.size() > deleted.size() && other.compare(other.size() - deleted.size(), deleted.size(), deleted) == 0)
    other.resize(other.size() - deleted.size());
  if (other == self) return true;
  std::filesystem::path s(self), o(other);
  if (s.filename() != o.filename()) return false;
  std::filesystem::path updateFolder;
  try {
    updateFolder = std::filesystem::path(SGetTempPath().GetString()) / "q9update";
  } catch (const UException&) {
  }
  // The updater's copy waits for the installed client, the restarted client for the copy.
  return s.parent_path() == updateFolder || o.parent_path() == updateFolder;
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
    // Only a process of this user running this program is waited for (and
    // ended): the number may name an unrelated program by now. The descriptor
    // holds the process while it is looked at; one that ended meanwhile is gone.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(id), 0));
    if (pidfd < 0) return true;
    if (!IsOwnClientProcess(static_cast<pid_t>(id)) || WaitForEnd(pidfd, std::chrono::milliseconds(0))) {
      ::close(pidfd);
      return true;
    }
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
