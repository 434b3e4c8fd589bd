/*
 * Translates POSIX error numbers and getaddrinfo results into Winsock codes, so that callers can
 * compare against WSA constants. Socket errors go through a table, with Win32FromErrno as the
 * fallback for numbers not listed. Resolver results go through a switch, which turns to the errno
 * path only when the resolver blames the system.
 */
#include "u_net.h"

#include <cerrno>
#include <netdb.h>

#include "win/types.h"

namespace q9tunnel {

namespace {

struct ErrnoEntry {
  int err;
  int code;
};

// Searched from the top, first match wins. Several numbers may share one code: EACCES and EPERM
// both give WSAEACCES, so the mapping cannot be reversed.
constexpr ErrnoEntry kErrno[] = {
    {EINTR, WSAEINTR},
    {EBADF, WSAEBADF},
    {EACCES, WSAEACCES},
    {EPERM, WSAEACCES},
    {EFAULT, WSAEFAULT},
    {EINVAL, WSAEINVAL},
    {EMFILE, WSAEMFILE},
    {ENFILE, WSAEMFILE},
    {EWOULDBLOCK, WSAEWOULDBLOCK},
    {EINPROGRESS, WSAEWOULDBLOCK},  // a non-blocking connect under way
    {EALREADY, WSAEALREADY},
    {ENOTSOCK, WSAENOTSOCK},
    {EDESTADDRREQ, WSAEDESTADDRREQ},
    {EMSGSIZE, WSAEMSGSIZE},
    {EPROTOTYPE, WSAEPROTOTYPE},
    {ENOPROTOOPT, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, WSAEPROTONOSUPPORT},
    {ESOCKTNOSUPPORT, WSAESOCKTNOSUPPORT},
    {EOPNOTSUPP, WSAEOPNOTSUPP},
    {EPFNOSUPPORT, WSAEPFNOSUPPORT},
    {EAFNOSUPPORT, WSAEAFNOSUPPORT},
    {EADDRINUSE, WSAEADDRINUSE},
    {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
    {ENETDOWN, WSAENETDOWN},
    {ENETUNREACH, WSAENETUNREACH},
    {ENETRESET, WSAENETRESET},
    {ECONNABORTED, WSAECONNABORTED},
    {ECONNRESET, WSAECONNRESET},
    {ENOBUFS, WSAENOBUFS},
    {ENOMEM, WSAENOBUFS},
    {EISCONN, WSAEISCONN},
    {ENOTCONN, WSAENOTCONN},
    {ESHUTDOWN, WSAESHUTDOWN},
    {EPIPE, WSAESHUTDOWN},  // sending on a socket whose sending side is shut
    {ETOOMANYREFS, WSAETOOMANYREFS},
    {ETIMEDOUT, WSAETIMEDOUT},
    {ECONNREFUSED, WSAECONNREFUSED},
    {ELOOP, WSAELOOP},
    {ENAMETOOLONG, WSAENAMETOOLONG},
    {EHOSTDOWN, WSAEHOSTDOWN},
    {EHOSTUNREACH, WSAEHOSTUNREACH},
};

}  // namespace

int WsaFromErrno(int err) {
  for (const ErrnoEntry& e : kErrno)
    if (e.err == err) return e.code;
  return static_cast<int>(Win32FromErrno(err));
}

int WsaFromResolver(int rc, int err) {
  switch (rc) {
    case 0:
      return 0;
    case EAI_NONAME:
#ifdef EAI_NODATA
    // These two names are extensions that some C libraries lack, hence the guards. They share a
    // return with EAI_NONAME, which is told apart there by rc.
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return rc == EAI_NONAME ? WSAHOST_NOT_FOUND : WSANO_DATA;
    case EAI_AGAIN:
      return WSATRY_AGAIN;
    case EAI_FAIL:
      return WSANO_RECOVERY;
    case EAI_FAMILY:
      return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE:
      return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE:
      return WSATYPE_NOT_FOUND;
    case EAI_MEMORY:
      return WSAENOBUFS;
    case EAI_BADFLAGS:
      return WSAEINVAL;
    case EAI_SYSTEM:
      // errno has a meaning only for EAI_SYSTEM. If it is zero, the result must still be a
      // failure, so a general code stands in.
      return err ? WsaFromErrno(err) : WSANO_RECOVERY;
    default:
      return WSANO_RECOVERY;
  }
}

}  // namespace q9tunnel
