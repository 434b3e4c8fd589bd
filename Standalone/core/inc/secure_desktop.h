// Whether the client runs inside the Velcrest workspace, a desktop of its own
// on which a session's applications run apart from the user's, and the sign
// that tells the workspace to close.
//
// The desktop of a process here is the desktop session it was started in:
// the first name of XDG_CURRENT_DESKTOP. The workspace starts its
// applications with "Q9SecureDesktop" there, and keeps the named event
// "Q9SecureDesktopEvent" (win/event.h: OpenEventA) to learn that it should exit.
#pragma once

#include "m_strings.h"
#include "win/types.h"

constexpr const char* kSecureDesktopName = "Q9SecureDesktop";
constexpr const char* kSecureDesktopEvent = "Q9SecureDesktopEvent";

// The desktop a thread of this process is on; empty when the thread is not
// one of this process's or no desktop is named.
CString GetThreadDesktopName(DWORD threadId);
// True when the calling thread's desktop is "Q9SecureDesktop", in any letter case.
bool IsRunningOnSecureDesktop();
// Tells the workspace to close; without a workspace only an error line is written.
void SignalToCloseSandbox();
