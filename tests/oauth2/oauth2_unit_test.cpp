// Encodings, URLs, JSON answers, logger, request bodies, redirect handling and
// the loopback server of the OAuth client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "http_server/http_server.h"
#include "oauth2/logger.h"
#include "oauth2/oauth2.h"
#include "oauth2/oauth2_flow.h"
#include "oauth2/responses.h"
#include "oauth2/utils.h"
#include "peer_process.h"
#include "urlparser/url.h"

using namespace oauth2;

namespace {

// Collects what reaches the host sink.
struct LogCapture {
  // Keeps copies of the texts, as the sink is handed bare pointers.
  struct Line {
    std::uint16_t level;
    std::string text, function, file;
  };
  // Guards lines, because the server tests log from a second thread. It is not recursive: code
  // that holds it to walk lines must not log or call Has or Clear, since each of these locks it
  // again.
  static std::mutex mu;
  static std::vector<Line> lines;
  static void Sink(std::uint16_t level, const char* text, std::int32_t, const char* function, const char* file) {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back({level, text, function, file});
  }
  // Clears before installing the sink, so a test sees only what is logged after this point. Lines
  // from an earlier capture would otherwise satisfy Has.
  LogCapture(std::uint16_t level = logger::ALL) {
    Clear();
    OAuth2SetLogHandler(&Sink, level);
  }
  // Runs also when a failed ASSERT leaves the test early, so the sink never outlasts its test. The
  // collected lines stay until the next Clear.
  ~LogCapture() { OAuth2SetLogHandler(nullptr, 0); }
  static void Clear() {
    std::lock_guard<std::mutex> l(mu);
    lines.clear();
  }
  // The text may be any part of a line, but the level must match exactly: a message logged as
  // ERROR is not found when asked for as INFO.
  static bool Has(const std::string& text, std::uint16_t level) {
    std::lock_guard<std::mutex> l(mu);
    for (auto& x : lines)
      if (x.level == level && x.text.find(text) != std::string::npos) return true;
    return false;
  }
};
std::mutex LogCapture::mu;
std::vector<LogCapture::Line> LogCapture::lines;

// The unsigned loop variable keeps both indexes within 0 to 15: the byte 0xe3 gives d[14] and
// d[3], "e3". As a negative signed char it would index before the table.
std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

// The inputs of 0 to 6 bytes cover each padding case: one byte left over gives "==", two give "=",
// none gives no padding. The URL form leaves the padding out.
TEST(OAuthEncoding, Rfc4648Base64AndBase64UrlVectors) {
  struct Case {
    const char* in;
    const char* b64;
    const char* b64url;
  } cases[] = {{"", "", ""},           {"f", "Zg==", "Zg"},         {"fo", "Zm8=", "Zm8"},
               {"foo", "Zm9v", "Zm9v"}, {"foob", "Zm9vYg==", "Zm9vYg"}, {"fooba", "Zm9vYmE=", "Zm9vYmE"},
               {"foobar", "Zm9vYmFy", "Zm9vYmFy"}};
  for (auto& k : cases) {
    EXPECT_EQ(base64Encode(k.in), k.b64) << k.in;
    EXPECT_EQ(base64UrlEncode(k.in), k.b64url) << k.in;
  }
  // The URL alphabet replaces "+" and "/".
  EXPECT_EQ(base64Encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
  // The 24 bits split into the six-bit values 62, 63, 62, 63, the two places where the alphabets
  // differ.
  EXPECT_EQ(base64UrlEncode(std::string("\xfb\xff\xbf", 3)), "-_-_");
}

// sha256 returns the 32 raw digest bytes, not hex text, which is why the challenge has 43
// characters. The digest of the empty string is checked as hex to test the hash apart from the
// encoding.
TEST(OAuthEncoding, Rfc7636AppendixBChallenge) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  EXPECT_EQ(base64UrlEncode(sha256(verifier)), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(Hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Stricter than usual URL encoding: "-", "_", "." and "~" are escaped too. Expected texts
// elsewhere depend on this, such as "access%5Fdenied" in a done address.
TEST(OAuthEncoding, PercentEncodeKeepsOnlyLettersAndDigits) {
  EXPECT_EQ(percentEncode(""), "");
  EXPECT_EQ(percentEncode("aZ09"), "aZ09");
  EXPECT_EQ(percentEncode("-_.~ /"), "%2D%5F%2E%7E%20%2F");
  // A byte above 0x7f must be handled as unsigned, giving two hex digits and no sign extension.
  EXPECT_EQ(percentEncode("\xe9"), "%E9");
  EXPECT_EQ(percentEncode("http://localhost:8000/"), "http%3A%2F%2Flocalhost%3A8000%2F");
  // The two directions are not mirror images: a blank is written as %20, but both %20 and "+" are
  // read as a blank.
  EXPECT_EQ(percentDecode("a%20b+c%26"), "a b c&");
}

// Constructing PkceParams fills the fields. 43 characters is 32 bytes in unpadded base64url. The
// challenge is the hash of the verifier's text, so the two must always change together.
TEST(OAuthEncoding, PkceParametersAreFreshAndWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    PkceParams p;
    // All three fields share one set, so 20 rounds must give 60 different values; a state equal to
    // a verifier would fail as well.
    for (auto* v : {&p.state, &p.code_verifier, &p.code_challenge}) {
      ASSERT_EQ(v->size(), 43u);
      EXPECT_EQ(v->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
      EXPECT_TRUE(seen.insert(*v).second) << "repeated value";
    }
    EXPECT_EQ(p.code_challenge, base64UrlEncode(sha256(p.code_verifier)));
    EXPECT_EQ(p.code_challenge_method, "S256");
  }
  // Shows that randomByte reaches both halves of the signed range. With uniform bytes, missing one
  // half in 1000 draws is practically impossible.
  bool below = false, above = false;
  for (int i = 0; i < 1000; ++i) {
    signed char b = randomByte();
    below |= b < 0;
    above |= b > 0;
  }
  EXPECT_TRUE(below && above);
}

// Parsing fills in what the text leaves out: port 443 for https and "/" for a missing path.
// Rebuilding leaves a default port out again, so the first address comes back unchanged.
TEST(OAuthUrl, ParseKeepsRawTextAndRebuilds) {
  URL u("https://idp.example/cb");
  EXPECT_EQ(u.port, "443");
  EXPECT_EQ(u.path, "/cb");
  EXPECT_EQ(u.query, "");
  EXPECT_EQ(u.toString(), "https://idp.example/cb");
  EXPECT_EQ(URL("http://h").path, "/");
  // Encoded separators stay encoded: %26 and %3D never split the query.
  URL raw("https://h/done?x=a%26b%3Dc&y=%23#frag");
  EXPECT_EQ(raw.query, "x=a%26b%3Dc&y=%23");
  EXPECT_EQ(raw.fragment, "frag");
  EXPECT_EQ(raw.toString(), "https://h/done?x=a%26b%3Dc&y=%23#frag");
  // A port is dropped only when it is the default of the scheme as written: 443 goes from "https"
  // but stays with "Https", as the comparison minds case. User info, IPv6 brackets and addresses
  // without "//" survive the round trip.
  struct Port {
    const char* url;
    const char* text;
  } ports[] = {{"https://h:443/p", "https://h/p"}, {"https://h:8443/p", "https://h:8443/p"},
               {"Https://h:443/p", "Https://h:443/p"}, {"http://u@h/", "http://u@h/"},
               {"http://u:pw@h:80/", "http://u:pw@h/"}, {"http://[::1]:8000/", "http://[::1]:8000/"},
               {"com.example.app://cb/done?x=1", "com.example.app://cb/done?x=1"}, {"app://h:7/", "app://h:7/"},
               {"com.example.app:/cb", "com.example.app:/cb"}, {"about:blank", "about:blank"},
               {"file:///tmp/done.html", "file:///tmp/done.html"}};
  for (auto& p : ports) EXPECT_EQ(URL(p.url).toString(), p.text);
  // Text that cannot be split does not throw; it leaves the parts empty, and callers have to check
  // for that.
  URL bad("no url");
  EXPECT_TRUE(bad.scheme.empty() && bad.host.empty() && bad.path.empty());
}

// Pairs are split at the first "=", so "==1" is an empty name with the value "=1". Empty pairs
// between "&&" are skipped. A "#" that comes first starts the fragment, and a "?" after it no
// longer opens a query.
TEST(OAuthUrl, QueryListsAsWritten) {
  // A name without "=" is written back with one, so this text is not a verbatim copy of the input.
  UrlQuery a("/p?a&b=1");
  EXPECT_EQ(a.paramsToString(), "a=&b=1");
  UrlQuery b("?x=1&&y=2");
  EXPECT_EQ(b.params.size(), 2u);
  UrlQuery c("?==1");
  ASSERT_EQ(c.params.size(), 1u);
  EXPECT_EQ(c.params[0].first, "");
  EXPECT_EQ(c.params[0].second, "=1");
  UrlQuery d("#frag?x=1");
  EXPECT_EQ(d.fragment, "frag?x=1");
  EXPECT_TRUE(d.params.empty());
  // Names are case-sensitive and the first duplicate wins. A missing name gives an empty string,
  // which looks the same as an empty value.
  UrlQuery e("?n=1&N=2&n=3");
  EXPECT_EQ(e.getParam("n"), "1");
  EXPECT_EQ(e.getParam("N"), "2");
  EXPECT_EQ(e.getParam("m"), "");
}

TEST(OAuthUrl, ValidateAndEndpointPolicy) {
  LogCapture log;
  EXPECT_FALSE(validate_uri("https://h/a b"));
  EXPECT_TRUE(LogCapture::Has("URL has invalid space (' ') character. URL:\"https://h/a b\"", logger::ERROR));
  EXPECT_TRUE(validate_uri("https://h/cb?x=1"));
  EXPECT_TRUE(validate_uri("nonsense"));  // rejected by the splitter: empty parts pass
  // An escape inside the host makes the address invalid.
  EXPECT_FALSE(validate_uri("http://h%41/"));
  // Plain http passes only for loopback: 127.x.x.x addresses, localhost and ::1.
  // "127.evil.example" shows why a test for the prefix "127." is not enough: it is a name that can
  // resolve anywhere. Other schemes fail even on loopback.
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {{"https://idp.example/token", true}, {"http://idp.example/token", false},
               {"http://127.0.0.1:9/t", true},      {"http://127.5.6.7/t", true},
               {"http://localhost:1/t", true},      {"http://[::1]:1/t", true},
               {"http://127.evil.example/t", false}, {"ftp://127.0.0.1/t", false}};
  for (auto& k : cases) EXPECT_EQ(isSecureOrLoopback(k.url), k.ok) << k.url;
}

// expires_in may be a number or a string of digits; "soon" gives 0 and does not make the parse
// fail. Fields missing from the answer stay empty.
TEST(OAuthResponses, TokenAnswers) {
  TokenResponse r;
  r.parse(R"({"access_token":"abc","expires_in":3600})");
  EXPECT_EQ(r.access_token, "abc");
  EXPECT_EQ(r.expires_in, 3600);
  EXPECT_TRUE(r.token_type.empty() && r.scope.empty() && r.refresh_token.empty() && r.id_token.empty());
  EXPECT_FALSE(r.refreshTokenReceived);
  TokenResponse s;
  s.parse(R"({"access_token":"a","expires_in":"soon"})");
  EXPECT_EQ(s.expires_in, 0);
  s.parse(R"({"access_token":"a","expires_in":"3600"})");
  EXPECT_EQ(s.expires_in, 3600);
  TokenResponse t;
  // With both flags set, a refresh_token in the answer is noted as received, even an empty one,
  // but the stored value is not replaced.
  t.ignoreRefreshToken = t.checkRefreshTokenPresence = true;
  t.refresh_token = "kept";
  t.parse(R"({"access_token":"a","refresh_token":""})");
  EXPECT_TRUE(t.refreshTokenReceived);
  EXPECT_EQ(t.refresh_token, "kept");
  // An answer that is not JSON throws, so the caller can tell it from a JSON answer that merely
  // lacks a token.
  for (const char* bad : {"", "<html><body>error</body></html>"}) {
    TokenResponse u;
    EXPECT_THROW(u.parse(bad), TokenResponseParseError) << bad;
  }
}

// Unlike a token answer, discovery text that cannot be parsed is logged and does not throw, and
// the earlier values stay. toString leaves out empty fields, so the empty token_endpoint is
// missing from the first result.
TEST(OAuthResponses, DiscoveryRecordAndItsText) {
  OpenIDProviderConfigurationResponse d;
  d.parse(R"({"issuer":"i\"q","authorization_endpoint":"https://a","token_endpoint":""})");
  EXPECT_EQ(d.toString(), R"({"issuer":"i\"q","authorization_endpoint":"https://a"})");
  d.token_endpoint = "t\\\x01";
  EXPECT_EQ(d.toString(), R"({"issuer":"i\"q","authorization_endpoint":"https://a","token_endpoint":"t\\\u0001"})");
  LogCapture log;
  d.parse("not json");
  EXPECT_EQ(d.authorization_endpoint, "https://a");  // unchanged
  EXPECT_TRUE(LogCapture::Has("Failed to parse JSON data. exception: ", logger::ERROR));
}

TEST(OAuthLogger, HostSinkLevelsAndReplacement) {
  {
    // The threshold lets through its own level and the more severe ones, so DEBUG is dropped and
    // three of the four messages arrive.
    LogCapture log(logger::INFO);
    OAUTH2_LOG(logger::ERROR, "T::f") << "e" << 1;
    OAUTH2_LOG(logger::WARNING, "T::f") << "w";
    OAUTH2_LOG(logger::INFO, "T::f") << "i\nnext";
    OAUTH2_LOG(logger::DEBUG, "T::f") << "d";
    // Held to the end of the block while lines is read directly. Logging here would deadlock, as
    // Sink takes the same mutex.
    std::lock_guard<std::mutex> l(LogCapture::mu);
    ASSERT_EQ(LogCapture::lines.size(), 3u);
    EXPECT_EQ(LogCapture::lines[0].text, "e1");
    EXPECT_EQ(LogCapture::lines[2].text, "i\nnext");
    EXPECT_EQ(LogCapture::lines[0].function, "T::f");
    // The sink gets the bare file name, without its directory.
    EXPECT_EQ(LogCapture::lines[0].file, "oauth2_unit_test.cpp");
  }
  // Level 12 is capped at 7; level 0 or no callback leaves no sink and nothing is formatted.
  OAuth2SetLogHandler(&LogCapture::Sink, 12);
  EXPECT_EQ(logger::logger::instance().threshold(), 7);
  OAuth2SetLogHandler(&LogCapture::Sink, 0);
  EXPECT_EQ(logger::logger::instance().threshold(), 0);
  // The macro skips the whole streamed expression when the level is off, so a log statement must
  // not carry side effects the program needs.
  int evaluated = 0;
  OAUTH2_LOG(logger::ERROR, "T::f") << ++evaluated;
  EXPECT_EQ(evaluated, 0);
}

// The builders insert values as they are, so callers must percent-encode first: "c%2Fode" passes
// unchanged, and encoding it again would give "c%252Fode". An empty client_secret drops the field
// altogether; a filled one goes between client_id and code_verifier.
TEST(OAuthRequests, BodiesFieldByField) {
  TokenRequest t{"https://t", percentEncode("http://localhost:8000/"), "cid", "c%2Fode", "verif", ""};
  EXPECT_EQ(t.buildTokenRequestBody(),
            "grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A8000%2F&client_id=cid"
            "&code_verifier=verif&code=c%2Fode");
  t.client_secret = percentEncode("s 1");
  EXPECT_EQ(t.buildTokenRequestBody(),
            "grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A8000%2F&client_id=cid"
            "&client_secret=s%201&code_verifier=verif&code=c%2Fode");
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ((RefreshRequest{"https://t", "rt", "", ""}.buildRefreshRequestBody()),
            "grant_type=refresh_token&refresh_token=rt");
  AuthorizationRequest a{"https://a/auth?tenant=1", percentEncode("http://localhost:8000/"), "cid", "st",
                         percentEncode("openid profile"), "ch", "S256"};
  EXPECT_EQ(a.buildAuthorizationUrl(),
            "https://a/auth?tenant=1?client_id=cid&response_type=code&redirect_uri=http%3A%2F%2Flocalhost%3A8000%2F"
            "&state=st&scope=openid%20profile&code_challenge=ch&code_challenge_method=S256");
}

// The well-known suffix is added only if it is not there yet, without doubling a slash, and an
// empty issuer stays empty.
TEST(OAuthRequests, DiscoveryAndRedirectAddresses) {
  using F = OAuth2AuthorizationCodeFlow;
  EXPECT_EQ(F::getDiscoveryURI(""), "");
  EXPECT_EQ(F::getDiscoveryURI("https://i"), "https://i/.well-known/openid-configuration");
  EXPECT_EQ(F::getDiscoveryURI("https://i/"), "https://i/.well-known/openid-configuration");
  EXPECT_EQ(F::getDiscoveryURI("https://i/.well-known/openid-configuration"),
            "https://i/.well-known/openid-configuration");
  EXPECT_EQ(F::formatListenerURI("127.0.0.1", "8000", "/"), "http://127.0.0.1:8000/");
  // An IPv6 address needs brackets, or its colons would run into the port. A path without a
  // leading slash is given one.
  EXPECT_EQ(F::formatListenerURI("::1", "8000", "/"), "http://[::1]:8000/");
  EXPECT_EQ(F::formatListenerURI("::1", "8000", "cb"), "http://[::1]:8000/cb");
  EXPECT_EQ(F::getRedirectURI("http://127.0.0.1:8000/"), "http://localhost:8000/");
  EXPECT_EQ(F::getRedirectURI("HTTP://127.0.0.1:8000/"), "http://localhost:8000/");
  EXPECT_EQ(F::getRedirectURI("http://[::1]:8000/"), "http://localhost:8000/");
  EXPECT_EQ(F::getRedirectURI("http://10.0.0.1:8000/"), "http://10.0.0.1:8000/");
}

// Each value is decoded and then encoded anew: "two+words" becomes "two words" and then
// "two%20words", while "e%26state%3Dx" ends up as it began. Empty values add no parameter. The
// first one added is joined with "&" if the address already has a query, otherwise with "?".
TEST(OAuthRedirect, DoneAddressCarriesEncodedErrors) {
  using F = OAuth2AuthorizationCodeFlow;
  LogCapture log;
  EXPECT_EQ(F::getOAuthDoneURI("https://d/done?a=1", "access_denied", "", ""),
            "https://d/done?a=1&error=access%5Fdenied");
  // Whatever arrives cannot add pairs or change the address.
  EXPECT_EQ(F::getOAuthDoneURI("https://d/x", "e%26state%3Dx", "two+words", "https://e/?q"),
            "https://d/x?error=e%26state%3Dx&error_description=two%20words&error_uri=https%3A%2F%2Fe%2F%3Fq");
  // The address is split and rebuilt even with nothing to add, so the default port disappears.
  EXPECT_EQ(F::getOAuthDoneURI("https://d:443/x", "", "", ""), "https://d/x");
  EXPECT_EQ(F::getOAuthDoneURI("", "e", "", ""), "");
  EXPECT_TRUE(LogCapture::Has("Failed to obtain Done URI: URI argument is empty.", logger::ERROR));
  // Path and query each within the splitter's 2048 characters, 4095 in all.
  std::string at4095 = "https://d/" + std::string(2047, 'a') + "?q=" + std::string(2035, 'b');
  // 10 + 2047 + 3 + 2035 = 4095. The path with its slash is exactly 2048 characters and the query
  // 2037, so one more character breaks only the limit on the total.
  ASSERT_EQ(at4095.size(), 4095u);
  EXPECT_EQ(F::getOAuthDoneURI(at4095, "", "", ""), at4095);
  EXPECT_EQ(F::getOAuthDoneURI(at4095 + "a", "", "", ""), "");
  EXPECT_TRUE(LogCapture::Has("URI length (4096) is longer that expected limit (4095).", logger::ERROR));
}

// The callback's return value steers the server: true keeps it listening, false ends the run. A
// wrong state must give true, or a stray request could end the login before the real redirect
// arrives.
TEST(OAuthRedirect, CallbackChecksStateBeforeAnythingElse) {
  OAuth2AuthorizationCodeFlow flow("cid", "", "https://a/auth", "https://a/token", "https://d/done?x=1");
  const std::string state = flow.pkce().state;
  LogCapture log;
  http_server::response r;
  // Wrong state: no done page, no code, keep listening.
  EXPECT_TRUE(flow.http_server_callback({"GET", "?code=evil&state=wrong&error=x"}, r));
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.location.empty());
  EXPECT_TRUE(LogCapture::Has("\nrequest state mismatch", logger::ERROR));
  {
    // The inner block releases the mutex before the next Has, which locks it again.
    std::lock_guard<std::mutex> l(LogCapture::mu);
    for (const auto& line : LogCapture::lines) {
      EXPECT_EQ(line.text.find(state), std::string::npos) << line.text;  // neither value is logged
      EXPECT_EQ(line.text.find("wrong"), std::string::npos) << line.text;
    }
  }
  // Error redirect with the right state: done page with the error, no code.
  http_server::response e;
  EXPECT_FALSE(flow.http_server_callback({"GET", "?error=access_denied&state=" + state}, e));
  EXPECT_EQ(e.status, 302);
  EXPECT_EQ(e.location, "https://d/done?x=1&error=access%5Fdenied");
  EXPECT_TRUE(LogCapture::Has("Failed to obtain code - missing", logger::ERROR));
  // The genuine redirect.
  http_server::response g;
  // The fragment has to be cut off before the state is compared; otherwise "#f" would count as
  // part of it and the check would fail.
  EXPECT_FALSE(flow.http_server_callback({"GET", "?code=c%2F1&state=" + state + "#f"}, g));
  EXPECT_EQ(g.status, 302);
  EXPECT_EQ(g.location, "https://d/done?x=1");
  EXPECT_FALSE(LogCapture::Has("c%2F1", logger::DEBUG));  // the code is never logged
  // Without a done address there is nowhere to redirect to, so the answer is a small page with
  // status 200.
  OAuth2AuthorizationCodeFlow plain("cid", "", "https://a/auth", "https://a/token", "");
  http_server::response p;
  EXPECT_FALSE(plain.http_server_callback({"GET", "?code=c&state=" + plain.pkce().state}, p));
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.body, "<html><body>OK. You can close this page now ...</body></html>");
  EXPECT_EQ(p.contentType, "text/html");
}

// A null or empty required argument gives a null handle. The client secret and done address may be
// empty. In the async variant an empty second argument or a null third one is refused.
TEST(OAuthCInterface, CreationArgumentsAndNullHandles) {
  OAuth2Handle ok = OAuth2CreateFlow("cid", "", "https://a", "https://t", "");
  EXPECT_NE(ok, nullptr);
  OAuth2Close(ok);
  EXPECT_EQ(OAuth2CreateFlow("", "s", "https://a", "https://t", ""), nullptr);
  EXPECT_EQ(OAuth2CreateFlow("cid", "s", "", "https://t", ""), nullptr);
  EXPECT_EQ(OAuth2CreateFlow("cid", "s", "https://a", nullptr, ""), nullptr);
  EXPECT_EQ(OAuth2CreateFlowAsync("cid", "", "s", ""), nullptr);
  EXPECT_EQ(OAuth2CreateFlowAsync("cid", "https://i", nullptr, ""), nullptr);
  LogCapture log;
  // Filled beforehand to show that a call on a null handle leaves the caller's buffer alone.
  char buf[8] = "keep";
  OAuth2GetAccessToken(nullptr, buf, sizeof buf);
  EXPECT_STREQ(buf, "keep");
  OAuth2Cancel(nullptr);
  OAuth2Close(nullptr);
  OAuth2SetClientSecret(nullptr, "x");
  OAuth2SetOpenUrlCallback(nullptr, nullptr, nullptr);
  // Asking for a token without a handle is logged as an error; cancelling or closing one only as
  // information.
  EXPECT_TRUE(LogCapture::Has("OAuth2GetAccessToken: Invalid OAuth2 handle", logger::ERROR));
  EXPECT_TRUE(LogCapture::Has("OAuth2Cancel: Invalid OAuth2 handle", logger::INFO));
  EXPECT_TRUE(LogCapture::Has("OAuth2Close: Invalid OAuth2 handle", logger::INFO));
  OAuth2Handle h = OAuth2CreateFlow("cid", "", "https://a", "https://t", "");
  OAuth2SetClientSecret(h, nullptr);
  EXPECT_TRUE(LogCapture::Has("Failed to obtain client secret", logger::ERROR));
  OAuth2Close(h);
}

// A flow whose steps are the real ones except the clock and the browser, to
// check the cache and the failure texts without a network.
class ClockFlow : public OAuth2AuthorizationCodeFlow {
 public:
  using OAuth2AuthorizationCodeFlow::OAuth2AuthorizationCodeFlow;
  // A clock that stands still, so the expiry checks depend on nothing but the numbers set in the
  // test.
  std::int64_t now = 1'700'000'000;
  std::int64_t currentTime() override { return now; }
  // Fills the token record as a finished run would leave it. The expiry is an absolute time in
  // seconds on the same clock as currentTime.
  void cache(const std::string& token, std::uint32_t expiry) { m_tokenInfo = {token, "", expiry}; }
};

// A cached token is returned without any request as long as its expiry lies after the current
// time: 1,700,000,100 against 1,700,000,000 leaves the 100 seconds seen in the log.
TEST(OAuthFlow, CacheRulesAndBrowserFailure) {
  ClockFlow flow("cid", "", "https://a/auth", "https://a/token", "");
  flow.cache("cached", static_cast<std::uint32_t>(flow.now + 100));
  LogCapture log;
  EXPECT_EQ(flow.GetAuthorizationToken(), "cached");
  EXPECT_TRUE(LogCapture::Has("Token expires in100", logger::DEBUG));
  // Expiring this very second counts as expired: the run goes on to the browser,
  // which is missing here.
  flow.cache("cached", static_cast<std::uint32_t>(flow.now));
  // Without a callback the run stops at the browser step and never has to wait for a redirect.
  flow.setOpenUrlCallback(nullptr, nullptr);
  EXPECT_EQ(flow.GetAuthorizationToken(), "");
  EXPECT_TRUE(LogCapture::Has("Access token has expired", logger::DEBUG));
  EXPECT_TRUE(LogCapture::Has("Failed to obtain Open URL", logger::ERROR));
  EXPECT_TRUE(LogCapture::Has("OpenUrl failed. URL: https://a/auth?client_id=cid&response_type=code", logger::ERROR));
  // The run's state is a secret of the flow: the logged address masks it.
  const std::string state = flow.pkce().state;
  // An empty string is found in any text, so an empty state would make the search below
  // meaningless.
  ASSERT_FALSE(state.empty());
  EXPECT_TRUE(LogCapture::Has("&state=***&", logger::ERROR));
  // Taken only after the last Has, which locks the same mutex.
  std::lock_guard<std::mutex> l(LogCapture::mu);
  for (const auto& line : LogCapture::lines) EXPECT_EQ(line.text.find(state), std::string::npos) << line.text;
}

// An exception must not cross the C interface, so the one thrown by the caller's own callback is
// turned into a log line and a false result.
TEST(OAuthCInterface, NoExceptionLeavesTheInterface) {
  OAuth2Handle flow = OAuth2CreateFlow("cid", "", "https://a/auth", "https://a/token", "");
  ASSERT_NE(flow, nullptr);
  // A lambda without captures converts to the plain function pointer the interface takes.
  OAuth2SetOpenUrlCallback(
      flow, [](const char*, std::uint32_t, void*) -> bool { throw std::runtime_error("browser gone"); }, nullptr);
  LogCapture log;
  char buffer[16] = "untouched";
  EXPECT_FALSE(OAuth2GetAccessToken(flow, buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_TRUE(LogCapture::Has("OAuth2GetAccessToken: exception: browser gone", logger::ERROR));
  EXPECT_TRUE(LogCapture::Has("Failed to obtain authorization token", logger::ERROR));
  OAuth2Close(flow);
}

TEST(OAuthFlow, PlainHttpEndpointsElsewhereAreRefused) {
  OAuth2AuthorizationCodeFlow flow("cid", "", "http://idp.example/auth", "http://idp.example/token", "");
  bool opened = false;
  // Sets the flag through the context pointer and returns true. The flag must stay false, which
  // shows that the endpoints are checked before the browser is opened.
  flow.setOpenUrlCallback([](const char*, std::uint32_t, void* c) { return *static_cast<bool*>(c) = true; },
                          &opened);
  LogCapture log;
  EXPECT_EQ(flow.GetAuthorizationToken(), "");
  EXPECT_FALSE(opened);
  EXPECT_TRUE(LogCapture::Has("Endpoints must use https", logger::ERROR));
}

// ---- the loopback server on its own ----

struct Answer {
  std::string raw;
};

// Sends one request and collects the raw answer until the server closes the connection. An empty
// result also stands for a refused connection, which the tests use to show that a port is no
// longer listening.
Answer Ask(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Answer ans;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    (void)!write(fd, request.data(), request.size());
    // Limits each single read to 5 seconds, so a server that keeps silent cannot hang the test.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) ans.raw.append(buf, n);
  }
  close(fd);
  return ans;
}

// Filled on the thread that runs the server and has no lock, so tests read it only after run has
// returned or its thread is joined.
struct Seen {
  std::vector<http_server::reqest> requests;
  int stopAfter = 1;
};

// Returns true while more requests are wanted: with stopAfter 3 the first two calls give true and
// the third gives false, which stops the server.
bool Record(void* ctx, const http_server::reqest& req, http_server::response& resp) {
  auto* s = static_cast<Seen*>(ctx);
  s->requests.push_back(req);
  resp.body = "hello";
  return static_cast<int>(s->requests.size()) < s->stopAfter;
}

TEST(OAuthServer, AnswersGetAndRefusesOtherMethods) {
  LogCapture log;
  http_server server;
  Seen seen;
  seen.stopAfter = 3;
  int port = q9test::FreePort();
  // Asserted before the thread exists: leaving the test with an unjoined std::thread would
  // terminate the process.
  ASSERT_TRUE(server.bind({{"127.0.0.1", static_cast<std::uint16_t>(port)}}, &Record, &seen));
  std::thread runner([&] { server.run(); });
  // Refused by the server itself, without reaching the callback, so it does not count towards the
  // three requests.
  Answer put = Ask(port, "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(put.raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << put.raw;
  EXPECT_NE(put.raw.find("Content-Type: text/plain"), std::string::npos);
  EXPECT_NE(put.raw.find("\r\n\r\nInvalid request-method 'PUT'"), std::string::npos);
  EXPECT_EQ(put.raw.find("Server:"), std::string::npos);
  Answer get = Ask(port, "GET /?code=abc&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(get.raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(get.raw.find("Server: Beast"), std::string::npos);
  EXPECT_NE(get.raw.find("\r\n\r\nhello"), std::string::npos);
  Ask(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  Ask(port, "POST /done?x=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");  // the third: stop
  runner.join();  // the callback said stop: run ends
  // Fatal, because the lines below index three entries.
  ASSERT_EQ(seen.requests.size(), 3u);
  // Targets arrive without their leading slash, so "/" becomes an empty string and "/done?x=1"
  // becomes "done?x=1".
  EXPECT_EQ(seen.requests[0].target, "?code=abc&state=xyz");
  EXPECT_EQ(seen.requests[1].target, "");
  EXPECT_EQ(seen.requests[2].method, "POST");
  EXPECT_EQ(seen.requests[2].target, "done?x=1");
  // These two ERROR lines also appear after a regular stop, so they do not mean that the run
  // failed.
  EXPECT_TRUE(LogCapture::Has("Async accept failed with error: ", logger::ERROR));
  EXPECT_TRUE(LogCapture::Has("Async wait failed with error: ", logger::ERROR));
  EXPECT_EQ(Ask(port, "GET / HTTP/1.1\r\n\r\n").raw, "");  // no longer listening
}

TEST(OAuthServer, BindIsAllOrNothingAndExclusive) {
  LogCapture log;
  int port = q9test::FreePort();
  // first keeps its port bound to the end of the test, which makes each later bind to that port
  // fail.
  http_server first, second;
  Seen seen;
  ASSERT_TRUE(first.bind({{"127.0.0.1", static_cast<std::uint16_t>(port)}}, &Record, &seen));
  EXPECT_FALSE(second.bind({{"127.0.0.1", static_cast<std::uint16_t>(port)}}, &Record, &seen));
  EXPECT_TRUE(LogCapture::Has("Binding to \"127.0.0.1:" + std::to_string(port) + "\" failed with boost exception: ",
                              logger::ERROR));
  // The second endpoint fails: the first one of the call does not stay.
  int other = q9test::FreePort();
  // The free endpoint comes first, so it is already bound when the taken one fails. That third can
  // then bind it shows it was released.
  EXPECT_FALSE(second.bind({{"127.0.0.1", static_cast<std::uint16_t>(other)},
                            {"127.0.0.1", static_cast<std::uint16_t>(port)}},
                           &Record, &seen));
  http_server third;
  EXPECT_TRUE(third.bind({{"127.0.0.1", static_cast<std::uint16_t>(other)}}, &Record, &seen));
  EXPECT_FALSE(second.run());  // nothing bound
  EXPECT_FALSE(third.bind({{"not-an-address", 1}}, &Record, &seen));
}

TEST(OAuthServer, AFailureInsideTheLoopEndsTheRunAsFailed) {
  LogCapture log;
  http_server server;
  int port = q9test::FreePort();
  auto throwing = [](void*, const http_server::reqest&, http_server::response&) -> bool {
    throw std::runtime_error("callback failed");
  };
  ASSERT_TRUE(server.bind({{"127.0.0.1", static_cast<std::uint16_t>(port)}}, throwing, nullptr));
  // Starts true, so the false below must come from run.
  bool ran = true;
  std::thread runner([&] { ran = server.run(); });
  Ask(port, "GET /?code=abc HTTP/1.1\r\nHost: x\r\n\r\n");
  // Joined before ran is read, as the other thread writes it.
  runner.join();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(LogCapture::Has("HTTP server I/O loop failed with exception: callback failed", logger::ERROR));
  EXPECT_EQ(Ask(port, "GET / HTTP/1.1\r\n\r\n").raw, "");  // its listener is closed
}

// run blocks the main thread while the helper waits for an answer and then calls stop. A stop
// asked for from outside counts as success, so run returns true.
TEST(OAuthServer, StopFromAnotherThreadEndsRun) {
  http_server server;
  Seen seen;
  const int port = q9test::FreePort();
  ASSERT_TRUE(server.bind({{"127.0.0.1", static_cast<std::uint16_t>(port)}}, &Record, &seen));
  std::chrono::steady_clock::time_point stoppedAt;
  std::thread stopper([&] {
    // Stopped while it serves: an answer (to a request its callback never
    // sees) shows the loop running.
    Answer put = Ask(port, "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(put.raw.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << put.raw;
    // Taken before stop is called, so the measured time includes the call itself. It is read only
    // after the join.
    stoppedAt = std::chrono::steady_clock::now();
    server.stop();
  });
  EXPECT_TRUE(server.run());
  const auto returnedAt = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_LT(returnedAt - stoppedAt, std::chrono::seconds(1));
  EXPECT_TRUE(seen.requests.empty());
}

}  // namespace
