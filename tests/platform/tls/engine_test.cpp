// The TLS engine against "openssl s_server" on loopback, pumped over a plain socket.
#include "tls/engine.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "test_pki.h"
#include "tls/oidinfo.h"
#include "tls_peer.h"

namespace {

using namespace q9tls;
using q9tlstest::Certificates;
using q9tlstest::LoopbackSocket;
using q9tlstest::SServer;
using q9test::LoadCert;
using q9test::LoadKey;
using q9test::SubjectNameDer;

// Makes client credentials, by default without legacy versions and without a certificate. A caller
// that passes a certificate and key still owns them and frees them after the connection is done.
std::shared_ptr<Credentials> Creds(bool legacy = false, X509* cert = nullptr, EVP_PKEY* key = nullptr) {
  CredentialsDescription d;
  d.allowLegacy = legacy;
  d.clientCert = cert;
  d.clientKey = key;
  SECURITY_STATUS st = 0;
  auto c = Credentials::Acquire(d, &st);
  EXPECT_EQ(st, SEC_E_OK);
  return c;
}

// One client connection, pumped by hand.
struct Client {
  explicit Client(int port) : sock(port) {}

  // Answers the handshake's final status; onCertificateRequest gives the
  // credentials to go on with when the server asks for a certificate.
  SECURITY_STATUS Handshake(std::shared_ptr<Credentials> creds, const std::string& name,
                            const std::function<std::shared_ptr<Credentials>(const IssuerList&)>& onRequest = {}) {
    // Kept in the member so that a callback can hand the same credentials back, and so that a
    // later renegotiation can go on with them.
    credentials = creds;
    std::vector<unsigned char> out;
    SECURITY_STATUS st = 0;
    ctx = Context::Initialize(credentials, name, &out, &st);
    // Without a context there is nothing to pump, and the status tells why.
    if (!ctx) return st;
    return Run(st, out, onRequest);
  }

  // Drives the handshake from a given status and pending output until it succeeds or fails.
  // Handshake uses it for the first one and the renegotiation test for the second. A socket
  // failure answers -1.
  SECURITY_STATUS Run(SECURITY_STATUS st, std::vector<unsigned char>& out,
                      const std::function<std::shared_ptr<Credentials>(const IssuerList&)>& onRequest = {}) {
    unsigned char buf[65536];
    for (;;) {
      // Output goes out before the status is looked at, because the client's last message can come
      // together with SEC_E_OK, and an alert together with an error. The buffer is not cleared
      // here, so Continue has to replace its contents.
      if (!out.empty() && !sock.SendAll(out.data(), out.size())) return -1;
      if (st == SEC_E_OK) return st;
      if (st == SEC_I_INCOMPLETE_CREDENTIALS) {
        ++certificateRequests;
        issuers = ctx->AcceptedIssuers();
        // Without a callback the same credentials go back, which means going on without a
        // certificate.
        if (onRequest) credentials = onRequest(issuers);
        // No input is passed and nothing is received first: the server is waiting for the client's
        // answer, so reading here would stall both sides.
        st = ctx->Continue(credentials, nullptr, 0, &out);
        continue;
      }
      if (st != SEC_I_CONTINUE_NEEDED) return st;
      long n = sock.Receive(buf, sizeof(buf), 10000);
      if (n <= 0) return -1;
      st = ctx->Continue(credentials, buf, static_cast<std::size_t>(n), &out);
    }
  }

  // Encrypts the whole text in one call and sends the result. False means that either step failed.
  bool Write(const std::string& text) {
    std::vector<unsigned char> rec;
    if (ctx->Encrypt(reinterpret_cast<const unsigned char*>(text.data()), text.size(), &rec) != SEC_E_OK) return false;
    return sock.SendAll(rec.data(), rec.size());
  }

  // Reads until the text holds `want` or the status is no longer OK/INCOMPLETE.
  SECURITY_STATUS ReadUntil(const std::string& want, std::string* text) {
    unsigned char raw[65536];
    unsigned char plain[65536];
    // The bound on rounds ends the loop even if the peer keeps sending without the wanted text
    // ever coming.
    for (int i = 0; i < 200; ++i) {
      std::size_t produced = 0;
      bool more = false;
      long n = sock.Receive(raw, sizeof(raw), 10000);
      if (n < 0) return -1;
      // An end of stream (n is 0) is still passed on, so that the engine can report a status of
      // its own before the loop gives up with -2.
      SECURITY_STATUS st = ctx->Decrypt(raw, static_cast<std::size_t>(n), plain, sizeof(plain), &produced, &more);
      // Appended before the status is examined, so text that arrives together with the close
      // notify is not lost.
      text->append(reinterpret_cast<char*>(plain), produced);
      std::vector<unsigned char> pending;
      // Decrypting can leave bytes for the peer, which have to be sent or the peer may wait for
      // them.
      ctx->TakePendingOutput(&pending);
      if (!pending.empty()) sock.SendAll(pending.data(), pending.size());
      if (st != SEC_E_OK && st != SEC_E_INCOMPLETE_MESSAGE) return st;
      // An empty want never matches, so the read then goes on until a status such as
      // SEC_I_CONTEXT_EXPIRED or SEC_I_RENEGOTIATE ends it.
      if (!want.empty() && text->find(want) != std::string::npos) return st;
      if (n == 0) return -2;
    }
    return -1;
  }

  // Members are destroyed in reverse order, so the context goes before the credentials and the
  // socket.
  LoopbackSocket sock;
  std::shared_ptr<Credentials> credentials;
  std::unique_ptr<Context> ctx;
  int certificateRequests = 0;
  // The issuer names from the latest certificate request, each a DER-encoded name.
  IssuerList issuers;
};

std::string Name(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// The server is held to one version and one cipher suite, so the reported algorithms can be
// compared exactly.
TEST(TlsEngine, Tls12ReportsProtocolBitsAndAlgorithms) {
  SServer server(Certificates().server, {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"});
  Client c(server.port());
  ASSERT_EQ(c.Handshake(Creds(), "localhost"), SEC_E_OK) << c.ctx->lastErrorText();
  ConnectionInfo info;
  ASSERT_EQ(c.ctx->QueryConnectionInfo(&info), SEC_E_OK);
  EXPECT_EQ(info.dwProtocol, SP_PROT_TLS1_2_CLIENT);
  EXPECT_EQ(info.aiCipher, CALG_AES_256);
  EXPECT_EQ(info.dwCipherStrength, 256u);
  EXPECT_EQ(info.aiHash, CALG_SHA_384);
  EXPECT_EQ(info.aiExch, CALG_ECDH_EPHEM);
  // The strength depends on the curve the two sides agree on, so only a lower bound is checked.
  EXPECT_GT(info.dwExchStrength, 200u);
  CipherInfo names;
  ASSERT_EQ(c.ctx->QueryCipherInfo(&names), SEC_E_OK);
  EXPECT_EQ(Name(names.szCipher), "AES");
  EXPECT_EQ(Name(names.szHash), "SHA384");
  EXPECT_EQ(Name(names.szExchange), "ECDHE");
  StreamSizes sizes = c.ctx->Sizes();
  // 16384 bytes is the most plaintext a TLS record may carry.
  EXPECT_EQ(sizes.cbMaximumMessage, 16384u);
  X509* peer = c.ctx->PeerCertificate();
  ASSERT_NE(peer, nullptr);
  // X509_check_host answers 1 for a match, 0 for none and a negative number for an error, so the
  // test compares with 1 and not just with non-zero.
  EXPECT_EQ(X509_check_host(peer, "localhost", 0, 0, nullptr), 1);
}

TEST(TlsEngine, Tls13ReportsItsProtocolBit) {
  SServer server(Certificates().server, {"-tls1_3"});
  Client c(server.port());
  ASSERT_EQ(c.Handshake(Creds(), "localhost"), SEC_E_OK) << c.ctx->lastErrorText();
  ConnectionInfo info;
  ASSERT_EQ(c.ctx->QueryConnectionInfo(&info), SEC_E_OK);
  EXPECT_EQ(info.dwProtocol, SP_PROT_TLS1_3_CLIENT);
  // The TLS 1.3 suite is left to negotiation, so the test asks only that some cipher is reported.
  EXPECT_NE(info.aiCipher, 0u);
  EXPECT_EQ(info.aiExch, CALG_ECDH_EPHEM);
}

TEST(TlsEngine, LegacyVersionsOnlyWhenAllowed) {
  // OpenSSL 3 does not negotiate TLS 1.1 above security level 0, so the server has to lower its
  // level for the second half to work.
  SServer server(Certificates().server, {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  {
    // The inner scope closes the refused connection before the second client connects; s_server
    // serves one connection at a time.
    Client c(server.port());
    SECURITY_STATUS st = c.Handshake(Creds(false), "localhost");
    EXPECT_NE(st, SEC_E_OK);
    EXPECT_LT(st, 0) << StatusName(st);
  }
  Client c(server.port());
  ASSERT_EQ(c.Handshake(Creds(true), "localhost"), SEC_E_OK) << c.ctx->lastErrorText();
  ConnectionInfo info;
  ASSERT_EQ(c.ctx->QueryConnectionInfo(&info), SEC_E_OK);
  EXPECT_EQ(info.dwProtocol, SP_PROT_TLS1_1_CLIENT);
  EXPECT_EQ(Creds(false)->EnabledProtocols(), SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
  EXPECT_EQ(Creds(true)->EnabledProtocols(), 0x2A80u);
}

// s_server prints what it receives and sends what it reads on its input, so each direction is
// checked at its far end.
TEST(TlsEngine, DataBothWays) {
  SServer server(Certificates().server, {});
  Client c(server.port());
  ASSERT_EQ(c.Handshake(Creds(), "localhost"), SEC_E_OK) << c.ctx->lastErrorText();
  ASSERT_TRUE(c.Write("ping from client\n"));
  EXPECT_NE(server.Output("ping from client", 5000).find("ping from client"), std::string::npos);
  server.Send("pong from server\n");
  std::string text;
  EXPECT_EQ(c.ReadUntil("pong from server", &text), SEC_E_OK);
}

TEST(TlsEngine, CloseNotifyEndsTheContextAfterTheData) {
  // In -www mode the server answers one request and then sends its close notify.
  SServer server(Certificates().server, {"-www"});
  Client c(server.port());
  ASSERT_EQ(c.Handshake(Creds(), "localhost"), SEC_E_OK) << c.ctx->lastErrorText();
  ASSERT_TRUE(c.Write("GET / HTTP/1.0\r\n\r\n"));
  std::string text;
  // With no text to wait for, the read runs until the close notify, and the whole reply must have
  // been collected by then.
  EXPECT_EQ(c.ReadUntil("", &text), SEC_I_CONTEXT_EXPIRED);
  EXPECT_EQ(text.rfind("HTTP/1.0 200 ok", 0), 0u) << text.substr(0, 40);
  // The closing tag shows that the end of the page was not dropped when the close notify followed
  // it.
  EXPECT_NE(text.find("</HTML>"), std::string::npos);
  std::vector<unsigned char> notify;
  // Having received the peer's close notify, the context must still be able to produce its own.
  EXPECT_EQ(c.ctx->Shutdown(&notify), SEC_E_OK);
  EXPECT_FALSE(notify.empty());
}

class ClientCertificateVersions : public ::testing::TestWithParam<const char*> {};

TEST_P(ClientCertificateVersions, AskedOnceAndPresented) {
  const auto& pki = Certificates();
  // -Verify with a capital letter makes the client certificate compulsory. -CAfile also fills the
  // list of acceptable issuers that the server sends, which the test reads back below.
  SServer server(pki.server, {"-Verify", "1", "-CAfile", pki.ca.cert, GetParam()});
  X509* cert = LoadCert(pki.client.cert);
  EVP_PKEY* key = LoadKey(pki.client.key);
  Client c(server.port());
  // The first credentials hold no certificate, so the engine has to stop and ask; the callback
  // then supplies new ones that do.
  SECURITY_STATUS st = c.Handshake(Creds(), "localhost", [&](const IssuerList&) { return Creds(false, cert, key); });
  EXPECT_EQ(st, SEC_E_OK) << c.ctx->lastErrorText();
  EXPECT_EQ(c.certificateRequests, 1);
  // The server named the test root as the issuer it accepts.
  ASSERT_EQ(c.issuers.size(), 1u);
  EXPECT_EQ(c.issuers[0], SubjectNameDer(pki.ca.cert));
  ASSERT_TRUE(c.Write("with certificate\n"));
  // In TLS 1.3 the client finishes before the server has checked the certificate, so the proof is
  // taken from the server's own output.
  EXPECT_NE(server.Output("Q9 Test Client 1", 5000).find("Q9 Test Client 1"), std::string::npos);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// Skips the leading dash, so "-tls1_2" names the test "tls1_2".
INSTANTIATE_TEST_SUITE_P(Versions, ClientCertificateVersions, ::testing::Values("-tls1_2", "-tls1_3"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param + 1); });

TEST(TlsEngine, GoingOnWithoutACertificateIsAskedOnlyOnce) {
  const auto& pki = Certificates();
  // Lower-case -verify asks for a certificate but accepts a client that has none.
  SServer server(pki.server, {"-verify", "1", "-CAfile", pki.ca.cert, "-tls1_2"});
  Client c(server.port());
  // The same credentials (no certificate) after the request: go on without one.
  EXPECT_EQ(c.Handshake(Creds(), "localhost", [&](const IssuerList&) { return c.credentials; }), SEC_E_OK)
      << c.ctx->lastErrorText();
  // If the engine asked again on getting the same credentials, Run would loop and this count would
  // pass 1.
  EXPECT_EQ(c.certificateRequests, 1);
}

TEST(TlsEngine, ServerRenegotiationIsReportedAndCompleted) {
  // TLS 1.3 has no renegotiation, so the version is fixed at 1.2.
  SServer server(Certificates().server, {"-tls1_2"});
  Client c(server.port());
  ASSERT_EQ(c.Handshake(Creds(), "localhost"), SEC_E_OK) << c.ctx->lastErrorText();
  // A line starting with "r" is an s_server command to renegotiate and is not sent as data.
  server.Send("r\n");
  std::string text;
  SECURITY_STATUS st = c.ReadUntil("", &text);
  ASSERT_EQ(st, SEC_I_RENEGOTIATE) << StatusName(st);
  std::vector<unsigned char> out;
  // Called without input, this starts the new handshake; Run then sends the output before it reads
  // anything.
  st = c.ctx->Continue(c.credentials, nullptr, 0, &out);
  EXPECT_EQ(c.Run(st, out), SEC_E_OK) << c.ctx->lastErrorText();
  server.Send("after renegotiation\n");
  text.clear();
  EXPECT_EQ(c.ReadUntil("after renegotiation", &text), SEC_E_OK);
}

TEST(TlsEngine, NotTlsIsAnIllegalMessage) {
  // A peer that answers with plain text instead of a server hello.
  int port = q9tlstest::FreePort();
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // The kernel completes a connection into the backlog before accept is called, so one thread can
  // play both ends.
  listen(lfd, 1);
  Client c(port);
  int sfd = accept(lfd, nullptr, nullptr);
  const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
  // The reply is sent before the client has said anything and waits in its socket. The length
  // leaves out the terminating zero.
  ASSERT_GT(send(sfd, reply, sizeof(reply) - 1, 0), 0);
  EXPECT_EQ(c.Handshake(Creds(), "localhost"), SEC_E_ILLEGAL_MESSAGE);
  close(sfd);
  close(lfd);
}

TEST(TlsEngine, AlgorithmNamesFromTheOidTable) {
  struct Row {
    ALG_ID id;
    const char16_t* name;
  };
  // Each row is a copy, so its id can be passed by plain pointer as the key.
  for (Row r : {Row{CALG_AES_128, u"aes128"}, Row{CALG_AES_256, u"aes256"}, Row{CALG_SHA_256, u"sha256"},
                Row{CALG_SHA1, u"sha1"}, Row{CALG_RSA_KEYX, u"RSA"}}) {
    const CRYPT_OID_INFO* info = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &r.id, 0);
    ASSERT_NE(info, nullptr) << r.id;
    EXPECT_EQ(std::u16string(info->pwszName), std::u16string(r.name));
  }
  // An id the table lacks must answer null and not some default entry.
  ALG_ID unknown = 0x4C06;
  EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &unknown, 0), nullptr);
}

}  // namespace
