#include "url_action_hook.h"

#include <cstring>

#include "urlzone/security_manager.h"

namespace {

// The entry the zones answered through before the hook.
q9zone::ProcessUrlActionEntry g_savedEntry = nullptr;

HRESULT Hook_ProcessUrlAction(q9zone::InternetSecurityManager* self, const char16_t* url, DWORD action, BYTE* policy,
                              DWORD policySize, const BYTE* context, DWORD contextSize, DWORD flags, DWORD reserved) {
  if (action == q9zone::URLACTION_CLIENT_CERT_PROMPT && url && policy && policySize == sizeof(DWORD)) {
    DWORD zone = 0;
    if (SUCCEEDED(self->MapUrlToZone(url, &zone, 0)) && zone == q9zone::URLZONE_TRUSTED) {
      const DWORD allow = q9zone::URLPOLICY_ALLOW;
      std::memcpy(policy, &allow, sizeof allow);
      return S_OK;
    }
  }
  return g_savedEntry(self, url, action, policy, policySize, context, contextSize, flags, reserved);
}

}  // namespace

bool InstallClientUrlActionHook() {
  if (g_savedEntry) return true;
  g_savedEntry = q9zone::AttachProcessUrlAction(&Hook_ProcessUrlAction);
  return g_savedEntry != nullptr;
}

void RemoveClientUrlActionHook() {
  if (!g_savedEntry) return;
  q9zone::AttachProcessUrlAction(g_savedEntry);
  g_savedEntry = nullptr;
}
