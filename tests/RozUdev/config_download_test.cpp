// The session object's configuration manager against the simulated gateway:
// the pre-configuration document written to the file, the callbacks of a
// plain and of a redirected download, the failures (no callback, no file) and
// the configuration server's address.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZadEzorirEx.h"
#include "capture_log.h"
#include "config_callback.h"
#include "free_port.h"
#include "gateway_suite.h"
#include "message_pump.h"
#include "proxy_peers.h"
#include "temp_dir.h"
#include "win/codepage.h"
#include "wininet/wininet.h"

namespace {

using q9cfgtest::RecordingCallback;

// Runs configuration downloads and redirect lookups of a session object against a gateway process
// and compares the result code, the callback's calls, the written file, the log and the requests
// the gateway recorded. The fixture gives every test its own directory and a new session object,
// while the gateway is shared and reset in SetUp. Load2 returns when the download is over, so its
// results can be read at once. ResolveRedirect answers later through the thread's messages, so its
// tests have to pump them.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ConfigDownload : public q9gw::GatewaySuite {
 protected:
  // The environment is redirected before the session object is created, so that the object's
  // registry, temporary files and cookies belong to this test from the start.
  void SetUp() override {
    for (const char* name : {"Q9_REGISTRY_ROOT", "TMPDIR", "Q9_COOKIE_FILE"})
      ::setenv(name, (dir_ / name).c_str(), 1);
    // Two of the three names are directories and have to exist; Q9_COOKIE_FILE names a file, so
    // only its path is set.
    std::filesystem::create_directories(dir_ / "Q9_REGISTRY_ROOT");
    std::filesystem::create_directories(dir_ / "TMPDIR");
    gw_->reset();
    // The null handle addresses the process-wide state, which would otherwise carry over from the
    // test before.
    InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
    ASSERT_EQ(q9com::CreateObject<CZadEzorirEx>(nullptr, IID_IZadEzorirCfgManagerEx2, reinterpret_cast<void**>(&cfg_)),
              S_OK);
    file_ = dir_ / "dynamic1.q9c";
  }
  void TearDown() override {
    // The session object goes first, while the variables still point at the test's directory.
    cfg_.Release();
    for (const char* name : {"Q9_REGISTRY_ROOT", "TMPDIR", "Q9_COOKIE_FILE"}) ::unsetenv(name);
  }
  std::string Https() const { return "https://localhost:" + std::to_string(gw_->httpsPort()); }
  HRESULT Load2(const std::string& url) {
    CComBSTR u(Utf8ToWide(url.c_str()).c_str()), f(Utf8ToWide(file_.c_str()).c_str());
    return cfg_->LoadConfiguration2(u, f, &callback_);
  }
  // Whether the log holds lines with these texts in this order.
  bool InOrder(const std::vector<std::string>& texts) {
    // One pass with a cursor: a line moves it forward by one text at most, and other lines may
    // stand in between. For the texts A, B the lines A, x, B take it to 1, 1, 2 and match, while
    // B, A stop at 1 and do not. Two texts found in the same line would need a second line for the
    // second text.
    std::size_t next = 0;
    for (const auto& line : log_.lines)
      if (next < texts.size() && line.find(texts[next]) != std::string::npos) ++next;
    return next == texts.size();
  }
  // Keeps a null name apart from an empty one, because the two mean different things: null before
  // a download has run, empty after one whose address is unknown.
  std::string ServerName() {
    CComBSTR name;
    EXPECT_EQ(cfg_->GetConfigServerName(&name), S_OK);
    return name.m_str ? WideToUtf8(name) : "null";
  }

  q9test::TempDir dir_;
  CComPtr<IZadEzorirCfgManagerEx2> cfg_;
  // This member is destroyed before cfg_, being declared after it, and it is not reference
  // counted. The release of cfg_ in TearDown ends the session object's use of it first.
  RecordingCallback callback_;
  std::string file_;
  CaptureLog log_;
};

TEST_F(ConfigDownload, TheDocumentOfEachVersionGoesToTheFileAndTheEndIsReported) {
  // No download has run yet, so there is no name at all.
  EXPECT_EQ(ServerName(), "null");
  ASSERT_EQ(Load2(Https()), S_OK) << log_.Text();
  // The vector comparison also proves that nothing else was called: without a redirect there is no
  // OnServerResolved.
  EXPECT_EQ(callback_.calls, (std::vector<std::string>{"OnProgress(-1,0,0)"}));
  const std::string body = ReadFile(file_);
  EXPECT_NE(body.find("<PROFILE VERSION=\"2.0\">"), std::string::npos) << body;
  EXPECT_NE(body.find("<ADDRESS>localhost:" + std::to_string(gw_->httpsPort()) + "</ADDRESS>"), std::string::npos);
  EXPECT_TRUE(log_.Contains("Loading configuration. URL: \"" + Https() + "/pre/config.php?version=2.0\""));
  // A new connection: the name it resolved, its address, then the request and its answer.
  EXPECT_TRUE(InOrder({"INTERNET_STATUS_RESOLVING_NAME - Looking up the IP address of the name: \"localhost\"",
                       "INTERNET_STATUS_NAME_RESOLVED - Successfully found the IP address of the name: \"127.0.0.1\"",
                       "INTERNET_STATUS_CONNECTING_TO_SERVER - Connecting to the socket address (127.0.0.1).",
                       "INTERNET_STATUS_CONNECTED_TO_SERVER - Successfully connected to the socket address (127.0.0.1).",
                       "INTERNET_STATUS_SENDING_REQUEST", "INTERNET_STATUS_REQUEST_SENT",
                       "INTERNET_STATUS_RECEIVING_RESPONSE", "INTERNET_STATUS_RESPONSE_RECEIVED",
                       "Primary host: \"localhost\", Primary IP address: \"127.0.0.1\" (returned by WinInet)"}))
      << log_.Text();
  EXPECT_FALSE(log_.Contains(" 0 byte(s) sent."));
  // The name comes back as the resolved address, not as the localhost of the URL.
  EXPECT_EQ(ServerName(), "127.0.0.1");

  // The next download goes over the kept connection: nothing is resolved, the
  // address is unknown (empty, not null).
  const int resolved = log_.Count("INTERNET_STATUS_RESOLVING_NAME");
  // This call goes through LoadConfiguration, the variant that asks for version 1.0, and writes to
  // the same file; finding 1.0 in it below shows that the first document was replaced.
  CComBSTR u(Utf8ToWide(Https().c_str()).c_str()), f(Utf8ToWide(file_.c_str()).c_str());
  ASSERT_EQ(cfg_->LoadConfiguration(u, f, &callback_), S_OK);
  EXPECT_NE(ReadFile(file_).find("<PROFILE VERSION=\"1.0\">"), std::string::npos);
  // The count is compared with the one taken before the second download, since the log still holds
  // the lines of the first.
  EXPECT_EQ(log_.Count("INTERNET_STATUS_RESOLVING_NAME"), resolved);
  EXPECT_TRUE(log_.Contains("Primary host: \"localhost\", Primary IP address is unknown: (cached by WinInet)"));
  EXPECT_EQ(ServerName(), "");
  auto rec = gw_->recorded();
  // Two downloads make exactly two requests, so neither was repeated or served without asking the
  // gateway.
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0].target, "/pre/config.php?version=2.0");
  EXPECT_EQ(rec[1].target, "/pre/config.php?version=1.0");
  EXPECT_EQ(rec[0].header("Pragma"), "no-cache");
}

TEST_F(ConfigDownload, ARedirectIsReportedBeforeTheEnd) {
  const std::string target = "https://127.0.0.1:" + std::to_string(gw_->httpsPort()) + "/moved/pre/config.php?version=2.0";
  gw_->configure(R"({"routes": {"GET /pre/config.php": [{"redirect": ")" + target + R"("}],
                                "GET /moved/pre/config.php": [{"body": "<PROFILE VERSION=\"2.0\"/>"}]}})");
  ASSERT_EQ(Load2(Https()), S_OK) << log_.Text();
  // The order matters: the new address is reported while the download is still under way, and the
  // end comes last.
  EXPECT_EQ(callback_.calls, (std::vector<std::string>{"OnServerResolved(" + target + ")", "OnProgress(-1,0,0)"}));
  // The whole file is compared, so nothing from the redirecting answer may end up in it.
  EXPECT_EQ(ReadFile(file_), "<PROFILE VERSION=\"2.0\"/>");
  EXPECT_TRUE(log_.Contains("INTERNET_STATUS_REDIRECT - An HTTP request is about to automatically redirect the request: \"" +
                            target + "\""));
}

TEST_F(ConfigDownload, ARelativeRedirectIsReportedAsTheAddressItLeadsTo) {
  gw_->configure(R"({"routes": {"GET /pre/config.php": [{"redirect": "/moved/pre/config.php?version=2.0"}],
                                "GET /moved/pre/config.php": [{"body": "<PROFILE/>"}]}})");
  ASSERT_EQ(Load2(Https()), S_OK) << log_.Text();
  EXPECT_EQ(callback_.calls, (std::vector<std::string>{"OnServerResolved(" + Https() +
                                                           "/moved/pre/config.php?version=2.0)",
                                                       "OnProgress(-1,0,0)"}));
}

// One row of the failure table. The name also becomes the suffix of the generated test's name, so
// it must be unique and consist of letters, digits or underscores.
struct Failure {
  const char* name;
  const char* scenario;  // the gateway's answer to the download; null: nothing listens
  HRESULT expected;
  // Text that the log must contain after the failure; a part of a line is enough.
  const char* line;
  bool connected;  // the internet layer made the connection (and named the address) before it failed
};

// Adds the table row to the fixture, which is what TEST_P and GetParam need.
class ConfigDownloadFailure : public ConfigDownload, public ::testing::WithParamInterface<Failure> {};

TEST_P(ConfigDownloadFailure, CallsNoCallbackAndLeavesNoFile) {
  const Failure& f = GetParam();
  // A row with a scenario uses the gateway's address; a row without one is sent to a free port
  // instead.
  std::string url = Https();
  if (f.scenario)
    gw_->configure(std::string(R"({"routes": {"GET /pre/config.php": [)") + f.scenario + "]}}");
  else
    url = "https://localhost:" + std::to_string(q9test::FreePort());
  EXPECT_EQ(Load2(url), f.expected) << log_.Text();
  EXPECT_TRUE(callback_.calls.empty());
  // Holds for the answer cut in mid-body as well: the part that did arrive must not stay behind as
  // a file.
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_TRUE(log_.Contains(f.line)) << log_.Text();
  // Once a connection was made, its address is kept although the download failed, so the server
  // name is known from the connection itself.
  if (f.connected) {
    EXPECT_TRUE(log_.Contains("Primary host: \"localhost\", Primary IP address: \"127.0.0.1\" (returned by WinInet)"));
    EXPECT_EQ(ServerName(), "127.0.0.1");
    return;
  }
  EXPECT_TRUE(log_.Contains("Primary host: \"localhost\" was not resolved by WinInet"));
  // The system resolver names the address instead.
  const std::string name = ServerName();
  // localhost may resolve to either loopback address, depending on the system, so both are
  // accepted.
  EXPECT_TRUE(name == "127.0.0.1" || name == "::1") << name;
}

// 0x80072EFD is the WinInet error 12029 (cannot connect) and 0x80072EE2 is 12002 (timeout), both
// as HRESULTs. The casts are needed because these literals do not fit a signed HRESULT and would
// be a narrowing error inside the braces. The cut answer promises 4000 bytes but has a far shorter
// body, so the download can never be complete.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigDownloadFailure,
    ::testing::Values(
        Failure{"Refused", nullptr, static_cast<HRESULT>(0x80072EFD), "Failed to load configuration. Connection error.",
                false},
        Failure{"CutMidBody", R"({"body": "<PROFILE>0123456789012345678901234567890123456789012345678901234567890123456789",
                                 "content_length": 4000, "trickle": {"bytes": 40, "interval_ms": 50}, "cut_after": 60})",
                static_cast<HRESULT>(0x80072EE2), "Failed to load configuration. Timed out.", true}),
    [](const ::testing::TestParamInfo<Failure>& info) { return info.param.name; });

TEST_F(ConfigDownload, ACancelWhileTheAnswerIsDelayedEndsTheDownload) {
  // The delay of 8 seconds is longer than the 6 allowed below, so a download that merely waited
  // for the answer would fail the time check.
  gw_->configure(R"({"routes": {"GET /pre/config.php": [{"body": "<PROFILE/>", "delay_ms": 8000}]}})");
  // The cancel comes through the thread's messages, which the download keeps running.
  HWND window = CreateMessageWindow(
      [](HWND hwnd, UINT message, WPARAM, LPARAM) -> LRESULT {
        // The window keeps a plain void pointer, so the type read here must be exactly the one
        // stored at creation. With a different interface type the pointer could address the wrong
        // base of the object.
        if (message == WM_USER) static_cast<IZadEzorirCfgManager*>(GetWindowUserData(hwnd))->CancelLoadConfiguration();
        return 0;
      },
      static_cast<IZadEzorirCfgManager*>(cfg_.p));
  // Posted before the download starts: the message waits in the queue until the download runs the
  // message loop, so the cancel arrives in the middle of it.
  PostMessage(window, WM_USER, 0, 0);
  auto start = std::chrono::steady_clock::now();
  // 0x800704C7 is the Win32 error 1223, cancelled, as an HRESULT.
  EXPECT_EQ(Load2(Https()), static_cast<HRESULT>(0x800704C7)) << log_.Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_TRUE(callback_.calls.empty());
  EXPECT_TRUE(log_.Contains("Failed to load configuration. Terminated."));
  DestroyWindow(window);
}

// The address reaches the log only in its loggable form, in the line of the
// download and in that of its failure.
TEST_F(ConfigDownload, TheAddressIsLoggedWithoutItsSecrets) {
  q9test::RefusingPort refusing;
  const std::string base = "https://127.0.0.1:" + std::to_string(refusing.port());
  // Any failure will do here, because only the log is examined; the download has to fail so that
  // the second of the two lines is written.
  EXPECT_NE(Load2(base + "/?sid=s3cr3t"), S_OK);
  const std::string shown = base + "/?sid=***";
  // The pattern leaves out the closing quote, so text added to the address after the masked value
  // does not matter.
  EXPECT_TRUE(log_.Contains("Loading configuration. URL: \"" + shown)) << log_.Text();
  EXPECT_TRUE(log_.Contains("Failed to load configuration. URL: \"" + shown)) << log_.Text();
  // Searches the entire log, so the value may not show up in other lines either.
  EXPECT_FALSE(log_.Contains("s3cr3t")) << log_.Text();
}

TEST_F(ConfigDownload, ArgumentsAreCheckedFirst) {
  CComBSTR u(Utf8ToWide(Https().c_str()).c_str()), f(Utf8ToWide(file_.c_str()).c_str());
  EXPECT_EQ(cfg_->LoadConfiguration2(u, f, nullptr), E_FAIL);
  // One character more than the limit. The same text serves as URL and as file name below, and the
  // log line tells which argument was refused.
  std::u16string tooLong(CZadEzorirEx::kMaxTextArgument + 1, u'a');
  CComBSTR over(tooLong.c_str());
  EXPECT_EQ(cfg_->LoadConfiguration2(over, f, &callback_), E_INVALIDARG);
  EXPECT_TRUE(log_.Contains("Invalid argument value: URL"));
  EXPECT_EQ(cfg_->LoadConfiguration2(u, over, &callback_), E_INVALIDARG);
  EXPECT_TRUE(log_.Contains("Invalid argument value: file name"));
  // Short enough for the length check, so it gets as far as the parser and fails there, with
  // E_FAIL instead of E_INVALIDARG.
  CComBSTR notUrl(u"no url at all");
  EXPECT_EQ(cfg_->LoadConfiguration2(notUrl, f, &callback_), E_FAIL);
  EXPECT_TRUE(log_.Contains("ParseURL(no url at all) failed"));
  // No refused call reached the gateway or the callback, so the checks come before any traffic.
  EXPECT_TRUE(gw_->recorded().empty());
  EXPECT_TRUE(callback_.calls.empty());
  // Cancelling with no download running is not an error.
  EXPECT_EQ(cfg_->CancelLoadConfiguration(), S_OK);
}

}  // namespace

namespace {

TEST_F(ConfigDownload, ResolveRedirectNamesTheTargetOfA302AndNullForA200) {
  const std::string target = "https://127.0.0.1:" + std::to_string(gw_->httpsPort()) + "/elsewhere/";
  gw_->configure(R"({"routes": {"GET /moved": [{"redirect": ")" + target + R"("}],
                                "GET /here": [{"body": "ok"}]}})");
  CComBSTR moved(Utf8ToWide((Https() + "/moved").c_str()).c_str()), here(Utf8ToWide((Https() + "/here").c_str()).c_str());
  // S_OK only means that the lookup has started. Its answer comes through the callback once
  // messages are pumped, unlike that of Load2.
  ASSERT_EQ(cfg_->ResolveRedirect(moved, &callback_), S_OK) << log_.Text();
  ASSERT_TRUE(q9test::PumpUntil([&] { return !callback_.calls.empty(); }, 20000)) << log_.Text();
  EXPECT_EQ(callback_.calls, std::vector<std::string>{"OnServerResolved(" + target + ")"});
  // Without this the next wait would end at once on the first lookup's call.
  callback_.calls.clear();
  ASSERT_EQ(cfg_->ResolveRedirect(here, &callback_), S_OK);
  ASSERT_TRUE(q9test::PumpUntil([&] { return !callback_.calls.empty(); }, 20000)) << log_.Text();
  // Pumps a little longer, so that a surplus second call would show up in the comparison.
  q9test::PumpFor(200);
  EXPECT_EQ(callback_.calls, std::vector<std::string>{"OnServerResolved(null)"});
  auto rec = gw_->recorded();
  // The number of requests per lookup is left open; only the first and the last are compared.
  ASSERT_GE(rec.size(), 2u);
  EXPECT_EQ(rec.front().target, "/moved");
  EXPECT_EQ(rec.back().target, "/here");

  EXPECT_EQ(cfg_->ResolveRedirect(here, nullptr), E_FAIL);
  std::u16string longUrl(10241, u'a');
  EXPECT_EQ(cfg_->ResolveRedirect(CComBSTR(longUrl.c_str()), &callback_), E_INVALIDARG);
}

}  // namespace

namespace {

// The simulated gateway on the IPv6 loopback only: "localhost" resolves to
// ::1 for the download, and the address comes without brackets.
class ConfigDownloadOverIPv6 : public ConfigDownload {
 protected:
  // Hides the static function of the base fixture, so this suite starts its own gateway instead of
  // the usual one. SSL_CERT_FILE has to follow, because the certificate authority is that of the
  // new process.
  static void SetUpTestSuite() {
    gw_ = std::make_unique<q9gw::GatewayProcess>(300, "::1");
    ::setenv("SSL_CERT_FILE", gw_->caFile().c_str(), 1);
  }
};

TEST_F(ConfigDownloadOverIPv6, TheServerAddressHasNoBrackets) {
  ASSERT_EQ(Load2(Https()), S_OK) << log_.Text();
  EXPECT_EQ(callback_.calls, (std::vector<std::string>{"OnProgress(-1,0,0)"}));
  // In a URL an IPv6 address stands in brackets, as in [::1]; here and in the server name it must
  // be bare.
  EXPECT_TRUE(log_.Contains("Primary host: \"localhost\", Primary IP address: \"::1\" (returned by WinInet)"))
      << log_.Text();
  EXPECT_EQ(ServerName(), "::1");
}

// Proxy type 3: the script at the session's address decides for the download.
TEST_F(ConfigDownload, AProxyScriptSendsTheDownloadDirectOrThroughItsProxy) {
  q9peers::TinyProxy proxy;
  CComPtr<IZadEzorirEx> api;
  // Another interface of the same object, so the proxy set through it applies to the downloads
  // made through cfg_.
  ASSERT_EQ(cfg_->QueryInterface(IID_IZadEzorirEx, reinterpret_cast<void**>(&api)), S_OK);
  const std::string script = "http://127.0.0.1:" + std::to_string(gw_->httpPort()) + "/proxy.pac";
  ASSERT_EQ(api->SetProxy(3, CComBSTR(Utf8ToWide(script.c_str()).c_str()), 0), S_OK);
  struct Case {
    // TINY stands for the proxy's port, which is known only at run time.
    const char* answer;
    const char* server;  // the name resolved for the download was the gateway's own: its address
  } cases[] = {{"DIRECT", "127.0.0.1"}, {"PROXY 127.0.0.1:TINY", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string answer = c.answer;
    if (answer.find("TINY") != std::string::npos) answer.replace(answer.find("TINY"), 4, std::to_string(proxy.port()));
    gw_->configure(R"({"routes": {"GET /proxy.pac": [{"body": "function FindProxyForURL(url, host) { return ')" +
                   answer + R"('; }"}]}})");
    // Drops the session state of the previous case, which could otherwise influence how this one
    // connects.
    InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
    callback_.calls.clear();
    ASSERT_EQ(Load2(Https()), S_OK) << log_.Text();
    EXPECT_EQ(callback_.calls, (std::vector<std::string>{"OnProgress(-1,0,0)"}));
    EXPECT_NE(ReadFile(file_).find("<PROFILE VERSION=\"2.0\">"), std::string::npos);
    EXPECT_EQ(ServerName(), c.server);
  }
  const auto rec = gw_->recorded();
  // Counts the downloads of both cases, as the recorded requests add up over the loop. Filtering
  // by path leaves out other requests, such as one for the script.
  EXPECT_EQ(std::count_if(rec.begin(), rec.end(), [](const q9gw::RecordedRequest& r) { return r.path == "/pre/config.php"; }), 2);
  // The session's process-wide proxy goes back to the user's settings for the tests after this one.
  INTERNET_PROXY_INFO preconfig{INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr};
  InternetSetOptionA(nullptr, INTERNET_OPTION_PROXY, &preconfig, sizeof preconfig);
}

}  // namespace
