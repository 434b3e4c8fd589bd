// The system's proxy settings as four inputs (detection, auto-configuration
// address, proxy list, bypass list). On Linux they come from the environment
// (https_proxy, http_proxy, no_proxy) and, where the desktop has them, its
// proxy settings (gsettings org.gnome.system.proxy); automatic detection
// takes the script address of DHCP option 252 from NetworkManager, else the
// first name of the DNS domain walk (WpadNames) that resolves.
#pragma once

#include <string>
#include <vector>

#include "m_strings.h"
#include "win/types.h"

// Flags of the per-connection settings.
constexpr DWORD PROXY_TYPE_DIRECT = 0x1;
constexpr DWORD PROXY_TYPE_PROXY = 0x2;
constexpr DWORD PROXY_TYPE_AUTO_PROXY_URL = 0x4;
constexpr DWORD PROXY_TYPE_AUTO_DETECT = 0x8;

struct SystemProxySettings {
  DWORD flags = PROXY_TYPE_DIRECT;
  CString autoConfigUrl;    // PROXY_TYPE_AUTO_PROXY_URL
  CString lastDetectedUrl;  // PROXY_TYPE_AUTO_DETECT: the script address detection found
  CString secondaryUrl;
  CString proxyServer;      // "host:port" or "http=host:port https=host:port"
  CString proxyBypass;      // entries separated by ";"
};

class ISystemProxySource {
 public:
  virtual ~ISystemProxySource() = default;
  // The settings now in force; false when they cannot be read.
  virtual bool Query(SystemProxySettings* settings) = 0;
  // Automatic detection: the address of the auto-configuration script, or a
  // Windows error code (ERROR_INTERNET_NAME_NOT_RESOLVED when nothing answers).
  virtual DWORD DetectAutoProxyUrl(CString* url) = 0;
};

// The source in use; tests put their own in place (null restores the system's).
ISystemProxySource& GetSystemProxySource();
ISystemProxySource* SetSystemProxySource(ISystemProxySource* source);

namespace q9proxy {
// The bypass list of the settings from a no_proxy text ("a.com,.b.org,*"):
// each name matches itself and the names below it.
CString BypassFromNoProxy(const char* noProxy);
// "host:port" of a proxy URL such as "http://user:secret@proxy:3128/"; empty for none.
CString HostPortFromProxyUrl(const char* url);
// True for an http or https address. Detection takes no other: an address
// that the network offers must not name a file of this machine.
bool IsWebScriptAddress(const char* address);
// The script address that a connected network's DHCP lease carries (option
// 252, as NetworkManager on the system bus gives it); false when none does
// or the service is not there. A lease whose address is no web address
// (IsWebScriptAddress) is passed over.
bool DhcpAutoProxyUrl(CString* url);
// The names the DNS walk asks in turn for a domain: "wpad." before the domain
// and before each domain above it, down to the last one that is not a public
// suffix, so never a name such as wpad.com or wpad.co.uk.
std::vector<std::string> WpadNames(const std::string& domain);
}  // namespace q9proxy
