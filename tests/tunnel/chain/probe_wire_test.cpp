// What reaches a server on the wire from q9probe get (the gateway requests over
// the channel chain) and q9probe fetch (the URL connector over the HTTP layer),
// for the same URLs: one road must behave as the other.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../loopback.h"
#include "probe_run.h"
#include "registry_sandbox.h"
#include "temp_dir.h"

namespace {

// A loopback HTTP listener: records the head of every request and answers
// with the bytes the script gives for its request line, in one write or one
// byte per write; the connection is closed after the answer.
class Listener {
 public:
  using Script = std::function<std::string(const std::string& requestLine)>;
  explicit Listener(Script script, const char* address = "127.0.0.1", bool trickle = false)
      : script_(std::move(script)), trickle_(trickle), server_([this](int fd) { Serve(fd); }, address) {}

  std::uint16_t port() const { return server_.port(); }
  int accepted() const { return server_.accepted(); }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> l(mu_);
    return heads_;
  }
  // The request target of the n-th request.
  std::string target(std::size_t n) {
    auto h = heads();
    if (n >= h.size()) return "<none>";
    std::string line = h[n].substr(0, h[n].find("\r\n"));
    std::size_t a = line.find(' '), b = line.rfind(' ');
    return a == std::string::npos || b <= a ? line : line.substr(a + 1, b - a - 1);
  }

 private:
  void Serve(int fd) {
    std::string head;
    char c;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::recv(fd, &c, 1, 0) != 1) break;
      head += c;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      heads_.push_back(head);
    }
    std::string answer = script_(head.substr(0, head.find("\r\n")));
    if (!trickle_) {
      loopback::SendAll(fd, answer);
    } else {
      for (char b : answer) loopback::SendAll(fd, std::string(1, b));
    }
    ::shutdown(fd, SHUT_WR);
  }

  Script script_;
  bool trickle_;
  std::mutex mu_;
  std::vector<std::string> heads_;
  loopback::Server server_;  // last: its thread uses the members above
};

std::string Ok(const std::string&) { return "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"; }

class ProbeWire : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    for (const char* v : {"http_proxy", "https_proxy", "no_proxy"}) unsetenv(v);
  }
  // q9probe get: the status line and body, or "failed CODE ...".
  std::string Get(const std::string& url, int* rc = nullptr) { return q9test::RunProbe({"get", url}, rc, "", "2>/dev/null"); }
  // q9probe fetch: the file's content, or the probe's output when it failed.
  std::string Fetch(const std::string& url, int* rc = nullptr) {
    std::string file = dir_ / "fetched";
    std::remove(file.c_str());
    int code = -1;
    std::string out = q9test::RunProbe({"fetch", url, file}, &code, "", "2>/dev/null");
    if (rc) *rc = code;
    if (code != 0) return out;
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  RegistrySandbox registry_;
  q9test::TempDir dir_;
};

TEST_F(ProbeWire, TargetsKeepTheirEscapesOnBothRoads) {
  const struct {
    const char* path;
    const char* target;
  } cases[] = {
      {"/y%20z?q=A#fB", "/y%20z?q=A"},
      {"/a%2Fb%3F?x=%26y", "/a%2Fb%3F?x=%26y"},
      {"/~user/%7Ex", "/~user/~x"},
      {"/a%20b?x=1", "/a%20b?x=1"},
      {"/p?s=AB%2BCD%3D%3D", "/p?s=AB%2BCD%3D%3D"},
      {"/p/../q", "/q"},
  };
  Listener server(Ok);
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  std::size_t n = 0;
  for (const auto& c : cases) {
    int rc = -1;
    EXPECT_EQ(Get(base + c.path, &rc), "HTTP/1.0 200 OK\nok") << c.path;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(server.target(n++), c.target) << "get " << c.path;
    EXPECT_EQ(Fetch(base + c.path, &rc), "ok") << c.path;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(server.target(n++), c.target) << "fetch " << c.path;
  }
  // An escaped line break is refused before anything is sent.
  int before = server.accepted();
  int rc = -1;
  EXPECT_EQ(Get(base + "/p%0D%0AX", &rc).rfind("failed 12005 ", 0), 0u);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(Fetch(base + "/p%0D%0AX", &rc).find("failed 12005 "), std::string::npos);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(server.accepted(), before);
}

// Chunked answers, with upper- and lower-case sizes, an extension and a
// trailer, each byte in a TCP write of its own: both roads give the body.
TEST_F(ProbeWire, ChunkedBodiesAreDecodedOnBothRoads) {
  Listener server(
      [](const std::string&) {
        return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                           "B;name=value\r\nhello world\r\na\r\n0123456789\r\n1F\r\n") +
               std::string(31, 'x') + "\r\n0\r\nX-Trailer: t\r\n\r\n";
      },
      "127.0.0.1", true);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/c";
  const std::string body = "hello world0123456789" + std::string(31, 'x');
  int rc = -1;
  EXPECT_EQ(Get(url, &rc), "HTTP/1.1 200 OK\n" + body);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Fetch(url, &rc), body);
  EXPECT_EQ(rc, 0);
}

// Framing that leaves the body's end unknown fails the answer on both roads;
// identical duplicates and a body that ends with the connection do not.
TEST_F(ProbeWire, BodyFramingIsJudgedAlikeOnBothRoads) {
  const struct {
    const char* answer;
    const char* body;  // null: both roads fail
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 11\r\nContent-Length: 5\r\n\r\nhello world", nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5, 11\r\n\r\nhello world", nullptr},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5, 005\r\n\r\nhello", "hello"},
      {"HTTP/1.0 200 OK\r\n\r\nuntil the end", "until the end"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello world\r\n0\r\n\r\n", nullptr},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", nullptr},
  };
  for (const auto& c : cases) {
    Listener server([&c](const std::string&) { return std::string(c.answer); });
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/f";
    int rc = -1;
    std::string got = Get(url, &rc);
    if (c.body) {
      EXPECT_EQ(got, "HTTP/1." + std::string(1, c.answer[7]) + " 200 OK\n" + c.body) << c.answer;
      EXPECT_EQ(rc, 0) << c.answer;
    } else {
      EXPECT_EQ(got.rfind("failed ", 0), 0u) << c.answer << " -> " << got;
    }
    got = Fetch(url, &rc);
    if (c.body) {
      EXPECT_EQ(got, c.body) << c.answer;
      EXPECT_EQ(rc, 0) << c.answer;
    } else {
      EXPECT_NE(got.find("failed "), std::string::npos) << c.answer << " -> " << got;
      EXPECT_EQ(rc, 1) << c.answer;
    }
  }
}

// An IPv6 literal reaches the socket layer without its brackets, first and
// after a redirect; the Host header keeps them.
TEST_F(ProbeWire, Ipv6LiteralsAreReachedOnBothRoads) {
  Listener v6(Ok, "::1");
  const std::string target = "http://[::1]:" + std::to_string(v6.port());
  Listener v4([&target](const std::string&) {
    return "HTTP/1.0 302 Found\r\nLocation: " + target + "/moved\r\nContent-Length: 0\r\n\r\n";
  });
  const std::string host = "Host: [::1]:" + std::to_string(v6.port()) + "\r\n";
  int rc = -1;
  EXPECT_EQ(Get(target + "/", &rc), "HTTP/1.0 200 OK\nok");
  EXPECT_EQ(Fetch(target + "/", &rc), "ok");
  EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(v4.port()) + "/go", &rc), "HTTP/1.0 200 OK\nok");
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(v4.port()) + "/go", &rc), "ok");
  auto heads = v6.heads();
  ASSERT_EQ(heads.size(), 4u);
  for (std::size_t i = 0; i < heads.size(); ++i) {
    EXPECT_NE(heads[i].find(host), std::string::npos) << heads[i];
    EXPECT_EQ(v6.target(i), i < 2 ? "/" : "/moved");
  }
}

// A Location beginning with "//" names another server; one beginning with a
// single "/" stays on the same one.
TEST_F(ProbeWire, NetworkPathRedirectsLeadToTheirServer) {
  Listener other(Ok);
  const std::string elsewhere = "//localhost:" + std::to_string(other.port()) + "/x?y=%26";
  Listener first([&elsewhere](const std::string& line) {
    if (line.rfind("GET /here ", 0) == 0) return std::string("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nhere");
    std::string to = line.rfind("GET /far ", 0) == 0 ? elsewhere : "/here";
    return "HTTP/1.0 302 Found\r\nLocation: " + to + "\r\nContent-Length: 0\r\n\r\n";
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(first.port());
  int rc = -1;
  EXPECT_EQ(Get(base + "/far", &rc), "HTTP/1.0 200 OK\nok");
  EXPECT_EQ(Fetch(base + "/far", &rc), "ok");
  EXPECT_EQ(Get(base + "/near", &rc), "HTTP/1.0 200 OK\nhere");
  EXPECT_EQ(Fetch(base + "/near", &rc), "here");
  ASSERT_EQ(other.heads().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(other.target(i), "/x?y=%26");
    EXPECT_NE(other.heads()[i].find("Host: localhost:" + std::to_string(other.port()) + "\r\n"), std::string::npos)
        << other.heads()[i];
  }
  EXPECT_EQ(first.target(2), "/near");
  EXPECT_EQ(first.target(3), "/here");
}

}  // namespace
