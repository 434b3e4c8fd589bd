// The control library's registration: its registry script under
// HKLM or HKCU "Software\Classes", the browser's lists, and the registration
// of the access host q9vpn, which runs from the library's own folder.
#pragma once

#include <string>
#include <vector>

#include "com/runtime.h"
#include "m_strings.h"
#include "registry/registry.h"

namespace q9kelphost {

// The registry script, below "Software\Classes", for the library at 'module'.
std::vector<q9com::RegScriptKey> RegistrationScript(const std::string& module);
// The full path of this library (of the module that carries this code).
std::string ThisModulePath();

// Runs the script under the root's "Software\Classes" (register: ForceRemove
// keys are made afresh; unregister: they are deleted). The registrar's result;
// E_FAIL after an exception.
HRESULT UpdateRegistry(HKEY root, bool doRegister);
// The braced text of a class identifier; empty on failure (logged).
CString CStringFromCLSID(REFCLSID clsid);

// The command that registers the access host: the folder and "/q9vpn" in
// double quotes, a blank and the switch.
CString HostRegistrationCommand(const std::string& folder, const char* switchText);
// Runs it (30 s); throws UException with the exit code when it fails.
void RegisterHost(const char* switchText, bool perUser, bool doRegister);

// The registration entries: DllRegisterServer and DllUnregisterServer follow
// the browser's install scope; the user variants always act per user.
HRESULT RegisterServer();
HRESULT RegisterServerUser();
HRESULT UnregisterServer();
HRESULT UnregisterServerUser();

}  // namespace q9kelphost
