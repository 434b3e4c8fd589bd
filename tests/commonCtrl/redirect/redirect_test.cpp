// URL classes, SAML and redirect decisions, the pre-configuration markers, and
// the gateway probe against the simulated gateway.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "VRQRedirectDetection.h"
#include "WebBrowserHelpers.h"
#include "capture_log.h"
#include "gateway_process.h"
#include "probe_run.h"
#include "registry_sandbox.h"
#include "u_eventhandlerimpl.h"
#include "u_processinit.h"

using namespace q9;

namespace {

// Wraps the text in a string variant, the form CheckURL accepts, and returns its class number. In
// these tests 0 means the argument was turned away unexamined, while 1 is the answer for an
// address that was examined and fits no special class.
LONG Check(const std::string& text) {
  CComVariant v(text.c_str());
  return WebBrowserHelpers::CheckURL(&v);
}

// The rows fix which rule wins. hangup.php3 lies under /vdesk/ but gives 2, so the logout pages
// come before the general class 3. The path is compared with case, since /VDESK/ gives 1, while
// about:blank matches in either case. /vdesk/ counts at the start of the path alone: deeper down,
// in the query or behind javascript: it gives 1.
TEST(CheckURL, Classes) {
  struct Case {
    std::string url;
    LONG expected;
  } cases[] = {
      {"ABOUT:BLANK", 4},
      {"about:blank", 4},
      {"https://gw.example.com/vdesk/hangup.php3?x=1", 2},
      {"https://gw.example.com/my.logout.php3", 2},
      {"https://gw.example.com/my.logout.php3?errorcode=19", 2},
      {"https://gw.example.com/VDESK/", 1},
      {"https://gw.example.com/vdesk/webtop.eui", 3},
      {"https://gw.example.com/vdesk/", 3},
      {"http://gw.example.com:8080/vdesk/index.php3", 3},
      {"https://gw.example.com/", 1},
      {"https://gw.example.com", 1},
      {"https://gw.example.com/x/vdesk/", 1},
      {"https://gw.example.com/?r=/vdesk/", 1},
      {"javascript:void(0)", 1},
      {"javascript:/vdesk/webtop.eui", 1},
      {"no url", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Check(c.url), c.expected) << c.url;
}

TEST(CheckURL, InvalidArgumentsAndLimits) {
  CaptureLog log;
  EXPECT_EQ(WebBrowserHelpers::CheckURL(nullptr), 0);
  CComVariant number(LONG{5});
  EXPECT_EQ(WebBrowserHelpers::CheckURL(&number), 0);
  CComVariant null;
  null.vt = VT_BSTR;
  null.bstrVal = nullptr;
  EXPECT_EQ(WebBrowserHelpers::CheckURL(&null), 0);
  // One line for each refusal above: a null pointer, a number, and a string variant whose pointer
  // is null.
  EXPECT_EQ(log.Count("Invalid arguments"), 3);

  EXPECT_EQ(Check(""), 1);  // examined, and refused by the URL splitter
  // The two spaces are where the address would stand; it is empty here.
  EXPECT_TRUE(log.Contains("Invalid URL  (error: 12006)"));
  // A refused address reaches the log in its loggable form.
  EXPECT_EQ(Check("gw.example.com/x?token=s3cr3t"), 1);
  EXPECT_TRUE(log.Contains("Invalid URL gw.example.com/x?token=*** (error: ")) << log.Text();
  // Searches the whole captured log, so the token may not slip out through another line either.
  EXPECT_FALSE(log.Contains("s3cr3t"));

  // The prefix is 29 characters long, so the total is exactly 10240, the longest address still
  // classified. One more character gives 0, as for an invalid argument, and not 1.
  std::string longest = "https://gw.example.com/vdesk/" + std::string(10240 - 29, 'a');
  ASSERT_EQ(longest.size(), 10240u);
  EXPECT_EQ(Check(longest), 3);
  EXPECT_EQ(Check(longest + "a"), 0);
}

// In the URL a marker has to be a whole piece between separators, as a name or a value, in any
// case. /saml/SAMLRequest is one longer piece and fails, and so does 1?SAMLart, because a second
// question mark does not split. Post data is searched as plain text, so a marker at the end of a
// sentence is enough. An empty URL gives false even when the post data holds a marker.
TEST(SamlUrl, TokensAndPostData) {
  struct Case {
    const char* url;
    const char* post;
    bool expected;
  } cases[] = {
      {"/sso?SAMLRequest=abc", "", true},
      {"/sso?samlart=1", "", true},
      {"/saml/SAMLRequest", "", false},
      {"/a?x=SAMLResponse", "", true},
      {"/a?b=1?SAMLart=2", "", false},
      {"SAMLResponse?x=1", "", true},
      {"/a?&&=SAMLart", "", true},
      {"", "SAMLResponse=abc", false},
      {"/plain", "SAMLResponse=abc", true},
      {"/plain", "relay=1&x=I+have+a+samlrequest", true},
      {"/plain", "user=a&password=b", false},
      {"/plain", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VRQRedirectDetection::isSAMLUrl(c.url, c.post), c.expected) << c.url << " / " << c.post;
}

// True needs an https target on another host, a known previous address and no SAML marker in the
// URL or post data. Hosts compare without case, and a change of port alone is no change of host:
// gw.example.com:8443 after gw.example.com gives false.
TEST(PotentialRedirect, Table) {
  CaptureLog log;
  struct Case {
    const char* next;
    const char* previous;
    const char* post;
    bool expected;
  } cases[] = {
      {"https://GW.example.com/a", "https://gw.example.com/b", "", false},
      {"http://other.example.com/", "https://gw.example.com/", "", false},
      {"https://other.example.com/", "http://gw.example.com/", "", true},
      {"https://other.example.com/", "https://gw.example.com/", "", true},
      {"https://gw.example.com:8443/", "https://gw.example.com/", "", false},
      {"http://gw.example.com/", "https://gw.example.com:8443/", "", false},
      {"https://idp.example.com/sso?SAMLRequest=x", "https://gw.example.com/", "", false},
      {"https://idp.example.com/acs", "https://gw.example.com/", "SAMLResponse=abc", false},
      {"JavaScript:void(0)", "https://gw.example.com/", "", false},
      {"", "https://gw.example.com/", "", false},
      {"https://other.example.com/", "", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VRQRedirectDetection::isPotentialRedirect(c.next, c.previous, c.post), c.expected)
        << c.next << " from " << c.previous;
  EXPECT_TRUE(log.Contains("is a SAML Url"));

  // Both calls return false, but for different reasons that the log alone tells apart: the ftp
  // address is parsed and its service refused, while the relative one raises an exception that is
  // caught inside.
  EXPECT_FALSE(VRQRedirectDetection::isPotentialRedirect("ftp://other.example.com/", "https://gw.example.com/", ""));
  EXPECT_TRUE(log.Contains("3, Unexpected service"));
  EXPECT_FALSE(VRQRedirectDetection::isPotentialRedirect("/relative/page", "https://gw.example.com/", ""));
  EXPECT_TRUE(log.Contains("EXCEPTION caught: Exception thrown detecting redirect"));
}

TEST(PreConfigHeader, MarkersInOrder) {
  const std::string a = "<?xml version=\"1.0\" encoding=\"utf-8\"?>", b = "<PROFILE VERSION=\"2.0\">",
                    c = "<SESSION LIMITED=\"YES\"><SAVEONEXIT>";
  // Other text may stand between the markers, here a line break and <X/>. The last marker ends
  // with the opening SAVEONEXIT tag, so the value after it plays no part.
  EXPECT_TRUE(VRQRedirectDetection::hasPreConfigHeader((a + "\n" + b + "<X/>\n" + c + "YES").c_str()));
  EXPECT_TRUE(VRQRedirectDetection::hasPreConfigHeader(
      "<?XML VERSION=\"1.0\" ENCODING=\"UTF-8\"?><profile version=\"2.0\"><session limited=\"yes\"><saveonexit>"));
  // All three markers are present here and in the next line; the order alone makes them fail.
  EXPECT_FALSE(VRQRedirectDetection::hasPreConfigHeader((b + a + c).c_str()));
  EXPECT_FALSE(VRQRedirectDetection::hasPreConfigHeader((a + c + b).c_str()));
  EXPECT_FALSE(VRQRedirectDetection::hasPreConfigHeader((a + b).c_str()));
  EXPECT_FALSE(VRQRedirectDetection::hasPreConfigHeader(""));
}

// Runs the probe against a gateway process on the loopback address. Members are built in the order
// declared, so the registry sandbox and the log capture are in place before the gateway starts,
// and they outlive it on the way down.
class VrqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SSL_CERT_FILE", gw.caFile().c_str(), 1);  // the gateway's test CA is the trusted root
    InitProcessEventHandler();
    GetProcessEventHandlerImpl().mEventHandlerSetWindowHandle(UEventHandlerImpl::kSilentOwner);
  }
  std::string https() { return "https://127.0.0.1:" + std::to_string(gw.httpsPort()); }
  std::string http() { return "http://127.0.0.1:" + std::to_string(gw.httpPort()); }

  RegistrySandbox registry;
  CaptureLog log;
  q9gw::GatewayProcess gw;
};

TEST_F(VrqTest, AGatewayOverHttpsOnItsOwnPortAndOverHttp) {
  for (const std::string& base : {https() + "/some/page?x=1", http()}) {
    // Starts each pass with a clean record, so that the count of one request below holds for both
    // addresses.
    gw.reset();
    CString body("old");
    EXPECT_TRUE(VRQRedirectDetection::isVRQ(base.c_str(), body)) << base;
    EXPECT_NE(body.str().find("<PROFILE VERSION=\"2.0\">"), std::string::npos);
    auto rec = gw.recorded();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].method, "GET");
    // The page and query of the given address are dropped; its scheme, host and port decide where
    // the fixed request goes.
    EXPECT_EQ(rec[0].target, "/pre/config.php?version=2.0");
    EXPECT_EQ(rec[0].version, "HTTP/1.0");
    EXPECT_FALSE(rec[0].hasHeader("Cookie"));
    // rfind with position 0 is a starts-with test, so TLS is expected for the https address and
    // not for the http one.
    EXPECT_EQ(rec[0].tls, base.rfind("https", 0) == 0);
  }
}

TEST_F(VrqTest, ARedirectIsNotFollowed) {
  gw.configure(R"({"routes": {"GET /pre/config.php": [{"redirect": ")" + https() + R"(/elsewhere"}]}})");
  CString body("old");
  EXPECT_FALSE(VRQRedirectDetection::isVRQ(https().c_str(), body));
  // The old text must go even though the probe found nothing.
  EXPECT_TRUE(body.IsEmpty());
  EXPECT_TRUE(log.Contains("pre-config empty. Ignore"));
  // A followed redirect would have reached this same gateway and made it two requests.
  EXPECT_EQ(gw.recorded().size(), 1u);
}

TEST_F(VrqTest, MarkersOutOfOrderOrAnotherServer) {
  // The replies are served in turn: first the right markers in the wrong order, then a 404.
  gw.configure(R"({"routes": {"GET /pre/config.php": [
      {"body": "<PROFILE VERSION=\"2.0\"><?xml version=\"1.0\" encoding=\"utf-8\"?><SESSION LIMITED=\"YES\"><SAVEONEXIT>"},
      {"status": 404, "body": "no"}]}})");
  CString body;
  EXPECT_FALSE(VRQRedirectDetection::isVRQ(http().c_str(), body));
  // A body that fails the marker check is still handed to the caller.
  EXPECT_NE(body.str().find("PROFILE"), std::string::npos);
  EXPECT_FALSE(VRQRedirectDetection::isVRQ(http().c_str(), body));
  EXPECT_TRUE(log.Contains("EXCEPTION caught: Exception thrown while downloading pre-config"));
  EXPECT_FALSE(VRQRedirectDetection::isVRQ("ftp://127.0.0.1/", body));
  EXPECT_TRUE(log.Contains("Unexpected service while parsing url. Service:3"));
}

}  // namespace

namespace {

TEST(RedirectProbe, Commands) {
  int rc = -1;
  // The class is printed, not returned: the output is 3 while the exit code stays 0.
  EXPECT_EQ(q9test::RunProbePrivate({"checkurl", "https://gw.example.com/vdesk/webtop.eui"}, &rc), "3\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(q9test::RunProbePrivate({"redirect", "https://b.example.com/", "https://a.example.com/"}, &rc), "1\n");
  // The fourth argument is the post data. With the same two hosts as above, the SAML marker in it
  // turns the 1 into 0.
  EXPECT_EQ(q9test::RunProbePrivate({"redirect", "https://b.example.com/acs", "https://a.example.com/", "SAMLart=1"},
                                    &rc),
            "0\n");
  EXPECT_EQ(q9test::RunProbePrivate({"vrq", "ftp://127.0.0.1/"}, &rc), "0\n");
  // A missing argument shows in the exit code.
  q9test::RunProbePrivate({"checkurl"}, &rc);
  EXPECT_EQ(rc, 1);
}

}  // namespace
