// Gateway GET requests against the simulated gateway, directly and through real proxies.
#include <gtest/gtest.h>

#include <string>

#include "capture_log.h"
#include "chain_support.h"
#include "gateway_process.h"
#include "proxy_peers.h"
#include "registry_sandbox.h"
#include "u_channelchain.h"
#include "u_httpheaderlist.h"
#include "u_quenmar.h"

namespace {

// The flag bits, as the tests below bear out: 2 asks for plain HTTP in place of TLS, 4 leaves the
// proxy out, and 8 withholds the session cookie. So 14 is 2 + 4 + 8, and 10 is 2 + 8.
constexpr std::uint32_t kPlainDirect = 14;  // plain HTTP, no proxy, no session cookie
constexpr std::uint32_t kPlainProxied = 10;  // plain HTTP through the proxy the handler names

// Runs the call and answers the UException it throws (code -1000 when none).
template <typename F>
std::pair<int, std::string> Thrown(F f) {
  try {
    // The result of the call is dropped. Exceptions of another type pass through and fail the
    // test.
    f();
  } catch (const UException& e) {
    return {e.m_iCode, e.GetMessage()};
  }
  return {-1000, ""};
}

class QuenmarTest : public ::testing::Test {
 protected:
  RegistrySandbox registry;
  CaptureLog log;
  q9gw::GatewayProcess gw;
  std::uint16_t port() { return static_cast<std::uint16_t>(gw.httpPort()); }
};

TEST(Quenmar, HostHeaderAndFlags) {
  // The port is left out when it is the scheme's default: 443 without bit 2, 80 with it. So 443 is
  // written under flags 10 but not under 8. An IPv6 address goes in brackets, which keeps its
  // colons apart from the one before the port.
  struct Case {
    const char* host;
    std::uint16_t port;
    std::uint32_t flags;
    const char* header;
  } cases[] = {
      {"gw", 443, 8, "Host: gw\r\n"},       {"gw", 80, 10, "Host: gw\r\n"},
      {"gw", 443, 10, "Host: gw:443\r\n"},  {"gw", 80, 8, "Host: gw:80\r\n"},
      {"::1", 8443, 10, "Host: [::1]:8443\r\n"},
  };
  for (const auto& c : cases) EXPECT_STREQ(UQuenmar::makeHostHeader(c.host, c.port, c.flags), c.header);
  // Each of two request bits takes one bit off 7: bit 2 removes 4, and bit 4 removes 2. Flags 14
  // have both, which leaves 7 - 4 - 2 = 1.
  EXPECT_EQ(UQuenmar::ChannelFlagsFor(8), 7u);
  EXPECT_EQ(UQuenmar::ChannelFlagsFor(10), 3u);
  EXPECT_EQ(UQuenmar::ChannelFlagsFor(12), 5u);
  EXPECT_EQ(UQuenmar::ChannelFlagsFor(14), 1u);
  CString l, r;
  UQuenmar::getPathOfUrl(" gw / vs1 ", l, r);
  EXPECT_STREQ(l, "gw");
  EXPECT_STREQ(r, "vs1");
  // r still holds vs1 from the call before, so a host without a slash must clear it.
  UQuenmar::getPathOfUrl("gw", l, r);
  EXPECT_STREQ(l, "gw");
  EXPECT_STREQ(r, "");
}

TEST_F(QuenmarTest, PreConfigurationDirect) {
  CString body = UQuenmar::getRequestWithPort("127.0.0.1", port(), "/pre/config.php?version=2.0", kPlainDirect);
  EXPECT_NE(body.str().find("<SESSION LIMITED=\"YES\"><SAVEONEXIT>"), std::string::npos);
  auto rec = gw.recorded();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].target, "/pre/config.php?version=2.0");
  EXPECT_EQ(rec[0].version, "HTTP/1.0");
  EXPECT_EQ(rec[0].header("Host"), "127.0.0.1:" + std::to_string(port()));
  EXPECT_EQ(rec[0].header("Connection"), "close");
  EXPECT_FALSE(rec[0].header("User-Agent").empty());
  EXPECT_FALSE(rec[0].hasHeader("Cookie"));
  // 70000 does not fit a 16-bit port. Cut down to 16 bits it would become 4464, so the call has to
  // refuse it before it reaches some other port.
  EXPECT_THROW(UQuenmar::getRequestWithPort("127.0.0.1", 70000, "/", kPlainDirect), UException);
}

TEST_F(QuenmarTest, CookiesOverPlainHttpCarryOnlyTheVirtualServer) {
  UHttpHeaderList headers;
  // Flags 6 lack bit 8, so the flags would allow the session cookie and plain HTTP alone keeps it
  // back. The virtual server is the part after the slash in the host text.
  UQuenmar::doGetRequestWithoutRedirect("127.0.0.1/vs1", port(), "0123456789abcdef", "/", 6, headers, nullptr);
  auto rec = gw.recorded();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].header("Cookie"), "VHOST=vs1");
  EXPECT_EQ(rec[0].cookies.count("DUROdiredo"), 0u);
}

TEST_F(QuenmarTest, AnswersByStatus) {
  gw.configure(R"({"routes": {"GET /moved": [{"redirect": "/there"}],
                              "GET /missing": [{"status": 404, "body": "no"}],
                              "GET /streamed": [{"body": "until close", "no_content_length": true}],
                              "GET /short": [{"body": "abc", "content_length": 10}],
                              "GET /long": [{"body": "abcdef", "content_length": 3}],
                              "GET /endless": [{"raw": "HTTP/1.0 200 OK\r\nX: )" +
              std::string(33000, 'a') + R"("}]}})");
  UHttpHeaderList headers;
  // Without redirect handling a 302 is no error: the body comes back empty and the caller reads
  // the status from headers.
  EXPECT_TRUE(UQuenmar::doGetRequestWithoutRedirect("127.0.0.1", port(), nullptr, "/moved", kPlainDirect, headers,
                                                    nullptr)
                  .IsEmpty());
  EXPECT_EQ(headers.statusCode, 302);

  auto missing = Thrown([&] { UQuenmar::getRequest("127.0.0.1", port(), "/missing", kPlainDirect); });
  EXPECT_EQ(missing.first, 404);
  EXPECT_NE(missing.second.find("wrong response HTTP code, 404, HTTP/1.1 404 NOT FOUND"), std::string::npos)
      << missing.second;

  EXPECT_STREQ(UQuenmar::getRequest("127.0.0.1", port(), "/streamed", kPlainDirect), "until close");
  // The length is wrong in both directions: /short announces 10 bytes and sends 3, /long announces
  // 3 and sends 6. Neither body is handed out in part.
  for (const char* path : {"/short", "/long"}) {
    auto bad = Thrown([&] { UQuenmar::getRequest("127.0.0.1", port(), path, kPlainDirect); });
    EXPECT_EQ(bad.first, -1) << path;
    EXPECT_NE(bad.second.find("HTTP request failed"), std::string::npos) << path;
  }
  auto endless = Thrown([&] { UQuenmar::getRequest("127.0.0.1", port(), "/endless", kPlainDirect); });
  // A wrong body length gives -1 too, so the log line is what shows that the header limit ended
  // this call.
  EXPECT_EQ(endless.first, -1);
  bool logged = false;
  for (const auto& l : log.lines) logged |= l.find("header length exceeded maximum allowed value. Abort.") != std::string::npos;
  EXPECT_TRUE(logged);
}

// Framing that leaves the body's end unknown fails the answer, a redirect too;
// a chunked body is decoded.
TEST_F(QuenmarTest, BodyFramingDecidesTheAnswer) {
  // In /chunked the size 5 carries an extension that is skipped, then comes hello; size 0 ends the
  // body, and the trailer T is not part of it. /twice gives two lengths, 1 and 2, and /zipped
  // names a coding other than chunked.
  gw.configure(R"({"routes": {
      "GET /chunked": [{"raw": "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n0\r\nT: 1\r\n\r\n"}],
      "GET /twice": [{"raw": "HTTP/1.1 302 Found\r\nLocation: /chunked\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx"}],
      "GET /zipped": [{"raw": "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nxyz"}]}})");
  EXPECT_STREQ(UQuenmar::getRequest("127.0.0.1", port(), "/chunked", kPlainDirect), "hello");
  for (const char* path : {"/twice", "/zipped"}) {
    auto bad = Thrown([&] { UQuenmar::getRequest("127.0.0.1", port(), path, kPlainDirect); });
    EXPECT_EQ(bad.first, -1) << path;
    EXPECT_NE(bad.second.find("HTTP request failed"), std::string::npos) << path;
  }
  // One request for each path. Following /twice would have asked for /chunked again and made it
  // four.
  EXPECT_EQ(gw.recorded().size(), 3u);  // the refused redirect was not followed
}

TEST_F(QuenmarTest, RedirectsToPathsAreFollowedFiveTimesAtMost) {
  gw.configure(R"({"routes": {"GET /a": [{"redirect": "/b"}], "GET /b": [{"body": "here"}],
                              "GET /loop": [{"redirect": "/loop"}]}})");
  CString host = "127.0.0.1";
  std::uint16_t p = port();
  // Starts at a value that the call does not give, so the 0 below proves that it was written. 0
  // stands for a redirect by path, which keeps host, port and scheme.
  int scheme = 99;
  UHttpHeaderList headers;
  EXPECT_STREQ(UQuenmar::doGetRequest(host, p, scheme, nullptr, "/a", kPlainDirect, 5, headers, nullptr), "here");
  EXPECT_EQ(scheme, 0);
  EXPECT_EQ(p, port());
  // Also empties the list of recorded requests. With those for /a and /b still in it, the count
  // below would be 8.
  gw.reset();
  gw.configure(R"({"routes": {"GET /loop": [{"redirect": "/loop"}]}})");
  auto loop = Thrown([&] { UQuenmar::getRequest("127.0.0.1", port(), "/loop", kPlainDirect); });
  EXPECT_EQ(loop.first, 302);
  EXPECT_NE(loop.second.find("Maximum number of redirections reached."), std::string::npos);
  // The first request and the five redirects followed after it. The next 302 is not followed but
  // thrown with its own code.
  EXPECT_EQ(gw.recorded().size(), 6u);
}

TEST_F(QuenmarTest, RedirectTargetsReachTheServerWithTheirEscapes) {
  // Decoding %2F would add a path segment, and decoding %26 or %2B would change the query, so
  // escapes travel on as they came. Only the bare blank is escaped, to %20, and the fragment is
  // not sent.
  gw.configure(R"({"routes": {"GET /a": [{"redirect": "/b%2Fc d?x=%26y&s=AB%2BCD%3D%3D#frag"}],
                              "GET /b%2Fc%20d": [{"body": "here"}]}})");
  EXPECT_STREQ(UQuenmar::getRequest("127.0.0.1", port(), "/a", kPlainDirect), "here");
  auto rec = gw.recorded();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1].target, "/b%2Fc%20d?x=%26y&s=AB%2BCD%3D%3D");
}

TEST_F(QuenmarTest, RedirectToAnotherHostByUrl) {
  gw.configure(R"({"routes": {"GET /a": [{"redirect": "http://localhost:)" + std::to_string(port()) +
               R"(/b?x=1"}], "GET /b": [{"body": "moved"}]}})");
  CString host = "127.0.0.1";
  std::uint16_t p = port();
  int scheme = 0;
  UHttpHeaderList headers;
  // Host, port and scheme go in and come out: afterwards they describe the server that gave the
  // body, with scheme 1 for an http URL. The name localhost leads to the same gateway, so the
  // change of host is visible without a second server.
  EXPECT_STREQ(UQuenmar::doGetRequest(host, p, scheme, nullptr, "/a", kPlainDirect, 5, headers, nullptr), "moved");
  EXPECT_STREQ(host, "localhost");
  EXPECT_EQ(scheme, 1);
  auto rec = gw.recorded();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1].target, "/b?x=1");
  EXPECT_EQ(rec[1].header("Host"), "localhost:" + std::to_string(port()));
}

TEST_F(QuenmarTest, ThroughTinyProxyNamedByTheHandler) {
  q9peers::TinyProxy tiny;
  TestEventHandler handler;
  handler.findAnswer = 0;
  handler.proxyHost = "127.0.0.1";
  handler.proxyPort = tiny.port();
  UHttpHeaderList headers;
  // The flags lack bit 4, so the handler is asked for a proxy. Its question carries the whole URL,
  // query included, put together from the host, port and path given here.
  CString body = UQuenmar::doGetRequestWithoutRedirect("127.0.0.1", port(), nullptr, "/pre/config.php?version=2.0",
                                                       kPlainProxied, headers, &handler);
  EXPECT_NE(body.str().find("<PROFILE VERSION=\"2.0\">"), std::string::npos);
  ASSERT_EQ(handler.queries.size(), 1u);
  EXPECT_EQ(handler.queries[0].url, "http://127.0.0.1:" + std::to_string(port()) + "/pre/config.php?version=2.0");
  EXPECT_EQ(gw.recorded().size(), 1u);
}

TEST_F(QuenmarTest, ThroughSquidWithBasicCredentials) {
  q9peers::SquidOptions o;
  o.basicUsers["alice"] = "s3cret";
  q9peers::Squid squid(o);
  TestEventHandler handler;
  handler.findAnswer = 0;
  handler.proxyHost = "127.0.0.1";
  handler.proxyPort = squid.port();
  UChannelChain chain(&handler);
  UPropertyList props;
  props.setValue("TunnelHost", "127.0.0.1");
  props.setIntValue("TunnelPort", port());
  props.setValue("Location", "/pre/config.php?version=2.0");
  // The request flags 10 become channel flags 3, plain HTTP with a proxy, hence two channels in
  // the chain. Location has to be in the properties because it forms the path of the URL that the
  // handler is asked about.
  chain.BuildChannels(UQuenmar::ChannelFlagsFor(kPlainProxied), props);
  ASSERT_EQ(chain.getCount(), 2);
  UHTTP http(chain.top());
  AutoMemory body(1000);
  UHttpHeaderList headers;
  std::string request = "GET /pre/config.php?version=2.0 HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(http.makeRequest(request.c_str(), body, headers), 0);
  EXPECT_EQ(headers.statusCode, 200);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(body.bytes())).find("<PROFILE VERSION=\"2.0\">"),
            std::string::npos);
  // The credentials are asked for once, while the chain connects through the proxy or sends the
  // request, so makeRequest reports the final 200 and not the proxy's 407.
  EXPECT_EQ(handler.requests.size(), 1u);
  ASSERT_EQ(handler.queries.size(), 1u);
  EXPECT_EQ(handler.queries[0].url, "http://127.0.0.1:" + std::to_string(port()) + "/pre/config.php?version=2.0");
}

}  // namespace

namespace {

TEST(QuenmarRedirect, DecisionsForEachLocation) {
  // Scheme is 0 for a path, 1 for http and 2 for https; a network path takes 1 or 2 from the
  // request before it. The session is allowed when host and port both match the original gateway,
  // gw and 443. So //gw/x under flags 10 loses it, because plain HTTP brings the default port 80.
  // An upgrade from plain HTTP to https clears bit 2, which turns 10 into 8.
  struct Case {
    const char* location;
    std::uint32_t flags;  // of the request that got the 302
    const char* host;
    std::uint16_t port;
    const char* path;
    std::uint32_t nextFlags;
    int scheme;
    bool session;
  } cases[] = {
      {"/next?a=1", 8, "gw", 443, "/next?a=1", 8, 0, true},
      // Paths and URLs alike become request targets: escapes kept, blanks escaped, no fragment.
      {"/a%2Fb c/d/../e?x=%26y&s=AB%2BCD%3D#f", 8, "gw", 443, "/a%2Fb%20c/e?x=%26y&s=AB%2BCD%3D", 8, 0, true},
      {"/p/./../q", 8, "gw", 443, "/q", 8, 0, true},
      // A network path names its server and keeps the scheme; "/\\" stays on this one.
      {"//other:8443/x?y#f", 8, "other", 8443, "/x?y", 8, 2, false},
      {"//gw/x", 10, "gw", 80, "/x", 10, 1, false},
      {"//GW/x", 8, "gw", 443, "/x", 8, 2, true},
      {"/\\elsewhere/x", 8, "gw", 443, "//elsewhere/x", 8, 0, true},
      {"https://[::1]:8443/x", 8, "::1", 8443, "/x", 8, 2, false},  // the host bare: the Host header brackets it again
      {"https://gw/a%2fb?r=https%3A%2F%2Fx#f", 8, "gw", 443, "/a%2Fb?r=https%3A%2F%2Fx", 8, 2, true},
      {"https://gw/x", 8, "gw", 443, "/x", 8, 2, true},
      {"https://GW:443/x", 8, "gw", 443, "/x", 8, 2, true},
      {"https://gw:8443/x", 8, "gw", 8443, "/x", 8, 2, false},     // another port of the gateway
      {"https://other/x", 8, "other", 443, "/x", 8, 2, false},     // another host
      {"https://gw/x", 10, "gw", 443, "/x", 8, 2, true},           // plain HTTP upgraded to TLS
      {"http://gw:443/x", 10, "gw", 443, "/x", 10, 1, true},       // plain to plain
  };
  for (const auto& c : cases) {
    // The first host and port are those of the request just answered, from which a path takes its
    // server. The last pair is the original gateway, with which sessionAllowed compares.
    UQuenmar::Redirect r = UQuenmar::nextRedirect(c.location, "gw", 443, c.flags, "gw", 443);
    EXPECT_STREQ(r.host, c.host) << c.location;
    EXPECT_EQ(r.port, c.port) << c.location;
    EXPECT_STREQ(r.path, c.path) << c.location;
    EXPECT_EQ(r.flags, c.nextFlags) << c.location;
    EXPECT_EQ(r.scheme, c.scheme) << c.location;
    EXPECT_EQ(r.sessionAllowed, c.session) << c.location;
  }
  CaptureLog log;
  // Flags 8 mean that the request went over TLS. The step down is refused with -1, while a
  // location that cannot be parsed gives 302.
  auto down = Thrown([] { UQuenmar::nextRedirect("http://gw/x", "gw", 443, 8, "gw", 443); });
  EXPECT_EQ(down.first, -1);
  EXPECT_NE(down.second.find("Redirect from HTTPS to HTTP is not allowed"), std::string::npos);
  // The first has neither a leading slash nor a scheme. The second holds an escaped line break,
  // which, if decoded, would start a header of its own in the next request.
  for (const char* bad : {"not a url", "/a%0D%0ASet-Cookie:%20x"}) {
    auto junk = Thrown([bad] { UQuenmar::nextRedirect(bad, "gw", 443, 8, "gw", 443); });
    EXPECT_EQ(junk.first, 302) << bad;
    EXPECT_NE(junk.second.find("Unable to parse redirect location"), std::string::npos) << bad;
  }
  EXPECT_THROW(UQuenmar::nextRedirect("https://gw:70000/", "gw", 443, 8, "gw", 443), UException);
  // A refused path on the same server is named without its secret values.
  auto path = Thrown([] { UQuenmar::nextRedirect("/a%0D%0A?sess=Sess1secret&n=1", "gw", 443, 8, "gw", 443); });
  EXPECT_NE(path.second.find("Unable to parse redirect location, 302, /a%0D%0A?sess=***&n=1"), std::string::npos)
      << path.second;
  // The masking has to hold for the log as well as for the exception text.
  for (const auto& l : log.lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  // Back on the original gateway after a detour, the cookie may go again.
  EXPECT_TRUE(UQuenmar::nextRedirect("https://gw/", "other", 443, 8, "gw", 443).sessionAllowed);
  // The address counts as the same gateway whether it is written with brackets or without.
  EXPECT_TRUE(UQuenmar::nextRedirect("https://[::1]/", "x", 443, 8, "[::1]", 443).sessionAllowed);
  // Two slashes announce a server name, but none follows, so there is no host to go to.
  EXPECT_EQ(Thrown([] { UQuenmar::nextRedirect("//", "gw", 443, 8, "gw", 443); }).first, 302);
}

}  // namespace

namespace {

TEST(QuenmarRequest, TextAndCookies) {
  RegistrySandbox registry;
  // Taken from the function itself, so the test fixes the place of this line in the request and
  // not its wording.
  std::string ua = "User-Agent: " + UQuenmar::getUserAgent().str() + "\r\n";
  // The session cookie goes out only when bits 2 and 8 are both clear, while VHOST is sent under 8
  // as well. Together they share one line with the session first. With neither there is no Cookie
  // line at all, not an empty one.
  struct Case {
    const char* session;
    const char* vhost;
    std::uint32_t flags;
    const char* cookieLine;  // empty: none
  } cases[] = {
      {nullptr, "vs1", 8, "Cookie: VHOST=vs1\r\n"},
      {"sid0123456789", "", 0, "Cookie: DUROdiredo=sid0123456789\r\n"},
      {"sid0123456789", "vs1", 0, "Cookie: DUROdiredo=sid0123456789; VHOST=vs1\r\n"},
      {"sid0123456789", "vs1", 8, "Cookie: VHOST=vs1\r\n"},
      {"sid0123456789", "", 2, ""},  // never over plain HTTP
      {nullptr, "", 0, ""},
  };
  for (const auto& c : cases) {
    std::string text = UQuenmar::makeRequestText("gw", 443, c.session, c.vhost, "/pre/config.php?version=2.0", c.flags)
                           .str();
    // Port 443 is not the default once bit 2 asks for plain HTTP, so it is written out there.
    std::string host = (c.flags & 2) ? "Host: gw:443\r\n" : "Host: gw\r\n";
    // The whole text is compared, which fixes the order of the headers and the blank line that
    // ends the request.
    EXPECT_EQ(text, "GET /pre/config.php?version=2.0 HTTP/1.0\r\n" + host + c.cookieLine + ua +
                        "Connection: close\r\n\r\n")
        << c.flags;
  }
}

}  // namespace
