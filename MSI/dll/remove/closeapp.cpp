// CloseApp and TerminateApp: the running instances of one of the suite's
// programs are asked to close (the client by its exit request on each window
// it publishes, any other program by SIGTERM), waited for, and terminated
// when asked; TerminateApp kills them at once.
//
// A program entry is a full path, or a bare name taken in the folder of this
// library (the suite's program folder). A process is an instance when it runs
// that very file (/proc/PID/exe, also after the file was replaced or
// removed, " (deleted)"); a process whose file cannot be read is not one. A
// user's run sees the user's own processes only, root's everyone's. Every
// process is held by its descriptor from the search on, so no signal or wait
// reaches another process that was given the same id.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "m_log.h"
#include "m_paths.h"
#include "msg/remote.h"
#include "msi_action.h"
#include "process/processes.h"

namespace {

constexpr UINT kClientExitRequest = WM_USER + 52;  // 1076: the client's main window leaves by its exit road
constexpr UINT kCloseMessage = 0x0010;              // WM_CLOSE: here SIGTERM
constexpr DWORD kCloseWaitMs = 12000;
constexpr DWORD kTerminateWaitMs = 5000;

struct RunningProcess {
  pid_t pid;
  q9proc::ProcessHandle handle;
};
using ProcessList = std::vector<RunningProcess>;

[[noreturn]] void Raise(const char* text) {
  UException e;
  e = text;
  throw e;
}

// The suite's program folder: the folder of this library.
std::string ProgramFolder() {
  CString folder, name;
  SplitPath(SGetModuleFileName(reinterpret_cast<const void*>(&ProgramFolder)), folder, name);
  return folder.GetString();
}

// The file a program entry names, as /proc names a running program's file:
// its folders (and the file, when it is a link) resolved.
std::string ProgramPath(const CString& entry) {
  std::string path = entry.GetString();
  if (path.find('/') == std::string::npos) path = ProgramFolder() + path;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) return resolved;
  std::size_t slash = path.find_last_of('/');
  std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  if (::realpath(folder.c_str(), resolved)) return std::string(resolved) + (slash == 0 ? "" : "/") + path.substr(slash + 1);
  return path;
}

bool IsClientProgram(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  return ::strcasecmp(name.c_str(), "q9qnclientW") == 0 || ::strcasecmp(name.c_str(), "q9qnclientW.exe") == 0;
}

bool FindPIDsFromExecutable(const std::string& path, ProcessList& list) {
  try {
    std::vector<pid_t> ids;
    if (!q9proc::ListProcessIds(ids)) Raise("FindPIDsFromExecutable() - Error calling EnumProcesses");
    // The listing's room doubles from 1024 bytes until the ids fit with room to spare.
    const unsigned long bytes = static_cast<unsigned long>(ids.size() * sizeof(DWORD));
    for (unsigned long room = 2048;; room *= 2) {
      unsigned long returned = bytes < room ? bytes : room;
      Q9LOG_DETAILF("FindPIDsFromExecutable()", "%1, %2", "EnumProcesses() - cbReturnedSize", returned);
      if (returned < room) break;
    }
    const uid_t self = ::geteuid();
    for (pid_t pid : ids) {
      q9proc::ProcessHandle handle;
      if (!handle.Open(pid)) continue;
      uid_t owner = 0;
      std::string running;
      if (self != 0 && (!q9proc::ProcessUser(pid, owner) || owner != self)) continue;
      // A process whose file cannot be read is not an instance; the search goes on.
      if (!q9proc::ExecutablePath(pid, running)) continue;
      if (running != path && running != path + " (deleted)") continue;
      // What was read belongs to the process the handle holds only while it still runs.
      if (!handle.Signal(0) && errno == ESRCH) continue;
      list.push_back(RunningProcess{pid, std::move(handle)});
    }
    return true;
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("FindPIDsFromExecutable", "FindPIDsFromExecutable() - EXCEPTION");
  }
  return false;
}

bool WaitForProcessIds(const ProcessList& list, DWORD milliseconds) {
  try {
    std::vector<const q9proc::ProcessHandle*> handles;
    for (const RunningProcess& p : list) handles.push_back(&p.handle);
    switch (q9proc::WaitForAll(handles, std::chrono::milliseconds(milliseconds))) {
      case q9proc::WaitAllResult::Ended:
        return true;
      case q9proc::WaitAllResult::TimedOut:
        Q9LOG_ERROR("WaitForProcessIds", "Timed out waiting for processes to complete");
        return false;
      case q9proc::WaitAllResult::Failed:
        Q9LOG_ERROR("WaitForProcessIds", "Failed to wait for process to complete");
        return false;
    }
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("WaitForProcessIds", "WaitForProcessIds() - EXCEPTION");
  }
  return false;
}

void SendProcessCloseMessage(const RunningProcess& process, UINT message) {
  Q9LOG_DETAILF("SendProcessCloseMessage", "%1, %2, %3", "Attempting to send close message to process id", message,
                static_cast<int>(process.pid));
  if (message == 0) message = kCloseMessage;
  DWORD error = 0;
  if (message == kClientExitRequest) {
    // Every window the process publishes gets the request; its other sockets refuse it.
    for (const std::string& socket : q9proc::ListeningSocketPaths(process.pid))
      if (!q9msg::PostMessageToListener(socket.c_str(), process.pid, message, 0, 0) &&
          GetLastError() != ERROR_INVALID_WINDOW_HANDLE)
        error = GetLastError();
  } else if (!process.handle.Signal(SIGTERM) && errno != ESRCH) {
    error = Win32FromErrno(errno);
  }
  if (error != 0) Q9LOG_ERRORF("SendProcessCloseMessage", "%1, %2", "EnumWindows fails with error", error);
}

void SendApplicationCloseMessage(const std::string& path) {
  Q9LOG_DETAILF("SendApplicationCloseMessage", "%1, %2", "Application", path);
  const UINT message = IsClientProgram(path) ? kClientExitRequest : kCloseMessage;
  Q9LOG_DETAILF("SendApplicationCloseMessage", "%1, %2", "Checking App", path);
  ProcessList list;
  if (!FindPIDsFromExecutable(path, list) || list.empty()) return;
  Q9LOG_DETAILF("SendApplicationCloseMessage", "%1, %2, %3", "App found running..number of processes matched", path,
                static_cast<unsigned>(list.size()));
  for (const RunningProcess& p : list) {
    Q9LOG_ERRORF("SendProcessCloseMessage", "%1, %2", "Sending Close Message", static_cast<int>(p.pid));
    SendProcessCloseMessage(p, message);
  }
  WaitForProcessIds(list, kCloseWaitMs);
}

bool TerminateProcesses(const std::string& path) {
  Q9LOG_DETAILF("TerminateProcesses", "%1, %2", "Application", path);
  Q9LOG_DETAILF("TerminateProcesses", "%1, %2", "Checking App", path);
  ProcessList list;
  if (!FindPIDsFromExecutable(path, list) || list.empty()) return true;
  Q9LOG_DETAILF("TerminateProcesses", "%1, %2, %3", "App found running..number of processes matched", path,
                static_cast<unsigned>(list.size()));
  for (const RunningProcess& p : list) {
    Q9LOG_DETAILF("TerminateProcesses", "%1, %2", "Terminating process", static_cast<int>(p.pid));
    if (!p.handle.Signal(SIGKILL) && errno != ESRCH)
      Q9LOG_ERRORF("TerminateProcesses", "%1, %2", "TerminateProcess Failed", Win32FromErrno(errno));
  }
  WaitForProcessIds(list, kTerminateWaitMs);
  return true;
}

bool ReadData(MSIHANDLE session, const char* where, CString& data) {
  switch (q9setup::ReadCustomActionData(session, data)) {
    case q9setup::DataResult::Read:
      Q9LOG_DETAILF(where, "%1, %2", "CustomActionData", data);
      return true;
    case q9setup::DataResult::SizeFailed:
      Q9LOG_ERROR(where, "MsiGetProperty failed");
      return false;
    case q9setup::DataResult::NoMemory:
      Q9LOG_ERROR(where, "Out of memory");
      return false;
    case q9setup::DataResult::ReadFailed:
      Q9LOG_ERROR(where, "MsiGetProperty II failed");
      return false;
  }
  return false;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) UINT CloseApp(MSIHANDLE hInstall) {
  q9setup::ActionLog log("SETUP:CloseApp:");
  try {
    CString data;
    if (!ReadData(hInstall, "CloseApp", data)) return ERROR_INSTALL_FAILURE;
    std::vector<CString> fields = q9setup::SplitFields(data, '|');
    if (!fields.empty()) {
      const std::string path = ProgramPath(fields[0]);
      const int flags = fields.size() > 1 ? std::atoi(fields[1].GetString()) : 0;
      SendApplicationCloseMessage(path);
      if (flags & 1) {
        ProcessList left;
        if (FindPIDsFromExecutable(path, left) && !left.empty()) TerminateProcesses(path);
      }
    }
  }
  Q9_ACTION_BOUNDARY("CloseApp")
  return ERROR_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) UINT TerminateApp(MSIHANDLE hInstall) {
  q9setup::ActionLog log("SETUP:TerminateApp:");
  try {
    CString data;
    if (!ReadData(hInstall, "TerminateApp", data)) return ERROR_INSTALL_FAILURE;
    if (!data.IsEmpty()) TerminateProcesses(ProgramPath(data));
  }
  Q9_ACTION_BOUNDARY("TerminateApp")
  return ERROR_SUCCESS;
}
