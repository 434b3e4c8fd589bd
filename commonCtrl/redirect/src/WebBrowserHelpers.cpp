#include "WebBrowserHelpers.h"

#include <cstring>
#include <strings.h>

#include "Uri.h"
#include "m_log.h"
#include "win/codepage.h"
#include "wininet/wininet.h"

namespace q9 {
namespace WebBrowserHelpers {

namespace {

// The path begins with 'prefix': the first hit of a search from the path's
// start to the end of the URL lies at the path's start.
bool PathBeginsWith(const char* path, const char* prefix) { return std::strstr(path, prefix) == path; }

}  // namespace

LONG CheckURL(const VARIANT* url) {
  const char* kWhere = "q9::WebBrowserHelpers::CheckURL";
  if (!url || url->vt != VT_BSTR || !url->bstrVal || SysStringLen(url->bstrVal) > 10240) {
    Q9LOG_WARN(kWhere, "Invalid arguments");
    return URL_INVALID_ARGUMENT;
  }
  const std::string text = WideToUtf8(url->bstrVal);
  if (!text.empty() && ::strcasecmp(text.c_str(), "about:blank") == 0) return URL_BLANK;

  URL_COMPONENTSA parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwUrlPathLength = 1;  // the path as a pointer into the text
  if (!InternetCrackUrlA(text.c_str(), 0, 0, &parts)) {
    const long error = static_cast<long>(GetLastError());
    Q9LOG_WARNF(kWhere, "Invalid URL %1 (error: %2)", LoggableURL(text.c_str()), error);
    return URL_ORDINARY;
  }
  if (parts.nScheme == INTERNET_SCHEME_JAVASCRIPT || !parts.lpszUrlPath || parts.dwUrlPathLength < 2)
    return URL_ORDINARY;
  if (PathBeginsWith(parts.lpszUrlPath, "/vdesk/hangup.php3") || PathBeginsWith(parts.lpszUrlPath, "/my.logout.php3"))
    return URL_LOGOUT;
  if (PathBeginsWith(parts.lpszUrlPath, "/vdesk/")) return URL_DESKTOP;
  return URL_ORDINARY;
}

}  // namespace WebBrowserHelpers
}  // namespace q9
