// fuzz-deps: q9_platform_network
// Route-netlink messages as the kernel sends them, or anything else: the
// reader stays inside the buffer and gives only well-formed rows.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "network/rtnetlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q9net::ForEachMessage(data, size, [](std::uint16_t, const void* payload, std::size_t length) {
    q9net::Link link;
    if (q9net::ReadLink(payload, length, &link) && link.name.size() > 15) std::abort();
    q9net::UnicastAddress address;
    if (q9net::ReadAddress(payload, length, &address)) {
      if (address.address.ss_family != AF_INET && address.address.ss_family != AF_INET6) std::abort();
      if (address.dadState > q9net::kDadPreferred) std::abort();
    }
    std::uint32_t index = 0, metric = 0;
    if (q9net::ReadDefaultRoute(payload, length, &index, &metric) && index == 0) std::abort();
    q9net::ReadErrorMessage(payload, length);
    return true;
  });
  return 0;
}
