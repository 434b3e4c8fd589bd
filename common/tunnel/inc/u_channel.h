// Channels: every piece of the tunnel transport opens, reads, writes and
// closes a byte stream through the one interface IUChannel. Channels stack:
// each one but the bottom socket channel carries its traffic over an inner
// channel, its transport, and by default passes every call down to it. The
// owner configures a stack with one setProperties on the top channel; every
// channel reads its keys and hands the same list down.
#pragma once

#include <atomic>
#include <cstdint>

#include "m_object.h"
#include "m_strings.h"
#include "u_eventhandler.h"
#include "u_net.h"

enum ChannelType : std::int32_t {
  SOCKET_CHANNEL = 0,
  PROXY_CHANNEL = 1,
  SSL_CHANNEL = 2,
  HTTP_CHANNEL = 3,
  COMPRESSION_CHANNEL = 4,
  PASSIVE_FTP_CHANNEL = 5,
  UDP_SOCKET_CHANNEL = 12,
  FRAME_PACKETIZER_CHANNEL = 13,
};

class IUChannel : public UObject {
 public:
  ~IUChannel() override = default;

  virtual ChannelType getType() = 0;
  // 0 opened; otherwise a failure code (as a rule -1) with the error code and text set.
  virtual int Open() = 0;
  virtual int Close() = 0;
  virtual bool isOpened() = 0;
  // Bytes read (> 0), 0 nothing, negative failure (-2: the peer shut the connection).
  virtual int Read(void* buffer, int length) = 0;
  // Sends buffer[offset] .. buffer[offset + length - 1]; bytes written or negative.
  virtual int Write(const void* buffer, int offset, int length) = 0;
  virtual int Control(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) = 0;
  virtual int setOption(std::uint32_t option) = 0;
  // how: 0 receiving, 1 sending, 2 both.
  virtual int Shutdown(int how) = 0;
  // > 0 data can be read, 0 none within the time-out, -1 not open or failure.
  virtual int isAvailable(int milliseconds) = 0;
  // > 0 writable now, 0 not, -1 not open.
  virtual int isWriteable() = 0;
  virtual int getLastError() = 0;
  virtual CString getLastErrorText() = 0;
  // whole = 1: this channel's setProperties(list); otherwise passed down.
  virtual int setProperties(UPropertyList& list, int whole) = 0;
  virtual int setProperties(UPropertyList& list) = 0;
  // Fills the list bottom first: the transport's keys, then this channel's.
  virtual int getProperties(UPropertyList& list) = 0;
  virtual int getStats(std::uint64_t* bytesRead, std::uint64_t* bytesWritten) = 0;
  virtual void resetStats() = 0;
  virtual std::uint64_t getUnsentBytes() = 0;
  virtual void Wakeup(std::uint32_t value) = 0;
  virtual int setEventHandler(IUEventHandler* handler) = 0;
  virtual SOCKET getSocketHandle() = 0;
  virtual SOCKET getSocketHandleAlt() = 0;
  virtual std::int32_t getReserved1() = 0;
  virtual std::int32_t getReserved2() = 0;
  // The context word is pointer-sized: a channel may read it as a pointer to another channel.
  virtual std::uintptr_t setContext(std::uintptr_t context) = 0;
  virtual std::uintptr_t getContext() = 0;
  virtual void setTransport(IUChannel* transport) = 0;
  virtual IUChannel* getTransport() = 0;
  virtual int Terminate() = 0;
  virtual std::int32_t getReserved3() = 0;
};

// The common base of all channel classes: the fields every channel has and a
// default for every operation, which as a rule passes the call to the transport.
// The defaults never throw. A channel never owns its transport.
class IUChannelImpl : public IUChannel {
 public:
  explicit IUChannelImpl(IUChannel* transport);
  ~IUChannelImpl() override;
  IUChannelImpl(const IUChannelImpl&) = delete;
  IUChannelImpl& operator=(const IUChannelImpl&) = delete;

  bool isOpened() override;
  int Read(void* buffer, int length) override;
  int Write(const void* buffer, int offset, int length) override;
  int Control(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) override;
  int setOption(std::uint32_t option) override;
  int Shutdown(int how) override;
  int isAvailable(int milliseconds) override;
  int isWriteable() override;
  int getLastError() override;
  CString getLastErrorText() override;
  int setProperties(UPropertyList& list, int whole) override;
  int setProperties(UPropertyList& list) override;
  int getProperties(UPropertyList& list) override;
  int getStats(std::uint64_t* bytesRead, std::uint64_t* bytesWritten) override;
  void resetStats() override;
  std::uint64_t getUnsentBytes() override;
  void Wakeup(std::uint32_t value) override;
  int setEventHandler(IUEventHandler* handler) override;
  SOCKET getSocketHandle() override;
  SOCKET getSocketHandleAlt() override;
  std::int32_t getReserved1() override;
  std::int32_t getReserved2() override;
  std::uintptr_t setContext(std::uintptr_t context) override;
  std::uintptr_t getContext() override;
  void setTransport(IUChannel* transport) override;
  IUChannel* getTransport() override;
  int Terminate() override;
  std::int32_t getReserved3() override;

  IUEventHandler* m_pEventHandler;
  IUChannel* m_iTransport;
  std::uintptr_t m_context = 0;
  // Written by a Close from another thread (the road that ends a blocked Open).
  std::atomic<bool> m_bOpened{false};
  std::uint32_t m_option = 0;
  std::uint64_t m_bytesRead = 0;
  std::uint64_t m_bytesWritten = 0;
};

namespace q9tunnel {
// A number property: a signed decimal scan of the text; missing or unreadable is 0.
int PropertyNumber(UPropertyList& list, const char* key);
// A port as every channel takes it: outside 1..65535 it counts as missing
// (0), so a wrong number is refused and never wraps round to another port.
std::uint16_t PortNumber(long long value);
// A port property (PropertyNumber) taken the same way.
std::uint16_t PortProperty(UPropertyList& list, const char* key);
}  // namespace q9tunnel
