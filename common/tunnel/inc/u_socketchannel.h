// The bottom channel of every TCP stack: connects a USocketEx to the proxy or
// to the tunnel host and carries the bytes of the channels above it. It asks
// the event handler for the host's addresses one after the other and tells it
// which one worked.
#pragma once

#include "u_channel.h"
#include "u_socket.h"

class USocketChannel : public IUChannelImpl {
 public:
  static constexpr unsigned kConnectSeconds = 30;

  // The socket is not owned (the chain owns and frees it).
  explicit USocketChannel(USocketEx* socket);
  // Closes the socket with force; does not free it.
  ~USocketChannel() override;

  ChannelType getType() override { return SOCKET_CHANNEL; }
  // 0 opened; -1 with the own error set: 11001 "No such host is known." when
  // no address could be had, 1232 "The network location cannot be reached."
  // when every address failed to connect (the socket keeps the cause).
  int Open() override;
  int Close() override;
  // A broken socket found here is closed and the channel marked closed.
  bool isOpened() override;
  int Read(void* buffer, int length) override;
  // A failed write does not mark the channel closed.
  int Write(const void* buffer, int offset, int length) override;
  int Shutdown(int how) override;
  int isAvailable(int milliseconds) override;
  int isWriteable() override;
  int getLastError() override;
  CString getLastErrorText() override;
  using IUChannelImpl::setProperties;
  // "ProxyHost"/"ProxyPort" when both are set, else "TunnelHost"/"TunnelPort".
  int setProperties(UPropertyList& list) override;
  // "TunnelHost", "TunnelPort", "TunnelTransportProto" ("TCP").
  int getProperties(UPropertyList& list) override;
  std::uint64_t getUnsentBytes() override;
  SOCKET getSocketHandle() override;
  SOCKET getSocketHandleAlt() override;
  // Refuses: throws UException (-1) "operation is not supported".
  void setTransport(IUChannel* transport) override;

  USocketEx* socket() { return m_pSocket; }
  const CString& host() const { return m_csHost; }

 private:
  USocketEx* m_pSocket;
  CString m_csHost;
};
