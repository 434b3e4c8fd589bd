/*
 * Carries a tunnel's bytes over one TCP connection and counts what was read and written. The host
 * name and port come in through setProperties; Open then asks the event handler for one address
 * after another until a connect succeeds, and the remaining calls mostly pass through to the
 * socket given at construction. Each attempt in Open runs inside a try block, so a failure leads
 * to cleanup and then to either a retry or a return code. Open and Close may run on different
 * threads, and the epoch taken in Open is what lets a Close end the walk.
 */
#include "u_socketchannel.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "m_exception.h"
#include "m_log.h"
#include "m_neterrors.h"

namespace {
constexpr const char* kNoSuchHost = "No such host is known.";
constexpr const char* kUnreachable = "The network location cannot be reached.";
}  // namespace

USocketChannel::USocketChannel(USocketEx* socket) : IUChannelImpl(nullptr), m_pSocket(socket) {}

USocketChannel::~USocketChannel() {
  if (m_pSocket) m_pSocket->close(true);
  m_bOpened = false;
}

// Answers 0 when connected or already open, otherwise the code of the last failure. Suppose the
// handler keeps listing A, then B, and A does not answer: A fails at index 0, the index goes back
// to 0, A comes up again and is skipped because it is in tried, and B is connected at index 1.
int USocketChannel::Open() {
  clearError();
  // Claimed before the epoch is taken: a Close on another thread from here on
  // cancels this whole Open, whichever connect it finds.
  if (m_pSocket) m_pSocket->claim();
  std::uint32_t epoch = m_pSocket ? m_pSocket->cancelEpoch() : 0;
  int index = 0;
  bool droppedPreference = false;
  bool connectFailed = false;
  std::vector<CString> tried;
  for (;;) {
    CString address;
    bool fromHandler = false;
    int code = 0;
    try {
      if (!m_pSocket) Q9_THROW(-1, "USocketChannel::Open()", "m_pSocket is NULL");
      // isOpened probes the connection and closes a broken one, so this early return is taken for
      // a live channel, while a dead one falls through and is connected anew.
      if (isOpened()) {
        Q9LOG_WARN("USocketChannel::Open", "already opened");
        return 0;
      }
      // An answer of 0 supplies the address for this index, 3 means the host string itself is to
      // be used, and any other value ends the walk.
      int answer = uEventHandlerResolveHostName(m_pEventHandler, m_csHost, index, &address);
      // Advanced ahead of the duplicate check below, whose continue would otherwise ask for the
      // same index again without end.
      ++index;
      if (answer == 0) {
        fromHandler = true;
        // After a dropped preference the walk starts again; an address tried
        // in this Open already is not tried twice.
        if (std::find(tried.begin(), tried.end(), address) != tried.end()) continue;
      } else if (answer == 3) {
        address = m_csHost;
      } else {
        // Every address was tried: the cause is the failed connect, not the name.
        if (!connectFailed) {
          m_iErrorCode = WSAHOST_NOT_FOUND;
          m_csErrorText = kNoSuchHost;
        }
        Q9_THROW(-1, "USocketChannel::Open()", "name resolution failed");
      }
      tried.push_back(address);
      m_pSocket->setHost(address);
      if (m_pSocket->connect(kConnectSeconds, epoch) != 0) {
        m_iErrorCode = ERROR_HOST_UNREACHABLE;
        m_csErrorText = kUnreachable;
        connectFailed = true;
        Q9_THROW(-1, "USocketChannel::Open()", "connect failed");
      }
      // Recorded after the connect has succeeded, so an address that did not answer is not stored
      // as the preferred one.
      if (m_pEventHandler) uEventHandlerSetPreferredTunnelIP(m_pEventHandler, m_csHost, address);
      // Opened first, then a last look for a cancel: a Close on another thread
      // is either seen here or finds the channel open and closes it.
      m_bOpened = true;
      if (m_pSocket->cancelledSince(epoch)) {
        m_bOpened = false;
        m_iErrorCode = ERROR_HOST_UNREACHABLE;
        m_csErrorText = kUnreachable;
        Q9_THROW(-1, "USocketChannel::Open()", "cancelled");
      }
      return 0;
    } catch (const UException& e) {
      code = e.m_iCode;
      Q9LOG_CAUGHT("USocketChannel::Open", "USocketChannel::Open() - EXCEPTION!!\n");
    } catch (...) {
      code = -1;
      Q9LOG_CAUGHT("USocketChannel::Open", "USocketChannel::Open() - EXCEPTION!!\n");
    }
    if (m_pSocket) m_pSocket->close(true);
    m_bOpened = false;
    Q9LOG_WARNF("USocketChannel::Open", "Failed to open socket channel to %1", address);
    // Another pass makes sense only after an address from the handler. The literal host, an
    // exhausted list and a missing socket all get here with fromHandler false, and a cancel ends
    // the walk even when addresses remain.
    if (!fromHandler || (m_pSocket && m_pSocket->cancelledSince(epoch))) return code;
    if (!droppedPreference) {
      // A preferred address that stopped answering must not fail every later
      // Open: forget it and walk the resolved list from its start.
      droppedPreference = true;
      uEventHandlerSetPreferredTunnelIP(m_pEventHandler, m_csHost, nullptr);
      index = 0;
    }
    Q9LOG_DETAIL("USocketChannel::Open", "Retry with next IP address");
  }
}

int USocketChannel::Close() {
  int code = 0;
  try {
    if (m_pSocket) m_pSocket->close(true);
    m_bOpened = false;
    return 0;
  }
  Q9_CATCH_BOUNDARY("USocketChannel::Close", "USocketChannel::Close() - EXCEPTION", code)
  return code;
}

// More than a query: an open channel is probed, and a broken connection is closed and marked so on
// the spot. Callers must expect the socket to be gone after a false answer.
bool USocketChannel::isOpened() {
  if (!m_pSocket) return false;
  if (m_bOpened) {
    SOCKET s = m_pSocket->getSocket();
    int readable = s == INVALID_SOCKET ? -1 : m_pSocket->isAvailable(0);
    bool broken = readable < 0;
    if (readable > 0) {
      char byte;
      ssize_t n;
      // MSG_PEEK leaves the byte in the queue for the next Read, and MSG_DONTWAIT keeps the probe
      // from blocking if the data has gone by now.
      do n = ::recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
      // A result of 0, the peer's orderly end of stream, does not count as broken here; Read is
      // where the caller learns of it.
      broken = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
    }
    if (broken) {
      Q9LOG_ERRORF("USocketChannel::isOpened", "Socket failure (error: %1)", q9tunnel::WsaFromErrno(errno));
      m_pSocket->close(true);
      m_bOpened = false;
    }
  }
  return m_bOpened;
}

int USocketChannel::Read(void* buffer, int length) {
  if (!m_pSocket) return -1;
  int n = m_pSocket->receive(buffer, length);
  // A result of -2 is the peer's shutdown and other negative values are errors. Both go back
  // unchanged, and neither may reach the unsigned counter below, where -1 would turn into a huge
  // number.
  if (n == -2)
    Q9LOG_DETAIL("USocketChannel::Read", "connection shut down");
  else if (n < 0)
    Q9LOG_DETAIL("USocketChannel::Read", "read error", n);
  else
    m_bytesRead += static_cast<std::uint64_t>(n);
  return n;
}

int USocketChannel::Write(const void* buffer, int offset, int length) {
  if (!m_pSocket) return -1;
  int n = m_pSocket->send(static_cast<const char*>(buffer) + offset, length);
  if (n >= 0) m_bytesWritten += static_cast<std::uint64_t>(n);
  return n;
}

int USocketChannel::Shutdown(int how) { return m_pSocket ? m_pSocket->shutdown(how) : -1; }

int USocketChannel::isAvailable(int milliseconds) {
  if (!m_pSocket) {
    Q9LOG_DETAIL("USocketChannel::isAvailable", "no m_pSocket");
    return -1;
  }
  // Negative waits become 0. Cast directly, -1 would turn into 4294967295 milliseconds.
  return m_pSocket->isAvailable(milliseconds < 0 ? 0u : static_cast<unsigned>(milliseconds));
}

int USocketChannel::isWriteable() { return m_pSocket ? m_pSocket->isWriteable() : -1; }

// An error recorded by the channel itself, such as a failed lookup in Open, takes precedence over
// the socket's. getLastErrorText makes the same choice, so code and text come from the same
// source.
int USocketChannel::getLastError() {
  if (m_iErrorCode != 0) return m_iErrorCode;
  return m_pSocket ? m_pSocket->m_iErrorCode : 0;
}

CString USocketChannel::getLastErrorText() {
  if (m_iErrorCode != 0) return m_csErrorText;
  return m_pSocket ? m_pSocket->m_csErrorText : CString();
}

int USocketChannel::setProperties(UPropertyList& list) {
  if (!m_pSocket) {
    Q9LOG_WARN("USocketChannel::setProperties", "Invalid socket");
    return -1;
  }
  CString host = list.find("ProxyHost") ? list.getValueByName("ProxyHost") : CString();
  std::uint16_t port = q9tunnel::PortProperty(list, "ProxyPort");
  // The proxy is used only as a complete pair. With ProxyHost set but ProxyPort 0, both values are
  // replaced by the tunnel's, so a proxy host is never combined with a tunnel port.
  if (host.IsEmpty() || port == 0) {
    host = list.find("TunnelHost") ? list.getValueByName("TunnelHost") : CString();
    port = q9tunnel::PortProperty(list, "TunnelPort");
  }
  // Only the name is kept here. The socket gets its host in Open, once the name has been turned
  // into an address.
  m_csHost = host;
  return m_pSocket->setPort(port);
}

int USocketChannel::getProperties(UPropertyList& list) {
  if (!m_pSocket) {
    Q9LOG_WARN("USocketChannel::getProperties", "Invalid socket");
    return -1;
  }
  // Reported under the tunnel keys even when the values were taken from the proxy keys.
  list.setValue("TunnelHost", m_csHost);
  list.setValue("TunnelPort", std::to_string(m_pSocket->getPort()).c_str());
  list.setValue("TunnelTransportProto", "TCP");
  return 0;
}

std::uint64_t USocketChannel::getUnsentBytes() { return m_pSocket ? m_pSocket->getUnsentBytes() : 0; }

// Without a socket: INVALID_SOCKET, never 0, which is a live descriptor number.
SOCKET USocketChannel::getSocketHandle() { return m_pSocket ? m_pSocket->getSocket() : INVALID_SOCKET; }

SOCKET USocketChannel::getSocketHandleAlt() { return getSocketHandle(); }

void USocketChannel::setTransport(IUChannel*) {
  Q9_THROW(-1, "USocketChannel::setTransport()", "operation is not supported");
}
