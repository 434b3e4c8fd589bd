// The TLS client engine under the TLS channel: OpenSSL over memory buffers,
// so that the bytes travel through whatever channel lies beneath (socket,
// proxy). The engine never judges the server's certificate (the caller's
// event handler does) and never picks a client certificate on its own.
//
// The engine takes every byte it is given; nothing is handed back as
// "extra", so the caller never offers the same bytes twice.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "crypt/wincrypt.h"
#include "tls/sspi.h"

namespace q9tls {

// What the client offers: the protocol versions and the client certificate.
struct CredentialsDescription {
  // TLS 1.0 and 1.1 too (for an old gateway); otherwise TLS 1.2 and 1.3 only.
  bool allowLegacy = false;
  DWORD dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  // The client certificate and its key (references are taken); null for none.
  X509* clientCert = nullptr;
  EVP_PKEY* clientKey = nullptr;
};

// Offers the certificate of a context and its private key (null: none). A
// context without a private key leaves the description one that Acquire refuses.
void UseClientCertificate(CredentialsDescription* description, q9crypt::PCCERT_CONTEXT cert);

class Credentials {
 public:
  // SEC_E_OK and the credentials, or a failure status and null.
  static std::shared_ptr<Credentials> Acquire(const CredentialsDescription& description, SECURITY_STATUS* status);
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  bool allowLegacy() const { return allowLegacy_; }
  DWORD EnabledProtocols() const;
  X509* clientCert() const { return cert_; }
  EVP_PKEY* clientKey() const { return key_; }
  SSL_CTX* ctx() const { return ctx_; }

 private:
  Credentials() = default;
  bool allowLegacy_ = false;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  SSL_CTX* ctx_ = nullptr;  // shared by every credentials of the same version policy
};

// The distinguished names (DER) of the issuers the server accepts.
using IssuerList = std::vector<std::vector<unsigned char>>;

class Context {
 public:
  // Starts the client handshake for the target name (used for SNI; an IP
  // literal is not sent as SNI). SEC_I_CONTINUE_NEEDED with the first flight
  // in *out, or a failure status and null.
  static std::unique_ptr<Context> Initialize(const std::shared_ptr<Credentials>& credentials,
                                             const std::string& targetName, std::vector<unsigned char>* out,
                                             SECURITY_STATUS* status);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Goes on with the handshake (the first one or a renegotiation) with the
  // bytes received, under the given credentials. Answers:
  //   SEC_E_OK                      done; *out may hold the last flight
  //   SEC_I_CONTINUE_NEEDED         send *out (if any) and read more
  //   SEC_I_INCOMPLETE_CREDENTIALS  the server asks for a client certificate
  //                                 and the credentials carry none: call
  //                                 again (with no input), under credentials
  //                                 with the chosen certificate or the same
  //                                 ones to go on without (asked once per
  //                                 connection)
  //   a failure status              the handshake failed; *out may hold an alert
  SECURITY_STATUS Continue(const std::shared_ptr<Credentials>& credentials, const unsigned char* in, std::size_t n,
                           std::vector<unsigned char>* out);

  StreamSizes Sizes() const;

  // One record of at most Sizes().cbMaximumMessage bytes: *out is replaced by
  // the bytes to send (its capacity is kept, so a reused buffer is not
  // allocated again).
  SECURITY_STATUS Encrypt(const unsigned char* data, std::size_t n, std::vector<unsigned char>* out);

  // Takes the received bytes (all of them) and decrypts complete records into
  // out[0..room); *produced receives the plaintext count and *more whether
  // plaintext is still waiting because the room ran out. Answers:
  //   SEC_E_OK                  some plaintext was produced
  //   SEC_E_INCOMPLETE_MESSAGE  nothing complete yet
  //   SEC_I_CONTEXT_EXPIRED     the server ended the session (close notify);
  //                             plaintext before it was delivered
  //   SEC_I_RENEGOTIATE         the server asks for a new handshake: run
  //                             Continue (handshake bytes to send are pending)
  //   a failure status
  SECURITY_STATUS Decrypt(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t room,
                          std::size_t* produced, bool* more);

  // Handshake or alert bytes produced while decrypting (a renegotiation's
  // hello, a key update's answer), to be sent.
  void TakePendingOutput(std::vector<unsigned char>* out);

  // The close notify, to be sent.
  SECURITY_STATUS Shutdown(std::vector<unsigned char>* out);

  // The server's certificate and the certificates it sent with it (borrowed).
  X509* PeerCertificate() const;
  STACK_OF(X509) * PeerChain() const;
  // The server's certificate as a context that carries the certificates sent
  // with it (for the chain); null before the handshake. The context of the
  // last server is reused while a server sends the same certificates.
  q9crypt::PCCERT_CONTEXT PeerCertificateContext() const;
  // The issuers named by the server's certificate request.
  IssuerList AcceptedIssuers() const;

  SECURITY_STATUS QueryConnectionInfo(ConnectionInfo* info) const;
  SECURITY_STATUS QueryCipherInfo(CipherInfo* info) const;

  // The OpenSSL error text of the last failure (for logs).
  const std::string& lastErrorText() const { return lastError_; }

  struct State;

 private:
  Context() = default;
  SECURITY_STATUS Fail(int sslResult);
  void Drain(std::vector<unsigned char>* out);

  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // bytes from the server
  BIO* out_ = nullptr;  // bytes for the server
  std::unique_ptr<State> state_;
  std::string lastError_;
};

// The text of a status number, for logs ("SEC_E_ILLEGAL_MESSAGE").
const char* StatusName(SECURITY_STATUS status);

}  // namespace q9tls
