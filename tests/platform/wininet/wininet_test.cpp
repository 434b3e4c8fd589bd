// The WinINet-shaped layer against real HTTP(S) servers and a real proxy on loopback.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "crypt/wincrypt.h"
#include "netns.h"
#include "peer_process.h"
#include "test_pki.h"
#include "tls_peer.h"
#include "win/codepage.h"
#include "wininet/wininet.h"
#include "wait_until.h"

namespace {

using namespace std::chrono;

// Owns one handle and closes it when the scope ends, which covers the early return of a failed
// ASSERT. Converts to HINTERNET so that it can be passed straight to the API. Pass the handle on
// rather than copying the object, since each object closes what it holds.
struct Inet {
  HINTERNET h = nullptr;
  Inet(HINTERNET x = nullptr) : h(x) {}
  ~Inet() {
    // A test that has had the handle closed by other means sets h to null, and then nothing is
    // closed here.
    if (h) InternetCloseHandle(h);
  }
  operator HINTERNET() const { return h; }
};

// Reads until a call succeeds with 0 bytes, which is the end of the body, or fails. A failure
// returns what had arrived so far, so callers compare the content or size. With 700 bytes a call,
// the body of 3145745 bytes in LargeBodyStreamsInPieces takes at least 4494 reads.
std::string ReadAll(HINTERNET req) {
  std::string out;
  char buf[700];
  DWORD n = 0;
  while (InternetReadFile(req, buf, sizeof buf, &n) && n) out.append(buf, n);
  return out;
}

// Returns the header text, or the error number in angle brackets, so that a failed comparison
// prints the reason. A missing header, for example, gives "<12150>". On success len is the length
// without the terminating null, which is why it can size the string.
std::string Query(HINTERNET req, DWORD level, DWORD* index = nullptr) {
  char buf[4096];
  DWORD len = sizeof buf;
  if (!HttpQueryInfoA(req, level, buf, &len, index)) return "<" + std::to_string(GetLastError()) + ">";
  return std::string(buf, len);
}

// The number flag makes the answer a DWORD instead of text, so the buffer is the variable itself.
// A failed query gives 0, which is no HTTP status.
DWORD Status(HINTERNET req) {
  DWORD code = 0, len = sizeof code;
  return HttpQueryInfoA(req, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &code, &len, nullptr) ? code : 0;
}

// Holds what the tests share: certificates made once for the suite, and a home folder made anew
// for each test. StartPeer runs an HTTP or HTTPS server that logs to home_, and Do sends one
// request to it and leaves the open handles and the result in a Call. Settings pass to the layer
// through environment variables, which belong to the whole process and therefore outlast a test
// unless they are cleared.
class WinInetTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once, because every certificate costs several runs of openssl; TearDownTestSuite
    // deletes the folder.
    certs_ = new q9test::TempDir();
    const std::string d = certs_->path();
    auto ok = [](std::vector<std::string> a) { return q9test::Run(a) == 0; };
    // A test CA, a server certificate for the loopback names signed by it, and
    // one for another name; EC keys keep this quick.
    ASSERT_TRUE(ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=Q9 Test CA",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"}));
    for (auto [name, san] : {std::pair{"good", "DNS:localhost,IP:127.0.0.1,IP:::1"},
                             std::pair{"other", "DNS:elsewhere.test"}}) {
      std::string n = name;
      // The names go into a file of their own because the signing step below reads them with
      // -extfile; the signing request carries no more than the subject.
      std::ofstream(d + "/" + n + ".ext") << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
      ASSERT_TRUE(ok({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", d + "/" + n + ".key", "-out", d + "/" + n + ".csr", "-subj", "/CN=" + n}));
      ASSERT_TRUE(ok({"openssl", "x509", "-req", "-in", d + "/" + n + ".csr", "-CA", d + "/ca.pem", "-CAkey",
                      d + "/ca.key", "-CAcreateserial", "-out", d + "/" + n + ".pem", "-days", "2", "-extfile",
                      d + "/" + n + ".ext"}));
    }
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  // A new XDG_DATA_HOME gives each test an empty cookie file. The other variables are cleared
  // because tests set them and leave them set: AccessTypesChooseTheProxy, for one, ends with
  // http_proxy pointing at a port that refuses connections.
  void SetUp() override {
    setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    unsetenv("SSL_CERT_FILE");
    unsetenv("http_proxy");
    unsetenv("https_proxy");
    unsetenv("no_proxy");
  }

  // Starts the peer: plain, or with TLS and the named certificate.
  int StartPeer(q9test::Peer& p, const char* cert = nullptr) {
    // Tests read requests.log afterwards to see which request targets reached the server, and in
    // which order.
    std::vector<std::string> args{"python3", q9test::SourceDir() + "/tests/platform/wininet/http_peer.py", "--log",
                                  home_ / "requests.log"};
    if (cert) {
      args.insert(args.end(), {"--cert", certs_->path() + "/" + cert + ".pem", "--key",
                               certs_->path() + "/" + cert + ".key"});
    }
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void. A peer that
    // printed nothing yields port 0, the number read from an empty line.
    EXPECT_TRUE(p.Start(args));
    return p.Port();
  }

  // One request through session, connection and request handles.
  struct Call {
    // Members are destroyed in reverse order, so the request closes first, then the connection,
    // then the session they came from.
    Inet session, connect, request;
    BOOL sent = FALSE;
    DWORD error = 0;
  };
  // Opens session, connection and request, then sends. It returns void so that ASSERT can be used,
  // and the outcome goes into c: sent, plus error, which is 0 after success. A caller must look at
  // c.sent itself, since a failed send does not fail the test here. The handles stay open in c for
  // reading the answer.
  void Do(Call& c, int port, const char* verb, const char* object, DWORD flags = 0, const std::string& body = "",
          const char* headers = nullptr, DWORD access = INTERNET_OPEN_TYPE_DIRECT, const char* proxy = nullptr,
          const char* bypass = nullptr, DWORD secFlags = 0) {
    c.session.h = InternetOpenA("q9-test-agent", access, proxy, bypass, 0);
    ASSERT_NE(c.session.h, nullptr);
    c.connect.h = InternetConnectA(c.session, "127.0.0.1", static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                                   INTERNET_SERVICE_HTTP, 0, 0);
    ASSERT_NE(c.connect.h, nullptr);
    c.request.h = HttpOpenRequestA(c.connect, verb, object, nullptr, nullptr, nullptr, flags, 0);
    ASSERT_NE(c.request.h, nullptr);
    if (secFlags) {
      DWORD f = 0, len = sizeof f;
      // Read, add, write back: setting secFlags alone would drop the flags that the request
      // already has.
      ASSERT_TRUE(InternetQueryOptionA(c.request, INTERNET_OPTION_SECURITY_FLAGS, &f, &len));
      f |= secFlags;
      ASSERT_TRUE(InternetSetOptionA(c.request, INTERNET_OPTION_SECURITY_FLAGS, &f, sizeof f));
    }
    // Length -1 tells the call that the headers end with a null. An empty body is passed as a null
    // pointer with length 0.
    c.sent = HttpSendRequestA(c.request, headers, headers ? static_cast<DWORD>(-1) : 0,
                              body.empty() ? nullptr : const_cast<char*>(body.data()),
                              static_cast<DWORD>(body.size()));
    // Taken straight after the send, before another call can replace the thread's last error.
    c.error = c.sent ? 0 : GetLastError();
  }

  static q9test::TempDir* certs_;
  q9test::TempDir home_;
};

q9test::TempDir* WinInetTest::certs_ = nullptr;

TEST_F(WinInetTest, GetReadsStatusHeadersAndBody) {
  q9test::Peer peer;
  int port = StartPeer(peer);
  Call c;
  Do(c, port, "GET", "/echo?a=1");
  ASSERT_TRUE(c.sent) << c.error;
  EXPECT_EQ(Status(c.request), 200u);
  EXPECT_EQ(Query(c.request, HTTP_QUERY_STATUS_TEXT), "OK");
  EXPECT_EQ(Query(c.request, HTTP_QUERY_CONTENT_TYPE), "text/plain");
  // Repeated headers are walked with the index.
  DWORD index = 0;
  // For a custom header the buffer works both ways: the name goes in and the value comes out over
  // it. That is why name and len are both set again before the second query. index carries on from
  // the first match, so the same name yields "one" and then "two".
  char name[64] = "X-Multi";
  DWORD len = sizeof name;
  ASSERT_TRUE(HttpQueryInfoA(c.request, HTTP_QUERY_CUSTOM, name, &len, &index));
  EXPECT_STREQ(name, "one");
  std::strcpy(name, "X-Multi");
  len = sizeof name;
  ASSERT_TRUE(HttpQueryInfoA(c.request, HTTP_QUERY_CUSTOM, name, &len, &index));
  EXPECT_STREQ(name, "two");
  std::string raw = Query(c.request, HTTP_QUERY_RAW_HEADERS_CRLF);
  EXPECT_EQ(raw.rfind("HTTP/1.", 0), 0u);
  EXPECT_NE(raw.find("\r\nX-Multi: two\r\n"), std::string::npos);
  // Each header line ends in CR LF and an empty line closes the block, hence two pairs at the end.
  EXPECT_EQ(raw.substr(raw.size() - 4), "\r\n\r\n");
  DWORD clen = 0;
  len = sizeof clen;
  ASSERT_TRUE(HttpQueryInfoA(c.request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &clen, &len, nullptr));
  std::string body = ReadAll(c.request);
  // The peer's /echo sends the request back as text, first line and headers included, so the
  // checks below on the body are checks on what was sent.
  EXPECT_EQ(body.size(), clen);
  EXPECT_EQ(body.rfind("GET /echo?a=1\n", 0), 0u) << body;
  EXPECT_NE(body.find("User-Agent: q9-test-agent"), std::string::npos);
  // Only the caller's headers: the transport adds no Accept of its own.
  EXPECT_EQ(body.find("Accept:"), std::string::npos) << body;
  // A too small buffer is answered with the size needed.
  char small[2];
  len = sizeof small;
  EXPECT_FALSE(HttpQueryInfoA(c.request, HTTP_QUERY_RAW_HEADERS_CRLF, small, &len, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The size needed counts the terminating null, hence raw.size() + 1, whereas a successful query
  // reports the length without it.
  EXPECT_EQ(len, raw.size() + 1);
  // Back to 0, so that the failure below comes from the missing header and not from an index that
  // has run past the last match.
  index = 0;
  std::strcpy(name, "X-None");
  len = sizeof name;
  EXPECT_FALSE(HttpQueryInfoA(c.request, HTTP_QUERY_CUSTOM, name, &len, &index));
  EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
}

TEST_F(WinInetTest, VerbsBodiesAndHeadersReachTheServer) {
  q9test::Peer peer;
  int port = StartPeer(peer);
  // firstLine must open the echoed request; a null mustHave or mustNotHave skips that check. The
  // second case sends three bytes without headers, so Content-Length: 3 has to appear and no
  // Content-Type may be added. DELETE without a body must not announce a length.
  struct Case {
    const char* verb;
    std::string body;
    const char* headers;
    const char* firstLine;
    const char* mustHave;
    const char* mustNotHave;
  } cases[] = {
      {"POST", "a=1&b=2", "Content-Type: application/x-www-form-urlencoded\r\nAccept: */*",
       "POST /echo", "Content-Type: application/x-www-form-urlencoded", nullptr},
      {"POST", "raw", nullptr, "POST /echo", "Content-Length: 3", "Content-Type"},
      {"PUT", "xyz", "X-One: 1", "PUT /echo", "X-One: 1", nullptr},
      {"DELETE", "", nullptr, "DELETE /echo", nullptr, "Content-Length"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.verb);
    Call c;
    Do(c, port, k.verb, "/echo", 0, k.body, k.headers);
    ASSERT_TRUE(c.sent) << c.error;
    std::string got = ReadAll(c.request);
    EXPECT_EQ(got.rfind(k.firstLine, 0), 0u) << got;
    if (k.mustHave) {
      EXPECT_NE(got.find(k.mustHave), std::string::npos) << got;
    }
    if (k.mustNotHave) {
      EXPECT_EQ(got.find(k.mustNotHave), std::string::npos) << got;
    }
    // The echo separates headers from body by an empty line, and + 2 steps over its two newlines.
    // For DELETE the rest must be empty, like the body that was sent.
    EXPECT_EQ(got.substr(got.find("\n\n") + 2), k.body);
  }
}

TEST_F(WinInetTest, ErrorStatusIsAnAnswerNotAFailure) {
  q9test::Peer peer;
  int port = StartPeer(peer);
  Call c;
  // Decoded, the body parameter is {"error":"invalid_grant"}. The send succeeds because the server
  // did answer, and the caller can still read the body of a 400, which is where such an error is
  // explained.
  Do(c, port, "GET", "/status/400?body=%7B%22error%22%3A%22invalid_grant%22%7D");
  ASSERT_TRUE(c.sent);
  EXPECT_EQ(Status(c.request), 400u);
  EXPECT_EQ(ReadAll(c.request), "{\"error\":\"invalid_grant\"}");
}

TEST_F(WinInetTest, LargeBodyStreamsInPieces) {
  q9test::Peer peer;
  int port = StartPeer(peer);
  Call c;
  // 3145745 bytes; the odd 17 keep the total from being a multiple of the read size or of a power
  // of two, so the last piece is a partial one.
  const int n = 3 * 1024 * 1024 + 17;
  Do(c, port, "GET", ("/big?n=" + std::to_string(n)).c_str());
  ASSERT_TRUE(c.sent);
  DWORD avail = 0;
  // Asking how much is ready must not use any of it up: the full size is still expected from
  // ReadAll below.
  ASSERT_TRUE(InternetQueryDataAvailable(c.request, &avail, 0, 0));
  EXPECT_GT(avail, 0u);
  std::string body = ReadAll(c.request);
  ASSERT_EQ(body.size(), static_cast<size_t>(n));
  bool same = true;
  // The byte at position i is i * 7 modulo 251: position 35 holds 245 and position 36 holds 252 -
  // 251 = 1. The pattern repeats every 251 bytes, so pieces swapped or shifted by another distance
  // show up even when the total size is right.
  for (int i = 0; i < n && same; ++i) same = static_cast<unsigned char>(body[i]) == (i * 7) % 251;
  EXPECT_TRUE(same);
}

TEST_F(WinInetTest, SendRequestExWritesTheBodyInPieces) {
  q9test::Peer peer;
  int port = StartPeer(peer);
  Inet s(InternetOpenA("ua", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  Inet c(InternetConnectA(s, "127.0.0.1", port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  Inet r(HttpOpenRequestA(c, "POST", "/echo", nullptr, nullptr, nullptr, 0, 0));
  // Opens the request without a body; the pieces follow through InternetWriteFile, and
  // HttpEndRequestA finishes the request. The answer can be read after that last call and not
  // before.
  ASSERT_TRUE(HttpSendRequestExA(r, nullptr, nullptr, 0, 0));
  DWORD w = 0;
  ASSERT_TRUE(InternetWriteFile(r, "part1-", 6, &w));
  ASSERT_TRUE(InternetWriteFile(r, "part2", 5, &w));
  ASSERT_TRUE(HttpEndRequestA(r, nullptr, 0, 0));
  std::string got = ReadAll(r);
  // The pieces must arrive joined, in the order written and with nothing of the transfer framing
  // between them.
  EXPECT_EQ(got.substr(got.find("\n\n") + 2), "part1-part2");
}

TEST_F(WinInetTest, ConnectionRefusedIsCannotConnect) {
  Call c;
  q9test::RefusingPort refusing;
  Do(c, refusing.port(), "GET", "/");
  // No server answered, so the send itself fails, unlike an error status, which counts as a
  // successful send.
  EXPECT_FALSE(c.sent);
  EXPECT_EQ(c.error, ERROR_INTERNET_CANNOT_CONNECT);
}

TEST_F(WinInetTest, ReceiveTimeoutEndsASilentServer) {
  q9test::Peer peer;
  int port = StartPeer(peer);
  // The peer answers (or goes on) after 30 s: a time-out of 500 ms that is
  // not kept is far past the bound of 10 s.
  for (const char* object : {"/slow?ms=30000", "/stall?ms=30000"}) {
    SCOPED_TRACE(object);
    Inet s(InternetOpenA("ua", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    DWORD ms = 500;
    // Set on the session, yet it has to bind the request made from it two handles further down.
    ASSERT_TRUE(InternetSetOptionA(s, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms));
    Inet c(InternetConnectA(s, "127.0.0.1", port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    Inet r(HttpOpenRequestA(c, "GET", object, nullptr, nullptr, nullptr, 0, 0));
    auto t0 = steady_clock::now();
    BOOL ok = HttpSendRequestA(r, nullptr, 0, nullptr, 0);
    // The silence can come before the answer, when the send fails, or in the middle of the body,
    // when the send succeeds and a later read fails after ten bytes. ok carries the result of
    // whichever call was last, so both cases share the checks below.
    if (ok) {
      std::string body;
      char buf[64];
      DWORD n = 0;
      while ((ok = InternetReadFile(r, buf, sizeof buf, &n)) && n) body.append(buf, n);
      EXPECT_EQ(body, std::string(10, 'x'));
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
    EXPECT_LT(steady_clock::now() - t0, seconds(10));
  }
}

TEST_F(WinInetTest, ClosingFromAnotherThreadEndsABlockedCall) {
  q9test::Peer peer;
  int port = StartPeer(peer);
  Inet s(InternetOpenA("ua", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  Inet c(InternetConnectA(s, "127.0.0.1", port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  // The peer answers after 30 s: a call the close did not end is far past the bound of 10 s.
  HINTERNET r = HttpOpenRequestA(c, "GET", "/slow?ms=30000", nullptr, nullptr, nullptr, 0, 0);
  std::thread closer([&] {
    // The peer has the request and sleeps on it: the call is blocked.
    EXPECT_TRUE(q9test::WaitUntil([&] {
      std::ifstream log(home_ / "requests.log");
      return std::string(std::istreambuf_iterator<char>(log), {}).find("/slow?ms=30000") != std::string::npos;
    }));
    InternetCloseHandle(s.h);  // the session: its children go with it
    s.h = nullptr;
  });
  auto t0 = steady_clock::now();
  EXPECT_FALSE(HttpSendRequestA(r, nullptr, 0, nullptr, 0));
  // The last error belongs to the calling thread, so it is read here, in the thread whose call was
  // cut short, and not in the closer.
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_OPERATION_CANCELLED);
  EXPECT_LT(steady_clock::now() - t0, seconds(10));
  // Joined before c.h is changed and before s goes out of scope, since the closer writes to s.h.
  closer.join();
  EXPECT_FALSE(InternetCloseHandle(r));  // already closed with its session
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The connection went with its session as well, so the destructor must not close it a second
  // time.
  c.h = nullptr;
}

// A session closed while another thread makes a connection and a request
// from it: whatever the thread made goes with the session, so its request
// never waits for the silent server (30 s: a request that does wait is far
// past the bound of 10 s). Each round closes at another moment.
TEST_F(WinInetTest, HandlesMadeWhileTheSessionClosesGoWithIt) {
  q9test::Peer peer;
  int port = StartPeer(peer);
  for (int round = 0; round < 300; ++round) {
    HINTERNET s = InternetOpenA("ua", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    ASSERT_NE(s, nullptr);
    std::atomic<bool> started{false};
    std::atomic<long long> tookMs{-1};
    std::thread worker([&] {
      started = true;
      auto t0 = steady_clock::now();
      // Either call may find the session already closed and return null. Without a connection no
      // request is made, and without a request nothing is sent, so the round just ends early.
      HINTERNET c = InternetConnectA(s, "127.0.0.1", port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
      HINTERNET r = c ? HttpOpenRequestA(c, "GET", "/slow?ms=30000", nullptr, nullptr, nullptr, 0, 0) : nullptr;
      if (r) HttpSendRequestA(r, nullptr, 0, nullptr, 0);
      tookMs = duration_cast<milliseconds>(steady_clock::now() - t0).count();
      // The session's close may have taken these handles already, so the results are not checked.
      if (r) InternetCloseHandle(r);
      if (c) InternetCloseHandle(c);
    });
    while (!started) std::this_thread::yield();
    // The delay grows by 20 turns a round, from none in round 0 to 5980 in round 299, which moves
    // the close across the worker's three calls. The fence emits no machine instruction, but it
    // keeps the compiler from dropping the empty loop.
    for (int spin = 0; spin < round * 20; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    InternetCloseHandle(s);
    worker.join();
    // Comes after the join, because a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable would end the process.
    ASSERT_LT(tookMs.load(), 10000) << "round " << round;
  }
}

TEST_F(WinInetTest, RedirectsAreFollowedUnlessTurnedOff) {
  q9test::Peer peer;
  int port = StartPeer(peer);
  std::string to = "/redirect?to=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2Fecho%3Fmoved%3D1";
  Call followed;
  Do(followed, port, "GET", to.c_str());
  ASSERT_TRUE(followed.sent);
  // A followed redirect shows the status and body of the final answer; the 302 in between is not
  // visible to the caller.
  EXPECT_EQ(Status(followed.request), 200u);
  EXPECT_EQ(ReadAll(followed.request).rfind("GET /echo?moved=1\n", 0), 0u);
  Call kept;
  Do(kept, port, "GET", to.c_str(), INTERNET_FLAG_NO_AUTO_REDIRECT);
  ASSERT_TRUE(kept.sent);
  EXPECT_EQ(Status(kept.request), 302u);
  EXPECT_EQ(Query(kept.request, HTTP_QUERY_LOCATION), "http://127.0.0.1:" + std::to_string(port) + "/echo?moved=1");
}

// The object is the request target: it reaches the server byte for byte,
// escapes included, and the layer adds nothing to it.
TEST_F(WinInetTest, ObjectReachesTheServerAsItStands) {
  q9test::Peer peer;
  int port = StartPeer(peer);
  // Targets that a tidying client would change. The last one, decoded and with its dot segments
  // resolved, would shrink to /A.
  const char* const objects[] = {"/a%2Fb%3F?x=%26y", "/p?s=AB%2BCD%3D%3D&r=https%3A%2F%2Fgw%2F", "/y%20z?q=A",
                                 "/%7Ex/%2e%2E/%41"};
  for (const char* object : objects) {
    Call c;
    Do(c, port, "GET", object);
    ASSERT_TRUE(c.sent) << object << " " << c.error;
    // The peer has no such pages, so 404 is the expected answer; what matters is the target it
    // logged.
    EXPECT_EQ(Status(c.request), 404u);
  }
  std::ifstream log(home_ / "requests.log");
  std::string line;
  // The requests went out one after another, so line n of the log belongs to object n.
  for (const char* object : objects) {
    ASSERT_TRUE(std::getline(log, line));
    EXPECT_NE(line.find(std::string("\"path\": \"") + object + "\""), std::string::npos) << line;
  }
}

TEST_F(WinInetTest, TlsVerificationAndItsSecurityFlags) {
  q9test::Peer good, other;
  int goodPort = StartPeer(good, "good");
  int otherPort = StartPeer(other, "other");
  // Each row changes one condition. trustCa decides whether the test CA is a known root, secFlags
  // lists the faults to overlook, and errorMask asks for the combined error code. The rows with an
  // overlooked fault repeat the failing row before them, so the flag is the one difference.
  struct Case {
    const char* what;
    int port;
    bool trustCa;
    DWORD secFlags;
    DWORD errorMask;
    DWORD expect;  // 0: success
  } cases[] = {
      {"trusted", goodPort, true, 0, 0, 0},
      {"unknown CA", goodPort, false, 0, 0, ERROR_INTERNET_INVALID_CA},
      {"unknown CA allowed", goodPort, false, SECURITY_FLAG_IGNORE_UNKNOWN_CA, 0, 0},
      {"wrong name", otherPort, true, 0, 0, ERROR_INTERNET_SEC_CERT_CN_INVALID},
      {"wrong name allowed", otherPort, true, SECURITY_FLAG_IGNORE_CERT_CN_INVALID, 0, 0},
      {"combined", goodPort, false, 0, INTERNET_ERROR_MASK_COMBINED_SEC_CERT, ERROR_INTERNET_SEC_CERT_ERRORS},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Every case sets or clears the variable itself, before its session is opened, so that no case
    // inherits the trust of the one before it.
    if (k.trustCa) {
      setenv("SSL_CERT_FILE", (certs_->path() + "/ca.pem").c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    Inet s(InternetOpenA("ua", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    Inet c(InternetConnectA(s, "127.0.0.1", k.port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
    Inet r(HttpOpenRequestA(c, "GET", "/echo", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0));
    DWORD f = 0, len = sizeof f;
    ASSERT_TRUE(InternetQueryOptionA(r, INTERNET_OPTION_SECURITY_FLAGS, &f, &len));
    // The flag comes from INTERNET_FLAG_SECURE at opening, not from this test.
    EXPECT_TRUE(f & SECURITY_FLAG_SECURE);
    f |= k.secFlags;
    ASSERT_TRUE(InternetSetOptionA(r, INTERNET_OPTION_SECURITY_FLAGS, &f, sizeof f));
    // With the mask, the same unknown CA is reported as ERROR_INTERNET_SEC_CERT_ERRORS instead of
    // its own code. Left alone when 0, so the other rows run with the default.
    if (k.errorMask) {
      ASSERT_TRUE(InternetSetOptionA(r, INTERNET_OPTION_ERROR_MASK, &k.errorMask, sizeof(DWORD)));
    }
    BOOL ok = HttpSendRequestA(r, nullptr, 0, nullptr, 0);
    if (k.expect == 0) {
      ASSERT_TRUE(ok) << GetLastError();
      EXPECT_EQ(ReadAll(r).rfind("GET /echo\n", 0), 0u);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), k.expect);
    }
  }
}

// The certificate stores decide here as for the TLS channel: a root in a Root
// store is trusted, a certificate in a Disallowed store never is, and the
// error says which; the host name is judged for every connection, redirects too.
TEST_F(WinInetTest, CertificateStoresDecideAsForTheTlsChannel) {
  q9test::TempDir stores;
  setenv("Q9_CERTSTORE_ROOT", stores.path().c_str(), 1);
  // A certificate file without certificates supplies no root, so the first request must fail, and
  // trust can come from the store folders filled below.
  std::ofstream(stores / "empty.pem").close();
  setenv("SSL_CERT_FILE", (stores / "empty.pem").c_str(), 1);
  q9test::Peer good, other;
  int goodPort = StartPeer(good, "good");
  int otherPort = StartPeer(other, "other");
  // Gives the HTTP status or the error code in one number. The two cannot be confused: a status
  // has three digits, and the WinINet errors start at 12000.
  auto send = [&](int port, const std::string& object, DWORD secFlags = 0) {
    Call c;
    Do(c, port, "GET", object.c_str(), INTERNET_FLAG_SECURE, "", nullptr, INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr,
       secFlags);
    return c.sent ? Status(c.request) : c.error;
  };
  EXPECT_EQ(send(goodPort, "/echo"), ERROR_INTERNET_INVALID_CA);
  std::filesystem::create_directories(stores / "machine/Root");
  // The peer and the process stay the same; the one change is the new file in the Root folder. The
  // next request must notice it, which shows that the stores are not read just once at the start.
  std::filesystem::copy_file(certs_->path() + "/ca.pem", stores / "machine/Root/ca.pem");
  EXPECT_EQ(send(goodPort, "/echo"), 200u);
  // A redirect to another server is judged by that server's name.
  EXPECT_EQ(send(goodPort, "/redirect?to=https%3A%2F%2F127.0.0.1%3A" + std::to_string(otherPort) + "%2Fecho"),
            ERROR_INTERNET_SEC_CERT_CN_INVALID);
  std::filesystem::create_directories(stores / "user/Disallowed");
  std::filesystem::copy_file(certs_->path() + "/good.pem", stores / "user/Disallowed/good.pem");
  EXPECT_EQ(send(goodPort, "/echo"), ERROR_INTERNET_SEC_INVALID_CERT);
  // Even with all four exceptions set, the Disallowed store has the last word, although the CA is
  // still in the Root store.
  EXPECT_EQ(send(goodPort, "/echo", SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                                        SECURITY_FLAG_IGNORE_CERT_DATE_INVALID | SECURITY_FLAG_IGNORE_WRONG_USAGE),
            ERROR_INTERNET_SEC_INVALID_CERT);
  // SetUp does not clear this variable, so it must not outlive the test and its temporary folder.
  unsetenv("Q9_CERTSTORE_ROOT");
}

TEST_F(WinInetTest, SecureRequestIsNotLedToPlainHttp) {
  q9test::Peer tls, plain;
  int tlsPort = StartPeer(tls, "good");
  int plainPort = StartPeer(plain);
  // The TLS peer has to be trusted, so that the redirect to plain HTTP is the one thing that can
  // fail the request.
  setenv("SSL_CERT_FILE", (certs_->path() + "/ca.pem").c_str(), 1);
  std::string to = "/redirect?to=http%3A%2F%2F127.0.0.1%3A" + std::to_string(plainPort) + "%2Fecho";
  Call refused;
  Do(refused, tlsPort, "GET", to.c_str(), INTERNET_FLAG_SECURE);
  EXPECT_FALSE(refused.sent);
  EXPECT_EQ(refused.error, ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR);
  Call allowed;
  Do(allowed, tlsPort, "GET", to.c_str(), INTERNET_FLAG_SECURE | INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTP);
  ASSERT_TRUE(allowed.sent) << allowed.error;
  // The 200 comes from the plain peer, so the flag really let the request leave TLS.
  EXPECT_EQ(Status(allowed.request), 200u);
}

TEST_F(WinInetTest, AccessTypesChooseTheProxy) {
  q9test::Peer peer;
  int port = StartPeer(peer);
  // A real proxy on loopback.
  int proxyPort = q9test::FreePort();
  // The proxy puts its name, q9proxy, into the Via header of what it forwards. /echo sends the
  // headers back, so finding that name in the body tells whether a request went through the proxy.
  std::ofstream(home_ / "tinyproxy.conf") << "Port " << proxyPort << "\nListen 127.0.0.1\nTimeout 30\n"
                                          << "Allow 127.0.0.1\nMaxClients 10\nLogLevel Critical\n"
                                          << "ViaProxyName \"q9proxy\"\nPidFile \"" << (home_ / "tp.pid") << "\"\n";
  // tinyproxy prints nothing; start it in the foreground and wait for its port.
  pid_t pid = 0;
  {
    std::vector<std::string> args{"tinyproxy", "-d", "-c", home_ / "tinyproxy.conf"};
    auto argv = q9test::Argv(args);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  // Stops the proxy and waits for it on every way out, a failed ASSERT included. It is created
  // after the start has been checked, so pid is a real process here; kill with pid 0 would signal
  // the whole process group.
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      int st;
      waitpid(pid, &st, 0);
    }
  } reap{pid};
  bool up = false;
  // Up to 100 tries with 50 ms between them, so about 5 s. Each try takes a new socket, because
  // one whose connect has failed is not to be used again portably.
  for (int i = 0; i < 100 && !up; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(proxyPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (!up) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(up);
  std::string proxyText = "127.0.0.1:" + std::to_string(proxyPort);
  q9test::RefusingPort refusing;
  // A proxy address where nothing answers: a request that uses it fails with
  // ERROR_INTERNET_CANNOT_CONNECT, and one that ignores it reaches the peer. That tells the last
  // two calls apart.
  std::string deadProxy = "http://127.0.0.1:" + std::to_string(refusing.port());

  Call viaProxy;
  Do(viaProxy, port, "GET", "/echo", 0, "", nullptr, INTERNET_OPEN_TYPE_PROXY, proxyText.c_str());
  ASSERT_TRUE(viaProxy.sent) << viaProxy.error;
  EXPECT_NE(ReadAll(viaProxy.request).find("q9proxy"), std::string::npos);

  Call bypassed;
  // The bypass list names the peer's host, so this request goes direct although the proxy is
  // configured and running.
  Do(bypassed, port, "GET", "/echo", 0, "", nullptr, INTERNET_OPEN_TYPE_PROXY, proxyText.c_str(), "127.0.0.1");
  ASSERT_TRUE(bypassed.sent) << bypassed.error;
  EXPECT_EQ(ReadAll(bypassed.request).find("q9proxy"), std::string::npos);

  // Preconfigured follows the user's environment; direct ignores it.
  setenv("http_proxy", deadProxy.c_str(), 1);
  Call pre;
  Do(pre, port, "GET", "/echo", 0, "", nullptr, INTERNET_OPEN_TYPE_PRECONFIG);
  EXPECT_FALSE(pre.sent);
  EXPECT_EQ(pre.error, ERROR_INTERNET_CANNOT_CONNECT);
  Call direct;
  Do(direct, port, "GET", "/echo", 0, "", nullptr, INTERNET_OPEN_TYPE_DIRECT);
  EXPECT_TRUE(direct.sent) << direct.error;
}

TEST_F(WinInetTest, CookiesPersistInAPrivateFileAndSessionCookiesDoNot) {
  q9test::Peer peer;
  int port = StartPeer(peer);
  Call set;
  // Decoded, the value is "keep=1; Max-Age=3600|sess=2", which the peer turns into two cookies.
  // The first has a lifetime and is persistent; the second has none and ends with the session.
  Do(set, port, "GET", "/setcookie?c=keep%3D1%3B%20Max-Age%3D3600%7Csess%3D2");
  ASSERT_TRUE(set.sent);
  ReadAll(set.request);
  Call back;
  Do(back, port, "GET", "/cookies");
  ASSERT_TRUE(back.sent);
  std::string sent = ReadAll(back.request);
  EXPECT_NE(sent.find("keep=1"), std::string::npos) << sent;
  EXPECT_NE(sent.find("sess=2"), std::string::npos) << sent;
  std::string file = home_ / "q9/cookies.txt";
  struct stat st{};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask leaves out the file type bits. 0600 means that nobody but the owner can read or write
  // the cookies.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Name and value stand between tabs in the file. sess was sent a moment ago but is absent here,
  // so session cookies are kept in memory alone.
  EXPECT_NE(text.find("\tkeep\t1"), std::string::npos);
  EXPECT_EQ(text.find("sess"), std::string::npos);
  // The end of the browser session drops session cookies only.
  ASSERT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  char buf[256];
  DWORD len = sizeof buf;
  ASSERT_TRUE(InternetGetCookieA(url.c_str(), nullptr, buf, &len));
  EXPECT_STREQ(buf, "keep=1");
  // A request that must not carry cookies does not.
  Call none;
  Do(none, port, "GET", "/cookies", INTERNET_FLAG_NO_COOKIES);
  // /cookies answers with the cookies it received, so an empty body means that none were sent,
  // although keep=1 is still stored.
  EXPECT_EQ(ReadAll(none.request), "");
}

TEST_F(WinInetTest, TheCookieFileCanBeNamed) {
  const std::filesystem::path named = home_ / "elsewhere/jar.txt";
  std::filesystem::create_directories(named.parent_path());
  ::setenv("Q9_COOKIE_FILE", named.c_str(), 1);
  // Setting and getting cookies works on the store and makes no connection, so nothing has to
  // listen at this port.
  const std::string url = "http://127.0.0.1:9/";
  EXPECT_TRUE(InternetSetCookieA(url.c_str(), nullptr, "named=1; expires=Fri, 01 Jan 2100 00:00:00 GMT"));
  char buf[256];
  DWORD len = sizeof buf;
  EXPECT_TRUE(InternetGetCookieA(url.c_str(), nullptr, buf, &len));
  ::unsetenv("Q9_COOKIE_FILE");
  EXPECT_STREQ(buf, "named=1");
  std::ifstream in(named);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\tnamed\t1"), std::string::npos) << text;
  // The named file replaces the default one; it is not written in addition to it.
  EXPECT_FALSE(std::filesystem::exists(home_ / "q9/cookies.txt"));
}

TEST_F(WinInetTest, SetCookieFromManyThreadsLosesNone) {
  const std::string url = "http://127.0.0.1:9/";
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs.
    ts.emplace_back([&, i] {
      // The expiry makes each cookie persistent, so it must end up in the shared file. Every
      // thread changes that one file, and an update based on an outdated copy would wipe out
      // another thread's cookie.
      std::string data = "c" + std::to_string(i) + "=v; expires=Fri, 01 Jan 2100 00:00:00 GMT";
      EXPECT_TRUE(InternetSetCookieA(url.c_str(), nullptr, data.c_str()));
    });
  }
  for (auto& t : ts) t.join();
  std::ifstream in(home_ / "q9/cookies.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (int i = 0; i < 8; ++i) EXPECT_NE(text.find("\tc" + std::to_string(i) + "\tv"), std::string::npos) << text;
  // An expiry in the past removes the cookie.
  ASSERT_TRUE(InternetSetCookieA(url.c_str(), "c3", "gone; expires=Thu, 01 Jan 1970 00:00:01 GMT"));
  char buf[512];
  DWORD len = sizeof buf;
  ASSERT_TRUE(InternetGetCookieA(url.c_str(), nullptr, buf, &len));
  EXPECT_EQ(std::string(buf).find("c3="), std::string::npos);
  // Removing c3 must leave its neighbours in place.
  EXPECT_NE(std::string(buf).find("c4=v"), std::string::npos);
  // A cookie for a domain the URL is not in is refused.
  EXPECT_FALSE(InternetSetCookieA(url.c_str(), nullptr, "x=1; domain=example.org"));
}

TEST_F(WinInetTest, OpenUrlFetchesAWholeUrl) {
  q9test::Peer peer;
  int port = StartPeer(peer);
  Inet s(InternetOpenA("ua", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/echo?x=%26y#frag";
  // Does the work of connect, open and send in one call and returns a request handle whose answer
  // can be read straight away.
  Inet r(InternetOpenUrlA(s, url.c_str(), "X-Extra: 5", static_cast<DWORD>(-1), 0, 0));
  ASSERT_NE(r.h, nullptr) << GetLastError();
  std::string body = ReadAll(r);
  // The escape %26 arrives unchanged, while #frag stays behind, since a fragment is not part of a
  // request target.
  EXPECT_EQ(body.rfind("GET /echo?x=%26y\n", 0), 0u) << body;
  EXPECT_NE(body.find("X-Extra: 5"), std::string::npos);
  EXPECT_EQ(InternetOpenUrlA(s, "ftp://127.0.0.1/x", nullptr, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_UNRECOGNIZED_SCHEME);
}

TEST(WinInetCrackUrl, SplitsUrlsAsTheyStand) {
  // Ports left out follow the scheme: 443, 80, or 0 for an unknown one. extra runs from the
  // question mark to the end, fragment included. Without ICU_DECODE the escapes stay; with it %20
  // becomes a space and %26 an ampersand. An IPv6 host keeps its brackets, and a URL without a
  // path gives an empty one and not "/". Port 99999 fails because a port ends at 65535.
  struct Case {
    const char* url;
    DWORD flags;
    BOOL ok;
    INTERNET_SCHEME scheme;
    const char* host;
    INTERNET_PORT port;
    const char* user;
    const char* path;
    const char* extra;
  } cases[] = {
      {"https://idp.example/cb", 0, TRUE, INTERNET_SCHEME_HTTPS, "idp.example", 443, "", "/cb", ""},
      {"http://u:p@h:8080/a%20b?q=%26#f", 0, TRUE, INTERNET_SCHEME_HTTP, "h", 8080, "u", "/a%20b", "?q=%26#f"},
      {"http://u:p@h:8080/a%20b?q=%26#f", ICU_DECODE, TRUE, INTERNET_SCHEME_HTTP, "h", 8080, "u", "/a b", "?q=&#f"},
      {"http://[::1]:8000/", 0, TRUE, INTERNET_SCHEME_HTTP, "[::1]", 8000, "", "/", ""},
      {"HTTP://h?x", 0, TRUE, INTERNET_SCHEME_HTTP, "h", 80, "", "", "?x"},
      {"custom://h/p", 0, TRUE, INTERNET_SCHEME_UNKNOWN, "h", 0, "", "/p", ""},
      {"no scheme here", 0, FALSE, INTERNET_SCHEME_UNKNOWN, "", 0, "", "", ""},
      {"http:///nohost", 0, FALSE, INTERNET_SCHEME_UNKNOWN, "", 0, "", "", ""},
      {"http://h:99999/", 0, FALSE, INTERNET_SCHEME_UNKNOWN, "", 0, "", "", ""},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.url);
    char host[64], user[64], pass[64], path[64], extra[64];
    URL_COMPONENTSA uc{};
    uc.dwStructSize = sizeof uc;
    // A buffer with its size asks for a copy of that part. The length is the room available on the
    // way in, so all five are set afresh for each URL.
    uc.lpszHostName = host, uc.dwHostNameLength = sizeof host;
    uc.lpszUserName = user, uc.dwUserNameLength = sizeof user;
    uc.lpszPassword = pass, uc.dwPasswordLength = sizeof pass;
    uc.lpszUrlPath = path, uc.dwUrlPathLength = sizeof path;
    uc.lpszExtraInfo = extra, uc.dwExtraInfoLength = sizeof extra;
    BOOL ok = InternetCrackUrlA(k.url, 0, k.flags, &uc);
    ASSERT_EQ(ok, k.ok);
    // After a refusal the buffers have no defined content, so they are not compared.
    if (!ok) continue;
    EXPECT_EQ(uc.nScheme, k.scheme);
    EXPECT_STREQ(host, k.host);
    EXPECT_EQ(uc.nPort, k.port);
    EXPECT_STREQ(user, k.user);
    EXPECT_STREQ(path, k.path);
    EXPECT_STREQ(extra, k.extra);
  }
}

}  // namespace

namespace {

TEST(WinInetCombineUrl, ReferencesResolveAgainstTheBase) {
  // "d?e=%2F" replaces the last segment c of /a/b/c, while "../x" starts from /a/b/ and goes up to
  // /a/. "?q=2" keeps the whole path and changes the query. "//other:81/p" takes no more than the
  // scheme from the base, and a full URL takes nothing from it.
  struct Case {
    const char *base, *ref, *want;
  } cases[] = {
      {"https://gw:8443/vdesk/index.php3?x=1", "/my.logon.php3?errorcode=19", "https://gw:8443/my.logon.php3?errorcode=19"},
      {"https://gw/a/b/c", "d?e=%2F", "https://gw/a/b/d?e=%2F"},
      {"https://gw/a/b/c", "../x", "https://gw/a/x"},
      {"https://gw/a/b/c", "?q=2", "https://gw/a/b/c?q=2"},
      {"https://gw/a", "//other:81/p", "https://other:81/p"},
      {"https://gw/a", "http://plain/p", "http://plain/p"},
      {"http://[::1]:8080/a", "b", "http://[::1]:8080/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    char buf[256];
    DWORD len = sizeof buf;
    ASSERT_TRUE(InternetCombineUrlA(c.base, c.ref, buf, &len, 0));
    EXPECT_STREQ(buf, c.want);
    EXPECT_EQ(len, std::strlen(c.want));
    // A call without a buffer asks for the size. It counts the null, so need is one more than the
    // length reported by the successful call above.
    DWORD need = 0;
    EXPECT_FALSE(InternetCombineUrlA(c.base, c.ref, nullptr, &need, 0));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(need, std::strlen(c.want) + 1);
  }
  DWORD len = 16;
  char buf[16];
  // The buffer would be large enough for this input, so the error must come from the base and not
  // from the room.
  EXPECT_FALSE(InternetCombineUrlA("not a url", "x", buf, &len, 0));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_URL);
}

}  // namespace

TEST_F(WinInetTest, ScriptHiddenCookiesNeedTheFlagToBeSetOrSeen) {
  const std::string url = "https://gw.test/vdesk/";
  // Script may not create an HttpOnly cookie, and a call without the flag counts as script. The
  // refusal also has to leave nothing stored; the same cookie is then accepted with the flag.
  EXPECT_FALSE(InternetSetCookieExA(url.c_str(), nullptr, "hidden=1; path=/; HttpOnly", 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_OPERATION);
  ASSERT_TRUE(InternetSetCookieExA(url.c_str(), nullptr, "hidden=1; path=/; HttpOnly", INTERNET_COOKIE_HTTPONLY, 0));
  ASSERT_TRUE(InternetSetCookieExA(url.c_str(), nullptr, "shown=2; path=/", 0, 0));
  char buf[128];
  DWORD len = sizeof buf;
  // This read succeeds and leaves the hidden cookie out silently, whereas setting one without the
  // flag was an error.
  ASSERT_TRUE(InternetGetCookieExA(url.c_str(), nullptr, buf, &len, 0, nullptr));
  EXPECT_STREQ(buf, "shown=2");
  len = sizeof buf;
  ASSERT_TRUE(InternetGetCookieExA(url.c_str(), nullptr, buf, &len, INTERNET_COOKIE_HTTPONLY, nullptr));
  EXPECT_STREQ(buf, "hidden=1; shown=2");
  // The plain call sees every cookie, as before.
  len = sizeof buf;
  ASSERT_TRUE(InternetGetCookieA(url.c_str(), nullptr, buf, &len));
  EXPECT_STREQ(buf, "hidden=1; shown=2");
}

TEST_F(WinInetTest, ProcessWideTimeoutIsTheStartOfNewSessions) {
  q9test::Peer peer;
  int port = StartPeer(peer);
  DWORD ms = 400, old = 30000;
  ASSERT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_RECEIVE_TIMEOUT, &ms, sizeof ms));
  Inet s(InternetOpenA("ua", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  // The default changes again once the session is open. The session can still report 400 only if
  // it took its own copy at opening, and new sessions start from 30000 again.
  ASSERT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_RECEIVE_TIMEOUT, &old, sizeof old));
  DWORD got = 0, size = sizeof got;
  ASSERT_TRUE(InternetQueryOptionA(s, INTERNET_OPTION_RECEIVE_TIMEOUT, &got, &size));
  EXPECT_EQ(got, 400u);
  Inet c(InternetConnectA(s, "127.0.0.1", port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  // The stall lasts ten times the limit of 400 ms, so a session that used 30000 would read on to
  // the end without an error.
  Inet r(HttpOpenRequestA(c, "GET", "/stall?ms=4000", nullptr, nullptr, nullptr, 0, 0));
  BOOL ok = HttpSendRequestA(r, nullptr, 0, nullptr, 0);
  char buf[64];
  DWORD n = 0;
  // The body is of no interest, just how the reading ends. ok is false if the send or a later read
  // failed, and stays true at a normal end.
  while (ok && (ok = InternetReadFile(r, buf, sizeof buf, &n)) && n) {
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_TIMEOUT);
}

namespace {

// A null pointer gets a visible text, so that a record with a missing field cannot pass for one
// with an empty field.
std::string U8(LPCWSTR w) { return w ? WideToUtf8(w) : "<null>"; }

// Every record of the URL as "name=value domain path flags expires-set", sorted.
std::vector<std::string> Records(const std::string& url, DWORD flags) {
  INTERNET_COOKIE2* cookies = nullptr;
  // Starts at a wrong value on purpose: for a URL without cookies the call has to write 0 itself,
  // or the loop below would run over a null array.
  DWORD count = 99;
  std::u16string w = Utf8ToWide(url.c_str());
  EXPECT_EQ(InternetGetCookieEx2(w.c_str(), nullptr, flags, &cookies, &count), 0u);
  std::vector<std::string> out;
  for (DWORD i = 0; i < count; ++i) {
    const INTERNET_COOKIE2& c = cookies[i];
    out.push_back(U8(c.pwszName) + "=" + U8(c.pwszValue) + " " + U8(c.pwszDomain) + " " + U8(c.pwszPath) + " " +
                  std::to_string(c.dwFlags) + " " + std::to_string(c.fExpiresSet));
  }
  // The strings in the records belong to this allocation, so it is released after they have been
  // copied into out.
  InternetFreeCookies(cookies, count);
  // Sorted so that the comparisons do not depend on the order in which the store returns its
  // cookies.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST_F(WinInetTest, CookieRecordsCarryFlagsExpiryAndDomainAndTravelBackUnchanged) {
  const std::string url = "https://gw.test/vdesk/";
  // Session cookies live in the process and not in the home folder, so those of earlier tests have
  // to be dropped here.
  InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
  // sid names no domain and no expiry: it belongs to this exact host and to the session. keep
  // names both, and its domain therefore shows up in the records with a leading dot.
  ASSERT_TRUE(InternetSetCookieExA(url.c_str(), nullptr, "sid=abc; path=/; secure; HttpOnly", INTERNET_COOKIE_HTTPONLY, 0));
  ASSERT_TRUE(InternetSetCookieA(url.c_str(), nullptr, "keep=1; path=/vdesk; domain=gw.test; expires=Fri, 01 Jan 2100 00:00:00 GMT"));
  // Without the flag the HttpOnly cookie stays hidden.
  EXPECT_EQ(Records(url, 0), std::vector<std::string>{"keep=1 .gw.test /vdesk 0 1"});
  EXPECT_EQ(Records(url, INTERNET_COOKIE_NON_SCRIPT),
            (std::vector<std::string>{"keep=1 .gw.test /vdesk 0 1", "sid=abc gw.test / 24579 0"}));
  INTERNET_COOKIE2* cookies = nullptr;
  DWORD count = 0;
  // With a name given, one record comes back although the URL has two cookies. It is kept until
  // further down, where it is written into the second store.
  ASSERT_EQ(InternetGetCookieEx2(u"https://gw.test/vdesk/", u"keep", 0, &cookies, &count), 0u);
  ASSERT_EQ(count, 1u);
  // 2100-01-01 as a file time.
  unsigned long long ft = (static_cast<unsigned long long>(cookies[0].ftExpires.dwHighDateTime) << 32) |
                          cookies[0].ftExpires.dwLowDateTime;
  // 4102444800 is 2100-01-01 in seconds since 1970, and 11644473600 seconds lie between 1601,
  // where file times start, and 1970. The sum is 15746918400 s, and the factor turns it into units
  // of 100 ns.
  EXPECT_EQ(ft, (4102444800ull + 11644473600ull) * 10000000ull);

  // Into a fresh store: the same records come back.
  q9test::TempDir other;
  setenv("XDG_DATA_HOME", other.path().c_str(), 1);
  InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
  // Empty for both kinds: the persistent cookie stayed in the old folder, and the session cookie
  // was dropped from memory.
  EXPECT_TRUE(Records(url, INTERNET_COOKIE_NON_SCRIPT).empty());
  INTERNET_COOKIE2 hidden{const_cast<LPWSTR>(u"sid"), const_cast<LPWSTR>(u"abc"), const_cast<LPWSTR>(u"gw.test"),
                          const_cast<LPWSTR>(u"/"), INTERNET_COOKIE_HTTPONLY | INTERNET_COOKIE_IS_SECURE, {}, FALSE};
  DWORD state = 9;
  // The record is marked HttpOnly but the call does not have the matching flag. state starts at 9
  // to show that a refusal writes it too.
  EXPECT_EQ(InternetSetCookieEx2(u"https://gw.test", &hidden, nullptr, 0, &state), ERROR_INTERNET_INVALID_OPERATION);
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(InternetSetCookieEx2(u"https://gw.test", &hidden, nullptr, INTERNET_COOKIE_NON_SCRIPT, &state), 0u);
  EXPECT_EQ(state, 1u);
  // Copies the structure but not its strings, which still belong to cookies. The array can
  // therefore be released after keep has been stored, and not earlier.
  INTERNET_COOKIE2 keep = cookies[0];
  // A leading dot: the URL names the domain itself.
  EXPECT_EQ(InternetSetCookieEx2(u"https://.gw.test", &keep, nullptr, INTERNET_COOKIE_NON_SCRIPT, nullptr), 0u);
  InternetFreeCookies(cookies, count);
  // The flags must equal those read from the first store, although hidden was given fewer: the
  // store works out the remaining ones from the missing expiry and the plain domain.
  EXPECT_EQ(Records(url, INTERNET_COOKIE_NON_SCRIPT),
            (std::vector<std::string>{"keep=1 .gw.test /vdesk 0 1", "sid=abc gw.test / 24579 0"}));
  // A cookie with a dotted domain also serves hosts below it; sid, which belongs to the one host,
  // is absent.
  EXPECT_EQ(Records("https://www.gw.test/vdesk/", INTERNET_COOKIE_NON_SCRIPT),
            std::vector<std::string>{"keep=1 .gw.test /vdesk 0 1"});
  // Secure cookies never go to plain http.
  EXPECT_EQ(Records("http://gw.test/vdesk/", INTERNET_COOKIE_NON_SCRIPT),
            std::vector<std::string>{"keep=1 .gw.test /vdesk 0 1"});

  // Another site's domain, and a past expiry, which deletes.
  INTERNET_COOKIE2 foreign{const_cast<LPWSTR>(u"x"), const_cast<LPWSTR>(u"1"), const_cast<LPWSTR>(u"other.test"),
                           nullptr, 0, {}, FALSE};
  EXPECT_EQ(InternetSetCookieEx2(u"https://gw.test", &foreign, nullptr, 0, nullptr), ERROR_INVALID_PARAMETER);
  // The strings behind keep have been released by now, so every string pointer in the copy is
  // replaced below before it is used.
  INTERNET_COOKIE2 gone = keep;
  // File time 0 is the start of 1601 and so in the past. It counts because fExpiresSet is TRUE.
  // Name, domain and path repeat those of the stored cookie, so that it is this one that gets
  // deleted.
  gone.ftExpires = FILETIME{0, 0};
  gone.pwszName = const_cast<LPWSTR>(u"keep");
  gone.pwszDomain = const_cast<LPWSTR>(u".gw.test");
  gone.pwszPath = const_cast<LPWSTR>(u"/vdesk");
  gone.pwszValue = const_cast<LPWSTR>(u"1");
  gone.fExpiresSet = TRUE;
  EXPECT_EQ(InternetSetCookieEx2(u"https://gw.test", &gone, nullptr, 0, nullptr), 0u);
  EXPECT_EQ(Records(url, INTERNET_COOKIE_NON_SCRIPT), std::vector<std::string>{"sid=abc gw.test / 24579 0"});
  // A URL with no cookies: success and none.
  EXPECT_TRUE(Records("https://empty.test/", INTERNET_COOKIE_NON_SCRIPT).empty());
  // The second folder is removed at the end of the test, so the variable must not go on pointing
  // to it.
  setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
}

// A server that asks for a client certificate fails the request with 12044
// until the caller chooses: a certificate with its key, or none; the choice
// then serves the process's later requests to that server.
TEST_F(WinInetTest, AClientCertificateIsPresentedOnlyAsTheCallerChose) {
  const auto& pki = q9tlstest::Certificates();
  setenv("SSL_CERT_FILE", pki.ca.cert.c_str(), 1);
  q9test::TempDir stores;
  setenv("Q9_CERTSTORE_ROOT", stores.path().c_str(), 1);
  std::filesystem::create_directories(stores / "user/MY");
  // Certificate and key share the base name client1 in the user's MY folder, which is how the
  // store pairs them.
  std::filesystem::copy_file(pki.client.cert, stores / "user/MY/client1.pem");
  std::filesystem::copy_file(pki.client.key, stores / "user/MY/client1.key");
  q9crypt::HCERTSTORE store = q9crypt::CertOpenStore(q9crypt::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                                     q9crypt::CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  ASSERT_NE(store, nullptr);
  q9crypt::PCCERT_CONTEXT withKey = q9crypt::CertEnumCertificatesInStore(store, nullptr);
  ASSERT_NE(withKey, nullptr);
  const auto der = q9test::CertificateDer(pki.client.cert);
  // Made from the bytes of the same certificate and not taken from the store, so this context has
  // no key attached. It is used at the end of the test.
  q9crypt::PCCERT_CONTEXT withoutKey =
      q9crypt::CertCreateCertificateContext(q9crypt::X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(withoutKey, nullptr);
  std::ofstream(home_ / "index.txt") << "served\n";

  // None is an answer, given by setting a null context; Unset means that the caller has not
  // answered at all. The first lets the handshake go on without a certificate, and the second
  // stops it.
  enum class Choice { Unset, None, WithKey };
  struct Case {
    const char* what;
    const char* verify;  // null: the server asks for nothing
    Choice choice;
    DWORD expect;           // 0: the file arrives
    const char* presented;  // what the server saw
  } cases[] = {
      {"required, not chosen", "-Verify", Choice::Unset, ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED, ""},
      {"optional, not chosen", "-verify", Choice::Unset, ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED, ""},
      {"not asked, not chosen", nullptr, Choice::Unset, 0, ""},
      {"optional, none chosen", "-verify", Choice::None, 0, ""},
      {"required, chosen", "-Verify", Choice::WithKey, 0, "Q9 Test Client 1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> extra{"-WWW", "-CAfile", pki.ca.cert};
    // openssl s_server asks for a client certificate with -verify and insists on one with -Verify.
    // Both take a chain depth, here 1.
    if (k.verify) extra.insert(extra.end(), {k.verify, "1"});
    q9tlstest::SServer server(pki.server, extra, home_.path());
    Inet s(InternetOpenA("ua", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    Inet c(InternetConnectA(s, "localhost", static_cast<INTERNET_PORT>(server.port()), nullptr, nullptr,
                            INTERNET_SERVICE_HTTP, 0, 0));
    Inet r(HttpOpenRequestA(c, "GET", "/index.txt", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0));
    if (k.choice != Choice::Unset) {
      ASSERT_TRUE(InternetSetOptionA(r, INTERNET_OPTION_CLIENT_CERT_CONTEXT,
                                     const_cast<q9crypt::CERT_CONTEXT*>(k.choice == Choice::None ? nullptr : withKey),
                                     20));
    }
    BOOL ok = HttpSendRequestA(r, nullptr, 0, nullptr, 0);
    if (k.expect) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), k.expect);
      continue;
    }
    ASSERT_TRUE(ok) << GetLastError();
    EXPECT_EQ(ReadAll(r), "served\n");
    if (*k.presented) {
      EXPECT_NE(server.Output(k.presented, 5000).find(k.presented), std::string::npos);
    } else {
      EXPECT_EQ(server.Output().find("Q9 Test Client"), std::string::npos);
    }
    // Here the server asked for nothing and the caller chose nothing, so there is no choice that
    // later requests could take over.
    if (k.choice == Choice::Unset) continue;
    // A later request of the process that chooses nothing presents the same
    // choice to that server, on a connection of its own.
    Inet again(HttpOpenRequestA(c, "GET", "/index.txt", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0));
    ASSERT_TRUE(HttpSendRequestA(again, nullptr, 0, nullptr, 0)) << GetLastError();
    EXPECT_EQ(ReadAll(again), "served\n");
    auto seen = [&] {
      const std::string out = server.Output();
      std::size_t n = 0;
      // Counts how often the client's name stands in the server's output; at + 1 moves the search
      // past the match just found.
      for (std::size_t at = out.find("Q9 Test Client"); at != std::string::npos; at = out.find("Q9 Test Client", at + 1)) ++n;
      return n;
    };
    if (*k.presented) {
      // The server's output can lag behind the answer, so this polls for up to 5 s. Two mentions
      // are needed, one from each connection.
      for (int i = 0; i < 50 && seen() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_GE(seen(), 2u) << server.Output();
    } else {
      EXPECT_EQ(seen(), 0u);
    }
    // The end of the browser session forgets it: the caller is asked again.
    InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
    Inet last(HttpOpenRequestA(c, "GET", "/index.txt", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0));
    EXPECT_FALSE(HttpSendRequestA(last, nullptr, 0, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED);
  }
  // A certificate whose key the store does not hold cannot be presented.
  Inet s(InternetOpenA("ua", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
  Inet c(InternetConnectA(s, "localhost", 443, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  Inet r(HttpOpenRequestA(c, "GET", "/", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0));
  // Refused when the option is set, so the caller learns of it before sending. No server is needed
  // at port 443 because nothing is sent.
  EXPECT_FALSE(InternetSetOptionA(r, INTERNET_OPTION_CLIENT_CERT_CONTEXT, const_cast<q9crypt::CERT_CONTEXT*>(withoutKey),
                                  20));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_CLIENT_AUTH_NOT_SETUP);
  // The choice belongs to a request, so a connection handle is turned down even for the null
  // context.
  EXPECT_FALSE(InternetSetOptionA(c, INTERNET_OPTION_CLIENT_CERT_CONTEXT, nullptr, 20));
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
  q9crypt::CertFreeCertificateContext(withKey);
  q9crypt::CertFreeCertificateContext(withoutKey);
  q9crypt::CertCloseStore(store, 0);
  unsetenv("Q9_CERTSTORE_ROOT");
}

// A request with INTERNET_FLAG_KEEP_CONNECTION leaves its connection to the
// next request that agrees with it; a new connection is reported with the
// name it resolved and its address, a kept one resolves nothing.
TEST_F(WinInetTest, KeptConnectionsServeOnlyRequestsThatAgreeWithThem) {
  q9test::Peer peer;
  setenv("SSL_CERT_FILE", (certs_->path() + "/ca.pem").c_str(), 1);
  const int port = StartPeer(peer, "good");
  // Kept connections outlive the sessions that made them, so any left from earlier tests are
  // closed first.
  InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
  // Static because the callback is a plain function pointer, and a lambda converts to one only if
  // it captures nothing.
  static std::vector<std::string> reports;
  auto record = [](HINTERNET, DWORD_PTR, DWORD status, LPVOID info, DWORD) {
    // For these three statuses the info is text. It is not for every other one, so the cast must
    // stay behind this check.
    if (status == INTERNET_STATUS_RESOLVING_NAME || status == INTERNET_STATUS_NAME_RESOLVED ||
        status == INTERNET_STATUS_CONNECTED_TO_SERVER)
      reports.push_back(std::to_string(status) + " " + static_cast<const char*>(info));
  };
  // Whether the request made a new connection; its status reports in `reports`.
  auto send = [&](DWORD flags, DWORD securityFlags) {
    reports.clear();
    // Every call opens a session of its own, so a connection found again was kept by the process
    // and not by a handle.
    Inet s(InternetOpenA("ua", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
    Inet c(InternetConnectA(s, "localhost", static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                            INTERNET_SERVICE_HTTP, 0, 0));
    Inet r(HttpOpenRequestA(c, "GET", "/echo", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE | flags, 0));
    InternetSetStatusCallback(r, record);
    DWORD f = 0, len = sizeof f;
    InternetQueryOptionA(r, INTERNET_OPTION_SECURITY_FLAGS, &f, &len);
    f |= securityFlags;
    InternetSetOptionA(r, INTERNET_OPTION_SECURITY_FLAGS, &f, sizeof f);
    EXPECT_TRUE(HttpSendRequestA(r, nullptr, 0, nullptr, 0)) << GetLastError();
    // The body has to be read to its end, since a connection with unread data cannot serve another
    // request.
    ReadAll(r);
    return !reports.empty();
  };
  const DWORD keep = INTERNET_FLAG_KEEP_CONNECTION;
  // The steps build on each other and must keep their order. The third cannot use the connection
  // of the first two, as its certificate was judged under other flags, and it leaves one that the
  // fourth can use. The fifth does not ask to keep, so it connects anew although kept connections
  // exist.
  struct Step {
    const char* what;
    DWORD flags, securityFlags;
    bool endSessionFirst, newConnection;
  } steps[] = {
      {"first", keep, 0, false, true},
      {"kept", keep, 0, false, false},
      {"other security flags", keep, SECURITY_FLAG_IGNORE_UNKNOWN_CA, false, true},
      {"kept for the same flags", keep, SECURITY_FLAG_IGNORE_UNKNOWN_CA, false, false},
      {"not asked to keep", 0, 0, false, true},
      {"the session's end drops them", keep, 0, true, true},
  };
  for (const Step& k : steps) {
    SCOPED_TRACE(k.what);
    if (k.endSessionFirst) InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
    EXPECT_EQ(send(k.flags, k.securityFlags), k.newConnection);
    if (k.newConnection) {
      ASSERT_EQ(reports.size(), 3u);
      // The numbers are the status codes for resolving, resolved and connected, in that order.
      // substr(3) cuts "11 " off the second report, so the address connected to must be the one
      // resolved, be it IPv4 or IPv6.
      EXPECT_EQ(reports[0], "10 localhost");
      EXPECT_TRUE(reports[1] == "11 127.0.0.1" || reports[1] == "11 ::1") << reports[1];
      EXPECT_EQ(reports[2], "21 " + reports[1].substr(3));
    }
  }
  InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
}

// A kept connection serves a later request only while its name still leads
// to the address it reached: once the name resolves elsewhere (a gateway that
// moved), the next request connects anew to the new address. In a network
// and mount namespace of its own, with its own hosts file and one server
// answering at both loopback addresses.
TEST_F(WinInetTest, AKeptConnectionIsLeftWhenItsNameResolvesElsewhere) {
  if (!q9test::CanMakeNetworkNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  const std::string hosts = home_.path() + "/hosts";
  const std::string log = home_.path() + "/requests.log";
  auto resolveTo = [&](const char* address) {
    // Written in place: the bind mount holds this file.
    std::ofstream(hosts, std::ios::trunc) << "127.0.0.1 localhost\n" << address << " gw.q9.test\n";
  };
  // Written before the namespace is set up, because the bind mount needs an existing file.
  resolveTo("127.0.0.1");
  // Each step returns its own number, 2 to 4 for the preparation and 10 to 13 for the requests, so
  // a failed comparison of rc names the step.
  const int rc = q9test::InNetworkNamespace(
      [&] {
        // The loopback device of a new network namespace starts switched off.
        if (q9test::Run({"ip", "link", "set", "lo", "up"}) != 0) return 2;
        if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return 3;
        q9test::Peer peer;
        if (!peer.Start({"python3", q9test::SourceDir() + "/tests/platform/wininet/http_peer.py", "--host", "0.0.0.0",
                         "--log", log}))
          return 4;
        static std::vector<std::string> connected;
        auto record = [](HINTERNET, DWORD_PTR, DWORD status, LPVOID info, DWORD) {
          if (status == INTERNET_STATUS_CONNECTED_TO_SERVER) connected.push_back(static_cast<const char*>(info));
        };
        // The addresses the request connected to (none over a kept connection).
        auto send = [&]() -> std::vector<std::string> {
          connected.clear();
          Inet s(InternetOpenA("ua", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0));
          Inet c(InternetConnectA(s, "gw.q9.test", static_cast<INTERNET_PORT>(peer.Port()), nullptr, nullptr,
                                  INTERNET_SERVICE_HTTP, 0, 0));
          Inet r(HttpOpenRequestA(c, "GET", "/echo", nullptr, nullptr, nullptr, INTERNET_FLAG_KEEP_CONNECTION, 0));
          InternetSetStatusCallback(r, record);
          // A word that matches none of the expected lists, so a failed request is not mistaken
          // for one over a kept connection, which reports nothing.
          if (!HttpSendRequestA(r, nullptr, 0, nullptr, 0)) return {"failed"};
          ReadAll(r);
          return connected;
        };
        InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
        using V = std::vector<std::string>;
        if (send() != V{"127.0.0.1"}) return 10;
        if (send() != V{}) return 11;  // the name still leads there: kept
        // The old connection still works at this point, and its server is still running. Only the
        // lookup can tell that the name has moved.
        resolveTo("127.0.0.2");
        if (send() != V{"127.0.0.2"}) return 12;
        if (send() != V{}) return 13;  // and the new one is kept in turn
        InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
        return 0;
      },
      true, 60);
  EXPECT_EQ(rc, 0);
}
