// `q9probe dnssuffix` on the real resolver of a private mount and network
// namespace: a file of the test's own is bound over /etc/resolv.conf, dnsmasq
// on 127.0.0.1:53 answers only host.tun.test, and a stand-in of systemd and
// resolved on a private bus counts the DNS client's notifications. While the
// patch holds, `getent hosts host` finds the host through the search list;
// after it ends it does not; after the patch is killed, the recovery puts the
// file back and drops the backups.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "netns.h"
#include "systemd_standin.h"
#include "probe_run.h"
#include "temp_dir.h"

namespace {

bool Resolves() {
  std::string out;
  return q9test::RunProgram({"getent", "hosts", "host"}, &out) == 0 && out.find("10.11.12.13") != std::string::npos;
}

int Scenario() {
  // A host name without a domain, so the resolver derives no search list of its own.
  if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname("q9test", 6) != 0) return 1;
  q9test::TempDir dir;
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  ::setenv("Q9_REGISTRY_ROOT", dir.path().c_str(), 1);
  const std::string original = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  std::ofstream(dir / "resolv.conf") << original;
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n";
  if (::mount((dir / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return 2;
  if (q9test::RunProgram({"ip", "link", "set", "lo", "up"}) != 0) return 3;
  q9test::Program dnsmasq({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--listen-address=127.0.0.1",
                           "--bind-interfaces", "--port=53", "--no-resolv", "--no-hosts", "--pid-file=",
                           "--user=root", "--address=/host.tun.test/10.11.12.13"});
  q9test::SystemdStandIn services;
  if (!services.Start(dir.path(), R"({"systemd-resolved.service": "active"})")) return 4;
  if (!q9test::WaitUntil([] {
        std::string o;
        return q9test::RunProgram({"getent", "hosts", "host.tun.test"}, &o) == 0;
      }, 10000))
    return 5;
  if (Resolves()) return 6;  // no search list yet

  const std::string probe = q9test::ToolPath("q9probe");
  {
    q9test::Program patch({probe, "dnssuffix", "patch", "tun.test"});
    if (!q9test::WaitUntil([&] { return patch.Output().find("patched 1\n") != std::string::npos; }, 20000)) return 7;
    if (q9test::ReadText(dir / "resolv.conf") != "nameserver 127.0.0.1\noptions timeout:1 attempts:1\nsearch tun.test\n")
      return 8;
    if (!Resolves()) return 9;
    patch.Signal(SIGTERM);
    if (patch.Wait(20000) != 0 || patch.Output().find("restored 1\n") == std::string::npos) return 10;
  }
  if (q9test::ReadText(dir / "resolv.conf") != original || Resolves()) return 11;

  {
    q9test::Program patch({probe, "dnssuffix", "patch", "tun.test"});
    if (!q9test::WaitUntil([&] { return patch.Output().find("patched 1\n") != std::string::npos; }, 20000)) return 12;
    patch.Signal(SIGKILL);
    patch.Wait(5000);
  }
  if (q9test::ReadText(dir / "resolv.conf").find("search tun.test") == std::string::npos) return 13;
  if (q9test::ReadText(dir / "HKEY_LOCAL_MACHINE.reg").find("SearchList_Q9_BACKUP_VALUE") == std::string::npos) return 14;
  int flushes = services.Calls("FlushCaches");
  std::string recovered;
  if (q9test::RunProgram({probe, "dnssuffix", "recover"}, &recovered, 20000) != 0 ||
      recovered.find("recovered 1\n") == std::string::npos)
    return 15;
  if (q9test::ReadText(dir / "resolv.conf") != original || Resolves()) return 16;
  if (q9test::ReadText(dir / "HKEY_LOCAL_MACHINE.reg").find("_Q9_BACKUP_VALUE") != std::string::npos) return 17;
  if (services.Calls("FlushCaches") != flushes + 1) return 18;
  // Nothing left: a second recovery restores nothing and notifies nobody.
  if (q9test::RunProgram({probe, "dnssuffix", "recover"}, &recovered, 20000) != 0 ||
      recovered.find("recovered 0\n") == std::string::npos ||
      services.Calls("FlushCaches") != flushes + 1)
    return 19;
  return 0;
}

TEST(DnsSuffixProbe, PatchResolvesRestoreAndRecoveryPutTheFileBack) {
  if (!q9test::CanMakeNetworkNamespaces()) GTEST_SKIP() << "needs root and mount and network namespaces";
  if (!q9test::SystemdStandIn::Available())
    GTEST_SKIP() << "needs python3-dbus for the service manager's stand-in";
  EXPECT_EQ(q9test::InNetworkNamespace(Scenario, true, 90), 0);
}

}  // namespace
