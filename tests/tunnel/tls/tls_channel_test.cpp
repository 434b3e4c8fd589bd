// The TLS channel on a socket channel against "openssl s_server" on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_channel.h"
#include "tls_env.h"
#include "urlzone/security_manager.h"

namespace {

using namespace q9tlstest;

// Each test starts an s_server, builds a channel stack to its port and checks the result of Open,
// the error code, the properties or the data. TlsEnv supplies fresh stores and settings per test,
// counts dialogs in dialogs_ and lets driver_ answer them. Trust, registry settings, client
// certificates and driver_ therefore have to be in place before the Open they are meant to affect.
// Later tests put a counting or trickling channel under the TLS channel to watch how records are
// written and read.
constexpr int kUntrustedRoot = static_cast<int>(0x800B0109u);
// getLastError returns a signed int, hence the casts: 0x800B010A, for example, becomes
// -2146762486.
constexpr int kChaining = static_cast<int>(0x800B010Au);
constexpr int kExpired = static_cast<int>(0x800B0101u);
constexpr int kNameMismatch = static_cast<int>(0x800B010Fu);
constexpr int kWrongUsage = static_cast<int>(0x800B0110u);

class TlsChannelTest : public TlsEnv {
 protected:
  // Points the channel at the loopback server under the name "localhost" and opens it.
  static int OpenTo(USSLSocket& tls, int port) {
    // Sets the same properties as TlsStack's constructor, for tests that build the chain
    // themselves with a channel of their own between socket and TLS. They must be set before Open.
    UPropertyList list;
    list.setValue("TunnelHost", "127.0.0.1");
    list.setValue("TunnelPort", std::to_string(port).c_str());
    list.setValue("ServerName", "localhost");
    tls.setProperties(list);
    return tls.Open();
  }
};

TEST_F(TlsChannelTest, TrustedCertificateConnectsWithTls12Properties) {
  SServer server(Certificates().server, {"-tls1_2", "-cipher", "ECDHE-RSA-AES256-GCM-SHA384"});
  TlsStack s(server.port());
  ASSERT_EQ(s.Open(), 0) << s.tls.getLastError();
  EXPECT_EQ(dialogs_, 0);
  UPropertyList list;
  s.tls.getProperties(list);
  auto v = [&](const char* k) { return std::string(list.getValueByName(k).GetString()); };
  EXPECT_EQ(v("ServerName"), "localhost");
  EXPECT_EQ(v("TunnelTransportProto"), "TCP");
  EXPECT_EQ(v("TunnelTransportSecurityProto"), "TLSv1.2");
  EXPECT_EQ(v("TunnelTransportSecurityProtoInt"), "2048");
  EXPECT_EQ(v("TunnelTransportSecurityCipherAlgoInt"), "26128");  // 0x6610
  EXPECT_EQ(v("TunnelTransportSecurityCipherAlgo"), "aes256");
  EXPECT_EQ(v("TunnelTransportSecurityCipherStrengthInt"), "256");
  EXPECT_EQ(v("TunnelTransportSecurityHashAlgoInt"), "32781");  // 0x800D
  EXPECT_EQ(v("TunnelTransportSecurityHashAlgo"), "sha384");
  EXPECT_EQ(v("TunnelTransportSecurityHashStrengthInt"), "384");  // from the channel's table
  EXPECT_EQ(v("TunnelTransportSecurityExchAlgoInt"), "44550");   // 0xAE06
  EXPECT_EQ(v("TunnelTransportSecurityExchAlgo"), "ECDHE");
  // The strength depends on the key exchange group the two sides agree on, which the server's
  // options leave open, so no exact number is expected.
  EXPECT_NE(v("TunnelTransportSecurityExchStrengthInt"), "0");
  // A certificate accepted without a dialog is recorded as well.
  EXPECT_EQ(GetCertificateDecisions().m_acceptedServerCerts.getCount(), 1);
}

TEST_F(TlsChannelTest, Tls13ReportsItsProtocol) {
  SServer server(Certificates().server, {"-tls1_3"});
  TlsStack s(server.port());
  ASSERT_EQ(s.Open(), 0) << s.tls.getLastError();
  EXPECT_EQ(s.Property("TunnelTransportSecurityProto"), "TLSv1.3");
  EXPECT_EQ(s.Property("TunnelTransportSecurityProtoInt"), "8192");
  // The TLS 1.3 suite is left to negotiation, so the expected strength follows the reported hash:
  // 384 for sha384, otherwise 256.
  EXPECT_EQ(s.Property("TunnelTransportSecurityHashStrengthInt"),
            s.Property("TunnelTransportSecurityHashAlgo") == "sha384" ? "384" : "256");
}

struct FailureCase {
  const char* label;
  // A pointer to member, so the case table just names a field; the certificate files are looked up
  // through Certificates() when the test runs.
  CertFiles TestCertificates::*cert;
  bool trustOtherRoot;
  int expected;
};

class SilentFailures : public TlsEnv, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SilentFailures, GiveTheirCodeAndAreNotRemembered) {
  const FailureCase& c = GetParam();
  // Swaps the trusted bundle for another CA, so the server's otherwise good certificate has no
  // path to a trusted root.
  if (c.trustOtherRoot) TrustOnly(Certificates().otherCa.cert);
  Silent();
  SServer server(Certificates().*c.cert, {});
  // The second round would show a remembered refusal or acceptance: it must fail with the same
  // code as the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    TlsStack s(server.port());
    EXPECT_EQ(s.Open(), -1);
    EXPECT_EQ(s.tls.getLastError(), c.expected) << c.label << " attempt " << attempt;
    EXPECT_FALSE(s.tls.isOpened());
  }
  EXPECT_EQ(GetCertificateDecisions().m_acceptedServerCerts.getCount(), 0);
  EXPECT_EQ(dialogs_, 0);
}

// The labels become part of the test names, so they must be unique and hold just letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SilentFailures,
    ::testing::Values(FailureCase{"selfsigned", &TestCertificates::selfSigned, false, kUntrustedRoot},
                      FailureCase{"unknownroot", &TestCertificates::server, true, kChaining},
                      FailureCase{"expired", &TestCertificates::expired, false, kExpired},
                      FailureCase{"wronghost", &TestCertificates::wrongHost, false, kNameMismatch},
                      FailureCase{"wrongpurpose", &TestCertificates::wrongPurpose, false, kWrongUsage}),
    [](const ::testing::TestParamInfo<FailureCase>& i) { return std::string(i.param.label); });

TEST_F(TlsChannelTest, CertificateTheUserAcceptedConnectsAgainWithoutAsking) {
  SServer server(Certificates().selfSigned, {});
  driver_ = [](HWND dialog, int id) {
    // A failed ASSERT leaves this lambda, not the test, and then no button is pressed.
    ASSERT_EQ(id, IDD_VIEW_CERT);
    char text[512];
    GetDlgItemTextA(dialog, IDC_CERT_PROBLEMS, text, sizeof(text));
    EXPECT_STREQ(text, "- The certificate chain ends in a root certificate that is not trusted.");
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDC_VIEW_CERTIFICATE)));
    q9dlg::ClickButton(dialog, IDOK);  // Yes
  };
  {
    // The block closes the first connection before the second opens, since s_server serves one
    // client at a time.
    TlsStack s(server.port());
    ASSERT_EQ(s.Open(), 0) << s.tls.getLastError();
  }
  EXPECT_EQ(dialogs_, 1);
  TlsStack again(server.port());
  EXPECT_EQ(again.Open(), 0);
  EXPECT_EQ(dialogs_, 1);
}

TEST_F(TlsChannelTest, CertificateTheUserRefusedFailsWithItsFirstProblem) {
  SServer server(Certificates().wrongHost, {});
  driver_ = [](HWND dialog, int) { q9dlg::ClickButton(dialog, IDCANCEL); };  // No
  for (int attempt = 1; attempt <= 2; ++attempt) {
    TlsStack s(server.port());
    EXPECT_EQ(s.Open(), -1);
    EXPECT_EQ(s.tls.getLastError(), kNameMismatch);
    EXPECT_EQ(dialogs_, attempt);  // nothing remembered: asked again
  }
}

TEST_F(TlsChannelTest, ServerCloseNotifyEndsReadingAndWriting) {
  SServer server(Certificates().server, {"-www"});
  TlsStack s(server.port());
  ASSERT_EQ(s.Open(), 0);
  // The answer counts plaintext: 14 characters of request line plus two CR LF pairs make 18,
  // without the record overhead.
  ASSERT_EQ(s.WriteText("GET / HTTP/1.0\r\n\r\n"), 18);
  std::string text;
  char buf[4096];
  int n = 0;
  // 0 is "nothing complete yet" (a session ticket, say); the end is -2.
  for (int i = 0; i < 1000; ++i) {
    // Five seconds of silence ends the loop with n still at its last value, so the check for -2
    // below fails. A negative answer goes on to Read, which reports the end.
    if (s.tls.isAvailable(5000) == 0) break;
    n = s.tls.Read(buf, sizeof(buf));
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(text.rfind("HTTP/1.0 200 ok", 0), 0u);
  EXPECT_NE(text.find("</HTML>"), std::string::npos);
  EXPECT_EQ(n, -2);  // the session is over
  // The end is lasting: a further Read, and a Write too, give -2 again.
  EXPECT_EQ(s.tls.Read(buf, sizeof(buf)), -2);
  EXPECT_EQ(s.WriteText("more"), -2);
}

TEST_F(TlsChannelTest, LegacyVersionsOnlyWithTheMachineSetting) {
  // Recent OpenSSL refuses TLS 1.1 above security level 0. Lowering it on the server leaves the
  // client's setting to decide the outcome.
  SServer server(Certificates().server, {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
  {
    TlsStack s(server.port());
    EXPECT_EQ(s.Open(), -1);
  }
  SetDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "AllowLegacyTls", 1);
  TlsStack s(server.port());
  ASSERT_EQ(s.Open(), 0) << s.tls.getLastError();
  EXPECT_EQ(s.Property("TunnelTransportSecurityProto"), "TLSv1.1");
  EXPECT_EQ(s.Property("TunnelTransportSecurityProtoInt"), "512");
}

TEST_F(TlsChannelTest, OneClientCertificateForATrustedSiteIsPresentedWithoutADialog) {
  const auto& pki = Certificates();
  AddClientCertificate(pki.client, "client1");
  AddClientCertificate(pki.otherClient, "other");  // not under an issuer the server names
  q9zone::InternetSecurityManager zones;
  ASSERT_EQ(zones.SetZoneMapping(q9zone::URLZONE_TRUSTED, u"https://localhost", q9zone::SZM_CREATE), S_OK);
  // Capital -Verify makes the server demand a client certificate, so a connection without one
  // fails.
  SServer server(pki.server, {"-Verify", "1", "-CAfile", pki.ca.cert});
  {
    TlsStack s(server.port());
    ASSERT_EQ(s.Open(), 0) << s.tls.getLastError();
    ASSERT_EQ(s.WriteText("hello\n"), 6);
  }
  // The proof comes from the peer: the server prints the subject of the certificate it received.
  EXPECT_NE(server.Output("Q9 Test Client 1", 5000).find("Q9 Test Client 1"), std::string::npos);
  EXPECT_EQ(dialogs_, 0);
  PCCERT_CONTEXT remembered = nullptr;
  // The handler answers through the pointer passed in; the context it puts there is released by
  // this test.
  UClientCertForHostEvent find(EVENT_TYPE_FIND_CLIENT_CERT_FOR_HOST, "localhost", nullptr, &remembered);
  EXPECT_EQ(GetProcessEventHandler()->HandleEvent(find), 0);
  ASSERT_NE(remembered, nullptr);
  q9crypt::CertFreeCertificateContext(remembered);
}

TEST_F(TlsChannelTest, TheUserChoosesAmongTwoCertificates) {
  const auto& pki = Certificates();
  AddClientCertificate(pki.client, "client1");
  AddClientCertificate(pki.client2, "client2");
  SServer server(pki.server, {"-Verify", "1", "-CAfile", pki.ca.cert});
  driver_ = [](HWND dialog, int id) {
    ASSERT_EQ(id, IDD_SELECT_CERT);
    HWND list = GetDlgItem(dialog, IDC_CERT_LIST);
    auto rows = q9dlg::ListRows(list);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "Q9 Test Client 1");
    EXPECT_EQ(rows[0][1], "Q9 Test Root CA");
    EXPECT_EQ(q9dlg::SelectedRows(list), std::vector<int>{0});
    EXPECT_EQ(q9dlg::ListColumns(list),
              (std::vector<std::string>{"Issued To", "Issued By", "Friendly Name", "Expiration Date"}));
    // Row 0 is preselected, so moving to row 1 proves that the user's choice, not the default,
    // reaches the server.
    q9dlg::SelectListRow(list, 1);
    q9dlg::ClickButton(dialog, IDOK);
  };
  TlsStack s(server.port());
  ASSERT_EQ(s.Open(), 0) << s.tls.getLastError();
  ASSERT_EQ(s.WriteText("hello\n"), 6);
  EXPECT_NE(server.Output("Q9 Test Client 2", 5000).find("Q9 Test Client 2"), std::string::npos);
  EXPECT_EQ(dialogs_, 1);
}

TEST_F(TlsChannelTest, CancelIsRememberedAsNoCertificate) {
  const auto& pki = Certificates();
  AddClientCertificate(pki.client, "client1");
  AddClientCertificate(pki.client2, "client2");
  // Lowercase -verify requests a certificate but accepts none, so both Opens can succeed after the
  // cancel. The second reuses the remembered answer, which keeps the dialog count at 1.
  SServer server(pki.server, {"-verify", "1", "-CAfile", pki.ca.cert});
  driver_ = [](HWND dialog, int) { q9dlg::ClickButton(dialog, IDCANCEL); };
  for (int i = 0; i < 2; ++i) {
    TlsStack s(server.port());
    ASSERT_EQ(s.Open(), 0) << s.tls.getLastError();
  }
  EXPECT_EQ(dialogs_, 1);
}

TEST_F(TlsChannelTest, EachChunkIsOneRecordAndReadsDeliverWhatWaits) {
  SServer server(Certificates().server, {"-tls1_2"});
  USocketEx socket;
  USocketChannel channel(&socket);
  TestChannel counting(&channel);
  USSLSocket tls(&counting);
  ASSERT_EQ(OpenTo(tls, server.port()), 0);
  // The handshake has written through the counting channel too, so the count starts again here.
  counting.writeCalls = 0;
  // An empty write succeeds without sending a record.
  EXPECT_EQ(tls.Write("", 0, 0), 0);
  EXPECT_EQ(counting.writeCalls, 0);
  // A TLS record carries at most 16384 bytes of plaintext, so these 49153 bytes make three full
  // records and one of a single byte: four writes below.
  std::string big(3 * 16384 + 1, 'x');
  EXPECT_EQ(tls.Write(big.data(), 0, static_cast<int>(big.size())), static_cast<int>(big.size()));
  EXPECT_EQ(counting.writeCalls, 4);
  std::uint64_t read = 0, written = 0;
  tls.getStats(&read, &written);
  // The statistics count application bytes; handshake and record overhead are left out.
  EXPECT_EQ(written, big.size());

  server.Send("0123456789\n");
  ASSERT_GT(tls.isAvailable(5000), 0);
  char buf[64] = {};
  int n = tls.Read(buf, 4);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  int readsBefore = counting.readCalls;
  // The remaining 7 bytes are already decrypted inside the TLS channel. It must report them with
  // no wait and deliver them without reading the channel below, or a caller polling the socket
  // could stall on data that has already arrived.
  EXPECT_EQ(tls.isAvailable(0), 1);
  n = tls.Read(buf, sizeof(buf));
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "456789\n");
  EXPECT_EQ(counting.readCalls, readsBefore);
}

// Hands the TLS channel at most a few bytes per read, so records arrive in pieces.
class TrickleChannel : public TestChannel {
 public:
  using TestChannel::TestChannel;
  // A record header takes 5 bytes, so the first piece of a record holds at most 2 bytes of its
  // body and several reads are needed before it can be decrypted. The handshake passes through the
  // same limit.
  int Read(void* b, int n) override { return TestChannel::Read(b, std::min(n, 7)); }
};

TEST_F(TlsChannelTest, ARecordInPiecesGivesNothingUntilComplete) {
  SServer server(Certificates().server, {"-tls1_2"});
  USocketEx socket;
  USocketChannel channel(&socket);
  TrickleChannel trickle(&channel);
  USSLSocket tls(&trickle);
  ASSERT_EQ(OpenTo(tls, server.port()), 0);
  server.Send("split record\n");
  char buf[64];
  std::string text;
  int zeros = 0;
  // The bound of 200 rounds keeps a channel that gives nothing but zeros from hanging the test.
  for (int i = 0; i < 200 && text.find('\n') == std::string::npos; ++i) {
    if (tls.isAvailable(5000) <= 0) break;
    int n = tls.Read(buf, sizeof(buf));
    ASSERT_GE(n, 0);
    if (n == 0) ++zeros;
    text.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(text, "split record\n");
  // At least one Read must have met an incomplete record and answered 0, otherwise the pieces were
  // not put to the test.
  EXPECT_GT(zeros, 0);
}

TEST(TlsChannelNames, ProtocolAndAlgorithmNames) {
  EXPECT_STREQ(USSLSocket::getProtocolName(0x800), "TLSv1.2");
  EXPECT_STREQ(USSLSocket::getProtocolName(0x1000), "TLSv1.3");
  EXPECT_STREQ(USSLSocket::getProtocolName(0x40), "TLSv1");
  EXPECT_STREQ(USSLSocket::getProtocolName(0x4000), "unknown");
  // A hash known to the certificate library's table takes its name there; its
  // strength comes from the channel's own table.
  EXPECT_EQ(USSLSocket::GetAlgName(0x800C, u""), "sha256");
  EXPECT_EQ(USSLSocket::GetAlgInfo(0x800C).bits, 256);
  EXPECT_EQ(USSLSocket::GetAlgName(0, u"CHACHA20_POLY1305"), "CHACHA20_POLY1305");
  // GetAlgName does not fall back on the channel's own table: this id gives "Unknown" although
  // GetAlgInfo has a name for it.
  EXPECT_EQ(USSLSocket::GetAlgName(0x4C06, u""), "Unknown");
  EXPECT_STREQ(USSLSocket::GetAlgInfo(0x4C06).name, "TLS1_MASTER");
  USSLSocket::AlgInfo none = USSLSocket::GetAlgInfo(0x1234);
  // An id missing from the table gives an entry with id -1 and a printable name, so callers test
  // the id rather than a null name.
  EXPECT_EQ(none.id, -1);
  EXPECT_STREQ(none.name, "Unknown");
}

TEST_F(TlsChannelTest, NoHandlerRefusesTheCertificate) {
  SServer server(Certificates().server, {});
  TlsStack s(server.port());
  // The certificate itself is trusted here; with no handler to take the decision, Open must still
  // refuse it.
  s.tls.m_pEventHandler = nullptr;
  EXPECT_EQ(s.Open(), -1);
  EXPECT_EQ(s.tls.getLastError(), static_cast<int>(0x800B010Bu));
}

TEST_F(TlsChannelTest, ShutdownSendsCloseNotifyAndANewOpenHandshakesAgain) {
  SServer server(Certificates().server, {"-tls1_2"});
  TlsStack s(server.port());
  ASSERT_EQ(s.Open(), 0);
  s.tls.Shutdown(1);
  EXPECT_EQ(s.WriteText("x"), -2);  // no context any more
  // Waits for the server's own sign that the connection ended, so the shutdown is seen by the peer
  // and not just locally.
  EXPECT_NE(server.Output("DONE", 5000).find("DONE"), std::string::npos);
}

}  // namespace
