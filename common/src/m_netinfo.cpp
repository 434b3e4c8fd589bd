#include "m_netinfo.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <ifaddrs.h>
#include <net/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "m_exception.h"
#include "m_object.h"

namespace {

constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD kInitialBuffer = 15000;
constexpr DWORD IF_OPER_STATUS_CONNECTED = 4;
// Link flags of the kernel beyond the classic interface flags.
constexpr unsigned kLowerUp = 1u << 16;
constexpr unsigned kDormant = 1u << 17;

// Asks the kernel for its links: all of them (a dump) or the one of `index`.
bool SendLinkRequest(int fd, bool dump, unsigned index) {
  struct {
    nlmsghdr header;
    ifinfomsg info;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETLINK;
  request.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  request.header.nlmsg_seq = 1;
  request.info.ifi_family = AF_UNSPEC;
  request.info.ifi_index = static_cast<int>(index);
  return ::send(fd, &request, sizeof request, 0) == static_cast<ssize_t>(sizeof request);
}

// The newer query: a netlink dump of the links into the caller's buffer. A
// message larger than the buffer answers ERROR_BUFFER_OVERFLOW with its size.
DWORD NetlinkLinks(void* buffer, DWORD* size, CNetworkInfo::Adapter* out, DWORD* count) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Win32FromErrno(errno);
  if (!SendLinkRequest(fd, true, 0)) {
    DWORD e = Win32FromErrno(errno);
    ::close(fd);
    return e;
  }
  DWORD capacity = *count;
  DWORD n = 0;
  DWORD result = ERROR_SUCCESS;
  for (bool done = false; !done;) {
    // The size of the next message first, so a small buffer is reported, not cut.
    ssize_t peek = ::recv(fd, buffer, 0, MSG_PEEK | MSG_TRUNC);
    if (peek < 0) {
      if (errno == EINTR) continue;
      result = Win32FromErrno(errno);
      break;
    }
    if (static_cast<DWORD>(peek) > *size) {
      *size = static_cast<DWORD>(peek);
      result = ERROR_BUFFER_OVERFLOW;
      break;
    }
    ssize_t len = ::recv(fd, buffer, *size, 0);
    if (len < 0) {
      if (errno == EINTR) continue;
      result = Win32FromErrno(errno);
      break;
    }
    for (auto* h = static_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(len)); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        result = ERROR_INVALID_DATA;
        done = true;
        break;
      }
      if (h->nlmsg_type != RTM_NEWLINK) continue;
      auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      if (n < capacity) out[n] = {static_cast<unsigned>(info->ifi_index), info->ifi_type == ARPHRD_LOOPBACK};
      ++n;
    }
  }
  ::close(fd);
  if (result == ERROR_SUCCESS && n > capacity) result = ERROR_BUFFER_OVERFLOW;
  *count = n;
  if (result == ERROR_SUCCESS && n == 0) result = ERROR_NO_DATA;
  return result;
}

// The older query: the interfaces of getifaddrs, without loopback ones (it
// never listed them).
DWORD InterfaceList(void*, DWORD*, CNetworkInfo::Adapter* out, DWORD* count) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Win32FromErrno(errno);
  std::set<std::string> seen;
  DWORD n = 0;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || (a->ifa_flags & IFF_LOOPBACK) || !seen.insert(a->ifa_name).second) continue;
    unsigned index = ::if_nametoindex(a->ifa_name);
    if (!index) continue;
    if (n < *count) out[n] = {index, false};
    ++n;
  }
  ::freeifaddrs(list);
  DWORD capacity = *count;
  *count = n;
  return n > capacity ? ERROR_BUFFER_OVERFLOW : ERROR_SUCCESS;
}

// An adapter's row, asked of the kernel by index: up with a carrier and not
// dormant is operational (5); anything else is down (2), which does not count.
// The carrier flag is read directly: the running flag follows it only after
// the kernel's deferred link-state work.
DWORD InterfaceRow(unsigned index, DWORD* operStatus) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Win32FromErrno(errno);
  DWORD result = ERROR_NOT_FOUND;
  if (SendLinkRequest(fd, false, index)) {
    alignas(nlmsghdr) char buf[16384];
    ssize_t len;
    do len = ::recv(fd, buf, sizeof buf, 0);
    while (len < 0 && errno == EINTR);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); len > 0 && NLMSG_OK(h, static_cast<unsigned>(len));
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type != RTM_NEWLINK) continue;
      auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      if (static_cast<unsigned>(info->ifi_index) != index) continue;
      unsigned flags = info->ifi_flags;
      bool up = (flags & IFF_UP) && (flags & kLowerUp) && !(flags & kDormant);
      *operStatus = up ? 5 : 2;  // operational, or down
      result = ERROR_SUCCESS;
      break;
    }
  } else {
    result = Win32FromErrno(errno);
  }
  ::close(fd);
  return result;
}

}  // namespace

CNetworkInfo::~CNetworkInfo() = default;

int CNetworkInfo::Init() {
  // The queries are part of this system: nothing is loaded, so binding cannot fail.
  if (!m_pGetAdaptersInfo) m_pGetAdaptersInfo = InterfaceList;
  if (!m_pGetIfEntry) m_pGetIfEntry = InterfaceRow;
  if (!m_pGetAdaptersAddresses) m_pGetAdaptersAddresses = NetlinkLinks;
  return 0;
}

int CNetworkInfo::GetNumOfAdapters2() {
  int count = 0;
  [[maybe_unused]] int code = 0;
  if (!m_pGetAdaptersAddresses) return GetNumOfAdaptersFallback();
  try {
    if (!m_pGetIfEntry) throw UException("GetProcAddress on GetIfEntry failed");
    AutoMemory buffer(kInitialBuffer);
    DWORD size = buffer.size();
    // Room for the adapters that a buffer of this size can describe.
    std::vector<Adapter> adapters(size / 64 + 1);
    DWORD n = static_cast<DWORD>(adapters.size());
    DWORD rc = m_pGetAdaptersAddresses(buffer.get(), &size, adapters.data(), &n);
    if (rc == ERROR_BUFFER_OVERFLOW) {
      if (size > buffer.size()) buffer.malloc(size);
      size = buffer.size();
      adapters.resize(std::max<std::size_t>(n, size / 64 + 1));
      n = static_cast<DWORD>(adapters.size());
      rc = m_pGetAdaptersAddresses(buffer.get(), &size, adapters.data(), &n);
    }
    if (rc == ERROR_NO_DATA) throw UBreakException();
    if (rc != ERROR_SUCCESS)
      throw UException(FormatArgs("Failed to get adapter addresses. GetAdapterAddresses() returned %1, error: %2",
                                  static_cast<unsigned>(rc), static_cast<unsigned>(GetLastError()))
                           .str()
                           .GetString());
    for (DWORD i = 0; i < n && i < adapters.size(); ++i) {
      if (adapters[i].loopback) continue;
      DWORD status = 0;
      if (m_pGetIfEntry(adapters[i].index, &status) == ERROR_SUCCESS && status >= IF_OPER_STATUS_CONNECTED) ++count;
    }
  }
  Q9_CATCH_BOUNDARY("CNetworkInfo::GetNumOfAdapters", "CNetworkInfo::GetNumOfAdapters2", code)
  return count;
}

int CNetworkInfo::GetNumOfAdaptersFallback() {
  if (!m_pGetAdaptersInfo) {
    Q9LOG_ERROR("CNetworkInfo::GetNumOfAdapters", "GetProcAddress on GetAdaptersInfo failed");
    return 0;
  }
  if (!m_pGetIfEntry) {
    Q9LOG_ERROR("CNetworkInfo::GetNumOfAdapters", "GetProcAddress on GetIfEntry failed");
    return 0;
  }
  int count = 0;
  try {
    DWORD size = 0;
    DWORD n = 0;
    if (m_pGetAdaptersInfo(nullptr, &size, nullptr, &n) != ERROR_BUFFER_OVERFLOW) return 0;
    std::vector<Adapter> adapters(n);
    if (m_pGetAdaptersInfo(nullptr, &size, adapters.data(), &n) != ERROR_SUCCESS) return 0;
    for (DWORD i = 0; i < n && i < adapters.size(); ++i) {
      DWORD status = 0;
      if (m_pGetIfEntry(adapters[i].index, &status) == ERROR_SUCCESS && status >= IF_OPER_STATUS_CONNECTED) ++count;
    }
  } catch (...) {
    Q9LOG_CAUGHT("CNetworkInfo::GetNumOfAdaptersFallback", "GetNumOfAdapters - EXCEPTION");
    throw;
  }
  return count;
}
