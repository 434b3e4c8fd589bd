// Opening a session with the token logon against the simulated gateway over
// TLS: the requests as the gateway receives them, the session it grants, the
// refusals and failures (each exactly one event), and what stays out of the log.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdio.h>

#include <ctime>
#include <random>
#include <regex>

#include "capture_log.h"
#include "free_port.h"
#include "logon_fixture.h"

namespace {

using q9logontest::LogonTest;
using q9logontest::PumpFor;

// Decodes in one call and then cuts the padding: EVP_DecodeBlock gives three bytes for every four
// characters and counts the '=' places as zero bytes. "YQ==" comes back as 3 bytes with a pad of
// 2, so 1 byte is left. A buffer as long as the text is more than the decoder fills. Bad input
// yields a marker text that no expected pattern matches, so the caller's check fails and prints
// it.
std::string Unbase64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "<bad base64>";
  std::size_t pad = text.size() >= 2 && text[text.size() - 1] == '=' ? (text[text.size() - 2] == '=' ? 2 : 1) : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Works out the signature on the test's side, to hold against the one the client sent. The 16
// digest bytes encode to 24 characters and a closing NUL, which fits the 32 bytes of out.
std::string HmacMd5Base64(const unsigned char* key, int keyLength, const std::string& text) {
  unsigned char digest[16];
  unsigned int n = 0;
  HMAC(EVP_md5(), key, keyLength, reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &n);
  unsigned char out[32] = {};
  EVP_EncodeBlock(out, digest, static_cast<int>(n));
  return reinterpret_cast<char*>(out);
}

TEST_F(LogonTest, TokenLogonSendsTheExchangeOverTlsAndAnnouncesTheWebtop) {
  // Taken before the open, as the lower bound for the session's start time checked at the end.
  const long long before = static_cast<long long>(std::time(nullptr));
  // The path behind the host name shows up twice below: as the VHOST cookie "portal/", without a
  // leading slash, and as the landing URI "/portal/" in the agent's report.
  ASSERT_EQ(Open(u"alice", u"secret", u"localhost/portal/"), S_OK);
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(journal_, std::vector<std::string>{Webtop()});
  ExpectLogonEnded();

  auto rec = gw_->recorded();
  // An assertion that stops the test, because the checks below index all four requests.
  ASSERT_EQ(rec.size(), 4u);
  for (const auto& r : rec) EXPECT_TRUE(r.tls) << r.target;
  // 1. the token
  EXPECT_EQ(rec[0].method, "GET");
  EXPECT_EQ(rec[0].target, "/my.logon.php3?outform=xml&get_token=1&client_version=2.0");
  EXPECT_EQ(rec[0].header("Accept-Language"), "de-de");
  EXPECT_FALSE(rec[0].hasHeader("Authorization"));
  EXPECT_EQ(rec[0].cookies.count("DUROdiredo"), 0u) << "an old session cookie travelled";
  EXPECT_EQ(rec[0].cookies.at("VHOST"), "portal/");
  // 2. the logon form, with the signed agent result of the pending session's token
  const std::string pending = rec[1].cookies.at("DUROdiredo");
  // The token request carried no session cookie; this one already carries the pending id, which
  // the token's reply set.
  EXPECT_EQ(rec[1].method, "POST");
  EXPECT_EQ(rec[1].target, "/my.logon.php3");
  EXPECT_EQ(rec[1].header("Content-Type"), "application/x-www-form-urlencoded");
  const std::string lead = "outform=xml&client_version=2.0&no_inspectors=1&pre_inspection=";
  // The signed block is the last field, so once this lead matches, the rest of the body is the
  // base64 text and nothing else. It is decoded without unescaping first: a '%' in it would make
  // Unbase64 fail.
  ASSERT_EQ(rec[1].body.compare(0, lead.size(), lead), 0) << rec[1].body;
  const std::string signedText = Unbase64(rec[1].body.substr(lead.size()));
  std::smatch m;
  // The groups are 1 the agent report, 2 the processor, 3 the token and 4 the signature. The match
  // keeps iterators into signedText, which therefore has to be a named string that outlives m.
  ASSERT_TRUE(std::regex_match(
      signedText, m,
      std::regex("session=&device_info=(<agent_info><type>standalone</type><version>2\\.0</version><platform>[^<]+"
                 "</platform><cpu>(x86|wow64)</cpu><javascript>no</javascript><activex>no</activex><plugin>no</plugin>"
                 "<landinguri>/portal/</landinguri><lockedmode>no</lockedmode><hostname>[A-Za-z0-9+/=]+</hostname>"
                 "<app_id>api</app_id></agent_info>)&agent_result=&token=([0-9a-f]{24})&signature=(.*)")))
      << signedText;
  // The signature covers the text from "session=" up to, but not including, "&signature=".
  // Searching from the end is exact, since base64 has no '&'.
  const std::string query = signedText.substr(0, signedText.rfind("&signature="));
  EXPECT_EQ(m[4].str(), HmacMd5Base64(key_, sizeof key_, query));
  // 3. the logon post: credentials escaped byte by byte, then the form's hidden fields
  EXPECT_EQ(rec[2].method, "POST");
  EXPECT_EQ(rec[2].target, "/my.activation.php3");
  // Letters that need no escape are escaped as well: "alice" is 61 6c 69 63 65. The hidden fields
  // follow as the form gives them, in plain text.
  EXPECT_EQ(rec[2].body, "username=%61%6c%69%63%65&password=%73%65%63%72%65%74&vhost=standard&lang=en");
  EXPECT_EQ(rec[2].header("Content-Type"), "application/x-www-form-urlencoded");
  // The credentials are still posted under the pending id. Only the request after it carries the
  // granted one, so the reply to this post is what replaces the cookie.
  EXPECT_EQ(rec[2].cookies.at("DUROdiredo"), pending);
  EXPECT_EQ(rec[2].cookies.at("VHOST"), "portal/");
  // 4. the landing page's refresh link, in the new session
  EXPECT_EQ(rec[3].method, "GET");
  EXPECT_EQ(rec[3].target, "/vdesk/index.php3?sess=landing");
  // Read after the logon has ended; during the logon the same call gives the pending id, as the
  // test of the stopped logon relies on.
  const std::string sid = SessionId();
  EXPECT_EQ(sid.size(), 32u);
  EXPECT_NE(sid, pending);
  EXPECT_EQ(rec[3].cookies.at("DUROdiredo"), sid);

  // The session times of Q9_ST (milliseconds; the start as the gateway sends it).
  LONGLONG maximum = 0, inactivity = 0, start = 0;
  EXPECT_EQ(api_->get_MaximumSessionTimeout(&maximum), S_OK);
  EXPECT_EQ(api_->get_InactivityTimeout(&inactivity), S_OK);
  EXPECT_EQ(api_->get_SessionStartTime(&start), S_OK);
  // 36000000 ms are ten hours and 900000 ms are fifteen minutes. The start is not in milliseconds:
  // it is compared below with plain seconds since 1970.
  EXPECT_EQ(maximum, 36000000);
  EXPECT_EQ(inactivity, 900000);
  EXPECT_GE(start, before);
  // The gateway's stamp is of the fine clock, which time() may trail by a tick.
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  EXPECT_LE(start, static_cast<long long>(now.tv_sec));
  EXPECT_EQ(self_->m_bOlderGateway, 0);
}

TEST_F(LogonTest, CredentialsTravelAsUtf8EscapesThatTheGatewayReads) {
  // The logon succeeds only if the gateway turns the escapes back into exactly this name and
  // password, so the Webtop event checks the decoding and the body below checks the encoding.
  gw_->configure(R"({"gateway": {"users": {"jürgen": "pä€ss😀"}}})");
  ASSERT_EQ(Open(u"jürgen", u"pä€ss😀"), S_OK);
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(journal_, std::vector<std::string>{Webtop()});
  // Request 2 is the logon post, after the token and the form. The characters take one to four
  // bytes: j is 6a, ü is c3 bc, € is e2 82 ac and the emoji is f0 9f 98 80. The emoji is two
  // UTF-16 units, which must be joined before encoding; escaping each half alone would give six
  // bytes.
  EXPECT_EQ(gw_->recorded().at(2).body,
            "username=%6a%c3%bc%72%67%65%6e&password=%70%c3%a4%e2%82%ac%73%73%f0%9f%98%80&vhost=standard&lang=en");
}

// Python's own reading of the escapes, on generated user names of every plane.
TEST(LogonFieldEncoding, PythonDecodesEveryGeneratedNameToItsUtf8) {
  // A fixed seed: mt19937 gives the same sequence everywhere, so a failing name comes back on the
  // next run.
  std::mt19937 rng(20);
  // The fixed names cover the empty name, plain letters, the characters with a meaning in a form
  // body, and the control character U+0001.
  std::vector<std::u16string> names = {u"", u"ab", u"a b&=+%", std::u16string(1, u'\0' + 1)};
  for (int i = 0; i < 300; ++i) {
    std::u16string s;
    int n = static_cast<int>(rng() % 12);
    for (int j = 0; j < n; ++j) {
      // One branch for each UTF-8 length: 0x20 to 0x7E takes one byte, 0x80 to 0x7FF two, 0xE000
      // to 0xEFFF three, and the default four. The third range starts just above the surrogates,
      // so no lone half gets into a name.
      switch (rng() % 4) {
        case 0: s += static_cast<char16_t>(0x20 + rng() % 0x5F); break;
        case 1: s += static_cast<char16_t>(0x80 + rng() % 0x780); break;
        case 2: s += static_cast<char16_t>(0xE000 + rng() % 0x1000); break;
        default: {
          // Reaches from U+10000 to U+10FFFE. The 20-bit offset is split into its upper and lower
          // ten bits: U+1F600 has the offset 0xF600, which gives 0xD83D and 0xDE00.
          char32_t c = 0x10000 + rng() % 0xFFFFF;
          s += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
          s += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
      }
    }
    names.push_back(s);
  }
  q9test::TempDir dir;
  std::string input = dir / "escaped.txt";
  FILE* f = std::fopen(input.c_str(), "w");
  ASSERT_NE(f, nullptr);
  for (const auto& name : names) {
    CComBSTR b(name.c_str(), static_cast<UINT>(name.size()));
    CString escaped = EncodeLogonField(b);
    // Every byte has to be escaped in lower-case hex. This also keeps line breaks out of the file,
    // which the one-name-per-line layout below depends on. The empty name passes as an empty line.
    ASSERT_TRUE(std::regex_match(escaped.GetString(), std::regex("(%[0-9a-f]{2})*")));
    std::fprintf(f, "%s\n", escaped.GetString());
  }
  std::fclose(f);
  // The script sits in the shell's double quotes with real line breaks between its statements. The
  // doubled backslash leaves Python a \n to strip, so the line end is not decoded as part of the
  // name. The bytes are printed as hex, one line for each name.
  const std::string cmd = "python3 -c \"import sys,urllib.parse\nfor l in open(sys.argv[1]):\n"
                          " print(urllib.parse.unquote_to_bytes(l.rstrip('\\n')).hex())\" " + input;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A missing interpreter or a script error gives a nonzero status and stops the test here, before
  // the output is compared.
  ASSERT_EQ(::pclose(p), 0);
  std::size_t at = 0;
  // The output lines are in the order of the names, so the two are walked side by side; at is the
  // start of the current line.
  for (const auto& name : names) {
    std::size_t end = out.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    // Stops at the first NUL, which loses nothing: no fixed or generated name holds U+0000.
    std::string utf8 = WideToUtf8(name.c_str());
    EXPECT_EQ(out.substr(at, end - at), q9logontest::Hex(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size()));
    at = end + 1;
  }
}

// The tin that the simulated gateway is given, and the inactivity value the object should then
// hold.
struct OlderCase {
  int tin;
  LONGLONG inactivity;
};
class OlderGateway : public LogonTest, public ::testing::WithParamInterface<OlderCase> {};

// The object still keeps the value it derives from tin, but the three getters refuse on such a
// gateway. That is why the members are read directly and the getters are checked only for their
// code.
TEST_P(OlderGateway, WithoutQ9STTheTimeoutsComeFromTinAlone) {
  gw_->configure(R"({"gateway": {"older": true, "tin": )" + std::to_string(GetParam().tin) + "}}");
  ASSERT_TRUE(Opened());
  EXPECT_EQ(self_->m_bOlderGateway, 1);
  EXPECT_EQ(self_->m_llInactivityTimeout, GetParam().inactivity);
  EXPECT_EQ(self_->m_llMaxSessionTimeout, 0);
  LONGLONG value = 0;
  constexpr HRESULT kNotSupported = static_cast<HRESULT>(0x80004021);
  EXPECT_EQ(api_->get_MaximumSessionTimeout(&value), kNotSupported);
  EXPECT_EQ(api_->get_InactivityTimeout(&value), kNotSupported);
  EXPECT_EQ(api_->get_SessionStartTime(&value), kNotSupported);
}
// A tin of 600 is kept as 600, while 0 becomes 1, so an older gateway's zero does not stay a zero
// in the object.
INSTANTIATE_TEST_SUITE_P(Tin, OlderGateway, ::testing::Values(OlderCase{600, 600}, OlderCase{0, 1}),
                         [](const auto& info) { return "Tin" + std::to_string(info.param.tin); });

constexpr HRESULT kLogonInProgress = static_cast<HRESULT>(0x800703E5);
constexpr HRESULT kAlreadyLoggedIn = static_cast<HRESULT>(0x80070553);
constexpr HRESULT kLogonDenied = static_cast<HRESULT>(0x8009030C);
const std::string kInvalid = "One or more arguments in OpenSession are invalid";

// The user cancels a logon after the token reply made a session id pending:
// Stop drops it, so the retried logon is not refused as already logged in and
// no check counts a session that never opened. With neither a language
// setting nor a locale, the token request still carries the language line, empty.
TEST_F(LogonTest, AStoppedLogonLeavesNoPendingSessionAndTheRetryOpens) {
  ::setenv("LANG", "C", 1);
  // Holds back the reply to the logon form for three seconds. That leaves time to stop the logon
  // between the token's reply and the end of the exchange.
  gw_->configure(R"({"routes": {"POST /my.logon.php3": [{"body": "late", "delay_ms": 3000}]}})");
  ASSERT_EQ(Open(), S_OK);
  // The pending id counts as the session id as soon as the token's reply is in, so a value here
  // means that the logon now waits for the delayed form.
  ASSERT_TRUE(q9logontest::PumpUntil([&] { return !SessionId().empty(); })) << "no pending session id";
  CComPtr<IZadEzorirLoginEx> login;
  ASSERT_EQ(api_.QueryInterface(&login), S_OK);
  EXPECT_EQ(login->Stop(), S_OK);
  EXPECT_EQ(SessionId(), "");
  EXPECT_EQ(self_->m_bLogonInProgress, 0);
  // Stop ends the logon without an event; the caller learns of it from the return value alone.
  EXPECT_TRUE(journal_.empty());
  auto rec = gw_->recorded();
  ASSERT_FALSE(rec.empty());
  // Presence and value are checked apart: the line has to be there, and it has to be empty.
  EXPECT_TRUE(rec[0].hasHeader("Accept-Language")) << rec[0].raw;
  EXPECT_EQ(rec[0].header("Accept-Language"), "");

  gw_->reset();
  // The key is configured again after the reset, since the gateway checks the agent's signature
  // with it. With another key the logon would end in "Client inspection failed", as the failure
  // cases show.
  gw_->configure(R"({"gateway": {"agent_key": ")" + q9logontest::Hex(key_, sizeof key_) + R"("}})");
  EXPECT_TRUE(Opened()) << (journal_.empty() ? "" : journal_.back());
}

TEST_F(LogonTest, RefusalsRaiseOneEventAndLeaveTheRunningLogonAndTheSessionAlone) {
  // A second open while the first runs: refused at once; the first goes on.
  ASSERT_EQ(Open(), S_OK);
  // The refused call also returns S_OK; the refusal is told by the event. It is raised inside the
  // call, so the journal holds it before any message is pumped.
  ASSERT_EQ(Open(), S_OK);
  ASSERT_EQ(journal_.size(), 1u);
  EXPECT_EQ(journal_[0], Failed("Logon in progress", kLogonInProgress));
  ASSERT_TRUE(WaitEvents(2));
  EXPECT_EQ(journal_, (std::vector<std::string>{Failed("Logon in progress", kLogonInProgress), Webtop()}));
  const std::string sid = SessionId();
  ASSERT_EQ(sid.size(), 32u);

  // While the session lives: already logged in, and bad arguments; the session stays.
  journal_.clear();
  // Counted before the refused calls, so the check at the end can show that none of them reached
  // the gateway.
  const std::size_t requests = gw_->recorded().size();
  ASSERT_EQ(Open(), S_OK);
  EXPECT_EQ(journal_, std::vector<std::string>{Failed("Already logged in", kAlreadyLoggedIn)});
  const std::u16string tooLong(10241, u'h');
  // Too long a host, too long a user name, a scheme that is not http or https, and a null host.
  struct Bad {
    CComBSTR host, user, password;
  } bad[] = {{CComBSTR(tooLong.c_str()), CComBSTR(u"alice"), CComBSTR(u"secret")},
             {CComBSTR(u"localhost"), CComBSTR(tooLong.c_str()), CComBSTR(u"secret")},
             {CComBSTR(u"ftp://localhost"), CComBSTR(u"alice"), CComBSTR(u"secret")},
             {CComBSTR(), CComBSTR(u"alice"), CComBSTR(u"secret")}};
  for (auto& b : bad) {
    journal_.clear();
    // The session is still open here, yet the event names the arguments and not the session: the
    // arguments are checked first.
    EXPECT_EQ(api_->OpenSession(b.host, Port(), b.user, b.password), S_OK);
    EXPECT_EQ(journal_, std::vector<std::string>{Failed(kInvalid, E_INVALIDARG)});
  }
  // Gives a late event or request time to turn up before the counts are compared.
  PumpFor(200);
  EXPECT_EQ(SessionId(), sid);
  EXPECT_EQ(gw_->recorded().size(), requests);
  EXPECT_EQ(self_->m_bLogonInProgress, 0);
}

// Unlike the refusals above, this one fails the call too: it returns DISP_E_EXCEPTION, while the
// event carries E_ACCESSDENIED. With the page moved to the gateway's host, the same object in the
// same sandbox state opens its session.
TEST_F(LogonTest, AHostedPageOpensASessionToItsOwnHostOnly) {
  self_->m_nSandboxState = 1;
  self_->page = "https://portal.example.test/start.html";
  EXPECT_EQ(Open(), DISP_E_EXCEPTION);
  EXPECT_EQ(journal_, std::vector<std::string>{Failed(kInvalid, E_ACCESSDENIED)});
  PumpFor(200);
  EXPECT_TRUE(gw_->recorded().empty());
  EXPECT_EQ(self_->m_bLogonInProgress, 0);

  self_->page = "https://localhost/start.html";
  ASSERT_TRUE(Opened());
}

// One way for a logon to fail, with the single event expected from it. An empty scenario leaves
// the gateway as the fixture set it up.
struct FailureCase {
  const char* name;
  std::string scenario;     // JSON for /CONFIGURE; "%H" is the https port, "%P" the plain one
  const char16_t* password;
  int port;                 // 0: the gateway's; -1: a closed one
  std::string text;
  HRESULT hr;               // 0: any failure
  std::size_t requests;     // what reached the gateway
};

std::string Fill(std::string s, int https, int http) {
  for (std::size_t at; (at = s.find("%H")) != std::string::npos;) s.replace(at, 2, std::to_string(https));
  for (std::size_t at; (at = s.find("%P")) != std::string::npos;) s.replace(at, 2, std::to_string(http));
  return s;
}

class LogonFailure : public LogonTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LogonFailure, EndsTheLogonWithOneEvent) {
  const FailureCase& c = GetParam();
  if (!c.scenario.empty()) gw_->configure(Fill(c.scenario, gw_->httpsPort(), gw_->httpPort()));
  int port = c.port == 0 ? Port() : q9test::FreePort();
  ASSERT_EQ(Open(u"alice", c.password, u"localhost", port), S_OK);
  ASSERT_TRUE(WaitEvents(1, 400));
  ASSERT_EQ(journal_.size(), 1u) << journal_.back();
  // Where the code depends on the network error, only the text and the minus sign after it are
  // compared. A failed HRESULT is negative, so the sign still proves a failure.
  if (c.hr) {
    EXPECT_EQ(journal_[0], Failed(c.text, c.hr));
  } else {
    EXPECT_EQ(journal_[0].rfind("VOnOpenSessionFailed(" + c.text + ",-", 0), 0u) << journal_[0];
  }
  ExpectLogonEnded();
  EXPECT_EQ(SessionId(), "");
  EXPECT_EQ(gw_->recorded().size(), c.requests);
  // Nothing holds the object in a logon: the next open runs.
  gw_->reset();
  gw_->configure(R"({"gateway": {"agent_key": ")" + q9logontest::Hex(key_, sizeof key_) + R"("}})");
  ASSERT_TRUE(Opened());
}

// The request counts show how far each logon got: 1 is the token, 2 adds the logon form, 3 the
// logon post and 4 the page after it. Both foreign form actions stop at 2, so the credentials were
// never posted. NoSessionCookie stops at 3: its page has a refresh link, but without a new session
// cookie the link is not followed. A lost token reply reads "Cannot connect", a later loss
// "Request failed".
INSTANTIATE_TEST_SUITE_P(
    Gateway, LogonFailure,
    ::testing::Values(
        FailureCase{"Denied", R"({"gateway": {"deny_note": "Account locked"}})", u"secret", 0, "Account locked",
                    kLogonDenied, 2},
        FailureCase{"ForeignSigningKey", R"({"gateway": {"agent_key": "00112233445566778899aabbccddeeff"}})", u"secret",
                    0, "Client inspection failed", kLogonDenied, 2},
        FailureCase{"WrongPasswordRedirects", "", u"wrong", 0, "Authentication failed", E_ACCESSDENIED, 4},
        FailureCase{"NoSessionCookie",
                    R"({"routes": {"POST /my.activation.php3": [{"body": "<a name=\"refresh_url\" href=\"/\">x</a>"}]}})",
                    u"secret", 0, "Authentication failed", E_ACCESSDENIED, 3},
        FailureCase{"DroppedLogonPost", R"({"routes": {"POST /my.activation.php3": [{"raw": ""}]}})", u"secret", 0,
                    "Request failed", 0, 3},
        FailureCase{"DroppedLogonForm", R"({"routes": {"POST /my.logon.php3": [{"raw": ""}]}})", u"secret", 0,
                    "Request failed", 0, 2},
        FailureCase{"DroppedToken", R"({"routes": {"GET /my.logon.php3": [{"raw": ""}]}})", u"secret", 0,
                    "Cannot connect", 0, 1},
        FailureCase{"NobodyListens", "", u"secret", -1, "Cannot connect", 0, 0},
        FailureCase{"FormActionInTheClear",
                    R"({"gateway": {"form_action": "http://localhost:%P/my.activation.php3"}})", u"secret", 0,
                    "Server respond is invalid", E_FAIL, 2},
        FailureCase{"FormActionOnAnotherHost",
                    R"({"gateway": {"form_action": "https://127.0.0.1:%H/my.activation.php3"}})", u"secret", 0,
                    "Server respond is invalid", E_FAIL, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogonTest, AFormActionOnTheGatewayItselfMovesThePortAndKeepsTheHost) {
  // The gateway's own host on another port (its plain port, TLS refused there,
  // so the address is seen through the failed post).
  gw_->configure(R"({"gateway": {"form_action": "https://LOCALHOST:)" + std::to_string(gw_->httpPort()) +
                 R"(/my.activation.php3?x=1"}})");
  ASSERT_EQ(Open(), S_OK);
  ASSERT_TRUE(WaitEvents(1));
  // "Request failed" and not "Server respond is invalid": the form's address was accepted and the
  // post was tried. LOCALHOST in capitals therefore counts as the same host.
  EXPECT_EQ(journal_.at(0).rfind("VOnOpenSessionFailed(Request failed,-", 0), 0u) << journal_[0];
  // The port is taken from the form action, the host keeps its earlier spelling, and the action's
  // path and query stay out of the base address.
  EXPECT_EQ(WideToUtf8(self_->m_bstrBaseUrl), "https://localhost:" + std::to_string(gw_->httpPort()));
  ExpectLogonEnded();
}

TEST_F(LogonTest, TheOtherRoadsAnswerWithTheirFailures) {
  // Without SingleProcessLogon the logon belongs to the logon-UI process; this
  // program's folder has no launcher, so the run ends without an answer.
  q9logontest::SetSingleProcessLogon(0);
  ASSERT_EQ(Open(), S_OK);
  EXPECT_EQ(self_->m_dwLogonFlags & 0x20, 0x20u) << "the run is marked while it lasts";
  VARIANT_BOOL active = VARIANT_FALSE;
  // Answers true for this run as well, although it was opened with a name and a password and not
  // as a web logon.
  EXPECT_EQ(static_cast<IZadEzorirLoginEx2*>(self_)->IsWebLogonActive(&active), S_OK);
  EXPECT_EQ(active, VARIANT_TRUE);
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(journal_, std::vector<std::string>{Failed("Cannot connect", E_FAIL)});
  // Compared as a whole, so this also proves that the 0x20 mark went with the end of the run.
  EXPECT_EQ(self_->m_dwLogonFlags, 0x1u);
  ExpectLogonEnded();
  // So does a web logon (its embedded browser runs here only with SingleProcessLogon).
  journal_.clear();
  CComBSTR host(u"localhost"), user(u"alice"), password(u"secret");
  EXPECT_EQ(api_->OpenSessionEx(host, Port(), user, password, nullptr, VARIANT_FALSE), S_OK);
  ASSERT_TRUE(WaitEvents(1));
  EXPECT_EQ(journal_, std::vector<std::string>{Failed("Cannot connect", E_FAIL)});
  EXPECT_EQ(self_->m_dwLogonFlags, 0x6u);
  ExpectLogonEnded();
  EXPECT_TRUE(gw_->recorded().empty());
}

// The host argument, which may bring a scheme, a port and a path of its own, the port argument and
// the SSL setting; then the base address and landing path they should give.
struct AddressCase {
  const char16_t* host;
  LONG port;
  LONG ssl;
  const char* base;
  const char* landing;
};
class BaseAddress : public LogonTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(BaseAddress, ComesFromTheHostNameThePortArgumentAndTheSslSetting) {
  // The logon-UI road fails before any request: only the addresses are looked at.
  q9logontest::SetSingleProcessLogon(0);
  const AddressCase& c = GetParam();
  // Has to come before the open, which builds the base address from this setting. The addresses
  // are there as soon as Open returns, so nothing is pumped before they are read.
  api_->put_SSLEnabled(c.ssl);
  ASSERT_EQ(Open(u"alice", u"secret", c.host, c.port), S_OK);
  EXPECT_EQ(WideToUtf8(self_->m_bstrBaseUrl), c.base);
  EXPECT_EQ(WideToUtf8(self_->m_bstrLandingUri), c.landing);
  char value[256] = {};
  DWORD size = sizeof value;
  // The cookie is looked up under the finished base address. A host without a path must leave no
  // VHOST cookie at all, not an empty one.
  BOOL found = InternetGetCookieA(c.base, "VHOST", value, &size);
  if (*c.landing)
    EXPECT_EQ(std::string(value), std::string("VHOST=") + c.landing);
  else
    EXPECT_FALSE(found) << value;
}
INSTANTIATE_TEST_SUITE_P(
    Hosts, BaseAddress,
    ::testing::Values(AddressCase{u"gw.example.test", 443, 1, "https://gw.example.test", ""},
                      AddressCase{u"gw.example.test", 80, 1, "https://gw.example.test:80", ""},
                      AddressCase{u"http://gw.example.test/portal/", 80, 0, "http://gw.example.test", "portal/"},
                      AddressCase{u"http://gw.example.test", 443, 1, "https://gw.example.test", ""},
                      AddressCase{u"gw.example.test", 443, 0, "http://gw.example.test:443", ""},
                      AddressCase{u"https://GW.example.test:8443/a/b", 4443, 1, "https://gw.example.test:4443", "a/b"},
                      AddressCase{u"[::1]", 8443, 1, "https://[::1]:8443", ""}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(LogonTest, NoPasswordTokenOrWholeSessionIdReachesTheLog) {
  CaptureLog log(63);
  // A token and a password of the test's own choosing, distinctive enough that finding them in the
  // log cannot be chance.
  gw_->configure(R"({"gateway": {"token": "tok9e41c7d2b05a", "users": {"alice": "Pw-8c1e77"}}})");
  journal_.clear();
  ASSERT_EQ(Open(u"alice", u"Pw-8c1e77"), S_OK);
  ASSERT_TRUE(WaitEvents(1));
  ASSERT_EQ(journal_, std::vector<std::string>{Webtop()});
  const std::string sid = SessionId();
  // Made before the log is read, so the path of a refused open is searched for the password too.
  ASSERT_EQ(Open(u"alice", u"Pw-8c1e77", u"localhost", q9test::FreePort()), S_OK);  // refused: logged in
  auto rec = gw_->recorded();
  const std::string pending = rec.at(1).cookies.at("DUROdiredo");
  const std::string text = log.Text();
  // The log may name a session by its last 8 characters: the id has 32, and substr(24) leaves the
  // tail.
  EXPECT_TRUE(log.Contains("Session " + sid.substr(24) + " established"));
  // The password is searched for both plain and in its escaped form, where "Pw-8" is %50%77%2d%38.
  // The first 24 characters of the session id are the part the log must leave out. The +15 skips
  // "pre_inspection=", so 40 characters of the signed block itself are looked for.
  for (const std::string& secret : {std::string("Pw-8c1e77"), std::string("%50%77%2d%38"),
                                    std::string("tok9e41c7d2b05a"), sid, pending, sid.substr(0, 24),
                                    rec.at(1).body.substr(rec.at(1).body.find("pre_inspection=") + 15, 40),
                                    std::string("sess=landing")})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

struct LanguageCase {
  const char* lang;
  const char* setting;  // the user's AcceptLanguage value, or null
  const char* expected;
};
class AcceptLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(AcceptLanguage, ComesFromTheSettingElseTheUsersLocale) {
  // An empty folder serves as the registry, so a setting exists only if the case writes one.
  // LC_ALL and LC_MESSAGES are removed because they rank above LANG.
  q9test::TempDir dir;
  ::setenv("Q9_REGISTRY_ROOT", dir.path().c_str(), 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  const LanguageCase& c = GetParam();
  if (*c.lang)
    ::setenv("LANG", c.lang, 1);
  else
    ::unsetenv("LANG");
  // A null setting leaves the value missing from the registry, which is what sends the lookup on
  // to the locale.
  if (c.setting) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Internet Explorer\\International", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "AcceptLanguage", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.setting),
                   static_cast<DWORD>(std::strlen(c.setting) + 1));
    RegCloseKey(key);
  }
  EXPECT_EQ(std::string(CZadEzorirEx::GetAcceptLanguage().GetString()), c.expected);
  ::unsetenv("LANG");
  ::unsetenv("Q9_REGISTRY_ROOT");
}
// A locale loses what follows '.' or '@', its underscore becomes a hyphen and its letters go to
// lower case: "pt_BR@euro" gives "pt-br". "C" and an unset LANG give an empty text. A setting wins
// over the locale and keeps its spelling, but ends at the first line break, so the value stays
// within one header line.
INSTANTIATE_TEST_SUITE_P(Sources, AcceptLanguage,
                         ::testing::Values(LanguageCase{"de_DE.UTF-8", nullptr, "de-de"},
                                           LanguageCase{"fr", nullptr, "fr"}, LanguageCase{"pt_BR@euro", nullptr, "pt-br"},
                                           LanguageCase{"C", nullptr, ""}, LanguageCase{"", nullptr, ""},
                                           LanguageCase{"de_DE", "en-GB,en;q=0.8", "en-GB,en;q=0.8"},
                                           LanguageCase{"de_DE", "ja\r\nX-Evil: 1", "ja"}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

}  // namespace
