// q9probe config and resolve URL against the simulated gateway: the session
// object's callbacks in order, its result and the configuration server's address.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "free_port.h"
#include "gateway_process.h"
#include "probe_run.h"
#include "temp_dir.h"

namespace {

TEST(ProbeConfig, PrintsTheCallbacksTheResultAndTheServerAddress) {
  q9test::TempDir dir;
  q9gw::GatewayProcess gw;
  const std::string env = "Q9_REGISTRY_ROOT=" + dir.path() + " TMPDIR=" + dir.path() +
                          " XDG_DATA_HOME=" + dir.path() + " SSL_CERT_FILE=" + gw.caFile();
  int rc = -1;
  ASSERT_EQ(q9test::RunProbe({"com", "register", Q9QNAPI_LIBRARY}, &rc, env), "0\n");
  const std::string port = std::to_string(gw.httpsPort());
  const std::string base = "https://localhost:" + port;
  const std::string moved = "https://127.0.0.1:" + port + "/moved/pre/config.php?version=1.0";
  gw.configure(R"({"routes": {"GET /pre/config.php": [{"redirect": ")" + moved + R"("}],
                              "GET /moved/pre/config.php": [{"body": "<PROFILE/>"}],
                              "GET /away": [{"redirect": ")" + moved + R"("}],
                              "GET /here": [{"body": "ok"}]}})");

  // The name the download resolved was the gateway's own; the redirect's is not counted.
  std::string out = q9test::RunProbe({"config", base, dir / "one.q9c", "--v1"}, &rc, env);
  EXPECT_EQ(out, "OnServerResolved " + moved + "\nOnProgress -1 0 0\nresult 0x00000000\nserver 127.0.0.1\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(gw.recorded().front().target, "/pre/config.php?version=1.0");

  // A failure calls nothing back; the system resolver names the address.
  out = q9test::RunProbe({"config", "https://localhost:" + std::to_string(q9test::FreePort()), dir / "two.q9c"},
                         &rc, env);
  EXPECT_TRUE(std::regex_match(out, std::regex("result 0x80072EFD\nserver (127\\.0\\.0\\.1|::1)\n"))) << out;
  EXPECT_EQ(rc, 1);

  out = q9test::RunProbe({"resolve", base + "/away"}, &rc, env);
  EXPECT_EQ(out, "OnServerResolved " + moved + "\n");
  EXPECT_EQ(rc, 0);
  out = q9test::RunProbe({"resolve", base + "/here"}, &rc, env);
  EXPECT_EQ(out, "OnServerResolved (null)\n");
  // A host without a scheme is still a name lookup.
  out = q9test::RunProbe({"resolve", "localhost"}, &rc, env);
  EXPECT_NE(out.find("127.0.0.1\n"), std::string::npos) << out;
  out = q9test::RunProbe({"config", base}, &rc, env);
  EXPECT_EQ(out, "failed 87 usage: config URL FILE [--v1]\n");
  EXPECT_EQ(rc, 1);
}

}  // namespace
