/*
 * Finds out which desktop a thread runs on and signals the secure desktop to close.
 */
#include "secure_desktop.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "m_log.h"
#include "win/event.h"

CString GetThreadDesktopName(DWORD threadId) {
  struct stat st {};
  std::string task = "/proc/self/task/" + std::to_string(threadId);
  // The task folder lists this process's threads only, so an id from another process gives an
  // empty name.
  if (threadId == 0 || ::stat(task.c_str(), &st) != 0) return CString();
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desktops) return CString();
  std::string first(desktops);
  // The variable may hold a colon-separated list; A:B gives A.
  first = first.substr(0, first.find(':'));
  return CString(first.c_str());
}

bool IsRunningOnSecureDesktop() {
  return GetThreadDesktopName(GetCurrentThreadId()).CompareNoCase(kSecureDesktopName) == 0;
}

void SignalToCloseSandbox() {
  Q9LOG_DETAIL("::SignalToCloseSandbox", "Signaling VWK to exit");
  HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, kSecureDesktopEvent);
  if (!event) {
    Q9LOG_ERRORF("::SignalToCloseSandbox", "Failed to open event for closing secure desktop (error: %1)",
                 static_cast<unsigned>(GetLastError()));
    return;
  }
  // Only signals; it doesn't wait for the other side to exit.
  SetEvent(event);
  CloseHandle(event);
}
