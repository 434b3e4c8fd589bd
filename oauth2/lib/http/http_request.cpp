/*
 * Sends one GET or POST through WinINet and gathers the whole answer in memory. A request first
 * has its URL checked and split, then opens a session, a connection and a request handle in that
 * order, sends, and reads the body to its end. The handles are shared with abort, which another
 * thread may call, so they are stored and closed under a lock, and an atomic flag tells the
 * request to give up. A holder in front admits one request at a time and turns a second one away.
 */
#include "http/http_request.h"

#include <cstdlib>
#include <cstring>

#include "Uri.h"
#include "m_exception.h"
#include "oauth2/logger.h"
#include "urlparser/url.h"

namespace oauth2 {

namespace {
constexpr DWORD kIoPending = 997;
}

bool SetInternetSecurityFlags(HINTERNET handle, DWORD flags) {
  DWORD current = 0, len = sizeof current;
  if (!InternetQueryOptionA(handle, INTERNET_OPTION_SECURITY_FLAGS, &current, &len)) {
    OAUTH2_LOG(logger::ERROR, "SetInternetSecurityFlags") << "Error: " << GetLastError();
    return false;
  }
  // The new flags join those already set: a handle with 0x100 that is given 0x200 ends with 0x300.
  current |= flags;
  return InternetSetOptionA(handle, INTERNET_OPTION_SECURITY_FLAGS, &current, sizeof current) != FALSE;
}

CHttpRequestWinImpl::~CHttpRequestWinImpl() { closeHandles(); }

void CHttpRequestWinImpl::abort() {
  // The flag goes up before the handles are closed. A handle stored earlier is closed here; one
  // stored later is caught by the m_aborted test that follows its storing.
  m_aborted = true;
  closeHandles();
}

void CHttpRequestWinImpl::closeHandles() {
  std::lock_guard<std::mutex> l(m_lock);
  // Request, connection, session: a child is closed before its parent. Nulling each handle lets
  // abort, the end of a request and the destructor call this in turn without closing one twice.
  for (HINTERNET* h : {&m_hRequest, &m_hConnect, &m_hSession}) {
    if (*h) InternetCloseHandle(*h);
    *h = nullptr;
  }
}

bool CHttpRequestWinImpl::MakeHttpRequest(const std::string& url, const std::string& body, const HttpHeaders& headers,
                                          HttpResponse& response) {
  m_aborted = false;
  bool result = false;
  URL parsed;
  // Scheme, host and port are taken from this parse; the splitter below supplies the request
  // target.
  parsed.parse(url);
  // Tokens and codes travel only over TLS, or to this machine.
  if (!isSecureOrLoopback(url)) {
    OAUTH2_LOG(logger::ERROR, "CHttpRequestWinImpl::MakeHttpRequest")
        << "Refusing request to a URL that is neither https nor loopback: \"" << LoggableURL(url.c_str()).GetString()
        << "\"";
    return false;
  }
  // The request target is the suite's URL splitter's: escapes stay as the URL
  // has them (a "%26" or "%2B" in a query keeps its meaning), blanks are
  // escaped and the fragment stays behind.
  int scheme = 0;
  CString splitHost, target;
  std::uint32_t splitPort = 0;
  bool split = false;
  try {
    split = ParseURL_WININET(CString(url.c_str()), scheme, splitHost, target, splitPort, false);
  } catch (const UException&) {
    split = false;
  }
  if (!split) {
    OAUTH2_LOG(logger::ERROR, "CHttpRequestWinImpl::MakeHttpRequest") << "Refusing request to a URL that cannot be split";
    return false;
  }
  do {
    HINTERNET s = InternetOpenA(kUserAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    {
      std::lock_guard<std::mutex> l(m_lock);
      m_hSession = s;
    }
    if (!s || m_aborted) break;
    SetInternetSecurityFlags(s, m_dwSecurityFlags);
    char* end = nullptr;
    long port = std::strtol(parsed.port.c_str(), &end, 10);
    // Text without leading digits, zero, a negative number and anything above 65535 give 443:
    // "8080" stays 8080, "70000" becomes 443.
    if (end == parsed.port.c_str() || port <= 0 || port > 65535) port = 443;
    std::string host = parsed.host;
    // Takes the brackets off an IPv6 literal: "[::1]" has 5 characters, so 3 are kept from
    // position 1, giving "::1".
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    HINTERNET c = InternetConnectA(s, host.c_str(), static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                   INTERNET_SERVICE_HTTP, 0, 0);
    {
      std::lock_guard<std::mutex> l(m_lock);
      m_hConnect = c;
    }
    if (!c || m_aborted) break;
    // The flags are a member and outlive the request, so the secure bit has to be cleared as well
    // as set; otherwise a plain loopback request after an https one would still ask for TLS.
    if (parsed.scheme.empty() || parsed.scheme == "https")
      m_dwRequestFlags |= INTERNET_FLAG_SECURE;
    else
      m_dwRequestFlags &= ~INTERNET_FLAG_SECURE;
    HINTERNET r = HttpOpenRequestA(c, body.empty() ? "GET" : "POST", target.GetString(), nullptr, nullptr,
                                   nullptr, m_dwRequestFlags, 0);
    {
      std::lock_guard<std::mutex> l(m_lock);
      m_hRequest = r;
    }
    if (!r || m_aborted) break;
    std::string text;
    for (auto& [name, value] : headers) {
      if (!text.empty()) text += "\r\n";
      text += name + ": " + value;
    }
    if (!text.empty())
      HttpAddRequestHeadersA(r, text.c_str(), static_cast<DWORD>(text.size()),
                             HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE);
    BOOL sent = HttpSendRequestW(r, nullptr, 0, body.empty() ? nullptr : const_cast<char*>(body.data()),
                                 static_cast<DWORD>(body.size()));
    if (sent || GetLastError() == kIoPending) {
      if (ReadResponse()) {
        response = m_response;
        result = true;
      }
    } else {
      OAUTH2_LOG(logger::ERROR, "CHttpRequestWinImpl::MakeHttpRequest") << "Error: " << GetLastError();
    }
  } while (false);
  // Each break above lands here, so a handle opened before a failure or an abort is still closed.
  closeHandles();
  return result;
}

bool CHttpRequestWinImpl::ReadResponse() {
  DWORD status = 0, len = sizeof status;
  // A status that cannot be read becomes 0 and does not fail the request; the body is still
  // fetched.
  if (!HttpQueryInfoA(m_hRequest, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &len, nullptr)) status = 0;
  m_response.status = static_cast<std::int32_t>(status);
  std::string body;
  char buf[512];
  while (true) {
    std::memset(buf, 0, sizeof buf);
    DWORD n = 0;
    if (!InternetReadFile(m_hRequest, buf, sizeof buf, &n)) {
      OAUTH2_LOG(logger::ERROR, "CHttpRequestWinImpl::ReadResponse") << "Error:  " << GetLastError();
      return false;
    }
    // A successful read of zero bytes marks the end. With full reads, 1200 bytes arrive as 512,
    // 512 and 176, and the fourth read ends the loop.
    if (n == 0) break;
    body.append(buf, n);
  }
  m_response.body = body;
  return true;
}

HttpRequestHolder::HttpRequestHolder() : m_request(std::make_unique<CHttpRequestWinImpl>()) {}

HttpRequestHolder::HttpRequestHolder(std::unique_ptr<IHttpRequest> request) : m_request(std::move(request)) {}

bool HttpRequestHolder::MakeHttpRequest(const std::string& url, const std::string& body, const HttpHeaders& headers,
                                        HttpResponse& response) {
  if (!m_request) return false;
  {
    std::lock_guard<std::mutex> l(m_mutex);
    if (m_busy) return false;
    m_busy = true;
  }
  // Runs without m_mutex held, so that abort can take the lock while the request is blocked.
  bool result = m_request->MakeHttpRequest(url, body, headers, response);
  {
    std::lock_guard<std::mutex> l(m_mutex);
    m_busy = false;
  }
  return result;
}

bool HttpRequestHolder::MakeHttpRequest(const std::string& url, const std::string& body, HttpResponse& response) {
  return MakeHttpRequest(url, body, {}, response);
}

void HttpRequestHolder::abort() {
  if (!m_request) return;
  std::lock_guard<std::mutex> l(m_mutex);
  if (m_busy) {
    m_request->abort();
    m_busy = false;
  }
}

}  // namespace oauth2

