// What the certificate accessors read, beside what the openssl program prints
// for the same certificate.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "crypt/certtext.h"
#include "crypt/wincrypt.h"
#include "process/process.h"
#include "temp_dir.h"
#include "test_pki.h"

namespace {

using namespace std::chrono_literals;

// Returns what openssl, found on the search path, printed, less its trailing newlines, so that it
// can be compared with an accessor's text as it stands. The exit code is not looked at here; error
// output is discarded and does not mix into the text.
std::string OpensslSays(const std::vector<std::string>& args) {
  q9proc::StartOptions o;
  o.searchPath = true;
  o.captureOutput = true;
  o.discardErrors = true;
  auto r = q9proc::Run(args, 60s, o);
  std::string out = r.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs the openssl program for the files it writes; its exit code.
int OpensslMakes(const std::vector<std::string>& args) {
  q9proc::StartOptions o;
  o.searchPath = true;
  o.discardErrors = true;
  o.discardOutput = true;
  return q9proc::Run(args, 60s, o).exitCode;
}

// Gives each test a new self-signed certificate in a directory of its own. The key stays beside it
// as key.pem, which the serial number test signs with again.
class CertText : public ::testing::Test {
 protected:
  void SetUp() override {
    pem_ = dir_ / "cert.pem";
    // The bytes C3 9C are one UTF-8 letter, and -utf8 makes openssl read the subject that way. The
    // literal is split before "ber" because a hex escape takes in every hex digit that follows,
    // and b and e are hex digits. The names mix DNS and IP entries, and the last usage is a bare
    // number, so that the accessors have something to leave out or to print undecoded.
    int made = OpensslMakes({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-keyout",
                             dir_ / "key.pem", "-out", pem_, "-utf8", "-subj", "/C=DE/O=Q9 \xC3\x9C" "ber/CN=gw.example.test",
                             "-addext", "subjectAltName=DNS:gw.example.test,IP:127.0.0.1,DNS:alt.example.test",
                             "-addext", "extendedKeyUsage=serverAuth,clientAuth,1.2.3.4.5"});
    ASSERT_EQ(made, 0);
    std::vector<unsigned char> der = q9test::CertificateDer(pem_);
    cert_ = q9crypt::CertCreateCertificateContext(q9crypt::X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(cert_, nullptr);
  }
  // Runs after a failed assertion in SetUp as well, when the context may still be null.
  void TearDown() override {
    if (cert_) q9crypt::CertFreeCertificateContext(cert_);
  }
  q9test::TempDir dir_;
  std::string pem_;
  q9crypt::PCCERT_CONTEXT cert_ = nullptr;
};

TEST_F(CertText, NamesDatesSerialAndUsagesAsTheCertificateHasThem) {
  EXPECT_EQ(q9crypt::CertCommonName(cert_, false), "gw.example.test");
  EXPECT_EQ(q9crypt::CertCommonName(cert_, true), "gw.example.test");  // self-issued
  EXPECT_EQ(q9crypt::CertNameLine(cert_, false), "C = DE, O = Q9 \xC3\x9C" "ber, CN = gw.example.test");
  // The IP entry between the two DNS names is left out, and the order of the certificate is kept.
  EXPECT_EQ(q9crypt::CertDnsNames(cert_), (std::vector<std::string>{"gw.example.test", "alt.example.test"}));
  // The accessor gives the bare date, so openssl's label is put before it. The flag picks the end
  // of the validity: false the start, true the expiry.
  EXPECT_EQ("notBefore=" + q9crypt::CertValidityText(cert_, false),
            OpensslSays({"openssl", "x509", "-in", pem_, "-noout", "-startdate"}));
  EXPECT_EQ("notAfter=" + q9crypt::CertValidityText(cert_, true),
            OpensslSays({"openssl", "x509", "-in", pem_, "-noout", "-enddate"}));
  EXPECT_EQ("serial=" + q9crypt::CertSerialHex(cert_), OpensslSays({"openssl", "x509", "-in", pem_, "-noout", "-serial"}));
  std::vector<std::string> usages;
  // Usages that OpenSSL knows come back under its long names, the unknown one as its dotted
  // number.
  ASSERT_TRUE(q9crypt::CertKeyUsageNames(cert_, &usages));
  EXPECT_EQ(usages, (std::vector<std::string>{"TLS Web Server Authentication", "TLS Web Client Authentication",
                                              "1.2.3.4.5"}));
  EXPECT_EQ(q9crypt::CertAlias(cert_), "");  // only a PKCS#12 file gives one
}

// Serial numbers as whole bytes, as the openssl program prints them: a first
// byte below 0x10 keeps its zero, a first byte of 0x80 or more needs none.
TEST_F(CertText, SerialNumbersAsTheOpensslProgramPrintsThem) {
  // 0x80FF is stored in DER with a zero byte before it, to keep the number positive, and that byte
  // must not show. 0x00ABCDEF is the number ABCDEF, so its written zeros go. The last one has 17
  // bytes, more than a 64-bit integer can hold.
  for (const char* serial : {"0x01", "0x0A1B2C", "0x7F", "0x80FF", "0x00ABCDEF", "0x0123456789ABCDEF0123456789ABCDEF01"}) {
    SCOPED_TRACE(serial);
    const std::string pem = dir_ / "serial.pem";
    // Signing with the fixture's key spares a key generation in each round. The output file is
    // overwritten from one serial number to the next.
    int made = OpensslMakes({"openssl", "req", "-x509", "-key", dir_ / "key.pem", "-days", "1", "-subj", "/CN=serial.test",
                             "-set_serial", serial, "-out", pem});
    ASSERT_EQ(made, 0);
    std::vector<unsigned char> der = q9test::CertificateDer(pem);
    auto* cert = q9crypt::CertCreateCertificateContext(q9crypt::X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ("serial=" + q9crypt::CertSerialHex(cert), OpensslSays({"openssl", "x509", "-in", pem, "-noout", "-serial"}));
    q9crypt::CertFreeCertificateContext(cert);
  }
}

TEST(CertTextWithout, NoContextAndNoExtensions) {
  EXPECT_EQ(q9crypt::CertNameLine(nullptr, false), "");
  EXPECT_EQ(q9crypt::CertCommonName(nullptr, true), "");
  EXPECT_TRUE(q9crypt::CertDnsNames(nullptr).empty());
  EXPECT_EQ(q9crypt::CertSerialHex(nullptr), "");
  // The list is null here too, so the refusal has to come without writing to it.
  EXPECT_FALSE(q9crypt::CertKeyUsageNames(nullptr, nullptr));
  q9test::TempDir dir;
  q9test::Pki pki(dir.path());
  q9test::Identity root = pki.MakeRoot("Q9 Plain Root");  // no alternative names, no key usages
  std::vector<unsigned char> der = q9test::CertificateDer(root.certFile);
  auto* cert = q9crypt::CertCreateCertificateContext(q9crypt::X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(cert, nullptr);
  EXPECT_TRUE(q9crypt::CertDnsNames(cert).empty());
  std::vector<std::string> usages;
  // False tells a certificate without the usage extension from one that lists usages, and the
  // caller's list stays empty.
  EXPECT_FALSE(q9crypt::CertKeyUsageNames(cert, &usages));
  EXPECT_TRUE(usages.empty());
  EXPECT_EQ(q9crypt::CertCommonName(cert, false), "Q9 Plain Root");
  q9crypt::CertFreeCertificateContext(cert);
}

}  // namespace
