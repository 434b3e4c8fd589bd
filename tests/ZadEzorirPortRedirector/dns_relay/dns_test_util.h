// Helpers of the DNS relay tests: the codec's log lines in short form, bytes
// from hex and back, wide names, and a UDP responder on loopback that records
// every query it gets and answers it with NXDOMAIN so the asking tool ends at once.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture_log.h"

namespace dnstest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

inline std::string ToHex(const std::uint8_t* p, int n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s += {k[p[i] >> 4], k[p[i] & 15]};
  return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), static_cast<int>(b.size())); }

inline std::u16string Wide(const std::string& s) {
  std::u16string w;
  for (unsigned char c : s) w += static_cast<char16_t>(c);
  return w;
}
inline std::string Narrow(const char16_t* w) {
  std::string s;
  for (; *w; ++w) s += static_cast<char>(*w);
  return s;
}

// "FUNCTION: TEXT" of each captured line ("LEVEL, FILE, LINE, FUNCTION, TEXT\n").
inline std::vector<std::string> ShortLines(const CaptureLog& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines) {
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) at = line.find(", ", at) + 2;
    std::string rest = line.substr(at);
    if (!rest.empty() && rest.back() == '\n') rest.pop_back();
    std::size_t comma = rest.find(", ");
    if (comma != std::string::npos) rest.replace(comma, 2, ": ");
    out.push_back(rest);
  }
  return out;
}

// A UDP socket on 127.0.0.1 whose thread records each datagram and answers it
// as a name error (the query echoed with QR and RCODE 3 set).
class UdpResponder {
 public:
  UdpResponder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("no UDP socket on loopback");
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~UdpResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  UdpResponder(const UdpResponder&) = delete;
  UdpResponder& operator=(const UdpResponder&) = delete;

  int port() const { return port_; }
  std::vector<Bytes> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buf[65536];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n <= 0) continue;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.emplace_back(buf, buf + n);
      }
      if (n >= 12) {
        buf[2] |= 0x80;
        buf[3] = static_cast<std::uint8_t>((buf[3] & 0xF0) | 3);
        ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Bytes> received_;
  std::thread thread_;
};

}  // namespace dnstest
