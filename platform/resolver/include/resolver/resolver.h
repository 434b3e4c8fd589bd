// The system's DNS client settings, seen as the keys and values of the DNS
// client's registry layout, so that code written for those keys patches the
// settings of this system:
//
// - the parameters key ("SYSTEM\CurrentControlSet\Services\Tcpip\Parameters"):
//   "SearchList" (REG_SZ, names joined by ",") is the resolver's search list,
//   "Domain" (REG_SZ) its domain;
// - the interfaces key ("...\Parameters\Interfaces"): one subkey per link,
//   named as the link, with "NameServer" (REG_SZ, servers joined by ",") and
//   "IPAddress" (REG_MULTI_SZ, the link's first address, IPv4 before IPv6; read only).
//
// Every other value (backups above all) is a value of the registry layer's
// machine hive at the same key. Which settings stand behind the keys is the
// backend's choice (the machine setting "DnsClientSettings" under
// "SOFTWARE\Halbrook\RemoteAccess"):
// - "file": the resolver file ("ResolverConfigFile", /etc/resolv.conf when
//   unset): its search and domain lines; its nameserver lines belong to the
//   link of the default route. A change rewrites the file atomically at the
//   target of a symbolic link, or in place where the file is a mount point;
//   its other lines are kept.
// - "resolved": systemd-resolved over the system bus: "SearchList" is the
//   search domains of the default route's link (its routing-only domains are
//   kept), each link's "NameServer" its DNS servers; "Domain" is the
//   registry's.
// - "registry": the registry layer's keys alone, as they are.
// Unset, systemd-resolved where the resolver file is one of its own (under
// /run/systemd/resolve), else the resolver file.
//
// Keys follow the registry functions' conventions: sizes in bytes, text in
// UTF-16 with its terminator, ERROR_* results.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "network/network.h"
#include "registry/registry.h"

namespace q9resolver {

constexpr const char16_t* kParametersKey = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char16_t* kInterfacesKey = u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

class Key {
 public:
  virtual ~Key() = default;
  virtual LSTATUS QueryValue(const char16_t* name, DWORD* type, BYTE* data, DWORD* bytes) = 0;
  virtual LSTATUS SetValue(const char16_t* name, DWORD type, const BYTE* data, DWORD bytes) = 0;
  virtual LSTATUS DeleteValue(const char16_t* name) = 0;
  // Values by position: *nameChars in, the buffer in characters with the
  // terminator; out, the length without it.
  virtual LSTATUS EnumValue(DWORD index, char16_t* name, DWORD* nameChars, DWORD* type, BYTE* data,
                            DWORD* bytes) = 0;
  virtual LSTATUS EnumKey(DWORD index, char16_t* name, DWORD* nameChars) = 0;
  virtual LSTATUS OpenSubKey(const char16_t* name, REGSAM access, std::unique_ptr<Key>* key) = 0;
};

enum class Backend { kRegistry, kResolverFile, kResolved };

Backend ActiveBackend();
// The resolver file of the "file" backend.
std::string ResolverFilePath();

LSTATUS OpenParametersKey(REGSAM access, std::unique_ptr<Key>* key);
LSTATUS OpenInterfacesKey(REGSAM access, std::unique_ptr<Key>* key);

// Whether the link of that name is up with a carrier: 0 with *up set,
// ERROR_NOT_FOUND when there is no such link, or the error of the query.
DWORD InterfaceOperational(const char16_t* name, bool* up);

// The system source's adapters with their DNS servers: a link whose source
// names none (the kernel's never does) gets the servers of its "NameServer"
// value in the interfaces key, so each backend's servers are seen as the
// adapter's (the resolver file's belong to the default route's link).
DWORD GetAdaptersWithDnsServers(std::vector<q9net::Adapter>* adapters);

// A watch of what the mapped values stand for: the resolver file (its folder
// and that of its target, as it is replaced by rename) and, for resolved, the
// files resolved writes at every change of its links. Its descriptor turns
// readable when something may have changed; Changed reads what is queued.
class SettingsWatch {
 public:
  // Null with *error set when no watch could be set up at all.
  static std::unique_ptr<SettingsWatch> Start(DWORD* error);
  ~SettingsWatch();
  SettingsWatch(const SettingsWatch&) = delete;
  SettingsWatch& operator=(const SettingsWatch&) = delete;

  int Descriptor() const { return fd_; }
  // Reads every queued event: true when one concerns a watched file.
  bool Changed();

 private:
  SettingsWatch(int fd, std::vector<std::string> names) : fd_(fd), names_(std::move(names)) {}
  int fd_;
  std::vector<std::string> names_;  // the file names watched (in any watched folder)
};

}  // namespace q9resolver
