// USSLSocket: the TLS client channel (type 2), stacked on the socket channel or
// the proxy channel. The TLS engine beneath is OpenSSL over memory buffers; the
// server's certificate is judged by the event handler (event 1) after each
// handshake, and the client certificate is chosen by it (event 4) when the
// server asks. TLS 1.2 and 1.3 are offered; TLS 1.0 and 1.1 too only when the
// machine setting "AllowLegacyTls" is 1 (for an old gateway).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "m_object.h"
#include "tls/engine.h"
#include "u_channel.h"

class USSLSocket : public IUChannelImpl {
 public:
  // Throws UException when the transport is null or the credentials cannot be made.
  explicit USSLSocket(IUChannel* transport);
  ~USSLSocket() override;

  ChannelType getType() override { return SSL_CHANNEL; }
  int Open() override;
  // Closes the transport; sends no close notify and keeps the context, which
  // the next Open deletes.
  int Close() override;
  // Plaintext delivered (> 0), 0 when nothing complete has arrived, -2 without
  // a context (also after the server ended the session), else negative. Never waits.
  int Read(void* buffer, int length) override;
  // Each chunk of at most one record's size becomes one record, written at
  // once; length, or -1 (not open, failure) / -2 (no context).
  int Write(const void* buffer, int offset, int length) override;
  // For 1 (sending) or 2 (both): close notify, transport closed, context
  // deleted; then passed down.
  int Shutdown(int how) override;
  // 1 at once when plaintext waits, else the transport's answer; -1 when not open.
  int isAvailable(int milliseconds) override;
  // "ServerName", else "TunnelHost", is the TLS target name; then passed down.
  int setProperties(UPropertyList& list) override;
  // The transport's keys, "ServerName" and, with a context, the
  // "TunnelTransportSecurity*" keys.
  int getProperties(UPropertyList& list) override;

  // One row of the channel's algorithm-name table.
  struct AlgInfo {
    std::int32_t id;
    const char* name;
    std::int32_t bits;
  };
  static AlgInfo GetAlgInfo(std::uint32_t id);
  // The name of the certificate library's table, else the reported name, else "Unknown".
  static CString GetAlgName(std::uint32_t id, const char16_t* reported);
  static const char* getProtocolName(std::uint32_t bits);

  // How long the handshake waits for the server (milliseconds).
  static constexpr DWORD kHandshakeTimeout = 60000;

  CString m_csServerName;

 private:
  void CreateCredentials();
  int PerformClientHandshake(const CString& target);
  int ClientHandshakeLoop(bool readFirst);
  void GetNewClientCredentials();
  void PrepareBuffers(bool keepPlaintext);
  int DisconnectFromServer();
  int writeToTransport(const unsigned char* bytes, int count);
  int readFromTransport(unsigned char* buffer, int room);
  int ReadToBuffer();
  int DecryptReceived(int result);

  std::unique_ptr<q9tls::Context> m_context;  // absent: no context
  std::shared_ptr<q9tls::Credentials> m_credentials;
  q9tls::CredentialsDescription m_credDesc;
  std::vector<unsigned char> m_sendBuffer;
  AutoMemory m_amRawInputBuffer;
  AutoMemory m_amDecryptedBuffer;
  int m_iRawCount = 0;
  int m_iDecryptedCount = 0;
  q9tls::StreamSizes m_streamSizes;
  int m_iReadError = 0;
  bool m_bClientCertAsked = false;
};
