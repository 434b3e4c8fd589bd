// The library entry of Q9qnAPI: load and unload, the class table, the server
// exports and registration.
#include <vector>

#include "PropertyBag.h"
#include "ZadEzorirEx.h"
#include "com/runtime.h"
#include "m_filelog.h"
#include "m_log.h"
#include "m_wxassert.h"
#include "oauth2/oauth2.h"
#include "u_processinit.h"

namespace {

// The component categories the classes implement.
constexpr CATID CATID_SafeForScripting = q9com::MakeGuid("7DD95801-9882-11CF-9FA9-00AA006C42C4");
constexpr CATID CATID_SafeForInitializing = q9com::MakeGuid("7DD95802-9882-11CF-9FA9-00AA006C42C4");

// DllGetClassObject finds a class only through this table, while Script() and DllRegisterServer
// name the same two classes on their own. A class added in one place has to be added in the
// others, or it is registered but cannot be created.
const q9com::ClassEntry kClasses[] = {
    {&CLSID_ZadEzorirEx, &q9com::CreateObject<CZadEzorirEx>},
    {&CLSID_PropertyBagX, &q9com::CreateObject<CPropertyBagXImpl>},
};

// The OAuth client's levels 0..7 as log levels (0 is never written).
void OAuthLogBridge(std::uint16_t level, const char* message, std::int32_t line, const char* function,
                    const char* file) {
  // Indexed by the OAuth level: level 4, for example, becomes 48 and is written once the log level
  // is 48 or higher. Levels 6 and 7 both map to 112.
  static const int kLevels[] = {65535, 0, 1, 2, 48, 80, 112, 112};
  // Keeps the index inside the eight entries; the level is unsigned, so no lower bound is needed.
  if (level >= 8) return;
  int mapped = kLevels[level];
  IUErrorLog* log = g_pErrorLog;
  if (log && log->GetLogLevel() >= mapped) q9log::WriteLine(log, mapped, file, line, function, message);
}

// Load and unload of the library.
struct LibraryEntry {
  // Runs when the library is loaded, because g_entry is a static object. The log file is opened
  // before the OAuth handler is set and before the first line is written.
  LibraryEntry() {
    m_log.log().Open("ROZUDEV", "w");
    OAuth2SetLogHandler(&OAuthLogBridge, 4);
    Q9LOG_DETAILF("::DllMain", "ActiveX control location: \"%1\"",
                  q9com::ModulePath(reinterpret_cast<const void*>(&OAuthLogBridge)).c_str());
    // The process's start-up step of the event handler (a program that loads
    // the library may have run it already; then nothing happens).
    InitProcessEventHandler();
  }
  // The handler is taken out before the log closes: OAuthLogBridge lives in this library, and its
  // address must not be called once the library is gone.
  ~LibraryEntry() {
    OAuth2SetLogHandler(nullptr, 4);
    m_log.log().Close();
  }
  UModuleFileLog m_log;
} g_entry;

// The registry script of one class: its ProgIDs and its CLSID key.
void ClassScript(std::vector<q9com::RegScriptKey>& keys, REFCLSID clsid, const std::string& description,
                 const std::string& progId, const std::string& module) {
  std::string id = q9com::GuidToString(clsid);
  // The progId "RozUdev.PropertyBagX" gives "RozUdev.PropertyBagX.1". Both names lead to the same
  // CLSID, and CurVer points from the plain name to the versioned one.
  std::string versioned = progId + ".1";
  keys.push_back(q9com::ScriptKey(versioned, description, true));
  keys.push_back(q9com::ScriptKey(versioned + "\\CLSID", id));
  keys.push_back(q9com::ScriptKey(progId, description, true));
  keys.push_back(q9com::ScriptKey(progId + "\\CLSID", id));
  keys.push_back(q9com::ScriptKey(progId + "\\CurVer", versioned));
  std::string c = "CLSID\\" + id;
  keys.push_back(q9com::ScriptKey(c, description, true));
  keys.push_back(q9com::ScriptKey(c + "\\ProgID", versioned));
  keys.push_back(q9com::ScriptKey(c + "\\VersionIndependentProgID", progId));
  keys.push_back(q9com::ScriptKey(c + "\\Programmable"));
  keys.push_back(q9com::ScriptKey(c + "\\InprocServer32", module));
  // Adds a named value to the key pushed just before, InprocServer32, so no other push may come
  // between the two lines.
  keys.back().values.emplace_back("ThreadingModel", "Apartment");
  keys.push_back(q9com::ScriptKey(c + "\\Control"));
  keys.push_back(q9com::ScriptKey(c + "\\ToolboxBitmap32", module + ", 201"));
  keys.push_back(q9com::ScriptKey(c + "\\MiscStatus", "0"));
  keys.push_back(q9com::ScriptKey(c + "\\MiscStatus\\1", "131473"));
  keys.push_back(q9com::ScriptKey(c + "\\TypeLib", q9com::GuidToString(LIBID_ROZUDEVLib)));
  keys.push_back(q9com::ScriptKey(c + "\\Version", "1.0"));
}

// Registration and removal both build their keys here, so a key added to the script is also
// covered by DllUnregisterServer.
std::vector<q9com::RegScriptKey> Script() {
  // An address inside this library makes the path that of the library, not of the program that
  // loaded it.
  std::string module = q9com::ModulePath(reinterpret_cast<const void*>(&OAuthLogBridge));
  std::vector<q9com::RegScriptKey> keys;
  ClassScript(keys, CLSID_ZadEzorirEx, "Halbrook ZadEzorirEx", "RozUdev.ZadEzorirEx", module);
  ClassScript(keys, CLSID_PropertyBagX, "Halbrook PropertyBagX", "RozUdev.PropertyBagX", module);
  // The type library: its description and the module that carries it.
  std::string lib = "TypeLib\\" + q9com::GuidToString(LIBID_ROZUDEVLib);
  // HELPDIR takes the folder without its final slash: "/opt/a/b.so" gives "/opt/a". A path with no
  // slash is kept whole, since substr then runs to the end.
  std::string folder = module.substr(0, module.find_last_of('/'));
  keys.push_back(q9com::ScriptKey(lib, {}, true));
  keys.push_back(q9com::ScriptKey(lib + "\\1.0", "Halbrook ZadEzorir Type Library"));
  keys.push_back(q9com::ScriptKey(lib + "\\1.0\\FLAGS", "0"));
  keys.push_back(q9com::ScriptKey(lib + "\\1.0\\HELPDIR", folder));
  keys.push_back(q9com::ScriptKey(lib + "\\1.0\\0\\linux64", module));
  return keys;
}

// Arguments of the test hook, converted to what the event takes.
class HookArgs {
 public:
  // One slot per argument is made up front and the vector never grows, so the pointers handed out
  // stay valid as long as this object. The args array is borrowed and must outlive it.
  HookArgs(const VARIANT* args, UINT count) : m_args(args), m_count(count), m_held(count) {}
  BSTR Text(UINT i) { return Convert(i, VT_BSTR).bstrVal; }
  LONG Long(UINT i) { return Convert(i, VT_I4).lVal; }
  ULONG ULong(UINT i) { return Convert(i, VT_UI4).ulVal; }
  IDispatch* Object(UINT i) { return Convert(i, VT_DISPATCH).pdispVal; }
  // A null object passes through as a null bag. Otherwise the queried interface is kept in m_bags,
  // because the local CComPtr releases its reference on return and the caller gets only a raw
  // pointer.
  UPropertyArray* Bag(UINT i) {
    IDispatch* d = Object(i);
    if (!d) return nullptr;
    CComPtr<UPropertyArray> bag;
    if (FAILED(d->QueryInterface(IID_UPropertyArray, reinterpret_cast<void**>(&bag)))) throw E_INVALIDARG;
    m_bags.push_back(bag);
    return bag;
  }

 private:
  // Each index has a single slot, so converting it a second time would free the string or object
  // returned the first time. RaiseEvent therefore reads each index once per event.
  const VARIANT& Convert(UINT i, VARTYPE vt) {
    // Too few arguments end in E_INVALIDARG before the event fires, since all arguments are
    // evaluated before the call. Surplus ones are ignored.
    if (i >= m_count) throw E_INVALIDARG;
    if (FAILED(VariantChangeType(&m_held[i], &m_args[i], 0, vt))) throw E_INVALIDARG;
    return m_held[i];
  }
  const VARIANT* m_args;
  UINT m_count;
  std::vector<CComVariant> m_held;
  std::vector<CComPtr<UPropertyArray>> m_bags;
};

// The order in which C++ evaluates the arguments of a call is not fixed; that does no harm here,
// as each conversion touches only its own slot.
HRESULT RaiseEvent(CZadEzorirEx& z, DISPID dispid, HookArgs& a) {
  switch (dispid) {
    case 0: return z.FireError(a.Text(0), a.Text(1), a.Text(2), a.Long(3));
    case DISPID_OnOpenSession: return z.Fire_OnOpenSession(a.Text(0));
    case DISPID_OnOpenSessionFailed: return z.Fire_OnOpenSessionFailed(a.Text(0), a.Long(1));
    case DISPID_OnGetFavorites: return z.Fire_OnGetFavorites(a.Text(0), a.Long(1), a.Bag(2));
    case DISPID_OnGetFavoritesFailed: return z.Fire_OnGetFavoritesFailed(a.Text(0), a.Text(1), a.Long(2));
    case DISPID_OnGetFavoriteParams:
      return z.Fire_OnGetFavoriteParams(a.Text(0), a.Text(1), a.Bag(2), a.Object(3));
    case DISPID_OnGetFavoriteParamsFailed:
      return z.Fire_OnGetFavoriteParamsFailed(a.Text(0), a.Text(1), a.Text(2), a.Long(3));
    case DISPID_OnOpen: return z.Fire_OnOpen(a.Text(0), a.Text(1));
    case DISPID_OnOpenFailed: return z.Fire_OnOpenFailed(a.Text(0), a.Text(1), a.Text(2), a.Long(3));
    case DISPID_OnStartDownload: return z.Fire_OnStartDownload(a.Text(0), a.Text(1), a.Long(2));
    case DISPID_OnDownloadProgress: return z.Fire_OnDownloadProgress(a.Text(0), a.Text(1), a.Long(2));
    case DISPID_OnFinishDownload: return z.Fire_OnFinishDownload(a.Text(0), a.Text(1));
    case DISPID_OnStateChanged: return z.Fire_OnStateChanged(a.Text(0), a.Text(1), a.Text(2));
    case DISPID_OnWarning: return z.Fire_OnWarning(a.Text(0), a.Text(1), a.Text(2));
    case DISPID_OnError: return z.Fire_OnError(a.Text(0), a.Text(1), a.Text(2));
    case DISPID_OnCloseSession: return z.Fire_OnCloseSession();
    case DISPID_OnCloseSessionFailed: return z.Fire_OnCloseSessionFailed(a.Text(0), a.Long(1));
    case DISPID_OnConnected: return z.Fire_OnConnected(a.Text(0), a.Text(1));
    case DISPID_OnDisconnected: return z.Fire_OnDisconnected(a.Text(0), a.Text(1));
    case DISPID_OnData: return z.Fire_OnData(a.Long(0), a.Long(1), a.Long(2), a.Long(3));
    case DISPID_OnCheckSessionComplete: return z.Fire_OnCheckSessionComplete(a.Long(0));
    case DISPID_OnResetSessionTimeoutComplete: return z.Fire_OnResetSessionTimeoutComplete(a.Long(0));
    case DISPID_OnCredentialsAvailable:
      return z.Fire_OnCredentialsAvailable(a.Text(0), a.Text(1), a.Text(2), a.Long(3));
    case DISPID_OnReconnecting: return z.Fire_OnReconnecting(a.Text(0), a.Text(1), a.Long(2), a.Long(3));
    case DISPID_OnError2: return z.Fire_OnError2(a.Text(0), a.Text(1), a.Text(2), a.Long(3));
    case DISPID_OnData2:
      // The last four values are read unsigned: 3000000000 converts here, whereas Long would
      // overflow and throw E_INVALIDARG.
      return z.Fire_OnData2(a.Text(0), a.Text(1), a.ULong(2), a.ULong(3), a.ULong(4), a.ULong(5));
    case DISPID_OnCheckSessionFailed: return z.Fire_OnCheckSessionFailed(a.Text(0), a.Long(1));
    case DISPID_OnGetSessionInfoComplete:
      return z.Fire_OnGetSessionInfoComplete(a.Text(0), a.Long(1), a.Object(2));
    case DISPID_OnOAuthCompleteCallback: return z.Fire_OnOAuthCompleteCallback(a.Long(0));
    case DISPID_OnBeforeNavigateURLCallback: return z.Fire_OnBeforeNavigateURLCallback(a.Text(0));
    default: return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
  return q9com::GetClassObjectFrom(kClasses, std::size(kClasses), clsid, riid, object);
}

// Any outstanding module lock, even one, gives S_FALSE and tells the host to keep the library
// loaded.
extern "C" HRESULT DllCanUnloadNow() { return q9com::ModuleLockCount() == 0 ? S_OK : S_FALSE; }

extern "C" HRESULT DllRegisterServer() {
  HRESULT result = q9com::WriteRegScript(Script());
  if (FAILED(result)) return result;
  // std::pair's deduction turns both literals into const char*, so the two pairs have one type
  // despite their different text lengths, as the braced list requires.
  for (const auto& [catid, description] :
       {std::pair{CATID_SafeForInitializing, "Controls safely initializable from persistent data!"},
        std::pair{CATID_SafeForScripting, "Controls safely scriptable!"}}) {
    HRESULT hr = q9com::RegisterCategory(catid, 0x409, description);
    // Each step runs only if the one before succeeded, so the single check after them returns the
    // first failure. The category itself is registered before the classes that claim it.
    if (SUCCEEDED(hr)) hr = q9com::RegisterClassImplCategory(CLSID_ZadEzorirEx, catid);
    if (SUCCEEDED(hr)) hr = q9com::RegisterClassImplCategory(CLSID_PropertyBagX, catid);
    if (FAILED(hr)) return hr;
  }
  return result;
}

extern "C" HRESULT DllUnregisterServer() { return q9com::RemoveRegScript(Script()); }

extern "C" HRESULT DllRaiseEventForTest(IUnknown* object, DISPID dispid, const VARIANT* args, UINT count) {
  // A null args pointer is accepted only with a count of 0.
  if (!object || (count && !args)) return E_INVALIDARG;
  CComPtr<IZadEzorirEx> session;
  if (FAILED(object->QueryInterface(IID_IZadEzorirEx, reinterpret_cast<void**>(&session)))) return E_INVALIDARG;
  // The event methods belong to the concrete class, so another implementation of the interface is
  // refused. The session pointer holds a reference, which keeps self alive even if an event
  // handler releases the object.
  auto* self = dynamic_cast<CZadEzorirEx*>(session.get());
  if (!self) return E_INVALIDARG;
  try {
    HookArgs a(args, count);
    return RaiseEvent(*self, dispid, a);
  } catch (HRESULT hr) {
    // The code thrown by HookArgs becomes the return value; with the catch-all after it, no C++
    // exception leaves this C entry point.
    return hr;
  } catch (...) {
    return E_FAIL;
  }
}

// The entry of the logon-UI process, called by the launcher with the launcher's
// own window, this library's handle, its command line and the show state;
// only the handle is used. The process's exit code is the result.
extern "C" DWORD DllWebLogonEntryPoint(HWND, void* instance, const char*, int) {
  // Done before LogonUIWinMain so that the routing is in place for its whole run.
  q9log::RouteWxAssertions();
  return LogonUIWinMain(instance);
}
