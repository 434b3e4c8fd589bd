// The life of an open session: its favourites lists and parameters, the
// session check (on demand and every minute), the timeout reset and the
// session information, and the close with or without a hang-up code, which
// ends in OnSessionClosed whichever way the session ends.
#include <cinttypes>

#include "HTTPParser.h"
#include "MethodFrame.h"
#include "SessionText.h"
#include "PropertyBag.h"
#include "Uri.h"
#include "XMLParser.h"
#include "ZadEzorirEx.h"
#include "m_crypted.h"
#include "m_netinfo.h"
#include "m_paths.h"
#include "m_type_conversion.h"
#include "win/codepage.h"

using rozudev::ApiText;
using rozudev::kLogonInProgress;
using rozudev::kNoCacheBindFlags;
using rozudev::Narrow;
using rozudev::ReplyOf;
using rozudev::RunMethod;
using rozudev::Wide;

namespace {

// Each of the three has its top bit set, so as a signed HRESULT it is negative and FAILED() holds;
// the low 16 bits carry the Win32 code, here 0x04DC, which is 1244.
constexpr HRESULT kNotAuthenticated = static_cast<HRESULT>(0x800704DC);  // HRESULT_FROM_WIN32(ERROR_NOT_AUTHENTICATED)
constexpr HRESULT kNoLogonSession = static_cast<HRESULT>(0x80070520);    // HRESULT_FROM_WIN32(ERROR_NO_SUCH_LOGON_SESSION)
constexpr HRESULT kNoNetwork = static_cast<HRESULT>(0x800704C6);         // HRESULT_FROM_WIN32(ERROR_NO_NETWORK)
constexpr const char* kAgentPath = "/vdesk/timeoutagent-i.php?img=1&timeout=1";
// Counted in UTF-16 characters, not bytes: it is compared with the length of a BSTR.
constexpr std::size_t kMaxInfoValue = 1024;

// An HRESULT as the log lines of the session check write it: sign-extended to 64 bits.
CString Hex64(HRESULT hr) {
  // E_FAIL, 0x80004005, comes out as 0xffffffff80004005, while S_OK is 0x0.
  return SFormat("0x%" PRIx64, static_cast<std::uint64_t>(static_cast<std::int64_t>(hr)));
}

// The favourite types: the list and connect paths of each.
struct FavoriteType {
  const char16_t* name;
  const char* listPath;
  // The label of a connect request is appended straight to this path, so the path and the label
  // together must form the start of a query that "&outform=xml" can continue.
  const char* connectPath;
};
constexpr FavoriteType kFavoriteTypes[] = {
    {u"ZADEZORIR", "/vdesk/wimbrell/index.php3?id=tavrel_mnwimbrell", "/vdesk/wimbrell/connection.php3?"},
    {u"VPN", "/vdesk/vpn/index.php3?id=tavrel_mnvpn", "/vdesk/vpn/connect.php3?"},
    {u"TERMINAL", "/vdesk/terminal/editfav.php3?id=tavrel_mnterminal", "/vdesk/terminal/index.php3"},
};

// Matches without regard to case, so "vpn" finds the VPN entry. The pointer leads into the static
// table and needs no release; null means a null or unlisted type.
const FavoriteType* FindFavoriteType(BSTR type) {
  if (!type) return nullptr;
  CStringW wanted(type);
  for (const auto& t : kFavoriteTypes)
    if (wanted.CompareNoCase(t.name) == 0) return &t;
  return nullptr;
}

// An answer of a check, reset or close whose parser is not an HTTP parser:
// nothing can be said of the session, which ends with an internal error.
HRESULT EndWithoutReply(CZadEzorirEx& self, const char* where) {
  // The E_POINTER passed to OnSessionClosed makes it raise the close-failed event and clear the
  // local session, so a caller must not close the session again after this returns.
  Q9LOG_ERROR(where, "Internal error occurred: no valid HTTP parser");
  self.OnSessionClosed(ApiText(102, "Internal error occurred"), E_POINTER);
  return E_POINTER;
}

}  // namespace

// Routes a finished request to its handler by the context number that was given when the request
// was launched. A new kind of request needs its own number and a case here; an unknown number just
// hands the result back and raises no event.
HRESULT CZadEzorirEx::OnSessionDocumentComplete(LONG context, IUnknown* parser, HRESULT result) {
  switch (context) {
    case kCtxClose: return OnClosingSessionComplete(parser, result);
    case kCtxFavoriteParams: return OnRetrievingFavoriteComplete(parser, result);
    case kCtxFavoritesList: return OnRetrievingFavoritesListComplete(parser, result);
    // A check or reset answer that arrives while the session closes says nothing more.
    case kCtxCheckSession: return m_bClosing ? result : OnCheckingSessionComplete(parser, result);
    // Handled during a close, a late answer with a negative time would run OnSessionClosed while
    // the logout is still under way, and the close would be reported before its own answer came.
    case kCtxResetTimeout: return m_bClosing ? result : OnResetingSessionTimeoutComplete(parser, result);
    case kCtxSessionInfo: return OnRetrievingSessionInfoComplete(parser, result);
    case kCtxOpenByIdParams: return OnInternalRetrievingFavoriteComplete(parser, result);
    case kCtxOpenByNameList: return OnInternalRetrievingFavoritesListComplete(parser, result);
    default: return result;
  }
}

// ---- favourites ----

HRESULT CZadEzorirEx::RequestFavorites(BSTR type, BSTR label, LONG context, bool connection, CComBSTR& errorText) {
  // The type is looked up before any parser is created, so an unsupported one fails with E_NOTIMPL
  // and a text, and nothing has to be undone.
  const FavoriteType* kind = FindFavoriteType(type);
  if (!kind) {
    errorText = ApiText(109, "Requested favorite type not supported");
    return E_NOTIMPL;
  }
  // For VPN and the label "a=1" a connect request becomes the base URL plus
  // "/vdesk/vpn/connect.php3?a=1&outform=xml&can_preprocess=1"; a list request becomes the base
  // URL plus "/vdesk/vpn/index.php3?id=tavrel_mnvpn&outform=xml".
  CString url = Narrow(m_bstrBaseUrl) + (connection ? kind->connectPath : kind->listPath);
  if (connection && SysStringLen(label)) url += Narrow(label);
  url += "&outform=xml";
  if (connection) url += "&can_preprocess=1";
  UXMLParser* parser = nullptr;
  HRESULT hr = CreateXMLParser(&parser);
  if (FAILED(hr) || !parser) {
    errorText = ApiText(117, "Internal Error! Cannot create parser object");
    return FAILED(hr) ? hr : E_OUTOFMEMORY;
  }
  CComPtr<IUnknown> hold(parser->GetUnknown());  // until it is launched
  // The labels travel with the parser. The completion handlers read them back to tell listeners
  // which type and favourite an answer belongs to, since the answer arrives after this call has
  // returned.
  parser->SetFirstLabel(type);
  parser->SetSecondLabel(label);
  // Names the stage that failed and serves only to choose the text. Success or failure is decided
  // by hr, so a failure with another stage number leaves errorText as it was.
  int failed = 0;
  hr = LaunchParser(parser->GetUnknown(), parser, context, url, kNoCacheBindFlags, BINDVERB_GET, nullptr, nullptr,
                    &failed);
  if (failed == 1) errorText = ApiText(118, "Internal Error! Parser Init failed");
  if (failed == 2) errorText = ApiText(119, "Connection failed");
  return hr;
}

// The name does not reach the URL, because a label is added only for a connection. It is merely
// set as the parser's second label.
HRESULT CZadEzorirEx::RequestFavoritesList(BSTR type, BSTR name, LONG context, CComBSTR& errorText) {
  return RequestFavorites(type, name, context, false, errorText);
}

HRESULT CZadEzorirEx::RequestFavoriteConnection(BSTR type, BSTR favoriteId, LONG context, CComBSTR& errorText) {
  return RequestFavorites(type, favoriteId, context, true, errorText);
}

// Bad arguments, a missing session and a missing security manager come back as the return value
// with no event. Once the request is attempted, a failure is reported by Fire_OnGetFavoritesFailed
// and the method still returns S_OK, so a caller has to watch both.
HRESULT CZadEzorirEx::GetFavorites(BSTR szType) {
  return RunMethod(ZAD_FRAME("GetFavorites"), [&] {
    if (SysStringLen(szType) > kMaxTextArgument) {
      Q9LOG_ERROR("CZadEzorirEx::GetFavorites", "Invalid argument value: type");
      return E_INVALIDARG;
    }
    DropFinishedFavorites();
    // SysStringLen gives 0 for a null BSTR, so null passes the length check above and has to be
    // refused separately.
    if (!szType) return E_INVALIDARG;
    if (!m_bstrSessionId.Length()) {
      Q9LOG_ERROR("CZadEzorirEx::GetFavorites", "Failed to get favorites: session is not opened");
      return kNotAuthenticated;
    }
    if (!m_pSecurityMgr) {
      Q9LOG_ERROR("CZadEzorirEx::GetFavorites", "Security manager not found");
      return E_FAIL;
    }
    CComBSTR errorText;
    HRESULT hr = RequestFavoritesList(szType, nullptr, kCtxFavoritesList, errorText);
    if (FAILED(hr)) {
      Q9LOG_ERRORF("CZadEzorirEx::GetFavorites", "Failed to get favorites of %1 type: %2 (%3)", Narrow(szType),
                   Narrow(errorText), SFormat("0x%x", static_cast<unsigned>(hr)));
      Fire_OnGetFavoritesFailed(szType, errorText, hr);
    }
    return S_OK;
  });
}

// Differs from GetFavorites in how it reports: here a missing session or security manager also
// raises the failed event and returns S_OK. Only overlong or null arguments are refused through
// the return value.
HRESULT CZadEzorirEx::GetFavoriteParams(BSTR szType, BSTR szFavID) {
  return RunMethod(ZAD_FRAME("GetFavoriteParams"), [&] {
    if (SysStringLen(szType) > kMaxTextArgument) {
      Q9LOG_ERROR("CZadEzorirEx::GetFavoriteParams", "Invalid argument value: type");
      return E_INVALIDARG;
    }
    if (SysStringLen(szFavID) > kMaxTextArgument) {
      Q9LOG_ERROR("CZadEzorirEx::GetFavoriteParams", "Invalid argument value: favorite ID");
      return E_INVALIDARG;
    }
    DropFinishedFavorites();
    // A null favourite ID is refused, but an empty one goes on, and the request is then built
    // without a label.
    if (!szType || !szFavID) return E_INVALIDARG;
    if (!m_bstrSessionId.Length()) {
      Q9LOG_ERROR("CZadEzorirEx::GetFavoriteParams", "Failed to get favorite parameters: session is not opened");
      Fire_OnGetFavoriteParamsFailed(szType, szFavID, ApiText(103, "Not logged in"), kNotAuthenticated);
      return S_OK;
    }
    if (!m_pSecurityMgr) {
      Q9LOG_ERROR("CZadEzorirEx::GetFavoriteParams", "Security manager not found");
      Fire_OnGetFavoriteParamsFailed(szType, szFavID, ApiText(102, "Internal error"), E_FAIL);
      return S_OK;
    }
    CComBSTR errorText;
    HRESULT hr = RequestFavoriteConnection(szType, szFavID, kCtxFavoriteParams, errorText);
    if (FAILED(hr)) {
      Q9LOG_ERRORF("CZadEzorirEx::GetFavoriteParams", "Failed to get parameters of (%1, %2) favorite: %3 (%4)",
                   Narrow(szType), Narrow(szFavID), Narrow(errorText), SFormat("0x%x", static_cast<unsigned>(hr)));
      Fire_OnGetFavoriteParamsFailed(szType, szFavID, errorText, hr);
    }
    return S_OK;
  });
}

HRESULT CZadEzorirEx::OnRetrievingFavoritesListComplete(IUnknown* parser, HRESULT result) {
  CComPtr<IUXMLParser> xml = ReplyOf<IUXMLParser>(parser);
  if (!xml) {
    Q9LOG_ERROR("CZadEzorirEx::OnRetrievingFavoritesListComplete", "Internal error occurred: no valid XML parser");
    Fire_OnGetFavoritesFailed(nullptr, ApiText(102, "Internal error occurred"), E_POINTER);
    return E_POINTER;
  }
  CComBSTR type;
  xml->GetFirstLabel(&type);
  // Starts as the result of the transfer, so the reply is parsed only when the transfer succeeded,
  // and a transfer failure and a parse failure share the exit below.
  HRESULT hr = result;
  // Preset to 1, so a parser that leaves the value untouched has its list reported as limited.
  LONG limited = 1;
  CComPtr<UPropertyArray> list;
  if (SUCCEEDED(hr)) hr = xml->GetFavoritesList(&limited, &list);
  if (FAILED(hr)) {
    Q9LOG_ERRORF("CZadEzorirEx::OnRetrievingFavoritesListComplete", "Failed to retrieve favorites of (%1) type: (%2)",
                 Narrow(type), SFormat("0x%x", static_cast<unsigned>(hr)));
    Fire_OnGetFavoritesFailed(type, ApiText(110, "Cannot obtain list of favorites"), hr);
    return hr;
  }
  Q9LOG_DETAILF("CZadEzorirEx::OnRetrievingFavoritesListComplete", "(%1) favorite list retrieved", Narrow(type));
  Fire_OnGetFavorites(type, limited, list);
  return S_OK;
}

HRESULT CZadEzorirEx::OnRetrievingFavoriteComplete(IUnknown* parser, HRESULT result) {
  CComPtr<IUXMLParser> xml = ReplyOf<IUXMLParser>(parser);
  if (!xml) {
    Q9LOG_ERROR("CZadEzorirEx::OnRetrievingFavoriteComplete", "Internal error occurred: no valid XML parser");
    Fire_OnGetFavoriteParamsFailed(nullptr, nullptr, ApiText(102, "Internal error occurred"), E_POINTER);
    return E_POINTER;
  }
  CComBSTR type, id;
  xml->GetFirstLabel(&type);
  xml->GetSecondLabel(&id);
  HRESULT hr = result;
  CComPtr<UPropertyArray> attributes;
  CComPtr<IDispatch> parameters;
  // The base URL and session ID are read when the answer arrives, not when the request was made.
  if (SUCCEEDED(hr)) hr = xml->GetFavoriteParams(&attributes, &parameters, m_bstrBaseUrl, m_bstrSessionId);
  if (SUCCEEDED(hr)) {
    Q9LOG_DETAIL("CZadEzorirEx::OnRetrievingFavoriteComplete", "Favorite parameters retrieved");
    Fire_OnGetFavoriteParams(type, id, attributes, parameters);
    return S_OK;
  }
  Q9LOG_ERRORF("CZadEzorirEx::OnRetrievingFavoriteComplete", "Failed to retrieve favorites (%1)",
               SFormat("0x%x", static_cast<unsigned>(hr)));
  Fire_OnGetFavoriteParamsFailed(type, id, ApiText(104, "Cannot obtain parameters"), hr);
  return hr;
}

// ---- session check, timeout reset, information ----

LRESULT CZadEzorirEx::CheckSessionTimer(UINT_PTR id) {
  // The window's timer and CheckSession both come through here. A WM_TIMER already queued can
  // still be delivered after KillTimer, so a tick without an open session has to be ignored.
  if (id != kSessionCheckTimer || !m_bstrSessionId.Length()) return 0;
  CString base = Narrow(m_bstrBaseUrl);
  HttpGet(kCtxCheckSession, base + kAgentPath, kNoCacheBindFlags,
          {"CZadEzorirEx::CheckSession", 2, "Internal Error! Cannot create parser object (0x%x)",
           "Internal Error! Parser initialization failed(0x%hu)", "Connection to %s failed (0x%hu)", base});
  return 0;
}

// Passes the timer's own ID so that a check on demand takes the same path as the periodic one.
// S_OK says nothing about the session, not even that a request was sent: with no session open
// nothing happens, and otherwise the outcome arrives as an event.
HRESULT CZadEzorirEx::CheckSession() {
  return RunMethod(ZAD_FRAME("CheckSession"), [&] {
    DropFinishedFavorites();
    if (m_bstrSessionId.Length() && m_bstrBaseUrl.Length()) CheckSessionTimer(kSessionCheckTimer);
    return S_OK;
  });
}

HRESULT CZadEzorirEx::ResetSessionTimeout() {
  return RunMethod(ZAD_FRAME("ResetSessionTimeout"), [&] {
    DropFinishedFavorites();
    // Unlike CheckSession, a call without an open session is an error here.
    if (!m_bstrSessionId.Length() || !m_bstrBaseUrl.Length()) return E_FAIL;
    CString base = Narrow(m_bstrBaseUrl);
    CComBSTR agent = Wide(base + kAgentPath);
    // The agent URL becomes the value of "u" inside another URL, so it must be escaped. Unescaped,
    // the "&" in "?img=1&timeout=1" would end the value after "img=1", and "timeout=1" would
    // become a parameter of touch.php3 itself.
    CComBSTR escaped = UrlEscapeToBSTR(agent);
    CString url = base + "/vdesk/touch.php3" + "?u=";
    if (escaped.Length()) url += Narrow(escaped);
    HttpGet(kCtxResetTimeout, url, kNoCacheBindFlags,
            {"CZadEzorirEx::ResetSessionTimeout", 1, "Could not create HTTP parser object (0x%x)", "Init failed(0x%hu)",
             "Connection to %s failed (0x%hu)", base});
    return S_OK;
  });
}

// Does not test for an open session, and a request that cannot be sent is reported only by the
// return value. Fire_OnGetSessionInfoComplete is raised once an answer or a transfer failure comes
// back.
HRESULT CZadEzorirEx::GetSessionInfo() {
  return RunMethod(ZAD_FRAME("GetSessionInfo"), [&] {
    CString url = Narrow(m_bstrBaseUrl) + "/vdesk/sessioninfo?outform=xml";
    HRESULT hr = IssueXmlRequest(url, kCtxSessionInfo, CString());
    if (FAILED(hr))
      Q9LOG_WARNF("CZadEzorirEx::GetSessionInfo", "Failed to send session info request '%1'",
                  LoggableURL(url.GetString()));
    return hr;
  });
}

// The TIN of a check or reset answer: the milliseconds the gateway still gives the
// session; below 0 the session is gone.
HRESULT CZadEzorirEx::ReportSessionTime(IUHTTPParser* http, bool check) {
  // The test below is strictly for less than 0: an answer of 0 still counts as a living session
  // and is reported as 0, while -1 closes it.
  LONGLONG tin = 0;
  http->GetSessionTIN(m_bstrBaseUrl.m_str ? m_bstrBaseUrl.m_str : u"", &tin);
  if (tin < 0) {
    Q9LOG_DETAILF(check ? "CZadEzorirEx::OnCheckingSessionComplete" : "CZadEzorirEx::OnResetingSessionTimeoutComplete",
                  "Session expired (%1)", static_cast<long long>(tin));
    // An expired session is passed on as S_OK, so listeners get the ordinary close event and not
    // the failed one.
    OnSessionClosed(nullptr, S_OK);
  } else if (check) {
    // The event carries a 32-bit count of milliseconds, which reaches to about 24.8 days.
    Fire_OnCheckSessionComplete(static_cast<LONG>(tin));
  } else {
    Fire_OnResetSessionTimeoutComplete(static_cast<LONG>(tin));
  }
  return S_OK;
}

HRESULT CZadEzorirEx::OnCheckingSessionComplete(IUnknown* parser, HRESULT result) {
  CComPtr<IUHTTPParser> http = ReplyOf<IUHTTPParser>(parser);
  if (!http) return EndWithoutReply(*this, "CZadEzorirEx::OnCheckingSessionComplete");
  // A failed transfer proves nothing about the session, so it is reported but the session stays
  // open and its timer is left running.
  if (FAILED(result)) {
    Q9LOG_ERRORF("CZadEzorirEx::OnCheckingSessionComplete", "Checking session request failed (%1)", Hex64(result));
    CComBSTR text(u"Checking Session Failed");
    Fire_OnCheckSessionFailed(text, result);
    return result;
  }
  // The presets decide what happens when a getter writes nothing: an unknown redirect counts as
  // redirected and closes the session, whereas an unknown status or length counts as good.
  LONG redirected = 1, status = 200, length = 0;
  http->GetRedirect(&redirected, nullptr);
  http->GetHttpStatus(&status);
  http->GetContentLength(&length);
  // Only an empty 200 answer that was not redirected says the session lives.
  if (redirected || status != 200 || length != 0) {
    Q9LOG_DETAILF("CZadEzorirEx::OnCheckingSessionComplete",
                  "Session terminated by the server. Redirected: %1, status: %2, content length: %3)",
                  static_cast<long>(redirected), static_cast<long>(status), static_cast<long>(length));
    OnSessionClosed(nullptr, S_OK);
    return S_OK;
  }
  return ReportSessionTime(http, true);
}

HRESULT CZadEzorirEx::OnResetingSessionTimeoutComplete(IUnknown* parser, HRESULT result) {
  CComPtr<IUHTTPParser> http = ReplyOf<IUHTTPParser>(parser);
  if (!http) return EndWithoutReply(*this, "CZadEzorirEx::OnResetingSessionTimeoutComplete");
  if (FAILED(result)) {
    Q9LOG_ERRORF("CZadEzorirEx::OnResetingSessionTimeoutComplete", "Session timeout reset request failed (%1)",
                 Hex64(result));
    // No event is raised for a failed reset: it shows only in the log and in the returned result,
    // and the session stays open.
    return result;
  }
  return ReportSessionTime(http, false);
}

HRESULT CZadEzorirEx::OnRetrievingSessionInfoComplete(IUnknown* parser, HRESULT result) {
  // The result is tested before the parser, so a failed transfer is reported with its own code
  // even when no XML parser came with it.
  if (FAILED(result)) {
    CString text = SFormat("Session info request has been failed: %ld. This may happen if old Zorvane is used",
                           static_cast<long>(result));
    Q9LOG_WARN("CZadEzorirEx::OnRetrievingSessionInfoComplete", text);
    Fire_OnGetSessionInfoComplete(Wide(text), result, nullptr);
    return result;
  }
  CComPtr<IUXMLParser> xml = ReplyOf<IUXMLParser>(parser);
  if (!xml) {
    Q9LOG_ERROR("CZadEzorirEx::OnRetrievingSessionInfoComplete", "Internal error occurred: no valid XML parser");
    Fire_OnGetSessionInfoComplete(CComBSTR(u"Internal error occurred: no valid XML parser"), E_POINTER, nullptr);
    return E_POINTER;
  }
  CComPtr<UPropertyArray> array;
  // A property that cannot be read is only logged and skipped. An exception, such as the one
  // thrown below when the bag cannot be created, ends in the catch block, so listeners still get
  // their completion event.
  try {
    auto read = [&](const char16_t* name, CComBSTR& value) {
      CComBSTR path(name);
      HRESULT hr = xml->GetNodeValue(path, &value);
      if (FAILED(hr))
        Q9LOG_WARNF("ReadProperty", "Failed to extract required property '%1' error: %2", WideToUtf8(name).c_str(),
                    static_cast<long>(hr));
      return hr;
    };
    CComBSTR version;
    if (SUCCEEDED(read(u"version", version)))
      Q9LOG_DETAILF("CZadEzorirEx::OnRetrievingSessionInfoComplete", "SessionInfo response version: '%1'",
                    Narrow(version));
    CPropertyBag2Ex* created = nullptr;
    HRESULT hr = CreatePropertyBag2Ex(&created);
    if (FAILED(hr) || !created) throw UException(FAILED(hr) ? hr : E_OUTOFMEMORY, "EXCEPTION - %s", "Failed to instantiate object");
    CComPtr<IPropertyBag> bag;
    // Attach takes over the reference that creation returned without adding one, so the bag is
    // released on each way out, including a throw.
    bag.Attach(static_cast<IPropertyBag*>(created));
    const struct {
      const char16_t* name;
      // Null means the property is stored under the name it was read by. Only the third entry
      // differs: it is read by a node path with backslashes and stored under a dotted name.
      const char16_t* key;
    } copies[] = {{u"max_session_timeout", nullptr},
                  {u"inactivity_timeout", nullptr},
                  {u"\\ec_scripting\\logoff\\params", u"ec_scripting.logoff.params"}};
    for (const auto& c : copies) {
      CComBSTR value;
      if (FAILED(read(c.name, value))) continue;
      UINT length = value.Length();
      // A value of 1500 characters is cut to its first 1024. A null value becomes an empty string,
      // so the bag gets a real BSTR for each property that was read.
      CComBSTR cut = value ? CComBSTR(value, length > kMaxInfoValue ? static_cast<UINT>(kMaxInfoValue) : length)
                           : CComBSTR(u"");
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_BSTR;
      // The VARIANT only borrows the string, which cut frees at the end of each pass. Calling
      // VariantClear on it would free the string twice.
      v.bstrVal = cut;
      bag->Write(c.key ? c.key : c.name, &v);
    }
    // Takes a reference of its own, so the array outlives the bag, which is released at the end of
    // the try block.
    bag.QueryInterface(&array);
  } catch (...) {
    Q9LOG_CAUGHT("CZadEzorirEx::OnRetrievingSessionInfoComplete", "failed to parse session info response");
    Fire_OnGetSessionInfoComplete(CComBSTR(u"Failed to parse session info response"), E_FAIL, nullptr);
    return E_FAIL;
  }
  Fire_OnGetSessionInfoComplete(nullptr, S_OK, array);
  return S_OK;
}

// ---- closing ----

HRESULT CZadEzorirEx::CloseSession() { return CloseSessionInternal(0); }

// A code of 0 means no code, so it behaves exactly like CloseSession.
HRESULT CZadEzorirEx::CloseSessionWithCode(ULONG dwCode) {
  Q9LOG_DETAILF("CZadEzorirEx::CloseSessionWithCode", "Closing session with hangup code: %1, %2",
                static_cast<unsigned long>(dwCode), GetHangupErrorName(dwCode));
  return CloseSessionInternal(dwCode);
}

HRESULT CZadEzorirEx::CloseSessionInternal(ULONG code) {
  // Event handlers run during the close and may drop the caller's last reference; this one keeps
  // the object alive until the method returns.
  CComPtr<IUnknown> self(static_cast<IZadEzorirExWithOAuthLogin*>(this));
  return RunMethod("CZadEzorirEx::CloseSession", "CZadEzorirEx::CloseSession", [&] {
    // A close refused for a running logon or close touches nothing of it: its
    // downloads go on, and session checks go on where no close runs.
    if (m_bLogonInProgress) {
      Q9LOG_ERROR("CZadEzorirEx::CloseSession", "Failed to close session: logon in progress");
      Fire_OnCloseSessionFailed(ApiText(105, "Logon in progress"), kLogonInProgress);
      return S_OK;
    }
    // Set before the parsers are stopped, so that a check or reset answer arriving from here on is
    // dropped by OnSessionDocumentComplete.
    m_bClosing = 1;
    m_bHangupWithCode = 0;
    StopParsers();
    CleanupOAuthState();
    // The logon flag also marks a running close: a second close meets it above and is refused.
    // From here each path must end in OnSessionClosed, which clears it; otherwise later closes
    // would stay refused.
    m_bLogonInProgress = 1;
    if (!m_bstrSessionId.Length() || !m_bstrBaseUrl.Length()) {
      OnSessionClosed(ApiText(103, "Not logged in"), kNoLogonSession);
      return S_OK;
    }
    CloseAll(FALSE);
    // With no network the logout request could not leave the machine, so the session is ended
    // locally and reported as failed with kNoNetwork.
    if (CountOperationalAdapters() == 0) {
      Q9LOG_ERROR("CZadEzorirEx::CloseSession", "No operational network interfaces");
      OnSessionClosed(nullptr, kNoNetwork);
      return S_OK;
    }
    // Tells OnSessionClosed that the close carried a code and may be retried without it. It is set
    // only just before the request, so the earlier exits cannot set off a retry.
    if (code) m_bHangupWithCode = 1;
    HRESULT hr = m_bOlderGateway ? CloseSessionQuenmar(code) : RequestLogout(code);
    if (FAILED(hr)) {
      // A close that cannot start ends here, with its failure.
      Q9LOG_ERRORF("CZadEzorirEx::CloseSession", "Closing session failed. Error code: %1",
                   SGetErrorText(static_cast<DWORD>(hr)));
      // Cleared first so that a request that never started is not retried, even if its error is
      // INET_E_DOWNLOAD_FAILURE.
      m_bHangupWithCode = 0;
      OnSessionClosed(ApiText(115, "Request failed"), hr);
    }
    return S_OK;
  });
}

int CZadEzorirEx::CountOperationalAdapters() {
  CNetworkInfo info;
  info.Init();
  return info.GetNumOfAdapters2();
}

// The close request through an HTTP parser (not among m_activeParsers).
HRESULT CZadEzorirEx::SendCloseRequest(const CString& url, const char* where) {
  UHTTPParser* parser = nullptr;
  HRESULT hr = CreateHTTPParser(&parser);
  // Whatever the cause, a parser that cannot be created is logged and returned as E_OUTOFMEMORY.
  if (FAILED(hr) || !parser) {
    Q9LOG_ERRORF(where, "Parser:create failed(%1)", SGetErrorText(static_cast<DWORD>(E_OUTOFMEMORY)));
    return E_OUTOFMEMORY;
  }
  int failed = 0;
  hr = LaunchParser(parser->GetUnknown(), parser, kCtxClose, url, kNoCacheBindFlags, BINDVERB_GET, nullptr, nullptr,
                    &failed, /*listed=*/false);
  // Only the initialization failure gets its own line here; CloseSessionInternal logs the returned
  // error for both.
  if (failed == 1) Q9LOG_ERRORF(where, "Parser:Init failed(%1)", SGetErrorText(static_cast<DWORD>(hr)));
  return hr;
}

HRESULT CZadEzorirEx::CloseSessionQuenmar(ULONG code) {
  CString url = Narrow(m_bstrBaseUrl) + "/vdesk/hangup.php3?" + "outform=xml";
  // The path already has its query, so the code follows with "&": code 5 gives
  // "?outform=xml&hangup_error=5".
  if (code) url += SFormat("&hangup_error=%lu", static_cast<unsigned long>(code));
  return SendCloseRequest(url, "CZadEzorirEx::CloseSessionQuenmar");
}

HRESULT CZadEzorirEx::RequestLogout(ULONG code) {
  CString url = Narrow(m_bstrBaseUrl) + "/my.logout.php3";
  // Here the code itself opens the query, hence "?": code 5 gives
  // "/my.logout.php3?hangup_error=5".
  if (code) url += SFormat("?hangup_error=%lu", static_cast<unsigned long>(code));
  if (m_pWebParser) {
    // The page's end, its failure or the time-out ends the close.
    CComVariant context(LONG{kCtxClose});
    CComBSTR wide;
    // Attach hands the newly allocated string to the CComBSTR, which frees it; an assignment would
    // copy it and leak the first one.
    wide.Attach(SysAllocStringFromUtf8(url.GetString()));
    return LoadWebBrowser(&context, wide, nullptr, 0, nullptr, 5000);
  }
  // Without an embedded browser (a classic logon) the logout page is an HTTP request.
  return SendCloseRequest(url, "CZadEzorirEx::RequestLogout");
}

HRESULT CZadEzorirEx::OnClosingSessionComplete(IUnknown* parser, HRESULT result) {
  CComPtr<IUHTTPParser> http = ReplyOf<IUHTTPParser>(parser);
  if (!http) return EndWithoutReply(*this, "CZadEzorirEx::OnClosingSessionComplete");
  if (FAILED(result)) {
    Q9LOG_ERRORF("CZadEzorirEx::OnClosingSessionComplete", "Session close request failed (%1)",
                 SGetErrorText(static_cast<DWORD>(result)));
    OnSessionClosed(ApiText(115, "Request failed"), result);
    return result;
  }
  LONG status = 200;
  http->GetHttpStatus(&status);
  // A status other than 200, such as 500, raises the close-failed event, but the local session is
  // cleared all the same and the handler still returns S_OK.
  OnSessionClosed(nullptr, status == 200 ? S_OK : E_FAIL);
  return S_OK;
}

void CZadEzorirEx::OnSessionClosed(BSTR text, HRESULT hr) {
  CComPtr<IUnknown> self(static_cast<IZadEzorirExWithOAuthLogin*>(this));
  // Must come before the session ID is freed below, since the line logs its last eight characters.
  if (IUErrorLog* log = q9log::Current())
    log->WriteLogStringAlways(SFormat("0,,,, Session %s closed. Status %s\n",
                                      LastEightChars(Narrow(m_bstrSessionId)).GetString(), Hex64(hr).GetString()));
  if (m_bHangupWithCode) {
    // Cleared before the retry, which goes out with code 0 and does not set it again, so one close
    // is retried at most once.
    m_bHangupWithCode = 0;
    if (hr == INET_E_DOWNLOAD_FAILURE) {
      // Both flags must be lowered first, or CloseSession would refuse the retry as a logon in
      // progress. If the retry cannot even start, CloseSessionInternal has already run
      // OnSessionClosed and returns S_OK, so returning here avoids a second event.
      m_bClosing = 0;
      m_bLogonInProgress = 0;
      Q9LOG_WARN("CZadEzorirEx::OnSessionClosed",
                 "INET_E_DOWNLOAD_FAILURE: An existing connection was forcibly closed by the remote host. Will retry "
                 "without hangup code.");
      // The new close ends the session later.
      if (SUCCEEDED(CloseSession())) return;
    }
  }
  SecureSysFreeString(m_bstrSessionId.m_str);
  CleanupOAuthState();
  if (m_hWnd && IsWindow(m_hWnd)) KillTimer(m_hWnd, kSessionCheckTimer);
  if (m_pWebParser) StopAsyncTransfers();
  CloseAll(TRUE);
  CleanupSessionState();
  // Lowered before the event so that a handler may call CloseSession without being refused.
  // m_bClosing stays up until the handlers have returned, so check and reset answers delivered
  // meanwhile are still dropped.
  m_bLogonInProgress = 0;
  if (FAILED(hr))
    Fire_OnCloseSessionFailed(text, hr);
  else
    Fire_OnCloseSession();
  m_bClosing = 0;
}

// Resets only the configuration host and server name details. The session ID, the OAuth state and
// the timer are dealt with by OnSessionClosed before it calls this.
void CZadEzorirEx::CleanupSessionState() {
  Q9LOG_DETAIL("CZadEzorirEx::CleanupSessionState", "Clear session state");
  m_strConfigHost.Empty();
  m_strResolvingName.Empty();
  m_bConfigHostResolved = 0;
  m_strConfigServerName = "";
  m_bConfigServerNameSet = true;
  m_strConfigRedirectUrl.Empty();
}
