// The channel chain: the only maker of channels. Builds a stack from the socket
// upwards from channel flags and a property list, asks the event handler for a
// proxy for the destination, configures the stack and owns it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "m_object.h"
#include "m_strings.h"
#include "u_channel.h"

class USocketEx;

enum ChannelFlags : std::uint32_t {
  U_ENABLE_SOCKET_CHANNEL = 0x1,
  U_ENABLE_PROXY_CHANNEL = 0x2,
  U_ENABLE_SSL_CHANNEL = 0x4,
  U_ENABLE_HTTP_CHANNEL = 0x8,
  U_ENABLE_COMPRESSION_CHANNEL = 0x10,
  U_ENABLE_PASSIVE_FTP_CHANNEL = 0x20,
  U_USE_UDP_SOCKET = 0x40,
  U_ENABLE_FRAME_PACKETIZER_CHANNEL = 0x100,
  U_USE_BLOCKING_SOCKET = 0x400,
};

// "0x7: U_ENABLE_SOCKET_CHANNEL U_ENABLE_SSL_CHANNEL U_ENABLE_PROXY_CHANNEL"; unknown bits follow.
CString ChannelFlagsToString(std::uint32_t flags);

// A reference count that nothing in this system raises; its destructor warns when it is not 0.
class IAutoRef {
 public:
  virtual ~IAutoRef();
  std::int32_t m_iRefCount = 0;
};

class UChannelChain : public UObject, public IAutoRef {
 public:
  UChannelChain();
  // A chain that asks another handler than the process-wide one (a tool's own proxy choice).
  explicit UChannelChain(IUEventHandler* handler);
  ~UChannelChain() override;
  UChannelChain(const UChannelChain&) = delete;
  UChannelChain& operator=(const UChannelChain&) = delete;

  // The top channel's error, or 0 / empty for an empty chain.
  virtual int getLastError();
  virtual CString getLastErrorText();

  // Throws UException on the failures of building; the caller's list is not changed.
  void BuildChannels(std::uint32_t flags, UPropertyList& list);
  // Destroys the channels (top first), then the socket.
  void clearChannels();

  int getCount() const { return static_cast<int>(m_channels.size()); }
  IUChannel* getChannel(int i) const { return m_channels.at(static_cast<std::size_t>(i)); }
  IUChannel* top() const { return m_channels.empty() ? nullptr : m_channels.back(); }

  CString m_csProxyHost;
  std::uint32_t m_nProxyPort = 0;

 private:
  std::vector<IUChannel*> m_channels;
  USocketEx* m_pSocket = nullptr;
  IUEventHandler* m_pEventHandler;
};

// The target address the chain asks the proxy for: scheme, host (IPv6 in
// brackets), the port unless it is the scheme's own default, then the location.
CString ChainTargetUrl(bool tls, const CString& host, std::uint32_t port, const CString& location);
