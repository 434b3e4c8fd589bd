/*
 * Decides whether a DNS request goes to the servers behind the VPN or to the other ones, and
 * rewrites its server address when it was headed for the wrong side. The constructor sorts the
 * configured relays into m_second (ToVpnServer is 1) and m_first, then tries to pair them one to
 * one. RouteRequest matches the name against the patterns, and on a change of side SelectServer
 * takes the paired server or the next one in rotation. The rotation positions move with the picks,
 * so the object carries state from one request to the next.
 */
#include "DnsRouter.h"

#include <cstring>

#include "FnMatch.h"
#include "SockAddrHelpers.h"
#include "m_log.h"

namespace {

bool IsSeparator(char16_t c) { return c == u' ' || c == u',' || c == u';' || c == u'\t'; }

// The patterns of a text split at blanks, commas and semicolons.
std::vector<std::u16string> Split(const CStringW& text) {
  std::vector<std::u16string> out;
  std::u16string current;
  for (const char16_t* p = text.GetString(); p && *p; ++p) {
    if (IsSeparator(*p)) {
      // A run of separators adds no empty pattern: "a.com, b.com" has two between the names and
      // still gives two patterns.
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current += *p;
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// The whole storage is compared, port and unused tail included, so equal addresses match only if
// their unused bytes were filled alike.
bool SameBuffer(const sockaddr_storage& a, const sockaddr_storage& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// A family or protocol of 0 matches any value, and a negative start counts as 0. To go on after a
// hit at p, call again with p + 1; -1 means no further match.
int FindServerEntry(const std::vector<DnsServerEntry>& list, int family, DWORD protocol, int start) {
  for (int p = start < 0 ? 0 : start; p < static_cast<int>(list.size()); ++p) {
    const auto& e = list[static_cast<std::size_t>(p)];
    if ((family == 0 || e.address.ss_family == family) && (protocol == 0 || e.protocol == protocol)) return p;
  }
  return -1;
}

DnsRouter::DnsRouter(const CStringW& accessPattern, const CStringW& excludedNames, const std::list<CStringW>& suffixes,
                     const std::vector<DNSRelayInfo>& relays)
    : m_accessPattern(accessPattern), m_excludedNames(excludedNames), m_suffixes(suffixes) {
  const char* F = "DnsRouter::DnsRouter";
  BuildServerLists(relays);
  m_indexMap.clear();
  // A failed attempt can leave some pairs behind in m_indexMap, so the other branch empties it.
  if (BuildDirectMapping(m_first, m_second, m_indexMap)) {
    m_directMapping = m_indexMap.empty() ? 0 : 1;
  } else {
    m_indexMap.clear();
  }
  if (m_directMapping) {
    Q9LOG_DETAIL(F, "Using direct mapping:");
    for (const auto& [first, second] : m_indexMap)
      Q9LOG_DETAILF(F, "%1 -> %2", DnsAddressToString(m_first[first].address),
                    DnsAddressToString(m_second[second].address));
  } else {
    Q9LOG_DETAIL(F, "Using round robing to balance requests");
  }
}

void DnsRouter::BuildServerLists(const std::vector<DNSRelayInfo>& relays) {
  m_first.clear();
  m_second.clear();
  for (const auto& r : relays) {
    if (!r.Configured) continue;
    DnsServerEntry e;
    e.address = r.ServerAddress;
    e.length = r.ServerAddressLength;
    e.protocol = r.Protocol;
    (r.ToVpnServer == 1 ? m_second : m_first).push_back(e);
  }
}

// Pairs each server of second, in order, with the first unused entry of first that has the same
// family and protocol; the map's key is the index in first. With first = {UDP, TCP} and second =
// {TCP, UDP}, all IPv4, the map becomes 1 -> 0 and 0 -> 1. Lists of different length, or one
// server without a partner, give false.
bool DnsRouter::BuildDirectMapping(const std::vector<DnsServerEntry>& first, const std::vector<DnsServerEntry>& second,
                                   std::map<std::uint32_t, std::uint32_t>& map) {
  if (first.empty() || first.size() != second.size()) return false;
  for (std::size_t i = 0; i < second.size(); ++i) {
    int family = second[i].address.ss_family;
    int j = FindServerEntry(first, family, second[i].protocol, 0);
    while (j != -1 && map.count(static_cast<std::uint32_t>(j)))
      j = FindServerEntry(first, family, second[i].protocol, j + 1);
    if (j == -1) return false;
    map[static_cast<std::uint32_t>(j)] = static_cast<std::uint32_t>(i);
    if (map.size() == first.size()) return true;
  }
  return false;
}

// False means that the request has to change sides but no server there suits it; a request that
// may stay as it is gives true.
bool DnsRouter::RouteRequest(const char16_t* name, DNSRelayInfo& request) {
  if (m_accessPattern.IsEmpty() && m_excludedNames.IsEmpty()) return true;
  const bool vpn = MatchesRoutePatterns(name, m_accessPattern, m_excludedNames, m_suffixes);
  if (vpn == (request.ToVpnServer != 0)) return true;
  // SelectServer reads this flag to choose the list, so it is turned before the call.
  request.ToVpnServer = request.ToVpnServer ? 0 : 1;
  if (!SelectServer(request)) return false;
  request.Redirected = true;
  return true;
}

bool DnsRouter::SelectServer(DNSRelayInfo& request) {
  // The pairs lead only from m_first to m_second; the way back is picked in rotation.
  if (m_directMapping && request.ToVpnServer) return PickMappedServer(request);
  if (request.ToVpnServer == 1) return PickNextServer(m_second, m_secondPosition, request);
  return PickNextServer(m_first, m_firstPosition, request);
}

// Tries each entry at most once and leaves position just after the one taken. With three servers
// and position 2 the order is 2, 0, 1; taking 0 sets position to 1.
bool DnsRouter::PickNextServer(const std::vector<DnsServerEntry>& list, std::uint32_t& position,
                               DNSRelayInfo& request) {
  const std::size_t count = list.size();
  if (count == 0) return false;
  // Counted from where the search began: the position moves with each server examined.
  const std::size_t start = position % count;
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t p = (start + k) % count;
    position = static_cast<std::uint32_t>(p);
    const auto& server = list[p];
    if (SameBuffer(server.address, request.ServerAddress)) continue;
    if (server.protocol != request.Protocol) continue;
    request.ServerAddress = server.address;
    request.ServerAddressLength = server.length;
    position = static_cast<std::uint32_t>((p + 1) % count);
    return true;
  }
  return false;
}

bool DnsRouter::PickMappedServer(DNSRelayInfo& request) {
  std::size_t i = 0;
  for (; i < m_first.size(); ++i)
    if (SameBuffer(m_first[i].address, request.ServerAddress)) break;
  // An address that is not in m_first has no partner, and the request is left unchanged.
  if (i == m_first.size()) return false;
  auto it = m_indexMap.find(static_cast<std::uint32_t>(i));
  if (it == m_indexMap.end() || it->second >= m_second.size()) return false;
  request.ServerAddress = m_second[it->second].address;
  request.ServerAddressLength = m_second[it->second].length;
  return true;
}

bool MatchesPatternList(const char16_t* name, const CStringW& patterns) {
  if (patterns.IsEmpty() || !name) return false;
  for (const auto& p : Split(patterns))
    if (q9::wfnmatch(p.c_str(), name, q9::kFnmCaseFold) == 0) return true;
  return false;
}

// A name is routed when some include pattern fits it, whole or with a suffix cut off, and no
// exclude pattern fits the whole name; exclusion wins.
bool MatchesRoutePatterns(const char16_t* name, const CStringW& include, const CStringW& exclude,
                          const std::list<CStringW>& suffixes) {
  if (include.IsEmpty() || !name) return false;
  const std::u16string n(name);
  bool included = false;
  for (const auto& pattern : Split(include)) {
    if (q9::wfnmatch(pattern.c_str(), name, q9::kFnmCaseFold) == 0) {
      included = true;
      break;
    }
    for (const auto& suffix : suffixes) {
      if (included) break;
      const std::size_t s = static_cast<std::size_t>(suffix.GetLength());
      // Something must remain in front of the suffix; for a shorter name the unsigned lengths
      // below would also wrap.
      if (s + 1 >= n.size()) continue;
      if (n.compare(n.size() - s, s, suffix.GetString()) != 0) continue;
      // For "host.corp.example" and the suffix "corp.example" the lengths are 17 and 12, so the
      // first 4 characters, "host", are tried against the pattern.
      std::u16string head = n.substr(0, n.size() - s - 1);
      if (q9::wfnmatch(pattern.c_str(), head.c_str(), q9::kFnmCaseFold) == 0) included = true;
    }
    if (included) break;
  }
  if (!included) return false;
  return !MatchesPatternList(name, exclude);
}
