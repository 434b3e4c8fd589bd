/*
 * Implements TCP client sockets that report failures as Winsock codes. The base class resolves,
 * connects, sends, receives and reads lines on a blocking descriptor; the derived one adds a time
 * limit for connecting and a cancel that other threads may call. Host and port are set first, then
 * connect, then the transfers, then close. The thread that connects or claims the socket owns it
 * and is the one to close it. Others only raise a cancel count, signal an eventfd and shut the
 * socket down, with m_fdLock keeping the descriptor from being closed meanwhile.
 */
#include "u_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "m_exception.h"
#include "m_log.h"
#include "m_neterrors.h"

namespace {

unsigned long ThisThread() { return static_cast<unsigned long>(::pthread_self()); }

// Reads errno, so it must be called before another library call can overwrite it.
int LastSocketError() { return q9tunnel::WsaFromErrno(errno); }

std::string Decimal(long long v) { return std::to_string(v); }

// The result list of one resolution, freed on every path.
struct AddressList {
  addrinfo* head = nullptr;
  ~AddressList() {
    if (head) ::freeaddrinfo(head);
  }
};

// Resolves host and port for TCP; 0 or the resolver's number.
int Resolve(const CString& host, std::uint16_t port, AddressList& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  std::string service = std::to_string(port);
  // WsaFromResolver uses errno when the resolver reports a system error; a stale value would be
  // taken for the cause.
  errno = 0;
  // An empty host is passed as null, for which getaddrinfo, without AI_PASSIVE, yields the
  // loopback address.
  int rc = ::getaddrinfo(host.IsEmpty() ? nullptr : host.GetString(), service.c_str(), &hints, &out.head);
  return rc == 0 ? 0 : q9tunnel::WsaFromResolver(rc, errno);
}

void SetBlocking(SOCKET s, bool blocking) {
  int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0) return;
  ::fcntl(s, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

}  // namespace

// ---- USocketBlocking ----

USocketBlocking::USocketBlocking() = default;

USocketBlocking::~USocketBlocking() {
  // An unforced close leaves a persistent descriptor open. The object merely forgets it, and
  // whoever attached it still has to close it.
  _close(false);
  m_socket = INVALID_SOCKET;
  m_persistentSocket = INVALID_SOCKET;
}

void USocketBlocking::setError(int code) {
  m_iErrorCode = code;
  m_csErrorText = GetNetworkErrorText(code);
}

void USocketBlocking::rememberPeer(const void* sockaddrBytes, int family) {
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    const auto* sin = static_cast<const sockaddr_in*>(sockaddrBytes);
    // Kept in host byte order. An IPv6 peer sets only the text, so m_address then keeps the
    // 0xFFFFFFFF that connect stored.
    m_address = ntohl(sin->sin_addr.s_addr);
    ::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
  } else if (family == AF_INET6) {
    const auto* sin6 = static_cast<const sockaddr_in6*>(sockaddrBytes);
    ::inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
  }
  m_peerText = text;
}

int USocketBlocking::shutdown(int how) {
  std::lock_guard<std::mutex> g(m_fdLock);
  if (m_socket == INVALID_SOCKET) return 0;
  return ::shutdown(m_socket, how);
}

int USocketBlocking::isAvailable(unsigned milliseconds) {
  if (m_socket == INVALID_SOCKET) {
    Q9LOG_ERROR("USocketBlocking::isAvailable", "select() error", static_cast<int>(WSAENOTSOCK));
    return -1;
  }
  pollfd p{m_socket, POLLIN, 0};
  // poll takes a signed int, so larger values become -1, which waits without limit.
  int timeout = milliseconds > 0x7FFFFFFFu ? -1 : static_cast<int>(milliseconds);
  int r;
  // An interrupted wait starts again with the full timeout, so signals can lengthen it.
  do r = ::poll(&p, 1, timeout);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    Q9LOG_ERROR("USocketBlocking::isAvailable", "select() error", LastSocketError());
    return -1;
  }
  // Hang-ups and errors count as available too; the receive that follows then reports them.
  return r > 0 ? 1 : 0;
}

int USocketBlocking::isWriteable() {
  if (m_socket == INVALID_SOCKET) return 0;
  pollfd p{m_socket, POLLOUT, 0};
  int r = ::poll(&p, 1, 0);
  if (r < 0) {
    Q9LOG_ERROR("USocketBlocking::isWriteable", "select error", LastSocketError());
    return 0;
  }
  // An error or hang-up alone also makes poll return a positive number, so POLLOUT itself is
  // tested.
  return r > 0 && (p.revents & POLLOUT) ? 1 : 0;
}

bool USocketBlocking::isOpen() { return m_socket != INVALID_SOCKET; }

int USocketBlocking::setPort(std::uint16_t port) {
  m_port = port;
  return 0;
}

std::uint16_t USocketBlocking::getPort() { return m_port; }

int USocketBlocking::setHost(const char* host) {
  m_host = host ? host : "";
  return 0;
}

CString USocketBlocking::getHost() { return m_host; }

CString USocketBlocking::getIPAddressText() {
  if (!m_peerText.IsEmpty()) return m_peerText;
  in_addr a{htonl(m_address)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return CString(text);
}

int USocketBlocking::attach(SOCKET handle, bool persistent) {
  std::lock_guard<std::mutex> g(m_fdLock);
  if (m_socket != INVALID_SOCKET) return -1;
  m_socket = handle;
  // Marks the descriptor as one that only close(true) closes; an unforced close then leaves it
  // open and in use.
  if (persistent) m_persistentSocket = handle;
  return 0;
}

SOCKET USocketBlocking::getSocket() { return m_socket; }

void USocketBlocking::setSocketOptions() {
  int one = 1;
  // A failure is only logged, because the connection works without the option, just with small
  // packets possibly delayed.
  if (::setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    Q9LOG_WARNF("USocketBlocking::setSocketOptions",
                "Failed to disable Nagle algorithm for the connection UNDER(error: %1)", LastSocketError());
}

// The seconds argument is ignored: this version waits as long as the system does.
int USocketBlocking::connect(unsigned) {
  clearError();
  if (m_socket != INVALID_SOCKET) return 0;
  m_address = 0xFFFFFFFFu;
  m_peerText.Empty();
  AddressList list;
  try {
    int rc = Resolve(m_host, m_port, list);
    if (rc != 0) {
      setError(rc);
      Q9_THROW(-1, "USocketBlocking::connect", "Unable to resolve", m_host, Decimal(rc).c_str(), m_csErrorText);
    }
    int lastError = 0;
    // The addresses are tried in the resolver's order until one connects. A failed one is closed
    // and its error kept for the final report.
    for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      SOCKET s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (s < 0) {
        lastError = LastSocketError();
        Q9LOG_ERROR("USocketBlocking::connect", "::socket() failed", lastError, GetNetworkErrorText(lastError));
        continue;
      }
      int r;
      do r = ::connect(s, ai->ai_addr, ai->ai_addrlen);
      while (r < 0 && errno == EINTR);
      if (r == 0) {
        rememberPeer(ai->ai_addr, ai->ai_family);
        std::lock_guard<std::mutex> g(m_fdLock);
        m_socket = s;
        break;
      }
      lastError = LastSocketError();
      Q9LOG_ERROR("USocketBlocking::connect", "::connect failed", m_host, static_cast<unsigned>(m_port),
                  GetNetworkErrorText(lastError));
      if (::close(s) != 0) Q9LOG_ERROR("USocketBlocking::connect", "closesocket() error", LastSocketError());
    }
    if (m_socket == INVALID_SOCKET) {
      // lastError is still zero when the list held no IPv4 or IPv6 address, which is reported as
      // host not found.
      setError(lastError ? lastError : WSAHOST_NOT_FOUND);
      Q9_THROW(-1, "USocketBlocking::connect", "Failed to connect", m_host, Decimal(m_port).c_str(), m_csErrorText);
    }
    setSocketOptions();
    return 0;
  } catch (const UException& e) {
    Q9LOG_CAUGHT("USocketBlocking::connect", "USocketBlocking::connect: EXCEPTION!!!");
    // The exceptions thrown above carry -1, so that is what the caller gets; the actual cause is
    // in m_iErrorCode.
    return e.m_iCode;
  } catch (...) {
    Q9LOG_CAUGHT("USocketBlocking::connect", "USocketBlocking::connect: EXCEPTION!!!");
    return -1;
  }
}

int USocketBlocking::send(const void* data, int length) {
  if (length <= 0) return 0;
  try {
    // Counted in full beforehand, while bytesSent grows with each accepted piece; after a failure
    // the two differ by what was not sent.
    m_stats.bytesToSend += static_cast<std::uint64_t>(length);
    const char* p = static_cast<const char*>(data);
    int left = length;
    while (left > 0) {
      // MSG_NOSIGNAL turns a closed connection into an EPIPE error; without it the process would
      // get SIGPIPE. The call may take only part: of 1000 bytes with 600 accepted, the next round
      // sends 400.
      ssize_t n = ::send(m_socket, p, static_cast<std::size_t>(left), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        setError(LastSocketError());
        Q9_THROW(-1, "USocketBlocking::send", "Failed to send data", m_host, m_csErrorText);
      }
      m_stats.bytesSent += static_cast<std::uint64_t>(n);
      p += n;
      left -= static_cast<int>(n);
    }
    return length;
  } catch (...) {
    Q9LOG_CAUGHT("USocketBlocking::send", "USocketBlocking::send:EXCEPTION!!!");
    return -1;
  }
}

int USocketBlocking::receive(void* buffer, int size) {
  if (size <= 0) {
    Q9LOG_WARN("USocketBlocking::receive", "input buffer has ZERO size");
    return 0;
  }
  ssize_t n;
  do n = ::recv(m_socket, buffer, static_cast<std::size_t>(size), 0);
  while (n < 0 && errno == EINTR);
  // Zero means the peer ended the stream. It returns -2 to differ from the -1 of an error and from
  // 0, which means no data now.
  if (n == 0) {
    setError(WSAESHUTDOWN);
    return -2;
  }
  if (n < 0) {
    setError(LastSocketError());
    switch (m_iErrorCode) {
      case WSAEWOULDBLOCK:
        return 0;
      case WSAEMSGSIZE:
        // The message was larger than the buffer, so the buffer counts as full.
        n = size;
        break;
      case WSAECONNABORTED:
      case WSAECONNRESET:
        return -1;
      default:
        Q9LOG_ERROR("USocketBlocking::receive", "receive() failed", m_csErrorText);
        return -1;
    }
  }
  m_stats.bytesReceived += static_cast<std::uint64_t>(n);
  m_stats.bytesReceived2 += static_cast<std::uint64_t>(n);
  return static_cast<int>(n);
}

int USocketBlocking::_close(bool force) {
  std::lock_guard<std::mutex> g(m_fdLock);
  int result = 0;
  // With a persistent descriptor set, an unforced close does nothing and returns 0.
  if (m_socket != INVALID_SOCKET && m_persistentSocket == INVALID_SOCKET) {
    result = ::close(m_socket);
    if (result != 0) Q9LOG_ERROR("USocketBlocking::_close", "closesocket() error", LastSocketError());
    m_socket = INVALID_SOCKET;
  }
  if (force && m_persistentSocket != INVALID_SOCKET) {
    ::close(m_persistentSocket);
    m_persistentSocket = INVALID_SOCKET;
    m_socket = INVALID_SOCKET;
  }
  return result;
}

int USocketBlocking::close(bool force) { return _close(force); }

CString& USocketBlocking::readln(CString& out, int milliseconds) {
  out.Empty();
  // A timeout left from an earlier call would look like the result of this one; other errors are
  // kept.
  if (m_iErrorCode == WSAETIMEDOUT) clearError();
  if (milliseconds < 0) milliseconds = kDefaultReadlnTimeoutMs;
  try {
    auto start = std::chrono::steady_clock::now();
    std::string line;
    char c = 0;
    while (c != '\n') {
      auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      // Waits in slices of 100 ms. elapsed is taken before the wait, so a timeout can come up to
      // about two slices late.
      int ready = isAvailable(100);
      if (ready < 0) return out;
      if (ready == 0) {
        if (elapsed > milliseconds) {
          setError(WSAETIMEDOUT);
          return out;
        }
        continue;
      }
      // Checked even when data is ready, so a peer that sends byte by byte cannot stretch the
      // limit.
      if (elapsed > milliseconds) {
        setError(WSAETIMEDOUT);
        return out;
      }
      // Reads single bytes so that nothing beyond the line feed is taken from the socket. On a
      // failure the part already read is dropped and out stays empty.
      if (receive(&c, 1) != 1) return out;
      if (line.size() >= static_cast<std::size_t>(kMaxLineLength)) {
        // A peer that never ends its line must not grow the buffer for ever.
        setError(WSAEMSGSIZE);
        Q9LOG_ERROR("USocketBlocking::readln", "line too long", kMaxLineLength);
        return out;
      }
      line.push_back(c);
    }
    // The line feed, and a carriage return before it, stay in the text; callers trim them.
    out = line.c_str();  // text: a zero byte ends it
  } catch (...) {
    out.Empty();
    Q9LOG_CAUGHT("USocketBlocking::readln", "USocketBlocking::readln::EXCEPTION!!!");
  }
  return out;
}

int USocketBlocking::sendText(const char* text) {
  // The return value is 0 even when sending fails; the failure shows in the stored error code.
  if (text) send(text, static_cast<int>(std::strlen(text)));
  return 0;
}

int USocketBlocking::sendLine(const char* text) {
  sendText(text);
  send("\n", 1);
  return 0;
}

// ---- USocketEx ----

USocketEx::USocketEx() : m_owner(ThisThread()) { m_wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

USocketEx::~USocketEx() {
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void USocketEx::cancel() {
  // The count goes up before the wake-up. In the other order a waiting connect could consume the
  // signal, see the old count and go back to waiting.
  m_cancelEpoch.fetch_add(1);
  if (m_wakeFd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
  }
  std::lock_guard<std::mutex> g(m_fdLock);
  // Shutting down ends a wait or receive in the owner thread but leaves the descriptor open until
  // the owner closes it.
  if (m_socket != INVALID_SOCKET) ::shutdown(m_socket, SHUT_RDWR);
}

int USocketEx::close(bool force) {
  if (m_owner.load() != ThisThread()) {
    // Only the owner closes: the descriptor number must not be freed under it.
    cancel();
    return 0;
  }
  return _close(force);
}

// Makes the calling thread the owner, so that its close really closes instead of cancelling.
void USocketEx::claim() { m_owner = ThisThread(); }

// Takes the count now, so earlier cancels are ignored. A caller that read the count before can use
// the other overload, and a cancel in between still takes effect.
int USocketEx::connect(unsigned seconds) { return connect(seconds, m_cancelEpoch.load()); }

int USocketEx::connect(unsigned seconds, std::uint32_t epoch) {
  m_owner = ThisThread();
  if (seconds == 0) return USocketBlocking::connect(0);
  // Thrown outside the try block, so this reaches the caller as an exception, unlike the failures
  // below, which become return codes.
  if (seconds > kMaxConnectSeconds) Q9_THROW(-1, "USocketEx::connect", "Values more than 1 hour are not suported");
  if (m_persistentSocket != INVALID_SOCKET) return 0;
  if (m_socket != INVALID_SOCKET) return 0;  // connected already: callers close first

  clearError();
  m_address = 0xFFFFFFFFu;
  m_peerText.Empty();
  AddressList list;
  bool nonBlocking = false;
  SOCKET s = INVALID_SOCKET;
  int result = -1;
  try {
    int rc = Resolve(m_host, m_port, list);
    if (rc != 0) {
      setError(rc);
      Q9_THROW(-1, "USocketEx::connect()", "Unable to resolve", m_host, Decimal(rc).c_str(), m_csErrorText);
    }
    int lastError = 0;
    bool pending = false;
    for (addrinfo* ai = list.head; ai; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
      // Non-blocking, so that connect returns at once with EINPROGRESS and the wait below can
      // honour the limit and a cancel.
      s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
      if (s < 0) {
        lastError = LastSocketError();
        Q9LOG_ERROR("USocketEx::connect", "::socket() failed", lastError, GetNetworkErrorText(lastError));
        s = INVALID_SOCKET;
        continue;
      }
      nonBlocking = true;
      int r = ::connect(s, ai->ai_addr, ai->ai_addrlen);
      // The first address whose connect succeeds or gets under way ends the search; if it fails
      // later, the remaining ones are not tried.
      if (r == 0 || errno == EINPROGRESS) {
        pending = r != 0;
        rememberPeer(ai->ai_addr, ai->ai_family);
        break;
      }
      lastError = LastSocketError();
      Q9LOG_ERROR("USocketEx::connect", "::connect() failed", m_host, static_cast<unsigned>(m_port),
                  GetNetworkErrorText(lastError));
      if (::close(s) != 0) Q9LOG_ERROR("USocketEx::connect", "closesocket() error", LastSocketError());
      s = INVALID_SOCKET;
      nonBlocking = false;
    }
    if (s == INVALID_SOCKET) {
      setError(lastError ? lastError : WSAHOST_NOT_FOUND);
      Q9_THROW(-1, "USocketEx::connect()", "Failed to connect", m_host, Decimal(m_port).c_str(), m_csErrorText);
    }
    {
      std::lock_guard<std::mutex> g(m_fdLock);
      // Published before the wait, as cancel() can only shut down a socket it finds in m_socket.
      m_socket = s;
    }

    // Wait for the connect in slices, waking at once on a cancel.
    int error = 0;
    result = 0;
    if (pending) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
      for (;;) {
        if (cancelledSince(epoch)) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          result = -1;
          error = WSAETIMEDOUT;
          break;
        }
        // With 1200 ms left the waits are at most 500, 500 and 200 ms. The slices also let a
        // cancel be noticed when no eventfd could be created.
        int slice = static_cast<int>(std::min<long long>(500, left.count()));
        pollfd fds[2] = {{s, POLLOUT, 0}, {m_wakeFd, POLLIN, 0}};
        int r = ::poll(fds, m_wakeFd >= 0 ? 2 : 1, slice);
        if (r < 0) {
          if (errno == EINTR) continue;
          result = -1;
          error = LastSocketError();
          break;
        }
        if (r == 0) continue;
        if (m_wakeFd >= 0 && (fds[1].revents & POLLIN)) {
          std::uint64_t count;
          // Reading resets the eventfd counter; left set, it would make the next poll return at
          // once. The descriptor is non-blocking, so the loop ends when nothing is left.
          while (::read(m_wakeFd, &count, sizeof count) > 0) {
          }
        }
        // A cancel also shuts the socket down, which can look like an answer:
        // the count decides, and a wake-up left from an earlier cancel does not.
        if (cancelledSince(epoch)) break;
        if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
          // A failed connect makes the socket writable as well, so SO_ERROR decides: zero means
          // connected.
          int pendingError = 0;
          socklen_t len = sizeof pendingError;
          if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &pendingError, &len) != 0) {
            result = -1;
            error = WSAETIMEDOUT;
          } else if (pendingError != 0) {
            result = -1;
            error = q9tunnel::WsaFromErrno(pendingError);
          }
          break;
        }
      }
    }
    // A cancel overrides a connect that succeeded, but an error found before it stands.
    if (result == 0 && cancelledSince(epoch)) {
      Q9LOG_WARN("USocketEx::connect", "Connect was cancelled");
      result = ERROR_CONNECT_CANCELLED;
      error = ERROR_CONNECT_CANCELLED;
    }
    if (result != 0) {
      _close(false);
      s = INVALID_SOCKET;
      m_iErrorCode = error;
      m_csErrorText = error == ERROR_CONNECT_CANCELLED ? CString("Connect was cancelled")
                                                       : GetNetworkErrorText(error);
      Q9_THROW(-1, "USocketEx::connect()", "Failed to connect", m_host, m_csErrorText);
    }
    // send and receive rely on a blocking socket: left non-blocking, a full send buffer would be
    // reported as a failed send.
    SetBlocking(s, true);
    setSocketOptions();
    return 0;
  } catch (const UException& e) {
    if (nonBlocking && m_socket != INVALID_SOCKET) SetBlocking(m_socket, true);
    Q9LOG_CAUGHT("USocketEx::connect", "USocketEx::connect::EXCEPTION!!!");
    return e.m_iCode;
  } catch (...) {
    Q9LOG_CAUGHT("USocketEx::connect", "USocketEx::connect::EXCEPTION!!!");
    return -1;
  }
}
