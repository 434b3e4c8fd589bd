// The message layer: hidden windows with a procedure on their owning thread,
// posted and sent messages, timers and a per-thread loop. A window handle is an
// entry in a process table; handles are never reused, so a stale one stays
// invalid. In a GUI program the wxWidgets main loop drives the thread's queue
// through SetWakeHook and GetQueueWaitTime; elsewhere GetMessage and
// DispatchMessage (or RunMessageLoop) do.
#pragma once

#include <functional>

#include "win/types.h"

using WNDPROC = LRESULT (*)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
using TIMERPROC = void (*)(HWND hwnd, UINT message, UINT_PTR idEvent, DWORD time);

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
};

constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_APP = 0x8000;

constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;
constexpr DWORD QS_ALLINPUT = 0x04FF;

constexpr UINT USER_TIMER_MINIMUM = 10;
constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;

// The filter of GetMessage/PeekMessage that selects messages posted to the thread itself.
inline HWND const HWND_THREAD_ONLY = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));

// A window owned by the calling thread; its procedure runs only on that thread.
HWND CreateMessageWindow(WNDPROC proc, void* userData);
void* GetWindowUserData(HWND hwnd);
// Only the owning thread destroys a window (else FALSE, ERROR_ACCESS_DENIED); the
// procedure gets WM_DESTROY first. Its timers go with it.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
// The owning thread's id (0 for an invalid handle).
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* processId);

// Named values kept with a window (any thread); they go with it. SetPropA
// fails for an invalid window or a null name; GetPropA answers null for an
// unknown name, RemovePropA the value it removed.
BOOL SetPropA(HWND hwnd, const char* name, HANDLE data);
HANDLE GetPropA(HWND hwnd, const char* name);
HANDLE RemovePropA(HWND hwnd, const char* name);

// A null window posts to the calling thread's own queue.
BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
// On the owning thread the procedure is called at once; from another thread the
// message runs on the owner's thread (when its loop looks at its queue) and the
// caller waits, meanwhile answering messages sent to its own windows. Answers 0
// for an invalid window or an owner thread that ends first.
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
inline BOOL PostMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return PostMessage(hwnd, message, wParam, lParam);
}
inline LRESULT SendMessageA(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return SendMessage(hwnd, message, wParam, lParam);
}

// Timers deliver WM_TIMER through the owner's queue when it has nothing else
// for the filter (or call the TIMERPROC from DispatchMessage). A null window
// makes a timer of the calling thread and answers a new id.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, UINT elapse, TIMERPROC proc);
BOOL KillTimer(HWND hwnd, UINT_PTR idEvent);

// Waits for a message: TRUE for a message, FALSE for WM_QUIT, -1 for an invalid window filter.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
// Runs the messages sent to this thread's windows, then takes the first posted
// message (or due timer) that matches the filter, if any.
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
LRESULT DispatchMessage(const MSG* msg);
inline BOOL TranslateMessage(const MSG*) { return FALSE; }
// Like WaitForMultipleObjects (any one object), but also returns WAIT_OBJECT_0 +
// count while the thread has messages or a due timer. waitAll is not supported.
// The wake mask is accepted; any input wakes.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask);

namespace q9msg {

// GetMessage/DispatchMessage until WM_QUIT; the quit message's exit code.
int RunMessageLoop();
// Waits for one of the handles, dispatching the thread's messages meanwhile;
// answers like WaitForMultipleObjects. With no handles it waits for the time only.
// A pending WM_QUIT is left for the thread's loop: from then on it waits on the
// handles alone, and with no handles it returns WAIT_TIMEOUT at once.
DWORD WaitDispatching(DWORD count, const HANDLE* handles, DWORD milliseconds);
// For a GUI main loop: the hook is called on the posting thread, with no lock
// held, each time something is queued for the calling thread (a post, a send,
// a quit, a timer change). It must only schedule a pump of the queue.
void SetWakeHook(std::function<void()> hook);
// Milliseconds until the calling thread's queue needs a pump: 0 now, INFINITE
// when there is nothing and no timer.
DWORD GetQueueWaitTime();

}  // namespace q9msg
