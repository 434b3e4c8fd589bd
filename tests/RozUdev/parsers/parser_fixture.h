// What the parser tests share: one simulated gateway for the test program
// (its CA trusted through SSL_CERT_FILE, the cookie store in a private
// folder), an owner that records the end reports, a receiver that records
// what a download engine hands over, and a message pump with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HTTPParser.h"
#include "gateway_process.h"
#include "message_pump.h"
#include "temp_dir.h"
#include "win/codepage.h"
#include "wininet/wininet.h"

namespace q9parsertest {

using q9test::PumpFor;
using q9test::PumpUntil;

// The owner of parsers: records each end report.
class Owner : public q9com::ObjectRoot, public UParserCallback {
 public:
  struct Report {
    IUnknown* parser;
    LONG context;
    HRESULT result;
  };
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_UParserCallback) return static_cast<UParserCallback*>(this);
    return nullptr;
  }
  HRESULT OnDocumentComplete(IUnknown* parser, VARIANT* context, HRESULT result) override {
    reports.push_back({parser, context && context->vt == VT_I4 ? context->lVal : -1, result});
    return S_OK;
  }
  HRESULT OnRedirect(BSTR) override { return S_OK; }
  HRESULT OnBeforeNavigate(BSTR) override { return S_OK; }
  std::vector<Report> reports;
};

// A receiver of a download engine's notifications.
class Receiver : public q9com::ObjectRoot, public UBindStatusCallbackNotify {
 public:
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_UBindStatusCallbackNotify)
      return static_cast<UBindStatusCallbackNotify*>(this);
    return nullptr;
  }
  HRESULT OnData(UBindStatusCallback* download, const char* data, DWORD sizeOrResult) override {
    if (data) {
      body.append(data, sizeOrResult);
      if (onFirstData && !stoppedOnce) {
        stoppedOnce = true;
        onFirstData(download);
      }
    } else {
      ++ends;
      result = static_cast<HRESULT>(sizeOrResult);
    }
    return S_OK;
  }
  HRESULT OnObjectAvailable(UBindStatusCallback*, REFIID, IUnknown*) override { return S_OK; }
  HRESULT OnProgress(UBindStatusCallback*, ULONG, ULONG, ULONG code, LPCWSTR text) override {
    if (code == BINDSTATUS_REDIRECTING) redirects.push_back(text ? WideToUtf8(text) : "");
    return S_OK;
  }
  std::string body;
  std::vector<std::string> redirects;
  int ends = 0;
  HRESULT result = static_cast<HRESULT>(0x8000000A);  // E_PENDING: no end yet
  std::function<void(UBindStatusCallback*)> onFirstData;
  bool stoppedOnce = false;
};

class GatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<q9test::TempDir>();
    gw_ = std::make_unique<q9gw::GatewayProcess>();
    ::setenv("SSL_CERT_FILE", gw_->caFile().c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    gw_.reset();
    dir_.reset();
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("XDG_DATA_HOME");
  }
  void SetUp() override {
    gw_->reset();
    InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
  }

  static std::string Base() { return "https://localhost:" + std::to_string(gw_->httpsPort()); }
  static std::u16string Url(const std::string& path) { return Utf8ToWide((Base() + path).c_str()); }

  static std::unique_ptr<q9test::TempDir> dir_;
  static std::unique_ptr<q9gw::GatewayProcess> gw_;
};

inline std::unique_ptr<q9test::TempDir> GatewayTest::dir_;
inline std::unique_ptr<q9gw::GatewayProcess> GatewayTest::gw_;

}  // namespace q9parsertest
