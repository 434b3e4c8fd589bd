// Gateway GET requests: UQuenmar sends one request over a channel chain of its
// own (socket, then optionally proxy and TLS), adds the gateway's session and
// virtual-server cookies and can follow 302 answers; UHTTP performs the
// exchange over the chain's top channel.
#pragma once

#include <cstdint>

#include "m_object.h"
#include "m_strings.h"
#include "u_channel.h"

class UHttpHeaderList;

// Request flags.
enum QuenmarRequestFlags : std::uint32_t {
  Q9_REQUEST_NO_BODY = 0x1,       // a 200 answer gives an empty text
  Q9_REQUEST_PLAIN_HTTP = 0x2,    // no TLS channel; port 80 is the Host header's default
  Q9_REQUEST_NO_PROXY = 0x4,      // no proxy channel
  Q9_REQUEST_NO_SESSION = 0x8,    // no session cookie
};

class UHTTP : public UObject {
 public:
  explicit UHTTP(IUChannel* transport) : m_iTransport(transport) {}
  ~UHTTP() override { m_iTransport = nullptr; }

  // 0, or the failure's code. The body block receives the body and a zero byte;
  // the list receives the parsed header block.
  int makeRequest(const CString& request, AutoMemory& body, UHttpHeaderList& headers);

  IUChannel* m_iTransport;
  // The answer's body framing was refused (conflicting lengths, an unknown
  // transfer coding, broken chunks): the answer as a whole is not to be used.
  bool m_bBadFraming = false;
};

class UQuenmar {
 public:
  // The channel flags that follow from request flags.
  static std::uint32_t ChannelFlagsFor(std::uint32_t requestFlags);

  // Throws UException for any status but 200 and 302, and when a 200 answer's
  // body does not arrive whole. The host may carry "/" and a virtual-server name.
  static CString doGetRequestWithoutRedirect(const char* host, std::uint16_t port, const char* sessionId,
                                             const char* path, std::uint32_t flags, UHttpHeaderList& headers,
                                             IUEventHandler* handler);
  // Follows 302 answers, at most redirectsLeft of them (at most 5); host, port
  // and scheme are those of the last request on return.
  static CString doGetRequest(CString& host, std::uint16_t& port, int& scheme, const char* sessionId,
                              const CString& path, std::uint32_t flags, int redirectsLeft,
                              UHttpHeaderList& headers, IUEventHandler* handler);
  static CString getRequest(const char* host, std::uint16_t port, const CString& path, std::uint32_t flags);
  // Throws for a port above 65535.
  static CString getRequestWithPort(const char* host, std::uint32_t port, const CString& path, std::uint32_t flags);

  // Splits at the first "/"; both parts trimmed.
  static void getPathOfUrl(const char* text, CString& left, CString& right);
  static CString makeHostHeader(const char* host, std::uint16_t port, std::uint32_t flags);
  // The request text of doGetRequestWithoutRedirect; the session cookie only over TLS.
  static CString makeRequestText(const CString& host, std::uint16_t port, const char* sessionId,
                                 const CString& virtualServer, const CString& path, std::uint32_t flags);
  static CString getUserAgent();

  // Where a 302 with this Location leads from a request to host:port with these
  // flags: the next host (IPv6 literals without brackets), port, path (a request
  // target, as the URL splitter gives it), flags and scheme code (0 for a path
  // on the same server; a network path "//host:port/path" keeps the scheme of
  // the request), and whether the session cookie may go there (only to the
  // original gateway's host and port). Throws the refusals (an unparsable
  // location, HTTPS to HTTP, a port above 65535).
  struct Redirect {
    CString host;
    std::uint16_t port = 0;
    CString path;
    std::uint32_t flags = 0;
    int scheme = 0;
    bool sessionAllowed = false;
  };
  static Redirect nextRedirect(const CString& location, const CString& host, std::uint16_t port, std::uint32_t flags,
                               const CString& originHost, std::uint16_t originPort);

 private:
  // sessionId is what this request sends; originSession the caller's, for the
  // original gateway whenever a redirect leads back to it.
  static CString follow(CString& host, std::uint16_t& port, int& scheme, const char* sessionId,
                        const CString& path, std::uint32_t flags, int redirectsLeft, UHttpHeaderList& headers,
                        IUEventHandler* handler, const CString& originHost, std::uint16_t originPort,
                        const char* originSession);
};
