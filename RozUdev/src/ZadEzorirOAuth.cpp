// The OAuth logon of the session object: OpenSessionExWithOAuth with a token
// the caller holds, or with the client settings for the authorization-code
// flow, whose token comes back to the object's thread in a window message.
#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MethodFrame.h"
#include "OAuthLogon.h"
#include "SessionText.h"
#include "Uri.h"
#include "ZadEzorirEx.h"
#include "com/variant.h"
#include "m_crypted.h"
#include "m_paths.h"
#include "m_registry.h"
#include "m_type_conversion.h"
#include "m_xml.h"
#include "process/process.h"
#include "win/codepage.h"

using rozudev::ApiText;
using rozudev::Narrow;

namespace {

// The top bit is set in each of these codes, so FAILED() is true for them and they pass through
// the same checks as system errors.
constexpr HRESULT kOAuthNoToken = static_cast<HRESULT>(0xA0040301);
constexpr HRESULT kOAuthNotStarted = static_cast<HRESULT>(0xA0040302);
constexpr HRESULT kOAuthBusy = static_cast<HRESULT>(0xA0040303);
// Size in bytes, closing zero included: 0x4000 is 16384, so at most 16383 characters of a token
// come out of GetAccessToken.
constexpr unsigned kTokenBufferSize = 0x4000;

// The bag's value under the key converted to the type; false when absent or not convertible.
bool ReadAs(IPropertyBag* bag, const char16_t* key, VARTYPE type, VARIANT& out) {
  CComVariant raw;
  if (FAILED(bag->Read(key, &raw, nullptr))) return false;
  // VariantInit marks the variant empty without freeing what it held, so callers must pass a fresh
  // one. The CComVariant above releases the raw value on every return.
  VariantInit(&out);
  return SUCCEEDED(VariantChangeType(&out, &raw, 0, type));
}

CString ReadText(IPropertyBag* bag, const char16_t* key) {
  CComVariant v;
  if (!ReadAs(bag, key, VT_BSTR, v) || !v.bstrVal) return CString();
  return createString(v.bstrVal);
}

// The old value goes before the read, so a key that is absent or not text does not leave the field
// with a value from an earlier logon. Attach hands the new copy to the field, which then owns it,
// and copying by SysStringLen keeps zeros inside the text.
void ReadString(IPropertyBag* bag, const char16_t* key, CComBSTR& field) {
  SecureSysFreeString(field.m_str);
  CComVariant v;
  if (ReadAs(bag, key, VT_BSTR, v) && v.bstrVal) field.Attach(SysAllocStringLen(v.bstrVal, SysStringLen(v.bstrVal)));
}

// The value may come in another type: the text "8443" converts to 8443, while "abc" does not
// convert and gives the fallback.
std::int32_t ReadInt(IPropertyBag* bag, const char16_t* key, std::int32_t fallback) {
  CComVariant v;
  return ReadAs(bag, key, VT_I4, v) ? v.lVal : fallback;
}

// Narrow text to the UTF-8 the OAuth client takes.
std::string Utf8(const CString& text) {
  CComBSTR wide = rozudev::Wide(text);
  return wide ? WideToUtf8(wide) : std::string();
}

// The cast is needed because HRESULT is signed and %x takes an unsigned value.
CString Hex(HRESULT hr) { return SFormat("0x%x", static_cast<unsigned>(hr)); }

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const std::size_t n = std::char_traits<char>::length(prefix);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

// ---- LoginParams ----

void LoginParams::ReadOAuthSettings(IPropertyBag* bag) {
  // Each field is assigned even when its key is absent, so settings left from an earlier call are
  // emptied rather than mixed with the new ones.
  clientId = ReadText(bag, u"clientId");
  scopes = ReadText(bag, u"scopes");
  oauthDiscoveryURI = ReadText(bag, u"oauthDiscoveryURI");
  oauthAuthEPURI = ReadText(bag, u"oauthAuthEPURI");
  oauthTokenEPURI = ReadText(bag, u"oauthTokenEPURI");
  oauthDoneURI = ReadText(bag, u"oauthDoneURI");
  // Wiped before the assignment, which by itself gives no promise that the old characters are
  // overwritten in memory.
  WipeString(clientSecret);
  clientSecret = ReadText(bag, u"clientSecret");
}

void LoginParams::ReadFromPropertyBag(IPropertyBag* bag) {
  ReadOAuthSettings(bag);
  ReadString(bag, u"oauthAccessToken", oauthAccessToken);
  ReadString(bag, u"hostname", hostname);
  ReadString(bag, u"landingURI", landingURI);
  port = ReadInt(bag, u"port", 443);
  ReadString(bag, u"username", username);
  ReadString(bag, u"password", password);
  ReadString(bag, u"optional", optional);
  ReadString(bag, u"sessionToResume", sessionToResume);
  webBrowserWnd = ReadInt(bag, u"webBrowserWnd", 0);
  CComVariant save;
  // A value that converts to true becomes VARIANT_TRUE, which is -1; the field is kept as 1 or 0.
  // An absent key counts as 0.
  savePassword = ReadAs(bag, u"savePassword", VT_BOOL, save) && save.boolVal == VARIANT_TRUE ? 1 : 0;
  loginType = ReadInt(bag, u"loginType", 2);
}

// Client id and scopes are required, plus either the discovery URI or both endpoints. An
// authorization endpoint without a token endpoint does not count unless the discovery URI is there
// too. The done URI and the client secret are not required.
bool LoginParams::IsOAuthConfigured() const {
  if (clientId.IsEmpty() || scopes.IsEmpty()) return false;
  return !oauthDiscoveryURI.IsEmpty() || (!oauthAuthEPURI.IsEmpty() && !oauthTokenEPURI.IsEmpty());
}

void LoginParams::ClearOAuthSettings() {
  for (CString* s : {&clientId, &scopes, &oauthDiscoveryURI, &oauthDoneURI, &oauthAuthEPURI, &oauthTokenEPURI})
    s->Empty();
  WipeString(clientSecret);
}

// Returns the parameters to a state in which IsOAuthConfigured is false. The port becomes 0, not
// the 443 that ReadFromPropertyBag falls back to; GetCompleteOAuthDoneURL adds no port for either
// value.
void LoginParams::Clear() {
  ClearOAuthSettings();
  // CComBSTR overloads the & operator to give the address of its inner string, so std::addressof
  // is needed to get the object itself.
  for (CComBSTR* s : {std::addressof(hostname), std::addressof(landingURI), std::addressof(username),
                      std::addressof(password), std::addressof(optional), std::addressof(sessionToResume),
                      std::addressof(oauthAccessToken)})
    SecureSysFreeString(s->m_str);
  port = 0;
  loginType = 2;
  savePassword = 0;
  webBrowserWnd = 0;
}

CString LoginParams::GetCompleteOAuthDoneURL() const {
  try {
    q9::Uri uri = q9::CreateUri(oauthDoneURI);
    const int scheme = uri.m_iServiceId;
    return scheme == kSchemeHttp || scheme == kSchemeHttps ? oauthDoneURI : CString();
  } catch (const UException&) {
    Q9LOG_CAUGHT("LoginParams::GetCompleteOAuthDoneURL", "LoginParams::GetCompleteOAuthDoneURL");
  }
  const CString host = Narrow(hostname);
  if (host.IsEmpty() || oauthDoneURI.IsEmpty()) return CString();
  std::string base = host.GetString();
  while (!base.empty() && base.back() == '/') base.pop_back();
  CString url = "https://" + CString(base.c_str());
  if (port != 0 && port != 443) url += ":" + CString(std::to_string(port).c_str());
  if (oauthDoneURI[0] != '/') url += "/";
  return url + oauthDoneURI;
}

// The old settings are cleared only once the profile has loaded, so a null or unreadable profile
// returns false and leaves them as they were. No discovery URI is read here, so after a successful
// load IsOAuthConfigured depends on both endpoints being present.
bool LoginParams::ReadOAuthSettingsFromProfile(const char* profileXml) {
  UXML xml;
  if (!profileXml || !xml.Load(profileXml)) return false;
  ClearOAuthSettings();
  xml.GetValue("AUTH\\OAUTH2\\DONE_URI", oauthDoneURI);
  xml.GetValue("AUTH\\OAUTH2\\CLIENT_ID", clientId);
  xml.GetValue("AUTH\\OAUTH2\\SCOPES", scopes);
  xml.GetValue("AUTH\\OAUTH2\\AUTHORIZATION_ENDPOINT", oauthAuthEPURI);
  xml.GetValue("AUTH\\OAUTH2\\TOKEN_ENDPOINT", oauthTokenEPURI);
  xml.GetValue("AUTH\\OAUTH2\\CLIENT_SECRET", clientSecret);
  return true;
}

// ---- the flow objects ----

AuthorizationCodeFlow::AuthorizationCodeFlow(const std::string& clientId, const std::string& scopes,
                                             const std::string& authEndpoint, const std::string& tokenEndpoint,
                                             const std::string& doneUrl)
    : handle(OAuth2CreateFlow(clientId.c_str(), scopes.c_str(), authEndpoint.c_str(), tokenEndpoint.c_str(),
                              doneUrl.c_str())) {}

// This form takes the issuer as its second argument, where the five-argument form takes the
// scopes. All are strings, so the compiler does not notice a swap.
AuthorizationCodeFlow::AuthorizationCodeFlow(const std::string& clientId, const std::string& issuer,
                                             const std::string& scopes, const std::string& doneUrl)
    : handle(OAuth2CreateFlowAsync(clientId.c_str(), issuer.c_str(), scopes.c_str(), doneUrl.c_str())) {}

AuthorizationCodeFlow::~AuthorizationCodeFlow() {
  if (handle) OAuth2Close(handle);
  handle = nullptr;
}

// The call's result is not looked at: the buffer starts as zeros, so if nothing is written the
// token is empty, and OnOAuthComplete takes an empty token as a failed logon. The last byte is
// forced to zero so that a full buffer still ends. The buffer is wiped before its memory is given
// back.
std::string AuthorizationCodeFlow::GetAccessToken() {
  std::vector<char> buffer(kTokenBufferSize, '\0');
  if (handle) OAuth2GetAccessToken(handle, buffer.data(), kTokenBufferSize);
  buffer.back() = '\0';
  std::string token(buffer.data());
  WipeBuffer(buffer.data(), buffer.size());
  return token;
}

// The function is stored before the callback is registered, so the trampoline finds it from the
// first call. The raw this pointer is the context, so the object must stay at its address for as
// long as the handle can call back.
void AuthorizationCodeFlow::SetOpenUrl(std::function<bool(const std::string&)> open) {
  m_openUrl = std::move(open);
  if (handle) OAuth2SetOpenUrlCallback(handle, &AuthorizationCodeFlow::OpenUrlTrampoline, this);
}

bool AuthorizationCodeFlow::OpenUrlTrampoline(const char* url, std::uint32_t length, void* context) {
  auto* self = static_cast<AuthorizationCodeFlow*>(context);
  if (!self || !self->m_openUrl) return false;
  // The length is passed on, so the URL need not end in a zero.
  return self->m_openUrl(url ? std::string(url, length) : std::string());
}

// Cancels first so that the worker need not wait for the user, then joins it, because the worker
// uses this object and its handle. The join is done outside the lock: the worker takes m_mutex to
// clear m_running, and would block forever if it were held here. This must not run on the worker
// itself, which cannot join itself.
AuthCodeFlowAsync::~AuthCodeFlowAsync() {
  if (handle) OAuth2Cancel(handle);
  bool joinable;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    joinable = m_thread.joinable();
  }
  if (joinable) m_thread.join();
}

// Starts one worker at a time: m_running is claimed under the lock, and a second call returns
// false until the first worker has cleared it. An empty callback is refused before anything
// changes.
bool AuthCodeFlowAsync::LaunchOAuthFlowThread(std::function<void(std::string)> callback) {
  if (!callback) return false;
  std::thread previous;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running) return false;
    m_running = true;
    // A finished thread stays joinable until joined, and assigning to a joinable std::thread ends
    // the program. The old one is therefore moved out here and joined after the lock is released.
    previous = std::move(m_thread);
  }
  if (previous.joinable()) previous.join();
  try {
    // The lambda holds a plain this pointer; the join in the destructor is what keeps the object
    // alive until the worker ends. m_running is cleared only after the callback has returned.
    std::thread worker([this, callback = std::move(callback)] {
      callback(GetAccessToken());
      std::lock_guard<std::mutex> lock(m_mutex);
      m_running = false;
    });
    std::lock_guard<std::mutex> lock(m_mutex);
    m_thread = std::move(worker);
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // std::thread throws when the system cannot start a thread; giving the claim back lets a later
    // call try again.
    m_running = false;
    return false;
  }
  return true;
}

// ---- the session object ----

void OAuthMailbox::Put(std::string token) {
  std::lock_guard<std::mutex> lock(mutex);
  WipeBuffer(this->token.data(), this->token.size());
  this->token = std::move(token);
}

std::string OAuthMailbox::Take() {
  std::lock_guard<std::mutex> lock(mutex);
  // Leaves the mailbox empty, so a token is handed out once and a second call gets an empty
  // string.
  return std::exchange(token, std::string());
}

HRESULT CZadEzorirEx::OpenSessionExWithOAuth(IDispatch* pSettings) {
  // Holds a reference for the whole call, since a client may release the object from inside an
  // event handler.
  CComPtr<IUnknown> self(static_cast<IZadEzorirExWithOAuthLogin*>(this));
  // Busy is returned without firing the completion event, so the client does not mistake it for
  // the end of the logon already running.
  if (m_bOAuthFlowActive || m_bLogonInProgress) return kOAuthBusy;
  try {
    CComPtr<IPropertyBag> bag;
    if (!pSettings || FAILED(pSettings->QueryInterface(IID_IPropertyBag, reinterpret_cast<void**>(&bag))) || !bag)
      return Fire_OnOAuthCompleteCallback(E_INVALIDARG);
    m_loginParams.ReadFromPropertyBag(bag);
    // A token in the bag goes straight to m_strSessionToken and the client settings are not
    // checked. Without one, the settings must be complete.
    if (SysStringLen(m_loginParams.oauthAccessToken)) {
      WipeString(m_strSessionToken);
      m_strSessionToken = Narrow(m_loginParams.oauthAccessToken);
    } else if (!m_loginParams.IsOAuthConfigured()) {
      return Fire_OnOAuthCompleteCallback(kNoOAuthSettings);
    }
    CComBSTR host;
    if (m_loginParams.hostname) host = m_loginParams.hostname;
    // The two parts are joined without a separator, so landingURI must bring its own slash:
    // "vpn.example.com" and "/portal" give "vpn.example.com/portal". A lone "/" is one character
    // long and is left out.
    if (SysStringLen(m_loginParams.landingURI) > 1) host.Append(m_loginParams.landingURI);
    if (!host) host = u"";
    HRESULT hr = InternalOpenSessionEx(host, m_loginParams.port, m_loginParams.username, m_loginParams.password,
                                       m_loginParams.optional, static_cast<DWORD>(m_loginParams.loginType),
                                       m_loginParams.savePassword,
                                       reinterpret_cast<HWND>(static_cast<std::intptr_t>(m_loginParams.webBrowserWnd)),
                                       m_loginParams.sessionToResume);
    if (FAILED(hr)) return Fire_OnOAuthCompleteCallback(hr);
    return S_OK;
  } catch (const UException& e) {
    Q9LOG_CAUGHT("CZadEzorirEx::OpenSessionExWithOAuth", "CZadEzorirEx::OpenSessionExWithOAuth() - EXCEPTION");
    return e.m_iCode;
  } catch (...) {
    Q9LOG_CAUGHT("CZadEzorirEx::OpenSessionExWithOAuth", "CZadEzorirEx::OpenSessionExWithOAuth() - EXCEPTION");
    return Fire_OnOAuthCompleteCallback(DISP_E_EXCEPTION);
  }
}

HRESULT CZadEzorirEx::StartOAuthFlow() {
  if (!m_loginParams.IsOAuthConfigured()) return kNoOAuthSettings;
  m_bOAuthFlowActive = 1;
  const std::string clientId = Utf8(m_loginParams.clientId), scopes = Utf8(m_loginParams.scopes),
                    done = Utf8(m_loginParams.GetCompleteOAuthDoneURL());
  // The previous flow goes first: its destructor cancels it and waits for its thread.
  m_spOAuthFlow.reset();
  // Explicit endpoints win over the discovery URI when both are given; the discovery URI is used
  // only if one of the endpoints is missing.
  if (!m_loginParams.oauthAuthEPURI.IsEmpty() && !m_loginParams.oauthTokenEPURI.IsEmpty())
    m_spOAuthFlow = std::make_shared<AuthCodeFlowAsync>(clientId, scopes, Utf8(m_loginParams.oauthAuthEPURI),
                                                        Utf8(m_loginParams.oauthTokenEPURI), done);
  else
    m_spOAuthFlow = std::make_shared<AuthCodeFlowAsync>(clientId, Utf8(m_loginParams.oauthDiscoveryURI), scopes, done);
  // The callback and the client secret are both set before the thread is launched, so the worker
  // does not run without them.
  if (!GetInternetBrowserSetting().IsEmpty()) m_spOAuthFlow->SetOpenUrl(&CZadEzorirEx::StartInternetBrowser);
  if (!m_loginParams.clientSecret.IsEmpty() && m_spOAuthFlow->handle)
    OAuth2SetClientSecret(m_spOAuthFlow->handle, Utf8(m_loginParams.clientSecret).c_str());
  // Each flow has its number: the completion of a flow that was replaced or
  // cancelled meanwhile carries an old one and is dropped.
  const WPARAM number = ++m_oauthFlowNumber;
  // The worker shares ownership of the mailbox and has its own copies of the window and number. It
  // can deliver its token without touching this object's members, even after the object has
  // dropped its mailbox.
  auto mailbox = std::make_shared<OAuthMailbox>();
  m_oauthMailbox = mailbox;
  HWND window = m_hWnd;
  const bool started = m_spOAuthFlow->LaunchOAuthFlowThread(
      [window, number, mailbox](std::string token) { AuthorizationCodeFlowCbk(window, number, *mailbox, std::move(token)); });
  return started ? S_OK : kOAuthNotStarted;
}

// Runs on the flow's worker thread. The token is put in the mailbox before the message is posted,
// as the window's thread may handle the message at once; the message itself carries only the flow
// number. Nothing may be thrown out of here, because an exception leaving a std::thread ends the
// program, so a failed post is logged by the catch below.
void CZadEzorirEx::AuthorizationCodeFlowCbk(HWND window, WPARAM number, OAuthMailbox& mailbox, std::string token) {
  Q9LOG_DETAIL("CZadEzorirEx::AuthorizationCodeFlowCbk", "Received callback from async auth code flow");
  try {
    mailbox.Put(std::move(token));
    if (!PostMessage(window, WM_ZADEZORIR_OAUTH_COMPLETE, number, 0))
      throw UException(-1, "EXCEPTION - %s", "Cannot post the completion");
  } catch (...) {
    Q9LOG_CAUGHT("CZadEzorirEx::AuthorizationCodeFlowCbk", "CZadEzorirEx::OAuthFlowThreadProc() - EXCEPTION");
  }
}

LRESULT CZadEzorirEx::OnOAuthComplete(WPARAM number) {
  // If flow 3 is cancelled, CleanupOAuthState raises the number to 4 and a late message with 3
  // stops here. A repeated message with the current number stops too, because the mailbox is reset
  // after the first.
  if (number != m_oauthFlowNumber || !m_oauthMailbox) return 0;
  CComPtr<IUnknown> self(static_cast<IZadEzorirExWithOAuthLogin*>(this));
  try {
    m_bOAuthFlowActive = 0;
    Q9LOG_DETAIL("CZadEzorirEx::OnOAuthComplete", "OAuth flow completed/cancelled");
    WipeString(m_strSessionToken);
    m_strSessionToken = m_oauthMailbox->Take().c_str();
    m_oauthMailbox.reset();
    // Destroying the flow joins its worker. That is done on this thread, and the wait is short
    // because the worker has already posted and has little left to do.
    m_spOAuthFlow.reset();
    if (m_strSessionToken.IsEmpty()) {
      // The logon this flow belonged to ends here, told once.
      m_bLogonInProgress = 0;
      SecureSysFreeString(m_bstrPassword.m_str);
      return Fire_OnOAuthCompleteCallback(kOAuthNoToken);
    }
    Fire_OnOAuthCompleteCallback(S_OK);
    if (m_loginParams.webBrowserWnd == 0 && !m_bOwnWindow)
      m_loginParams.webBrowserWnd = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(m_hWnd));
    // In a logon UI process or a single-process logon the token request is made here; otherwise
    // the address is built and a separate web logon process is started.
    if (IsLogonUIProcess() || IsSingleProcessLogon()) {
      HRESULT hr = RequestForToken(m_bstrBaseUrl);
      if (FAILED(hr)) {
        Q9LOG_ERRORF("CZadEzorirEx::OnOAuthComplete", "Requesting for Token failed with error (%1)", Hex(hr));
        EndLogonWithFailure(ApiText(113, "Cannot connect"), hr);
      }
      return hr;
    }
    CString address = Narrow(m_bstrBaseUrl);
    if (SysStringLen(m_bstrLandingUri)) address += "/" + Narrow(m_bstrLandingUri);
    CComBSTR wide;
    wide.Attach(SysAllocStringFromUtf8(address.GetString()));
    return StartWebLogonProcess(wide, m_loginParams.password, m_loginParams.savePassword,
                                reinterpret_cast<HWND>(static_cast<std::intptr_t>(m_loginParams.webBrowserWnd)));
  } catch (const UException& e) {
    Q9LOG_CAUGHT("CZadEzorirEx::OnOAuthComplete", "CZadEzorirEx::OnOAuthComplete() - Exception");
    return e.m_iCode;
  } catch (...) {
    Q9LOG_CAUGHT("CZadEzorirEx::OnOAuthComplete", "CZadEzorirEx::OnOAuthComplete() - Exception");
    return Fire_OnOAuthCompleteCallback(DISP_E_EXCEPTION);
  }
}

// Called through OpenUrlTrampoline when the flow wants its page shown. True means the browser was
// started; every failure, exceptions included, is logged and returns false.
bool CZadEzorirEx::StartInternetBrowser(const std::string& url) {
  try {
    if (url.empty()) {
      Q9LOG_ERROR("CZadEzorirEx::StartInternetBrowser", "Empty URL");
      return false;
    }
    CString browser = GetInternetBrowserSetting();
    if (browser.IsEmpty()) {
      Q9LOG_WARN("CZadEzorirEx::StartInternetBrowser",
                 "Internet Browser registry setting is missing at: SOFTWARE\\Halbrook\\RemoteAccess\\InternetBrowser");
      browser = "xdg-open";
    }
    if (!StartsWithNoCase(url, "https://")) {
      Q9LOG_ERRORF("CZadEzorirEx::StartInternetBrowser", "Wrong URL schema (%1). Only 'https://' is allowed.",
                   LoggableURL(url.c_str()));
      return false;
    }
    // The URL is one argument of its own: nothing in it reaches a shell.
    std::vector<std::string> args = SplitCommandLine(SExpandEnvironmentStrings(browser.GetString()).GetString());
    if (args.empty()) args.emplace_back("xdg-open");
    // The text for the log is built from LoggableURL, while the full URL goes only into the
    // arguments.
    const CString shown = browser + " \"" + LoggableURL(url.c_str()) + "\"";
    args.push_back(url);
    q9proc::StartOptions options;
    options.searchPath = true;
    q9proc::RunResult run = q9proc::Run(args, std::chrono::milliseconds(1000), options);
    // A browser that stays open does not exit within the 1000 ms, so running out of time counts as
    // success. A launcher that hands the URL on and exits is judged by its exit code below.
    if (run.result == q9proc::WaitResult::TimedOut) return true;
    if (run.result != q9proc::WaitResult::Exited) {
      Q9LOG_ERRORF("CZadEzorirEx::StartInternetBrowser",
                   "CreateProcess failed. cmd: \"%1\" , error: %2. Stopping OAuth authentication.", shown,
                   SGetErrorText(static_cast<DWORD>(run.error)));
      return false;
    }
    if (run.exitCode == 0 || run.exitCode == 259) return true;
    Q9LOG_ERRORF("CZadEzorirEx::StartInternetBrowser",
                 "CreateProcess exit with error code: %1; cmd: \"%2\". Stopping OAuth authentication.",
                 SGetErrorText(static_cast<DWORD>(run.exitCode)), shown);
    return false;
  } catch (...) {
    Q9LOG_CAUGHT("CZadEzorirEx::StartInternetBrowser", "CZadEzorirEx::StartInternetBrowser - EXCEPTION");
    return false;
  }
}

void CZadEzorirEx::CleanupOAuthState() {
  try {
    WipeString(m_strSessionToken);
    if (m_loginParams.IsOAuthConfigured()) {
      // This only asks the flow to stop. The thread is not waited for here; the join comes when
      // m_spOAuthFlow is reset or destroyed, as at the next StartOAuthFlow.
      if (m_bOAuthFlowActive && m_spOAuthFlow && m_spOAuthFlow->handle) OAuth2Cancel(m_spOAuthFlow->handle);
      // The cancelled flow's completion is not this object's any more.
      ++m_oauthFlowNumber;
      m_oauthMailbox.reset();
      m_bOAuthFlowActive = 0;
      m_loginParams.Clear();
    }
  } catch (...) {
    Q9LOG_CAUGHT("CZadEzorirEx::CleanupOAuthState", "CZadEzorirEx::CleanupOAuthState() - Exception");
  }
}

// The line ends in CR LF, so it can be put in front of further header lines; without a token the
// result is empty and adds no header.
CString CZadEzorirEx::MakeBearerHeader() const {
  if (m_strSessionToken.IsEmpty()) return CString();
  return SFormat("Authorization: Bearer %s\r\n", m_strSessionToken.GetString());
}

void CZadEzorirEx::ReadOAuthSettingsFromProfile(const CString& profileXml) {
  m_loginParams.ReadOAuthSettingsFromProfile(profileXml.GetString());
}
