// Loopback ports for tests: one that nobody listens on right now (the
// kernel's choice), and one that refuses connections while it is held.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace q9test {

namespace free_port_detail {

// A TCP socket bound to the loopback address of the family at the port (0:
// the kernel's choice; IPv6 only for AF_INET6), with the port it got; -1 when
// it cannot be bound.
inline int BindLoopback(int family, int port, int* bound) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss{};
  socklen_t len;
  int only = 1;
  if (family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_addr = in6addr_loopback;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *sa;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd);
    return -1;
  }
  if (bound)
    *bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

}  // namespace free_port_detail

inline int FreePort() {
  int port = 0;
  int fd = free_port_detail::BindLoopback(AF_INET, 0, &port);
  if (fd < 0) throw std::runtime_error("no free loopback port");
  ::close(fd);
  return port;
}

// A loopback port that refuses connections for as long as the object lives,
// on 127.0.0.1 and on ::1: sockets are bound to it there and never listen, so
// no other program can take it meanwhile (a port that was free once may be
// taken by anyone later, even as the local end of a connection to itself).
class RefusingPort {
 public:
  RefusingPort() {
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      int port = 0;
      int v4 = free_port_detail::BindLoopback(AF_INET, 0, &port);
      if (v4 < 0) break;
      int v6 = free_port_detail::BindLoopback(AF_INET6, port, nullptr);
      if (v6 < 0) {
        ::close(v4);  // the port is taken on ::1: another one
        continue;
      }
      fds_[0] = v4;
      fds_[1] = v6;
      port_ = port;
    }
    if (port_ == 0) throw std::runtime_error("no free loopback port");
  }
  ~RefusingPort() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }

 private:
  int fds_[2] = {-1, -1};
  int port_ = 0;
};

}  // namespace q9test
