/*
 * Writes the address part of an IPv4 or IPv6 socket address as wide text, without port or scope,
 * and answers an empty string, with a logged error, for anything else.
 */
#include "IpAddressToString.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "m_log.h"

namespace {
constexpr unsigned kWsaEAfNoSupport = 10047;
constexpr unsigned kWsaEFault = 10014;
}  // namespace

CStringW IpAddressToString(const sockaddr* address) {
  char text[65] = {};
  const char* done = nullptr;
  // Logged for a null address; an unsupported family replaces it with 10047 below.
  unsigned error = kWsaEFault;
  if (address && address->sa_family == AF_INET) {
    done = inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address && address->sa_family == AF_INET6) {
    done = inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  } else if (address) {
    error = kWsaEAfNoSupport;
  }
  if (!done) {
    Q9LOG_ERROR("IpAddressToString", "InetNtop returned error", error);
    return CStringW();
  }
  CStringW result;
  // inet_ntop writes plain ASCII, so each byte widens to one UTF-16 unit.
  for (const char* p = text; *p; ++p) result += static_cast<char16_t>(*p);
  return result;
}
