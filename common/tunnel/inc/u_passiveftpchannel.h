// The passive-FTP channel carries an FTP control connection through a tunnel
// and makes passive data connections work through it too: after the client
// writes "PASV" or "EPSV" it reads the server's 227 or 229 answer, asks the
// local tunnel server for a new tunnel to the data address announced there,
// and rewrites the answer so that the client connects to the tunnel's local
// end. All other traffic passes through unchanged.
#pragma once

#include <cstdint>

#include "m_object.h"
#include "m_strings.h"
#include "u_channel.h"

class UPassiveFTPChannel : public IUChannelImpl {
 public:
  enum PassiveRequest : std::int32_t { PASSIVE_NONE = 0, PASSIVE_PASV = 1, PASSIVE_EPSV = 2 };
  // The room Read keeps free behind the received bytes for the rewrite.
  static constexpr int kRewriteRoom = 32;
  static constexpr unsigned kConnectSeconds = 30;

  explicit UPassiveFTPChannel(IUChannel* transport);
  ~UPassiveFTPChannel() override = default;

  ChannelType getType() override { return PASSIVE_FTP_CHANNEL; }
  int Open() override;
  int Close() override;
  int Read(void* buffer, int size) override;
  int Write(const void* buffer, int offset, int length) override;
  int setProperties(UPropertyList& list) override;

  // Rewrites a passive answer of count bytes in a buffer of size bytes and
  // answers the new count; an answer that does not parse, whose tunnel cannot
  // be had or whose new text does not fit is left as it came.
  int rewrite227(char* buffer, int count, int size);
  int rewrite229(char* buffer, int count, int size);

  PassiveRequest passiveRequest() const { return m_nPassiveRequest; }
  // The longest wait for each line of the tunnel server.
  int m_nTunnelServerTimeoutMs = 30000;

 protected:
  // One exchange with the tunnel server: a tunnel to host:port offered on the
  // local host and offeredPort; true with the tunnel's local end.
  virtual bool _openNewTunnel(const CString& host, std::uint16_t port, std::uint16_t offeredPort, CString& localHost,
                              std::uint16_t& localPort);
  // The one-line request of _openNewTunnel.
  CString tunnelRequest(const CString& host, std::uint16_t port, std::uint16_t offeredPort);

 private:
  UPropertyList m_tunnelParams;
  std::uint16_t m_nTunnelServerPort = 0;
  CString m_csTunnelServerHost;
  CString m_csRemoteHost;
  CString m_csLocalHost;
  PassiveRequest m_nPassiveRequest = PASSIVE_NONE;
};
