// The packet-filter driver's contract: its four control codes and the 44-byte
// mapping rule that diverts a DNS server's traffic to a relay, the same image
// on the control interface and to the device.
#pragma once

#include <sys/socket.h>

#include <bit>
#include <cstdint>

#include "win/types.h"

static_assert(std::endian::native == std::endian::little, "the rule's numbers are little-endian in memory");

constexpr DWORD FLT_ADD_MAPPING_RULE = 0x97010000u;
constexpr DWORD FLT_REMOVE_MAPPING_RULE = 0x97010004u;
constexpr DWORD FLT_ENABLE_DYNAMIC_MAPPING = 0x97010008u;
constexpr DWORD FLT_DISABLE_DYNAMIC_MAPPING = 0x9701000Cu;

constexpr const char* kFltDriverService = "Q9FltDrv";
constexpr const char* kFltDriverKey = "System\\CurrentControlSet\\Services\\Q9FltDrv";
constexpr const char* kFltDevicePath = "\\\\.\\Q9TdiFltDrv";
constexpr const char* kDnsClientServiceName = "Dnscache";

// The families as the rule writes them.
constexpr std::uint16_t kRuleFamilyIPv4 = 2;
constexpr std::uint16_t kRuleFamilyIPv6 = 23;

#pragma pack(push, 1)
struct FLT_MAPPING_RULE {
  std::uint16_t family;            // 2 or 23, for both addresses
  std::uint16_t protocol;          // 17 (UDP) or 6 (TCP)
  std::uint16_t serverPort;        // network byte order
  std::uint8_t serverAddress[16];  // IPv4 in the first 4 bytes
  std::uint16_t relayPort;         // network byte order
  std::uint8_t relayAddress[16];
  std::uint32_t processId;         // whose own traffic stays as it is
};
#pragma pack(pop)
static_assert(sizeof(FLT_MAPPING_RULE) == 44, "the driver's record is 44 bytes");

// Fills the family, the server's port and address and the relay's port and
// address from two socket addresses of the same family; a relay bound to
// 0.0.0.0 is written as 127.77.77.77, one bound to :: as ::1. The caller
// zeroes the rule first and sets the protocol and the process id.
void BuildMappingRule(FLT_MAPPING_RULE* rule, const sockaddr* server, const sockaddr* relay);
