// A whole session through an authenticating proxy (squid on loopback, Basic
// and NTLM): the session's proxy credentials answer the proxy's challenges of
// every gateway request, and credentials the proxy refuses fail the logon.
#include <sstream>
#include <string>

#include "logon_fixture.h"
#include "proxy_peers.h"
#include "wait_until.h"

namespace {

using q9logontest::LogonTest;
using q9logontest::PumpUntil;

constexpr HRESULT kAuthenticationRequired = static_cast<HRESULT>(0x800C0009);

struct ProxyCase {
  const char* name;
  bool ntlm;
  const char16_t* user;
  const char16_t* domain;
  const char16_t* password;
  const char* logged;  // what the proxy's log names the user with
};

class ProxyRoad : public LogonTest, public ::testing::WithParamInterface<ProxyCase> {
 protected:
  void SetUp() override {
    LogonTest::SetUp();
    self_->adapters = 1;
  }
  void TearDown() override {
    INTERNET_PROXY_INFO direct{INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr};
    InternetSetOptionA(nullptr, INTERNET_OPTION_PROXY, &direct, sizeof direct);
    LogonTest::TearDown();
  }
  void StartProxy(bool ntlm) {
    q9peers::SquidOptions o;
    if (ntlm)
      o.ntlm = true;
    else
      o.basicUsers["alice"] = "pr0xy";
    // The proxy's folder is outside this test's private one, which the
    // proxy's own user (squid run as root changes to it) could not reach.
    const std::string mine = getenv("TMPDIR");
    ::unsetenv("TMPDIR");
    squid_ = std::make_unique<q9peers::Squid>(o);
    ::setenv("TMPDIR", mine.c_str(), 1);
    CComBSTR host(u"127.0.0.1");
    ASSERT_EQ(api_->SetProxy(2, host, squid_->port()), S_OK);
  }
  void Credentials(const char16_t* user, const char16_t* domain, const char16_t* password) {
    CComBSTR u(user), d(domain), p(password);
    ASSERT_EQ(api_->SetUserProxyCredentials(u, d, p), S_OK);
  }
  bool Next() {
    std::size_t want = journal_.size() + 1;
    return PumpUntil([&] { return journal_.size() >= want; });
  }
  // Tunnels the proxy opened to the gateway for a user whose name holds this text.
  std::size_t Tunnels(const std::string& user) {
    std::istringstream log(squid_->accessLog());
    const std::string gateway = " CONNECT localhost:" + std::to_string(Port()) + " ";
    std::size_t n = 0;
    for (std::string line; std::getline(log, line);) {
      const std::size_t at = line.find(gateway);
      if (at != std::string::npos && line.find("TCP_TUNNEL/200") != std::string::npos &&
          line.find(user, at + gateway.size()) != std::string::npos)
        ++n;
    }
    return n;
  }
  std::unique_ptr<q9peers::Squid> squid_;
};

TEST_P(ProxyRoad, TheWholeSessionGoesThroughTheProxyWithTheSessionsCredentials) {
  const ProxyCase& c = GetParam();
  StartProxy(c.ntlm);
  Credentials(c.user, c.domain, c.password);
  ASSERT_TRUE(Opened()) << (journal_.empty() ? "" : journal_.back());
  journal_.clear();

  CComBSTR vpn(u"VPN");
  ASSERT_EQ(api_->GetFavorites(vpn), S_OK);
  ASSERT_TRUE(Next());
  EXPECT_EQ(journal_.back(), "VOnGetFavorites(VPN,0,bag1)");
  ASSERT_EQ(api_->CheckSession(), S_OK);
  ASSERT_TRUE(Next());
  EXPECT_EQ(journal_.back().rfind("VOnCheckSessionComplete(", 0), 0u) << journal_.back();
  ASSERT_EQ(api_->ResetSessionTimeout(), S_OK);
  ASSERT_TRUE(Next());
  EXPECT_EQ(journal_.back().rfind("VOnResetSessionTimeoutComplete(", 0), 0u) << journal_.back();
  ASSERT_EQ(api_->CloseSession(), S_OK);
  ASSERT_TRUE(Next());
  EXPECT_EQ(journal_.back(), "VOnCloseSession()");

  // Token, logon form, logon post, landing page, favourites, check, reset, close:
  // each one a tunnel the proxy opened for the user. The proxy logs a tunnel
  // when it ends, which for the last one may come a moment after the close.
  EXPECT_TRUE(q9test::WaitUntil([&] { return Tunnels(c.logged) >= 8u; }, std::chrono::seconds(30)))
      << squid_->accessLog();
}
INSTANTIATE_TEST_SUITE_P(Proxies, ProxyRoad,
                         ::testing::Values(ProxyCase{"Basic", false, u"alice", nullptr, u"pr0xy", "alice"},
                                           ProxyCase{"Ntlm", true, u"bob", u"CORP", u"any", "bob"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProxyRoad, CredentialsTheProxyRefusesFailTheLogon) {
  StartProxy(false);
  const struct {
    const char16_t* user;
    const char16_t* password;
  } cases[] = {{u"alice", u"wrong"}, {nullptr, nullptr}};
  for (const auto& c : cases) {
    Credentials(c.user, nullptr, c.password);
    journal_.clear();
    ASSERT_EQ(Open(), S_OK);
    ASSERT_TRUE(Next());
    EXPECT_EQ(journal_, std::vector<std::string>{Failed("Cannot connect", kAuthenticationRequired)});
    EXPECT_EQ(SessionId(), "");
    ExpectLogonEnded();
  }
  EXPECT_TRUE(gw_->recorded().empty()) << "nothing reached the gateway";
}

}  // namespace
