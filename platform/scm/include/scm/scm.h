// The service control manager as the suite calls it: connect, open, create,
// start, control and query services, with the classic states, check points,
// wait hints and error numbers.
//
// Behind it stands a backend: systemd over D-Bus (the system bus) unless one
// was set (q9scm::SetBackend), as tests set a scripted table. Under systemd a
// service is a unit: the machine key "SOFTWARE\Halbrook\RemoteAccess\ServiceUnits"
// maps a service name to its unit ("Dnscache" to systemd-resolved.service and
// any other NAME to NAME.service when unset); a created service is a unit file
// written into "ServiceUnitFolder" (/etc/systemd/system when unset) that runs
// the service's program.
#pragma once

#include <memory>
#include <string>

#include "win/types.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;

// Access rights (accepted; the backend decides what may be done).
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

// Service types, start types, error control.
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
constexpr DWORD SERVICE_DEMAND_START = 0x3;
constexpr DWORD SERVICE_ERROR_NORMAL = 0x1;

// Controls.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;

// States.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;

constexpr int SC_STATUS_PROCESS_INFO = 0;

// Error numbers of the service control manager.
constexpr DWORD ERROR_INVALID_SERVICE_CONTROL = 1052;
constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};

// Null, or FALSE, with the last error set on failure.
SC_HANDLE OpenSCManagerA(const char* machine, const char* database, DWORD access);
SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* name, DWORD access);
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* name, const char* displayName, DWORD access, DWORD type,
                         DWORD startType, DWORD errorControl, const char* binaryPath, const char* loadOrderGroup,
                         DWORD* tagId, const char* dependencies, const char* account, const char* password);
BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv);
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
BOOL QueryServiceStatusEx(SC_HANDLE service, int level, BYTE* buffer, DWORD size, DWORD* needed);
BOOL CloseServiceHandle(SC_HANDLE handle);

namespace q9scm {

// What stands behind the functions above. Every call returns 0 or an error number.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual DWORD Connect() = 0;
  virtual DWORD Open(const std::string& name) = 0;  // ERROR_SERVICE_DOES_NOT_EXIST when unknown
  virtual DWORD Create(const std::string& name, DWORD type, DWORD startType, const std::string& binaryPath) = 0;
  virtual DWORD Start(const std::string& name) = 0;
  virtual DWORD Control(const std::string& name, DWORD control, SERVICE_STATUS_PROCESS* status) = 0;
  virtual DWORD Query(const std::string& name, SERVICE_STATUS_PROCESS* status) = 0;
};

// systemd's service manager over the system bus (DBUS_SYSTEM_BUS_ADDRESS, when set, names it).
std::shared_ptr<Backend> SystemdBackend();

// The backend of the functions above (null: systemd again).
void SetBackend(std::shared_ptr<Backend> backend);
std::shared_ptr<Backend> CurrentBackend();

}  // namespace q9scm
