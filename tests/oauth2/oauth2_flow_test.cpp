// The whole flow against a real authorization server on loopback
// (oauth2-mock-server from the npm registry, installed under the build folder),
// with a scripted browser that follows the authorization redirect.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/file.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "oauth2/logger.h"
#include "oauth2/oauth2.h"
#include "oauth2/utils.h"
#include "peer_process.h"
#include "wait_until.h"
#include "wininet/wininet.h"

namespace {

using namespace std::chrono;

std::mutex g_logMu;
std::vector<std::pair<std::uint16_t, std::string>> g_log;

void Sink(std::uint16_t level, const char* text, std::int32_t, const char*, const char*) {
  std::lock_guard<std::mutex> l(g_logMu);
  g_log.emplace_back(level, text);
}

bool Logged(std::uint16_t level, const std::string& text) {
  std::lock_guard<std::mutex> l(g_logMu);
  for (auto& [lv, t] : g_log)
    if (lv == level && t.find(text) != std::string::npos) return true;
  return false;
}

struct Fetched {
  DWORD status = 0;
  std::string location, body;
  DWORD error = 0;
};

// One request of the scripted browser; redirects are not followed.
Fetched Fetch(const std::string& url, const char* verb = "GET") {
  Fetched f;
  HINTERNET s = InternetOpenA("q9-test-browser", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  URL_COMPONENTSA uc{};
  char host[256], path[4096], extra[4096];
  uc.dwStructSize = sizeof uc;
  uc.lpszHostName = host, uc.dwHostNameLength = sizeof host;
  uc.lpszUrlPath = path, uc.dwUrlPathLength = sizeof path;
  uc.lpszExtraInfo = extra, uc.dwExtraInfoLength = sizeof extra;
  if (!InternetCrackUrlA(url.c_str(), 0, 0, &uc)) {
    f.error = GetLastError();
    InternetCloseHandle(s);
    return f;
  }
  std::string h = host;
  if (h.size() > 2 && h[0] == '[') h = h.substr(1, h.size() - 2);
  HINTERNET c = InternetConnectA(s, h.c_str(), uc.nPort, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  std::string object = std::string(path) + std::string(extra).substr(0, std::string(extra).find('#'));
  HINTERNET r = HttpOpenRequestA(c, verb, object.c_str(), nullptr, nullptr, nullptr,
                                 INTERNET_FLAG_NO_AUTO_REDIRECT | INTERNET_FLAG_NO_COOKIES, 0);
  if (HttpSendRequestA(r, nullptr, 0, nullptr, 0)) {
    DWORD len = sizeof f.status;
    HttpQueryInfoA(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &f.status, &len, nullptr);
    char loc[4096];
    len = sizeof loc;
    if (HttpQueryInfoA(r, HTTP_QUERY_LOCATION, loc, &len, nullptr)) f.location.assign(loc, len);
    char buf[1024];
    DWORD n = 0;
    while (InternetReadFile(r, buf, sizeof buf, &n) && n) f.body.append(buf, n);
  } else {
    f.error = GetLastError();
  }
  InternetCloseHandle(s);
  return f;
}

// The browser: the open-URL callback hands the URL to a thread that plays the user.
struct Browser {
  std::function<void(const std::string&)> act;
  std::vector<std::thread> threads;
  std::atomic<int> opened{0};
  static bool Open(const char* url, std::uint32_t length, void* ctx) {
    auto* b = static_cast<Browser*>(ctx);
    ++b->opened;
    b->threads.emplace_back(b->act, std::string(url, length));
    return true;
  }
  ~Browser() {
    for (auto& t : threads) t.join();
  }
};

struct Request {
  std::string method, url, body, location;
  int status = 0;
};

class OAuthFlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* b = getenv("Q9_BUILD_DIR");
    modules_ = std::string(b ? b : ".") + "/oauth2-mock-server";
    std::filesystem::create_directories(modules_);
    // One install for every test process; the registry is asked only the first time.
    int fd = open((modules_ + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    flock(fd, LOCK_EX);
    if (!std::filesystem::exists(modules_ + "/node_modules/oauth2-mock-server/package.json")) {
      q9test::Run({"npm", "install", "--prefix", modules_, "--no-audit", "--no-fund", "--loglevel=error",
                   "oauth2-mock-server@7"});
    }
    close(fd);
  }

  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(modules_ + "/node_modules/oauth2-mock-server/package.json"))
        << "oauth2-mock-server could not be installed with npm";
    setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    log_ = tmp_ / "requests.log";
    ASSERT_TRUE(server_.Start(
        {"node", q9test::SourceDir() + "/tests/oauth2/mock_as.js", modules_ + "/node_modules", log_}));
    issuer_ = "http://127.0.0.1:" + std::to_string(server_.Port());
    {
      std::lock_guard<std::mutex> l(g_logMu);
      g_log.clear();
    }
    OAuth2SetLogHandler(&Sink, logger::ALL);
  }
  void TearDown() override { OAuth2SetLogHandler(nullptr, 0); }

  // The server records a request once its answer has gone out: wait for the count.
  std::vector<Request> Requests(size_t atLeast = 0) {
    auto deadline = steady_clock::now() + seconds(5);
    std::vector<Request> out;
    while ((out = ReadRequests()).size() < atLeast && steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(20));
    return out;
  }
  std::vector<Request> ReadRequests() {
    std::vector<Request> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream s(line);
      boost::property_tree::ptree t;
      boost::property_tree::read_json(s, t);
      out.push_back({t.get<std::string>("method"), t.get<std::string>("url"), t.get<std::string>("body"),
                     t.get<std::string>("location"), t.get<int>("status")});
    }
    return out;
  }

  static std::string Param(const std::string& query, const std::string& name) {
    std::smatch m;
    std::regex re("(?:^|[?&])" + name + "=([^&#]*)");
    return std::regex_search(query, m, re) ? m[1].str() : std::string();
  }

  static std::string modules_;
  q9test::TempDir tmp_;
  q9test::Peer server_;
  std::string issuer_, log_;
};
std::string OAuthFlowTest::modules_;

TEST_F(OAuthFlowTest, AccessTokenArrivesAndIsThenServedFromTheCache) {
  Browser browser;
  Fetched landing;
  browser.act = [&](const std::string& url) {
    Fetched auth = Fetch(url);
    ASSERT_EQ(auth.status, 302u) << auth.body;
    landing = Fetch(auth.location);
  };
  OAuth2Handle flow = OAuth2CreateFlowAsync("q9-client", issuer_.c_str(), "openid profile", "");
  ASSERT_NE(flow, nullptr);
  OAuth2SetOpenUrlCallback(flow, &Browser::Open, &browser);
  std::vector<char> buf(16384, '\0');
  OAuth2GetAccessToken(flow, buf.data(), static_cast<unsigned>(buf.size()));
  std::string token = buf.data();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(token.rfind("ey", 0), 0u) << token;  // a signed JWT
  for (auto& t : browser.threads) t.join();
  browser.threads.clear();
  EXPECT_EQ(landing.status, 200u);
  EXPECT_EQ(landing.body, "<html><body>OK. You can close this page now ...</body></html>");

  auto reqs = Requests(3);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].url, "/.well-known/openid-configuration");
  // The authorization request: S256 with the challenge of the verifier sent later.
  EXPECT_EQ(reqs[1].url.rfind("/authorize?client_id=q9%2Dclient&response_type=code&redirect_uri=http%3A%2F%2F"
                              "localhost%3A80",
                              0),
            0u)
      << reqs[1].url;
  EXPECT_EQ(Param(reqs[1].url, "code_challenge_method"), "S256");
  EXPECT_EQ(Param(reqs[1].url, "scope"), "openid%20profile");
  // The token request body, field by field and in order.
  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].url, "/token");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(reqs[2].body, m,
                               std::regex("grant_type=authorization_code&redirect_uri=(http%3A%2F%2Flocalhost%3A80\\d\\d%2F)"
                                          "&client_id=q9%2Dclient&code_verifier=([A-Za-z0-9_-]{43})&code=([^&]+)")))
      << reqs[2].body;
  EXPECT_EQ(m[1].str(), Param(reqs[1].url, "redirect_uri"));
  EXPECT_EQ(oauth2::base64UrlEncode(oauth2::sha256(m[2].str())), Param(reqs[1].url, "code_challenge"));
  EXPECT_EQ(reqs[2].status, 200);
  EXPECT_EQ(Param(reqs[1].location, "code"), m[3].str());
  EXPECT_TRUE(Logged(logger::WARNING, "OIDC refresh tokens are not supported."));

  // The second call: the cached token, no browser, no request.
  std::vector<char> again(16384, '\0');
  OAuth2GetAccessToken(flow, again.data(), static_cast<unsigned>(again.size()));
  EXPECT_EQ(std::string(again.data()), token);
  EXPECT_EQ(browser.opened.load(), 1);
  // The server records a request when its answer goes out, before the client
  // has it: a request of ours made afterwards is the next one recorded.
  EXPECT_EQ(Fetch(issuer_ + "/after-the-cached-call").status, 404u);
  reqs = Requests(4);
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[3].url, "/after-the-cached-call");
  // A buffer one byte short gets nothing.
  std::vector<char> small(token.size(), 'z');
  small.back() = '\0';
  OAuth2GetAccessToken(flow, small.data(), static_cast<unsigned>(small.size()));
  EXPECT_EQ(std::string(small.data()), std::string(token.size() - 1, 'z'));
  OAuth2Close(flow);
}

TEST_F(OAuthFlowTest, BusyPortsAreSkippedWithWarnings) {
  // A listener on IPv4 loopback at one port and on IPv6 loopback at the next.
  // SO_REUSEADDR lets it take a port that an earlier run's connections left in
  // TIME_WAIT, which the flow would otherwise find free again later.
  auto hold = [](int family, int port) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bound;
    if (family == AF_INET) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (bound != 0 || listen(fd, 1) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  // The first such pair from 8000 up: 8000 and 8001 unless a listener of
  // another program holds one of them.
  int first = 8000;
  std::vector<int> held;
  for (; first < 8999; ++first) {
    int v4 = hold(AF_INET, first), v6 = hold(AF_INET6, first + 1);
    if (v4 >= 0 && v6 >= 0) {
      held = {v4, v6};
      break;
    }
    if (v4 >= 0) close(v4);
    if (v6 >= 0) close(v6);
  }
  ASSERT_EQ(held.size(), 2u) << "no two ports from 8000 up could be held";
  Browser browser;
  browser.act = [&](const std::string& url) { Fetch(Fetch(url).location); };
  OAuth2Handle flow = OAuth2CreateFlowAsync("q9-client", issuer_.c_str(), "openid", "");
  OAuth2SetOpenUrlCallback(flow, &Browser::Open, &browser);
  char buf[16384] = "";
  OAuth2GetAccessToken(flow, buf, sizeof buf);
  EXPECT_NE(buf[0], '\0');
  for (int fd : held) close(fd);
  auto reqs = Requests(3);
  ASSERT_GE(reqs.size(), 2u);
  // The first port after the held ones that nobody else holds either (a port
  // another test of the machine left in TIME_WAIT is skipped the same way).
  std::string redirect = Param(reqs[1].url, "redirect_uri");
  const std::string prefix = "http%3A%2F%2Flocalhost%3A", suffix = "%2F";
  ASSERT_EQ(redirect.rfind(prefix, 0), 0u) << redirect;
  int port = std::atoi(redirect.substr(prefix.size()).c_str());
  EXPECT_EQ(redirect, prefix + std::to_string(port) + suffix);
  EXPECT_GT(port, first + 1);
  EXPECT_LE(port, 9000);
  for (int busy = 8000; busy < port; ++busy)
    EXPECT_TRUE(Logged(logger::WARNING, "Failed to bind HTTP listener to: 127.0.0.1,::1 on port: " +
                                            std::to_string(busy)));
  EXPECT_FALSE(Logged(logger::WARNING, "on port: " + std::to_string(port)));
  OAuth2Close(flow);
}

// The redirect's connection, closed by the listener, sits in TIME_WAIT on the
// listener's port; the next flow still takes that port again (a provider
// registration may name the exact port).
TEST_F(OAuthFlowTest, TwoFlowsInARowTakeTheSamePort) {
  std::vector<std::string> redirects;
  for (int run = 0; run < 2; ++run) {
    Browser browser;
    Fetched landing;
    browser.act = [&](const std::string& url) { landing = Fetch(Fetch(url).location); };
    OAuth2Handle flow = OAuth2CreateFlowAsync("q9-client", issuer_.c_str(), "openid", "");
    OAuth2SetOpenUrlCallback(flow, &Browser::Open, &browser);
    char buf[16384] = "";
    OAuth2GetAccessToken(flow, buf, sizeof buf);
    for (auto& t : browser.threads) t.join();
    browser.threads.clear();
    EXPECT_NE(buf[0], '\0') << "run " << run;
    EXPECT_EQ(landing.status, 200u) << "run " << run;
    OAuth2Close(flow);
    auto reqs = Requests(3 * (run + 1));
    ASSERT_EQ(reqs.size(), 3u * (run + 1));
    redirects.push_back(Param(reqs[3 * run + 1].url, "redirect_uri"));
  }
  EXPECT_EQ(redirects[0], redirects[1]);
}

TEST_F(OAuthFlowTest, CancelFromAnotherThreadEndsAWaitingFlow) {
  Browser browser;
  // The user never comes back; a stray request to the listener, which the
  // flow refuses (400) and waits on, shows that it waits.
  std::atomic<bool> waiting{false};
  browser.act = [&](const std::string& url) {
    std::string listener = std::regex_replace(Param(url, "redirect_uri"), std::regex("%3A"), ":");
    listener = std::regex_replace(listener, std::regex("%2F"), "/");
    waiting = Fetch(listener + "?code=stray&state=stray").status == 400;
  };
  OAuth2Handle flow = OAuth2CreateFlowAsync("q9-client", issuer_.c_str(), "openid", "");
  OAuth2SetOpenUrlCallback(flow, &Browser::Open, &browser);
  steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    EXPECT_TRUE(q9test::WaitUntil([&] { return waiting.load(); }, seconds(30)));
    cancelledAt = steady_clock::now();
    OAuth2Cancel(flow);
  });
  char buf[64] = "untouched";
  OAuth2GetAccessToken(flow, buf, sizeof buf);
  auto returnedAt = steady_clock::now();
  canceller.join();
  EXPECT_STREQ(buf, "untouched");
  EXPECT_LT(returnedAt - cancelledAt, seconds(1));
  EXPECT_TRUE(Logged(logger::ERROR, "Failed to obtain access code"));
  // A cancelled flow starts nothing new.
  OAuth2GetAccessToken(flow, buf, sizeof buf);
  EXPECT_EQ(browser.opened.load(), 1);
  OAuth2Close(flow);
}

TEST_F(OAuthFlowTest, ForgedRedirectAndOtherMethodsAreIgnored) {
  const std::string done = "https://done.example/finished?x=1";
  Browser browser;
  Fetched forged, put, genuine;
  std::string state;
  browser.act = [&](const std::string& url) {
    Fetched auth = Fetch(url);
    state = Param(auth.location, "state");
    std::string listener = auth.location.substr(0, auth.location.find('?'));
    forged = Fetch(listener + "?code=forged&state=forged&error=injected");
    put = Fetch(listener, "PUT");
    genuine = Fetch(auth.location);
  };
  OAuth2Handle flow = OAuth2CreateFlowAsync("q9-client", issuer_.c_str(), "openid", done.c_str());
  OAuth2SetOpenUrlCallback(flow, &Browser::Open, &browser);
  char buf[16384] = "";
  OAuth2GetAccessToken(flow, buf, sizeof buf);
  for (auto& t : browser.threads) t.join();
  browser.threads.clear();
  EXPECT_NE(buf[0], '\0');
  EXPECT_EQ(forged.status, 400u);
  EXPECT_TRUE(forged.location.empty());
  EXPECT_TRUE(Logged(logger::ERROR, "request state mismatch"));
  ASSERT_FALSE(state.empty());
  {
    // Neither this run's state nor the forged one is logged.
    std::lock_guard<std::mutex> l(g_logMu);
    for (auto& [level, text] : g_log) {
      EXPECT_EQ(text.find(state), std::string::npos) << text;
      EXPECT_EQ(text.find("forged"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(put.status, 400u);
  EXPECT_EQ(put.body, "Invalid request-method 'PUT'");
  EXPECT_EQ(genuine.status, 302u);
  EXPECT_EQ(genuine.location, done);
  auto reqs = Requests(3);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].body.find("code=forged"), std::string::npos);
  OAuth2Close(flow);
}

TEST_F(OAuthFlowTest, DiscoveryOfAnotherIssuerIsRefused) {
  Browser browser;
  browser.act = [](const std::string&) {};
  // Same server, but not the issuer its document names.
  std::string other = "http://localhost:" + std::to_string(server_.Port());
  OAuth2Handle flow = OAuth2CreateFlowAsync("q9-client", other.c_str(), "openid", "");
  OAuth2SetOpenUrlCallback(flow, &Browser::Open, &browser);
  char buf[64] = "";
  OAuth2GetAccessToken(flow, buf, sizeof buf);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(browser.opened.load(), 0);
  EXPECT_TRUE(Logged(logger::ERROR, "differs from the configured issuer"));
  OAuth2Close(flow);
}

TEST_F(OAuthFlowTest, ProbeCommandRunsTheDefaultBrowserLauncher) {
  const char* b = getenv("Q9_BUILD_DIR");
  std::string probe = std::string(b ? b : ".") + "/tests/tools/q9probe/q9probe";
  if (!std::filesystem::exists(probe)) GTEST_SKIP() << "q9probe is not built here";
  // The desktop's URL opener is the scripted browser.
  std::string bin = tmp_ / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(q9test::SourceDir() + "/tests/oauth2/browser.sh", bin + "/xdg-open");
  std::string path = bin + ":" + getenv("PATH");
  setenv("PATH", path.c_str(), 1);
  q9test::Peer run;
  ASSERT_TRUE(run.Start({probe, "oauth", "q9-client", issuer_, "openid"}, 60000));
  EXPECT_EQ(run.FirstLine().rfind("ey", 0), 0u) << run.FirstLine();
  q9test::Peer bad;
  ASSERT_TRUE(bad.Start({probe, "oauth", "q9-client", "http://localhost:1", "openid"}, 60000));
  EXPECT_EQ(bad.FirstLine().rfind("failed ", 0), 0u) << bad.FirstLine();
}

}  // namespace
