// The HTTP proxy channel: asks the proxy for a tunnel to the target with an
// HTTP/1.0 CONNECT, handles authentication (Basic, NTLM) and redirection, and
// once the proxy answers 200 passes the byte stream through untouched.
#pragma once

#include <cstdint>
#include <memory>

#include "u_channel.h"
#include "u_proxyauth.h"

class UHttpHeaderList;

class UProxyChannel : public IUChannelImpl {
 public:
  // Limits of one Open.
  static constexpr int kMaxRedirects = 5;
  static constexpr int kMaxAuthAttempts = 3;
  static constexpr int kMaxHeaderBytes = 2000;
  static constexpr DWORD kByteWaitMs = 200000;
  static constexpr DWORD kDrainWaitMs = 200000;
  static constexpr int kMaxDrainBytes = 0x5000;

  explicit UProxyChannel(IUChannel* transport);
  ~UProxyChannel() override;

  ChannelType getType() override { return PROXY_CHANNEL; }
  int Open() override;
  int Close() override;
  using IUChannelImpl::setProperties;
  // "TunnelHost", "TunnelPort", "TargetURL", "ProxyHost"; then passes the list down.
  int setProperties(UPropertyList& list) override;
  // The transport's keys, then "ProxyConnection" and "ProxyAuthentication".
  int getProperties(UPropertyList& list) override;

  // A port outside 1..65535 counts as none: Open then refuses to start.
  int setPort(std::uint32_t port);
  // Trims the host and forgets the stored authorization value.
  int setHost(const char* host);

  // The HTTP status handled (200: the tunnel stands) or a failure code.
  int beginConnection();
  int DoAuthentication(UHttpHeaderList& headers);
  void selectAuthScheme(UHttpHeaderList& headers, CString& scheme, CString& realm);
  bool setAuthPlugin(const char* scheme);

  std::uint16_t m_nTargetPort = 0;
  CString m_csTargetHost;
  CString m_csTargetURL;
  std::int32_t m_iRedirectCount = 0;
  bool m_bProxyConnection = false;
  std::int32_t m_iAuthAttempts = 0;
  unsigned char m_credContext[16] = {};
  CString m_csProxyHost;
  CString m_csAuthorization;  // protected
  std::unique_ptr<UIProxyAuthenticationPlugin> m_pAuthPlugin;

 private:
  void closeTransport();
  // Reads and drops the body of a 407 on a kept connection.
  void drainBody(UHttpHeaderList& headers);
};
