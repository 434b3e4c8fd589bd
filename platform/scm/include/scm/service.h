// The service's own side of the service control manager: the dispatcher, the
// control handler and the status reports, for a daemon that systemd runs.
//
// The dispatcher serves one service. It runs the service main on a thread of
// its own and, on the calling thread, turns signals into controls for the
// registered handler: SIGTERM (and SIGINT) is stop; SIGRTMIN carries any
// other code as its value (sigqueue), so interrogate is SIGRTMIN with 4. It
// returns once the service main has returned.
//
// Status reports go to systemd (sd_notify: READY, STOPPING, STATUS and
// EXTEND_TIMEOUT_USEC from the wait hint) and, when the environment names a
// descriptor in Q9_SERVICE_STATUS_FD, as one JSON line each:
//   {"state":4,"controls":5,"exit":0,"specific":0,"checkpoint":0,"hint":5000}
//
// A program not started by systemd (no NOTIFY_SOCKET) has no dispatcher to
// connect to unless it runs in the foreground (q9scm::SetForeground), as a
// console program would.
#pragma once

#include "scm/scm.h"
#include "win/types.h"

constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING_DISPATCHER = 1056;
constexpr DWORD ERROR_EXCEPTION_IN_SERVICE = 1064;

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYA {
  const char* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};

struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

// Runs the table's first service (the table ends with a null entry); FALSE
// with the last error 1063 when there is no service manager to serve.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
// Null with the last error set (1063 outside the dispatcher, 1060 for another name).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* name, LPHANDLER_FUNCTION handler);
// FALSE with the last error set when the report could not be delivered.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

namespace q9scm {

// The signals the dispatcher turns into controls, blocked in the calling
// thread so that every thread started afterwards inherits the mask. A
// program calls it first thing, before any thread exists.
void BlockControlSignals();
// Runs the dispatcher without a service manager (a console, tests).
void SetForeground(bool foreground);

}  // namespace q9scm
