// TCP client sockets of the tunnel library. USocketBlocking resolves, connects
// (blocking), sends, receives, reads lines and waits for data; USocketEx
// connects with a time-out and can be cancelled from another thread.
//
// Cancelling never closes the descriptor from the cancelling thread (the
// number could be reused under the connecting thread): close() on a thread
// other than the socket's owner only raises the cancel flag, wakes the
// connect through an eventfd and shuts the socket down; the owner closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "m_object.h"
#include "m_strings.h"
#include "u_net.h"

struct USocketStats {
  std::uint64_t bytesToSend = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
  std::uint64_t bytesReceived2 = 0;  // counted with the previous one; both hold the same value
};

class USocketBlocking : public UObject {
 public:
  // The longest line readln takes, line feed included.
  static constexpr int kMaxLineLength = 16384;
  // The wait of readln when the caller asks for none.
  static constexpr int kDefaultReadlnTimeoutMs = 30000;

  USocketBlocking();
  // Closes without force (a persistent socket stays open).
  ~USocketBlocking() override;
  USocketBlocking(const USocketBlocking&) = delete;
  USocketBlocking& operator=(const USocketBlocking&) = delete;

  // The system shutdown result when a socket is held, else 0.
  virtual int shutdown(int how);
  // 1 readable, 0 not within the time-out, -1 failure.
  virtual int isAvailable(unsigned milliseconds);
  // 1 writable now, 0 not (also after a failure).
  virtual int isWriteable();
  virtual bool isOpen();
  virtual int setPort(std::uint16_t port);
  virtual std::uint16_t getPort();
  virtual int setHost(const char* host);
  virtual CString getHost();
  // The peer's address text after a connect: dotted IPv4, or the IPv6 text.
  virtual CString getIPAddressText();
  // -1 when a socket is held already; else takes the handle (and keeps it
  // open at close without force when persistent is set); 0.
  virtual int attach(SOCKET handle, bool persistent);
  virtual SOCKET getSocket();
  // 0 connected (or already), -1 failure with error code and text set. The
  // time-out is ignored here.
  virtual int connect(unsigned seconds);
  // The whole length, or -1.
  virtual int send(const void* data, int length);
  // Bytes received; 0 (nothing now, or size 0); -1 failure; -2 the peer shut the connection.
  virtual int receive(void* buffer, int size);
  virtual int close(bool force);
  // One line up to and with its line feed (a carriage return before it stays).
  // Empty on failure, on a time-out (error 10060) and for a line longer than
  // kMaxLineLength (error 10040). A negative time-out waits kDefaultReadlnTimeoutMs.
  virtual CString& readln(CString& out, int milliseconds);
  // Sends the text without its terminating zero; 0.
  virtual int sendText(const char* text);
  // Sends the text, then one line feed as a second send; 0.
  virtual int sendLine(const char* text);
  const USocketStats& getStatsBlock() const { return m_stats; }
  std::uint64_t getUnsentBytes() const { return m_stats.bytesToSend - m_stats.bytesSent; }
  void resetStats() { m_stats = USocketStats{}; }

 protected:
  int _close(bool force);
  // TCP_NODELAY on; a failure is logged and the connection used anyway.
  void setSocketOptions();
  // The error code (a Winsock number) with its text.
  void setError(int code);
  void rememberPeer(const void* sockaddrBytes, int family);

  std::uint16_t m_port = 0;
  CString m_host;
  SOCKET m_socket = INVALID_SOCKET;
  SOCKET m_persistentSocket = INVALID_SOCKET;
  std::uint32_t m_address = 0xFFFFFFFFu;
  CString m_peerText;
  USocketStats m_stats;
  // Guards the descriptor between its owner closing it and another thread
  // shutting it down to cancel.
  std::mutex m_fdLock;
};

class USocketEx : public USocketBlocking {
 public:
  static constexpr unsigned kMaxConnectSeconds = 3600;

  USocketEx();
  ~USocketEx() override;

  // seconds = 0: the blocking connect. Above 3600 throws UException to the
  // caller. A cancel during the connect fails it with 105 ("Connect was
  // cancelled"); the calling thread becomes the socket's owner.
  int connect(unsigned seconds) override;
  // The same, but any cancel since 'epoch' (from cancelEpoch()) counts, so a
  // caller that connects several times in one operation loses no cancel that
  // arrives between two connects.
  int connect(unsigned seconds, std::uint32_t epoch);
  // On the owning thread: closes. On any other thread: cancel().
  int close(bool force) override;
  // Counts a cancel, wakes a connect in progress and shuts the socket down
  // (which also ends a blocked receive); never closes the descriptor.
  void cancel();
  // The calling thread becomes the owner: from now on a close on any other
  // thread cancels. An operation made of several connects claims the socket
  // before it takes its cancel epoch, so no close in between is lost.
  void claim();
  std::uint32_t cancelEpoch() const { return m_cancelEpoch.load(); }
  bool cancelledSince(std::uint32_t epoch) const { return m_cancelEpoch.load() != epoch; }

 private:
  std::atomic<std::uint32_t> m_cancelEpoch{0};
  std::atomic<unsigned long> m_owner;
  int m_wakeFd = -1;
};
