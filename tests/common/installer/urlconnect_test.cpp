// The URL connector against real servers on loopback: answers with and
// without a length, statuses other than 200, redirects, time-outs, stops,
// local files, certificate problems and a proxy that asks for credentials.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "URLConnect.h"
#include "capture_log.h"
#include "inetui/errordlg.h"
#include "peer_process.h"
#include "proxy_peers.h"
#include "wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Payload(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i % (251 * 64)) * 7 % 251);
  return s;
}


std::string ReadAll(URLConnect& c, int* last) {
  std::string out;
  char buf[1024];
  int n;
  while ((n = c.Read(buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  if (last) *last = n;
  return out;
}

// Settings, cookies and temporary files of the tests stay in private folders.
class Sandbox : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("Q9_REGISTRY_ROOT", (dir_ / "registry").c_str(), 1);
    setenv("Q9_COOKIE_FILE", (dir_ / "cookies.txt").c_str(), 1);
  }
  q9test::TempDir dir_;
};
const auto* const kSandbox = ::testing::AddGlobalTestEnvironment(new Sandbox);

class ConnectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    peer_ = new q9test::Peer();
    ASSERT_TRUE(peer_->Start({"python3", Q9_CONNECTOR_PEER})) << "connector peer did not start";
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(peer_->Port()) + path; }

  static q9test::Peer* peer_;
  q9test::TempDir tmp_;
};
q9test::Peer* ConnectorTest::peer_ = nullptr;

struct BodyCase {
  const char* path;
  std::size_t size;
  DWORD contentLength;
};

class ConnectorBodies : public ConnectorTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(ConnectorBodies, ReadsTheWholeAnswer) {
  const BodyCase& c = GetParam();
  URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
  std::string url = Url(c.path);
  ASSERT_EQ(conn.Connect(url.c_str()), 1) << conn.LastError();
  EXPECT_EQ(conn.StatusCode(), 200u);
  EXPECT_EQ(conn.GetContentLength(), c.contentLength);
  EXPECT_TRUE(conn.IsConnected());
  int last = 0;
  std::string body = ReadAll(conn, &last);
  EXPECT_EQ(last, -1);
  EXPECT_EQ(body.size(), c.size);
  EXPECT_TRUE(body == Payload(c.size));
}

INSTANTIATE_TEST_SUITE_P(Answers, ConnectorBodies,
                         ::testing::Values(BodyCase{"/body?n=100000", 100000, 100000},
                                           BodyCase{"/body?n=0", 0, 0},
                                           BodyCase{"/chunked?n=50000", 50000, 0},
                                           BodyCase{"/close?n=30000", 30000, 0},
                                           BodyCase{"/redirect?to=/body%3Fn%3D2048", 2048, 2048}));

TEST_F(ConnectorTest, StatusesOtherThan200Fail) {
  for (int status : {204, 304, 404, 500}) {
    CaptureLog log;
    URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
    std::string url = Url("/status/" + std::to_string(status));
    EXPECT_EQ(conn.Connect(url.c_str()), 0) << status;
    EXPECT_EQ(conn.LastError(), ERROR_CANCELLED) << status;
    EXPECT_EQ(conn.StatusCode(), static_cast<DWORD>(status));
    EXPECT_FALSE(conn.IsConnected());
    EXPECT_TRUE(log.Contains("1, \\URLConnect.cpp")) << status;
    EXPECT_TRUE(log.Contains("URLConnect::BeginConnection, HttpSendRequest failed with HTTP " + std::to_string(status) + ".\n"))
        << status;
  }
}

TEST_F(ConnectorTest, NoAnswerWithinTheConnectTimeIsMinusTwo) {
  CaptureLog log;
  URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
  conn.m_dwConnectTimeout = 1200;
  std::string url = Url("/silent");
  auto start = Clock::now();
  EXPECT_EQ(conn.Connect(url.c_str()), -2);
  auto took = Clock::now() - start;
  // The peer stays silent for 60 s: a connect time that is not kept waits that long.
  EXPECT_GE(took, std::chrono::milliseconds(1100));
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_TRUE(log.Contains("URLConnect::Connect, Worker thread did not exit. Force thread termination"));
  EXPECT_FALSE(conn.IsConnected());

  // A budget of 0 gives up at once: one taken for "no limit" would wait out the peer's 60 s.
  conn.m_dwConnectTimeout = 0;
  start = Clock::now();
  EXPECT_EQ(conn.Connect(url.c_str()), -2);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ConnectorTest, StalledReadIsMinusTwoAfterTheReadTime) {
  URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
  conn.m_dwReadTimeout = 800;
  std::string url = Url("/stall");
  ASSERT_EQ(conn.Connect(url.c_str()), 1);
  char buf[1024];
  int n, total = 0;
  auto start = Clock::now();
  while ((n = conn.Read(buf, sizeof buf)) > 0) total += n;
  EXPECT_EQ(total, 10);
  EXPECT_EQ(n, -2);
  // The peer stays silent for 30 s after its 10 bytes.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(::GetLastError(), conn.LastError());
  EXPECT_NE(conn.LastError(), 0u);
}

TEST_F(ConnectorTest, StopDuringSlowDownloadLeavesNoFile) {
  CaptureLog log;
  URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
  // 400 bytes 50 ms apart: a stop that is not heard lets the download run 20 s.
  std::string url = Url("/drip?n=400&ms=50"), file = tmp_ / "partial.bin";
  auto result = std::async(std::launch::async, [&] { return conn.DownloadFile(url.c_str(), file.c_str()); });
  struct stat st{};
  // The download is under way once its first bytes are in the file.
  ASSERT_TRUE(q9test::WaitUntil([&] { return stat(file.c_str(), &st) == 0 && st.st_size > 0; }))
      << "the download should be under way";
  auto start = Clock::now();
  conn.Terminate();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), -3);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(stat(file.c_str(), &st), 0) << "the partial file must be gone";
  EXPECT_TRUE(log.Contains("Connection terminated by request (URL: " + url + ")"));
}

// A window procedure of the waiting thread asks the connector to stop.
LRESULT CALLBACK_StopProc(HWND hwnd, UINT message, WPARAM, LPARAM) {
  if (message == WM_USER + 1) static_cast<URLConnect*>(GetWindowUserData(hwnd))->Terminate();
  return 0;
}

// Posts the stop to the waiting thread's window once the request is on its way.
void PostStopWhenSending(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status == INTERNET_STATUS_SENDING_REQUEST) PostMessage(reinterpret_cast<HWND>(context), WM_USER + 1, 0, 0);
}

TEST_F(ConnectorTest, MessagesAreDispatchedWhileConnecting) {
  URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
  HWND wnd = CreateMessageWindow(CALLBACK_StopProc, &conn);
  ASSERT_NE(wnd, nullptr);
  conn.m_pfnStatus = PostStopWhenSending;
  conn.m_pCallbackContext = wnd;
  std::string url = Url("/silent");
  auto start = Clock::now();
  EXPECT_EQ(conn.Connect(url.c_str()), -3);
  // Without the stop the connect waits out the peer's 60 s of silence.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  conn.m_pfnStatus = nullptr;
  DestroyWindow(wnd);
  // The connector can be used again afterwards: the stop left nothing behind
  // that the next worker could take for its command.
  std::string ok = Url("/body?n=10");
  ASSERT_EQ(conn.Connect(ok.c_str()), 1);
  EXPECT_TRUE(ReadAll(conn, nullptr) == Payload(10));
}

TEST_F(ConnectorTest, DownloadFileWritesTheAnswer) {
  // Chunked and with a length (which ends the download without another read),
  // into a longer file of an earlier download: exactly the answer stays.
  URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
  const std::string file = tmp_ / "out.bin";
  std::ofstream(file, std::ios::binary) << std::string(100000, 'z');
  for (const auto& [path, size] : {std::pair{"/chunked?n=70000", 70000}, std::pair{"/body?n=70000", 70000},
                                   std::pair{"/body?n=10", 10}, std::pair{"/body?n=0", 0}}) {
    SCOPED_TRACE(path);
    const std::string url = Url(path);
    EXPECT_EQ(conn.DownloadFile(url.c_str(), file.c_str()), 0);
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_TRUE(s.str() == Payload(static_cast<std::size_t>(size))) << s.str().size();
  }
}

TEST_F(ConnectorTest, DownloadFileReportsFileErrors) {
  {
    URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
    std::string url = Url("/body?n=10"), file = tmp_ / "missing/folder/out.bin";
    EXPECT_EQ(conn.DownloadFile(url.c_str(), file.c_str()), static_cast<int>(ERROR_PATH_NOT_FOUND));
  }
  {
    // Every write is checked: a full disk is an error, not a short file.
    URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
    std::string url = Url("/body?n=5000");
    EXPECT_EQ(conn.DownloadFile(url.c_str(), "/dev/full"), static_cast<int>(ERROR_DISK_FULL));
    struct stat st{};
    EXPECT_EQ(stat("/dev/full", &st), 0);
  }
  {
    CaptureLog log;
    URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
    std::string url = Url("/status/404");
    EXPECT_EQ(conn.DownloadFile(url.c_str(), (tmp_ / "x").c_str()), -1);
    EXPECT_TRUE(log.Contains("URLConnectEx::DownloadFile, Connection failed (URL: " + url + ")"));
  }
}

TEST_F(ConnectorTest, LocalFilesAreRead) {
  std::filesystem::create_directories(tmp_ / "a folder");
  std::string file = tmp_ / "a folder/local.pac", content = Payload(3000);
  std::ofstream(file, std::ios::binary) << content;
  std::string escaped = "file://" + file;
  escaped.replace(escaped.find(' '), 1, "%20");
  for (std::string address : {file, "file://" + file, escaped}) {
    URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
    ASSERT_EQ(conn.Connect(address.c_str()), 1) << address << " " << conn.LastError();
    EXPECT_TRUE(conn.IsConnected());
    EXPECT_EQ(conn.GetContentLength(), 3000u);
    int last = 0;
    EXPECT_TRUE(ReadAll(conn, &last) == content) << address;
    EXPECT_EQ(last, -1);
  }
}

TEST_F(ConnectorTest, AddressesThatAreNeitherUrlNorFileFail) {
  CaptureLog log;
  URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
  std::string bad = tmp_ / "no such file";
  EXPECT_EQ(conn.Connect(bad.c_str()), 0);
  EXPECT_EQ(conn.LastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(log.Contains("URLConnectEx::BeginConnection, Invalid URL (" + bad + ")"));

  std::string missing = "file://" + (tmp_ / "gone.txt");
  EXPECT_EQ(conn.Connect(missing.c_str()), 0);
  EXPECT_EQ(conn.LastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(log.Contains("Invalid file (" + (tmp_ / "gone.txt") + ")"));
}

// Addresses reach the log without user, password or secret parameter values;
// host, path and harmless values stay for diagnosis.
TEST_F(ConnectorTest, LoggedAddressesCarryNoSecrets) {
  CaptureLog log;
  const std::string host = "127.0.0.1:" + std::to_string(peer_->Port());
  {
    URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
    std::string url = "http://alice:Pw1secret@" + host + "/status/404?token=Tok1secret&n=5";
    EXPECT_EQ(conn.DownloadFile(url.c_str(), (tmp_ / "x").c_str()), -1);
    EXPECT_TRUE(log.Contains("Connection failed (URL: http://" + host + "/status/404?token=***&n=5)"));
  }
  {
    URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
    EXPECT_EQ(conn.Connect("http://alice:Pw2secret@gw.test:bad/x?code=Code2secret"), 0);
    EXPECT_TRUE(log.Contains("Invalid URL (http://gw.test:bad/x)"));
  }
  {
    URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
    std::string url = Url("/status/404?sid=Sid3secret&lang=en");
    EXPECT_NE(conn.Post(url.c_str(), {'a'}), 1);
    EXPECT_TRUE(log.Contains("Failed to perform connect, " + Url("/status/404?sid=***&lang=en")));
  }
  {
    URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
    std::string url = Url("/drip?n=400&ms=20&sess=Sess4secret"), file = tmp_ / "partial.bin";
    auto result = std::async(std::launch::async, [&] { return conn.DownloadFile(url.c_str(), file.c_str()); });
    struct stat st{};
    for (auto until = Clock::now() + std::chrono::seconds(5); stat(file.c_str(), &st) != 0 && Clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    conn.Terminate();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), -3);
    EXPECT_TRUE(log.Contains("Connection terminated by request (URL: " + Url("/drip?n=400&ms=20&sess=***") + ")"));
  }
  for (const auto& line : log.lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(ConnectorTest, BodyOnlyForPostAndPut) {
  const struct {
    const char* verb;
    bool sent;
  } cases[] = {{"POST", true}, {"PUT", true}, {"post", false}, {"GET", false}};
  for (const auto& c : cases) {
    URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
    conn.m_csVerb = c.verb;
    conn.m_body = {'h', 'e', 'l', 'l', 'o'};
    std::string url = Url("/echo");
    ASSERT_EQ(conn.Connect(url.c_str()), 1) << c.verb;
    std::string echo = ReadAll(conn, nullptr);
    EXPECT_EQ(echo.size() >= 5 && echo.compare(echo.size() - 5, 5, "hello") == 0, c.sent) << c.verb << "\n" << echo;
  }
  URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
  std::string url = Url("/echo");
  EXPECT_EQ(conn.Post(url.c_str(), {'a', '=', '1'}), 1);
  EXPECT_EQ(ReadAll(conn, nullptr).substr(0, 11), "POST /echo\n");
  EXPECT_EQ(conn.m_csVerb, "POST");
  EXPECT_EQ(conn.ReadToEnd(), -1);
}

// The request line carries the target the URL splitter gives: escapes kept,
// blanks escaped, dot segments resolved, no fragment.
TEST_F(ConnectorTest, RequestTargetKeepsTheUrlsEscapes) {
  const struct {
    const char* path;
    const char* line;
  } cases[] = {
      {"/echo?x=%26y&s=AB%2BCD%3D%3D&r=https%3A%2F%2Fgw#frag", "GET /echo?x=%26y&s=AB%2BCD%3D%3D&r=https%3A%2F%2Fgw\n"},
      {"/echo?a=x y&b=%7e", "GET /echo?a=x%20y&b=~\n"},
      {"/x/../echo", "GET /echo\n"},
  };
  for (const auto& c : cases) {
    URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
    std::string url = Url(c.path);
    ASSERT_EQ(conn.Connect(url.c_str()), 1) << c.path << " " << conn.LastError();
    std::string echo = ReadAll(conn, nullptr);
    EXPECT_EQ(echo.rfind(c.line, 0), 0u) << echo;
  }
}

TEST_F(ConnectorTest, HeadersAndUserAgentAreSent) {
  URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
  conn.m_csHeaders = "X-Test: yes\r\n";
  std::string url = Url("/echo");
  ASSERT_EQ(conn.Connect(url.c_str()), 1);
  std::string echo = ReadAll(conn, nullptr);
  EXPECT_NE(echo.find("X-Test: yes"), std::string::npos) << echo;
  EXPECT_NE(echo.find("User-Agent: Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0; Halbrook Client)"),
            std::string::npos)
      << echo;
}

struct StatusLog {
  std::vector<DWORD> statuses;
  std::mutex mu;
};

void RememberStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  auto* log = reinterpret_cast<StatusLog*>(context);
  std::lock_guard<std::mutex> l(log->mu);
  log->statuses.push_back(status);
}

TEST_F(ConnectorTest, StatusNotificationsReachTheCallbackWithItsContext) {
  StatusLog log;
  URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
  conn.m_pfnStatus = RememberStatus;
  conn.m_pCallbackContext = &log;
  std::string url = Url("/body?n=100");
  ASSERT_EQ(conn.Connect(url.c_str()), 1);
  ReadAll(conn, nullptr);
  std::lock_guard<std::mutex> l(log.mu);
  EXPECT_FALSE(log.statuses.empty());
  EXPECT_NE(std::find(log.statuses.begin(), log.statuses.end(), INTERNET_STATUS_RESPONSE_RECEIVED), log.statuses.end());
}

// Certificate problems, with an HTTPS peer whose certificate nobody trusts.
class ConnectorTlsTest : public ConnectorTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new q9test::TempDir();
    std::string cert = *dir_ / "cert.pem", key = *dir_ / "key.pem";
    ASSERT_EQ(q9test::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert}),
              0);
    tls_ = new q9test::Peer();
    ASSERT_TRUE(tls_->Start({"python3", Q9_CONNECTOR_PEER, "--cert", cert, "--key", key}));
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete dir_;
    tls_ = nullptr;
    dir_ = nullptr;
  }
  void TearDown() override { inetui::SetInternetErrorUi(nullptr); }
  std::string TlsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tls_->Port()) + path;
  }
  static q9test::Peer* tls_;
  static q9test::TempDir* dir_;
};
q9test::Peer* ConnectorTlsTest::tls_ = nullptr;
q9test::TempDir* ConnectorTlsTest::dir_ = nullptr;

bool IsCertificateFailure(DWORD e) { return e == ERROR_INTERNET_INVALID_CA || e == ERROR_INTERNET_SEC_CERT_ERRORS; }

TEST_F(ConnectorTlsTest, UntrustedCertificateFailsWhenNobodyIsAsked) {
  std::atomic<int> prompts{0};
  inetui::SetInternetErrorUi([&](HWND, HINTERNET, DWORD, DWORD) {
    ++prompts;
    return static_cast<DWORD>(ERROR_SUCCESS);
  });
  for (HWND owner : {static_cast<HWND>(nullptr), HWND_SILENT}) {
    CaptureLog log;
    URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
    conn.m_hOwnerWnd = owner;
    std::string url = TlsUrl("/body?n=10");
    EXPECT_EQ(conn.Connect(url.c_str()), 0);
    EXPECT_TRUE(IsCertificateFailure(conn.LastError())) << conn.LastError();
    EXPECT_TRUE(log.Contains("Invalid certificate (error: "));
  }
  EXPECT_EQ(prompts.load(), 0) << "a silent call never reaches a prompt";
}

struct DialogMessages {
  std::vector<WPARAM> phases;
};

LRESULT DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  if (message == URLConnect::kDialogMessage) static_cast<DialogMessages*>(GetWindowUserData(hwnd))->phases.push_back(wParam);
  return 0;
}

TEST_F(ConnectorTlsTest, PromptDecidesAndOwnerIsTold) {
  DialogMessages seen;
  HWND owner = CreateMessageWindow(DialogProc, &seen);
  ASSERT_NE(owner, nullptr);

  // Declined: the certificate problem stays the reason.
  inetui::SetInternetErrorUi([](HWND, HINTERNET, DWORD, DWORD) { return static_cast<DWORD>(ERROR_CANCELLED); });
  {
    URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
    conn.m_hOwnerWnd = owner;
    std::string url = TlsUrl("/body?n=10");
    EXPECT_EQ(conn.Connect(url.c_str()), 0);
    EXPECT_TRUE(IsCertificateFailure(conn.LastError())) << conn.LastError();
  }

  // Accepted: the prompt relaxes the request's checks and the request is sent again.
  std::atomic<DWORD> asked{0};
  inetui::SetInternetErrorUi([&](HWND w, HINTERNET request, DWORD error, DWORD) {
    asked = error;
    DWORD flags = 0, n = sizeof flags;
    InternetQueryOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, &n);
    flags |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    InternetSetOptionA(request, INTERNET_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
    return static_cast<DWORD>(ERROR_SUCCESS);
  });
  URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
  conn.m_hOwnerWnd = owner;
  std::string url = TlsUrl("/body?n=1000");
  ASSERT_EQ(conn.Connect(url.c_str()), 1) << conn.LastError();
  EXPECT_TRUE(IsCertificateFailure(asked.load())) << asked.load();
  EXPECT_EQ(ReadAll(conn, nullptr).size(), 1000u);
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  ASSERT_GE(seen.phases.size(), 2u);
  EXPECT_EQ(seen.phases[seen.phases.size() - 2], 0u);
  EXPECT_EQ(seen.phases.back(), 1u);
  DestroyWindow(owner);
}

TEST_F(ConnectorTlsTest, StopWaitsForAnOpenPrompt) {
  DialogMessages seen;
  HWND owner = CreateMessageWindow(DialogProc, &seen);
  std::atomic<bool> prompting{false};
  inetui::SetInternetErrorUi([&](HWND, HINTERNET, DWORD, DWORD) {
    prompting = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return static_cast<DWORD>(ERROR_CANCELLED);
  });
  URLConnectEx conn(INTERNET_OPEN_TYPE_DIRECT);
  conn.m_hOwnerWnd = owner;
  std::string url = TlsUrl("/body?n=10");
  EXPECT_FALSE(URLConnect::IsDialogUp());
  std::atomic<bool> upWhilePrompting{false};
  std::thread stopper([&] {
    while (!prompting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Other windows of the user see the prompt up (a probe does not take its mark).
    upWhilePrompting = URLConnect::IsDialogUp() && URLConnect::IsDialogUp();
    conn.Terminate();
  });
  auto start = Clock::now();
  EXPECT_EQ(conn.Connect(url.c_str()), -3);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(700));
  stopper.join();
  EXPECT_TRUE(upWhilePrompting);
  EXPECT_FALSE(URLConnect::IsDialogUp());
  DestroyWindow(owner);
}

// A proxy that asks for credentials (squid with Basic authentication).
class ConnectorProxyTest : public ConnectorTest {
 protected:
  void SetUp() override {
    q9peers::SquidOptions o;
    o.basicUsers["alice"] = "s3cret";
    squid_ = std::make_unique<q9peers::Squid>(o);
    proxy_ = "127.0.0.1:" + std::to_string(squid_->port());
    INTERNET_PROXY_INFO info{INTERNET_OPEN_TYPE_PROXY, proxy_.c_str(), ""};
    ASSERT_TRUE(InternetSetOptionA(nullptr, INTERNET_OPTION_PROXY, &info, sizeof info));
  }
  void TearDown() override {
    INTERNET_PROXY_INFO info{INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr};
    InternetSetOptionA(nullptr, INTERNET_OPTION_PROXY, &info, sizeof info);
    inetui::SetInternetErrorUi(nullptr);
  }
  std::unique_ptr<q9peers::Squid> squid_;
  std::string proxy_;
};

struct Told {
  std::string user, password;
  int calls = 0;
};

DWORD RememberCredentials(HINTERNET, void* context, const char* user, const char* password) {
  auto* t = static_cast<Told*>(context);
  t->user = user;
  t->password = password;
  ++t->calls;
  return 0;
}

TEST_F(ConnectorProxyTest, WithoutCredentialsThe407Fails) {
  CaptureLog log;
  URLConnectEx conn(INTERNET_OPEN_TYPE_PRECONFIG);
  std::string url = Url("/body?n=10");
  EXPECT_EQ(conn.Connect(url.c_str()), 0);
  EXPECT_EQ(conn.StatusCode(), 407u);
  EXPECT_EQ(conn.LastError(), ERROR_CANCELLED);
  EXPECT_TRUE(log.Contains("HttpSendRequest failed with HTTP 407."));
}

TEST_F(ConnectorProxyTest, CredentialsFromThePromptAreUsedAndReported) {
  DialogMessages unused;
  HWND owner = CreateMessageWindow(DialogProc, &unused);
  std::atomic<int> prompts{0};
  inetui::SetInternetErrorUi([&](HWND, HINTERNET request, DWORD error, DWORD) {
    ++prompts;
    EXPECT_EQ(error, ERROR_INTERNET_INCORRECT_PASSWORD);
    InternetSetOptionA(request, INTERNET_OPTION_PROXY_USERNAME, const_cast<char*>("alice"), 5);
    InternetSetOptionA(request, INTERNET_OPTION_PROXY_PASSWORD, const_cast<char*>("s3cret"), 6);
    return static_cast<DWORD>(ERROR_INTERNET_FORCE_RETRY);
  });
  Told told;
  URLConnectEx conn(INTERNET_OPEN_TYPE_PRECONFIG);
  conn.m_hOwnerWnd = owner;
  conn.m_pfnProxyCredentials = RememberCredentials;
  conn.m_pCallbackContext = &told;
  std::string url = Url("/body?n=4096");
  ASSERT_EQ(conn.Connect(url.c_str()), 1) << conn.LastError() << " status " << conn.StatusCode();
  EXPECT_EQ(ReadAll(conn, nullptr).size(), 4096u);
  EXPECT_EQ(prompts.load(), 1);
  EXPECT_EQ(told.calls, 1);
  EXPECT_EQ(told.user, "alice");
  EXPECT_EQ(told.password, "s3cret");

  // Wrong credentials: the second 407 of the connector's life is not prompted again.
  inetui::SetInternetErrorUi([&](HWND, HINTERNET request, DWORD, DWORD) {
    ++prompts;
    InternetSetOptionA(request, INTERNET_OPTION_PROXY_USERNAME, const_cast<char*>("alice"), 5);
    InternetSetOptionA(request, INTERNET_OPTION_PROXY_PASSWORD, const_cast<char*>("wrong"), 5);
    return static_cast<DWORD>(ERROR_INTERNET_FORCE_RETRY);
  });
  URLConnectEx wrong(INTERNET_OPEN_TYPE_PRECONFIG);
  wrong.m_hOwnerWnd = owner;
  EXPECT_EQ(wrong.Connect(url.c_str()), 0);
  EXPECT_EQ(wrong.LastError(), ERROR_CANCELLED);
  EXPECT_EQ(wrong.StatusCode(), 407u);
  DestroyWindow(owner);
}

}  // namespace
