// Inner objects behind HINTERNET values.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "crypt/wincrypt.h"
#include "wininet/wininet.h"

namespace q9inet {

enum class Kind { Session, Connect, Request };

// A modifier of HttpAddRequestHeaders of our own: the headers come with
// HttpSendRequest, where "Name:" with an empty value is a header to send.
constexpr DWORD kAddSentWithRequest = 0x00010000u;

struct Options {
  DWORD connectTimeout = 60000;
  DWORD sendTimeout = 30000;
  DWORD receiveTimeout = 30000;
  DWORD securityFlags = 0;
  DWORD errorMask = 0;
  std::string user, password, proxyUser, proxyPassword;
  // INTERNET_OPTION_CLIENT_CERT_CONTEXT: set (a certificate, or none when
  // clientCert is null) or not set at all.
  bool clientCertSet = false;
  std::shared_ptr<const q9crypt::CERT_CONTEXT> clientCert;
};

struct Handle {
  explicit Handle(Kind k) : kind(k) {}
  virtual ~Handle() = default;
  virtual void OnClose() {}

  const Kind kind;
  std::shared_ptr<Handle> parent;
  std::vector<std::weak_ptr<Handle>> children;  // guarded by the registry lock
  std::atomic<bool> closed{false};
  DWORD_PTR context = 0;
  std::atomic<INTERNET_STATUS_CALLBACK> callback{nullptr};
  std::mutex optMu;  // guards opt
  Options opt;

  Options Opts() {
    std::lock_guard<std::mutex> l(optMu);
    return opt;
  }
  void Notify(DWORD status, const void* info, DWORD len);
};

struct Session : Handle {
  Session() : Handle(Kind::Session) {}
  std::string agent;
  DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG;
  std::string proxy, bypass;
};

struct Connect : Handle {
  Connect() : Handle(Kind::Connect) {}
  std::string host;
  INTERNET_PORT port = 0;
  Session* session() { return static_cast<Session*>(parent.get()); }
};

struct Request : Handle {
  Request() : Handle(Kind::Request) {}
  ~Request() override;
  void OnClose() override;

  Connect* connect() { return static_cast<Connect*>(parent.get()); }

  std::string verb = "GET", object = "/", version, referrer, accept;
  DWORD flags = 0;
  // A header the caller added: name, value, and whether the caller wrote a
  // blank after the colon (the line goes out in the caller's form).
  struct HeaderLine {
    std::string first;
    std::string second;
    bool spaced = true;
  };
  std::vector<HeaderLine> headers;
  Options cur;  // options in force for the transfer under way
  bool ownsParent = false;  // InternetOpenUrl's hidden connection

  // Body written with InternetWriteFile between HttpSendRequestEx and HttpEndRequest.
  bool sendingEx = false;
  std::string body;

  // Transfer state; used only by the thread that calls into the request.
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  std::mutex wakeMu;  // guards multi against a wake-up from a closing thread
  curl_slist* headerList = nullptr;
  bool started = false, headersDone = false, done = false, paused = false;
  CURLcode result = CURLE_OK;
  std::string data;  // received body not yet read
  size_t dataPos = 0;
  std::vector<std::string> respLines;  // status line and header lines of the final answer
  bool inHeaderBlock = false;
  bool redirectToHttp = false;
  bool badFraming = false;  // the answer's lengths conflict
  LONG certError = 0;   // the suite's refusal of the server certificate (CERT_E_*, TRUST_E_*)
  bool clientCertAsked = false;  // the server asked for a certificate while none was set
  // Status reports of the transfer: new connections counted so far, whether
  // the answer's first line was reported, the request bytes reported.
  long connectsSeen = 0;
  bool answerReported = false;
  long requestBytesSeen = 0;
  // The proxy this transfer goes through (its host; empty: none) and the
  // names that bypass it, to name what a new connection resolved.
  std::string statusProxyHost, statusNoProxy;
  // Kept-connection key: a request with INTERNET_FLAG_KEEP_CONNECTION leaves
  // its connection to the next one with the same key (empty: never).
  std::string poolKey;
  // The name a new connection resolved: the proxy's, or the server's.
  std::string ConnectedName();
  std::string tlsHost;  // the host the certificate must name, for the connection being set up
  std::string tlsServer;  // its host and port, which the client certificate presented is remembered for
  std::chrono::steady_clock::time_point lastActivity;
  curl_off_t lastUp = 0, lastDown = 0;
  std::vector<std::string> cookiesBefore;
  std::string errorText;

  bool Send(const void* bodyData, DWORD bodyLen);
  bool Read(void* buf, DWORD want, DWORD* got);
  bool Available(DWORD* n);
  int Status() const;
  void ResetTransfer();

 private:
  bool Pump(bool untilHeaders);
  // A tunnel the proxy refused with 407 becomes the request's answer.
  bool TakeTunnelRefusal();
  // Transfers until body bytes are buffered or the answer is complete.
  bool WaitForData();
  DWORD Fail();
};

// Registry of live handles. Register answers null for a handle whose parent
// has been closed meanwhile.
std::shared_ptr<Handle> Find(HINTERNET h);
HINTERNET Register(std::shared_ptr<Handle> h);
bool CloseTree(HINTERNET h);

// Ends every kept connection (request.cpp).
void DropKeptConnections();
// Forgets the client certificates presented to servers (request.cpp).
void ForgetPresentedClientCertificates();

// Error table (errors.cpp).
DWORD MapCurlError(CURLcode code, LONG certError, bool redirectToHttp);
bool IsCertError(DWORD e);
void SetExtendedErrorText(const std::string& text);

// Process-wide settings (handles.cpp).
struct GlobalProxy {
  bool set = false;
  DWORD accessType = INTERNET_OPEN_TYPE_PRECONFIG;
  std::string proxy, bypass;
};
GlobalProxy GetGlobalProxy();

// Cookie store (cookies.cpp). Lines are in the Netscape cookie-file form.
std::vector<std::string> CookiesLoad();
void CookiesStore(const std::vector<std::string>& before, const std::vector<std::string>& after);
void CookiesEndSession();

// Percent-decoding and URL helpers (crack.cpp).
std::string PercentDecode(const std::string& s);

}  // namespace q9inet
