/*
 * Works out the proxy settings of the session and the address of an automatic configuration
 * script. A query resets the result, reads the proxy variables of the environment and, only when
 * they yield no usable host, asks the GNOME settings through the gsettings program. Detection of a
 * script address tries DHCP first and then DNS names built from the machine's search domain; the
 * desktop's "auto" mode without an address uses it too. Callers get one process-wide source, which
 * can be replaced at run time. The q9proxy functions turn URLs, bypass lists and domains into the
 * forms the source needs.
 */
#include "u_systemproxy.h"

#include <libpsl.h>
#include <netdb.h>
#include <resolv.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "Uri.h"
#include "m_exception.h"
#include "m_log.h"
#include "netlist/netlist.h"
#include "process/process.h"
#include "wininet/wininet.h"

namespace {

// An empty variable counts as unset, so an empty lower-case one still lets the upper-case one
// answer. The pointer belongs to the environment and is not to be freed.
const char* Env(const char* lower, const char* upper) {
  const char* v = std::getenv(lower);
  if (!v || !*v) v = std::getenv(upper);
  return v && *v ? v : nullptr;
}

// The output of a short program, or false when it cannot run, fails or takes
// longer than the limit (it is then killed).
bool RunForOutput(const std::vector<std::string>& args, std::string* out, int limitMs = 2000) {
  // Found through the search path; error output is discarded so that only the program's answer
  // reaches the caller.
  q9proc::StartOptions options;
  options.searchPath = true;
  options.captureOutput = true;
  options.discardErrors = true;
  q9proc::RunResult run = q9proc::Run(args, std::chrono::milliseconds(limitMs), options, nullptr, SIGKILL);
  *out += run.output;
  return run.result == q9proc::WaitResult::Exited && run.exitCode == 0;
}

// Leaves value untouched on failure. On success the text keeps gsettings' own notation, so strings
// still carry their quotes: 'manual', not manual.
bool GSetting(const char* schema, const char* key, std::string* value) {
  std::string out;
  if (!RunForOutput({"gsettings", "get", schema, key}, &out)) return false;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  *value = out;
  return true;
}

// 'text' -> text
std::string Unquote(const std::string& v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return v.substr(1, v.size() - 2);
  return v;
}

// ['a', 'b'] -> a;b
std::string ArrayToList(const std::string& v) {
  // Only text between quotes is kept, so brackets, commas and the type prefix of an empty array
  // ("@as []") vanish, and that array gives an empty list.
  std::string out, item;
  bool quoted = false;
  for (char c : v) {
    if (c == '\'') {
      quoted = !quoted;
      if (!quoted) {
        if (!out.empty()) out += ';';
        out += item;
        item.clear();
      }
    } else if (quoted) {
      item += c;
    }
  }
  return out;
}

// The desktop's settings, when it has any.
bool QueryDesktop(SystemProxySettings* s, ISystemProxySource& source) {
  std::string mode;
  if (!GSetting("org.gnome.system.proxy", "mode", &mode)) return false;
  mode = Unquote(mode);
  if (mode == "manual") {
    std::string list;
    for (const char* scheme : {"http", "https"}) {
      std::string schema = std::string("org.gnome.system.proxy.") + scheme, host, port;
      if (GSetting(schema.c_str(), "host", &host) && GSetting(schema.c_str(), "port", &port)) {
        host = Unquote(host);
        if (!host.empty() && port != "0") {
          if (!list.empty()) list += ' ';
          list += std::string(scheme) + "=" + host + ":" + port;
        }
      }
    }
    if (!list.empty()) {
      s->flags |= PROXY_TYPE_PROXY;
      s->proxyServer = list.c_str();
      std::string ignore;
      if (GSetting("org.gnome.system.proxy", "ignore-hosts", &ignore)) s->proxyBypass = ArrayToList(ignore).c_str();
    }
    // Manual mode without a usable host still counts as an answer; the flags then stay as they
    // were.
    return true;
  }
  if (mode == "auto") {
    std::string url;
    if (GSetting("org.gnome.system.proxy", "autoconfig-url", &url) && !Unquote(url).empty()) {
      s->flags |= PROXY_TYPE_AUTO_PROXY_URL;
      s->autoConfigUrl = Unquote(url).c_str();
    } else {
      // The auto-detect flag is set even when detection finds nothing; only lastDetectedUrl
      // depends on the result.
      s->flags |= PROXY_TYPE_AUTO_DETECT;
      CString detected;
      if (source.DetectAutoProxyUrl(&detected) == 0) s->lastDetectedUrl = detected;
    }
    return true;
  }
  return mode == "none";
}

class SystemSource : public ISystemProxySource {
 public:
  bool Query(SystemProxySettings* s) override {
    *s = SystemProxySettings();
    // The environment comes first, as for every program of the session.
    const char* https = Env("https_proxy", "HTTPS_PROXY");
    const char* http = Env("http_proxy", "HTTP_PROXY");
    if (https || http) {
      // An unset variable arrives as null and comes back empty, so the choice below needs no
      // separate null checks. Two different proxies give "http=a:80 https=b:80"; equal ones, or a
      // single one, give the bare host and port.
      CString secure = q9proxy::HostPortFromProxyUrl(https), plain = q9proxy::HostPortFromProxyUrl(http);
      CString list;
      if (!secure.IsEmpty() && !plain.IsEmpty() && secure != plain)
        list = "http=" + plain + " https=" + secure;
      else
        list = secure.IsEmpty() ? plain : secure;
      if (!list.IsEmpty()) {
        s->flags |= PROXY_TYPE_PROXY;
        s->proxyServer = list;
        s->proxyBypass = q9proxy::BypassFromNoProxy(Env("no_proxy", "NO_PROXY"));
        return true;
      }
    }
    // The result is not needed: without desktop settings, the freshly reset record is the answer.
    QueryDesktop(s, *this);
    return true;
  }

  // DHCP first (option 252 of a connected network's lease), then the names
  // of the DNS domain walk.
  DWORD DetectAutoProxyUrl(CString* url) override {
    if (q9proxy::DhcpAutoProxyUrl(url)) return 0;
    std::string domain;
    struct __res_state state {};
    if (res_ninit(&state) == 0) {
      // Copied before res_nclose because the pointer refers to storage inside the resolver state.
      if (state.dnsrch[0]) domain = state.dnsrch[0];
      res_nclose(&state);
    }
    for (const std::string& name : q9proxy::WpadNames(domain)) {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      // Absolute: the search list must not turn the name into another.
      if (getaddrinfo((name + ".").c_str(), nullptr, &hints, &list) != 0 || !list) continue;
      // Only the fact that the name resolves matters; the addresses are dropped.
      freeaddrinfo(list);
      *url = ("http://" + name + "/wpad.dat").c_str();
      return 0;
    }
    return ERROR_INTERNET_NAME_NOT_RESOLVED;
  }
};

SystemSource g_system;
std::atomic<ISystemProxySource*> g_source{nullptr};

}  // namespace

ISystemProxySource& GetSystemProxySource() {
  // Loaded once, so a concurrent replacement cannot turn the tested pointer null before it is
  // used. Null selects the built-in source.
  ISystemProxySource* s = g_source.load();
  return s ? *s : g_system;
}

// Hands back the previous source, null if the built-in one was active, so a caller can restore it
// later. No ownership is taken.
ISystemProxySource* SetSystemProxySource(ISystemProxySource* source) { return g_source.exchange(source); }

namespace q9proxy {

bool IsWebScriptAddress(const char* address) {
  int scheme = 0;
  CString host, path;
  std::uint32_t port = 0;
  // A parser exception means the same as an unusable address, so callers only have to handle
  // false.
  try {
    return address && ParseURL_WININET(CString(address), scheme, host, path, port, true) && !host.IsEmpty() &&
           (scheme == kSchemeHttp || scheme == kSchemeHttps);
  } catch (const UException&) {
    return false;
  }
}

bool DhcpAutoProxyUrl(CString* url) {
  auto list = CreateNetworkListManager();
  if (!list->IsAvailable()) return false;
  std::vector<std::string> networks;
  if (FAILED(list->GetNetworks(&networks))) return false;
  for (const std::string& network : networks) {
    bool connected = false;
    std::string value;
    // A network that is down or cannot be queried is skipped, so it does not hide a later one with
    // a usable address. url is written only on success.
    if (FAILED(list->IsConnected(network, &connected)) || !connected) continue;
    if (FAILED(list->GetDhcpOption(network, "wpad", &value))) continue;
    // The option's text may carry the terminator the server sent with it.
    while (!value.empty() && (value.back() == '\0' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    if (value.empty()) continue;
    if (!IsWebScriptAddress(value.c_str())) {
      Q9LOG_WARNF("DetectAutoProxyUrl", "Proxy auto-configuration address from DHCP is no http or https address: %1",
                  LoggableURL(value.c_str()));
      continue;
    }
    Q9LOG_DETAILF("DetectAutoProxyUrl", "Proxy auto-configuration address from DHCP: %1", LoggableURL(value.c_str()));
    *url = value.c_str();
    return true;
  }
  return false;
}

std::vector<std::string> WpadNames(const std::string& domain) {
  // Loaded on the first call and kept for the life of the process.
  static const psl_ctx_t* const publicSuffixes = psl_latest(nullptr);
  std::string d = domain;
  while (!d.empty() && d.back() == '.') d.pop_back();
  // Lower case, since the suffix lookup expects normalised names.
  for (char& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> names;
  // A domain with an empty label or one over 63 bytes (".corp.example",
  // "corp..example") is no domain: none of its names can be asked.
  for (std::size_t start = 0, dot; start <= d.size() && !d.empty(); start = dot + 1) {
    dot = d.find('.', start);
    if (dot == std::string::npos) dot = d.size();
    if (dot == start || dot - start > 63) return names;
  }
  // Drops the leftmost label each round. With "example.com" registered below the suffix "com",
  // "a.example.com" gives "wpad.a.example.com" and "wpad.example.com", then stops at "com".
  while (!d.empty()) {
    // A public suffix is nobody's own: "wpad" right below it may belong to anyone.
    // Without the list, a name of two labels or fewer counts as one.
    bool isPublic = publicSuffixes ? psl_is_public_suffix(publicSuffixes, d.c_str()) != 0
                                   : d.find('.') == std::string::npos || d.find('.') == d.rfind('.');
    if (isPublic) break;
    // A host name has 253 bytes at most; the shorter ones further up are asked.
    if (d.size() + 5 <= 253) names.push_back("wpad." + d);
    std::size_t dot = d.find('.');
    if (dot == std::string::npos) break;
    d = d.substr(dot + 1);
  }
  return names;
}

CString BypassFromNoProxy(const char* noProxy) {
  CString out;
  if (!noProxy) return out;
  std::string text(noProxy), entry;
  // Ends the current entry. Leading dots go, and each host also covers its subdomains:
  // ".corp.example" becomes "corp.example;*.corp.example". Empty entries from doubled separators
  // add nothing.
  auto flush = [&] {
    std::string e = entry;
    entry.clear();
    while (!e.empty() && e.front() == '.') e.erase(0, 1);
    if (e.empty()) return;
    if (!out.IsEmpty()) out += ";";
    if (e == "*") {
      out += "*";
      return;
    }
    out += e.c_str();
    out += ";*.";
    out += e.c_str();
  };
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == ';')
      flush();
    else
      entry += c;
  }
  // The last entry has no separator after it.
  flush();
  return out;
}

CString HostPortFromProxyUrl(const char* url) {
  if (!url) return CString();
  std::string u(url);
  std::size_t p = u.find("://");
  if (p != std::string::npos) u = u.substr(p + 3);
  std::size_t slash = u.find('/');
  if (slash != std::string::npos) u.resize(slash);
  std::size_t at = u.rfind('@');
  if (at != std::string::npos) u = u.substr(at + 1);
  if (u.empty()) return CString();
  // A proxy URL without a port: the port the internet layer (curl) assumes.
  std::size_t colon = u.rfind(':');
  // In a bracketed IPv6 address only a colon after the ']' starts a port: "[::1]" has none and
  // becomes "[::1]:1080".
  bool hasPort = colon != std::string::npos && (u.front() != '[' || colon > u.find(']'));
  if (!hasPort) u += ":1080";
  return CString(u.c_str());
}

}  // namespace q9proxy
