// One client program per user: the first instance holds a lock file in the
// user's runtime folder ("locks", named after the mutex name) for its whole
// life; the lock goes with the process, however it ends, and wakes a
// successor that waits for it. A second instance finds the first instance's
// main window among the published windows (msg/remote.h) by the
// locate-first message and posts it the multiple-instance message.
#pragma once

#include "m_strings.h"
#include "win/types.h"

namespace q9::system {

// The registered numbers of the two messages, set by the helper's constructor.
extern UINT g_uLocateFirstMessage;
extern UINT g_uMultipleInstanceMessage;

class SingletoneApp {
 public:
  // Keeps the names and registers both messages.
  SingletoneApp(const char* mutexName, const char* locateFirstName, const char* multipleInstanceName);
  ~SingletoneApp();
  SingletoneApp(const SingletoneApp&) = delete;
  SingletoneApp& operator=(const SingletoneApp&) = delete;

  // True when this process now holds the lock; false when another holds it
  // (the lock file stays open here, for WaitForMutex). Throws UException
  // "Failed to acquire singletone mutex" with the system error (5 when the
  // lock file or its folder is not the user's own).
  bool AmISingle();
  // Waits for the lock that AmISingle found held: WAIT_OBJECT_0 once it is
  // held here (also when its holder died), WAIT_TIMEOUT, or WAIT_FAILED when
  // AmISingle kept nothing.
  DWORD WaitForMutex(DWORD milliseconds);

  const CString& MutexName() const { return m_csMutexName; }

 private:
  int m_hMutex = -1;  // the lock file
  CString m_csMutexName;
  CString m_csLocateFirstName;
  CString m_csMultipleInstanceName;
};

}  // namespace q9::system

// Passes over a published window that does not answer the locate-first
// message with its number within 200 ms; stores the one that does and stops
// (FALSE).
BOOL FindFirstInstanceWindowProc(DWORD window, DWORD* found);
// Posts the multiple-instance message to the first instance's main window;
// false when none was found or the post failed.
bool BringFirstInstanceToFront();
