// Creating objects by class identifier or ProgID, and registering servers.
//
// A class is registered in the registry layer, below HKEY_CLASSES_ROOT:
//   CLSID\{clsid}\InprocServer32   default value: the server library's absolute path
//   PROGID\CLSID                   default value: the class identifier
// CoCreateInstance loads the library with dlopen (once per process copy of
// this layer; a library is never unmapped, since a server may leave threads
// running in its code), asks its DllGetClassObject for the class factory and
// creates the object through it. A server library exports the four entry
// points declared below.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "com/unknown.h"
#include "registry/registry.h"

using LCID = DWORD;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_ALL = 0x17;

constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
constexpr DWORD COINIT_MULTITHREADED = 0x0;

// Apartments are not enforced: every object of the suite is used on the thread
// that made it. These count per thread so that pairs balance (S_FALSE when the
// thread was initialised already).
HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();

// Only in-process servers exist: a context without CLSCTX_INPROC_SERVER gives
// REGDB_E_CLASSNOTREG. Failures: REGDB_E_CLASSNOTREG (no registration),
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) (the library cannot be loaded; the
// loader's text is in q9com::LastLoadError), HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)
// (no DllGetClassObject), or what the server answers.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID riid, void** object);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);
// PROGID\CLSID, following PROGID\CurVer when the ProgID has no CLSID of its
// own; CO_E_CLASSSTRING when neither names a class.
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid);
// CLSID\{clsid}\ProgID as a task-memory string; REGDB_E_CLASSNOTREG without it.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);
// Forgets the libraries whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

// The entry points of a server library.
extern "C" {
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID riid, void** object);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllUnregisterServerFn = HRESULT (*)();
}

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

namespace q9com {

// The loader's text of the calling thread's last failed load, empty when none.
std::string LastLoadError();

// Loads a server library and runs its DllRegisterServer (or
// DllUnregisterServer), as the registration tool does.
HRESULT RegisterServer(const char* libraryPath);
HRESULT UnregisterServer(const char* libraryPath);

// The absolute path of the module (program or library) that holds 'address'.
std::string ModulePath(const void* address);

// One key of a registration script, below HKEY_CLASSES_ROOT: its path
// ("CLSID\\{...}\\InprocServer32"), its default value when it has one, and
// named text values. 'removeWhole' marks the keys that unregistration deletes
// with everything below them; other keys stay.
struct RegScriptKey {
  std::string path;
  bool hasDefault = false;
  std::string defaultValue;
  std::vector<std::pair<std::string, std::string>> values;
  bool removeWhole = false;
};
// A key with a default value (none when 'value' is empty).
inline RegScriptKey ScriptKey(std::string path, std::string value = {}, bool removeWhole = false) {
  RegScriptKey k;
  k.path = std::move(path);
  k.hasDefault = !value.empty();
  k.defaultValue = std::move(value);
  k.removeWhole = removeWhole;
  return k;
}
// Creates every key and writes its values (REG_SZ); the first failure ends it,
// as HRESULT_FROM_WIN32 of the registry's error.
HRESULT WriteRegScript(const std::vector<RegScriptKey>& keys);
// Deletes the keys marked removeWhole; a key already gone is no failure.
HRESULT RemoveRegScript(const std::vector<RegScriptKey>& keys);
// The same below one hive's classes key (root HKEY_CURRENT_USER or
// HKEY_LOCAL_MACHINE, base "Software\\Classes\\"); there a key marked
// removeWhole is also made afresh when written, so nothing of an older
// registration stays below it.
HRESULT WriteRegScript(HKEY root, const std::string& base, const std::vector<RegScriptKey>& keys);
HRESULT RemoveRegScript(HKEY root, const std::string& base, const std::vector<RegScriptKey>& keys);

// Component categories: the category's description for a locale
// ("Component Categories\\{catid}\\<locale in hex>"), and a class's
// "Implemented Categories\\{catid}" key.
HRESULT RegisterCategory(REFGUID catid, LCID locale, const char* description);
HRESULT RegisterClassImplCategory(REFCLSID clsid, REFGUID catid);

}  // namespace q9com

