/*
 * Asks a tunnel server for the address of a host name over a non-blocking TCP connection.
 * TunnelServerResolveHost builds a one-line command, starts the connect and registers the socket
 * with the caller's event set. The caller then passes each readiness report to OnEvent, which
 * finishes the connect, sends the command, waits for one reply and hands it to ExtractResult.
 * Progress lives in the socket, the connected flag and the count of bytes sent, so one object
 * carries one lookup at a time. StoreRequest keeps the client's query and address beside it.
 */
#include "TunnelServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "DNSRelayInfo.h"
#include "m_log.h"
#include "m_object.h"

namespace {

const char* const kResolve = "CDNSReqest::TunnelServerResolveHost";
const char* const kExtract = "CDNSReqest::ExtractResult";
const char* const kGetIP = "CDNSReqest::GetIP";

// The low byte of each character, then a zero; false when it does not fit.
bool CopyToNarrowBuffer(const std::u16string& text, char* buffer, std::size_t size) {
  // Equal sizes are refused too, since the zero needs a place: a buffer of 8 takes at most 7
  // characters.
  if (text.size() >= size) return false;
  for (std::size_t i = 0; i < text.size(); ++i) buffer[i] = static_cast<char>(text[i] & 0xFF);
  buffer[text.size()] = 0;
  return true;
}

}  // namespace

// Letters, digits, '-', '_' and '.' pass, so an accepted name holds no '&', '=' or line end that
// would mean something in the command line. Null and empty names are refused.
bool IsTunnelServerName(const char16_t* name) {
  if (!name || !*name) return false;
  for (const char16_t* p = name; *p; ++p) {
    char16_t c = *p;
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
          c == u'_' || c == u'.'))
      return false;
  }
  return true;
}

// The size must match the limit in StoreRequest, which copies up to 65536 bytes into this buffer.
CDNSReqest::CDNSReqest() : request_(std::make_unique<std::uint8_t[]>(65536)) {}

CDNSReqest::~CDNSReqest() { Cancel(); }

void CDNSReqest::CloseSocket() {
  if (socket_ >= 0) {
    // Taken out of the event set before the close, because the system may give the same descriptor
    // number to another socket right after it.
    if (events_) events_->Remove(socket_);
    ::close(socket_);
  }
  socket_ = -1;
  event_ = 0;
  events_ = nullptr;
  connected_ = false;
}

void CDNSReqest::Cancel() { CloseSocket(); }

bool CDNSReqest::TunnelServerResolveHost(const sockaddr* server, int serverLength, const char16_t* name,
                                         std::uint16_t type, RelayEventSet* events) {
  // 16 is the size of an IPv4 socket address; longer ones, such as IPv6, pass.
  if (!server || serverLength < 16) {
    Q9LOG_ERROR(kResolve, "wrong arguments (address or address size)");
    return false;
  }
  // A lookup still under way is dropped in favour of the new one.
  if (socket_ >= 0) {
    Q9LOG_ERROR(kResolve, "socket leak");
    CloseSocket();
  }
  std::u16string command;
  // DNS record types: 1 is A (IPv4), 28 is AAAA (IPv6).
  if (type == 1) {
    command = u"cmd=resolve&host=";
  } else if (type == 28) {
    command = u"cmd=resolveIPv6&host=";
  } else {
    Q9LOG_ERROR(kResolve, "unrecognized record type");
    return false;
  }
  command += name ? name : u"";
  command += u"\r\n";
  if (!CopyToNarrowBuffer(command, command_, sizeof command_)) {
    Q9LOG_ERROR(kResolve, "command buffer is too small");
    return false;
  }
  commandLength_ = static_cast<int>(command.size());
  commandSent_ = 0;
  if (!events || !events->Valid()) {
    Q9LOG_ERROR(kResolve, "socket() error=", static_cast<int>(RelaySocketError(EBADF)));
    return false;
  }
  socket_ = ::socket(server->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (socket_ < 0) {
    Q9LOG_ERROR(kResolve, "socket() error=", static_cast<int>(RelaySocketError(errno)));
    return false;
  }
  // EINPROGRESS is the normal answer of a non-blocking connect; OnEvent learns the outcome later.
  if (::connect(socket_, server, static_cast<socklen_t>(serverLength)) != 0 && errno != EINPROGRESS) {
    Q9LOG_ERROR(kResolve, "connect() error", static_cast<int>(RelaySocketError(errno)));
    CloseSocket();
    return false;
  }
  events_ = events;
  event_ = events->Add(socket_, kRelayInterestWrite);
  // Closed by hand, as the socket never got into the event set and there is nothing to remove.
  if (!event_) {
    Q9LOG_ERROR(kResolve, "WSARecv error ", static_cast<int>(RelaySocketError(errno)));
    ::close(socket_);
    socket_ = -1;
    events_ = nullptr;
    return false;
  }
  return true;
}

// True means no error, not that all is sent: the caller compares commandSent_ with commandLength_.
// A partial send resumes at the first unsent byte.
bool CDNSReqest::SendCommand() {
  while (commandSent_ < commandLength_) {
    ssize_t n = ::send(socket_, command_ + commandSent_, static_cast<std::size_t>(commandLength_ - commandSent_),
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      commandSent_ += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // the rest when writable again
    Q9LOG_ERROR(kResolve, "send() error", static_cast<int>(RelaySocketError(n < 0 ? errno : EPIPE)));
    return false;
  }
  return true;
}

CDNSReqest::Progress CDNSReqest::OnEvent(std::uint32_t ready, CStringW* address) {
  if (socket_ < 0) return kFailed;
  if (!connected_) {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the result of the pending connect; zero together with a writable socket means
    // connected.
    if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0 && !(ready & (kRelayInterestWrite | kRelayReadyBroken))) return kWaiting;
    if (err != 0) {
      Q9LOG_ERROR(kResolve, "connect() error", static_cast<int>(RelaySocketError(err)));
      CloseSocket();
      return kFailed;
    }
    connected_ = true;
  }
  if (commandSent_ < commandLength_) {
    if (!SendCommand()) {
      CloseSocket();
      return kFailed;
    }
    // Write interest stays until the last byte is out, then read interest replaces it, so that a
    // writable socket does not keep waking the caller while the reply is awaited.
    events_->Modify(socket_, event_, commandSent_ < commandLength_ ? kRelayInterestWrite : kRelayInterestRead);
    return kWaiting;
  }
  if (!(ready & (kRelayInterestRead | kRelayReadyBroken | kRelayReadyPeerClosed))) return kWaiting;
  // One receive: what it brings is the whole reply.
  ssize_t n = ::recv(socket_, reply_, kTunnelReplySize, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return kWaiting;
  if (n < 0) {
    Q9LOG_ERRORF(kGetIP, "WSAGetOverlappedResult error %1", static_cast<int>(RelaySocketError(errno)));
    CloseSocket();
    return kFailed;
  }
  // kDone says that a reply was read, or that the peer closed without one; an address left empty
  // tells the caller that nothing was resolved.
  CloseSocket();
  address->Empty();
  ExtractResult(reply_, static_cast<int>(n), address);
  return kDone;
}

bool CDNSReqest::ExtractResult(const char* reply, int received, CStringW* address) {
  // A reply that fills the whole buffer may have been cut off, so it is not parsed.
  if (received >= kTunnelReplySize) {
    Q9LOG_ERRORF(kExtract, "Response is too big %1...", CString(std::string(reply, kTunnelReplySize - 1)));
    return false;
  }
  std::string text(reply, static_cast<std::size_t>(received < 0 ? 0 : received));
  text = text.substr(0, text.find('\0'));
  UHashTable items;
  items.loadNameValueList(text.c_str());
  if (items.find("result")) {
    CString value = items.getValueByName("result");
    // A value that does not begin with a number counts as resolved.
    const char* v = value.GetString();
    char* end = nullptr;
    long result = std::strtol(v, &end, 10);
    // "0" or "ok" goes on to the address, while "5" ends here and leaves the address as it was.
    if (end != v && result != 0) {
      Q9LOG_ERROR(kExtract, "No 'result' recived");
      return false;
    }
  }
  CString ip = items.getValueByName("ip", "");
  CStringW wide;
  for (const char* p = ip.GetString(); p && *p; ++p) wide += static_cast<char16_t>(static_cast<unsigned char>(*p));
  *address = wide;
  // Still answers true: a missing address shows in the empty string, not in the return value.
  if (address->IsEmpty()) Q9LOG_ERROR(kExtract, "No 'ip' recived");
  return true;
}

void CDNSReqest::StoreRequest(std::uint64_t relayId, const std::uint8_t* data, int length, const sockaddr* client,
                              int clientLength) {
  // Lengths are clamped to the buffer: 70000 keeps the first 65536 bytes, a negative length keeps
  // none.
  requestLength_ = std::max(0, std::min(length, 65536));
  if (requestLength_) std::memcpy(request_.get(), data, static_cast<std::size_t>(requestLength_));
  client_ = {};
  clientLength_ = std::max(0, std::min<int>(clientLength, sizeof client_));
  if (client && clientLength_) std::memcpy(&client_, client, static_cast<std::size_t>(clientLength_));
  relayId_ = relayId;
}
