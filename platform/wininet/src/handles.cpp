// Handle registry, the handle-creating calls, options and request headers.
#include <algorithm>
#include <cstring>
#include <strings.h>
#include <unordered_map>

#include "internal.h"

namespace q9inet {
namespace {

// Gives out HINTERNET values and finds the objects behind them: the value is the object's address,
// and a process-wide map holds a strong reference until the handle is closed. Calls work on the
// shared_ptr that Find returns, so a close on another thread cannot free the object under them.
// Connections and requests copy their parent's options and callback when created and hold the
// parent strongly, while the parent lists them weakly. CloseTree takes a whole subtree out of the
// map, then wakes and notifies without the lock. g_regMu guards the map and the children lists;
// options have a lock per handle.
std::mutex g_regMu;
// The map is never destroyed, so a call made while the process's static objects are being torn
// down still finds it. Hold g_regMu for as long as the returned reference is used.
std::unordered_map<void*, std::shared_ptr<Handle>>& Registry() {
  static auto* r = new std::unordered_map<void*, std::shared_ptr<Handle>>();
  return *r;
}

std::mutex g_proxyMu;
// Request::Send reads this at each send for sessions opened as preconfigured, so a change also
// reaches sessions that already exist. While set is false the environment decides instead.
GlobalProxy g_proxy;

// Time-outs that new sessions start with (set on the null handle).
std::mutex g_defaultsMu;
// Only the three time-outs are used. InternetOpenA copies them, so a later change leaves open
// sessions as they are.
Options g_defaults;

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The local static runs curl_global_init once, and threads that arrive meanwhile wait for it.
// Calling this from InternetOpenA is enough, since a request can only be created below a session.
void EnsureCurl() { static CurlInit once; }

void Trim(std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  // A string of blanks only gives npos and has to become empty here, because substr would throw on
  // that position. For " a b ", b is 1 and e is 3, which leaves "a b".
  s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

BOOL Fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

}  // namespace

void Handle::Notify(DWORD status, const void* info, DWORD len) {
  // Loaded once, since InternetSetStatusCallback may swap the pointer on another thread between
  // the test and the call. The callback runs on the current thread and may call back into these
  // functions, so g_regMu must not be held here.
  INTERNET_STATUS_CALLBACK cb = callback.load();
  if (cb && cb != INTERNET_INVALID_STATUS_CALLBACK)
    cb(reinterpret_cast<HINTERNET>(this), context, status, const_cast<void*>(info), len);
}

// The value is only compared as a key and never dereferenced, so null, a closed handle or a stray
// number simply yields null. The result also keeps the chain of parents alive.
std::shared_ptr<Handle> Find(HINTERNET h) {
  std::lock_guard<std::mutex> l(g_regMu);
  auto it = Registry().find(h);
  if (it == Registry().end()) return nullptr;
  return it->second;
}

// The object must be completely filled in before it comes here: from then on another thread can
// find it, or close it through its parent.
HINTERNET Register(std::shared_ptr<Handle> h) {
  std::lock_guard<std::mutex> l(g_regMu);
  if (h->parent) {
    // A parent closed on another thread since it was looked up takes no new
    // child: the child would escape the close and wait out its time-outs.
    if (!Registry().count(h->parent.get())) return nullptr;
    // A long-lived session makes many requests: forget the ones already gone.
    auto& ch = h->parent->children;
    std::erase_if(ch, [](const std::weak_ptr<Handle>& w) { return w.expired(); });
    ch.push_back(h);
  }
  // Taken before the move below, which leaves h null.
  void* key = h.get();
  Registry()[key] = std::move(h);
  return key;
}

// Returns false for a value that is not registered, so a second close of the same handle fails.
// The list of closed objects is declared outside the locked block on purpose: a last reference
// dropped at its end runs ~Request, which tears down a transfer and should not do that under
// g_regMu.
bool CloseTree(HINTERNET h) {
  std::vector<std::shared_ptr<Handle>> closing;
  {
    std::lock_guard<std::mutex> l(g_regMu);
    auto it = Registry().find(h);
    if (it == Registry().end()) return false;
    std::vector<std::shared_ptr<Handle>> todo{it->second};
    // Walks the tree with a stack, parents ahead of their children. A session with one connection
    // and one request gives closing = session, connection, request, and the notices below go out
    // in that order.
    while (!todo.empty()) {
      auto cur = todo.back();
      todo.pop_back();
      closing.push_back(cur);
      Registry().erase(cur.get());
      for (auto& w : cur->children)
        if (auto c = w.lock()) todo.push_back(c);
      cur->children.clear();
    }
    // InternetOpenUrl's connection goes with its request.
    auto* root = closing.front().get();
    // Only the root needs this test: when the close starts higher up, the walk came through the
    // hidden connection and has already taken it.
    if (root->kind == Kind::Request && static_cast<Request*>(root)->ownsParent && root->parent) {
      closing.push_back(root->parent);
      Registry().erase(root->parent.get());
    }
  }
  // Outside the lock: the wake-up lets a call blocked on another thread return;
  // the objects die when that call lets go of them.
  for (auto& c : closing) {
    // Set before the wake-up, because Pump tests closed right after curl_multi_poll returns. In
    // the other order it could wake, see false and go back to waiting.
    c->closed = true;
    c->OnClose();
    HINTERNET self = c.get();
    // The handle is already out of the map when the callback hears of it, so Find no longer knows
    // the value.
    c->Notify(INTERNET_STATUS_HANDLE_CLOSING, &self, sizeof(self));
  }
  return true;
}

// Returns a copy, so that the caller can use the strings after the lock is gone.
GlobalProxy GetGlobalProxy() {
  std::lock_guard<std::mutex> l(g_proxyMu);
  return g_proxy;
}

}  // namespace q9inet

using namespace q9inet;

HINTERNET InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy, LPCSTR lpszProxyBypass,
                        DWORD dwFlags) {
  EnsureCurl();
  if (dwAccessType != INTERNET_OPEN_TYPE_PRECONFIG && dwAccessType != INTERNET_OPEN_TYPE_DIRECT &&
      dwAccessType != INTERNET_OPEN_TYPE_PROXY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A named proxy is required only for this access type; with the other two, the proxy and bypass
  // arguments are ignored.
  if (dwAccessType == INTERNET_OPEN_TYPE_PROXY && (!lpszProxy || !*lpszProxy)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto s = std::make_shared<Session>();
  {
    std::lock_guard<std::mutex> l(g_defaultsMu);
    s->opt.connectTimeout = g_defaults.connectTimeout;
    s->opt.sendTimeout = g_defaults.sendTimeout;
    s->opt.receiveTimeout = g_defaults.receiveTimeout;
  }
  s->agent = lpszAgent ? lpszAgent : "";
  s->accessType = dwAccessType;
  if (dwAccessType == INTERNET_OPEN_TYPE_PROXY) {
    s->proxy = lpszProxy;
    s->bypass = lpszProxyBypass ? lpszProxyBypass : "";
  }
  SetLastError(0);
  // A session has no parent, so Register does not refuse it.
  return Register(std::move(s));
}

// Nothing goes over the network here; the connection only records where its requests will go. A
// port of 0 is kept and becomes the scheme's default port in Request::Send.
HINTERNET InternetConnectA(HINTERNET hInternet, LPCSTR lpszServerName, INTERNET_PORT nServerPort,
                           LPCSTR lpszUserName, LPCSTR lpszPassword, DWORD dwService, DWORD, DWORD_PTR dwContext) {
  auto parent = Find(hInternet);
  if (!parent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (parent->kind != Kind::Session) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  if (dwService != INTERNET_SERVICE_HTTP || !lpszServerName || !*lpszServerName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto c = std::make_shared<Connect>();
  c->parent = parent;
  c->host = lpszServerName;
  c->port = nServerPort;
  c->context = dwContext;
  c->callback = parent->callback.load();
  // A snapshot: options set on the session later do not reach this connection. A user name or
  // password given here replaces the inherited one.
  c->opt = parent->Opts();
  if (lpszUserName) c->opt.user = lpszUserName;
  if (lpszPassword) c->opt.password = lpszPassword;
  HINTERNET h = Register(std::move(c));
  // Register gives null when the session was closed after Find looked it up. The caller then gets
  // the same error as if the close had come first.
  SetLastError(h ? 0 : ERROR_INVALID_HANDLE);
  return h;
}

// Prepares a request without sending it. A null or empty verb becomes GET and a null or empty
// object becomes "/".
HINTERNET HttpOpenRequestA(HINTERNET hConnect, LPCSTR lpszVerb, LPCSTR lpszObjectName, LPCSTR lpszVersion,
                           LPCSTR lpszReferrer, LPCSTR* lplpszAcceptTypes, DWORD dwFlags, DWORD_PTR dwContext) {
  auto parent = Find(hConnect);
  if (!parent) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (parent->kind != Kind::Connect) {
    SetLastError(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  auto r = std::make_shared<Request>();
  r->parent = parent;
  r->verb = lpszVerb && *lpszVerb ? lpszVerb : "GET";
  r->object = lpszObjectName && *lpszObjectName ? lpszObjectName : "/";
  // "index.html" becomes "/index.html". An object with "://" in it stays whole, because Send then
  // takes it as the complete URL in place of the connection's host and port.
  if (r->object[0] != '/' && r->object.find("://") == std::string::npos) r->object.insert(0, "/");
  r->version = lpszVersion ? lpszVersion : "";
  r->referrer = lpszReferrer ? lpszReferrer : "";
  if (lplpszAcceptTypes) {
    // The array ends with a null pointer; "text/html" and "image/png" are joined as "text/html,
    // image/png". If nothing is listed, Send suppresses libcurl's own Accept header.
    for (LPCSTR* p = lplpszAcceptTypes; *p; ++p) {
      if (!r->accept.empty()) r->accept += ", ";
      r->accept += *p;
    }
  }
  r->flags = dwFlags;
  r->context = dwContext;
  r->callback = parent->callback.load();
  r->opt = parent->Opts();
  // Per-request certificate relaxations count as security flags of the request.
  r->opt.securityFlags |= dwFlags & (INTERNET_FLAG_IGNORE_CERT_CN_INVALID | INTERNET_FLAG_IGNORE_CERT_DATE_INVALID |
                                     INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP | INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS);
  HINTERNET h = Register(std::move(r));
  SetLastError(h ? 0 : ERROR_INVALID_HANDLE);
  return h;
}

BOOL InternetCloseHandle(HINTERNET hInternet) {
  if (!hInternet || !CloseTree(hInternet)) return Fail(ERROR_INVALID_HANDLE);
  // Comes after CloseTree, whose callbacks may have left an error number of their own.
  SetLastError(0);
  return TRUE;
}

// Takes one or more header lines and applies them one by one, so a malformed line ends the call
// with the lines before it already in place. The list stays with the request and is used by each
// later Send.
BOOL HttpAddRequestHeadersA(HINTERNET hRequest, LPCSTR lpszHeaders, DWORD dwHeadersLength, DWORD dwModifiers) {
  auto h = Find(hRequest);
  if (!h) return Fail(ERROR_INVALID_HANDLE);
  if (h->kind != Kind::Request) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  if (!lpszHeaders) return Fail(ERROR_INVALID_PARAMETER);
  auto* r = static_cast<Request*>(h.get());
  // A length of -1 means a zero-terminated string; any other value is the exact number of
  // characters to take.
  std::string text = dwHeadersLength == static_cast<DWORD>(-1) ? std::string(lpszHeaders)
                                                                 : std::string(lpszHeaders, dwHeadersLength);
  size_t pos = 0;
  bool any = false;
  // The position size() + 1 marks the end, which lets a last line without a line break be handled
  // like the others. In "A: 1\r\nB: 2" the first line ends at 4, the gap between CR and LF gives
  // an empty line that is skipped, and "B: 2" moves pos to 11, past the size of 10.
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? text.size() + 1 : end + 1;
    Trim(line);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return Fail(ERROR_HTTP_INVALID_HEADER);
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    // Has to be read before Trim removes the blank. "X:1" gives false and is sent without a blank
    // after the colon; an empty value counts as spaced.
    const bool spaced = value.empty() || value[0] == ' ' || value[0] == '\t';
    Trim(name);
    Trim(value);
    // A blank inside the name is refused, as in "Bad Name: x". One just before the colon has
    // already been trimmed away, so "Name : x" passes.
    if (name.find_first_of(" \t") != std::string::npos) return Fail(ERROR_HTTP_INVALID_HEADER);
    // Searched again for each line, since the previous one may have changed the vector and made an
    // older iterator invalid. Names are compared without regard to case.
    auto it = std::find_if(r->headers.begin(), r->headers.end(),
                           [&](auto& p) { return strcasecmp(p.first.c_str(), name.c_str()) == 0; });
    // Replace is tested first, so combined with ADD it overwrites a header that exists and appends
    // one that does not. Alone, it leaves the list unchanged for a missing header and still
    // succeeds.
    if (dwModifiers & HTTP_ADDREQ_FLAG_REPLACE) {
      // Replace keeps the first occurrence's place; an empty value removes the
      // header, except among the headers a request is sent with.
      const bool keepEmpty = (dwModifiers & kAddSentWithRequest) != 0;
      if (it != r->headers.end()) {
        if (value.empty() && !keepEmpty) {
          r->headers.erase(it);
        } else {
          it->second = value;
          it->spaced = spaced;
        }
      } else if ((dwModifiers & HTTP_ADDREQ_FLAG_ADD) && (!value.empty() || keepEmpty)) {
        r->headers.push_back({name, value, spaced});
      }
    } else if (dwModifiers & HTTP_ADDREQ_FLAG_ADD_IF_NEW) {
      if (it != r->headers.end()) return Fail(ERROR_HTTP_HEADER_ALREADY_EXISTS);
      r->headers.push_back({name, value, spaced});
    } else {
      // Without a replace or add-if-new flag a name may repeat, and each of its lines is sent.
      r->headers.push_back({name, value, spaced});
    }
    any = true;
  }
  // Text with nothing but blank lines is an error, not an empty success.
  if (!any) return Fail(ERROR_INVALID_PARAMETER);
  SetLastError(0);
  return TRUE;
}

// With a null handle the option applies to the whole process and only the cases of the first
// switch exist; otherwise it is stored in that one handle.
BOOL InternetSetOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength) {
  if (!hInternet) {
    switch (dwOption) {
      case INTERNET_OPTION_PROXY: {
        if (!lpBuffer || dwBufferLength < sizeof(INTERNET_PROXY_INFO)) return Fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
        auto* info = static_cast<INTERNET_PROXY_INFO*>(lpBuffer);
        std::lock_guard<std::mutex> l(g_proxyMu);
        g_proxy.set = true;
        g_proxy.accessType = info->dwAccessType;
        // The strings are copied, so the caller may free its own after the call.
        g_proxy.proxy = info->lpszProxy ? info->lpszProxy : "";
        g_proxy.bypass = info->lpszProxyBypass ? info->lpszProxyBypass : "";
        SetLastError(0);
        return TRUE;
      }
      case INTERNET_OPTION_END_BROWSER_SESSION:
        // The session's cookies go, and the connections it kept open with
        // the client certificates presented on them.
        CookiesEndSession();
        DropKeptConnections();
        ForgetPresentedClientCertificates();
        SetLastError(0);
        return TRUE;
      case INTERNET_OPTION_CONNECT_TIMEOUT:
      case INTERNET_OPTION_SEND_TIMEOUT:
      case INTERNET_OPTION_RECEIVE_TIMEOUT: {
        if (!lpBuffer || dwBufferLength < sizeof(DWORD)) return Fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
        std::lock_guard<std::mutex> l(g_defaultsMu);
        DWORD& target = dwOption == INTERNET_OPTION_CONNECT_TIMEOUT ? g_defaults.connectTimeout
                        : dwOption == INTERNET_OPTION_SEND_TIMEOUT  ? g_defaults.sendTimeout
                                                                    : g_defaults.receiveTimeout;
        // Copied bytewise because the caller's buffer need not be aligned for a DWORD.
        std::memcpy(&target, lpBuffer, sizeof(DWORD));
        SetLastError(0);
        return TRUE;
      }
      default:
        return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    }
  }
  auto h = Find(hInternet);
  if (!h) return Fail(ERROR_INVALID_HANDLE);
  auto dword = [&](DWORD& target) -> BOOL {
    if (!lpBuffer || dwBufferLength < sizeof(DWORD)) return Fail(ERROR_INTERNET_BAD_OPTION_LENGTH);
    std::lock_guard<std::mutex> l(h->optMu);
    std::memcpy(&target, lpBuffer, sizeof(DWORD));
    SetLastError(0);
    return TRUE;
  };
  // The text ends at the first zero or at the given length, whichever comes first: "bob" passed
  // with length 4 is stored as three characters. Length 0 means unknown, and the search for the
  // zero then stops at 65535.
  auto text = [&](std::string& target) -> BOOL {
    if (!lpBuffer) return Fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> l(h->optMu);
    const char* p = static_cast<const char*>(lpBuffer);
    target.assign(p, strnlen(p, dwBufferLength ? dwBufferLength : 0xFFFF));
    SetLastError(0);
    return TRUE;
  };
  if (dwOption == INTERNET_OPTION_CLIENT_CERT_CONTEXT) {
    if (h->kind != Kind::Request) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    // The buffer is the context itself (its length is not looked at); null presents none.
    auto cert = static_cast<q9crypt::PCCERT_CONTEXT>(lpBuffer);
    std::shared_ptr<const q9crypt::CERT_CONTEXT> held;
    if (cert) {
      // A certificate without its private key cannot be presented.
      if (!q9crypt::CertContextX509(cert) || !q9crypt::CertContextPrivateKey(cert))
        return Fail(ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP);
      // The request holds its own duplicate of the context. Copies of the options share it, and
      // the deleter releases it when the last of them goes.
      held.reset(q9crypt::CertDuplicateCertificateContext(cert),
                 [](q9crypt::PCCERT_CONTEXT c) { q9crypt::CertFreeCertificateContext(c); });
    }
    // Both fields change under one lock, so that Opts never copies the flag without its
    // certificate. The flag with a null certificate makes ClientCertRequested continue without
    // one, where an unset flag may end the handshake.
    std::lock_guard<std::mutex> l(h->optMu);
    h->opt.clientCertSet = true;
    h->opt.clientCert = std::move(held);
    SetLastError(0);
    return TRUE;
  }
  // A request reads these through Opts when Send starts, so a value set during a transfer counts
  // from the next Send.
  switch (dwOption) {
    case INTERNET_OPTION_CONNECT_TIMEOUT: return dword(h->opt.connectTimeout);
    case INTERNET_OPTION_SEND_TIMEOUT: return dword(h->opt.sendTimeout);
    case INTERNET_OPTION_RECEIVE_TIMEOUT: return dword(h->opt.receiveTimeout);
    case INTERNET_OPTION_SECURITY_FLAGS: return dword(h->opt.securityFlags);
    case INTERNET_OPTION_ERROR_MASK: return dword(h->opt.errorMask);
    case INTERNET_OPTION_USERNAME: return text(h->opt.user);
    case INTERNET_OPTION_PASSWORD: return text(h->opt.password);
    case INTERNET_OPTION_PROXY_USERNAME: return text(h->opt.proxyUser);
    case INTERNET_OPTION_PROXY_PASSWORD: return text(h->opt.proxyPassword);
    default: return Fail(ERROR_INTERNET_INVALID_OPTION);
  }
}

BOOL InternetQueryOptionA(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD* lpdwBufferLength) {
  if (!lpdwBufferLength) return Fail(ERROR_INVALID_PARAMETER);
  // On entry the length is the buffer's capacity; on return it is the size needed or written, so a
  // caller may ask with a null buffer first.
  auto putBytes = [&](const void* src, DWORD n) -> BOOL {
    if (!lpBuffer || *lpdwBufferLength < n) {
      *lpdwBufferLength = n;
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpBuffer, src, n);
    *lpdwBufferLength = n;
    SetLastError(0);
    return TRUE;
  };
  // A short buffer is answered with the size including the terminator, success with the length
  // without it: "bob" asks for 4 and then reports 3.
  auto putText = [&](const std::string& s) -> BOOL {
    if (!lpBuffer || *lpdwBufferLength < s.size() + 1) {
      *lpdwBufferLength = static_cast<DWORD>(s.size() + 1);
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpBuffer, s.c_str(), s.size() + 1);
    *lpdwBufferLength = static_cast<DWORD>(s.size());
    SetLastError(0);
    return TRUE;
  };
  if (!hInternet) {
    if (dwOption != INTERNET_OPTION_PROXY) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    GlobalProxy g = GetGlobalProxy();
    DWORD access = g.set ? g.accessType : INTERNET_OPEN_TYPE_DIRECT;
    if (!g.set) {
      // Without a process setting, the user's environment is the configuration.
      const char* env = getenv("https_proxy");
      // The lower-case https_proxy wins and http_proxy is the fallback; an empty variable counts
      // as missing.
      if (!env || !*env) env = getenv("http_proxy");
      if (env && *env) {
        access = INTERNET_OPEN_TYPE_PROXY;
        g.proxy = env;
        const char* np = getenv("no_proxy");
        g.bypass = np ? np : "";
      }
    }
    // One buffer carries the structure and behind it both strings with their terminators. A proxy
    // "p:80" with an empty bypass list needs 4 + 1 + 0 + 1 = 6 bytes beyond the structure.
    DWORD need = static_cast<DWORD>(sizeof(INTERNET_PROXY_INFO) + g.proxy.size() + 1 + g.bypass.size() + 1);
    if (!lpBuffer || *lpdwBufferLength < need) {
      *lpdwBufferLength = need;
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    auto* info = static_cast<INTERNET_PROXY_INFO*>(lpBuffer);
    char* strings = static_cast<char*>(lpBuffer) + sizeof(INTERNET_PROXY_INFO);
    std::memcpy(strings, g.proxy.c_str(), g.proxy.size() + 1);
    std::memcpy(strings + g.proxy.size() + 1, g.bypass.c_str(), g.bypass.size() + 1);
    info->dwAccessType = access;
    // The pointers lead into the caller's own buffer, so they hold only while that buffer stays
    // where it is. For other access types they are null.
    info->lpszProxy = access == INTERNET_OPEN_TYPE_PROXY ? strings : nullptr;
    info->lpszProxyBypass = access == INTERNET_OPEN_TYPE_PROXY ? strings + g.proxy.size() + 1 : nullptr;
    *lpdwBufferLength = need;
    SetLastError(0);
    return TRUE;
  }
  auto h = Find(hInternet);
  if (!h) return Fail(ERROR_INVALID_HANDLE);
  // One copy under the handle's lock serves all the cases below.
  Options o = h->Opts();
  DWORD v = 0;
  switch (dwOption) {
    case INTERNET_OPTION_CONNECT_TIMEOUT: v = o.connectTimeout; break;
    case INTERNET_OPTION_SEND_TIMEOUT: v = o.sendTimeout; break;
    case INTERNET_OPTION_RECEIVE_TIMEOUT: v = o.receiveTimeout; break;
    case INTERNET_OPTION_ERROR_MASK: v = o.errorMask; break;
    case INTERNET_OPTION_SECURITY_FLAGS:
      v = o.securityFlags;
      if (h->kind == Kind::Request) {
        auto* r = static_cast<Request*>(h.get());
        // This bit is not stored among the options; it is derived from the flags the request was
        // opened with.
        if (r->flags & INTERNET_FLAG_SECURE) v |= SECURITY_FLAG_SECURE;
      }
      break;
    case INTERNET_OPTION_HANDLE_TYPE:
      v = h->kind == Kind::Session   ? INTERNET_HANDLE_TYPE_INTERNET
          : h->kind == Kind::Connect ? INTERNET_HANDLE_TYPE_CONNECT_HTTP
                                     : INTERNET_HANDLE_TYPE_HTTP_REQUEST;
      break;
    case INTERNET_OPTION_USERNAME: return putText(o.user);
    case INTERNET_OPTION_PASSWORD: return putText(o.password);
    case INTERNET_OPTION_PROXY_USERNAME: return putText(o.proxyUser);
    case INTERNET_OPTION_PROXY_PASSWORD: return putText(o.proxyPassword);
    case INTERNET_OPTION_USER_AGENT: {
      // The walk up ends at a session, because only InternetOpenA registers a handle without a
      // parent. The cast below depends on that.
      Handle* s = h.get();
      while (s->parent) s = s->parent.get();
      return putText(static_cast<Session*>(s)->agent);
    }
    case INTERNET_OPTION_URL: {
      if (h->kind != Kind::Request) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
      auto* r = static_cast<Request*>(h.get());
      // Once a transfer exists, libcurl's effective URL is the answer, which follows redirects.
      // Before the first Send easy is null, and the address is put together from the connection
      // and the object.
      char* eff = nullptr;
      if (r->easy && curl_easy_getinfo(r->easy, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
        return putText(eff);
      std::string scheme = (r->flags & INTERNET_FLAG_SECURE) ? "https://" : "http://";
      return putText(scheme + r->connect()->host + ":" + std::to_string(r->connect()->port) + r->object);
    }
    default: return Fail(ERROR_INTERNET_INVALID_OPTION);
  }
  return putBytes(&v, sizeof(v));
}

INTERNET_STATUS_CALLBACK InternetSetStatusCallback(HINTERNET hInternet, INTERNET_STATUS_CALLBACK cb) {
  auto h = Find(hInternet);
  if (!h) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INTERNET_INVALID_STATUS_CALLBACK;
  }
  SetLastError(0);
  // Swaps in one atomic step and returns the previous callback; null turns reports off.
  // Connections and requests that already exist below this handle keep the callback they copied.
  return h->callback.exchange(cb);
}
