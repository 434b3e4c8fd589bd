#include "system_helpers.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "m_exception.h"
#include "m_log.h"
#include "m_netinfo.h"
#include "u_net.h"
#include "win/codepage.h"

namespace {

struct Link {
  std::string name;
  std::string alias;
  unsigned flags = 0;
};

// The network interfaces of this process's network namespace; 0 or the error.
DWORD ListLinks(std::vector<Link>& links) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Win32FromErrno(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!q9netinfo::SendLinkRequest(fd, true, 0)) return Win32FromErrno(errno);
  std::vector<char> buffer(32768);
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? Win32FromErrno(errno) : ERROR_INVALID_DATA;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return 0;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return Win32FromErrno(-e->error);
      }
      if (h->nlmsg_type != RTM_NEWLINK) continue;
      auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      Link link;
      link.flags = info->ifi_flags;
      int attrLen = static_cast<int>(IFLA_PAYLOAD(h));
      for (auto* a = IFLA_RTA(info); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        const char* data = static_cast<const char*>(RTA_DATA(a));
        std::size_t len = RTA_PAYLOAD(a);
        std::string text(data, strnlen(data, len));
        if (a->rta_type == IFLA_IFNAME) link.name = text;
        else if (a->rta_type == IFLA_IFALIAS) link.alias = text;
      }
      links.push_back(std::move(link));
    }
  }
}

}  // namespace

bool IsVPNConnected() {
  const char* kWhere = "IsVPNConnected";
  Q9LOG_DETAIL(kWhere, "Checking Q9 VPN connection");
  std::vector<Link> links;
  if (DWORD rc = ListLinks(links))
    throw UException(static_cast<int>(rc), "IsVPNConnected() - Can not enumerate RAS connection, dwRet = %d",
                     static_cast<int>(rc));
  for (const Link& link : links) {
    bool ours = false;
    for (const char* adapter : kClientAdapterNames)
      ours = ours || link.alias.compare(0, std::strlen(adapter), adapter) == 0;
    if (ours && (link.flags & IFF_UP) && (link.flags & IFF_RUNNING)) {
      Q9LOG_DETAIL(kWhere, SFormat("[NLA] Detected Q9 VPN connection: '%s'", link.name.c_str()));
      return true;
    }
  }
  return false;
}

int getaddrinfoT(const char16_t* host, const char16_t* port, const addrinfo* hints, addrinfo** result) {
  const char* kWhere = "getaddrinfoT";
  int code = 0;
  try {
    std::string narrowHost = WideToUtf8(host);
    if (narrowHost.empty()) throw UException(-1, "Unable to convert host (%s)", narrowHost.c_str());
    std::string narrowPort;
    if (port) {
      narrowPort = WideToUtf8(port);
      if (narrowPort.empty()) throw UException(-1, "Unable to convert port");
    }
    int rc = ::getaddrinfo(narrowHost.c_str(), port ? narrowPort.c_str() : nullptr, hints, result);
    int wsa = q9tunnel::WsaFromResolver(rc, errno);
    SetLastError(static_cast<DWORD>(wsa));
    return wsa;
  }
  Q9_CATCH_BOUNDARY(kWhere, "getaddrinfoT - EXCEPTION", code)
  return code;
}

BOOL DisableWow64FsRedirection(void**) { return 0; }
BOOL RevertWow64FsRedirection(void*) { return 0; }
