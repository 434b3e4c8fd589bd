// URL splitting in the manner of InternetCrackUrl.
#include <cctype>
#include <cstring>
#include <strings.h>

#include "internal.h"

namespace q9inet {

// Decodes in one pass and does not look at its own output again: "%2541" becomes "%41". A '%'
// without two hex digits after it is copied as it is, so "a%20b%zz" becomes "a b%zz".
std::string PercentDecode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace q9inet

namespace {

// An offset and length in the local copy of the URL. The copy begins at the same character as the
// caller's text, so the offsets hold there too.
struct Part {
  size_t pos = 0, len = 0;
};

BOOL Fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

// Hands one part to the caller: a copy into its buffer, or a pointer into the URL.
bool Put(const char* url, Part p, bool decode, LPSTR& buf, DWORD& len) {
  // A null buffer with length 0 means that the part is not wanted; a null buffer with any other
  // length asks for a pointer into the URL. Such a pointer is neither decoded nor terminated, and
  // is valid only as long as the caller's URL.
  if (!buf && len == 0) return true;
  if (!buf) {
    buf = const_cast<LPSTR>(url + p.pos);
    len = static_cast<DWORD>(p.len);
    return true;
  }
  std::string v(url + p.pos, p.len);
  if (decode) v = q9inet::PercentDecode(v);
  // The size is checked after decoding, which can shorten the text. On failure len includes the
  // terminator, on success it does not.
  if (len < v.size() + 1) {
    len = static_cast<DWORD>(v.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  std::memcpy(buf, v.c_str(), v.size() + 1);
  len = static_cast<DWORD>(v.size());
  return true;
}

}  // namespace

// Pointers and lengths in uc are input as well as output: they choose how Put delivers each part,
// so the caller sets them before every call.
BOOL InternetCrackUrlA(LPCSTR lpszUrl, DWORD dwUrlLength, DWORD dwFlags, URL_COMPONENTSA* uc) {
  if (!lpszUrl || !uc || uc->dwStructSize < sizeof(URL_COMPONENTSA)) return Fail(ERROR_INVALID_PARAMETER);
  // A nonzero length is an upper limit; the text also ends at an earlier terminator.
  const std::string url = dwUrlLength ? std::string(lpszUrl, strnlen(lpszUrl, dwUrlLength)) : std::string(lpszUrl);
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0])))
    return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  for (size_t i = 0; i < colon; ++i) {
    unsigned char ch = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return Fail(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  }
  std::string scheme = url.substr(0, colon);
  // Other well-formed schemes are accepted too, as unknown and with default port 0.
  INTERNET_SCHEME ns = INTERNET_SCHEME_UNKNOWN;
  INTERNET_PORT defPort = 0;
  if (strcasecmp(scheme.c_str(), "http") == 0) ns = INTERNET_SCHEME_HTTP, defPort = 80;
  else if (strcasecmp(scheme.c_str(), "https") == 0) ns = INTERNET_SCHEME_HTTPS, defPort = 443;
  else if (strcasecmp(scheme.c_str(), "ftp") == 0) ns = INTERNET_SCHEME_FTP, defPort = 21;
  else if (strcasecmp(scheme.c_str(), "file") == 0) ns = INTERNET_SCHEME_FILE;
  else if (strcasecmp(scheme.c_str(), "javascript") == 0) ns = INTERNET_SCHEME_JAVASCRIPT;

  Part sch{0, colon}, user, pass, host, path, extra;
  INTERNET_PORT port = defPort;
  size_t pos = colon + 1;
  // Without "//" there is no host, and everything after the colon up to '?' or '#' is the path.
  if (url.compare(pos, 2, "//") == 0) {
    pos += 2;
    // The authority ends here, so that an '@' or ':' further on in the path or query is not taken
    // for a login or port.
    size_t end = url.find_first_of("/?#", pos);
    if (end == std::string::npos) end = url.size();
    // The last '@' ends the login, and the first ':' splits it: "u:p@w@host" gives user "u",
    // password "p@w" and host "host".
    size_t at = url.rfind('@', end - 1);
    size_t hostStart = pos;
    if (at != std::string::npos && at >= pos && at < end) {
      size_t c = url.find(':', pos);
      if (c != std::string::npos && c < at) {
        user = {pos, c - pos};
        pass = {c + 1, at - c - 1};
      } else {
        user = {pos, at - pos};
      }
      hostStart = at + 1;
    }
    size_t portColon = std::string::npos;
    // An IPv6 address contains colons itself, so the port is looked for only after the closing
    // bracket. The brackets stay part of the host.
    if (hostStart < end && url[hostStart] == '[') {
      size_t rb = url.find(']', hostStart);
      if (rb == std::string::npos || rb >= end) return Fail(ERROR_INTERNET_INVALID_URL);
      host = {hostStart, rb + 1 - hostStart};
      if (rb + 1 < end) {
        if (url[rb + 1] != ':') return Fail(ERROR_INTERNET_INVALID_URL);
        portColon = rb + 1;
      }
    } else {
      size_t c = url.find(':', hostStart);
      if (c != std::string::npos && c < end) portColon = c;
      host = {hostStart, (portColon == std::string::npos ? end : portColon) - hostStart};
    }
    if (portColon != std::string::npos && portColon + 1 < end) {
      std::string digits = url.substr(portColon + 1, end - portColon - 1);
      // At most five digits reach stoul, so it cannot overflow or throw; the range is checked
      // next.
      if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return Fail(ERROR_INTERNET_INVALID_URL);
      unsigned long v = std::stoul(digits);
      if (v == 0 || v > 65535) return Fail(ERROR_INTERNET_INVALID_URL);
      port = static_cast<INTERNET_PORT>(v);
    }
    pos = end;
  }
  if (host.len == 0 && (ns == INTERNET_SCHEME_HTTP || ns == INTERNET_SCHEME_HTTPS || ns == INTERNET_SCHEME_FTP))
    return Fail(ERROR_INTERNET_INVALID_URL);
  size_t q = url.find_first_of("?#", pos);
  if (q == std::string::npos) q = url.size();
  path = {pos, q - pos};
  extra = {q, url.size() - q};

  const bool decode = dwFlags & ICU_DECODE;
  // Stops at the first buffer that is too small, so only that length is updated to the size
  // needed, while earlier parts are already delivered. Scheme type and port are set only when all
  // parts fit.
  if (!Put(lpszUrl, sch, false, uc->lpszScheme, uc->dwSchemeLength) ||
      !Put(lpszUrl, host, false, uc->lpszHostName, uc->dwHostNameLength) ||
      !Put(lpszUrl, user, decode, uc->lpszUserName, uc->dwUserNameLength) ||
      !Put(lpszUrl, pass, decode, uc->lpszPassword, uc->dwPasswordLength) ||
      !Put(lpszUrl, path, decode, uc->lpszUrlPath, uc->dwUrlPathLength) ||
      !Put(lpszUrl, extra, decode, uc->lpszExtraInfo, uc->dwExtraInfoLength))
    return FALSE;
  uc->nScheme = ns;
  uc->nPort = port;
  SetLastError(0);
  return TRUE;
}

BOOL InternetCombineUrlA(LPCSTR lpszBaseUrl, LPCSTR lpszRelativeUrl, LPSTR lpszBuffer, DWORD* lpdwBufferLength,
                         DWORD) {
  if (!lpszBaseUrl || !lpszRelativeUrl || !lpdwBufferLength) return Fail(ERROR_INVALID_PARAMETER);
  CURLU* u = curl_url();
  if (!u) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  char* joined = nullptr;
  // Setting a URL on a handle that already holds one makes libcurl resolve it against the first,
  // so the base must be set before the relative URL.
  bool ok = curl_url_set(u, CURLUPART_URL, lpszBaseUrl, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, lpszRelativeUrl, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_URL, &joined, 0) == CURLUE_OK && joined;
  // Copied before curl_free releases the joined text; curl_free accepts null, so the failure path
  // needs no check.
  std::string text = ok ? joined : "";
  curl_free(joined);
  curl_url_cleanup(u);
  if (!ok) return Fail(ERROR_INTERNET_INVALID_URL);
  // A null buffer is a size query, but unlike in GetCookie it returns FALSE with
  // ERROR_INSUFFICIENT_BUFFER.
  if (!lpszBuffer || *lpdwBufferLength < text.size() + 1) {
    *lpdwBufferLength = static_cast<DWORD>(text.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(lpszBuffer, text.c_str(), text.size() + 1);
  *lpdwBufferLength = static_cast<DWORD>(text.size());
  SetLastError(0);
  return TRUE;
}
