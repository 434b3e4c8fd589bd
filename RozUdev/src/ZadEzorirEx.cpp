/*
 * Implements the core of a COM automation object: its setup and teardown, interface lookup, host
 * site, simple properties, session window, connection points and error texts. Most of the scripted
 * properties run their bodies through RunMethod with a frame naming the member, and the more
 * sensitive ones first ask IsInsideSandbox whether the caller may proceed. FinalConstruct creates
 * the security manager, to which several properties forward, answering E_FAIL without one. Timer
 * and logon completion messages reach the object through WindowProc, so EnsureWindow has to
 * succeed before the session check timer can be switched on. The session id and the window handle
 * are the state that decides what the timer and timeout members may do.
 */
#include "ZadEzorirEx.h"
#include "m_dlg.h"

#include <utility>

#include <dlfcn.h>

#include <string>

#include "MethodFrame.h"
#include "URLConnect.h"
#include "UrlZone.h"
#include "com/urlmon.h"
#include "m_crypted.h"
#include "m_filelog.h"
#include "m_io.h"
#include "m_paths.h"
#include "m_registry.h"
#include "registry/registry.h"
#include "u_eventhandler.h"
#include "win/codepage.h"

#ifndef Q9QNAPI_BUILD_NUMBER
// Fallback for builds that define no number; the value ends up in the process's user agent.
#define Q9QNAPI_BUILD_NUMBER "1.0.0.0"
#endif

using rozudev::RunMethod;
using rozudev::SecurityError;

namespace {

// Entries go by argument position in OpenSessionEx. The second argument falls back to 443 and the
// sixth to 0; an entry written {} supplies no default.
constexpr q9com::DispDefault kOpenSessionExDefaults[] = {{}, {true, 443}, {}, {}, {}, {true, 0}};

// The dual chain's members as the type library describes them.
constexpr q9com::DispMember kChainMembers[] = {
    q9com::DispMemberOf<&IZadEzorirEx::OpenSession>("OpenSession", 1, DISPATCH_METHOD),
    q9com::DispMemberOf<&IZadEzorirEx::CloseSession>("CloseSession", 2, DISPATCH_METHOD),
    q9com::DispMemberOf<&IZadEzorirEx::Close>("Close", 4, DISPATCH_METHOD),
    q9com::DispMemberOf<&IZadEzorirEx::SetProxy>("SetProxy", 5, DISPATCH_METHOD),
    q9com::DispMemberOf<&IZadEzorirEx::ResetSessionTimeout>("ResetSessionTimeout", 6, DISPATCH_METHOD),
    q9com::DispMemberOf<&IZadEzorirEx::SetUserProxyCredentials>("SetUserProxyCredentials", 7, DISPATCH_METHOD),
    q9com::DispMemberOf<&IZadEzorirEx::get_Silent>("Silent", 8, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IZadEzorirEx::put_Silent>("Silent", 8, DISPATCH_PROPERTYPUT),
    q9com::DispMemberOf<&IZadEzorirEx::WriteLog>("WriteLog", 9, DISPATCH_METHOD),
    q9com::DispMemberOf<&IZadEzorirEx::GetFavorites>("GetFavorites", 10, DISPATCH_METHOD),
    q9com::DispMemberOf<&IZadEzorirEx::GetFavoriteParams>("GetFavoriteParams", 11, DISPATCH_METHOD),
    q9com::DispMemberOf<&IZadEzorirEx::OpenById>("OpenById", 12, DISPATCH_METHOD),
    q9com::DispMemberOf<&IZadEzorirEx::OpenByName>("OpenByName", 13, DISPATCH_METHOD),
    q9com::DispMemberOf<&IZadEzorirEx::OpenByParam>("OpenByParam", 14, DISPATCH_METHOD),
    q9com::DispMemberOf<&IZadEzorirEx::CheckSession>("CheckSession", 15, DISPATCH_METHOD),
    q9com::DispMemberOf<&IZadEzorirEx::get_UpdateFlags>("UpdateFlags", 16, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IZadEzorirEx::put_UpdateFlags>("UpdateFlags", 16, DISPATCH_PROPERTYPUT),
    q9com::DispMemberOf<&IZadEzorirEx::get_AutoCheckSession>("AutoCheckSession", 17, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IZadEzorirEx::put_AutoCheckSession>("AutoCheckSession", 17, DISPATCH_PROPERTYPUT),
    q9com::DispMemberOf<&IZadEzorirEx::get_DebugLogLevel>("DebugLogLevel", 18, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IZadEzorirEx::put_DebugLogLevel>("DebugLogLevel", 18, DISPATCH_PROPERTYPUT),
    q9com::DispMemberOf<&IZadEzorirEx::get_DebugLogFile>("DebugLogFile", 19, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IZadEzorirEx::ShrinkLogs>("ShrinkLogs", 20, DISPATCH_METHOD),
    q9com::DispMemberOf<&IZadEzorirExWithWebLogin::OpenSessionEx>("OpenSessionEx", 21, DISPATCH_METHOD, 1,
                                                                   kOpenSessionExDefaults),
    q9com::DispMemberOf<&IZadEzorirExConnectionSettings::get_SSLEnabled>("SSLEnabled", 22, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IZadEzorirExConnectionSettings::put_SSLEnabled>("SSLEnabled", 22, DISPATCH_PROPERTYPUT),
    q9com::DispMemberOf<&IZadEzorirExConnectionSettingsEx::get_ClientCertificateHash>("ClientCertificateHash", 23,
                                                                                       DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IZadEzorirExConnectionSettingsEx::put_ClientCertificateHash>("ClientCertificateHash", 23,
                                                                                       DISPATCH_PROPERTYPUT),
    q9com::DispMemberOf<&IZadEzorirExConnectionSettingsEx2::put_ReportExtendedError>("ReportExtendedError", 24,
                                                                                      DISPATCH_PROPERTYPUT),
    q9com::DispMemberOf<&IZadEzorirExConnectionSettingsEx3::get_MaximumSessionTimeout>("MaximumSessionTimeout", 25,
                                                                                        DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IZadEzorirExConnectionSettingsEx3::get_InactivityTimeout>("InactivityTimeout", 26,
                                                                                    DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IZadEzorirExConnectionSettingsEx3::get_SessionStartTime>("SessionStartTime", 27,
                                                                                   DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IZadEzorirExConnectionSettingsEx4::CloseSessionWithCode>("CloseSessionWithCode", 28,
                                                                                   DISPATCH_METHOD),
    q9com::DispMemberOf<&IZadEzorirExConnectionSettingsEx4::get_ClientSubtype>("ClientSubtype", 29,
                                                                                DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IZadEzorirExConnectionSettingsEx4::put_ClientSubtype>("ClientSubtype", 29,
                                                                                DISPATCH_PROPERTYPUT),
    q9com::DispMemberOf<&IZadEzorirExConnectionSettingsEx5::GetSessionInfo>("GetSessionInfo", 30, DISPATCH_METHOD),
    q9com::DispMemberOf<&IZadEzorirExWithOAuthLogin::OpenSessionExWithOAuth>("OpenSessionExWithOAuth", 31,
                                                                             DISPATCH_METHOD),
};
// The count comes from the array itself, so a new member needs only its row above. A getter and
// its setter share one name and id and differ only in the flag, as with Silent, id 8. Clients may
// have bound to these ids, so existing numbers have to stay as they are; id 3 has no row.
constexpr q9com::DispTable kChainTable{kChainMembers, std::size(kChainMembers)};

// Relative to HKEY_CURRENT_USER, so the log level and log file name are settings of each user. The
// level is read and written here, the file name only read.
constexpr const char* kLoggingKey = "SOFTWARE\\Halbrook\\RemoteAccess\\Logging";

// The process's user agent, once the first object has set it.
std::string g_userAgent;

// Reads urlmon's current agent, appends the client token and build number, and sets the result for
// the whole process. A failed read throws UException and leaves g_userAgent empty, so the next
// object created tries again.
void SetProcessUserAgent() {
  // Without this, a second object would read back the extended agent and append the token once
  // more.
  if (!g_userAgent.empty()) return;
  DWORD length = 0;
  // With a null buffer the call only reports the size needed. Its result is not looked at, because
  // a length still 0 is turned into E_FAIL below.
  UrlMkGetSessionOption(URLMON_OPTION_USERAGENT, nullptr, 0, &length, 0);
  std::string agent(length, '\0');
  HRESULT hr = length ? UrlMkGetSessionOption(URLMON_OPTION_USERAGENT, agent.data(), length, &length, 0) : E_FAIL;
  // A successful call that delivers no text counts as a failure too. E_FAIL then replaces the
  // success code, so the exception always carries a negative value.
  if (FAILED(hr) || agent.empty() || agent[0] == '\0') {
    throw UException(static_cast<int>(FAILED(hr) ? hr : E_FAIL), "UrlMkGetSessionOption failed: %s",
                     SGetErrorText(static_cast<DWORD>(FAILED(hr) ? hr : E_FAIL)).GetString());
  }
  // The reported length can include the terminating zero. Cutting at the first zero keeps the
  // token from landing behind it, where readers of C strings would not see it.
  agent.resize(std::strlen(agent.c_str()));
  agent += " VardleClient/";
  agent += Q9QNAPI_BUILD_NUMBER;
  UrlMkSetSessionOption(URLMON_OPTION_USERAGENT, agent.data(), static_cast<DWORD>(agent.size()), 0);
  g_userAgent = agent;
}

// Counts UTF-16 units, not bytes. A null BSTR has length 0 and so passes, as does a text of
// exactly kMaxTextArgument units.
bool TooLong(BSTR text) { return SysStringLen(text) > CZadEzorirEx::kMaxTextArgument; }


}  // namespace

// Looks up the loaded module that contains this very function and returns its base address, or
// null if the loader cannot tell. The function must therefore stay in this library and not move to
// a shared helper library.
void* ApiModuleHandle() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&ApiModuleHandle), &info)) return info.dli_fbase;
  return nullptr;
}

// Binds each connection point to one callback interface and lists their addresses in m_points.
// Enumeration, lookup and the final unadvise all work from that list, so a new point has to be
// added there as well as to the initialisers. Nothing here reports failure; work that can fail
// belongs in FinalConstruct.
CZadEzorirEx::CZadEzorirEx()
    : IDispatchImpl(kChainTable),
      m_cpDispatch(this, DIID__IZadEzorirEventsEx),
      m_cpEvents(this, IID_IZadEzorirEventsEx),
      m_cpLogin(this, IID_IZadEzorirLoginCallback),
      m_cpReconnect(this, IID_IZadEzorirReconnectCallback),
      m_cpError(this, IID_IZadEzorirErrorCallback),
      m_cpStatistics(this, IID_IZadEzorirStatisticsCallback),
      m_cpCheckSession(this, IID_IZadEzorirCheckSessionCallback),
      m_cpSessionInfo(this, IID_IZadEzorirGetSessionInfoCallback),
      m_cpOAuth(this, IID_IZadEzorirOAuthCompleteCallback),
      m_cpBeforeNavigate(this, IID_IZadEzorirBeforeNavigateURLCallback),
      m_points{&m_cpDispatch, &m_cpEvents,       &m_cpLogin,       &m_cpReconnect, &m_cpError,
               &m_cpStatistics, &m_cpCheckSession, &m_cpSessionInfo, &m_cpOAuth,     &m_cpBeforeNavigate} {
  // The handler's dialogs take their resources from this library: its
  // resource table, which is what the dialog layer opens (not the module's address).
  if (IUEventHandler* handler = GetProcessEventHandler()) {
    UInitResourcesEvent event(ApiModuleHandle(), LibraryInstance());
    handler->HandleEvent(event);
  }
}

// The order matters: first the logon process, OAuth flow, transfers and close parser are stopped,
// then the window they may still post to is destroyed, and only then are the favorites, event
// sinks, security manager and secrets let go.
CZadEzorirEx::~CZadEzorirEx() {
  DropFinishedFavorites();
  // A logon-UI process still running is cancelled (and ended) before its window goes.
  if (m_logonUIThread) m_logonUIThread->Reset();
  // A running OAuth flow is cancelled and waited for while its window still exists.
  m_spOAuthFlow.reset();
  StopAsyncTransfers();
  // Moving the pointer into a local empties the member before Stop runs, and the reference is
  // released when this block ends. An object that does not offer UParserBase is just released.
  if (CComPtr<IUnknown> close = std::move(m_pCloseParser)) {
    CComPtr<UParserBase> owner;
    if (SUCCEEDED(close->QueryInterface(IID_UParserBase, reinterpret_cast<void**>(&owner)))) owner->Stop();
  }
  // The window procedure works on this object through the window's user data, so the window must
  // not outlive it. IsWindow skips a handle whose window is already gone.
  if (m_hWnd && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
  m_hWnd = nullptr;
  // A second pass, for favorites that finished while the work above was being stopped.
  DropFinishedFavorites();
  ReleaseFavorites();
  for (auto* point : m_points) point->UnadviseAll();
  // m_pSecurityMgr is a plain pointer, so the reference obtained in FinalConstruct has to be given
  // back by hand.
  if (m_pSecurityMgr) m_pSecurityMgr->GetUnknown()->Release();
  // Done explicitly for the password, proxy password and session token, because ordinary string
  // destructors would free the memory without clearing the text.
  SecureSysFreeString(m_bstrPassword.m_str);
  WipeString(m_strProxyPassword);
  WipeString(m_strSessionToken);
}

// Does the setup that can fail, since a constructor has no HRESULT to return. If the user agent
// step fails, the security manager already created stays in its member and the destructor releases
// it.
HRESULT CZadEzorirEx::FinalConstruct() {
  HRESULT hr = CreateBindSecurityMgr(&m_pSecurityMgr);
  if (FAILED(hr)) {
    Q9LOG_ERRORF("CZadEzorirEx::FinalConstruct", "Failed to create security manager (%1)",
                 SGetErrorText(static_cast<DWORD>(hr)));
    return hr;
  }
  try {
    SetProcessUserAgent();
  } catch (const UException& e) {
    Q9LOG_CAUGHT("CZadEzorirEx::FinalConstruct", "CZadEzorirEx::FinalConstruct() - EXCEPTION");
    // A negative code is already a failed HRESULT and passes unchanged, such as 0x80004005. Zero
    // or a positive code, say 5, would look like success to the caller and becomes E_FAIL.
    return e.m_iCode < 0 ? static_cast<HRESULT>(e.m_iCode) : E_FAIL;
  }
  return S_OK;
}

// Maps an interface id to the matching base pointer, or null if it is not supported; no reference
// is added here. The casts are needed because each base of a multiply inherited object can sit at
// a different address. IUnknown must keep yielding the same pointer on every query, as COM
// identity depends on it.
void* CZadEzorirEx::GetInterface(REFIID riid) {
  if (riid == IID_IUnknown || riid == IID_IZadEzorirEx || riid == IID_IZadEzorirExWithWebLogin ||
      riid == IID_IZadEzorirExConnectionSettings || riid == IID_IZadEzorirExConnectionSettingsEx ||
      riid == IID_IZadEzorirExConnectionSettingsEx2 || riid == IID_IZadEzorirExConnectionSettingsEx3 ||
      riid == IID_IZadEzorirExConnectionSettingsEx4 || riid == IID_IZadEzorirExConnectionSettingsEx5 ||
      riid == IID_IZadEzorirExWithOAuthLogin)
    return static_cast<IZadEzorirExWithOAuthLogin*>(this);
  if (riid == IID_IZadEzorirEx2) return static_cast<IZadEzorirEx2*>(this);
  if (riid == IID_IZadEzorirCfgManager || riid == IID_IZadEzorirCfgManagerEx || riid == IID_IZadEzorirCfgManagerEx2)
    return static_cast<IZadEzorirCfgManagerEx2*>(this);
  if (riid == IID_IZadEzorirLoginEx || riid == IID_IZadEzorirLoginEx2) return static_cast<IZadEzorirLoginEx2*>(this);
  if (riid == IID_IZadEzorirExSession) return static_cast<IZadEzorirExSession*>(this);
  // The same pointer as for IUnknown, so late-bound calls go to the chain whose members
  // kChainTable describes.
  if (riid == IID_IDispatch) return static_cast<IZadEzorirExWithOAuthLogin*>(this);
  if (riid == IID_IConnectionPointContainer) return static_cast<IConnectionPointContainer*>(this);
  if (riid == IID_IObjectWithSite) return static_cast<IObjectWithSite*>(this);
  if (riid == IID_IOleObject) return static_cast<IOleObject*>(this);
  if (riid == IID_UParserCallback) return static_cast<UParserCallback*>(this);
  if (riid == IID_CEventDispatcherEx) return static_cast<CEventDispatcherEx*>(this);
  return nullptr;
}

// m_nSandboxState is negative until the question is settled, then 0 or 1, and a settled answer is
// reused. Outside a browser the result is 0 and the address is not looked at. Inside one, a page
// in zone 0 gives 0 and a page in zone 3 gives 1.
bool CZadEzorirEx::IsInsideSandbox() {
  if (m_nSandboxState < 0) {
    CComPtr<IUnknown> self;
    HRESULT hr = static_cast<IZadEzorirExWithOAuthLogin*>(this)->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self));
    // Throwing leaves the state undecided, so a guarded member fails instead of running on a
    // guess, and the next call asks again.
    if (FAILED(hr) || !self)
      throw UException(E_FAIL, "CUOstrivelX::CZadEzorirEx::isInsideSandbox() - QueryInterface(IID_IUnknown) failed  hr=%x",
                       static_cast<unsigned>(hr));
    // A page of the local machine is no sandbox; any other page is, and so is
    // one whose address cannot be mapped (it counts as Restricted Sites).
    m_nSandboxState = isInsideBrowser(self) && !isURLInZone(GetBrowserURL(), 0) ? 1 : 0;
  }
  return m_nSandboxState == 1;
}

// Replaces the previous site; a null site simply drops it.
HRESULT CZadEzorirEx::SetSite(IUnknown* site) {
  m_spSite = site;
  return S_OK;
}

// The output is cleared before anything can fail, so a caller never sees a stale pointer. Without
// a site the answer is E_FAIL.
HRESULT CZadEzorirEx::GetSite(REFIID riid, void** site) {
  if (!site) return E_POINTER;
  *site = nullptr;
  return m_spSite ? m_spSite->QueryInterface(riid, site) : E_FAIL;
}

// Kept apart from the SetSite pointer; setting one does not change the other.
HRESULT CZadEzorirEx::SetClientSite(IOleClientSite* site) {
  m_spClientSite = site;
  return S_OK;
}

HRESULT CZadEzorirEx::GetClientSite(IOleClientSite** site) {
  if (!site) return E_POINTER;
  // CopyTo adds a reference, which the caller has to release.
  return m_spClientSite.CopyTo(site);
}

HRESULT CZadEzorirEx::DoVerb(LONG, MSG*, IOleClientSite*, LONG, HWND, const RECT*) { return E_NOTIMPL; }

// ---- the simple members ----

HRESULT CZadEzorirEx::get_Silent(LONG* value) {
  // The silent flag lives in the security manager, not in this object, and needs no sandbox check
  // in either direction.
  return RunMethod(ZAD_FRAME("get_Silent"), [&] { return m_pSecurityMgr ? m_pSecurityMgr->GetSilent(value) : E_FAIL; });
}

HRESULT CZadEzorirEx::put_Silent(LONG value) {
  return RunMethod(ZAD_FRAME("put_Silent"), [&] { return m_pSecurityMgr ? m_pSecurityMgr->SetSilent(value) : E_FAIL; });
}

HRESULT CZadEzorirEx::get_UpdateFlags(LONG* value) {
  return RunMethod(ZAD_FRAME("get_UpdateFlags"), [&] {
    // Asked before anything else, so a refused page does not even learn whether its arguments were
    // valid. No return follows the call, so the refusal depends on SecurityError not coming back;
    // the other guarded members follow the same pattern.
    if (IsInsideSandbox()) SecurityError("CZadEzorirEx::get_UpdateFlags");
    if (!m_pSecurityMgr) return E_FAIL;
    if (!value) return E_POINTER;
    return m_pSecurityMgr->GetUpdateFlags(value);
  });
}

HRESULT CZadEzorirEx::put_UpdateFlags(LONG value) {
  return RunMethod(ZAD_FRAME("put_UpdateFlags"), [&] {
    if (IsInsideSandbox()) SecurityError("CZadEzorirEx::put_UpdateFlags");
    return m_pSecurityMgr ? m_pSecurityMgr->SetUpdateFlags(value) : E_FAIL;
  });
}

HRESULT CZadEzorirEx::get_AutoCheckSession(LONG* value) {
  if (!value) return E_INVALIDARG;
  *value = m_bAutoCheckSession;
  return S_OK;
}

HRESULT CZadEzorirEx::put_AutoCheckSession(LONG value) {
  return RunMethod(ZAD_FRAME("put_AutoCheckSession"), [&] {
    // The timer belongs to the window, so without one the call is refused and the flag keeps its
    // old value.
    if (!m_hWnd || !IsWindow(m_hWnd)) return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    m_bAutoCheckSession = value;
    // Zero stops the timer at once. Any other value starts it only if a session id exists and no
    // logon is running; otherwise just the flag is stored. Starting it again under the same id
    // replaces the running timer.
    if (!value)
      KillTimer(m_hWnd, kSessionCheckTimer);
    else if (m_bstrSessionId.Length() && !m_bLogonInProgress)
      SetTimer(m_hWnd, kSessionCheckTimer, m_uSessionCheckMs, nullptr);
    return S_OK;
  });
}

// The registry status is handed back as the result, with the level set to 0 on failure. A missing
// key or value, Win32 error 2, comes back as 0x80070002.
HRESULT CZadEzorirEx::get_DebugLogLevel(LONG* value) {
  return RunMethod(ZAD_FRAME("get_DebugLogLevel"), [&] {
    if (IsInsideSandbox()) SecurityError("CZadEzorirEx::get_DebugLogLevel");
    if (!value) return E_INVALIDARG;
    *value = 0;
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExA(HKEY_CURRENT_USER, kLoggingKey, 0, KEY_QUERY_VALUE, &key);
    if (rc == ERROR_SUCCESS) {
      DWORD level = 0, bytes = sizeof level;
      rc = RegQueryValueExA(key, "LogLevel", nullptr, nullptr, reinterpret_cast<BYTE*>(&level), &bytes);
      if (rc == ERROR_SUCCESS) *value = static_cast<LONG>(level);
      RegCloseKey(key);
    }
    return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
  });
}

HRESULT CZadEzorirEx::put_DebugLogLevel(LONG value) {
  return RunMethod(ZAD_FRAME("put_DebugLogLevel"), [&] {
    if (IsInsideSandbox()) SecurityError("CZadEzorirEx::put_DebugLogLevel");
    HKEY key = nullptr;
    // Opens with just the right to set values; creating the key is the fallback when that fails,
    // for instance on first use.
    LSTATUS rc = RegOpenKeyExA(HKEY_CURRENT_USER, kLoggingKey, 0, KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS)
      rc = RegCreateKeyExA(HKEY_CURRENT_USER, kLoggingKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
    // The cast keeps the bit pattern and the getter casts back, so -1 is stored as 0xFFFFFFFF and
    // reads as -1 again.
    DWORD level = static_cast<DWORD>(value);
    RegSetValueExA(key, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
    RegCloseKey(key);
    return S_OK;
  });
}

HRESULT CZadEzorirEx::get_DebugLogFile(BSTR* value) {
  return RunMethod(ZAD_FRAME("get_DebugLogFile"), [&] {
    if (IsInsideSandbox()) SecurityError("CZadEzorirEx::get_DebugLogFile");
    if (!value) return E_INVALIDARG;
    CString path = SGetRegistryAsString(HKEY_CURRENT_USER, kLoggingKey, "LogFileName", "");
    // A configured name counts only if that file exists; otherwise the answer is the standard name
    // in the temp directory, whether or not a file is there yet. The caller owns the returned
    // string.
    if (path.IsEmpty() || !FileExists(path.GetString())) path = SAddBackslash(SGetTempPath()) + kLogFileName;
    *value = SysAllocStringFromUtf8(path.GetString());
    return *value ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT CZadEzorirEx::ShrinkLogs() {
  return RunMethod(ZAD_FRAME("ShrinkLogs"), [&] {
    if (IsInsideSandbox()) SecurityError("CZadEzorirEx::ShrinkLogs");
    UFileErrorLogEx log;
    log.ClearLog();
    return S_OK;
  });
}

HRESULT CZadEzorirEx::WriteLog(BSTR szMsg) {
  return RunMethod(ZAD_FRAME("WriteLog"), [&] {
    if (IsInsideSandbox()) SecurityError("CZadEzorirEx::WriteLog");
    // Checked before the conversion, so an oversized message costs no copy.
    if (TooLong(szMsg)) {
      Q9LOG_ERROR("CZadEzorirEx::WriteLog", "Invalid argument value");
      return E_INVALIDARG;
    }
    // A null BSTR means an empty string in COM, so it logs an empty line.
    std::string text = WideToUtf8(szMsg ? szMsg : u"");
    // The global pointer is read once, so the test and the call use the same log. With no log open
    // the message is dropped and the call still succeeds.
    if (IUErrorLog* log = g_pErrorLog) log->WriteLogStringAlways((text + "\n").c_str());
    return S_OK;
  });
}

HRESULT CZadEzorirEx::get_SSLEnabled(LONG* value) {
  if (!value) return E_POINTER;
  *value = m_bSSLEnabled;
  return S_OK;
}

// Stored unchanged and read back as given, without being reduced to 0 or 1.
HRESULT CZadEzorirEx::put_SSLEnabled(LONG value) {
  m_bSSLEnabled = value;
  return S_OK;
}

HRESULT CZadEzorirEx::get_ClientCertificateHash(BSTR* value) {
  return RunMethod(ZAD_FRAME("get_ClientCertificateHash"), [&] {
    if (!value) return E_POINTER;
    return m_pSecurityMgr ? m_pSecurityMgr->GetClientCertificateHash(value) : E_FAIL;
  });
}

HRESULT CZadEzorirEx::put_ClientCertificateHash(BSTR value) {
  return RunMethod(ZAD_FRAME("put_ClientCertificateHash"),
                   [&] { return m_pSecurityMgr ? m_pSecurityMgr->SetClientCertificateHash(value) : E_FAIL; });
}

HRESULT CZadEzorirEx::put_ReportExtendedError(VARIANT_BOOL value) {
  // Only VARIANT_TRUE, which is -1, switches this on; a plain 1 is stored as 0.
  m_bReportExtendedError = value == VARIANT_TRUE ? 1 : 0;
  return S_OK;
}

HRESULT CZadEzorirEx::get_ClientSubtype(BSTR* value) {
  return RunMethod(ZAD_FRAME("get_ClientSubtype"), [&] {
    if (!value) return S_OK;
    *value = SysAllocStringFromUtf8(m_strClientSubtype.GetString());
    return *value ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT CZadEzorirEx::put_ClientSubtype(BSTR value) {
  return RunMethod(ZAD_FRAME("put_ClientSubtype"), [&] {
    // Held as UTF-8 and converted back by the getter; null clears it.
    m_strClientSubtype = WideToUtf8(value ? value : u"").c_str();
    Q9LOG_DETAIL("CZadEzorirEx::put_ClientSubtype", "Client subtype", m_strClientSubtype);
    return S_OK;
  });
}

namespace {
constexpr HRESULT CO_E_NOT_SUPPORTED = static_cast<HRESULT>(0x80004021u);
constexpr DWORD ERROR_NOT_READY = 21;
}  // namespace

// The timeouts the logon stored: none without a session; an older gateway sends none.
static HRESULT TimeoutOf(const CZadEzorirEx& self, LONGLONG field, LONGLONG* value) {
  if (!value) return E_POINTER;
  // Tested ahead of the gateway flag, so without a session the answer is 0x80070015 (error 21)
  // whatever the gateway. On each failure path the caller's value is left untouched.
  if (!self.m_bstrSessionId.Length()) return HRESULT_FROM_WIN32(ERROR_NOT_READY);
  if (self.m_bOlderGateway) return CO_E_NOT_SUPPORTED;
  *value = field;
  return S_OK;
}

HRESULT CZadEzorirEx::get_MaximumSessionTimeout(LONGLONG* value) {
  return TimeoutOf(*this, m_llMaxSessionTimeout, value);
}
HRESULT CZadEzorirEx::get_InactivityTimeout(LONGLONG* value) {
  return TimeoutOf(*this, m_llInactivityTimeout, value);
}
HRESULT CZadEzorirEx::get_SessionStartTime(LONGLONG* value) { return TimeoutOf(*this, m_llSessionStartTime, value); }

HRESULT CZadEzorirEx::get_SessionID(BSTR* sessionId) {
  return RunMethod(ZAD_FRAME("get_SessionID"), [&] {
    if (IsInsideSandbox()) SecurityError("CZadEzorirEx::get_SessionID");
    if (!sessionId) return E_INVALIDARG;
    *sessionId = nullptr;
    // No id is reported as success with a null string, which COM treats as empty.
    if (!m_bstrSessionId) return S_OK;
    *sessionId = SysAllocStringLen(m_bstrSessionId, m_bstrSessionId.Length());
    return *sessionId ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT CZadEzorirEx::SetWindow(HWND hWnd) {
  return RunMethod(ZAD_FRAME("SetWindow"), [&] {
    // Stored before forwarding, so the owner window is remembered even when the security manager
    // is missing or refuses it.
    m_hOwnerWnd = hWnd;
    return m_pSecurityMgr ? m_pSecurityMgr->SetOwnerWindow(hWnd) : E_FAIL;
  });
}

// ---- the session window ----

HRESULT CZadEzorirEx::EnsureWindow() {
  // Makes repeated calls cheap, and lets a new window be created if the old one has been
  // destroyed.
  if (m_hWnd && IsWindow(m_hWnd)) return S_OK;
  // Passing this object along is what lets the static WindowProc find its way back to it.
  m_hWnd = CreateMessageWindow(&CZadEzorirEx::WindowProc, this);
  if (!m_hWnd) return HRESULT_FROM_WIN32(GetLastError());
  // Set only after this method itself has created the window.
  m_bOwnWindow = 1;
  return S_OK;
}

// Static entry point that recovers the object from the window's user data and hands the message to
// its handler, returning the handler's result. Messages other than the four tested here are
// answered with 0.
LRESULT CZadEzorirEx::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = static_cast<CZadEzorirEx*>(GetWindowUserData(hwnd));
  // Covers messages that arrive while the window has no object attached.
  if (!self) return 0;
  if (message == WM_TIMER) return self->OnTimer(wParam);
  if (message == WM_ZADEZORIR_INSTALL_EVENT) return self->OnInstallEvent(lParam);
  if (message == WM_ZADEZORIR_WEBLOGON_COMPLETE) return self->OnWebLogonComplete(wParam, lParam);
  if (message == WM_ZADEZORIR_OAUTH_COMPLETE) return self->OnOAuthComplete(wParam);
  return 0;
}

LRESULT CZadEzorirEx::OnTimer(UINT_PTR id) { return CheckSessionTimer(id); }

// ---- connection points ----

HRESULT CZadEzorirEx::EnumConnectionPoints(IEnumConnectionPoints** points) {
  // Uses the same m_points list as the lookup below, so both expose the same set of points.
  return q9com::EnumConnectionPointsOf(m_points, std::size(m_points), points);
}

HRESULT CZadEzorirEx::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
  return q9com::FindConnectionPointIn(m_points, std::size(m_points), riid, point);
}

// ---- the API error texts ----

CComBSTR LoadApiErrorText(UINT id) {
  // The index is the id minus 100, so the texts must stay in order without gaps: id 103 picks
  // entry 3, "Not logged in". A text added at the end also needs the upper bound below raised.
  static const char* const kTexts[] = {
      "RozUdev",                                             // 100
      "Unknown error",                                       // 101
      "Internal error",                                      // 102
      "Not logged in",                                       // 103
      "Cannot obtain parameters",                            // 104
      "Logon in progress",                                   // 105
      "One or more arguments in OpenSession are invalid",    // 106
      "Internal Error! Security manager cannot be created",  // 107
      "Not found",                                           // 108
      "Requested favorite type not supported",               // 109
      "Cannot obtain list of favorites",                     // 110
      "Already exists",                                      // 111
      "Already logged in",                                   // 112
      "Cannot connect",                                      // 113
      "Server respond is invalid",                           // 114
      "Request failed",                                      // 115
      "Authentication failed",                               // 116
      "Internal Error! Cannot create parser object",         // 117
      "Internal Error! Parser Init failed",                  // 118
      "Connection failed",                                   // 119
      "Invalid arguments",                                   // 120
      "Could not initialize required component",             // 121
  };
  // Ids outside the table yield an empty string, which callers have to expect.
  if (id < 100 || id > 121) return CComBSTR();
  CComBSTR text;
  // Attach takes over the freshly allocated string; a plain assignment would copy it and leak the
  // original.
  text.Attach(SysAllocStringFromUtf8(kTexts[id - 100]));
  return text;
}
