// A control module for the removal tests: registers its class for the machine
// or the user with a ProgID, a version-independent ProgID, a type library and
// an interface, the way an in-process server does. Its unregistration takes
// away only the server entry and the interface, as careless modules do, so
// that the remover's own clean-up has the rest to remove.
#include <dlfcn.h>

#include <string>

#include "registry/registry.h"

namespace {

const std::string kClsid = "{5E1F0C2A-3B4D-4E6F-8A9B-0C1D2E3F4A5B}";
const std::string kLib = "{5E1F0C2A-3B4D-4E6F-8A9B-0C1D2E3F4A5C}";
const std::string kIid = "{5E1F0C2A-3B4D-4E6F-8A9B-0C1D2E3F4A5D}";
const std::string kClasses = "Software\\Classes\\";

std::string OwnPath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&OwnPath), &info) || !info.dli_fname) return {};
  return info.dli_fname;
}

bool Set(HKEY root, const std::string& key, const char* name, const std::string& text) {
  return RegSetKeyValueA(root, key.c_str(), name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1)) ==
         ERROR_SUCCESS;
}

HRESULT Register(HKEY root) {
  std::string cls = kClasses + "CLSID\\" + kClsid;
  std::string path = OwnPath();
  bool ok = Set(root, cls, nullptr, "Q9 Remove Test Control") && Set(root, cls + "\\InprocServer32", nullptr, path) &&
            Set(root, cls + "\\InprocServer32", "ThreadingModel", "Apartment") &&
            Set(root, cls + "\\ProgID", nullptr, "Q9.RemoveTest.1") &&
            Set(root, cls + "\\VersionIndependentProgID", nullptr, "Q9.RemoveTest") &&
            Set(root, cls + "\\TypeLib", nullptr, kLib) && Set(root, cls + "\\Version", nullptr, "1.0") &&
            Set(root, kClasses + "Q9.RemoveTest.1\\CLSID", nullptr, kClsid) &&
            Set(root, kClasses + "Q9.RemoveTest\\CLSID", nullptr, kClsid) &&
            Set(root, kClasses + "Q9.RemoveTest\\CurVer", nullptr, "Q9.RemoveTest.1") &&
            Set(root, kClasses + "TypeLib\\" + kLib + "\\1.0\\0\\win32", nullptr, path) &&
            Set(root, kClasses + "Interface\\" + kIid, nullptr, "IQ9RemoveTest") &&
            Set(root, kClasses + "Interface\\" + kIid + "\\TypeLib", nullptr, kLib);
  return ok ? 0 : static_cast<HRESULT>(0x80070005u);
}

HRESULT Unregister(HKEY root) {
  RegDeleteTreeA(root, (kClasses + "CLSID\\" + kClsid + "\\InprocServer32").c_str());
  RegDeleteTreeA(root, (kClasses + "Interface\\" + kIid).c_str());
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() { return Register(HKEY_LOCAL_MACHINE); }
extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServerUser() {
  return Register(HKEY_CURRENT_USER);
}
extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return Unregister(HKEY_LOCAL_MACHINE);
}
extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServerUser() {
  return Unregister(HKEY_CURRENT_USER);
}
