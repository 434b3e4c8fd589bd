// URL security zones: which zone a URL lies in and what a zone allows, in the
// shape of the system's URL security manager.
//
// Where the settings live (our registry; the machine's values win over the user's):
//   SOFTWARE\Halbrook\RemoteAccess\Zones\Map   one value per site pattern:
//       name "https://gw.example.com", "*.example.com", "*://10.1.2.3" ...
//       (scheme optional, "*" for any; a leading "*." covers the domain and
//       every name below it; a port, "https://gw:8443", limits the pattern
//       to URLs on that port, the scheme's default port counting for URLs
//       that name none), REG_DWORD data = the zone. SetZoneMapping writes
//       the user's patterns (the trusted-sites registration uses it), or
//       the machine's with SZM_MACHINE.
//   SOFTWARE\Halbrook\RemoteAccess\Zones\<zone>   the URL actions of a zone:
//       value name = the action in four hexadecimal digits ("1A04"), REG_DWORD
//       data = the policy. Actions not set have the built-in defaults.
//   SOFTWARE\Halbrook\RemoteAccess\Zones  "IntranetName" (REG_DWORD, default 1):
//       host names without a dot count as Local Intranet.
// Without a pattern: file URLs of this machine are Local Machine, other file
// URLs Local Intranet, everything else Internet.
#pragma once

#include <string>
#include <vector>

#include "win/types.h"

namespace q9zone {

enum : DWORD {
  URLZONE_LOCAL_MACHINE = 0,
  URLZONE_INTRANET = 1,
  URLZONE_TRUSTED = 2,
  URLZONE_INTERNET = 3,
  URLZONE_UNTRUSTED = 4,
};

constexpr DWORD URLACTION_CLIENT_CERT_PROMPT = 0x1A04;
constexpr DWORD URLPOLICY_ALLOW = 0;
constexpr DWORD URLPOLICY_QUERY = 1;
constexpr DWORD URLPOLICY_DISALLOW = 3;

constexpr DWORD PUAF_NOUI = 0x1;
constexpr DWORD SZM_CREATE = 0x0;
constexpr DWORD SZM_DELETE = 0x1;
// Ours: the pattern goes to the machine's map, which every user's zone check
// reads (for an installation that runs as root).
constexpr DWORD SZM_MACHINE = 0x100;

constexpr const char* kZonesKey = "SOFTWARE\\Halbrook\\RemoteAccess\\Zones";
constexpr const char* kZoneMapKey = "SOFTWARE\\Halbrook\\RemoteAccess\\Zones\\Map";

class InternetSecurityManager {
 public:
  // S_OK and the zone, or E_INVALIDARG for a text that is no URL.
  HRESULT MapUrlToZone(const char16_t* url, DWORD* zone, DWORD flags);
  // The policy of the URL's zone for the action: S_OK when it allows, S_FALSE
  // when it does not (the policy is written either way); E_INVALIDARG for a
  // bad URL or a policy buffer under 4 bytes.
  HRESULT ProcessUrlAction(const char16_t* url, DWORD action, BYTE* policy, DWORD policySize, const BYTE* context,
                           DWORD contextSize, DWORD flags, DWORD reserved);
  // Adds (SZM_CREATE) or removes (SZM_DELETE) a user's pattern, or the
  // machine's (| SZM_MACHINE); a pattern that map already has for another
  // zone answers HRESULT_FROM_WIN32(ERROR_FILE_EXISTS).
  HRESULT SetZoneMapping(DWORD zone, const char16_t* pattern, DWORD flags);
  // The patterns of a zone, the machine's first.
  HRESULT GetZoneMappings(DWORD zone, std::vector<std::string>* patterns);
};

// The entry through which every manager of the process answers
// ProcessUrlAction. AttachProcessUrlAction puts a hook in its place and gives
// back the entry it replaced, to which the hook hands what it does not decide
// (null for a null hook, which changes nothing).
using ProcessUrlActionEntry = HRESULT (*)(InternetSecurityManager* self, const char16_t* url, DWORD action,
                                          BYTE* policy, DWORD policySize, const BYTE* context, DWORD contextSize,
                                          DWORD flags, DWORD reserved);
ProcessUrlActionEntry AttachProcessUrlAction(ProcessUrlActionEntry hook);

// The hook of the processes that run a web logon: a gateway among the trusted
// sites gets the user's client certificate without a prompt; every other
// action is the zones' own answer. Once per process; true when it is in
// place (also when it was before). The removal gives the zones back the entry
// the hook replaced.
bool InstallTrustedSiteCertificateHook();
void RemoveTrustedSiteCertificateHook();

}  // namespace q9zone
