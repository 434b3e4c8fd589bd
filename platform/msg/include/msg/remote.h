// Messages between the processes of one user.
//
// A window of the message layer is published under a title as a local socket
// (sequenced packets) in the "windows" folder of the user's runtime folder
// (win::RuntimeFolder); its id, the socket's name, is the handle by which
// other processes reach it. They find it by title or by walking all published
// windows, and send (waiting for the answer) or post it messages; a sent
// message runs on the window's own thread, as a local SendMessage does. Both
// ends check the other with SO_PEERCRED: only processes of the same user talk,
// anything else is refused before a byte is read or written.
//
// Registered message numbers (0xC000 to 0xFFFF) come from one table per user
// in the runtime folder, so every process of the user gets the same number for
// a name (compared without regard to case).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "msg/window.h"

constexpr UINT WM_COPYDATA = 0x004A;

struct COPYDATASTRUCT {
  ULONG_PTR dwData;
  DWORD cbData;
  void* lpData;
};

// The number of a registered message; 0 with the last error set on failure.
UINT RegisterWindowMessageA(const char* name);
UINT RegisterWindowMessageW(const char16_t* name);

constexpr UINT SMTO_NORMAL = 0x0000;
constexpr UINT SMTO_BLOCK = 0x0001;
constexpr UINT SMTO_ABORTIFHUNG = 0x0002;

namespace q9msg {

// Copy-data bytes that one message may carry.
constexpr DWORD kMaxCopyDataBytes = 65536;

// A window published for other processes while this object lives (or until
// Unpublish). Messages that arrive are sent to the window on its thread.
class PublishedWindow {
 public:
  PublishedWindow();
  ~PublishedWindow();
  PublishedWindow(const PublishedWindow&) = delete;
  PublishedWindow& operator=(const PublishedWindow&) = delete;

  // The id by which other processes reach the window; 0 with the last error
  // set when it cannot be published (also when something is published here already).
  DWORD Publish(HWND window, const char* title);
  // Stops answering and removes the socket. On the window's own thread the
  // messages sent to it meanwhile are answered while it waits for the
  // listener (at most five seconds; after that the listener is left to end
  // by itself).
  void Unpublish();
  DWORD id() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The ids of the windows that the user's processes publish now, in no
// particular order (sockets whose owner has gone are removed on the way).
std::vector<DWORD> EnumPublishedWindows();
// The title a published window was published with; false on failure (last error set).
bool GetPublishedWindowTitle(DWORD id, DWORD milliseconds, std::string* title);
// The first published window of that title that answers within the time; 0 when none.
DWORD FindPublishedWindow(const char* title, DWORD milliseconds);

// Sends a message and waits at most the time for its answer; FALSE (last
// error ERROR_TIMEOUT, ERROR_INVALID_WINDOW_HANDLE, ERROR_ACCESS_DENIED...)
// when there is none. The flags are accepted; every send gives up at the time.
BOOL SendMessageTimeoutTo(DWORD id, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, DWORD milliseconds,
                          LRESULT* result);
// Queues a message for the window; TRUE once it is queued there.
BOOL PostMessageTo(DWORD id, UINT message, WPARAM wParam, LPARAM lParam);
// Queues a message for a published window by its socket's path, such as the
// sockets a process listens on (any other socket is refused with
// ERROR_INVALID_WINDOW_HANDLE); the socket must be the listener's, that
// process's, and the process of this user, or of any user when this one runs
// as root (the window decides whether it takes a message from another user).
// TRUE once it is queued there.
BOOL PostMessageToListener(const char* socketPath, pid_t listener, UINT message, WPARAM wParam, LPARAM lParam);
// Sends WM_COPYDATA with a copy of the bytes; the window's procedure gets a
// COPYDATASTRUCT that is valid during the call.
BOOL SendCopyDataTo(DWORD id, WPARAM wParam, ULONG_PTR dwData, const void* data, DWORD bytes, DWORD milliseconds,
                    LRESULT* result);

}  // namespace q9msg
