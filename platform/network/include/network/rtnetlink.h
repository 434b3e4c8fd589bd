// Reading route-netlink messages: links, addresses and routes as the kernel
// sends them in dumps and notifications. Every length is checked before a byte
// is read, so any bytes may be given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "network/network.h"

namespace q9net {

// Calls `each` with every whole message of the buffer (header type, payload,
// payload length), in order, until `each` returns false or a message's
// length does not fit; returns false in that last case.
bool ForEachMessage(const void* buffer, std::size_t length,
                    const std::function<bool(std::uint16_t type, const void* payload, std::size_t payloadLength)>& each);

// A link message (RTM_NEWLINK or RTM_DELLINK payload); false when too short.
bool ReadLink(const void* payload, std::size_t length, Link* link);

// An address message (RTM_NEWADDR or RTM_DELADDR payload) of AF_INET or
// AF_INET6; false when too short, of another family or without an address.
bool ReadAddress(const void* payload, std::size_t length, UnicastAddress* address);

// The state of an address from its flags (IFA_F_*).
std::uint32_t DadStateFromFlags(std::uint32_t flags);

// A route message (RTM_NEWROUTE payload): true for a default route of the
// main table with an output link, with that link and the route's metric.
bool ReadDefaultRoute(const void* payload, std::size_t length, std::uint32_t* link, std::uint32_t* metric);

// The error number of an NLMSG_ERROR payload (0: an acknowledgement); -EINVAL when too short.
int ReadErrorMessage(const void* payload, std::size_t length);

}  // namespace q9net

namespace q9net {

// Asks the kernel (route netlink) and collects the answer's messages, whole,
// as they arrived: for a dump every message up to its end, otherwise the one
// answer. `type` is RTM_GETLINK, RTM_GETADDR or RTM_GETROUTE; `index` names
// one link of RTM_GETLINK without dump. 0, or the error of the socket or of
// the kernel's answer (ERROR_NOT_FOUND for an unknown link).
DWORD RouteRequest(std::uint16_t type, int family, bool dump, std::uint32_t index, std::vector<unsigned char>* answer);

}  // namespace q9net
