/*
 * Fills a packet-filter mapping rule from a DNS server's socket address and, when there is one,
 * the address of the relay standing in for it.
 */
#include "FltDriver.h"

#include <netinet/in.h>

#include <cstring>

void BuildMappingRule(FLT_MAPPING_RULE* rule, const sockaddr* server, const sockaddr* relay) {
  if (!rule || !server) return;
  if (server->sa_family == AF_INET) {
    rule->family = kRuleFamilyIPv4;
    const auto* s = reinterpret_cast<const sockaddr_in*>(server);
    rule->serverPort = s->sin_port;
    std::memcpy(rule->serverAddress, &s->sin_addr, 4);
    // Without a relay address the family and the server's fields are set and the relay fields keep
    // what the caller put there.
    if (!relay) return;
    const auto* r = reinterpret_cast<const sockaddr_in*>(relay);
    rule->relayPort = r->sin_port;
    in_addr address = r->sin_addr;
    if (address.s_addr == htonl(INADDR_ANY)) address.s_addr = htonl(0x7F4D4D4D);  // 127.77.77.77
    std::memcpy(rule->relayAddress, &address, 4);
  } else if (server->sa_family == AF_INET6) {
    rule->family = kRuleFamilyIPv6;
    const auto* s = reinterpret_cast<const sockaddr_in6*>(server);
    rule->serverPort = s->sin6_port;
    std::memcpy(rule->serverAddress, &s->sin6_addr, 16);
    if (!relay) return;
    const auto* r = reinterpret_cast<const sockaddr_in6*>(relay);
    rule->relayPort = r->sin6_port;
    in6_addr address = r->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&address)) address = in6addr_loopback;
    std::memcpy(rule->relayAddress, &address, 16);
  } else {
    rule->family = server->sa_family;
  }
}
