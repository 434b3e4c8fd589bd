// The relay's tunnel features: the VPN DNS access pattern, the excluded
// domain names with the answers held for the dialer, and dynamic mapping with
// its tunnel-server requests.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "DNSRelayProxy.h"
#include "RelaySettings.h"
#include "SockAddrHelpers.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"

namespace {

const sockaddr* Sa(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

// A context as the refusal lines write it.
CString Handle(const void* p) {
  // The prefix, 16 hex digits and the terminator need 19 bytes, so 32 is ample. A null pointer
  // prints as 0x followed by sixteen zeros.
  char text[32];
  std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
  return CString(text);
}

}  // namespace

// --- the access pattern ---------------------------------------------------------

DWORD DNSRelayProxy::SetVPNDNSAccessPattern(const void* owner, const char16_t* vpnDnsServers,
                                            const char16_t* patterns) {
  {
    // The lock lives only in this block, so the Refresh below runs after it is released. Keep such
    // calls outside the block unless you know that they never take m_configLock, since a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(m_configLock);
    // A null stored owner means the pattern is free to take. The party that holds it may set it
    // again and replace both strings; another party is refused before anything has changed.
    if (m_accessPatternOwner && m_accessPatternOwner != owner) {
      Q9LOG_WARN("DNSRelayProxy::SetVPNDNSAccessPattern", "Pattern already set by another party",
                 Handle(m_accessPatternOwner), Handle(owner));
      return ERROR_ALREADY_EXISTS;
    }
    m_accessPatternOwner = owner;
    // A null argument counts as an empty string, so a repeated call with nulls clears the earlier
    // values but keeps the ownership.
    m_accessPattern = patterns ? patterns : u"";
    m_vpnDnsServers = vpnDnsServers ? vpnDnsServers : u"";
  }
  return Refresh();
}

DWORD DNSRelayProxy::RemoveVPNDNSAccessPattern(const void* owner, std::uint8_t checkRunState) {
  {
    std::lock_guard<std::mutex> lock(m_configLock);
    // Only a different owner is turned away. When nobody holds the pattern the removal still goes
    // through and returns 0, so calling it twice does no harm.
    if (m_accessPatternOwner && m_accessPatternOwner != owner) {
      Q9LOG_WARN("DNSRelayProxy::RemoveVPNDNSAccessPattern", "Pattern already set by another party",
                 Handle(m_accessPatternOwner), Handle(owner));
      return ERROR_FILE_NOT_FOUND;
    }
    m_accessPatternOwner = nullptr;
    m_accessPattern.Empty();
    m_vpnDnsServers.Empty();
  }
  // With a zero checkRunState the settings go but the relay's running state is not looked at here;
  // that is left to the caller.
  if (checkRunState) CheckRunState();
  return 0;
}

// --- excluded domain names --------------------------------------------------------

DWORD DNSRelayProxy::SetExcludedDomainNames(const void* owner, const char16_t* names) {
  {
    std::lock_guard<std::mutex> lock(m_configLock);
    if (m_excludedNamesOwner && m_excludedNamesOwner != owner) {
      Q9LOG_WARN("DNSRelayProxy::SetExcludedDomainNames", "excluded domain names are already set");
      return ERROR_ALREADY_EXISTS;
    }
    m_excludedNamesOwner = owner;
    m_excludedNames = names ? names : u"";
  }
  return Refresh();
}

// Shares the owner rule of the access pattern, but picks between stopping and refreshing by itself
// instead of calling CheckRunState.
DWORD DNSRelayProxy::RemoveExcludedDomainNames(const void* owner, std::uint8_t runState) {
  bool idle;
  {
    std::lock_guard<std::mutex> lock(m_configLock);
    if (m_excludedNamesOwner && m_excludedNamesOwner != owner) {
      Q9LOG_WARN("DNSRelayProxy::RemoveExcludedDomainNames", "excluded domain names are already set");
      return ERROR_FILE_NOT_FOUND;
    }
    m_excludedNamesOwner = nullptr;
    m_excludedNames.Empty();
    // Taken under the same lock that cleared the names, so it describes one consistent state. The
    // names are already gone and need no test: with no static table, an empty access pattern and
    // mapping off, nothing is left to serve and Stop follows; any one of the three leads to
    // Refresh.
    idle = !m_staticTable && m_accessPattern.IsEmpty() && !m_dynamicMapping;
  }
  if (!runState) return 0;
  return idle ? Stop() : Refresh();
}

void DNSRelayProxy::ClearExcludedAddressCache() {
  std::lock_guard<std::mutex> lock(m_configLock);
  m_excludedCache.Clear();
}

// Returns the dialer's job number, which ReleaseHeldAnswers later matches against the finished
// jobs. Zero means that no routing update is under way: wrong question type, no matching name, no
// IPv4 address, or a submission that failed.
std::uint64_t DNSRelayProxy::CheckAndSetExclusion(const DNS_RR& question, const DNS_RR* answers,
                                                  const CStringW& excluded) {
  const char* F = "CheckAndSetExclusion";
  // Type 1 is an A question. An AAAA question, type 28, returns 0 here even when its name is on
  // the excluded list.
  if (question.type != 1 || !MatchesPatternList(question.name, excluded)) return 0;
  CStringW text;
  {
    // The lock covers the cache alone. The address text is copied out, so the dialer is called
    // without holding up the configuration methods.
    std::lock_guard<std::mutex> lock(m_configLock);
    text = m_excludedCache.GetAddressText(question.name, answers);
  }
  if (text.IsEmpty()) {
    Q9LOG_DETAIL(F, "Response for excluded domain name, but no IPv4 addresses in the response");
    return 0;
  }
  Q9LOG_DETAILF(F, "Dialer to update routing table for IP addresses: %1 -> %2", question.name, text);
  std::uint64_t job = m_dialer.Submit(CStringW(question.name), text);
  if (!job) Q9LOG_WARN(F, "SetExcludedIpv4Addresses failed");
  return job;
}

void DNSRelayProxy::SendHeldAnswer(std::size_t i) {
  const char* F = "DNSRelayProxy::ProcessResponse";
  if (i >= m_held.size()) return;
  // The entry is moved out and erased before sending, so it is gone whether or not the send
  // succeeds. Every later entry moves down by one index.
  HeldAnswer held = std::move(m_held[i]);
  m_held.erase(m_held.begin() + static_cast<std::ptrdiff_t>(i));
  // Refers to the local copy, not to the vector, and so stays valid after the erase above.
  const DNSRelayInfo& request = held.request;
  const CStringW client = DnsAddressToString(Sa(request.ClientAddress), request.ClientAddressLength);
  int sent = SendPacket(held.answer.data(), static_cast<int>(held.answer.size()), request.ReplySocket,
                        request.IsTcp(), Sa(request.ClientAddress), request.ClientAddressLength);
  if (sent < 0) {
    Q9LOG_WARNF(F, "Failed to forward response to %1 (%2) (error: %3).", client, ProtocolName(request.Protocol),
                SGetErrorText(RelaySocketError(errno)));
  } else {
    Q9LOG_DETAILF(F, "Response to %1 (%2) successfullly forwarded.", client, ProtocolName(request.Protocol));
  }
  // Reached after a failed send as well, so a client's connection is not left open by an answer
  // that could not be delivered.
  CloseClientConnection(request);
}

void DNSRelayProxy::ReleaseHeldAnswers(const std::vector<std::uint64_t>& done) {
  // The index moves on only past entries that stay. With jobs 7, 8 and 9 held, none overdue and 8
  // done, entry 1 is sent, job 9 slides into index 1 and is examined next; an increment there
  // would skip it.
  for (std::size_t i = 0; i < m_held.size();) {
    const HeldAnswer& h = m_held[i];
    // Worked out before SendHeldAnswer, because h points into m_held and must not be used once the
    // entry is erased.
    bool ended = std::find(done.begin(), done.end(), h.job) != done.end();
    if (!ended && !IsTimeElapsed(h.deadline, 0)) {
      ++i;
      continue;
    }
    if (!ended)
      Q9LOG_WARN("CheckAndSetExclusion", "The dialer did not answer in time; the answer goes on to its client");
    SendHeldAnswer(i);
  }
}

// --- dynamic mapping ---------------------------------------------------------------

DWORD DNSRelayProxy::EnableDynamicMapping(const void* owner, const FLT_MAPPING_RULE& rule) {
  const char* F = "DNSRelayProxy::EnableDynamicMapping";
  bool enabled = false;
  CStringW text;
  {
    std::lock_guard<std::mutex> lock(m_configLock);
    if (m_dynamicMappingOwner && m_dynamicMappingOwner != owner) {
      Q9LOG_WARN(F, "Dynamic mapping already set by another party", Handle(m_dynamicMappingOwner), Handle(owner));
      return ERROR_ALREADY_EXISTS;
    }
    // The old mapping is wiped before the family is examined. A rule of neither family therefore
    // ends with mapping off and the owner released, much like a disable.
    m_tunnelServer = {};
    m_tunnelServerLength = 0;
    m_dynamicMapping = false;
    if (rule.family == kRuleFamilyIPv4) {
      auto& a = reinterpret_cast<sockaddr_in&>(m_tunnelServer);
      a.sin_family = AF_INET;
      a.sin_port = rule.serverPort;  // network order as it stands
      std::memcpy(&a.sin_addr, rule.serverAddress, 4);
      m_tunnelServerLength = sizeof(sockaddr_in);
      enabled = true;
    } else if (rule.family == kRuleFamilyIPv6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(m_tunnelServer);
      a.sin6_family = AF_INET6;
      a.sin6_port = rule.serverPort;
      // Address bytes are copied as they stand, 16 here and 4 for IPv4. Flow information and scope
      // id keep the zeros from the reset above.
      std::memcpy(&a.sin6_addr, rule.serverAddress, 16);
      m_tunnelServerLength = sizeof(sockaddr_in6);
      enabled = true;
    }
    m_dynamicMapping = enabled;
    m_dynamicMappingOwner = enabled ? owner : nullptr;
    if (enabled) text = DnsAddressToString(Sa(m_tunnelServer), m_tunnelServerLength);
  }
  if (enabled) Q9LOG_DETAILF(F, "Server address '%1'", text);
  CheckRunState();
  // 1 means enabled and 0 means an unsupported family, while a refusal returns
  // ERROR_ALREADY_EXISTS. A nonzero result alone is therefore no proof of success.
  return enabled ? 1 : 0;
}

DWORD DNSRelayProxy::DisableDynamicMapping(const void* owner, std::uint8_t checkRunState) {
  {
    std::lock_guard<std::mutex> lock(m_configLock);
    if (m_dynamicMappingOwner && m_dynamicMappingOwner != owner) {
      Q9LOG_WARN("DNSRelayProxy::DisableDynamicMapping", "Dynamic mapping already set by another party",
                 Handle(m_dynamicMappingOwner), Handle(owner));
      return ERROR_FILE_NOT_FOUND;
    }
    // Only the settings are cleared here. Requests already pending stay in m_tunnelRequests until
    // they are answered, expire or are dropped.
    m_dynamicMapping = false;
    m_dynamicMappingOwner = nullptr;
    m_tunnelServer = {};
    m_tunnelServerLength = 0;
  }
  if (checkRunState) CheckRunState();
  return 0;
}

bool DNSRelayProxy::DynamicMapping() {
  std::lock_guard<std::mutex> lock(m_configLock);
  // A snapshot: the mapping may be switched as soon as the lock is released.
  return m_dynamicMapping;
}

bool DNSRelayProxy::DynamicMappingHeldByOther(const void* owner) {
  std::lock_guard<std::mutex> lock(m_configLock);
  return m_dynamicMappingOwner && m_dynamicMappingOwner != owner;
}

// A pool record is free when m_tunnelRequests does not list it. The record returned is not listed
// here, so the caller must add it before asking again or it gets the same one. The pool owns the
// records; the list holds plain pointers.
CDNSReqest* DNSRelayProxy::GetFreeTunnelServerRequest() {
  if (m_tunnelRequests.size() >= kTunnelRequestPool) {
    Q9LOG_WARN("DNSRelayProxy::ManageArrays", "Too many pending tunnel server requests. Drop oldest request.");
    DropOldestTunnelServerRequests(1);
  }
  for (auto& record : m_tunnelPool)
    if (std::find(m_tunnelRequests.begin(), m_tunnelRequests.end(), record.get()) == m_tunnelRequests.end())
      return record.get();
  return nullptr;
}

void DNSRelayProxy::DropOldestTunnelServerRequests(std::size_t n) {
  for (std::size_t k = 0; k < n && !m_tunnelRequests.empty(); ++k) {
    // The front counts as the oldest, which holds only while new requests are appended at the
    // back.
    CDNSReqest* oldest = m_tunnelRequests.front();
    m_tunnelRequests.erase(m_tunnelRequests.begin());
    oldest->Cancel();
    // An accepted connection that waited for this answer gets none.
    std::size_t relay = RelayIndexOf(oldest->RelayId());
    // Only an accepted TCP connection is removed. Listeners and UDP entries stay, as they serve
    // other clients too.
    if (relay < m_relays.size() && m_relays[relay].IsTcp() && !m_relays[relay].IsListener) RemoveRelayEntry(relay);
  }
}

// The size is passed by value, so the shrinking list does not cut the loop short.
void DNSRelayProxy::DropAllTunnelServerRequests() { DropOldestTunnelServerRequests(m_tunnelRequests.size()); }

std::size_t DNSRelayProxy::RelayIndexOf(std::uint64_t event) const {
  // Event 0 matches nothing, and a result equal to m_relays.size() means not found. Requests keep
  // the event rather than an index because indexes shift when entries are removed.
  for (std::size_t i = 0; i < m_relays.size(); ++i)
    if (event && m_relays[i].Event == event) return i;
  return m_relays.size();
}

void DNSRelayProxy::ProcessTunnelServerResponse(std::size_t k, std::uint32_t ready) {
  const char* F = "DNSRelayProxy::ProcessTunnelServerResponse";
  if (k >= m_tunnelRequests.size()) {
    Q9LOG_ERROR(F, "Invalid argument: dwIndex");
    return;
  }
  CDNSReqest* record = m_tunnelRequests[k];
  CStringW address;
  CDNSReqest::Progress progress = record->OnEvent(ready, &address);
  if (progress == CDNSReqest::kWaiting) return;
  Q9LOG_ERROR(F, "processing pending tunnel server reqest");
  // From here the record counts as free for GetFreeTunnelServerRequest, although it is still read
  // below. No new request may claim it until the reply or the forwarding is finished.
  m_tunnelRequests.erase(m_tunnelRequests.begin() + static_cast<std::ptrdiff_t>(k));
  try {
    if (progress == CDNSReqest::kFailed || address.IsEmpty()) {
      Q9LOG_DETAIL(F, "Address was not resolved");
      ForwardStoredRequest(*record);
      return;
    }
    ReplyWithDynamicEntry(*record, address);
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT(F, "Exception");
  }
}

void DNSRelayProxy::ProcessExpiredTunnelServerRequests() {
  for (std::size_t k = 0; k < m_tunnelRequests.size();) {
    CDNSReqest* record = m_tunnelRequests[k];
    if (!IsTimeElapsed(record->Deadline(), 0)) {
      ++k;
      continue;
    }
    m_tunnelRequests.erase(m_tunnelRequests.begin() + static_cast<std::ptrdiff_t>(k));
    // The stored query, client address and relay id are read after this call, so Cancel has to
    // leave them intact.
    record->Cancel();
    Q9LOG_DETAIL("DNSRelayProxy::ProcessTunnelServerResponse",
                 "The tunnel server did not answer in time; forward original request");
    ForwardStoredRequest(*record);
  }
}

void DNSRelayProxy::ForwardStoredRequest(CDNSReqest& record) {
  const char* F = "DNSRelayProxy::ForwardDNSRequest";
  std::size_t relay = RelayIndexOf(record.RelayId());
  if (relay >= m_relays.size()) {
    // The relay (or the client's connection) went while the tunnel server worked.
    Q9LOG_ERROR(F, "Invalid argument: dwIndex");
    return;
  }
  DNSMessage query;
  if (query.read(record.RequestData(), record.RequestLength()) < 0) {
    Q9LOG_ERROR(F, "failed to parse query");
    return;
  }
  // Noted before forwarding, since that call may change m_relays. For the same reason the index is
  // looked up afresh before the entry is removed.
  const bool tcpClient = m_relays[relay].IsTcp() && !m_relays[relay].IsListener;
  if (!ForwardDNSRequest(relay, query, record.RequestData(), record.RequestLength(), record.ClientAddress(),
                         record.ClientAddressLength(), true) &&
      tcpClient) {
    relay = RelayIndexOf(record.RelayId());
    if (relay < m_relays.size()) RemoveRelayEntry(relay);
  }
}

void DNSRelayProxy::ReplyWithDynamicEntry(CDNSReqest& record, const CStringW& address) {
  const char* F = "DNSRelayProxy::ReplyWithDynamicEntry";
  if (address.IsEmpty()) {
    Q9LOG_ERROR(F, "invlid argument");
    return;
  }
  DNSMessage query;
  if (query.read(record.RequestData(), record.RequestLength()) < 0) {
    Q9LOG_ERROR(F, "failed to parse querie");
    return;
  }
  if (!query.isQuery() || !query.isStandardQuery()) {
    // The opcode sits in bits 11 to 14 of the flags: 0x2800 shifted right by 11 gives 5.
    Q9LOG_WARNF(F, "Query opcode is %1 (not a query). Ignore packet", (query.flags >> 11) & 0xF);
    return;
  }
  if (query.qdCount != 1) {
    Q9LOG_WARNF(F, "%1 queries in packet. Unsupported", static_cast<int>(query.qdCount));
    return;
  }
  // The answer leaves through the entry that took the query, or not at all.
  std::size_t relay = RelayIndexOf(record.RelayId());
  if (relay >= m_relays.size()) return;
  if (!ReplyWithDynamicEntry(query, address, relay, record.ClientAddress(), record.ClientAddressLength())) {
    // An address the answer cannot carry counts as none.
    ForwardStoredRequest(record);
    return;
  }
  // The reply ends an accepted connection. On the fallback path above, ForwardStoredRequest
  // decides about the entry instead.
  if (m_relays[relay].IsTcp() && !m_relays[relay].IsListener) RemoveRelayEntry(relay);
}

// Each false return comes before anything is sent, so the caller can still forward the query
// without the client getting two answers.
bool DNSRelayProxy::ReplyWithDynamicEntry(const DNSMessage& query, const CStringW& address, std::size_t relay,
                                          const sockaddr* client, int clientLength) {
  const char* F = "DNSRelayProxy::ReplyWithDynamicEntry";
  const DNS_RR* q = query.records(kDnsQuestions);
  if (!q || relay >= m_relays.size()) return false;
  Q9LOG_DETAILF(F, "query for %1 type %2 class %3", q->name, static_cast<int>(q->type), static_cast<int>(q->rrClass));
  // A temporary entry, built from the question's own name and the resolved address, lets the
  // static table's reply code serve dynamic answers too. It is never added to the table.
  StaticHostEntry entry(nullptr, nullptr, q->name, address.GetString(), 5, 1, 0);
  DNSMessage reply;
  if (!PrepareStaticEntryReply(&entry, query, reply)) {
    Q9LOG_ERROR(F, "PrepareStaticEntryReply failed");
    return false;
  }
  Q9LOG_DETAILF(F, "reply with dynamic entry [%1] [%2] ", q->name, address);
  SendReply(reply, m_relays[relay], client, clientLength, QueryUdpLimit(query));
  // True means that a reply was built and passed to SendReply, not that the client received it.
  return true;
}
