/*
 * Sends and receives datagrams to one peer, and presents that as a channel whose reads may be
 * smaller than a datagram. The socket class works lazily: setters store addresses, and the first
 * call that needs a descriptor resolves the peer and creates it, while a requested local address
 * is bound on the next send or receive. The channel's Open therefore only resolves the host
 * through the event handler and hands address and port to the socket. Incoming datagrams go into
 * the channel's receive buffer, which Read and isAvailable share. Resolver failures travel as
 * exceptions inside the socket class and become -1 or INVALID_SOCKET at the channel's data calls.
 */
#include "u_udpsocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "m_exception.h"
#include "m_log.h"
#include "m_neterrors.h"

namespace {

// Answers poll's result: positive when ready, 0 on timeout, -1 with errno set on failure.
int PollFor(SOCKET s, short events, int milliseconds) {
  pollfd p{s, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, milliseconds);
  } while (r < 0 && errno == EINTR);
  // poll reports a bad descriptor as a ready one, with POLLNVAL in revents. Turning it into -1
  // with EBADF keeps callers from taking it for waiting data.
  if (r > 0 && (p.revents & POLLNVAL)) {
    errno = EBADF;
    return -1;
  }
  return r;
}

CString Decimal(long long v) { return SFormat("%lld", v); }

}  // namespace

// ---------------------------------------------------------------------------
// UUDPSocket

UUDPSocket::UUDPSocket() = default;

UUDPSocket::~UUDPSocket() { close(); }

void UUDPSocket::setError(int code) {
  m_iErrorCode = code;
  m_csErrorText = GetNetworkErrorText(static_cast<std::uint32_t>(code));
}

// Only notes the request. The next send or receive carries it out through bind().
void UUDPSocket::setLocalPort(std::uint16_t port) {
  m_localPort = port;
  m_bBindPending = true;
}

void UUDPSocket::setLocalHost(const char* host) {
  m_localHost = host;
  m_bBindPending = true;
}

// The answer's unit depends on the wait. With 0 it is a byte count from FIONREAD, or -1 while
// there is no socket yet; with any other wait it is poll's result, and getSocket may first resolve
// the peer and create the socket, which can throw.
int UUDPSocket::isAvailable(int milliseconds) {
  if (milliseconds == 0) {
    int n = 0;
    if (m_socket == INVALID_SOCKET || ::ioctl(m_socket, FIONREAD, &n) != 0) return -1;
    return n;
  }
  int r = PollFor(getSocket(), POLLIN, milliseconds);
  if (r < 0) Q9LOG_WARN("UUDPSocket::isAvailable", "select() error", q9tunnel::WsaFromErrno(errno));
  return r;
}

// Unlike isAvailable, a failure is logged and answered with 0, so callers see just ready or not
// ready.
int UUDPSocket::isWriteable() {
  int r = m_socket == INVALID_SOCKET ? -1 : PollFor(m_socket, POLLOUT, 0);
  if (r < 0) {
    Q9LOG_WARN("UUDPSocket::isWriteable", "select() error",
               m_socket == INVALID_SOCKET ? static_cast<int>(WSAENOTSOCK) : q9tunnel::WsaFromErrno(errno));
    return 0;
  }
  return r;
}

// Resolves host and port into list and points peer at its first IPv4 or IPv6 entry. The peer lives
// inside the list, so it is valid only until the list is freed, which is up to the caller. A
// resolver failure throws with list null; a list without a usable entry is logged and leaves peer
// null.
void UUDPSocket::PeerInit(addrinfo*& list, const addrinfo*& peer, const char* host, std::uint16_t port, int family,
                          bool passive) {
  if (list) {
    Q9LOG_ERROR("UUDPSocket::PeerInit", "NULL != a_addrinfo");
    ::freeaddrinfo(list);
    list = nullptr;
  }
  peer = nullptr;
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  if (passive) hints.ai_flags = AI_PASSIVE;
  CString service = SFormat("%u", static_cast<unsigned>(port));
  // An empty host is passed as null, which getaddrinfo reads as the wildcard address when
  // AI_PASSIVE is set and as loopback otherwise.
  const char* node = host && *host ? host : nullptr;
  int rc = ::getaddrinfo(node, service, &hints, &list);
  if (rc != 0) {
    // errno is handed over too because it holds the actual cause when the resolver answers
    // EAI_SYSTEM.
    int code = q9tunnel::WsaFromResolver(rc, errno);
    list = nullptr;
    Q9_THROW(-1, "UUDPSocket::PeerInit", "Unable to resolve", host ? host : "", Decimal(code),
             GetNetworkErrorText(static_cast<std::uint32_t>(code)));
  }
  if (!list) {
    Q9LOG_ERROR("UUDPSocket::PeerInit", "a_addrinfo is NULL");
    return;
  }
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
      peer = a;
      return;
    }
  }
  Q9LOG_ERROR("UUDPSocket::PeerInit", "a_peer is NULL");
}

// Resolves once and returns at once while m_peer is set. Throws when port or host is still
// unknown, so both must be set before any call that needs the peer.
void UUDPSocket::PeerInit() {
  if (m_peer) return;
  if (m_peerPort == 0) {
    Q9LOG_ERROR("UUDPSocket::PeerInit", "host, port)", m_peerHost, static_cast<unsigned>(m_peerPort));
    Q9_THROW(-1, "UUDPSocket::PeerInit", "port is unknown");
  }
  if (m_peerHost.IsEmpty()) Q9_THROW(-1, "UUDPSocket::PeerInit", "address is unknown");
  PeerInit(m_addrList, m_peer, m_peerHost, m_peerPort, AF_UNSPEC);
}

// Keeps an existing socket whatever entry is passed, so the first caller decides the address
// family. SOCK_CLOEXEC keeps the descriptor from leaking into programs started with exec.
void UUDPSocket::SocketInit(const addrinfo* entry) {
  if (m_socket != INVALID_SOCKET) return;
  if (!entry) Q9_THROW(-1, "UUDPSocket::SocketInit", "invalid peer");
  SOCKET s = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
  if (s < 0) Q9_THROW(-1, "UUDPSocket::SocketInit", "socket failed", Decimal(q9tunnel::WsaFromErrno(errno)));
  m_socket = s;
}

void UUDPSocket::bind() {
  if (!m_bBindPending) return;
  if (!m_peerHost.IsEmpty()) PeerInit();
  addrinfo* localList = nullptr;
  const addrinfo* local = nullptr;
  try {
    // The local address is looked up in the peer's family when a peer is known, since a socket
    // bound to an IPv6 address could not send to an IPv4 peer such as one given in dotted form.
    // Without a peer either family will do.
    PeerInit(localList, local, m_localHost, m_localPort, m_peer ? m_peer->ai_family : AF_UNSPEC, true);
    SocketInit(local);
    int res = ::bind(m_socket, local->ai_addr, local->ai_addrlen);
    if (res != 0) {
      int err = q9tunnel::WsaFromErrno(errno);
      Q9_THROW(-1, "UUDPSocket::bind", " bind failed(res, error", Decimal(res), Decimal(err));
    }
  } catch (...) {
    if (localList) ::freeaddrinfo(localList);
    throw;
  }
  ::freeaddrinfo(localList);
  // Cleared only after success, so a failed bind is tried again by the next send or receive.
  m_bBindPending = false;
}

SOCKET UUDPSocket::getSocket() {
  if (m_socket == INVALID_SOCKET) {
    PeerInit();
    SocketInit(m_peer);
  }
  return m_socket;
}

// Sends nothing: for UDP this only fixes the peer in the kernel, which from then on filters out
// other senders. That is why receive can skip its own sender check once m_bConnected is set.
int UUDPSocket::connect() {
  if (m_socket == INVALID_SOCKET) {
    PeerInit();
    SocketInit(m_peer);
  }
  if (!m_peer) return -1;
  int r = ::connect(m_socket, m_peer->ai_addr, m_peer->ai_addrlen);
  if (r == 0) {
    m_bConnected = true;
  } else {
    setError(q9tunnel::WsaFromErrno(errno));
    r = -1;
  }
  return r;
}

int UUDPSocket::send(const addrinfo* peer, const void* data, int length) {
  // A zero length returns before any socket is created, so empty datagrams are not sent.
  if (length == 0) return 0;
  try {
    // Must come before sendto. Sending on an unbound socket makes the system pick a local port,
    // and a later bind to the requested one would fail.
    bind();
    SocketInit(peer);
    if (!peer || !data || length < 0) Q9_THROW(-1, "UUDPSocket::send", "invalid argument");
    const char* p = static_cast<const char*>(data);
    int left = length;
    ssize_t last = 0;
    while (left > 0) {
      last = ::sendto(m_socket, p, static_cast<std::size_t>(left), MSG_NOSIGNAL, peer->ai_addr, peer->ai_addrlen);
      if (last < 0) {
        if (errno == EINTR) continue;
        setError(q9tunnel::WsaFromErrno(errno));
        Q9_THROW(-1, "UUDPSocket::send", "send() error", m_csErrorText);
      }
      p += last;
      left -= static_cast<int>(last);
    }
    return static_cast<int>(last);
  } catch (...) {
    Q9LOG_CAUGHT("UUDPSocket::send", "UUDPSocket::send:EXCEPTION!!!");
    return -1;
  }
}

// Resolution happens outside the other overload's try block, so its failure reaches the caller as
// an exception, while errors in the sending itself come back as -1.
int UUDPSocket::send(const void* data, int length) {
  PeerInit();
  return send(m_peer, data, length);
}

// Turns a raw receive result into the class's own codes: -2 for zero bytes, 0 when nothing is
// waiting, -1 for an error, otherwise the bytes stored. With a 1500-byte buffer and a 2000-byte
// datagram, received is 2000 and the answer is 1500; the other 500 bytes are lost.
int UUDPSocket::receiveResult(int received, int size, int err, int* error) {
  if (received == 0) return -2;
  if (received > 0) {
    // MSG_TRUNC answers the datagram's real length: a longer one fills the buffer.
    return received > size ? size : received;
  }
  *error = q9tunnel::WsaFromErrno(err);
  // Nothing waiting is not a failure: the socket's stored error stays untouched, though *error
  // still carries the code.
  if (*error == WSAEWOULDBLOCK) return 0;
  setError(*error);
  if (*error != WSAECONNABORTED && *error != WSAECONNRESET)
    Q9LOG_WARN("UUDPSocket::receive", SFormat("UUDPSocket::receive() - receive error = %d \n", *error));
  return -1;
}

int UUDPSocket::receive(void* buffer, int size, int* error, void* sender, int* senderLength) {
  *error = 0;
  // Comes before getSocket so that a socket with only a local address can listen. bind() creates
  // the descriptor from that address; getSocket alone would need a peer and throw without one.
  bind();
  SOCKET s = getSocket();
  socklen_t len = senderLength ? static_cast<socklen_t>(*senderLength) : 0;
  ssize_t r;
  do {
    r = ::recvfrom(s, buffer, static_cast<std::size_t>(size < 0 ? 0 : size), MSG_DONTWAIT | MSG_TRUNC,
                   static_cast<sockaddr*>(sender), sender ? &len : nullptr);
  } while (r < 0 && errno == EINTR);
  // Saved at once, since later calls may overwrite errno.
  int e = errno;
  // senderLength works both ways: the room available goes in, the address's real length comes out.
  if (senderLength) *senderLength = static_cast<int>(len);
  return receiveResult(static_cast<int>(r), size, e, error);
}

// Compares family, port and address, with both sides in network byte order, so no conversion is
// needed. The IPv6 scope and flow fields are ignored. m_peer must not be null; the calling receive
// checks that.
bool UUDPSocket::fromPeer(const void* sender, int senderLength) const {
  const auto* from = static_cast<const sockaddr*>(sender);
  const sockaddr* peer = m_peer->ai_addr;
  if (senderLength < static_cast<int>(sizeof(sa_family_t)) || from->sa_family != peer->sa_family) return false;
  if (peer->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(from);
    const auto* b = reinterpret_cast<const sockaddr_in*>(peer);
    return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(from);
  const auto* b = reinterpret_cast<const sockaddr_in6*>(peer);
  return a->sin6_port == b->sin6_port && std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
}

int UUDPSocket::receive(void* buffer, int size, int* error) {
  if (m_bConnected) {
    *error = 0;
    ssize_t r;
    do {
      r = ::recv(m_socket, buffer, static_cast<std::size_t>(size < 0 ? 0 : size), MSG_DONTWAIT | MSG_TRUNC);
    } while (r < 0 && errno == EINTR);
    return receiveResult(static_cast<int>(r), size, errno, error);
  }
  // Zeroed so that, when nothing arrived, the family matches no peer and the result is still 0.
  sockaddr_storage sender{};
  int senderLength = sizeof sender;
  int n = receive(buffer, size, error, &sender, &senderLength);
  if (n < 0) return n;
  // Only the peer itself is heard: another sender is dropped.
  if (m_peer && !fromPeer(&sender, senderLength)) {
    *error = 0;
    return 0;
  }
  return n;
}

int UUDPSocket::receive(void* buffer, int size) {
  int scratch = 0;
  return receive(buffer, size, &scratch);
}

// Errors, a shutdown result and nothing waiting all give an empty string, so a caller that must
// tell them apart needs receive.
CString UUDPSocket::receiveText(int maximum) {
  if (maximum <= 0) return CString();
  // Converted to unsigned before 1 is added, so even the largest int does not overflow.
  AutoMemory buffer(static_cast<std::uint32_t>(maximum) + 1);
  int n = receive(buffer.get(), maximum);
  if (n <= 0) return CString();
  return CString(static_cast<const char*>(buffer.get()), n, nullptr);
}

// A null text becomes length 0, which sends nothing, although the peer is still resolved first.
int UUDPSocket::sendText(const char* text) { return send(text, text ? static_cast<int>(std::strlen(text)) : 0); }

int UUDPSocket::close() {
  m_bConnected = false;
  int r = 0;
  if (m_socket != INVALID_SOCKET) {
    r = ::close(m_socket);
    if (r != 0) Q9LOG_WARN("UUDPSocket::close", "UUDPSocket::close() - closesocket error=", q9tunnel::WsaFromErrno(errno));
    // Dropped even when closing failed: Linux has released the number by then, and a second close
    // could hit a descriptor opened elsewhere.
    m_socket = INVALID_SOCKET;
  }
  if (m_addrList) ::freeaddrinfo(m_addrList);
  m_addrList = nullptr;
  // Pointed into the list just freed. With both reset, the next use resolves the peer again.
  m_peer = nullptr;
  return r;
}

// ---------------------------------------------------------------------------
// UUDPSocketChannel

namespace {
const char* const kChannelOpen = "UUDPSocketChannel::Open";
}  // namespace

UUDPSocketChannel::UUDPSocketChannel() : IUChannelImpl(nullptr) {}

// No packet leaves here, so success means that the name was resolved, not that the peer answers.
// The descriptor is created later, by the first call that needs it.
int UUDPSocketChannel::Open() {
  clearError();
  if (m_bOpened) {
    // Already open stays open: answering 0 and closing it would report success for a dead channel.
    Q9LOG_WARN(kChannelOpen, "UUDPSocketChannel::Open() - already opened!!\n");
    return 0;
  }
  int result = 0;
  try {
    m_receiveBuffer.malloc(kReceiveBufferSize);
    // Drops bytes left over from an earlier session, which Read would otherwise deliver first.
    m_nBuffered = 0;
    Q9LOG_DETAIL(kChannelOpen, "UDP - uEventHandlerResolveHostName");
    CString address;
    // Only index 0 is asked for and only an answer of 0 is accepted; there is no walk through
    // further addresses as in the TCP channel.
    if (uEventHandlerResolveHostName(m_pEventHandler, m_csHost, 0, &address) != 0)
      Q9_THROW(-1, kChannelOpen, "name resolution failed!!\n");
    Q9LOG_DETAIL(kChannelOpen, "UDP - uEventHandlerResolveHostName", address);
    m_socket.setHost(address);
    m_socket.setPort(m_nPort);
    uEventHandlerSetPreferredTunnelIP(m_pEventHandler, m_csHost, address);
    m_bOpened = true;
    return 0;
  }
  Q9_CATCH_BOUNDARY(kChannelOpen, "UUDPSocketChannel::Open() - EXCEPTION!!", result)
  Close();
  Q9LOG_ERROR(kChannelOpen, "error");
  return result;
}

int UUDPSocketChannel::Close() {
  m_bOpened = false;
  return -1;
}

// Writes from the start of the buffer, so it may be called only when m_nBuffered is 0, as both
// callers make sure. A failure leaves the count unchanged.
int UUDPSocketChannel::receiveDatagram() {
  int error = 0;
  int n = m_socket.receive(m_receiveBuffer.get(), static_cast<int>(m_receiveBuffer.size()), &error);
  if (n >= 0) m_nBuffered = n;
  return n;
}

// Serves a datagram in pieces. With 1400 bytes held and a size of 1000, the first call copies 1000
// and moves the other 400 to the front; the next call returns those 400 without touching the
// socket.
int UUDPSocketChannel::Read(void* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  if (!m_receiveBuffer.get()) return -1;  // never opened
  try {
    if (m_nBuffered == 0) {
      // -1 (no socket yet) counts as something waiting, so that the receive creates the socket.
      if (m_socket.isAvailable(0) == 0) return 0;
      int n = receiveDatagram();
      if (n < 0) {
        Q9LOG_WARN("UUDPSocketChannel::Read", "error", n);
        return n;
      }
    }
    int n = m_nBuffered < size ? m_nBuffered : size;
    unsigned char* held = m_receiveBuffer.bytes();
    std::memcpy(buffer, held, static_cast<std::size_t>(n));
    // Source and destination can overlap when the rest is longer than the piece taken, which
    // memcpy does not allow.
    std::memmove(held, held + n, static_cast<std::size_t>(m_nBuffered - n));
    m_nBuffered -= n;
    m_bytesRead += static_cast<std::uint64_t>(n);
    return n;
  } catch (...) {
    // Resolving the peer failed (the socket holds no cause): a failed read, not an exception out of the channel.
    Q9LOG_CAUGHT("UUDPSocketChannel::Read", "UUDPSocketChannel::Read() - EXCEPTION");
    return -1;
  }
}

int UUDPSocketChannel::Write(const void* buffer, int offset, int length) {
  try {
    int n = m_socket.send(static_cast<const char*>(buffer) + offset, length);
    if (n >= 0) m_bytesWritten += static_cast<std::uint64_t>(n);
    return n;
  } catch (...) {
    Q9LOG_CAUGHT("UUDPSocketChannel::Write", "UUDPSocketChannel::Write() - EXCEPTION");
    return -1;
  }
}

// Pulls a ready datagram into the buffer, so the answer is a count of bytes that Read can hand
// out, not poll's ready flag. A datagram from another sender is dropped on the way and gives 0.
int UUDPSocketChannel::isAvailable(int milliseconds) {
  if (m_nBuffered > 0) return m_nBuffered;
  if (!m_receiveBuffer.get()) return -1;
  try {
    int r = m_socket.isAvailable(milliseconds);
    if (r > 0) {
      int n = receiveDatagram();
      if (n < 0) return n;
    }
    return m_nBuffered;
  } catch (...) {
    Q9LOG_CAUGHT("UUDPSocketChannel::isAvailable", "UUDPSocketChannel::isAvailable() - EXCEPTION");
    return -1;
  }
}

int UUDPSocketChannel::getLastError() { return m_iErrorCode != 0 ? m_iErrorCode : m_socket.m_iErrorCode; }

CString UUDPSocketChannel::getLastErrorText() {
  return m_iErrorCode != 0 ? m_csErrorText : m_socket.m_csErrorText;
}

int UUDPSocketChannel::setProperties(UPropertyList& list) {
  m_csHost = list.getValueByName("ProxyHost");
  m_nPort = q9tunnel::PortProperty(list, "ProxyPort");
  // Both proxy values or neither, as in the TCP channel. The result reaches the socket in Open, so
  // changing it on an open channel has no effect on the current peer.
  if (m_csHost.IsEmpty() || m_nPort == 0) {
    m_csHost = list.getValueByName("TunnelHost");
    m_nPort = q9tunnel::PortProperty(list, "TunnelPort");
  }
  m_csLocalHost = list.getValueByName("LocalHost");
  m_nLocalPort = q9tunnel::PortProperty(list, "LocalPort");
  return 0;
}

int UUDPSocketChannel::getProperties(UPropertyList& list) {
  list.setValue("TunnelTransportProto", "UDP");
  list.setValue("TunnelHost", m_csHost);
  list.setValue("TunnelPort", SFormat("%u", static_cast<unsigned>(m_nPort)));
  return 0;
}

// May resolve the peer and create the socket on demand, so asking for the handle can take as long
// as a lookup.
SOCKET UUDPSocketChannel::getSocketHandle() {
  try {
    return m_socket.getSocket();
  } catch (...) {
    Q9LOG_CAUGHT("UUDPSocketChannel::getSocketHandle", "UUDPSocketChannel::getSocketHandle() - EXCEPTION");
    return INVALID_SOCKET;
  }
}
