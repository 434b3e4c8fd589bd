// Network basics of the tunnel library: the socket handle type and the mapping
// of errno and resolver results to the Winsock and Windows numbers that
// events, properties and logs carry (their texts: GetNetworkErrorText).
#pragma once

#include <cstdint>

#include "m_strings.h"

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

// The numbers the tunnel reports (Winsock and Windows values).
enum : int {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045,
  WSAEPFNOSUPPORT = 10046,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETOOMANYREFS = 10059,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAELOOP = 10062,
  WSAENAMETOOLONG = 10063,
  WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065,
  WSATYPE_NOT_FOUND = 10109,
  WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,
  ERROR_HOST_UNREACHABLE = 1232,
  // The tunnel's code for a connect that another thread cancelled.
  ERROR_CONNECT_CANCELLED = 105,
};

namespace q9tunnel {

// The Winsock number of an errno value (Win32FromErrno for the few non-socket ones).
int WsaFromErrno(int err);
// The number of a getaddrinfo result; 'err' is errno as it stood after the call (for EAI_SYSTEM).
int WsaFromResolver(int rc, int err);
}  // namespace q9tunnel
