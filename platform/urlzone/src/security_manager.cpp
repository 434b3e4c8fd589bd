/*
 * Finds the security zone of a URL and the policy that zone has for an action. MapUrlToZone parses
 * the URL, scores the registry's patterns against it and falls back to built-in rules when none
 * fits. ProcessUrlAction calls through one process-wide function pointer, at first ZonePolicy,
 * which maps the URL and reads the zone's policy. The trusted-site hook can replace that pointer,
 * answers a single case and passes the rest to the entry before it. Settings are read from the
 * registry on each call, so a change counts from the next check.
 */
#include "urlzone/security_manager.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "registry/registry.h"
#include "win/codepage.h"

namespace q9zone {
namespace {

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which the bytes of UTF-8 text can be, hence the
  // unsigned cast.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ParseUrl fills this in the form Fit compares: lower case, no brackets or trailing dots, no
// leading zeros in the port.
struct Url {
  std::string scheme;
  std::string host;
  std::string port;  // as written, else the scheme's default; empty when neither
};

// Lets a pattern with port 443 fit an https URL that names no port. For other schemes the port
// stays empty, and no pattern with a port fits.
std::string DefaultPort(const std::string& scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "ftp") return "21";
  return std::string();
}

// Decimal digits without leading zeros ("08443" and "8443" are one port).
std::string NormalPort(const std::string& text) {
  // Text of zeros only becomes "0", while empty text stays empty and so still means that no port
  // was given.
  std::size_t i = text.find_first_not_of('0');
  return i == std::string::npos ? (text.empty() ? text : "0") : text.substr(i);
}

// Scheme, host and port of a URL (user, path and IPv6 brackets left off).
bool ParseUrl(const std::string& text, Url* url) {
  std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  url->scheme = Lower(text.substr(0, colon));
  for (char c : url->scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  std::string rest = text.substr(colon + 1);
  if (rest.compare(0, 2, "//") != 0) {
    url->host.clear();
    return true;  // "about:blank" and the like: no host
  }
  std::string authority = rest.substr(2, rest.find_first_of("/?#", 2) == std::string::npos ? std::string::npos
                                                                                               : rest.find_first_of("/?#", 2) - 2);
  // The last "@" ends the user part, so "a@b@host" still yields "host".
  std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  std::string port;
  // An IPv6 address has colons of its own, so the port is looked for only behind the bracket:
  // "[::1]:8443" gives "::1" and "8443".
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    url->host = authority.substr(1, close - 1);
    if (authority.compare(close + 1, 1, ":") == 0) port = authority.substr(close + 2);
  } else {
    std::size_t colon = authority.find(':');
    url->host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  url->port = port.empty() ? DefaultPort(url->scheme) : NormalPort(port);
  url->host = Lower(url->host);
  while (!url->host.empty() && url->host.back() == '.') url->host.pop_back();
  return true;
}

bool IsIp(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct Mapping {
  std::string pattern;
  DWORD zone;
};

// A map that cannot be opened counts as empty. Values that are no REG_DWORD or hold an unknown
// zone are passed over.
std::vector<Mapping> ReadMappings(HKEY root) {
  std::vector<Mapping> out;
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, kZoneMapKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    char name[1024];
    // The call below overwrites the sizes with the lengths it found, so they must be set anew in
    // each round.
    DWORD nameChars = sizeof(name);
    DWORD type = 0, data = 0, size = sizeof(data);
    LSTATUS r = RegEnumValueA(key, i, name, &nameChars, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r == ERROR_SUCCESS && type == REG_DWORD && data <= URLZONE_UNTRUSTED) out.push_back({name, data});
  }
  RegCloseKey(key);
  return out;
}

// How well a pattern fits the URL: -1 not at all; longer host matches first,
// an exact host before a wildcard, a named scheme before "*".
int Fit(const std::string& pattern, const Url& url) {
  std::string p = Lower(pattern);
  std::string scheme = "*";
  std::size_t sep = p.find("://");
  if (sep != std::string::npos) {
    scheme = p.substr(0, sep);
    p = p.substr(sep + 3);
  }
  // Patterns cover whole sites; a path in one is ignored.
  p = p.substr(0, p.find('/'));
  // A port in the pattern ("https://gw:8443") limits it to URLs on that port.
  std::string port;
  if (!p.empty() && p[0] == '[') {
    std::size_t close = p.find(']');
    // compare throws for a position past the end, so an unclosed bracket uses p.size(), where the
    // test just fails.
    if (p.compare(close == std::string::npos ? p.size() : close + 1, 1, ":") == 0) port = p.substr(close + 2);
    p = p.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (std::size_t colon = p.find(':'); colon != std::string::npos) {
    port = p.substr(colon + 1);
    p = p.substr(0, colon);
  }
  if (scheme != "*" && scheme != url.scheme) return -1;
  // The port only rules patterns out; it adds nothing to the score.
  if (!port.empty() && NormalPort(port) != url.port) return -1;
  int score;
  if (p.compare(0, 2, "*.") == 0) {
    std::string domain = p.substr(2);
    // The dot before the domain is required, so "*.example.com" does not fit "myexample.com". The
    // size test comes first and keeps the positions from wrapping below zero.
    bool below = url.host.size() > domain.size() &&
                 url.host.compare(url.host.size() - domain.size(), domain.size(), domain) == 0 &&
                 url.host[url.host.size() - domain.size() - 1] == '.';
    if (url.host != domain && !below) return -1;
    score = static_cast<int>(domain.size()) * 4;
  } else if (p == "*") {
    // The weakest fit, yet above the -1 for none, so it still replaces the built-in zone.
    score = 0;
  } else {
    if (p != url.host) return -1;
    score = static_cast<int>(p.size()) * 4 + 2;
  }
  return score + (scheme == "*" ? 0 : 1);
}

DWORD DefaultPolicy(DWORD zone, DWORD action) {
  if (action == URLACTION_CLIENT_CERT_PROMPT)
    return zone == URLZONE_LOCAL_MACHINE || zone == URLZONE_INTRANET ? URLPOLICY_ALLOW : URLPOLICY_DISALLOW;
  return URLPOLICY_DISALLOW;  // nothing is allowed that nobody allowed
}

bool ReadDword(HKEY root, const std::string& key, const char* name, DWORD* value) {
  DWORD size = sizeof(*value);
  return RegGetValueA(root, key.c_str(), name, RRF_RT_REG_DWORD, nullptr, value, &size) == ERROR_SUCCESS;
}

}  // namespace

HRESULT InternetSecurityManager::MapUrlToZone(const char16_t* url, DWORD* zone, DWORD) {
  Url u;
  if (!url || !zone || !ParseUrl(WideToUtf8(url), &u)) return E_INVALIDARG;
  // Decided before the map is read, so no pattern can move a file URL to another zone.
  if (u.scheme == "file") {
    *zone = u.host.empty() || u.host == "localhost" ? URLZONE_LOCAL_MACHINE : URLZONE_INTRANET;
    return S_OK;
  }
  int best = -1;
  DWORD found = URLZONE_INTERNET;
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
    for (const Mapping& m : ReadMappings(root)) {
      int fit = Fit(m.pattern, u);
      // Of two equal fits the machine's, read first, stays.
      if (fit > best) {
        best = fit;
        found = m.zone;
      }
    }
  // Applies only when no pattern fits. An IPv6 address has no dot either, so addresses are
  // excluded by their own test.
  if (best < 0 && !u.host.empty() && u.host.find('.') == std::string::npos && !IsIp(u.host)) {
    DWORD intranetName = 1;
    // The || stops at the first root that has the value, which lets the machine's setting win.
    ReadDword(HKEY_LOCAL_MACHINE, kZonesKey, "IntranetName", &intranetName) ||
        ReadDword(HKEY_CURRENT_USER, kZonesKey, "IntranetName", &intranetName);
    if (intranetName) found = URLZONE_INTRANET;
  }
  *zone = found;
  return S_OK;
}

namespace {

HRESULT ZonePolicy(InternetSecurityManager* self, const char16_t* url, DWORD action, BYTE* policy, DWORD policySize,
                   const BYTE*, DWORD, DWORD, DWORD) {
  if (!policy || policySize < sizeof(DWORD)) return E_INVALIDARG;
  DWORD zone = 0;
  HRESULT hr = self->MapUrlToZone(url, &zone, 0);
  if (hr != S_OK) return hr;
  char name[8];
  // The mask keeps the name at four digits. Action 0x1A04 in zone 2 is the value "1A04" under the
  // key ending in "\2".
  std::snprintf(name, sizeof(name), "%04X", action & 0xFFFF);
  std::string key = std::string(kZonesKey) + "\\" + std::to_string(zone);
  DWORD value = 0;
  if (!ReadDword(HKEY_LOCAL_MACHINE, key, name, &value) && !ReadDword(HKEY_CURRENT_USER, key, name, &value))
    value = DefaultPolicy(zone, action);
  // The buffer is plain bytes with no promised alignment, so the value is copied instead of
  // assigned.
  std::memcpy(policy, &value, sizeof(value));
  // URLPOLICY_QUERY also gives S_FALSE, which SUCCEEDED accepts; callers must read the policy to
  // tell a question from a refusal.
  return value == URLPOLICY_ALLOW ? S_OK : S_FALSE;
}

// One entry for the whole process (this library is shared): every manager answers through it.
std::atomic<ProcessUrlActionEntry> g_processUrlAction{&ZonePolicy};

}  // namespace

HRESULT InternetSecurityManager::ProcessUrlAction(const char16_t* url, DWORD action, BYTE* policy, DWORD policySize,
                                                  const BYTE* context, DWORD contextSize, DWORD flags, DWORD reserved) {
  return g_processUrlAction.load()(this, url, action, policy, policySize, context, contextSize, flags, reserved);
}

ProcessUrlActionEntry AttachProcessUrlAction(ProcessUrlActionEntry hook) {
  // The exchange is atomic, so of two threads attaching at once each gets back the entry it really
  // replaced.
  return hook ? g_processUrlAction.exchange(hook) : nullptr;
}

namespace {

// The entry the zones answered through before the hook.
std::atomic<ProcessUrlActionEntry> g_beforeCertificateHook{nullptr};

HRESULT TrustedSiteCertificateHook(InternetSecurityManager* self, const char16_t* url, DWORD action, BYTE* policy,
                                   DWORD policySize, const BYTE* context, DWORD contextSize, DWORD flags,
                                   DWORD reserved) {
  // Calls that do not match, such as those with a null URL or another buffer size, go to the
  // earlier entry, which gives its usual answer or error.
  if (action == URLACTION_CLIENT_CERT_PROMPT && url && policy && policySize == sizeof(DWORD)) {
    DWORD zone = 0;
    if (SUCCEEDED(self->MapUrlToZone(url, &zone, 0)) && zone == URLZONE_TRUSTED) {
      // This answer comes ahead of the registry, so a policy stored there for the trusted zone has
      // no effect on this action while the hook is in place.
      const DWORD allow = URLPOLICY_ALLOW;
      std::memcpy(policy, &allow, sizeof allow);
      return S_OK;
    }
  }
  return g_beforeCertificateHook.load()(self, url, action, policy, policySize, context, contextSize, flags, reserved);
}

}  // namespace

bool InstallTrustedSiteCertificateHook() {
  // A stored earlier entry doubles as the sign that the hook is in place; attaching twice would
  // make the hook its own predecessor and recurse without end.
  if (g_beforeCertificateHook.load()) return true;
  ProcessUrlActionEntry before = AttachProcessUrlAction(&TrustedSiteCertificateHook);
  g_beforeCertificateHook.store(before);
  return before != nullptr;
}

void RemoveTrustedSiteCertificateHook() {
  // Taking the entry out and clearing it is one step, so a second removal finds null and changes
  // nothing.
  ProcessUrlActionEntry before = g_beforeCertificateHook.exchange(nullptr);
  if (before) AttachProcessUrlAction(before);
}

HRESULT InternetSecurityManager::SetZoneMapping(DWORD zone, const char16_t* pattern, DWORD flags) {
  std::string p = WideToUtf8(pattern);
  if (p.empty() || zone > URLZONE_UNTRUSTED) return E_INVALIDARG;
  HKEY key = nullptr;
  HKEY root = (flags & SZM_MACHINE) ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  // Opens the map or creates it if needed. A failure of any kind is reported as E_ACCESSDENIED,
  // for removals too.
  if (RegCreateKeyExA(root, kZoneMapKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return E_ACCESSDENIED;
  HRESULT hr = S_OK;
  DWORD existing = 0, size = sizeof(existing), type = 0;
  bool present = RegQueryValueExA(key, p.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&existing), &size) ==
                 ERROR_SUCCESS;
  if (flags & SZM_DELETE) {
    // The zone is not compared, so the pattern goes whatever zone it had. Removing one that is not
    // there succeeds.
    if (present && RegDeleteValueA(key, p.c_str()) != ERROR_SUCCESS) hr = E_FAIL;
  } else if (present && type == REG_DWORD && existing != zone) {
    // An existing pattern is not moved silently: it has to be deleted before it can be added for
    // another zone. Adding it again for the same zone succeeds.
    hr = HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
  } else if (RegSetValueExA(key, p.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zone), sizeof(zone)) !=
             ERROR_SUCCESS) {
    hr = E_FAIL;
  }
  RegCloseKey(key);
  return hr;
}

// A pattern that both maps have for this zone is listed twice, and an unknown zone gives an empty
// list with S_OK.
HRESULT InternetSecurityManager::GetZoneMappings(DWORD zone, std::vector<std::string>* patterns) {
  if (!patterns) return E_INVALIDARG;
  patterns->clear();
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
    for (const Mapping& m : ReadMappings(root))
      if (m.zone == zone) patterns->push_back(m.pattern);
  return S_OK;
}

}  // namespace q9zone
