// The simulated gateway itself: its built-in answers, scenarios, records and stop.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway_process.h"

namespace {

std::string Get(int port, const std::string& target, const std::string& extra = "") {
  return q9gw::PlainHttpExchange(port, "GET " + target + " HTTP/1.0\r\nHost: gw\r\n" + extra + "\r\n");
}

// One GET over TLS, with the server certificate checked against the test CA and "localhost".
std::string TlsGet(const q9gw::GatewayProcess& gw, const std::string& target) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx, gw.caFile().c_str(), nullptr), 1);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(gw.httpsPort()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  std::string answer;
  if (SSL_connect(ssl) == 1) {
    std::string req = "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) answer.append(buf, n);
  }
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  return answer;
}

TEST(SimulatedGateway, AnswersThePreConfigurationProbeOverTls) {
  q9gw::GatewayProcess gw;
  std::string answer = TlsGet(gw, "/pre/config.php?version=2.0");
  ASSERT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
  // The three markers the server-type probe looks for, in order.
  std::size_t a = answer.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  std::size_t b = answer.find("<PROFILE VERSION=\"2.0\">", a);
  std::size_t c = answer.find("<SESSION LIMITED=\"YES\"><SAVEONEXIT>", b);
  EXPECT_NE(a, std::string::npos);
  EXPECT_NE(b, std::string::npos);
  EXPECT_NE(c, std::string::npos);
  auto rec = gw.recorded();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_TRUE(rec[0].tls);
  EXPECT_EQ(rec[0].sni, "localhost");
  EXPECT_EQ(rec[0].target, "/pre/config.php?version=2.0");
}

TEST(SimulatedGateway, RecordsRequestsWithCookiesButNotTheTestRoutes) {
  q9gw::GatewayProcess gw;
  Get(gw.httpPort(), "/pre/config.php?version=2.0", "Cookie: DUROdiredo=abc; VHOST=vs1\r\nX-Extra: 1\r\n");
  auto rec = gw.recorded();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_FALSE(rec[0].tls);
  EXPECT_EQ(rec[0].method, "GET");
  EXPECT_EQ(rec[0].path, "/pre/config.php");
  EXPECT_EQ(rec[0].cookies.at("DUROdiredo"), "abc");
  EXPECT_EQ(rec[0].cookies.at("VHOST"), "vs1");
  EXPECT_EQ(rec[0].header("x-extra"), "1");
  gw.reset();
  EXPECT_TRUE(gw.recorded().empty());
}

TEST(SimulatedGateway, ScenarioAnswersInTurnAndTheLastRepeats) {
  q9gw::GatewayProcess gw;
  gw.configure(R"({"routes": {"GET /x": [{"redirect": "/y", "times": 2},
                                          {"status": 404, "body": "gone"}]}})");
  for (const char* expected : {"HTTP/1.1 302", "HTTP/1.1 302", "HTTP/1.1 404", "HTTP/1.1 404"}) {
    std::string answer = Get(gw.httpPort(), "/x");
    EXPECT_EQ(answer.compare(0, 12, expected), 0) << answer;
  }
  EXPECT_NE(Get(gw.httpPort(), "/x?q=1").find("gone"), std::string::npos);
  EXPECT_NE(Get(gw.httpPort(), "/y").find("404 Not Found"), std::string::npos);
  EXPECT_THROW(gw.configure(R"({"routes": {"nopath": [{}]}})"), std::runtime_error);
}

TEST(SimulatedGateway, ContentLengthLiesAndRawAnswers) {
  q9gw::GatewayProcess gw;
  gw.configure(R"({"routes": {"GET /short": [{"body": "abc", "content_length": 10}],
                              "GET /cut": [{"body": "abcdef", "cut_after": 2}],
                              "GET /raw": [{"raw": "HTTP/1.0 200 OK\r\nX: y\r\n\r\nraw!"}],
                              "GET /slow": [{"body": "xyz", "trickle": {"bytes": 5, "interval_ms": 5}}]}})");
  std::string a = Get(gw.httpPort(), "/short");
  EXPECT_NE(a.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(a.substr(a.size() - 3), "abc");
  a = Get(gw.httpPort(), "/cut");
  EXPECT_NE(a.find("Content-Length: 6\r\n"), std::string::npos);
  EXPECT_EQ(a.substr(a.size() - 4), "\r\nab");
  EXPECT_EQ(Get(gw.httpPort(), "/raw"), "HTTP/1.0 200 OK\r\nX: y\r\n\r\nraw!");
  a = Get(gw.httpPort(), "/slow");
  EXPECT_EQ(a.substr(a.size() - 7), "\r\n\r\nxyz");
}

TEST(SimulatedGateway, StopsCleanlyAndFreesItsPorts) {
  int port;
  {
    q9gw::GatewayProcess gw;
    port = gw.httpPort();
    gw.stop();
    gw.stop();
  }
  EXPECT_THROW(q9gw::PlainHttpExchange(port, "GET / HTTP/1.0\r\n\r\n", 500), std::runtime_error);
}

}  // namespace
