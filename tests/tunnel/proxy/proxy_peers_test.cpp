// The loopback proxies themselves answer CONNECT as the channel tests expect.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gateway_process.h"
#include "proxy_peers.h"

namespace {

// Sends text on a fresh connection and reads until the peer is quiet for 1.5 s or closes.
std::string Exchange(int port, const std::string& text) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The checks are EXPECT because gtest's ASSERT macros return without a value, which a function
  // returning a string cannot do.
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  std::string out;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  // The loop ends when poll times out or fails, or when recv reports a close or an error. The
  // quiet limit is needed because a proxy may hold the connection open after its answer.
  while (poll(&p, 1, 1500) > 0) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

std::string ConnectThenGet(int proxyPort, int targetPort, const std::string& auth) {
  // The GET follows in the same send, without waiting for the CONNECT answer. auth is either empty
  // or a whole header line with its own CRLF, because the CRLF after it must be the blank line
  // that ends the CONNECT headers.
  return Exchange(proxyPort, "CONNECT 127.0.0.1:" + std::to_string(targetPort) + " HTTP/1.0\r\n" + auth +
                                 "\r\nGET /pre/config.php?version=2.0 HTTP/1.0\r\nHost: gw\r\n\r\n");
}

TEST(ProxyPeers, SquidBasicAuthenticatesConnect) {
  q9gw::GatewayProcess gw;
  q9peers::SquidOptions o;
  o.basicUsers["alice"] = "s3cret";
  q9peers::Squid squid(o);
  // No credentials are sent, so squid has to answer 407 and offer the realm, which is "corp" by
  // default in SquidOptions.
  std::string refused = ConnectThenGet(squid.port(), gw.httpPort(), "");
  EXPECT_NE(refused.find(" 407 "), std::string::npos) << refused;
  EXPECT_NE(refused.find("Basic realm=\"corp\""), std::string::npos);
  // alice:s3cret
  std::string ok = ConnectThenGet(squid.port(), gw.httpPort(), "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n");
  EXPECT_NE(ok.find(" 200 "), std::string::npos) << ok;
  // Only the gateway sends the profile, so finding it proves that the GET went through the tunnel
  // and not just that CONNECT was accepted.
  EXPECT_NE(ok.find("<PROFILE VERSION=\"2.0\">"), std::string::npos);
}

TEST(ProxyPeers, TinyProxyTunnelsWithoutAuthentication) {
  q9gw::GatewayProcess gw;
  q9peers::TinyProxy proxy;
  std::string ok = ConnectThenGet(proxy.port(), gw.httpPort(), "");
  EXPECT_NE(ok.find("<PROFILE VERSION=\"2.0\">"), std::string::npos) << ok;
}

TEST(ProxyPeers, ScriptedProxyAnswersInTurnAndRecords) {
  q9gw::GatewayProcess gw;
  // The answers are used up in order, one per CONNECT. keep_alive leaves the connection open after
  // the 407, so the second CONNECT can arrive on the same socket and get the tunnel.
  q9peers::ScriptedProxy proxy(R"([{"status": 407, "headers": [["Proxy-Authenticate", "NTLM"]], "keep_alive": true},
                                   {"tunnel": true}])");
  std::string out = Exchange(proxy.port(), "CONNECT 127.0.0.1:" + std::to_string(gw.httpPort()) +
                                               " HTTP/1.0\r\nA: 1\r\n\r\nCONNECT 127.0.0.1:" +
                                               std::to_string(gw.httpPort()) +
                                               " HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n");
  // Position 0 means the output starts with this text: the 407 has no body, and the 200 follows
  // directly.
  EXPECT_EQ(out.find("HTTP/1.1 407 Status\r\nProxy-Authenticate: NTLM\r\n\r\nHTTP/1.0 200"), 0u) << out;
  EXPECT_NE(out.find("Simulated gateway"), std::string::npos);
  auto reqs = proxy.requests();
  // Two and not three: the GET passes through the open tunnel and is not recorded as a proxy
  // request.
  ASSERT_EQ(reqs.size(), 2u);
  // Sent as "A" and looked up as "a", which checks that case is ignored.
  EXPECT_EQ(reqs[0].header("a"), "1");
}

}  // namespace
