// Package download against the simulated gateway on loopback: sizes and
// progress messages, stops, failures and the session cookie rule.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base64.h"
#include "capture_log.h"
#include "gateway_process.h"
#include "m_exception.h"
#include "msg/window.h"
#include "installer_fixture.h"
#include "wininet/wininet.h"
#include "zrSmartUpdateEx.h"

using q9test::Base64;

namespace {

std::string Package(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Posted {
  UINT message;
  LPARAM lParam;
};

LRESULT Record(HWND hwnd, UINT message, WPARAM, LPARAM lParam) {
  static_cast<std::vector<Posted>*>(GetWindowUserData(hwnd))->push_back({message, lParam});
  return 0;
}

class DownloadTest : public UpdaterPartTest {
 protected:
  static void SetUpTestSuite() { gw_ = new q9gw::GatewayProcess(240); }
  static void TearDownTestSuite() {
    delete gw_;
    gw_ = nullptr;
  }
  void SetUp() override {
    UpdaterPartTest::SetUp();
    ::setenv("SSL_CERT_FILE", gw_->caFile().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    gw_->reset();
    // Session cookies of an earlier case must not reach this one.
    InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
    window_ = CreateMessageWindow(Record, &posted_);
    updater_.m_hWnd = window_;
    updater_.m_strSessionId = "sess-1";
    updater_.m_strServerHost = ("127.0.0.1:" + std::to_string(gw_->httpsPort())).c_str();
  }
  void TearDown() override {
    DestroyWindow(window_);
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("XDG_DATA_HOME");
    UpdaterPartTest::TearDown();
  }
  void Serve(const std::string& path, const std::string& answer) {
    gw_->configure("{\"routes\": {\"GET " + path + "\": [" + answer + "]}}");
  }
  std::string Https(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(gw_->httpsPort()) + path;
  }
  std::string Http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(gw_->httpPort()) + path;
  }
  void Pump() {
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  }
  std::string Cookie() {
    auto recorded = gw_->recorded();
    if (recorded.empty()) return "<no request>";
    auto it = recorded.back().cookies.find("HP_Session");
    return it == recorded.back().cookies.end() ? "<none>" : it->second;
  }

  static q9gw::GatewayProcess* gw_;
  USmartUpdateEx updater_;
  HWND window_ = nullptr;
  std::vector<Posted> posted_;
};
q9gw::GatewayProcess* DownloadTest::gw_ = nullptr;

TEST_F(DownloadTest, WithContentLengthPostsProgress) {
  const std::string body = Package(12345);
  Serve("/dl/pkg.cab", "{\"body_b64\": \"" + Base64(body) + "\"}");
  UPackageInfo info;
  CString local = updater_.DownloadPackage((Https("/dl/pkg.cab") + "#version=1,2,3,4").c_str(), info);
  EXPECT_EQ(ReadAll(local.GetString()), body);
  EXPECT_EQ(info.strURL, Https("/dl/pkg.cab").c_str());
  EXPECT_EQ(info.strCookie, "HP_Session=sess-1");
  EXPECT_EQ(info.strLocalPath, local);
  EXPECT_EQ(info.hWnd, window_);
  // The private folder: made for the request, below the user's temporary folder.
  std::string folder = updater_.m_strTempFolder.GetString();
  EXPECT_EQ(folder.rfind(tmp_ + "/Q9_TMP_", 0), 0u) << folder;
  EXPECT_EQ(std::string(local.GetString()), folder + "/pkg.cab");
  EXPECT_EQ(Cookie(), "sess-1");

  Pump();
  ASSERT_GE(posted_.size(), 3u);
  EXPECT_EQ(posted_.front().message, WM_PACKAGE_DOWNLOAD_START);
  EXPECT_EQ(posted_.front().lParam, 123);
  EXPECT_EQ(posted_.back().message, WM_PACKAGE_DOWNLOAD_DONE);
  EXPECT_EQ(posted_.back().lParam, 0);
  LPARAM sum = 0;
  for (std::size_t i = 1; i + 1 < posted_.size(); ++i) {
    EXPECT_EQ(posted_[i].message, WM_PACKAGE_DOWNLOAD_PROGRESS);
    EXPECT_LE(posted_[i].lParam, 100);
    sum += posted_[i].lParam;
  }
  EXPECT_GE(sum, 123 - static_cast<LPARAM>(posted_.size()));  // each piece divided by 100 on its own
  EXPECT_LE(sum, 123);

  // The next request uses the folder while it exists and makes a new one once it is gone.
  UPackageInfo again;
  EXPECT_EQ(std::string(updater_.DownloadPackage(Https("/dl/pkg.cab").c_str(), again).GetString()), local.GetString());
  std::filesystem::remove_all(folder);
  CString third = updater_.DownloadPackage(Https("/dl/pkg.cab").c_str(), again);
  EXPECT_NE(std::string(updater_.m_strTempFolder.GetString()), folder);
  EXPECT_EQ(ReadAll(third.GetString()), body);
}

TEST_F(DownloadTest, WithoutContentLengthPostsNothing) {
  const std::string body = Package(25000);
  Serve("/dl/pkg.cab", "{\"body_b64\": \"" + Base64(body) + "\", \"no_content_length\": true}");
  UPackageInfo info;
  CString local = updater_.DownloadPackage(Https("/dl/pkg.cab").c_str(), info);
  EXPECT_EQ(ReadAll(local.GetString()), body);
  Pump();
  EXPECT_TRUE(posted_.empty());
}

TEST_F(DownloadTest, GoneWindowDoesNotStopTheDownload) {
  const std::string body = Package(30000);
  Serve("/dl/pkg.cab", "{\"body_b64\": \"" + Base64(body) + "\"}");
  DestroyWindow(window_);
  UPackageInfo info;
  CString local = updater_.DownloadPackage(Https("/dl/pkg.cab").c_str(), info);
  EXPECT_EQ(ReadAll(local.GetString()), body);
}

TEST_F(DownloadTest, StopDeletesThePartialFileAndEndsWith1223) {
  const std::string body = Package(400000);
  Serve("/dl/slow.cab", "{\"body_b64\": \"" + Base64(body) + "\", \"trickle\": {\"bytes\": 4000, \"interval_ms\": 20}}");
  UPackageInfo info;
  std::atomic<int> code{0};
  std::thread worker([&] {
    try {
      updater_.DownloadPackage(Https("/dl/slow.cab").c_str(), info);
    } catch (const UException& e) {
      code = e.GetCode();
    }
  });
  // Stop once part of the package is on disk (looked for on disk, not in the worker's objects).
  auto partialSize = [&] {
    std::uintmax_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tmp_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec)) n += it->file_size(ec);
    return n;
  };
  for (int i = 0; i < 500 && partialSize() <= 20000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  updater_.m_bStopRequested = 1;
  worker.join();
  EXPECT_EQ(code.load(), 1223);
  EXPECT_FALSE(std::filesystem::exists(info.strLocalPath.GetString()));
  EXPECT_EQ(updater_.IsStopRequested(0), 1223);
  Pump();
  ASSERT_FALSE(posted_.empty());
  EXPECT_EQ(posted_.back().message, WM_PACKAGE_DOWNLOAD_DONE);  // DONE follows START after a failure too
}

TEST_F(DownloadTest, FailuresNameTheirCodeAndLeaveNoFile) {
  Serve("/dl/missing.cab", "{\"status\": 404, \"body\": \"no such package\"}");
  struct Case {
    std::string codebase;
    int code;  // 0: any code other than 0
  } cases[] = {
      {Https("/dl/missing.cab"), static_cast<int>(ERROR_HTTP_INVALID_SERVER_RESPONSE)},
      {"https://127.0.0.1:1/dl/pkg.cab", 0},  // nothing listens there
      {Https("/dl/"), -1},                    // no file name: refused before any connection
      {Https("/dl/..#version=1,2,3,4"), -1},
  };
  for (const Case& c : cases) {
    UPackageInfo info;
    try {
      updater_.DownloadPackage(c.codebase.c_str(), info);
      ADD_FAILURE() << c.codebase;
    } catch (const UException& e) {
      if (c.code) EXPECT_EQ(e.GetCode(), c.code) << c.codebase;
      else EXPECT_NE(e.GetCode(), 0) << c.codebase;
    }
    if (!info.strLocalPath.IsEmpty()) {
      EXPECT_FALSE(std::filesystem::exists(info.strLocalPath.GetString()));
    }
  }
  // The refused codebases never reached the gateway.
  for (const auto& r : gw_->recorded()) EXPECT_EQ(r.path, "/dl/missing.cab");
}

// A token in the codebase goes to the server but names no file and reaches no
// log line or exception text; nor does the session.
TEST_F(DownloadTest, TokenOfTheCodebaseNamesNoFileAndIsNotLogged) {
  const std::string body = Package(3000);
  Serve("/dl/ctl.cab", "{\"body_b64\": \"" + Base64(body) + "\"}");
  updater_.m_strSessionId = "sess-Sess1secret";
  CaptureLog log;
  UPackageInfo info;
  CString local =
      updater_.DownloadPackage((Https("/dl/ctl.cab?dl_token=Tok1secret&lang=en") + "#version=1,2,3,4").c_str(), info);
  EXPECT_EQ(std::string(local.GetString()), std::string(updater_.m_strTempFolder.GetString()) + "/ctl.cab");
  EXPECT_EQ(ReadAll(local.GetString()), body);
  auto rec = gw_->recorded();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].target, "/dl/ctl.cab?dl_token=Tok1secret&lang=en");
  EXPECT_EQ(Cookie(), "sess-Sess1secret");

  std::vector<std::string> texts;
  for (const std::string& codebase : {Https("/dl/?dl_token=Tok2secret"), Https("/dl/gone.cab?dl_token=Tok3secret"),
                                      std::string("https://u:Pw4secret@127.0.0.1:1/dl/x.cab?sig=Sig4secret")}) {
    UPackageInfo failed;
    try {
      updater_.DownloadPackage(codebase.c_str(), failed);
      ADD_FAILURE() << codebase;
    } catch (const UException& e) {
      texts.emplace_back(e.GetMessage());
    }
  }
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[0].find("Invalid path to installation package, " + Https("/dl/?dl_token=***")), std::string::npos)
      << texts[0];
  EXPECT_NE(texts[1].find("LoadCAB() failed, " + Https("/dl/gone.cab?dl_token=***")), std::string::npos) << texts[1];
  EXPECT_NE(texts[2].find("LoadCAB() failed, https://127.0.0.1:1/dl/x.cab?sig=***"), std::string::npos) << texts[2];
  for (const auto& l : log.lines) texts.push_back(l);
  for (const auto& t : texts) EXPECT_EQ(t.find("secret"), std::string::npos) << t;
}

TEST_F(DownloadTest, SessionCookieOnlyToTheGatewayOverHttps) {
  Serve("/dl/pkg.cab", "{\"body\": \"cab\"}");
  struct Case {
    std::string url;
    std::string serverHost;
    std::string sessionId;
    std::string cookie;
  } cases[] = {
      {Http("/dl/pkg.cab"), "127.0.0.1:" + std::to_string(gw_->httpPort()), "s1", "<none>"},  // plain http
      {Https("/dl/pkg.cab"), "127.0.0.1:" + std::to_string(gw_->httpPort()), "s2", "<none>"},  // another port
      {Https("/dl/pkg.cab"), "localhost:" + std::to_string(gw_->httpsPort()), "s3", "<none>"},  // another host
      {Https("/dl/pkg.cab"), "", "s4", "<none>"},                                              // no session server
      {Https("/dl/pkg.cab"), "127.0.0.1:" + std::to_string(gw_->httpsPort()), "s5", "s5"},
      {Https("/dl/pkg.cab"), "127.0.0.1:" + std::to_string(gw_->httpsPort()), "", ""},  // empty id: empty value
  };
  for (const Case& c : cases) {
    InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
    updater_.m_strServerHost = c.serverHost.c_str();
    updater_.m_strSessionId = c.sessionId.c_str();
    UPackageInfo info;
    updater_.DownloadPackage(c.url.c_str(), info);
    EXPECT_EQ(Cookie(), c.cookie) << c.url << " " << c.serverHost;
  }
}

}  // namespace
