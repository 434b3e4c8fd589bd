// Waitable objects with handle semantics: events that can be waited on alone
// or together (any/all), with time-outs. One process-wide lock and condition
// variable serve all of them; the suite waits on few objects at a time.
#pragma once

#include "win/types.h"

namespace win {

// Base of every object a HANDLE from this layer points at.
class WaitableObject {
 public:
  virtual ~WaitableObject() = default;
  // Called with the layer's lock held: true when the object is signalled; when
  // 'consume' is set an auto-reset object resets itself.
  virtual bool Signalled(bool consume) = 0;
  // Some objects (a mutex whose owner died) report WAIT_ABANDONED instead.
  virtual bool Abandoned() { return false; }
  long refs = 1;
};

// Wakes every waiter so that they test their objects again; call after an
// object's state changed (the event functions do it themselves).
void NotifyWaiters();

}  // namespace win

HANDLE CreateEventA(void* security, BOOL manualReset, BOOL initialState, const char* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// Returns WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED (null or unknown handle).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Returns WAIT_OBJECT_0 + index of the first signalled object (or all, with waitAll),
// WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;

// Opens a named event that another process owns (an outside component, or a
// program of the suite that waits for a sign): the owner keeps a FIFO of that
// name (win::SharedObjectFileName) open for reading in the "events" folder of
// the user's runtime folder, and SetEvent on the handle writes one byte into
// it. Null with ERROR_FILE_NOT_FOUND when no process keeps it open, with
// ERROR_ACCESS_DENIED when it is not a FIFO of the user's or root's. The
// access rights are accepted and not checked; a wait on the handle never ends
// signalled.
HANDLE OpenEventA(DWORD access, BOOL inheritHandle, const char* name);
// An event for a loop that waits on descriptors (epoll): setting it adds one
// to the eventfd given (the handle keeps a duplicate of it), and resetting it
// reads the eventfd empty. Waits on the handle itself never end signalled.
// Null with the last error set when the descriptor cannot be duplicated.
HANDLE CreateDescriptorEvent(int eventFd);
// Keeps the object alive for another owner; pair with CloseHandle.
HANDLE DuplicateWaitHandle(HANDLE handle);
BOOL CloseHandle(HANDLE handle);
