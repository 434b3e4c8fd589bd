// Bringing the relays up to date: one UDP and one TCP relay for every DNS
// server of every working adapter (and of the VPN), each with the driver's
// mapping rule; the system's DNS suffixes, the watches that call for the next
// pass, and the router.
#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "DNSRegistry.h"
#include "DNSRelayProxy.h"
#include "FltDriver.h"
#include "SockAddrHelpers.h"
#include "device/device.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "registry/registry.h"
#include "resolver/resolver.h"
#include "win/event.h"

namespace {

const sockaddr* Sa(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

// The process-wide counter of relay ports.
std::atomic<std::uint16_t> g_nextRelayPort{7777};

constexpr DWORD kErrorNotEnoughQuota = 1816;

// The interface type numbers the relay logs and tests (24: software loopback).
DWORD InterfaceType(const q9net::Link& link) {
  // Tested before the link type: a loopback link has a hardware type of its own, which the switch
  // would turn into 1.
  if (link.Loopback()) return 24;
  switch (link.type) {
    case ARPHRD_ETHER: return 6;
    case ARPHRD_PPP: return 23;
    case ARPHRD_NONE: return 131;
    default: return 1;
  }
}

// A link that is not up, as an interface operational status (RFC 2863's
// ifOperStatus): 2 down (administratively), 5 dormant, 7 up without a carrier.
unsigned OperationalStatus(const q9net::Link& link) {
  constexpr std::uint32_t kDormant = 1u << 17;  // the kernel's IFF_DORMANT (linux/if.h)
  // The order decides when several conditions hold: a link that is administratively down gives 2
  // even if its dormant flag is set. The last return is right only for a link already known not to
  // be up, as in ReconfigureRelays.
  if (!(link.flags & IFF_UP)) return 2;
  if (link.flags & kDormant) return 5;
  return 7;
}

// Any family other than AF_INET gets the IPv6 size, so the caller has to rule out foreign families
// itself; CreateNewRelayThrow does so before it creates anything.
int Length(const sockaddr_storage& s) {
  return s.ss_family == AF_INET ? static_cast<int>(sizeof(sockaddr_in)) : static_cast<int>(sizeof(sockaddr_in6));
}

bool SetToFirstIPv4Address(const q9net::Adapter* adapter, sockaddr_storage& out) {
  const char* F = "setToFirstIPv4Address";
  if (!adapter) {
    Q9LOG_ERROR(F, "input parameter is NULL");
    return false;
  }
  for (const auto& a : adapter->addresses) {
    if (a.address.ss_family != AF_INET) continue;
    Q9LOG_DETAIL(F, "found unicast IPv4 address", DnsAddressToString(a.address));
    // Only the address is written; the family and the port that BuildLocalAddr put into out stay
    // as they are.
    reinterpret_cast<sockaddr_in&>(out).sin_addr = reinterpret_cast<const sockaddr_in&>(a.address).sin_addr;
    return true;
  }
  return false;
}

bool SetToFirstIPv6LinkLocal(const q9net::Adapter* adapter, sockaddr_storage& out) {
  const char* F = "setToFirstIPv6LinkLocal";
  if (!adapter) {
    Q9LOG_ERROR(F, "input parameter is NULL");
    return false;
  }
  for (const auto& a : adapter->addresses) {
    if (a.address.ss_family != AF_INET6) continue;
    Q9LOG_DETAIL(F, "found IPv6 address", DnsAddressToString(a.address));
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a.address);
    if (!IsIPv6LinkLocal(v6.sin6_addr.s6_addr)) continue;
    Q9LOG_DETAIL(F, "found link local IPv6 address");
    auto& o = reinterpret_cast<sockaddr_in6&>(out);
    o.sin6_addr = v6.sin6_addr;
    // A link-local address is ambiguous without its interface, so the scope has to travel with it
    // or the later bind could not tell which link is meant.
    o.sin6_scope_id = v6.sin6_scope_id;
    o.sin6_flowinfo = v6.sin6_flowinfo;
    return true;
  }
  return false;
}

// Picks the address a relay listens on. With multiHomed it is the adapter's first IPv4 or first
// link-local IPv6 address; without it, or when the adapter has none, it is a loopback address. The
// result is a complete address with family and port.
sockaddr_storage BuildLocalAddr(const q9net::Adapter* adapter, int family, bool multiHomed) {
  const char* F = "BuildLocalAddr";
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(family);
  // A port number is used up on each call, even when the caller then finds a relay that already
  // serves the server and drops this address.
  SetSockAddrPort(reinterpret_cast<sockaddr*>(&local), g_nextRelayPort.fetch_add(1));
  if (family == AF_INET) {
    if (multiHomed) {
      Q9LOG_DETAIL(F, "try to bind to an external interface");
      if (SetToFirstIPv4Address(adapter, local)) return local;
      Q9LOG_DETAIL(F, "external interface was not found, falling back to the default behavior");
    }
    inet_pton(AF_INET, "127.77.77.77", &reinterpret_cast<sockaddr_in&>(local).sin_addr);
    return local;
  }
  if (multiHomed) {
    Q9LOG_DETAIL(F, "try to bind to a link-local interface");
    if (SetToFirstIPv6LinkLocal(adapter, local)) return local;
    Q9LOG_DETAIL(F, "link local interface was not found, falling back to the default behavior");
  }
  SetIPv6Loopback(reinterpret_cast<sockaddr_in6&>(local).sin6_addr.s6_addr);
  return local;
}

// A string value that counts: a text of more than one character.
bool ReadText(q9resolver::Key* key, const char16_t* name, DWORD maxBytes, std::u16string* text, LSTATUS* status) {
  char16_t buffer[512] = {};
  // The buffer holds 1024 bytes and the callers pass 1023 or 1022, so the size limit must stay
  // within that if either is changed.
  DWORD type = 0, bytes = maxBytes;
  LSTATUS r = key->QueryValue(name, &type, reinterpret_cast<BYTE*>(buffer), &bytes);
  // Handed out before the type and length tests, so a caller can tell a value that could not be
  // read from one that was read but holds no usable text.
  if (status) *status = r;
  if (r != ERROR_SUCCESS) return false;
  // Registry strings need not be terminated, so the last character is forced to zero before the
  // buffer is used as a C string.
  buffer[511] = 0;
  // Sizes are in bytes and include the terminator: an empty text has 2 bytes and is refused, "a"
  // has 4 and passes.
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || bytes <= 2) return false;
  *text = buffer;
  return true;
}

}  // namespace

// Adds or removes a mapping rule, depending on code. Both uses build the rule from the same record
// fields, so the addresses in a record must not change between adding and removing, or the driver
// would be asked to remove a different rule. On false the callers take the reason from the last
// error.
bool DNSRelayProxy::SendRule(DWORD code, const DNSRelayInfo& record) {
  FLT_MAPPING_RULE rule{};
  rule.protocol = static_cast<std::uint16_t>(record.Protocol);
  rule.processId = static_cast<std::uint32_t>(::getpid());
  BuildMappingRule(&rule, Sa(record.ServerAddress), Sa(record.LocalAddress));
  DWORD returned = 0;
  return DeviceIoControl(m_device, code, &rule, sizeof rule, nullptr, 0, &returned, nullptr) != FALSE;
}

// One full pass, run as mark and sweep: the existing relays are unmarked, the adapters' and the
// VPN's servers mark the relays they still need or create new ones, and what stays unmarked is
// removed. Access flags, suffixes, watches and the router follow in that order, because the router
// is built from the finished relays and suffixes.
void DNSRelayProxy::ReconfigureRelays() {
  const char* F = "DNSRelayProxy::ReconfigureRelays";
  const bool multiHomed = m_bindToExternalInterfaces;
  DropAllTunnelServerRequests();
  if (multiHomed) {
    Q9LOG_DETAIL(F, "bind DNS proxies to external interfaces. Removing all existing listeners...");
    while (!m_relays.empty()) RemoveRelay(0);
  } else {
    // CreateNewRelayThrow sets the mark again on a relay that still fits, which keeps its socket
    // and its driver rule through the pass.
    for (auto& r : m_relays) r.Configured = 0;
  }
  StopPoint();
  std::vector<q9net::Adapter> adapters;
  if (DWORD e = q9resolver::GetAdaptersWithDnsServers(&adapters)) {
    Q9LOG_ERRORF(F, "Failed to get the list of DNS servers in the system (GetAdaptersAddresses error %1)",
                 static_cast<unsigned long>(e));
    // The pass goes on without adapters, so relays that the VPN list does not ask for are swept
    // away below.
    adapters.clear();
  }
  // Points into adapters, so that vector must not change until CreateRelaysForServers has used the
  // pointer. It stays null when no adapter is usable.
  const q9net::Adapter* firstUsable = nullptr;
  for (const auto& adapter : adapters) {
    // The adapter list is asked for without friendly names.
    CString text = FormatArgs("adapter: %1, type: %2, index: %3", "", static_cast<unsigned>(InterfaceType(adapter.link)),
                              static_cast<unsigned>(adapter.link.index))
                       .str();
    // Both tests run before the adapter is skipped, so a loopback adapter that is also down gets
    // both log lines.
    bool skip = false;
    if (adapter.link.Loopback()) {
      Q9LOG_DETAIL(F, text + " is loopback adapter, skip");
      skip = true;
    }
    if (!adapter.link.Up()) {
      Q9LOG_DETAILF(F, "%1 is not operational, state: %2, skip", text, OperationalStatus(adapter.link));
      skip = true;
    }
    if (skip) continue;
    Q9LOG_DETAIL(F, text);
    if (!firstUsable) firstUsable = &adapter;
    for (const auto& server : adapter.dnsServers) {
      if (server.ss_family == AF_INET6 &&
          IsIPv6SiteLocal(reinterpret_cast<const sockaddr_in6&>(server).sin6_addr.s6_addr)) {
        Q9LOG_DETAIL(F, "Skipping IPv6 Site Local DNS server address", DnsAddressToString(server));
        continue;
      }
      CreateNewRelay(server, adapter, IPPROTO_UDP, 53);
      CreateNewRelay(server, adapter, IPPROTO_TCP, 53);
    }
  }
  Q9LOG_DETAIL(F, "Done with adapters");
  StopPoint();

  CStringW vpnText;
  {
    std::lock_guard<std::mutex> lock(m_configLock);
    vpnText = m_vpnDnsServers;
  }
  // Parsed from the copy, so the configuration lock is not held during the parsing or the socket
  // and driver work after it.
  std::vector<sockaddr_storage> vpnServers = ParseAddressList(vpnText.GetString());
  CreateRelaysForServers(vpnServers, firstUsable);

  bool accessControl;
  {
    std::lock_guard<std::mutex> lock(m_configLock);
    // Access is restricted only when there is a pattern or an exclusion list and also a VPN
    // server; with no VPN server every relay stays allowed.
    accessControl = (!m_accessPattern.IsEmpty() || !m_excludedNames.IsEmpty()) && !m_vpnDnsServers.IsEmpty();
    if (accessControl)
      Q9LOG_DETAILF(F, "Access pattern: '%1', excluded: '%2'", m_accessPattern, m_excludedNames);
  }
  for (std::size_t i = 0; i < m_relays.size();) {
    DNSRelayInfo& r = m_relays[i];
    if (!r.Configured) {
      Q9LOG_DETAIL(F, "Removing non configured relays");
      // The index is not advanced here, because the entry that moves into this place has not been
      // looked at yet; r must not be used after the removal.
      RemoveRelay(i);
      continue;
    }
    DWORD allow = 1;
    if (accessControl) {
      allow = 0;
      for (auto& v : vpnServers)
        if (v.ss_family == r.ServerAddress.ss_family && SIN_ADDR_EQUAL(Sa(v), Sa(r.ServerAddress))) allow = 1;
    }
    Q9LOG_DETAILF(F, "Set access %1 for %2, %3", allow ? "allow" : "deny",
                  DnsAddressToString(Sa(r.ServerAddress), r.ServerAddressLength), ProtocolName(r.Protocol));
    r.ToVpnServer = allow;
    ++i;
  }

  if (m_watchedKey) {
    // The state is taken before closing: an event that was already set stands for a real request
    // and must survive, while one set by the closing itself would start another pass for nothing.
    bool signalled = ControlEventSignalled();
    CloseWatches();  // closing the key sets the control event
    if (!signalled) ResetControlEvent();
  } else {
    CloseWatches();
  }
  StopPoint();
  m_suffixes.clear();
  Q9LOG_DETAIL(F, "Configure domain suffixes");
  CollectSuffixes();
  ArmWatches();

  {
    std::lock_guard<std::mutex> lock(m_configLock);
    m_router = DnsRouter(m_accessPattern, m_excludedNames, m_suffixes, m_relays);
  }
  StopPoint();
  FlushDNS(true);
}

// Fills m_suffixes, which the caller has emptied. A SearchList text replaces the other sources
// altogether; without one, the primary domain, its parents and the suffixes of the interfaces are
// added in that order. Duplicates are not filtered out.
void DNSRelayProxy::CollectSuffixes() {
  const char* F = "DNSRelayProxy::ReconfigureRelays";
  std::unique_ptr<q9resolver::Key> params;
  if (LSTATUS r = q9resolver::OpenParametersKey(KEY_READ, &params)) {
    Q9LOG_ERRORF(F, "Failed to open registry key HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters (error: %1)",
                 static_cast<unsigned long>(r));
    return;
  }
  std::u16string text;
  LSTATUS status = 0;
  if (ReadText(params.get(), u"SearchList", 1023, &text, &status)) {
    std::u16string token;
    // The added blank closes the last token, so "a.example;b.example" gives both names without
    // extra code after the loop. Empty pieces between separators are dropped.
    for (char16_t c : text + u" ") {
      if (c == u' ' || c == u';' || c == u',' || c == u'\t') {
        if (!token.empty()) m_suffixes.emplace_back(token.c_str());
        token.clear();
      } else {
        token += c;
      }
    }
    return;
  }
  // An unreadable SearchList ends the collection on older systems, while from Windows 10 on it
  // counts as not set. A value that was read but is empty goes on to the domain in both cases.
  if (status != ERROR_SUCCESS && !IsWindows10OrLater()) {
    Q9LOG_ERRORF(F, "Failed to read registry value SearchList from HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters (error: %1)",
                 static_cast<unsigned long>(status));
    return;
  }
  // "Domain" is read only when "NV Domain" gives no usable text.
  if (ReadText(params.get(), u"NV Domain", 1022, &text, nullptr) || ReadText(params.get(), u"Domain", 1022, &text, nullptr)) {
    m_suffixes.emplace_back(text.c_str());
    DWORD devolution = 0, type = 0, bytes = sizeof devolution;
    if (params->QueryValue(u"UseDomainNameDevolution", &type, reinterpret_cast<BYTE*>(&devolution), &bytes) ==
            ERROR_SUCCESS &&
        devolution != 0) {
      // Down to two labels: a single label would make "mail" answer for mail.com.
      std::u16string rest = text;
      // For eu.corp.example.com this adds corp.example.com and example.com, then stops at com. A
      // domain of two labels adds no parent.
      for (std::size_t dot = rest.find(u'.'); dot != std::u16string::npos; dot = rest.find(u'.')) {
        rest = rest.substr(dot + 1);
        if (rest.find(u'.') == std::u16string::npos) break;
        m_suffixes.emplace_back(rest.c_str());
      }
    }
  }
  // The interfaces key of the DNS client settings lists the links themselves.
  std::unique_ptr<q9resolver::Key> interfaces;
  if (LSTATUS r = q9resolver::OpenInterfacesKey(KEY_READ, &interfaces)) {
    Q9LOG_ERRORF(F, "Failed to open registry key HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces (error: %1)",
                 static_cast<unsigned long>(r));
    return;
  }
  Q9LOG_DETAIL(F, "enumerate per-interface suffixes");
  for (DWORD index = 0;; ++index) {
    char16_t name[256];
    DWORD chars = 256;
    LSTATUS r = interfaces->EnumKey(index, name, &chars);
    if (r == ERROR_MORE_DATA) {
      Q9LOG_WARN(F, "Skip invalid key (too small buffer provided)");
      continue;
    }
    // This is also the regular way out, when the index has passed the last key. A name too long
    // for the buffer was skipped above and does not end the loop.
    if (r != ERROR_SUCCESS) break;
    std::unique_ptr<q9resolver::Key> link;
    if (LSTATUS o = interfaces->OpenSubKey(name, KEY_QUERY_VALUE, &link)) {
      Q9LOG_WARNF(F, "Failed to open interface registry key (error: %1)", static_cast<unsigned long>(o));
      continue;
    }
    char16_t buffer[512] = {};
    DWORD type = 0, bytes = 1022;
    // Fewer than 3 bytes is an empty text, so an interface with an empty "Domain" falls back to
    // the "DhcpDomain" value just as one without it does.
    if (link->QueryValue(u"Domain", &type, reinterpret_cast<BYTE*>(buffer), &bytes) != ERROR_SUCCESS || bytes < 3) {
      if (ReadText(link.get(), u"DhcpDomain", 1022, &text, nullptr)) m_suffixes.emplace_back(text.c_str());
    } else {
      buffer[511] = 0;
      m_suffixes.emplace_back(buffer);
    }
  }
}

void DNSRelayProxy::CloseWatches() {
  if (m_watchedKey) {
    RegCloseKey(m_watchedKey);
    m_watchedKey = nullptr;
  }
  if (m_settingsWatch) {
    // The descriptor leaves the event set while the watch still owns it; after the reset its
    // number could already belong to something else.
    if (m_events) m_events->Remove(m_settingsWatch->Descriptor());
    m_settingsWatch.reset();
  }
}

// Asks to be told of the next change. A registry notification fires once, so it has to be
// requested again in every pass. Failures are only logged: the relays work on, but changes the
// missing watch would have reported start no pass.
void DNSRelayProxy::ArmWatches() {
  const char* F = "DNSRelayProxy::ReconfigureRelays";
  HKEY key = nullptr;
  LSTATUS r = RegCreateKeyExW(HKEY_LOCAL_MACHINE, q9resolver::kParametersKey, 0, nullptr, 0, KEY_NOTIFY | KEY_READ,
                              nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS || !m_watchEvent) {
    Q9LOG_WARNF(F, "Failed duplicate registry key to watch for modifications: %1",
                static_cast<unsigned long long>(r != ERROR_SUCCESS ? r : ERROR_INVALID_HANDLE));
    if (key) RegCloseKey(key);
  } else if ((r = RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, m_watchEvent,
                                          TRUE)) != ERROR_SUCCESS) {
    Q9LOG_WARNF(F, "Failed to advise for registry modifications (RegNotifyChangeKeyValue error: %1)",
                static_cast<unsigned long>(r));
    RegCloseKey(key);
  } else {
    // Kept only once the notification is in place, so a set m_watchedKey means a live watch that
    // CloseWatches has to close; the failing branches close the key themselves.
    m_watchedKey = key;
  }
  // What the resolver layer maps into that key lives outside the registry.
  DWORD error = 0;
  m_settingsWatch = q9resolver::SettingsWatch::Start(&error);
  if (!m_settingsWatch) {
    Q9LOG_WARNF(F, "Failed to watch the DNS client settings (error: %1)", SGetErrorText(error));
  } else if (!m_events || !m_events->AddFixed(m_settingsWatch->Descriptor(), kSettingsWatchId, kRelayInterestRead)) {
    // A watch that is not in the event set could never wake the worker, so it is dropped at once.
    m_settingsWatch.reset();
  }
}

void DNSRelayProxy::CreateNewRelay(sockaddr_storage server, const q9net::Adapter& adapter, DWORD protocol,
                                   std::uint16_t port) {
  // A failure costs only this one relay: the loop in ReconfigureRelays goes on with the next
  // protocol or server. UBreakException ends the attempt without a log line.
  try {
    CreateNewRelayThrow(server, adapter, protocol, port);
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("DNSRelayProxy::CreateNewRelay", "Failed to created new listener");
  }
}

void DNSRelayProxy::CreateNewRelayThrow(sockaddr_storage server, const q9net::Adapter& adapter, DWORD protocol,
                                        std::uint16_t port) {
  const char* F = "DNSRelayProxy::CreateNewRelayThrow";
  const int length = Length(server);
  bool invalid = server.ss_family != AF_INET && server.ss_family != AF_INET6;
  if (server.ss_family == AF_INET) {
    std::uint32_t a = reinterpret_cast<sockaddr_in&>(server).sin_addr.s_addr;
    invalid = a == 0 || a == 0xFFFFFFFFu;
  } else if (server.ss_family == AF_INET6) {
    invalid = IsSockAddrIPv6Unspecified(Sa(server));
  }
  if (invalid) {
    Q9LOG_DETAILF(F, "DNS IP address is invalid (%1). Skip", DnsAddressToString(Sa(server), length));
    return;
  }
  SetSockAddrPort(reinterpret_cast<sockaddr*>(&server), port);
  const bool multiHomed = m_bindToExternalInterfaces;
  sockaddr_storage local = BuildLocalAddr(&adapter, server.ss_family, multiHomed);
  Q9LOG_DETAILF(F, "next DNS server is: %1, iface: %2, protocol: %3", DnsAddressToString(Sa(server), length),
                static_cast<unsigned>(adapter.link.index), ProtocolName(static_cast<int>(protocol)));
  const bool monitored = multiHomed && m_monitor.IsRunning();
  for (std::size_t i = 0; i < m_relays.size(); ++i) {
    DNSRelayInfo& r = m_relays[i];
    // The interface index is not compared. Without external binding the local address is the same
    // for all IPv4 relays, so a server listed by two adapters is served by the relay of the first.
    if (r.Protocol != protocol || r.LocalAddress.ss_family != local.ss_family ||
        r.ServerAddress.ss_family != server.ss_family || !SIN_ADDR_EQUAL(Sa(r.LocalAddress), Sa(local)) ||
        !SIN_ADDR_EQUAL(Sa(r.ServerAddress), Sa(server)))
      continue;
    if (!monitored || m_monitor.IsUnicastIPValid(Sa(r.LocalAddress))) {
      Q9LOG_DETAILF(F, "Relay for %1 via interface idx %2 already created", DnsAddressToString(Sa(server), length),
                    static_cast<unsigned>(r.InterfaceIndex));
      r.Configured = 1;
      return;
    }
    Q9LOG_DETAILF(F, "Existing relay for %1 is bound to an invalid IP address", DnsAddressToString(Sa(server), length));
    // The removal changes the list, so r and the loop end here; a replacement on the fresh local
    // address is made below.
    RemoveRelay(i);
    break;
  }
  if (monitored && !m_monitor.IsUnicastIPValid(Sa(local))) {
    Q9LOG_ERRORF(F, "%1 is not a valid IP address. Do not try to create a listening socket for this IP",
                 DnsAddressToString(Sa(local)));
    return;
  }
  CreateNewRelay(server, local, adapter.link.index, protocol);
}

// Opens the socket, adds the driver's rule and then lists the relay. The rule comes second because
// it needs the local address that CreateSocket leaves in the record, and because a rule without a
// listener would send queries nowhere.
void DNSRelayProxy::CreateNewRelay(const sockaddr_storage& server, const sockaddr_storage& local, DWORD interfaceIndex,
                                   DWORD protocol) {
  const char* F = "DNSRelayProxy::CreateNewRelay";
  DNSRelayInfo record;
  record.Events = m_events.get();
  record.Protocol = protocol;
  record.InterfaceIndex = interfaceIndex;
  record.SetServerAddress(Sa(server), Length(server));
  if (!record.CreateSocket(Sa(local), sizeof local, true)) {
    Q9LOG_ERROR(F, "Failed to create listening socket");
    return;
  }
  if (SendRule(FLT_ADD_MAPPING_RULE, record)) {
    Q9LOG_DETAILF(F, "create new relay for %1 via iface idx %2 (address: %3), ExcludedPid=%4",
                  DnsAddressToString(Sa(server), Length(server)), static_cast<unsigned>(interfaceIndex),
                  DnsAddressToString(Sa(record.LocalAddress), record.LocalAddressLength),
                  static_cast<unsigned>(::getpid()));
    // Marked as configured from the start, or the sweep of the same pass would remove it again.
    record.Configured = 1;
    AddRelayEntry(std::move(record));
    return;
  }
  // Fetched before any logging, which could replace the last error.
  DWORD e = GetLastError();
  Q9LOG_ERRORF(F, "Can't add mapping rule for new relay (error: %1)", SGetErrorText(e));
  if (e == kErrorNotEnoughQuota)
    Q9LOG_ERROR(F, "Reached the limit for maximum allowed mapping rules in the DNS Relay proxy driver. Typically, the "
                   "driver limits it to 1000 mapping rules (500 DNS servers) but it may vary.");
  Q9LOG_ERRORF(F, "DNS traffic over %1 to %2 via interface index %3 will not be intercepted/redirected.",
               ProtocolName(static_cast<int>(protocol)), DnsAddressToString(Sa(server), Length(server)),
               static_cast<unsigned>(interfaceIndex));
  record.Close();
}

void DNSRelayProxy::RemoveRelay(std::size_t i) {
  if (i >= m_relays.size()) return;
  const DNSRelayInfo& r = m_relays[i];
  // An accepted TCP connection is in the list too but has no rule of its own; the rule belongs to
  // its listener. The entry goes even if the driver refuses, and it goes last because the rule is
  // built from it.
  if (!(r.IsTcp() && !r.IsListener) && !SendRule(FLT_REMOVE_MAPPING_RULE, r)) {
    Q9LOG_ERRORF("DNSRelayProxy::RemoveRelay", "Can't remove mapping rule (%2 -> %3) for old relay (error: %1)",
                 SGetLastErrorText(), DnsAddressToString(Sa(r.LocalAddress), r.LocalAddressLength),
                 DnsAddressToString(Sa(r.ServerAddress), r.ServerAddressLength));
  }
  RemoveRelayEntry(i);
}
