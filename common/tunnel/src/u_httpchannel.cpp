/*
 * Opens a tunnel by sending an HTTP GET over the transport below and checking the reply. Open
 * calls beginConnection, which settles the session and target, opens the transport, sends the text
 * from buildRequest and takes addresses and options from the header. The session id is stored
 * encrypted; the plain copies made for a request are wiped after use. Close may come from another
 * thread: it sets m_bStop, which the opening steps look at between their waits. Properties should
 * be set before Open, which rejects missing ones for tunnel types other than 2.
 */
#include "u_httpchannel.h"

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Uri.h"
#include "m_crypted.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_registry.h"
#include "m_type_conversion.h"
#include "sysinfo.h"
#include "u_eventhandler.h"
#include "u_httpheaderlist.h"
#include "win/types.h"

namespace {

const char* const kOpen = "UHTTPChannel::Open()";
const char* const kBegin = "UHTTPChannel::beginConnection()";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool HexDigit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// "%" and two upper-case hexadecimal digits, written into the text itself.
void AppendEscaped(CString& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  // The high half comes first: 0x2F becomes "%2F".
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Appends a query value: everything but the unreserved characters
// percent-encoded, so no value can add items, end the request line or start a
// header. It goes straight into the request, so no temporary text holds a
// session id.
void AppendQueryValue(CString& out, const CString& value) {
  for (int i = 0; i < value.GetLength(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    if (Unreserved(c))
      out += static_cast<char>(c);
    else
      AppendEscaped(out, c);
  }
}

// The extra parameters are query items of their own ("a=1&b=2"): the
// characters a query may hold and escapes already made stay; anything else
// (blanks, CR, LF, controls, '#', bytes above 127) is percent-encoded.
CString QueryItems(const CString& items) {
  static const char kAllowed[] = "!$&'()*+,;=:@/?";
  CString out;
  const int n = items.GetLength();
  for (int i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(items[i]);
    // The test for zero is needed because strchr also finds the terminator of kAllowed. A percent
    // sign stays if two hex digits follow within the text: "a=1 %41%" becomes "a=1%20%41%25".
    bool keep = Unreserved(c) || (c != 0 && std::strchr(kAllowed, c) != nullptr) ||
                (c == '%' && i + 2 < n && HexDigit(static_cast<unsigned char>(items[i + 1])) &&
                 HexDigit(static_cast<unsigned char>(items[i + 2])));
    if (keep)
      out += static_cast<char>(c);
    else
      AppendEscaped(out, c);
  }
  return out;
}

// A header value without the control characters that would end the header or start another.
CString HeaderValue(const CString& value) {
  CString out;
  for (int i = 0; i < value.GetLength(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    // Tabs are dropped as well, while bytes above 0x7F stay.
    if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
  }
  return out;
}

CString Trimmed(const CString& value) {
  CString v(value);
  v.Trim();
  return v;
}

CString Decimal(long long v) { return SFormat("%lld", v); }

// Wipes a plain copy of a secret however the block is left.
struct Wiper {
  // Holds a reference, so a Wiper must be declared after its string: locals are destroyed in
  // reverse order, and the text is wiped while it still exists.
  CString& text;
  ~Wiper() { WipeString(text); }
};

// The copy is decrypted in place and the protected text stays as it was. The caller has to wipe
// the result, as beginConnection does with a Wiper.
CString PlainCopy(const CString& protectedText) {
  CString plain(protectedText.GetString(), 0, nullptr);  // a buffer of its own, never shared
  if (!plain.IsEmpty()) UCryptedString::DecryptString(plain);
  return plain;
}

}  // namespace

UHTTPChannel::UHTTPChannel(IUChannel* transport) : IUChannelImpl(transport), m_csUserAgent(GetUserAgentString()) {}

UHTTPChannel::~UHTTPChannel() {
  if (m_bOpened && m_iTransport) {
    // Set before closing, so that a wait still going on ends as a requested stop.
    m_bStop = true;
    try {
      m_iTransport->Close();
    } catch (...) {
      Q9LOG_CAUGHT("UHTTPChannel::~UHTTPChannel", "UHTTPChannel::~UHTTPChannel() - EXCEPTION");
    }
  }
  WipeString(m_csSessionID);
}

// Tries to create an IPv6 datagram socket and closes it again. Success shows that the system
// offers the address family, not that an IPv6 route exists.
bool UHTTPChannel::IsIPv6Usable() {
  if (!IsVistaOrLater()) return false;
  int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ::close(s);
  return true;
}

CString UHTTPChannel::buildRequest(const CString& plainSession) {
  // One buffer, wiped by the caller after sending; a buffer outgrown on the
  // way is zero-filled as it goes.
  CString r;
  // Escaping turns one byte into at most three, hence the factor for the values that go into the
  // query. The 256 covers the fixed text, so the buffer should not have to grow while it holds the
  // session id.
  r.Preallocate(3 * (plainSession.GetLength() + m_csClientIP.GetLength() + m_csWorkstationHostname.GetLength() +
                     m_csRemoteHost.GetLength() + m_csParams.GetLength()) +
                m_csUserAgent.GetLength() + m_csTunnelHost.GetLength() + 256);
  // Covers exits by exception, such as the one for an invalid tunnel type, where the caller never
  // receives a string to wipe.
  UWipeOnThrow wipeIfUnfinished(r);
  switch (m_nTunnelType) {
    // Type 2 names no remote host or port in its request, which is why Open does not ask for them.
    case 2:
      r += "GET /myvpn?sess=";
      AppendQueryValue(r, plainSession);
      if (!m_csClientIP.IsEmpty()) {
        r += "&IP=";
        AppendQueryValue(r, m_csClientIP);
      }
      if (!m_csWorkstationHostname.IsEmpty()) {
        r += "&hostname=";
        AppendQueryValue(r, m_csWorkstationHostname);
      }
      break;
    case 0:
    case 1:
    case 3:
      // The isession form leaves out host and port, although Open still requires both for these
      // types.
      if (m_bUseISession) {
        r += "GET /isession?sess=";
        AppendQueryValue(r, plainSession);
      } else {
        r += "GET /tunnel?host=";
        AppendQueryValue(r, m_csRemoteHost);
        r += SFormat("&port=%u&sess=", static_cast<unsigned>(m_nRemotePort));
        AppendQueryValue(r, plainSession);
      }
      break;
    default:
      Q9_THROW(-1, kBegin, "invalid tunnel type", Decimal(m_nTunnelType));
  }
  if (m_bNegotiateCompression) r += "&gzip=yes";
  // Tells the gateway which framing the frames will have, so the value has to agree with the
  // FastPPPMode given to the other channels of the tunnel.
  if (m_nTunnelType == 2) {
    if (m_bFastPPPMode) {
      r += "&hdlc_framing=no";
      Q9LOG_DETAIL(kBegin, "hdlc_framing=no");
    } else {
      r += "&hdlc_framing=yes";
      Q9LOG_DETAIL(kBegin, "hdlc_framing=yes");
    }
  }
  if (m_nTunnelType == 0) r += "&apptype=wimbrell";
  r += IsIPv6Usable() ? "&ipv4=yes&ipv6=yes" : "&ipv4=yes&ipv6=no";
  if (m_bKeepAliveRequests) r += "&client_keepalive=yes";
  if (!m_csParams.IsEmpty()) {
    r += "&";
    // The items keep their own "&" and "=", unlike the values above, where those characters are
    // escaped.
    r += QueryItems(m_csParams);
  }
  r += " HTTP/1.0\r\n";
  r += "User-Agent: ";
  r += HeaderValue(m_csUserAgent);
  r += "\r\n";
  // HTTP/1.0 does not require a Host header, so an empty tunnel host just leaves it out.
  if (!m_csTunnelHost.IsEmpty()) {
    r += "Host: ";
    r += HeaderValue(m_csTunnelHost);
    r += "\r\n";
  }
  r += "\r\n";
  return r;
}

// Returns 0 with the tunnel established, or with a tunnel that was already open. On failure the
// transport is closed again, so Open can be repeated.
int UHTTPChannel::Open() {
  clearError();
  // A stop request lasts until the next Open, which clears it here.
  m_bStop = false;
  int result = 0;
  try {
    if (!m_iTransport) Q9_THROW(-1, kOpen, "m_iTransport is NULL");
    // Type 2 skips the session check too: the id may still come from the event handler, and
    // beginConnection rejects an empty one later.
    if (m_nTunnelType != 2) {
      if (m_csRemoteHost.IsEmpty()) Q9_THROW(-1, kOpen, "server is not specified");
      if (m_nRemotePort == 0) Q9_THROW(-1, kOpen, "port is not specified");
      if (m_csSessionID.IsEmpty()) Q9_THROW(-1, kOpen, "SessionID is not specified");
    }
    if (m_bOpened) return 0;
    int r = beginConnection();
    if (r != 0) Q9_THROW(r, kOpen, "beginConnection() error", Decimal(r));
    if (m_context) {
      // The context names another channel that wants this tunnel's client addresses.
      auto* other = reinterpret_cast<IUChannel*>(m_context);
      UPropertyList addresses;
      addresses.setValue("X-VPN-client-IP", m_csClientIP);
      addresses.setValue("X-VPN-client-IPv6", m_csClientIPv6);
      // Passed as an update, since the list carries just the two addresses and must not reset the
      // rest of the other channel.
      other->setProperties(addresses, 0);
    }
    // Opened first, then a last look for a stop: a Close on another thread is
    // either seen here or finds the channel open and closes it.
    m_bOpened = true;
    if (m_bStop) Q9_THROW(-1, kOpen, "requested to stop. abort");
    return 0;
  }
  Q9_CATCH_BOUNDARY("UHTTPChannel::Open", "UHTTPChannel::Open() - EXCEPTION", result)
  m_bStop = true;
  // Undoes the early setting above, for the case where the stop was seen after the channel had
  // been marked open.
  m_bOpened = false;
  try {
    if (m_iTransport) m_iTransport->Close();
  } catch (...) {
    Q9LOG_CAUGHT("UHTTPChannel::Open", "UHTTPChannel::Open() - EXCEPTION");
  }
  return result;
}

int UHTTPChannel::Close() {
  // Set before the transport is closed, so a read that fails because of the closing is reported as
  // a stop and not as a read error.
  m_bStop = true;
  m_bOpened = false;
  int result = 0;
  try {
    if (m_iTransport) m_iTransport->Close();
  }
  Q9_CATCH_BOUNDARY("UHTTPChannel::Close", "UHTTPChannel::Close() - EXCEPTION", result)
  return result;
}

// Reads byte by byte, so nothing behind the header is taken from the transport and tunnel data
// stays there for later reads. Returns the index of the last header byte, or -1 if the buffer
// fills up first. The buffer is not terminated with a zero.
int UHTTPChannel::readReplyHeader(char* buffer, int* received) {
  int n = 0;
  int headerEnd = -1;
  DWORD last = GetTickCount();
  while (n < kHeaderBufferSize) {
    if (m_bStop) Q9_THROW(-1, kBegin, "requested to stop. abort");
    for (;;) {
      int available = m_iTransport->isAvailable(100);
      if (available > 0) break;
      if (m_bStop) Q9_THROW(-1, kBegin, "requested to stop. abort");
      // A transport that can no longer say (closed or failed) would answer at once, for ever.
      if (available < 0) Q9_THROW(-1, kBegin, "m_iTransport->Read() error");
      // With last at 0xFFFFFFF0 and the counter now at 0x10, the difference is 32 ms.
      DWORD passed = GetTickCount() - last;  // unsigned: right across the counter's wrap
      if (passed > kResponseTimeoutMs)
        Q9_THROW(-1, kBegin, "response wait timeout (timeout ms, time passed ms)", Decimal(kResponseTimeoutMs),
                 Decimal(passed));
    }
    int r = m_iTransport->Read(buffer + n, 1);
    if (r < 0) {
      // Close on another thread shuts the transport down under the read.
      if (m_bStop) Q9_THROW(-1, kBegin, "requested to stop. abort");
      Q9_THROW(-1, kBegin, "m_iTransport->Read() error");
    }
    if (r == 0) continue;
    ++n;
    // The timeout starts again with each byte received: it limits the silence between bytes, not
    // the time for the whole header.
    last = GetTickCount();
    // An empty line ends the header: "\n\r\n", or "\n\n" without carriage returns.
    if (n >= 3 && buffer[n - 1] == '\n' && (buffer[n - 3] == '\n' || buffer[n - 2] == '\n')) {
      headerEnd = n - 1;
      break;
    }
  }
  *received = n;
  return headerEnd;
}

// Best effort: a failure here is logged and does not replace the error being reported. The text
// comes from a single read and is cut at kErrorBodyMax bytes.
void UHTTPChannel::readErrorBody() {
  try {
    if (!m_iTransport || m_iTransport->isAvailable(10) <= 0) return;
    // The extra zeroed byte keeps the text terminated even when the read fills the buffer.
    char body[kErrorBodyMax + 1] = {};
    int n = m_iTransport->Read(body, kErrorBodyMax);
    if (n > 0) m_csErrorText = body;  // up to the first zero byte
  } catch (...) {
    Q9LOG_CAUGHT("UHTTPChannel::beginConnection", "UHTTPChannel::beginConnection() - EXCEPTION");
  }
}

// Does the whole exchange with the gateway and leaves the reason for a refusal in m_iErrorCode. It
// does not close the transport on failure; Open does so after this method has returned.
int UHTTPChannel::beginConnection() {
  m_iErrorCode = 0;
  int result = 0;
  try {
    if (!m_iTransport) Q9_THROW(-1, kBegin, "invalid transport");

    CString session, url;
    Wiper wipeSession{session};
    if (m_pEventHandler) {
      // The event carries the addresses of both locals. If the handler leaves them empty, the
      // configured session and target are used.
      USessionGetCurrentEvent event(&session, &url);
      m_pEventHandler->HandleEvent(event);
    } else {
      Q9LOG_DETAIL(kBegin, "WARNING: m_pEventHandler is NULL");
    }
    // Kept for the comparison below, which works on the encrypted texts.
    CString before = m_csSessionID;
    if (!session.IsEmpty()) {
      // Encryption changes the text in place, so it is done on a separate buffer and the plain
      // original remains for its Wiper.
      CString protectedSession(session.GetString(), 0, nullptr);
      UCryptedString::EncryptString(protectedSession);
      m_csSessionID = protectedSession;
    }
    if (m_csSessionID.IsEmpty()) {
      m_iErrorCode = kInvalidSession;
      Q9_THROW(kInvalidSession, kBegin, "invalid session");
    }
    // A new session gets a new address from the gateway.
    if (m_csSessionID != before) m_csClientIP.Empty();

    if (!url.IsEmpty()) {
      int scheme = 0;
      CString host, path;
      std::uint32_t port = 0;
      // An address that cannot be parsed is passed over, and the transport keeps its configured
      // target.
      if (ParseURL_WININET(url, scheme, host, path, port, false)) {
        UPropertyList target;
        target.setValue("TunnelHost", RemoveBrackets(host));  // the socket layer takes an IPv6 literal bare
        target.setValue("TunnelPort", SFormat("%u", port));
        // Must happen before the transport opens, because that is when the target is used.
        m_iTransport->setProperties(target);
      }
    }

    if (m_iTransport->Open() != 0) Q9_THROW(-1, kBegin, "m_iTransport->Open() error");
    // A Close may have arrived while the transport was connecting; stopping here avoids sending
    // the session id.
    if (m_bStop) Q9_THROW(-1, kBegin, "requested to stop. abort");

    {
      // The inner block ends right after sending, so the decrypted id and the request text are
      // wiped before the wait for the reply starts.
      CString plain = PlainCopy(m_csSessionID);
      Wiper wipePlain{plain};
      CString request = buildRequest(plain);
      Wiper wipeRequest{request};
      int length = request.GetLength();
      int count = m_iTransport->Write(request.GetString(), 0, length);
      // A partly sent request counts as a failure; the rest is not sent later.
      if (count != length) Q9_THROW(-1, kBegin, "send request error, count", Decimal(count));
    }

    char buffer[kHeaderBufferSize] = {};
    int received = 0;
    int headerEnd = readReplyHeader(buffer, &received);
    Q9LOG_DETAIL(kBegin, "find header pos", headerEnd);
    const char* http = nullptr;
    // The search takes a length because a completely filled buffer has no zero at its end. Without
    // a header end there is no search, and the reply is rejected.
    if (headerEnd >= 0) http = static_cast<const char*>(::memmem(buffer, static_cast<std::size_t>(headerEnd), "HTTP", 4));
    if (!http) Q9_THROW(-1, kBegin, "Could not find valid HTTP response");
    int start = static_cast<int>(http - buffer);
    if (start > 0) {
      Q9LOG_DETAILF(kBegin, "Packet(s) with %1 bytes arrived reordered", start);
      Q9LOG_WARN(kBegin, "Reordering handling is not compiled in");
    }

    UHttpHeaderList headers;
    // The length counts from "HTTP" through the last header byte: with headerEnd 120 and start 4
    // it is 117.
    if (!headers.parse(http, static_cast<std::uint32_t>(headerEnd + 1 - start)))
      Q9_THROW(-1, kBegin, "Could not parse HTTP header");
    int status = headers.statusCode;
    Q9LOG_DETAIL(kBegin, "server returned HTTP code", status);
    // 504 is treated as a lost session: the error code and the exception both carry
    // kInvalidSession, so the caller can tell it from other refusals.
    if (status == 504) {
      m_iErrorCode = kInvalidSession;
      Q9_THROW(kInvalidSession, kBegin, "wrong response HTTP code", Decimal(status));
    }
    if (status != 200) {
      // The HTTP status goes to m_iErrorCode, while the exception carries a plain -1.
      m_iErrorCode = status;
      Q9_THROW(-1, kBegin, "wrong response HTTP code", Decimal(status));
    }

    if (m_bNegotiateCompression) {
      CString gzip;
      headers.getValue("gzip", gzip);
      gzip.Trim();
      // Compression stays on only if the reply says "yes"; a missing header switches it off. The
      // flag is also what buildRequest reads, so a later Open does not offer compression until the
      // property is set again.
      m_bNegotiateCompression = gzip.CompareNoCase("yes") == 0;
      Q9LOG_DETAIL(kBegin, "httpheader:gzip", gzip);
    }
    struct {
      const char* name;
      CString* field;
    } const addresses[] = {{"X-VPN-client-IP", &m_csClientIP},
                           {"X-VPN-server-IP", &m_csServerIP},
                           {"X-VPN-client-IPv6", &m_csClientIPv6},
                           {"X-VPN-server-IPv6", &m_csServerIPv6}};
    for (const auto& a : addresses) {
      CString value;
      // An address missing from the reply keeps its earlier value.
      if (headers.getValue(a.name, value)) *a.field = Trimmed(value);
    }
    return 0;
  }
  Q9_CATCH_BOUNDARY("UHTTPChannel::beginConnection", "UHTTPChannel::beginConnection() - EXCEPTION", result)
  // The gateway explains a refused request in the body.
  if (result < 0) readErrorBody();
  return result;
}

// Takes the list as complete: texts missing from it replace the old ones as empty. The user agent
// is the exception and keeps its value, so requests still carry one.
int UHTTPChannel::setProperties(UPropertyList& list) {
  CString session = list.getValueByName("SessionID");
  UCryptedString::EncryptString(session);
  // Stored after encryption, so the member holds the protected form that PlainCopy expects.
  m_csSessionID = session;
  m_csParams = list.getValueByName("Params");
  m_nTunnelType = q9tunnel::PropertyNumber(list, "TunnelTypeInt");
  CString agent = list.getValueByName("UserAgent");
  if (!agent.IsEmpty()) m_csUserAgent = agent;
  m_csRemoteHost = list.getValueByName("RemoteHost");
  m_nRemotePort = q9tunnel::PortProperty(list, "RemotePort");
  m_csWorkstationHostname = list.getValueByName("WorkstationHostname");
  m_csTunnelHost = list.getValueByName("TunnelHost");
  // The comparison is exact: no other value or spelling switches the offer on.
  m_bNegotiateCompression = list.getValueByName("NegotiateGZIPCompression").Compare("Negotiate") == 0;
  m_bFastPPPMode = q9tunnel::PropertyNumber(list, "FastPPPMode") != 0;
  Q9LOG_DETAIL("UHTTPChannel::setProperties", "m_bFastPPPMode", static_cast<int>(m_bFastPPPMode));
  int iSession = list.find("iSessionTunnelType") ? q9tunnel::PropertyNumber(list, "iSessionTunnelType") : -1;
  // A missing property and the value -1 both mean that the isession form is not used.
  m_bUseISession = iSession != -1;
  Q9LOG_DETAIL("UHTTPChannel::setProperties", "m_bUseISession", static_cast<int>(m_bUseISession));
  m_csClientIP = list.getValueByName("X-VPN-client-IP");
  m_csClientIPv6 = list.getValueByName("X-VPN-client-IPv6");
  m_bKeepAliveRequests = q9tunnel::PropertyNumber(list, "TunnelKeepAliveRequests") == 1;
  return m_iTransport ? m_iTransport->setProperties(list) : 0;
}

// A nonzero whole hands over to the complete version above; 0 changes single settings and keeps
// the others.
int UHTTPChannel::setProperties(UPropertyList& list, int whole) {
  if (whole != 0) return setProperties(list);
  // Update mode: only what the list really carries changes.
  CString session = list.getValueByName("SessionID");
  if (!session.IsEmpty()) {
    UCryptedString::EncryptString(session);
    m_csSessionID = session;
  }
  struct {
    const char* key;
    CString* field;
  } const texts[] = {{"Params", &m_csParams},
                     {"UserAgent", &m_csUserAgent},
                     {"RemoteHost", &m_csRemoteHost},
                     {"WorkstationHostname", &m_csWorkstationHostname},
                     {"TunnelHost", &m_csTunnelHost},
                     {"X-VPN-client-IP", &m_csClientIP},
                     {"X-VPN-client-IPv6", &m_csClientIPv6}};
  for (const auto& t : texts) {
    CString value = list.getValueByName(t.key);
    // Empty counts as not given, so an update cannot clear one of these texts.
    if (!value.IsEmpty()) *t.field = value;
  }
  if (list.find("TunnelTypeInt")) {
    int type = q9tunnel::PropertyNumber(list, "TunnelTypeInt");
    // A value read as -1 is ignored and the earlier type stays; the same goes for FastPPPMode
    // below and for port 0.
    if (type != -1) m_nTunnelType = type;
  }
  if (list.find("FastPPPMode")) {
    int fast = q9tunnel::PropertyNumber(list, "FastPPPMode");
    if (fast != -1) m_bFastPPPMode = fast != 0;
  }
  Q9LOG_DETAIL("UHTTPChannel::setProperties", "m_bFastPPPMode", static_cast<int>(m_bFastPPPMode));
  if (list.find("RemotePort")) {
    std::uint16_t port = q9tunnel::PortProperty(list, "RemotePort");
    if (port != 0) m_nRemotePort = port;
  }
  CString negotiate = list.getValueByName("NegotiateGZIPCompression");
  // Other values leave the setting alone, including the "Enabled" that getProperties reports.
  if (negotiate.Compare("Negotiate") == 0) m_bNegotiateCompression = true;
  if (negotiate.Compare("Disabled") == 0) m_bNegotiateCompression = false;
  // The caller's list is changed here: this channel's own setting overwrites the entry, so the
  // transport below receives it in place of what the list said.
  list.setValue("TunnelKeepAliveRequests", m_bKeepAliveRequests ? "1" : "0");
  return m_iTransport ? m_iTransport->setProperties(list, 0) : 0;
}

int UHTTPChannel::getProperties(UPropertyList& list) {
  // The transport fills the list first, and this channel's values are set afterwards, so they are
  // the last ones written for their names.
  int result = m_iTransport ? m_iTransport->getProperties(list) : 0;
  list.setValue("Params", m_csParams);
  list.setValue("TunnelTypeInt", Decimal(m_nTunnelType));
  list.setValue("X-VPN-client-IP", m_csClientIP);
  list.setValue("X-VPN-server-IP", m_csServerIP);
  list.setValue("X-VPN-client-IPv6", m_csClientIPv6);
  list.setValue("X-VPN-server-IPv6", m_csServerIPv6);
  // The id leaves in its encrypted form, so the receiver has to decrypt it before use.
  list.setValue("SessionID", m_csSessionID);
  list.setValue("TunnelKeepAliveRequests", m_bKeepAliveRequests ? "1" : "0");
  list.setValue("NegotiateGZIPCompression", m_bNegotiateCompression ? "Enabled" : "Disabled");
  return result;
}
