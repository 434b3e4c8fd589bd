// Creating the API library's session object at start-up: the library must be
// installed (its class registered to a module) and signed by a trusted
// signer before it is loaded at all; a library that is not registered
// registers itself once from the program's folder, after the same check.
#include <dlfcn.h>
#include <unistd.h>

#include <memory>

#include "RozUdev.h"
#include "certinfo.h"
#include "client_resources.h"
#include "com/ccombstr.h"
#include "com/guid.h"
#include "com/runtime.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "registry/registry.h"
#include "standalone_app.h"

namespace {

constexpr const char* kApiLibraryName = "libQ9qnAPI.so";
constexpr const char* kClientModule = "q9qnclientW.exe";

// The module registered for the class (its identifier as text); empty when
// the class is not registered.
CString RegisteredModule(const char* clsid) {
  CString path;
  if (!clsid || !*clsid) return path;
  HKEY key = nullptr;
  std::string name = "CLSID\\" + std::string(clsid) + "\\InprocServer32";
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return path;
  char buffer[4096] = {};
  DWORD type = 0, bytes = sizeof buffer - 1;
  if (RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &bytes) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ))
    path = buffer;
  RegCloseKey(key);
  return path;
}

}  // namespace

ComponentTableRow GetApiComponentRecord() {
  for (const ComponentTableRow& row : g_ComponentTable)
    if (row.nGroupId == 1) return row;
  return ComponentTableRow{};
}

bool CStandaloneApp::IsComponentInstalled(const char* clsid) {
  CString module = RegisteredModule(clsid);
  return !module.IsEmpty() && ::access(module.GetString(), R_OK) == 0;
}

bool CStandaloneApp::IsModuleSigned(const char* path) {
  CCertInfo info;
  return info.ProcessFile(path) && info.IsSignatureValid() && info.IsSignerTrusted();
}

bool CStandaloneApp::IsInstalledComponentSigned(const char* clsid) {
  CString module = RegisteredModule(clsid);
  return !module.IsEmpty() && IsModuleSigned(module);
}

bool CStandaloneApp::AddForcedUpdate(const char* name) {
  if (!name || !*name) return false;
  m_forcedUpdates.push_back(name);
  return true;
}

bool CStandaloneApp::UnsignedLibrary(bool showErrors) {
  static const char* kWhere = "CStandaloneApp::CreateZadEzorirInstance";
  if (g_bNormalStart) {
    // The client updates itself without this library, which is never loaded.
    Q9LOG_ERROR(kWhere, "Failed to check signature of q9qnapi.dll, will do force update");
    AddForcedUpdate(kClientModule);
    return true;
  }
  if (showErrors) {
    Q9LOG_ERROR(kWhere, "Failed to check signature of updated q9qnapi.dll");
    ShowAppMessageBox(nullptr, LoadClientString(IDS_API_SIGNATURE_FAILED), nullptr, MB_ICONERROR);
  }
  return false;
}

bool CStandaloneApp::CreateZadEzorirInstance(bool showErrors, int attempts, DWORD pauseMs) {
  static const char* kWhere = "CStandaloneApp::CreateZadEzorirInstance";
  // The component checked is the one the component table names for the API library.
  const ComponentTableRow record = GetApiComponentRecord();
  bool installed = false, signedOk = false;
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) ::usleep(pauseMs * 1000);
    installed = IsComponentInstalled(record.szClsid);
    signedOk = installed && IsInstalledComponentSigned(record.szClsid);
    // An unsigned library is never loaded.
    if (!signedOk) continue;
    m_pZadEzorir.Release();
    hr = CoCreateInstance(CLSID_ZadEzorirEx, nullptr, CLSCTX_INPROC_SERVER, IID_IZadEzorirEx,
                          reinterpret_cast<void**>(&m_pZadEzorir));
    if (SUCCEEDED(hr)) break;
  }
  if (!installed) {
    if (showErrors) ShowAppMessageBox(nullptr, LoadClientString(IDS_INIT_FAILED), nullptr, MB_ICONERROR);
    return false;
  }
  if (!signedOk) return UnsignedLibrary(showErrors);
  if (FAILED(hr)) {
    if (showErrors) ShowAppMessageBox(nullptr, LoadClientString(IDS_INIT_FAILED), nullptr, MB_ICONERROR);
    Q9LOG_ERRORF(kWhere, "Failed to create client API instance (result: %1)",
                 SFormat("0x%08X", static_cast<unsigned>(hr)));
    return false;
  }
  return true;
}

bool CStandaloneApp::InitIZadEzorirEx() {
  static const char* kWhere = "CStandaloneApp::InitIZadEzorirEx";
  if (!CreateZadEzorirInstance(false, 1, 0)) {
    Q9LOG_WARN(kWhere, "Client API is not registered. Trying to re-register");
    CString library = SAddBackslash(SGetModuleFolder()) + kApiLibraryName;
    if (::access(library.GetString(), R_OK) != 0) {
      Q9LOG_ERROR(kWhere, "Failed to load client API library");
      return false;
    }
    // The library runs its registration only once its signature is known good.
    if (!IsModuleSigned(library)) return UnsignedLibrary(true);
    void* handle = ::dlopen(library.GetString(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      Q9LOG_ERROR(kWhere, "Failed to load client API library");
      return false;
    }
    auto reg = reinterpret_cast<DllRegisterServerFn>(::dlsym(handle, "DllRegisterServer"));
    HRESULT hr = reg ? reg() : E_FAIL;
    ::dlclose(handle);
    if (!reg || FAILED(hr)) {
      Q9LOG_ERROR(kWhere, "Failed to get register procedure address");
      return false;
    }
    if (!CreateZadEzorirInstance(true, 4, 500)) return false;
  }
  try {
    m_pClientSettings = std::make_unique<CClientSettings>(nullptr);
  } catch (const std::exception&) {
    Q9LOG_ERROR(kWhere, "Failed to create client settings instance");
    return false;
  }
  if (!m_pZadEzorir) return true;  // an unsigned library: the forced update runs without it
  CComPtr<IZadEzorirLoginEx> login;
  HRESULT hr = m_pZadEzorir.QueryInterface(&login);
  if (FAILED(hr) && hr != E_NOINTERFACE) throw UException(hr, "QueryInterface(IZadEzorirLoginEx) failed");
  if (!login) {
    ShowAppMessageBox(nullptr, LoadClientString(IDS_INIT_FAILED), nullptr, MB_ICONERROR);
    Q9LOG_ERROR(kWhere, "Failed to query interface for logon (IZadEzorirLoginEx)");
    return false;
  }
  login->Stop();
  CComPtr<IZadEzorirExConnectionSettingsEx2> ex2;
  if (SUCCEEDED(m_pZadEzorir.QueryInterface(&ex2)) && ex2) ex2->put_ReportExtendedError(VARIANT_TRUE);
  CComPtr<IZadEzorirExConnectionSettingsEx4> ex4;
  if (SUCCEEDED(m_pZadEzorir.QueryInterface(&ex4)) && ex4) {
    CComBSTR subtype(u"vardle");
    if (!subtype) throw UException(E_OUTOFMEMORY, "ClientSubtype");
    ex4->put_ClientSubtype(subtype);
  }
  return true;
}
