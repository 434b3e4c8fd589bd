/*
 * Finds COM servers through the registry, loads them as shared libraries and asks them for class
 * objects, and also writes the registry keys such servers need. Creating an object reads the
 * InprocServer32 path, loads that library or reuses its entry in a table guarded by one mutex,
 * calls its DllGetClassObject and lets the returned factory build the instance. Load failures
 * leave a text per thread, which LastLoadError returns. Registration runs a server's own entry
 * point and does not touch the table.
 */
#include "com/runtime.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <vector>

#include "com/errors.h"
#include "registry/registry.h"
#include "win/codepage.h"

namespace {

struct Library {
  void* handle = nullptr;
  DllGetClassObjectFn getClassObject = nullptr;
  DllCanUnloadNowFn canUnloadNow = nullptr;
};

std::mutex g_librariesLock;
std::map<std::string, Library>& Libraries() {
  static auto* libraries = new std::map<std::string, Library>;  // outlives every static object that may create one
  return *libraries;
}

thread_local std::string t_loadError;
thread_local int t_initCount = 0;

// The default value of a key below HKEY_CLASSES_ROOT (REG_SZ or REG_EXPAND_SZ).
bool ReadClassesText(const std::string& path, std::string* text) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, bytes = 0;
  // The first query learns the type and size, the second fetches the bytes. REG_EXPAND_SZ text is
  // returned as stored, with no expansion here.
  bool ok = RegQueryValueExA(key, nullptr, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ);
  if (ok) {
    std::string value(bytes, '\0');
    ok = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &bytes) ==
         ERROR_SUCCESS;
    if (ok) {
      // The stored size can count terminators, so trailing zero bytes are cut: "/a.so" stored with
      // its terminator is 6 bytes and becomes 5 characters.
      value.resize(bytes);
      while (!value.empty() && value.back() == '\0') value.pop_back();
      *text = value;
    }
  }
  RegCloseKey(key);
  return ok;
}

// dlopen once per path; the handle is kept (RTLD_NODELETE) for the process's life.
HRESULT LoadServerLibrary(const std::string& path, Library* out) {
  // Held across dlopen, so two threads asking for the same path cannot both load it. Library
  // initialisers run under this lock and must not call back into a function that takes it.
  std::lock_guard<std::mutex> lock(g_librariesLock);
  auto it = Libraries().find(path);
  if (it != Libraries().end()) {
    *out = it->second;
    return S_OK;
  }
  // Only an absolute path: a bare name would be looked for along the loader's search path.
  if (path.empty() || path[0] != '/') {
    t_loadError = "not an absolute path: " + path;
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  }
  // RTLD_NOW makes unresolved functions fail here instead of at a later call, and RTLD_NODELETE
  // keeps the code mapped after dlclose, so entry points already copied out stay valid.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* e = ::dlerror();
    t_loadError = e ? e : path;
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  }
  Library lib;
  lib.handle = handle;
  lib.getClassObject = reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, "DllGetClassObject"));
  lib.canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(handle, "DllCanUnloadNow"));
  // Only libraries that export DllGetClassObject enter the map, so CoGetClassObject can call the
  // pointer unchecked.
  if (!lib.getClassObject) {
    t_loadError = "no DllGetClassObject in " + path;
    ::dlclose(handle);
    return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  }
  Libraries()[path] = lib;
  *out = lib;
  return S_OK;
}

// Loads the library for a single call and closes the handle again, without using the map or its
// lock. The entry's own HRESULT is returned; t_loadError is set only when loading or symbol lookup
// fails.
HRESULT RunServerEntry(const char* path, const char* entry) {
  if (!path || path[0] != '/') {
    t_loadError = std::string("not an absolute path: ") + (path ? path : "");
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  }
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* e = ::dlerror();
    t_loadError = e ? e : path;
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
  }
  auto fn = reinterpret_cast<DllRegisterServerFn>(::dlsym(handle, entry));
  HRESULT hr;
  if (!fn) {
    t_loadError = std::string("no ") + entry + " in " + path;
    hr = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  } else {
    hr = fn();
  }
  ::dlclose(handle);
  return hr;
}

}  // namespace

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

// The counter is per thread: the first call gives S_OK, nested ones S_FALSE, and both raise the
// count that CoUninitialize lowers.
HRESULT CoInitializeEx(void*, DWORD) { return t_initCount++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  if (t_initCount > 0) --t_initCount;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::string path;
  if (!ReadClassesText("CLSID\\" + q9com::GuidToString(clsid) + "\\InprocServer32", &path))
    return REGDB_E_CLASSNOTREG;
  Library lib;
  HRESULT hr = LoadServerLibrary(path, &lib);
  if (FAILED(hr)) return hr;
  return lib.getClassObject(clsid, riid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // An aggregated object must first hand out its IUnknown, which the outer object keeps, so
  // another interface is refused.
  if (outer && riid != IID_IUnknown) return E_INVALIDARG;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, riid, object);
  factory->Release();
  return hr;
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  std::string name = WideToUtf8(progId);
  if (name.empty() || name.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
  std::string text;
  if (!ReadClassesText(name + "\\CLSID", &text)) {
    // A name may lack its own CLSID and point to a current version instead: App.Doc with CurVer
    // App.Doc.2 leads to App.Doc.2\CLSID. CurVer is followed only once.
    std::string current;
    if (!ReadClassesText(name + "\\CurVer", &current) || current.empty() ||
        current.find('\\') != std::string::npos || !ReadClassesText(current + "\\CLSID", &text))
      return CO_E_CLASSSTRING;
  }
  return q9com::GuidFromString(text.c_str(), clsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
  if (!progId) return E_INVALIDARG;
  *progId = nullptr;
  std::string text;
  if (!ReadClassesText("CLSID\\" + q9com::GuidToString(clsid) + "\\ProgID", &text) || text.empty())
    return REGDB_E_CLASSNOTREG;
  // The length of -1 makes the count include the terminator: "Abc" gives 4. The caller frees the
  // result with CoTaskMemFree.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (n <= 0) return REGDB_E_CLASSNOTREG;
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc(static_cast<std::size_t>(n) * sizeof(OLECHAR)));
  if (!out) return E_OUTOFMEMORY;
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out, n);
  *progId = out;
  return S_OK;
}

void CoFreeUnusedLibraries() {
  std::lock_guard<std::mutex> lock(g_librariesLock);
  for (auto it = Libraries().begin(); it != Libraries().end();) {
    // DllCanUnloadNow runs with the lock held, so it must not load a server. erase gives the next
    // entry, so only the other branch advances.
    if (it->second.canUnloadNow && it->second.canUnloadNow() == S_OK) {
      ::dlclose(it->second.handle);
      it = Libraries().erase(it);
    } else {
      ++it;
    }
  }
}

namespace q9com {

std::string LastLoadError() { return t_loadError; }

HRESULT RegisterServer(const char* libraryPath) { return RunServerEntry(libraryPath, "DllRegisterServer"); }
HRESULT UnregisterServer(const char* libraryPath) { return RunServerEntry(libraryPath, "DllUnregisterServer"); }

std::string ModulePath(const void* address) {
  Dl_info info{};
  if (!::dladdr(address, &info) || !info.dli_fname) return {};
  char resolved[4096];
  if (::realpath(info.dli_fname, resolved)) return resolved;
  return info.dli_fname;
}

HRESULT WriteRegScript(HKEY root, const std::string& base, const std::vector<RegScriptKey>& keys) {
  for (const auto& k : keys) {
    std::string path = base + k.path;
    // Old content goes before the key is written again, so a parent marked removeWhole has to
    // precede its children in the list. Under HKEY_CLASSES_ROOT nothing is deleted here and values
    // are merged into what exists.
    if (root != HKEY_CLASSES_ROOT && k.removeWhole) RegDeleteTreeA(root, path.c_str());
    HKEY key = nullptr;
    LSTATUS rc = RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                                 nullptr);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
    auto set = [&](const char* name, const std::string& value) {
      return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>(value.size() + 1));
    };
    if (k.hasDefault) rc = set(nullptr, k.defaultValue);
    for (std::size_t i = 0; rc == ERROR_SUCCESS && i < k.values.size(); ++i)
      rc = set(k.values[i].first.c_str(), k.values[i].second);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
  }
  return S_OK;
}

HRESULT RemoveRegScript(HKEY root, const std::string& base, const std::vector<RegScriptKey>& keys) {
  HRESULT result = S_OK;
  for (const auto& k : keys) {
    if (!k.removeWhole) continue;
    LSTATUS rc = RegDeleteTreeA(root, (base + k.path).c_str());
    // A key already gone counts as removed. Other failures do not stop the loop, and the first one
    // is reported.
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && SUCCEEDED(result))
      result = HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
  }
  return result;
}

HRESULT WriteRegScript(const std::vector<RegScriptKey>& keys) { return WriteRegScript(HKEY_CLASSES_ROOT, {}, keys); }
HRESULT RemoveRegScript(const std::vector<RegScriptKey>& keys) { return RemoveRegScript(HKEY_CLASSES_ROOT, {}, keys); }

HRESULT RegisterCategory(REFGUID catid, LCID locale, const char* description) {
  char name[16];
  // The value name is the locale in hex without padding: 0x409 becomes "409".
  std::snprintf(name, sizeof name, "%x", locale);
  RegScriptKey key;
  key.path = "Component Categories\\" + GuidToString(catid);
  key.values.emplace_back(name, description ? description : "");
  return WriteRegScript({key});
}

HRESULT RegisterClassImplCategory(REFCLSID clsid, REFGUID catid) {
  RegScriptKey key;
  key.path = "CLSID\\" + GuidToString(clsid) + "\\Implemented Categories\\" + GuidToString(catid);
  return WriteRegScript({key});
}

}  // namespace q9com
