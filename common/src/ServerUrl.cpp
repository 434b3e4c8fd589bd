/*
 * Splits a server address into host, port, scheme and path, and joins such parts into a URL again.
 * Splitting assumes https when no scheme is given and reports failure by its result, not by an
 * exception. Joining leaves out port 443.
 */
#include "ServerUrl.h"

#include "Uri.h"
#include "m_exception.h"

bool SplitURL(const CString& server, CString& host, std::uint32_t& port, CString& scheme, CString& path) {
  CString url = server.Find("://") < 0 ? CString("https://") + server : server;
  int code = kSchemeUnknown;
  CString h, p;
  std::uint32_t n = 0;
  try {
    if (!ParseURL_WININET(url, code, h, p, n, false)) return false;
  } catch (const UException&) {
    return false;  // too long or empty: logged where it was thrown
  }
  const char* name = code == kSchemeHttp    ? "http"
                     : code == kSchemeHttps ? "https"
                     : code == kSchemeFtp   ? "ftp"
                     : code == kSchemeFile  ? "file"
                                            : nullptr;
  if (!name) return false;
  // The caller's variables are assigned only after every check has passed, so a false result
  // leaves them unchanged.
  host = h;
  port = n;
  scheme = name;
  path = p;
  return true;
}

CString ComposeURL(const CString& host, std::uint32_t port, const char* scheme, const char* path) {
  CString url;
  if (scheme && *scheme) {
    url += scheme;
    url += "://";
  }
  url += host;
  if (port != 443) url += SFormat(":%u", port);
  if (path) url += path;
  return url;
}
