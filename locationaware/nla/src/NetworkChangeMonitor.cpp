#include "NetworkChangeMonitor.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include "m_exception.h"
#include "m_log.h"

// ---- the base ------------------------------------------------------------------------

CNetworkChangeMonitor::CNetworkChangeMonitor() : m_stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CNetworkChangeMonitor::~CNetworkChangeMonitor() {
  // Subclasses stop in their own destructors; this only frees what is left.
  if (m_stopFd >= 0) ::close(m_stopFd);
}

DWORD CNetworkChangeMonitor::ThreadProc(void* self) { return static_cast<CNetworkChangeMonitor*>(self)->Run(); }

bool CNetworkChangeMonitor::Start() {
  if (!m_bInitialized) {
    if (!Init()) return false;
    m_bInitialized = true;
  }
  if (m_bThreadStarted && m_thread.isRunning()) return true;
  std::uint64_t drain = 0;
  while (m_stopFd >= 0 && ::read(m_stopFd, &drain, sizeof drain) > 0) {
  }
  if (m_stopFd < 0 || !m_thread.Init(&CNetworkChangeMonitor::ThreadProc, this)) {
    Q9LOG_ERRORF("CNetworkChangeMonitor::Start", "Error creating network monitor thread. _beginthreadex failed: errno = %1",
                 errno);
    return false;
  }
  m_bThreadStarted = true;
  return true;
}

void CNetworkChangeMonitor::Stop() {
  if (!m_bThreadStarted) return;
  m_bThreadStarted = false;
  std::uint64_t one = 1;
  if (m_stopFd >= 0) (void)!::write(m_stopFd, &one, sizeof one);
  if (!m_thread.waitForFinish(kStopWaitMs)) {
    Q9LOG_WARN("CNetworkChangeMonitor::Stop", "Timed out waiting for network monitoring thread to finish. Terminating thread.");
    // Never left running: it uses this monitor, which its owner destroys
    // after the stop. Its wait ends on the stop descriptor, so it ends.
    m_thread.waitForFinish(INFINITE);
  }
}

void CNetworkChangeMonitor::FireChangeNotifyEvent() {
  std::vector<INetworkChangeNotifyHandler*> handlers;
  if (!Snapshot(&handlers, "CNetworkChangeMonitor::FireChangeNotifyEvent")) return;
  for (INetworkChangeNotifyHandler* handler : handlers) {
    if (!handler) continue;
    try {
      handler->OnNetworkChange();
    } catch (const UBreakException&) {
    } catch (...) {
      Q9LOG_CAUGHT("CNetworkChangeMonitor::FireChangeNotifyEvent",
                   "CNetworkChangeMonitor::FireChangeNotifyEvent - exception");
    }
  }
}

// ---- route netlink -------------------------------------------------------------------

bool CanUseRouteNetlink() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

CIpInterfaceChangeMonitor::~CIpInterfaceChangeMonitor() {
  Stop();
  if (m_socket >= 0) ::close(m_socket);
}

bool CIpInterfaceChangeMonitor::Init() {
  if (m_socket >= 0) return true;
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) {
    Q9LOG_ERRORF("CIpInterfaceChangeMonitor::Init", "GetProcAddress failed: NotifyIpInterfaceChange. Error: %1", errno);
    return false;
  }
  m_socket = fd;
  return true;
}

bool CIpInterfaceChangeMonitor::Start() {
  static const char* kWhere = "CIpInterfaceChangeMonitor::Start";
  Q9LOG_DETAIL(kWhere, "Starting IP interface monitor");
  if (!m_bInitialized) {
    if (!Init()) return false;
    m_bInitialized = true;
  }
  if (!m_bRegistered) {
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(m_socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      Q9LOG_ERRORF(kWhere, "Failed to start IP interface monitor. Error:%1", errno);
      return false;
    }
    if (!CNetworkChangeMonitor::Start()) {
      Q9LOG_ERRORF(kWhere, "Failed to start IP interface monitor. Error:%1", errno);
      return false;
    }
    m_bRegistered = true;
  }
  Q9LOG_DETAIL(kWhere, "IP interface monitor successfully started");
  return true;
}

void CIpInterfaceChangeMonitor::Stop() {
  static const char* kWhere = "CIpInterfaceChangeMonitor::Stop";
  Q9LOG_DETAIL(kWhere, "Stopping IP interface monitor");
  if (!m_bRegistered) return;
  CNetworkChangeMonitor::Stop();
  // A socket bound to the groups cannot be unbound: a fresh one serves the next start.
  if (m_socket >= 0) ::close(m_socket);
  m_socket = -1;
  m_bInitialized = false;
  m_bRegistered = false;
  Q9LOG_DETAIL(kWhere, "Successfully stopped IP interface monitor");
}

DWORD CIpInterfaceChangeMonitor::Run() {
  alignas(nlmsghdr) unsigned char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{m_stopFd, POLLIN, 0}, {m_socket, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Q9LOG_ERRORF("CIpInterfaceChangeMonitor::Run", "WaitForMultipleObjects failed.  Error: %1", errno);
      return 1;
    }
    if (fds[0].revents) return 0;
    if (!fds[1].revents) continue;
    bool changed = false;
    for (;;) {
      ssize_t got = ::recv(m_socket, buffer, sizeof buffer, 0);
      if (got < 0) {
        // An overrun lost notifications: something changed all the same.
        if (errno == ENOBUFS) changed = true;
        if (errno == EINTR || errno == ENOBUFS) continue;
        break;
      }
      if (got == 0) break;
      int length = static_cast<int>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
        switch (h->nlmsg_type) {
          case RTM_NEWLINK:
          case RTM_DELLINK:
          case RTM_NEWADDR:
          case RTM_DELADDR:
            changed = true;
            break;
          default:
            break;
        }
      }
    }
    if (changed) FireChangeNotifyEvent();
  }
}

// ---- interface-list polling ----------------------------------------------------------

namespace {

// What the poll compares: each interface's name, flags and addresses.
using InterfaceSet = std::set<std::tuple<std::string, unsigned, std::string>>;

bool ReadInterfaces(InterfaceSet* out) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    std::string address;
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      address.assign(reinterpret_cast<const char*>(&a->sin_addr), sizeof a->sin_addr);
    } else if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      address.assign(reinterpret_cast<const char*>(&a->sin6_addr), sizeof a->sin6_addr);
    }
    out->emplace(i->ifa_name ? i->ifa_name : "", i->ifa_flags & (IFF_UP | IFF_RUNNING), address);
  }
  ::freeifaddrs(list);
  return true;
}

}  // namespace

CNetworkAddrChangeMonitor::~CNetworkAddrChangeMonitor() { Stop(); }

DWORD CNetworkAddrChangeMonitor::Run() {
  InterfaceSet last;
  if (!ReadInterfaces(&last)) {
    Q9LOG_ERRORF("CNetworkAddrChangeMonitor::Run", "NotifyAddrChange failed.  Error: %1", errno);
    return 1;
  }
  for (;;) {
    pollfd stop{m_stopFd, POLLIN, 0};
    int n = ::poll(&stop, 1, static_cast<int>(m_dwPollMs));
    if (n < 0 && errno != EINTR) {
      Q9LOG_ERRORF("CNetworkAddrChangeMonitor::Run", "WaitForMultipleObjects failed.  Error: %1", errno);
      continue;
    }
    if (n > 0) return 0;
    InterfaceSet now;
    if (!ReadInterfaces(&now)) continue;
    if (now != last) {
      last.swap(now);
      FireChangeNotifyEvent();
    }
  }
}

std::unique_ptr<CNetworkChangeMonitor> CreateChangeMonitor() {
  if (CanUseRouteNetlink()) return std::make_unique<CIpInterfaceChangeMonitor>();
  return std::make_unique<CNetworkAddrChangeMonitor>();
}
