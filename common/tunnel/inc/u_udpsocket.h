// Datagram sockets of the tunnel library. UUDPSocket resolves a peer (IPv4 or
// IPv6), creates its socket on first use, optionally binds and connects it,
// and sends and receives datagrams. UUDPSocketChannel is the bottom channel of
// a stack that runs over UDP: it keeps one received datagram at a time and
// hands it to Read in pieces of the reader's size.
#pragma once

#include <cstdint>

#include "m_object.h"
#include "m_strings.h"
#include "u_channel.h"
#include "u_net.h"

struct addrinfo;

class UUDPSocket : public UObject {
 public:
  UUDPSocket();
  ~UUDPSocket() override;
  UUDPSocket(const UUDPSocket&) = delete;
  UUDPSocket& operator=(const UUDPSocket&) = delete;

  // 0 ms: the bytes waiting (-1 without a socket or on failure); otherwise 1
  // readable within the time, 0 not, -1 failure. A socket is created for the wait.
  virtual int isAvailable(int milliseconds);
  // 1 writable now, 0 not (also after a failure).
  virtual int isWriteable();
  virtual void setPort(std::uint16_t port) { m_peerPort = port; }
  virtual std::uint16_t getPort() { return m_peerPort; }
  virtual void setHost(const char* host) { m_peerHost = host; }
  virtual CString getHost() { return m_peerHost; }
  // Setting the local port or host makes the next send or receive bind first.
  virtual void setLocalPort(std::uint16_t port);
  virtual std::uint16_t getLocalPort() { return m_localPort; }
  virtual void setLocalHost(const char* host);
  virtual CString getLocalHost() { return m_localHost; }
  // Creates the socket for the peer when there is none; 0 connected, -1 failure.
  virtual int connect();
  // Sends the data to the entry in datagrams; length 0 answers 0. -1 with the
  // error code and text set on failure.
  virtual int send(const addrinfo* peer, const void* data, int length);
  // Resolves the peer once, then sends to it.
  virtual int send(const void* data, int length);
  virtual int receive(void* buffer, int size);
  // Receives one datagram without waiting and fills the sender. Bytes; 0
  // nothing waiting; size for a datagram longer than the buffer (the rest is
  // lost); -2 an empty datagram; -1 failure.
  virtual int receive(void* buffer, int size, int* error, void* sender, int* senderLength);
  // As above; when not connected, a datagram from anyone but the peer (its
  // address and port) is dropped and answers 0.
  virtual int receive(void* buffer, int size, int* error);
  virtual CString receiveText(int maximum);
  virtual int sendText(const char* text);
  virtual int close();

  // Resolves the peer once; throws UException ("port is unknown", "address is
  // unknown", "Unable to resolve").
  void PeerInit();
  // Resolves host and port for datagram sockets of the family (0 any) into the
  // list, releasing one still held; the peer is its first IPv4 or IPv6 entry.
  static void PeerInit(addrinfo*& list, const addrinfo*& peer, const char* host, std::uint16_t port, int family,
                       bool passive = false);
  // Creates the socket for the entry unless one exists; throws on failure.
  void SocketInit(const addrinfo* entry);
  // Binds when a bind is pending; throws on failure (the bind stays pending).
  void bind();
  // The handle, creating the socket for the peer on demand (may throw).
  SOCKET getSocket();
  SOCKET handle() const { return m_socket; }
  bool isConnected() const { return m_bConnected; }

 private:
  int receiveResult(int received, int size, int err, int* error);
  void setError(int code);
  bool fromPeer(const void* sender, int senderLength) const;

  CString m_localHost;
  std::uint16_t m_localPort = 0;
  CString m_peerHost;
  std::uint16_t m_peerPort = 0;
  addrinfo* m_addrList = nullptr;
  bool m_bBindPending = false;
  bool m_bConnected = false;
  const addrinfo* m_peer = nullptr;
  SOCKET m_socket = INVALID_SOCKET;
};

class UUDPSocketChannel : public IUChannelImpl {
 public:
  static constexpr int kReceiveBufferSize = 10000;

  UUDPSocketChannel();
  ~UUDPSocketChannel() override = default;

  ChannelType getType() override { return UDP_SOCKET_CHANNEL; }
  // Resolves the host through the event handler and marks the channel open;
  // the socket itself comes with the first datagram sent or received.
  int Open() override;
  // Clears the opened flag and answers -1; the socket stays until the channel goes.
  int Close() override;
  // Hands out the datagram held, or receives the next one if one is waiting; 0 when none.
  int Read(void* buffer, int size) override;
  int Write(const void* buffer, int offset, int length) override;
  int Shutdown(int how) override { return 0; }
  int isAvailable(int milliseconds) override;
  int isWriteable() override { return m_socket.isWriteable(); }
  int getLastError() override;
  CString getLastErrorText() override;
  using IUChannelImpl::setProperties;
  // "ProxyHost"/"ProxyPort" when both are set, else "TunnelHost"/"TunnelPort";
  // "LocalHost", "LocalPort". Passes nothing down.
  int setProperties(UPropertyList& list) override;
  // "TunnelTransportProto" "UDP", "TunnelHost", "TunnelPort".
  int getProperties(UPropertyList& list) override;
  SOCKET getSocketHandle() override;
  SOCKET getSocketHandleAlt() override { return getSocketHandle(); }
  virtual int reservedUdp() { return 0; }

  UUDPSocket& socket() { return m_socket; }
  int bufferedBytes() const { return m_nBuffered; }

 private:
  int receiveDatagram();

  UUDPSocket m_socket;
  CString m_csHost;
  std::uint16_t m_nPort = 0;
  CString m_csLocalHost;
  std::uint16_t m_nLocalPort = 0;
  AutoMemory m_receiveBuffer;
  int m_nBuffered = 0;
};
