/*
 * Opens, registers and closes the sockets of the relay's records, and keeps the epoll set that
 * reports their events by id. A record's CreateSocket first closes what it held, then either
 * borrows a UDP socket on a random port from the set or binds one of its own and passes it to
 * CreateSocketInfo for registration. Close undoes both, and PooledSocket decides whether the
 * descriptor goes back to the set or is closed by the record. A record needs a valid set in Events
 * before it can open a socket successfully. The rest are helpers for socket addresses and error
 * codes.
 */
#include "DNSRelayInfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "SockAddrHelpers.h"
#include "m_log.h"
#include "m_paths.h"

namespace {

// EPOLLRDHUP goes with reading so that a peer closing its sending side also wakes the worker. An
// interest of 0 gives an empty mask, yet epoll still reports errors and hang-ups for the
// descriptor.
std::uint32_t EpollMask(std::uint32_t interest) {
  std::uint32_t mask = 0;
  if (interest & kRelayInterestRead) mask |= EPOLLIN | EPOLLRDHUP;
  if (interest & kRelayInterestWrite) mask |= EPOLLOUT;
  return mask;
}

CString ErrnoText(int err) { return SGetErrorText(RelaySocketError(err)); }

// An address of no interface: the set's request sockets are bound to those.
bool IsWildcard(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr == INADDR_ANY;
  return a.ss_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr);
}

}  // namespace

// --- the set ---------------------------------------------------------------------

RelayEventSet::RelayEventSet() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}

// Request sockets that were not given back are closed here, before the epoll descriptor itself.
RelayEventSet::~RelayEventSet() {
  for (int fd : taken_) ::close(fd);
  if (epoll_ >= 0) ::close(epoll_);
}

// The id is used up even when registration fails, so a later socket never gets the id of an
// earlier one. 0 is the failure result.
std::uint64_t RelayEventSet::Add(int fd, std::uint32_t interest) {
  std::uint64_t id = next_++;
  return AddFixed(fd, id, interest) ? id : 0;
}

// The caller chooses the id; epoll hands it back in data.u64 with each event, and it is the only
// link from an event to its owner.
bool RelayEventSet::AddFixed(int fd, std::uint64_t id, std::uint32_t interest) {
  epoll_event ev{};
  ev.events = EpollMask(interest);
  ev.data.u64 = id;
  return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

// EPOLL_CTL_MOD replaces the whole registration, data included, so the id has to be passed again
// or later events would arrive under another one.
bool RelayEventSet::Modify(int fd, std::uint64_t id, std::uint32_t interest) {
  epoll_event ev{};
  ev.events = EpollMask(interest);
  ev.data.u64 = id;
  return ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void RelayEventSet::Remove(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

// Hands out numbers from a block filled by one getrandom call, from the last element down to the
// first, and refills when none is left. This saves a system call per port drawn.
std::uint32_t RelayEventSet::Random() {
  if (randomLeft_ == 0) {
    if (::getrandom(random_, sizeof random_, 0) != static_cast<ssize_t>(sizeof random_)) {
      for (auto& r : random_) r = static_cast<std::uint32_t>(GetTickCount()) * 2654435761u + RandomRequestPort();
    }
    randomLeft_ = sizeof random_ / sizeof random_[0];
  }
  return random_[--randomLeft_];
}

int RelayEventSet::OpenRequestSocket(int family, std::uint64_t* id) {
  const char* F = "DNSRelayInfo::CreateSocket";
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) {
    Q9LOG_ERRORF(F, "Failed to create socket: %1", ErrnoText(errno));
    return -1;
  }
  if (family == AF_INET6) {
    int on = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  // Only the family is set, so the address stays zero, which is the wildcard of either family.
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(family);
  const auto length = static_cast<socklen_t>(family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  auto* sa = reinterpret_cast<sockaddr*>(&local);
  bool bound = false;
  for (int attempt = 0; attempt < 40 && !bound; ++attempt) {
    // The range has 64511 ports, 1025 to 65535: a draw of 64510 gives 65535 and 64511 starts again
    // at 1025. A port in use just costs one of the 40 attempts.
    SetSockAddrPort(sa, static_cast<std::uint16_t>(1025 + Random() % (65535 - 1025 + 1)));
    bound = ::bind(fd, sa, length) == 0;
    if (!bound)
      Q9LOG_DETAILF(F, "DNSRelayProxy::CreateSocket: bind(port=%2) failed=%1", ErrnoText(errno),
                    static_cast<unsigned>(GetSockAddrPort(sa)));
  }
  // An event of 0 stands for a failed bind as well as a failed registration, so one branch below
  // cleans up after both.
  std::uint64_t event = bound ? Add(fd, kRelayInterestRead) : 0;
  if (!event) {
    // Logging and close may change errno, so it is kept here and put back for the caller.
    int err = errno;
    Q9LOG_ERROR(F, bound ? "Failed to advise event (FD_READ)" : "Failed to bind socket");
    ::close(fd);
    errno = err;
    return -1;
  }
  *id = event;
  return fd;
}

int RelayEventSet::TakeRequestSocket(int family, std::uint64_t* id) {
  // Each request binds a port of its own, drawn at random, so that no port
  // an answer must hit is known in advance or kept open between requests.
  int fd = OpenRequestSocket(family, id);
  if (fd >= 0) taken_.push_back(fd);
  return fd;
}

// Closes a socket only if it is in the taken list; another descriptor is left alone and gives
// false.
bool RelayEventSet::ReturnRequestSocket(int fd) {
  for (std::size_t i = 0; i < taken_.size(); ++i) {
    if (taken_[i] != fd) continue;
    // The last element fills the gap, so order is not kept: returning 7 from 7, 9, 12 leaves 12,
    // 9.
    taken_[i] = taken_.back();
    taken_.pop_back();
    // Closing the only descriptor of the socket takes it out of the set: no
    // call of its own. (A copy a forked child holds until its exec could keep
    // it there a moment; its id is never given again, so its events find no
    // entry and are ignored.)
    ::close(fd);
    return true;
  }
  return false;
}

// --- the record ------------------------------------------------------------------

void DNSRelayInfo::SetServerAddress(const sockaddr* address, int length) {
  // The field is cleared before the copy, so the address passed in must not point into this same
  // field. Bytes past the given length stay zero.
  ServerAddress = {};
  // A negative length becomes 0 and one beyond the storage is cut to its size, which keeps the
  // copy inside the field.
  length = std::max(0, std::min<int>(length, sizeof ServerAddress));
  if (address) std::memcpy(&ServerAddress, address, static_cast<std::size_t>(length));
  ServerAddressLength = length;
}

void DNSRelayInfo::SetClientAddress(const sockaddr* address, int length) {
  ClientAddress = {};
  length = std::max(0, std::min<int>(length, sizeof ClientAddress));
  if (address) std::memcpy(&ClientAddress, address, static_cast<std::size_t>(length));
  ClientAddressLength = length;
}

// Can be called repeatedly: with no socket open it only resets the fields. Data partly received is
// dropped, so nothing of one connection reaches the next.
void DNSRelayInfo::Close() {
  if (ListenSocket >= 0 && PooledSocket) {
    // The set's socket: given back, never closed here (a copy may give back only once).
    if (Events) Events->ReturnRequestSocket(ListenSocket);
    ListenSocket = -1;
  } else if (ListenSocket >= 0) {
    // An Event of 0 means the socket never got into the set, as after a failed bind, so there is
    // nothing to remove.
    if (Events && Event) Events->Remove(ListenSocket);
    ::close(ListenSocket);
    ListenSocket = -1;
  }
  // Must be reset, or a socket the record opens itself later would be handed to the set, which
  // does not know it and would leave it open.
  PooledSocket = false;
  Event = 0;
  Interest = 0;
  Partial.clear();
  PartialSince = 0;
}

// Returns true with the socket bound and registered for reading. On failure the record holds no
// socket, so the caller has nothing to clean up.
bool DNSRelayInfo::CreateSocket(const sockaddr* address, int length, bool listen) {
  const char* F = "DNSRelayInfo::CreateSocket";
  Close();
  if (!address) {
    Q9LOG_ERROR(F, "Invalid address info");
    return false;
  }
  length = std::max(0, std::min<int>(length, sizeof LocalAddress));
  LocalAddress = {};
  std::memcpy(&LocalAddress, address, static_cast<std::size_t>(length));
  // The kernel takes the length of the family's own address.
  LocalAddressLength = LocalAddress.ss_family == AF_INET ? static_cast<int>(sizeof(sockaddr_in))
                                                          : static_cast<int>(sizeof(sockaddr_in6));
  // Listeners, TCP and requests tied to a particular local address do not qualify and get a socket
  // of their own below.
  if (RandomPorts && !IsTcp() && !listen && Events && Events->Valid() &&
      (LocalAddress.ss_family == AF_INET || LocalAddress.ss_family == AF_INET6) &&
      IsWildcard(LocalAddress)) {
    // A forwarded request over UDP: one of the set's sockets on a random port.
    ListenSocket = Events->TakeRequestSocket(LocalAddress.ss_family, &Event);
    if (ListenSocket < 0) {
      Event = 0;
      return false;
    }
    PooledSocket = true;
    Interest = kRelayInterestRead;
    IsListener = false;
    return true;
  }
  // Any protocol other than UDP is opened as a TCP stream.
  int type = (Protocol == IPPROTO_UDP ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
  ListenSocket = ::socket(LocalAddress.ss_family, type, Protocol == IPPROTO_UDP ? IPPROTO_UDP : IPPROTO_TCP);
  if (ListenSocket < 0) {
    Q9LOG_ERRORF(F, "Failed to create socket: %1", ErrnoText(errno));
    return false;
  }
  if (LocalAddress.ss_family == AF_INET6) {
    int on = 1;
    ::setsockopt(ListenSocket, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  // Points into LocalAddress, so the port changes made in the loop stay in the record, which ends
  // up holding the port really bound.
  auto* sa = reinterpret_cast<sockaddr*>(&LocalAddress);
  bool bound = false;
  for (int attempt = 0; attempt < 40; ++attempt) {
    // With random ports each attempt draws afresh, overriding the increment at the end of the
    // loop.
    if (RandomPorts) SetSockAddrPort(sa, RandomRequestPort());
    if (::bind(ListenSocket, sa, static_cast<socklen_t>(LocalAddressLength)) == 0) {
      bound = true;
      break;
    }
    int err = errno;
    std::uint16_t port = GetSockAddrPort(sa);
    Q9LOG_DETAILF(F, "DNSRelayProxy::CreateSocket: bind(port=%2) failed=%1", ErrnoText(err),
                  static_cast<unsigned>(port));
    // With a fixed port the next one is tried: if 5300 is taken, 5301 follows, so the bound port
    // can differ from the one asked for.
    SetSockAddrPort(sa, static_cast<std::uint16_t>(port + 1));
  }
  if (!bound) {
    Q9LOG_ERROR(F, "Failed to bind socket");
    Close();
    return false;
  }
  return CreateSocketInfo(listen, true);
}

// Registers the open socket for reading. nonBlocking says that the socket already is non-blocking;
// when false, the flag is added here to those it has. A failure to do either closes the socket.
bool DNSRelayInfo::CreateSocketInfo(bool listen, bool nonBlocking) {
  const char* F = "DNSRelayInfo::CreateSocketInfo";
  if (!Events || !Events->Valid()) {
    Q9LOG_ERRORF(F, "Failed to create event %1", SGetErrorText(ERROR_INVALID_HANDLE));
    Close();
    return false;
  }
  // Accepted sockets inherit nothing: made non-blocking here.
  int flags = nonBlocking ? 0 : ::fcntl(ListenSocket, F_GETFL);
  if (!nonBlocking && (flags < 0 || ::fcntl(ListenSocket, F_SETFL, flags | O_NONBLOCK) != 0)) {
    Q9LOG_ERROR(F, "Failed to advise event (FD_READ)");
    Close();
    return false;
  }
  Interest = kRelayInterestRead;
  Event = Events->Add(ListenSocket, Interest);
  if (!Event) {
    Q9LOG_ERROR(F, "Failed to advise event (FD_READ)");
    Close();
    return false;
  }
  if (IsTcp() && listen && ::listen(ListenSocket, SOMAXCONN) != 0)
    Q9LOG_ERRORF(F, "Error listening on socket %1", ErrnoText(errno));
  IsListener = listen;
  return true;
}

bool DNSRelayInfo::SetInterest(std::uint32_t interest) {
  if (ListenSocket < 0 || !Events || !Event) return false;
  // Nothing to change, so the system call is saved.
  if (interest == Interest) return true;
  if (!Events->Modify(ListenSocket, Event, interest)) return false;
  // Stored only after the set accepted it, so that Interest keeps matching the registration and
  // the shortcut above stays right.
  Interest = interest;
  return true;
}

// --- socket addresses --------------------------------------------------------------

void SetSockAddrPort(sockaddr* address, std::uint16_t port) {
  if (!address) return;
  std::uint16_t n = htons(port);
  std::memcpy(reinterpret_cast<std::uint8_t*>(address) + 2, &n, 2);
}

std::uint16_t GetSockAddrPort(const sockaddr* address) {
  if (!address) return 0;
  std::uint16_t n;
  std::memcpy(&n, reinterpret_cast<const std::uint8_t*>(address) + 2, 2);
  return ntohs(n);
}

bool IsLoopbackAddress(const sockaddr* address) {
  if (!address) return false;
  if (address->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
    return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
  }
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<const std::uint8_t*>(address) + 4, 4);
  return (ntohl(v) >> 24) == 127;
}

std::uint32_t ParseIPv4Text(const char16_t* text) {
  std::string narrow;
  for (const char16_t* p = text; p && *p; ++p) narrow += static_cast<char>(*p & 0xFF);
  return inet_addr(narrow.c_str());
}

bool IsIPv6SiteLocal(const std::uint8_t* a) { return a && a[0] == 0xFE && (a[1] & 0xC0) == 0xC0; }
// The top two bits of the second byte decide: FE BF masks to 80 and is link-local, while FE C0
// masks to C0 and is site-local.
bool IsIPv6LinkLocal(const std::uint8_t* a) { return a && a[0] == 0xFE && (a[1] & 0xC0) == 0x80; }

bool IsIPv6Unspecified(const std::uint8_t* a) {
  if (!a) return false;
  for (int i = 0; i < 16; ++i)
    if (a[i]) return false;
  return true;
}

// Offset 8 skips family, port and flow information. The family is not checked, so the caller must
// pass an IPv6 address.
bool IsSockAddrIPv6Unspecified(const sockaddr* address) {
  return address && IsIPv6Unspecified(reinterpret_cast<const std::uint8_t*>(address) + 8);
}

// Port and flow information do not count, but the scope does, because the same link-local address
// on two interfaces means two different hosts. Both arguments must be IPv6.
bool IPv6SockAddrEqual(const sockaddr* a, const sockaddr* b) {
  if (!a || !b) return false;
  const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
  const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
  return std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0 && x->sin6_scope_id == y->sin6_scope_id;
}

void SetIPv6Loopback(std::uint8_t* a) {
  if (!a) return;
  std::memset(a, 0, 15);
  a[15] = 1;
}

// Turns a Linux errno into the Winsock code the relay logs. Some share a code, such as ECONNRESET
// and EPIPE with 10054, so the errno cannot be recovered from the result.
DWORD RelaySocketError(int err) {
  switch (err) {
    case 0: return 0;
    case EINTR: return 10004;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: return 10024;
    // EWOULDBLOCK has the same value on Linux and needs no case of its own.
    case EAGAIN: return 10035;
    case EINPROGRESS: return 10036;
    case EALREADY: return 10037;
    case ENOTSOCK: return 10038;
    case EMSGSIZE: return 10040;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE:
    case EADDRNOTAVAIL: return 10048;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ECONNABORTED: return 10053;
    case ECONNRESET:
    case EPIPE: return 10054;
    case ENOBUFS:
    case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTUNREACH: return 10065;
    default: return Win32FromErrno(err);
  }
}

// Draws a port without needing an event set, for sockets a record binds itself. The result lies in
// 1025 to 65535: a draw of 0 gives 1025, and 65535 leaves 1024 and gives 2049.
std::uint16_t RandomRequestPort() {
  std::uint16_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) r = static_cast<std::uint16_t>(GetTickCount());
  return static_cast<std::uint16_t>(1025 + r % (65535 - 1025 + 1));
}
