// The SRV query of the domain-controller probe, on a private resolver state
// (libresolv): the given IPv4 servers, nothing cached, nothing appended to
// the name, 2 s per try and one retry.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// 0 when a server answered without error, with *srvCount the SRV records of
// the answer; 9003 for "no such name", 9000 + the reply's other error codes,
// 1460 when no server answered (or none was given).
unsigned QuerySrvRecords(const std::string& name, const std::vector<std::string>& servers, int* srvCount);

// The number of SRV records in the answer section of a DNS reply; -1 when it
// is not a reply that can be read.
int CountSrvAnswers(const unsigned char* reply, std::size_t length);
