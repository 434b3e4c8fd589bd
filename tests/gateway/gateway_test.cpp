// The simulated gateway itself: its built-in answers, scenarios, records and stop.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "gateway_process.h"

namespace {

// The answer is whole because an HTTP/1.0 exchange ends when the server closes. The blank line
// follows extra directly, so each header line in extra must bring its own CR LF, as in "X-Extra:
// 1\r\n".
std::string Get(int port, const std::string& target, const std::string& extra = "") {
  return q9gw::PlainHttpExchange(port, "GET " + target + " HTTP/1.0\r\nHost: gw\r\n" + extra + "\r\n");
}

// One GET over TLS, with the server certificate checked against the test CA and "localhost".
std::string TlsGet(const q9gw::GatewayProcess& gw, const std::string& target) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // With SSL_VERIFY_PEER a certificate that does not check against the CA file makes SSL_connect
  // fail, so the caller gets an empty answer instead of an unverified one.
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
  // The first call puts the name in the handshake, where the gateway records it as sni; the second
  // makes the client compare it with the certificate. Neither does the other's work.
  SSL_set_tlsext_host_name(ssl, "localhost");
  SSL_set1_host(ssl, "localhost");
  std::string answer;
  // A failed handshake adds no test failure here: the answer stays empty and the caller's
  // comparison of the status line fails.
  if (SSL_connect(ssl) == 1) {
    std::string req = "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) answer.append(buf, n);
  }
  // SSL_set_fd does not hand over ownership of the socket, so SSL_free leaves it open and it is
  // closed separately.
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
  return answer;
}

// Gateways starting together make the build tree's test CA once and share it;
// each one's server certificate checks against it.
TEST(SimulatedGateway, GatewaysStartingTogetherShareOneTestCa) {
  // The four slots exist before any thread starts. Each thread keeps a reference to its own slot,
  // so the vector must not grow while they run.
  std::vector<std::unique_ptr<q9gw::GatewayProcess>> gws(4);
  std::vector<std::thread> starters;
  for (auto& gw : gws)
    starters.emplace_back([&gw] {
      // An exception that left the thread's function would end the whole test program through
      // std::terminate.
      try {
        gw = std::make_unique<q9gw::GatewayProcess>();
      } catch (const std::exception&) {
        // gw stays empty: reported below
      }
    });
  // All threads must have finished before the slots are read, as nothing else synchronises them.
  for (auto& t : starters) t.join();
  for (auto& gw : gws) {
    // The fatal form is needed here, since the next lines dereference the pointer.
    ASSERT_TRUE(gw);
    EXPECT_EQ(gw->caFile(), gws[0]->caFile());
    EXPECT_EQ(TlsGet(*gw, "/pre/config.php?version=2.0").compare(0, 15, "HTTP/1.1 200 OK"), 0);
  }
}

TEST(SimulatedGateway, AnswersThePreConfigurationProbeOverTls) {
  q9gw::GatewayProcess gw;
  std::string answer = TlsGet(gw, "/pre/config.php?version=2.0");
  ASSERT_EQ(answer.compare(0, 15, "HTTP/1.1 200 OK"), 0) << answer;
  // The three markers the server-type probe looks for, in order.
  std::size_t a = answer.find("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  // Each search starts where the previous marker was found, which enforces the order. When one is
  // missing, its npos as the start makes the later searches fail too.
  std::size_t b = answer.find("<PROFILE VERSION=\"2.0\">", a);
  std::size_t c = answer.find("<SESSION LIMITED=\"YES\"><SAVEONEXIT>", b);
  EXPECT_NE(a, std::string::npos);
  EXPECT_NE(b, std::string::npos);
  EXPECT_NE(c, std::string::npos);
  auto rec = gw.recorded();
  // One record although recorded() itself asks the gateway: the test-only routes do not appear
  // among the requests.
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
  // Sent as X-Extra and looked up in lower case, so this also covers the case-insensitive lookup.
  EXPECT_EQ(rec[0].header("x-extra"), "1");
  gw.reset();
  EXPECT_TRUE(gw.recorded().empty());
}

TEST(SimulatedGateway, ScenarioAnswersInTurnAndTheLastRepeats) {
  q9gw::GatewayProcess gw;
  // The first entry serves two requests because of "times", then the second takes over and, being
  // the last, keeps answering. Four requests thus give 302, 302, 404, 404.
  gw.configure(R"({"routes": {"GET /x": [{"redirect": "/y", "times": 2},
                                          {"status": 404, "body": "gone"}]}})");
  for (const char* expected : {"HTTP/1.1 302", "HTTP/1.1 302", "HTTP/1.1 404", "HTTP/1.1 404"}) {
    std::string answer = Get(gw.httpPort(), "/x");
    EXPECT_EQ(answer.compare(0, 12, expected), 0) << answer;
  }
  // The route is matched on the path without the query, so "/x?q=1" still gets the scenario's
  // body.
  EXPECT_NE(Get(gw.httpPort(), "/x?q=1").find("gone"), std::string::npos);
  // The redirect target has no route of its own, and a path without any answer gets a 404.
  EXPECT_NE(Get(gw.httpPort(), "/y").find("404 Not Found"), std::string::npos);
  // A route key needs a method and a path, as in "GET /x". The gateway refuses this one, and
  // configure turns any status other than 200 into an exception.
  EXPECT_THROW(gw.configure(R"({"routes": {"nopath": [{}]}})"), std::runtime_error);
}

TEST(SimulatedGateway, ContentLengthLiesAndRawAnswers) {
  q9gw::GatewayProcess gw;
  gw.configure(R"({"routes": {"GET /short": [{"body": "abc", "content_length": 10}],
                              "GET /cut": [{"body": "abcdef", "cut_after": 2}],
                              "GET /raw": [{"raw": "HTTP/1.0 200 OK\r\nX: y\r\n\r\nraw!"}],
                              "GET /slow": [{"body": "xyz", "trickle": {"bytes": 5, "interval_ms": 5}}]}})");
  std::string a = Get(gw.httpPort(), "/short");
  // The scenario's content_length replaces the true length: 10 is announced, 3 bytes come, and the
  // connection then ends.
  EXPECT_NE(a.find("Content-Length: 10\r\n"), std::string::npos);
  EXPECT_EQ(a.substr(a.size() - 3), "abc");
  a = Get(gw.httpPort(), "/cut");
  EXPECT_NE(a.find("Content-Length: 6\r\n"), std::string::npos);
  // The header still announces all 6 bytes, but only 2 are sent. Including the CR LF before "ab"
  // shows that nothing else of the body arrived.
  EXPECT_EQ(a.substr(a.size() - 4), "\r\nab");
  EXPECT_EQ(Get(gw.httpPort(), "/raw"), "HTTP/1.0 200 OK\r\nX: y\r\n\r\nraw!");
  a = Get(gw.httpPort(), "/slow");
  // The step of 5 bytes is larger than the 3-byte body, so this covers a last piece shorter than
  // the step. The seven characters are the blank line's CR LF pairs plus "xyz".
  EXPECT_EQ(a.substr(a.size() - 7), "\r\n\r\nxyz");
}

// A held answer waits for its release while others go; its request is recorded at once.
TEST(SimulatedGateway, AHeldAnswerGoesOnItsRelease) {
  q9gw::GatewayProcess gw;
  gw.configure(R"({"routes": {"GET /held": [{"body": "late", "hold": "h"}], "GET /free": [{"body": "free"}]}})");
  // std::launch::async is required: a deferred call would run only in get(), and the loop below
  // would wait forever for its record.
  std::future<std::string> held = std::async(std::launch::async, [&] { return Get(gw.httpPort(), "/held"); });
  while (gw.recorded().empty()) std::this_thread::yield();
  EXPECT_NE(Get(gw.httpPort(), "/free").find("free"), std::string::npos);
  // A wait of zero only polls. The other request has been answered in full by now, yet this one
  // must still be open.
  EXPECT_NE(held.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // Must come before get(), which blocks until the held answer has arrived.
  gw.release("h");
  const std::string answer = held.get();
  EXPECT_NE(answer.find("late"), std::string::npos) << answer;
}

// The value of the first Set-Cookie header of an answer that sets NAME.
std::string SetCookie(const std::string& answer, const std::string& name) {
  // The name must follow the header text directly and the search is case-sensitive. For TIN, the
  // line "Set-Cookie: TIN=-1" gives "-1".
  std::string key = "Set-Cookie: " + name + "=";
  std::size_t at = answer.find(key);
  // A marker instead of an empty string, so that a missing cookie can be told from one set to
  // nothing.
  if (at == std::string::npos) return "<none>";
  at += key.size();
  return answer.substr(at, answer.find_first_of(";\r", at) - at);
}

// Content-Length is computed from the body, so callers pass only further headers in extra, each
// ended by CR LF.
std::string Post(int port, const std::string& target, const std::string& body, const std::string& extra = "") {
  return q9gw::PlainHttpExchange(port, "POST " + target + " HTTP/1.0\r\nHost: gw\r\nContent-Length: " +
                                           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body);
}

TEST(SimulatedGateway, ClassicLogonFavouritesSessionCheckAndHangup) {
  q9gw::GatewayProcess gw;
  const int port = gw.httpPort();
  std::string a = Get(port, "/my.logon.php3?outform=xml&get_token=1&client_version=2.0");
  EXPECT_NE(a.find("<token>"), std::string::npos) << a;
  std::string pending = SetCookie(a, "DUROdiredo");
  ASSERT_NE(pending, "<none>");
  // A pending session that was given a token must show the signed agent result.
  a = Post(port, "/my.logon.php3", "outform=xml&client_version=2.0", "Cookie: DUROdiredo=" + pending + "\r\n");
  EXPECT_NE(a.find("<type>logon_denied_form</type><note>Client inspection failed</note>"), std::string::npos) << a;
  // Sending the inspection fields is not enough: a result the gateway does not accept is denied
  // with the same note as a missing one.
  a = Post(port, "/my.logon.php3",
           "outform=xml&client_version=2.0&no_inspectors=1&pre_inspection=c2Vzc2lvbj0mZGV2aWNlX2luZm89JmFnZW50X3Jlc3"
           "VsdD0mdG9rZW49eCZzaWduYXR1cmU9eA==",
           "Cookie: DUROdiredo=" + pending + "\r\n");
  EXPECT_NE(a.find("Client inspection failed"), std::string::npos) << a;

  // A gateway that gives no token asks for no inspection.
  gw.configure(R"({"gateway": {"token": ""}})");
  a = Get(port, "/my.logon.php3?outform=xml&get_token=1&client_version=2.0");
  EXPECT_EQ(a.find("<token>"), std::string::npos) << a;
  // A new pending session is taken because the earlier one was given a token and stays bound to
  // the inspection.
  pending = SetCookie(a, "DUROdiredo");
  const std::string pendingCookie = "Cookie: DUROdiredo=" + pending + "\r\n";
  // The logon post of a session that was not given the form goes back to the logon page.
  a = Post(port, "/my.activation.php3", "username=%61%6c%69%63%65&password=%73%65%63%72%65%74&vhost=standard&lang=en",
           pendingCookie);
  EXPECT_EQ(a.compare(0, 12, "HTTP/1.1 302"), 0) << a;
  // Asking for the form is what makes this pending session ready for a logon; the same cookie is
  // used for the posts that follow.
  a = Post(port, "/my.logon.php3", "outform=xml&client_version=2.0", pendingCookie);
  EXPECT_NE(a.find("<type>logon_form</type>"), std::string::npos) << a;
  EXPECT_NE(a.find("<form id=\"logon\"><action>/my.activation.php3</action>"), std::string::npos) << a;

  // Credentials with a character not written as its escape, or without the
  // hidden fields, or a wrong password: back to the logon page.
  for (const char* body : {"username=alice&password=%73%65%63%72%65%74&vhost=standard&lang=en",
                           "username=%61%6c%69%63%65&password=%73%65%63%72%65%74",
                           "username=%61%6c%69%63%65&password=%78&vhost=standard&lang=en"}) {
    // None of these refusals uses up the pending session: the correct post after the loop succeeds
    // with the same cookie.
    a = Post(port, "/my.activation.php3", body, pendingCookie);
    EXPECT_EQ(a.compare(0, 12, "HTTP/1.1 302"), 0) << body << "\n" << a;
  }
  // Every character of the two credentials is written as an escape, for example %61%6c%69%63%65
  // for alice, and both hidden fields are present.
  a = Post(port, "/my.activation.php3",
           "username=%61%6c%69%63%65&password=%73%65%63%72%65%74&vhost=standard&lang=en", pendingCookie);
  ASSERT_EQ(a.compare(0, 12, "HTTP/1.1 200"), 0) << a;
  const std::string sid = SetCookie(a, "DUROdiredo");
  EXPECT_EQ(sid.size(), 32u);
  // The logon replaces the pending id with a new one, so later requests must carry the cookie from
  // this answer.
  EXPECT_NE(sid, pending);
  EXPECT_EQ(SetCookie(a, "Q9_ST").substr(0, 6), "1z900z");
  // TIN: the milliseconds left before the inactivity timeout (900 s).
  auto tinOf = [](const std::string& answer) { return std::atoll(SetCookie(answer, "TIN").c_str()); };
  EXPECT_GT(tinOf(a), 800000) << a;
  EXPECT_LE(tinOf(a), 900000) << a;
  EXPECT_NE(a.find("<a name=\"refresh_url\" href=\"/vdesk/index.php3"), std::string::npos) << a;
  // The pending session is used up.
  a = Post(port, "/my.activation.php3",
           "username=%61%6c%69%63%65&password=%73%65%63%72%65%74&vhost=standard&lang=en", pendingCookie);
  // The body is the one that succeeded before, so only the spent session can explain the redirect.
  EXPECT_EQ(a.compare(0, 12, "HTTP/1.1 302"), 0) << a;

  const std::string cookie = "Cookie: DUROdiredo=" + sid + "\r\n";
  a = Get(port, "/vdesk/vpn/index.php3?id=tavrel_mnvpn&outform=xml", cookie);
  EXPECT_NE(a.find("<favorites LIMITED=\"NO\"><favorite><Name>Corporate network</Name><Params>Z=0,1</Params>"),
            std::string::npos) << a;
  a = Get(port, "/vdesk/terminal/index.php3?Z=0,3&outform=xml&can_preprocess=1", cookie);
  EXPECT_NE(a.find("<favorite type=\"TERMINAL\""), std::string::npos) << a;
  a = Get(port, "/vdesk/timeoutagent-i.php?img=1&timeout=1", cookie);
  EXPECT_EQ(a.compare(0, 12, "HTTP/1.1 200"), 0) << a;
  // The session check has no body; its result is in the status and the cookies.
  EXPECT_NE(a.find("Content-Length: 0\r\n"), std::string::npos);
  EXPECT_GT(tinOf(a), 800000) << a;
  EXPECT_LE(tinOf(a), 900000) << a;
  a = Get(port, "/vdesk/sessioninfo?outform=xml", cookie);
  // Seconds here, while the TIN cookie gives the same limit in milliseconds.
  EXPECT_NE(a.find("<inactivity_timeout>900</inactivity_timeout>"), std::string::npos) << a;
  a = Get(port, "/vdesk/hangup.php3?outform=xml&hangup_error=3", cookie);
  EXPECT_EQ(SetCookie(a, "DUROdiredo"), "deleted");
  // The session is gone: the check leads back to the logon page.
  a = Get(port, "/vdesk/timeoutagent-i.php?img=1&timeout=1", cookie);
  EXPECT_NE(a.find("Location: /my.logon.php3?errorcode=19"), std::string::npos) << a;
  EXPECT_EQ(gw.recorded().back().target, "/vdesk/timeoutagent-i.php?img=1&timeout=1");
}

// A pending session that was given the logon form, as the client gets it: its cookie line.
std::string FormGiven(int port) {
  std::string a = Get(port, "/my.logon.php3?outform=xml&get_token=1&client_version=2.0");
  std::string cookie = "Cookie: DUROdiredo=" + SetCookie(a, "DUROdiredo") + "\r\n";
  // This yields the form only when the gateway's token is set to empty; otherwise the session
  // would first have to pass the inspection. Callers configure that beforehand.
  a = Post(port, "/my.logon.php3", "outform=xml&client_version=2.0", cookie);
  EXPECT_NE(a.find("<type>logon_form</type>"), std::string::npos) << a;
  return cookie;
}

TEST(SimulatedGateway, ScenarioDeniesLogonAndSetsOlderGenerationTimeouts) {
  q9gw::GatewayProcess gw;
  gw.configure(R"({"gateway": {"deny_note": "Account locked"}})");
  std::string a = Post(gw.httpPort(), "/my.logon.php3", "outform=xml&client_version=2.0");
  EXPECT_NE(a.find("<type>logon_denied_form</type><note>Account locked</note>"), std::string::npos) << a;
  gw.configure(R"({"gateway": {"deny_note": null, "older": true, "tin": -1, "users": {"bob": "pw"}, "token": "",
                   "hidden": []}})");
  // The empty "hidden" list lets this post leave out vhost and lang. FormGiven is an argument, so
  // it completes before the logon is posted.
  a = Post(gw.httpPort(), "/my.activation.php3", "username=%62%6f%62&password=%70%77", FormGiven(gw.httpPort()));
  EXPECT_EQ(SetCookie(a, "Q9_ST"), "<none>");
  EXPECT_EQ(SetCookie(a, "TIN"), "-1");
  EXPECT_THROW(gw.configure(R"({"gateway": {"no_such_setting": 1}})"), std::runtime_error);
  gw.reset();
  gw.configure(R"({"gateway": {"token": ""}})");
  // The reset dropped the user bob. The hidden fields are sent this time, so that the refusal
  // comes from the credentials and not from a missing field.
  a = Post(gw.httpPort(), "/my.activation.php3", "username=%62%6f%62&password=%70%77&vhost=standard&lang=en",
           FormGiven(gw.httpPort()));
  EXPECT_EQ(a.compare(0, 12, "HTTP/1.1 302"), 0) << a;
}

TEST(SimulatedGateway, AccessHostExchangesCodesOnceAndRecordsRawHeaderLines) {
  q9gw::GatewayProcess gw;
  const std::string sid = "0123456789abcdef0123456789abcdef";
  // Sets up both directions: a code that already stands for a session, and a session "s2" for
  // which a code can be requested.
  gw.configure(R"({"host": {"codes": {"c0de1": ")" + sid + R"("}, "sessions": ["s2"]}})");
  // There is deliberately no space after the colon; the raw header check at the end relies on it.
  std::string a = Get(gw.httpPort(), "/vdesk/get_sessid_for_token.php3", "X-ACCESS-Session-Token:c0de1\r\n");
  EXPECT_NE(a.find("\r\nX-ACCESS-Session-ID: " + sid + "\r\n"), std::string::npos) << a;
  a = Get(gw.httpPort(), "/vdesk/get_sessid_for_token.php3", "X-ACCESS-Session-Token:c0de1\r\n");
  EXPECT_EQ(a.compare(0, 12, "HTTP/1.1 403"), 0) << a;  // a code serves once
  a = Get(gw.httpPort(), "/vdesk/get_token_for_sessid.php3", "Cookie: DUROdiredo=s2\r\n");
  std::size_t at = a.find("X-ACCESS-Session-Token: ");
  ASSERT_NE(at, std::string::npos) << a;
  // 24 is the length of "X-ACCESS-Session-Token: ", so this cuts out the text from there to the
  // end of the line.
  std::string code = a.substr(at + 24, a.find("\r\n", at) - at - 24);
  a = Get(gw.httpPort(), "/vdesk/get_sessid_for_token.php3", "X-ACCESS-Session-Token: " + code + "\r\n");
  // The issued code leads back to the session it was made for, which closes the round trip.
  EXPECT_NE(a.find("X-ACCESS-Session-ID: s2\r\n"), std::string::npos) << a;
  a = Get(gw.httpPort(), "/vdesk/get_token_for_sessid.php3", "Cookie: DUROdiredo=unknown\r\n");
  EXPECT_EQ(a.compare(0, 12, "HTTP/1.1 403"), 0) << a;
  EXPECT_EQ(Get(gw.httpPort(), "/my.report.na", "Cookie: NAToken=t1\r\n").compare(0, 12, "HTTP/1.1 200"), 0);

  auto records = gw.recorded();
  // Six Get calls were made above. The fatal check protects the indexes used below, which follow
  // the order of the calls.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].rawHeaderLines("x-access-session-token"), std::vector<std::string>{"X-ACCESS-Session-Token:c0de1"});
  EXPECT_EQ(records[3].rawHeaderLines("X-ACCESS-Session-Token"),
            std::vector<std::string>{"X-ACCESS-Session-Token: " + code});
  // 47 is the length of the request line with its CR LF, so raw must begin with exactly the line
  // that was sent.
  EXPECT_EQ(records[0].raw.compare(0, 47, "GET /vdesk/get_sessid_for_token.php3 HTTP/1.0\r\n"), 0) << records[0].raw;
  EXPECT_EQ(records[5].cookies["NAToken"], "t1");
  EXPECT_THROW(gw.configure(R"({"host": {"no_such_setting": 1}})"), std::runtime_error);
}

TEST(SimulatedGateway, StopsCleanlyAndFreesItsPorts) {
  // Declared outside the block because the port is needed after the gateway object is gone.
  int port;
  {
    q9gw::GatewayProcess gw;
    port = gw.httpPort();
    gw.stop();
    // The second call, and the destructor after it, must cope with a process that has already been
    // stopped.
    gw.stop();
  }
  EXPECT_THROW(q9gw::PlainHttpExchange(port, "GET / HTTP/1.0\r\n\r\n", 500), std::runtime_error);
}

}  // namespace
