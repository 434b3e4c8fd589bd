// q9probe logon against the simulated gateway over TLS: the library registered
// in private settings, created by ProgID, answering with its event.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "com/runtime.h"
#include "gateway_process.h"
#include "machine_settings.h"
#include "probe_run.h"
#include "registry/registry.h"
#include "temp_dir.h"

namespace {

using q9apitest::Hex;
using q9apitest::SetMachineValue;

// The logon in the process with an agent signing key the gateway knows; the
// probe's environment (private settings, the gateway's CA).
std::string PrepareSigningGateway(const q9test::TempDir& dir, q9gw::GatewayProcess& gw) {
  ::setenv("Q9_REGISTRY_ROOT", dir.path().c_str(), 1);
  // These settings are written while Q9_REGISTRY_ROOT points at the test's own directory, so they
  // land where the probe will look. The variable is unset again before returning, and the probe
  // gets it through the returned string instead.
  q9apitest::SetSingleProcessLogon(1);
  unsigned char key[64];
  // A fixed pattern cut to one byte: index 0 gives 3, index 36 gives 255, and index 37 gives 262,
  // which wraps to 6.
  for (int i = 0; i < 64; ++i) key[i] = static_cast<unsigned char>(i * 7 + 3);
  SetMachineValue("AgentSignatureKey", REG_BINARY, key, sizeof key);
  // The gateway gets the same 64 bytes, as hex, that the machine setting holds; the two must stay
  // equal for the gateway to know the key.
  gw.configure(R"({"gateway": {"agent_key": ")" + Hex(key, sizeof key) + R"("}})");
  ::unsetenv("Q9_REGISTRY_ROOT");
  return "Q9_REGISTRY_ROOT=" + dir.path() + " TMPDIR=" + dir.path() + " XDG_DATA_HOME=" + dir.path() +
         " SSL_CERT_FILE=" + gw.caFile();
}

TEST(ProbeLogon, PrintsTheEventAndAnswersWithItsExitCode) {
  q9test::TempDir dir;
  q9gw::GatewayProcess gw;
  const std::string env = PrepareSigningGateway(dir, gw);
  int rc = -1;
  EXPECT_EQ(q9test::RunProbe({"com", "register", Q9QNAPI_LIBRARY}, &rc, env), "0\n");
  const std::string port = std::to_string(gw.httpsPort());
  // The landing path travels as the VHOST cookie of the first request, its trailing slash kept.
  std::string out = q9test::RunProbe({"logon", "localhost", port, "alice", "secret", "--landing", "portal/"}, &rc, env);
  EXPECT_EQ(out, "OnOpenSession https://localhost:" + port + "/vdesk/index.php3\n");
  EXPECT_EQ(rc, 0);
  auto rec = gw.recorded();
  // Asserted, not expected, because the next line indexes the first request.
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_EQ(rec[0].cookies.at("VHOST"), "portal/");

  out = q9test::RunProbe({"logon", "localhost", port, "alice", "wrong"}, &rc, env);
  // 0x80070005 is E_ACCESSDENIED. The refused logon is still reported through an event, whereas
  // the bad port below gives a plain "failed" line with 87, ERROR_INVALID_PARAMETER, and no event.
  EXPECT_EQ(out, "OnOpenSessionFailed 0x80070005 Authentication failed\n");
  EXPECT_EQ(rc, 1);
  out = q9test::RunProbe({"logon", "localhost", "0", "alice", "secret"}, &rc, env);
  EXPECT_EQ(out, "failed 87 bad port 0\n");
  EXPECT_EQ(rc, 1);
}

// With the logon in the logon-UI process (the default road) and no display
// at all: a classic logon needs no window on a screen, so the process runs it.
TEST(ProbeLogon, AClassicLogonInTheLogonUIProcessNeedsNoDisplay) {
  q9test::TempDir dir;
  q9gw::GatewayProcess gw;
  // Empty values, so that a display of the machine running the tests does not reach the probe and
  // hide a dependence on one.
  const std::string env = PrepareSigningGateway(dir, gw) + " DISPLAY= WAYLAND_DISPLAY=";
  ::setenv("Q9_REGISTRY_ROOT", dir.path().c_str(), 1);
  // Overrides the 1 that PrepareSigningGateway stored. The registry variable has to be set again
  // around this call, since that helper unset it.
  q9apitest::SetSingleProcessLogon(0);
  ::unsetenv("Q9_REGISTRY_ROOT");
  int rc = -1;
  EXPECT_EQ(q9test::RunProbe({"com", "register", Q9QNAPI_LIBRARY}, &rc, env), "0\n");
  const std::string port = std::to_string(gw.httpsPort());
  std::string out = q9test::RunProbe({"logon", "localhost", port, "alice", "secret"}, &rc, env);
  // The session adopted from the logon-UI process is announced at its base address.
  EXPECT_EQ(out, "OnOpenSession https://localhost:" + port + "\n");
  EXPECT_EQ(rc, 0);
  // The same number of requests as the logon within one process makes.
  EXPECT_EQ(gw.recorded().size(), 4u);
}

TEST(ProbeLogon, OAuthLogonWithATokenSendsItAsBearerAndPrintsTheEvents) {
  q9test::TempDir dir;
  q9gw::GatewayProcess gw;
  const std::string env = PrepareSigningGateway(dir, gw);
  int rc = -1;
  EXPECT_EQ(q9test::RunProbe({"com", "register", Q9QNAPI_LIBRARY}, &rc, env), "0\n");
  const std::string port = std::to_string(gw.httpsPort());
  std::string out = q9test::RunProbe({"oauthlogon", "localhost", port, "q9-client", "", "openid", "--token", "tok-9",
                                      "--user", "alice", "--password", "secret"},
                                     &rc, env);
  EXPECT_EQ(out, "OnOpenSession https://localhost:" + port + "/vdesk/index.php3\n");
  EXPECT_EQ(rc, 0);
  auto rec = gw.recorded();
  ASSERT_FALSE(rec.empty());
  // The token from the command line must already be on the first request.
  EXPECT_EQ(rec[0].header("Authorization"), "Bearer tok-9");

  // Incomplete settings: the one OAuth event, and no request.
  out = q9test::RunProbe({"oauthlogon", "localhost", port, "q9-client", "", "openid"}, &rc, env);
  EXPECT_EQ(out, "OnOAuthCompleteCallback 0xA0040300\n");
  EXPECT_EQ(rc, 1);
  // The count is unchanged since the successful logon, which proves that the incomplete settings
  // were turned down before anything was sent.
  EXPECT_EQ(gw.recorded().size(), rec.size());
}

TEST(ProbeLogon, ListsFavouritesKeepsTheSessionAliveAndCloses) {
  q9test::TempDir dir;
  q9gw::GatewayProcess gw;
  ::setenv("Q9_REGISTRY_ROOT", dir.path().c_str(), 1);
  // No signing key is set up here, so PrepareSigningGateway is not used and the environment string
  // is built by hand.
  q9apitest::SetSingleProcessLogon(1);
  ::unsetenv("Q9_REGISTRY_ROOT");
  // A gateway of the older generation, which takes the hang-up request, and gives no token.
  gw.configure(R"({"gateway": {"older": true, "token": "", "tin": 600000}})");
  const std::string env = "Q9_REGISTRY_ROOT=" + dir.path() + " TMPDIR=" + dir.path() + " XDG_DATA_HOME=" + dir.path() +
                          " SSL_CERT_FILE=" + gw.caFile();
  int rc = -1;
  EXPECT_EQ(q9test::RunProbe({"com", "register", Q9QNAPI_LIBRARY}, &rc, env), "0\n");
  const std::string port = std::to_string(gw.httpsPort());
  const std::string base = "https://localhost:" + port;
  std::string out = q9test::RunProbe(
      {"logon", "localhost", port, "alice", "secret", "--favorites", "TERMINAL", "--close", "0x4002"}, &rc, env);
  // A pattern is needed because the session id differs from run to run; it must be 32 lowercase
  // hex digits. The literal question mark and dots are escaped.
  EXPECT_TRUE(std::regex_match(out, std::regex("OnOpenSession " + base + "/vdesk/index\\.php3\n"
                                               "favorite Desktop \\?Z=0,3\n"
                                               "  session_id=[0-9a-f]{32}\n  host=127\\.0\\.0\\.1\n  port=3389\n"
                                               "OnCloseSession\n")))
      << out;
  EXPECT_EQ(rc, 0);
  // The hang-up code is given in hex and sent in decimal: 0x4002 is 4 * 4096 + 2 = 16386.
  EXPECT_EQ(gw.recorded().back().target, "/vdesk/hangup.php3?outform=xml&hangup_error=16386");

  out = q9test::RunProbe({"logon", "localhost", port, "alice", "secret", "--keepalive", "2", "--close"}, &rc, env);
  EXPECT_EQ(rc, 0) << out;
  // These lines are looked for separately, so neither their order nor other output between them
  // matters. Both 600000 values match the tin configured above. The newline before OnCloseSession
  // makes sure it starts a line of its own.
  for (const char* line : {"OnCheckSessionComplete 600000\n", "OnResetSessionTimeoutComplete 600000\n",
                           "OnGetSessionInfoComplete\n", "  max_session_timeout=36000\n", "  inactivity_timeout=900\n",
                           "\nOnCloseSession\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;

  // 0x80004001 is E_NOTIMPL. The logon itself succeeds and its event is printed first, yet the
  // exit code is 1 because the favourites failed.
  out = q9test::RunProbe({"logon", "localhost", port, "alice", "secret", "--favorites", "PRINTER"}, &rc, env);
  EXPECT_EQ(out, "OnOpenSession " + base + "/vdesk/index.php3\nOnGetFavoritesFailed 0x80004001 Requested favorite "
                 "type not supported\n");
  EXPECT_EQ(rc, 1);
  // The output holds no OnOpenSession, so a bad hang-up code is refused before a session is opened
  // that could not then be closed as asked.
  out = q9test::RunProbe({"logon", "localhost", port, "alice", "secret", "--close", "x"}, &rc, env);
  EXPECT_EQ(out, "failed 87 bad hang-up code x\n");
}

}  // namespace
