// Requests: one libcurl easy handle driven by its own multi handle, so that a
// call blocked on the network can be woken and ended from another thread.
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <thread>

#include "internal.h"
#include "tls/chain.h"
#include "win/codepage.h"

namespace q9inet {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxBuffered = 1 << 20;  // pause the transfer beyond this much unread body

// The host of the connection being set up (a redirect may lead elsewhere),
// as its URL names it: a name, or an address with IPv6 brackets; with
// withPort, followed by ":" and the port.
std::string CurrentHost(CURL* easy, bool withPort = false) {
  char* url = nullptr;
  std::string host;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return host;
  CURLU* u = curl_url();
  char* h = nullptr;
  char* port = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
    host = h;
    if (withPort && curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) host += ":" + std::string(port);
  }
  curl_free(port);
  curl_free(h);
  curl_url_cleanup(u);
  return host;
}

// The client certificate (null: none) this process presented to a server,
// by host and port. A request that sets no certificate of its own presents
// the same to the same server, as every connection of the process does once
// a certificate was chosen for that server: a logon's later requests need
// not ask again.
std::mutex g_presentedMu;
std::map<std::string, std::shared_ptr<const q9crypt::CERT_CONTEXT>>& Presented() {
  static auto* presented = new std::map<std::string, std::shared_ptr<const q9crypt::CERT_CONTEXT>>();
  return *presented;
}

// A Location header as the address it leads to: a relative one is resolved
// against the address of the answer that carries it.
std::string RedirectTarget(CURL* easy, const std::string& location) {
  char* url = nullptr;
  std::string target = location;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) return target;
  CURLU* u = curl_url();
  char* full = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && full)
    target = full;
  curl_free(full);
  curl_url_cleanup(u);
  return target;
}

// The server's certificate is judged by the suite's one decision (the chain to
// the trusted roots and stores, the Disallowed store, the host name and
// purpose), forgiving what the security flags name; a refusal fails the
// handshake and its reason is kept for the error number.
int VerifyServer(X509_STORE_CTX* x, void* arg) {
  auto* r = static_cast<Request*>(arg);
  LONG error = q9tls::ServerCertificateError(X509_STORE_CTX_get0_cert(x), X509_STORE_CTX_get0_untrusted(x),
                                             r->tlsHost.c_str(), r->cur.securityFlags);
  if (error == 0) {
    X509_STORE_CTX_set_error(x, X509_V_OK);
    return 1;
  }
  if (!r->certError) r->certError = error;
  X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// Called only when the server asks for a client certificate. The caller's
// choice is presented and remembered for the server; without one, what was
// presented to the server before; else the handshake ends here, and the
// request fails with ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED so that the
// caller can choose.
int ClientCertRequested(SSL* ssl, void* arg) {
  auto* r = static_cast<Request*>(arg);
  if (r->cur.clientCertSet) {
    std::lock_guard<std::mutex> l(g_presentedMu);
    Presented()[r->tlsServer] = r->cur.clientCert;
    return 1;
  }
  std::shared_ptr<const q9crypt::CERT_CONTEXT> before;
  bool known = false;
  {
    std::lock_guard<std::mutex> l(g_presentedMu);
    auto found = Presented().find(r->tlsServer);
    if (found != Presented().end()) {
      known = true;
      before = found->second;
    }
  }
  if (known && !before) return 1;
  if (known) {
    X509* cert = q9crypt::CertContextX509(before.get());
    EVP_PKEY* key = q9crypt::CertContextPrivateKey(before.get());
    if (cert && key && SSL_use_certificate(ssl, cert) == 1 && SSL_use_PrivateKey(ssl, key) == 1) return 1;
  }
  r->clientCertAsked = true;
  return 0;
}

CURLcode SslCtxCb(CURL* easy, void* sslctx, void* ud) {
  auto* r = static_cast<Request*>(ud);
  r->tlsHost = CurrentHost(easy);
  r->tlsServer = CurrentHost(easy, true);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyServer, r);
  // The callbacks name this request; a kept connection serves later requests,
  // so nothing may call them again after the handshake.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (r->cur.clientCert) {
    X509* cert = q9crypt::CertContextX509(r->cur.clientCert.get());
    EVP_PKEY* key = q9crypt::CertContextPrivateKey(r->cur.clientCert.get());
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
      return CURLE_SSL_CERTPROBLEM;
  }
  SSL_CTX_set_cert_cb(ctx, ClientCertRequested, r);
  return CURLE_OK;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
}

std::string HeaderValue(const std::vector<std::string>& lines, const char* name, size_t skip = 0) {
  size_t n = std::strlen(name);
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.size() > n && l[n] == ':' && strncasecmp(l.c_str(), name, n) == 0) {
      if (skip-- > 0) continue;
      size_t b = l.find_first_not_of(" \t", n + 1);
      return b == std::string::npos ? std::string() : l.substr(b);
    }
  }
  return {};
}

bool HasHeader(const Request& r, const char* name) {
  return std::any_of(r.headers.begin(), r.headers.end(),
                     [&](auto& p) { return strcasecmp(p.first.c_str(), name) == 0; });
}

// Content-Length values (several headers, or a list in one) that name
// different lengths leave the end of the body unknown (RFC 9112, 6.3): such an
// answer is refused. Identical duplicates are one length; a chunked answer
// has no use for them.
bool ConflictingLengths(const std::vector<std::string>& lines) {
  if (!HeaderValue(lines, "Transfer-Encoding").empty()) return false;
  static const std::string kName = "Content-Length:";
  std::string first;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() < kName.size() || strncasecmp(lines[i].c_str(), kName.c_str(), kName.size()) != 0) continue;
    std::string list = lines[i].substr(kName.size());
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t comma = list.find(',', pos);
      std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
      size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
      if (b == std::string::npos) continue;
      item = item.substr(b, e - b + 1);
      item.erase(0, std::min(item.find_first_not_of('0'), item.size() - 1));  // "05" is 5
      if (first.empty()) first = item;
      else if (item != first) return true;
    }
  }
  return false;
}

size_t HeaderCb(char* buf, size_t size, size_t n, void* ud) {
  auto* r = static_cast<Request*>(ud);
  size_t len = size * n;
  r->lastActivity = Clock::now();
  std::string line(buf, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    if (!r->answerReported) {
      // The request went out whole; the answer begins.
      r->answerReported = true;
      long total = 0;
      curl_easy_getinfo(r->easy, CURLINFO_REQUEST_SIZE, &total);
      DWORD sent = static_cast<DWORD>(std::max(0L, total - r->requestBytesSeen));
      r->requestBytesSeen = total;
      r->Notify(INTERNET_STATUS_REQUEST_SENT, &sent, sizeof sent);
      r->Notify(INTERNET_STATUS_RECEIVING_RESPONSE, nullptr, 0);
    }
    r->respLines.assign(1, line);
    r->inHeaderBlock = true;
    return len;
  }
  if (!line.empty()) {
    if (r->inHeaderBlock) r->respLines.push_back(line);
    return len;
  }
  if (!r->inHeaderBlock) return len;
  r->inHeaderBlock = false;
  int code = r->Status();
  if (code >= 100 && code < 200) return len;  // interim answer; the real one follows
  if (ConflictingLengths(r->respLines)) {
    r->badFraming = true;
    return 0;  // ends the transfer
  }
  std::string location = HeaderValue(r->respLines, "Location");
  bool follow = !(r->flags & INTERNET_FLAG_NO_AUTO_REDIRECT);
  if (follow && !location.empty() && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308)) {
    const std::string target = RedirectTarget(r->easy, location);
    if ((r->flags & INTERNET_FLAG_SECURE) && StartsWithNoCase(target, "http:")) r->redirectToHttp = true;
    r->Notify(INTERNET_STATUS_REDIRECT, target.c_str(), static_cast<DWORD>(target.size() + 1));
    return len;
  }
  // With credentials the transport answers a challenge itself; the answer after it counts.
  Options& o = r->cur;
  if ((code == 401 && !o.user.empty() && !(r->flags & INTERNET_FLAG_NO_AUTH)) ||
      (code == 407 && !o.proxyUser.empty()))
    return len;
  r->headersDone = true;
  return len;
}

size_t WriteCb(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<Request*>(ud);
  size_t len = size * n;
  r->lastActivity = Clock::now();
  r->headersDone = true;
  if (r->data.size() - r->dataPos > kMaxBuffered) {
    r->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  r->data.append(p, len);
  return len;
}

int XferCb(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* r = static_cast<Request*>(ud);
  if (r->closed) return 1;
  if (dlnow != r->lastDown || ulnow != r->lastUp) {
    r->lastDown = dlnow;
    r->lastUp = ulnow;
    r->lastActivity = Clock::now();
  }
  return 0;
}

// "http=h:p https=h2:p2" or "h:p": the entry for the scheme, else the plain one.
std::string SelectProxy(const std::string& list, bool https) {
  std::string plain, forScheme;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find_first_of(" ;", pos);
    std::string e = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? list.size() : end + 1;
    if (e.empty()) continue;
    size_t eq = e.find('=');
    if (eq == std::string::npos) {
      if (plain.empty()) plain = e;
    } else if (e.compare(0, eq, https ? "https" : "http") == 0) {
      forScheme = e.substr(eq + 1);
    }
  }
  return forScheme.empty() ? plain : forScheme;
}

std::string BypassList(const std::string& list) {
  std::string out;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find_first_of(" ;,", pos);
    std::string e = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? list.size() : end + 1;
    if (e.empty() || e == "<-loopback>") continue;
    if (e == "<local>") e = "localhost";
    if (e.rfind("*.", 0) == 0) e.erase(0, 1);
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

// The host of a proxy setting ("http://user@host:port/", "host:port",
// "[::1]:port"), without brackets.
std::string ProxyHostOf(std::string p) {
  size_t scheme = p.find("://");
  if (scheme != std::string::npos) p.erase(0, scheme + 3);
  size_t at = p.find('@');
  if (at != std::string::npos) p.erase(0, at + 1);
  if (!p.empty() && p[0] == '[') {
    size_t close = p.find(']');
    return close == std::string::npos ? p.substr(1) : p.substr(1, close - 1);
  }
  return p.substr(0, p.find_first_of(":/"));
}

// Whether the transport's no-proxy list (entries separated by commas) lets
// the host go direct: "*", the name itself, or a domain it ends in.
bool ProxyBypassed(const std::string& host, const std::string& list) {
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    std::string e = list.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? list.size() + 1 : end + 1;
    size_t b = e.find_first_not_of(" \t"), z = e.find_last_not_of(" \t");
    if (b == std::string::npos) continue;
    e = e.substr(b, z - b + 1);
    if (e == "*") return true;
    if (e[0] == '.') e.erase(0, 1);
    if (e.empty() || e.size() > host.size()) continue;
    if (strcasecmp(host.c_str() + host.size() - e.size(), e.c_str()) == 0 &&
        (host.size() == e.size() || host[host.size() - e.size() - 1] == '.'))
      return true;
  }
  return false;
}

// The proxy libcurl takes from the environment when the process sets none.
void EnvironmentProxy(bool https, std::string* proxy, std::string* noProxy) {
  auto env = [](const char* name) -> std::string {
    const char* v = getenv(name);
    return v ? v : "";
  };
  *proxy = https ? env("https_proxy") : env("http_proxy");
  if (proxy->empty() && https) *proxy = env("HTTPS_PROXY");
  if (proxy->empty()) *proxy = env("all_proxy");
  if (proxy->empty()) *proxy = env("ALL_PROXY");
  *noProxy = env("no_proxy");
  if (noProxy->empty()) *noProxy = env("NO_PROXY");
}

// Kept connections: the transfer state of a request whose answer came whole,
// holding the connection libcurl keeps open, waits here for the next request
// with the same key; the newest is taken first, the oldest dropped beyond the
// limit, and none is kept beyond a minute. Each remembers the name it was
// connected by and the address it reached: a name that resolves elsewhere now
// (a gateway that moved) no longer takes the old connection.
struct IdleTransfer {
  std::string key;
  CURLM* multi;
  Clock::time_point since;
  std::string host, address;
};
constexpr size_t kMaxIdle = 16;
constexpr auto kIdleLife = std::chrono::seconds(60);
// How long a request waits for the lookup that tells whether its kept
// connection still goes where the name leads; past it the connection is used.
constexpr auto kMovedCheckWait = std::chrono::seconds(2);
std::mutex g_idleMu;
std::deque<IdleTransfer>& Idle() {
  static auto* idle = new std::deque<IdleTransfer>();  // lives as long as the process
  return *idle;
}

// Whether `host` no longer resolves to `address`. An address literal, an
// unknown address, a failed lookup and one that takes too long say nothing.
bool HostMovedFrom(const std::string& host, const std::string& address) {
  if (host.empty() || address.empty()) return false;
  unsigned char literal[sizeof(in6_addr)];
  if (inet_pton(AF_INET, host.c_str(), literal) == 1 || inet_pton(AF_INET6, host.c_str(), literal) == 1) return false;
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, found = false, answered = false;
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    // A thread of its own, so that a resolver that does not answer holds it
    // and not the request; it ends on its own with the shared record.
    std::thread([lookup, host, address] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      const bool ok = getaddrinfo(host.c_str(), nullptr, &hints, &list) == 0;
      bool found = false;
      for (addrinfo* a = ok ? list : nullptr; a && !found; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && inet_ntop(a->ai_family, raw, text, sizeof text))
          found = address == text;
      }
      if (list) freeaddrinfo(list);
      std::lock_guard<std::mutex> l(lookup->mu);
      lookup->done = true;
      lookup->answered = ok;
      lookup->found = found;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  std::unique_lock<std::mutex> l(lookup->mu);
  if (!lookup->cv.wait_for(l, kMovedCheckWait, [&] { return lookup->done; })) return false;
  return lookup->answered && !lookup->found;
}

CURLM* TakeIdle(const std::string& key) {
  for (;;) {
    std::vector<CURLM*> expired;
    IdleTransfer found{};
    bool any = false;
    {
      std::lock_guard<std::mutex> l(g_idleMu);
      auto& idle = Idle();
      const auto now = Clock::now();
      for (size_t i = idle.size(); i-- > 0;) {
        if (now - idle[i].since > kIdleLife) {
          expired.push_back(idle[i].multi);
          idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (!any && idle[i].key == key) {
          found = idle[i];
          any = true;
          idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
    }
    for (CURLM* m : expired) curl_multi_cleanup(m);
    if (!any) return nullptr;
    if (!HostMovedFrom(found.host, found.address)) return found.multi;
    curl_multi_cleanup(found.multi);  // connected where the name no longer leads
  }
}

void PutIdle(const std::string& key, CURLM* multi, const std::string& host, const std::string& address) {
  CURLM* dropped = nullptr;
  {
    std::lock_guard<std::mutex> l(g_idleMu);
    auto& idle = Idle();
    idle.push_back({key, multi, Clock::now(), host, address});
    if (idle.size() > kMaxIdle) {
      dropped = idle.front().multi;
      idle.pop_front();
    }
  }
  if (dropped) curl_multi_cleanup(dropped);
}

// What a kept connection must agree on with the request that takes it: the
// server, the proxy, and what judged or answered its handshake and its
// authentication (security flags, client certificate, user names).
std::string PoolKey(const std::string& url, const std::string& proxy, const std::string& noProxy, const Options& o,
                    const std::string& version) {
  size_t origin = url.find("://");
  origin = origin == std::string::npos ? std::string::npos : url.find('/', origin + 3);
  std::string key = url.substr(0, origin);
  std::string cert = "unset";
  if (o.clientCertSet) {
    cert = "none";
    if (X509* x = o.clientCert ? q9crypt::CertContextX509(o.clientCert.get()) : nullptr) {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      cert.clear();
      if (X509_digest(x, EVP_sha1(), md, &n) == 1) {
        static const char* kHex = "0123456789ABCDEF";
        for (unsigned int i = 0; i < n; ++i) {
          cert += kHex[md[i] >> 4];
          cert += kHex[md[i] & 15];
        }
      }
    }
  }
  const std::initializer_list<const std::string*> parts = {&proxy, &noProxy, &cert, &o.user, &o.proxyUser, &version};
  for (const std::string* part : parts) {
    key += '\n';
    key += *part;
  }
  key += '\n' + std::to_string(o.securityFlags);
  return key;
}

// A connection is ready for the request (made, or kept from an earlier one).
// A new one is reported as WinINet reports it: the name it resolved, the
// address, connecting and connected; then the request goes out.
int PrereqCb(void* ud, char* primaryIp, char*, int, int) {
  auto* r = static_cast<Request*>(ud);
  long connects = 0;
  curl_easy_getinfo(r->easy, CURLINFO_NUM_CONNECTS, &connects);
  if (connects > r->connectsSeen) {
    r->connectsSeen = connects;
    const std::string name = r->ConnectedName();
    const std::string address = primaryIp ? primaryIp : "";
    r->Notify(INTERNET_STATUS_RESOLVING_NAME, name.c_str(), static_cast<DWORD>(name.size() + 1));
    r->Notify(INTERNET_STATUS_NAME_RESOLVED, address.c_str(), static_cast<DWORD>(address.size() + 1));
    r->Notify(INTERNET_STATUS_CONNECTING_TO_SERVER, address.c_str(), static_cast<DWORD>(address.size() + 1));
    r->Notify(INTERNET_STATUS_CONNECTED_TO_SERVER, address.c_str(), static_cast<DWORD>(address.size() + 1));
  }
  r->answerReported = false;
  r->Notify(INTERNET_STATUS_SENDING_REQUEST, nullptr, 0);
  return CURL_PREREQFUNC_OK;
}

}  // namespace

void ForgetPresentedClientCertificates() {
  std::map<std::string, std::shared_ptr<const q9crypt::CERT_CONTEXT>> all;
  std::lock_guard<std::mutex> l(g_presentedMu);
  all.swap(Presented());
}

void DropKeptConnections() {
  std::deque<IdleTransfer> all;
  {
    std::lock_guard<std::mutex> l(g_idleMu);
    all.swap(Idle());
  }
  for (auto& t : all) curl_multi_cleanup(t.multi);
}

std::string Request::ConnectedName() {
  std::string host = CurrentHost(easy);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (!statusProxyHost.empty() && !ProxyBypassed(host, statusNoProxy)) return statusProxyHost;
  return host;
}

Request::~Request() { ResetTransfer(); }

void Request::OnClose() {
  // Only the wake-up crosses threads; the transfer is torn down by its own thread.
  std::lock_guard<std::mutex> l(wakeMu);
  if (multi) curl_multi_wakeup(multi);
}

void Request::ResetTransfer() {
  std::lock_guard<std::mutex> l(wakeMu);
  // Only an answer that came whole leaves a connection fit for another request.
  // (A request closed after that is done with, not cut off.)
  const bool keep = multi && easy && done && result == CURLE_OK && !poolKey.empty();
  std::string keptHost, keptAddress;
  if (keep) {
    keptHost = ConnectedName();
    char* ip = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) keptAddress = ip;
  }
  if (multi && easy) curl_multi_remove_handle(multi, easy);
  if (easy) curl_easy_cleanup(easy);
  if (keep) PutIdle(poolKey, multi, keptHost, keptAddress);
  else if (multi) curl_multi_cleanup(multi);
  if (headerList) curl_slist_free_all(headerList);
  easy = nullptr;
  multi = nullptr;
  headerList = nullptr;
  started = headersDone = done = paused = inHeaderBlock = redirectToHttp = false;
  result = CURLE_OK;
  data.clear();
  dataPos = 0;
  respLines.clear();
  certError = 0;
  clientCertAsked = false;
  connectsSeen = 0;
  answerReported = false;
  requestBytesSeen = 0;
  badFraming = false;
  lastUp = lastDown = 0;
  cookiesBefore.clear();
}

int Request::Status() const {
  if (respLines.empty()) return 0;
  const std::string& l = respLines[0];
  size_t sp = l.find(' ');
  if (sp == std::string::npos) return 0;
  return std::atoi(l.c_str() + sp + 1);
}

DWORD Request::Fail() {
  DWORD e;
  if (closed)
    e = ERROR_INTERNET_OPERATION_CANCELLED;
  else if (badFraming)
    e = ERROR_HTTP_INVALID_SERVER_RESPONSE;
  else if (clientCertAsked && !certError)
    e = ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED;
  else
    e = MapCurlError(result, certError, redirectToHttp);
  if ((cur.errorMask & INTERNET_ERROR_MASK_COMBINED_SEC_CERT) && IsCertError(e)) e = ERROR_INTERNET_SEC_CERT_ERRORS;
  if (badFraming && !closed) {
    SetExtendedErrorText("conflicting Content-Length values");
  } else if (certError && !closed) {
    char text[64];
    std::snprintf(text, sizeof text, "server certificate refused (0x%08X)", static_cast<unsigned>(certError));
    SetExtendedErrorText(text);
  } else {
    SetExtendedErrorText(errorText);
  }
  SetLastError(e);
  return e;
}

bool Request::Send(const void* bodyData, DWORD bodyLen) {
  if (closed) {
    SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
    return false;
  }
  ResetTransfer();
  if (bodyData && bodyLen) body.assign(static_cast<const char*>(bodyData), bodyLen);
  else if (!sendingEx) body.clear();
  cur = Opts();
  const Options& o = cur;
  Connect* c = connect();
  Session* s = c->session();
  const bool https = flags & INTERNET_FLAG_SECURE;

  easy = curl_easy_init();
  if (!easy) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  std::string url;
  if (object.find("://") != std::string::npos) {
    url = object;
  } else {
    std::string host = c->host;
    if (host.find(':') != std::string::npos && host[0] != '[') host = "[" + host + "]";
    INTERNET_PORT port = c->port ? c->port : (https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
    url = std::string(https ? "https://" : "http://") + host + ":" + std::to_string(port) + object;
  }
  errorText.assign(CURL_ERROR_SIZE, '\0');
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText.data());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, s->agent.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, HeaderCb);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteCb);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, XferCb);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (o.connectTimeout && o.connectTimeout != INFINITE)
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout));
  if (version == "HTTP/1.0") curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
  else curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (!referrer.empty()) curl_easy_setopt(easy, CURLOPT_REFERER, referrer.c_str());

  // TLS: verification on, by the suite's own decision (see VerifyServer), which
  // also judges the host name; forgiven only as the security flags say.
  // SslCtxCb makes it part of the handshake (SSL_VERIFY_PEER with the suite's
  // callback), so libcurl's own peer check is off: it would parse the whole
  // CA bundle for every connection only to leave the decision to the callback.
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, SslCtxCb);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, this);
  curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);

  // Redirects: a secure request is not led to plain HTTP unless allowed.
  const bool follow = !(flags & INTERNET_FLAG_NO_AUTO_REDIRECT);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR,
                   https && !(o.securityFlags & SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTP) ? "https" : "http,https");

  // Proxy: the session's access type; "preconfigured" is the process setting or the environment.
  GlobalProxy g = GetGlobalProxy();
  DWORD access = s->accessType;
  std::string proxy = s->proxy, bypass = s->bypass;
  if (access == INTERNET_OPEN_TYPE_PRECONFIG && g.set) {
    access = g.accessType;
    proxy = g.proxy;
    bypass = g.bypass;
  }
  std::string usedProxy, usedNoProxy;
  if (access == INTERNET_OPEN_TYPE_DIRECT) {
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
  } else if (access == INTERNET_OPEN_TYPE_PROXY) {
    usedProxy = SelectProxy(proxy, https);
    curl_easy_setopt(easy, CURLOPT_PROXY, usedProxy.c_str());
    usedNoProxy = BypassList(bypass);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, usedNoProxy.c_str());
  } else {
    EnvironmentProxy(https, &usedProxy, &usedNoProxy);
  }
  statusProxyHost = usedProxy.empty() ? std::string() : ProxyHostOf(usedProxy);
  statusNoProxy = usedNoProxy;
  poolKey = (flags & INTERNET_FLAG_KEEP_CONNECTION) ? PoolKey(url, usedProxy, usedNoProxy, o, version) : std::string();
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, PrereqCb);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, this);
  if (!o.proxyUser.empty()) {
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, o.proxyUser.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, o.proxyPassword.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
  }
  if (!o.user.empty() && !(flags & INTERNET_FLAG_NO_AUTH)) {
    curl_easy_setopt(easy, CURLOPT_USERNAME, o.user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, o.password.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_ANY);
  }

  // Method and body.
  const bool hasBody = !body.empty() || verb == "POST" || verb == "PUT";
  if (verb == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    if (verb != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
  } else if (verb == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }

  // Headers: only what the caller asked for, not the transport's defaults.
  auto add = [&](const std::string& h) { headerList = curl_slist_append(headerList, h.c_str()); };
  if (!HasHeader(*this, "Accept")) add(accept.empty() ? "Accept:" : "Accept: " + accept);
  add("Expect:");
  if (hasBody && !HasHeader(*this, "Content-Type")) add("Content-Type:");
  if ((flags & INTERNET_FLAG_PRAGMA_NOCACHE) && !HasHeader(*this, "Pragma")) add("Pragma: no-cache");
  // A header with an empty value is sent as it stands, "Name:"; libcurl would
  // drop "Name:" and "Name: " (its way to remove a header), so it gets "Name;".
  for (auto& h : headers) add(h.second.empty() ? h.first + ";" : h.first + (h.spaced ? ": " : ":") + h.second);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);

  if (!(flags & INTERNET_FLAG_NO_COOKIES)) {
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    cookiesBefore = CookiesLoad();
    for (auto& line : cookiesBefore) curl_easy_setopt(easy, CURLOPT_COOKIELIST, line.c_str());
  }

  {
    CURLM* kept = poolKey.empty() ? nullptr : TakeIdle(poolKey);
    std::lock_guard<std::mutex> l(wakeMu);
    multi = kept ? kept : curl_multi_init();
  }
  if (!multi) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  curl_multi_add_handle(multi, easy);
  started = true;
  lastActivity = Clock::now();
  if (!Pump(true)) return false;
  DWORD n = static_cast<DWORD>(data.size());
  Notify(INTERNET_STATUS_RESPONSE_RECEIVED, &n, sizeof(n));
  SetLastError(0);
  return true;
}

bool Request::Pump(bool untilHeaders) {
  while (true) {
    if (closed) {
      Fail();
      return false;
    }
    if (!done) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        SetLastError(ERROR_INTERNET_INTERNAL_ERROR);
        return false;
      }
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      if (done) {
        if (result != CURLE_OK && !TakeTunnelRefusal()) {
          Fail();
          return false;
        }
        headersDone = true;
        if (!(flags & INTERNET_FLAG_NO_COOKIES)) {
          std::vector<std::string> after;
          curl_slist* list = nullptr;
          if (curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &list) == CURLE_OK) {
            for (curl_slist* p = list; p; p = p->next) after.emplace_back(p->data);
            curl_slist_free_all(list);
          }
          CookiesStore(cookiesBefore, after);
        }
      }
    }
    if (done) return true;
    if (untilHeaders ? headersDone : dataPos < data.size()) return true;
    // Time-out: no byte moved for the receive (or, while sending, the send) time-out
    // once connected; connecting has its own limit inside the transport.
    const Options& o = cur;
    curl_off_t connected = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
    auto now = Clock::now();
    if (!connected) lastActivity = now;
    DWORD limit = headersDone || body.empty() ? o.receiveTimeout : std::max(o.sendTimeout, o.receiveTimeout);
    int waitMs = 1000;
    if (limit && limit != INFINITE) {
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastActivity).count();
      if (idle >= static_cast<long long>(limit)) {
        result = CURLE_OPERATION_TIMEDOUT;
        std::snprintf(errorText.data(), errorText.size(), "no data for %u ms", static_cast<unsigned>(limit));
        Fail();
        return false;
      }
      waitMs = static_cast<int>(std::min<long long>(waitMs, limit - idle));
    }
    curl_multi_poll(multi, nullptr, 0, std::max(waitMs, 1), nullptr);
  }
}

bool Request::TakeTunnelRefusal() {
  // A proxy that refuses a tunnel for want of (right) credentials has
  // answered the request itself: its 407 is the answer, without a body, so
  // that the caller can give credentials and send the request again.
  long code = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &code) != CURLE_OK || code != 407) return false;
  respLines.assign(1, "HTTP/1.1 407 Proxy Authentication Required");
  data.clear();
  dataPos = 0;
  result = CURLE_OK;
  poolKey.clear();  // a refused tunnel is no connection to keep
  return true;
}

bool Request::WaitForData() {
  if (!started) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
    return false;
  }
  while (dataPos == data.size() && !done) {
    if (paused) {
      paused = false;
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
    if (!Pump(false)) return false;
  }
  return true;
}

bool Request::Read(void* buf, DWORD want, DWORD* got) {
  *got = 0;
  if (!WaitForData()) return false;
  if (closed) {
    SetLastError(ERROR_INTERNET_OPERATION_CANCELLED);
    return false;
  }
  size_t n = std::min<size_t>(want, data.size() - dataPos);
  if (n) std::memcpy(buf, data.data() + dataPos, n);
  dataPos += n;
  if (dataPos == data.size()) {
    data.clear();
    dataPos = 0;
  } else if (dataPos > kMaxBuffered) {
    data.erase(0, dataPos);
    dataPos = 0;
  }
  *got = static_cast<DWORD>(n);
  SetLastError(0);
  return true;
}

bool Request::Available(DWORD* n) {
  *n = 0;
  if (!WaitForData()) return false;
  *n = static_cast<DWORD>(std::min<size_t>(data.size() - dataPos, 0xFFFFFFFFu));
  SetLastError(0);
  return true;
}

}  // namespace q9inet

using namespace q9inet;

namespace {

std::shared_ptr<Request> FindRequest(HINTERNET h) {
  auto p = Find(h);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (p->kind != Kind::Request) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  return std::static_pointer_cast<Request>(p);
}

BOOL Fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

// Puts a text answer of HttpQueryInfo into the caller's buffer.
BOOL PutText(const std::string& s, LPVOID buf, DWORD* len) {
  if (!buf || *len < s.size() + 1) {
    *len = static_cast<DWORD>(s.size() + 1);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(buf, s.data(), s.size());
  static_cast<char*>(buf)[s.size()] = '\0';
  *len = static_cast<DWORD>(s.size());
  SetLastError(0);
  return TRUE;
}

}  // namespace

BOOL HttpSendRequestA(HINTERNET hRequest, LPCSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                      DWORD dwOptionalLength) {
  auto r = FindRequest(hRequest);
  if (!r) return FALSE;
  if (lpszHeaders && (dwHeadersLength == static_cast<DWORD>(-1) ? *lpszHeaders : dwHeadersLength > 0)) {
    if (!HttpAddRequestHeadersA(hRequest, lpszHeaders, dwHeadersLength,
                                HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE | kAddSentWithRequest))
      return FALSE;
  }
  r->sendingEx = false;
  return r->Send(lpOptional, dwOptionalLength) ? TRUE : FALSE;
}

BOOL HttpSendRequestW(HINTERNET hRequest, LPCWSTR lpszHeaders, DWORD dwHeadersLength, LPVOID lpOptional,
                      DWORD dwOptionalLength) {
  std::string headers;
  if (lpszHeaders) {
    int n = dwHeadersLength == static_cast<DWORD>(-1) ? static_cast<int>(WideLength(lpszHeaders))
                                                     : static_cast<int>(dwHeadersLength);
    if (n > 0) {
      int need = WideCharToMultiByte(65001, 0, lpszHeaders, n, nullptr, 0, nullptr, nullptr);
      headers.resize(need > 0 ? need : 0);
      if (need > 0) WideCharToMultiByte(65001, 0, lpszHeaders, n, headers.data(), need, nullptr, nullptr);
    }
  }
  return HttpSendRequestA(hRequest, headers.empty() ? nullptr : headers.c_str(), static_cast<DWORD>(headers.size()),
                          lpOptional, dwOptionalLength);
}

BOOL HttpSendRequestExA(HINTERNET hRequest, INTERNET_BUFFERSA* in, INTERNET_BUFFERSA*, DWORD, DWORD_PTR) {
  auto r = FindRequest(hRequest);
  if (!r) return FALSE;
  r->ResetTransfer();
  r->body.clear();
  r->sendingEx = true;
  if (in) {
    if (in->lpcszHeader && in->dwHeadersLength &&
        !HttpAddRequestHeadersA(hRequest, in->lpcszHeader, in->dwHeadersLength,
                                HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE))
      return FALSE;
    if (in->lpvBuffer && in->dwBufferLength) r->body.append(static_cast<const char*>(in->lpvBuffer), in->dwBufferLength);
  }
  SetLastError(0);
  return TRUE;
}

BOOL InternetWriteFile(HINTERNET hFile, LPCVOID lpBuffer, DWORD n, DWORD* written) {
  auto r = FindRequest(hFile);
  if (!r) return FALSE;
  if (!r->sendingEx || r->started) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  if (!lpBuffer && n) return Fail(ERROR_INVALID_PARAMETER);
  if (n) r->body.append(static_cast<const char*>(lpBuffer), n);
  if (written) *written = n;
  SetLastError(0);
  return TRUE;
}

BOOL HttpEndRequestA(HINTERNET hRequest, INTERNET_BUFFERSA*, DWORD, DWORD_PTR) {
  auto r = FindRequest(hRequest);
  if (!r) return FALSE;
  if (!r->sendingEx || r->started) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  bool ok = r->Send(nullptr, 0);
  r->sendingEx = false;
  return ok ? TRUE : FALSE;
}

BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD n, DWORD* read) {
  if (!read) return Fail(ERROR_INVALID_PARAMETER);
  *read = 0;
  auto r = FindRequest(hFile);
  if (!r) return FALSE;
  if (!lpBuffer && n) return Fail(ERROR_INVALID_PARAMETER);
  return r->Read(lpBuffer, n, read) ? TRUE : FALSE;
}

BOOL InternetQueryDataAvailable(HINTERNET hFile, DWORD* available, DWORD, DWORD_PTR) {
  if (!available) return Fail(ERROR_INVALID_PARAMETER);
  auto r = FindRequest(hFile);
  if (!r) return FALSE;
  return r->Available(available) ? TRUE : FALSE;
}

BOOL HttpQueryInfoA(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer, DWORD* lpdwBufferLength,
                    DWORD* lpdwIndex) {
  if (!lpdwBufferLength) return Fail(ERROR_INVALID_PARAMETER);
  auto r = FindRequest(hRequest);
  if (!r) return FALSE;
  if (!r->headersDone || r->respLines.empty()) return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
  const DWORD level = dwInfoLevel & ~HTTP_QUERY_MODIFIER_FLAGS_MASK;
  const bool number = dwInfoLevel & HTTP_QUERY_FLAG_NUMBER;
  const auto& lines = r->respLines;
  std::string value;
  bool found = true;
  const char* name = nullptr;
  switch (level) {
    case HTTP_QUERY_STATUS_CODE: value = std::to_string(r->Status()); break;
    case HTTP_QUERY_STATUS_TEXT: {
      size_t a = lines[0].find(' ');
      size_t b = a == std::string::npos ? a : lines[0].find(' ', a + 1);
      value = b == std::string::npos ? std::string() : lines[0].substr(b + 1);
      break;
    }
    case HTTP_QUERY_VERSION: value = lines[0].substr(0, lines[0].find(' ')); break;
    case HTTP_QUERY_RAW_HEADERS_CRLF:
      for (auto& l : lines) value += l + "\r\n";
      value += "\r\n";
      break;
    case HTTP_QUERY_RAW_HEADERS: {
      for (auto& l : lines) {
        value += l;
        value.push_back('\0');
      }
      if (!lpBuffer || *lpdwBufferLength < value.size() + 1) {
        *lpdwBufferLength = static_cast<DWORD>(value.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
      }
      std::memcpy(lpBuffer, value.data(), value.size());
      static_cast<char*>(lpBuffer)[value.size()] = '\0';
      *lpdwBufferLength = static_cast<DWORD>(value.size());
      SetLastError(0);
      return TRUE;
    }
    case HTTP_QUERY_CONTENT_TYPE: name = "Content-Type"; break;
    case HTTP_QUERY_CONTENT_LENGTH: name = "Content-Length"; break;
    case HTTP_QUERY_DATE: name = "Date"; break;
    case HTTP_QUERY_LAST_MODIFIED: name = "Last-Modified"; break;
    case HTTP_QUERY_LOCATION: name = "Location"; break;
    case HTTP_QUERY_SET_COOKIE: name = "Set-Cookie"; break;
    case HTTP_QUERY_CUSTOM:
      if (!lpBuffer) return Fail(ERROR_INVALID_PARAMETER);
      name = static_cast<const char*>(lpBuffer);
      break;
    default: return Fail(ERROR_HTTP_INVALID_QUERY_REQUEST);
  }
  std::string customName;
  if (name) {
    customName = name;  // the buffer may be overwritten with the answer
    DWORD index = lpdwIndex ? *lpdwIndex : 0;
    size_t count = 0;
    found = false;
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::string& l = lines[i];
      if (l.size() > customName.size() && l[customName.size()] == ':' &&
          strncasecmp(l.c_str(), customName.c_str(), customName.size()) == 0) {
        if (count++ == index) {
          size_t b = l.find_first_not_of(" \t", customName.size() + 1);
          value = b == std::string::npos ? std::string() : l.substr(b);
          found = true;
          break;
        }
      }
    }
    if (!found) return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
    if (lpdwIndex) ++*lpdwIndex;
  }
  if (number) {
    char* end = nullptr;
    unsigned long v = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end) return Fail(ERROR_HTTP_INVALID_HEADER);
    if (!lpBuffer || *lpdwBufferLength < sizeof(DWORD)) {
      *lpdwBufferLength = sizeof(DWORD);
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    DWORD d = static_cast<DWORD>(v);
    std::memcpy(lpBuffer, &d, sizeof(d));
    *lpdwBufferLength = sizeof(DWORD);
    SetLastError(0);
    return TRUE;
  }
  return PutText(value, lpBuffer, lpdwBufferLength);
}

HINTERNET InternetOpenUrlA(HINTERNET hInternet, LPCSTR lpszUrl, LPCSTR lpszHeaders, DWORD dwHeadersLength,
                           DWORD dwFlags, DWORD_PTR dwContext) {
  if (!lpszUrl) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  URL_COMPONENTSA uc{};
  uc.dwStructSize = sizeof(uc);
  uc.dwHostNameLength = 1;
  uc.dwUrlPathLength = 1;
  uc.dwExtraInfoLength = 1;
  uc.dwUserNameLength = 1;
  uc.dwPasswordLength = 1;
  if (!InternetCrackUrlA(lpszUrl, 0, 0, &uc)) return nullptr;
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) {
    SetLastError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    return nullptr;
  }
  std::string host(uc.lpszHostName, uc.dwHostNameLength);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string user = uc.dwUserNameLength ? PercentDecode(std::string(uc.lpszUserName, uc.dwUserNameLength)) : "";
  std::string pass = uc.dwPasswordLength ? PercentDecode(std::string(uc.lpszPassword, uc.dwPasswordLength)) : "";
  std::string object = uc.dwUrlPathLength ? std::string(uc.lpszUrlPath, uc.dwUrlPathLength) : "/";
  if (uc.dwExtraInfoLength) {
    std::string extra(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    object += extra.substr(0, extra.find('#'));  // the fragment is not sent
  }
  HINTERNET hc = InternetConnectA(hInternet, host.c_str(), uc.nPort, user.empty() ? nullptr : user.c_str(),
                                  pass.empty() ? nullptr : pass.c_str(), INTERNET_SERVICE_HTTP, 0, dwContext);
  if (!hc) return nullptr;
  DWORD flags = dwFlags | (uc.nScheme == INTERNET_SCHEME_HTTPS ? INTERNET_FLAG_SECURE : 0);
  HINTERNET hr = HttpOpenRequestA(hc, "GET", object.c_str(), nullptr, nullptr, nullptr, flags, dwContext);
  if (!hr) {
    DWORD e = GetLastError();
    InternetCloseHandle(hc);
    SetLastError(e);
    return nullptr;
  }
  if (auto r = FindRequest(hr)) r->ownsParent = true;
  if (!HttpSendRequestA(hr, lpszHeaders, dwHeadersLength, nullptr, 0)) {
    DWORD e = GetLastError();
    InternetCloseHandle(hr);
    SetLastError(e);
    return nullptr;
  }
  return hr;
}
