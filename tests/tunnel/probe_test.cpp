// q9probe connect: the command-line face of the socket channel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "loopback.h"
#include "probe_run.h"

namespace {

std::string Probe(const std::vector<std::string>& args, int* rc) { return q9test::RunProbePrivate(args, rc); }

// Each probe run rewrites rc, and 0 stands for a connection made while 1 stands for a failure
// reported as "failed <code> <text>".
TEST(ProbeConnect, ConnectedRefusedUnknownAndTimedOut) {
  loopback::Server server(nullptr);
  int rc = -1;
  EXPECT_EQ(Probe({"connect", "127.0.0.1", std::to_string(server.port())}, &rc), "connected 127.0.0.1\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Probe({"connect", "localhost", std::to_string(server.port())}, &rc), "connected 127.0.0.1\n");
  EXPECT_EQ(rc, 0);

  // A search with rfind from position 0 can match only at the start, so this checks the code as a
  // prefix and leaves the message text after it open.
  std::string refused = Probe({"connect", "127.0.0.1", std::to_string(loopback::RefusingPort())}, &rc);
  EXPECT_EQ(refused.rfind("failed 10061 ", 0), 0u) << refused;
  EXPECT_EQ(rc, 1);

  loopback::Blackhole hole;
  auto start = std::chrono::steady_clock::now();
  std::string late = Probe({"connect", "127.0.0.1", std::to_string(hole.port()), "--timeout", "300"}, &rc);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(late.rfind("failed 10060 ", 0), 0u) << late;
  EXPECT_EQ(rc, 1);

  EXPECT_EQ(Probe({"connect", "-bad", "443"}, &rc), "failed 11001 No such host is known.\n");
  // 70000 is above 65535, the highest TCP port, so the argument itself is rejected.
  EXPECT_EQ(Probe({"connect", "127.0.0.1", "70000"}, &rc).rfind("failed 87 ", 0), 0u);
  EXPECT_EQ(rc, 1);
}

}  // namespace
