/*
 * Keeps the program to one instance per lock name and lets a later one call up the first.
 * AmISingle takes a file lock, and WaitForMutex can then wait for it if another instance holds it.
 * The constructor registers the two messages that BringFirstInstanceToFront relies on, so a
 * SingletoneApp must exist before that call.
 */
#include "singletone_app.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "m_exception.h"
#include "msg/remote.h"
#include "win/userenv.h"

namespace q9::system {

UINT g_uLocateFirstMessage = 0;
UINT g_uMultipleInstanceMessage = 0;

SingletoneApp::SingletoneApp(const char* mutexName, const char* locateFirstName, const char* multipleInstanceName)
    : m_csMutexName(mutexName), m_csLocateFirstName(locateFirstName), m_csMultipleInstanceName(multipleInstanceName) {
  g_uLocateFirstMessage = RegisterWindowMessageA(m_csLocateFirstName);
  g_uMultipleInstanceMessage = RegisterWindowMessageA(m_csMultipleInstanceName);
}

SingletoneApp::~SingletoneApp() {
  if (m_hMutex >= 0) ::close(m_hMutex);
}

bool SingletoneApp::AmISingle() {
  const char* kWhere = "q9::system::SingletoneApp::AmISingle";
  auto fail = [&](DWORD code) {
    SetLastError(code);
    throw UException(static_cast<int>(code), __FILE__, kWhere, __LINE__, "Failed to acquire singletone mutex");
  };
  std::string folder = win::RuntimeSubFolder("locks");
  if (folder.empty()) fail(GetLastError());
  std::string path = folder + "/" + win::SharedObjectFileName(m_csMutexName.GetString());
  // Close-on-exec keeps a started program from inheriting the descriptor and with it the lock. A
  // symbolic link in place of the file is refused and reported as access denied.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail(errno == ELOOP ? ERROR_ACCESS_DENIED : Win32FromErrno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    fail(ERROR_ACCESS_DENIED);
  }
  // An flock belongs to the open file, so a descriptor left from an earlier call would block the
  // new one even within this process.
  if (m_hMutex >= 0 && m_hMutex != fd) ::close(m_hMutex);
  // Kept even if the lock is taken, because WaitForMutex needs the open file.
  m_hMutex = fd;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno == EWOULDBLOCK) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
  }
  fail(Win32FromErrno(errno));
  return false;
}

DWORD SingletoneApp::WaitForMutex(DWORD milliseconds) {
  if (m_hMutex < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    if (::flock(m_hMutex, LOCK_EX | LOCK_NB) == 0) return WAIT_OBJECT_0;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      SetLastErrorFromErrno();
      return WAIT_FAILED;
    }
    // Checked after the attempt, so a timeout of 0 still tries once.
    if (std::chrono::steady_clock::now() >= deadline) return WAIT_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace q9::system

// Returns FALSE to stop the search and TRUE to go on. A window counts as the first instance only
// if it answers within 200 ms with the message number itself.
BOOL FindFirstInstanceWindowProc(DWORD window, DWORD* found) {
  LRESULT answer = 0;
  if (q9::system::g_uLocateFirstMessage != 0 &&
      q9msg::SendMessageTimeoutTo(window, q9::system::g_uLocateFirstMessage, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 200,
                                  &answer) &&
      answer == static_cast<LRESULT>(q9::system::g_uLocateFirstMessage)) {
    if (found) *found = window;
    return FALSE;
  }
  return TRUE;
}

bool BringFirstInstanceToFront() {
  DWORD found = 0;
  for (DWORD window : q9msg::EnumPublishedWindows())
    if (!FindFirstInstanceWindowProc(window, &found)) break;
  if (!found) return false;
  // Posted, not sent: true means the message was queued, not that the window has come forward.
  return q9msg::PostMessageTo(found, q9::system::g_uMultipleInstanceMessage, 0, 0) != FALSE;
}
