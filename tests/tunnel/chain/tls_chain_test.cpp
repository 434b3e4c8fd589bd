// The chain and the gateway requests over TLS (flags 7 and 8), through squid to
// the simulated gateway's TLS port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "capture_log.h"
#include "chain_support.h"
#include "gateway_process.h"
#include "proxy_peers.h"
#include "registry_sandbox.h"
#include "u_channelchain.h"
#include "u_eventhandlerimpl.h"
#include "u_httpheaderlist.h"
#include "u_processinit.h"
#include "u_quenmar.h"

namespace {

class TlsChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The gateway's test CA is the trusted root; no dialog may ask.
    setenv("SSL_CERT_FILE", gw.caFile().c_str(), 1);
    InitProcessEventHandler();
    GetProcessEventHandlerImpl().mEventHandlerSetWindowHandle(UEventHandlerImpl::kSilentOwner);
    q9peers::SquidOptions o;
    o.ntlm = true;
    squid = std::make_unique<q9peers::Squid>(o);
    handler.findAnswer = 0;
    handler.proxyHost = "127.0.0.1";
    handler.proxyPort = squid->port();
    handler.domain = "CORP";
  }
  RegistrySandbox registry;
  CaptureLog log;
  q9gw::GatewayProcess gw;
  std::unique_ptr<q9peers::Squid> squid;
  TestEventHandler handler;
};

TEST_F(TlsChainTest, Flags7ReachTheGatewayThroughAnNtlmProxy) {
  UChannelChain chain(&handler);
  UPropertyList props;
  props.setValue("TunnelHost", "127.0.0.1");
  props.setIntValue("TunnelPort", gw.httpsPort());
  props.setValue("Location", "/pre/config.php?version=2.0");
  chain.BuildChannels(7, props);
  ASSERT_EQ(chain.getCount(), 3);
  UHTTP http(chain.top());
  AutoMemory body(1000);
  UHttpHeaderList headers;
  ASSERT_EQ(http.makeRequest("GET /pre/config.php?version=2.0 HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", body, headers), 0)
      << chain.getLastErrorText().GetString();
  EXPECT_EQ(headers.statusCode, 200);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(body.bytes())).find("<PROFILE VERSION=\"2.0\">"),
            std::string::npos);
  EXPECT_EQ(handler.requests.size(), 1u);
  auto rec = gw.recorded();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_TRUE(rec[0].tls);
}

TEST_F(TlsChainTest, SessionCookieStaysWithTheOriginalGateway) {
  std::string port = std::to_string(gw.httpsPort());
  gw.configure(R"({"routes": {"GET /a": [{"redirect": "https://localhost:)" + port + R"(/b"}],
                              "GET /b": [{"redirect": "https://127.0.0.1:)" + port + R"(/c"}],
                              "GET /c": [{"body": "done"}],
                              "GET /down": [{"redirect": "http://127.0.0.1:)" + std::to_string(gw.httpPort()) +
               R"(/c"}]}})");
  CString host = "127.0.0.1";
  std::uint16_t p = static_cast<std::uint16_t>(gw.httpsPort());
  int scheme = 0;
  UHttpHeaderList headers;
  EXPECT_STREQ(UQuenmar::doGetRequest(host, p, scheme, "sid-0123456789", "/a", 0, 5, headers, &handler), "done");
  auto rec = gw.recorded();
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[0].cookies.count("DUROdiredo"), 1u);
  EXPECT_EQ(rec[1].cookies.count("DUROdiredo"), 0u);  // localhost is another host
  EXPECT_EQ(rec[2].cookies.count("DUROdiredo"), 1u);  // back on the gateway
  try {
    UQuenmar::getRequest("127.0.0.1", p, "/down", 0);
    ADD_FAILURE() << "no exception";
  } catch (const UException& e) {
    EXPECT_NE(std::string(e.GetMessage()).find("Redirect from HTTPS to HTTP is not allowed"), std::string::npos);
  }
}

// At the highest log level, the session cookie and the user, password and
// secret parameters of redirect targets reach neither log lines nor exception
// texts; hosts, paths and harmless values do.
TEST_F(TlsChainTest, SecretsOfRedirectsAndTheSessionStayOutOfTheLog) {
  const std::string tls = "127.0.0.1:" + std::to_string(gw.httpsPort());
  const std::string plain = "127.0.0.1:" + std::to_string(gw.httpPort());
  gw.configure(R"({"routes": {"GET /a": [{"redirect": "https://alice:Pw1secret@)" + tls +
               R"(/b?sess=Sess1secret&code=Code1secret&lang=en"}],
                              "GET /b": [{"redirect": "/c?ticket=Ticket2secret&n=1"}],
                              "GET /c": [{"body": "done"}],
                              "GET /down": [{"redirect": "http://u:Pw3secret@)" + plain +
               R"(/c?state=State3secret"}],
                              "GET /junk": [{"redirect": "https://u:Pw4secret@127.0.0.1:bad/x?code=Code4secret"}]}})");
  CString host = "127.0.0.1";
  std::uint16_t p = static_cast<std::uint16_t>(gw.httpsPort());
  int scheme = 0;
  UHttpHeaderList headers;
  EXPECT_STREQ(UQuenmar::doGetRequest(host, p, scheme, "sid-Sess0secret", "/a", 0, 5, headers, &handler), "done");
  auto rec = gw.recorded();
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[0].cookies["DUROdiredo"], "sid-Sess0secret");  // sent, and only sent
  std::vector<std::string> texts;
  for (const char* path : {"/down", "/junk"}) {
    try {
      UQuenmar::getRequest("127.0.0.1", p, path, 0);
      ADD_FAILURE() << "no exception for " << path;
    } catch (const UException& e) {
      texts.emplace_back(e.GetMessage());
    }
  }
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_NE(texts[0].find("Redirect from HTTPS to HTTP is not allowed, http://" + plain + "/c?state=***"),
            std::string::npos)
      << texts[0];
  EXPECT_NE(texts[1].find("Unable to parse redirect location, 302, https://127.0.0.1:bad/x"), std::string::npos)
      << texts[1];
  auto logged = [&](const std::string& text) {
    for (const auto& l : log.lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(logged("following redirection request, https://" + tls + "/b?sess=***&code=***&lang=en"));
  EXPECT_TRUE(logged("following redirection request, /c?ticket=***&n=1"));
  for (const auto& l : log.lines) texts.push_back(l);
  for (const auto& t : texts) EXPECT_EQ(t.find("secret"), std::string::npos) << t;
}

TEST_F(TlsChainTest, PlainHttpRedirectToHttpsSwitchesToTls) {
  gw.configure(R"({"routes": {"GET /up": [{"redirect": "https://127.0.0.1:)" + std::to_string(gw.httpsPort()) +
               R"(/c"}], "GET /c": [{"body": "secure"}]}})");
  EXPECT_STREQ(UQuenmar::getRequest("127.0.0.1", static_cast<std::uint16_t>(gw.httpPort()), "/up", 14), "secure");
  auto rec = gw.recorded();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_FALSE(rec[0].tls);
  EXPECT_TRUE(rec[1].tls);
}

}  // namespace
