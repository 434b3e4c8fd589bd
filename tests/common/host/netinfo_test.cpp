// Adapter counts in a network namespace of the test's own, where the
// adapters are made and taken down at will.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture_log.h"
#include "m_netinfo.h"

namespace {

bool SetUp(const char* name, bool up) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, name, IF_NAMESIZE - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (up) req.ifr_flags |= IFF_UP;
  else req.ifr_flags &= ~IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return ok;
}

// A tunnel adapter with a carrier while this process holds it open.
int AttachedTun(const char* name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq req{};
  req.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(req.ifr_name, name, IF_NAMESIZE - 1);
  if (::ioctl(fd, TUNSETIFF, &req) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A tunnel adapter that stays without a carrier: made persistent, then let go.
bool DetachedTun(const char* name) {
  int fd = AttachedTun(name);
  if (fd < 0 || ::ioctl(fd, TUNSETPERSIST, 1) != 0) return false;
  ::close(fd);
  return true;
}

struct Counts {
  int newer;
  int older;
};

Counts Count() {
  CNetworkInfo info;
  EXPECT_EQ(info.Init(), 0);
  Counts c{info.GetNumOfAdapters2(), info.GetNumOfAdaptersFallback()};
  return c;
}

// Runs the body in a child in a new network namespace; the child reports
// through its exit code: 0 passed, anything else the failed step.
int InNamespace(int (*body)()) {
  pid_t p = ::fork();
  if (p == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(100);
    ::_exit(body());
  }
  int st = 0;
  ::waitpid(p, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 99;
}

bool CanMakeNamespaces() {
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0) return false;
  return InNamespace([] { return 0; }) == 0;
}

int Scenario() {
  Counts c = Count();
  if (c.newer != 0 || c.older != 0) return 1;  // only a loopback adapter, down
  if (!SetUp("lo", true)) return 2;
  c = Count();
  if (c.newer != 0 || c.older != 0) return 3;  // loopback never counts
  if (!DetachedTun("cable0") || !SetUp("cable0", true)) return 4;
  c = Count();
  if (c.newer != 0 || c.older != 0) return 5;  // up, but no carrier
  int a = AttachedTun("wifi0");
  int b = AttachedTun("virt0");
  if (a < 0 || b < 0 || !SetUp("wifi0", true) || !SetUp("virt0", true)) return 6;
  c = Count();
  if (c.newer != 2 || c.older != 2) return 7;
  if (!SetUp("virt0", false)) return 8;
  c = Count();
  if (c.newer != 1 || c.older != 1) return 9;
  return 0;
}

int ManyAdapters() {
  // More link data than the first 15000-byte buffer holds.
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    std::string name = "t" + std::to_string(i);
    int fd = AttachedTun(name.c_str());
    if (fd < 0 || !SetUp(name.c_str(), true)) return 1;
    fds.push_back(fd);
  }
  Counts c = Count();
  if (c.newer != 40) return 2;
  if (c.older != 40) return 3;
  return 0;
}

TEST(NetworkInfo, CountsConnectedAdaptersOnly) {
  if (!CanMakeNamespaces()) GTEST_SKIP() << "needs root, network namespaces and /dev/net/tun";
  EXPECT_EQ(InNamespace(Scenario), 0);
}

TEST(NetworkInfo, ReadsAllAdaptersBeyondTheFirstBuffer) {
  if (!CanMakeNamespaces()) GTEST_SKIP() << "needs root, network namespaces and /dev/net/tun";
  EXPECT_EQ(InNamespace(ManyAdapters), 0);
}

TEST(NetworkInfo, UnboundQueriesCountNothing) {
  CaptureLog log(1);
  CNetworkInfo info;
  EXPECT_EQ(info.GetNumOfAdapters2(), 0);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("CNetworkInfo::GetNumOfAdapters, GetProcAddress on GetAdaptersInfo failed"),
            std::string::npos)
      << log.lines[0];
  // Without the newer query the older one answers.
  info.Init();
  info.m_pGetAdaptersAddresses = nullptr;
  Counts c{info.GetNumOfAdapters2(), info.GetNumOfAdaptersFallback()};
  EXPECT_EQ(c.newer, c.older);
}

}  // namespace
