// A small in-process server for the object layer's tests: one class,
// registered under the ProgIDs "Q9Test.Counter" and "Q9Test.Counter.1".
#include "com/runtime.h"
#include "msg/window.h"
#include "counter_object.h"

namespace {
const q9com::ClassEntry kClasses[] = {{&CLSID_TestCounter, &q9com::CreateObject<CTestCounter>}};

std::vector<q9com::RegScriptKey> Script() {
  std::string clsid = q9com::GuidToString(CLSID_TestCounter);
  std::string path = q9com::ModulePath(reinterpret_cast<const void*>(&Script));
  std::vector<q9com::RegScriptKey> keys;
  keys.push_back(q9com::ScriptKey("Q9Test.Counter.1", "Test counter", true));
  keys.push_back(q9com::ScriptKey("Q9Test.Counter.1\\CLSID", clsid));
  keys.push_back(q9com::ScriptKey("Q9Test.Counter", "Test counter", true));
  keys.push_back(q9com::ScriptKey("Q9Test.Counter\\CurVer", "Q9Test.Counter.1"));
  keys.push_back(q9com::ScriptKey("CLSID\\" + clsid, "Test counter", true));
  keys.push_back(q9com::ScriptKey("CLSID\\" + clsid + "\\InprocServer32", path));
  keys.back().values.emplace_back("ThreadingModel", "Apartment");
  keys.push_back(q9com::ScriptKey("CLSID\\" + clsid + "\\ProgID", "Q9Test.Counter.1"));
  return keys;
}
}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  return q9com::GetClassObjectFrom(kClasses, std::size(kClasses), clsid, riid, object);
}
extern "C" HRESULT DllCanUnloadNow() { return q9com::ModuleLockCount() == 0 ? S_OK : S_FALSE; }
extern "C" HRESULT DllRegisterServer() { return q9com::WriteRegScript(Script()); }
extern "C" HRESULT DllUnregisterServer() { return q9com::RemoveRegScript(Script()); }
extern "C" long TestServerObjects() { return q9com::ModuleLockCount(); }

// A window of the server library: the message it gets ends the caller's loop
// with the message's wParam, so a test sees that its loop runs the library's windows.
extern "C" HWND TestServerCreateWindow() {
  return CreateMessageWindow(
      [](HWND, UINT message, WPARAM wParam, LPARAM) -> LRESULT {
        if (message == WM_USER + 1) PostQuitMessage(static_cast<int>(wParam));
        return 0;
      },
      nullptr);
}
