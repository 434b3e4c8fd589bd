// The control remover: the removal road, the records and tests it decides
// by, and its registry clean-up.
#include "RemoveControl.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "cabinstaller.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_object.h"
#include "m_paths.h"
#include "m_registry.h"
#include "sysinfo.h"
#include "version/version.h"

namespace {

// Key paths below the base key, HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE. This one ends in "\"
// because a unit ID is appended to it directly; the others have no trailing "\", and JoinKey
// supplies it where a name follows.
constexpr const char* kUnitsKey = "SOFTWARE\\Microsoft\\Code Store Database\\Distribution Units\\";
constexpr const char* kModuleUsageKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\ModuleUsage";
constexpr const char* kSharedDllsKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\SharedDlls";
constexpr const char* kClassesKey = "Software\\Classes";
constexpr const char* kClsidKey = "Software\\Classes\\CLSID";
constexpr const char* kAppIdKey = "Software\\Classes\\AppID";
constexpr const char* kInterfaceKey = "Software\\Classes\\Interface";
constexpr const char* kTypeLibKey = "Software\\Classes\\TypeLib";

// The refusal code of the registry helpers: when a function here returns it, that call has deleted
// nothing.
constexpr LONG kErrorBadArguments = 160;
// Reported when dlopen() fails although the file itself exists, for instance because one of its
// dependencies is missing.
constexpr DWORD kErrorModNotFound = 126;

using UnregisterEntry = HRESULT (*)();

// The boundary of a member that answers a value of its own, not a status.
#define Q9_REMOVER_CATCH(where)    \
  catch (const UBreakException&) { \
  }                                \
  catch (...) {                    \
    Q9LOG_CAUGHT(where, where);    \
  }

// A name that must stay one key below its parent: a "\" inside it (or an
// empty name) would make the path reach another key, up to the parent itself.
bool IsSingleKeyName(const CString& a_csName) {
  if (a_csName.IsEmpty()) return false;
  for (int i = 0; i < a_csName.GetLength(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // refused as control characters.
    unsigned char c = static_cast<unsigned char>(a_csName[i]);
    if (c == '\\' || c < 0x20) return false;
  }
  return true;
}

// Joins without checking: a name that comes from a caller or from the registry has to pass
// IsSingleKeyName first.
CString JoinKey(const char* a_pszParent, const CString& a_csName) { return CString(a_pszParent) + "\\" + a_csName; }

// The record of a module is named by its path with "\" turned into "/"; a
// native path has none, so the record's name is the path itself.
CString ModuleUsageEntryName(const CString& a_csPath) {
  CString entry = a_csPath;
  // After this the name holds no "\", so a whole path fits into one key name below ModuleUsage.
  entry.Replace('\\', '/');
  return entry;
}
CString ModulePathFromEntry(const CString& a_csEntry) { return a_csEntry; }

// The path's components after links and ".." are resolved (for the part of
// the path that exists) and "." and ".." are folded (for the rest).
bool CanonicalComponents(const CString& a_csPath, std::vector<std::string>& a_rParts) {
  std::error_code ec;
  // The error_code overload reports failure without throwing. IsFileInDPF turns that failure into
  // "outside the folder", so a path that cannot be resolved is left alone.
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::path(a_csPath.str()), ec);
  if (ec) return false;
  a_rParts.clear();
  for (const auto& part : p.lexically_normal()) {
    std::string s = part.string();
    // A trailing "/" yields an empty last part; dropping it makes "/a/b/" and "/a/b" both give the
    // three parts "/", "a" and "b".
    if (s.empty() || s == ".") continue;
    a_rParts.push_back(s);
  }
  return true;
}

// Whether another process keeps the file: an open descriptor or a mapping
// (a loaded module) in a process we may look into, found by device and
// inode, or by the mapped path for file systems that show other numbers there.
// This process is not counted: a module it loaded once for registration may
// stay mapped for good (modules with unique symbols are never unloaded), and
// here a mapping keeps working after its file is removed.
bool IsFileHeldByOtherProcess(const struct stat& a_rFile, const std::string& a_sCanonical) {
  DIR* proc = ::opendir("/proc");
  // Without /proc no holder can be found this way; IsFileLocked still goes on to its lock and
  // folder tests.
  if (!proc) return false;
  const std::string self = std::to_string(::getpid());
  bool held = false;
  while (!held) {
    struct dirent* e = ::readdir(proc);
    if (!e) break;
    const char* name = e->d_name;
    // Process folders have numeric names; everything else in /proc is passed over, as is this
    // process.
    if (*name < '0' || *name > '9' || self == name) continue;
    std::string base = std::string("/proc/") + name;
    // The folder opens only for processes we have the rights to inspect. For the others the
    // descriptor scan is skipped and the loop goes on.
    if (DIR* fds = ::opendir((base + "/fd").c_str())) {
      while (!held) {
        struct dirent* f = ::readdir(fds);
        if (!f) break;
        if (f->d_name[0] == '.') continue;
        struct stat st {};
        // stat() follows the descriptor's link to the open file itself, so the match holds
        // whatever name the file was opened by.
        if (::stat((base + "/fd/" + f->d_name).c_str(), &st) == 0 && st.st_dev == a_rFile.st_dev &&
            st.st_ino == a_rFile.st_ino)
          held = true;
      }
      ::closedir(fds);
    }
    if (held) break;
    // If the maps file cannot be opened, getline() fails at once and the process counts as not
    // holding the file.
    std::ifstream maps(base + "/maps");
    std::string line;
    while (!held && std::getline(maps, line)) {
      // "start-end perms offset major:minor inode   path"
      char perms[8], devText[32];
      unsigned long long start, end, offset, inode;
      // Stays 0 when the scan stops before %n, which marks that there is no path to compare.
      int pathAt = 0;
      // For "7f10a000-7f10b000 r-xp 00000000 08:01 1234   /d/x.ocx" six fields are converted; %n
      // is not counted, and the blank before it moves pathAt to the "/". Inode 0 means memory with
      // no file behind it.
      if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %31s %llu %n", &start, &end, perms, &offset, devText, &inode,
                      &pathAt) < 6 ||
          inode == 0)
        continue;
      // The device is printed as two hex numbers, so "08:01" becomes major 8, minor 1 before
      // makedev() builds a value comparable with st_dev.
      unsigned major = 0, minor = 0;
      if (std::sscanf(devText, "%x:%x", &major, &minor) == 2 && makedev(major, minor) == a_rFile.st_dev &&
          inode == a_rFile.st_ino)
        held = true;
      else if (pathAt > 0 && static_cast<std::size_t>(pathAt) < line.size() &&
               line.compare(pathAt, std::string::npos, a_sCanonical) == 0)
        held = true;
    }
  }
  ::closedir(proc);
  return held;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry deletion helpers

LONG SDeleteKey(HKEY a_hBaseKey, const char* a_pszSubKey) {
  // An empty subkey name must not get through: a tree deletion without one would work on the base
  // key itself.
  if (!a_hBaseKey || !a_pszSubKey || !*a_pszSubKey) {
    Q9LOG_ERROR("SDeleteKey", "ERROR_BAD_ARGUMENTS");
    return kErrorBadArguments;
  }
  // Deletes the key with all its subkeys and values, and hands the registry's own code back to the
  // caller.
  return RegDeleteTreeA(a_hBaseKey, a_pszSubKey);
}

// Deletes each named key below the parent. The names are not checked here, so callers must pass
// single, non-empty key names. A null or empty parent means directly below the base key.
void SDeleteKeyList(HKEY a_hBaseKey, const char* a_pszParentKey, const RemoverPathList& a_lstNames) {
  if (!a_hBaseKey) {
    Q9LOG_ERROR("SDeleteKeyList", "parameter a_hBaseKey can not be NULL");
    return;
  }
  CString prefix = a_pszParentKey ? a_pszParentKey : "";
  if (!prefix.IsEmpty() && prefix[prefix.GetLength() - 1] != '\\' && prefix[prefix.GetLength() - 1] != '/')
    prefix += "\\";
  // The result of each deletion is dropped, so a key that is missing or refuses to go does not
  // stop the rest.
  for (const CString& name : a_lstNames) SDeleteKey(a_hBaseKey, prefix + name);
}

// Works in two passes, first collecting the matches and then deleting them. Deleting during the
// walk would shift the indexes that the enumeration counts by, and keys would be skipped. An empty
// known value gives no matches, so nothing is deleted.
void SDeleteSubkeysWithKnownValue(HKEY a_hBaseKey, const char* a_pszParentKey, const char* a_pszValueName,
                                  const char* a_pszKnownValue) {
  RemoverPathList matches;
  HKEY key = nullptr;
  if (RegOpenKeyExA(a_hBaseKey, a_pszParentKey, 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    CControlRemover::EnumRegistrySubkeysWithKnownValue(key, a_pszValueName, a_pszKnownValue, matches);
    RegCloseKey(key);
  }
  // Matches come from the key's own enumeration, so each is one key name.
  SDeleteKeyList(a_hBaseKey, a_pszParentKey, matches);
}

// ---------------------------------------------------------------------------
// The removal road

CControlRemover::~CControlRemover() { m_lstFilesToDelete.clear(); }

// Removes the control from the current user's registry. RemoveControl returns 0 for a unit found
// locked at the start, so the flag has to be looked at as well as the status.
bool CControlRemover::RemoveUserControl(const CString& a_csCLSID) {
  int status = RemoveControl(HKEY_CURRENT_USER, a_csCLSID);
  // A unit kept because a file was locked was not removed: no success.
  return status == 0 && !m_bUnitLocked;
}

// Tests for locks, removes the unit, then removes its class registrations. A lock found by the
// first test gives status 0 with m_bUnitLocked set; one found later, inside
// RemoveDistributionUnit, gives ERROR_SHARING_VIOLATION and sets the same flag.
int CControlRemover::RemoveControl(HKEY a_hBaseKey, const CString& a_csCLSID) {
  static const char* kWhere = "CControlRemover::RemoveControl";
  int status = 0;
  // Reset on each call, or a lock met while removing an earlier control would be reported for this
  // one.
  m_bUnitLocked = false;
  try {
    // The identifier names registry keys: refuse one that would reach others.
    if (!a_csCLSID.IsEmpty() && !IsSingleKeyName(a_csCLSID))
      Q9_THROW(static_cast<int>(ERROR_INVALID_PARAMETER), kWhere, "Invalid control CLSID");
    RemoverPathList locked;
    // An empty identifier makes this test answer false, so it goes on to RemoveDistributionUnit,
    // which refuses it with an error.
    if (IsDistributionUnitLocked(a_hBaseKey, a_csCLSID, locked)) {
      m_bUnitLocked = true;
      return 0;
    }
    status = RemoveDistributionUnit(a_hBaseKey, a_csCLSID);
    // The class registrations go only with the unit: a unit kept because a
    // file became locked keeps a working control.
    if (status == 0)
      RemoveCLSID(a_hBaseKey, a_csCLSID);
    else if (status == static_cast<int>(ERROR_SHARING_VIOLATION))
      m_bUnitLocked = true;
  }
  Q9_CATCH_BOUNDARY(kWhere, kWhere, status)
  return status;
}

// Removes one unit: usage records, unit key, module registrations and finally files. The order
// matters, because later steps test or read what earlier ones leave behind. After the lock test a
// failing step is logged and the rest still runs, so status 0 does not mean that everything went.
int CControlRemover::RemoveDistributionUnit(HKEY a_hBaseKey, const CString& a_csCLSID) {
  static const char* kWhere = "CControlRemover::RemoveDistributionUnit";
  int status = 0;
  try {
    Q9LOG_DETAILF(kWhere, "Removing distribution unit (base key: %1, CLSID: %2)", GetBaseKeyName(a_hBaseKey),
                  a_csCLSID);
    if (!a_hBaseKey) Q9_THROW(-1, kWhere, "Invalid base registry key");
    if (a_csCLSID.IsEmpty()) Q9_THROW(-1, kWhere, "Empty distribution unit ID");
    if (!IsSingleKeyName(a_csCLSID)) Q9_THROW(-1, kWhere, "Invalid distribution unit ID");
    // The helpers below take no key or unit of their own; they read these two members, which must
    // be set before any of them is called.
    m_hBaseKey = a_hBaseKey;
    m_csUnitID = a_csCLSID;
    // Paths left from an earlier unit would otherwise be deleted along with this one.
    m_lstFilesToDelete.clear();

    RemoverPathList files;
    // Without a file list the ModuleUsage records are the only source of paths: UpdateModuleUsage
    // puts the modules this unit was the last to use into m_lstFilesToDelete, and those are
    // deleted.
    if (GetDistributionUnitFiles(files) != 0) {
      Q9LOG_WARNF(kWhere, "Failed to get distribution unit files (CLSID: %1)", a_csCLSID);
      Q9LOG_DETAILF(kWhere, "Trying to cleanup ModuleUsage key and files from disk (CLSID: %1)", a_csCLSID);
      if (UpdateModuleUsage() != 0) Q9LOG_WARN(kWhere, "Failed to update ModuleUsage information");
      if (!DeleteFiles(m_lstFilesToDelete)) Q9LOG_WARNF(kWhere, "Failed to delete some files (CLSID: %1)", a_csCLSID);
      // Leaves before the unit key and the module registrations are touched.
      throw UBreakException();
    }

    RemoverPathList locked;
    // Repeats the test made by RemoveControl, now as the last step before the first change, so
    // that a file taken in the meantime still leaves the unit whole.
    if (IsDistributionUnitLocked(files, locked))
      Q9_THROW(static_cast<int>(ERROR_SHARING_VIOLATION), kWhere,
               FormatArgs("Distribution unit is locked by other process (CLSID: %1)", a_csCLSID).str());

    // Must come before the modules are chosen and the files deleted: both ask IsModuleInUse, and
    // while this unit still stands as owner its own modules would count as in use and be kept.
    if (UpdateModuleUsage() != 0) Q9LOG_ERROR(kWhere, "Failed to update ModuleUsage information");

    // The INF path is stored below the unit key, so it has to be read before that key is deleted.
    CString infPath = GetInfPath();
    if (!infPath.IsEmpty())
      m_lstFilesToDelete.push_back(infPath);
    else
      Q9LOG_WARNF(kWhere, "No INF file found for distribution unit (CLSID: %1)", a_csCLSID);

    if (SDeleteKey(m_hBaseKey, GetDistibutionUnitKeyName(m_csUnitID)) != 0)
      Q9LOG_ERRORF(kWhere, "Failed to delete distribution units information (CLSID: %1)", a_csCLSID);

    RemoverPathList modules;
    // Runs while the files are still on disk, since it parses the INF and may read version data
    // from the modules; unregistering then has to load them.
    GetModulesToBeUnregistered(infPath, files, modules);
    if (UnregisterControl(modules) != 0)
      Q9LOG_ERRORF(kWhere, "Failed to properly unregister control (CLSID: %1)", a_csCLSID);

    // First the unit's own files, then the modules whose usage record was dropped and the INF. A
    // path in both lists is already gone the second time, which DeleteFiles logs and passes over.
    if (!DeleteFiles(files))
      Q9LOG_WARNF(kWhere, "Failed to delete some files in distribution unit (CLSID: %1)", a_csCLSID);
    if (!DeleteFiles(m_lstFilesToDelete)) Q9LOG_WARNF(kWhere, "Failed to delete some files (CLSID: %1)", a_csCLSID);
  }
  Q9_CATCH_BOUNDARY(kWhere, kWhere, status)
  return status;
}

// Deletes those files that lie in the Downloaded Program Files folder and have no owner left. A
// failed unlink is logged and skipped without changing the result; false means that an exception
// was caught.
bool CControlRemover::DeleteFiles(const RemoverPathList& a_lstFiles) {
  static const char* kWhere = "CControlRemover::DeleteFiles";
  bool ok = true;
  try {
    for (const CString& path : a_lstFiles) {
      if (!IsFileInDPF(path) || IsModuleInUse(path)) continue;
      if (::unlink(path.GetString()) != 0) {
        // errno is read straight after unlink(), before the logging can overwrite it.
        DWORD error = Win32FromErrno(errno);
        Q9LOG_WARNF(kWhere, "Failed to delete file \"%1\" (error: %2)", path, error);
        continue;
      }
      // The count goes only after its file is gone. Its own try block keeps a registry failure on
      // one file from stopping the files after it.
      try {
        // A count that is already gone (the module-usage update lowered it
        // away) is as good as deleted.
        HKEY shared = nullptr;
        bool present = false;
        if (RegOpenKeyExA(m_hBaseKey, kSharedDllsKey, 0, KEY_QUERY_VALUE, &shared) == ERROR_SUCCESS) {
          // Asks only whether the value exists; SharedDlls names its values by the full path of
          // the file.
          present = RegQueryValueExA(shared, path, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
          RegCloseKey(shared);
        }
        if (present) DelRegistryValueA(m_hBaseKey, kSharedDllsKey, path);
      } catch (const UBreakException&) {
      } catch (...) {
        ok = false;
        Q9LOG_CAUGHT(kWhere, kWhere);
      }
    }
  } catch (const UBreakException&) {
  } catch (...) {
    ok = false;
    Q9LOG_CAUGHT(kWhere, kWhere);
  }
  return ok;
}

int CControlRemover::UnregisterControl(const RemoverPathList& a_lstModules) {
  static const char* kWhere = "CControlRemover::UnregisterControl";
  int status = 0;
  try {
    // The status of each module is dropped, so one that fails to load does not keep the others
    // from being unregistered.
    for (const CString& module : a_lstModules) UnregisterModule(module);
  }
  Q9_CATCH_BOUNDARY(kWhere, kWhere, status)
  return status;
}

// Loads the module and calls its own unregister entry, which therefore runs inside this process. A
// missing entry or a failing result is logged but leaves the status at 0; a module that cannot be
// loaded is an error.
int CControlRemover::UnregisterModule(const CString& a_csModulePath) {
  static const char* kWhere = "CControlRemover::UnregisterModule";
  int status = 0;
  // Declared outside the try block so that the module can be closed after the catch, whichever way
  // the block was left.
  void* module = nullptr;
  try {
    if (a_csModulePath.IsEmpty()) Q9_THROW(-1, kWhere, "Invalid argument: a_csModulePath");
    // Files that are not .dll or .ocx by name are passed over without an error message here.
    if (!IsValidLibraryFile(a_csModulePath)) throw UBreakException();

    // Loaded by its full path, the process's folder left alone: it is shared
    // by every thread. The module's own dependencies come through its run path.
    // A relative path is taken from the current folder, never searched for.
    CString loadPath = a_csModulePath;
    if (loadPath[0] != '/') loadPath = SAddBackslash(SGetCurrentDirectory()) + loadPath;
    ::dlerror();
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of the entry's run;
    // RTLD_LOCAL keeps the module's symbols from being used by libraries loaded later.
    module = ::dlopen(loadPath.GetString(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* why = ::dlerror();
      // Tells a file that cannot be found, where errno gives the code, from one that exists but
      // will not load, which gives 126.
      DWORD error = ::access(loadPath.GetString(), F_OK) != 0 ? Win32FromErrno(errno) : kErrorModNotFound;
      if (why) Q9LOG_DETAIL(kWhere, "dlopen()", why);
      Q9_THROW(static_cast<int>(error), kWhere,
               FormatArgs("Failed to load library \"%1\" (error: %2)", a_csModulePath, error).str());
    }

    const char* entryName = nullptr;
    // The entry has to match the hive being cleaned: a per-user removal calls the user variant, a
    // machine-wide one the standard entry. Any other base key is refused, as there is no entry for
    // it.
    if (m_hBaseKey == HKEY_CURRENT_USER)
      entryName = "DllUnregisterServerUser";
    else if (m_hBaseKey == HKEY_LOCAL_MACHINE)
      entryName = "DllUnregisterServer";
    else
      Q9_THROW(-1, kWhere, FormatArgs("Unknown base registry key: %1", static_cast<const void*>(m_hBaseKey)).str());

    auto entry = reinterpret_cast<UnregisterEntry>(::dlsym(module, entryName));
    if (!entry) {
      Q9LOG_DETAIL(kWhere, CString("No ") + entryName + " entry found (module: \"" + a_csModulePath + "\"");
    } else {
      HRESULT hr = entry();
      // Negative results are failures. S_FALSE, which is 1, passes as success.
      if (hr < 0) Q9LOG_WARNF(kWhere, CString(entryName) + " failed (result: %1)", static_cast<int>(hr));
    }
  }
  Q9_CATCH_BOUNDARY(kWhere, kWhere, status)
  if (module) ::dlclose(module);
  return status;
}

// ---------------------------------------------------------------------------
// Records and tests

CString CControlRemover::GetDistibutionUnitKeyName(const CString& a_csCLSID) {
  // Returns an empty string and not the bare parent path, which would name the key that holds all
  // units. GetInfPath tests for this, and SDeleteKey refuses an empty name.
  if (a_csCLSID.IsEmpty()) {
    Q9LOG_WARN("CControlRemover::GetDistibutionUnitKeyName", "Invalid argument: a_csCLSID");
    return CString();
  }
  return CString(kUnitsKey) + a_csCLSID;
}

// A unit counts as valid when its key exists under the current base key and can be read.
// UpdateModuleUsageElement uses this to pass over users of a module that have since been removed.
bool CControlRemover::IsDistributionUnitValid(const CString& a_csUnitID) {
  if (a_csUnitID.IsEmpty()) {
    Q9LOG_ERROR("CControlRemover::IsDistributionUnitValid", "Invalid argument: a_csUnitID");
    return false;
  }
  if (!IsSingleKeyName(a_csUnitID)) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExA(m_hBaseKey, GetDistibutionUnitKeyName(a_csUnitID), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

int CControlRemover::GetDistributionUnitFiles(RemoverPathList& a_lstFiles) {
  static const char* kWhere = "CControlRemover::GetDistributionUnitFiles";
  int status = 0;
  HKEY key = nullptr;
  try {
    CString path = GetDistibutionUnitKeyName(m_csUnitID) + "\\Contains\\Files";
    // An empty unit ID is treated as a missing key without asking the registry.
    LONG rc = m_csUnitID.IsEmpty() ? static_cast<LONG>(ERROR_FILE_NOT_FOUND)
                                   : RegOpenKeyExA(m_hBaseKey, path, 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &key);
    if (rc != ERROR_SUCCESS) {
      // Cleared so that the close after the catch does not act on a handle that was never opened.
      key = nullptr;
      Q9_THROW(rc, kWhere,
               FormatArgs("Failed to open registry key (key:%1\\%2, error: %3)", GetBaseKeyName(m_hBaseKey), path,
                          static_cast<DWORD>(rc))
                   .str());
    }
    // The names of the values are the file paths; their data is not read. A key that exists but
    // holds no values is a success with an empty list.
    EnumerateRegValues(key, a_lstFiles);
  }
  Q9_CATCH_BOUNDARY(kWhere, kWhere, status)
  if (key) RegCloseKey(key);
  return status;
}

// Visits every ModuleUsage record, because a record is named by module and not by unit: the only
// way to find this unit's modules is to look into each one.
int CControlRemover::UpdateModuleUsage() {
  static const char* kWhere = "CControlRemover::UpdateModuleUsage";
  int status = 0;
  HKEY key = nullptr;
  try {
    LONG rc = RegOpenKeyExA(m_hBaseKey, kModuleUsageKey, 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &key);
    if (rc != ERROR_SUCCESS) {
      key = nullptr;
      Q9_THROW(
          rc, kWhere,
          FormatArgs("Failed to open registry key (key:%1, error: %2)", kModuleUsageKey, static_cast<DWORD>(rc)).str());
    }
    // All names first: the walk deletes some of them.
    RemoverPathList entries;
    EnumerateRegSubkeys(key, entries);
    // The status of a single record is dropped, so one that cannot be opened does not end the
    // walk.
    for (const CString& entry : entries) UpdateModuleUsageElement(key, entry);
  }
  Q9_CATCH_BOUNDARY(kWhere, kWhere, status)
  if (key) RegCloseKey(key);
  return status;
}

// Takes this unit out of one module's record. With values .Owner=A, A and B, removing A makes B
// the owner and deletes value A if B's unit still exists; if it does not, the whole record goes
// and the module is queued for deletion.
int CControlRemover::UpdateModuleUsageElement(HKEY a_hModuleUsageKey, const CString& a_csModuleEntry) {
  static const char* kWhere = "CControlRemover::UpdateModuleUsageElement";
  int status = 0;
  HKEY entryKey = nullptr;
  try {
    if (!a_hModuleUsageKey) Q9_THROW(-1, kWhere, "Invalid argument: a_hModuleUsageKey");
    if (a_csModuleEntry.IsEmpty()) Q9_THROW(-1, kWhere, "Invalid argument: a_csModuleEntry");

    CString owner = SGetRegistryAsString(a_hModuleUsageKey, a_csModuleEntry, ".Owner", "");
    bool isOwner = owner.CompareNoCase(m_csUnitID) == 0;

    LONG rc = RegOpenKeyExA(a_hModuleUsageKey, a_csModuleEntry, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &entryKey);
    if (rc != ERROR_SUCCESS) {
      entryKey = nullptr;
      Q9_THROW(
          rc, kWhere,
          FormatArgs("Failed to open registry key (key:\"%1\", error: %2)", a_csModuleEntry, static_cast<DWORD>(rc))
              .str());
    }

    RemoverPathList values;
    EnumerateRegValues(entryKey, values);
    bool isUser = false;
    CString newOwner;
    // Every value name except .Owner is a unit ID. The first other unit that still has a key
    // becomes the candidate for new owner, and stale IDs are ignored.
    for (const CString& value : values) {
      if (value.CompareNoCase(".Owner") == 0) continue;
      if (value.CompareNoCase(m_csUnitID) == 0)
        isUser = true;
      else if (newOwner.IsEmpty() && IsDistributionUnitValid(value))
        newOwner = value;
    }
    // The record belongs to other units only, so neither it nor the module's reference count may
    // be changed.
    if (!isOwner && !isUser) throw UBreakException();

    // Ownership is handed on only if this unit held it; otherwise .Owner stays as it is and just
    // this unit's value is removed below.
    if (isOwner && !newOwner.IsEmpty()) {
      try {
        AddRegistryStringValueA(a_hModuleUsageKey, a_csModuleEntry, ".Owner", newOwner);
      } catch (const UBreakException&) {
      } catch (const UException& e) {
        // A failed handover is kept for the return value, but the rest of the update still runs.
        status = e.m_iCode;
        Q9LOG_CAUGHT(kWhere, kWhere);
      }
    }

    CString modulePath = ModulePathFromEntry(a_csModuleEntry);
    // No other listed unit exists any more, so the record has no further use.
    if (newOwner.IsEmpty()) {
      // The handle is closed before its key is deleted, and cleared so that the close at the end
      // does not repeat it.
      RegCloseKey(entryKey);
      entryKey = nullptr;
      RegDeleteTreeA(a_hModuleUsageKey, a_csModuleEntry);
      m_lstFilesToDelete.push_back(modulePath);
    } else {
      RegDeleteValueA(entryKey, m_csUnitID);
    }

    // Runs once for each record this unit was part of, and only for files in the folder this class
    // deletes from.
    if (IsFileInDPF(modulePath)) DecreaseReferenceCount(modulePath);
  }
  Q9_CATCH_BOUNDARY(kWhere, kWhere, status)
  if (entryKey) RegCloseKey(entryKey);
  return status;
}

// A module is in use while its record names an owner. The answer is useful for removal only after
// UpdateModuleUsage has taken the current unit out. An empty path or a caught exception gives
// false.
bool CControlRemover::IsModuleInUse(const CString& a_csModulePath) {
  static const char* kWhere = "CControlRemover::IsModuleInUse";
  try {
    if (a_csModulePath.IsEmpty()) Q9_THROW(-1, kWhere, "Invalid argument: a_csModulePath");
    CString key = JoinKey(kModuleUsageKey, ModuleUsageEntryName(a_csModulePath));
    return !SGetRegistryAsString(m_hBaseKey, key, ".Owner", "").IsEmpty();
  }
  Q9_REMOVER_CATCH(kWhere)
  return false;
}

bool CControlRemover::IsFileInDPF(const CString& a_csFilePath) {
  static const char* kWhere = "CControlRemover::IsFileInDPF";
  try {
    if (a_csFilePath.IsEmpty()) Q9_THROW(-1, kWhere, "Invalid argument: a_csFilePath");
    // The folder follows the hive: the user's own one for HKEY_CURRENT_USER, the shared one for
    // any other base key.
    CString folder = m_hBaseKey == HKEY_CURRENT_USER ? SGetUserDownloadedProgramFilesFolder(false)
                                                     : SGetDownloadedProgramFilesFolder();
    if (folder.IsEmpty()) Q9_THROW(-1, kWhere, "Failed to get Downloaded Program Files path");
    // Both sides canonical, compared by whole components: a "..", a link out
    // of the folder or a sibling folder with a longer name stays outside.
    std::vector<std::string> folderParts, fileParts;
    if (!CanonicalComponents(folder, folderParts) || !CanonicalComponents(a_csFilePath, fileParts)) return false;
    // The file must lie deeper than the folder. For folder "/h/dpf" (3 parts), "/h/dpf/x.ocx" has
    // 4 and passes, "/h/dpf/../x.ocx" folds to 3 and is refused, and "/h/dpf2/x.ocx" has 4 but
    // differs in the third part.
    if (fileParts.size() <= folderParts.size()) return false;
    for (std::size_t i = 0; i < folderParts.size(); ++i)
      if (folderParts[i] != fileParts[i]) return false;
    return true;
  }
  Q9_REMOVER_CATCH(kWhere)
  return false;
}

// Chooses which of the unit's libraries to unregister. The INF decides where it can be read;
// without it, every library that no other unit uses is chosen.
int CControlRemover::GetModulesToBeUnregistered(const CString& a_csInfPath, const RemoverPathList& a_lstFiles,
                                                RemoverPathList& a_lstModules) {
  static const char* kWhere = "CControlRemover::GetModulesToBeUnregistered";
  int status = 0;
  try {
    std::vector<INFFileEntry> entries;
    bool haveInf = GetFileDataFromINF(a_csInfPath, entries);
    for (const CString& path : a_lstFiles) {
      if (!IsValidLibraryFile(path)) continue;
      CString folder, name;
      SplitPath(path, folder, name);
      if (name.IsEmpty()) continue;
      if (!haveInf) {
        if (!IsModuleInUse(path)) a_lstModules.push_back(path);
        continue;
      }
      const INFFileEntry* found = nullptr;
      for (const INFFileEntry& e : entries) {
        // Matched by file name without its folder and regardless of case; the first entry of that
        // name wins.
        if (e.csName.CompareNoCase(name) == 0) {
          found = &e;
          break;
        }
      }
      // With a readable INF, a library it does not list is left registered.
      if (!found) continue;
      // 1 means the INF asks for registration, and 0 leaves it to the module's own version data.
      // The remaining value, 2, means the INF says no, so the module is passed over.
      if (found->nRegister == 1) {
        if (!IsModuleInUse(path)) a_lstModules.push_back(path);
      } else if (found->nRegister == 0) {
        if (IsSelfRegistrationModule(path) && !IsModuleInUse(path)) a_lstModules.push_back(path);
      }
    }
  }
  Q9_CATCH_BOUNDARY(kWhere, kWhere, status)
  return status;
}

// Reads the file entries of an INF: Add.Code maps each file to a section, and that section gives
// its source and registration wish. False means that the INF gave no information; true with an
// empty list is possible and leads to no module being chosen.
bool CControlRemover::GetFileDataFromINF(const CString& a_csInfPath, std::vector<INFFileEntry>& a_lstEntries) {
  static const char* kWhere = "CControlRemover::GetFileDataFromINF";
  if (a_csInfPath.IsEmpty()) {
    Q9LOG_WARN(kWhere, "Empty INF file path");
    return false;
  }
  // The platform and language words that the installer reads sections by.
  CString osName, version, build, type, servicePack, hotFixes, platform, language;
  DWORD processors = 0;
  GetOSInfo(osName, version, build, type, servicePack, hotFixes, platform, language, processors);

  InfPairList addCode;
  if (UCABInstaller::GetInfSection(&addCode, "Add.Code", a_csInfPath, platform, language) != 0) {
    Q9LOG_WARN(kWhere, "Failed to parse INF file section Add.Code");
    return false;
  }
  for (const auto& [fileKey, sectionName] : addCode) {
    InfPairList section;
    // A file whose section cannot be read is left out, and the others are still collected.
    if (UCABInstaller::GetInfSection(&section, sectionName, a_csInfPath, platform, language) != 0) continue;
    INFFileEntry entry;
    entry.csName = fileKey;
    CString source;
    for (const auto& [key, value] : section) {
      // The platform's own source wins in either order: it overwrites a "File" value read before
      // it, and a "File" read after it fills only an empty source.
      if (key.CompareNoCase("File-win32-x86") == 0) {
        source = value;
      } else if (key.CompareNoCase("File") == 0) {
        if (source.IsEmpty()) source = value;
      } else if (key.CompareNoCase("RegisterServer") == 0) {
        // "YES" gives 1, "NO" gives 2 and any other text 0, regardless of case.
        entry.nRegister = value.CompareNoCase("YES") == 0 ? 1 : value.CompareNoCase("NO") == 0 ? 2 : 0;
      } else if (key.CompareNoCase(sectionName) == 0) {
        // A key that repeats the section's own name carries the file name, which replaces the one
        // from Add.Code.
        entry.csName = value;
      }
    }
    // An entry with no source, or with the source "ignore", is dropped, so
    // GetModulesToBeUnregistered will not find that file and leaves it registered.
    if (!source.IsEmpty() && source.CompareNoCase("ignore") != 0 && !entry.csName.IsEmpty())
      a_lstEntries.push_back(entry);
  }
  return true;
}

// A module declares that it can register itself by having an OLESelfRegister string in its version
// data. Any step that fails on the way gives false, so the module is not unregistered on a guess.
bool CControlRemover::IsSelfRegistrationModule(const CString& a_csModulePath) {
  static const char* kWhere = "CControlRemover::IsSelfRegistrationModule";
  try {
    if (a_csModulePath.IsEmpty()) Q9_THROW(-1, kWhere, "Invalid argument: a_csModulePath");
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(a_csModulePath, &handle);
    if (size == 0) {
      Q9LOG_WARNF(kWhere, "Failed to get file version information length (file: %1)", a_csModulePath);
      return false;
    }
    std::vector<unsigned char> block;
    try {
      block.assign(size, 0);
    } catch (const std::bad_alloc&) {
      // A failed allocation is turned into the class's own kind of error, with the size that was
      // asked for.
      Q9_THROW(static_cast<int>(ERROR_NOT_ENOUGH_MEMORY), kWhere,
               FormatArgs("Failed to allocate memory (size: %1)", size).str());
    }
    if (!GetFileVersionInfoA(a_csModulePath, handle, size, block.data())) {
      Q9LOG_WARNF(kWhere, "Failed to get version information (error: %1, file: \"%2\")",
                  static_cast<DWORD>(GetLastError()), a_csModulePath);
      return false;
    }
    void* translation = nullptr;
    UINT length = 0;
    // A usable translation needs 4 bytes, one WORD for the language and one for the code page.
    if (!VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &translation, &length) || !translation ||
        length < 4) {
      Q9LOG_WARNF(kWhere, "Failed to get version translation value (error: %1, file: \"%2\")",
                  static_cast<DWORD>(GetLastError()), a_csModulePath);
      return false;
    }
    WORD pair[2];
    // Copied out because the pointer leads into a plain byte block; only the first language pair
    // is used.
    std::memcpy(pair, translation, sizeof pair);
    // For the pair 0x0409 and 0x04b0 the query is "\StringFileInfo\040904b0\OLESelfRegister".
    CString query = SFormat("\\StringFileInfo\\%04x%04x\\OLESelfRegister", pair[0], pair[1]);
    void* value = nullptr;
    UINT valueLength = 0;
    // The presence of the string is enough; its content is not looked at.
    return VerQueryValueA(block.data(), query, &value, &valueLength) != FALSE;
  }
  Q9_REMOVER_CATCH(kWhere)
  return false;
}

bool CControlRemover::IsValidLibraryFile(const CString& a_csModulePath) {
  if (a_csModulePath.IsEmpty()) {
    Q9LOG_ERROR("CControlRemover::IsValidLibraryFile", "Invalid argument: a_csModulePath");
    return false;
  }
  // Judged by the last four characters alone, regardless of case: "a.Ocx" passes, "a.so" does not.
  // The file is not opened and need not exist.
  CString ext = a_csModulePath.Right(4);
  return ext.CompareNoCase(".DLL") == 0 || ext.CompareNoCase(".OCX") == 0;
}

// ---------------------------------------------------------------------------
// Registry clean-up and reference counts

DWORD CControlRemover::GetReferenceCount(const CString& a_csModulePath) {
  static const char* kWhere = "CControlRemover::GetReferenceCount";
  try {
    if (a_csModulePath.IsEmpty()) Q9_THROW(-1, kWhere, "Invalid argument: a_csModulePath");
    // A module without a SharedDlls value counts as 0.
    return GetRegistryAsDWORDA(m_hBaseKey, kSharedDllsKey, a_csModulePath, 0);
  }
  Q9_REMOVER_CATCH(kWhere)
  return 0;
}

// Lowers the shared count and returns the value from before the change: 3 is stored as 2 and
// returns 3, while a count of 1 or 0 removes the value altogether. A caught exception returns 0.
DWORD CControlRemover::DecreaseReferenceCount(const CString& a_csModulePath) {
  static const char* kWhere = "CControlRemover::DecreaseReferenceCount";
  try {
    if (a_csModulePath.IsEmpty()) Q9_THROW(-1, kWhere, "Invalid argument: a_csModulePath");
    DWORD count = GetReferenceCount(a_csModulePath);
    if (count >= 2)
      AddRegistryDWORDValueA(m_hBaseKey, kSharedDllsKey, a_csModulePath, count - 1);
    else
      DelRegistryValueA(m_hBaseKey, kSharedDllsKey, a_csModulePath);
    return count;
  }
  Q9_REMOVER_CATCH(kWhere)
  return 0;
}

bool CControlRemover::IsDistributionUnitLocked(HKEY a_hBaseKey, const CString& a_csCLSID,
                                               RemoverPathList& a_lstLockedFiles) {
  static const char* kWhere = "CControlRemover::IsDistributionUnitLocked";
  try {
    if (!a_hBaseKey) Q9_THROW(-1, kWhere, "Invalid base registry key");
    if (a_csCLSID.IsEmpty()) Q9_THROW(-1, kWhere, "Empty control CLSID");
    // Sets the members as a side effect, because the file list and the folder test both read them.
    m_hBaseKey = a_hBaseKey;
    m_csUnitID = a_csCLSID;
    RemoverPathList files;
    // An unreadable file list counts as not locked, which lets RemoveDistributionUnit go on to its
    // clean-up from the ModuleUsage records.
    if (GetDistributionUnitFiles(files) != 0) return false;
    return IsDistributionUnitLocked(files, a_lstLockedFiles);
  }
  Q9_REMOVER_CATCH(kWhere)
  return false;
}

bool CControlRemover::IsDistributionUnitLocked(const RemoverPathList& a_lstFiles, RemoverPathList& a_lstLockedFiles) {
  static const char* kWhere = "CControlRemover::IsDistributionUnitLocked";
  bool locked = false;
  try {
    for (const CString& path : a_lstFiles) {
      // Files outside the folder are not tested: DeleteFiles would leave them alone, so a holder
      // there does not stand in the way. The loop does not stop at the first hit, so the list
      // names each locked file.
      if (IsFileInDPF(path) && IsFileLocked(path)) {
        a_lstLockedFiles.push_back(path);
        locked = true;
      }
    }
  }
  Q9_REMOVER_CATCH(kWhere)
  return locked;
}

// Decides whether the file could be removed now, by a chain of tests that ends at the first error:
// holders in other processes, opening it, advisory locks, and write access to its folder.
bool CControlRemover::IsFileLocked(const CString& a_csFilePath) {
  static const char* kWhere = "CControlRemover::IsFileLocked";
  int fd = -1;
  bool locked = false;
  try {
    if (a_csFilePath.IsEmpty()) Q9_THROW(-1, kWhere, "Invalid argument: a_csFilePath");
    struct stat st {};
    // A file that is already gone, or cannot be looked at, does not block the removal.
    if (::stat(a_csFilePath.GetString(), &st) != 0) return false;

    DWORD error = 0;
    std::error_code ec;
    // Empty when the path cannot be resolved; the mapping test then matches by device and inode
    // only, since an empty text never equals the rest of a line.
    std::string canonical = std::filesystem::canonical(a_csFilePath.str(), ec).string();
    if (IsFileHeldByOtherProcess(st, canonical)) error = ERROR_SHARING_VIOLATION;
    if (!error) {
      // O_NONBLOCK keeps the open from waiting if the path is a pipe, and O_CLOEXEC keeps the
      // descriptor out of programs started meanwhile.
      fd = ::open(a_csFilePath.GetString(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (fd < 0) error = Win32FromErrno(errno);
    }
    if (!error) {
      // Locks of holders we cannot look into (other users' processes).
      struct flock probe {};
      // Asking as a writer makes read locks conflict too. Start and length stay 0, which covers
      // the whole file.
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      // flock() and fcntl() locks are separate kinds on Linux, so both are tried. The flock is
      // released at once, as it was taken only to see whether it could be had.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        error = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : Win32FromErrno(errno);
      else
        ::flock(fd, LOCK_UN);
      // F_GETLK takes no lock; it sets the type to F_UNLCK when nothing stands in the way, and
      // otherwise describes the lock that does.
      if (!error && ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) error = ERROR_SHARING_VIOLATION;
    }
    if (!error) {
      // The file cannot go when its folder does not let us remove it.
      int cut = a_csFilePath.ReverseFind('/');
      // "/a/x.ocx" gives "/a", "/x.ocx" gives "/", and "x.ocx" without a slash gives ".".
      CString folder = cut > 0 ? a_csFilePath.Left(cut) : (cut == 0 ? CString("/") : CString("."));
      if (::access(folder.GetString(), W_OK) != 0) error = Win32FromErrno(errno);
    }
    // Every error counts as locked, not just a sharing conflict: a file we may not open or remove
    // also keeps the unit.
    if (error) {
      Q9LOG_DETAILF(kWhere, "Failed to open file \"%1\" (error: %2", a_csFilePath, error);
      locked = true;
    }
  }
  Q9_REMOVER_CATCH(kWhere)
  if (fd >= 0) ::close(fd);
  return locked;
}

// Replaces the list with the names of the key's direct subkeys and returns their number. A failed
// query gives 0, the same as a key without subkeys.
int CControlRemover::EnumerateRegSubkeys(HKEY a_hKey, RemoverPathList& a_lstNames) {
  static const char* kWhere = "CControlRemover::EnumerateRegSubkeys";
  a_lstNames.clear();
  try {
    DWORD longest = 0;
    LONG rc = RegQueryInfoKeyA(a_hKey, nullptr, nullptr, nullptr, nullptr, &longest, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr);
    if (rc != ERROR_SUCCESS)
      Q9_THROW(rc, kWhere,
               FormatArgs("Failed to query registry key information(error: %1)", static_cast<DWORD>(rc)).str());
    // The reported length leaves out the terminating zero, hence the extra byte.
    AutoMemory buffer(longest + 1);
    char* name = static_cast<char*>(buffer.get());
    for (DWORD i = 0;; ++i) {
      // Set again on each round, because the call overwrites it with the length of the name it
      // returned.
      DWORD chars = longest + 1;
      if (RegEnumKeyExA(a_hKey, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      a_lstNames.push_back(CString(name));
    }
  }
  Q9_REMOVER_CATCH(kWhere)
  return static_cast<int>(a_lstNames.size());
}

int CControlRemover::EnumerateRegValues(HKEY a_hKey, RemoverPathList& a_lstNames) {
  static const char* kWhere = "CControlRemover::EnumerateRegValues";
  a_lstNames.clear();
  try {
    DWORD longest = 0;
    if (RegQueryInfoKeyA(a_hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longest, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
      longest = 0;
    AutoMemory buffer(longest + 1);
    char* name = static_cast<char*>(buffer.get());
    for (DWORD i = 0;; ++i) {
      DWORD chars = longest + 1;
      if (RegEnumValueA(a_hKey, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
      // The key's default value has an empty name and is left out, as it names neither a file nor
      // a unit.
      if (*name) a_lstNames.push_back(CString(name));
    }
  }
  Q9_REMOVER_CATCH(kWhere)
  return static_cast<int>(a_lstNames.size());
}

// Finds subkeys that carry the known data, compared regardless of case, and adds them to the front
// of the list without clearing it. Returns 0 when the walk reached the end and 8 otherwise;
// matches found before a failure stay in the list.
int CControlRemover::EnumRegistrySubkeysWithKnownValue(HKEY a_hKey, const CString& a_csValueName,
                                                       const CString& a_csDataValue, RemoverPathList& a_lstMatches) {
  static const char* kWhere = "CControlRemover::EnumRegistrySubkeysWithKnownValue";
  int result = 8;
  try {
    if (!a_hKey) Q9_THROW(-1, kWhere, "SEnumRegistrySubkeysWithKnownValue() - a_hKey parameter can not be NULL");
    if (a_csDataValue.IsEmpty()) {
      Q9LOG_ERROR(kWhere, "a_sDataValue parameter can not be empty");
      throw UBreakException();
    }
    DWORD longest = 0;
    LONG rc = RegQueryInfoKeyA(a_hKey, nullptr, nullptr, nullptr, nullptr, &longest, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr);
    if (rc != ERROR_SUCCESS) {
      Q9LOG_ERRORF(kWhere, "%1, %2", "RegQueryInfoKey failed", static_cast<DWORD>(rc));
      throw UBreakException();
    }
    AutoMemory buffer(longest + 1);
    char* name = static_cast<char*>(buffer.get());
    for (DWORD i = 0;; ++i) {
      DWORD chars = longest + 1;
      rc = RegEnumKeyExA(a_hKey, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (rc != ERROR_SUCCESS) break;
      CString subkey(name);
      // The data may be stored in two ways: as the default value of a nested key, like "TypeLib"
      // below a class, or as a named value of the subkey itself. Either one is a match.
      CString viaKey = SGetRegistryAsString(a_hKey, subkey + "\\" + a_csValueName, nullptr, "");
      CString viaValue = SGetRegistryAsString(a_hKey, subkey, a_csValueName, "");
      if ((!viaKey.IsEmpty() && viaKey.CompareNoCase(a_csDataValue) == 0) ||
          (!viaValue.IsEmpty() && viaValue.CompareNoCase(a_csDataValue) == 0))
        a_lstMatches.insert(a_lstMatches.begin(), subkey);
    }
    // Any other code means the walk broke off early, so the result stays at 8.
    if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS)) result = 0;
  } catch (const UBreakException&) {
  } catch (...) {
    result = 8;
    Q9LOG_CAUGHT(kWhere, "SEnumRegistrySubkeysWithKnownValue - EXCEPTION");
  }
  return result;
}

// Gives a readable name for log messages; a base key other than these two gives an empty string.
CString CControlRemover::GetBaseKeyName(HKEY a_hBaseKey) {
  if (a_hBaseKey == HKEY_LOCAL_MACHINE) return "HKEY_LOCAL_MACHINE";
  if (a_hBaseKey == HKEY_CURRENT_USER) return "HKEY_CURRENT_USER";
  return CString();
}

CString CControlRemover::GetInfPath() {
  CString unit = GetDistibutionUnitKeyName(m_csUnitID);
  if (unit.IsEmpty()) return CString();
  return SGetRegistryAsString(m_hBaseKey, unit + "\\DownloadInformation", "INF", "");
}

// Removes the class and every other class that shares its type library, since RemoveCLSIDImpl
// deletes that library's registration and would leave the others without it.
int CControlRemover::RemoveCLSID(HKEY a_hBaseKey, const CString& a_csCLSID) {
  if (!a_hBaseKey || a_csCLSID.IsEmpty()) return kErrorBadArguments;
  if (!IsSingleKeyName(a_csCLSID)) {
    Q9LOG_ERROR("CControlRemover::RemoveCLSID", "Invalid argument: a_csCLSID", a_csCLSID);
    return kErrorBadArguments;
  }
  m_hBaseKey = a_hBaseKey;
  RemoverPathList classes{a_csCLSID};
  CString typeLib = SGetRegistryAsString(m_hBaseKey, JoinKey(kClsidKey, a_csCLSID) + "\\TypeLib", nullptr, "");
  if (!typeLib.IsEmpty()) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(m_hBaseKey, kClsidKey, 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
      // The list already holds the requested class, which usually matches its own library and then
      // stands in it twice; the second pass finds its key gone and changes nothing that matters,
      // as results are dropped below.
      EnumRegistrySubkeysWithKnownValue(key, "TypeLib", typeLib, classes);
      RegCloseKey(key);
    }
  }
  for (const CString& clsid : classes) RemoveCLSIDImpl(clsid);
  return 0;
}

// Removes everything that refers to one class, then the class key. The IDs of the application,
// library and programs are read from below that key, so it must go last. The result reflects the
// deletion of the class key alone.
HRESULT CControlRemover::RemoveCLSIDImpl(const CString& a_csCLSID) {
  static const char* kWhere = "CControlRemover::RemoveCLSIDImpl";
  if (!m_hBaseKey || a_csCLSID.IsEmpty()) return kErrorBadArguments;
  if (!IsSingleKeyName(a_csCLSID)) {
    Q9LOG_ERROR(kWhere, "Invalid argument: a_csCLSID", a_csCLSID);
    return kErrorBadArguments;
  }
  HRESULT hr = E_FAIL;
  try {
    CString classKey = JoinKey(kClsidKey, a_csCLSID);
    // A missing value comes back empty, and RemoveAppID refuses an empty ID, so no test is needed
    // here; the same holds for the two program IDs below.
    RemoveAppID(SGetRegistryAsString(m_hBaseKey, classKey, "AppID", ""));
    RemoveProxyStubInterfaces(a_csCLSID);
    CString typeLib = SGetRegistryAsString(m_hBaseKey, classKey + "\\TypeLib", nullptr, "");
    if (!typeLib.IsEmpty()) {
      RemoveTypeLibInterfaces(typeLib);
      // Read from the registry: a name with a "\" would reach past its own key.
      if (IsSingleKeyName(typeLib))
        SDeleteKey(m_hBaseKey, JoinKey(kTypeLibKey, typeLib));
      else
        Q9LOG_ERROR(kWhere, "Invalid type library ID", typeLib);
    }
    RemoveProgID(SGetRegistryAsString(m_hBaseKey, classKey + "\\ProgID", nullptr, ""));
    RemoveProgID(SGetRegistryAsString(m_hBaseKey, classKey + "\\VersionIndependentProgID", nullptr, ""));
    // Catches keys under Classes that point to this class but were not named by its ProgID
    // entries.
    RemoveClassKey(a_csCLSID);
    hr = SDeleteKey(m_hBaseKey, classKey) == ERROR_SUCCESS ? S_OK : E_FAIL;
  } catch (const UBreakException&) {
  } catch (...) {
    hr = E_FAIL;
    Q9LOG_CAUGHT(kWhere, "RemoveCLSID_Dependence() -  EXCEPTION");
  }
  return hr;
}

// Two kinds of keys go: those below AppID whose "AppID" data refers to this ID, and then the key
// named by the ID itself. The returned code is that of the second deletion.
LONG CControlRemover::RemoveAppID(const CString& a_csAppID) {
  if (a_csAppID.IsEmpty()) return kErrorBadArguments;
  if (!IsSingleKeyName(a_csAppID)) {
    Q9LOG_ERROR("CControlRemover::RemoveAppID", "Invalid argument: a_csAppID", a_csAppID);
    return kErrorBadArguments;
  }
  SDeleteSubkeysWithKnownValue(m_hBaseKey, kAppIdKey, "AppID", a_csAppID);
  return SDeleteKey(m_hBaseKey, JoinKey(kAppIdKey, a_csAppID));
}

LONG CControlRemover::RemoveProgID(const CString& a_csProgID) {
  if (a_csProgID.IsEmpty()) return kErrorBadArguments;
  // Program IDs sit directly below Software\Classes, so a "\" in one would lead into the subtree
  // of another key there.
  if (!IsSingleKeyName(a_csProgID)) {
    Q9LOG_ERROR("CControlRemover::RemoveProgID", "Invalid argument: a_csProgID", a_csProgID);
    return kErrorBadArguments;
  }
  return SDeleteKey(m_hBaseKey, JoinKey(kClassesKey, a_csProgID));
}

void CControlRemover::RemoveClassKey(const CString& a_csCLSID) {
  SDeleteSubkeysWithKnownValue(m_hBaseKey, kClassesKey, "CLSID", a_csCLSID);
}

void CControlRemover::RemoveProxyStubInterfaces(const CString& a_csCLSID) {
  // Removes the interfaces that name this class as their proxy and stub.
  SDeleteSubkeysWithKnownValue(m_hBaseKey, kInterfaceKey, "ProxyStubClsid32", a_csCLSID);
}

void CControlRemover::RemoveTypeLibInterfaces(const CString& a_csTypeLibID) {
  // Compared as text only, so it can run even for a library ID that RemoveCLSIDImpl refuses to use
  // as a key name.
  SDeleteSubkeysWithKnownValue(m_hBaseKey, kInterfaceKey, "TypeLib", a_csTypeLibID);
}
