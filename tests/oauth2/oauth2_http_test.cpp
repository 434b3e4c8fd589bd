// The OAuth HTTP request and the token exchange against a real HTTP server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "http/http_request.h"
#include "oauth2/logger.h"
#include "oauth2/oauth2_flow.h"
#include "peer_process.h"
#include "wait_until.h"

using namespace oauth2;
using namespace std::chrono;

namespace {

// gtest builds a new fixture for each test, so each gets its own temporary directory and Python
// peer. The peer logs to requests.log there, which lets a test see when a request has arrived.
class OAuthHttpTest : public ::testing::Test {
 protected:
  // The port is read only once Start has succeeded. A failed ASSERT here makes gtest skip the test
  // body, so no test runs with an empty base_.
  void SetUp() override {
    setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    ASSERT_TRUE(peer_.Start({"python3", q9test::SourceDir() + "/tests/platform/wininet/http_peer.py", "--log",
                             tmp_ / "requests.log"}));
    base_ = "http://127.0.0.1:" + std::to_string(peer_.Port());
  }
  q9test::TempDir tmp_;
  q9test::Peer peer_;
  std::string base_;
};

// An empty body argument sends a GET, a filled one a POST. The return value says only that an
// answer came, so a 400 still gives true. /echo returns the request it got, so checks on the body
// are checks on what was sent.
TEST_F(OAuthHttpTest, GetWithoutBodyPostWithBodyAndAnyStatusIsAnAnswer) {
  HttpRequestHolder holder;
  HttpResponse get;
  ASSERT_TRUE(holder.MakeHttpRequest(base_ + "/echo?a=%26", "", get));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body.rfind("GET /echo?a=%26\n", 0), 0u) << get.body;
  EXPECT_NE(get.body.find("User-Agent: " + std::string(CHttpRequestWinImpl::kUserAgent)), std::string::npos);
  HttpResponse post;
  ASSERT_TRUE(holder.MakeHttpRequest(base_ + "/echo", "x=1",
                                     {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "*/*"}}, post));
  EXPECT_EQ(post.body.rfind("POST /echo\n", 0), 0u);
  EXPECT_NE(post.body.find("Content-Type: application/x-www-form-urlencoded\nAccept: */*"), std::string::npos);
  HttpResponse bad;
  ASSERT_TRUE(holder.MakeHttpRequest(base_ + "/status/400?body=%7B%22error%22%3A%22invalid_grant%22%7D", "", bad));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid_grant\"}");
}

// The request line carries the URL's target as the URL splitter gives it:
// escapes kept, blanks escaped, no fragment.
TEST_F(OAuthHttpTest, RequestTargetKeepsTheUrlsEscapes) {
  HttpRequestHolder holder;
  // %7e stands for an unreserved character and comes out as "~", while %3A or %26 stay escaped.
  // The empty pair in "&&" is kept, and "/x/../echo" is reduced to "/echo".
  const struct {
    std::string url, line;
  } cases[] = {
      {"/echo?r=https%3A%2F%2Fgw%2Fx%3Fa%3D1%26b%3D2&s=AB%2BCD%3D%3D#frag",
       "GET /echo?r=https%3A%2F%2Fgw%2Fx%3Fa%3D1%26b%3D2&s=AB%2BCD%3D%3D\n"},
      {"/echo?a=x y&&b=%7e", "GET /echo?a=x%20y&&b=~\n"},
      {"/x/../echo", "GET /echo\n"},
  };
  for (const auto& c : cases) {
    HttpResponse r;
    ASSERT_TRUE(holder.MakeHttpRequest(base_ + c.url, "", r)) << c.url;
    EXPECT_EQ(r.body.rfind(c.line, 0), 0u) << r.body;
  }
}

TEST_F(OAuthHttpTest, OneRequestAtATimeAndAbortFromAnotherThread) {
  HttpRequestHolder holder;
  holder.abort();  // nothing running: nothing happens
  HttpResponse r;
  // Starts true, so the false checked below must come from the call.
  bool second = true;
  std::thread other([&] {
    // The peer has the first request and sleeps on it: it is running.
    EXPECT_TRUE(q9test::WaitUntil([&] {
      std::ifstream log(tmp_ / "requests.log");
      return std::string(std::istreambuf_iterator<char>(log), {}).find("/slow?ms=8000") != std::string::npos;
    }));
    HttpResponse x;
    // Has to come before abort, while the first request is still running.
    second = holder.MakeHttpRequest(base_ + "/echo", "", x);
    holder.abort();
  });
  auto t0 = steady_clock::now();
  // The peer would take 8 seconds to answer; returning in under 2 shows that abort ended the wait.
  EXPECT_FALSE(holder.MakeHttpRequest(base_ + "/slow?ms=8000", "", r));
  EXPECT_LT(steady_clock::now() - t0, seconds(2));
  other.join();
  EXPECT_FALSE(second);  // refused while the first one ran
  HttpResponse after;
  EXPECT_TRUE(holder.MakeHttpRequest(base_ + "/echo", "", after));  // the next one runs normally
}

TEST_F(OAuthHttpTest, PlainHttpToAnotherHostIsNotSent) {
  HttpRequestHolder holder;
  HttpResponse r;
  EXPECT_FALSE(holder.MakeHttpRequest("http://idp.example/token", "code=1", r));
}

// The log handler is a plain function pointer without a context argument, so the texts go to a
// static vector. Nothing empties it, so Has searches everything logged so far.
struct Lines {
  static std::vector<std::string> seen;
  static void Sink(std::uint16_t, const char* text, std::int32_t, const char*, const char*) { seen.push_back(text); }
  static bool Has(const std::string& t) {
    for (auto& s : seen)
      if (s.find(t) != std::string::npos) return true;
    return false;
  }
};
std::vector<std::string> Lines::seen;

TEST_F(OAuthHttpTest, TokenEndpointErrorsEndTheExchange) {
  OAuth2SetLogHandler(&Lines::Sink, logger::ALL);
  OAuth2AuthorizationCodeFlow flow("cid", "", base_ + "/auth", base_ + "/token", "");
  // Fields by position: endpoint, redirect URI, client id, code, code verifier, client secret.
  TokenRequest req{base_ + "/status/400?body=%7B%22error%22%3A%22invalid_grant%22%7D", "r", "c", "code", "v", ""};
  TokenResponse resp;
  EXPECT_FALSE(flow.makeTokenRequest(req, resp));
  // The 400 body is valid JSON, so parsing passes and the missing access_token ends the exchange.
  EXPECT_TRUE(Lines::Has("Access Token is missing"));
  req.token_endpoint = base_ + "/status/502?body=%3Chtml%3E";
  EXPECT_FALSE(flow.makeTokenRequest(req, resp));
  EXPECT_TRUE(Lines::Has("Cannot parse token response: "));
  req.token_endpoint = base_ + "/status/200";
  EXPECT_FALSE(flow.makeTokenRequest(req, resp));
  EXPECT_TRUE(Lines::Has("No response from token URI: \"" + req.token_endpoint + "\""));
  // Nothing accepts connections on this port, so no status arrives and the message reports 0.
  q9test::RefusingPort refusing;
  req.token_endpoint = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/token";
  EXPECT_FALSE(flow.makeTokenRequest(req, resp));
  EXPECT_TRUE(Lines::Has("Reqest to exchange an access code for an access token falied. URI:" + req.token_endpoint +
                         " HTTP code:0"));
  // Takes the sink out again, so later tests do not log into it.
  OAuth2SetLogHandler(nullptr, 0);
}

}  // namespace
