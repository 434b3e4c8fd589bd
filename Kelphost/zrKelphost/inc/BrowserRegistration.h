// The browser's lists for the control and its removal at unregistration: the
// allowed domains of a control, the browser's install scope (the host's
// setting "IEInstallScope"), removing a control with the classes that share
// its type library (USmartUpdateEx::RemoveControl, with the installer).
#pragma once

#include "m_strings.h"
#include "registry/registry.h"

// "Software\Microsoft\Windows\CurrentVersion\Ext\Stats\<clsid>\iexplore\AllowedDomains\<mask>"
// created under the root; false for an empty identifier or mask (warned).
bool AddToIEAllowedDomains(HKEY root, const char* clsid, const char* domainMask);
// Whether the control's allowed-domains key exists under the root.
bool IsExistIEAllowedDomainsKey(HKEY root, const char* clsid);
// The browser's install scope: 2 per user; 0 when the setting is missing.
// Read from the host's settings key ("SOFTWARE\Halbrook\RemoteAccess\NAHost",
// value "IEInstallScope"), the user's before the machine's.
DWORD GetIEInstallScope();
// The pre-approved entry of a control under the root deleted; false for an
// empty identifier (warned) or when it could not be deleted.
bool RemoveFormIEPreApprovedList(HKEY root, const char* clsid);

