/*
 * Resolves host names to addresses, with a cache in front of the system resolver and a table of
 * preferred addresses in front of both. Callers ask by index, starting at 0, and count up until
 * they get 5. One lock guards the table and the cache; it stays held during a lookup, so other
 * callers wait meanwhile.
 */
#include "u_dnscache.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <netdb.h>
#include <sys/socket.h>

#include "m_exception.h"
#include "UIPAddress.h"
#include "m_log.h"
#include "m_neterrors.h"
#include "u_net.h"

namespace {

int SystemResolve(const char* host, std::vector<CString>& v4, std::vector<CString>& v6, CString& errorText) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo lists an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // errno goes into the error translation, so a stale value must not be left in it.
  errno = 0;
  int rc = ::getaddrinfo(host, nullptr, &hints, &list);
  if (rc != 0) {
    int code = q9tunnel::WsaFromResolver(rc, errno);
    errorText = GetNetworkErrorText(code);
    return code;
  }
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (ai->ai_family == AF_INET)
      bytes = &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr;
    else if (ai->ai_family == AF_INET6)
      bytes = &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    else
      continue;
    if (!::inet_ntop(ai->ai_family, bytes, text, sizeof text)) {
      Q9LOG_ERROR("UDNSCacheEx::ResolveHostName", "inet_ntop failed for one of ip address of the host");
      continue;
    }
    (ai->ai_family == AF_INET ? v4 : v6).emplace_back(text);
  }
  ::freeaddrinfo(list);
  return 0;
}

std::int64_t SystemNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

}  // namespace

// Empty hooks are replaced by the system resolver and clock, so later code calls both without
// checking.
UDNSCacheEx::UDNSCacheEx(SystemHooks hooks) : m_hooks(std::move(hooks)) {
  if (!m_hooks.resolve) m_hooks.resolve = SystemResolve;
  if (!m_hooks.now) m_hooks.now = SystemNow;
}

int UDNSCacheEx::ResolveHostName(const char* host, int index, CString* address) {
  if (!address) {
    Q9LOG_WARN("UDNSCacheEx::ResolveHostName", "Invalid IP Address parameter");
    return 5;
  }
  *address = host ? host : "";
  // An empty name or an address literal is its own single answer: index 0 succeeds with the input,
  // index 1 gives 5.
  if (!host || !*host) {
    Q9LOG_DETAIL("UDNSCacheEx::ResolveHostName", "empty input. Do not resolve");
    return index == 0 ? 0 : 5;
  }
  switch (HostAddressType::Parse(host)) {
    case HostAddressType::Invalid:
      Q9LOG_ERROR("UDNSCacheEx::ResolveHostName", "invalid hostname", host);
      return 5;
    case HostAddressType::IPv4:
    case HostAddressType::IPv6:
      return index == 0 ? 0 : 5;
    case HostAddressType::HostName:
      break;
  }
  // Must come before the cast to size_t below, which would turn -1 into a huge index.
  if (index < 0) return 5;

  UAutoSync lock(m_lock);
  // A preferred address replaces the resolver's answers entirely, so this host has exactly one
  // entry.
  if (m_preferred.find(host)) {
    if (index == 0) {
      *address = m_preferred.getValueByName(host);
      return 0;
    }
    Q9LOG_DETAIL("UDNSCacheEx::ResolveHostName", "no more entries in preferred table for this host");
    return 5;
  }

  std::int64_t now = m_hooks.now();
  // Done before the search, because erasing would invalidate the entry pointer. An entry whose age
  // equals its lifetime is still used.
  std::erase_if(m_cache, [now](const Entry& e) { return now - e.resolvedAt > e.lifetime; });

  Entry* entry = nullptr;
  for (Entry& e : m_cache)
    if (e.host.CompareNoCase(host) == 0) entry = &e;
  if (!entry) {
    std::vector<CString> v4, v6;
    CString errorText;
    int rc = m_hooks.resolve(host, v4, v6, errorText);
    // Failures and empty answers are not cached, so the next call asks the resolver again.
    if (rc != 0) {
      Q9LOG_ERROR("UDNSCacheEx::ResolveHostName", "Unable to resolve", host, errorText);
    } else if (!v4.empty() || !v6.empty()) {
      Entry e{CString(host), now, kLifetimeSeconds, std::move(v4)};
      // IPv4 comes first: two IPv4 addresses and one IPv6 address put the latter at index 2.
      e.addresses.insert(e.addresses.end(), v6.begin(), v6.end());
      m_cache.push_back(std::move(e));
      // Taken after push_back, which may move the whole vector.
      entry = &m_cache.back();
    }
  }
  if (entry && static_cast<std::size_t>(index) < entry->addresses.size()) {
    *address = entry->addresses[static_cast<std::size_t>(index)];
    return 0;
  }
  return 5;
}

// A null address removes the preference, and the cache and resolver apply again.
int UDNSCacheEx::setPreferredTunnelIP(const char* host, const char* address) {
  if (!host) return 0;
  UAutoSync lock(m_lock);
  if (address)
    m_preferred.setValue(host, address);
  else
    m_preferred.remove(host);
  return 0;
}

// Returns 0 even when there is no preference; an empty address tells the caller so.
int UDNSCacheEx::getPreferredTunnelIP(const char* host, CString* address) {
  if (!host || !address) return 0;
  address->Empty();
  UAutoSync lock(m_lock);
  if (m_preferred.find(host)) *address = m_preferred.getValueByName(host);
  return 0;
}

void UDNSCacheEx::clear() {
  UAutoSync lock(m_lock);
  m_preferred.removeAll();
  m_cache.clear();
}
