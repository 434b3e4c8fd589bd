// q9probe get and ntlm-negotiate, run as a program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gateway_process.h"
#include "proxy_peers.h"
#include "registry_sandbox.h"

namespace {

// Runs the q9probe program through a shell and judges its exit status and standard output. The
// gateway and Squid are started first, because their ports go into the command line. A successful
// get prints the status line and the body and exits with 0, while a failed request prints
// "failed", a code and a text and exits with 1.
struct ProbeRun {
  int status;
  std::string out;
};

// The arguments reach the shell as written, so callers must quote what the shell would change.
// Without Q9_BUILD_DIR the program is looked up under the current directory. Standard error is
// discarded, which leaves r.out exact enough to compare. Status -1 means the pipe could not be
// opened or the program did not exit normally.
ProbeRun Probe(const std::string& arguments) {
  const char* build = std::getenv("Q9_BUILD_DIR");
  std::string cmd = std::string(build ? build : ".") + "/tests/tools/q9probe/q9probe " + arguments + " 2>/dev/null";
  ProbeRun r{-1, {}};
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // The output is read to its end before this call closes the pipe and waits; closing earlier
  // could stop a program that is still writing.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(Q9ProbeProxy, NtlmNegotiatePrintsTheToken) {
  ProbeRun r = Probe("ntlm-negotiate");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "TlRMTVNTUAABAAAAB4KIoAAAAAAgAAAAAAAAACAAAAA=\n");
}

TEST(Q9ProbeProxy, GetThroughSquidToTheGateway) {
  RegistrySandbox registry;
  q9gw::GatewayProcess gw;
  q9peers::SquidOptions o;
  o.basicUsers["alice"] = "s3cret";
  q9peers::Squid squid(o);
  std::string url = "http://127.0.0.1:" + std::to_string(gw.httpPort()) + "/pre/config.php?version=2.0";
  ProbeRun r = Probe("get " + url + " --proxy 127.0.0.1:" + std::to_string(squid.port()) + " --user alice --password s3cret");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.compare(0, 16, "HTTP/1.1 200 OK\n"), 0) << r.out;
  EXPECT_NE(r.out.find("<PROFILE VERSION=\"2.0\">"), std::string::npos);
  // Squid logs a tunnel even though the URL is plain http: the probe uses CONNECT for both
  // schemes.
  EXPECT_NE(squid.accessLog().find("TCP_TUNNEL/200"), std::string::npos);

  // Without credentials the proxy refuses, and no dialog can ask.
  r = Probe("get " + url + " --proxy 127.0.0.1:" + std::to_string(squid.port()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.compare(0, 11, "failed 407 "), 0) << r.out;
}

TEST(Q9ProbeProxy, GetOverTlsThroughAnNtlmSquid) {
  RegistrySandbox registry;
  q9gw::GatewayProcess gw;
  // The probe inherits this variable from the test process, so it must be set before Probe runs.
  setenv("SSL_CERT_FILE", gw.caFile().c_str(), 1);  // the gateway's test CA is the trusted root
  q9peers::SquidOptions o;
  o.ntlm = true;
  q9peers::Squid squid(o);
  std::string url = "https://127.0.0.1:" + std::to_string(gw.httpsPort()) + "/pre/config.php?version=2.0";
  // The single quotes keep the shell from consuming the backslash between domain and user.
  ProbeRun r = Probe("get " + url + " --proxy 127.0.0.1:" + std::to_string(squid.port()) +
                     " --user 'CORP\\bob' --password x");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.compare(0, 16, "HTTP/1.1 200 OK\n"), 0) << r.out;
  EXPECT_NE(r.out.find("<PROFILE VERSION=\"2.0\">"), std::string::npos);
  auto rec = gw.recorded();
  // The refused NTLM legs end at the proxy, so the gateway sees a single request.
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_TRUE(rec[0].tls);
  EXPECT_FALSE(rec[0].hasHeader("Cookie"));
}

TEST(Q9ProbeProxy, GetDirectAndUsageErrors) {
  RegistrySandbox registry;
  q9gw::GatewayProcess gw;
  gw.configure(R"({"routes": {"GET /gone": [{"status": 404}]}})");
  std::string base = "http://127.0.0.1:" + std::to_string(gw.httpPort());
  ProbeRun r = Probe("get " + base + "/");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Simulated gateway"), std::string::npos);
  r = Probe("get " + base + "/gone");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.compare(0, 11, "failed 404 "), 0) << r.out;
  // An unsupported scheme and a proxy without a port both end in code 87.
  EXPECT_EQ(Probe("get ftp://x/").out.compare(0, 10, "failed 87 "), 0);
  EXPECT_EQ(Probe("get " + base + " --proxy nope").out.compare(0, 10, "failed 87 "), 0);
}

}  // namespace
