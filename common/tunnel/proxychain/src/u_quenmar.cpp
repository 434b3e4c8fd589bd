/*
 * Sends HTTP GET requests through a chain of channels and follows 302 redirects. A public call
 * ends up in follow(), which makes one request per hop: the request text is built, the chain is
 * set up with socket, TLS and proxy layers as the flags ask, and UHTTP::makeRequest sends the text
 * and reads header and body. The status then decides between returning the body, taking another
 * hop and throwing. The host, port and session of the first request travel along unchanged, since
 * they decide on each hop whether the session cookie may be sent.
 */
#include "u_quenmar.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "UIPAddress.h"
#include "Uri.h"
#include "m_crypted.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_registry.h"
#include "m_type_conversion.h"
#include "u_channelchain.h"
#include "u_httpbody.h"
#include "u_httpheaderlist.h"

namespace {

constexpr DWORD kHeaderWaitMs = 50000;
constexpr DWORD kBodyWaitMs = 30000;
constexpr std::uint32_t kHeaderStep = 2000;
constexpr std::uint32_t kMaxHeaderBytes = 32768;
constexpr std::uint32_t kMaxBodyBytes = 512000;
constexpr int kMaxRedirects = 5;

// The unsigned subtraction stays right when the tick counter wraps: start 0xFFFFFF00 and now
// 0x00000100 give 0x200, so 512 ms have passed.
bool Elapsed(DWORD start, DWORD limit) { return static_cast<DWORD>(GetTickCount() - start) > limit; }

[[noreturn]] void Fail(const char* text) { Q9_THROW(-1, "UHTTP::makeRequest", text); }

}  // namespace

// Works in two stages with different failure paths. A failure up to the parsed header returns at
// once and leaves the body buffer alone; a failure while reading the body still closes the
// transport and terminates what has arrived. The result is 0 or the code of the caught exception,
// -1 for foreign exceptions, so callers must look at both the result and headers.statusCode.
int UHTTP::makeRequest(const CString& request, AutoMemory& body, UHttpHeaderList& headers) {
  const char* fn = "UHTTP::makeRequest";
  int result = 0;
  try {
    if (!m_iTransport) Fail("m_iTransport is NULL");
    if (m_iTransport->Open() != 0) Fail("error m_iTransport->Open()");
    if (m_iTransport->Write(request.GetString(), 0, request.GetLength()) != request.GetLength())
      Fail("send request error");
    AutoMemory block(kHeaderStep);
    std::uint32_t n = 0;
    // Taken once before the loop, so the 50 second limit is measured over the whole header and not
    // per byte.
    DWORD start = GetTickCount();
    for (;;) {
      // Matches the end of the blank line: in CR LF CR LF the last byte and the one two places
      // before it are line feeds. The test on n keeps the index from going below zero.
      if (n >= 3 && block.bytes()[n - 1] == '\n' && block.bytes()[n - 3] == '\n') break;
      if (n >= kMaxHeaderBytes) Fail("header length exceeded maximum allowed value. Abort.");
      // Grows the block shortly before it is full: with 2000 bytes this happens at n = 1996, when
      // 4 are left.
      if (block.size() - n < 5) {
        try {
          block.realloc(kHeaderStep);
        } catch (const UException&) {
          Fail("header was not found");
        }
      }
      // Only 0 means "nothing yet". A negative answer leaves the wait, and the Read below then
      // reports the error.
      while (m_iTransport->isAvailable(100) == 0)
        if (Elapsed(start, kHeaderWaitMs)) Fail("response wait timeout");
      // One byte at a time, so that nothing after the blank line is consumed and the body stage
      // starts at its first byte.
      int r = m_iTransport->Read(block.bytes() + n, 1);
      if (r < 0) Fail("m_iTransport->Read() error");
      // A read of 0 bytes leaves n as it is and the loop tries again.
      n += static_cast<std::uint32_t>(r);
    }
    if (!headers.parse(block.get(), n - 1)) Fail("Could not parse HTTP header");
    Q9LOG_DETAILF("UHTTP::makeRequest()", "%1, %2", "server HTTP code", headers.statusCode);
  } catch (const UException& e) {
    result = e.m_iCode;
    Q9LOG_CAUGHT(fn, "UHTTP::makeRequest() - EXCEPTION");
    return result;
  } catch (...) {
    Q9LOG_CAUGHT(fn, "UHTTP::makeRequest() - EXCEPTION");
    return -1;
  }

  std::uint32_t total = 0;
  try {
    const UHttpBodyFraming framing = GetHttpBodyFraming(headers);
    // The flag outlives the exception, which is caught below, so the caller can reject the answer
    // even when its status is 200.
    if (framing.error) {
      m_bBadFraming = true;
      Fail(framing.error);
    }
    const bool chunked = framing.kind == UHttpBodyFraming::kChunked;
    // -1 stands for no announced length; the loop then runs until the connection ends.
    const std::int64_t expected = framing.kind == UHttpBodyFraming::kLength ? framing.length : -1;
    Q9LOG_DETAILF("UHTTP::makeRequest()", "%1, %2", "bytes to read", chunked ? CString("chunked") : SFormat("%lld", static_cast<long long>(expected)));
    if (body.size() == 0) body.malloc(1000);
    char piece[1000];
    UChunkedDecoder chunks;
    std::string decoded;
    bool ended = false;
    // Chunks end with their last chunk, a length with its count, anything else with the connection.
    while (chunked ? !chunks.done() : (expected < 0 || total < static_cast<std::uint64_t>(expected))) {
      // Restarted for each piece, so the 30 seconds limit the silence between pieces and not the
      // whole transfer.
      DWORD start = GetTickCount();
      while (m_iTransport->isAvailable(100) == 0)
        if (Elapsed(start, kBodyWaitMs)) Fail("response body wait timeout");
      int r = m_iTransport->Read(piece, sizeof piece);
      // The end of the connection is not yet an error here. It is the normal end of a body without
      // a length; the checks after the loop decide for the other two kinds.
      if (r < 0) {
        ended = true;
        break;
      }
      if (r == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      const char* bytes = piece;
      std::size_t count = static_cast<std::size_t>(r);
      if (chunked) {
        decoded.clear();
        chunks.feed(piece, count, decoded);
        if (chunks.failed()) {
          m_bBadFraming = true;
          Fail("invalid chunked body");
        }
        // From here on the decoded bytes count, not the raw ones. A piece that holds nothing but
        // chunk framing gives a count of 0 and adds nothing.
        bytes = decoded.data();
        count = decoded.size();
      }
      // The limit itself is already too much, so at most 511999 bytes are stored. The + 1 in the
      // growth loop below reserves room for the closing zero.
      if (total + count >= kMaxBodyBytes) Fail("response length exceeded maximum allowed value. Abort.");
      while (total + count + 1 > body.size()) body.realloc(10000);
      std::memcpy(body.bytes() + total, bytes, count);
      total += static_cast<std::uint32_t>(count);
    }
    // A body that ends before its announced length or last chunk, or runs past
    // its length, is not the answer that was sent.
    if (chunked && !chunks.done()) Fail("response body ends before its last chunk");
    // With 100 announced, 100 bytes pass, 120 fail because a read may run past the count, and 60
    // fail once the connection has ended.
    if (expected >= 0 && (total > static_cast<std::uint64_t>(expected) || (ended && total < static_cast<std::uint64_t>(expected))))
      Fail("response body does not match its Content-Length");
  } catch (const UException& e) {
    result = e.m_iCode;
    Q9LOG_CAUGHT(fn, "UHTTP::makeRequest() - EXCEPTION 2");
  } catch (...) {
    result = -1;
    Q9LOG_CAUGHT(fn, "UHTTP::makeRequest() - EXCEPTION 2");
  }
  m_iTransport->Close();
  // Makes room for the closing zero at index total, which doGetRequestWithoutRedirect relies on
  // when it reads the body as a C string.
  if (body.size() <= total) {
    try {
      body.realloc(1);
    } catch (...) {
      return -1;
    }
  }
  body.bytes()[total] = 0;
  return result;
}

// TLS and proxy are on unless a request flag turns them off: flags of 0 give all three layers.
std::uint32_t UQuenmar::ChannelFlagsFor(std::uint32_t requestFlags) {
  std::uint32_t flags = U_ENABLE_SOCKET_CHANNEL;
  if (!(requestFlags & Q9_REQUEST_PLAIN_HTTP)) flags |= U_ENABLE_SSL_CHANNEL;
  if (!(requestFlags & Q9_REQUEST_NO_PROXY)) flags |= U_ENABLE_PROXY_CHANNEL;
  return flags;
}

void UQuenmar::getPathOfUrl(const char* text, CString& left, CString& right) {
  SplitAt(CString(text ? text : ""), left, right, '/');
}

// Leaves the port out when it is the default of the scheme. Port 443 over TLS gives "Host: name",
// while port 443 with the plain HTTP flag gives "Host: name:443".
CString UQuenmar::makeHostHeader(const char* host, std::uint16_t port, std::uint32_t flags) {
  // An IPv6 literal needs its brackets, or its colons would read as the port's.
  CString h = HostAddressWithBrackets(CString(host ? host : ""));
  bool plain = (flags & Q9_REQUEST_PLAIN_HTTP) != 0;
  if ((port == 443 && !plain) || (port == 80 && plain)) return SFormat("Host: %s\r\n", h.GetString());
  return SFormat("Host: %s:%u\r\n", h.GetString(), static_cast<unsigned>(port));
}

// The text is made once under the lock and then reused, cut to 999 characters. It is returned by
// value, so callers hold no reference to the shared string.
CString UQuenmar::getUserAgent() {
  static std::mutex lock;
  static CString agent;
  std::lock_guard<std::mutex> guard(lock);
  if (agent.IsEmpty()) agent = GetUserAgentString().Left(999);
  return agent;
}

CString UQuenmar::makeRequestText(const CString& host, std::uint16_t port, const char* sessionId,
                                  const CString& virtualServer, const CString& path, std::uint32_t flags) {
  // The session id goes straight into the one request buffer: no temporary
  // text holds it, and a buffer outgrown on the way is zero-filled as it goes.
  // The caller wipes the request after sending it.
  // The session cookie travels only over TLS.
  const bool session =
      sessionId && *sessionId && !(flags & Q9_REQUEST_NO_SESSION) && !(flags & Q9_REQUEST_PLAIN_HTTP);
  const CString hostHeader = makeHostHeader(host, port, flags);
  const CString agent = getUserAgent();
  CString request;
  UWipeOnThrow wipeIfUnfinished(request);
  // Sized so that appending does not outgrow the buffer: the fixed pieces below come to 79
  // characters, which the 128 cover.
  request.Preallocate(path.GetLength() + hostHeader.GetLength() + agent.GetLength() + virtualServer.GetLength() +
                      (session ? static_cast<int>(std::strlen(sessionId)) : 0) + 128);
  request += "GET ";
  request += path;
  request += " HTTP/1.0\r\n";
  request += hostHeader;
  // One Cookie line carries either value or both, as in "Cookie: DUROdiredo=abc; VHOST=name"; with
  // neither, the line is left out.
  if (session || !virtualServer.IsEmpty()) {
    request += "Cookie: ";
    if (session) {
      request += "DUROdiredo=";
      request += sessionId;
      if (!virtualServer.IsEmpty()) request += "; ";
    }
    if (!virtualServer.IsEmpty()) {
      request += "VHOST=";
      request += virtualServer;
    }
    request += "\r\n";
  }
  request += "User-Agent: ";
  request += agent;
  request += "\r\nConnection: close\r\n\r\n";
  return request;
}

// Makes a single request and turns the status into a result: 200 returns the body, 302 returns an
// empty string and leaves the target in headers, anything else throws. hostText may carry a
// virtual server after a slash, which goes into the cookie and not into the host name.
CString UQuenmar::doGetRequestWithoutRedirect(const char* hostText, std::uint16_t port, const char* sessionId,
                                              const char* pathText, std::uint32_t flags, UHttpHeaderList& headers,
                                              IUEventHandler* handler) {
  const char* fn = "UQuenmar::doGetRequestWithoutRedirect";
  CString result;
  AutoMemory body(1000);
  CString host, vhost;
  getPathOfUrl(hostText, host, vhost);
  CString path(pathText ? pathText : "");

  UPropertyList props;
  props.setValue("TunnelHost", RemoveBrackets(host));  // the socket layer takes an IPv6 literal bare
  props.setValue("TunnelPort", SFormat("%d", static_cast<int>(port)));
  props.setValue("Location", path);

  CString request = makeRequestText(host, port, sessionId, vhost, path, flags);

  // A caller's handler answers the chain's questions too (the proxy for the gateway).
  UChannelChain chain(handler ? handler : GetProcessEventHandler());
  int code = 0;
  int chainError = 0;
  // The request may hold the session id, so it is wiped on this way out too before the exception
  // goes on.
  try {
    chain.BuildChannels(ChannelFlagsFor(flags), props);
  } catch (...) {
    WipeString(request);
    WipeString(path);
    throw;
  }
  if (handler && chain.top()) chain.top()->setEventHandler(handler);
  bool badFraming = false;
  {
    UHTTP http(chain.top());
    code = http.makeRequest(request, body, headers);
    // Copied out before http goes out of scope at the end of this block.
    badFraming = http.m_bBadFraming;
  }
  chainError = chain.getLastError();
  WipeString(request);
  WipeString(path);
  Q9LOG_DETAILF(fn, "%1, %2, %3", "server returned HTTP code, return code", headers.statusCode, code);

  int status = headers.statusCode;
  // An answer whose framing cannot be trusted is no answer, whatever its status says.
  if (badFraming) Q9_THROW(code, fn, "HTTP request failed", SFormat("%d", code), headers.getStatusLine());
  if (status == 200) {
    // An answer whose body did not arrive as announced is a failure, not a short result.
    if (code != 0) Q9_THROW(code, fn, "HTTP request failed", SFormat("%d", code), headers.getStatusLine());
    // Reads up to the first zero byte, so a body with a zero inside is cut there.
    if (!(flags & Q9_REQUEST_NO_BODY)) result = reinterpret_cast<const char*>(body.bytes());
  } else if (status == 302) {
    // the caller reads "Location"
  } else if (chainError != 0) {
    Q9_THROW(chainError, fn, "Channel error", SFormat("%d", chainError));
  } else if (status != 0) {
    Q9_THROW(status, fn, "wrong response HTTP code", SFormat("%d", status), headers.getStatusLine());
  } else {
    Q9_THROW(code, fn, "HTTP request failed", SFormat("%d", code), "");
  }
  return result;
}

// host, port and scheme are in and out: after redirects they name the server that gave the final
// answer. Without a redirect they stay as passed.
CString UQuenmar::doGetRequest(CString& host, std::uint16_t& port, int& scheme, const char* sessionId,
                               const CString& path, std::uint32_t flags, int redirectsLeft, UHttpHeaderList& headers,
                               IUEventHandler* handler) {
  // A copy is needed because follow() overwrites host, while the origin must stay fixed for the
  // cookie check.
  CString originHost = host;
  return follow(host, port, scheme, sessionId, path, flags, redirectsLeft, headers, handler, originHost, port,
                sessionId);
}

// Calls itself once per redirect. originSession is handed on even when a hop may not use it, so a
// chain that returns to the original host and port gets the session again.
CString UQuenmar::follow(CString& host, std::uint16_t& port, int& scheme, const char* sessionId, const CString& path,
                         std::uint32_t flags, int redirectsLeft, UHttpHeaderList& headers, IUEventHandler* handler,
                         const CString& originHost, std::uint16_t originPort, const char* originSession) {
  // The status and Location read below must come from this hop and not from the one before.
  headers.clear();
  CString body = doGetRequestWithoutRedirect(host, port, sessionId, path, flags, headers, handler);
  if (headers.statusCode != 302) return body;
  if (redirectsLeft > kMaxRedirects) {
    Q9LOG_WARN("UQuenmar::doGetRequest", "Invalid parameter.  Only a maximum of 5 redirection is allowed.");
    redirectsLeft = kMaxRedirects;
  }
  // A start value of 5 permits six requests: the first one and five redirects. A sixth 302 throws.
  if (redirectsLeft < 1)
    Q9_THROW(302, "UQuenmar::getRequest", "Maximum number of redirections reached.", "302", headers.getStatusLine());
  CString location;
  if (!headers.getValue("Location", location))
    Q9_THROW(302, "UQuenmar::getRequest", "Unable to obtain Location header", "302", headers.getStatusLine());
  location.Trim();

  Redirect next = nextRedirect(location, host, port, flags, originHost, originPort);
  Q9LOG_DETAILF("UQuenmar::getRequest", "%1, %2", "following redirection request", LoggableURL(location));
  CString result = follow(next.host, next.port, next.scheme, next.sessionAllowed ? originSession : nullptr, next.path,
                          next.flags, redirectsLeft - 1, headers, handler, originHost, originPort, originSession);
  // Copied after the recursive call, which has by then updated next to the last hop.
  host = next.host;
  port = next.port;
  scheme = next.scheme;
  return result;
}

UQuenmar::Redirect UQuenmar::nextRedirect(const CString& location, const CString& host, std::uint16_t port,
                                          std::uint32_t flags, const CString& originHost, std::uint16_t originPort) {
  Redirect next;
  next.host = host;
  next.flags = flags;
  std::uint32_t newPort = port;
  // "/login" is a path on the same server, "//other:8443/x" names another server. The length test
  // comes first, so a location of one character is not read past its end.
  const bool networkPath = location.GetLength() >= 2 && location[0] == '/' && location[1] == '/';
  const bool samePlace = !location.IsEmpty() && location[0] == '/' && !networkPath;
  // The URL splitter makes every location a request target (escapes kept, no
  // blank, no fragment): a path on the same server is split behind a stand-in
  // server, a network path ("//host:port/path", RFC 3986 4.2) keeps the scheme.
  CString url = location;
  if (samePlace) url = "http://localhost" + location;
  if (networkPath) url = ((flags & Q9_REQUEST_PLAIN_HTTP) ? "http:" : "https:") + location;
  int scheme = 0;
  CString newHost, path;
  bool parsed = false;
  // An exception from the parser is treated like a false return, so both end in the same 302 error
  // below.
  try {
    parsed = ParseURL_WININET(url, scheme, newHost, path, newPort, false);
  } catch (const UException&) {
    parsed = false;
  }
  if (!parsed)
    Q9_THROW(302, "UQuenmar::doGetRequest", "Unable to parse redirect location", "302", LoggableURL(location));
  next.path = path;
  if (samePlace) {
    newPort = port;
  } else {
    next.scheme = scheme;
    next.host = RemoveBrackets(newHost);
    // Moving up to HTTPS clears the plain flag, which makes ChannelFlagsFor add the TLS layer on
    // the next hop. The way down from HTTPS throws.
    if (next.scheme == kSchemeHttps) {
      next.flags &= ~static_cast<std::uint32_t>(Q9_REQUEST_PLAIN_HTTP);
    } else if (next.scheme == kSchemeHttp && !(flags & Q9_REQUEST_PLAIN_HTTP)) {
      Q9_THROW(-1, "UQuenmar::getRequest", "Redirect from HTTPS to HTTP is not allowed", LoggableURL(location));
    }
  }
  next.port = UINT32ToUINT16(newPort);
  // The session cookie is the original gateway's: another host or port never gets it.
  next.sessionAllowed = RemoveBrackets(next.host).CompareNoCase(RemoveBrackets(originHost)) == 0 && next.port == originPort;
  return next;
}

// Sends no session id and no handler, so the process-wide handler answers the chain. The final
// host and port are not reported back, as only local copies change.
CString UQuenmar::getRequest(const char* host, std::uint16_t port, const CString& path, std::uint32_t flags) {
  UHttpHeaderList headers;
  CString h(host ? host : "");
  int scheme = 0;
  return doGetRequest(h, port, scheme, nullptr, path, flags, kMaxRedirects, headers, nullptr);
}

CString UQuenmar::getRequestWithPort(const char* host, std::uint32_t port, const CString& path, std::uint32_t flags) {
  return getRequest(host, UINT32ToUINT16(port), path, flags);
}
