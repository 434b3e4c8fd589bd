// URLs: the canonical form, the split into scheme, host, path and port, the
// small parsed-URI record with its table of internet services, and escaping
// of a text for a URL.
#pragma once

#include <cstdint>

#include "com/ccombstr.h"
#include "m_strings.h"

namespace q9 {

struct InternetService {
  std::int32_t id;  // also the scheme code of ParseURL_WININET
  std::uint32_t defaultPort;
  const char* scheme;
};

// The row of the service table with the id; throws UException for an unknown id.
const InternetService& GetInternetServiceById(std::int32_t id);

class Uri {
 public:
  // The host is kept without one pair of brackets; a port of 0 becomes the
  // service's default port. Throws UException for an unknown service id.
  Uri(const CString& host, std::int32_t serviceId, std::uint16_t port, const CString& path);

  // scheme "://" host (bracketed when IPv6) and ":port" unless the port is 0 or
  // the service's default; the path is not part of it.
  CString ToString() const;

  std::int32_t m_iServiceId;
  CString m_csHost;
  CString m_csPath;  // path and query, without leading "/"
  std::uint16_t m_nPort;
};

// Parses a URL into a record; throws UException when the URL cannot be split
// or its scheme is not in the table.
Uri CreateUri(const CString& url);

}  // namespace q9

// Scheme codes of ParseURL_WININET.
constexpr int kSchemeUnknown = -1;
constexpr int kSchemeHttp = 1;
constexpr int kSchemeHttps = 2;
constexpr int kSchemeFtp = 3;
constexpr int kSchemeFile = 4;

// The canonical form of a URL: scheme and host in lower case, "\" read as "/"
// in the path of the web and file schemes, "." and ".." path segments resolved,
// an empty path given as "/". Path, query and fragment keep their meaning:
// escapes of unreserved characters are decoded ("%7E" is "~"), every other
// escape stays, with upper-case hex digits ("%2F", "%26", "%2B", "%20"), and
// characters a request target may not hold raw (blanks, controls, '"', '<',
// '>', '^', '`', '{', '|', '}', bytes above 127, a "%" that starts no escape)
// are percent-encoded. A text without a scheme is returned trimmed. Throws
// UException for a URL longer than 2083 characters or an empty one.
CString CanonicalizeURL(const CString& url);

// Canonicalises (its exceptions pass to the caller) and splits a URL. The host
// is limited to 256 characters, the path and the query and fragment to 2048
// each. The path is the request target: the canonical path followed by the
// query, escapes kept as CanonicalizeURL keeps them, ready to be written into a
// request line unchanged; the fragment is split off. A URL whose decoded path,
// query or fragment holds CR, LF or NUL is refused. The port is the one given
// or the scheme's default. Returns false after a warning, with the outputs
// unchanged.
bool ParseURL_WININET(const CString& url, int& scheme, CString& host, CString& path, std::uint32_t& port,
                      bool allowUnknownScheme);

// The decoded form of a path the splitter gives, for comparing and showing
// paths: every escape decoded once (an escaped zero byte stays escaped). Never
// for a request line: "%2F" and "/" differ there.
CString DecodeURLPath(const CString& path);

// A new COM string with every character other than an ASCII letter or digit
// escaped as "%" and its lower-case hexadecimal code (at least two digits). A
// null text gives an empty string, an empty text a null one.
CComBSTR UrlEscapeToBSTR(const OLECHAR* text);

// The form of a URL that log lines and exception texts carry: without user
// name and password, and with the value of every query or fragment parameter
// whose name (in any case) holds "token", "code", "state", "sess", "sid",
// "pass", "pwd", "secret", "key", "sig", "auth", "ticket", "saml" or
// "assertion" replaced by "***"; host, port, path and other values are kept.
// A reference without scheme is treated the same way. A text that does not
// parse as a URL loses everything between "//" (else its start) and its last
// "@", and its query and fragment. A null text gives an empty one.
CString LoggableURL(const char* url);
