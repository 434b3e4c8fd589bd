// The relay's tuning values under "SOFTWARE\Halbrook\RemoteAccess", read at
// every call so that a changed value counts at the next wait of the relay.
#pragma once

#include <cstdint>

// "DnsAnswersTTLSeconds", machine hive only: the least lifetime in seconds of
// the addresses kept from DNS answers; 0 when not set.
std::uint32_t GetDnsAnswersTTLSeconds();
// "DnsServiceRequestTimeout", the service account's hive, then the machine's:
// the time-out of a query forwarded over UDP in milliseconds; 1000 when not
// set, at least 50 (a value with its top bit set counts as negative).
std::int32_t GetDnsServiceRequestTimeout();
// "DnsServiceTcpRequestTimeout", as above for TCP; 3000 when not set, at least 50.
std::int32_t GetDnsServiceTcpRequestTimeout();
// "DnsServiceDialerTimeout", as above: how long an answer for an excluded
// name waits for the dialer's call (and the call itself) in milliseconds; the
// UDP request time-out when not set, at least 50.
std::int32_t GetDnsServiceDialerTimeout();
