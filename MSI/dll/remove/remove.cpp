// RemoveControl: takes a browser control off the computer through the
// control cache's RemoveControlByName (libOCCACHE.so beside this library), or
// runs the uninstall command a product registered.
#include <dlfcn.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "m_log.h"
#include "m_paths.h"
#include "msi_action.h"
#include "process/process.h"
#include "registry/registry.h"

namespace {

// The dialer library's network-access manager control ("VPN Manager" of the
// component table); compared byte for byte.
constexpr const char* kDialerControl = "{73AB4876-7734-47C1-87FD-E805EC99108D}";
constexpr const char* kMarkerFile = "zrxvpnad.tag";
constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr DWORD kServerPathBytes = 3900;
constexpr std::size_t kKeyPathChars = 255;
constexpr DWORD kCommandBytes = 3999;

using RemoveControlByNameFn = HRESULT (*)(const char*, const char*, const char*, BOOL, DWORD);

// The control cache library: libOCCACHE.so in this library's folder.
std::string ControlCacheLibrary() {
  CString self = SGetModuleFileName(reinterpret_cast<const void*>(&ControlCacheLibrary));
  CString folder, name;
  SplitPath(self, folder, name);
  return std::string(folder.GetString()) + "libOCCACHE.so";
}

// A registry value's text as stored (any type); empty when it cannot be read.
std::string ReadValue(HKEY root, const std::string& key, const char* name, DWORD limit, DWORD* type) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return std::string();
  std::vector<BYTE> data(limit + 1, 0);
  DWORD size = limit;
  LSTATUS r = RegQueryValueExA(opened, name, nullptr, type, data.data(), &size);
  RegCloseKey(opened);
  if (r != ERROR_SUCCESS) return std::string();
  return std::string(reinterpret_cast<const char*>(data.data()));
}

// Deletes the marker file beside the dialer control's registered server.
void DeleteDialerMarker(const CString& clsid) {
  DWORD type = 0;
  std::string server =
      ReadValue(HKEY_CLASSES_ROOT, "CLSID\\" + std::string(clsid.GetString()) + "\\InprocServer32", nullptr,
                kServerPathBytes, &type);
  std::size_t slash = server.find_last_of("\\/");
  // A path without a folder names no place for the marker.
  if (server.empty() || slash == std::string::npos) return;
  std::string marker = server.substr(0, slash + 1) + kMarkerFile;
  for (char& c : marker)
    if (c == '\\') c = '/';
  ::unlink(marker.c_str());
}

// Runs the product's own uninstall command (a plain text value only) and waits for its end.
void RunUninstallCommand(const CString& product) {
  std::string key = std::string(kUninstallKey) + product.GetString();
  if (key.size() > kKeyPathChars) key.resize(kKeyPathChars);
  DWORD type = 0;
  std::string command = ReadValue(HKEY_LOCAL_MACHINE, key, "UninstallString", kCommandBytes, &type);
  if (type != REG_SZ || command.empty()) return;
  std::vector<std::string> argv = SplitCommandLine(command.c_str());
  if (argv.empty()) return;
  q9proc::Process uninstaller;
  q9proc::StartOptions options;
  options.searchPath = true;
  if (uninstaller.Start(argv, options) == 0) uninstaller.Wait();
}

}  // namespace

extern "C" __attribute__((visibility("default"))) UINT RemoveControl(MSIHANDLE hInstall) {
  const char* kWhere = "::RemoveControl";
  q9setup::ActionLog log("SETUP");
  CString data;
  switch (q9setup::ReadCustomActionData(hInstall, data)) {
    case q9setup::DataResult::Read:
      break;
    case q9setup::DataResult::NoMemory:
      Q9LOG_ERROR(kWhere, "Failed to allocate memory");
      return ERROR_INSTALL_FAILURE;
    default:
      Q9LOG_ERROR(kWhere, "Failed to get MSI property");
      return ERROR_INSTALL_FAILURE;
  }
  // Released after the call but never unmapped: its copies of the shared
  // layers keep process-wide state (caches, exit handlers) past any one call.
  void* library = ::dlopen(ControlCacheLibrary().c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library) {
    Q9LOG_ERROR(kWhere, "Can not load library OCCACHE.DLL");
    return ERROR_SUCCESS;
  }
  auto removeByName = reinterpret_cast<RemoveControlByNameFn>(::dlsym(library, "RemoveControlByName"));
  if (!removeByName) {
    Q9LOG_ERROR(kWhere, "Can get procedure address");
    ::dlclose(library);
    return ERROR_SUCCESS;
  }
  if (data.GetLength() > 0 && data[0] == '#') {
    RunUninstallCommand(data.Mid(1));
  } else {
    if (data == kDialerControl) DeleteDialerMarker(data);
    HRESULT hr = removeByName("", data.GetString(), nullptr, TRUE, TRUE);
    Q9LOG_DETAILF(kWhere, "RemoveControlByName %1 (result: %2", data,
                  static_cast<unsigned long long>(static_cast<long long>(hr)));
  }
  ::dlclose(library);
  return ERROR_SUCCESS;
}
