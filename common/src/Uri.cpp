// URL canonicalisation and splitting, the parsed-URI record, URL escaping.
#include "Uri.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "UIPAddress.h"
#include "m_exception.h"
#include "m_neterrors.h"
#include "m_type_conversion.h"
#include "win/codepage.h"

namespace {

constexpr q9::InternetService kServices[] = {
    {kSchemeHttp, 80, "http"},
    {kSchemeHttps, 443, "https"},
    {kSchemeFtp, 21, "ftp"},
    {kSchemeFile, 0, "file"},
};

// The buffers of the classic interfaces: 2084 wide characters for a URL, 257
// for a host name, 2049 each for the path and the query part.
constexpr int kMaxUrlUnits = 2084;
constexpr std::size_t kMaxHost = 256;
constexpr std::size_t kMaxPath = 2048;
constexpr std::size_t kMaxExtra = 2048;

struct UrlParts {
  bool hasScheme = false;
  bool hasAuthority = false;  // "//" followed the scheme (or a file URL)
  std::string scheme;         // lower case
  std::string userinfo;
  bool hasUserinfo = false;
  std::string hostport;  // lower case; escapes kept
  // The path, the query (with its "?") and the fragment (with its "#") in the
  // form a request target carries them: see TargetForm.
  std::string path;
  std::string query;
  std::string fragment;
  std::string text;  // the whole text when it has no scheme
};

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSpecialScheme(const std::string& s) { return s == "http" || s == "https" || s == "ftp" || s == "file"; }

// Decodes each "%XX" once. keepNul leaves an escaped zero byte as it is, where
// the result must stay a zero-terminated text.
std::string PercentDecode(std::string_view s, bool keepNul) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    int hi, lo;
    if (s[i] == '%' && i + 2 < s.size() && (hi = HexValue(s[i + 1])) >= 0 &&
        (lo = HexValue(s[i + 2])) >= 0) {
      char c = static_cast<char>(hi * 16 + lo);
      if (c == 0 && keepNul) {
        out.append(s.substr(i, 3));
      } else {
        out.push_back(c);
      }
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Characters that may not stand raw in a request target (RFC 9112, 3.2), or
// that servers and proxies read differently.
bool NeedsEscape(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '^' || c == '`' || c == '{' ||
         c == '|' || c == '}';
}

void AppendEscape(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// The form a path, query or fragment keeps (RFC 3986, 6.2.2): escapes of
// unreserved characters decoded, every other escape kept with upper-case hex
// digits, so "%2F", "%3F", "%26", "%2B" and "%3D" keep their meaning; raw
// characters a request target may not hold, and a "%" that starts no escape,
// percent-encoded. Applying it again changes nothing.
std::string TargetForm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    int hi, lo;
    if (c == '%' && i + 2 < s.size() && (hi = HexValue(s[i + 1])) >= 0 && (lo = HexValue(s[i + 2])) >= 0) {
      auto decoded = static_cast<unsigned char>(hi * 16 + lo);
      if (IsUnreserved(static_cast<char>(decoded)))
        out.push_back(static_cast<char>(decoded));
      else
        AppendEscape(out, decoded);
      i += 2;
    } else if (c == '%' || NeedsEscape(c)) {
      AppendEscape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void PopSegment(std::string& out) {
  std::size_t slash = out.rfind('/');
  out.erase(slash == std::string::npos ? 0 : slash);
}

// Resolves "." and ".." segments (RFC 3986, 5.2.4).
std::string RemoveDotSegments(std::string_view path) {
  std::string in(path), out;
  auto starts = [&in](const char* p) { return in.compare(0, std::char_traits<char>::length(p), p) == 0; };
  while (!in.empty()) {
    if (starts("../")) {
      in.erase(0, 3);
    } else if (starts("./")) {
      in.erase(0, 2);
    } else if (starts("/./")) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (starts("/../")) {
      in.erase(0, 3);
      PopSegment(out);
    } else if (in == "/..") {
      in = "/";
      PopSegment(out);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      std::size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string::npos) next = in.size();
      out.append(in, 0, next);
      in.erase(0, next);
    }
  }
  return out;
}

// Takes a URL apart without judging its host or port (that is the splitter's part).
UrlParts SplitRaw(std::string_view text) {
  UrlParts p;
  std::size_t i = 0;
  if (!text.empty() && IsAlpha(text[0])) {
    i = 1;
    while (i < text.size() && (IsAlpha(text[i]) || IsDigit(text[i]) || text[i] == '+' || text[i] == '-' ||
                               text[i] == '.'))
      ++i;
  }
  if (i == 0 || i >= text.size() || text[i] != ':') {
    p.text = std::string(text);
    return p;
  }
  p.hasScheme = true;
  for (std::size_t k = 0; k < i; ++k) p.scheme.push_back(Lower(text[k]));
  std::string rest(text.substr(i + 1));
  if (IsSpecialScheme(p.scheme)) {
    std::size_t stop = rest.find_first_of("?#");
    for (std::size_t k = 0; k < rest.size() && k < stop; ++k)
      if (rest[k] == '\\') rest[k] = '/';
  }
  std::size_t pos = 0;
  if (rest.compare(0, 2, "//") == 0) {
    p.hasAuthority = true;
    std::size_t end = rest.find_first_of("/?#", 2);
    if (end == std::string::npos) end = rest.size();
    std::string authority = rest.substr(2, end - 2);
    std::size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      p.hasUserinfo = true;
      p.userinfo = authority.substr(0, at);
      authority.erase(0, at + 1);
    }
    for (char& c : authority) c = Lower(c);
    p.hostport = authority;
    pos = end;
  } else if (p.scheme == "file") {
    p.hasAuthority = true;  // file:/path is file:///path
  }
  std::size_t hash = rest.find('#', pos);
  if (hash == std::string::npos) hash = rest.size();
  std::size_t q = rest.find('?', pos);
  if (q > hash) q = hash;
  p.path = TargetForm(std::string_view(rest).substr(pos, q - pos));
  p.query = TargetForm(std::string_view(rest).substr(q, hash - q));
  p.fragment = TargetForm(std::string_view(rest).substr(hash));
  if (p.hasAuthority) {
    p.path = RemoveDotSegments(p.path);
    if (p.path.empty() || p.path[0] != '/') p.path.insert(0, "/");
  }
  return p;
}

std::string Serialize(const UrlParts& p, bool withUserinfo) {
  if (!p.hasScheme) return p.text;
  std::string s = p.scheme + ":";
  if (p.hasAuthority) {
    s += "//";
    if (withUserinfo && p.hasUserinfo) s += p.userinfo + "@";
    s += p.hostport;
  }
  return s + p.path + p.query + p.fragment;
}

UrlParts CanonicalParts(const CString& url) {
  // The text passes through the wide buffer of the classic interface: its
  // length is bounded there, and invalid bytes come back as U+FFFD.
  std::u16string wide(kMaxUrlUnits, u'\0');
  if (StringToWideChar(url, wide.data(), kMaxUrlUnits) != 0)
    throw UException("CanonicalizeURL() - StringToMultiByte() FAILED");
  std::string text(createString(wide.c_str()).GetString());

  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
  if (b == e)
    throw UException("CanonicalizeURL() - CoInternetParseUrl() FAILED, error=%x", static_cast<unsigned>(E_INVALIDARG));
  return SplitRaw(std::string_view(text).substr(b, e - b));
}

// The last error's text as SGetLastErrorText writes it ("%d (0x%x) " and the
// message), with the messages of the network numbers, on one line.
CString ErrorText(std::uint32_t code) {
  CString text = GetNetworkErrorText(code);
  if (text.Right(2) == CString("\r\n")) text = text.Left(text.GetLength() - 2);
  else text.Empty();  // no message: the numbers alone
  return SFormat("%d (0x%x) ", code, code) + text;
}

bool ParsePort(const std::string& digits, std::uint32_t& port) {
  if (digits.empty()) return false;
  std::uint32_t v = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return false;
  }
  port = v;
  return true;
}

int SchemeCode(const std::string& scheme) {
  for (const auto& s : kServices)
    if (scheme == s.scheme) return s.id;
  return kSchemeUnknown;
}

}  // namespace

CString CanonicalizeURL(const CString& url) { return CString(Serialize(CanonicalParts(url), true)); }

CString DecodeURLPath(const CString& path) {
  return CString(PercentDecode(std::string_view(path.GetString(), static_cast<std::size_t>(path.GetLength())), true));
}

bool ParseURL_WININET(const CString& url, int& scheme, CString& host, CString& path, std::uint32_t& port,
                      bool allowUnknownScheme) {
  UrlParts p = CanonicalParts(url);
  std::uint32_t error = 0;
  std::string hostText;
  int code = SchemeCode(p.scheme);
  std::uint32_t portValue = code == kSchemeUnknown ? 0 : q9::GetInternetServiceById(code).defaultPort;
  if (!p.hasScheme) {
    error = q9neterr::kInternetUnrecognizedScheme;
  } else if (!p.hasAuthority) {
    error = q9neterr::kInternetInvalidUrl;
  } else {
    std::string portText;
    bool hasPort = false;
    if (!p.hostport.empty() && p.hostport[0] == '[') {
      std::size_t close = p.hostport.find(']');
      if (close == std::string::npos) {
        error = q9neterr::kInternetInvalidUrl;
      } else {
        hostText = p.hostport.substr(0, close + 1);
        std::string after = p.hostport.substr(close + 1);
        if (!after.empty() && after[0] != ':') error = q9neterr::kInternetInvalidUrl;
        hasPort = !after.empty();
        if (hasPort) portText = after.substr(1);
      }
    } else {
      std::size_t colon = p.hostport.find(':');
      hostText = p.hostport.substr(0, colon);
      hasPort = colon != std::string::npos;
      if (hasPort) portText = p.hostport.substr(colon + 1);
    }
    if (!error && hasPort && !portText.empty() && !ParsePort(portText, portValue))
      error = q9neterr::kInternetInvalidUrl;
    if (!error && hostText.empty() && code != kSchemeFile) error = q9neterr::kInternetInvalidUrl;
    // A host goes into request and header lines as it stands: no white space or controls.
    for (char c : hostText)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) error = q9neterr::kInternetInvalidUrl;
    if (!error && (hostText.size() > kMaxHost || p.path.size() > kMaxPath ||
                   p.query.size() + p.fragment.size() > kMaxExtra))
      error = q9neterr::kInsufficientBuffer;
  }
  if (error) {
    SetLastError(error);
    Q9LOG_WARNF("ParseURL_WININET", "InternetCrackUrl failed: %1", ErrorText(error));
    return false;
  }
  // Judged on the decoded form: an escaped line break would be one on the server's side.
  if (PercentDecode(p.path + p.query + p.fragment, false).find_first_of(std::string_view("\r\n\0", 3)) !=
      std::string::npos) {
    SetLastError(q9neterr::kInternetInvalidUrl);
    Q9LOG_WARN("ParseURL_WININET", "URL refused: its decoded path or query holds CR, LF or NUL");
    return false;
  }
  if (code == kSchemeUnknown && !allowUnknownScheme) {
    Q9LOG_WARNF("ParseURL_WININET", "%1, %2", "Unregconized Scheme", LoggableURL(CString(Serialize(p, false))));
    return false;
  }
  scheme = code;
  host = CString(hostText);
  path = CString(p.path + p.query);  // the fragment is the client's own: never sent
  port = portValue;
  return true;
}

namespace q9 {

const InternetService& GetInternetServiceById(std::int32_t id) {
  for (const auto& s : kServices)
    if (s.id == id) return s;
  Q9_THROW(-1, "q9::GetInternetServiceById", FormatArgs("Unknown id: '%1'", static_cast<int>(id)).str());
}

Uri::Uri(const CString& host, std::int32_t serviceId, std::uint16_t port, const CString& path)
    : m_iServiceId(0), m_csHost(RemoveBrackets(host)), m_nPort(port) {
  const InternetService& service = GetInternetServiceById(serviceId);
  if (m_nPort == 0) m_nPort = static_cast<std::uint16_t>(service.defaultPort);
  m_iServiceId = service.id;
  m_csPath = path;
}

CString Uri::ToString() const {
  const InternetService& service = GetInternetServiceById(m_iServiceId);
  CString text = CString(service.scheme) + "://" + HostAddressWithBrackets(m_csHost);
  if (m_nPort != 0 && m_nPort != service.defaultPort) text += SFormat(":%u", static_cast<unsigned>(m_nPort));
  return text;
}

Uri CreateUri(const CString& url) {
  int scheme = 0;
  CString host, path;
  std::uint32_t port = 0;
  if (!ParseURL_WININET(url, scheme, host, path, port, true))
    Q9_THROW(-1, "q9::CreateUri", "ParseURL failed", LoggableURL(url));
  return Uri(host, scheme, UINT32ToUINT16(port), TrimLeftChar(path, '/', -1));
}

}  // namespace q9

CComBSTR UrlEscapeToBSTR(const OLECHAR* text) {
  CComBSTR result;
  if (!text) {
    result.Attach(SysAllocStringLen(nullptr, 0));
    if (!result) throw std::bad_alloc();
    return result;
  }
  std::u16string escaped;
  for (const OLECHAR* p = text; *p; ++p) {
    char16_t c = *p;
    if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) {
      escaped.push_back(c);
    } else {
      char hex[8];
      int n = std::snprintf(hex, sizeof(hex), "%%%02x", static_cast<unsigned>(c));
      for (int i = 0; i < n; ++i) escaped.push_back(static_cast<char16_t>(hex[i]));
    }
  }
  if (escaped.empty()) return result;
  return CComBSTR(escaped.data(), static_cast<UINT>(escaped.size()));
}
