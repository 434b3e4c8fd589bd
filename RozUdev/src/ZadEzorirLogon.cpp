// Opening a session: the public opens, their checks and the choice of the
// logon road, the completion dispatch of every download this object starts,
// and the token logon exchange with the gateway (token, logon form, logon
// post, landing page) that ends in OnOpenSession or OnOpenSessionFailed.
//
// Every open that gets past its refusals owns the logon until it ends, and
// every way it ends clears "logon in progress", wipes the password and raises
// exactly one of the two events. A refused open raises its one failure event
// and leaves a running logon or a live session alone.
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>
#include <memory>
#include <utility>

#include "HTTPParser.h"
#include "UrlCookieHelper.h"
#include "HtmlParser.h"
#include "MethodFrame.h"
#include "SessionText.h"
#include "Uri.h"
#include "UWebBrowserParser.h"
#include "VRQRedirectDetection.h"
#include "XMLParser.h"
#include "ZadEzorirEx.h"
#include "m_crypted.h"
#include "m_digest.h"
#include "m_paths.h"
#include "m_registry.h"
#include "m_type_conversion.h"
#include "proxy_settings.h"
#include "sysinfo.h"
#include "u_proxyresolve.h"
#include "win/codepage.h"
#include "webview/webview.h"
#include "wininet/wininet.h"
#include "win/userenv.h"

using rozudev::ApiText;
using rozudev::kGetBindFlags;
using rozudev::kLogonInProgress;
using rozudev::Narrow;
using rozudev::ReplyOf;

namespace {

constexpr HRESULT kAlreadyLoggedIn = static_cast<HRESULT>(0x80070553);   // HRESULT_FROM_WIN32(ERROR_LOGON_SESSION_EXISTS)
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490);          // HRESULT_FROM_WIN32(ERROR_NOT_FOUND)
// The severity bit is set, so FAILED() is true for it. OnRedirect returns this code and
// OnOpeningSessionComplete has to look for it before its general failure branch.
constexpr HRESULT kRestartRequired = static_cast<HRESULT>(0x80070BC3);   // HRESULT_FROM_WIN32(ERROR_SUCCESS_RESTART_REQUIRED)
constexpr DWORD kPostBindFlags = rozudev::kNoCacheBindFlags;
constexpr const char16_t* kFormContentType = u"Content-Type: application/x-www-form-urlencoded\r\n";
constexpr const char* kDefaultFormAction = "/my.activation.php3";
// Stands in when the logon form supplies no post data. It begins with "&" because it is appended
// straight after the password field, while data from the form gets its "&" added there.
constexpr const char* kDefaultPostFields =
    "&login=Logon&mrhlogonform=1&sessContentType=HTML&overpass=&lang=en&charset=iso-8859-1&miniui=1&tzoffsetmin=&state=";

// A mark for the whole process, atomic so that any thread may read it. It is visible in this file
// alone and nothing here sets it back to false.
std::atomic<bool> g_logonUIProcess{false};

CString Hex(HRESULT hr) { return SFormat("0x%x", static_cast<unsigned>(hr)); }

std::u16string WideText(const CString& text) { return Utf8ToWide(text.GetString()); }


// A session milestone, written whatever the log level.
void MilestoneLine(const CString& text) {
  // Without a current log the line is dropped.
  if (IUErrorLog* log = q9log::Current()) log->WriteLogStringAlways(SFormat("0,,,, %s\n", text.GetString()));
}

// Characters that would change the structure of the agent information.
CString XmlText(const CString& text) {
  // Works byte by byte, so multi-byte UTF-8 characters pass through unchanged. a<b&c becomes
  // a&lt;b&amp;c. Text that is already escaped is escaped again, so callers must pass raw text.
  CString out;
  for (const char* p = text.GetString(); *p; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += *p;
    }
  }
  return out;
}

// The base address of a scheme, host and port: the port only when it is not
// the default of the scheme the SSL setting chooses.
CString BaseAddress(bool https, const CString& host, std::uint32_t port, bool sslEnabled) {
  // An IPv6 host such as ::1 gets brackets so that its colons are not read as a port. Host gw with
  // port 443 and SSL enabled gives no port, and port 8443 gives gw:8443. With https false but
  // sslEnabled true, port 80 is written out, since the setting and not the scheme decides.
  CString base = https ? "https://" : "http://";
  base += host.Find(':') >= 0 && host[0] != '[' ? "[" + host + "]" : host;
  if (!((port == 443 && sslEnabled) || (port == 80 && !sslEnabled))) base += SFormat(":%u", port);
  return base;
}

// The part of a language or country name a locale text gives: ASCII letters only.
CString LocalePart(const std::string& text) {
  // One foreign character empties the whole result instead of being skipped, so "e1n" gives
  // nothing rather than "en". Up to 49 letters are accepted; a fiftieth empties the result too.
  CString out;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) || out.GetLength() >= 49) return CString();
    out += c;
  }
  return out;
}

}  // namespace

bool IsLogonUIProcess() { return g_logonUIProcess.load(); }
void SetLogonUIProcessMark() { g_logonUIProcess = true; }

// ---- free functions of the exchange ----

CString EncodeLogonField(BSTR text) {
  // Every UTF-8 byte as "%" and two lower-case hexadecimal digits, letters and
  // digits included: ASCII names come out as one escape per character.
  CString utf8 = Narrow(text);
  // "ab1" becomes "%61%62%31". The cast to unsigned char keeps bytes above 0x7F at two digits,
  // which a negative char would not. The local copy is wiped here; the encoded result can be
  // turned back into the text, so callers wipe the body they build from it.
  CString out;
  for (const char* p = utf8.GetString(); *p; ++p) out += SFormat("%%%02x", static_cast<unsigned char>(*p));
  WipeString(utf8);
  return out;
}

// lockedMode has three states: null leaves the element empty, otherwise it reads yes or no. The
// javascript flag fills both the javascript and the activex element. The arguments must stay in
// the order of the placeholders, as the format cannot tell a swap.
CString BuildAgentInfoXml(BOOL javascript, const BOOL* lockedMode, const CString& landing, const CString& appId) {
  const char* script = javascript ? "yes" : "no";
  const char* locked = lockedMode ? (*lockedMode ? "yes" : "no") : "";
  return SFormat(
      "<agent_info><type>%s</type><version>%s</version><platform>%s</platform><cpu>%s</cpu>"
      "<javascript>%s</javascript><activex>%s</activex><plugin>no</plugin><landinguri>%s</landinguri>"
      "<lockedmode>%s</lockedmode><hostname>%s</hostname><app_id>%s</app_id></agent_info>",
      "standalone", "2.0", XmlText(GetOSShortName()).GetString(), XmlText(GetProcessArchitectureName()).GetString(),
      script, script, XmlText(landing).GetString(), locked, XmlText(GetHostNameBase64()).GetString(),
      XmlText(appId).GetString());
}

// The signature is computed over the query as it stands and appended afterwards, so the order of
// the fields is part of what is signed. Then the whole text, signature included, is Base64
// encoded. Both intermediate texts contain the token and are wiped.
CString BuildSignedAgentResultQuery(const CString& deviceInfo, const CString& token) {
  CString query = "session=&device_info=" + deviceInfo + "&agent_result=&token=" + token;
  CString signature = HmacMd5Signature(query.GetString());
  CString whole = query + "&signature=" + signature;
  CString result = Base64EncodeString(whole.GetString());
  WipeString(query);
  WipeString(whole);
  return result;
}

// ---- the public opens ----

HRESULT CZadEzorirEx::OpenSession(BSTR szHost, LONG sPort, BSTR szUsername, BSTR szPassword) {
  // The short form asks for the classic logon, with no saved password and no browser window. The
  // cast picks the overload set of that interface, because this class has several methods named
  // OpenSessionEx.
  return static_cast<IZadEzorirLoginEx*>(this)->OpenSessionEx(szHost, sPort, szUsername, szPassword, nullptr,
                                                               kLogonClassic, FALSE, nullptr, 0);
}

HRESULT CZadEzorirEx::OpenSessionEx(BSTR szHost, LONG sPort, BSTR szUsername, BSTR szPassword, BSTR szOptionalField,
                                    VARIANT_BOOL bNewWindow) {
  // The credentials flag is set only when user name and password are both non-empty. With just one
  // of them the web logon starts as if none had been given, although both arguments are still
  // passed on.
  DWORD flags = SysStringLen(szUsername) && SysStringLen(szPassword) ? kLogonWeb | kLogonCredentials : kLogonWeb;
  // The browser goes into this object's own window only if no new window was asked for and
  // m_bOwnWindow is not set. Otherwise null is passed, and the logon browser then makes a window
  // of its own.
  HWND window = bNewWindow == VARIANT_FALSE && !m_bOwnWindow ? m_hWnd : nullptr;
  return InternalOpenSessionEx(szHost, sPort, szUsername, szPassword, szOptionalField, flags, FALSE, window,
                               nullptr);
}

HRESULT CZadEzorirEx::OpenSessionEx(BSTR szHost, LONG sPort, BSTR szUserName, BSTR szPassword, BSTR szOptionalField,
                                    DWORD dwFlags, BOOL bSavePassword, HWND hWnd, DWORD) {
  return InternalOpenSessionEx(szHost, sPort, szUserName, szPassword, szOptionalField, dwFlags, bSavePassword, hWnd,
                               nullptr);
}

HRESULT CZadEzorirEx::OpenSessionEx(BSTR szHost, LONG sPort, BSTR szUserName, BSTR szPassword, BSTR szOptionalField,
                                    DWORD dwFlags, BOOL bSavePassword, HWND hWnd, DWORD, BSTR szSessionToResume) {
  return InternalOpenSessionEx(szHost, sPort, szUserName, szPassword, szOptionalField, dwFlags, bSavePassword, hWnd,
                               szSessionToResume);
}

// A refused open: its one failure event; the running logon or the live
// session it was refused for keeps its state.
void CZadEzorirEx::RefuseOpenSession(BSTR text, HRESULT hr) { Fire_OnOpenSessionFailed(text, hr); }

// The end of a logon this object runs: the mark, the password, the event.
void CZadEzorirEx::EndLogonWithFailure(BSTR text, HRESULT hr) {
  // The state is cleared before the event, not after: a handler of OnOpenSessionFailed may call
  // OpenSession straight away and must not be refused because of the logon that has just ended.
  m_bLogonInProgress = 0;
  SecureSysFreeString(m_bstrPassword.m_str);
  FailOpenSession(text, hr);
}

HRESULT CZadEzorirEx::InternalOpenSessionEx(BSTR szHost, LONG sPort, BSTR szUserName, BSTR szPassword,
                                            BSTR szOptionalField, DWORD dwFlags, BOOL bSavePassword, HWND hWnd,
                                            BSTR szSessionToResume) {
  // Keeps the object alive through the events it raises.
  CComPtr<IUnknown> self(static_cast<IZadEzorirExWithOAuthLogin*>(this));
  bool owns = false;  // this open has stored its arguments: its failures end its logon
  int code = 0;
  try {
    const struct {
      BSTR text;
      const char* message;
    } limits[] = {{szHost, "CZadEzorirEx::OpenSessionEx() - Invalid argument value, szHost"},
                  {szUserName, "CZadEzorirEx::OpenSessionEx - Invalid argument value, szUserName"},
                  {szPassword, "CZadEzorirEx::OpenSessionEx - Invalid argument value, szPassword"},
                  {szOptionalField, "CZadEzorirEx::OpenSessionEx - Invalid argument value, szOptionalField"},
                  {szSessionToResume, "CZadEzorirEx::OpenSessionEx - Invalid argument value, szSessionToResume"}};
    // Lengths are checked before anything is stored or stopped, so an over-long argument raises a
    // failure event and does not disturb a running logon.
    for (const auto& limit : limits)
      if (SysStringLen(limit.text) > kMaxTextArgument) throw UException(E_INVALIDARG, "%s", limit.message);

    // Only the host name and the path count: scheme and port come from the
    // SSL setting and the port argument.
    CString hostArgument = Narrow(szHost);
    // A host without a scheme gets one only so that it can be parsed: gw/portal yields the host gw
    // and the landing path portal. The scheme added here has no influence on the connection.
    CString address = hostArgument.Find("://") >= 0 ? hostArgument : "https://" + hostArgument;
    int scheme = kSchemeUnknown;
    CString hostName, path;
    std::uint32_t parsedPort = 0;
    bool parsed = false;
    try {
      parsed = ParseURL_WININET(address, scheme, hostName, path, parsedPort, true);
    } catch (const UException&) {
      parsed = false;
    }
    if (!parsed || hostName.IsEmpty())
      throw UException(E_INVALIDARG, "CZadEzorirEx::OpenSessionEx() - invalid Host parameter");
    if (scheme != kSchemeHttp && scheme != kSchemeHttps)
      throw UException(E_INVALIDARG, "CZadEzorirEx::OpenSessionEx() - unsupported protocol");

    HRESULT hr = EnsureWindow();
    if (FAILED(hr)) throw UException(hr, "EXCEPTION - %s", "Cannot create the session window");
    // A browser left from an earlier logon is stopped first. StopAsyncTransfers also clears
    // m_bLogonInProgress, so the check further down refuses only for logons that run without this
    // browser.
    if (m_pWebParser) StopAsyncTransfers();

    if (IsInsideSandbox()) {
      // A page may open a session to its own host only.
      int pageScheme = kSchemeUnknown;
      CString pageHost, pagePath;
      std::uint32_t pagePort = 0;
      bool pageParsed = false;
      CString page = GetBrowserURL();
      try {
        pageParsed = ParseURL_WININET(page, pageScheme, pageHost, pagePath, pagePort, true);
      } catch (const UException&) {
        pageParsed = false;
      }
      if (!pageParsed) throw UException(E_ACCESSDENIED, "EXCEPTION - %s", "ParseURL() failed");
      // E_ACCESSDENIED is treated apart at the end of the method: besides the failure event, the
      // caller gets DISP_E_EXCEPTION instead of S_OK.
      if (pageHost != hostName) throw UException(E_ACCESSDENIED, "EXCEPTION - %s", "security error");
    }

    Q9LOG_DETAILF("CZadEzorirEx::InternalOpenSessionEx", "Open session to %1:%2 Flags:%3",
                  LoggableURL(hostArgument.GetString()), static_cast<long>(sPort), Hex(static_cast<HRESULT>(dwFlags)));

    // Both this refusal and the next return S_OK, with the reason in the event alone. They stand
    // before any member is overwritten, so the logon or session in place keeps its host, user and
    // password.
    if (m_bLogonInProgress) {
      Q9LOG_ERROR("CZadEzorirEx::InternalOpenSessionEx", "Failed to open session: logon in progress");
      RefuseOpenSession(ApiText(105, "Logon in progress"), kLogonInProgress);
      return S_OK;
    }
    if (m_bstrSessionId.Length()) {
      Q9LOG_ERROR("CZadEzorirEx::InternalOpenSessionEx", "Failed to open session: already logged in");
      RefuseOpenSession(ApiText(112, "Already logged in"), kAlreadyLoggedIn);
      return S_OK;
    }
    if (!szHost) {
      Q9LOG_ERROR("CZadEzorirEx::InternalOpenSessionEx", "Invalid arguments");
      RefuseOpenSession(ApiText(106, "One or more arguments in OpenSession are invalid"), E_INVALIDARG);
      return S_OK;
    }

    // From here on members are overwritten, so an exception must go through EndLogonWithFailure,
    // which wipes the password. Before this point RefuseOpenSession is used and it leaves the
    // state alone.
    owns = true;
    m_bOlderGateway = 0;
    m_bstrUsername = szUserName ? CComBSTR(szUserName, SysStringLen(szUserName)) : CComBSTR();
    SecureSysFreeString(m_bstrPassword.m_str);
    // The copy is encrypted in place right after it is made, so m_bstrPassword holds clear text
    // only between these two calls. If either fails, the exception leads to the wipe in
    // EndLogonWithFailure. Code that needs the password must decrypt a copy.
    if (szPassword) {
      m_bstrPassword.Attach(SysAllocStringLen(szPassword, SysStringLen(szPassword)));
      if (!m_bstrPassword || !UCryptedString::EncryptString(m_bstrPassword))
        throw UException(E_FAIL, "EXCEPTION - %s", "Cannot protect the password");
    }
    m_bstrOptionalField = szOptionalField ? CComBSTR(szOptionalField, SysStringLen(szOptionalField)) : CComBSTR();
    m_bstrHost = szHost ? CComBSTR(szHost, SysStringLen(szHost)) : CComBSTR();
    m_nPort = sPort;
    m_hBrowserParent = hWnd;
    m_dwLogonFlags = dwFlags;

    // Scheme and default port both follow m_bSSLEnabled, whatever scheme was typed. With SSL
    // enabled and port 443, a host typed with http still gives an https base without a port.
    CString base = BaseAddress(m_bSSLEnabled != 0, hostName, static_cast<std::uint32_t>(sPort), m_bSSLEnabled != 0);
    // The landing is stored without its leading slash, "/portal" as "portal". Code that builds an
    // address or a landing path from it puts the slash back.
    CString landing = !path.IsEmpty() && path[0] == '/' ? path.Mid(1) : path;
    m_bstrBaseUrl.Attach(SysAllocStringFromUtf8(base.GetString()));
    m_bstrLandingUri.Attach(SysAllocStringFromUtf8(landing.GetString()));
    Q9LOG_DETAILF("CZadEzorirEx::InternalOpenSessionEx", "Landing URI: %1", LoggableURL(landing.GetString()));

    if (!landing.IsEmpty()) InternetSetCookieA(base.GetString(), "VHOST", landing.GetString());
    // An old session cookie must not travel with the new logon.
    std::time_t past = std::time(nullptr) - 86400;
    std::tm utc{};
    // One day, 86400 seconds, is subtracted from the present time, so the date is past even if the
    // clocks differ by some hours. An expiry date in the past makes the cookie store drop the old
    // entry. A failure is only logged and the logon goes on.
    gmtime_r(&past, &utc);
    char date[50];
    std::strftime(date, sizeof date, "%a,%d-%b-%Y %X GMT", &utc);
    if (!InternetSetCookieA(base.GetString(), nullptr, SFormat("DUROdiredo=; expires=%s", date).GetString()))
      Q9LOG_WARNF("CZadEzorirEx::InternalOpenSessionEx", "Unable to clear old session cookie (%1)",
                  SGetErrorText(GetLastError()));

    // Set before the first step that can end in EndLogonWithFailure. The completion handlers drop
    // each reply that arrives while this mark is clear.
    m_bLogonInProgress = 1;

    if (!m_pSecurityMgr) {
      Q9LOG_ERROR("CZadEzorirEx::InternalOpenSessionEx", "Security manager not found");
      EndLogonWithFailure(ApiText(107, "Internal Error! Security manager cannot be created"), E_FAIL);
      return S_OK;
    }
    // The security manager is interactive while the logon runs; OnOpeningSessionComplete switches
    // it off once a session id has arrived.
    m_pSecurityMgr->SetInteractive(true);
    HWND owner = nullptr;
    // The session window becomes the owner only if the manager has none, so an owner set earlier
    // by the host program is kept.
    if (FAILED(m_pSecurityMgr->GetOwnerWindow(&owner)) || !owner) m_pSecurityMgr->SetOwnerWindow(m_hWnd);

    ApplyProxyForUrl(base);

    // The embedded browser, where the logon runs in this process. No browser
    // waits on a blank page beside it: its hidden window would keep a wx
    // program from ending.
    if ((dwFlags & kLogonWeb) &&
        (IsLogonUIProcess() || IsSingleProcessLogon() || SysStringLen(szSessionToResume) > 0)) {
      UWebBrowserParser* web = nullptr;
      hr = CreateWebBrowserParser(&web);
      if (FAILED(hr) || !web)
        throw UException(-1, "EXCEPTION - %s, %s", "Cannot create Web parser object", Hex(hr).GetString());
      web->GetUnknown()->AddRef();  // given up by its Stop
      // Stored before Init, so that StopAsyncTransfers can find the browser and stop it if a later
      // step fails.
      m_pWebParser = web;
      // Its own window in the logon-UI process or without a window of the caller's.
      BYTE subclass = IsLogonUIProcess() || !q9web::IsBoundWindow(hWnd) ? 1 : 0;
      m_pWebParser->SetCredentials(m_bstrUsername, m_bstrPassword, m_bstrOptionalField, m_dwLogonFlags, bSavePassword,
                                   hWnd, subclass);
      m_pWebParser->SetOwnerWindow(m_hOwnerWnd);
      SetBrowserClientCertificate(web);
      // The browser has the credentials now and this object's copy is wiped. Whoever needs them
      // later asks the browser through GetCredentials, as OnOpeningSessionComplete does.
      SecureSysFreeString(m_bstrPassword.m_str);
      hr = web->Init(static_cast<UParserCallback*>(this), m_pSecurityMgr->GetUnknown());
      if (FAILED(hr)) throw UException(-1, "EXCEPTION - %s, %s", "Web Parser Init failed", Hex(hr).GetString());
      CString resume = Narrow(szSessionToResume);
      if (!resume.IsEmpty()) {
        const CString kEstablished = "ESTABLISHEDSESSIONID:";
        // With "ESTABLISHEDSESSIONID:abc" the id is abc. The text must be longer than the prefix,
        // so the bare prefix without an id is not taken as a session.
        if (resume.GetLength() > kEstablished.GetLength() && resume.Left(kEstablished.GetLength()) == kEstablished) {
          CString id = resume.Mid(kEstablished.GetLength());
          m_bstrSessionId.Attach(SysAllocStringFromUtf8(id.GetString()));
          if (InternetSetCookieA(base.GetString(), "DUROdiredo", id.GetString())) {
            // An established session needs no request to the gateway here: the id is stored, its
            // cookie is set and the open event follows at once.
            NotifySessionOpened(nullptr, S_OK);
            return S_OK;
          }
          DWORD error = GetLastError();
          Q9LOG_ERRORF("CZadEzorirEx::InternalOpenSessionEx", "InternetSetCookie failed (error %1)",
                       static_cast<unsigned long>(error));
          hr = error ? HRESULT_FROM_WIN32(error) : S_OK;
          if (SUCCEEDED(hr)) return S_OK;
          // The resumed session cannot be used: the open ends with its failure.
          SecureSysFreeString(m_bstrSessionId.m_str);
          static_cast<IZadEzorirLoginEx*>(this)->Stop();
          Q9LOG_ERRORF("CZadEzorirEx::InternalOpenSessionEx", "Failed to open session (%1)", Hex(hr));
          EndLogonWithFailure(ApiText(119, "Connection failed"), hr);
          return S_OK;
        }
        // A file address is loaded as it stands. Any other text is taken as a pending session and
        // appended to the policy page of the gateway.
        CString logonAddress = resume.GetLength() > 7 && resume.Left(7) == "file://"
                                   ? resume
                                   : base + "/my.policy?sess=" + resume;
        // The page is loaded under the context of the logon post, so its end reaches
        // OnOpeningSessionComplete just like the end of a posted form.
        CComVariant context(LONG{kCtxLogonPost});
        CComBSTR wide;
        wide.Attach(SysAllocStringFromUtf8(logonAddress.GetString()));
        hr = LoadWebBrowser(&context, wide, nullptr, 0, nullptr, 0);
        if (FAILED(hr)) throw UException(-1, "EXCEPTION - %s, %s", "Failed to load webbrowser", Hex(hr).GetString());
        return S_OK;
      }
    }

    // Three outcomes follow. One code means that the flow never ran and ends the logon here,
    // kNoOAuthSettings lets the ordinary logon go on, and anything else means the flow has taken
    // over.
    hr = StartOAuthFlow();
    if (hr == static_cast<HRESULT>(0xA0040302)) {
      // A flow that never ran ends its logon and is told once.
      m_bOAuthFlowActive = 0;
      m_bLogonInProgress = 0;
      SecureSysFreeString(m_bstrPassword.m_str);
      // This end is told through the OAuth callback and not through OnOpenSessionFailed. The marks
      // and the password are cleared first, so a handler may open again.
      Fire_OnOAuthCompleteCallback(hr);
      return S_OK;
    }
    if (hr != kNoOAuthSettings) return S_OK;  // the OAuth flow reports its own end
    if (!IsLogonUIProcess() && !IsSingleProcessLogon()) {
      CString logonAddress = landing.IsEmpty() ? base : base + "/" + landing;
      CComBSTR wideAddress;
      wideAddress.Attach(SysAllocStringFromUtf8(logonAddress.GetString()));
      // The clear password of the caller is passed, because m_bstrPassword is already encrypted.
      // The result can be ignored here, since a failed start has raised its event inside
      // StartWebLogonProcess. Otherwise the outcome arrives in OnWebLogonComplete.
      StartWebLogonProcess(wideAddress, szPassword, bSavePassword, hWnd);
      return S_OK;
    }
    // Only a request that cannot be started fails here. The reply comes later through
    // OnDocumentComplete to OnRetrievingTokenComplete, so S_OK does not yet mean an open session.
    hr = RequestForToken(m_bstrBaseUrl);
    if (FAILED(hr)) {
      Q9LOG_ERRORF("CZadEzorirEx::InternalOpenSessionEx", "Requesting for Token failed with error (%1)", Hex(hr));
      EndLogonWithFailure(ApiText(113, "Cannot connect"), hr);
    }
    return S_OK;
  } catch (const UBreakException&) {
    code = -1;
  } catch (const UException& e) {
    code = e.m_iCode;
    Q9LOG_CAUGHT("CZadEzorirEx::InternalOpenSessionEx", "CZadEzorirEx::InternalOpenSessionEx - EXCEPTION 2");
  } catch (...) {
    code = -1;
    Q9LOG_CAUGHT("CZadEzorirEx::InternalOpenSessionEx", "CZadEzorirEx::InternalOpenSessionEx - EXCEPTION 2");
  }
  // The report has its own try block, because the event runs foreign code that may throw. No
  // exception may leave a COM method, so one thrown here becomes DISP_E_EXCEPTION.
  try {
    // Just two codes are passed on as they are. Every other one, such as the -1 used for internal
    // errors, becomes E_FAIL.
    HRESULT reported = code == E_ACCESSDENIED ? E_ACCESSDENIED : code == E_INVALIDARG ? E_INVALIDARG : E_FAIL;
    CComBSTR text = code == E_INVALIDARG || code == E_ACCESSDENIED
                        ? ApiText(106, "One or more arguments in OpenSession are invalid")
                        : ApiText(102, "Internal Error");
    if (owns)
      EndLogonWithFailure(text, reported);
    else
      RefuseOpenSession(text, reported);
  } catch (...) {
    Q9LOG_CAUGHT("CZadEzorirEx::InternalOpenSessionEx", "CZadEzorirEx::OpenSessionEx() - EXCEPTION 2");
    return DISP_E_EXCEPTION;
  }
  return code == E_ACCESSDENIED ? DISP_E_EXCEPTION : S_OK;
}

CString CZadEzorirEx::GetBrowserURL() {
  // The lambda always throws, so the code after each check may rely on its pointer. The code is
  // -1, which InternalOpenSessionEx reports as E_FAIL and not as a denied access.
  auto fail = [](const char* format, HRESULT hr) { throw UException(-1, format, static_cast<unsigned>(hr)); };
  CComPtr<IServiceProvider> provider;
  if (m_spSite) m_spSite->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&provider));
  HRESULT hr = S_OK;
  // The site given to the object is tried first. Only if it offers no service provider is the
  // client site of the OLE object used, which serves hosts that set just that one.
  if (!provider) {
    CComPtr<IOleObject> ole;
    hr = static_cast<IZadEzorirExWithOAuthLogin*>(this)->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole));
    if (FAILED(hr) || !ole) fail("CZadEzorirEx::getBrowserURL() - QueryInterface(IID_IOleObject) failed  hr=%x", hr);
    CComPtr<IOleClientSite> site;
    hr = ole->GetClientSite(&site);
    if (FAILED(hr) || !site) fail("CZadEzorirEx::getBrowserURL() - spIOleObject->GetClientSite() failed  hr=%x", hr);
    hr = site->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&provider));
    if (FAILED(hr) || !provider)
      fail("CZadEzorirEx::getBrowserURL() - spClientSite->QueryInterface(IID_IServiceProvider) failed  hr=%x", hr);
  }
  CComPtr<IServiceProvider> top;
  hr = provider->QueryService(SID_STopLevelBrowser, IID_IServiceProvider, reinterpret_cast<void**>(&top));
  if (FAILED(hr) || !top) fail("CZadEzorirEx::getBrowserURL() - QueryService(SID_Browser) failed  hr=%x", hr);
  CComPtr<IWebBrowser2> browser;
  hr = top->QueryService(SID_SWebBrowserApp, IID_IWebBrowser2, reinterpret_cast<void**>(&browser));
  if (FAILED(hr) || !browser) fail("CZadEzorirEx::getBrowserURL() - QueryService(SID_SWebBrowserApp) failed  hr=%x", hr);
  BSTR location = nullptr;
  hr = browser->get_LocationURL(&location);
  if (FAILED(hr)) fail("CZadEzorirEx::getBrowserURL() - get_LocationURL() failed  hr=%x", hr);
  // get_LocationURL hands over a string the caller must free. Attach takes it without copying, so
  // it is freed after the conversion.
  CComBSTR owned;
  owned.Attach(location);
  return Narrow(owned.m_str);
}

// ---- requests and their end reports ----

HRESULT CZadEzorirEx::LaunchParser(IUnknown* parser, UParserBase* owner, LONG context, const CString& url,
                                   DWORD bindFlags, DWORD verb, const CString* body, const char16_t* headers,
                                   int* failedStep, bool listed) {
  // The order is reference, Init, registration, Load. failedStep tells callers whether Init (1) or
  // Load (2) failed, so that each can log and report in its own words; it is not written on
  // success.
  parser->AddRef();  // given up by the parser's Stop
  HRESULT hr = owner->Init(static_cast<UParserCallback*>(this), m_pSecurityMgr ? m_pSecurityMgr->GetUnknown() : nullptr);
  if (FAILED(hr)) {
    if (failedStep) *failedStep = 1;
    // Nothing was registered and nothing was loaded, so the reference is simply given back here,
    // without a Stop.
    parser->Release();
    return hr;
  }
  // Registered before Load, so that an end report finds the parser wherever it comes from.
  // OnDocumentComplete stops only a parser it can find in the list or in m_pCloseParser.
  if (listed)
    m_activeParsers.emplace_back(parser);
  else
    m_pCloseParser = parser;
  VARIANT ctx;
  VariantInit(&ctx);
  ctx.vt = VT_I4;
  ctx.lVal = context;
  std::u16string wide = WideText(url);
  // An empty body is passed as a null pointer with length 0. The wide address is a local and must
  // live until this call returns.
  hr = owner->Load(wide.c_str(), &ctx, FALSE, bindFlags, verb, body && !body->IsEmpty() ? body->GetString() : nullptr,
                   body ? static_cast<DWORD>(body->GetLength()) : 0, headers);
  if (FAILED(hr)) {
    // A download that never started has no end report to wait for. A listed
    // parser stays in the list until the session's parsers are stopped.
    if (failedStep) *failedStep = 2;
    if (!listed) {
      m_pCloseParser.Release();
      owner->Stop();
    }
  }
  return hr;
}

bool CZadEzorirEx::ForgetParser(IUnknown* parser) {
  // The search starts with the newest entry and compares interface pointers, so it needs the
  // pointer that LaunchParser stored. A false result means the parser was taken off the list
  // already, and its Stop must not be called a second time.
  for (auto it = m_activeParsers.rbegin(); it != m_activeParsers.rend(); ++it) {
    if (it->get() == parser) {
      CComPtr<IUnknown> entry = std::move(*it);
      // A reverse iterator points one element past its base, hence std::next before base(): for
      // the last of three entries, the erased position is index 2. The reference was moved out
      // before, so it is released only after the list is in order again.
      m_activeParsers.erase(std::next(it).base());
      return true;
    }
  }
  return false;
}

HRESULT CZadEzorirEx::IssueXmlRequest(const CString& url, LONG context, const CString& headers) {
  UXMLParser* parser = nullptr;
  HRESULT hr = CreateXMLParser(&parser);
  if (FAILED(hr)) {
    Q9LOG_ERRORF("CZadEzorirEx::IssueXmlRequest", "Cannot create parser object. Error: %1", Hex(hr));
    return hr;
  }
  std::u16string wideHeaders = WideText(headers);
  int failed = 0;
  hr = LaunchParser(parser->GetUnknown(), parser, context, url, kGetBindFlags, BINDVERB_GET, nullptr,
                    headers.IsEmpty() ? nullptr : wideHeaders.c_str(), &failed);
  // RequestForToken adds the bearer header to this text, so the wide copy is wiped whether or not
  // the request started. The narrow original is wiped by the caller.
  WipeBuffer(wideHeaders.data(), wideHeaders.size() * sizeof(char16_t));
  if (failed == 1) Q9LOG_ERRORF("CZadEzorirEx::IssueXmlRequest", "Parser Init failed. Error: %1", Hex(hr));
  return hr;
}

// Every download of this object ends here, and the context number chooses the next step. The
// classic logon passes through kCtxToken, kCtxLogonForm, kCtxLogonPost and kCtxRefreshUrl in this
// order, each handler starting the request of the next one.
HRESULT CZadEzorirEx::OnDocumentComplete(IUnknown* parser, VARIANT* context, HRESULT result) {
  // An event handler may let the object go; it stays until the report is done.
  CComPtr<IUnknown> self(static_cast<IZadEzorirExWithOAuthLogin*>(this));
  // A missing context leaves -1 and one of another type gives 0. Both are passed to
  // OnSessionDocumentComplete by the default branch unless a context constant has that value.
  LONG number = -1;
  if (!context)
    Q9LOG_ERROR("CZadEzorirEx::OnDocumentComplete", "Context missing");
  else
    number = context->vt == VT_I4 ? context->lVal : 0;
  CComPtr<UParserBase> owner;
  if (parser) parser->QueryInterface(IID_UParserBase, reinterpret_cast<void**>(&owner));
  // Held here: the completion may stop every parser of the session.
  CComPtr<IUnknown> keep(parser);
  // The close request is no listed parser; a close sent again from its
  // completion is another one.
  bool closeParser = parser && parser == m_pCloseParser.get();
  // The slot is emptied before the completion runs, so that a new close request started there can
  // use it. closeParser remembers that this parser still has to be stopped below.
  if (closeParser) m_pCloseParser.Release();
  HRESULT hr = result;
  switch (number) {
    case kCtxLogonForm: hr = OnRetrievingUrlComplete(parser, result); break;
    case kCtxLogonPost: hr = OnOpeningSessionComplete(parser, result); break;
    case kCtxRefreshUrl: hr = NotifySessionOpened(parser, result); break;
    case kCtxToken: hr = OnRetrievingTokenComplete(parser, result); break;
    default: hr = OnSessionDocumentComplete(number, parser, result); break;
  }
  // A parser that a completion stopped already has given up its reference.
  if (owner && (closeParser || ForgetParser(parser))) owner->Stop();
  return hr;
}

HRESULT CZadEzorirEx::OnBeforeNavigate(BSTR url) {
  // Navigation is passed on to the caller only where the logon browser runs in this process.
  // Elsewhere S_OK is returned and no callback is made.
  if (IsLogonUIProcess() || IsSingleProcessLogon()) return Fire_OnBeforeNavigateURLCallback(url);
  return S_OK;
}

// The log line needs the session id and so precedes the wipe. The id and the OAuth state are gone
// before the event, so a handler can open again without being told it is already logged in. The
// logon mark and the password are not touched here; callers clear them where the logon has ended.
void CZadEzorirEx::FailOpenSession(BSTR text, HRESULT hr) {
  MilestoneLine("Failed to establish session " + LastEightChars(Narrow(m_bstrSessionId)));
  SecureSysFreeString(m_bstrSessionId.m_str);
  CleanupOAuthState();
  Fire_OnOpenSessionFailed(text, hr);
}

// Both parameters are ignored. The method is called directly and also as the completion of the
// refresh page, so the session is reported open even if that page could not be loaded.
HRESULT CZadEzorirEx::NotifySessionOpened(IUnknown*, HRESULT) {
  CComBSTR webtop(m_bstrBaseUrl);
  webtop.Append(u"/vdesk/index.php3");
  m_bLogonInProgress = 0;
  Fire_OnOpenSession(webtop);
  // The window is tested after the event, because a handler may have destroyed it. Without a
  // window, or with automatic checks off, no timer is started.
  if (m_hWnd && IsWindow(m_hWnd) && m_bAutoCheckSession) SetTimer(m_hWnd, kSessionCheckTimer, m_uSessionCheckMs, nullptr);
  return S_OK;
}

CComBSTR CZadEzorirEx::MakeInternalErrorText() { return ApiText(102, "Internal error occurred"); }

// ---- the token logon exchange ----

CString CZadEzorirEx::GetAcceptLanguage() {
  // The registry setting goes first. Only if it is missing, empty, or begins with a line break is
  // the language derived from the locale.
  CString language = SGetRegistryAsString(HKEY_CURRENT_USER, "Software\\Microsoft\\Internet Explorer\\International",
                                          "AcceptLanguage", "");
  // A header line ends at the first line break.
  int cut = language.FindOneOf("\r\n");
  if (cut >= 0) language = language.Left(cut);
  if (!language.IsEmpty()) return language;
  // The user's locale: "language[_COUNTRY][.codeset][@modifier]".
  const char* locale = win::MessageLocale();
  if (!locale) return CString();
  std::string text = locale;
  // For de_AT.UTF-8@euro the codeset and modifier are cut off, leaving de_AT, and the result is
  // de-at. For C.UTF-8 the name C remains, which is no language and gives an empty text. An
  // unusable country is left out and the language alone is returned.
  text = text.substr(0, text.find_first_of(".@"));
  std::size_t underscore = text.find('_');
  CString name = LocalePart(text.substr(0, underscore));
  if (name.IsEmpty() || name == "C" || name == "POSIX") return CString();
  name.MakeLower();
  if (underscore != std::string::npos) {
    CString country = LocalePart(text.substr(underscore + 1));
    if (!country.IsEmpty()) {
      country.MakeLower();
      name += "-" + country;
    }
  }
  return name;
}

// Raises no event itself; InternalOpenSessionEx does that when starting the request fails. An
// empty language is only logged, and the header line is then sent without a value.
HRESULT CZadEzorirEx::RequestForToken(BSTR baseUrl) {
  CString url = Narrow(baseUrl) + "/my.logon.php3?outform=xml&get_token=1&client_version=2.0";
  CString language = GetAcceptLanguage();
  if (language.IsEmpty()) Q9LOG_WARN("CZadEzorirEx::RequestForToken", "No Accept-Language found");
  Q9LOG_DETAILF("CZadEzorirEx::RequestForToken", "Accept-Language: %1", language);
  CString headers = SFormat("Accept-Language: %s\r\n", language.GetString());
  headers += MakeBearerHeader();
  HRESULT hr = IssueXmlRequest(url, kCtxToken, headers);
  // The headers may contain the bearer token, so they are wiped before the result is looked at.
  WipeString(headers);
  if (FAILED(hr))
    Q9LOG_WARNF("CZadEzorirEx::RequestForToken", "Failed to send token request to '%1'", LoggableURL(url.GetString()));
  return hr;
}

// Raises no event: the text for it goes into failureText, which is filled only on failure, and the
// caller ends the logon with it. The html switch chooses the parser for the reply. The logon post
// needs the HTML one, because InternalRetrieveRefreshUrl asks for it later.
HRESULT CZadEzorirEx::PostLogonRequest(bool html, LONG context, const CString& url, const CString& body,
                                       CComBSTR& failureText) {
  IUnknown* unknown = nullptr;
  UParserBase* owner = nullptr;
  HRESULT hr;
  if (html) {
    UHtmlParser* parser = nullptr;
    hr = CreateHtmlParser(&parser);
    // The comma joins both assignments under the one condition, so the two pointers are either
    // both set or both null.
    if (SUCCEEDED(hr)) unknown = parser->GetUnknown(), owner = parser;
  } else {
    UXMLParser* parser = nullptr;
    hr = CreateXMLParser(&parser);
    if (SUCCEEDED(hr)) unknown = parser->GetUnknown(), owner = parser;
  }
  if (FAILED(hr) || !unknown) {
    Q9LOG_ERRORF("CZadEzorirEx::PostLogonRequest", "Internal Error! Cannot create parser object (%1)", Hex(hr));
    failureText = ApiText(117, "Internal Error! Cannot create parser object");
    return E_OUTOFMEMORY;
  }
  int failed = 0;
  hr = LaunchParser(unknown, owner, context, url, kPostBindFlags, BINDVERB_POST, &body, kFormContentType, &failed);
  if (failed == 1) {
    Q9LOG_ERROR("CZadEzorirEx::PostLogonRequest",
                SFormat("Internal Error! Parser Init failed(0x%hu)", static_cast<unsigned short>(hr)));
    failureText = ApiText(118, "Internal Error! Parser Init failed");
  } else if (failed == 2) {
    Q9LOG_ERROR("CZadEzorirEx::PostLogonRequest",
                SFormat("Connection to %s failed (0x%hu)", LoggableURL(Narrow(m_bstrBaseUrl).GetString()).GetString(),
                        static_cast<unsigned short>(hr)));
    failureText = ApiText(119, "Connection failed");
  }
  return hr;
}

// First reply of the logon. It stores the pending session id, takes the token and then follows the
// logon flags: classic fetches the logon form, web loads the browser. If both flags are set,
// classic wins because it is tested first.
HRESULT CZadEzorirEx::OnRetrievingTokenComplete(IUnknown* parser, HRESULT result) {
  CComPtr<IUXMLParser> xml = ReplyOf<IUXMLParser>(parser);
  // A bearer token goes with one token request only.
  WipeString(m_strSessionToken);
  // The reply of a logon that has ended meanwhile is dropped.
  if (!m_bLogonInProgress) return result;
  if (FAILED(result)) {
    Q9LOG_ERRORF("CZadEzorirEx::OnRetrievingTokenComplete", "Cannot connect to retrieve token (%1)", Hex(result));
    EndLogonWithFailure(ApiText(113, "Cannot connect"), result);
    return result;
  }
  if (!xml) {
    Q9LOG_ERROR("CZadEzorirEx::OnRetrievingTokenComplete", "Internal error occurred: no valid XML parser");
    EndLogonWithFailure(ApiText(102, "Internal error occurred"), E_POINTER);
    return E_POINTER;
  }
  // The session id is looked up for the base address, which is copied because a null BSTR must
  // become an empty text.
  std::u16string base(m_bstrBaseUrl ? static_cast<const char16_t*>(m_bstrBaseUrl) : u"");
  // The old id is released first, since GetSessionId writes a new pointer into the member and the
  // old one would be lost. The call's result is not checked: a missing id merely leaves the
  // pending session empty.
  SecureSysFreeString(m_bstrSessionId.m_str);
  xml->GetSessionId(base.c_str(), &m_bstrSessionId);
  MilestoneLine("Starting pending session ID: " + LastEightChars(Narrow(m_bstrSessionId)));

  CComBSTR token;
  bool hasToken = SUCCEEDED(xml->GetToken(&token)) && token.Length();
  CString tokenText = Narrow(token);
  // The wide token is wiped as soon as the narrow copy exists. The narrow copy is wiped on each of
  // the three roads below, so a new branch has to do the same.
  SecureSysFreeString(token.m_str);
  const BOOL locked = (m_dwLogonFlags & kLogonLockedMode) ? TRUE : FALSE;

  if (m_dwLogonFlags & kLogonClassic) {
    CString landing = m_bstrLandingUri.Length() ? "/" + Narrow(m_bstrLandingUri) : CString();
    // Without a token the agent information cannot be signed, and the body keeps just its first
    // two fields. The script flag is FALSE here, since this road has no browser.
    CString body = "outform=xml&client_version=2.0";
    if (hasToken)
      body += "&no_inspectors=1&pre_inspection=" +
              BuildSignedAgentResultQuery(BuildAgentInfoXml(FALSE, &locked, landing, m_strClientSubtype), tokenText);
    WipeString(tokenText);
    CComBSTR failureText;
    HRESULT hr = PostLogonRequest(false, kCtxLogonForm, Narrow(m_bstrBaseUrl) + "/my.logon.php3", body, failureText);
    WipeString(body);
    if (FAILED(hr)) {
      Q9LOG_ERRORF("CZadEzorirEx::OnRetrievingTokenComplete", "Error retrieving token (%1)", Hex(hr));
      EndLogonWithFailure(failureText, hr);
    }
    return hr;
  }
  if (m_dwLogonFlags & kLogonWeb) {
    CComBSTR version, redirect;
    bool clientData = false;
    // The signed client data is sent only if the version is a number of at least 2.0, a redirect
    // address is given and a token is there. Any gap leads to the plain logon page instead and
    // does not fail the logon.
    if (SUCCEEDED(xml->GetNodeValue(CComBSTR(u"version"), &version)) && version.Length()) {
      char* end = nullptr;
      CString text = Narrow(version);
      double number = std::strtod(text.GetString(), &end);
      // The whole text must be a number: "2.1" passes, while "2.1b" leaves end at the "b" and
      // counts as no version. An equal start and end means that no digits were found at all.
      if (!end || *end || end == text.GetString()) {
        Q9LOG_WARN("CZadEzorirEx::OnRetrievingTokenComplete", "Failed to convert version to numeric value, " + Hex(DISP_E_TYPEMISMATCH));
      } else if (SUCCEEDED(xml->GetNodeValue(CComBSTR(u"redirect_url"), &redirect)) && redirect.Length() &&
                 number >= 2.0 && hasToken) {
        clientData = true;
      }
    }
    CComVariant context(LONG{kCtxLogonPost});
    HRESULT hr;
    if (clientData) {
      CString landing = "/" + Narrow(m_bstrLandingUri);
      CString body = "client_data=" + BuildSignedAgentResultQuery(
                                          BuildAgentInfoXml(TRUE, &locked, landing, m_strClientSubtype), tokenText);
      CString target = Narrow(redirect);
      // A target that starts with a slash is a path on the gateway and gets the base address in
      // front. Any other target is used as a full address.
      CString address = !target.IsEmpty() && target[0] == '/' ? Narrow(m_bstrBaseUrl) + target : target;
      CComBSTR wide;
      wide.Attach(SysAllocStringFromUtf8(address.GetString()));
      hr = LoadWebBrowser(&context, wide, body.GetString(), static_cast<DWORD>(body.GetLength()), kFormContentType, 0);
      WipeString(body);
    } else {
      CComBSTR wide(m_bstrBaseUrl);
      // Without client data the browser fetches the logon page itself: the root when SSL is
      // enabled, the logon script otherwise. There is no body, so LoadWebBrowser uses GET.
      wide.Append(m_bSSLEnabled ? u"/" : u"/my.logon.php3");
      hr = LoadWebBrowser(&context, wide, nullptr, 0, nullptr, 0);
    }
    WipeString(tokenText);
    if (FAILED(hr)) {
      Q9LOG_ERROR("CZadEzorirEx::OnRetrievingTokenComplete", "LoadWebBrowser failed, " + Hex(hr));
      SecureSysFreeString(m_bstrPassword.m_str);
      // The browser is stopped before the failure is told, so that a handler which opens a new
      // session does not meet the old browser.
      StopAsyncTransfers();
      EndLogonWithFailure(ApiText(102, "Internal Error"), hr);
    }
    return hr;
  }
  // Neither logon kind: nothing could follow the token.
  WipeString(tokenText);
  Q9LOG_ERROR("CZadEzorirEx::OnRetrievingTokenComplete", "Invalid arguments");
  EndLogonWithFailure(ApiText(106, "One or more arguments in OpenSession are invalid"), E_INVALIDARG);
  return result;
}

HRESULT CZadEzorirEx::OnRetrievingUrlComplete(IUnknown* parser, HRESULT result) {
  if (!m_bLogonInProgress) return result;
  CComPtr<IUXMLParser> xml = ReplyOf<IUXMLParser>(parser);
  if (!xml) {
    Q9LOG_ERROR("CZadEzorirEx::OnRetrievingUrlComplete", "Internal error occurred: no valid XML parser");
    EndLogonWithFailure(MakeInternalErrorText(), E_POINTER);
    return E_POINTER;
  }
  // A logon form that never arrived is no reason to post the credentials.
  if (FAILED(result)) {
    Q9LOG_ERRORF("CZadEzorirEx::OnRetrievingUrlComplete", "Request failed (%1)", Hex(result));
    EndLogonWithFailure(ApiText(115, "Request failed"), result);
    return result;
  }
  CComBSTR note;
  // A failure code here means that the gateway refuses the logon, and it is checked before any
  // credentials are sent.
  HRESULT allowed = xml->IsLogonAllowed(&note);
  if (FAILED(allowed)) {
    Q9LOG_ERRORF("CZadEzorirEx::OnRetrievingUrlComplete", "Logon denied: %1", Narrow(note));
    // The gateway's own note is preferred to the general text. The temporary from ApiText lives to
    // the end of the full expression, so its pointer stays valid throughout the call.
    EndLogonWithFailure(note ? static_cast<BSTR>(note) : static_cast<BSTR>(ApiText(116, "Authentication failed")),
                        allowed);
    return allowed;
  }
  CComBSTR actionText;
  CString action = kDefaultFormAction;
  if (SUCCEEDED(xml->GetClusterURL(&actionText)) && actionText.Length()) {
    action = Narrow(actionText);
    Q9LOG_DETAILF("CZadEzorirEx::OnRetrievingUrlComplete", "Cluster URL retrieved (%1)", LoggableURL(action.GetString()));
  }
  CComBSTR formUser, formPassword;
  // Credentials from the form fill only what the caller left empty; a given user name or password
  // is not replaced. That the form has none is no error.
  HRESULT hr = xml->GetUserCredentials(&formUser, &formPassword);
  if (SUCCEEDED(hr)) {
    if (!m_bstrUsername.Length() && formUser.Length()) m_bstrUsername = formUser;
    if (!m_bstrPassword.Length() && formPassword.Length()) {
      m_bstrPassword.Attach(SysAllocStringLen(formPassword, formPassword.Length()));
      // The password from the form is encrypted like one from the caller, since the code below
      // decrypts m_bstrPassword before it is sent.
      if (m_bstrPassword) UCryptedString::EncryptString(m_bstrPassword);
    }
  } else {
    Q9LOG_DETAILF("CZadEzorirEx::OnRetrievingUrlComplete", "No user credentials filled from client certificate: (%1)",
                  Hex(hr));
  }
  SecureSysFreeString(formPassword.m_str);

  int scheme = kSchemeUnknown;
  CString actionHost, actionPath;
  std::uint32_t actionPort = 0;
  bool absolute = false;
  // Only an action with "://" is parsed as an address. If parsing fails, absolute stays false and
  // the text is treated as a path on the gateway.
  if (action.Find("://") >= 0) {
    try {
      absolute = ParseURL_WININET(action, scheme, actionHost, actionPath, actionPort, true);
    } catch (const UException&) {
      absolute = false;
    }
  }
  if (absolute) {
    // The post stays with the gateway, and never leaves TLS for the clear.
    int baseScheme = kSchemeUnknown;
    CString baseHost, basePath;
    std::uint32_t basePort = 0;
    bool own = false;
    try {
      own = ParseURL_WININET(Narrow(m_bstrBaseUrl), baseScheme, baseHost, basePath, basePort, false) &&
            actionHost.CompareNoCase(baseHost) == 0;
    } catch (const UException&) {
      own = false;
    }
    // The host must equal that of the base address, compared without case; http is accepted only
    // if the session runs without SSL. The port may differ: for gw on port 8443 the base address
    // changes to that port and all later requests follow it.
    bool allowed = (scheme == kSchemeHttps || (scheme == kSchemeHttp && !m_bSSLEnabled)) && own;
    if (!allowed) {
      Q9LOG_ERRORF("CZadEzorirEx::OnRetrievingUrlComplete", "Server respond is invalid (%1)", Hex(E_FAIL));
      EndLogonWithFailure(ApiText(114, "Server respond is invalid"), E_FAIL);
      return E_FAIL;
    }
    CString base = BaseAddress(scheme == kSchemeHttps, actionHost, actionPort, m_bSSLEnabled != 0);
    m_bstrBaseUrl.Attach(SysAllocStringFromUtf8(base.GetString()));
    action = actionPath;
    Q9LOG_DETAILF("CZadEzorirEx::OnRetrievingUrlComplete", "Cluster URL (%1,%2)", LoggableURL(base.GetString()),
                  LoggableURL(action.GetString()));
  }
  // A relative action is a path on the gateway, never a continuation of its host name.
  if (action.IsEmpty() || action[0] != '/') action = "/" + action;
  CString base = Narrow(m_bstrBaseUrl);
  // The cookie is set again because the base address may have changed since InternalOpenSessionEx
  // set it.
  if (m_bstrLandingUri.Length()) InternetSetCookieA(base.GetString(), "VHOST", Narrow(m_bstrLandingUri).GetString());

  CString body = "username=" + EncodeLogonField(m_bstrUsername) + "&password=";
  if (m_bstrPassword.Length()) {
    // Decryption works on a copy, and the clear text lives only until it is encoded. Afterwards
    // the copy and the stored password are both wiped, so the credentials can be posted just once.
    // If decryption fails, the field is sent empty.
    CComBSTR clear(m_bstrPassword);
    if (clear && UCryptedString::DecryptString(clear)) {
      // The clear text ends at its first zero character.
      CComBSTR text(static_cast<const char16_t*>(clear));
      body += EncodeLogonField(text);
      SecureSysFreeString(text.m_str);
    }
    SecureSysFreeString(clear.m_str);
    SecureSysFreeString(m_bstrPassword.m_str);
  }
  CComBSTR postData;
  hr = xml->GetPostData(&postData);
  // The form's fields are appended with a separating "&". An empty set uses the defaults without a
  // warning, and a failed read logs one first.
  if (SUCCEEDED(hr) && postData.Length()) {
    body += "&" + Narrow(postData);
  } else {
    if (FAILED(hr)) Q9LOG_WARNF("CZadEzorirEx::OnRetrievingUrlComplete", "No post data (%1)", Hex(hr));
    body += kDefaultPostFields;
  }
  CComBSTR failureText;
  // The HTML parser is asked for, and the reply comes back as kCtxLogonPost to
  // OnOpeningSessionComplete.
  hr = PostLogonRequest(true, kCtxLogonPost, base + action, body, failureText);
  WipeString(body);
  if (FAILED(hr)) EndLogonWithFailure(failureText, hr);
  return hr;
}

// Serves the posted form and the embedded browser alike, since both run under kCtxLogonPost. It
// takes over address and credentials from the browser, reads the timeouts and the final session
// id, and then starts the refresh request or reports the session open.
HRESULT CZadEzorirEx::OnOpeningSessionComplete(IUnknown* parser, HRESULT result) {
  if (!m_bLogonInProgress) return result;
  CComPtr<IUHTTPParser> http = ReplyOf<IUHTTPParser>(parser);
  if (!http) {
    Q9LOG_ERROR("CZadEzorirEx::OnOpeningSessionComplete", "Internal error occurred: no valid HTTP parser");
    EndLogonWithFailure(ApiText(102, "Internal error occurred"), E_POINTER);
    return E_POINTER;
  }
  // OnRedirect has already stored the new gateway's host, port and address when this code arrives.
  // The test precedes the FAILED check, which would otherwise end the logon. If the browser cannot
  // supply the credentials, that failure branch takes over after all.
  if ((m_dwLogonFlags & kLogonWeb) && result == kRestartRequired) {
    Q9LOG_DETAIL("CZadEzorirEx::OnOpeningSessionComplete", "Restarting open session");
    CComPtr<IUWebBrowserParser> web = ReplyOf<IUWebBrowserParser>(parser);
    CComBSTR user, password, optional;
    DWORD flags = m_dwLogonFlags;
    BOOL save = FALSE;
    if (web && SUCCEEDED(web->GetCredentials(&user, &password, &optional, &flags, &save))) {
      if (password.Length()) UCryptedString::DecryptString(password);
      // A copy is needed because InternalOpenSessionEx reassigns m_bstrHost while it still reads
      // its host argument.
      CComBSTR host(m_bstrHost);
      // The new open stops this parser and takes the logon over; the pending
      // session id of this logon is no established session.
      m_bLogonInProgress = 0;
      SecureSysFreeString(m_bstrSessionId.m_str);
      HRESULT hr = InternalOpenSessionEx(host, m_nPort, user, password, optional, flags, save, m_hBrowserParent,
                                         nullptr);
      SecureSysFreeString(password.m_str);
      return hr;
    }
  }
  if (FAILED(result)) {
    Q9LOG_ERRORF("CZadEzorirEx::OnOpeningSessionComplete", "Request failed (%1)", Hex(result));
    CComBSTR text = ApiText(115, "Request failed");
    if ((m_dwLogonFlags & kLogonWeb) && m_pWebParser) StopAsyncTransfers();
    EndLogonWithFailure(text, result);
    return result;
  }
  if (m_dwLogonFlags & kLogonWeb) {
    if (CComPtr<IUWebBrowserParser> web = ReplyOf<IUWebBrowserParser>(parser)) {
      CComBSTR reached;
      web->GetCurrentUrl(&reached);
      if (reached.Length()) {
        int scheme = kSchemeUnknown;
        CString host, path;
        std::uint32_t port = 0;
        bool split = false;
        try {
          split = ParseURL_WININET(Narrow(reached), scheme, host, path, port, true);
        } catch (const UException&) {
          split = false;
        }
        if (split) {
          // The host and port finally reached replace the base address, since redirects may have
          // led elsewhere. The scheme still follows the SSL setting and not the address reached.
          CString base = BaseAddress(m_bSSLEnabled != 0, host, port, m_bSSLEnabled != 0);
          m_bstrBaseUrl.Attach(SysAllocStringFromUtf8(base.GetString()));
        } else {
          Q9LOG_WARNF("CZadEzorirEx::OnOpeningSessionComplete", "Could not parse URL: %1",
                      LoggableURL(Narrow(reached).GetString()));
        }
      }
      CComBSTR user, password, optional;
      BOOL save = FALSE;
      if (SUCCEEDED(web->GetCredentials(&user, &password, &optional, nullptr, &save))) {
        // The manager gets the password as GetCredentials returned it, before it is decrypted in
        // place on the next line. Swapping the two would hand over clear text.
        if (m_pSecurityMgr) m_pSecurityMgr->SetLogonCredentials(user, password);
        if (password.Length()) UCryptedString::DecryptString(password);
        CComBSTR clear(password ? static_cast<const char16_t*>(password) : u"");
        // Raised before the denial is checked, so a handler may receive credentials that the
        // gateway has just refused. The success of the logon must be read from OnOpenSession.
        Fire_OnCredentialsAvailable(user, clear, optional, save ? VARIANT_TRUE : VARIANT_FALSE);
        SecureSysFreeString(clear.m_str);
        SecureSysFreeString(password.m_str);
      }
      CComBSTR denial;
      HRESULT denied = web->GetLogonError(&denial);
      if (FAILED(denied)) {
        Q9LOG_ERRORF("CZadEzorirEx::OnOpeningSessionComplete", "Logon denied: %1", Narrow(denial));
        EndLogonWithFailure(denial, denied);
        return denied;
      }
    }
  }
  std::u16string base(m_bstrBaseUrl ? static_cast<const char16_t*>(m_bstrBaseUrl) : u"");
  // Starts at 1, so that a reply which cannot say whether it was redirected counts as redirected
  // and the logon fails.
  LONG redirected = 1;
  http->GetRedirect(&redirected, nullptr);
  if (redirected) {
    Q9LOG_ERRORF("CZadEzorirEx::OnOpeningSessionComplete", "Authentication failed - redirect (%1)", Hex(E_ACCESSDENIED));
  } else {
    // The defaults apply when the reply gives no values: no maximum, the present time as the start
    // and no inactivity limit.
    LONGLONG maximum = 0, start = static_cast<LONGLONG>(std::time(nullptr)), inactivity = 0;
    HRESULT hr = http->GetSessionTimeouts(base.c_str(), &maximum, &start, &inactivity);
    if (FAILED(hr)) {
      // Missing timeout data marks an older gateway; any other error is just logged. In both cases
      // the inactivity time is then sought through GetSessionTIN, and if that is missing too the
      // logon still succeeds.
      if (hr == kNotFound)
        m_bOlderGateway = 1;
      else
        Q9LOG_WARNF("CZadEzorirEx::OnOpeningSessionComplete", "GetSessionTimeouts failed (%1)", Hex(hr));
      hr = http->GetSessionTIN(base.c_str(), &inactivity);
      if (FAILED(hr) && hr != kNotFound)
        Q9LOG_WARNF("CZadEzorirEx::OnOpeningSessionComplete", "GetSessionTIN failed (%1)", Hex(hr));
    }
    if (m_bOlderGateway) Q9LOG_DETAIL("CZadEzorirEx::OnOpeningSessionComplete", "Q9_ST Cookie not set, assuming Quenmar");
    SetMaximumSessionTimeout(maximum);
    SetSessionStartTime(start);
    SetInactivityTimeout(inactivity);

    // The pending id from the token reply is replaced by the one from this reply. Without a new id
    // the logon fails, even if a pending one existed.
    SecureSysFreeString(m_bstrSessionId.m_str);
    hr = http->GetSessionId(base.c_str(), &m_bstrSessionId);
    if (SUCCEEDED(hr) && m_bstrSessionId.Length()) {
      CleanupOAuthState();
      MilestoneLine("Session " + LastEightChars(Narrow(m_bstrSessionId)) + " established");
      if (m_pSecurityMgr) m_pSecurityMgr->SetInteractive(false);
      // If the refresh request starts, OnOpenSession waits for its completion under
      // kCtxRefreshUrl. If it cannot start, the session is reported at once, so the event is not
      // lost.
      if (FAILED(InternalRetrieveRefreshUrl(parser))) NotifySessionOpened(nullptr, S_OK);
      return S_OK;
    }
    Q9LOG_ERRORF("CZadEzorirEx::OnOpeningSessionComplete", "Authentication failed (%1)", Hex(E_ACCESSDENIED));
  }
  // Reached by two ways, a redirected reply and a reply without a session id. Both are reported as
  // a failed authentication.
  EndLogonWithFailure(ApiText(116, "Authentication failed"), E_ACCESSDENIED);
  return E_ACCESSDENIED;
}

HRESULT CZadEzorirEx::InternalRetrieveRefreshUrl(IUnknown* parser) {
  CComPtr<IUHtmlParser> html = ReplyOf<IUHtmlParser>(parser);
  if (!html) {
    Q9LOG_WARN("CZadEzorirEx::InternalRetrieveRefreshUrl", "No valid HTML parser provided");
    return E_POINTER;
  }
  CComBSTR address;
  HRESULT hr = html->GetRefreshUrl(&address);
  if (FAILED(hr) && address.Length()) return hr;
  CString refresh = Narrow(address);
  Q9LOG_DETAILF("CZadEzorirEx::InternalRetrieveRefreshUrl", "InternalRetrieveRefreshUrl returned %1",
                LoggableURL(refresh.GetString()));
  // An empty refresh address is replaced by a default path. A given one is appended to the base
  // address as it is and so has to be a path beginning with a slash.
  CString url = Narrow(m_bstrBaseUrl) + (refresh.IsEmpty() ? CString("/vdesk/") : refresh);
  return HttpGet(kCtxRefreshUrl, url, kGetBindFlags,
                 {"CZadEzorirEx::InternalRetrieveRefreshUrl", 1, "Internal Error! Cannot create parser object (0x%x)",
                  "Internal Error! Parser Initialization failed(0x%hu)", "Connection to %s failed (0x%hu)", url});
}

// Shared GET request whose callers supply their own log texts. The create format takes the full
// code, while init and load take its low 16 bits, so the placeholders in texts must fit. Failures
// are logged and returned, without an event.
HRESULT CZadEzorirEx::HttpGet(LONG context, const CString& url, DWORD bindFlags, const HttpGetTexts& texts) {
  const int threshold = texts.level - 1;
  UHTTPParser* parser = nullptr;
  HRESULT hr = CreateHTTPParser(&parser);
  if (FAILED(hr) || !parser) {
    Q9LOG_AT(texts.level, threshold, texts.where, SFormat(texts.create, static_cast<unsigned>(hr)));
    return E_OUTOFMEMORY;
  }
  int failed = 0;
  hr = LaunchParser(parser->GetUnknown(), parser, context, url, bindFlags, BINDVERB_GET, nullptr, nullptr, &failed);
  if (failed == 1)
    Q9LOG_AT(texts.level, threshold, texts.where, SFormat(texts.init, static_cast<unsigned short>(hr)));
  else if (failed == 2)
    Q9LOG_AT(texts.level, threshold, texts.where,
             SFormat(texts.load, LoggableURL(texts.address.GetString()).GetString(), static_cast<unsigned short>(hr)));
  return hr;
}

// ---- the other roads, stopping ----

HRESULT CZadEzorirEx::StartWebLogonProcess(BSTR logonAddress, BSTR password, BOOL savePassword, HWND browserWindow) {
  // Set before the flags are copied into the input below, so the started process sees it too.
  // Until it is cleared, IsWebLogonActive answers true.
  m_dwLogonFlags |= kLogonInChildProcess;
  LogonUIThread::Input in;
  in.serverUrl = logonAddress;
  in.ssl = m_bSSLEnabled;
  in.logonDomain = m_bstrOptionalField;
  in.userName = m_bstrUsername;
  // The input owns this copy of the clear password and is moved into Start.
  in.password.Attach(password ? SysAllocStringLen(password, SysStringLen(password)) : nullptr);
  in.savePassword = savePassword;
  in.oauthToken = m_strSessionToken;
  in.clientType = m_strClientSubtype;
  in.proxyHost = m_bstrProxyHost;
  // The mask keeps the low 16 bits, so a port beyond the range wraps: 70000 becomes 4464.
  in.proxyPort = static_cast<WORD>(m_nProxyPort & 0xFFFF);
  in.proxyType = m_dwProxyType;
  in.proxyUser = m_strProxyUser;
  in.proxyDomain = m_strProxyDomain;
  in.proxyPassword = m_strProxyPassword;
  in.logonFlags = m_dwLogonFlags;
  in.ownerWindow = m_hOwnerWnd;
  // The process places its window in the caller's window by the window's X id.
  in.browserWindow = reinterpret_cast<HWND>(static_cast<std::intptr_t>(q9web::NativeWindowId(browserWindow)));
  LONG silent = 0;
  get_Silent(&silent);
  in.silent = silent;
  // The hash is written straight into the member of the input, which must be empty at this point,
  // as an earlier value would not be freed.
  get_ClientCertificateHash(&in.clientCertHash.m_str);
  if (password && SysStringLen(password) && !in.password)
    throw UException(E_OUTOFMEMORY, "EXCEPTION - %s", "Cannot copy the password");
  if (!m_logonUIThread) m_logonUIThread = std::make_unique<LogonUIThread>();
  if (m_logonUIThread->Start(m_hWnd, std::move(in))) return S_OK;
  // The run never began: nothing of it stays marked.
  m_dwLogonFlags &= ~kLogonInChildProcess;
  EndLogonWithFailure(ApiText(113, "Cannot connect"), E_FAIL);
  return static_cast<HRESULT>(0xA0040300);
}

// Called for each message of the logon process, with last set on its final one. A failure is
// reported as soon as it arrives, while a session id is acted on only with the last message.
LRESULT CZadEzorirEx::OnWebLogonComplete(WPARAM run, LPARAM last) {
  // A message of a run that was reset meanwhile (its failure was told already) is dropped.
  if (!m_logonUIThread || run == 0 || run != m_logonUIThread->RunNumber()) return 0;
  CComPtr<IUnknown> self(static_cast<IZadEzorirExWithOAuthLogin*>(this));
  CString sessionId, errorText;
  HRESULT code = 0;
  m_logonUIThread->GetSessionResult(&sessionId, &code, &errorText);
  if (sessionId.IsEmpty()) {
    // An access denial keeps the page up for another try, unless the process has ended.
    bool ends = last || code != E_ACCESSDENIED;
    // After a denial with the process still running, the logon mark, the password and the thread
    // stay, since the user may try again on the page. That is why FailOpenSession is used below
    // and not EndLogonWithFailure, which would clear them.
    if (ends) {
      m_logonUIThread->Reset();
      m_dwLogonFlags &= ~kLogonInChildProcess;
      m_bLogonInProgress = 0;
      SecureSysFreeString(m_bstrPassword.m_str);
    }
    // A process that ended without telling why could not connect.
    CComBSTR text;
    if (code == 0 && errorText.IsEmpty()) {
      code = E_FAIL;
      text = ApiText(113, "Cannot connect");
    } else {
      text.Attach(SysAllocStringFromUtf8(errorText.GetString()));
    }
    FailOpenSession(text, code);
    return 0;
  }
  // The outcome is final only once the process has ended.
  if (!last) return 0;
  m_dwLogonFlags &= ~kLogonInChildProcess;
  CComBSTR url;
  // std::addressof is needed because CComBSTR overloads the & operator. If the process reports no
  // address, the base address stays as it was.
  if (m_logonUIThread->GetOutputUrl(std::addressof(url))) m_bstrBaseUrl = url;
  CComBSTR user, password, domain;
  BOOL save = FALSE;
  if (m_logonUIThread->GetCredentials(std::addressof(user), std::addressof(password), std::addressof(domain), &save)) {
    // A missing password goes out as an empty string, not as null. The temporary lives until the
    // event returns.
    Fire_OnCredentialsAvailable(user, password ? static_cast<BSTR>(password) : static_cast<BSTR>(CComBSTR(u"")),
                                domain, save ? VARIANT_TRUE : VARIANT_FALSE);
    SecureSysFreeString(password.m_str);
  }
  UrlCookieHelper::CookieMap cookies;
  // Cookies, address and credentials must all be fetched before the Reset below, which gives up
  // the run they belong to.
  m_logonUIThread->GetCookieMap(&cookies);
  CString base = Narrow(m_bstrBaseUrl);
  if (!IsSingleProcessLogon()) ReadSessionTimeoutCookie(base, cookies);
  m_logonUIThread->Reset();
  SecureSysFreeString(m_bstrPassword.m_str);
  // Clears the logon mark and raises the final event, for success and failure alike, so nothing
  // has to be reported here.
  OpenSessionWithSID(base, sessionId, cookies);
  return 0;
}

void CZadEzorirEx::ReadSessionTimeoutCookie(const CString& host, const UrlCookieHelper::CookieMap& cookies) {
  LONGLONG maximum = 0, start = 0, inactivity = 0;
  bool found = false;
  for (const auto& [url, records] : cookies) {
    // Only entries whose address contains the given base address are read.
    if (url.Find(host) < 0) continue;
    for (const auto& r : records) {
      std::string value = WideToUtf8(r.value.c_str());
      if (r.name == u"Q9_ST") {
        // Q9_ST carries all three values and takes precedence. Once it has been read, TIN is
        // ignored, and a TIN read earlier is overwritten by it, so the order of the cookies does
        // not matter when Q9_ST can be read.
        if (ExtractSessionTimeOutValues(value.c_str(), &maximum, &start, &inactivity) != E_FAIL) found = true;
      } else if (r.name == u"TIN" && !found) {
        inactivity = std::strtoll(value.c_str(), nullptr, 10);
        // A TIN of "0", or one that is not a number, is raised to 1.
        if (inactivity == 0) inactivity = 1;
      }
    }
  }
  // The setters run even when neither cookie was found. The values are then 0, so nothing from an
  // earlier session is kept.
  SetMaximumSessionTimeout(maximum);
  SetSessionStartTime(start);
  SetInactivityTimeout(inactivity);
}

// Last step of a logon made in the other process: it brings the cookies and the session id into
// this one. S_OK is returned in every case, and the outcome is told by the event.
HRESULT CZadEzorirEx::OpenSessionWithSID(const CString& url, const CString& sessionId,
                                         const UrlCookieHelper::CookieMap& cookies) {
  if (sessionId.IsEmpty() || url.IsEmpty()) {
    Q9LOG_ERROR("CZadEzorirEx::OpenSessionWithSID",
                "Encountered error while openning session: Invalid arguments - session ID or URL is empty.");
    m_bLogonInProgress = 0;
    CComBSTR text;
    text.Attach(SysAllocStringFromUtf8(SGetErrorText(ERROR_INVALID_PARAMETER).GetString()));
    FailOpenSession(text, HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER));
    return S_OK;
  }
  UrlCookieHelper::SetCookiesForUrls(cookies);
  // The id is stored before the cookie is set. If that fails, FailOpenSession uses it for the log
  // line and wipes it again.
  m_bstrSessionId.Attach(SysAllocStringFromUtf8(sessionId.GetString()));
  if (!InternetSetCookieA(url.GetString(), "DUROdiredo", sessionId.GetString())) {
    DWORD error = GetLastError();
    CString text = SGetErrorText(error);
    Q9LOG_ERRORF("CZadEzorirEx::OpenSessionWithSID", "InternetSetCookie failed (error %1)", text);
    m_bLogonInProgress = 0;
    CComBSTR wide;
    wide.Attach(SysAllocStringFromUtf8(text.GetString()));
    // ERROR_INVALID_PARAMETER replaces a last error of 0, because HRESULT_FROM_WIN32(0) would be a
    // success code in a failure event.
    FailOpenSession(wide, HRESULT_FROM_WIN32(error ? error : ERROR_INVALID_PARAMETER));
    return S_OK;
  }
  if (m_dwLogonFlags & kLogonClassic) m_bOlderGateway = 1;
  m_bLogonInProgress = 0;
  MilestoneLine("Session " + LastEightChars(sessionId) + " established");
  CComBSTR address;
  address.Attach(SysAllocStringFromUtf8(url.GetString()));
  // The event gets the address as it was passed in, without the page path NotifySessionOpened
  // adds. No check timer is started on this road.
  Fire_OnOpenSession(address);
  return S_OK;
}

// The presence of postData alone decides between POST and GET. A missing browser ends up as
// E_INVALIDARG, like any other exception, so callers need to check only the result.
HRESULT CZadEzorirEx::LoadWebBrowser(VARIANT* context, BSTR url, const void* postData, DWORD postSize,
                                     const char16_t* headers, DWORD timeoutMs) {
  try {
    CComVariant copy;
    HRESULT hr = VariantCopy(&copy, context);
    if (FAILED(hr)) return hr;
    if (!m_pWebParser)
      throw UException(-1, "EXCEPTION - %s", "Invalid Parameter - Web Browser instance not valid");
    return m_pWebParser->Load(url, &copy, FALSE, 0x31, postData ? BINDVERB_POST : BINDVERB_GET, postData, postSize,
                              headers, timeoutMs);
  } catch (...) {
    Q9LOG_CAUGHT("CZadEzorirEx::LoadWebBrowser", "CZadEzorirEx::LoadWebBrowser - EXCEPTION");
    return E_INVALIDARG;
  }
}

// S_OK lets the redirect go on as usual. kRestartRequired reports that the session has moved to
// another gateway, and OnOpeningSessionComplete then starts the logon again with the values stored
// here.
HRESULT CZadEzorirEx::OnRedirect(BSTR url) {
  if (!url) {
    Q9LOG_ERROR("CZadEzorirEx::OnRedirect", "Url is NULL");
    return E_INVALIDARG;
  }
  int code = 0;
  try {
    CString text = Narrow(url);
    q9::Uri uri = q9::CreateUri(text);
    // Credentials move only to a gateway over TLS (the plain road only when the session runs without it).
    bool secure = uri.m_iServiceId == kSchemeHttps || (uri.m_iServiceId == kSchemeHttp && !m_bSSLEnabled);
    if (!secure) return S_OK;
    CString preconfig;
    if (!q9::VRQRedirectDetection::isVRQ(text, preconfig)) return S_OK;
    // The new gateway's OAuth endpoints and address serve the flow of the next open.
    ReadOAuthSettingsFromProfile(preconfig);
    m_loginParams.hostname.Attach(SysAllocStringFromUtf8(uri.m_csHost.GetString()));
    m_loginParams.port = uri.m_nPort;
    // The whole address is stored as the host. This works because InternalOpenSessionEx accepts a
    // host with a scheme and path and splits it itself.
    m_bstrHost = url;
    m_bstrBaseUrl.Attach(SysAllocStringFromUtf8(uri.ToString().GetString()));
    m_bstrLandingUri.Attach(SysAllocStringFromUtf8(uri.m_csPath.GetString()));
    m_nPort = uri.m_nPort;
    // The pending id belongs to the previous gateway. If it stayed, the new open would be refused
    // as already logged in.
    SecureSysFreeString(m_bstrSessionId.m_str);
    // SSL can be switched on by a redirect but is not switched off here, so an http target leaves
    // the setting unchanged.
    if (uri.m_iServiceId != kSchemeHttp) m_bSSLEnabled = 1;
    return kRestartRequired;
  } catch (const UException& e) {
    code = e.m_iCode;
    Q9LOG_CAUGHT("CZadEzorirEx::OnRedirect", "Exception thrown while downloading pre-config");
  } catch (...) {
    code = -1;
    Q9LOG_CAUGHT("CZadEzorirEx::OnRedirect", "Exception thrown while downloading pre-config");
  }
  // An exception with code 0 is not treated as a failure, and the redirect goes on.
  if (!code) return S_OK;
  // The code is widened with its sign before printing, so -1 appears as sixteen f digits.
  Q9LOG_ERRORF("CZadEzorirEx::OnRedirect", "Exception thrown. error = %1",
               SFormat("0x%llx", static_cast<unsigned long long>(static_cast<long long>(code))));
  return E_FAIL;
}

// The logon mark has to be read before StopAsyncTransfers, which clears it. The id of an
// established session is kept, because the mark is already clear by then.
HRESULT CZadEzorirEx::Stop() {
  // A cancelled logon leaves no pending session id behind: the next open
  // would be refused as already logged in, and checks would count a session
  // that never opened.
  if (m_bLogonInProgress) SecureSysFreeString(m_bstrSessionId.m_str);
  CleanupOAuthState();
  // The logon-UI process ends; its run's last message reports the cancellation.
  if (m_logonUIThread) m_logonUIThread->Stop();
  return StopAsyncTransfers();
}

HRESULT CZadEzorirEx::DetachWebBrowser(BOOL bKeep) {
  if (m_pWebParser) m_pWebParser->DetachWindow(bKeep);
  return S_OK;
}

HRESULT CZadEzorirEx::TranslateAccelerator(MSG* pMsg) {
  try {
    // Without a browser S_FALSE tells the caller that the message was not handled and should take
    // its normal course.
    return m_pWebParser ? m_pWebParser->TranslateAccelerator(pMsg) : S_FALSE;
  } catch (...) {
    Q9LOG_CAUGHT("CZadEzorirEx::TranslateAcceleratorA", "CZadEzorirEx::TranslateAccelerator:EXCEPTION!!");
    return DISP_E_EXCEPTION;
  }
}

HRESULT CZadEzorirEx::IsWebLogonActive(VARIANT_BOOL* active) {
  if (!active) return E_INVALIDARG;
  *active = VARIANT_FALSE;
  // A logon in the other process counts as active without asking a browser, since there is none
  // here to ask. Without either, the answer stays false with S_OK.
  if (m_dwLogonFlags & kLogonInChildProcess) {
    *active = VARIANT_TRUE;
    return S_OK;
  }
  return m_pWebParser ? m_pWebParser->IsLogonActive(active) : S_OK;
}

HRESULT CZadEzorirEx::StopParsers() {
  try {
    // Each entry is taken off the list before its Stop, so a completion triggered by the stop no
    // longer finds it and does not stop it again. Testing for empty on each round also catches
    // parsers added meanwhile. The local reference keeps the parser alive during the call.
    while (!m_activeParsers.empty()) {
      CComPtr<IUnknown> entry = std::move(m_activeParsers.back());
      m_activeParsers.pop_back();
      CComPtr<UParserBase> owner;
      if (entry && SUCCEEDED(entry->QueryInterface(IID_UParserBase, reinterpret_cast<void**>(&owner))) && owner)
        owner->Stop();
    }
  } catch (...) {
    Q9LOG_CAUGHT("CZadEzorirEx::StopParsers", "CZadEzorirEx::StopParsers:EXCEPTION!!");
    return DISP_E_EXCEPTION;
  }
  return S_OK;
}

HRESULT CZadEzorirEx::StopAsyncTransfers() {
  try {
    // The mark is cleared first, so that replies arriving while the parsers are being stopped are
    // dropped by the logon handlers. No event is raised here; callers that need one raise it
    // themselves.
    m_bLogonInProgress = 0;
    HRESULT hr = StopParsers();
    // The member is null before Stop runs, so a nested call does not stop the browser twice. Stop
    // gives up the reference taken in InternalOpenSessionEx, which is why there is no Release
    // here.
    if (IUWebBrowserParser* web = std::exchange(m_pWebParser, nullptr)) web->Stop();
    return FAILED(hr) ? DISP_E_EXCEPTION : S_OK;
  } catch (const UException& e) {
    Q9LOG_CAUGHT("CZadEzorirEx::StopAsyncTransfers", "CZadEzorirEx::Stop:EXCEPTION!!");
    return e.m_iCode ? DISP_E_EXCEPTION : S_OK;
  } catch (...) {
    Q9LOG_CAUGHT("CZadEzorirEx::StopAsyncTransfers", "CZadEzorirEx::Stop:EXCEPTION!!");
    return DISP_E_EXCEPTION;
  }
}

int CZadEzorirEx::ApplyProxyForUrl(const CString& url) {
  // The proxy is looked up only for type 3 with a stored proxy host; otherwise the current setting
  // stays. The return value is 1 on every path and says nothing about the result.
  if (m_dwProxyType != 3 || !m_bstrProxyHost.Length()) return 1;
  UProxyDlgEx dialog;
  dialog.ReadSettings();
  bool found = UProxyResolution(dialog).checkProxyEx(url);
  CString proxy = SFormat("%s:%u", dialog.GetProxyHost().GetString(), static_cast<unsigned>(dialog.foundProxyPort));
  // If no proxy applies to the address, direct access is set explicitly, which replaces a proxy
  // chosen for an earlier one. info points into proxy, so that string must live until the call
  // below has returned.
  INTERNET_PROXY_INFO info{found ? static_cast<DWORD>(INTERNET_OPEN_TYPE_PROXY) : static_cast<DWORD>(INTERNET_OPEN_TYPE_DIRECT),
                           found ? proxy.GetString() : nullptr, nullptr};
  // With a null handle WinINet applies the option to the whole process and not to a single
  // session, so other requests of the program are affected too.
  InternetSetOptionA(nullptr, INTERNET_OPTION_PROXY, &info, sizeof info);
  return 1;
}

// This setter and the two after it store the value unchecked, and 0 is what the logon roads pass
// when the gateway gave no value.
HRESULT CZadEzorirEx::SetMaximumSessionTimeout(LONGLONG value) {
  m_llMaxSessionTimeout = value;
  return S_OK;
}
HRESULT CZadEzorirEx::SetSessionStartTime(LONGLONG value) {
  m_llSessionStartTime = value;
  return S_OK;
}
HRESULT CZadEzorirEx::SetInactivityTimeout(LONGLONG value) {
  m_llInactivityTimeout = value;
  return S_OK;
}
