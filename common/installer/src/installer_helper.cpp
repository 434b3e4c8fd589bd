// The installer helper's two interfaces over runs of its program.
#include "installer_helper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "m_log.h"
#include "m_registry.h"
#include "process/process.h"
#include "zrSmartUpdateEx.h"

namespace {

constexpr const char* kDefaultElevationCommand = "/usr/bin/pkexec";
// A helper call only starts a process: it answers in moments.
constexpr int kCallWaitMs = 60000;
constexpr DWORD kErrorInvalidFunction = 1;

bool IsProgram(const CString& path) {
  struct stat st {};
  return !path.IsEmpty() && path[0] == '/' && ::stat(path.GetString(), &st) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & 0111);
}

// Runs the program with its arguments (no shell) and answers its exit status,
// -1 when it could not be started or did not end in time (it is then asked to
// end, and reaped when it does).
int RunProgram(const std::vector<std::string>& args, DWORD& error) {
  q9proc::RunResult run = q9proc::Run(args, std::chrono::milliseconds(kCallWaitMs), {}, nullptr, SIGTERM);
  switch (run.result) {
    case q9proc::WaitResult::Exited:
      return run.exitCode;
    case q9proc::WaitResult::Failed:
      error = Win32FromErrno(run.error);
      return -1;
    default:
      error = ERROR_TIMEOUT;
      return -1;
  }
}

HRESULT FromExit(int code, DWORD error) {
  if (code == 0) return S_OK;
  if (code < 0) return HRESULT_FROM_WIN32(error ? error : kErrorInvalidFunction);
  return E_FAIL;
}

class ElevatedHelper : public IInstallerHelperElevated {
 public:
  ElevatedHelper(CString program, CString elevator) : m_program(std::move(program)), m_elevator(std::move(elevator)) {}
  HRESULT StartOnAltPipe() override {
    std::vector<std::string> args;
    if (!m_elevator.IsEmpty()) args.emplace_back(m_elevator.GetString());
    args.emplace_back(m_program.GetString());
    args.emplace_back("StartOnAltPipe");
    DWORD error = 0;
    int code = RunProgram(args, error);
    // The elevation command's own answers: the user dismissed or refused its prompt.
    if (!m_elevator.IsEmpty() && (code == 126 || code == 127)) return HRESULT_CANCELLED;
    return FromExit(code, error);
  }

 private:
  CString m_program, m_elevator;
};

class UserHelper : public IInstallerHelperUser {
 public:
  explicit UserHelper(CString program) : m_program(std::move(program)) {}
  HRESULT StartAsUser(HWND a_hWnd, LONG a_nMode) override {
    DWORD error = 0;
    int code = RunProgram({m_program.GetString(), "StartAsUser", std::to_string(a_nMode),
                           std::to_string(static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(a_hWnd)))},
                          error);
    return FromExit(code, error);
  }

 private:
  CString m_program;
};

}  // namespace

HRESULT CreateElevatedInstallerHelper(HWND a_hWnd, std::unique_ptr<IInstallerHelperElevated>* a_ppHelper) {
  if (!a_ppHelper) return E_POINTER;
  a_ppHelper->reset();
  Q9LOG_DETAILF("CreateElevatedInstallerHelper", "Elevation:%1!new:%2", "Highest", kInstallerHelperClsid);
  // Only the machine's registration may name a program that runs with root rights.
  CString program;
  USmartUpdateEx::ReadInstalledPathEx(program, true, kInstallerHelperClsid, CString());
  if (!IsProgram(program)) return REGDB_E_CLASSNOTREG;
  CString elevator;
  if (::geteuid() != 0) {
    elevator = SGetRegistryAsString(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "ElevationCommand", kDefaultElevationCommand);
    if (!IsProgram(elevator)) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  (void)a_hWnd;  // the elevation command's prompt has no owner window here
  a_ppHelper->reset(new ElevatedHelper(program, elevator));
  return S_OK;
}

HRESULT CreateInstallerHelper(std::unique_ptr<IInstallerHelperUser>* a_ppHelper) {
  if (!a_ppHelper) return E_POINTER;
  a_ppHelper->reset();
  CString program;
  USmartUpdateEx::ReadInstalledPath(program, kInstallerHelperClsid, CString());
  if (!IsProgram(program)) return REGDB_E_CLASSNOTREG;
  a_ppHelper->reset(new UserHelper(program));
  return S_OK;
}
