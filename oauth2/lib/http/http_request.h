// The OAuth client's HTTP request over the WinINet layer: one request at a
// time per holder, abortable from another thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "wininet/wininet.h"

namespace oauth2 {

// After a false result from CHttpRequestWinImpl this still holds what the caller put in, since it
// is written only once the body has been read to its end.
struct HttpResponse {
  std::int32_t status = 0;
  std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class IHttpRequest {
 public:
  virtual ~IHttpRequest() = default;
  // An empty body makes CHttpRequestWinImpl send a GET, any other a POST. True means that an
  // answer was read, not that the server agreed: a 404 with a readable body is also true.
  virtual bool MakeHttpRequest(const std::string& url, const std::string& body, const HttpHeaders& headers,
                               HttpResponse& response) = 0;
  virtual void abort() = 0;
};

bool SetInternetSecurityFlags(HINTERNET handle, DWORD flags);

class CHttpRequestWinImpl : public IHttpRequest {
 public:
  CHttpRequestWinImpl() = default;
  ~CHttpRequestWinImpl() override;
  bool MakeHttpRequest(const std::string& url, const std::string& body, const HttpHeaders& headers,
                       HttpResponse& response) override;
  void abort() override;

  static constexpr const char* kUserAgent =
      "Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0; Halbrook Client)";

 private:
  void closeHandles();
  bool ReadResponse();

  HINTERNET m_hSession = nullptr;
  HINTERNET m_hConnect = nullptr;
  HINTERNET m_hRequest = nullptr;
  DWORD m_dwRequestFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_CACHE_IF_NET_FAIL |
                           INTERNET_FLAG_PRAGMA_NOCACHE;
  // Added to the session's existing security flags; zero leaves them as they are.
  DWORD m_dwSecurityFlags = 0;
  HttpResponse m_response;
  std::mutex m_lock;  // guards the three handles
  // Atomic because abort sets it from another thread while MakeHttpRequest tests it outside
  // m_lock.
  std::atomic<bool> m_aborted{false};
};

class HttpRequestHolder {
 public:
  HttpRequestHolder();
  // Takes ownership. With a null request MakeHttpRequest returns false and abort does nothing.
  explicit HttpRequestHolder(std::unique_ptr<IHttpRequest> request);
  bool MakeHttpRequest(const std::string& url, const std::string& body, const HttpHeaders& headers,
                       HttpResponse& response);
  bool MakeHttpRequest(const std::string& url, const std::string& body, HttpResponse& response);
  void abort();

 private:
  std::unique_ptr<IHttpRequest> m_request;
  std::mutex m_mutex;
  // Guarded by m_mutex; true from admission of a request until it returns or is aborted.
  bool m_busy = false;
};

}  // namespace oauth2
