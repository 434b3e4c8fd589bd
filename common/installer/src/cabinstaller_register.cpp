// Registration of a control's module (its own entry points or the per-user
// registration program) and the distribution-unit records of the downloaded
// code store: the unit, module usage and shared-module counts.
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cabinstaller.h"
#include "inst_helpers.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_sync.h"
#include "process/process.h"
#include "setupapi/setupapi.h"
#include "zrSmartUpdateEx.h"

namespace {

// These codes go back as positive ints, while a failed HRESULT from a module's entry point is
// negative. A test for a negative result alone therefore does not notice a module that failed to
// load.
constexpr DWORD ERROR_MOD_NOT_FOUND_ = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND_ = 127;
constexpr DWORD ERROR_BAD_ARGUMENTS_ = 160;
constexpr DWORD ERROR_BAD_EXE_FORMAT_ = 193;
// Once these 35 seconds have passed, RegisterActiveXUser stops waiting and reports
// ERROR_CANCELLED.
constexpr int kUserRegisterWaitMs = 35000;
constexpr const char* kUserRegisterProgram = "zregsvr.exe";
// Ends in a backslash because the class identifier is appended directly as the name of the subkey.
// kModuleUsage is built the same way for a file path.
constexpr const char* kDistributionUnits = "SOFTWARE\\Microsoft\\Code Store Database\\Distribution Units\\";
constexpr const char* kModuleUsage = "Software\\Microsoft\\Windows\\CurrentVersion\\ModuleUsage\\";
// No trailing backslash here: the paths are value names inside this one key, not subkeys.
constexpr const char* kSharedDlls = "Software\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";

// A key opened or created for reading and writing, closed with the object.
class Key {
 public:
  Key() = default;
  ~Key() { Close(); }
  // A copy would hold the same handle, and the two destructors would close it twice.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  LSTATUS Create(HKEY root, const char* path, DWORD* disposition = nullptr) {
    // Drops the handle from an earlier call, which would otherwise leak when the object is reused,
    // as usageKey is when Open fails and Create follows.
    Close();
    return RegCreateKeyExA(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &m_h,
                           disposition);
  }
  LSTATUS Open(HKEY root, const char* path) {
    Close();
    return RegOpenKeyExA(root, path, 0, KEY_READ | KEY_WRITE, &m_h);
  }
  void Close() {
    if (m_h) RegCloseKey(m_h);
    m_h = nullptr;
  }
  HKEY get() const { return m_h; }
  explicit operator bool() const { return m_h != nullptr; }

 private:
  HKEY m_h = nullptr;
};

// A null name writes the key's default value, and null text is stored as an empty string.
LSTATUS SetString(HKEY key, const char* name, const char* text) {
  CString value = text ? text : "";
  // The size counts the terminating zero, as REG_SZ data requires: "MSICD" is written as 6 bytes
  // and an empty text as 1.
  return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.GetString()),
                        static_cast<DWORD>(value.GetLength() + 1));
}

}  // namespace

// Null paths are treated as empty text. With the folder "/a/" and the name "x.ocx", the prefix for
// the temporary file is "/a/.x.ocx.", so it lies beside the target.
DWORD ReplaceFileCopy(const char* a_pszSource, const char* a_pszTarget) {
  CString source = q9inst::NativePath(a_pszSource ? a_pszSource : "");
  CString target = q9inst::NativePath(a_pszTarget ? a_pszTarget : "");
  CString folder, name;
  SplitPath(target, folder, name);
  // A hidden temporary name, so a half-made copy is never taken for a module.
  return q9setup::CopyFileReplacing(source.GetString(), target.GetString(),
                                    std::string(folder.GetString()) + "." + name.GetString() + ".", ERROR_ACCESS_DENIED);
}

// Loads the module, looks up a parameterless entry point by name and returns what it returns.
// Failures before the call are told apart: 126 for a missing file, 193 for a file that is there
// but does not load, 127 for a missing entry point.
int UCABInstaller::CallDllEntryPoint(const char* a_pszModule, const char* a_pszEntryPoint) {
  const char* kWhere = "UCABInstaller::CallDllEntryPoint";
  // Stays 1 when an exception ends the work before another code is set, so the caller does not see
  // success.
  int result = 1;
  void* module = nullptr;
  try {
    // A module's own dependencies are found through its run path, not the
    // current folder, so the process-wide folder is left alone here. It stays
    // mapped after its entry point ran: a module may leave threads or exit
    // handlers behind that must not find its code gone.
    CString path = q9inst::NativePath(a_pszModule ? a_pszModule : "");
    ::dlerror();
    // RTLD_NOW makes unresolved functions fail here, at the load, instead of halfway through the
    // registration. RTLD_LOCAL keeps the module's symbols out of the lookups of modules loaded
    // later.
    module = ::dlopen(path.GetString(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!module) {
      const char* why = ::dlerror();
      struct stat st {};
      // dlopen gives no error number, so the file is looked up again to choose between a missing
      // module and one that cannot be loaded.
      result = static_cast<int>(::stat(path.GetString(), &st) == 0 ? ERROR_BAD_EXE_FORMAT_ : ERROR_MOD_NOT_FOUND_);
      Q9LOG_ERROR(kWhere, "failed to load", path, result, why ? why : "");
      return result;
    }
    using EntryPoint = HRESULT (*)();
    auto entry = reinterpret_cast<EntryPoint>(::dlsym(module, a_pszEntryPoint ? a_pszEntryPoint : ""));
    if (!entry) {
      result = static_cast<int>(ERROR_PROC_NOT_FOUND_);
      Q9LOG_ERROR(kWhere, "GetProcAddress failed", result);
    } else {
      result = entry();
      if (result < 0) Q9LOG_ERROR(kWhere, "DLLRegisterServer failed", result);
    }
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "CallDllEntryPoint - EXCEPTION");
  }
  if (module) ::dlclose(module);
  return result;
}

int UCABInstaller::RegisterActiveX(const char* a_pszModule) {
  int rc = CallDllEntryPoint(a_pszModule, "DllRegisterServer");
  if (rc < 0) Q9LOG_ERROR("UCABInstaller::RegisterActiveX", "failed", rc);
  return rc;
}

// Opens the file instead of asking for its attributes, so one that cannot be read counts as
// missing. The type check is needed because a folder can also be opened for reading. A miss is
// logged as an error, even when the caller has another place to try.
bool UCABInstaller::FileExists(const char* a_pszPath) {
  int fd = a_pszPath ? ::open(q9inst::NativePath(a_pszPath).GetString(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd >= 0) {
    struct stat st {};
    bool file = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (file) return true;
  }
  Q9LOG_ERROR("UCABInstaller::FileExists", "cannot find file", a_pszPath ? a_pszPath : "");
  return false;
}

// Looks for the program beside this module first, then beside the installed control whose path
// ReadInstalledPath delivers. An empty result means that neither place has it or that an exception
// ended the search.
CString UCABInstaller::SGetUserRegister() {
  const char* kWhere = "UCABInstaller::SGetUserRegister";
  try {
    CString folder = SGetModuleFolder();
    if (folder.IsEmpty()) {
      Q9LOG_ERROR(kWhere, "cannot get current path");
    } else {
      CString path = SAddBackslash(folder) + kUserRegisterProgram;
      if (FileExists(path)) return path;
    }
    CString control;
    USmartUpdateEx::ReadInstalledPath(control, Q9_INSTALLER_CONTROL_CLSID, CString());
    if (!control.IsEmpty()) {
      CString dir, name;
      SplitPath(control, dir, name);
      CString path = SAddBackslash(dir) + kUserRegisterProgram;
      if (FileExists(path)) return path;
    }
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "UCABInstaller::SGetUserRegister() - EXCEPTION");
  }
  return CString();
}

// Registers a module for the current user, either through its own DllRegisterServerUser or by
// running the registration program. The first way returns the entry point's result unchanged and
// does not use a_bRedirect. The second returns 0, ERROR_INSTALL_FAILURE or ERROR_CANCELLED.
int UCABInstaller::RegisterActiveXUser(const char* a_pszModule, bool a_bRedirect, bool a_bUserEntryPoints) {
  const char* kWhere = "UCABInstaller::RegisterActiveXUser";
  if (!a_pszModule || !*a_pszModule) {
    Q9LOG_ERROR(kWhere, "incorect argument (fullpath)");
    return static_cast<int>(ERROR_BAD_ARGUMENTS_);
  }
  if (a_bUserEntryPoints) return CallDllEntryPoint(a_pszModule, "DllRegisterServerUser");

  CString program = SGetUserRegister();
  if (program.IsEmpty()) {
    Q9LOG_ERROR(kWhere, "cannot find per-user register applicaiton");
    return static_cast<int>(ERROR_INSTALL_FAILURE);
  }
  // This quoted text is for the log. The process is started from the separate args list below, so
  // a change to the switches has to be made in both.
  CString command = "\"" + program + "\" /s ";
  if (a_bRedirect) command += "/r ";
  command += CString("\"") + a_pszModule + "\"";

  // The module path travels as one argument of its own, never through a shell.
  std::vector<std::string> args{program.GetString(), "/s"};
  if (a_bRedirect) args.emplace_back("/r");
  args.emplace_back(a_pszModule);
  q9proc::Process registration;
  // Start returns an errno value, zero on success. It is translated for the log, while the caller
  // gets the general installation failure.
  if (int rc = registration.Start(args)) {
    Q9LOG_ERROR(kWhere, "CreateProcess failed\n", command);
    Q9LOG_ERROR(kWhere, "CreateProcess error\n", static_cast<int>(Win32FromErrno(rc)));
    return static_cast<int>(ERROR_INSTALL_FAILURE);
  }
  q9proc::WaitResult waited = registration.Wait(std::chrono::milliseconds(kUserRegisterWaitMs));
  // The outcome is still open at this point: the program may finish the registration after the
  // caller has been told it was cancelled.
  if (waited == q9proc::WaitResult::TimedOut) {
    // Left running, and reaped when it ends.
    Q9LOG_ERROR(kWhere, "installation aborted");
    return static_cast<int>(ERROR_CANCELLED);
  }
  // An end other than a normal exit has no exit code to read. The -1 stands in for it, so the
  // nonzero test below treats it as a failure.
  int exitCode = waited == q9proc::WaitResult::Exited ? registration.ExitCode() : -1;
  if (exitCode != 0) {
    Q9LOG_ERROR(kWhere, "per-user registration failed", exitCode);
    return static_cast<int>(ERROR_INSTALL_FAILURE);
  }
  return 0;
}

int UCABInstaller::RegisterDistributionUnit(int a_nScope, InfPairList* a_pPairs, const char* a_pszInfPath,
                                            const char* a_pszDestDir, const char* a_pszClsid, const char* a_pszCodebase,
                                            const char* a_pszVersion) {
  const char* kWhere = "UCABInstaller::RegisterDistributionUnit";
  try {
    CString clsid = a_pszClsid ? a_pszClsid : "";
    CString version = a_pszVersion ? a_pszVersion : "";
    CString destDir = a_pszDestDir ? a_pszDestDir : "";
    CString infPath = a_pszInfPath ? a_pszInfPath : "";
    if (clsid.IsEmpty()) Q9LOG_ERROR(kWhere, "incorect argument (clsid)");
    if (version.IsEmpty()) Q9LOG_ERROR(kWhere, "incorect argument (fileversion)");
    if (destDir.IsEmpty()) Q9LOG_ERROR(kWhere, "incorect argument (destdir)");
    if (infPath.IsEmpty()) Q9LOG_ERROR(kWhere, "incorect argument (InfFile)");

    // Scope 2 writes to the current user's hive, and other values go to the local machine. The
    // unit, module usage and shared counts below use the same root, so they stay together.
    HKEY root = a_nScope == 2 ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;

    CString infCopy = SAddBackslash(destDir) + SGetFileName(infPath);
    ReplaceFileCopy(infPath, infCopy);  // its result does not matter: the unit names the copy either way

    CString unit = kDistributionUnits + clsid;
    // The file lists of an earlier installation are removed before they are rebuilt. Otherwise
    // files that the new package no longer contains would stay listed as part of the unit.
    RegDeleteTreeA(root, unit + "\\Contains\\Files");
    RegDeleteTreeA(root, unit + "\\Contains\\FilesFlags");
    Q9LOG_DETAIL(kWhere, "to Downloaded Program Files", unit);

    Key unitKey;
    if (unitKey.Create(root, unit) != ERROR_SUCCESS) {
      Q9LOG_ERROR(kWhere, "Cannot create registry", unit);
      return 0;
    }
    SetString(unitKey.get(), "INSTALLER", "MSICD");
    DWORD zero = 0;
    RegSetValueExA(unitKey.get(), "SystemComponent", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero);

    Key contains, files;
    // The order matters, since Files is created inside Contains. A null pair list is allowed: the
    // Files key then exists but gets no entries from this call.
    if (contains.Create(unitKey.get(), "Contains") == ERROR_SUCCESS &&
        files.Create(contains.get(), "Files") == ERROR_SUCCESS && a_pPairs) {
      for (const auto& [key, value] : *a_pPairs) {
        if (value.IsEmpty()) {
          Q9LOG_DETAIL(kWhere, "file was NOT added to dependencies", key);
          continue;
        }
        CString path = ResolveInstalledFilePath(destDir, value);
        if (path.IsEmpty()) continue;
        Q9LOG_DETAIL(kWhere, "file was added to dependencies", key);
        SetString(files.get(), path, "");

        // Used as it stands when the usage key can neither be opened nor created.
        DWORD count = 1;
        CString usage = path;
        // A backslash separates registry keys, so "C:\Dir\a.ocx" would become a chain of nested
        // keys. As "C:/Dir/a.ocx" the whole path is one key name.
        usage.Replace('\\', '/');
        usage = kModuleUsage + usage;
        Key usageKey;
        // Open is tried first so that .Owner is written just when the key is new. A later unit
        // that shares the file leaves the first owner in place.
        if (usageKey.Open(root, usage) != ERROR_SUCCESS) {
          LSTATUS rc = usageKey.Create(root, usage);
          if (rc == ERROR_SUCCESS) SetString(usageKey.get(), ".Owner", clsid);
          else Q9LOG_ERROR(kWhere, "Failed to create ModuleUsage Key", usage, SGetErrorText(static_cast<DWORD>(rc)));
        }
        if (usageKey) {
          // The value is named after the unit, so installing the same unit again overwrites it and
          // does not raise the count.
          SetString(usageKey.get(), clsid, "");
          DWORD values = 0;
          if (RegQueryInfoKeyA(usageKey.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr,
                               nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
            // One value is .Owner and does not count as a user: .Owner plus two class identifiers
            // makes 3 values and a count of 2.
            count = values ? values - 1 : 0;
          }
          // Keeps the count at one or more for a file that was just recorded. A key with a single
          // value would otherwise give 1 - 1 = 0.
          if (count < 1) count = 1;
          usageKey.Close();
        }
        Key shared;
        LSTATUS rc = shared.Create(root, kSharedDlls);
        if (rc != ERROR_SUCCESS) {
          Q9LOG_ERROR(kWhere, "Falied to create SharedDlls key", kSharedDlls, SGetErrorText(static_cast<DWORD>(rc)));
        } else {
          RegSetValueExA(shared.get(), path, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), sizeof count);
        }
      }
    }
    files.Close();
    contains.Close();

    Key download;
    if (download.Create(unitKey.get(), "DownloadInformation") == ERROR_SUCCESS) {
      SetString(download.get(), "CODEBASE", a_pszCodebase ? a_pszCodebase : "");
      SetString(download.get(), "INF", infCopy);
    }
    download.Close();
    Key installed;
    if (installed.Create(unitKey.get(), "InstalledVersion") == ERROR_SUCCESS) {
      // The null name addresses the key's default value. With an empty version, the value from an
      // earlier installation is left as it was.
      if (!version.IsEmpty()) SetString(installed.get(), nullptr, version);
      SetString(installed.get(), "LastModified", "");
    }
    return 0;
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "UCABInstaller::RegisterDistributionUnit() - EXCEPTION");
  }
  // Reached just after a caught exception, because the try block returns on its own paths.
  return 111;
}
