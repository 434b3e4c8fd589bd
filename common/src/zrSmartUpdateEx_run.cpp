// The component update request and its worker thread.
#include <strings.h>

#include "m_log.h"
#include "m_sync.h"
#include "zrSmartUpdateEx.h"

namespace {

// The suite's own controls that the browser may run without asking once the
// package installer has put them in place.
const char* const kPreapprovedControls[] = {
    "{DB5B5FAB-8F4D-4E27-9DA1-494C73CF256D}",  // ClientAPI
    "{73AB4876-7734-47C1-87FD-E805EC99108D}",  // VPN Manager
    "{309D6B79-965E-4A32-9AE4-45508201E2BD}",  // Kelphost Class
    "{79CB9E86-830C-41C2-8DCC-69292F45E678}",  // Host Control
    Q9_INSTALLER_CONTROL_CLSID,                // Auto Update
    "{D4EA65D0-03D7-4684-9F85-58A628518867}",  // Policy Agent Host Class
    "{99809225-3DEF-4A38-A12B-2B8F30B17D0B}",  // SSL Tunnel
};

}  // namespace

bool USmartUpdateEx::checkAndAddToPreapprovedList(int a_nScope, const char* a_pszClsid) {
  if (!a_pszClsid || !*a_pszClsid) return false;
  for (const char* id : kPreapprovedControls) {
    if (::strcasecmp(id, a_pszClsid) != 0) continue;
    int rc = AddToPreApprovedList(a_nScope, id);
    Q9LOG_DETAIL("USmartUpdateEx::checkAndAddToPreapprovedList", "control added to PreApproved list", id, rc);
    return rc == 0;
  }
  return false;
}
