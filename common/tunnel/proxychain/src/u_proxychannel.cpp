/*
 * Opens a tunnel to a target host by sending an HTTP CONNECT request through a lower transport and
 * reading the proxy's answer. Open() clears the counters and calls beginConnection(), which
 * handles one request and its answer and, after a proxy redirect or an authentication demand, is
 * entered again until it yields 200 or an error. A 407 goes through DoAuthentication(), which
 * leaves the next Proxy-Authorization value in m_csAuthorization for the following request. That
 * value, the plugin and m_credContext belong to one proxy and are dropped together when the proxy
 * changes.
 */
#include "u_proxychannel.h"

#include <cstring>
#include <vector>

#include "m_crypted.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_registry.h"
#include "m_type_conversion.h"
#include "u_eventhandler.h"
#include "u_httpheaderlist.h"
#include "u_proxycredentials.h"
#include "u_proxyevents.h"
#include "u_net.h"
#include "UIPAddress.h"
#include "Uri.h"

namespace {

constexpr const char* kFile = __FILE__;

[[noreturn]] void Fail(int code, const char* function, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Fail(int code, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  CString message;
  message.FormatV(format, args);
  va_end(args);
  throw UException(code, kFile, function, __LINE__, "%s", message.GetString());
}

struct Location {
  int scheme = kSchemeUnknown;
  CString host;
  std::uint32_t port = 0;
};

// Splits a Location value; false when it is no URL. The host is as the socket
// layer takes it: an IPv6 literal without its brackets.
bool ParseLocation(const CString& text, Location* out) {
  CString path;
  try {
    if (!ParseURL_WININET(text, out->scheme, out->host, path, out->port, false) || out->host.IsEmpty()) return false;
    out->host = RemoveBrackets(out->host);
    return true;
  } catch (const UException&) {
    return false;
  }
}

// The answer's Location header, when it names a plain-HTTP host.
bool HttpLocation(UHttpHeaderList& headers, Location* out) {
  CString value;
  headers.getValue("Location", value);
  value.Trim();
  return ParseLocation(value, out) && out->scheme == kSchemeHttp;
}

// Unsigned subtraction keeps this right when the tick counter wraps: with start 0xFFFFFFF0 and now
// 0x10 the difference is 0x20, 32 ms. Exactly limit ms does not count as elapsed yet.
bool Elapsed(DWORD start, DWORD limit) { return static_cast<DWORD>(GetTickCount() - start) > limit; }

}  // namespace

UProxyChannel::UProxyChannel(IUChannel* transport) : IUChannelImpl(transport) {}

UProxyChannel::~UProxyChannel() {
  if (m_bOpened) {
    m_bOpened = false;
    if (m_iTransport) m_iTransport->Close();
    m_bProxyConnection = false;
  }
  WipeString(m_csAuthorization);
}

void UProxyChannel::closeTransport() {
  if (m_iTransport) m_iTransport->Close();
}

int UProxyChannel::setPort(std::uint32_t port) {
  m_nTargetPort = q9tunnel::PortNumber(port);
  return 0;
}

// The stored authorization value was made for the previous target, so it is wiped even when the
// same host is set again.
int UProxyChannel::setHost(const char* host) {
  m_csTargetHost = host;
  m_csTargetHost.Trim();
  WipeString(m_csAuthorization);
  return 0;
}

// setHost() already wipes the stored authorization value here; the plugin and the credential
// context survive as long as the proxy stays the same.
int UProxyChannel::setProperties(UPropertyList& list) {
  setHost(list.getValueByName("TunnelHost"));
  m_nTargetPort = q9tunnel::PortProperty(list, "TunnelPort");
  m_csTargetURL = list.getValueByName("TargetURL");
  CString proxy = list.getValueByName("ProxyHost");
  // Credentials made for one proxy are never offered to another.
  if (proxy != m_csProxyHost) {
    WipeString(m_csAuthorization);
    m_pAuthPlugin.reset();
    std::memset(m_credContext, 0, sizeof m_credContext);
  }
  m_csProxyHost = proxy;
  return m_iTransport ? m_iTransport->setProperties(list) : 0;
}

int UProxyChannel::getProperties(UPropertyList& list) {
  int r = m_iTransport ? m_iTransport->getProperties(list) : 0;
  if (m_bProxyConnection) {
    list.setValue("ProxyConnection", "Enabled");
    // m_pAuthPlugin outlives Close(), so the scheme is reported only inside the branch for a live
    // connection.
    if (m_pAuthPlugin) list.setValue("ProxyAuthentication", m_pAuthPlugin->getScheme());
  } else {
    list.setValue("ProxyConnection", "Disabled");
  }
  return r;
}

// Returns 0 on success and also when the channel is open already, through UBreakException, which
// leaves the existing tunnel alone. A result from beginConnection() other than 200 becomes -1
// here, while m_iErrorCode keeps the last HTTP status: after a refused login Open() returns -1 and
// m_iErrorCode is 407.
int UProxyChannel::Open() {
  int result = 0;
  try {
    ERRORLOGLEVEL48("UProxyChannel::Open() - enter\n");
    m_iErrorCode = 0;
    m_csErrorText.Empty();
    // Reset here and not in beginConnection(), which calls itself: the limits must cover the whole
    // chain of redirects and logins of one Open().
    m_iRedirectCount = 0;
    m_iAuthAttempts = 0;
    std::memset(m_credContext, 0, sizeof m_credContext);
    if (!m_iTransport) Fail(-1, "UProxyChannel::Open", "UProxyChannel::Open() - m_iTransport is NULL\n");
    if (m_csTargetHost.IsEmpty()) Fail(-1, "UProxyChannel::Open", "UProxyChannel::Open() - server is not specified\n");
    if (m_nTargetPort == 0) Fail(-1, "UProxyChannel::Open", "UProxyChannel::Open() - port is not specified\n");
    if (m_bOpened) throw UBreakException();
    m_bProxyConnection = false;
    if (beginConnection() != 200) Fail(-1, "UProxyChannel::Open", "UProxyChannel::Open() - beginConnection() error\n");
    m_bOpened = true;
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    result = e.m_iCode;
    Q9LOG_CAUGHT("UProxyChannel::Open", "UProxyChannel::Open() - EXCEPTION");
  } catch (...) {
    result = -1;
    Q9LOG_CAUGHT("UProxyChannel::Open", "UProxyChannel::Open() - EXCEPTION");
  }
  // beginConnection() may leave the transport open on an error, so it is closed here.
  if (result != 0) {
    m_bOpened = false;
    closeTransport();
    m_bProxyConnection = false;
  }
  return result;
}

int UProxyChannel::Close() {
  int result = 0;
  try {
    m_bOpened = false;
    closeTransport();
    m_bProxyConnection = false;
  }
  Q9_CATCH_BOUNDARY("UProxyChannel::Close", "UProxyChannel::Close() - EXCEPTION", result)
  return result;
}

// Sends one CONNECT and acts on the answer. It catches its own exceptions, so a nested call after
// 305 or 407 comes back as a plain number: 200 means a tunnel, anything else is a failure to
// Open(). m_iTransport must not be null; Open() checks that beforehand.
int UProxyChannel::beginConnection() {
  const char* fn = "UProxyChannel::beginConnection";
  int result = 0;
  try {
    ERRORLOGLEVEL48("UProxyChannel::beginconnection() - enter\n");
    m_iErrorCode = 0;
    if (m_iTransport->Open() != 0) Fail(-1, fn, "UProxyChannel::beginConnection() - m_iTransport->Open() error");

    CString host = m_csTargetHost;
    HostAddressType::Value kind = HostAddressType::Parse(host);
    // An IPv6 literal needs brackets to keep its colons apart from the port: ::1 with port 443
    // gives "CONNECT [::1]:443 HTTP/1.0". An address of unknown kind is only logged and then sent
    // as it stands.
    if (kind == HostAddressType::IPv6) {
      host = HostAddressWithBrackets(host);
    } else if (kind == HostAddressType::Invalid) {
      Q9LOG_WARNF("UProxyChannel::beginConnection()", "%1, %2", "Unknown type of address", m_csTargetHost);
    }
    CString request;
    request.Format("CONNECT %s:%u HTTP/1.0\r\n", host.GetString(), static_cast<unsigned>(m_nTargetPort));
    request += "User-Agent: " + GetUserAgentString() + "\r\n";
    request += "Host: " + host + "\r\n";
    request += "Content-Length: 0\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n";
    if (!m_csAuthorization.IsEmpty()) {
      CString plain = m_csAuthorization;
      // CString copies can share a buffer until one is written, so the copy is detached first;
      // decrypting and wiping it could otherwise also destroy the encrypted value kept in
      // m_csAuthorization.
      plain.CopyBeforeWrite();
      UCryptedString::DecryptString(plain);
      request += "Proxy-Authorization: ";
      request += plain;
      request += "\r\n";
      WipeString(plain);
    }
    request += "\r\n";
    std::vector<char> bytes(request.GetString(), request.GetString() + request.GetLength());
    int length = request.GetLength();
    WipeString(request);
    int count = m_iTransport->Write(bytes.data(), 0, length);
    // Wiped before the count is checked, because Fail() throws and would skip it.
    WipeBuffer(bytes.data(), bytes.size());
    if (count != length) Fail(-1, fn, "UProxyChannel::beginConnection() - send request error, count=%d", count);

    // Byte by byte, so that nothing of the tunnel behind the answer is taken.
    char answer[kMaxHeaderBytes];
    int n = 0;
    for (;;) {
      if (n == kMaxHeaderBytes) Fail(-1, fn, "UProxyChannel::beginConnection() - Invalid HTTP header\n");
      // The wait limit starts anew for each byte; a slow answer is allowed as long as no single
      // gap exceeds kByteWaitMs.
      DWORD start = GetTickCount();
      while (m_iTransport->isAvailable(100) == 0)
        if (Elapsed(start, kByteWaitMs)) Fail(-1, fn, "UProxyChannel::beginConnection() - response wait timeout");
      if (m_iTransport->Read(answer + n, 1) < 1)
        Fail(-1, fn, "UProxyChannel::beginConnection() - m_iTransport->Read() error");
      ++n;
      // The empty line ends the header: in "OK\r\n\r\n" the last three bytes are \n\r\n, so the
      // newest byte and the one two places before it are both line feeds. The test for n >= 3
      // keeps the index from going below zero.
      if (n >= 3 && answer[n - 1] == '\n' && answer[n - 3] == '\n') break;
    }
    UHttpHeaderList headers;
    if (!headers.parse(answer, static_cast<std::uint32_t>(n - 1)))
      Fail(-1, fn, "UProxyChannel::beginConnection() - Could not parse HTTP header\n");
    int status = headers.statusCode;
    ERRORLOGLEVEL48("UProxyChannel::beginConnection()   server return HTTP code=%d\n", status);

    if (status == 200) {
      m_bProxyConnection = true;
      m_iErrorCode = 0;
      m_csErrorText.Empty();
      result = 200;
    } else if (status >= 300 && status <= 304) {
      m_iErrorCode = status;
      m_csErrorText = "Redirection to host required";
      ERRORLOGLEVEL48("UProxyChannel::beginConnection: change location");
      Location loc;
      if (!HttpLocation(headers, &loc))
        Fail(status, fn, "UProxyChannel::beginConnection() - cannot parse new location");
      UPropertyList direct;
      direct.setValue("TunnelHost", loc.host);
      direct.setIntValue("TunnelPort", static_cast<int>(loc.port));
      if (m_iTransport->Close() != 0 || m_iTransport->setProperties(direct) != 0 || m_iTransport->Open() != 0)
        Fail(status, fn, "UProxyChannel::beginConnection() - cannot close transport");
      if (!m_csTargetURL.IsEmpty()) uEventHandlerUpdateProxyForUrl(m_pEventHandler, m_csTargetURL, nullptr, 0);
      result = 0;
    } else if (status == 305) {
      m_iErrorCode = 305;
      m_csErrorText = "Proxy redirection required";
      // The count is raised only after this test, so kMaxRedirects redirects are followed and the
      // next one fails: with a limit of 5, the sixth 305 ends the attempt.
      if (m_iRedirectCount > kMaxRedirects - 1)
        Fail(305, fn, "UProxyChannel::beginConnection() - exceeded maximum redirect count (5)");
      ++m_iRedirectCount;
      ERRORLOGLEVEL48("UProxyChannel::beginConnection: change proxy location");
      Location loc;
      if (!HttpLocation(headers, &loc))
        Fail(305, fn, "UProxyChannel::beginConnection() - cannot parse new proxy location");
      UPropertyList moved;
      moved.setValue("ProxyHost", loc.host);
      moved.setIntValue("ProxyPort", static_cast<int>(loc.port));
      // Closed and reconfigured but not opened, since the nested beginConnection() below opens the
      // transport itself.
      if (m_iTransport->Close() != 0 || m_iTransport->setProperties(moved) != 0)
        Fail(305, fn, "UProxyChannel::beginConnection() - cannot close transport");
      // The new proxy gets neither the old proxy's credentials nor its conversation.
      WipeString(m_csAuthorization);
      m_pAuthPlugin.reset();
      std::memset(m_credContext, 0, sizeof m_credContext);
      m_csProxyHost = loc.host;
      if (!m_csTargetURL.IsEmpty())
        uEventHandlerUpdateProxyForUrl(m_pEventHandler, m_csTargetURL, loc.host, loc.port);
      result = beginConnection();
    } else if (status == 407) {
      m_iErrorCode = 407;
      m_csErrorText = "Authentication required";
      Q9LOG_WARN("UProxyChannel::beginConnection", "Proxy server requires authentication");
      result = DoAuthentication(headers);
    } else {
      m_iErrorCode = status;
      closeTransport();
      Fail(status, fn, "UProxyChannel::beginConnection() - unknown response - %d", status);
    }
    ERRORLOGLEVEL48("UProxyChannel::beginconnection() - exit (%d)\n", result);
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    result = e.m_iCode;
    Q9LOG_CAUGHT(fn, "UProxyChannel::beginConnection() - EXCEPTION");
  } catch (...) {
    result = -1;
    Q9LOG_CAUGHT(fn, "UProxyChannel::beginConnection() - EXCEPTION");
  }
  return result;
}

// Picks one scheme from the Proxy-Authenticate headers. NTLM wins and ends the search; BASIC is
// kept but the loop goes on in case NTLM follows, so among several BASIC headers the last one
// counts. With neither, both outputs stay empty, which the caller takes as no support.
void UProxyChannel::selectAuthScheme(UHttpHeaderList& headers, CString& scheme, CString& realm) {
  scheme.Empty();
  realm.Empty();
  CString value;
  for (int i = 0; headers.getProxyAuthenticate(i, value); ++i) {
    CString text = value;
    text.TrimLeft();
    int blank = text.Find(' ');
    CString name = blank < 0 ? text : text.Left(blank);
    CString params = blank < 0 ? CString() : text.Mid(blank);
    name.TrimRight();
    name.MakeUpper();
    params.TrimLeft();
    CString r = params;
    // For the parameter realm="Office" the text shrinks to ="Office", then to "Office" and ends as
    // Office without quotes. Parameters that do not begin with realm are taken whole.
    if (params.GetLength() >= 5 && params.Left(5).CompareNoCase("realm") == 0) {
      r = params.Mid(5);
      r.Trim();
      if (!r.IsEmpty() && r[0] == '=') r = r.Mid(1);
      if (!r.IsEmpty() && r[0] == '"') r = r.Mid(1);
      if (r.GetLength() > 1 && r[r.GetLength() - 1] == '"') r = r.Left(r.GetLength() - 1);
    }
    if (name == "BASIC") {
      scheme = name;
      realm = r;
    } else if (name == "NTLM") {
      scheme = name;
      realm = r;
      break;
    }
  }
}

// Reuses the present plugin when the scheme is unchanged, because it carries the state of a login
// that spans several answers. A different scheme discards it together with the credential context.
// False means that no plugin could be made for the scheme.
bool UProxyChannel::setAuthPlugin(const char* scheme) {
  if (m_pAuthPlugin && m_pAuthPlugin->getScheme() != scheme) {
    m_pAuthPlugin.reset();
    std::memset(m_credContext, 0, sizeof m_credContext);
  }
  if (m_pAuthPlugin) return true;
  m_pAuthPlugin.reset(CreateProxyAuthenticationPlugin(scheme));
  return m_pAuthPlugin != nullptr;
}

void UProxyChannel::drainBody(UHttpHeaderList& headers) {
  // Proxies answer the request's "Proxy-Connection: Keep-Alive" with either
  // header; an NTLM conversation only completes on the connection it began on.
  CString keep, connection;
  headers.getValue("Proxy-Connection", keep);
  headers.getValue("Connection", connection);
  keep.Trim();
  connection.Trim();
  if (keep.CompareNoCase("keep-alive") != 0 && connection.CompareNoCase("keep-alive") != 0) {
    closeTransport();
    return;
  }
  CString lengthText;
  headers.getValue("Content-Length", lengthText);
  lengthText.Trim();
  // A missing length falls back to 0, so nothing is read and the connection stays open.
  int n = toInt(lengthText, 0);
  if (n < 0 || n > kMaxDrainBytes) {
    Q9LOG_WARN("UProxyChannel::DoAuthentication()", "drop big proxy response");
    closeTransport();
    return;
  }
  char piece[2048];
  DWORD start = GetTickCount();
  int drained = 0;
  while (drained < n) {
    while (m_iTransport->isAvailable(100) == 0) {
      if (Elapsed(start, kDrainWaitMs)) {
        Q9LOG_WARN("UProxyChannel::DoAuthentication()", "connection timed out");
        closeTransport();
        break;
      }
    }
    // Never asks for more than the body still holds, so bytes of the next answer stay unread: a
    // body of 5000 bytes takes requests of 2048, 2048 and 904 when each is filled.
    int want = n - drained < static_cast<int>(sizeof piece) ? n - drained : static_cast<int>(sizeof piece);
    int got = m_iTransport->Read(piece, want);
    if (got < 0) break;
    drained += got;
  }
}

int UProxyChannel::DoAuthentication(UHttpHeaderList& headers) {
  CString scheme, realm;
  selectAuthScheme(headers, scheme, realm);
  if (scheme.IsEmpty()) {
    Q9LOG_ERROR("UProxyChannel::DoAuthentication", "No supported authentication scheme");
    closeTransport();
    return 407;
  }
  ERRORLOGLEVEL48("UProxyChannel::DoAuthentication(): Use authentification scheme (type=%s\n", scheme.GetString());
  if (!setAuthPlugin(scheme)) {
    Q9LOG_ERRORF("UProxyChannel::DoAuthentication", "Failed to initialize support for %1 scheme", scheme);
    closeTransport();
    return 407;
  }
  // A new login gives up the old connection and requests credentials. A login in progress leaves
  // the connection to drainBody(), which clears the rest of the answer away before the next step.
  if (!m_pAuthPlugin->isInProgress()) {
    closeTransport();
    // Counts credential requests, not the steps of one login, and is raised before the test:
    // kMaxAuthAttempts requests are allowed and the next one is refused.
    if (++m_iAuthAttempts > kMaxAuthAttempts) {
      Q9LOG_ERROR("UProxyChannel::DoAuthentication", "Too many failed authentication attempts");
      return 407;
    }
    CString user, domain, password;
    int answer = uEventHandlerRequestProxyCredentials(m_pEventHandler, m_csTargetHost, realm, m_csProxyHost, scheme,
                                                      m_credContext, &user, &domain, &password);
    if (answer != 0) {
      WipeString(password);
      Q9LOG_WARN("UProxyChannel::DoAuthentication", "User cancelled proxy credentials dialog. Access denied");
      return 407;
    }
    m_pAuthPlugin->setCredentials(user, domain, password);
    WipeString(password);
  } else {
    drainBody(headers);
  }
  WipeString(m_csAuthorization);
  // The value is kept in encrypted form; beginConnection() decrypts a copy just before sending.
  m_csAuthorization = m_pAuthPlugin->getProxyAuthorization(m_csTargetHost, realm, headers);
  return beginConnection();
}
