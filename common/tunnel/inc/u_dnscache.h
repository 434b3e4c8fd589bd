// The per-process cache of resolved host names with its table of preferred
// tunnel addresses; the process-wide event handler owns the one instance and
// answers the socket channels' address questions from it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "m_object.h"
#include "m_sync.h"

class UDNSCacheEx : public UObject {
 public:
  // The system's resolution and clock. resolve fills the IPv4 and IPv6 address
  // texts in the resolver's order and answers 0, or a resolver error number with
  // its text. now answers seconds since 1970.
  struct SystemHooks {
    std::function<int(const char* host, std::vector<CString>& v4, std::vector<CString>& v6, CString& errorText)>
        resolve;
    std::function<std::int64_t()> now;
  };

  static constexpr std::int64_t kLifetimeSeconds = 1800;

  // Empty hooks mean the system resolver and clock.
  explicit UDNSCacheEx(SystemHooks hooks = {});
  ~UDNSCacheEx() override = default;
  UDNSCacheEx(const UDNSCacheEx&) = delete;
  UDNSCacheEx& operator=(const UDNSCacheEx&) = delete;

  // 0 with the address at that index in 'address', 5 when there is none (or
  // the arguments are invalid). 'address' is first set to the host. An address
  // text answers itself at index 0; a host with a preferred address answers
  // only that one.
  virtual int ResolveHostName(const char* host, int index, CString* address);
  // Sets or replaces the host's preferred address; a null address removes it. 0.
  virtual int setPreferredTunnelIP(const char* host, const char* address);
  // 'address' = the preferred address, or empty. 0.
  virtual int getPreferredTunnelIP(const char* host, CString* address);
  virtual void clear();

 private:
  struct Entry {
    CString host;
    std::int64_t resolvedAt;
    std::int64_t lifetime;
    std::vector<CString> addresses;  // IPv4 first, then IPv6, each in the resolver's order
  };

  UPropertyList m_preferred;
  std::vector<Entry> m_cache;
  UCriticalSection m_lock;
  SystemHooks m_hooks;
};
