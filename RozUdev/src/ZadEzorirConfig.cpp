// The session object's configuration manager: the gateway's pre-configuration
// document downloaded into a file through the URL connector, the address the
// configuration server had, and the cancel of a running download.
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "HTTPParser.h"
#include "MethodFrame.h"
#include "UIPAddress.h"
#include "URLConnect.h"
#include "Uri.h"
#include "ZadEzorirEx.h"
#include "m_log.h"
#include "m_paths.h"
#include "win/codepage.h"

using rozudev::RunMethod;

namespace {

constexpr const char* kStatusWhere = "CZadEzorirEx::OnLoadConfigStatus";
constexpr const char* kLoadWhere = "CZadEzorirEx::InternalLoadConfiguration";
// INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_PRAGMA_NOCACHE
constexpr DWORD kConfigRequestFlags = 0x84400100u;
// Both timeouts are in milliseconds, as WinINet counts them: 60 seconds to connect and 30 to
// receive.
constexpr DWORD kConfigConnectTimeout = 60000;
constexpr DWORD kConfigReceiveTimeout = 30000;

// A line written whatever the level.
void Raw(const CString& text) {
  // The global pointer is read once into a local, and without a log the line is dropped.
  if (IUErrorLog* log = g_pErrorLog) log->WriteLogStringAlways(SFormat("0,,,, %s\n", text.GetString()));
}

// A null string becomes an empty one, so callers need not test their arguments first.
std::string Narrow(BSTR text) { return WideToUtf8(text ? text : u""); }

// Counts up to the first null character and does not use the stored BSTR length. Null counts as 0.
std::size_t Length(BSTR text) { return text ? std::char_traits<char16_t>::length(text) : 0; }

// Reads the number a status callback passes by address. The copy through memcpy avoids any demand
// on the alignment of info, and a null pointer gives 0.
unsigned long NumberOf(const void* info) {
  if (!info) return 0;
  DWORD value = 0;
  std::memcpy(&value, info, sizeof value);
  return value;
}

CString TextOf(const void* info) { return CString(info ? static_cast<const char*>(info) : ""); }

}  // namespace

// Differs from LoadConfiguration2 only in the version string, which ends up in the query of the
// request.
HRESULT CZadEzorirEx::LoadConfiguration(BSTR url, BSTR fileName, IZadEzorirCfgManagerCallback* callback) {
  CComBSTR version(u"1.0");
  return InternalLoadConfiguration(version, url, fileName, callback);
}

HRESULT CZadEzorirEx::LoadConfiguration2(BSTR url, BSTR fileName, IZadEzorirCfgManagerCallback* callback) {
  CComBSTR version(u"2.0");
  return InternalLoadConfiguration(version, url, fileName, callback);
}

HRESULT CZadEzorirEx::CancelLoadConfiguration() {
  // The connector is made on the first load, so a cancel before that does nothing and still
  // succeeds. The load waits inside DownloadFile, so a cancel during it has to come from another
  // thread or from a callback. This method only asks for the end; the outcome is the return value
  // of the load.
  if (m_configConnector) m_configConnector->Terminate();
  return S_OK;
}

// Distinguishes two empty cases: a null string before any load has got as far as its request, and
// an empty string when a load ran but no address was learned. The caller owns the returned string.
HRESULT CZadEzorirEx::GetConfigServerName(BSTR* serverName) {
  if (!serverName) return E_POINTER;
  if (!m_bConfigServerNameSet) {
    *serverName = nullptr;
    return S_OK;
  }
  // Built in a local first, so the output is written only when the copy exists; Detach then passes
  // ownership to the caller.
  CComBSTR copy(Utf8ToWide(m_strConfigServerName.GetString()).c_str());
  if (!copy.m_str) return E_OUTOFMEMORY;
  *serverName = copy.Detach();
  return S_OK;
}

// Runs a whole load in one call: checks the arguments, resets what the previous load left, sends
// the request through the connector and turns its result into an HRESULT. While DownloadFile runs,
// OnLoadConfigStatus fills the resolved address and the redirect target, which are read
// afterwards.
HRESULT CZadEzorirEx::InternalLoadConfiguration(BSTR version, BSTR url, BSTR fileName,
                                                IZadEzorirCfgManagerCallback* callback) {
  return RunMethod(ZAD_FRAME("InternalLoadConfiguration"), [&]() -> HRESULT {
    if (!callback) return E_FAIL;
    const std::pair<BSTR, const char*> arguments[] = {
        {version, "Invalid argument value: version"}, {url, "Invalid argument value: URL"},
        {fileName, "Invalid argument value: file name"}};
    for (const auto& argument : arguments) {
      // Only the length is checked, so a null argument passes as length 0 and becomes an empty
      // string below. A null url is then left to the URL parser.
      if (Length(argument.first) > kMaxTextArgument) {
        Q9LOG_ERROR(kLoadWhere, argument.second);
        return E_INVALIDARG;
      }
    }
    const CString base(Narrow(url).c_str());
    const CString file(Narrow(fileName).c_str());
    // Cleared before parsing, so a URL that cannot be parsed does not leave the previous load's
    // host behind.
    m_strConfigHost.Empty();
    int scheme = 0;
    CString host, path;
    std::uint32_t port = 0;
    if (!ParseURL_WININET(base, scheme, host, path, port, false)) {
      Q9LOG_ERRORF(kLoadWhere, "ParseURL(%1) failed", LoggableURL(base.GetString()));
      return E_FAIL;
    }
    // OnLoadConfigStatus compares resolved names with this host, so it has to be set before the
    // download starts. The fields after it are reset for the same reason: an old address must not
    // pass for this load's result.
    m_strConfigHost = host;
    m_strResolvingName.Empty();
    m_bConfigHostResolved = 0;
    m_strConfigServerName = "";
    // Set before the request is sent, so GetConfigServerName returns an empty string, not null,
    // even if the download fails.
    m_bConfigServerNameSet = true;

    // Plain concatenation: a base that ends with "/" keeps both slashes.
    const CString request = base + "/pre/config.php?version=" + CString(Narrow(version).c_str());
    ApplyProxyForUrl(request);
    // Must be empty before the download, since a nonempty value afterwards is taken to mean that
    // this request was redirected.
    m_strConfigRedirectUrl.Empty();
    // The internet layer keeps no URL cache here: nothing to remove before the request.

    if (!m_configConnector) m_configConnector = std::make_unique<URLConnectEx>(INTERNET_OPEN_TYPE_PRECONFIG);
    URLConnectEx& connector = *m_configConnector;
    connector.m_dwRequestFlags = kConfigRequestFlags;
    connector.m_dwConnectTimeout = kConfigConnectTimeout;
    connector.m_dwReadTimeout = kConfigReceiveTimeout;
    connector.m_pfnStatus = &CZadEzorirEx::LoadConfigStatusCallback;
    // The connector holds a bare pointer to this object and passes it to the static callbacks, so
    // the object must stay alive for as long as the download runs.
    connector.m_pCallbackContext = this;
    connector.m_pfnProxyCredentials = &CZadEzorirEx::SetProxyCredentialsCallback;
    connector.m_pfnClientCertificate = &CZadEzorirEx::SelectClientCert;
    connector.m_hOwnerWnd = m_hOwnerWnd;
    Q9LOG_DETAILF(kLoadWhere, "Loading configuration. URL: \"%1\"", LoggableURL(request.GetString()));

    // Returns 0 on success. The negative codes handled below are -3 for terminated, -2 for timed
    // out and -1 for a connection error.
    const int result = connector.DownloadFile(request, file);
    if (result != 0) {
      // A request that could not be sent ends as a cancel; its own error is kept apart.
      const DWORD error =
          result == -1 && connector.LastSendError() != 0 ? connector.LastSendError() : connector.LastError();
      Q9LOG_ERRORF(kLoadWhere, "Failed to load configuration. URL: \"%1\", return code: \"%2\", error: %3 (%4)",
                   LoggableURL(request.GetString()), result, static_cast<unsigned long>(error), SGetErrorText(error));
      // The answer for a failure that fits none of the cases below, including a connection error
      // whose number lies outside the WinINet range.
      HRESULT hr = DISP_E_EXCEPTION;
      switch (result) {
        case -3:
          Q9LOG_DETAIL(kLoadWhere, "Failed to load configuration. Terminated.");
          hr = HRESULT_FROM_WIN32(ERROR_CANCELLED);
          break;
        case -2:
          Q9LOG_DETAIL(kLoadWhere, "Failed to load configuration. Timed out.");
          hr = HRESULT_FROM_WIN32(ERROR_INTERNET_TIMEOUT);
          break;
        case -1:
          Q9LOG_DETAIL(kLoadWhere, "Failed to load configuration. Connection error.");
          // WinINet error numbers are packed into an HRESULT by hand. For example 12029 is 0x2EFD,
          // so the caller gets 0x80072EFD.
          if (error >= 12001 && error <= 12156) hr = static_cast<HRESULT>(0x80070000u | error);
          break;
        default:
          Q9LOG_ERRORF(kLoadWhere, "Failed to load configuration. Unexpected return result: %1.", result);
          break;
      }
      // Runs after hr is settled, so the extra name lookup can add to the log and to the stored
      // address but cannot change what the caller gets.
      ReportUnresolvedConfigHost();
      return hr;
    }

    // Without a name-resolved status for this host there is no address to report, even though the
    // download worked.
    if (m_bConfigHostResolved)
      Raw(SFormat("Primary host: \"%s\", Primary IP address: \"%s\" (returned by WinInet)",
                  m_strConfigHost.GetString(), m_strConfigServerName.GetString()));
    else
      Raw(SFormat("Primary host: \"%s\", Primary IP address is unknown:%s (cached by WinInet)",
                  m_strConfigHost.GetString(), m_strConfigServerName.GetString()));
    // The target was recorded by the redirect status during the download. Without a redirect the
    // callback hears no OnServerResolved.
    if (!m_strConfigRedirectUrl.IsEmpty()) {
      CComBSTR target(Utf8ToWide(m_strConfigRedirectUrl.GetString()).c_str());
      callback->OnServerResolved(target);
    }
    // Failed loads have returned by now, so this closing call with -1 is made only after a
    // successful download.
    callback->OnProgress(-1, 0, 0);
    return S_OK;
  });
}

// Called after a failed download to show whether the name itself can be resolved. If the connector
// already found an address, that one is logged; otherwise the system resolver is asked, and an
// address it gives is also stored for GetConfigServerName.
void CZadEzorirEx::ReportUnresolvedConfigHost() {
  if (m_bConfigHostResolved) {
    Raw(SFormat("Primary host: \"%s\", Primary IP address: \"%s\" (returned by WinInet)", m_strConfigHost.GetString(),
                m_strConfigServerName.GetString()));
    return;
  }
  Raw(SFormat("Primary host: \"%s\" was not resolved by WinInet", m_strConfigHost.GetString()));
  addrinfo* found = nullptr;
  // A blocking lookup with no hints, so the first entry may be of either address family. Only that
  // first entry is used.
  int rc = getaddrinfo(m_strConfigHost.GetString(), nullptr, nullptr, &found);
  if (rc != 0 || !found) {
    Q9LOG_ERRORF(kLoadWhere, "Failed to resolve %1 (GetAddrInfo returned %2)", m_strConfigHost, rc);
    if (found) freeaddrinfo(found);
    return;
  }
  // Large enough for either family: the longest IPv6 text takes 46 bytes with its terminator.
  char text[65] = {};
  const char* address = nullptr;
  if (found->ai_family == AF_INET) {
    address = InetNtop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text);
  } else if (found->ai_family == AF_INET6) {
    address = InetNtop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr, text);
  } else {
    Q9LOG_ERRORF(kLoadWhere, "Suspiciouse address family(%1) returned by GetAddrInfo(\"%2\")", found->ai_family,
                 m_strConfigHost);
  }
  // Also reached for an address family that is neither IPv4 nor IPv6, in which case both error
  // lines are written.
  if (!address) {
    Q9LOG_ERROR(kLoadWhere, "Failed to convert IP address to string");
  } else {
    // Copied into the member, because address points into the local buffer.
    m_strConfigServerName = address;
    Raw(SFormat("Primary host: \"%s\", Primary IP address: \"%s\" (returned by GetAddrInfo)",
                m_strConfigHost.GetString(), address));
  }
  freeaddrinfo(found);
}

// Static entry point for the connector. The context is the object InternalLoadConfiguration stored
// there; without it there is nowhere to deliver the status.
void CZadEzorirEx::LoadConfigStatusCallback(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD) {
  auto* self = reinterpret_cast<CZadEzorirEx*>(context);
  if (!self) {
    Q9LOG_ERROR("CZadEzorirEx::LoadConfigStatusCallback", "dwContext is NLLL");
    return;
  }
  self->OnLoadConfigStatus(status, info);
}

// Mostly a log of the WinINet status codes. Three of them also change state: 10 and 11 work as a
// pair to learn the configuration host's address, and 110 records the redirect target.
void CZadEzorirEx::OnLoadConfigStatus(DWORD status, const void* info) {
  switch (status) {
    case 10:
      // Remembered because the name-resolved status carries only the address. The next status 11
      // is matched with this name to learn whose address it is.
      m_strResolvingName = TextOf(info);
      Q9LOG_DETAILF(kStatusWhere, "INTERNET_STATUS_RESOLVING_NAME - Looking up the IP address of the name: \"%1\"",
                    m_strResolvingName);
      break;
    case 11: {
      CString address = TextOf(info);
      Q9LOG_DETAILF(kStatusWhere,
                    "INTERNET_STATUS_NAME_RESOLVED - Successfully found the IP address of the name: \"%1\"", address);
      // Only the configuration host's own resolution counts (not a proxy's or a redirect target's).
      if (!m_strResolvingName.IsEmpty() && m_strResolvingName.CompareNoCase(m_strConfigHost) == 0) {
        // An IPv6 address may come in brackets: "[2001:db8::1]" has length 13 and yields Mid(1,
        // 11), which is "2001:db8::1".
        if (address.GetLength() >= 2 && address[0] == '[') address = address.Mid(1, address.GetLength() - 2);
        m_strConfigServerName = address;
        // Emptied so that a further address without its own resolving status is not credited to
        // the configuration host.
        m_strResolvingName.Empty();
        // From here on the load reports this address, and ReportUnresolvedConfigHost skips its own
        // lookup.
        m_bConfigHostResolved = 1;
      }
      break;
    }
    case 20:
      Q9LOG_DETAILF(kStatusWhere, "INTERNET_STATUS_CONNECTING_TO_SERVER - Connecting to the socket address (%1).",
                    TextOf(info));
      break;
    case 21:
      Q9LOG_DETAILF(kStatusWhere,
                    "INTERNET_STATUS_CONNECTED_TO_SERVER - Successfully connected to the socket address (%1).",
                    TextOf(info));
      break;
    case 30:
      Q9LOG_DETAIL(kStatusWhere, "INTERNET_STATUS_SENDING_REQUEST - Sending the information request to the server.");
      break;
    case 31:
      Q9LOG_DETAILF(kStatusWhere,
                    "INTERNET_STATUS_REQUEST_SENT - Successfully sent the information request to the server. %1 "
                    "byte(s) sent.",
                    NumberOf(info));
      break;
    case 40:
      Q9LOG_DETAIL(kStatusWhere,
                   "INTERNET_STATUS_RECEIVING_RESPONSE - Waiting for the server to respond to a request.");
      break;
    case 41:
      Q9LOG_DETAILF(kStatusWhere,
                    "INTERNET_STATUS_RESPONSE_RECEIVED - Successfully received a response from the server. %1 "
                    "byte(s) received.",
                    NumberOf(info));
      break;
    case 42:
      Q9LOG_ERROR(kStatusWhere,
                  "INTERNET_STATUS_CTL_RESPONSE_RECEIVED - is \"not implemented\" according to Microsoft "
                  "documentation.");
      break;
    case 43:
      Q9LOG_ERROR(kStatusWhere, "INTERNET_STATUS_PREFETCH - is \"not implemented\" according to Microsoft documentation.");
      break;
    case 50:
      Q9LOG_DETAIL(kStatusWhere, "INTERNET_STATUS_CLOSING_CONNECTION - Closing the connection to the server.");
      break;
    case 51:
      Q9LOG_DETAIL(kStatusWhere, "INTERNET_STATUS_CONNECTION_CLOSED - Successfully closed the connection to the server.");
      break;
    case 60:
      Q9LOG_DETAIL(kStatusWhere,
                   "INTERNET_STATUS_HANDLE_CREATED - Used by InternetConnect to indicate it has created the new handle.");
      break;
    case 70:
      Q9LOG_DETAIL(kStatusWhere, "INTERNET_STATUS_HANDLE_CLOSING - This handle value has been terminated.");
      break;
    case 80:
      Q9LOG_DETAIL(kStatusWhere,
                   "INTERNET_STATUS_DETECTING_PROXY - WinInet is trying to detect if a proxy is configured.");
      break;
    case 100:
      Q9LOG_ERROR(kStatusWhere,
                  "INTERNET_STATUS_REQUEST_COMPLETE - An asynchronous operation has been completed. (But, no "
                  "asynchronous operation reqested the application).");
      break;
    case 110:
      // Overwritten by each redirect, so after a chain of them the last target is the one passed
      // to OnServerResolved.
      m_strConfigRedirectUrl = TextOf(info);
      Q9LOG_DETAILF(kStatusWhere,
                    "INTERNET_STATUS_REDIRECT - An HTTP request is about to automatically redirect the request: \"%1\"",
                    m_strConfigRedirectUrl);
      break;
    case 120:
      Q9LOG_DETAIL(kStatusWhere,
                   "INTERNET_STATUS_INTERMEDIATE_RESPONSE - Received an intermediate (100 level) status code message "
                   "from the server.");
      break;
    case 140:
      Q9LOG_DETAIL(kStatusWhere, "INTERNET_STATUS_USER_INPUT_REQUIRED - The request requires user input to be completed.");
      break;
    case 200: {
      Q9LOG_DETAIL(kStatusWhere,
                   "INTERNET_STATUS_STATE_CHANGE - Moved between a secure (HTTPS) and a nonsecure (HTTP) site.");
      const unsigned long state = NumberOf(info);
      // The state is a set of bits, each tested on its own, so one status can write several lines:
      // 0x12 logs both the disconnected state and the disconnection by the user.
      if (state & 0x1) Q9LOG_DETAIL(kStatusWhere, "INTERNET_STATE_CONNECTED - Connected state.");
      if (state & 0x2)
        Q9LOG_DETAIL(kStatusWhere,
                     "INTERNET_STATE_DISCONNECTED - Disconnected state. No network connection could be established.");
      if (state & 0x10) Q9LOG_DETAIL(kStatusWhere, "INTERNET_STATE_DISCONNECTED_BY_USER - Disconnected by user request.");
      if (state & 0x100)
        Q9LOG_DETAIL(kStatusWhere, "INTERNET_STATE_IDLE - No network requests are being made by Windows Internet.");
      if (state & 0x200)
        Q9LOG_DETAIL(kStatusWhere, "INTERNET_STATE_BUSY - Network requests are being made by Windows Internet.");
      // These three bits share one message, which is written once even if more than one of them is
      // set.
      if (state & (0x4 | 0x8 | 0x80))
        Q9LOG_DETAIL(kStatusWhere,
                     "INTERNET_STATUS_USER_INPUT_REQUIRED - The request requires user input to be completed.");
      break;
    }
    case 320:
      Q9LOG_DETAILF(kStatusWhere,
                    "INTERNET_STATUS_COOKIE_SENT - Indicates the number of cookies that were either sent or "
                    "suppressed, when a request is sent (%1).",
                    NumberOf(info));
      break;
    case 321:
      Q9LOG_DETAILF(kStatusWhere,
                    "INTERNET_STATUS_COOKIE_RECEIVED - Indicates the number of cookies that were accepted, rejected, "
                    "downgraded (changed from persistent to session cookies), or leashed (will be sent out only in "
                    "1st party context): %1.",
                    NumberOf(info));
      break;
    case 324:
      Q9LOG_ERROR(kStatusWhere,
                  "INTERNET_STATUS_PRIVACY_IMPACTED  - It is \"not implemented\" according to Microsoft documentation.");
      break;
    case 325:
      Q9LOG_ERROR(kStatusWhere, "INTERNET_STATUS_P3P_HEADER - The response has a P3P header in it.");
      break;
    case 326:
      Q9LOG_ERROR(kStatusWhere,
                  "INTERNET_STATUS_P3P_POLICYREF - It is \"Not implemented\" according to Microsoft documentation.");
      break;
    case 327:
      Q9LOG_DETAIL(kStatusWhere, "INTERNET_STATUS_COOKIE_HISTORY - Retrieving content from the cache.");
      break;
    default:
      Q9LOG_WARNF(kStatusWhere, "Undocumented INTERNET_STATUS_... code recived from WinInet API: \"%1\"",
                  static_cast<unsigned long>(status));
      break;
  }
}

// Starts a request whose answer goes from the parser to the callback, so the return value only
// tells whether the launch worked. Like the configuration load it selects the proxy first, but it
// uses an HTTP parser in place of the connector and writes no file.
HRESULT CZadEzorirEx::ResolveRedirect(BSTR url, IZadEzorirCfgManagerCallback* callback) {
  return RunMethod(ZAD_FRAME("ResolveRedirect"), [&]() -> HRESULT {
    if (!callback) return E_FAIL;
    // SysStringLen gives 0 for a null string, so a null url passes this check and is converted to
    // an empty address.
    if (SysStringLen(url) > kMaxTextArgument) {
      Q9LOG_ERROR("CZadEzorirEx::ResolveRedirect", "Invalid argument value: URL");
      return E_INVALIDARG;
    }
    const CString address(Narrow(url).c_str());
    ApplyProxyForUrl(address);
    UHTTPParserEx* parser = nullptr;
    HRESULT hr = CreateHTTPParserEx(&parser);
    if (FAILED(hr) || !parser) {
      Q9LOG_WARN("CZadEzorirEx::ResolveRedirect", "Cannot create HTTP parser object");
      // A creation that reports success but gives no parser would otherwise return a success code,
      // so it is reported as out of memory.
      return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    // The parser answers the callback itself (the redirect target, or null) and stops.
    parser->SetTarget(callback);
    int failed = 0;
    // Besides its HRESULT the launch reports through failed which stage went wrong: 1 for the
    // parser's initialization, 2 for the loading. It serves only the two warnings below.
    hr = LaunchParser(parser->GetUnknown(), parser, kCtxResolveRedirect, address, 0x2030, BINDVERB_GET, nullptr,
                      nullptr, &failed);
    if (failed == 1) Q9LOG_WARN("CZadEzorirEx::ResolveRedirect", "HTTTP parser initialization failed");
    if (failed == 2) Q9LOG_WARN("CZadEzorirEx::ResolveRedirect", "Loading failed");
    // Other success codes are folded into S_OK, so callers see either a failure or plain S_OK.
    return FAILED(hr) ? hr : S_OK;
  });
}
