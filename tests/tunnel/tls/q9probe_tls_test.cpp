// q9probe tls, zone and expr, run as a program against "openssl s_server".
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tls_env.h"

namespace {

using namespace q9tlstest;

std::string Probe() { return std::string(std::getenv("Q9_BUILD_DIR")) + "/tests/tools/q9probe/q9probe"; }

class ProbeTlsTest : public TlsEnv {};

TEST_F(ProbeTlsTest, TlsPrintsThePropertiesThenOk) {
  SServer server(Certificates().server, {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"});
  std::string out;
  ASSERT_EQ(RunProgram({Probe(), "tls", "127.0.0.1", std::to_string(server.port()), "--sni", "localhost", "--silent"}, &out),
            0)
      << out;
  EXPECT_EQ(out,
            "TunnelTransportSecurityProtoInt: 2048\n"
            "TunnelTransportSecurityProto: TLSv1.2\n"
            "TunnelTransportSecurityCipherAlgoInt: 26126\n"
            "TunnelTransportSecurityCipherAlgo: aes128\n"
            "TunnelTransportSecurityCipherStrengthInt: 128\n"
            "TunnelTransportSecurityHashAlgoInt: 32780\n"
            "TunnelTransportSecurityHashAlgo: sha256\n"
            "TunnelTransportSecurityHashStrengthInt: 256\n"
            "TunnelTransportSecurityExchAlgoInt: 44550\n"
            "TunnelTransportSecurityExchAlgo: ECDHE\n"
            "TunnelTransportSecurityExchStrengthInt: 253\n"
            "ok\n");
}

TEST_F(ProbeTlsTest, SilentFailureNamesTheCertificateProblem) {
  SServer server(Certificates().selfSigned, {});
  std::string out;
  EXPECT_EQ(RunProgram({Probe(), "tls", "localhost", std::to_string(server.port()), "--silent"}, &out), 1);
  EXPECT_EQ(out, "failed -2146762487 The certificate chain ends in a root certificate that is not trusted.\n");
  out.clear();
  EXPECT_EQ(RunProgram({Probe(), "tls", "127.0.0.1", std::to_string(server.port()), "--sni", "other.invalid", "--silent"},
                       &out),
            1);
  EXPECT_EQ(out.rfind("failed -2146762487 ", 0), 0u) << out;
}

// The gateway requests (get, over the TLS channel) and the HTTP layer (fetch,
// under the URL connector) trust and refuse the same certificates: the test
// CA is trusted only through the machine's Root store folder.
TEST_F(ProbeTlsTest, GetAndFetchMakeOneTrustDecision) {
  std::ofstream(root_ + "/empty.pem").close();
  setenv("SSL_CERT_FILE", (root_ + "/empty.pem").c_str(), 1);
  std::filesystem::create_directories(root_ + "/www");
  std::ofstream(root_ + "/www/hello.txt") << "hello";
  SServer server(Certificates().server, {"-WWW"}, root_ + "/www");
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/hello.txt";
  const std::string file = root_ + "/fetched.txt";
  auto get = [&] {
    std::string out;
    RunProgram({Probe(), "get", url}, &out);
    return out;
  };
  auto fetch = [&](std::vector<std::string> extra = {}) {
    std::string out;
    std::vector<std::string> argv{Probe(), "fetch", url, file};
    argv.insert(argv.end(), extra.begin(), extra.end());
    RunProgram(argv, &out);
    return out;
  };

  // The CA is nowhere: both refuse, the chain ending short of a trusted root
  // (the connector reports every certificate error as one).
  EXPECT_EQ(get().rfind("failed -2146762486 ", 0), 0u) << get();
  EXPECT_EQ(fetch(), "-1 0\nfailed 12055 download failed\n");
  // The flag that forgives an unknown CA lets the download through.
  EXPECT_EQ(fetch({"--security-flags", "0x100"}), "0 5\n");

  // The CA in the machine's Root store: both trust.
  std::filesystem::create_directories(root_ + "/stores/machine/Root");
  std::filesystem::copy_file(Certificates().ca.cert, root_ + "/stores/machine/Root/ca.pem");
  EXPECT_EQ(get(), "HTTP/1.0 200 OK\nhello");
  EXPECT_EQ(fetch(), "0 5\n");

  // The server's certificate in the Disallowed store: both refuse, whatever its CA.
  std::filesystem::create_directories(root_ + "/stores/user/Disallowed");
  std::filesystem::copy_file(Certificates().server.cert, root_ + "/stores/user/Disallowed/server.pem");
  EXPECT_EQ(get().rfind("failed -2146762479 ", 0), 0u) << get();
  EXPECT_EQ(fetch(), "-1 0\nfailed 12055 download failed\n");
  EXPECT_EQ(fetch({"--security-flags", "0x3100"}), "-1 0\nfailed 12055 download failed\n");
}

TEST_F(ProbeTlsTest, ZoneAndExpression) {
  std::string out;
  EXPECT_EQ(RunProgram({Probe(), "zone", "https://gw.example.com/"}, &out), 0);
  EXPECT_EQ(out, "3\n");
  out.clear();
  EXPECT_EQ(RunProgram({Probe(), "zone", "file:///tmp/x"}, &out), 0);
  EXPECT_EQ(out, "0\n");
  out.clear();
  EXPECT_EQ(RunProgram({Probe(), "expr", "no-such-program-here OR NOT (q9-nothing*)"}, &out), 0);
  EXPECT_EQ(out, "1\nNO-SUCH-PROGRAM-HERE[F] OR  NOT (Q9-NOTHING*[F])\n");
  out.clear();
  EXPECT_EQ(RunProgram({Probe(), "expr", "a b"}, &out), 1);
  EXPECT_EQ(out.rfind("-1\n", 0), 0u);
}

}  // namespace
