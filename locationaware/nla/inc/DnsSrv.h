// The SRV query of the domain-controller probe: sent over UDP to every given
// server at once, IPv4 and IPv6 alike (an IPv6 text may carry "%link"),
// nothing cached, nothing appended to the name; 1.5 s per try and one retry,
// so the whole query ends within 3 s (below the availability monitor's 5 s
// stop wait). The first answer from a server that matches the query counts.
// A server text that is no address, or whose link number does not fit, is
// left out.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// 0 when a server answered without error, with *srvCount the SRV records of
// the answer; 9003 for "no such name", 9000 + the reply's other error codes,
// 1460 when no server answered (or none was given).
unsigned QuerySrvRecords(const std::string& name, const std::vector<std::string>& servers, int* srvCount);
constexpr int kSrvTryMs = 1500;
constexpr int kSrvTries = 2;

// The number of SRV records in the answer section of a DNS reply; -1 when it
// is not a reply that can be read.
int CountSrvAnswers(const unsigned char* reply, std::size_t length);
