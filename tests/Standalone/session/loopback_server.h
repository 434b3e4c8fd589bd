// Small loopback TCP servers for the session document's tests: a switchable
// relay in front of the simulated gateway (down: every connection is dropped
// at once, as a stopped gateway's would be) and a fixed HTTP answer (the
// captive-portal probe's peer), each counting its connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace q9doctest {

class LoopbackServer {
 public:
  // handler gets each accepted connection; it closes nothing itself.
  explicit LoopbackServer(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      workers_.emplace_back([this, c] {
        handler_(c);
        ::close(c);
      });
    }
  }
  std::function<void(int)> handler_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Copies bytes both ways between two sockets until either side ends (bounded by 'stop').
inline void Pipe(int a, int b, const std::atomic<bool>& stop) {
  char buffer[16384];
  while (!stop) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
      if (n <= 0) return;
      int to = i == 0 ? b : a;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buffer + off, static_cast<size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
  }
}

// The relay in front of a loopback port: up, it forwards; down, it drops each connection.
class SwitchableRelay {
 public:
  explicit SwitchableRelay(int targetPort)
      : target_(targetPort), server_([this](int c) {
          if (!up) return;
          int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          a.sin_port = htons(static_cast<uint16_t>(target_));
          if (::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) Pipe(c, t, stopping_);
          ::close(t);
        }) {}
  ~SwitchableRelay() { stopping_ = true; }
  int port() const { return server_.port(); }
  int connections() const { return server_.connections(); }
  std::atomic<bool> up{false};

 private:
  int target_;
  std::atomic<bool> stopping_{false};
  LoopbackServer server_;
};

// Reads an HTTP request up to its blank line (5 s for each piece); false when
// the peer ends or stalls first.
inline bool ReadRequestHead(int c, std::string* request) {
  char buffer[2048];
  while (request->find("\r\n\r\n") == std::string::npos) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    ssize_t n = ::read(c, buffer, sizeof buffer);
    if (n <= 0) return false;
    request->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// An HTTP peer that answers every request with 200 and the body.
inline std::function<void(int)> FixedHttpAnswer(std::string body) {
  return [body](int c) {
    std::string request;
    if (!ReadRequestHead(c, &request)) return;
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body;
    ssize_t ignored = ::write(c, answer.data(), answer.size());
    (void)ignored;
  };
}

}  // namespace q9doctest
