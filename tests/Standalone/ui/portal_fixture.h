// A captive portal on loopback, standing as the web probe's host: until the
// user signs in, the probe file is redirected to the portal's sign-in page,
// whose script posts the sign-in form once the test allows it (GET /go). The
// sign-in sets a persistent cookie and sends the browser back to the probe
// file, or (LetThrough) to a welcome page of the portal's own. A few more
// pages for the window's tests: one with a script error, one that opens a
// window, one that closes its window.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_server.h"

namespace q9portaltest {

constexpr const char* kProbePath = "/product/avail.txt";
constexpr const char* kProbeContent = "avail\n";
constexpr const char* kCookieName = "portal_pass";

class PortalFixture {
 public:
  enum Mode { ReturnToProbe, LetThrough };
  explicit PortalFixture(Mode mode = ReturnToProbe) : mode_(mode), server_([this](int c) { Serve(c); }) {}

  int port() const { return server_.port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string Url(const std::string& path) const { return "http://" + host() + path; }
  std::string ProbeUrl() const { return Url(kProbePath); }

  std::atomic<bool> signedIn{false};
  std::atomic<bool> allowSignIn{false};

  // The request lines served, in order.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }
  // The Cookie header of the last request with that request line ("" without one).
  std::string CookieOf(const std::string& requestLine) {
    std::lock_guard<std::mutex> hold(lock_);
    for (std::size_t i = requests_.size(); i-- > 0;)
      if (requests_[i] == requestLine) return cookies_[i];
    return "";
  }
  // The cookies of every such request, in the order they came.
  std::vector<std::string> CookiesOf(const std::string& requestLine) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> all;
    for (std::size_t i = 0; i < requests_.size(); ++i)
      if (requests_[i] == requestLine) all.push_back(cookies_[i]);
    return all;
  }
  int Count(const std::string& requestLine) {
    int n = 0;
    for (const std::string& r : Requests()) n += r == requestLine;
    return n;
  }

 private:
  static void Send(int c, const std::string& status, const std::string& type, const std::string& body,
                   const std::string& extra = "") {
    std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                         "Connection: close\r\n\r\n" + body;
    for (std::size_t off = 0; off < answer.size();) {
      ssize_t w = ::send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<std::size_t>(w);
    }
  }

  void Serve(int c) {
    std::string request;
    if (!q9doctest::ReadRequestHead(c, &request)) return;
    // The body too: a socket closed on unread bytes resets the peer's connection.
    std::size_t head = request.find("\r\n\r\n") + 4;
    std::size_t length = 0;
    for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"})
      if (std::size_t at = request.find(name); at != std::string::npos)
        length = std::strtoul(request.c_str() + at + std::strlen(name), nullptr, 10);
    while (request.size() < head + length) {
      char buffer[2048];
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::read(c, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string line = request.substr(0, request.find("\r\n"));
    const std::string method = line.substr(0, line.find(' '));
    std::string target = line.substr(method.size() + 1);
    target = target.substr(0, target.find(' '));
    {
      std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back(method + " " + target);
      std::string cookie;
      if (std::size_t at = request.find("\r\nCookie: "); at != std::string::npos && at < head)
        cookie = request.substr(at + 10, request.find("\r\n", at + 2) - at - 10);
      cookies_.push_back(cookie);
    }
    if (target == kProbePath) {
      // A probe file that any cache would keep for an hour.
      if (signedIn) Send(c, "200 OK", "text/plain", kProbeContent, "Cache-Control: max-age=3600\r\n");
      else Send(c, "302 Found", "text/html", "", "Location: " + Url("/login") + "\r\n");
    } else if (target == "/login") {
      Send(c, "200 OK", "text/html",
           "<html><head><title>Guest Wi-Fi</title></head><body><h1>Welcome to the guest network</h1>"
           "<form id=\"f\" method=\"post\" action=\"/signin\"><input name=\"room\" value=\"101\">"
           "<input type=\"submit\" value=\"Sign in\"></form><script>"
           "function poll(){fetch('/go',{cache:'no-store'}).then(function(r){return r.text();})"
           ".then(function(t){if(t==='yes')document.getElementById('f').submit();else setTimeout(poll,100);})"
           ".catch(function(){setTimeout(poll,200);});}poll();</script></body></html>");
    } else if (target == "/go") {
      Send(c, "200 OK", "text/plain", allowSignIn ? "yes" : "no", "Cache-Control: no-store\r\n");
    } else if (target == "/signin" && method == "POST") {
      signedIn = true;
      Send(c, "302 Found", "text/html", "",
           std::string("Set-Cookie: ") + kCookieName + "=granted; Max-Age=86400; Path=/\r\nLocation: " +
               (mode_ == ReturnToProbe ? ProbeUrl() : Url("/welcome")) + "\r\n");
    } else if (target == "/welcome") {
      Send(c, "200 OK", "text/html", "<html><head><title>Connected</title></head><body>You are online.</body></html>");
    } else if (target == "/broken") {
      Send(c, "200 OK", "text/html",
           "<html><head><title>Broken</title></head><body>Broken page<script>noSuchFunction();</script>"
           "</body></html>");
    } else {
      Send(c, "404 Not Found", "text/plain", "not found");
    }
  }

  Mode mode_;
  std::mutex lock_;
  std::vector<std::string> requests_, cookies_;
  q9doctest::LoopbackServer server_;
};

}  // namespace q9portaltest
