// Host address classification, IPv6 expansion and parsing, address texts.
#include "UIPAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "m_exception.h"
#include "m_type_conversion.h"

namespace {

// A host name holds none of the characters that are not allowed in one, does
// not start with "-", and holds nothing that would end a request or header
// line (white space, control characters).
bool IsHostNameText(const CString& host) {
  if (!checkCharacterSet(host, "[^:!@$%&*()<>]", 512) || !checkCharacterSet(host.Left(1), "[^-]", 0)) return false;
  for (int i = 0; i < host.GetLength(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c <= 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

// A colon commits the text to IPv6, so "example.com:443" is Invalid and not a host name. IPv4 is
// tried before host names because dotted digits could pass as a name.
HostAddressType::Value HostAddressType::Parse(const char* host) {
  CString text(host);
  if (text.IsEmpty()) return Invalid;
  if (text.Find(':') >= 0) {
    [[maybe_unused]] int code = 0;
    try {
      UIPv6AddressExpanded address;
      address.parse(UIPv6Address::Expand(RemoveBrackets(text)));
      return IPv6;
    }
    Q9_CATCH_BOUNDARY("HostAddressType::Parse", "HostAddressType::Parse - EXCEPTION", code)
    return Invalid;
  }
  int ok = 0;
  ParseIPv4Text(text, &ok);
  if (ok) return IPv4;
  return IsHostNameText(text) ? HostName : Invalid;
}

std::uint32_t ParseIPv4Text(const char* text, int* ok) {
  if (ok) *ok = 0;
  if (!text || !*text) return 0;
  unsigned int part[4] = {};
  char rest[10] = {};
  if (std::sscanf(text, "%3u.%3u.%3u.%3u%9s", &part[0], &part[1], &part[2], &part[3], rest) != 4) return 0;
  for (unsigned int p : part)
    if (p > 255) return 0;
  if (ok) *ok = 1;
  return part[0] << 24 | part[1] << 16 | part[2] << 8 | part[3];
}

CString UIPv6Address::Expand(const CString& text) {
  if (text.Find("::") < 0) return text;
  int colons = 0;
  for (int i = 0; i < text.GetLength(); ++i)
    if (text[i] == ':') ++colons;
  // Eight colons leave room for the seven explicit groups only when the "::"
  // stands at an end (1:2:3:4:5:6:7:: and ::2:3:4:5:6:7:8).
  bool atEnd = text.Left(2) == CString("::") || text.Right(2) == CString("::");
  if (colons > 8 || (colons == 8 && !atEnd))
    Q9_THROW(-1, "UIPv6Address::Expand()", "invalid value", text);
  CString filler(":");
  // For "fe80::1" there are two colons, so six zero groups are inserted between the two given
  // ones, which makes eight.
  for (int i = 0; i < 8 - colons; ++i) filler += "0000:";
  CString result(text);
  result.Replace("::", filler.GetString());
  // A "::" at an end leaves a bare colon there, which needs one more group. "::" alone gets six
  // groups from the filler and one at each end.
  if (result.GetLength() && result[result.GetLength() - 1] == ':') result += "0000";
  if (result.GetLength() && result[0] == ':') result = "0000" + result;
  return result;
}

void UIPv6AddressExpanded::parse(const CString& text) {
  unsigned int group[8] = {};
  char rest[10] = {};
  int n = std::sscanf(text, "%4x:%4x:%4x:%4x:%4x:%4x:%4x:%4x%9s", &group[0], &group[1], &group[2], &group[3],
                      &group[4], &group[5], &group[6], &group[7], rest);
  in6_addr address;
  if (n != 8 || inet_pton(AF_INET6, text, &address) != 1)
    Q9_THROW(-1, "UIPv6AddressExpanded::parse()", "invalid value", text);
  std::memcpy(m_bytes, &address, sizeof(m_bytes));
}

CString HostAddressWithBrackets(const CString& host) {
  // Host names, IPv4 addresses and invalid texts come back unchanged.
  if (HostAddressType::Parse(host) != HostAddressType::IPv6) return host;
  return "[" + RemoveBrackets(host) + "]";
}

// The buffer must hold at least 65 bytes, whatever the family. The address is read as 4 bytes for
// IPv4 and 16 for IPv6.
char* InetNtop(int family, const void* address, char* buffer) {
  constexpr socklen_t kBufferLength = 65;
  if (!address || !buffer) return nullptr;
  if (family == kAddressFamilyIPv4) {
    if (inet_ntop(AF_INET, address, buffer, kBufferLength)) return buffer;
    std::strcpy(buffer, "0.0.0.0");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, address, 4);
    char host[kBufferLength];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof(sa), host, sizeof(host), nullptr, 0, NI_NUMERICHOST))
      return nullptr;
    // Copies all 65 bytes, not just the text.
    std::memcpy(buffer, host, sizeof(host));
    return buffer;
  }
  if (family == kAddressFamilyIPv6 || family == AF_INET6) {
    if (inet_ntop(AF_INET6, address, buffer, kBufferLength)) return buffer;
    auto* b = static_cast<const unsigned char*>(address);
    bool allZero = true;
    for (int i = 0; i < 16; ++i) allZero = allZero && b[i] == 0;
    if (allZero) {
      std::strcpy(buffer, "::");
      return buffer;
    }
    // Eight groups of four digits and seven colons make 39 characters, so 40 bytes include the
    // terminator.
    std::snprintf(buffer, 40, "%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x:%.2x%.2x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    buffer[39] = 0;
    return buffer;
  }
  return nullptr;
}
