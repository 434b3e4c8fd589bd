// Small operations on the socket addresses the relay keeps (a listening relay,
// a real DNS server, the client that asked): log text, comparisons, protocol
// names and address lists read from configuration text.
//
// An address is a sockaddr_storage buffer; family AF_INET (length 16, port at
// byte 2, address at byte 4) or AF_INET6 (length 28, port at byte 2, address at
// byte 8, scope at byte 24); family 0 holds no address.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include "m_strings.h"

// The length an address of that family takes: 16 for IPv4, 28 for anything else.
int SockAddrLength(const sockaddr* address);

// "1.2.3.4", "1.2.3.4:53", "::1", "[::1]:53", "[fe80::1%2]:53": the address,
// bracketed with its port when the port is not zero. Never throws; a failure
// is logged and gives the text obtained so far (empty).
CStringW DnsAddressToString(const sockaddr* address, int length);
// The same with the length taken from the family.
CStringW DnsAddressToString(const sockaddr* address);
CStringW DnsAddressToString(const sockaddr_storage& address);

// The IP addresses (and IPv6 scopes) equal, ports not compared; two empty
// addresses are equal; different families are not, with a warning.
bool SIN_ADDR_EQUAL(const sockaddr* a, const sockaddr* b);
// Same family (IPv4 or IPv6), same port and SIN_ADDR_EQUAL.
bool SockAddrEqual(const sockaddr* a, const sockaddr* b);

// The texts of a relay record's addresses (the relay engine's record with
// LocalAddress, ServerAddress and ClientAddress and their lengths): its local
// address, or its server's when `server` is set; its client's, or its server's.
template <typename RelayRecord>
CStringW LocalOrServerAddressToString(const RelayRecord& relay, bool server) {
  return server ? DnsAddressToString(reinterpret_cast<const sockaddr*>(&relay.ServerAddress), relay.ServerAddressLength)
                : DnsAddressToString(reinterpret_cast<const sockaddr*>(&relay.LocalAddress), relay.LocalAddressLength);
}
template <typename RelayRecord>
CStringW ClientOrServerAddressToString(const RelayRecord& relay, bool server) {
  return server ? DnsAddressToString(reinterpret_cast<const sockaddr*>(&relay.ServerAddress), relay.ServerAddressLength)
                : DnsAddressToString(reinterpret_cast<const sockaddr*>(&relay.ClientAddress), relay.ClientAddressLength);
}

// "TCP" (6), "UDP" (17), or "Other: " and the number.
CStringW ProtocolName(int protocol);

// The addresses named in the text, in its order: tokens split at blanks,
// commas and semicolons, each read as IPv6 ("::1", "fe80::1%2", "[::1]:53")
// or else as IPv4 ("10.0.0.1", "10.0.0.1:53"); tokens that are neither are skipped.
std::vector<sockaddr_storage> ParseAddressList(const char16_t* text);
