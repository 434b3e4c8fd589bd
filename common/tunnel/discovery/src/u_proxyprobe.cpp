#include "u_proxyprobe.h"

#include <cstdlib>

#include "u_channel.h"
#include "u_socket.h"

namespace q9proxy {

bool SplitProxyEntry(const std::string& text, ProxyAddress* out) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string host = text.substr(0, colon);
  // Blanks around the entry are not part of the name.
  while (!host.empty() && host.back() == ' ') host.pop_back();
  while (!host.empty() && host.front() == ' ') host.erase(0, 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // A port outside 1..65535 passes the entry over as 0 does: cut to 16 bits
  // it would name another port.
  std::uint16_t port = q9tunnel::PortNumber(std::atol(text.c_str() + colon + 1));
  if (port == 0 || host.empty()) return false;
  out->host = host;
  out->port = static_cast<std::int32_t>(port);
  return true;
}

bool ProbeProxy(const ProxyAddress& proxy, unsigned seconds) {
  USocketEx socket;
  socket.setHost(proxy.host.c_str());
  socket.setPort(static_cast<std::uint16_t>(proxy.port));
  bool ok = socket.connect(seconds) == 0;
  socket.close(true);
  return ok;
}

}  // namespace q9proxy
