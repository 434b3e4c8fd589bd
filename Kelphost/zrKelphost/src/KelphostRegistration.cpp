// The control library's registration and unregistration.
#include "KelphostRegistration.h"

#include "BrowserIfc.h"
#include "BrowserRegistration.h"
#include "KelphostIds.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_registry.h"
#include "m_wide.h"
#include "zrSmartUpdateEx.h"

namespace q9kelphost {

namespace {

// Builds the library's registry script as a flat list of keys, writes or removes it below one
// root's classes, and has q9vpn register itself through a command line. ProgIds, ClassKey and
// InterfaceKey append to the list that RegistrationScript returns, and UpdateRegistry uses the
// same list in both directions, so removal covers what registration wrote. The install scope
// decides whether the plain entries hand over to the user variants. A failing host command throws;
// the entry that ran it catches and logs this and still returns a result.
constexpr const char* kClasses = "Software\\Classes\\";
constexpr const char* kPreApprovedKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\PreApproved\\";
constexpr DWORD kHostRegistrationTimeoutMs = 30000;
// These go to AddToPreApprovedList; the user's 2 is also the value GetIEInstallScope gives for a
// per-user install.
constexpr int kScopeMachine = 1;
constexpr int kScopeUser = 2;
// The marshallers of dual and dispatch interfaces.
constexpr const char* kAutomationMarshaller = "{00020424-0000-0000-C000-000000000046}";
constexpr const char* kDispatchMarshaller = "{00020420-0000-0000-C000-000000000046}";

using Keys = std::vector<q9com::RegScriptKey>;

// Both names lead to the class, and CurVer leads from the plain name to the versioned one:
// "ZRKelphost.Host" points to "ZRKelphost.Host.1". The true flag (ForceRemove) sits on the two top
// keys, whose subkeys go with them.
void ProgIds(Keys& keys, const std::string& progId, const std::string& description, REFCLSID clsid) {
  std::string id = q9com::GuidToString(clsid);
  std::string versioned = progId + ".1";
  keys.push_back(q9com::ScriptKey(versioned, description, true));
  keys.push_back(q9com::ScriptKey(versioned + "\\CLSID", id));
  keys.push_back(q9com::ScriptKey(progId, description, true));
  keys.push_back(q9com::ScriptKey(progId + "\\CLSID", id));
  keys.push_back(q9com::ScriptKey(progId + "\\CurVer", versioned));
}

// A class's key with the entries every class of the library has.
std::string ClassKey(Keys& keys, REFCLSID clsid, const std::string& description, const std::string& progId,
                     const std::string& module, bool forceRemoveProgrammable) {
  // The class's own key goes in ahead of its subkeys, and its path is returned so that the caller
  // can append further entries below it.
  std::string c = "CLSID\\" + q9com::GuidToString(clsid);
  keys.push_back(q9com::ScriptKey(c, description, true));
  keys.push_back(q9com::ScriptKey(c + "\\ProgID", progId + ".1"));
  keys.push_back(q9com::ScriptKey(c + "\\VersionIndependentProgID", progId));
  keys.push_back(q9com::ScriptKey(c + "\\Programmable", {}, forceRemoveProgrammable));
  keys.push_back(q9com::ScriptKey(c + "\\InprocServer32", module));
  // This lands on the key pushed last, so it must directly follow the InprocServer32 entry.
  // "Apartment" has COM create and call the object on a single-threaded apartment's thread.
  keys.back().values.emplace_back("ThreadingModel", "Apartment");
  return c;
}

void InterfaceKey(Keys& keys, REFIID iid, const std::string& name, const char* marshaller) {
  std::string k = "Interface\\" + q9com::GuidToString(iid);
  keys.push_back(q9com::ScriptKey(k, name, true));
  keys.push_back(q9com::ScriptKey(k + "\\ProxyStubClsid", marshaller));
  keys.push_back(q9com::ScriptKey(k + "\\ProxyStubClsid32", marshaller));
  keys.push_back(q9com::ScriptKey(k + "\\TypeLib", q9com::GuidToString(LIBID_KELPHOSTLib)));
  // Belongs to the TypeLib key just pushed and has to match the "1.0" key of the type library
  // below.
  keys.back().values.emplace_back("Version", "1.0");
}

std::string Folder(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // "/opt/app/lib.so" gives "/opt/app"; "/lib.so" gives an empty text, so that a "/q9vpn" put
  // behind it does not start with two slashes. A bare file name gives the current folder.
  return slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

// The function's own address identifies the module, so the answer is the library's path and not
// that of the program that loaded it.
std::string ThisModulePath() { return q9com::ModulePath(reinterpret_cast<const void*>(&ThisModulePath)); }

std::vector<q9com::RegScriptKey> RegistrationScript(const std::string& module) {
  Keys keys;
  ProgIds(keys, "Kelphost.BrowserContainer", "BrowserContainer Class", CLSID_BrowserContainer);
  ProgIds(keys, "Kelphost.DictionaryHelper", "DictionaryHelper Class", CLSID_DictionaryHelper);
  ProgIds(keys, "ZRKelphost.Host", "Halbrook Kelphost Class", CLSID_ZRKelphost);
  std::string lib = q9com::GuidToString(LIBID_KELPHOSTLib);

  std::string c = ClassKey(keys, CLSID_BrowserContainer, "BrowserContainer Class", "Kelphost.BrowserContainer",
                           module, true);
  keys.push_back(q9com::ScriptKey(c + "\\TypeLib", lib));
  c = ClassKey(keys, CLSID_DictionaryHelper, "DictionaryHelper Class", "Kelphost.DictionaryHelper", module, false);
  keys.push_back(q9com::ScriptKey(c + "\\TypeLib", lib));
  c = ClassKey(keys, CLSID_ZRKelphost, "Halbrook Kelphost Class", "ZRKelphost.Host", module, false);
  keys.push_back(q9com::ScriptKey(c + "\\Control"));
  keys.push_back(q9com::ScriptKey(c + "\\ToolboxBitmap32", module + ", 101"));
  // OLEMISC_SETCLIENTSITEFIRST, ACTIVATEWHENVISIBLE, INSIDEOUT, CANTLINKINSIDE, RECOMPOSEONRESIZE.
  keys.push_back(q9com::ScriptKey(c + "\\MiscStatus", "0"));
  // The sum of the flags named above: 131072 + 256 + 128 + 16 + 1 = 131473. Subkey 1 is the
  // content aspect; the plain MiscStatus value of 0 serves the other aspects.
  keys.push_back(q9com::ScriptKey(c + "\\MiscStatus\\1", "131473"));
  keys.push_back(q9com::ScriptKey(c + "\\TypeLib", lib));
  keys.push_back(q9com::ScriptKey(c + "\\Version", "1.0"));
  keys.push_back(q9com::ScriptKey(c + "\\Implemented Categories"));
  keys.push_back(q9com::ScriptKey(c + "\\Implemented Categories\\" + q9com::GuidToString(CATID_KelphostSafeForScripting)));
  keys.push_back(
      q9com::ScriptKey(c + "\\Implemented Categories\\" + q9com::GuidToString(CATID_KelphostSafeForInitializing)));

  InterfaceKey(keys, IID_IZRKelphost, "IZRKelphost", kAutomationMarshaller);
  InterfaceKey(keys, IID_IDictionaryHelper, "IDictionaryHelper", kAutomationMarshaller);
  InterfaceKey(keys, IID_IBrowserContainer, "IBrowserContainer", kAutomationMarshaller);
  InterfaceKey(keys, DIID__IZRKelphostEvents, "_IZRKelphostEvents", kDispatchMarshaller);

  std::string t = "TypeLib\\" + lib;
  // The library has no text of its own; its name stands at the version key, and the module path
  // below language 0 for win32.
  keys.push_back(q9com::ScriptKey(t, {}, true));
  keys.push_back(q9com::ScriptKey(t + "\\1.0", "Halbrook Kelphost Type Library"));
  keys.push_back(q9com::ScriptKey(t + "\\1.0\\0\\win32", module));
  keys.push_back(q9com::ScriptKey(t + "\\1.0\\FLAGS", "0"));
  return keys;
}

HRESULT UpdateRegistry(HKEY root, bool doRegister) {
  try {
    Keys keys = RegistrationScript(ThisModulePath());
    // On removal the module path matters only as a value; the key names are the same wherever the
    // library lies.
    return doRegister ? q9com::WriteRegScript(root, kClasses, keys) : q9com::RemoveRegScript(root, kClasses, keys);
  } catch (...) {
    Q9LOG_CAUGHT("UpdateRegistry", "UpdateRegistry - EXCEPTION");
  }
  return E_FAIL;
}

CString CStringFromCLSID(REFCLSID clsid) {
  LPOLESTR text = nullptr;
  if (FAILED(StringFromCLSID(clsid, &text)) || !text) {
    Q9LOG_ERROR("CStringFromCLSID", "failed");
    return CString();
  }
  CString result = Narrow(CStringW(text));
  // StringFromCLSID allocates the text and the caller frees it, so it is copied into the result
  // first.
  CoTaskMemFree(text);
  return result;
}

// The host beside the library, else the installed one: a copy of the library
// in the browser's control cache registers the suite's own host, so the
// scheme stays with the program folder.
CString HostRegistrationCommand(const std::string& folder, const char* switchText) {
  // The quotes keep a path with blanks together as one program name; the switch stays outside
  // them.
  return CString("\"") + SFindSuiteProgram(folder.c_str(), "q9vpn") + "\" " + switchText;
}

void RegisterHost(const char* switchText, bool perUser, bool doRegister) {
  CString command = HostRegistrationCommand(Folder(ThisModulePath()), switchText);
  DWORD code = ExecuteCommand(Widen(command), kHostRegistrationTimeoutMs, nullptr);
  if (code == 0) return;
  const char* text = doRegister ? (perUser ? "q9vpn.exe per-user registration failed (return code)"
                                           : "q9vpn.exe per-machine registration failed (return code)")
                                : (perUser ? "q9vpn.exe per-user unregistration failed (return code)"
                                           : "q9vpn.exe per-machine unregistration failed (return code)");
  // The code is both the exception's number and the end of its text: 5 gives "... failed (return
  // code), 5". Callers must expect the throw, since it skips whatever follows in their try block.
  throw UException(static_cast<int>(code), "%s, %lu", text, static_cast<unsigned long>(code));
}

HRESULT RegisterServerUser() {
  static const char* kWhere = "DllRegisterServerUser";
  try {
    Q9LOG_DETAIL(kWhere, "registering control per user");
    UpdateRegistry(HKEY_CURRENT_USER, true);
    CString clsid = CStringFromCLSID(CLSID_ZRKelphost);
    USmartUpdateEx::AddToPreApprovedList(kScopeUser, clsid);
    // The wildcard is added only when the control has no list yet, so registering again does not
    // widen a list that already exists.
    if (!IsExistIEAllowedDomainsKey(HKEY_CURRENT_USER, clsid)) AddToIEAllowedDomains(HKEY_CURRENT_USER, clsid, "*");
    RegisterHost("/RegServerPerUser", true, true);
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "DllRegisterServerUser() - EXCEPTION");
  }
  return S_OK;
}

HRESULT RegisterServer() {
  // Only 2 leads to the user variant; a missing setting reads as 0 and registers for the machine.
  if (GetIEInstallScope() == 2) return RegisterServerUser();
  static const char* kWhere = "DllRegisterServerMachine";
  HRESULT result = S_OK;
  try {
    Q9LOG_DETAIL(kWhere, "registering control per machine");
    // This is the only step that sets the returned result; a host registration that throws is
    // logged and leaves it unchanged.
    result = UpdateRegistry(HKEY_LOCAL_MACHINE, true);
    USmartUpdateEx::AddToPreApprovedList(kScopeMachine, CStringFromCLSID(CLSID_ZRKelphost));
    RegisterHost("/RegServer", false, true);
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "DllRegisterServerMachine() - EXCEPTION");
  }
  return result;
}

HRESULT UnregisterServerUser() {
  static const char* kWhere = "DllUnregisterServerUser";
  try {
    Q9LOG_DETAIL(kWhere, "removing per-user registration");
    RemoveFormIEPreApprovedList(HKEY_CURRENT_USER, CStringFromCLSID(CLSID_ZRKelphost));
    // Runs ahead of the host's command, whose exception would otherwise skip the removal of the
    // keys.
    UpdateRegistry(HKEY_CURRENT_USER, false);
    RegisterHost("/UnRegServerPerUser", true, false);
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "DllUnregisterServerUser() - EXCEPTION");
  }
  return S_OK;
}

HRESULT UnregisterServer() {
  if (GetIEInstallScope() == 2) return UnregisterServerUser();
  static const char* kWhere = "DllUnregisterServerMachine";
  try {
    Q9LOG_DETAIL(kWhere, "removing per-machine registration");
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, (CString(kPreApprovedKey) + CStringFromCLSID(kMakerProductId)).GetString());
    CString dialer = CStringFromCLSID(CLSID_DialerControl);
    // An empty server path means the dialer's control is not registered here, and its removal is
    // skipped.
    CString server = SGetRegistryAsString(HKEY_CLASSES_ROOT, CString("CLSID\\") + dialer + "\\InprocServer32", nullptr, "");
    if (!server.IsEmpty()) {
      Q9LOG_DETAIL("DllUnregisterServer()", "removing VPN Manager control");
      if (USmartUpdateEx::RemoveControl(dialer) != 0) Q9LOG_ERROR("DllUnregisterServer()", "Dialer unistallation failed");
    }
    RemoveFormIEPreApprovedList(HKEY_LOCAL_MACHINE, CStringFromCLSID(CLSID_ZRKelphost));
    RegisterHost("/UnRegServer", false, false);
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "DllUnregisterServer() - EXCEPTION");
  }
  // Stands after the catch so that the library's keys are removed even when the host's command or
  // an earlier step threw.
  UpdateRegistry(HKEY_LOCAL_MACHINE, false);
  return S_OK;
}

}  // namespace q9kelphost
