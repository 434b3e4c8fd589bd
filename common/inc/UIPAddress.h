// Host texts: is it an IPv4 address, an IPv6 address or a host name; the IPv6
// expansion and parsing that decide it; and addresses written as text.
#pragma once

#include <cstdint>

#include "m_strings.h"

class HostAddressType {
 public:
  enum Value { Invalid = 0, HostName = 1, IPv4 = 2, IPv6 = 3 };

  // Never throws. A text with ":" is IPv6 or nothing (brackets allowed); a
  // dotted quad with parts up to 255 is IPv4; otherwise a host name of at most
  // 512 characters that does not start with "-" and holds none of
  // ":!@$%&*()<>", no white space and no control character.
  static Value Parse(const char* host);
};

// The address as a number, first part in the most significant byte; 0 with the
// flag 0 on failure. The text is read as four decimal parts of up to three
// digits separated by dots; anything but white space after the fourth fails.
std::uint32_t ParseIPv4Text(const char* text, int* ok);

class UIPv6Address {
 public:
  // Replaces "::" by the missing zero groups ("0000"); a text without "::" is
  // returned unchanged. Throws UException when the text has more colons than
  // an address can hold.
  static CString Expand(const CString& text);
};

class UIPv6AddressExpanded {
 public:
  // Reads eight groups of at most four hexadecimal digits and nothing after
  // them into the 16 bytes; throws UException for any other text.
  void parse(const CString& text);

  unsigned char m_bytes[16] = {};  // network order
};

// "[" + host + "]" for an IPv6 host (brackets given or not), the host unchanged otherwise.
CString HostAddressWithBrackets(const CString& host);

// The classic address-family numbers: 2 = IPv4, 23 = IPv6 (this system's own
// IPv6 number is accepted as well).
constexpr int kAddressFamilyIPv4 = 2;
constexpr int kAddressFamilyIPv6 = 23;

// Writes the address text into the buffer (at least 65 characters) and returns
// it; null for an unknown family or a failed conversion.
char* InetNtop(int family, const void* address, char* buffer);
