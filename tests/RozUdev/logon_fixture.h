// A session object of this program against the simulated gateway over TLS:
// private settings (the logon in this process, an agent signing key the
// gateway knows), a private cookie store and temporary folder, a journal of
// the vtable events, and a message pump with a deadline.
#pragma once

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ZadEzorirEx.h"
#include "event_sink.h"
#include "gateway_suite.h"
#include "machine_settings.h"
#include "message_pump.h"
#include "registry/registry.h"
#include "temp_dir.h"
#include "win/codepage.h"
#include "wininet/wininet.h"

namespace q9logontest {

// Longer than the parsers' default: a logon is four requests.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
  return q9test::PumpUntil(done, timeoutMs);
}
using q9test::PumpFor;

using q9apitest::Hex;
using q9apitest::SetMachineValue;
using q9apitest::SetSingleProcessLogon;

// The session object with the address of a hosting page chosen by the test,
// and with the count of operational network adapters it chooses (-1: the machine's).
class HostedSession : public CZadEzorirEx {
 public:
  CString GetBrowserURL() override { return page; }
  int CountOperationalAdapters() override {
    return adapters < 0 ? CZadEzorirEx::CountOperationalAdapters() : adapters;
  }
  CString page;
  int adapters = -1;
};

class LogonTest : public q9gw::GatewaySuite {
 protected:
  void SetUp() override {
    for (const char* name : {"Q9_REGISTRY_ROOT", "TMPDIR", "XDG_DATA_HOME"}) ::setenv(name, dir_.path().c_str(), 1);
    ::unsetenv("LC_ALL");
    ::unsetenv("LC_MESSAGES");
    ::setenv("LANG", "de_DE.UTF-8", 1);
    SetSingleProcessLogon(1);
    RAND_bytes(key_, sizeof key_);
    SetMachineValue("AgentSignatureKey", REG_BINARY, key_, sizeof key_);
    gw_->reset();
    gw_->configure(R"({"gateway": {"agent_key": ")" + Hex(key_, sizeof key_) + R"("}})");
    InternetSetOptionA(nullptr, INTERNET_OPTION_END_BROWSER_SESSION, nullptr, 0);
    ASSERT_EQ(q9com::CreateObject<HostedSession>(nullptr, IID_IZadEzorirExWithOAuthLogin,
                                                 reinterpret_cast<void**>(&api_)),
              S_OK);
    self_ = dynamic_cast<HostedSession*>(api_.get());
    ASSERT_NE(self_, nullptr);
    CComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(api_.QueryInterface(&container), S_OK);
    // The events and the two callbacks of the session check and information.
    for (const IID* iid : {&IID_IZadEzorirEventsEx, &IID_IZadEzorirCheckSessionCallback,
                           &IID_IZadEzorirGetSessionInfoCallback}) {
      CComPtr<IConnectionPoint> point;
      ASSERT_EQ(container->FindConnectionPoint(*iid, &point), S_OK);
      DWORD cookie = 0;
      ASSERT_EQ(point->Advise(static_cast<IZadEzorirEventsEx*>(&sink_), &cookie), S_OK);
      advised_.emplace_back(point, cookie);
    }
  }
  void TearDown() override {
    for (auto& [point, cookie] : advised_) point->Unadvise(cookie);
    advised_.clear();
    api_.Release();
    for (const char* name : {"Q9_REGISTRY_ROOT", "TMPDIR", "XDG_DATA_HOME", "LANG"}) ::unsetenv(name);
  }

  static int Port() { return gw_->httpsPort(); }
  static std::string Base() { return "https://localhost:" + std::to_string(Port()); }
  static std::string Webtop() { return "VOnOpenSession(" + Base() + "/vdesk/index.php3)"; }
  static std::string Failed(const std::string& text, HRESULT hr) {
    return "VOnOpenSessionFailed(" + text + "," + std::to_string(hr) + ")";
  }

  HRESULT Open(const std::u16string& user = u"alice", const std::u16string& password = u"secret",
               const std::u16string& host = u"localhost", int port = -1) {
    CComBSTR h(host.c_str()), u(user.c_str()), p(password.c_str());
    return api_->OpenSession(h, port < 0 ? Port() : port, u, p);
  }
  // Waits for the journal to hold n events, then a little more to see that no other follows.
  bool WaitEvents(std::size_t n, int settleMs = 200) {
    bool ok = PumpUntil([&] { return journal_.size() >= n; });
    PumpFor(settleMs);
    return ok;
  }
  bool Opened() {
    journal_.clear();
    EXPECT_EQ(Open(), S_OK);
    return WaitEvents(1) && journal_ == std::vector<std::string>{Webtop()};
  }
  std::string SessionId() {
    CComBSTR sid;
    CComPtr<IZadEzorirExSession> session;
    api_.QueryInterface(&session);
    session->get_SessionID(&sid);
    return sid ? WideToUtf8(sid) : "";
  }
  // The journal hears that connection point's events too.
  void Advise(const IID& iid) {
    CComPtr<IConnectionPointContainer> container;
    ASSERT_EQ(api_.QueryInterface(&container), S_OK);
    CComPtr<IConnectionPoint> point;
    ASSERT_EQ(container->FindConnectionPoint(iid, &point), S_OK);
    DWORD cookie = 0;
    ASSERT_EQ(point->Advise(static_cast<IZadEzorirEventsEx*>(&sink_), &cookie), S_OK);
    advised_.emplace_back(point, cookie);
  }
  // The credentials of the pages, heard too.
  void AdviseLoginCallback() { Advise(IID_IZadEzorirLoginCallback); }
  // The state every ended logon leaves.
  void ExpectLogonEnded() {
    EXPECT_EQ(self_->m_bLogonInProgress, 0);
    EXPECT_FALSE(self_->m_bstrPassword) << "the password outlived the logon";
  }

  q9test::TempDir dir_;
  unsigned char key_[64];
  std::vector<std::string> journal_;
  q9apitest::Sink sink_{&journal_};
  CComPtr<IZadEzorirExWithOAuthLogin> api_;
  HostedSession* self_ = nullptr;
  std::vector<std::pair<CComPtr<IConnectionPoint>, DWORD>> advised_;
};


}  // namespace q9logontest
