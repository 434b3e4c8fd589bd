// The HTTP tunnel channel: turns an open connection to the gateway into a
// tunnel. Open sends one HTTP/1.0 GET that names the session and the kind of
// tunnel (/myvpn network access, /tunnel to one host and port, /isession),
// accepts only status 200 and keeps the tunnel addresses the gateway announces
// in its X-VPN headers. Then every byte passes through unchanged.
#pragma once

#include <atomic>
#include <cstdint>

#include "m_strings.h"
#include "u_channel.h"

class UHTTPChannel : public IUChannelImpl {
 public:
  // The code of an unknown or expired session (and of a gateway answering 504).
  static constexpr int kInvalidSession = static_cast<int>(0xC0000520u);
  static constexpr int kHeaderBufferSize = 2000;
  static constexpr std::uint32_t kResponseTimeoutMs = 200000;
  static constexpr int kErrorBodyMax = 1000;

  explicit UHTTPChannel(IUChannel* transport);
  // Closes the transport when still open; never frees it.
  ~UHTTPChannel() override;

  ChannelType getType() override { return HTTP_CHANNEL; }
  int Open() override;
  // Sets the stop flag (a running Open gives up), closes the transport.
  int Close() override;
  // whole = 0: update mode, changing only what the list really carries.
  int setProperties(UPropertyList& list, int whole) override;
  int setProperties(UPropertyList& list) override;
  int getProperties(UPropertyList& list) override;

  // The request text for the current settings (the session in plain text:
  // the caller wipes it). Throws UException for an unknown tunnel type.
  CString buildRequest(const CString& plainSession);
  // Whether the request offers IPv6: an IPv6 datagram socket can be made here.
  static bool IsIPv6Usable();

  const CString& clientIP() const { return m_csClientIP; }
  const CString& serverIP() const { return m_csServerIP; }
  const CString& clientIPv6() const { return m_csClientIPv6; }
  const CString& serverIPv6() const { return m_csServerIPv6; }
  bool compressionNegotiated() const { return m_bNegotiateCompression; }
  std::uint16_t remotePort() const { return m_nRemotePort; }

 private:
  int beginConnection();
  // Reads the reply header byte by byte; answers the header's end (-1 unknown) and the bytes held.
  int readReplyHeader(char* buffer, int* received);
  void readErrorBody();

  CString m_csRemoteHost;
  std::uint16_t m_nRemotePort = 0;
  CString m_csTunnelHost;
  std::atomic<bool> m_bStop{false};
  bool m_bNegotiateCompression = false;
  CString m_csSessionID;  // protected form
  CString m_csUserAgent;
  CString m_csClientIP;
  CString m_csServerIP;
  CString m_csClientIPv6;
  CString m_csServerIPv6;
  CString m_csWorkstationHostname;
  std::int32_t m_nTunnelType = 0;
  bool m_bUseISession = false;
  bool m_bFastPPPMode = false;
  bool m_bKeepAliveRequests = false;
  CString m_csParams;
};
