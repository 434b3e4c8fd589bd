#include "rpc_listener.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "FltDriver.h"
#include "device/device.h"
#include "m_log.h"
#include "m_registry.h"
#include "scm/scm.h"

namespace {

const char* const F = "::StartDriver";

std::atomic<bool> g_dnsClientRestarted{false};
std::mutex g_clockLock;
std::function<void(DWORD)> g_sleep;
std::function<ULONGLONG()> g_ticks;

void Pause(DWORD ms) {
  std::function<void(DWORD)> s;
  {
    std::lock_guard<std::mutex> lock(g_clockLock);
    s = g_sleep;
  }
  if (s) s(ms);
  else Sleep(ms);
}

ULONGLONG Ticks() {
  std::function<ULONGLONG()> t;
  {
    std::lock_guard<std::mutex> lock(g_clockLock);
    t = g_ticks;
  }
  return t ? t() : GetTickCount64();
}

unsigned U(DWORD v) { return static_cast<unsigned>(v); }

bool Query(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status), sizeof *status,
                              &needed) != FALSE;
}

// Waits while the service stays in the pending state: a tenth of the wait
// hint at a time (1 to 10 seconds), as long as its check point grows or the
// wait hint has not passed. False when a query failed (after its error line).
bool WaitWhilePending(SC_HANDLE service, SERVICE_STATUS_PROCESS* status, DWORD pending, const char* waitLine,
                      const char* queryError, bool warnOnNoProgress) {
  ULONGLONG start = Ticks();
  DWORD checkPoint = status->dwCheckPoint;
  while (status->dwCurrentState == pending) {
    DWORD wait = std::clamp<DWORD>(status->dwWaitHint / 10, 1000, 10000);
    ERRORLOGLEVEL48(waitLine, static_cast<int>(wait));
    Pause(wait);
    if (!Query(service, status)) {
      Q9LOG_ERRORF(F, queryError, U(GetLastError()));
      return false;
    }
    if (status->dwCheckPoint > checkPoint) {
      start = Ticks();
      checkPoint = status->dwCheckPoint;
    } else if (Ticks() - start > status->dwWaitHint) {
      if (warnOnNoProgress)
        Q9LOG_WARNF(F, "No progress made to stop the Dnscache service within the wait hint (%1 seconds)",
                    U(status->dwWaitHint / 1000));
      break;
    }
  }
  return true;
}

// Stops the DNS client service and starts it again, so that it resolves
// through the driver from now on.
void RestartDnsClient(SC_HANDLE manager) {
  ERRORLOGLEVEL48("StartDriver:Attempt to restart Dnscache service");
  SC_HANDLE service = OpenServiceA(manager, kDnsClientServiceName, SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS);
  if (!service) {
    Q9LOG_ERRORF(F, "Failed to open Dnscache service (OpenService error: %1)", U(GetLastError()));
    return;
  }
  SERVICE_STATUS stop{};
  if (ControlService(service, SERVICE_CONTROL_STOP, &stop)) {
    ERRORLOGLEVEL48("StartDriver:Successfully sent stop signal to Dnscache service");
  } else {
    Q9LOG_ERRORF(F, "Failed to stop Dnscache service (ControlService error: %1)", U(GetLastError()));
  }
  SERVICE_STATUS_PROCESS status{};
  if (!Query(service, &status)) {
    Q9LOG_ERRORF(F, "Failed to query service status (QueryServiceStatusEx error: %1)", U(GetLastError()));
  } else {
    ERRORLOGLEVEL48("StartDriver:Dnscache service current state:%d", static_cast<int>(status.dwCurrentState));
    WaitWhilePending(service, &status, SERVICE_STOP_PENDING, "StartDriver:service stop pending. Wait %d ms.",
                     "Failed to query service status (QueryServiceStatusEx error: %1)", true);
    if (status.dwCurrentState == SERVICE_STOPPED) {
      ERRORLOGLEVEL48("StartDriver:Dnscache service stopped");
    } else {
      Q9LOG_ERRORF(F, "(Dnscache service can not be stopped (current service status: %1)", U(status.dwCurrentState));
    }
  }
  if (StartServiceA(service, 0, nullptr)) {
    ERRORLOGLEVEL48("StartDriver:Successfully sent start signal to Dnscashe service");
  } else {
    Q9LOG_ERRORF(F, "Failed to start Dnscache service (error: %1)", U(GetLastError()));
  }
  if (!Query(service, &status)) {
    Q9LOG_ERRORF(F, "Failed to query Dnscache service status (error: %1)", U(GetLastError()));
    status.dwCurrentState = 0;
  } else {
    WaitWhilePending(service, &status, SERVICE_START_PENDING, "StartDriver:service start pending. Wait %d ms.",
                     "Failed to query Dnscache service status (error: %1)", false);
  }
  if (status.dwCurrentState == SERVICE_RUNNING) {
    ERRORLOGLEVEL48("StartDriver:Dnscache service started successfully");
  } else {
    Q9LOG_ERRORF(F, "Dnscache service not started (current status: %1)", U(status.dwCurrentState));
    if (StartServiceA(service, 0, nullptr)) {
      ERRORLOGLEVEL48("StartDriver:Retry success. Sent start signal to Dnscashe service");
    } else {
      Q9LOG_ERRORF(F, "Failed to start Dnscache service (error: %1)", U(GetLastError()));
    }
  }
  CloseServiceHandle(service);
}

}  // namespace

DWORD StartDriver(FltServiceContext* context) {
  if (!context) return ERROR_INVALID_PARAMETER;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, STANDARD_RIGHTS_REQUIRED | SC_MANAGER_CREATE_SERVICE);
  if (!manager) {
    Q9LOG_ERRORF(F, "Failed to connect to service manager (OpenSCManager error: %1)", U(GetLastError()));
  } else {
    SC_HANDLE service = OpenServiceA(manager, kFltDriverService, SERVICE_START);
    if (!service) {
      DWORD e = GetLastError();
      Q9LOG_ERRORF(F, "Failed to open service object (OpenService error: %1)", U(e));
      if (e == ERROR_SERVICE_DOES_NOT_EXIST) {
        // Deleted, but its key is left: made again from its image path.
        CString image = SGetRegistryAsString(HKEY_LOCAL_MACHINE, kFltDriverKey, "ImagePath", "");
        if (!image.IsEmpty()) {
          const char* path = image.GetString();
          if (std::strncmp(path, "\\??\\", 4) == 0) path += 4;
          service = CreateServiceA(manager, kFltDriverService, nullptr, SERVICE_START, SERVICE_KERNEL_DRIVER,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
          if (!service)
            Q9LOG_ERRORF(F, "Failed to create service object (CreateService error: %1)", U(GetLastError()));
        }
      }
    }
    if (service) {
      if (StartServiceA(service, 0, nullptr)) {
        ERRORLOGLEVEL48("StartDriver: driver started");
      } else if (DWORD e = GetLastError(); e != ERROR_SERVICE_ALREADY_RUNNING) {
        ERRORLOGLEVEL48("StartDriver: failure loading driver (0x%x)", static_cast<unsigned>(e));
      }
      CloseServiceHandle(service);
    }
  }
  context->device = CreateFileA(kFltDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (context->device == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    Q9LOG_ERRORF(F, "Failed to open device(CreateFile error: %1)", U(e));
    if (manager) CloseServiceHandle(manager);
    return e;
  }
  if (manager && !g_dnsClientRestarted.exchange(true)) RestartDnsClient(manager);
  if (manager) CloseServiceHandle(manager);
  return ERROR_SUCCESS;
}

namespace q9fltsrv {

void SetStartDriverClock(std::function<void(DWORD)> sleep, std::function<ULONGLONG()> ticks) {
  std::lock_guard<std::mutex> lock(g_clockLock);
  g_sleep = std::move(sleep);
  g_ticks = std::move(ticks);
}

void ResetDnsClientRestart() { g_dnsClientRestarted = false; }

}  // namespace q9fltsrv
