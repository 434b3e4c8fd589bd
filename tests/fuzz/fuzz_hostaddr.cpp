// fuzz-deps: q9_common
// Host texts come from settings, proxy scripts and replies: classification
// never crashes, and an address it accepts reads back as the same kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "UIPAddress.h"
#include "m_exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* host = text.c_str();
  HostAddressType::Value type = HostAddressType::Parse(host);
  int ok = 0;
  std::uint32_t v4 = ParseIPv4Text(host, &ok);
  if (type == HostAddressType::IPv4 && !ok) std::abort();
  char buffer[65];
  if (ok) {
    unsigned char bytes[4] = {static_cast<unsigned char>(v4 >> 24), static_cast<unsigned char>(v4 >> 16),
                              static_cast<unsigned char>(v4 >> 8), static_cast<unsigned char>(v4)};
    if (!InetNtop(kAddressFamilyIPv4, bytes, buffer)) std::abort();
    int again = 0;
    if (ParseIPv4Text(buffer, &again) != v4 || !again) std::abort();
  }
  try {
    UIPv6AddressExpanded address;
    address.parse(UIPv6Address::Expand(host));
    if (!InetNtop(kAddressFamilyIPv6, address.m_bytes, buffer)) std::abort();
  } catch (const UException&) {
  }
  if (type == HostAddressType::IPv6) {
    CString bracketed = HostAddressWithBrackets(host);
    if (HostAddressType::Parse(bracketed) != HostAddressType::IPv6) std::abort();
  }
  return 0;
}
