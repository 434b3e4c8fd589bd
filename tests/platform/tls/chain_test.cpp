// Chains and the SSL policy over certificates made with the openssl tool.
#include "tls/chain.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

#include "crypt/certstore.h"
#include "test_pki.h"
#include "tls_peer.h"

namespace {

using namespace q9tls;
using q9tlstest::CertFiles;
using q9tlstest::Certificates;
using q9tlstest::TestCertificates;
namespace fs = std::filesystem;

// Turns a PEM file into DER bytes and wraps them in a certificate context. The caller owns the
// context and releases it with CertFreeCertificateContext, as Judge does.
PCCERT_CONTEXT ContextOf(const std::string& pemFile) {
  std::vector<unsigned char> der = q9test::CertificateDer(pemFile);
  return q9crypt::CertCreateCertificateContext(q9crypt::X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
}

// A private store root and a system bundle that holds only what the test says.
class CertChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the XXXXXX, so the template has to be a writable
    // array. The pointer it returns leads into that array, and root_ keeps a copy past SetUp.
    char tmpl[] = "/tmp/q9chain-XXXXXX";
    root_ = mkdtemp(tmpl);
    fs::create_directories(root_ + "/certdir");
    // These variables belong to the whole process, so each test points them at its own fresh
    // directory before any chain is built.
    setenv("Q9_CERTSTORE_ROOT", (root_ + "/stores").c_str(), 1);
    setenv("SSL_CERT_DIR", (root_ + "/certdir").c_str(), 1);
    bundle_ = root_ + "/bundle.pem";
    setenv("SSL_CERT_FILE", bundle_.c_str(), 1);
    // By default the test CA is trusted. A test that wants other trust calls TrustBundle again;
    // the bundle path stays the same, so the environment need not change.
    TrustBundle(Certificates().ca.cert);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Truncates the bundle first, so the given file replaces the trusted set instead of adding to
  // it: after a call with otherCa the test CA is no longer in the bundle.
  void TrustBundle(const std::string& pem) {
    std::ifstream in(pem);
    std::ofstream out(bundle_, std::ios::trunc);
    out << in.rdbuf();
  }
  // A store is a folder below stores/user, made on first use. SetUp creates none of them, so a
  // test sees just the stores it has filled.
  void CopyInto(const std::string& store, const std::string& file, const std::string& as) {
    fs::create_directories(root_ + "/stores/user/" + store);
    fs::copy_file(file, root_ + "/stores/user/" + store + "/" + as, fs::copy_options::overwrite_existing);
  }

  // The SSL policy's answer for a server certificate and host, with ignore flags.
  DWORD Judge(const CertFiles& who, const char16_t* host, DWORD ignore = 0, DWORD* chainStatus = nullptr) {
    PCCERT_CONTEXT cert = ContextOf(who.cert);
    char* usage[] = {const_cast<char*>(szOID_PKIX_KP_SERVER_AUTH)};
    // One usage under AND asks that the chain be good for server authentication, which is what the
    // "wrong purpose" cases fail on.
    CERT_CHAIN_PARA para{sizeof(para), {USAGE_MATCH_TYPE_AND, {1, usage}}};
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // EXPECT is used here because ASSERT returns without a value, which a method answering a DWORD
    // cannot do.
    EXPECT_TRUE(CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &para, 0, nullptr, &chain));
    // Read before the chain is freed below.
    if (chainStatus) *chainStatus = chain->TrustStatus.dwErrorStatus;
    // The ignore flags and the host reach the policy through this structure, which pp refers to by
    // pointer, so it must live until the check has run.
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA extra{16, AUTHTYPE_SERVER, ignore, host};
    CERT_CHAIN_POLICY_PARA pp{sizeof(pp), 0, &extra};
    CERT_CHAIN_POLICY_STATUS st{sizeof(st), 0, 0, 0, nullptr};
    // The return value says only that the policy could be evaluated, so it is expected to be true
    // for refused certificates as well. The verdict itself is in st.dwError.
    EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &pp, &st));
    CertFreeCertificateChain(chain);
    q9crypt::CertFreeCertificateContext(cert);
    return st.dwError;
  }

  // The same decision made on the certificates as a handshake has them.
  static DWORD JudgeServer(const CertFiles& who, const std::string& host, DWORD ignore = 0,
                           STACK_OF(X509)* sent = nullptr) {
    FILE* f = std::fopen(who.cert.c_str(), "rb");
    X509* leaf = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    EXPECT_NE(leaf, nullptr);
    // Takes the bare X509 and whatever chain the peer sent, with no store context in between. A
    // null sent stands for a server that sent only its own certificate.
    const LONG error = ServerCertificateError(leaf, sent, host.c_str(), ignore);
    X509_free(leaf);
    // The error constants are negative as LONG. Casting here lets the result compare equal to the
    // DWORD that Judge gives for the same fault.
    return static_cast<DWORD>(error);
  }

  std::string root_, bundle_;
};

// A stack holding the certificate of a PEM file (freed by the caller).
STACK_OF(X509) * StackOf(const std::string& pemFile) {
  // sk_X509_push stores the pointer without taking another reference, so the stack owns the
  // certificate and sk_X509_pop_free releases both.
  STACK_OF(X509)* sent = sk_X509_new_null();
  FILE* f = std::fopen(pemFile.c_str(), "rb");
  sk_X509_push(sent, PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return sent;
}

// One row of the policy table. The who field is a pointer to member, so a row can name a
// certificate before any exists; it is applied to Certificates() when the test runs.
struct PolicyCase {
  const char* label;
  CertFiles TestCertificates::*who;
  const char16_t* host;
  DWORD ignore;
  // Zero means the certificate is accepted.
  LONG expected;
};

// Inherits the CertChainTest setup, so each row runs with its own root directory and a bundle that
// trusts the test CA.
class PolicyTable : public CertChainTest, public ::testing::WithParamInterface<PolicyCase> {};

// Judges each row twice, through the chain and policy calls and through ServerCertificateError.
// Both must give the same code, so a change to one path that the other lacks fails here.
TEST_P(PolicyTable, FirstFaultNotIgnored) {
  const PolicyCase& c = GetParam();
  EXPECT_EQ(Judge(Certificates().*c.who, c.host, c.ignore), static_cast<DWORD>(c.expected)) << c.label;
  // Narrowing unit by unit is enough because the hosts in the table are plain ASCII.
  std::u16string host(c.host);
  EXPECT_EQ(JudgeServer(Certificates().*c.who, std::string(host.begin(), host.end()), c.ignore),
            static_cast<DWORD>(c.expected))
      << c.label;
}

// The last two rows fix the order of faults. A self-signed certificate for another host reports
// the unknown root first; with that ignored, the answer becomes the name mismatch and not success.
INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyTable,
    ::testing::Values(
        PolicyCase{"trusted", &TestCertificates::server, u"localhost", 0, 0},
        PolicyCase{"trusted by IPv4", &TestCertificates::server, u"127.0.0.1", 0, 0},
        PolicyCase{"trusted by IPv6", &TestCertificates::server, u"[::1]", 0, 0},
        PolicyCase{"name differs", &TestCertificates::server, u"gateway.invalid", 0, CERT_E_CN_NO_MATCH},
        PolicyCase{"self-signed", &TestCertificates::selfSigned, u"localhost", 0, CERT_E_UNTRUSTEDROOT},
        PolicyCase{"self-signed ignored", &TestCertificates::selfSigned, u"localhost", SECURITY_FLAG_IGNORE_UNKNOWN_CA, 0},
        PolicyCase{"expired", &TestCertificates::expired, u"localhost", 0, CERT_E_EXPIRED},
        PolicyCase{"expired ignored", &TestCertificates::expired, u"localhost", SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, 0},
        PolicyCase{"wrong host", &TestCertificates::wrongHost, u"localhost", 0, CERT_E_CN_NO_MATCH},
        PolicyCase{"wrong purpose", &TestCertificates::wrongPurpose, u"localhost", 0, CERT_E_WRONG_USAGE},
        PolicyCase{"wrong purpose ignored", &TestCertificates::wrongPurpose, u"localhost",
                   SECURITY_FLAG_IGNORE_WRONG_USAGE, 0},
        PolicyCase{"unknown root before name", &TestCertificates::selfSigned, u"elsewhere.invalid", 0,
                   CERT_E_UNTRUSTEDROOT},
        PolicyCase{"name after unknown root", &TestCertificates::selfSigned, u"elsewhere.invalid",
                   SECURITY_FLAG_IGNORE_UNKNOWN_CA, CERT_E_CN_NO_MATCH}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) {
      // Test names may not hold spaces or punctuation, so only letters and digits are kept:
      // "trusted by IPv4" becomes "trustedbyIPv4". Labels must still differ after that.
      std::string name;
      for (const char* p = info.param.label; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

// With only otherCa in the bundle and no stores, the issuer cannot be found, which gives
// CERT_E_CHAINING. The self-signed rows differ: their chain does reach a root, but an untrusted
// one. The unknown-CA flag excuses both.
TEST_F(CertChainTest, IssuerMissingFromEveryTrustSourceIsAPartialChain) {
  TrustBundle(Certificates().otherCa.cert);
  DWORD status = 0;
  EXPECT_EQ(Judge(Certificates().server, u"localhost", 0, &status), static_cast<DWORD>(CERT_E_CHAINING));
  EXPECT_TRUE(status & CERT_TRUST_IS_PARTIAL_CHAIN);
  EXPECT_EQ(Judge(Certificates().server, u"localhost", SECURITY_FLAG_IGNORE_UNKNOWN_CA), 0u);
  EXPECT_EQ(JudgeServer(Certificates().server, "localhost"), static_cast<DWORD>(CERT_E_CHAINING));
  EXPECT_EQ(JudgeServer(Certificates().server, "localhost", SECURITY_FLAG_IGNORE_UNKNOWN_CA), 0u);
}

TEST_F(CertChainTest, RootStoreFolderIsTrustedAndDisallowedWins) {
  TrustBundle(Certificates().otherCa.cert);
  CopyInto("Root", Certificates().ca.cert, "ca.pem");
  EXPECT_EQ(Judge(Certificates().server, u"localhost"), 0u);
  EXPECT_EQ(JudgeServer(Certificates().server, "localhost"), 0u);
  // The issuer stays trusted and the unknown-CA flag is passed too, yet the distrust entry must
  // still decide. The stores have been consulted once already, so the new file has to be noticed
  // on the next call.
  CopyInto("Disallowed", Certificates().server.cert, "server.pem");
  EXPECT_EQ(Judge(Certificates().server, u"localhost", SECURITY_FLAG_IGNORE_UNKNOWN_CA),
            static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST));
  EXPECT_EQ(JudgeServer(Certificates().server, "localhost", SECURITY_FLAG_IGNORE_UNKNOWN_CA),
            static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST));
}

TEST_F(CertChainTest, PeerChainSuppliesTheIntermediate) {
  // The server's certificate alone cannot reach a root the bundle does not hold,
  // but a root sent along with it (and trusted through the Root store) can.
  TrustBundle(Certificates().otherCa.cert);
  CopyInto("Root", Certificates().ca.cert, "ca.pem");
  PCCERT_CONTEXT cert = ContextOf(Certificates().server.cert);
  STACK_OF(X509)* sent = sk_X509_new_null();
  FILE* f = std::fopen(Certificates().ca.cert.c_str(), "rb");
  sk_X509_push(sent, PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  // The stack is freed before the chain is built, so what is attached to the context must not
  // depend on it.
  AttachPeerChain(cert, sent);
  sk_X509_pop_free(sent, X509_free);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  ASSERT_TRUE(CertGetCertificateChain(nullptr, cert, nullptr, nullptr, nullptr, 0, nullptr, &chain));
  EXPECT_EQ(chain->TrustStatus.dwErrorStatus, 0u);
  // The server certificate and the CA. The first element must be the very context passed in, not
  // an equal one.
  EXPECT_EQ(chain->rgpChain[0]->cElement, 2u);
  EXPECT_EQ(chain->rgpChain[0]->rgpElement[0]->pCertContext, cert);
  CertFreeCertificateChain(chain);
  q9crypt::CertFreeCertificateContext(cert);
  STACK_OF(X509)* withRoot = StackOf(Certificates().ca.cert);
  EXPECT_EQ(JudgeServer(Certificates().server, "localhost", 0, withRoot), 0u);
  sk_X509_pop_free(withRoot, X509_free);
}

TEST_F(CertChainTest, FindChainInStoreByIssuer) {
  const auto& pki = Certificates();
  CopyInto("MY", pki.client.cert, "client1.pem");
  CopyInto("MY", pki.client.key, "client1.key");
  CopyInto("MY", pki.client2.cert, "client2.pem");
  CopyInto("MY", pki.client2.key, "client2.key");
  CopyInto("MY", pki.otherClient.cert, "other.pem");
  CopyInto("MY", pki.otherClient.key, "other.key");
  CopyInto("MY", pki.wrongPurpose.cert, "serveronly.pem");  // no key: never offered
  CopyInto("MY", pki.server.cert, "server.pem");
  CopyInto("MY", pki.server.key, "server.key");  // a key, but for server use only
  q9crypt::HCERTSTORE store =
      q9crypt::CertOpenStore(q9crypt::CERT_STORE_PROV_SYSTEM_W, 0, 0, q9crypt::CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  ASSERT_NE(store, nullptr);

  // Collects the display names of the matching chains in the order found. Passing the previous
  // chain back continues the search and, by the Win32 contract, releases it, so the loop frees
  // nothing itself.
  auto names = [&](DWORD count, CERT_NAME_BLOB* issuers) {
    CERT_CHAIN_FIND_BY_ISSUER_PARA p{sizeof(p), szOID_PKIX_KP_CLIENT_AUTH, 0, 0, count, issuers, nullptr, nullptr};
    std::vector<std::string> found;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    while ((chain = CertFindChainInStore(store, 0x10001, 0, CERT_CHAIN_FIND_BY_ISSUER, &p, chain))) {
      char name[256];
      q9crypt::CertGetNameStringA(chain->rgpChain[0]->rgpElement[0]->pCertContext, q9crypt::CERT_NAME_SIMPLE_DISPLAY_TYPE,
                                  0, nullptr, name, sizeof(name));
      found.emplace_back(name);
    }
    return found;
  };
  // The issuer blob points into this vector, which therefore has to outlive the searches.
  std::vector<unsigned char> der = q9test::SubjectNameDer(pki.ca.cert);
  CERT_NAME_BLOB issuer{static_cast<DWORD>(der.size()), der.data()};
  // The order counts here as well as the content. The other client drops out by issuer, and the
  // server certificate by its usage.
  EXPECT_EQ(names(1, &issuer), (std::vector<std::string>{"Q9 Test Client 1", "Q9 Test Client 2"}));
  // An empty issuer list accepts any issuer, so the other client now appears too.
  EXPECT_EQ(names(0, nullptr), (std::vector<std::string>{"Q9 Test Client 1", "Q9 Test Client 2", "Q9 Other Client"}));
  q9crypt::CertCloseStore(store, 0);
}

}  // namespace
