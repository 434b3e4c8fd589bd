/*
 * Turns socket addresses into text, parses them from configuration lists and compares them. Text
 * output goes through AddressText, which leaves its failure in the last error for
 * DnsAddressToString to log. Parsing cuts a list into tokens and tries each one as IPv6, then as
 * IPv4. Ports stay in network byte order inside the structures and are converted only where text
 * is read or written.
 */
#include "SockAddrHelpers.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <string>

#include "m_log.h"
#include "m_paths.h"
#include "win/types.h"

namespace {

constexpr DWORD kWsaEFault = 10014;
constexpr DWORD kWsaEAfNoSupport = 10047;

// Each byte becomes one UTF-16 unit; the step through unsigned char keeps bytes above 0x7F from
// being sign-extended.
CStringW Widen(const std::string& s) {
  CStringW w;
  for (char c : s) w += static_cast<char16_t>(static_cast<unsigned char>(c));
  return w;
}

// The text of an address as the system's conversion gives it, or false with the last error set.
bool AddressText(const sockaddr* address, int length, std::string& text) {
  if (!address) {
    SetLastError(kWsaEFault);
    return false;
  }
  char host[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    if (length < static_cast<int>(sizeof(sockaddr_in))) {
      SetLastError(kWsaEFault);
      return false;
    }
    sockaddr_in a;
    std::memcpy(&a, address, sizeof a);
    inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
    text = host;
    if (a.sin_port) text += ":" + std::to_string(ntohs(a.sin_port));
    return true;
  }
  if (address->sa_family == AF_INET6) {
    if (length < static_cast<int>(sizeof(sockaddr_in6))) {
      SetLastError(kWsaEFault);
      return false;
    }
    sockaddr_in6 a;
    std::memcpy(&a, address, sizeof a);
    inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
    text = host;
    if (a.sin6_scope_id) text += "%" + std::to_string(a.sin6_scope_id);
    // Brackets keep the port's colon apart from those of the address: fe80::1 with scope 2 and
    // port 53 gives [fe80::1%2]:53.
    if (a.sin6_port) text = "[" + text + "]:" + std::to_string(ntohs(a.sin6_port));
    return true;
  }
  SetLastError(kWsaEAfNoSupport);
  return false;
}

// A port after the address: decimal, 0 to 65535.
bool ParsePort(const std::string& s, in_port_t& port) {
  // With five digits at most, v cannot exceed 99999, so the sum never overflows before the range
  // check.
  if (s.empty() || s.size() > 5) return false;
  unsigned long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > 65535) return false;
  port = htons(static_cast<std::uint16_t>(v));
  return true;
}

// Takes a bare address, or one in brackets with an optional port. Without brackets every colon
// belongs to the address, so ::1:53 is an address with port 0. The output is written only on
// success.
bool ParseIPv6(const std::string& token, sockaddr_storage& out) {
  std::string host = token;
  in_port_t port = 0;
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.find(']');
    if (close == std::string::npos) return false;
    std::string rest = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!rest.empty() && (rest[0] != ':' || !ParsePort(rest.substr(1), port))) return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  // Numeric only: a host name in the list fails here at once instead of starting a DNS lookup.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
  out = {};
  std::memcpy(&out, found->ai_addr, sizeof(sockaddr_in6));
  freeaddrinfo(found);
  // Set after the copy, which would otherwise overwrite the parsed port with the one from
  // getaddrinfo.
  reinterpret_cast<sockaddr_in6&>(out).sin6_port = port;
  return true;
}

bool ParseIPv4(const std::string& token, sockaddr_storage& out) {
  std::string host = token;
  in_port_t port = 0;
  std::size_t colon = host.find(':');
  if (colon != std::string::npos) {
    if (!ParsePort(host.substr(colon + 1), port)) return false;
    host.resize(colon);
  }
  sockaddr_in a{};
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return false;
  a.sin_family = AF_INET;
  a.sin_port = port;
  out = {};
  std::memcpy(&out, &a, sizeof a);
  return true;
}

bool IsSeparator(char16_t c) { return c == u' ' || c == u'\t' || c == u',' || c == u';'; }

}  // namespace

// Everything but IPv4, null included, gets the IPv6 size; AddressText then rejects null and
// unknown families itself.
int SockAddrLength(const sockaddr* address) {
  return address && address->sa_family == AF_INET ? static_cast<int>(sizeof(sockaddr_in))
                                                  : static_cast<int>(sizeof(sockaddr_in6));
}

CStringW DnsAddressToString(const sockaddr* address, int length) {
  CStringW result;
  // Callers get an empty string on failure, whether the conversion refused the address or an
  // exception was thrown.
  try {
    std::string text;
    if (AddressText(address, length, text)) {
      result = Widen(text);
    } else {
      Q9LOG_WARNF("DnsAddressToString", "Failed to convert address to string (error: %1)", SGetLastErrorText());
    }
  } catch (...) {
    Q9LOG_CAUGHT("DnsAddressToString", "DnsAddressToString - Exception");
  }
  return result;
}

CStringW DnsAddressToString(const sockaddr* address) { return DnsAddressToString(address, SockAddrLength(address)); }

CStringW DnsAddressToString(const sockaddr_storage& address) {
  return DnsAddressToString(reinterpret_cast<const sockaddr*>(&address));
}

// Compares the address and, for IPv6, the scope, but not the port. Two addresses of family 0 are
// equal, so two unset ones match.
bool SIN_ADDR_EQUAL(const sockaddr* a, const sockaddr* b) {
  if (!a || !b) return false;
  if (a->sa_family == AF_INET6 && b->sa_family == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_scope_id == y->sin6_scope_id && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
  }
  if (a->sa_family == AF_INET && b->sa_family == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a->sa_family == 0 && b->sa_family == 0) return true;
  Q9LOG_WARNF("SIN_ADDR_EQUAL", "%1, %2, %3", "Comparing different address families",
              static_cast<int>(a->sa_family), static_cast<int>(b->sa_family));
  return false;
}

// Adds the port to the comparison. Families are compared first, so a mismatch here does not log
// the warning of SIN_ADDR_EQUAL. Two addresses of family 0 are unequal here, unlike there.
bool SockAddrEqual(const sockaddr* a, const sockaddr* b) {
  if (!a || !b || a->sa_family != b->sa_family) return false;
  if (a->sa_family == AF_INET) {
    if (reinterpret_cast<const sockaddr_in*>(a)->sin_port != reinterpret_cast<const sockaddr_in*>(b)->sin_port)
      return false;
  } else if (a->sa_family == AF_INET6) {
    if (reinterpret_cast<const sockaddr_in6*>(a)->sin6_port != reinterpret_cast<const sockaddr_in6*>(b)->sin6_port)
      return false;
  } else {
    return false;
  }
  return SIN_ADDR_EQUAL(a, b);
}

CStringW ProtocolName(int protocol) {
  if (protocol == IPPROTO_TCP) return CStringW(u"TCP");
  if (protocol == IPPROTO_UDP) return CStringW(u"UDP");
  return CStringW(u"Other: ") + Widen(std::to_string(protocol));
}

std::vector<sockaddr_storage> ParseAddressList(const char16_t* text) {
  std::vector<sockaddr_storage> list;
  if (!text) return list;
  for (const char16_t* p = text; *p;) {
    while (*p && IsSeparator(*p)) ++p;
    std::string token;
    bool ascii = true;
    for (; *p && !IsSeparator(*p); ++p) {
      // The cast below keeps only the low byte, so U+0131 would pass as the digit 1; one such unit
      // discards the whole token.
      if (*p > 0x7E || *p < 0x21) ascii = false;
      token += static_cast<char>(*p);
    }
    if (token.empty() || !ascii) continue;
    sockaddr_storage address;
    if (ParseIPv6(token, address) || ParseIPv4(token, address)) list.push_back(address);
  }
  return list;
}
