// q9probe findproxy URL: the proxy the process event handler finds for a URL.
#include <cstdio>

#include "probe.h"
#include "u_proxydiscovery.h"
#include "u_proxyevents.h"

namespace {

// Prints "HOST:PORT", or DIRECT for a direct connection. The handler starts
// with the system's settings (environment and desktop).
int FindProxy(const q9probe::Args& args) {
  if (args.size() != 1) return q9probe::Fail(87, "usage: findproxy URL");
  UEventHandlerImpl& handler = GetProcessEventHandlerImpl();
  CString host;
  std::uint32_t port = 0;
  int answer = uEventHandlerFindProxyForUrl(&handler, args[0].c_str(), &host, &port);
  if (answer != 0) return q9probe::Fail(answer, "the proxy lookup failed");
  if (port)
    std::printf("%s:%u\n", host.GetString(), port);
  else
    std::printf("DIRECT\n");
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("findproxy", "URL", FindProxy);
