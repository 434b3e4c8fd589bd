// Q9FltSrv: the DNS relay service. systemd runs it (Type=notify); it hosts
// the process's relay engine, serves the control interface FltService and
// blocks in it until it is asked to stop.
//
// Q9FltSrv --foreground [--adapters FIXTURE] runs it from a terminal, as the
// tests do: the dispatcher then needs no service manager, and the adapters may
// come from a described machine instead of the kernel's.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include <unistd.h>

#include "DNSRelayProxy.h"
#include "crash_handler.h"
#include "m_exception.h"
#include "m_hostlog.h"
#include "m_io.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_registry.h"
#include "network/network.h"
#include "rpc_listener.h"
#include "scm/service.h"

namespace {

constexpr const char* kServiceName = "Q9FltSrv";
constexpr DWORD kWaitHint = 5000;

// The objects that exist before the program's entry: the log and the filter
// (the relay engine is GetDNSRelayProxy's).
UFileErrorLog g_log;
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;

LONG FltSrvExceptionFilter(EXCEPTION_POINTERS* pointers) {
  WriteCrashDump(pointers);
  return EXCEPTION_CONTINUE_SEARCH;
}

struct FilterScope {
  FilterScope() { g_previousFilter = SetUnhandledExceptionFilter(FltSrvExceptionFilter); }
  ~FilterScope() { SetUnhandledExceptionFilter(g_previousFilter); }
};

std::atomic<DWORD> g_currentState{SERVICE_STOPPED};
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
DWORD g_checkPoint = 1;
// The control handler (the dispatcher's thread) and the service main report
// the state: a change of state and its report, and a report of the state as
// it stands, go out one at a time, so a stop control answered while the
// service main reports its end never sends "stop pending" after "stopped".
std::mutex g_statusLock;

CString ServiceControlToString(DWORD control) {
  switch (control) {
    case 1: return "SERVICE_CONTROL_STOP";
    case 2: return "SERVICE_CONTROL_PAUSE";
    case 3: return "SERVICE_CONTROL_CONTINUE";
    case 4: return "SERVICE_CONTROL_INTERROGATE";
    case 5: return "SERVICE_CONTROL_SHUTDOWN";
    case 6: return "SERVICE_CONTROL_PARAMCHANGE";
    default: return SFormat("SERVICE_CONTROL_UNKNOWN(%d)", static_cast<int>(control));
  }
}

CString ServiceStateToString(DWORD state) {
  switch (state) {
    case 1: return "SERVICE_STOPPED";
    case 2: return "SERVICE_START_PENDING";
    case 3: return "SERVICE_STOP_PENDING";
    case 4: return "SERVICE_RUNNING";
    case 5: return "SERVICE_CONTINUE_PENDING";
    case 6: return "SERVICE_PAUSE_PENDING";
    case 7: return "SERVICE_PAUSED";
    default: return SFormat("SERVICE_STATE_UNKNOWN(%d)", static_cast<int>(state));
  }
}

bool SendStatusToSCM(DWORD state, DWORD exitCode);

// The state changed and reported together.
void EnterState(DWORD state, DWORD exitCode = 0) {
  std::lock_guard<std::mutex> hold(g_statusLock);
  g_currentState = state;
  SendStatusToSCM(state, exitCode);
}

// The state as it stands when the report goes out.
void ReportCurrentState() {
  std::lock_guard<std::mutex> hold(g_statusLock);
  SendStatusToSCM(g_currentState, 0);
}

bool SendStatusToSCM(DWORD state, DWORD exitCode) {
  Q9LOG_DETAIL("SendStatusToSCM", "SendStatusToSCM(dwCurrentState)", ServiceStateToString(state));
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  status.dwWin32ExitCode = exitCode;
  status.dwServiceSpecificExitCode = 0;
  status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : g_checkPoint++;
  status.dwWaitHint = kWaitHint;
  if (!SetServiceStatus(g_statusHandle, &status)) {
    Q9LOG_ERROR("SendStatusToSCM", "SetServiceStatus failed (current state, last error)", ServiceStateToString(state),
                SGetErrorText(GetLastError()));
    return false;
  }
  return true;
}

void FltSrvCtrlHandler(DWORD control) {
  try {
    Q9LOG_DETAILF("FltSrvCtrlHandler", "ENTER opcode=%1, state=%2", ServiceControlToString(control),
                  ServiceStateToString(g_currentState));
    switch (control) {
      case SERVICE_CONTROL_SHUTDOWN:
        Q9LOG_DETAIL("FltSrvCtrlHandler", "SERVICE_CONTROL_SHUTDOWN");
        [[fallthrough]];
      case SERVICE_CONTROL_STOP: {
        bool stopping = false;
        {
          std::lock_guard<std::mutex> hold(g_statusLock);
          if (g_currentState == SERVICE_RUNNING) {
            g_currentState = SERVICE_STOP_PENDING;
            SendStatusToSCM(SERVICE_STOP_PENDING, 0);
            stopping = true;
          }
        }
        if (stopping) {
          ShutdownListener();
        } else {
          Q9LOG_WARN("FltSrvCtrlHandler", "FltSrvCtrlHandler : STOP status already reported. Leave.");
          ReportCurrentState();
        }
        break;
      }
      case SERVICE_CONTROL_INTERROGATE: ReportCurrentState(); break;
      default:
        Q9LOG_WARN("FltSrvCtrlHandler", "Unrecognized opcode", ServiceControlToString(control));
        ReportCurrentState();
        break;
    }
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("FltSrvCtrlHandler", "FltSrvCtrlHandler: EXCEPTION");
  }
  Q9LOG_DETAILF("FltSrvCtrlHandler", "LEAVE state=%1", ServiceStateToString(g_currentState));
}

void FltSrvStart(DWORD, char**) {
  bool registered = false;
  try {
    Q9LOG_DETAIL("FltSrvStart", "Entering service main...");
    g_statusHandle = RegisterServiceCtrlHandlerA(kServiceName, FltSrvCtrlHandler);
    if (!g_statusHandle) {
      Q9LOG_ERRORF("FltSrvStart",
                   "Failed to register service contol handler (RegisterServiceCtrlHandler error: %1)",
                   SGetErrorText(GetLastError()));
      return;
    }
    registered = true;
    EnterState(SERVICE_START_PENDING);
    GetDNSRelayProxy().SetRelayAccount(
        SGetRegistryAsString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "RelayAccount", "q9relay"));
    long status = InitListener();
    if (status != 0) {
      Q9LOG_ERROR("FltSrvStart", "InitListener failed", SGetErrorText(static_cast<DWORD>(status)));
    } else {
      EnterState(SERVICE_RUNNING);
      RunRpcListener();
    }
    Q9LOG_DETAIL("FltSrvStart", "Exiting service main");
    EnterState(SERVICE_STOPPED, static_cast<DWORD>(status));
    return;
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("FltSrvStart", "FltSrvStart: EXCEPTION");
  }
  // An exception ended the service main: the service reports its end, so that
  // the dispatcher returns and the process ends instead of running on
  // without a listener.
  if (registered) {
    ShutdownListener();
    GetDNSRelayProxy().Stop();
    EnterState(SERVICE_STOPPED, ERROR_EXCEPTION_IN_SERVICE);
  }
}

// The folder of the service's log: under the service manager the machine's
// service folder, where the log view and the diagnostics report look (made
// here when missing); in the foreground, or where that folder cannot be made
// (not root), the caller's own temporary folder.
CString LogFolder(bool foreground) {
  if (!foreground) {
    CString folder = SGetServiceTempFolder();
    std::error_code error;
    if (!folder.IsEmpty()) {
      std::filesystem::path path(folder.GetString());
      std::filesystem::create_directories(path, error);
      if (!error && std::filesystem::is_directory(path, error) && ::access(path.c_str(), W_OK) == 0)
        return SAddBackslash(folder);
    }
  }
  return SAddBackslash(SGetTempPath());
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the controls arrive as signals to the dispatcher alone.
  q9scm::BlockControlSignals();
  FilterScope filter;
  bool foreground = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--foreground") == 0) {
      foreground = true;
      q9scm::SetForeground(true);
    } else if (std::strcmp(argv[i], "--adapters") == 0 && i + 1 < argc) {
      std::string error;
      auto source = q9net::FixtureSource::FromFile(argv[++i], &error);
      if (!source) {
        std::fprintf(stderr, "Q9FltSrv: --adapters: %s\n", error.c_str());
        return 2;
      }
      q9net::SetSystemSource(source);
    } else {
      std::fprintf(stderr, "usage: Q9FltSrv [--foreground [--adapters FIXTURE]]\n");
      return 2;
    }
  }
  int exitCode = 0;
  try {
    g_log.Open(LogFolder(foreground) + "FltRedirSrv.txt", "a");
    InitGlobalLog(&g_log);
    ReplayPendingDeletes();
    SERVICE_TABLE_ENTRYA table[] = {{kServiceName, FltSrvStart}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) {
      DWORD error = GetLastError();
      Q9LOG_ERRORF("main", "Failed to start service control dispatcher (error: %1)", SGetErrorText(error));
      // Started by hand: say so where the hand is, and fail.
      if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
        std::fprintf(stderr,
                     "Q9FltSrv: not started by the service manager; start it with \"systemctl start Q9FltSrv\", "
                     "or in a terminal with --foreground\n");
      else
        std::fprintf(stderr, "Q9FltSrv: the service could not start (error %lu)\n",
                     static_cast<unsigned long>(error));
      exitCode = 1;
    }
    std::string line = "0,,,, Exit DNS relay service\n";
    g_log.Write(line.c_str());
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    exitCode = e.GetCode() != 0 ? 1 : 0;
    Q9LOG_CAUGHT("main", "main: EXCEPTION");
  } catch (...) {
    exitCode = 1;
    Q9LOG_CAUGHT("main", "main: EXCEPTION");
  }
  DestroyGlobalLog();
  g_log.Close();
  return exitCode;
}
