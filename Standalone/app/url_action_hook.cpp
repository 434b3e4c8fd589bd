/*
 * Forwards install and removal to q9zone; no hook state is kept here.
 */
#include "url_action_hook.h"

#include "urlzone/security_manager.h"

bool InstallClientUrlActionHook() { return q9zone::InstallTrustedSiteCertificateHook(); }

void RemoveClientUrlActionHook() { q9zone::RemoveTrustedSiteCertificateHook(); }
