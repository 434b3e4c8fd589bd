// The relay service's control interface on the wire: its identifier, endpoint,
// procedure numbers and the arguments each procedure carries, shared by the
// service and its clients.
//
// Arguments follow the local RPC layer's field forms, in this order:
//   rule procedures (1, 2, 18): the 44-byte mapping rule as a record;
//   static entries, access pattern: two strings ("A" procedures UTF-8, "W" UTF-16);
//   suffix (10, 11): the suffix string, then the adapters' flag as one byte;
//   option (14): u16 code, u32 length (0 to 256), then that many bytes;
//   excluded names (15, 16): one string; every other procedure: nothing.
// Every answer carries the procedure's status as an i32.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FltDriver.h"
#include "rpc/rpc.h"

namespace fltwire {

enum Procedure : std::uint16_t {
  kOpen = 0,
  kAddMappingRule = 1,
  kRemoveMappingRule = 2,
  kAddStaticEntryA = 3,
  kAddStaticEntryW = 4,
  kRemoveStaticEntryW = 5,
  kRemoveStaticEntryA = 6,
  kSetVPNDNSAccessPatternW = 7,
  kSetVPNDNSAccessPatternA = 8,
  kRemoveVPNDNSAccessPattern = 9,
  kSetVPNDNSSuffixW = 10,
  kSetVPNDNSSuffixA = 11,
  kRemoveVPNDNSSuffix = 12,
  kClose = 13,
  kSetOption = 14,
  kSetExcludedDomainNamesW = 15,
  kSetExcludedDomainNamesA = 16,
  kRemoveExcludedDomainNames = 17,
  kEnableDynamicMapping = 18,
  kDisableDynamicMapping = 19,
  kProcedureCount = 20,
};

constexpr const char* kInterfaceUuid = "34abed8a-9ebe-44dc-9772-72598d8c4d53";
constexpr std::uint16_t kVersionMajor = 1;
constexpr std::uint16_t kVersionMinor = 0;
constexpr const char* kEndpoint = "Q9FltRedirSrv";
constexpr std::uint32_t kMaxOptionLength = 256;

q9rpc::InterfaceId InterfaceId();

// What one call carries; texts of the "A" procedures arrive as UTF-16 already.
struct Arguments {
  FLT_MAPPING_RULE rule{};
  std::u16string first;
  std::u16string second;
  std::uint8_t flag = 0;
  std::uint16_t code = 0;
  std::vector<std::uint8_t> data;
};

// Reads the procedure's arguments; false when the frame does not carry
// exactly them (the call then fails with RPC_X_BAD_STUB_DATA).
bool ReadArguments(std::uint16_t procedure, q9rpc::Reader& in, Arguments* out);
// The client's side: the texts of "A" procedures go as UTF-8.
void WriteArguments(std::uint16_t procedure, const Arguments& arguments, q9rpc::Writer& out);
// "FltServiceOpen"...; "" for a number out of range.
const char* ProcedureName(std::uint16_t procedure);
bool IsNarrow(std::uint16_t procedure);

}  // namespace fltwire
