// The client's own network access seen on the interfaces (in a network
// namespace of the test's own), and wide host names resolved.
#include <gtest/gtest.h>
#include <netdb.h>

#include <string>

#include "client_env.h"
#include "probe_run.h"
#include "system_helpers.h"

namespace {

class SystemHelpers : public ClientEnvTest {};

// Runs shell commands and then q9probe in a new user and network namespace
// (root there, so interfaces can be made), with a mount namespace of its own.
std::string InNamespace(const std::string& setup, const std::vector<std::string>& probe, int* rc) {
  std::string cmd = "unshare -rnm sh -c " +
                    q9test::ShellQuote(setup + " && exec " + q9test::ToolPath("q9probe") + [&] {
                      std::string a;
                      for (const auto& p : probe) a += " " + q9test::ShellQuote(p);
                      return a;
                    }()) +
                    " 2>&1";
  std::string out;
  *rc = q9test::RunCommand(cmd, &out);
  return out;
}

bool NamespacesWork() { return q9test::RunCommand("unshare -rnm true >/dev/null 2>&1") == 0; }

TEST_F(SystemHelpers, ARunningInterfaceWithTheAdaptersAliasIsTheClientsConnection) {
  if (!NamespacesWork()) GTEST_SKIP() << "no user and network namespaces here";
  int rc = -1;
  // No interface of the client: not connected.
  EXPECT_EQ(InNamespace("ip link set lo up", {"vpnconnected"}, &rc), "0\n");
  EXPECT_EQ(rc, 0);
  // The adapter's interface is up but has no carrier (nobody holds the tunnel): not connected.
  EXPECT_EQ(InNamespace("ip tuntap add dev tun0 mode tun && ip link set tun0 alias 'Tavrel Inc. VPN Adapter' && "
                        "ip link set tun0 up",
                        {"vpnconnected"}, &rc),
            "0\n");
  // Another VPN's interface, running: ignored.
  EXPECT_EQ(InNamespace("ip link add v0 type veth peer name v1 && ip link set v0 alias 'Other VPN Adapter' && "
                        "ip link set v0 up && ip link set v1 up",
                        {"vpnconnected"}, &rc),
            "0\n");
  // A second adapter of the client's (its alias continues after the name), running: connected.
  EXPECT_EQ(InNamespace("ip link add v0 type veth peer name v1 && ip link set v0 alias 'Halbrook VPN Adapter #2' && "
                        "ip link set v0 up && ip link set v1 up",
                        {"vpnconnected"}, &rc),
            "1\n");
  EXPECT_EQ(rc, 0);
}

TEST_F(SystemHelpers, AWideHostNameIsLookedUpInItsUtf8Form) {
  if (!NamespacesWork()) GTEST_SKIP() << "no user and network namespaces here";
  // A hosts file of the namespace's own answers the name; nothing leaves the machine.
  std::string hosts = dir_.path() + "/hosts";
  q9test::RunCommand("printf '127.0.0.9 b\\303\\274cher.example\\n' > " + q9test::ShellQuote(hosts));
  int rc = -1;
  std::string out = InNamespace("mount --bind " + q9test::ShellQuote(hosts) + " /etc/hosts",
                                {"resolve", "b\xc3\xbc" "cher.example", "443"}, &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("127.0.0.9"), std::string::npos) << out;
}

TEST_F(SystemHelpers, AnEmptyHostIsRefusedBeforeAnyLookup) {
  addrinfo* result = nullptr;
  EXPECT_EQ(getaddrinfoT(u"", nullptr, nullptr, &result), -1);
  EXPECT_EQ(getaddrinfoT(nullptr, u"80", nullptr, &result), -1);
  EXPECT_EQ(result, nullptr);
  EXPECT_TRUE(Logged("EXCEPTION caught: getaddrinfoT - EXCEPTION"));
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  EXPECT_EQ(getaddrinfoT(u"127.0.0.1", u"", &hints, &result), -1);  // an empty port cannot be converted
  EXPECT_EQ(getaddrinfoT(u"127.0.0.1", u"8080", &hints, &result), 0);
  ASSERT_NE(result, nullptr);
  freeaddrinfo(result);
  result = nullptr;
  EXPECT_EQ(getaddrinfoT(u"b\u00fccher", nullptr, &hints, &result), 11001);  // WSAHOST_NOT_FOUND
  EXPECT_EQ(GetLastError(), 11001u);
  void* old = nullptr;
  EXPECT_EQ(DisableWow64FsRedirection(&old), 0);
  EXPECT_EQ(RevertWow64FsRedirection(old), 0);
}

}  // namespace
