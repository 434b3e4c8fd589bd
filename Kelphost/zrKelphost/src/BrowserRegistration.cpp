// The browser's lists for the control: allowed domains, install scope and the
// pre-approved entry.
#include "BrowserRegistration.h"

#include "CustomProtocol.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_registry.h"

namespace {

// Builds registry paths below the browser's Stats and PreApproved keys, where the class identifier
// names the subkey, and reads the install scope from the host's settings. Empty arguments are
// refused before a path is built, and failures come back as false, so callers need no exception
// handling for the two functions that catch.
constexpr const char* kStatsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Ext\\Stats\\";
constexpr const char* kPreApprovedKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\PreApproved\\";

CString AllowedDomainsKey(const char* clsid) { return CString(kStatsKey) + clsid + "\\iexplore\\AllowedDomains"; }

}  // namespace

bool AddToIEAllowedDomains(HKEY root, const char* clsid, const char* domainMask) {
  static const char* kWhere = "AddToIEAllowedDomains";
  if (!clsid || !*clsid) {
    Q9LOG_WARN(kWhere, "Invalid argument: szCLSID");
    return false;
  }
  if (!domainMask || !*domainMask) {
    Q9LOG_WARN(kWhere, "Invalid argument: szDomainMask");
    return false;
  }
  try {
    // The mask becomes the last key name, so "*" gives "...\AllowedDomains\*". A UBreakException
    // returns false without a log entry.
    return AddRegistryKeyA(root, AllowedDomainsKey(clsid) + "\\" + domainMask) == 0;
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "AddToIEAllowedDomains - EXCEPTION");
  }
  return false;
}

bool IsExistIEAllowedDomainsKey(HKEY root, const char* clsid) {
  if (!clsid || !*clsid) {
    Q9LOG_WARN("IsExistIEAllowedDomainsKey", "Invalid argument: szCLSID");
    return false;
  }
  HKEY key = nullptr;
  if (RegOpenKeyA(root, AllowedDomainsKey(clsid), &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

DWORD GetIEInstallScope() {
  constexpr DWORD kMissing = 0xFFFFFFFFu;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    // The all-ones default marks a missing value, so a stored 0 under the user still wins over the
    // machine's setting.
    DWORD scope = GetRegistryAsDWORDA(root, q9::CustomProtocol::kSettingsKey, "IEInstallScope", kMissing);
    if (scope != kMissing) return scope;
  }
  return 0;
}

bool RemoveFormIEPreApprovedList(HKEY root, const char* clsid) {
  static const char* kWhere = "RemoveFormIEPreApprovedList";
  // With an empty identifier the path would be the PreApproved key itself, and the tree deletion
  // would take every control's entry.
  if (!clsid || !*clsid) {
    Q9LOG_WARN(kWhere, "Invalid argument: szCLSID");
    return false;
  }
  try {
    return RegDeleteTreeA(root, CString(kPreApprovedKey) + clsid) == ERROR_SUCCESS;
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "RemoveFormIEPreApprovedList() -  EXCEPTION");
  }
  return false;
}
