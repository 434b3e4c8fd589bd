// q9probe tls, zone and expr, run as a program against "openssl s_server".
#include <gtest/gtest.h>

#include <cstdlib>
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
