/*
 * Decodes rtnetlink messages from raw bytes into links, addresses and default routes.
 * ForEachMessage cuts a received buffer into messages and hands each type and payload to a
 * callback, which can pass the payload on to the reader for that kind. The link, address and route
 * readers share one pattern: check the size, copy the fixed header out, then walk the attributes
 * behind it. No state is kept between calls, and a reader that returns false leaves its output
 * untouched.
 */
#include "network/rtnetlink.h"

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>

#include <cstring>

namespace q9net {

namespace {

// Attributes follow a fixed header, each aligned to 4 bytes.
bool ForEachAttribute(const unsigned char* p, std::size_t length,
                      const std::function<void(std::uint16_t type, const unsigned char* data, std::size_t size)>& each) {
  // Fewer than 4 bytes left cannot hold another header and are ignored.
  while (length >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, p, sizeof a);
    // A length below the header size would make the payload size wrap around; one beyond the
    // remaining bytes would lead the callback outside the buffer.
    if (a.rta_len < sizeof(rtattr) || a.rta_len > length) return false;
    each(static_cast<std::uint16_t>(a.rta_type & NLA_TYPE_MASK), p + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0));
    // rta_len leaves out the padding: 9 bytes advance by 12. The last attribute may come without
    // its padding, so a step that reaches the end stops the walk before length can wrap below
    // zero.
    std::size_t step = RTA_ALIGN(a.rta_len);
    if (step >= length) break;
    p += step;
    length -= step;
  }
  return true;
}

// The mask keeps the top two bits of the second byte: fe80 to febf match, fec0 does not.
bool IsLinkLocal(const in6_addr& a) { return a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80; }

}  // namespace

bool ForEachMessage(const void* buffer, std::size_t length,
                    const std::function<bool(std::uint16_t, const void*, std::size_t)>& each) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  while (length > 0) {
    // Unlike in the attribute walk, leftover bytes too few for a header make the whole buffer
    // malformed.
    if (length < sizeof(nlmsghdr)) return false;
    nlmsghdr h;
    std::memcpy(&h, p, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > length) return false;
    // A callback that returns false ends the walk early, which still counts as success.
    if (!each(h.nlmsg_type, p + NLMSG_HDRLEN, h.nlmsg_len - NLMSG_HDRLEN)) return true;
    std::size_t step = NLMSG_ALIGN(h.nlmsg_len);
    if (step >= length) break;
    p += step;
    length -= step;
  }
  return true;
}

bool ReadLink(const void* payload, std::size_t length, Link* link) {
  if (length < sizeof(ifinfomsg)) return false;
  ifinfomsg info;
  std::memcpy(&info, payload, sizeof info);
  Link l;
  l.index = static_cast<std::uint32_t>(info.ifi_index);
  l.flags = info.ifi_flags;
  l.type = info.ifi_type;
  const auto* attrs = static_cast<const unsigned char*>(payload) + NLMSG_ALIGN(sizeof(ifinfomsg));
  // The size is unsigned, so the subtraction is made only when something follows the header.
  std::size_t attrLength = length > NLMSG_ALIGN(sizeof(ifinfomsg)) ? length - NLMSG_ALIGN(sizeof(ifinfomsg)) : 0;
  ForEachAttribute(attrs, attrLength, [&](std::uint16_t type, const unsigned char* data, std::size_t size) {
    if (type == IFLA_IFNAME) {
      std::size_t n = 0;
      while (n < size && n < IF_NAMESIZE - 1 && data[n]) ++n;  // at most 15 characters, as the kernel names links
      l.name.assign(reinterpret_cast<const char*>(data), n);
    } else if (type == IFLA_IFALIAS) {
      std::size_t n = 0;
      while (n < size && data[n]) ++n;
      l.alias.assign(reinterpret_cast<const char*>(data), n);
    }
  });
  *link = std::move(l);
  return true;
}

// The first match wins: an address both tentative and deprecated is reported as tentative.
std::uint32_t DadStateFromFlags(std::uint32_t flags) {
  // A failed detection keeps the tentative flag too: it is tested first.
  if (flags & IFA_F_DADFAILED) return kDadDuplicate;
  if (flags & IFA_F_TENTATIVE) return kDadTentative;
  if (flags & IFA_F_DEPRECATED) return kDadDeprecated;
  return kDadPreferred;
}

bool ReadAddress(const void* payload, std::size_t length, UnicastAddress* address) {
  if (length < sizeof(ifaddrmsg)) return false;
  ifaddrmsg info;
  std::memcpy(&info, payload, sizeof info);
  if (info.ifa_family != AF_INET && info.ifa_family != AF_INET6) return false;
  const std::size_t addressSize = info.ifa_family == AF_INET ? 4 : 16;
  // The header has room for only 8 flag bits; an IFA_FLAGS attribute replaces them with the full
  // 32.
  std::uint32_t flags = info.ifa_flags;
  const unsigned char* local = nullptr;
  const unsigned char* peer = nullptr;
  const auto* attrs = static_cast<const unsigned char*>(payload) + NLMSG_ALIGN(sizeof(ifaddrmsg));
  std::size_t attrLength = length > NLMSG_ALIGN(sizeof(ifaddrmsg)) ? length - NLMSG_ALIGN(sizeof(ifaddrmsg)) : 0;
  ForEachAttribute(attrs, attrLength, [&](std::uint16_t type, const unsigned char* data, std::size_t size) {
    // The size checks let the copies below take 4 or 16 bytes without running past the attribute.
    // Both pointers reach into the payload and are used only during this call.
    if (type == IFA_LOCAL && size >= addressSize) local = data;
    if (type == IFA_ADDRESS && size >= addressSize) peer = data;
    if (type == IFA_FLAGS && size >= 4) std::memcpy(&flags, data, 4);
  });
  // IFA_LOCAL is the interface's own address; IFA_ADDRESS is the peer's on
  // point-to-point links and the same address elsewhere.
  const unsigned char* own = local ? local : peer;
  if (!own) return false;
  UnicastAddress a;
  a.index = info.ifa_index;
  a.prefixLength = info.ifa_prefixlen;
  a.dadState = DadStateFromFlags(flags);
  if (info.ifa_family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, own, 4);
    std::memcpy(&a.address, &sa, sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, own, 16);
    // The same link-local address can exist on several interfaces, so the socket address needs the
    // index to be usable.
    if (IsLinkLocal(sa.sin6_addr)) sa.sin6_scope_id = info.ifa_index;
    std::memcpy(&a.address, &sa, sizeof sa);
  }
  *address = a;
  return true;
}

bool ReadDefaultRoute(const void* payload, std::size_t length, std::uint32_t* link, std::uint32_t* metric) {
  if (length < sizeof(rtmsg)) return false;
  rtmsg info;
  std::memcpy(&info, payload, sizeof info);
  // A destination prefix of length 0 matches every address, which makes the route a default one.
  // Blackhole and unreachable routes have other types and are skipped.
  if (info.rtm_dst_len != 0 || info.rtm_type != RTN_UNICAST) return false;
  // This header field is 8 bits wide; RTA_TABLE carries larger table ids and takes precedence.
  std::uint32_t table = info.rtm_table;
  std::uint32_t oif = 0, priority = 0;
  const auto* attrs = static_cast<const unsigned char*>(payload) + NLMSG_ALIGN(sizeof(rtmsg));
  std::size_t attrLength = length > NLMSG_ALIGN(sizeof(rtmsg)) ? length - NLMSG_ALIGN(sizeof(rtmsg)) : 0;
  ForEachAttribute(attrs, attrLength, [&](std::uint16_t type, const unsigned char* data, std::size_t size) {
    if (size < 4) return;
    if (type == RTA_OIF) std::memcpy(&oif, data, 4);
    if (type == RTA_PRIORITY) std::memcpy(&priority, data, 4);
    if (type == RTA_TABLE) std::memcpy(&table, data, 4);
  });
  // A route without RTA_OIF, such as a multipath one, leaves oif at 0 and is refused. A missing
  // priority is reported as metric 0.
  if (table != RT_TABLE_MAIN || oif == 0) return false;
  *link = oif;
  *metric = priority;
  return true;
}

// The payload starts with 0 for an acknowledgement or a negative errno, returned as it is; a
// payload too short gives -EINVAL.
int ReadErrorMessage(const void* payload, std::size_t length) {
  if (length < sizeof(int)) return -EINVAL;
  int e;
  std::memcpy(&e, payload, sizeof e);
  return e;
}

bool Link::Up() const { return (flags & IFF_UP) && (flags & IFF_RUNNING); }
bool Link::Loopback() const { return type == ARPHRD_LOOPBACK || (flags & IFF_LOOPBACK); }

// Prefix length and detection state are not compared, so an address still matches after its state
// changes. Families other than IPv4 and IPv6 never match, not even themselves.
bool SameAddress(const UnicastAddress& a, const UnicastAddress& b) {
  if (a.index != b.index || a.address.ss_family != b.address.ss_family) return false;
  if (a.address.ss_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in&>(a.address).sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in&>(b.address).sin_addr.s_addr;
  }
  if (a.address.ss_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a.address).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6&>(b.address).sin6_addr, 16) == 0;
  }
  return false;
}

}  // namespace q9net
