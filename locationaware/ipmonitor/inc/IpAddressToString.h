#pragma once

#include <sys/socket.h>

#include "m_strings.h"

// The text of an IPv4 or IPv6 address (no port, no scope); for another
// family, or when the conversion fails, the empty text after an error line.
CStringW IpAddressToString(const sockaddr* address);
