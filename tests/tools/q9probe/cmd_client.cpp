// Commands over the client program's system helpers.
#include <arpa/inet.h>
#include <netdb.h>

#include <cstdio>
#include <string>

#include "m_exception.h"
#include "probe.h"
#include "system_helpers.h"
#include "win/codepage.h"

namespace {

std::u16string Wide(const std::string& utf8) {
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
  std::u16string w(static_cast<std::size_t>(n > 0 ? n : 1), u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, w.data(), n);
  w.resize(w.size() - 1);
  return w;
}

// q9probe vpnconnected: 1 when the client's own network access is up, else 0.
int VpnConnected(const q9probe::Args& args) {
  if (!args.empty()) return q9probe::Fail(87, "usage: vpnconnected");
  try {
    std::printf("%d\n", IsVPNConnected() ? 1 : 0);
    return 0;
  } catch (const UException& e) {
    return q9probe::Fail(e.GetCode(), e.GetMessage());
  }
}

// q9probe resolve HOST [PORT]: the addresses of a host name given in UTF-8, one a line.
// q9probe resolve URL (an address with a scheme): where the address redirects (cmd_config.cpp).
int Resolve(const q9probe::Args& args) {
  if (args.size() == 1 && args[0].find("://") != std::string::npos) return q9probe::ResolveRedirectCommand(args[0]);
  if (args.empty() || args.size() > 2) return q9probe::Fail(87, "usage: resolve HOST [PORT] | resolve URL");
  std::u16string host = Wide(args[0]);
  std::u16string port = args.size() > 1 ? Wide(args[1]) : std::u16string();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int rc = getaddrinfoT(host.c_str(), args.size() > 1 ? port.c_str() : nullptr, &hints, &result);
  if (rc != 0) return q9probe::Fail(rc, "getaddrinfoT() failed");
  for (addrinfo* a = result; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = a->ai_family == AF_INET6
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    inet_ntop(a->ai_family, addr, text, sizeof text);
    std::printf("%s\n", text);
  }
  freeaddrinfo(result);
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("vpnconnected", "", VpnConnected);
Q9PROBE_COMMAND("resolve", "HOST [PORT] | URL", Resolve);
