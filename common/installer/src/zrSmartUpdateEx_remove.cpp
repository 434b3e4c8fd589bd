// Removing a control by identifier: the control library's unregistration takes
// the dialer's control off with it, and a product named by its uninstall entry
// runs its own uninstaller.
#include <string>
#include <vector>

#include "RemoveControl.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_registry.h"
#include "process/process.h"
#include "zrSmartUpdateEx.h"

namespace {

// Removes a control in two stages: the uninstall command of an identifier that starts with '#',
// then the registrations under the user's and the machine's registry roots. The overload that
// takes only an identifier looks up the installed path and hands over to the other one. The
// outcome of the uninstall command is logged but does not affect the result or stop the second
// stage.
constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr std::size_t kMaxKeyPath = 255;
constexpr DWORD kMaxCommandBytes = 3999;

}  // namespace

// Trims trailing blanks and line ends, then makes sure the command ends in ",3" or " 3".
// "setup.exe -u " becomes "setup.exe -u,3", while "setup.exe,3" stays as it is.
CString UninstallCommandLine(const CString& a_csCommand) {
  std::string command = a_csCommand.GetString();
  while (!command.empty() && (command.back() == ' ' || command.back() == '\t' || command.back() == '\r' ||
                              command.back() == '\n'))
    command.pop_back();
  std::string tail = command.size() >= 2 ? command.substr(command.size() - 2) : command;
  if (tail != ",3" && tail != " 3") command += ",3";
  return CString(command.c_str());
}

// Returns 0 in every case, so a missing entry, an unusable value or a failed start shows at most
// in the log.
int RunUninstallString(const char* a_pszControlId) {
  static const char* kWhere = "RunUninstallString";
  if (!a_pszControlId || a_pszControlId[0] != '#') return 0;
  std::string path = std::string(kUninstallKey) + (a_pszControlId + 1);
  if (path.size() > kMaxKeyPath) path.resize(kMaxKeyPath);
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  // The extra byte leaves room for a terminator after a value of the full 3999 bytes.
  char buffer[kMaxCommandBytes + 1] = {};
  DWORD type = 0, bytes = kMaxCommandBytes;
  LSTATUS rc = RegQueryValueExA(key, "UninstallString", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  RegCloseKey(key);
  // A longer value makes the query fail, so a cut-off command is never run.
  if (rc != ERROR_SUCCESS || type != REG_SZ) return 0;
  // Registry strings need not be stored with a terminating null.
  buffer[bytes < kMaxCommandBytes ? bytes : kMaxCommandBytes] = 0;
  CString command = UninstallCommandLine(CString(buffer));
  // The command is split into its program and arguments; no shell reads it.
  std::vector<std::string> args = SplitCommandLine(command.GetString());
  q9proc::Process process;
  if (args.empty() || process.Start(args) != 0) {
    Q9LOG_WARN(kWhere, "Failed to run the uninstall command", command);
    return 0;
  }
  // The registrations are removed only after the started process has ended.
  process.Wait();
  return 0;
}

// The installed path is only tested for null; the identifier selects what is removed.
int USmartUpdateEx::RemoveControl(const char* a_pszInstalledPath, const char* a_pszControlId) {
  static const char* kWhere = "USmartUpdateEx::RemoveControl";
  int result = 0;
  try {
    if (!a_pszInstalledPath && !a_pszControlId)
      throw UException(static_cast<int>(ERROR_INVALID_PARAMETER), "%s Invalid parameters \n", kWhere);
    RunUninstallString(a_pszControlId);
    CString id(a_pszControlId ? a_pszControlId : "");
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      CControlRemover remover;
      RemoverPathList locked;
      // A locked unit keeps its classes too under this root, the other root is still handled, and
      // the result stays 0.
      if (remover.IsDistributionUnitLocked(root, id, locked)) continue;
      remover.RemoveDistributionUnit(root, id);
      // The classes that share the control's type library go with it.
      if (!id.IsEmpty()) remover.RemoveCLSID(root, id);
    }
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    result = e.m_iCode;
    Q9LOG_CAUGHT(kWhere, "USmartUpdateEx::RemoveControl - EXCEPTION");
  } catch (...) {
    result = -1;
    Q9LOG_CAUGHT(kWhere, "USmartUpdateEx::RemoveControl - EXCEPTION");
  }
  return result;
}

int USmartUpdateEx::RemoveControl(const char* a_pszControlId) {
  static const char* kWhere = "USmartUpdateEx::RemoveControl";
  int result = 0;
  try {
    CString id(a_pszControlId ? a_pszControlId : "");
    CString path;
    ReadInstalledPath(path, id, CString());
    // An identifier with '#' goes on without an installed path, since it names an uninstall entry.
    // Other identifiers without a path only give a warning and 0.
    if (!path.IsEmpty() || (a_pszControlId && a_pszControlId[0] == '#')) {
      result = RemoveControl(path.GetString(), a_pszControlId);
      if (result != 0) Q9LOG_ERRORF(kWhere, "remove clsid failed (%1, %2)", id, static_cast<DWORD>(result));
    } else {
      Q9LOG_WARN(kWhere, "control is not installed", id);
    }
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    result = e.m_iCode;
    Q9LOG_CAUGHT(kWhere, "RemoveControl() - EXCEPTION");
  } catch (...) {
    result = -1;
    Q9LOG_CAUGHT(kWhere, "RemoveControl() - EXCEPTION");
  }
  return result;
}
