#include "u_processinit.h"

#include <mutex>

#include "u_certdecisions.h"
#include "u_eventhandlerimpl.h"
#include "u_proxycredentials.h"
#include "u_proxydiscovery.h"

void InitProcessEventHandler() {
  // Explicit and guarded: a program and the library it loads both call it,
  // and the second call must not replace the first one's caches.
  static std::once_flag once;
  std::call_once(once, [] {
    InstallCertificateDecisions();
    InstallProxyCredentialsOperations();
    InstallProxyDiscovery(GetProcessEventHandlerImpl());
  });
}
