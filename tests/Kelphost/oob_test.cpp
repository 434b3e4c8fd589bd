// The host's requests to the gateway, against the simulated gateway: the
// exchange header as a peer receives it, the answers' headers checked before
// use, the cookies, and what reaches the log.
#include <gtest/gtest.h>

#include <string>

#include "OOBCommunication.h"
#include "URLConnect.h"
#include "capture_log.h"
#include "m_wide.h"
#include "road_fixture.h"
#include "wininet/wininet.h"

namespace {

// The tests script the simulated gateway with JSON, call the request functions against its HTTPS
// port on localhost, and check the return code, the output string, the recorded requests and the
// log. Session identifiers and one-time codes are exchanged in both directions: 0 means success,
// -1 a request that failed or was never sent, and another number an answer whose header is missing
// or malformed. The gateway has to be configured before the call it is to answer, since the script
// decides that answer.
const std::string kSid = "0123456789abcdef0123456789ABCDEF";
const std::string kCode = "c0de0123456789XYZ";

class Exchange : public q9roadtest::RoadTest {
 protected:
  static CStringW Base() { return Widen(("https://localhost:" + std::to_string(gw_->httpsPort())).c_str()); }
  // No log line shows more of a secret than its last eight characters.
  static void ExpectOnlyLastEight(const CaptureLog& log, const std::string& secret) {
    // Looks for the last nine characters: for kSid the log may show 89ABCDEF but not 789ABCDEF,
    // and any longer tail would contain those nine too. The secret needs at least nine characters,
    // or the subtraction wraps and substr throws.
    EXPECT_FALSE(log.Contains(secret.substr(secret.size() - 9))) << log.Text();
  }
};

TEST_F(Exchange, OneTimeCodeForTheSessionIdentifier) {
  gw_->configure(R"({"host": {"codes": {")" + kCode + R"(": ")" + kSid + R"("}}})");
  CaptureLog log;
  CStringW sid;
  EXPECT_EQ(q9::browsers::retrieveSidfromVRQ(Base(), Widen(kCode.c_str()), sid), 0);
  EXPECT_EQ(ToUtf8String(sid), kSid);
  EXPECT_TRUE(log.Contains("session Id(89ABCDEF) retrieved for otc(56789XYZ)"));
  auto records = gw_->recorded();
  ASSERT_EQ(records.size(), 1u);
  // The target ends with the path, so the code travels in the header alone and not in a query
  // string.
  EXPECT_EQ(records[0].target, "/vdesk/get_sessid_for_token.php3");
  // Exactly one header line: the name, a colon and the code, with no blank.
  EXPECT_EQ(records[0].rawHeaderLines("X-ACCESS-Session-Token"),
            std::vector<std::string>{"X-ACCESS-Session-Token:" + kCode});
  ExpectOnlyLastEight(log, kSid);
  ExpectOnlyLastEight(log, kCode);
}

TEST_F(Exchange, AnswersWithoutAGoodIdentifierFail) {
  // 12150 is ERROR_HTTP_HEADER_NOT_FOUND, passed on as the result. A header that is present but
  // malformed gives 13, even when empty. The third value has all 32 characters, so its closing
  // semicolon is what fails it, not its length.
  struct Case {
    std::string headers;
    int result;
  } cases[] = {
      {"[]", 12150},                                                     // 200 without the header
      {R"([["X-ACCESS-Session-ID", "short"]])", 13},                    // not 32 characters
      {R"([["X-ACCESS-Session-ID", "0123456789abcdef0123456789ABCDE;"]])", 13},
      {R"([["X-ACCESS-Session-ID", ""]])", 13},
  };
  CaptureLog log;
  for (const auto& c : cases) {
    gw_->configure(R"({"routes": {"GET /vdesk/get_sessid_for_token.php3": [{"status": 200, "headers": )" + c.headers +
                   "}]}}");
    // Filled beforehand, so that finding it empty shows that a failed call clears the output.
    CStringW sid = u"left over";
    EXPECT_EQ(q9::browsers::retrieveSidfromVRQ(Base(), u"abc", sid), c.result) << c.headers;
    EXPECT_TRUE(sid.IsEmpty());
  }
  EXPECT_TRUE(log.Contains("Failed to retrieve header, 12150"));
  // An error status gives -1, not the 12150 of a 200 answer that lacks the header.
  gw_->configure(R"({"routes": {"GET /vdesk/get_sessid_for_token.php3": [{"status": 403}]}})");
  CStringW sid;
  EXPECT_EQ(q9::browsers::retrieveSidfromVRQ(Base(), u"abc", sid), -1);
  EXPECT_TRUE(log.Contains("Failed to perform request, https://localhost:"));
}

TEST_F(Exchange, NothingIsSentWithoutAGoodCode) {
  CStringW sid;
  EXPECT_EQ(q9::browsers::retrieveSidfromVRQ(Base(), CStringW(), sid), -1);
  EXPECT_EQ(q9::browsers::retrieveSidfromVRQ(CStringW(), u"abc", sid), -1);
  // The line break would end the token's header line and start a second header of the caller's
  // choosing, so the code is refused before a connection carries it.
  EXPECT_EQ(q9::browsers::retrieveSidfromVRQ(Base(), u"abc\r\nX-Other: 1", sid), -1);
  EXPECT_TRUE(gw_->recorded().empty());
}

TEST_F(Exchange, NewCodeForTheSessionThroughItsCookie) {
  gw_->configure(R"({"host": {"sessions": [")" + kSid + R"("]}})");
  CaptureLog log;
  CStringW otc;
  EXPECT_EQ(q9::browsers::retrieveOtcFromSid(Base(), Widen(kSid.c_str()), otc), 0);
  ASSERT_EQ(otc.GetLength(), 32);
  auto records = gw_->recorded();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].cookies["DUROdiredo"], kSid);
  // The cookie stays in the process's store for that address.
  char cookies[512] = {};
  // Holds the buffer's capacity going in; InternetGetCookieA replaces it with the length of the
  // data.
  DWORD size = sizeof cookies;
  std::string address = ToUtf8String(Base()) + "/vdesk/get_token_for_sessid.php3";
  ASSERT_TRUE(InternetGetCookieA(address.c_str(), "DUROdiredo", cookies, &size));
  EXPECT_NE(std::string(cookies).find(kSid), std::string::npos);
  // The new code exchanges for the session again.
  CStringW sid;
  // No codes were configured here, so this works only because the gateway remembers the code it
  // has just issued.
  EXPECT_EQ(q9::browsers::retrieveSidfromVRQ(Base(), otc, sid), 0);
  EXPECT_EQ(ToUtf8String(sid), kSid);
  ExpectOnlyLastEight(log, kSid);
  ExpectOnlyLastEight(log, ToUtf8String(otc));

  gw_->configure(R"({"routes": {"GET /vdesk/get_token_for_sessid.php3": [{"headers": [["X-ACCESS-Session-Token", "a b"]]}]}})");
  // otc still holds the code from the first call, so the check below proves that it is cleared.
  EXPECT_EQ(q9::browsers::retrieveOtcFromSid(Base(), Widen(kSid.c_str()), otc), 13);
  EXPECT_TRUE(otc.IsEmpty());
  gw_->configure(R"({"routes": {"GET /vdesk/get_token_for_sessid.php3": [{"status": 500}]}})");
  EXPECT_EQ(q9::browsers::retrieveOtcFromSid(Base(), Widen(kSid.c_str()), otc), -1);
  // An identifier that would say more than itself in a cookie is not sent.
  EXPECT_EQ(q9::browsers::retrieveOtcFromSid(Base(), u"abc; path=/", otc), -1);
  EXPECT_TRUE(log.Contains("InternetSetCookieEx() failed"));
}

TEST_F(Exchange, TheLaunchTokenIsReportedInItsCookie) {
  // The outcome is judged from outside: by the recorded cookie here, and by the log line after the
  // 404 below.
  q9::browsers::reportToken(Base(), u"tok123", nullptr);
  auto records = gw_->recorded();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, "/my.report.na");
  EXPECT_EQ(records[0].cookies["NAToken"], "tok123");
  CaptureLog log;
  gw_->configure(R"({"routes": {"GET /my.report.na": [{"status": 404}]}})");
  q9::browsers::reportToken(Base(), u"tok123", nullptr);
  EXPECT_TRUE(log.Contains("Failed to perform request, https://localhost:"));
}

TEST_F(Exchange, HeaderLookupOfTheConnector) {
  gw_->configure(R"({"routes": {"GET /h": [{"headers": [["X-One", "first value"]]}]}})");
  URLConnectEx c(INTERNET_OPEN_TYPE_PRECONFIG);
  CString value = "stale";
  // Before a request the result is 0 with an empty value, so 0 alone does not mean that the header
  // was found.
  EXPECT_EQ(c.getHeader("X-One", value), 0u);  // no request yet
  EXPECT_TRUE(value.IsEmpty());
  std::string address = ToUtf8String(Base()) + "/h";
  ASSERT_EQ(c.Connect(address.c_str()), 1);
  // Asked for in lower case though sent as X-One: the lookup ignores case.
  EXPECT_EQ(c.getHeader("x-one", value), 0u);
  EXPECT_STREQ(value.GetString(), "first value");
  EXPECT_EQ(c.getHeader("X-Missing", value), static_cast<DWORD>(ERROR_HTTP_HEADER_NOT_FOUND));
  EXPECT_TRUE(value.IsEmpty());
  // An overlong name is rejected as a bad parameter, not reported as a missing header.
  EXPECT_EQ(c.getHeader(std::string(1025, 'x').c_str(), value), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
