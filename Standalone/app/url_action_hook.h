// The client's hook of the zones' URL-action check: a gateway among the
// trusted sites gets the user's client certificate without a prompt, also
// when the web logon runs in this process (one-process logon, a resumed
// session), where the logon-UI process's own hook is not there.
#pragma once

// Once per process; true when the hook is in place (also when it was before).
bool InstallClientUrlActionHook();
// Gives the zones their own entry back; nothing when no hook is installed.
void RemoveClientUrlActionHook();
