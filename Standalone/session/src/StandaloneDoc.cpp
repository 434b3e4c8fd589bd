// The session document: starting a session, the logon call, the open-session
// results, the state, closing and resetting.
#include "StandaloneDoc.h"

#include <cstring>

#include "CaptivePortalDetector.h"
#include "ConnectionMgr.h"
#include "NLAController.h"
#include "DocText.h"
#include "HangupCodes.h"
#include "CredMgrClient.h"
#include "DRClient.h"
#include "ServerUrl.h"
#include "StandaloneProfile.h"
#include "account_helpers.h"
#include "com/runtime.h"
#include "m_crypted.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_neterrors.h"
#include "m_paths.h"
#include "msg/remote.h"
#include "msg/window.h"
#include "secure_desktop.h"
#include "standalone_app_core.h"
#include "win/message.h"
#include "win/section.h"

using q9doc::Always;
using q9doc::Bstr;
using q9doc::Hex;
using q9doc::SecretBstr;
using q9doc::SecretText;
using q9doc::Text;

namespace q9doc {
// Does nothing while there is no error log. The text goes in as an argument of "%s", so a percent
// sign inside it, as in an escaped address, is written as it stands.
void Always(const CString& text) {
  if (g_pErrorLog) g_pErrorLog->Write(SFormat("0,,,, %s\n", text.GetString()));
}
}  // namespace q9doc

namespace {

// Open-session failure codes the document tells apart.
constexpr LONG kPolicyDenied = static_cast<LONG>(0x8009030C);
constexpr LONG kAccessDenied = static_cast<LONG>(0x80070005);
constexpr LONG kInvalidSession = static_cast<LONG>(0x80070553);
constexpr LONG kCancelled = static_cast<LONG>(0x800704C7);

constexpr DWORD kHangupInvalidSession = 0x6001;
constexpr DWORD kHangupLocAwareness = 8;

// Logon type bits.
constexpr DWORD kLogonAlways = 0x2;
constexpr DWORD kLogonCredentials = 0x4;
constexpr DWORD kLogonFromCredentialService = 0x80;
constexpr DWORD kLogonSaveAllowed = 0x10;
constexpr DWORD kLogonMainWindow = 0x40;
constexpr DWORD kLogonBlocking = 0x100;

// The registered message the control program waits for.
constexpr const char* kVpnSessionMessage = "Q9_SSLVPN_SESSION";

// The section in which the Winlogon dial-up connection leaves its session as it
// ends: 32 characters and a zero byte.
constexpr const char* kWinlogonSessionSection = "DIALSERVER_EXIT_CCF4CACA-ECD1-4747-BF99-3AF04643059C";
constexpr std::size_t kWinlogonSessionBytes = 33;
constexpr std::size_t kWinlogonSessionLength = 32;

// Exactly 32 characters before the zero byte; letters and digits only, since
// the text becomes the session cookie's value.
bool IsWinlogonSession(const char* bytes) {
  // A newly created section is filled with zeros, so if nothing was written into it the very first
  // character fails this test.
  for (std::size_t i = 0; i < kWinlogonSessionLength; ++i) {
    const char c = bytes[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  // The zero at index 32 is what makes the buffer a C string. SessionToResume relies on it when it
  // appends the view as text.
  return bytes[kWinlogonSessionLength] == '\0';
}

// A failed server check in words, as the internet layer's message table has
// them: a system error given as its result code (0x8007xxxx) is looked up
// as that error; a code without a text is shown as the number.
CString ServerCheckErrorText(DWORD code) {
  // For example, 0x80072EE7 has the upper half 0x8007, so its lower half 0x2EE7, which is 12007,
  // is looked up. A plain 12007 passes through unchanged, and both forms end in the same text.
  const DWORD error = (code & 0xFFFF0000u) == 0x80070000u ? (code & 0xFFFFu) : code;
  std::string text = win::SystemMessage(error);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty())
    if (const UNetworkError* e = FindNetworkError(error)) text = e->text;
  return text.empty() ? SGetErrorText(code) : CString(text.c_str());
}

}  // namespace

// Returns string literals, so the pointer stays valid for the whole run and the caller frees
// nothing. An unknown id gives an empty string and not null, so the result can be assigned or
// appended without a test.
const char* DocString(UINT id) {
  switch (id) {
    case IDS_DOC_FAVORITES_FAILED: return "Failed to get the list of Network Access resources";
    case IDS_DOC_NONE: return "None";
    case IDS_DOC_POLICY_DENIED: return "Access denied by the client security policy";
    case IDS_DOC_INFORMATION: return "Information";
    case IDS_DOC_WARNING: return "Warning";
    case IDS_DOC_UNSPECIFIED_ERROR: return "Unspecified Error";
    case IDS_DOC_INTERNAL_ERROR: return "Internal Error";
    case IDS_DOC_FATAL_ERROR: return "Fatal Error";
    case IDS_DOC_POLICY_VIOLATION: return "Security Policy Violation";
    case IDS_DOC_CONFIG_ERROR: return "Configuration Error";
    case IDS_DOC_EXPIRES_SOON: return "Session expires soon";
    case IDS_DOC_MAX_SESSION_WARNING:
      return "Your session is about to reach maximum session timeout. You will be logged out in about one minute.";
    case IDS_DOC_IDLE_WARNING:
      return "Your session has been idle. For your security you will be logged out in about one minute.";
    // This text is a format with two string arguments, while the restored text below takes one. If
    // the number of placeholders changes, the arguments of the callers must change with it.
    case IDS_DOC_CONNECTION_LOST: return "Connection to %s has been lost.  %s will restore the connection when possible.";
    case IDS_DOC_CONNECTION_RESTORED: return "Connection to %s has been restored.";
    default: return "";
  }
}

// Client id and scopes are required, plus either the discovery address or both endpoints; one
// endpoint alone is not enough. The secret and the done address are not looked at. OnNewSession
// and Login both use this test, so the state shown and the kind of logon made agree.
bool CStandaloneDoc::OAuthParams::Complete() const {
  return !clientId.IsEmpty() && !scopes.IsEmpty() &&
         (!discoveryUri.IsEmpty() || (!authEndpoint.IsEmpty() && !tokenEndpoint.IsEmpty()));
}

// The one place that changes the session's state. Calling it with the state already held is a
// normal way to refresh: OnData does so to mark the item changed and update the status, and since
// old and new are equal no balloon message and no log line follow.
void CStandaloneDoc::SetState(int state) {
  int old = m_session.m_iState;
  m_session.m_iState = state;
  if (state == SESSION_LOGGED_OUT || state == SESSION_ACCESS_DENIED || state == SESSION_POLICY_DENIED)
    m_host.UpdateCurrentServerEntry();
  if (state != old) NotifyStateChanged();
  // The reopen flag survives only in the web logon state. OnNewSession sets it after entering that
  // state, and the move to any other one drops it here.
  if (state != SESSION_WEBLOGON) m_session.m_dwFlags &= ~ITEM_FLAG_REOPEN;
  m_session.m_iChanged = 1;
  if (state != old) Q9LOG_DETAILF("CStandaloneDoc::SetState", "Session State changed to %1", state);
  m_host.UpdateStatus();
}

void CStandaloneDoc::NotifyStateChanged() {
  if (HWND main = m_host.GetMainWindow()) SendMessage(main, WM_SET_BALLOON_MSG, 0, 1);
}

// Setting the mode already in force returns early, so saving and notifying happen only on a real
// change. Without a profile there is nowhere to keep the mode, and nothing happens either.
void CStandaloneDoc::SetConnectionMode(int mode) {
  CStandaloneProfile* profile = m_host.GetProfile();
  if (!profile || profile->m_iConnectionMode == mode) return;
  m_bLeaveSecureDesktop = FALSE;
  // The mode is stored before anything acts on it. CancelLogon below runs through
  // OnOpenSessionFailed into InitializeReconnect, and by then the profile must already say that
  // the client is to stay disconnected.
  profile->m_iConnectionMode = mode;
  profile->SaveSettings(true);
  Always(SFormat("Connection mode changed to %s", GetConnectionModeName(mode)));
  CNLAController* controller = CNLAController::Instance();
  if (mode == ALWAYS_CONNECTED || mode == NLA_AUTO_CONNECT) {
    if (m_pConnMgr) m_pConnMgr->m_bActive = 1;
    if (controller) controller->Start(mode == NLA_AUTO_CONNECT, mode == NLA_AUTO_CONNECT);
  } else if (mode == ALWAYS_DISCONNECTED) {
    if (m_session.m_iState == SESSION_WEBLOGON || m_session.m_iState == SESSION_OAUTH) CancelLogon();
    if (m_session.m_iState == SESSION_PREPARING) m_host.StopPolicyDownload();
    NotifyStateChanged();
    if (controller) controller->DisableLocationTest();
  }
  m_host.UpdateStatus();
  m_host.OnConnectionModeChanged(mode);
  if (m_pConnMgr) m_pConnMgr->OnConnectionModeChanged();
}

// The class is found by its registered name, so the component must be registered on the machine;
// otherwise the lookup's error is returned and the bag is not touched. On success the caller owns
// the reference, which Login keeps in a CComPtr.
HRESULT CStandaloneDoc::CreateParameterBag(IPropertyBagX** bag) {
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(u"RozUdev.PropertyBagX", &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyBagX, reinterpret_cast<void**>(bag));
}

// ---- starting a session --------------------------------------------------------

bool CStandaloneDoc::HasKnownServer() {
  CStandaloneProfile* profile = m_host.GetProfile();
  return !m_host.GetCurrentServer().IsEmpty() || (profile && !profile->m_serverList.empty());
}

// Takes the session from preparing to a logon call. True means that Login was called, not that a
// session exists: the outcome arrives later through OnOpenSession or OnOpenSessionFailed. False
// means the start ended earlier, either through one of those failure paths or because the program
// is exiting for its update.
bool CStandaloneDoc::OnNewSession(bool useCachedCredentials) {
  static const char* kWhere = "CStandaloneDoc::OnNewSession";
  CStandaloneProfile* profile = m_host.GetProfile();
  // 1-2.
  bool skipCheck = m_host.TakeSkipServerCheck();
  // DisconnectEx sets this flag when it forgets the credentials. A new start lifts it, together
  // with the status text and logoff data left by the session before.
  m_session.m_dwFlags &= ~ITEM_FLAG_USER_CLOSED;
  m_session.ClearStatusText();
  m_session.m_bLogoffStarted = 0;
  m_session.m_strLogoffParams.Empty();
  SetState(SESSION_PREPARING);

  // Without the session object (a library that failed its signature check is
  // never loaded) no server can be contacted: the configuration download and
  // with it the forced update need it. The user learns it once; retrying
  // would only fail the same way, so no reconnect is scheduled.
  if (!m_host.GetApiObject()) {
    Q9LOG_ERROR(kWhere, "Cannot query interface for IID_IZadEzorirEx", Hex(E_POINTER));
    m_host.ReportNoApiObject();
    EndLogonFailed();
    return false;
  }

  // 3. The server check.
  if (!skipCheck) {
    int code = m_host.ConnectCurrentServer();
    if (code != 0) {
      CString server = m_host.GetCurrentServer();
      // With no server chosen the failure is reported with empty text and code 0. That code
      // matches none of the special cases in OnOpenSessionFailed, so the session ends as logged
      // out.
      CComBSTR text = Bstr(server.IsEmpty() ? "" : ServerCheckErrorText(static_cast<DWORD>(code)).GetString());
      OnOpenSessionFailed(text, server.IsEmpty() ? 0 : static_cast<LONG>(code));
      return false;
    }
  }
  // 4.
  m_host.UpdateStatus();

  // 5. The client's own update: the program ends for the updater.
  if (m_host.StartClientUpdate()) {
    Q9LOG_DETAIL(kWhere, "Exiting application to start auto-updating process...");
    // The command is posted and not sent, so it is handled after this method has returned and not
    // in the middle of the start. Without a main window the message loop is told to quit directly.
    if (HWND main = m_host.GetMainWindow()) PostMessage(main, kMainWindowCommand, kExitCommand, 0);
    else PostQuitMessage(0);
    return false;
  }

  // 6. The session object's interfaces for this session.
  m_pObject.Release();
  // Stays E_POINTER if the host has no object, so the log line below has a code to show. The
  // release just before is needed because the query writes straight into the member and would
  // otherwise lose the reference held there.
  HRESULT hr = E_POINTER;
  if (IUnknown* api = m_host.GetApiObject())
    hr = api->QueryInterface(IID_IZadEzorirEx, reinterpret_cast<void**>(&m_pObject));
  if (FAILED(hr) || !m_pObject) {
    Q9LOG_ERROR(kWhere, "Cannot query interface for IID_IZadEzorirEx", Hex(hr));
    EndLogonFailed();
    return false;
  }
  // Any logon still running is stopped before a new one begins. The pointer is kept until step 13,
  // which gives up if the object did not offer this interface.
  CComPtr<IZadEzorirLoginEx2> login;
  if (SUCCEEDED(m_pObject.QueryInterface(&login)) && login) login->Stop();

  // 7.
  hr = AdviseEvents(m_pObject);
  // The logon's result comes back through the document's event methods, so a logon started without
  // the event connection would have no way to report its end.
  if (FAILED(hr)) {
    Q9LOG_ERROR(kWhere, "Cannot advise events", Hex(hr));
    EndLogonFailed();
    return false;
  }

  // 8.
  if (profile) profile->SaveSettings(false);
  CComPtr<IZadEzorirEx2> ex2;
  if (SUCCEEDED(m_pObject.QueryInterface(&ex2)) && ex2) ex2->SetWindow(m_host.GetMainWindow());

  // 9.
  CString server = m_host.GetCurrentServer();
  m_session.m_strName = server;
  m_iFavoritesRefreshed = 1;
  m_dwFailedLists = 0;

  // 10.
  CString url = server.Find("://") >= 0 ? server : CString("https://") + server;
  CString host, scheme, landing;
  std::uint32_t port = 0;
  // A server without "://" was given https above, so there is a scheme to split off and step 14
  // turns SSL on for it. The empty server is tested first, because its url would consist of the
  // prefix alone.
  if (server.IsEmpty() || !SplitURL(url, host, port, scheme, landing)) {
    Q9LOG_ERROR(kWhere, "failed to parse URL", url);
    EndLogonFailed();
    return false;
  }

  // 11. Credentials (kept protected for the process until the call).
  CString user, password, optional;
  // Kept apart from the profile's password because the two are protected differently: step 14
  // opens this one with DecryptCredMgrPassword and the other with UCryptedString.
  CString credMgrPassword;  // as the credential-manager service protected it
  bool fromCredMgr = false;
  bool savePassword = false, saveAllowed = false;
  if (profile) {
    if (profile->IsPasswordProxyEnabled() && !IsLocalUser()) {
      Q9LOG_DETAIL(kWhere, "Password Proxy Enabled");
      fromCredMgr = QueryCredMgrLogon(kWhere, user, credMgrPassword, optional);
    }
    int sslCertAutoLogin = 0;
    bool autoLogon = false;
    // The profile is the fallback. It is asked when the password proxy is off, when the user is a
    // local one, or when the credential-manager query returned false.
    if (!fromCredMgr)
      profile->GetCredentials(server, useCachedCredentials, user, password, optional, sslCertAutoLogin, autoLogon);
    saveAllowed = profile->IsSavePasswordEnabled(server);
    savePassword = profile->IsSavePasswordChecked(server);
  }
  UWipeOnThrow wipePassword(password);
  // A password from the credential manager sits in credMgrPassword and leaves this one empty, so
  // its source has to count in place of the text.
  bool credentials = !user.IsEmpty() && (!password.IsEmpty() || fromCredMgr);

  // 12.
  DWORD logonType = kLogonAlways;
  // The bits add up independently. Credentials from the profile with a main window, and nothing
  // else, give 0x2 + 0x4 + 0x40 = 0x46; locked mode raises that to 0x146.
  if (credentials) logonType |= kLogonCredentials;
  if (fromCredMgr) logonType |= kLogonFromCredentialService;
  if (saveAllowed) logonType |= kLogonSaveAllowed;
  if (m_host.GetMainWindow()) logonType |= kLogonMainWindow;
  if (profile && profile->m_bLockedMode) logonType |= kLogonBlocking;
  m_host.ClearControlProgramLogon();

  // 13.
  SetState(SESSION_WEBLOGON);
  if (!login) {
    Q9LOG_ERROR(kWhere, "IZadEzorirLoginExPtr not available");
    WipeString(password);
    EndLogonFailed();
    return false;
  }
  m_session.m_dwFlags |= ITEM_FLAG_REOPEN;

  // 14.
  CComPtr<IZadEzorirExConnectionSettings> settings;
  if (SUCCEEDED(m_pObject.QueryInterface(&settings)) && settings)
    settings->put_SSLEnabled(scheme.CompareNoCase("https") == 0 ? 1 : 0);
  Always(SFormat("Now connecting to: %s%s", host.GetString(), landing.GetString()));
  // Stays null when there is no password, and Login then receives a null string. Otherwise the
  // readable password exists in this string from here on, and the protected copy it came from is
  // wiped as soon as it has been decrypted.
  CComBSTR bstrPassword;
  if (fromCredMgr) {
    DecryptCredMgrPassword(credMgrPassword, bstrPassword);
    WipeString(credMgrPassword);
  } else if (!password.IsEmpty()) {
    UCryptedString::DecryptString(password);
    bstrPassword = SecretBstr(password);
    WipeString(password);
  }

  // 15. The session to resume, then the OAuth parameters.
  CComBSTR resume = Bstr(SessionToResume(profile));
  OAuthParams oauth;
  if (profile) {
    oauth.clientId = profile->GetOAuthClientId();
    oauth.scopes = profile->GetOAuthScopes();
    oauth.doneUri = profile->GetOAuthDoneURI();
    oauth.authEndpoint = profile->GetOAuthAuthorizationEndpoint();
    oauth.tokenEndpoint = profile->GetOAuthTokenEndpoint();
    oauth.clientSecret = profile->GetOAuthClientSecret();
  }
  // The state changes before the call so that events arriving during Login find it right.
  // OnOAuthCompleteCallback moves it back to the web logon once the OAuth part has succeeded.
  if (oauth.Complete()) SetState(SESSION_OAUTH);
  CComBSTR bstrUser = Bstr(user), bstrOptional = Bstr(optional);
  Login(host, oauth, m_pObject, landing, port, bstrUser, bstrPassword, bstrOptional, logonType, savePassword ? TRUE : FALSE,
        m_host.GetWebLogonLoadingCtrl(), resume);
  // The password lives only for the call.
  if (bstrPassword) WipeBuffer(bstrPassword.m_str, SysStringLen(bstrPassword) * sizeof(OLECHAR));
  return true;
}

// Finds a session that the new logon can continue: first one the host holds, then one handed over
// by the Winlogon dial-up connection. An empty result means a fresh logon. OnNewSession calls it
// after its last early return, because it can end the running dial-up connection, which a start
// that fails sooner should leave alone.
CString CStandaloneDoc::SessionToResume(CStandaloneProfile* profile) {
  static const char* kWhere = "CStandaloneDoc::OnNewSession";
  CString resume = m_host.TakeResumeSession();
  if (!resume.IsEmpty() || !profile || !profile->IsWinlogonSessionReuseEnabled()) return resume;
  Q9LOG_DETAIL(kWhere, "Winlogon Session Reuse Enabled");
  if (!CStandaloneAppCore::IsWinlogonDialupRunning()) return resume;
  Q9LOG_DETAIL(kWhere, "Winlogon dial-up is running");
  // The section is there before the connection is asked to end: it writes its session into it as it goes.
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(kWinlogonSessionBytes), kWinlogonSessionSection);
  if (!section) {
    Q9LOG_ERRORF(kWhere, "CreateFileMapping failed (error %1)", static_cast<unsigned>(GetLastError()));
    return resume;
  }
  auto* view = static_cast<char*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, kWinlogonSessionBytes));
  if (!view) {
    Q9LOG_ERRORF(kWhere, "MapViewOfFile failed (error %1)", static_cast<unsigned>(GetLastError()));
    CloseHandle(section);
    return resume;
  }
  // The view is read only after the close has succeeded, since the connection writes its session
  // while ending. If the close fails, whatever the section holds is ignored and the logon starts
  // fresh.
  if (!CStandaloneAppCore::CloseWinlogonDialup()) {
    Q9LOG_ERROR(kWhere, "CStandaloneApp::CloseWinlogonDialup failed");
  } else if (IsWinlogonSession(view)) {
    // The prefix marks the text as an established session. Its 21 characters and the 32 of the
    // session make 53.
    resume = CString("ESTABLISHEDSESSIONID:") + view;
  } else {
    Q9LOG_ERROR(kWhere, "Custom dialer did not return session");
  }
  // Handed over once: the session does not stay behind in the section.
  WipeBuffer(view, kWinlogonSessionBytes);
  UnmapViewOfFile(view);
  CloseHandle(section);
  return resume;
}

// Ends a start that cannot go on. Unlike OnOpenSessionFailed it does not call InitializeReconnect,
// and it also asks the host to switch to the disconnected mode.
void CStandaloneDoc::EndLogonFailed() {
  m_host.UpdateCurrentServerEntry();
  SetState(SESSION_LOGGED_OUT);
  m_host.SetConnectionMode(2);  // ALWAYS_DISCONNECTED
}

// Passes the logon to the session object in one of two ways: complete OAuth parameters travel in a
// property bag, anything else as plain arguments to OpenSessionEx. Exceptions stop here and become
// result codes: a UException gives its own code, any other E_UNEXPECTED. An empty host or a null
// object is refused before either way begins.
HRESULT CStandaloneDoc::Login(const char* host, const OAuthParams& oauth, IZadEzorirEx* object, const char* landingUri,
                              std::uint32_t port, BSTR user, BSTR password, BSTR optional, DWORD logonType,
                              BOOL savePassword, HWND browserWnd, BSTR sessionToResume) {
  static const char* kWhere = "CStandaloneDoc::Login";
  if (!object || !host || !*host) return E_INVALIDARG;
  try {
    if (oauth.Complete()) {
      CComPtr<IPropertyBagX> bag;
      HRESULT hr = CreateParameterBag(&bag);
      if (FAILED(hr) || !bag) return FAILED(hr) ? hr : E_POINTER;
      auto text = [&](const char* key, BSTR value) {
        // The variant only borrows the string, so it must not be cleared here. The caller's string
        // object frees it after the call, also when that object is a temporary made in the
        // argument.
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = value;
        CComBSTR k = Bstr(key);
        HRESULT r = bag->Add(k, v);
        if (FAILED(r)) throw UException(r, "Add(%s) failed", key);
      };
      auto number = [&](const char* key, VARTYPE vt, std::uint32_t value) {
        VARIANT v;
        VariantInit(&v);
        v.vt = vt;
        if (vt == VT_UI4)
          v.ulVal = value;
        else
          v.lVal = static_cast<LONG>(value);
        CComBSTR k = Bstr(key);
        HRESULT r = bag->Add(k, v);
        if (FAILED(r)) throw UException(r, "Add(%s) failed", key);
      };
      text("clientId", Bstr(oauth.clientId));
      text("scopes", Bstr(oauth.scopes));
      text("oauthAuthEPURI", Bstr(oauth.authEndpoint));
      text("oauthTokenEPURI", Bstr(oauth.tokenEndpoint));
      text("oauthDoneURI", Bstr(oauth.doneUri));
      text("oauthDiscoveryURI", Bstr(oauth.discoveryUri));
      text("clientSecret", Bstr(oauth.clientSecret));
      text("hostname", Bstr(host));
      text("landingURI", Bstr(landingUri));
      number("port", VT_UI4, port);
      text("username", user);
      text("password", password);
      text("optional", optional);
      number("loginType", VT_I4, logonType);
      number("savePassword", VT_I4, static_cast<std::uint32_t>(savePassword));
      text("sessionToResume", sessionToResume);
      // Window handles have 32 significant bits in 64-bit processes too, so narrowing the handle
      // to a 32-bit number loses nothing.
      number("webBrowserWnd", VT_I4, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(browserWnd)));
      CComPtr<IZadEzorirExWithOAuthLogin> oauthLogin;
      hr = object->QueryInterface(IID_IZadEzorirExWithOAuthLogin, reinterpret_cast<void**>(&oauthLogin));
      if (SUCCEEDED(hr) && oauthLogin) {
        CComPtr<IDispatch> settings;
        bag.QueryInterface(&settings);
        hr = oauthLogin->OpenSessionExWithOAuth(settings);
      } else {
        // A missing OAuth interface is reported as E_FAIL whatever the query returned, and the
        // plain logon is not tried instead. Control goes on from here, so that the password is
        // taken out of the bag in this case as well.
        hr = E_FAIL;
      }
      // The bag keeps no password once the call has taken it.
      text("password", nullptr);
      return hr;
    }
    CComPtr<IZadEzorirLoginEx2> login;
    HRESULT hr = object->QueryInterface(IID_IZadEzorirLoginEx2, reinterpret_cast<void**>(&login));
    // Covers a query that reports success but hands back no pointer: the caller gets E_NOINTERFACE
    // and not a success code for a logon that never began.
    if (FAILED(hr) || !login) return FAILED(hr) ? hr : E_NOINTERFACE;
    CString target = host;
    // A landing path of one character, the bare "/", adds nothing and is left off. A longer one is
    // appended, so "host" and "/path" become "host/path"; the port travels separately.
    if (landingUri && std::strlen(landingUri) > 1) target += landingUri;
    CComBSTR bstrHost = Bstr(target);
    return login->OpenSessionEx(bstrHost, static_cast<LONG>(port), user, password, optional, logonType, savePassword,
                                browserWnd, 0, sessionToResume);
  } catch (const UException& e) {
    Q9LOG_ERROR(kWhere, "Login() - Exception");
    Q9LOG_CAUGHT(kWhere, "Login() - Exception");
    return e.m_iCode;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

// ---- open-session results ------------------------------------------------------------

HRESULT CStandaloneDoc::OnOpenSession(BSTR) {
  static const char* kWhere = "CStandaloneDoc::OnOpenSession";
  // A count other than zero means that this session came from a reconnect. The log shows it less
  // one, so a count of 3 is written as attempt #2. This has to come before the count is set to
  // zero below.
  if (m_session.m_iAttempt != 0)
    Always(SFormat("[SESSION RECONNECT (Server: %s Attempt #%d)] - Session Re-established",
                   m_session.m_strName.GetString(), m_session.m_iAttempt - 1));
  m_session.ClearStatusText();
  m_session.m_iAttempt = 0;
  StopReconnect();
  SetState(SESSION_ESTABLISHED);
  m_bModified = true;
  m_bSessionOpened = TRUE;
  if (!m_pObject) {
    Q9LOG_ERROR(kWhere, "m_pObject is NULL");
    return S_OK;
  }
  CComBSTR vpn = Bstr("VPN");
  HRESULT hr = m_pObject->GetFavorites(vpn);
  if (FAILED(hr)) Q9LOG_ERRORF(kWhere, "Failed to get list of \"VPN\" resources using GetFavorites call (error :%1)", Hex(hr));
  if (!m_pObject) return S_OK;  // a failure event may have ended the session meanwhile
  if (m_host.IsControlProgramRunning()) {
    if (HWND main = m_host.GetMainWindow()) SendMessage(main, RegisterWindowMessageA(kVpnSessionMessage), 0, 0);
  }
  CComPtr<IZadEzorirExConnectionSettingsEx5> ex5;
  if (SUCCEEDED(m_pObject.QueryInterface(&ex5)) && ex5) ex5->GetSessionInfo();
  CComPtr<IZadEzorirExSession> session;
  // The object is tested again because the calls above can let other events run before they
  // return, and DeleteContents releases it.
  if (m_pObject && SUCCEEDED(m_pObject.QueryInterface(&session)) && session) {
    CComBSTR id;
    if (SUCCEEDED(session->get_SessionID(&id))) m_session.m_strId = Text(id);
  }
  return S_OK;
}

// Turns a failure code into a state and decides whether to reconnect. Besides the failure event
// itself, failed server checks, OAuth errors and CancelLogon all come through here. A denial by
// policy or for the credentials ends the reconnecting; the other codes lead to
// InitializeReconnect, except in the locked portal case.
HRESULT CStandaloneDoc::OnOpenSessionFailed(BSTR szError, LONG hError) {
  static const char* kWhere = "CStandaloneDoc::OnOpenSessionFailed";
  CString error = Text(szError);
  Q9LOG_ERROR(kWhere, "Open Session Failed", error, Hex(hError));
  // OnNewSession sets the name only in step 9, so a failed server check can come here with an
  // empty name, for which the current server then stands in, or with the name from an earlier
  // session.
  CString original = m_session.m_strName.IsEmpty() ? m_host.GetCurrentServer() : m_session.m_strName;
  Always(SFormat("Open Session Failed - Original Server: %s, Current Server: %s, Reason: %s", original.GetString(),
                 m_host.GetCurrentServer().GetString(), error.GetString()));
  m_session.SetStatusText(error);
  m_session.m_strId = DocString(IDS_DOC_NONE);
  bool reconnect = true;
  bool cancelled = false;
  if (hError == kPolicyDenied) {
    CString text = DocString(IDS_DOC_POLICY_DENIED);
    if (!error.IsEmpty()) text += " - " + error;
    // Replaces the bare error stored above, so that the user reads the policy text first, followed
    // by " - " and the server's reason if there is one.
    m_session.SetStatusText(text);
    SetState(SESSION_POLICY_DENIED);
    reconnect = false;
  } else if (hError == kAccessDenied) {
    SetState(SESSION_ACCESS_DENIED);
    reconnect = false;
    if (CStandaloneProfile* profile = m_host.GetProfile()) {
      // Both the copy in memory and the one on disk go, because the next start would otherwise
      // send the refused credentials again.
      profile->ClearCachedCredentials();
      profile->ClearOnDiskCredentials(m_host.GetCurrentServer());
    }
  } else if (hError == kInvalidSession) {
    // Set before the close request, so that a close event arriving during the call finds the
    // closing state. ResetSession then moves the session on to logged out.
    SetState(SESSION_CLOSING);
    CloseSession(kHangupInvalidSession);
  } else if (hError == kCancelled) {
    SetState(SESSION_LOGGED_OUT);
    cancelled = true;
  } else {
    SetState(SESSION_LOGGED_OUT);
    // A locked machine showing the captive-portal dialog waits for the user
    // to pass the portal; a reconnect would only hit the portal again.
    CStandaloneProfile* profile = m_host.GetProfile();
    if (profile && profile->m_bLockedMode && m_host.IsCaptivePortalDialogShown()) reconnect = false;
  }
  m_host.UpdateCurrentServerEntry();
  if (reconnect) {
    InitializeReconnect();
  } else {
    StopReconnect();
    if (!cancelled) m_host.NotifyUser("");
  }
  // The message has the same zero arguments as after a successful logon. By itself it tells the
  // waiting program that the attempt is over, not how it went.
  if (m_host.IsControlProgramRunning()) {
    if (HWND main = m_host.GetMainWindow()) SendMessage(main, RegisterWindowMessageA(kVpnSessionMessage), 0, 0);
  }
  return S_OK;
}

HRESULT CStandaloneDoc::OnOAuthCompleteCallback(SCODE hError) {
  // Success here ends only the OAuth part. The session is not open yet, and OnOpenSession has
  // still to follow.
  if (SUCCEEDED(hError)) {
    SetState(SESSION_WEBLOGON);
    return S_OK;
  }
  Q9LOG_ERRORF("CStandaloneDoc::OnOAuthCompleteCallback", "OAuth flow error: %1", Hex(hError));
  // Only the three codes from 0xA0040300 to 0xA0040302 end the attempt; other errors are just
  // logged. The cast is needed because such codes are negative as a signed SCODE and would not
  // compare properly with the limits.
  if (static_cast<DWORD>(hError) >= 0xA0040300u && static_cast<DWORD>(hError) <= 0xA0040302u) {
    CComBSTR text = Bstr("Encountered error during OAuth flow.");
    OnOpenSessionFailed(text, hError);
  }
  return S_OK;
}

// Keeps the credentials entered during the logon for later starts. The password is encrypted
// before the profile gets it, which is the form OnNewSession expects when it decrypts the
// profile's password. They are filed under the session's name, so that must already be set, as
// step 9 does.
HRESULT CStandaloneDoc::OnCredentialsAvailable(BSTR szUsername, BSTR szPassword, BSTR szOptionalField,
                                               VARIANT_BOOL bSavePasswordChecked) {
  CStandaloneProfile* profile = m_host.GetProfile();
  if (!profile) return S_OK;
  CString password = SecretText(szPassword);
  UCryptedString::EncryptString(password);
  CString optional = Text(szOptionalField);
  profile->SetCredentials(m_session.m_strName, bSavePasswordChecked == VARIANT_TRUE, Text(szUsername), password,
                          optional);
  return S_OK;
}

// ---- closing ------------------------------------------------------------------------

void CStandaloneDoc::CloseSession(DWORD hangupCode) {
  static const char* kWhere = "CStandaloneDoc::CloseSession";
  Q9LOG_DETAILF(kWhere, "Closing session with hangup code: %1, %2", static_cast<unsigned>(hangupCode),
                GetHangupErrorName(hangupCode));
  if (!m_pObject) {
    Q9LOG_ERROR(kWhere, "m_pObject is NULL");
    return;
  }
  CComPtr<IZadEzorirExConnectionSettingsEx4> ex4;
  HRESULT hr = m_pObject.QueryInterface(&ex4);
  if (SUCCEEDED(hr) && ex4) {
    // Recorded before the call, because the close event can arrive while the call is still
    // running.
    m_session.m_dwHangupCode = hangupCode;
    ex4->CloseSessionWithCode(hangupCode);
    return;
  }
  Q9LOG_WARNF(kWhere,
              "IZadEzorirExConnectionSettingsEx4 is NULL. This can happen when an application use older or mismatching "
              "version of client API library. (error: %1)",
              Hex(hr));
  m_pObject->CloseSession();
}

void CStandaloneDoc::Disconnect(DWORD hangupCode) {
  if (!m_pObject) return;
  // A plain Disconnect goes back to the saved attempt count. When DisconnectEx is to stop the
  // reconnecting it has already set the saved count to 0, so the same line then leaves 0.
  m_session.m_iAttempt = m_iAttemptSnapshot;
  // What has to be ended depends on the state: a running logon is cancelled, an open session is
  // closed and later reported by an event, and a denial is simply cleared to logged out. In the
  // remaining states, closing among them, there is nothing to do.
  switch (m_session.m_iState) {
    case SESSION_WEBLOGON:
    case SESSION_OAUTH:
      CancelLogon();
      break;
    case SESSION_ESTABLISHED:
      SetState(SESSION_CLOSING);
      CloseSession(hangupCode);
      break;
    case SESSION_ACCESS_DENIED:
    case SESSION_POLICY_DENIED:
      SetState(SESSION_LOGGED_OUT);
      break;
    default:
      break;
  }
}

// Prepares what must not survive the disconnect and then disconnects. The order matters:
// Disconnect copies the saved attempt count, and for a running logon it goes through
// OnOpenSessionFailed to InitializeReconnect, so counters and flag must be set by then.
void CStandaloneDoc::DisconnectEx(bool stopReconnecting, bool forgetCredentials, DWORD hangupCode) {
  if (!m_pObject) return;
  if (stopReconnecting) {
    StopReconnect();
    m_session.m_iAttempt = m_session.m_iReconnectDelay = m_iAttemptSnapshot = 0;
  }
  if (forgetCredentials) {
    if (CStandaloneProfile* profile = m_host.GetProfile()) profile->ClearCachedCredentials();
    if (m_pDetector) m_pDetector->ClearCache();
    m_session.m_dwFlags |= ITEM_FLAG_USER_CLOSED;
  }
  Disconnect(hangupCode);
}

// The corporate network is reachable: the session ends, but not as the
// user's own close (the credentials stay for the next remote connection).
void CStandaloneDoc::DisconnectOnLocalNetwork() { DisconnectEx(true, false, kHangupLocAwareness); }

// True says that the login interface was available, not that a logon was running; outside the two
// logon states nothing is stopped. The cancellation is reported here through OnOpenSessionFailed,
// which takes the session to logged out.
bool CStandaloneDoc::CancelLogon() {
  if (!m_pObject) return false;
  CComPtr<IZadEzorirLoginEx> login;
  if (FAILED(m_pObject.QueryInterface(&login)) || !login) return false;
  if (m_session.m_iState == SESSION_WEBLOGON || m_session.m_iState == SESSION_OAUTH) {
    login->Stop();
    CComBSTR text = Bstr("Cancelled");
    OnOpenSessionFailed(text, kCancelled);
  }
  return true;
}

HRESULT CStandaloneDoc::OnCloseSession() {
  Q9LOG_DETAILF("CStandaloneDoc::OnCloseSession", "Received OnCloseSession callback; Session name= %1",
                m_session.m_strName);
  // Runs before the reset, while the favorites and the session id are still there; ResetSession
  // clears the one and replaces the other.
  MayBeExecuteLogoffApplication(false);
  ResetSession();
  return S_OK;
}

// A failed close ends the session on this side just as a successful one does. Only the argument to
// the logoff step tells the two apart.
HRESULT CStandaloneDoc::OnCloseSessionFailed(BSTR szError, LONG hError) {
  Q9LOG_DETAILF("CStandaloneDoc::OnCloseSessionFailed", "Received OnCloseSession Failed; Session name= %1",
                m_session.m_strName);
  (void)szError;
  (void)hError;
  MayBeExecuteLogoffApplication(true);
  ResetSession();
  return S_OK;
}

void CStandaloneDoc::ResetSession() {
  m_favorites.clear();
  m_bModified = false;
  m_iFavoritesRefreshed = 1;
  m_session.ResetTimes();
  m_session.m_strId = DocString(IDS_DOC_NONE);
  m_host.UpdateCurrentServerEntry();
  SetState(SESSION_LOGGED_OUT);
  // The selection moves to the document's own session item, which stays in place when the
  // favorites list is emptied.
  m_pSelected = &m_session;
  InitializeReconnect();
  // A locked machine blocks traffic again once the session is gone, also
  // what a passed captive portal had let through.
  CStandaloneProfile* profile = m_host.GetProfile();
  if (profile && profile->m_bLockedMode && !m_host.IsCaptivePortalDialogShown()) {
    static const char* kWhere = "CStandaloneDoc::ResetSession";
    IDRService* firewall = m_host.GetFirewallClient();
    // A missing firewall client counts as a service that is not running and is logged as such. The
    // two steps do not depend on each other: blocking is tried even if enabling failed.
    DWORD rc = firewall ? firewall->EnableDrosmere() : DRSERVICE_NOT_RUNNING;
    if (rc != DRSERVICE_OK) Q9LOG_ERRORF(kWhere, "EnableDrosmere() failed: %1 error", static_cast<unsigned>(rc));
    rc = firewall ? firewall->BlockInternetTraffic() : DRSERVICE_NOT_RUNNING;
    if (rc != DRSERVICE_OK) Q9LOG_ERRORF(kWhere, "BlockInternetTraffic() failed: %1 error", static_cast<unsigned>(rc));
  }
}

// Any exception, the one thrown for a missing token included, is answered with false. OnNewSession
// then treats the user as not local and may ask the credential-manager service.
bool CStandaloneDoc::IsLocalUser() {
  static const char* kWhere = "CStandaloneDoc::IsLocalUser";
  try {
    UserTokenInfo token;
    if (!GetTokenInfo(0, token)) throw UException("GetTokenInfo failed");
    bool local = false;
    IsLocalUserAccount(token.sid, local);
    Q9LOG_DETAILF(kWhere, "User Logon: %1\\%2 %3", token.domain, token.userName, local ? "(Local Account)" : "");
    return local;
  } catch (...) {
    Q9LOG_ERROR(kWhere, "IsLocalUser - EXCEPTION");
    return false;
  }
}

void CStandaloneDoc::ExitVWK() {
  if (!IsRunningOnSecureDesktop()) return;
  Q9LOG_DETAIL("CStandaloneDoc::ExitVWK", "Signaling VWK to close");
  SignalToCloseSandbox();
}

bool CStandaloneDoc::SaveModified() {
  // The flag stands for an opened session and not for unsaved edits: OnOpenSession sets it and
  // ResetSession clears it. Each path returns true, so the document can close even if the session
  // did not end in time.
  if (!m_bModified) return true;
  if (m_pObject) {
    // No reconnect or location change may start a session behind the closing one.
    m_pConnMgr.reset();
    SetState(SESSION_CLOSING);
    CloseSession(0);
    // The box gets the address of the state and can so see it change when the close event resets
    // the session. If it is still closing afterwards, neither of the two close events has arrived.
    m_host.ShowWaitBox(&m_session.m_iState);
    if (m_session.m_iState == SESSION_CLOSING)
      Q9LOG_ERROR("CStandaloneDoc::SaveModified", "Timed out while waiting for session to close");
  }
  m_bModified = false;
  return true;
}

void CStandaloneDoc::DeleteContents() {
  if (CStandaloneProfile* profile = m_host.GetProfile()) profile->SaveSettings(false);
  // The events are disconnected while the object still exists and before the fields are cleared,
  // so that no event reaches a half-emptied document.
  UnadviseEvents();
  m_pObject.Release();
  StopReconnect();
  m_bSessionOpened = FALSE;
  m_session.Reset();
  // Reset has set the type to 0, so it must be put back after that call and not before.
  m_session.m_iType = ITEM_TYPE_SESSION;
  m_iFavoritesRefreshed = 1;
  m_iAttemptSnapshot = 0;
  if (CStandaloneProfile* profile = m_host.GetProfile()) profile->ClearCachedCredentials();
  m_pSelected = nullptr;
  m_favorites.clear();
  m_bModified = false;
  // The state was already cleared by Reset, so old and new are equal: this only marks the item as
  // changed and refreshes the status, without a balloon message.
  SetState(m_session.m_iState);
}

// ---- session information -----------------------------------------------------------

HRESULT CStandaloneDoc::OnData(LONG cbRecv, LONG cbCmpRecv, LONG cbSent, LONG cbCmpSent) {
  auto& c = m_session.m_session;
  // The amounts are added up, so each call has to bring only what is new. The casts keep a value
  // beyond the signed range from being subtracted: -1 counts as 4294967295.
  c.sent += static_cast<ULONG>(cbSent);
  c.received += static_cast<ULONG>(cbRecv);
  c.compressedSent += static_cast<ULONG>(cbCmpSent);
  c.compressedReceived += static_cast<ULONG>(cbCmpRecv);
  // The order here is sent, received, compressed sent, compressed received, which differs from the
  // order of the parameters.
  m_session.m_shortCounters[0] += static_cast<std::uint32_t>(cbSent);
  m_session.m_shortCounters[1] += static_cast<std::uint32_t>(cbRecv);
  m_session.m_shortCounters[2] += static_cast<std::uint32_t>(cbCmpSent);
  m_session.m_shortCounters[3] += static_cast<std::uint32_t>(cbCmpRecv);
  SetState(m_session.m_iState);
  return S_OK;
}

HRESULT CStandaloneDoc::OnData2(BSTR bstrType, BSTR, ULONG cbRecv, ULONG cbCmpRecv, ULONG cbSent, ULONG cbCmpSent) {
  CString type = Text(bstrType);
  // Splits the traffic by kind and leaves the total to OnData, so nothing is counted twice. A kind
  // other than these two is not added anywhere here, but the status is still refreshed.
  TrafficCounters* c = type == "VPN" ? &m_session.m_vpn : type == "DYNAMIC" ? &m_session.m_dynamic : nullptr;
  if (c) {
    c->sent += cbSent;
    c->received += cbRecv;
    c->compressedSent += cbCmpSent;
    c->compressedReceived += cbCmpRecv;
  }
  SetState(m_session.m_iState);
  return S_OK;
}

HRESULT CStandaloneDoc::OnGetSessionInfoComplete(BSTR szError, SCODE hError, IDispatch* data) {
  static const char* kWhere = "CStandaloneDoc::OnGetSessionInfoComplete";
  Q9LOG_DETAILF(kWhere, "OnGetSessionInfoComplete(szError, hError): %1, %2", Text(szError), Hex(hError));
  // The error arguments are only logged; what decides is whether data came. S_FALSE is a success
  // code, so a caller testing with SUCCEEDED sees no failure.
  if (!data) {
    Q9LOG_WARN(kWhere, "Failed to fetch session info");
    return S_FALSE;
  }
  CComPtr<UPropertyArray> bag;
  if (FAILED(data->QueryInterface(IID_UPropertyArray, reinterpret_cast<void**>(&bag))) || !bag) {
    Q9LOG_WARN(kWhere, "Failed to fetch session info: Interface not supported (UPropertyArray)");
    return S_FALSE;
  }
  // Starting from 0 means that a failed length call leaves nothing to loop over.
  LONG n = 0;
  bag->get_Length(&n);
  for (LONG i = 0; i < n; ++i) {
    CComBSTR name;
    // The string object is new in each round, because get_Name needs an empty one to write into.
    // The loop does not stop at a match, so if the name occurs twice the later value stays.
    if (FAILED(bag->get_Name(i, &name)) || Text(name) != "vc_scripting.logoff.params") continue;
    VARIANT value;
    VariantInit(&value);
    // Values that are not strings are passed over and leave the earlier parameters alone. The text
    // is taken before VariantClear frees the string that the variant owns.
    if (SUCCEEDED(bag->get_Value(i, &value)) && value.vt == VT_BSTR) m_session.m_strLogoffParams = Text(value.bstrVal);
    VariantClear(&value);
  }
  return S_OK;
}


