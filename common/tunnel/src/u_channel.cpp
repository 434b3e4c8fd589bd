/*
 * Gives a channel its default behaviour as one layer in a stack: most calls go on to the transport
 * below, and fixed values answer when there is none. Each layer keeps its own open flag, byte
 * counters, error code, handler and context. A derived class supplies opening and closing and must
 * set the open flag, since the availability calls refuse to work without it. The helpers in front
 * read numbers and ports out of property lists.
 */
#include "u_channel.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "m_log.h"
#include "m_neterrors.h"

// A missing key, text without a leading number and a value outside int all give 0, so callers
// cannot tell these from a stored 0. Trailing text is ignored: "443x" gives 443.
int q9tunnel::PropertyNumber(UPropertyList& list, const char* key) {
  if (!list.find(key)) return 0;
  CString text = list.getValueByName(key);
  // strtol sets errno on overflow but does not reset it, so an old ERANGE would spoil a good
  // value.
  errno = 0;
  long v = std::strtol(text.GetString(), nullptr, 10);
  if (errno == ERANGE || v > INT_MAX || v < INT_MIN) return 0;
  return static_cast<int>(v);
}

// 0 means no usable port. Without the range check 65979 would be cut to 443.
std::uint16_t q9tunnel::PortNumber(long long value) {
  return value > 0 && value <= 65535 ? static_cast<std::uint16_t>(value) : 0;
}

std::uint16_t q9tunnel::PortProperty(UPropertyList& list, const char* key) {
  return PortNumber(PropertyNumber(list, key));
}

IUChannelImpl::IUChannelImpl(IUChannel* transport)
    : m_pEventHandler(GetProcessEventHandler()), m_iTransport(transport) {}

// The pointers are dropped and not deleted: the channel does not own its transport or handler.
IUChannelImpl::~IUChannelImpl() {
  m_pEventHandler = nullptr;
  m_iTransport = nullptr;
}

bool IUChannelImpl::isOpened() { return m_bOpened; }

int IUChannelImpl::Read(void* buffer, int length) {
  if (!m_iTransport) return -1;
  int n = m_iTransport->Read(buffer, length);
  if (n > 0 && buffer) m_bytesRead += static_cast<std::uint64_t>(n);
  return n;
}

// A failed write, or a missing transport, marks the channel closed; from then on isAvailable and
// isWriteable return -1. Read leaves the flag alone when it fails.
int IUChannelImpl::Write(const void* buffer, int offset, int length) {
  int n = m_iTransport ? m_iTransport->Write(buffer, offset, length) : -1;
  if (n >= 0) {
    m_bytesWritten += static_cast<std::uint64_t>(n);
  } else {
    m_bOpened = false;
    Q9LOG_WARN("IUChannelImpl::Write()", "write to transport failed, mark the channel as closed");
  }
  return n;
}

int IUChannelImpl::Control(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return m_iTransport ? m_iTransport->Control(a, b, c, d) : 3;
}

int IUChannelImpl::setOption(std::uint32_t option) {
  m_option = option;
  return 0;
}

int IUChannelImpl::Shutdown(int how) { return m_iTransport ? m_iTransport->Shutdown(how) : 0; }

// Polling loops must tell -1 (closed) from 0 (no data yet), or they would wait on a closed
// channel.
int IUChannelImpl::isAvailable(int milliseconds) {
  if (!m_bOpened) {
    Q9LOG_DETAIL("IUChannelImpl::isAvailable()", "is not open");
    return -1;
  }
  return m_iTransport ? m_iTransport->isAvailable(milliseconds) : 0;
}

int IUChannelImpl::isWriteable() {
  if (!m_bOpened) return -1;
  return m_iTransport ? m_iTransport->isWriteable() : 0;
}

// -1 says no more than "failed", so it is passed over in favour of the layer below: -1 here and
// 10054 in the transport give 10054.
int IUChannelImpl::getLastError() {
  if (m_iErrorCode != 0 && m_iErrorCode != -1) return m_iErrorCode;
  return m_iTransport ? m_iTransport->getLastError() : 0;
}

CString IUChannelImpl::getLastErrorText() {
  // Same choice as in getLastError, so that code and text come from the same layer.
  if (m_iErrorCode != 0 && m_iErrorCode != -1)
    return m_csErrorText.IsEmpty() ? GetNetworkErrorText(m_iErrorCode) : m_csErrorText;
  return m_iTransport ? m_iTransport->getLastErrorText() : CString();
}

int IUChannelImpl::setProperties(UPropertyList& list, int whole) {
  if (whole == 1) return setProperties(list);
  return m_iTransport ? m_iTransport->setProperties(list, whole) : 0;
}

int IUChannelImpl::setProperties(UPropertyList& list) { return m_iTransport ? m_iTransport->setProperties(list) : 0; }

int IUChannelImpl::getProperties(UPropertyList& list) { return m_iTransport ? m_iTransport->getProperties(list) : 0; }

// Counts what passed through this layer; either pointer may be null.
int IUChannelImpl::getStats(std::uint64_t* bytesRead, std::uint64_t* bytesWritten) {
  if (bytesRead) *bytesRead = m_bytesRead;
  if (bytesWritten) *bytesWritten = m_bytesWritten;
  return 0;
}

void IUChannelImpl::resetStats() {
  m_bytesRead = 0;
  m_bytesWritten = 0;
}

std::uint64_t IUChannelImpl::getUnsentBytes() { return m_iTransport ? m_iTransport->getUnsentBytes() : 0; }

void IUChannelImpl::Wakeup(std::uint32_t) {}

int IUChannelImpl::setEventHandler(IUEventHandler* handler) {
  m_pEventHandler = handler;
  return m_iTransport ? m_iTransport->setEventHandler(handler) : 0;
}

SOCKET IUChannelImpl::getSocketHandle() { return m_iTransport ? m_iTransport->getSocketHandle() : INVALID_SOCKET; }

SOCKET IUChannelImpl::getSocketHandleAlt() {
  return m_iTransport ? m_iTransport->getSocketHandleAlt() : INVALID_SOCKET;
}

std::int32_t IUChannelImpl::getReserved1() { return m_iTransport ? m_iTransport->getReserved1() : 0; }
std::int32_t IUChannelImpl::getReserved2() { return m_iTransport ? m_iTransport->getReserved2() : 0; }
std::int32_t IUChannelImpl::getReserved3() { return m_iTransport ? m_iTransport->getReserved3() : 0; }

// With a transport the return value is the one from below, not this layer's previous context.
std::uintptr_t IUChannelImpl::setContext(std::uintptr_t context) {
  std::uintptr_t previous = m_context;
  m_context = context;
  return m_iTransport ? m_iTransport->setContext(context) : previous;
}

std::uintptr_t IUChannelImpl::getContext() { return m_context; }

// The former transport is neither closed nor deleted.
void IUChannelImpl::setTransport(IUChannel* transport) { m_iTransport = transport; }

IUChannel* IUChannelImpl::getTransport() { return m_iTransport; }

int IUChannelImpl::Terminate() { return Close(); }
