// Moving DNS messages between the relay and the network: UDP one message per
// datagram, TCP each message behind its two-byte length. Streams are read
// without blocking: a message's bytes gather in its record until it is whole.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "DNSRelayProxy.h"
#include "SockAddrHelpers.h"
#include "m_log.h"
#include "m_paths.h"

namespace {

// High byte first, as DNS sends it: the bytes 0x01 0x2C give 1 * 256 + 44 = 300.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

CString ErrnoText(int err) { return SGetErrorText(RelaySocketError(err)); }

const sockaddr* Sa(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

// A whole buffer onto a stream: what the socket takes at once, then waits for
// room of at most 100 ms in all, so a client that reads nothing cannot hold the worker.
ssize_t SendAllStream(int socket, const std::uint8_t* data, std::size_t length) {
  // The result is the count of bytes the socket took, or -1 if it failed before taking one. When
  // 3000 of 5000 bytes went out and no room came before the deadline, 3000 is returned and the
  // stream stands in the middle of a message.
  std::size_t done = 0;
  ULONGLONG deadline = GetCurrentTimeMs() + 100;
  while (done < length) {
    ssize_t n = ::send(socket, data + done, length - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ULONGLONG now = GetCurrentTimeMs();
      // Checked before the subtraction below: past the deadline it would wrap, and poll takes a
      // negative time-out as no limit.
      if (now >= deadline) return done ? static_cast<ssize_t>(done) : -1;
      pollfd p{socket, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(deadline - now));
      // The result of poll is not needed, since the next send shows whether there is room, still
      // none, or an error.
      continue;
    }
    return done ? static_cast<ssize_t>(done) : -1;
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

// Delivers one whole DNS message in buffer, without the TCP length prefix. With incomplete set,
// nothing whole has arrived yet and a later call goes on from there; a return that sets neither
// incomplete nor length is a failure or a closed stream.
RecvResult RecvBuffer(DNSRelayInfo& entry, int bufferSize, std::uint8_t* buffer, bool fromClient) {
  const char* F = "RecvBuffer";
  RecvResult result;
  int socket = fromClient ? entry.ReplySocket : entry.ListenSocket;
  if (!entry.IsTcp()) {
    socklen_t length = sizeof result.address;
    ssize_t n;
    do {
      n = ::recvfrom(socket, buffer, static_cast<std::size_t>(bufferSize), 0,
                     reinterpret_cast<sockaddr*>(&result.address), &length);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      result.incomplete = true;  // nothing there after all
      return result;
    }
    // A datagram of zero bytes ends here too, since no DNS message is that short.
    if (n <= 0) {
      Q9LOG_ERRORF(F, "recvfrom returned on socket:%1 with error:%2 and rc value:%3", socket, ErrnoText(errno),
                   static_cast<int>(n));
      return result;
    }
    result.addressLength = static_cast<int>(length);
    result.length = static_cast<int>(n);
    return result;
  }

  // A connected stream has one peer, so its address comes from the record and not from the receive
  // call.
  const sockaddr_storage& peer = fromClient ? entry.ClientAddress : entry.ServerAddress;
  const int peerLength = fromClient ? entry.ClientAddressLength : entry.ServerAddressLength;
  std::memcpy(&result.address, &peer, sizeof peer);
  result.addressLength = peerLength;
  // Partial holds the two length bytes and the body read so far, which lets one message arrive
  // over several calls.
  auto& partial = entry.Partial;
  for (;;) {
    std::size_t want;
    if (partial.size() < 2) {
      want = 2 - partial.size();
    } else {
      int announced = Get16(partial.data());
      // A length above bufferSize would overrun the copy into buffer below. The bad prefix stays
      // in Partial, so another call on this record would end here again.
      if (announced == 0 || announced > bufferSize) {
        Q9LOG_ERRORF(F, "Received Invalid data  size (%1 bytes) from %2 expected (1 to %3 bytes)", announced,
                     DnsAddressToString(Sa(peer), peerLength), bufferSize);
        return result;
      }
      // With 29 bytes announced and 12 held, two of them the prefix, 2 + 29 - 12 = 19 are still
      // wanted. No read asks for more than this, so the difference cannot fall below zero.
      want = 2 + static_cast<std::size_t>(announced) - partial.size();
      if (want == 0) {
        std::memcpy(buffer, partial.data() + 2, static_cast<std::size_t>(announced));
        result.length = announced;
        partial.clear();
        entry.PartialSince = 0;
        return result;
      }
    }
    // Only the message's own bytes: what follows stays in the socket.
    std::size_t had = partial.size();
    partial.resize(had + want);
    ssize_t n;
    do {
      n = ::recv(socket, partial.data() + had, want, 0);
    } while (n < 0 && errno == EINTR);
    // Cut back to the bytes that really came; otherwise the zeros added for the read would count
    // as part of the message.
    partial.resize(had + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n > 0) {
      // Time runs from the first byte of a message, and later pieces do not renew it.
      if (had == 0) entry.PartialSince = GetCurrentTimeMs();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      result.incomplete = true;
      return result;
    }
    // When the peer closes, recv returns 0 and sets no errno, so an old value must not reach the
    // log.
    int err = n < 0 ? errno : 0;
    if (partial.size() > 2) {
      Q9LOG_ERRORF(F, "Received partial data (%1 bytes) from %2 actual data len:%3",
                   static_cast<int>(partial.size() - 2), DnsAddressToString(Sa(peer), peerLength),
                   static_cast<int>(Get16(partial.data())));
    } else {
      Q9LOG_ERRORF(F, "recv returned on socket:%1 with error:%2 and rc value:%3", socket, ErrnoText(err),
                   static_cast<int>(n));
    }
    return result;
  }
}

// For TCP a complete send returns the body's length without the prefix, so a caller can compare
// the result with length on both transports. The prefix has 16 bits, hence a TCP length must not
// exceed 65535. The address matters only for UDP.
int SendPacket(const std::uint8_t* data, int length, int socket, bool tcp, const sockaddr* address,
               int addressLength) {
  if (socket < 0 || !data || length < 0) {
    errno = EBADF;
    return -1;
  }
  if (tcp) {
    std::uint8_t prefix[2];
    Put16(prefix, static_cast<std::uint16_t>(length));
    ssize_t n = SendAllStream(socket, prefix, 2);
    // Without a whole prefix the body must not follow, or the receiver would read its first byte
    // as part of the length.
    if (n != 2) return static_cast<int>(n);
    // The body gets a deadline of its own, so prefix and body together may wait up to about 200
    // ms.
    return static_cast<int>(SendAllStream(socket, data, static_cast<std::size_t>(length)));
  }
  ssize_t n;
  do {
    n = ::sendto(socket, data, static_cast<std::size_t>(length), MSG_NOSIGNAL, address,
                 static_cast<socklen_t>(addressLength));
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

// Builds a shorter form of the message in at most limit bytes, with the TC flag set to tell the
// client that answers are missing. With limit 512 and a question of 17 bytes the answers start at
// 29; at 200 bytes each, two end at 229 and 429 and a third no longer fits.
int WriteTruncated(const DNSMessage& message, std::uint8_t* out, int limit) {
  if (!out || limit < 12) return -1;
  int pos = 12;
  std::uint16_t questions = 0, answers = 0;
  int j = 0;
  for (const DNS_RR* rr = message.records(kDnsQuestions); rr && j < message.qdCount; rr = rr->next.get(), ++j) {
    int size = rr->writtenSize(kDnsQuestions);
    // The questions must fit whole or the reply is given up, while the answers below may simply
    // stop.
    if (size < 0 || size > limit - pos) return -1;
    pos += rr->write(out + pos, limit - pos, kDnsQuestions);
    ++questions;
  }
  j = 0;
  for (const DNS_RR* rr = message.records(kDnsAnswers); rr && j < message.anCount; rr = rr->next.get(), ++j) {
    int size = rr->writtenSize(kDnsAnswers);
    if (size < 0) return -1;
    if (size > limit - pos) break;
    pos += rr->write(out + pos, limit - pos, kDnsAnswers);
    ++answers;
  }
  // The header is written last because its counts are known only now. The last two counts are 0,
  // as authority and additional records are not copied.
  Put16(out, message.id);
  Put16(out + 2, static_cast<std::uint16_t>(message.flags | kDnsFlagTC));
  Put16(out + 4, questions);
  Put16(out + 6, answers);
  Put16(out + 8, 0);
  Put16(out + 10, 0);
  return pos;
}

// The class field of a type 41 record is taken as the answer size the client accepts, raised to
// kUdpAnswerLimit if smaller. The first such record decides, and a query without one gets
// kUdpAnswerLimit.
int QueryUdpLimit(const DNSMessage& query) {
  int j = 0;
  for (const DNS_RR* rr = query.records(kDnsAdditional); rr && j < query.arCount; rr = rr->next.get(), ++j)
    if (rr->type == 41) return rr->rrClass > kUdpAnswerLimit ? rr->rrClass : kUdpAnswerLimit;
  return kUdpAnswerLimit;
}

// Writes the full message first and, if that is too long for UDP, writes the truncated form over
// it from the start of out. For TCP udpLimit has no effect.
int WriteReply(const DNSMessage& message, std::uint8_t* out, int size, bool tcp, int udpLimit) {
  int length = message.write(out, size);
  if (length >= 0 && !tcp && length > udpLimit) length = WriteTruncated(message, out, udpLimit);
  if (length < 0) Q9LOG_ERROR("SendReply", "Failed to write DNS message");
  return length;
}

int SendReply(const DNSMessage& message, const DNSRelayInfo& entry, const sockaddr* client, int clientLength,
              int udpLimit) {
  // The buffer starts with undefined contents; only the first length bytes, filled by WriteReply,
  // are sent.
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kRelayBufferSize);
  int length = WriteReply(message, buffer.get(), kRelayBufferSize, entry.IsTcp(), udpLimit);
  if (length < 0) return -1;
  return SendPacket(buffer.get(), length, entry.ReplySocket, entry.IsTcp(), client, clientLength);
}

// A short send counts as a failure, since the server would get only part of the message.
bool SendStoredRequest(DNSRelayInfo& request) {
  int size = static_cast<int>(request.RequestData.size());
  return SendPacket(request.RequestData.data(), size, request.ListenSocket, request.IsTcp(), Sa(request.ServerAddress),
                    request.ServerAddressLength) == size;
}

// For UDP the request goes out here, or with sendNow false only the socket is prepared. For TCP
// true means no more than that the connection is being set up: the stored request is not sent yet,
// and ProcessTcpEvent returns 3 once the server can take it.
bool SendRequest(DNSRelayInfo& request, bool sendNow) {
  const char* F = "SendRequest";
  // The zeroed storage means any local address and no fixed port; only the family is set, as it
  // must match the server's.
  sockaddr_storage local{};
  local.ss_family = request.ServerAddress.ss_family;
  // A port of its own for every request, drawn at random: an answer must hit it.
  request.RandomPorts = true;
  if (!request.CreateSocket(reinterpret_cast<sockaddr*>(&local), sizeof local, false)) {
    Q9LOG_ERRORF(F, "Failed to create socket (error: %1)", SGetLastErrorText());
    return false;
  }
  if (!request.IsTcp()) return !sendNow || SendStoredRequest(request);
  int size = 128 * 1024;  // a whole message fits at once
  ::setsockopt(request.ListenSocket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (::connect(request.ListenSocket, Sa(request.ServerAddress), static_cast<socklen_t>(request.ServerAddressLength)) !=
          0 &&
      errno != EINPROGRESS) {
    int err = errno;
    // Counted from 0, the values 0, 1 and 2 each start again with a new socket, and the next such
    // failure is final. ProcessTcpEvent draws on the same counter.
    if (RelaySocketError(err) == 10048 && request.ConnectRetries++ < 3) return SendRequest(request);
    Q9LOG_ERRORF(F, "Failed to connect (error: %1)", ErrnoText(err));
    return false;
  }
  // Interest in writing marks a connection that is still being set up; ProcessTcpEvent relies on
  // it to tell such a record from an established stream.
  if (!request.SetInterest(kRelayInterestRead | kRelayInterestWrite)) {
    Q9LOG_WARNF(F, "WSAEventSelect() falied: %1", ErrnoText(errno));
    return false;
  }
  return true;
}

// Returns 1 with the outputs set, 0 when the message has no question and -1 when it is too short
// or malformed. In the last two cases the outputs stay untouched.
int ReadFirstQuestionImpl(const std::uint8_t* data, int length, std::u16string* name, std::uint16_t* type,
                          std::uint16_t* rrClass) {
  if (!data || length < 12) return -1;
  if (Get16(data + 4) == 0) return 0;
  char16_t text[kDnsNameChars];
  int end = dns_decode_name(data, 12, length, text, kDnsNameChars);
  // Type and class take 4 bytes after the name. An uncompressed "a.bc" takes 6 bytes from offset
  // 12, so end is 18 and the message needs at least 22.
  if (end < 0 || end + 4 > length) return -1;
  *name = text;
  *type = Get16(data + end);
  *rrClass = Get16(data + end + 2);
  return 1;
}

// Both "no question" and "malformed" become false here; a caller that must tell them apart needs
// ReadFirstQuestionImpl.
bool ReadFirstQuestion(const std::uint8_t* data, int length, std::u16string* name, std::uint16_t* type,
                       std::uint16_t* rrClass) {
  return ReadFirstQuestionImpl(data, length, name, type, rrClass) == 1;
}

// Null covers every reply that is turned down, also a well-formed one with an error code or
// without answers. Otherwise the caller owns the returned message and has to delete it.
DNSMessage* ParseAndValidateResp(const std::uint8_t* data, int length) {
  const char* F = "ParseAndValidateResp";
  auto message = std::make_unique<DNSMessage>();
  if (message->read(data, length) < 0) {
    Q9LOG_ERROR(F, "DNSMessage::read failed");
    return nullptr;
  }
  if (message->isQuery() || !message->isStandardQuery()) {
    Q9LOG_WARN(F, "not a response to standard query, ignoring");
    return nullptr;
  }
  if (message->flags & kDnsRcodeMask) {
    Q9LOG_WARNF(F, "query failed, response code %1", static_cast<int>(message->flags & kDnsRcodeMask));
    return nullptr;
  }
  if (message->qdCount != 1) {
    Q9LOG_ERRORF(F, "%1 queries in packet, not supported", static_cast<int>(message->qdCount));
    return nullptr;
  }
  if (message->anCount == 0) {
    Q9LOG_WARN(F, "no answers in response, ignoring");
    return nullptr;
  }
  return message.release();
}

// Turns the readiness of a TCP socket into the caller's next step: 0 is nothing to do, 1 a failed
// or closed connection, 2 data to read, 3 a connection to a server now ready for the request.
// Listeners accept their client here and always give 0.
int DNSRelayProxy::ProcessTcpEvent(DNSRelayInfo& entry, std::uint32_t ready) {
  const char* F = "DNSRelayProxy::ProcessTcpEvent";
  entry.LastActivity = GetCurrentTimeMs();
  const bool readable = ready & kRelayInterestRead;
  const bool writable = ready & kRelayInterestWrite;
  const bool broken = ready & kRelayReadyBroken;
  int soError = 0;
  socklen_t len = sizeof soError;
  // Reading SO_ERROR also clears it, so it is fetched once and kept for the checks below.
  if (broken || (entry.Interest & kRelayInterestWrite))
    ::getsockopt(entry.ListenSocket, SOL_SOCKET, SO_ERROR, &soError, &len);

  if (entry.IsListener) {
    if (!readable) return 0;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    int fd = ::accept4(entry.ListenSocket, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) return 0;
      Q9LOG_WARNF(F, "accept() failed: %1", ErrnoText(err));
      // The listener stays. Out of descriptors: an old connection makes room,
      // or the listener rests a moment so the worker does not spin on it.
      if (!DropOldestTcpClient()) {
        entry.SetInterest(0);
        entry.MutedUntil = GetCurrentTimeMs() + 100;
      }
      return 0;
    }
    // The copy brings over the listener's settings; what belongs to one connection is then set
    // anew, so the two records share neither socket nor gathered bytes. Both socket fields get fd,
    // so RecvBuffer reads the client whichever side it is asked for.
    DNSRelayInfo client = entry;
    client.Configured = 0;
    client.ListenSocket = fd;
    client.ReplySocket = fd;
    client.Event = 0;
    client.Interest = 0;
    client.IsListener = false;
    client.Partial.clear();
    client.PartialSince = 0;
    client.QueryTaken = false;
    client.MutedUntil = 0;
    int size = 128 * 1024;  // a whole answer fits at once
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    if (!client.CreateSocketInfo(false)) {
      client.Close();
      return 0;
    }
    client.SetClientAddress(reinterpret_cast<sockaddr*>(&peer), static_cast<int>(peerLength));
    client.LastActivity = GetCurrentTimeMs();
    // The listener's record is not used after this point: the lists may move.
    std::size_t clients = 0;
    for (const auto& r : m_relays) clients += r.IsTcp() && !r.IsListener;
    // Done before the new record is added: at the limit an old client goes first, and the count
    // does not grow past it.
    if (clients >= kMaxTcpClients) DropOldestTcpClient();
    AddRelayEntry(std::move(client));
    return 0;
  }

  if (entry.Interest & kRelayInterestWrite) {
    // A connection to a server in progress.
    if (soError == 0 && broken && !writable) soError = ECONNRESET;
    if (soError != 0) {
      if (RelaySocketError(soError) == 10048 && entry.ConnectRetries++ < 3) {
        SendRequest(entry);
        return 0;
      }
      Q9LOG_WARNF(F, "Failed to connect to %1, error: %2", DnsAddressToString(Sa(entry.ServerAddress),
                                                                             entry.ServerAddressLength),
                  ErrnoText(soError));
      return 1;
    }
    // Writable without an error means that the connection stands.
    return writable ? 3 : 0;
  }
  if (readable) {
    if (soError) {
      Q9LOG_WARNF(F, "FD_READ indicates error: %1", ErrnoText(soError));
      return 1;
    }
    // A peer that closed and left nothing to read is a close, not a read.
    int queued = 0;
    // If the peer closed with 31 bytes still queued, the result is 2, so a last message is read
    // before the close is reported.
    if ((ready & kRelayReadyPeerClosed) && ::ioctl(entry.ListenSocket, FIONREAD, &queued) == 0 && queued == 0) return 1;
    return 2;
  }
  if (broken) return 1;
  return 0;
}
