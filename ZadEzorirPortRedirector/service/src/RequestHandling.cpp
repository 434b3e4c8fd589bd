// A query from a client and an answer from a DNS server, as the worker meets them.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <memory>

#include "DNSRelayProxy.h"
#include "SockAddrHelpers.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "RelaySettings.h"

namespace {

const sockaddr* Sa(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

// Runs at the end of its scope, also when an exception leaves it.
class AtExit {
 public:
  explicit AtExit(std::function<void()> f) : f_(std::move(f)) {}
  ~AtExit() { f_(); }
  // A copy would run the action a second time, so copying is ruled out.
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  std::function<void()> f_;
};

// Folds only A to Z, for example 'A' (65) to 'a' (97), whatever the locale; other characters have
// to match exactly.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool SameNameNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// The caller must know that a is an IPv4 address, since its family is not tested here. Ports are
// left out of the comparison.
bool SameIPv4(const sockaddr* a, const sockaddr_storage& b) {
  return b.ss_family == AF_INET && reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
                                       reinterpret_cast<const sockaddr_in*>(&b)->sin_addr.s_addr;
}

}  // namespace

// Handles one wake-up of a relay socket: a TCP listener or connection, or a UDP socket. Indexes
// start at 1 for the first relay, and the pending requests follow the relays. With 4 relays and 2
// requests, 1 to 4 belong here, and 5 and 6 to ProcessResponse.
void DNSRelayProxy::ProcessRequest(std::size_t index, std::uint32_t ready) {
  const char* F = "DNSRelayProxy::ProcessRequest";
  if (index == 0 || index > m_relays.size()) {
    Q9LOG_ERROR(F, "Invalid argument: dwIndex");
    return;
  }
  const std::size_t i = index - 1;
  // The closing step finds the entry by its event, because handling a query can shift the
  // positions in the list.
  const std::uint64_t id = m_relays[i].Event;
  const bool tcp = m_relays[i].IsTcp();
  bool keep = !tcp;
  // A TCP entry is closed when its handling ends, unless a step keeps it.
  AtExit close([&] {
    if (keep) return;
    for (std::size_t k = 0; k < m_relays.size(); ++k)
      if (m_relays[k].Event == id) return RemoveRelayEntry(k);
  });
  if (tcp) {
    // As used here, 0 means nothing is left to do and the entry stays, 1 closes it quietly, and 2
    // means there is data to read. Other values are logged and close the entry.
    int r = ProcessTcpEvent(m_relays[i], ready);
    if (r == 0) {
      keep = true;
      return;
    }
    if (r == 1) return;
    if (r != 2) {
      Q9LOG_WARNF(F, "Unexpected event %1 for socket %2", r, m_relays[i].ListenSocket);
      return;
    }
  } else {
    // UDP has no connection, so answers leave through the socket the query came in on.
    m_relays[i].ReplySocket = m_relays[i].ListenSocket;
    if (ready & kRelayInterestRead) return ProcessUdpQueries(i);
  }
  RecvResult got = RecvBuffer(m_relays[i], kRelayBufferSize, m_buffer.get(), true);
  // The message has not fully arrived; the entry stays so that a later wake-up can complete it.
  if (got.incomplete) {
    keep = true;
    return;
  }
  if (got.length < 0) {
    Q9LOG_WARNF(F, "Failed to read request (error: %1)", SGetLastErrorText());
    return;
  }
  if (tcp) {
    // One query per connection: nothing more is read from it.
    m_relays[i].QueryTaken = true;
    m_relays[i].SetInterest(0);
  }
  // A TCP connection stays open only if HandleQuery says that an answer is still to come. A UDP
  // relay serves many clients and stays in either case.
  keep = HandleQuery(i, m_buffer.get(), got.length, Sa(got.address), got.addressLength) || !tcp;
}

// Takes several datagrams with one system call and holds back the requests they cause, so that
// these go out together after each batch. Bounding the rounds limits one turn to 4 times kUdpBatch
// datagrams.
void DNSRelayProxy::ProcessUdpQueries(std::size_t i) {
  const char* F = "DNSRelayProxy::ProcessRequest";
  // Allocated on first use and kept, with one slot of kRelayBufferSize for each message of a
  // batch.
  if (!m_batch) m_batch = std::make_unique_for_overwrite<std::uint8_t[]>(kUdpBatch * kRelayBufferSize);
  const std::uint64_t id = m_relays[i].Event;
  const int socket = m_relays[i].ListenSocket;
  mmsghdr messages[kUdpBatch];
  iovec pieces[kUdpBatch];
  sockaddr_storage senders[kUdpBatch];
  m_holdRequests = true;
  AtExit send([this] {
    // The flag is cleared first, so that requests made after this pass are sent directly again;
    // then whatever an early return or an exception left behind is sent.
    m_holdRequests = false;
    SendHeldRequests();
  });
  // A few batches at most, so that the other sockets' turn comes soon.
  for (int round = 0; round < 4; ++round) {
    for (std::size_t k = 0; k < kUdpBatch; ++k) {
      pieces[k] = {m_batch.get() + k * kRelayBufferSize, static_cast<std::size_t>(kRelayBufferSize)};
      // Set up afresh in every round, because the kernel overwrites the lengths, including the
      // size of the sender's address.
      messages[k] = {};
      messages[k].msg_hdr.msg_iov = &pieces[k];
      messages[k].msg_hdr.msg_iovlen = 1;
      messages[k].msg_hdr.msg_name = &senders[k];
      messages[k].msg_hdr.msg_namelen = sizeof senders[k];
    }
    int n;
    do {
      n = ::recvmmsg(socket, messages, kUdpBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    // An empty queue is the normal end, not an error; the call does not wait, so the worker is not
    // held up.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      Q9LOG_ERRORF("RecvBuffer", "recvfrom returned on socket:%1 with error:%2 and rc value:%3", socket,
                   SGetErrorText(RelaySocketError(errno)), n);
      Q9LOG_WARNF(F, "Failed to read request (error: %1)", SGetLastErrorText());
      return;
    }
    for (int k = 0; k < n; ++k) {
      // Handling a query may change the lists: the relay is found again by its event.
      std::size_t at = m_relays.size();
      for (std::size_t r = 0; r < m_relays.size(); ++r)
        if (m_relays[r].Event == id) at = r;
      // The relay is gone, and the remaining datagrams of the batch are dropped with it.
      if (at == m_relays.size()) return;
      // An exception from one query must not cost the others in the batch, so it is caught inside
      // the loop.
      try {
        HandleQuery(at, static_cast<const std::uint8_t*>(pieces[k].iov_base), static_cast<int>(messages[k].msg_len),
                    reinterpret_cast<const sockaddr*>(&senders[k]),
                    static_cast<int>(messages[k].msg_hdr.msg_namelen));
      } catch (const UBreakException&) {
      } catch (...) {
        Q9LOG_CAUGHT("DNSRelayProxy::DNSRelayProxyThread", "Error processing request");
      }
    }
    SendHeldRequests();
    // A batch that is not full means the queue ran dry, which saves a further call.
    if (static_cast<std::size_t>(n) < kUdpBatch) return;
  }
}

// Decides what becomes of one query: dropped, answered from the static table, given to the tunnel
// server or forwarded, tried in that order. True keeps a TCP client's connection open for a later
// answer; false lets ProcessRequest close it, because the query was dropped or already answered.
bool DNSRelayProxy::HandleQuery(std::size_t relay, const std::uint8_t* data, int length, const sockaddr* sender,
                                int senderLength) {
  const char* F = "DNSRelayProxy::ProcessRequest";
  if (relay >= m_relays.size() || !sender) return false;
  {
    const DNSRelayInfo& entry = m_relays[relay];
    Q9LOG_DETAILF(F, "Received packet (%1 bytes) from %2 to %3 (%4)", length, DnsAddressToString(sender, senderLength),
                  DnsAddressToString(Sa(entry.ServerAddress), entry.ServerAddressLength), ProtocolName(entry.Protocol));
    if (m_bindToExternalInterfaces) {
      if (sender->sa_family == AF_INET && !SameIPv4(sender, entry.LocalAddress)) {
        Q9LOG_WARN(F, "Packet is from network, not from local interface. Ignore");
        return false;
      }
      if (sender->sa_family == AF_INET6 && !IPv6SockAddrEqual(sender, Sa(entry.LocalAddress)) &&
          !IsLoopbackAddress(sender)) {
        Q9LOG_WARN(F, "Packet is from network, not from the driver. Ignore");
        return false;
      }
    } else if (!IsLoopbackAddress(sender)) {
      Q9LOG_WARN(F, "Packet is from network, not from local interface. Ignore");
      return false;
    }
  }
  DNSMessage query;
  if (query.read(data, length) < 0) {
    Q9LOG_WARN(F, "Failed to read DNS message");
    return false;
  }
  if (!query.isQuery() || !query.isStandardQuery()) {
    // Passed on as it came: the false turns off the question check and the routing, so it goes to
    // the server the client asked for.
    ForwardDNSRequest(relay, query, data, length, sender, senderLength, false);
    return true;
  }
  if (query.qdCount != 1) {
    Q9LOG_WARNF(F, "%1 queries in packet. Unsupported", static_cast<int>(query.qdCount));
    return false;
  }
  const DNS_RR* question = query.records(kDnsQuestions);
  if (!question) return false;
  Q9LOG_DETAILF(F, "Query for '%1' type %2 class %3 id %4", question->name, static_cast<int>(question->type),
                static_cast<int>(question->rrClass), static_cast<int>(query.id));
  DNSMessage reply;
  bool built = false;
  {
    // The entry found belongs to the table, which other methods change under the same lock, so the
    // reply is built before the lock is released.
    std::lock_guard<std::mutex> lock(m_configLock);
    if (m_staticTable) {
      StaticHostEntry* found = FindStaticEntry(query);
      if (found) built = PrepareStaticEntryReply(found, query, reply);
    }
  }
  if (built) {
    Q9LOG_DETAIL(F, "Reply with static entry");
    const DNSRelayInfo& entry = m_relays[relay];
    if (entry.IsTcp() || entry.ReplySocket < 0) {
      SendReply(reply, entry, sender, senderLength, QueryUdpLimit(query));
      // The answer is complete, so false lets a TCP connection be closed after it.
      return false;
    }
    // Over UDP it goes out with the pass's other answers.
    if (!m_reply) m_reply = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBufferSize);
    int n = WriteReply(reply, m_reply.get(), kRelayBufferSize, false, QueryUdpLimit(query));
    if (n >= 0) QueueUdpAnswer(entry.ReplySocket, m_reply.get(), n, sender, senderLength, false);
    return false;
  }
  bool dynamic;
  sockaddr_storage tunnelServer;
  int tunnelServerLength;
  {
    std::lock_guard<std::mutex> lock(m_configLock);
    // Copied out, so the lock is not held while the tunnel server is contacted.
    dynamic = m_dynamicMapping;
    tunnelServer = m_tunnelServer;
    tunnelServerLength = m_tunnelServerLength;
  }
  // Types 1 and 28 are the address queries, A and AAAA; other types go to the DNS servers.
  if (dynamic && (question->type == 1 || question->type == 28)) {
    if (!IsTunnelServerName(question->name)) {
      // The name would change the command: the DNS servers answer it.
      Q9LOG_DETAIL(F, "Name not sent to the tunnel server; forward original request");
    } else {
      CDNSReqest* record = GetFreeTunnelServerRequest();
      // With no free record the query is dropped without an answer and is not forwarded.
      if (!record) {
        Q9LOG_DETAIL(F, "norequest");
        return false;
      }
      if (record->TunnelServerResolveHost(Sa(tunnelServer), tunnelServerLength, question->name, question->type,
                                          m_events.get())) {
        // The relay is remembered by its event and not by its index, since the list may have
        // changed by the time the tunnel server answers.
        record->StoreRequest(m_relays[relay].Event, data, length, sender, senderLength);
        // The exchange shares the forwarded query's deadline.
        record->SetDeadline(GetCurrentTimeMs() + static_cast<ULONGLONG>(GetDnsServiceRequestTimeout()));
        m_tunnelRequests.push_back(record);
        return true;
      }
      Q9LOG_ERROR(F, "TunnelServerResolveHost Returns error; forwarding original request");
    }
  }
  ForwardDNSRequest(relay, query, data, length, sender, senderLength, true);
  return true;
}

// Makes a request record that starts out aimed at the relay's own server, lets the router redirect
// it and adds it to m_pending, where ProcessResponse later finds it. singleQuestion states that
// the query has exactly one question, which the routing needs.
bool DNSRelayProxy::ForwardDNSRequest(std::size_t relay, const DNSMessage& query, const std::uint8_t* data, int length,
                                      const sockaddr* client, int clientLength, bool singleQuestion) {
  const char* F = "DNSRelayProxy::ForwardDNSRequest";
  if (relay >= m_relays.size()) return false;
  const DNS_RR* question = query.records(kDnsQuestions);
  if (singleQuestion && !question) {
    Q9LOG_ERROR(F, "failed to get queries");
    return false;
  }
  const DNSRelayInfo& entry = m_relays[relay];
  DNSRelayInfo request;
  request.Events = m_events.get();
  request.SetClientAddress(client, clientLength);
  request.ServerAddress = entry.ServerAddress;
  request.ServerAddressLength = entry.ServerAddressLength;
  request.ToVpnServer = entry.ToVpnServer;
  request.Protocol = entry.Protocol;
  request.ReplySocket = entry.ReplySocket;
  // Kept for HandleResponse, which accepts an answer only if it repeats this question.
  if (question && query.qdCount > 0) {
    request.HasQuestion = true;
    request.QuestionName = question->name;
    request.QuestionType = question->type;
    request.QuestionClass = question->rrClass;
  }
  // Routing by name applies to A, AAAA, SOA and SRV queries (1, 28, 6, 33), and only while VPN
  // servers are set. An MX query (15), for instance, goes to its original server.
  if (singleQuestion && (question->type == 1 || question->type == 28 || question->type == 6 || question->type == 33)) {
    bool route;
    {
      std::lock_guard<std::mutex> lock(m_configLock);
      route = !m_vpnDnsServers.IsEmpty();
    }
    if (route && !m_router.RouteRequest(question->name, request)) {
      Q9LOG_DETAILF(F, "Cannot find server to forward request to. Dropping. Original destination %1",
                    DnsAddressToString(Sa(entry.ServerAddress), entry.ServerAddressLength));
      // The TCP client would otherwise wait on an open connection for an answer that will not
      // come.
      if (request.IsTcp()) CloseClientConnection(request);
      return false;
    }
  }
  Q9LOG_DETAILF(F, "%1 request of %2 bytes to DNS server %3 (%4)", request.Redirected ? "Redirect" : "Pass thru",
                length, DnsAddressToString(Sa(request.ServerAddress), request.ServerAddressLength),
                ProtocolName(request.Protocol));
  // Copied, because data lies in a receive buffer that the next message overwrites, while the
  // request may be sent later.
  request.RequestData.assign(data, data + length);
  request.MessageId = query.id;
  // Only UDP requests made during a batch are held; a TCP request has to go through its connection
  // first.
  const bool hold = m_holdRequests && !request.IsTcp();
  if (!SendRequest(request, !hold)) {
    request.Close();
    return false;
  }
  // Read before the move, after which the record's contents can no longer be relied on.
  const std::uint64_t event = request.Event;
  AddPendingRequest(std::move(request), -1);
  if (hold) m_heldRequests.push_back(event);
  return true;
}

// Sends the requests ForwardDNSRequest held back, in the order they were made. Each is looked up
// by its event because positions in m_pending shift; one that cannot be sent leaves the list. With
// nothing held it does nothing.
void DNSRelayProxy::SendHeldRequests() {
  for (std::uint64_t event : m_heldRequests) {
    // A request the list dropped meanwhile is gone with its socket.
    for (std::size_t k = 0; k < m_pending.size(); ++k) {
      if (m_pending[k].Event != event) continue;
      if (!SendStoredRequest(m_pending[k])) RemovePendingRequest(k);
      break;
    }
  }
  m_heldRequests.clear();
}

// Looks for an entry by the full name first and then by the name without one of the system's
// suffixes; a PTR query is looked up by its reverse name instead. The caller must hold
// m_configLock for as long as it uses the result.
StaticHostEntry* DNSRelayProxy::FindStaticEntry(const DNSMessage& query) {
  const DNS_RR* q = query.records(kDnsQuestions);
  if (!q) return nullptr;
  if (q->type == kDnsTypePTR) return StaticHostEntry::FindByReverseName(m_staticTable, q->name);
  if (StaticHostEntry* found = StaticHostEntry::FindByName(m_staticTable, q->name)) return found;
  const std::u16string name(q->name);
  for (const auto& suffix : m_suffixes) {
    const std::size_t s = static_cast<std::size_t>(suffix.GetLength());
    // At least one character must remain in front of the dot. For mail.corp.example (17
    // characters) and corp.example (12), the last 12 match and the first 17 - 12 - 1 = 4 give
    // "mail".
    if (s + 1 >= name.size() || name.compare(name.size() - s, s, suffix.GetString()) != 0) continue;
    std::u16string head = name.substr(0, name.size() - s - 1);
    if (StaticHostEntry* found = StaticHostEntry::FindByName(m_staticTable, head.c_str())) return found;
  }
  return nullptr;
}

// The counterpart of ProcessRequest for sockets that lead to DNS servers. A request leaves
// m_pending when this ends, unless it is still waiting for its connection, for more data or for
// the right answer.
void DNSRelayProxy::ProcessResponse(std::size_t index, std::uint32_t ready) {
  const char* F = "DNSRelayProxy::ProcessResponse";
  const std::size_t relays = m_relays.size();
  if (index <= relays || index > relays + m_pending.size()) {
    Q9LOG_ERROR(F, "Invalid argument: dwIndex");
    return;
  }
  const std::size_t i = index - relays - 1;
  std::uint64_t id = m_pending[i].Event;
  bool keep = false;
  // The request leaves the list when its handling ends, unless a step keeps it.
  AtExit remove([&] {
    if (keep) return;
    for (std::size_t k = 0; k < m_pending.size(); ++k)
      if (m_pending[k].Event == id) return RemovePendingRequest(k);
  });
  if (m_pending[i].IsTcp()) {
    DNSRelayInfo& request = m_pending[i];
    int r = ProcessTcpEvent(request, ready);
    id = request.Event;  // a retried connection has a new one
    if (r == 0) {
      // Without an event nothing could wake the worker for this request again, so it is removed.
      keep = request.Event != 0;
      return;
    }
    if (r == 3) {
      // The connection is ready for sending: the stored query goes out and the socket then waits
      // for the answer. If either step fails, the request is removed.
      keep = SendStoredRequest(request) && request.SetInterest(kRelayInterestRead);
      return;
    }
    if (r == 1) return;
    if (r != 2) {
      Q9LOG_WARNF(F, "Unexpected event %1 for socket %2", r, request.ListenSocket);
      return;
    }
  }
  RecvResult got = RecvBuffer(m_pending[i], kRelayBufferSize, m_buffer.get(), false);
  if (got.incomplete) {
    keep = true;
    return;
  }
  if (got.length < 0) {
    Q9LOG_WARNF(F, "Failed to read response (error: %1)", SGetLastErrorText());
    return;
  }
  // A packet that HandleResponse turns down does not end the request, which goes on waiting for
  // the real answer.
  keep = !HandleResponse(i, m_buffer.get(), got.length, Sa(got.address), got.addressLength);
}

// Matches a packet to its request and passes it to the client, directly or after the dialer has
// been told. True means the request is finished, false that the packet was not its answer.
bool DNSRelayProxy::HandleResponse(std::size_t pending, const std::uint8_t* data, int length, const sockaddr* sender,
                                   int senderLength) {
  const char* F = "DNSRelayProxy::ProcessResponse";
  if (pending >= m_pending.size()) return false;
  const DNSRelayInfo& request = m_pending[pending];
  Q9LOG_DETAILF(F, "Received packet (%1 bytes) from %2 (%3)", length, DnsAddressToString(sender, senderLength),
                ProtocolName(request.Protocol));
  if (!CheckSourceAddress(request, sender, senderLength)) return false;
  // Only the answer to this request counts: its id and its question.
  std::u16string name;
  std::uint16_t type = 0, rrClass = 0;
  bool has = ReadFirstQuestion(data, length, &name, &type, &rrClass);
  // The id is the first two bytes, high byte first: 0x12 0x34 is 0x1234. The length test comes
  // first so that a shorter packet is not read past its end. Names are compared without regard to
  // case, and a request without a question needs an answer without one.
  bool same = length >= 2 && ((data[0] << 8) | data[1]) == static_cast<int>(request.MessageId) &&
              has == request.HasQuestion &&
              (!has || (type == request.QuestionType && rrClass == request.QuestionClass &&
                        SameNameNoCase(name, request.QuestionName)));
  if (!same) {
    Q9LOG_WARN("DNSRelayProxy::CheckSourceAddress", "Response from unknown party recieved. Ignore");
    return false;
  }
  // Parsed only for the exclusion check; the client gets the bytes as they arrived, even when they
  // do not parse.
  std::unique_ptr<DNSMessage> answer(ParseAndValidateResp(data, length));
  std::uint64_t job = 0;
  if (answer && answer->records(kDnsQuestions)) {
    const DNS_RR* q = answer->records(kDnsQuestions);
    Q9LOG_DETAILF(F, "response for '%1' type %2 class %3 id %4, asnwers cnt: %5", q->name, static_cast<int>(q->type),
                  static_cast<int>(q->rrClass), static_cast<int>(answer->id), static_cast<int>(answer->anCount));
    CStringW excluded;
    {
      std::lock_guard<std::mutex> lock(m_configLock);
      excluded = m_excludedNames;
    }
    job = CheckAndSetExclusion(*q, answer->records(kDnsAnswers), excluded);
  }
  if (job) {
    // The dialer hears of the addresses before the client does.
    if (m_held.size() >= kMaxHeldAnswers) SendHeldAnswer(0);
    HeldAnswer held;
    held.job = job;
    // Request and answer are copied, because the pending entry is removed after this call and the
    // buffer is used again.
    held.request = request;
    held.answer.assign(data, data + length);
    held.deadline = GetCurrentTimeMs() + static_cast<ULONGLONG>(GetDnsServiceDialerTimeout());
    m_held.push_back(std::move(held));
    // Set after the copy was taken, so the mark is on the entry about to be removed and not set
    // here on the held one.
    m_pending[pending].ClientHandedOn = true;
    return true;
  }
  if (!request.IsTcp() && request.ReplySocket >= 0) {
    QueueUdpAnswer(request.ReplySocket, data, length, Sa(request.ClientAddress), request.ClientAddressLength);
    return true;
  }
  // Made before sending, so that building this text cannot change the errno read for the failure
  // message.
  const CStringW client = DnsAddressToString(Sa(request.ClientAddress), request.ClientAddressLength);
  int sent = SendPacket(data, length, request.ReplySocket, request.IsTcp(), Sa(request.ClientAddress),
                        request.ClientAddressLength);
  if (sent < 0) {
    Q9LOG_WARNF(F, "Failed to forward response to %1 (%2) (error: %3).", client, ProtocolName(request.Protocol),
                SGetErrorText(RelaySocketError(errno)));
  } else {
    Q9LOG_DETAILF(F, "Response to %1 (%2) successfullly forwarded.", client, ProtocolName(request.Protocol));
  }
  // Also after a failed send: the answer has been used up, and waiting for another would not help
  // the client.
  return true;
}

// --- static entries ------------------------------------------------------------------

DWORD DNSRelayProxy::AddStaticEntry(const void* owner, const char16_t* hostName, const char16_t* address,
                                    std::uint16_t ttl, std::uint16_t limit, std::uint16_t rotation) {
  DWORD code = 0;
  // Only a name the relay could answer for: one that is a DNS name.
  if (!hostName || !*hostName || dns_encoded_name_size(hostName) < 0) {
    code = ERROR_INVALID_PARAMETER;
  } else {
    std::lock_guard<std::mutex> lock(m_configLock);
    // A missing address is stored as an empty text and not as null.
    code = StaticHostEntry::AddEntry(m_staticTable, owner, hostName, address ? address : u"", ttl, limit, rotation);
  }
  if (code != 0) {
    Q9LOG_ERRORF("DNSRelayProxy::AddStaticEntry", "Failed to add entry (error: %1)", static_cast<unsigned long>(code));
    return code;
  }
  // Called with the lock released; m_configLock is not recursive, so a callee that takes it would
  // otherwise hang.
  return Refresh();
}

DWORD DNSRelayProxy::RemoveStaticEntry(const void* owner, const char16_t* hostName, const char16_t* address) {
  DWORD code;
  {
    std::lock_guard<std::mutex> lock(m_configLock);
    code = StaticHostEntry::RemoveEntry(m_staticTable, owner, hostName, address);
  }
  if (code != 0) {
    Q9LOG_ERRORF("DNSRelayProxy::RemoveStaticEntry", "Failed to remove entry (error: %1)",
                 static_cast<unsigned long>(code));
    return code;
  }
  CheckRunState();
  return 0;
}

DWORD DNSRelayProxy::RemoveAllStaticEntries(const void* owner, std::uint8_t checkRunState) {
  {
    std::lock_guard<std::mutex> lock(m_configLock);
    StaticHostEntry::RemoveAll(m_staticTable, owner);
  }
  // With 0 the caller skips the check of the run state; the entries are removed in both cases.
  if (checkRunState) CheckRunState();
  return 0;
}

// Fills reply with the addresses or host names of the chain that starts at entry. It returns false
// when nothing fits the question, and HandleQuery then passes the query on as if there were no
// entry. The caller must hold m_configLock, since the chain belongs to the table.
bool DNSRelayProxy::PrepareStaticEntryReply(StaticHostEntry* entry, const DNSMessage& query, DNSMessage& reply) {
  const char* F = "DNSRelayProxy::PrepareStaticEntryReply";
  if (!entry) {
    Q9LOG_ERROR(F, "invalid arguments");
    return false;
  }
  const DNS_RR* question = query.records(kDnsQuestions);
  if (!question) {
    Q9LOG_ERROR(F, "invalid arguments");
    return false;
  }
  reply.setResponseFlags();
  int n = 0;
  for (StaticHostEntry* e = entry; e; e = e->nextEntry()) {
    // Only answers really added count. With a limit of 2 and three usable addresses, two are sent;
    // a limit of 0 gives none.
    if (n >= e->answerLimit) break;
    Q9LOG_DETAILF(F, "Static entry found: %1", e->address);
    if (question->type == 1 || question->type == 28) {
      const int family = question->type == 1 ? AF_INET : AF_INET6;
      std::string text;
      // A character outside ASCII becomes '?', which makes the address invalid below instead of
      // turning it into a different one.
      for (const char16_t* p = e->address.GetString(); p && *p; ++p) text += static_cast<char>(*p < 0x80 ? *p : '?');
      addrinfo hints{};
      hints.ai_family = family;
      // Numeric addresses only: without this flag a host name would start a look-up through the
      // system's resolver while the lock is held.
      hints.ai_flags = AI_NUMERICHOST;
      addrinfo* found = nullptr;
      if (text.empty() || ::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || !found) {
        Q9LOG_ERRORF(F, "IP address (%1) is invalid for this address family (%2). Error code: %3", e->address,
                     family == AF_INET ? 2 : 23, 10022);
        continue;
      }
      // The address is copied out, because the looked-up result is freed before the answer is
      // filled in.
      std::uint8_t bytes[16];
      std::uint16_t size = family == AF_INET ? 4 : 16;
      if (family == AF_INET)
        std::memcpy(bytes, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, 4);
      else
        std::memcpy(bytes, &reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr, 16);
      ::freeaddrinfo(found);
      DNS_RR* answer = reply.allocateAnswer(*question);
      if (!answer) {
        Q9LOG_ERROR(F, "Failed to allocate answer DNS_RR");
        return false;
      }
      answer->ttl = e->answerTtl;
      answer->setDataBytes(bytes, size);
      // Types other than A, AAAA and PTR add nothing, so n stays 0 and the reply is not used.
      ++n;
    } else if (question->type == kDnsTypePTR) {
      DNS_RR* answer = reply.allocateAnswer(*question);
      if (!answer) {
        Q9LOG_ERROR(F, "Failed to allocate answer DNS_RR");
        return false;
      }
      answer->ttl = e->answerTtl;
      answer->setDataName(e->hostName.GetString(), e->hostName.GetLength());
      ++n;
    }
  }
  if (!reply.allocateQuery(*question)) {
    Q9LOG_ERROR(F, "Failed to allocate DNS_RR");
    return false;
  }
  // The client matches the reply to its query by this id.
  reply.id = query.id;
  Q9LOG_DETAILF(F, "Number of entries in response - %1.", n);
  return n > 0;
}
