// The relay's routing tables: the relays' DNS servers in two lists (servers
// that are not VPN servers, and VPN servers) with either a fixed pairing of
// the two lists or round-robin positions, and the name texts the routing
// decision reads. Built at the end of every relay configuration; read and
// moved only on the worker thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "DNSRelayInfo.h"
#include "m_strings.h"

struct DnsServerEntry {
  sockaddr_storage address{};
  int length = 0;
  DWORD protocol = 0;
};

class DnsRouter {
 public:
  DnsRouter() = default;
  DnsRouter(const CStringW& accessPattern, const CStringW& excludedNames, const std::list<CStringW>& suffixes,
            const std::vector<DNSRelayInfo>& relays);

  // Fills the two lists from the configured relays.
  void BuildServerLists(const std::vector<DNSRelayInfo>& relays);
  static bool BuildDirectMapping(const std::vector<DnsServerEntry>& first, const std::vector<DnsServerEntry>& second,
                                 std::map<std::uint32_t, std::uint32_t>& map);

  // Moves the request to the other list's server when the name says it
  // belongs there (flipping ToVpnServer, setting Redirected); false when it
  // had to move and no server qualified.
  bool RouteRequest(const char16_t* name, DNSRelayInfo& request);
  // A server of the list the request's ToVpnServer names, set as its server.
  bool SelectServer(DNSRelayInfo& request);
  bool PickNextServer(const std::vector<DnsServerEntry>& list, std::uint32_t& position, DNSRelayInfo& request);
  bool PickMappedServer(DNSRelayInfo& request);

  const CStringW& AccessPattern() const { return m_accessPattern; }
  const CStringW& ExcludedNames() const { return m_excludedNames; }
  const std::list<CStringW>& Suffixes() const { return m_suffixes; }
  const std::map<std::uint32_t, std::uint32_t>& IndexMap() const { return m_indexMap; }
  bool DirectMapping() const { return m_directMapping != 0; }
  const std::vector<DnsServerEntry>& FirstList() const { return m_first; }
  const std::vector<DnsServerEntry>& SecondList() const { return m_second; }

 private:
  CStringW m_accessPattern;
  CStringW m_excludedNames;
  std::list<CStringW> m_suffixes;
  std::map<std::uint32_t, std::uint32_t> m_indexMap;
  std::uint8_t m_directMapping = 0;
  std::vector<DnsServerEntry> m_first;
  std::vector<DnsServerEntry> m_second;
  std::uint32_t m_firstPosition = 0;
  std::uint32_t m_secondPosition = 0;
};

// The first position at or after start with that family and protocol (0 matches any); -1 when none.
int FindServerEntry(const std::vector<DnsServerEntry>& list, int family, DWORD protocol, int start);
// True when the name is routed to the second list: it matches an include
// pattern (directly or without one of the suffixes) and no exclude pattern.
bool MatchesRoutePatterns(const char16_t* name, const CStringW& include, const CStringW& exclude,
                          const std::list<CStringW>& suffixes);
// True when the name matches one pattern of the text (split at blanks, commas, semicolons).
bool MatchesPatternList(const char16_t* name, const CStringW& patterns);
