// q9probe fltdrv start: StartDriver for one client, its result;
// q9probe fltdrv add|remove SERVER RELAY udp|tcp: the mapping rule (this
// process's own id in it) as hex, sent to the driver's device, and its result.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "FltDriver.h"
#include "SockAddrHelpers.h"
#include "device/device.h"
#include "probe.h"
#include "rpc_listener.h"
#include "win/event.h"

namespace {

int PrintLine(const char* line) {
  std::printf("log %s\n", q9probe::LogLineAfter(line, 3).c_str());
  return 0;
}

// Accepts text that parses to exactly one address; an empty list or a list of two fails and leaves
// *out unset. Bytes go through unsigned char so that values above 0x7F are not sign-extended.
bool Address(const std::string& text, sockaddr_storage* out) {
  std::u16string w;
  for (unsigned char c : text) w += static_cast<char16_t>(c);
  std::vector<sockaddr_storage> list = ParseAddressList(w.c_str());
  if (list.size() != 1) return false;
  *out = list[0];
  return true;
}

int FltDrv(const q9probe::Args& args) {
  const char* usage = "usage: fltdrv start | add|remove SERVER RELAY udp|tcp";
  if (args.size() == 1 && args[0] == "start") {
    // Must exist before StartDriver so that the lines logged during the start are printed ahead of
    // the result.
    q9probe::ProbeLog log(48, PrintLine);
    FltServiceContext context;
    DWORD r = StartDriver(&context);
    std::printf("start %u\n", static_cast<unsigned>(r));
    // The handle StartDriver leaves in the context belongs to this function, whatever the result
    // was.
    if (context.device != INVALID_HANDLE_VALUE) CloseHandle(context.device);
    return 0;
  }
  if (args.size() != 4 || (args[0] != "add" && args[0] != "remove") || (args[3] != "udp" && args[3] != "tcp"))
    return q9probe::Fail(87, usage);
  sockaddr_storage server, relay;
  if (!Address(args[1], &server) || !Address(args[2], &relay) || server.ss_family != relay.ss_family)
    return q9probe::Fail(87, "SERVER and RELAY: two addresses of one family, with their ports");
  // Zeroed first, so that fields not set below do not carry stack contents into the hex output or
  // to the driver.
  FLT_MAPPING_RULE rule{};
  // The IP protocol numbers of UDP and TCP.
  rule.protocol = args[3] == "udp" ? 17 : 6;
  rule.processId = static_cast<std::uint32_t>(::getpid());
  BuildMappingRule(&rule, reinterpret_cast<sockaddr*>(&server), reinterpret_cast<sockaddr*>(&relay));
  // Printed before the device is opened, so the rule can be examined even where the driver is
  // absent.
  std::printf("rule ");
  for (std::size_t i = 0; i < sizeof rule; ++i) std::printf("%02x", reinterpret_cast<const unsigned char*>(&rule)[i]);
  std::printf("\n");
  HANDLE device = CreateFileA(kFltDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (device == INVALID_HANDLE_VALUE) return q9probe::Fail(GetLastError(), "the device cannot be opened");
  DWORD returned = 0;
  // Adding and removing send the same rule bytes; only the control code differs.
  DWORD code = args[0] == "add" ? FLT_ADD_MAPPING_RULE : FLT_REMOVE_MAPPING_RULE;
  BOOL ok = DeviceIoControl(device, code, &rule, sizeof rule, nullptr, 0, &returned, nullptr);
  // The error is read before CloseHandle, which could replace it. A refused request still exits
  // with 0; only a failed open goes through Fail.
  std::printf("result %u\n", ok ? 0u : static_cast<unsigned>(GetLastError()));
  CloseHandle(device);
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("fltdrv", "start | add|remove SERVER RELAY udp|tcp", FltDrv);
