// q9probe com create|register|unregister: objects through the object layer.
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <utility>

#include "RozUdev.h"
#include "com/runtime.h"
#include "com/stream.h"
#include "m_strings.h"
#include "probe.h"
#include "win/codepage.h"

namespace {

// The interfaces a created object is asked for, in this order.
const std::pair<const char*, const IID*> kInterfaces[] = {
    {"IUnknown", &IID_IUnknown},
    {"IDispatch", &IID_IDispatch},
    {"IZadEzorirEx", &IID_IZadEzorirEx},
    {"IZadEzorirExWithWebLogin", &IID_IZadEzorirExWithWebLogin},
    {"IZadEzorirExConnectionSettings", &IID_IZadEzorirExConnectionSettings},
    {"IZadEzorirExConnectionSettingsEx", &IID_IZadEzorirExConnectionSettingsEx},
    {"IZadEzorirExConnectionSettingsEx2", &IID_IZadEzorirExConnectionSettingsEx2},
    {"IZadEzorirExConnectionSettingsEx3", &IID_IZadEzorirExConnectionSettingsEx3},
    {"IZadEzorirExConnectionSettingsEx4", &IID_IZadEzorirExConnectionSettingsEx4},
    {"IZadEzorirExConnectionSettingsEx5", &IID_IZadEzorirExConnectionSettingsEx5},
    {"IZadEzorirExWithOAuthLogin", &IID_IZadEzorirExWithOAuthLogin},
    {"IZadEzorirEx2", &IID_IZadEzorirEx2},
    {"IZadEzorirCfgManager", &IID_IZadEzorirCfgManager},
    {"IZadEzorirCfgManagerEx", &IID_IZadEzorirCfgManagerEx},
    {"IZadEzorirCfgManagerEx2", &IID_IZadEzorirCfgManagerEx2},
    {"IZadEzorirLoginEx", &IID_IZadEzorirLoginEx},
    {"IZadEzorirLoginEx2", &IID_IZadEzorirLoginEx2},
    {"IZadEzorirExSession", &IID_IZadEzorirExSession},
    {"IConnectionPointContainer", &IID_IConnectionPointContainer},
    {"IPropertyBagX", &IID_IPropertyBagX},
    {"UPropertyArray", &IID_UPropertyArray},
    {"IPropertyBag", &IID_IPropertyBag},
    {"IPropertyBag2", &IID_IPropertyBag2},
    {"IPersistStream", &IID_IPersistStream},
};

// Appends the object layer's last load error to the text when there is one. The HRESULT is cast to
// unsigned before it is widened, so where long has 64 bits 0x80040154 is reported as 2147746132
// and not as a negative number. The caller returns this result as the command's own.
int Failed(HRESULT hr, const std::string& what) {
  std::string text = what;
  std::string reason = q9com::LastLoadError();
  if (!reason.empty()) text += ": " + reason;
  return q9probe::Fail(static_cast<long>(static_cast<unsigned>(hr)), text);
}

// Resolves links and relative parts against the current directory. realpath fails when the file
// does not exist; the text then comes back unchanged, so the later failure message still names
// what was typed.
std::string Absolute(const std::string& path) {
  char resolved[4096];
  return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// com create PROGID: prints the class identifier, then each interface the object answers.
int Create(const std::string& progId) {
  CoInitialize(nullptr);
  // One unit per byte, which is a true conversion for ASCII identifiers such as
  // "RozUdev.ZadEzorirEx".
  std::u16string wide(progId.begin(), progId.end());
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(wide.c_str(), &clsid);
  if (FAILED(hr)) return Failed(hr, "no class for " + progId);
  CComPtr<IUnknown> object;
  // Asks for IUnknown alone, so an object that lacks any of the listed interfaces still counts as
  // created; the loop below finds out which ones it has.
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object));
  if (FAILED(hr)) return Failed(hr, "cannot create " + progId);
  std::printf("%s\n", q9com::GuidToString(clsid).c_str());
  for (const auto& [name, iid] : kInterfaces) {
    CComPtr<IUnknown> answered;
    // The pointer is new in each pass, so a reference gained here is dropped before the next
    // interface is asked for. A refused interface prints nothing and leaves the exit code at 0.
    if (SUCCEEDED(object->QueryInterface(*iid, reinterpret_cast<void**>(&answered)))) std::printf("%s\n", name);
  }
  // Released by hand because the smart pointer's destructor runs only at the return, after
  // CoUninitialize. The object has to be gone before its library can count as unused and before
  // the layer is shut down.
  object.Release();
  CoFreeUnusedLibraries();
  CoUninitialize();
  return 0;
}

int ComCommand(const q9probe::Args& args) {
  if (args.size() != 2) return q9probe::Fail(87, "usage: com create PROGID | com register|unregister LIBRARY");
  if (args[0] == "create") return Create(args[1]);
  if (args[0] == "register" || args[0] == "unregister") {
    std::string path = Absolute(args[1]);
    // The check above admits two words, so whatever is not "register" here is "unregister".
    HRESULT hr = args[0] == "register" ? q9com::RegisterServer(path.c_str()) : q9com::UnregisterServer(path.c_str());
    if (FAILED(hr)) return Failed(hr, args[0] + " failed for " + path);
    std::printf("0\n");
    return 0;
  }
  return q9probe::Fail(87, "unknown com command " + args[0]);
}

}  // namespace

Q9PROBE_COMMAND("com", "create PROGID | register LIBRARY | unregister LIBRARY", ComCommand);
