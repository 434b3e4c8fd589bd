/*
 * Runs the client side of TLS with OpenSSL over two memory buffers and answers with secure-channel
 * status codes; the caller moves the bytes to and from the network. Initialize makes the SSL and
 * runs the first round of Continue, which feeds received bytes in, steps the handshake and drains
 * what is to be sent. After SEC_E_OK, Encrypt, Decrypt and Shutdown work on the same buffers.
 * OpenSSL's callbacks reach the credentials of the running call through state attached to the SSL.
 * OpenSSL's error queue belongs to the thread, so it is cleared before each handshake, read, write
 * or shutdown.
 */
#include "tls/engine.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "tls/chain.h"

namespace q9tls {

// The SSL holds a plain pointer to this, so it must stay at one address for as long as the SSL
// lives.
struct Context::State {
  std::shared_ptr<Credentials> credentials;  // those of the call in progress
  bool certificateAsked = false;             // the server's request was answered once
  bool established = false;                  // a handshake has completed
};

namespace {

// The TLS limit for the plaintext of one record. Encrypt refuses longer input instead of splitting
// it.
constexpr std::size_t kMaxRecordPlaintext = 16384;

// A function-local static is initialized once even when threads race, so all connections share one
// slot number.
int StateIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

Context::State* StateOf(const SSL* ssl) { return static_cast<Context::State*>(SSL_get_ex_data(ssl, StateIndex())); }

// Asked by OpenSSL when the server requests a client certificate.
int ClientCertCallback(SSL* ssl, X509** x509, EVP_PKEY** pkey) {
  Context::State* st = StateOf(ssl);
  if (!st || !st->credentials) return 0;
  const Credentials& c = *st->credentials;
  if (c.clientCert() && c.clientKey()) {
    // OpenSSL takes over one reference to each object handed back, so the counts are raised and
    // the credentials keep their own.
    X509_up_ref(c.clientCert());
    EVP_PKEY_up_ref(c.clientKey());
    *x509 = c.clientCert();
    *pkey = c.clientKey();
    st->certificateAsked = true;
    return 1;
  }
  // The -1 surfaces as SSL_ERROR_WANT_X509_LOOKUP, which Continue reports as
  // SEC_I_INCOMPLETE_CREDENTIALS. The next Continue gets here again: new credentials with a
  // certificate are used above, while credentials without one find the flag set and the handshake
  // goes on.
  if (!st->certificateAsked) {
    st->certificateAsked = true;
    return -1;  // pause: the caller decides which certificate to present
  }
  return 0;  // decided before on this connection: go on without one
}

void InfoCallback(const SSL* ssl, int where, int) {
  if (where & SSL_CB_HANDSHAKE_DONE) {
    if (Context::State* st = StateOf(ssl)) st->established = true;
  }
}

SSL_CTX* NewClientContext(bool legacy) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  // Only the lower bound is set, so legacy mode adds old versions without giving up the newer
  // ones.
  SSL_CTX_set_min_proto_version(ctx, legacy ? TLS1_VERSION : TLS1_2_VERSION);
  if (legacy) {
    // TLS 1.0 and 1.1 sign with MD5/SHA-1, which only the lowest security level permits.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  }
  // The server certificate is judged by the caller's event handler, after the handshake.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_client_cert_cb(ctx, ClientCertCallback);
  SSL_CTX_set_info_callback(ctx, InfoCallback);
  // The context is shared by many connections and must not collect their sessions.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  return ctx;
}

// Each of the two contexts is built at first use and kept for the life of the process. A failed
// creation is final too: call_once does not run again after the lambda returned, so later calls
// also get null.
SSL_CTX* SharedContext(bool legacy) {
  static std::once_flag once[2];
  static SSL_CTX* ctx[2] = {nullptr, nullptr};
  int i = legacy ? 1 : 0;
  std::call_once(once[i], [&] { ctx[i] = NewClientContext(legacy); });
  return ctx[i];
}

// Server name indication carries DNS names only, so Initialize leaves it out for addresses.
// Brackets come off first: "[::1]" is tested as "::1".
bool IsIpLiteral(const std::string& name) {
  unsigned char buf[16];
  std::string host = name;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Empties the thread's error queue, oldest entry first, so whoever needs the codes must look at
// them before this call.
std::string ErrorText() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof(buf));
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text;
}

// The secure-channel number for what OpenSSL reported.
SECURITY_STATUS StatusFromError(unsigned long e) {
  // Reason codes are numbered per library, so the switch below makes sense only for errors of the
  // SSL library.
  if (ERR_GET_LIB(e) != ERR_LIB_SSL) return ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE ? SEC_E_INSUFFICIENT_MEMORY
                                                                                     : SEC_E_INTERNAL_ERROR;
  switch (ERR_GET_REASON(e)) {
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_NO_SUITABLE_KEY_SHARE:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
      return SEC_E_ALGORITHM_MISMATCH;
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_UNSUPPORTED_SSL_VERSION:
      return SEC_E_UNSUPPORTED_FUNCTION;
    case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
    case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
    case SSL_R_SSLV3_ALERT_BAD_RECORD_MAC:
      return SEC_E_DECRYPT_FAILURE;
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return SEC_E_CERT_UNKNOWN;
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
      return SEC_E_CERT_EXPIRED;
    default:
      return SEC_E_ILLEGAL_MESSAGE;
  }
}

struct NamedStatus {
  SECURITY_STATUS status;
  const char* name;
};
// StatusName searches this table; a status without a row is shown as SEC_E_UNKNOWN.
constexpr NamedStatus kStatusNames[] = {
    {SEC_E_OK, "SEC_E_OK"},
    {SEC_I_CONTINUE_NEEDED, "SEC_I_CONTINUE_NEEDED"},
    {SEC_I_CONTEXT_EXPIRED, "SEC_I_CONTEXT_EXPIRED"},
    {SEC_I_INCOMPLETE_CREDENTIALS, "SEC_I_INCOMPLETE_CREDENTIALS"},
    {SEC_I_RENEGOTIATE, "SEC_I_RENEGOTIATE"},
    {SEC_E_INSUFFICIENT_MEMORY, "SEC_E_INSUFFICIENT_MEMORY"},
    {SEC_E_INVALID_HANDLE, "SEC_E_INVALID_HANDLE"},
    {SEC_E_UNSUPPORTED_FUNCTION, "SEC_E_UNSUPPORTED_FUNCTION"},
    {SEC_E_INTERNAL_ERROR, "SEC_E_INTERNAL_ERROR"},
    {SEC_E_INVALID_TOKEN, "SEC_E_INVALID_TOKEN"},
    {SEC_E_NO_CREDENTIALS, "SEC_E_NO_CREDENTIALS"},
    {SEC_E_MESSAGE_ALTERED, "SEC_E_MESSAGE_ALTERED"},
    {SEC_E_INCOMPLETE_MESSAGE, "SEC_E_INCOMPLETE_MESSAGE"},
    {SEC_E_WRONG_PRINCIPAL, "SEC_E_WRONG_PRINCIPAL"},
    {SEC_E_ILLEGAL_MESSAGE, "SEC_E_ILLEGAL_MESSAGE"},
    {SEC_E_CERT_UNKNOWN, "SEC_E_CERT_UNKNOWN"},
    {SEC_E_CERT_EXPIRED, "SEC_E_CERT_EXPIRED"},
    {SEC_E_DECRYPT_FAILURE, "SEC_E_DECRYPT_FAILURE"},
    {SEC_E_ALGORITHM_MISMATCH, "SEC_E_ALGORITHM_MISMATCH"},
};

}  // namespace

const char* StatusName(SECURITY_STATUS status) {
  for (const auto& n : kStatusNames)
    if (n.status == status) return n.name;
  return "SEC_E_UNKNOWN";
}

// --- credentials -------------------------------------------------------------

std::shared_ptr<Credentials> Credentials::Acquire(const CredentialsDescription& d, SECURITY_STATUS* status) {
  SSL_CTX* ctx = SharedContext(d.allowLegacy);
  if (!ctx) {
    ERR_clear_error();
    *status = SEC_E_INTERNAL_ERROR;
    return nullptr;
  }
  // Both null is allowed: such credentials make the callback pause the handshake if the server
  // asks for a certificate.
  if ((d.clientCert == nullptr) != (d.clientKey == nullptr)) {
    *status = SEC_E_NO_CREDENTIALS;  // a certificate without its key cannot authenticate
    return nullptr;
  }
  std::shared_ptr<Credentials> c(new Credentials());
  c->allowLegacy_ = d.allowLegacy;
  // Every pointer stored here gets its own reference, which the destructor gives back; the caller
  // keeps the references it had.
  SSL_CTX_up_ref(ctx);
  c->ctx_ = ctx;
  if (d.clientCert) {
    X509_up_ref(d.clientCert);
    EVP_PKEY_up_ref(d.clientKey);
    c->cert_ = d.clientCert;
    c->key_ = d.clientKey;
  }
  *status = SEC_E_OK;
  return c;
}

// The OpenSSL free functions accept null, so credentials without a certificate need no test.
Credentials::~Credentials() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
  SSL_CTX_free(ctx_);
}

// Must agree with the minimum versions set in NewClientContext.
DWORD Credentials::EnabledProtocols() const {
  DWORD p = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT;
  if (allowLegacy_) p |= SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
  return p;
}

// --- context -------------------------------------------------------------------

std::unique_ptr<Context> Context::Initialize(const std::shared_ptr<Credentials>& credentials,
                                             const std::string& targetName, std::vector<unsigned char>* out,
                                             SECURITY_STATUS* status) {
  out->clear();
  if (!credentials) {
    *status = SEC_E_NO_CREDENTIALS;
    return nullptr;
  }
  std::unique_ptr<Context> c(new Context());
  c->state_ = std::make_unique<State>();
  c->ssl_ = SSL_new(credentials->ctx());
  c->in_ = BIO_new(BIO_s_mem());
  c->out_ = BIO_new(BIO_s_mem());
  if (!c->ssl_ || !c->in_ || !c->out_) {
    ERR_clear_error();
    *status = SEC_E_INSUFFICIENT_MEMORY;
    return nullptr;
  }
  // An empty memory buffer means "no bytes yet", not the end of the stream.
  BIO_set_mem_eof_return(c->in_, -1);
  BIO_set_mem_eof_return(c->out_, -1);
  // The SSL owns both buffers from here on; in_ and out_ remain as borrowed pointers, valid until
  // SSL_free.
  SSL_set_bio(c->ssl_, c->in_, c->out_);
  // Has to precede the first handshake step, whose callbacks look the state up.
  SSL_set_ex_data(c->ssl_, StateIndex(), c->state_.get());
  SSL_set_connect_state(c->ssl_);
  if (!targetName.empty() && !IsIpLiteral(targetName)) SSL_set_tlsext_host_name(c->ssl_, targetName.c_str());
  *status = c->Continue(credentials, nullptr, 0, out);
  // A client's first round ends with its hello written and the server's answer awaited, so any
  // other status is a failure.
  if (*status != SEC_I_CONTINUE_NEEDED) return nullptr;
  return c;
}

// The body runs before the members are destroyed, so the state is still there while the SSL is
// freed.
Context::~Context() {
  if (ssl_) SSL_free(ssl_);  // frees both buffers
}

// Appends instead of replacing, so callers that want only new bytes clear the vector first. With
// 10 bytes present and 500 pending it grows to 510, then is cut back to what was really read.
void Context::Drain(std::vector<unsigned char>* out) {
  std::size_t pending = BIO_ctrl_pending(out_);
  if (!pending) return;
  std::size_t at = out->size();
  out->resize(at + pending);
  int got = BIO_read(out_, out->data() + at, static_cast<int>(pending));
  out->resize(at + (got > 0 ? static_cast<std::size_t>(got) : 0));
}

// Decrypt hands back plaintext only, so an alert that OpenSSL writes during a read waits in the
// output buffer until it is fetched here.
void Context::TakePendingOutput(std::vector<unsigned char>* out) { Drain(out); }

// The order matters: SSL_get_error and the peek need the queue that ErrorText empties. The oldest
// entry decides the status. With an empty queue the status is SEC_E_INTERNAL_ERROR and the text is
// made from the number, such as "SSL error 5".
SECURITY_STATUS Context::Fail(int sslResult) {
  int err = SSL_get_error(ssl_, sslResult);
  unsigned long e = ERR_peek_error();
  SECURITY_STATUS s = err == SSL_ERROR_SSL && e ? StatusFromError(e) : SEC_E_INTERNAL_ERROR;
  lastError_ = ErrorText();
  if (lastError_.empty()) lastError_ = "SSL error " + std::to_string(err);
  return s;
}

SECURITY_STATUS Context::Continue(const std::shared_ptr<Credentials>& credentials, const unsigned char* in,
                                  std::size_t n, std::vector<unsigned char>* out) {
  out->clear();
  // Replaced on each call, so a paused handshake can go on with another certificate. The protocol
  // range does not follow, since the SSL was made from the first credentials' context.
  state_->credentials = credentials;
  if (n && BIO_write(in_, in, static_cast<int>(n)) != static_cast<int>(n)) return SEC_E_INSUFFICIENT_MEMORY;
  // A stale error on this thread would make SSL_get_error report a failure where the handshake
  // merely waits for bytes.
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  // Done before the result is judged, so the last handshake message or an alert reaches the caller
  // on success and failure alike.
  Drain(out);
  if (r == 1) return SEC_E_OK;
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return SEC_I_CONTINUE_NEEDED;
    case SSL_ERROR_WANT_X509_LOOKUP:
      return SEC_I_INCOMPLETE_CREDENTIALS;
    default:
      return Fail(r);
  }
}

StreamSizes Context::Sizes() const {
  StreamSizes s;
  s.cbMaximumMessage = kMaxRecordPlaintext;
  // One byte of type, two of version and two of length.
  s.cbHeader = 5;
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  if (SSL_version(ssl_) >= TLS1_3_VERSION) {
    s.cbTrailer = 16 + 1;  // tag and inner content type
    return s;
  }
  // Without a negotiated cipher only the record header and the maximum message can be told.
  if (!c) return s;
  const EVP_CIPHER* cipher = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(c));
  int block = cipher ? EVP_CIPHER_get_block_size(cipher) : 1;
  s.cbBlockSize = static_cast<DWORD>(block);
  if (SSL_CIPHER_is_aead(c)) {
    bool chacha = SSL_CIPHER_get_cipher_nid(c) == NID_chacha20_poly1305;
    // AES-GCM in TLS 1.2 thus gets a header of 5 + 8 = 13 bytes, while ChaCha20 derives its whole
    // nonce and stays at 5.
    s.cbHeader += chacha ? 0 : 8;  // explicit nonce of GCM and CCM
    s.cbTrailer = 16;
  } else {
    const EVP_MD* md = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(c));
    int mac = md ? EVP_MD_get_size(md) : 0;
    // CBC records carry their own IV from TLS 1.1 on. AES-CBC with SHA-1 in TLS 1.2 gives a header
    // of 5 + 16 = 21 and a trailer of 20 + 16 = 36, room for the MAC and a full block of padding.
    if (SSL_version(ssl_) >= TLS1_1_VERSION) s.cbHeader += static_cast<DWORD>(block > 1 ? block : 0);
    s.cbTrailer = static_cast<DWORD>(mac + (block > 1 ? block : 0));
  }
  return s;
}

SECURITY_STATUS Context::Encrypt(const unsigned char* data, std::size_t n, std::vector<unsigned char>* out) {
  out->clear();
  // An empty message makes no record and counts as success.
  if (n == 0) return SEC_E_OK;
  if (n > kMaxRecordPlaintext) return SEC_E_INVALID_TOKEN;
  ERR_clear_error();
  int r = SSL_write(ssl_, data, static_cast<int>(n));
  if (r <= 0) {
    SECURITY_STATUS s = Fail(r);
    Drain(out);  // an alert, if any
    return s;
  }
  Drain(out);
  return SEC_E_OK;
}

SECURITY_STATUS Context::Decrypt(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t room,
                                 std::size_t* produced, bool* more) {
  *produced = 0;
  *more = false;
  if (n && BIO_write(in_, in, static_cast<int>(n)) != static_cast<int>(n)) return SEC_E_INSUFFICIENT_MEMORY;
  ERR_clear_error();
  // Goes on over record borders until the room is full or the input runs out. With room for 100
  // bytes and two records of 60, the reads give 60 and 40; the other 20 stay in the SSL and more
  // becomes true. Undecrypted input sets more as well, even if it is only part of a record.
  while (*produced < room) {
    // SSL_read takes an int, so the length is capped to keep the cast in range.
    int r = SSL_read(ssl_, out + *produced, static_cast<int>(std::min<std::size_t>(room - *produced, 1u << 30)));
    if (r > 0) {
      *produced += static_cast<std::size_t>(r);
      continue;
    }
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        // A hello request of the server starts a new handshake inside the read.
        if (SSL_version(ssl_) <= TLS1_2_VERSION && SSL_in_init(ssl_)) return SEC_I_RENEGOTIATE;
        // Running dry after some plaintext is success. The start of an unfinished record is kept,
        // so the next call must pass only the bytes that follow.
        return *produced ? SEC_E_OK : SEC_E_INCOMPLETE_MESSAGE;
      case SSL_ERROR_ZERO_RETURN:
        // The peer has closed its side; plaintext from earlier rounds of this loop is still
        // counted in produced.
        return SEC_I_CONTEXT_EXPIRED;
      case SSL_ERROR_WANT_X509_LOOKUP:
        return SEC_I_RENEGOTIATE;
      default:
        return Fail(r);
    }
  }
  *more = SSL_pending(ssl_) > 0 || BIO_ctrl_pending(in_) > 0;
  return SEC_E_OK;
}

SECURITY_STATUS Context::Shutdown(std::vector<unsigned char>* out) {
  out->clear();
  ERR_clear_error();
  int r = SSL_shutdown(ssl_);
  Drain(out);
  // A result of 0 means our close message is written and the peer's has not come; that, like
  // waiting for it, counts as success.
  if (r < 0 && SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return Fail(r);
  ERR_clear_error();
  return SEC_E_OK;
}

// Borrowed from the SSL: not to be freed, and null when the server sent no certificate.
X509* Context::PeerCertificate() const { return SSL_get0_peer_certificate(ssl_); }

namespace {

// The context of the server certificate met last, with the certificates sent
// along with it: a gateway presents the same ones on every connection, and
// decoding them again costs more than the rest of the client's side of a
// handshake. Reused only when everything the server sent is the same.
struct LastServerCertificate {
  // Guards sent and cert together, since they must always describe the same server answer.
  std::mutex lock;
  std::vector<unsigned char> sent;  // DER of every certificate the server sent, in order
  q9crypt::PCCERT_CONTEXT cert = nullptr;
  ~LastServerCertificate() {
    if (cert) q9crypt::CertFreeCertificateContext(cert);
  }
};

// Given a null pointer, i2d_X509 allocates the buffer itself. A certificate that cannot be encoded
// adds nothing.
void AppendDer(X509* x, std::vector<unsigned char>* out) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n > 0) out->insert(out->end(), buf, buf + n);
  OPENSSL_free(buf);
}

}  // namespace

q9crypt::PCCERT_CONTEXT Context::PeerCertificateContext() const {
  using q9crypt::PCCERT_CONTEXT;
  static LastServerCertificate last;
  X509* peer = PeerCertificate();
  if (!peer) return nullptr;
  std::vector<unsigned char> leaf;
  AppendDer(peer, &leaf);
  if (leaf.empty()) return nullptr;
  // On a client the chain includes the leaf, which therefore occurs twice here, but in the same
  // way on each call, so the comparison holds.
  std::vector<unsigned char> sent = leaf;
  STACK_OF(X509)* chain = PeerChain();
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) AppendDer(sk_X509_value(chain, i), &sent);
  std::lock_guard<std::mutex> g(last.lock);
  // The cache keeps its own reference and the caller gets another one to release.
  if (last.cert && last.sent == sent) return q9crypt::CertDuplicateCertificateContext(last.cert);
  PCCERT_CONTEXT cert =
      q9crypt::CertCreateCertificateContext(q9crypt::X509_ASN_ENCODING, leaf.data(), static_cast<DWORD>(leaf.size()));
  if (!cert) return nullptr;
  // Comes before the context is stored, because later calls hand out this same context and need
  // its chain.
  AttachPeerChain(cert, chain);
  if (last.cert) q9crypt::CertFreeCertificateContext(last.cert);
  last.cert = q9crypt::CertDuplicateCertificateContext(cert);
  last.sent = std::move(sent);
  return cert;
}

// A null cert clears both fields, which Acquire takes as credentials without a certificate. A
// certificate without a private key makes Acquire answer SEC_E_NO_CREDENTIALS.
void UseClientCertificate(CredentialsDescription* description, q9crypt::PCCERT_CONTEXT cert) {
  description->clientCert = cert ? q9crypt::CertContextX509(cert) : nullptr;
  description->clientKey = cert ? q9crypt::CertContextPrivateKey(cert) : nullptr;
}

// Borrowed from the SSL; on a client the list begins with the server's own certificate.
STACK_OF(X509) * Context::PeerChain() const { return SSL_get_peer_cert_chain(ssl_); }

// Gives one DER-encoded name per entry, in the server's order, and an empty list when the server
// named none.
IssuerList Context::AcceptedIssuers() const {
  IssuerList list;
  const STACK_OF(X509_NAME)* names = SSL_get0_peer_CA_list(ssl_);
  if (!names) names = SSL_get_client_CA_list(ssl_);
  for (int i = 0; names && i < sk_X509_NAME_num(names); ++i) {
    unsigned char* der = nullptr;
    int len = i2d_X509_NAME(sk_X509_NAME_value(names, i), &der);
    if (len > 0) list.emplace_back(der, der + len);
    OPENSSL_free(der);
  }
  return list;
}

}  // namespace q9tls
