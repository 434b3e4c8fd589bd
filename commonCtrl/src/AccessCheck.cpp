/*
 * Answers whether the current process may use a file or registry key with the rights requested,
 * expressed as a Win32 access mask. CheckAccess first turns generic rights into specific ones,
 * then confirms that the object exists, and finally tests the rights themselves. For files it asks
 * faccessat; for registry keys it tries to open the key. A missing object or unsupported type is
 * logged as an error and a refusal as a denial, but both return false.
 */
#include "AccessCheck.h"

#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "m_log.h"
#include "m_paths.h"
#include "registry/registry.h"
#include "win/event.h"

namespace {

// A token: the effective user and group of the process when it was taken.
class Token final : public win::WaitableObject {
 public:
  // Takes the effective ids, not the real ones, in line with AT_EACCESS in the file checks below.
  Token() : uid(::geteuid()), gid(::getegid()) {}
  bool Signalled(bool) override { return false; }
  uid_t uid;
  gid_t gid;
};

constexpr DWORD FILE_READ_DATA = 0x1;
constexpr DWORD FILE_WRITE_DATA = 0x2;
constexpr DWORD FILE_APPEND_DATA = 0x4;
constexpr DWORD FILE_EXECUTE = 0x20;
constexpr DWORD FILE_GENERIC_READ = 0x120089;
constexpr DWORD FILE_GENERIC_WRITE = 0x120116;
constexpr DWORD FILE_GENERIC_EXECUTE = 0x1200A0;
constexpr DWORD FILE_ALL_ACCESS = 0x1F01FF;

// Replaces the generic bits with the rights they stand for and keeps all others. For a file,
// GENERIC_READ with FILE_EXECUTE becomes 0x120089 | 0x20 = 0x1200A9, which CheckAccess tests as
// read and execute.
DWORD MapGeneric(DWORD mask, DWORD read, DWORD write, DWORD execute, DWORD all) {
  DWORD out = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (mask & GENERIC_READ) out |= read;
  if (mask & GENERIC_WRITE) out |= write;
  if (mask & GENERIC_EXECUTE) out |= execute;
  if (mask & GENERIC_ALL) out |= all;
  return out;
}

// Splits "MACHINE\Software" into HKEY_LOCAL_MACHINE and "Software"; "MACHINE" alone gives an empty
// subkey. "MACHINES\Software" is refused because a backslash or the end must follow the prefix. On
// false, both outputs are unchanged.
bool RegistryRoot(const std::string& name, HKEY& root, std::string& sub) {
  struct {
    const char* prefix;
    HKEY root;
  } const roots[] = {{"MACHINE", HKEY_LOCAL_MACHINE}, {"CURRENT_USER", HKEY_CURRENT_USER}, {"CLASSES_ROOT", HKEY_CLASSES_ROOT}};
  for (const auto& r : roots) {
    std::size_t n = std::strlen(r.prefix);
    if (name.size() >= n && strncasecmp(name.c_str(), r.prefix, n) == 0 && (name.size() == n || name[n] == '\\')) {
      root = r.root;
      sub = name.size() > n ? name.substr(n + 1) : std::string();
      return true;
    }
  }
  return false;
}

}  // namespace

// The caller owns the handle and must pass it to CloseHandle.
HANDLE UAccessCheck::GetCurrentToken() { return new Token(); }

bool UAccessCheck::CheckAccess(const char* objectName, int objectType, DWORD desiredAccess) {
  HANDLE token = GetCurrentToken();
  if (!token) return false;
  std::string name = objectName ? objectName : "";
  bool granted = false;
  DWORD error = ERROR_SUCCESS;
  DWORD mapped = 0;
  if (objectType == SE_FILE_OBJECT) {
    mapped = MapGeneric(desiredAccess, FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS);
    int mode = 0;
    if (mapped & FILE_READ_DATA) mode |= R_OK;
    if (mapped & (FILE_WRITE_DATA | FILE_APPEND_DATA)) mode |= W_OK;
    if (mapped & FILE_EXECUTE) mode |= X_OK;
    std::string path = name;
    for (char& c : path)
      if (c == '\\') c = '/';
    // Existence is tested apart from the rights, so that a missing file is reported with its error
    // code and not as a denial.
    if (::faccessat(AT_FDCWD, path.c_str(), F_OK, AT_EACCESS) != 0) {
      error = Win32FromErrno(errno);
    } else {
      // A mask with no read, write or execute bit, such as one of standard rights alone, asks only
      // for existence.
      granted = ::faccessat(AT_FDCWD, path.c_str(), mode ? mode : F_OK, AT_EACCESS) == 0;
    }
  } else if (objectType == SE_REGISTRY_KEY) {
    mapped = MapGeneric(desiredAccess, KEY_READ, KEY_WRITE, KEY_EXECUTE, KEY_ALL_ACCESS);
    HKEY root;
    std::string sub;
    if (!RegistryRoot(name, root, sub)) {
      error = ERROR_INVALID_PARAMETER;
    } else {
      // The key must exist to be examined; whether the rights are granted is
      // what opening it with them answers.
      HKEY key = nullptr;
      LONG rc = RegOpenKeyExA(root, sub.c_str(), 0, KEY_QUERY_VALUE, &key);
      if (rc != ERROR_SUCCESS) {
        error = static_cast<DWORD>(rc);
      } else {
        // Closed before 'key' is reused by the second open, which would otherwise overwrite the
        // handle.
        RegCloseKey(key);
        // If only standard rights or SYNCHRONIZE were asked for, no registry right remains to
        // test, so the key is opened for querying instead.
        rc = RegOpenKeyExA(root, sub.c_str(), 0, mapped & ~(STANDARD_RIGHTS_ALL | SYNCHRONIZE) ? mapped : KEY_QUERY_VALUE,
                           &key);
        granted = rc == ERROR_SUCCESS;
        if (granted) RegCloseKey(key);
      }
    }
  } else {
    error = ERROR_INVALID_PARAMETER;
  }
  if (error != ERROR_SUCCESS) {
    Q9LOG_WARNF("UAccessCheck::CheckAccess", "Failed to get security info for %1 (error: %2)", name.c_str(),
                static_cast<int>(error));
    granted = false;
  } else if (granted) {
    Q9LOG_DETAILF("UAccessCheck::CheckAccess", "Access to %1 granted (access: %2)", name.c_str(),
                  SFormat("0x%x", mapped));
  } else {
    Q9LOG_DETAILF("UAccessCheck::CheckAccess", "Access to %1 denied (access: %2)", name.c_str(), SFormat("0x%x", 0u));
  }
  // Each branch above runs down to this point, so the token is released once; a new early return
  // would have to close it too.
  CloseHandle(token);
  return granted;
}
