// The proxy channel against real proxies on loopback (squid, tinyproxy) and a
// scripted proxy for the answers real proxies do not give on demand.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "capture_log.h"
#include "../loopback.h"
#include "chain_support.h"
#include "gateway_process.h"
#include "proxy_peers.h"
#include "registry_sandbox.h"
#include "u_httpheaderlist.h"
#include "u_processinit.h"
#include "u_proxycredentials.h"
#include "dlg/backend.h"

namespace {


// Opens the proxy channel against proxies on loopback and checks the CONNECT requests they
// received, the channel's last error, the log and what the event handler was asked. A scripted
// proxy takes a JSON list with one answer per request and repeats the last answer when the list
// runs out; Answer builds one such entry. Proxies and gateways are created before the ProxyStack
// that needs their ports. One Open call carries the whole negotiation, including credential
// requests and redirections, and an opened tunnel is then tried out with a real gateway request.
std::string Answer(int status, const std::string& headers = "", const std::string& extra = "") {
  return R"({"status": )" + std::to_string(status) + R"(, "headers": [)" + headers + "]" + extra + "}";
}

// Sent through the open tunnel, so it is addressed to the gateway and names a path, not a full
// URL.
const char* kGetPreConfig = "GET /pre/config.php?version=2.0 HTTP/1.0\r\nHost: gw\r\n\r\n";

// The handler is shared by the stacks of one test, so its recorded queries and requests add up
// until they are cleared.
class ProxyChannelTest : public ::testing::Test {
 protected:
  RegistrySandbox registry;
  CaptureLog log;
  TestEventHandler handler;
};

TEST_F(ProxyChannelTest, TunnelThroughAScriptedProxyWithTheRequestLines) {
  q9gw::GatewayProcess gw;
  q9peers::ScriptedProxy proxy(R"([{"tunnel": true}])");
  ProxyStack s(&handler, proxy.port(), "127.0.0.1", gw.httpPort());
  ASSERT_EQ(s.proxy.Open(), 0);
  UPropertyList props;
  s.proxy.getProperties(props);
  EXPECT_STREQ(props.getValueByName("ProxyConnection"), "Enabled");
  EXPECT_NE(s.Exchange(kGetPreConfig).find("<PROFILE VERSION=\"2.0\">"), std::string::npos);
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].line, "CONNECT 127.0.0.1:" + std::to_string(gw.httpPort()) + " HTTP/1.0");
  // The port appears in the request line but not in the Host header.
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1");
  EXPECT_EQ(reqs[0].header("Content-Length"), "0");
  EXPECT_EQ(reqs[0].header("Proxy-Connection"), "Keep-Alive");
  EXPECT_EQ(reqs[0].header("Pragma"), "no-cache");
  EXPECT_FALSE(reqs[0].header("User-Agent").empty());
  // Nothing is offered before the proxy has asked for authentication.
  EXPECT_FALSE(reqs[0].hasHeader("Proxy-Authorization"));
}

// A target port outside 1..65535 is refused as the socket channel refuses it,
// never cut to its low 16 bits (70000 is not 4464): the proxy is not asked.
TEST_F(ProxyChannelTest, TargetPortsOutsideTheTcpRangeAreRefused) {
  const struct {
    int port;
    bool opens;
  } cases[] = {{0, false}, {1, true}, {65535, true}, {65536, false}, {70000, false}, {-1, false}};
  for (const auto& c : cases) {
    // The proxy merely answers 200 and connects nowhere, so ports 1 and 65535 can be tried without
    // a server behind them.
    q9peers::ScriptedProxy proxy(R"([{"raw": "HTTP/1.0 200 OK\r\n\r\n"}])");
    ProxyStack s(&handler, proxy.port(), "127.0.0.1", c.port);
    // A capture of its own for each case, so that a message from an earlier port cannot satisfy
    // the check.
    CaptureLog caseLog;
    EXPECT_EQ(s.proxy.Open(), c.opens ? 0 : -1) << c.port;
    auto reqs = proxy.requests();
    if (c.opens) {
      ASSERT_EQ(reqs.size(), 1u) << c.port;
      EXPECT_EQ(reqs[0].line, "CONNECT 127.0.0.1:" + std::to_string(c.port) + " HTTP/1.0");
    } else {
      EXPECT_TRUE(reqs.empty()) << c.port;
      EXPECT_TRUE(caseLog.Contains("UProxyChannel::Open() - port is not specified")) << c.port;
    }
    // Set directly, the same.
    s.proxy.setPort(static_cast<std::uint32_t>(c.port));
    // An invalid port is stored as 0. The cast turns -1 into 4294967295, which is out of range as
    // well.
    EXPECT_EQ(s.proxy.m_nTargetPort, c.opens ? c.port : 0) << c.port;
  }
}

TEST_F(ProxyChannelTest, Ipv6TargetIsBracketedAndTrickledAnswersAreRead) {
  // The answer is 39 bytes long and arrives in pieces of 3. The twelfth piece ends after the first
  // \r and the last one is \n\r\n, so the end of the header has to be recognised across reads.
  q9peers::ScriptedProxy proxy(R"([{"raw": "HTTP/1.0 200 Connection established\r\n\r\n",
                                    "trickle": {"bytes": 3, "interval_ms": 5}}])");
  ProxyStack s(&handler, proxy.port(), "fe80::1", 443);
  ASSERT_EQ(s.proxy.Open(), 0);
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].line, "CONNECT [fe80::1]:443 HTTP/1.0");
  EXPECT_EQ(reqs[0].header("Host"), "[fe80::1]");
}

// The status is 200, yet Open fails: a header of more than 2100 bytes is rejected before its
// status can count.
TEST_F(ProxyChannelTest, OverlongAnswerHeaderFails) {
  q9peers::ScriptedProxy proxy("[" + Answer(200, R"(["X-Pad", ")" + std::string(2100, 'a') + R"("])") + "]");
  ProxyStack s(&handler, proxy.port(), "127.0.0.1", 443);
  EXPECT_EQ(s.proxy.Open(), -1);
  EXPECT_TRUE(log.Contains("Invalid HTTP header"));
  EXPECT_FALSE(s.proxy.isOpened());
}

TEST_F(ProxyChannelTest, UnsupportedSchemeLeaves407) {
  q9peers::ScriptedProxy proxy("[" + Answer(407, R"(["Proxy-Authenticate", "Negotiate"])") + "]");
  ProxyStack s(&handler, proxy.port(), "127.0.0.1", 443);
  EXPECT_EQ(s.proxy.Open(), -1);
  EXPECT_TRUE(log.Contains("No supported authentication scheme"));
  EXPECT_EQ(s.proxy.getLastError(), 407);
  EXPECT_STREQ(s.proxy.getLastErrorText(), "Authentication required");
  // The scheme is judged before credentials are sought, so the user is not asked for a password
  // that no plug-in could use.
  EXPECT_TRUE(handler.requests.empty());
}

// The choice needs just the parsed headers, so the socket is never connected. Basic stands first
// in the list and NTLM still wins, with an empty realm. Basic alone is reported as BASIC, and its
// realm loses the quotes.
TEST_F(ProxyChannelTest, SchemeSelectionPrefersNtlmAndStripsTheRealm) {
  UHttpHeaderList both, basic;
  std::string a = "HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=\"corp\"\r\nProxy-Authenticate: NTLM\r\n\r";
  std::string b = "HTTP/1.1 407 x\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n\r";
  both.parse(a.data(), static_cast<std::uint32_t>(a.size()));
  basic.parse(b.data(), static_cast<std::uint32_t>(b.size()));
  USocketEx sock;
  USocketChannel sc(&sock);
  UProxyChannel p(&sc);
  CString scheme, realm;
  p.selectAuthScheme(both, scheme, realm);
  EXPECT_STREQ(scheme, "NTLM");
  EXPECT_STREQ(realm, "");
  // Reusing both strings shows that the earlier choice is overwritten.
  p.selectAuthScheme(basic, scheme, realm);
  EXPECT_STREQ(scheme, "BASIC");
  EXPECT_STREQ(realm, "corp");
}

// The proxy answers 407 to everything. The first request goes out without credentials and three
// more follow, each after a question to the handler: 4 requests, 3 questions. The fourth 407 ends
// the attempt without asking again.
TEST_F(ProxyChannelTest, FourthCredentialRequestIsRefused) {
  q9peers::ScriptedProxy proxy("[" + Answer(407, R"(["Proxy-Authenticate", "Basic realm=\"corp\""])") + "]");
  ProxyStack s(&handler, proxy.port(), "gw.test", 443);
  EXPECT_EQ(s.proxy.Open(), -1);
  EXPECT_EQ(handler.requests.size(), 3u);
  EXPECT_TRUE(log.Contains("Too many failed authentication attempts"));
  // The size check above does not stop the test, so this guards the index accesses that follow.
  ASSERT_FALSE(handler.requests.empty());
  EXPECT_EQ(handler.requests[0].targetHost, "gw.test");
  EXPECT_EQ(handler.requests[0].realm, "corp");
  EXPECT_EQ(handler.requests[0].proxyHost, "127.0.0.1");
  EXPECT_EQ(handler.requests[0].scheme, "BASIC");
  // Every retry carried the Basic value of the credentials handed out.
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].header("Proxy-Authorization"), "Basic YWxpY2U6czNjcmV0");
}

TEST_F(ProxyChannelTest, CancelledCredentialsEndWith407) {
  // A nonzero answer from the handler stops the retries. The channel keeps the proxy's 407 as its
  // last error, not this 1223.
  handler.answer = 1223;
  q9peers::ScriptedProxy proxy("[" + Answer(407, R"(["Proxy-Authenticate", "Basic realm=\"corp\""])") + "]");
  ProxyStack s(&handler, proxy.port(), "gw", 443);
  EXPECT_EQ(s.proxy.Open(), -1);
  EXPECT_EQ(s.proxy.getLastError(), 407);
  EXPECT_TRUE(log.Contains("User cancelled proxy credentials dialog. Access denied"));
}

// A 305 answer makes the channel connect to the proxy named in Location and ask again. The limit
// is five redirections, so a proxy that points at itself sees the first request plus five repeats,
// 6 in all. An https proxy location is refused as unparsable.
TEST_F(ProxyChannelTest, ProxyRedirectionLimitsAndLocations) {
  {
    // Every redirection points back at the same proxy.
    q9peers::ScriptedProxy looping("[" + Answer(305, R"(["Location", "http://127.0.0.1:$PORT/"])") + "]");
    ProxyStack s(&handler, looping.port(), "gw", 443);
    EXPECT_EQ(s.proxy.Open(), -1);
    EXPECT_TRUE(log.Contains("exceeded maximum redirect count (5)"));
    EXPECT_EQ(s.proxy.getLastError(), 305);
    EXPECT_STREQ(s.proxy.getLastErrorText(), "Proxy redirection required");
    EXPECT_EQ(looping.requests().size(), 6u);
  }
  q9peers::ScriptedProxy https("[" + Answer(305, R"(["Location", "https://127.0.0.1:3128/"])") + "]");
  ProxyStack s(&handler, https.port(), "gw", 443);
  EXPECT_EQ(s.proxy.Open(), -1);
  EXPECT_TRUE(log.Contains("cannot parse new proxy location"));
}

// The script is used up over two Open calls: the 407 and the tunnel serve the first, the 305 the
// second. The stored authorization belongs to the proxy that asked for it, and sending it on would
// hand the user's password to another server.
TEST_F(ProxyChannelTest, RedirectedProxyGetsNoCredentialsOfTheFirst) {
  q9gw::GatewayProcess gw;
  q9peers::ScriptedProxy second(R"([{"tunnel": true}])");
  // The first proxy wants Basic, accepts it, and on the next Open redirects to the second.
  q9peers::ScriptedProxy first("[" + Answer(407, R"(["Proxy-Authenticate", "Basic realm=\"corp\""])") +
                               R"(, {"tunnel": true}, )" +
                               Answer(305, R"(["Location", "http://127.0.0.1:)" + std::to_string(second.port()) + R"(/"])") +
                               "]");
  ProxyStack s(&handler, first.port(), "127.0.0.1", gw.httpPort());
  ASSERT_EQ(s.proxy.Open(), 0);
  EXPECT_NE(s.Exchange(kGetPreConfig).find("200 OK"), std::string::npos);
  // Closing keeps the stored authorization; the second Open depends on that.
  s.proxy.Close();
  // The stored value goes to the first proxy at once ...
  ASSERT_EQ(s.proxy.Open(), 0);
  auto firstReqs = first.requests();
  // Two requests from the first Open and one from the second, which already carries the value and
  // so needs no 407 round.
  ASSERT_EQ(firstReqs.size(), 3u);
  EXPECT_EQ(firstReqs[2].header("Proxy-Authorization"), "Basic YWxpY2U6czNjcmV0");
  // ... but not to the proxy it redirects to.
  auto secondReqs = second.requests();
  ASSERT_EQ(secondReqs.size(), 1u);
  EXPECT_FALSE(secondReqs[0].hasHeader("Proxy-Authorization"));
}

// Close alone keeps the authorization, as the test above shows, but setProperties drops it even
// when host and port are the same. The third request therefore goes out without the header.
TEST_F(ProxyChannelTest, NewPropertiesForgetTheStoredAuthorization) {
  q9peers::ScriptedProxy proxy("[" + Answer(407, R"(["Proxy-Authenticate", "Basic realm=\"corp\""])") +
                               R"(, {"raw": "HTTP/1.0 200 OK\r\n\r\n"}])");
  ProxyStack s(&handler, proxy.port(), "gw", 443);
  ASSERT_EQ(s.proxy.Open(), 0);
  s.proxy.Close();
  UPropertyList list;
  list.setValue("TunnelHost", "gw");
  list.setIntValue("TunnelPort", 443);
  list.setValue("ProxyHost", "127.0.0.1");
  list.setIntValue("ProxyPort", proxy.port());
  s.proxy.setProperties(list);
  ASSERT_EQ(s.proxy.Open(), 0);
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[2].hasHeader("Proxy-Authorization"));
}

// A 302 sends the client to a host instead of another proxy, so there is no tunnel to open and the
// status becomes the last error.
TEST_F(ProxyChannelTest, HostRedirectionFailsOpenWithTheStatus) {
  q9peers::ScriptedProxy proxy("[" + Answer(302, R"(["Location", "http://127.0.0.1:9/x"])") + "]");
  ProxyStack s(&handler, proxy.port(), "gw", 443);
  EXPECT_EQ(s.proxy.Open(), -1);
  EXPECT_EQ(s.proxy.getLastError(), 302);
  EXPECT_STREQ(s.proxy.getLastErrorText(), "Redirection to host required");
  EXPECT_TRUE(handler.queries.empty());  // no target URL: nobody is told
}

// With a target URL set, both kinds of redirection are passed to the handler, although Open fails
// each time. The 302 is reported as a direct connection, not manual and with port 0. The 305 is
// reported as a manual proxy with the host and port from Location.
TEST_F(ProxyChannelTest, RedirectionsAreReportedForTheTargetUrl) {
  q9gw::GatewayProcess gw;  // the host the proxy sends the client to
  q9peers::ScriptedProxy direct(
      "[" + Answer(302, R"(["Location", "http://127.0.0.1:)" + std::to_string(gw.httpPort()) + R"(/x"])") + "]");
  {
    // The inner scope closes the first stack before the second one starts.
    ProxyStack s(&handler, direct.port(), "gw", 443, "https://gw/x");
    EXPECT_EQ(s.proxy.Open(), -1);
  }
  q9peers::ScriptedProxy moved("[" + Answer(305, R"(["Location", "http://127.0.0.1:1/"])") + "]");
  {
    ProxyStack s(&handler, moved.port(), "gw", 443, "https://gw/x");
    EXPECT_EQ(s.proxy.Open(), -1);
  }
  ASSERT_EQ(handler.queries.size(), 2u);
  EXPECT_EQ(handler.queries[0].url, "https://gw/x");
  EXPECT_FALSE(handler.queries[0].manual);
  EXPECT_EQ(handler.queries[0].port, 0);
  EXPECT_TRUE(handler.queries[1].manual);
  EXPECT_EQ(handler.queries[1].host, "127.0.0.1");
  EXPECT_EQ(handler.queries[1].port, 1);
}

// A Location with an IPv6 literal: the socket layer is given the address
// without its brackets, for the host (302) and for the proxy (305).
TEST_F(ProxyChannelTest, Ipv6LocationsReachTheSocketLayerBare) {
  loopback::Server v6(nullptr, "::1");
  q9peers::ScriptedProxy direct(
      "[" + Answer(302, R"(["Location", "http://[::1]:)" + std::to_string(v6.port()) + R"(/x"])") + "]");
  {
    ProxyStack s(&handler, direct.port(), "gw", 443, "https://gw/x");
    EXPECT_EQ(s.proxy.Open(), -1);
  }
  // The server counts connections on its own thread, so the test waits for it, up to 200 times 10
  // ms or 2 seconds.
  for (int i = 0; i < 200 && v6.accepted() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(v6.accepted(), 1);
  q9peers::ScriptedProxy moved("[" + Answer(305, R"(["Location", "http://[::1]:1/"])") + "]");
  {
    ProxyStack s(&handler, moved.port(), "gw", 443, "https://gw/x");
    EXPECT_EQ(s.proxy.Open(), -1);
  }
  ASSERT_FALSE(handler.queries.empty());
  // The last query is the one from the 305 answer; the 302 was reported before it.
  EXPECT_EQ(handler.queries.back().host, "::1");
}

struct DrainCase {
  const char* name;
  std::string firstAnswer;
  std::size_t connections;  // connections the scripted proxy saw
};

// NTLM authenticates a connection, so the body of a challenge must be read off before the next
// request can use the same connection. A body too long to drain costs the connection instead. The
// negotiation has to succeed either way.
TEST_F(ProxyChannelTest, NtlmChallengeBodiesAreDrainedOrTheConnectionDropped) {
  const char* challenge =
      "TlRMTVNTUAACAAAADAAMADgAAAAzgoriASNFZ4mrze8AAAAAAAAAACQAJABEAAAABgBwFwAAAA9TAGUAcgB2AGUAcgACAAwARABvAG0AYQBp"
      "AG4AAQAMAFMAZQByAHYAZQByAAAAAAA=";
  // The declared length and the body are separate arguments: the last case announces 20481 bytes
  // but sends 3000, so waiting for the whole body would not end well.
  auto challengeAnswer = [&](int length, const std::string& body) {
    return R"({"status": 407, "keep_alive": true, "headers": [["Proxy-Authenticate", "NTLM )" + std::string(challenge) +
           R"("], ["Proxy-Connection", "keep-alive"], ["Content-Length", ")" + std::to_string(length) +
           R"("]], "body": ")" + body + "\"}";
  };
  const DrainCase cases[] = {
      {"100 bytes drained", challengeAnswer(100, std::string(100, 'b')), 2},
      {"no body", challengeAnswer(0, ""), 2},
      {"20481 bytes dropped", challengeAnswer(20481, std::string(3000, 'b')), 3},
  };
  for (const auto& c : cases) {
    // Request 0 meets the bare NTLM offer, request 1 carries the first leg and gets the challenge,
    // and request 2 carries the second leg and gets the 200.
    q9peers::ScriptedProxy proxy(R"([{"status": 407, "headers": [["Proxy-Authenticate", "NTLM"]]}, )" + c.firstAnswer +
                                 R"(, {"raw": "HTTP/1.0 200 OK\r\n\r\n"}])");
    ProxyStack s(&handler, proxy.port(), "gw", 443);
    EXPECT_EQ(s.proxy.Open(), 0) << c.name;
    auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 3u) << c.name;
    EXPECT_EQ(reqs[1].header("Proxy-Authorization").compare(0, 5, "NTLM "), 0) << c.name;
    EXPECT_EQ(reqs[2].header("Proxy-Authorization").compare(0, 5, "NTLM "), 0) << c.name;
    // Both legs live on one set of credentials, so the handler is asked once.
    EXPECT_EQ(handler.requests.size(), 1u) << c.name;
    UPropertyList props;
    s.proxy.getProperties(props);
    EXPECT_STREQ(props.getValueByName("ProxyAuthentication"), "NTLM");
    // The handler outlives the loop body; without this the count of 1 would fail in the next case.
    handler.requests.clear();
  }
}

// Real proxies.

TEST_F(ProxyChannelTest, SquidBasicTunnelsToTheGateway) {
  q9gw::GatewayProcess gw;
  q9peers::SquidOptions o;
  o.basicUsers["alice"] = "s3cret";
  q9peers::Squid squid(o);
  ProxyStack s(&handler, squid.port(), "127.0.0.1", gw.httpPort());
  ASSERT_EQ(s.proxy.Open(), 0);
  EXPECT_NE(s.Exchange(kGetPreConfig).find("<PROFILE VERSION=\"2.0\">"), std::string::npos);
  ASSERT_EQ(handler.requests.size(), 1u);
  EXPECT_EQ(handler.requests[0].realm, "corp");
}

TEST_F(ProxyChannelTest, SquidWrongBasicPasswordAsksAgainAndStopsAfterThree) {
  q9peers::SquidOptions o;
  o.basicUsers["alice"] = "s3cret";
  q9peers::Squid squid(o);
  handler.password = "wrong";
  // The target port is never reached, because the proxy refuses the credentials first.
  ProxyStack s(&handler, squid.port(), "127.0.0.1", 9);
  EXPECT_EQ(s.proxy.Open(), -1);
  EXPECT_EQ(handler.requests.size(), 3u);
  EXPECT_EQ(s.proxy.getLastError(), 407);
}

// The handshake takes several requests but a single question to the handler, and Squid's log
// confirms that the tunnel was granted.
TEST_F(ProxyChannelTest, SquidNtlmHandshakeTunnelsToTheGateway) {
  q9gw::GatewayProcess gw;
  q9peers::SquidOptions o;
  o.ntlm = true;
  q9peers::Squid squid(o);
  handler.domain = "CORP";
  ProxyStack s(&handler, squid.port(), "127.0.0.1", gw.httpPort());
  // The lambda joins the captured log for the failure message and runs only when the assertion
  // fails.
  ASSERT_EQ(s.proxy.Open(), 0) << [&] { std::string a; for (auto& l : log.lines) a += l; return a; }();
  EXPECT_NE(s.Exchange(kGetPreConfig).find("<PROFILE VERSION=\"2.0\">"), std::string::npos);
  EXPECT_EQ(handler.requests.size(), 1u);
  EXPECT_EQ(handler.requests[0].scheme, "NTLM");
  EXPECT_NE(squid.accessLog().find("TCP_TUNNEL/200"), std::string::npos) << squid.accessLog();
}

// Uses the process-wide handler in place of the test one, with a scripted dialog as the user. The
// first connection needs two dialogs, one with the wrong password and one with the right one. The
// second needs none, which gives the total of 2.
TEST_F(ProxyChannelTest, ProcessHandlerAsksOnceAndAnswersTheNextConnectionFromItsCache) {
  InitProcessEventHandler();
  q9gw::GatewayProcess gw;
  q9peers::SquidOptions o;
  o.basicUsers["alice"] = "s3cret";
  q9peers::Squid squid(o);
  int dialogs = 0;
  setenv("LANG", "en_US.UTF-8", 1);
  // The callback holds references to locals of this test, so the backend must be taken out again
  // before the test ends.
  q9dlg::UseScriptedBackend([&](HWND dialog, int id) {
    ASSERT_EQ(id, IDD_PROXY_CREDENTIALS);
    ++dialogs;
    char proxy[64] = {};
    GetDlgItemTextA(dialog, IDC_CRED_PROXY_HOST, proxy, sizeof proxy);
    EXPECT_STREQ(proxy, "127.0.0.1");
    q9dlg::TypeText(dialog, IDC_CRED_USER, "alice");
    q9dlg::TypeText(dialog, IDC_CRED_PASSWORD, dialogs == 1 ? "wrong" : "s3cret");  // the user mistypes once
    q9dlg::ClickButton(dialog, IDOK);
  });
  for (int connection = 0; connection < 2; ++connection) {
    // A new stack for each round has no stored authorization of its own, so the second round can
    // succeed without a dialog only through the handler's cache.
    ProxyStack s(GetProcessEventHandler(), squid.port(), "127.0.0.1", gw.httpPort());
    ASSERT_EQ(s.proxy.Open(), 0) << connection;
    EXPECT_NE(s.Exchange(kGetPreConfig).find("200 OK"), std::string::npos);
  }
  EXPECT_EQ(dialogs, 2);  // the refused answer was asked again; the good one came from the cache
  q9dlg::SetBackend(nullptr);
}

TEST_F(ProxyChannelTest, TinyProxyWithoutAuthentication) {
  q9gw::GatewayProcess gw;
  q9peers::TinyProxy tiny;
  ProxyStack s(&handler, tiny.port(), "127.0.0.1", gw.httpPort());
  ASSERT_EQ(s.proxy.Open(), 0);
  EXPECT_NE(s.Exchange(kGetPreConfig).find("<PROFILE VERSION=\"2.0\">"), std::string::npos);
  // The proxy never sends a 407, so the handler is not asked for credentials.
  EXPECT_TRUE(handler.requests.empty());
}

}  // namespace
