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
#include "network/rtnetlink.h"

namespace {

constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD kInitialBuffer = 15000;
constexpr DWORD IF_OPER_STATUS_CONNECTED = 4;
// Link flags of the kernel beyond the classic interface flags.
constexpr unsigned kLowerUp = 1u << 16;
constexpr unsigned kDormant = 1u << 17;

// The newer query: a netlink dump of the links (the network layer's reader),
// copied into the caller's buffer. A buffer too small for the whole answer
// gives ERROR_BUFFER_OVERFLOW with the size it needs.
DWORD NetlinkLinks(void* buffer, DWORD* size, CNetworkInfo::Adapter* out, DWORD* count) {
  std::vector<unsigned char> answer;
  DWORD result = q9net::RouteRequest(RTM_GETLINK, AF_UNSPEC, true, 0, &answer);
  if (result != ERROR_SUCCESS) return result;
  if (answer.size() > *size) {
    *size = static_cast<DWORD>(answer.size());
    return ERROR_BUFFER_OVERFLOW;
  }
  if (buffer && !answer.empty()) std::memcpy(buffer, answer.data(), answer.size());
  DWORD capacity = *count;
  DWORD n = 0;
  q9net::ForEachMessage(answer.data(), answer.size(), [&](std::uint16_t type, const void* p, std::size_t len) {
    q9net::Link link;
    if (type != RTM_NEWLINK || !q9net::ReadLink(p, len, &link)) return true;
    if (n < capacity) out[n] = {link.index, link.type == ARPHRD_LOOPBACK};
    ++n;
    return true;
  });
  *count = n;
  if (n > capacity) return ERROR_BUFFER_OVERFLOW;
  return n == 0 ? ERROR_NO_DATA : ERROR_SUCCESS;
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
  std::vector<unsigned char> answer;
  DWORD result = q9net::RouteRequest(RTM_GETLINK, AF_UNSPEC, false, index, &answer);
  if (result != ERROR_SUCCESS) return result;
  result = ERROR_NOT_FOUND;
  q9net::ForEachMessage(answer.data(), answer.size(), [&](std::uint16_t type, const void* p, std::size_t len) {
    q9net::Link link;
    if (type != RTM_NEWLINK || !q9net::ReadLink(p, len, &link) || link.index != index) return true;
    bool up = (link.flags & IFF_UP) && (link.flags & kLowerUp) && !(link.flags & kDormant);
    *operStatus = up ? 5 : 2;  // operational, or down
    result = ERROR_SUCCESS;
    return false;
  });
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
      throw UException("%s", FormatArgs("Failed to get adapter addresses. GetAdapterAddresses() returned %1, error: %2",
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
