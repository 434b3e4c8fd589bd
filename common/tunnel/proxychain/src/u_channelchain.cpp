/*
 * Builds, configures and owns a stack of channels. BuildChannels destroys the previous stack,
 * works on a copy of the caller's properties and pushes channels from the socket upwards, each
 * later one taking the current top as its transport. With the proxy flag set, the event handler's
 * answer decides whether a proxy channel is really added. The finished stack is configured through
 * its top channel, which also answers the error queries. clearChannels takes the stack down again,
 * both before a rebuild and on destruction.
 */
#include "u_channelchain.h"

#include <new>

#include "m_exception.h"
#include "m_log.h"
#include "UIPAddress.h"
#include "u_compressionchannel.h"
#include "u_framepacketizer.h"
#include "u_httpchannel.h"
#include "u_passiveftpchannel.h"
#include "u_proxychannel.h"
#include "u_proxycredentials.h"
#include "u_proxyevents.h"
#include "u_socket.h"
#include "u_socketchannel.h"
#include "u_udpsocket.h"
#include "u_sslsocket.h"

namespace {

const char* const kFn = "UChannelChain::BuildChannels";

struct FlagName {
  std::uint32_t flag;
  const char* name;
};
// The table's order is the order of the names in the text, not that of the bits: 0x7 lists the SSL
// channel before the proxy channel although its bit is higher.
constexpr FlagName kFlagNames[] = {
    {U_ENABLE_SOCKET_CHANNEL, "U_ENABLE_SOCKET_CHANNEL"},
    {U_ENABLE_SSL_CHANNEL, "U_ENABLE_SSL_CHANNEL"},
    {U_ENABLE_PROXY_CHANNEL, "U_ENABLE_PROXY_CHANNEL"},
    {U_ENABLE_HTTP_CHANNEL, "U_ENABLE_HTTP_CHANNEL"},
    {U_ENABLE_COMPRESSION_CHANNEL, "U_ENABLE_COMPRESSION_CHANNEL"},
    {U_ENABLE_PASSIVE_FTP_CHANNEL, "U_ENABLE_PASSIVE_FTP_CHANNEL"},
    {U_USE_UDP_SOCKET, "U_USE_UDP_SOCKET"},
    {U_ENABLE_FRAME_PACKETIZER_CHANNEL, "U_ENABLE_FRAME_PACKETIZER_CHANNEL"},
    {U_USE_BLOCKING_SOCKET, "U_USE_BLOCKING_SOCKET"},
};

[[noreturn]] void CannotCreate(const char* what) {
  throw UException(-1, __FILE__, kFn, __LINE__, "UChannelChain::BuildChannels - cannot create %s instance", what);
}

// A new channel, or the chain's "cannot create" failure.
template <class Channel, class... Args>
Channel* Create(const char* what, Args... args) {
  // The nothrow form turns a failed allocation into a null pointer, so the caller gets a
  // UException naming the channel instead of std::bad_alloc. Exceptions from the channel's
  // constructor still pass through.
  auto* channel = new (std::nothrow) Channel(args...);
  if (!channel) CannotCreate(what);
  return channel;
}

}  // namespace

CString ChannelFlagsToString(std::uint32_t flags) {
  CString text = SFormat("0x%x:", flags);
  // Each recognised bit is removed from the rest, so only bits without a table entry remain: 0x205
  // gives "0x205: U_ENABLE_SOCKET_CHANNEL U_ENABLE_SSL_CHANNEL unknown flags:0x200".
  std::uint32_t rest = flags;
  for (const auto& f : kFlagNames) {
    if (flags & f.flag) {
      text += " ";
      text += f.name;
      rest &= ~f.flag;
    }
  }
  if (rest) text += SFormat(" unknown flags:0x%x", rest);
  return text;
}

CString ChainTargetUrl(bool tls, const CString& host, std::uint32_t port, const CString& location) {
  CString url = tls ? "https://" : "http://";
  url += HostAddressWithBrackets(host);
  std::uint16_t p = static_cast<std::uint16_t>(port & 0xFFFF);
  // Only the scheme's own default port goes unsaid.
  if (p != (tls ? 443 : 80)) url += SFormat(":%u", static_cast<unsigned>(p));
  url += location;
  return url;
}

IAutoRef::~IAutoRef() {
  if (m_iRefCount != 0) Q9LOG_WARN("IAutoRef::~IAutoRef()", "counter is not 0", m_iRefCount);
}

UChannelChain::UChannelChain() : UChannelChain(GetProcessEventHandler()) {}

// The handler is borrowed: the chain never deletes it but may hand it to its channels, so it has
// to outlive them.
UChannelChain::UChannelChain(IUEventHandler* handler) : m_pEventHandler(handler) {}

UChannelChain::~UChannelChain() { clearChannels(); }

int UChannelChain::getLastError() { return m_channels.empty() ? 0 : m_channels.back()->getLastError(); }

CString UChannelChain::getLastErrorText() {
  return m_channels.empty() ? CString() : m_channels.back()->getLastErrorText();
}

void UChannelChain::clearChannels() {
  // A channel holds a pointer to the one beneath it, so deletion runs from the top down and the
  // socket goes last. Statistics must be read before the delete; the logged number counts from 1
  // at the bottom.
  for (std::size_t i = m_channels.size(); i > 0; --i) {
    IUChannel* channel = m_channels[i - 1];
    if (!channel) continue;
    std::uint64_t read = 0, written = 0;
    int stats = channel->getStats(&read, &written);
    Q9LOG_DETAILF("UChannelChain::clearChannels", "destroying channel #%1. Stats (%2) - Recv=%3 Send=%4",
                  static_cast<int>(i), stats, static_cast<unsigned long>(read), static_cast<unsigned long>(written));
    delete channel;
    m_channels[i - 1] = nullptr;
  }
  m_channels.clear();
  m_channels.shrink_to_fit();
  delete m_pSocket;
  m_pSocket = nullptr;
}

void UChannelChain::BuildChannels(std::uint32_t flags, UPropertyList& list) {
  // Makes repeated calls start from an empty chain. If a later step throws, the channels pushed so
  // far stay until the next build or the destructor removes them.
  clearChannels();
  UPropertyList copy;
  for (int i = 0; i < list.getCount(); ++i) copy.setValue(list.getName(i), list.getValue(i));
  Q9LOG_DETAIL(kFn, "enter", ChannelFlagsToString(flags));

  CString host = copy.getValueByName("TunnelHost");
  if (host.IsEmpty()) Q9LOG_WARN(kFn, "Argument Host is empty");
  int port = q9tunnel::PropertyNumber(copy, "TunnelPort");
  if (!copy.find("TunnelPort") || (port & 0xFFFF) == 0) Q9LOG_WARN(kFn, "Argument Port is 0");
  // A missing host or port is only logged, but this flag is mandatory: without a bottom channel
  // the back() calls below would run on an empty vector.
  if (!(flags & U_ENABLE_SOCKET_CHANNEL)) Q9_THROW(-1, kFn, "Invalid argument EnabledChannels - socket");

  if (flags & U_USE_UDP_SOCKET) {
    // The UDP channel makes its own socket: the chain owns none.
    m_channels.push_back(Create<UUDPSocketChannel>("UDP socket channel"));
  } else {
    m_pSocket = new USocketEx();
    m_channels.push_back(new USocketChannel(m_pSocket));
  }

  // The proxy channel is pushed before the TLS one and so lies beneath it: the proxy's tunnel is
  // set up first and TLS then runs through it to the target.
  if (flags & U_ENABLE_PROXY_CHANNEL) {
    CString target = ChainTargetUrl((flags & U_ENABLE_SSL_CHANNEL) != 0, host, static_cast<std::uint32_t>(port),
                                    copy.getValueByName("Location"));
    copy.setValue("TargetURL", target);
    m_csProxyHost.Empty();
    m_nProxyPort = 0;
    Q9LOG_DETAIL(kFn, "obtain proxy information");
    int answer = uEventHandlerFindProxyForUrl(m_pEventHandler, target, &m_csProxyHost, &m_nProxyPort);
    // A proxy is used only when the answer is 0 with both a host and a port. Answer 0 lacking
    // either, or 3 (no handler), means a direct connection; any other code aborts the build.
    if (answer == 0 && !m_csProxyHost.IsEmpty() && m_nProxyPort != 0) {
      auto* proxy = new UProxyChannel(m_channels.back());
      copy.setValue("ProxyHost", m_csProxyHost);
      copy.setValue("ProxyPort", SFormat("%u", m_nProxyPort));
      Q9LOG_DETAIL(kFn, "will use the following proxy", m_csProxyHost, m_nProxyPort);
      m_channels.push_back(proxy);
    } else if (answer == 0 || answer == 3) {
      Q9LOG_DETAIL(kFn, "dont use proxy");
    } else {
      throw UException(answer, __FILE__, kFn, __LINE__,
                       "UChannelChain::BuildChannels - error(%d) in uEventHandlerFindProxyForUrl", answer);
    }
  }
  if (flags & U_ENABLE_SSL_CHANNEL) {
    m_channels.push_back(new USSLSocket(m_channels.back()));
  }
  if (flags & U_ENABLE_HTTP_CHANNEL) {
    if (copy.getValueByName("SessionID").IsEmpty()) Q9LOG_WARN(kFn, "Session ID is empty");
    m_channels.push_back(Create<UHTTPChannel>("HTTP channel", m_channels.back()));
  }
  if (flags & U_ENABLE_COMPRESSION_CHANNEL)
    m_channels.push_back(Create<UCompressionChannel>("Compression channel", m_channels.back()));
  if (flags & U_ENABLE_PASSIVE_FTP_CHANNEL)
    m_channels.push_back(Create<UPassiveFTPChannel>("passive FTP channel", m_channels.back()));
  if (flags & U_ENABLE_FRAME_PACKETIZER_CHANNEL)
    m_channels.push_back(Create<UFramePacketizerChannel>("frame packetizer channel", m_channels.back()));

  // Channels start with the process-wide handler; a chain made for another one hands it down.
  if (m_pEventHandler != GetProcessEventHandler()) m_channels.back()->setEventHandler(m_pEventHandler);
  // Has to follow the last push, since only the top channel receives the list; lower ones depend
  // on each channel passing it down, as UProxyChannel does. This is also how the proxy entries set
  // above reach the proxy channel.
  m_channels.back()->setProperties(copy);
}
