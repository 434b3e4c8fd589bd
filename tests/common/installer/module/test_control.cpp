// A control module for the installer tests: registers its class for the
// machine or the user the way a real in-process server does. The environment
// variable Q9_TEST_CONTROL_RESULT makes its entry points answer another value.
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

#include "registry/registry.h"

#ifndef Q9_TEST_CONTROL_CLSID
// The build can define this itself, so the same source can make modules that register different
// classes.
#define Q9_TEST_CONTROL_CLSID "{0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9}"
#endif

namespace {

// Passes its own address to dladdr, which answers with the module that contains it, so the path is
// right wherever the module was copied. Empty when the lookup fails.
std::string OwnPath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&OwnPath), &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

// An unset or empty variable gives the fallback. Base 0 takes decimal and 0x forms, and with a
// 64-bit long a text such as 0x80070005 goes through the cast to become a negative HRESULT.
HRESULT Scripted(HRESULT fallback) {
  const char* v = std::getenv("Q9_TEST_CONTROL_RESULT");
  return v && *v ? static_cast<HRESULT>(std::strtol(v, nullptr, 0)) : fallback;
}

HRESULT Register(HKEY root) {
  std::string base = std::string("Software\\Classes\\CLSID\\") + Q9_TEST_CONTROL_CLSID;
  std::string path = OwnPath();
  std::string model = "Apartment";
  // The size counts the terminating NUL: 15 characters and 1 make 16. The chain stops at the first
  // failed write and leaves earlier values in place.
  if (RegSetKeyValueA(root, base.c_str(), nullptr, REG_SZ, "Q9 Test Control", 16) != ERROR_SUCCESS ||
      RegSetKeyValueA(root, (base + "\\InprocServer32").c_str(), nullptr, REG_SZ, path.c_str(),
                      static_cast<DWORD>(path.size() + 1)) != ERROR_SUCCESS ||
      RegSetKeyValueA(root, (base + "\\InprocServer32").c_str(), "ThreadingModel", REG_SZ, model.c_str(),
                      static_cast<DWORD>(model.size() + 1)) != ERROR_SUCCESS)
    return static_cast<HRESULT>(0x80070005u);
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  HRESULT hr = Scripted(0);
  // A scripted failure or 1 is answered without touching the registry. Any other value, such as 2,
  // goes on to the real registration, whose result is then the answer.
  return hr < 0 || hr == 1 ? hr : Register(HKEY_LOCAL_MACHINE);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServerUser() {
  HRESULT hr = Scripted(0);
  return hr < 0 || hr == 1 ? hr : Register(HKEY_CURRENT_USER);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  std::string base = std::string("Software\\Classes\\CLSID\\") + Q9_TEST_CONTROL_CLSID;
  // The result is ignored, so a class that is already gone still answers 0.
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, base.c_str());
  return 0;
}
