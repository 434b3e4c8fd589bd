// The OAuth logon with the logon's real browsers, under Xvfb: the session
// object of this program runs the authorization-code flow against the tests'
// authorization server with the scripted browser; its token goes to the
// logon-UI process, which opens the session with it as a bearer; and a logon
// page of the embedded browser that redirects to a gateway whose
// pre-configuration names OAuth endpoints runs the flow with them there.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "PropertyBag.h"
#include "gui_pump.h"
#include "logon_fixture.h"
#include "oauth_server.h"
#include "u_processinit.h"

namespace {

using q9logontest::LogonTest;

class OAuthGuiTest : public LogonTest {
 protected:
  static void SetUpTestSuite() {
    LogonTest::SetUpTestSuite();
    InitProcessEventHandler();
    modules_ = q9oauthtest::ServerModules();
  }
  void SetUp() override {
    ASSERT_TRUE(q9web::DisplayAvailable());
    LogonTest::SetUp();
    Advise(IID_IZadEzorirOAuthCompleteCallback);
    opener_ = std::make_unique<q9oauthtest::ScriptedOpener>(dir_.path());
    ASSERT_TRUE(q9oauthtest::ServerInstalled(modules_)) << "oauth2-mock-server could not be installed with npm";
    issuer_ = q9oauthtest::StartServer(server_, modules_, dir_.path() + "/as.log");
    ASSERT_FALSE(issuer_.empty());
  }
  void TearDown() override {
    if (HasFailure()) {
      std::ifstream log(dir_.path() + "/logterminal.txt");
      if (log) std::cerr << log.rdbuf();
      std::cerr.clear();
    }
    if (api_) static_cast<IZadEzorirLoginEx*>(self_)->Stop();
    opener_.reset();
    LogonTest::TearDown();
    LogonUIThread::SetLibraryPath("");
    q9test::GuiPumpFor(50);
  }

  static inline std::string modules_;
  std::string issuer_;
  q9test::Peer server_;
  std::unique_ptr<q9oauthtest::ScriptedOpener> opener_;
};

TEST_F(OAuthGuiTest, TheFlowsTokenGoesToTheLogonUIProcessWhichSendsItAsBearer) {
  q9logontest::SetSingleProcessLogon(0);
  LogonUIThread::SetLibraryPath(Q9QNAPI_LIBRARY);
  CComPtr<IPropertyBagX> bag;
  ASSERT_EQ(q9com::CreateObject<CPropertyBagXImpl>(nullptr, IID_IPropertyBagX, reinterpret_cast<void**>(&bag)), S_OK);
  const std::pair<const char16_t*, std::string> settings[] = {
      {u"hostname", "localhost"},   {u"port", std::to_string(Port())}, {u"username", "alice"},
      {u"password", "secret"},      {u"loginType", "1"},               {u"clientId", "q9-client"},
      {u"scopes", "openid profile"}, {u"oauthDiscoveryURI", issuer_}};
  for (const auto& s : settings) {
    CComVariant v(CComBSTR(Utf8ToWide(s.second.c_str()).c_str()));
    ASSERT_EQ(bag->Add(CComBSTR(s.first), v), S_OK);
  }
  ASSERT_EQ(api_->OpenSessionExWithOAuth(bag), S_OK);
  EXPECT_EQ(self_->m_bOAuthFlowActive, 1);
  ASSERT_TRUE(q9test::GuiPumpUntil([&] { return journal_.size() >= 2; }, 60000)) << ::testing::PrintToString(journal_);
  q9test::GuiPumpFor(300);
  EXPECT_EQ(journal_, (std::vector<std::string>{"VOnOAuthCompleteCallback(0)", "VOnOpenSession(" + Base() + ")"}));
  EXPECT_EQ(self_->m_bOAuthFlowActive, 0);
  // The gateway heard the process (the flow ran here): its first request carried the server's signed token.
  auto requests = gw_->recorded();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().header("Authorization").rfind("Bearer ey", 0), 0u) << requests.front().raw;
  EXPECT_EQ(self_->m_dwLogonFlags & 0x20, 0u) << "the process's run is over";
  ExpectLogonEnded();
}

TEST_F(OAuthGuiTest, APageRedirectingToAGatewayWhosePreconfigurationNamesOAuthEndpointsRunsTheFlowThere) {
  // The pages in this process's browser; the second gateway's pre-configuration names the authorization server.
  q9gw::GatewayProcess second;
  second.configure(R"({"gateway": {"agent_key": ")" + q9logontest::Hex(key_, sizeof key_) + R"("}})");
  second.configure(q9oauthtest::ProfileNamingEndpoints(issuer_));
  const std::string base = "https://127.0.0.1:" + std::to_string(second.httpsPort());
  gw_->configure(R"({"gateway": {"web_page": "redirect", "web_target": ")" + base + R"(/my.policy"}})");
  CComBSTR host(u"localhost"), user(u"alice"), password(u"secret");
  ASSERT_EQ(api_->OpenSessionEx(host, Port(), user, password, nullptr, VARIANT_FALSE), S_OK);
  ASSERT_TRUE(q9test::GuiPumpUntil([&] { return journal_.size() >= 2; }, 60000)) << ::testing::PrintToString(journal_);
  q9test::GuiPumpFor(300);
  EXPECT_EQ(journal_, (std::vector<std::string>{"VOnOAuthCompleteCallback(0)",
                                                "VOnOpenSession(" + base + "/vdesk/index.php3)"}));
  q9oauthtest::ExpectTokenOfTheProfilesEndpoints(second.recorded(), dir_.path() + "/as.log");
  ExpectLogonEnded();
}

}  // namespace
