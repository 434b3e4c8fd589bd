// The proxies an auto-configuration script names: splitting a PROXY entry and
// testing that the proxy accepts a TCP connection.
#pragma once

#include <cstdint>
#include <string>

namespace q9proxy {

struct ProxyAddress {
  std::string host;  // without the brackets of an IPv6 address
  std::int32_t port = 0;
};

// "host:port" split at its last ":" (so "[2001:db8::1]:3128" works). False
// when there is no ":" after the first character or the port is outside 1..65535.
bool SplitProxyEntry(const std::string& text, ProxyAddress* out);

// True when the proxy accepts a TCP connection within the time; the connection is closed again.
bool ProbeProxy(const ProxyAddress& proxy, unsigned seconds);

}  // namespace q9proxy
