// The details window's decisions without a display: the status texts, the
// tunnel fields, the logging radio, the idle times, the miscellaneous text,
// the notification markup and rows, the wide copy, and the console tools'
// reading with its deadline and stream decoding.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <sstream>

#include "DetailsHelper.h"
#include "DetailsLogic.h"
#include "NetworkDiag.h"
#include "StandaloneDoc.h"
#include "StandaloneProfile.h"
#include "client_env.h"
#include "netns.h"
#include "probe_run.h"
#include "wait_until.h"
#include "win/codepage.h"

namespace {

// The least a document needs to be built without a window: no API object, no profile and fixed
// answers. The idle test sets the document's fields directly and expects nothing from the host.
class DocHost : public IStandaloneDocHost {
 public:
  IUnknown* GetApiObject() override { return nullptr; }
  CStandaloneProfile* GetProfile() override { return nullptr; }
  CString GetCurrentServer() override { return "gw.example.test"; }
  int ConnectCurrentServer() override { return 12029; }
  void ShowWaitBox(const int*) override {}
};

// The session id is shown in the states that have a live or starting session, including while it
// closes. States with no text of their own give two empty strings, not a placeholder.
TEST(DetailsStatus, TextAndSessionIdByState) {
  struct Row {
    int state;
    const char* status;
    bool id;
  } rows[] = {
      {SESSION_ESTABLISHED, "Connected", true},   {SESSION_WEBLOGON, "Connecting...", true},
      {SESSION_CLOSING, "Disconnecting...", true}, {SESSION_IDLE, "Disconnected", false},
      {SESSION_LOGGED_OUT, "Disconnected", false}, {SESSION_OAUTH, "", false},
      {SESSION_ACCESS_DENIED, "", false},          {SESSION_PREPARING, "", false},
  };
  for (const Row& r : rows) {
    SessionStatus s = SessionStatusFor(r.state, "ab12cd");
    EXPECT_STREQ(s.status.GetString(), r.status) << r.state;
    EXPECT_STREQ(s.sessionId.GetString(), r.id ? "ab12cd" : "") << r.state;
  }
  // The alias is put in parentheses after the address; without an alias the parentheses go too.
  EXPECT_STREQ(ServerText("gw.example.test", "Corp").GetString(), "gw.example.test (Corp)");
  EXPECT_STREQ(ServerText("gw.example.test", "").GetString(), "gw.example.test");
}

TEST(DetailsTunnel, FieldsFromTheParameters) {
  // Builds the parameters from short names: each gets the suffix "_0_0", so "TunnelPort" is stored
  // as "TunnelPort_0_0", the form under which BuildTunnelDetails finds it.
  auto with = [](std::initializer_list<std::pair<const char*, const char*>> values) {
    TunnelParams p;
    for (const auto& v : values) p[std::string(v.first) + "_0_0"] = v.second;
    return BuildTunnelDetails(p);
  };
  // Nothing known: empty fields and no proxy.
  TunnelFields none = with({});
  for (const CString* f : {&none.ipv4, &none.ipv6, &none.protocolPort, &none.protocolVersion, &none.keyExchange,
                           &none.cipher, &none.hash, &none.compression})
    EXPECT_TRUE(f->IsEmpty());
  // The proxy is the one field that says "None" when nothing is known; the others stay empty.
  EXPECT_STREQ(none.proxy.GetString(), "None");

  // One full set of values. Each strength is joined to its algorithm as in "ECDHE (253-bit)",
  // while cipher and hash carry unknown algorithms, to show that a strength which is present can
  // still be dropped.
  TunnelFields f = with({{"X-VPN-client-IP", "10.9.0.2"},
                         {"X-VPN-client-IPv6", "fd00::2"},
                         {"TunnelTransportProto", "TCP"},
                         {"TunnelPort", "443"},
                         {"TunnelTransportSecurityProto", "TLS 1.3"},
                         {"TunnelTransportSecurityProtoInt", "256"},
                         {"TunnelTransportSecurityExchAlgo", "ECDHE"},
                         {"TunnelTransportSecurityExchStrengthInt", "253"},
                         {"TunnelTransportSecurityCipherAlgo", "unknown"},
                         {"TunnelTransportSecurityCipherStrengthInt", "128"},
                         {"TunnelTransportSecurityHashAlgo", "UNKNOWN"},
                         {"TunnelTransportSecurityHashStrengthInt", "384"},
                         {"NegotiateGZIPCompression", "Enabled"},
                         {"ProxyConnection", "Enabled"},
                         {"TunnelHost", "proxy.example.test"}});
  EXPECT_STREQ(f.ipv4.GetString(), "10.9.0.2");
  EXPECT_STREQ(f.ipv6.GetString(), "fd00::2");
  EXPECT_STREQ(f.protocolPort.GetString(), "TCP/443");
  EXPECT_STREQ(f.protocolVersion.GetString(), "TLS 1.3 (256-bit)");
  EXPECT_STREQ(f.keyExchange.GetString(), "ECDHE (253-bit)");
  EXPECT_STREQ(f.cipher.GetString(), "unknown");  // exact "unknown": no strength
  EXPECT_STREQ(f.hash.GetString(), "UNKNOWN");    // "Unknown" in any case: no strength
  EXPECT_STREQ(f.compression.GetString(), "GZIP");
  // For a proxied tunnel the host and port of the tunnel are those of the proxy, so "443" appears
  // here and in the protocol field.
  EXPECT_STREQ(f.proxy.GetString(), "proxy.example.test/443");

  struct Row {
    const char *name, *value, *strengthName, *strength;
    // A pointer to a member, so that each row names the one field it checks and the loop can read
    // it from any result.
    CString TunnelFields::*field;
    const char* shown;
  } rows[] = {
      {"TunnelTransportSecurityCipherAlgo", "Unknown", "TunnelTransportSecurityCipherStrengthInt", "128",
       &TunnelFields::cipher, "Unknown (128-bit)"},  // only "unknown" itself drops the strength
      {"TunnelTransportSecurityHashAlgo", "SHA384", "TunnelTransportSecurityHashStrengthInt", "", &TunnelFields::hash,
       "SHA384"},
      {"TunnelTransportSecurityHashAlgo", "unknown", "TunnelTransportSecurityHashStrengthInt", "1", &TunnelFields::hash,
       "unknown"},
      {"NegotiateGZIPCompression", "enabled", "", "", &TunnelFields::compression, "enabled"},
      {"NegotiateGZIPCompression", "Disabled", "", "", &TunnelFields::compression, "-"},
      {"NegotiateGZIPCompression", "Deflate", "", "", &TunnelFields::compression, "Deflate"},
      {"ProxyConnection", "enabled", "", "", &TunnelFields::proxy, "None"},
      {"TunnelPort", "443", "", "", &TunnelFields::protocolPort, ""},  // no protocol, no port
  };
  for (const Row& r : rows) {
    // Rows without a strength have an empty name there, which adds a harmless entry called "_0_0".
    // The values are compared with exact case: "Enabled" gives "GZIP" above, while "enabled" is
    // shown as it came, and for the proxy it does not count as enabled.
    TunnelFields t = with({{r.name, r.value}, {r.strengthName, r.strength}});
    EXPECT_STREQ((t.*r.field).GetString(), r.shown) << r.name << "=" << r.value;
  }
}

// The border lies between 31 and 32: every level tried up to 31 selects standard logging and those
// from 32 on extended, so a stored level that matches neither button's own value still selects
// one.
TEST(DetailsLogging, RadioFromTheLevel) {
  for (int level : {0, 1, 31}) EXPECT_EQ(LoggingRadioForLevel(level), IDC_STANDARD_LOGGING) << level;
  for (int level : {32, 48, 63}) EXPECT_EQ(LoggingRadioForLevel(level), IDC_EXTENDED_LOGGING) << level;
}

TEST(DetailsIdle, DurationsOnlyWhileTheTunnelIsEstablished) {
  DocHost host;
  CStandaloneDoc doc(host);
  // The largest 64-bit value stands for "no time left reported". It must not be used in the
  // subtraction, or the idle time would come out as zero instead of empty.
  const std::int64_t unset = std::numeric_limits<std::int64_t>::max();
  // The times are milliseconds and the idle time is the time-out less the time left: 1800000 -
  // 1500000 = 300000, shown as "00:05:00". With checks false the idle time reads "N/A" but the
  // time-out is still shown. A session or tunnel that is not fully up leaves both empty.
  struct Row {
    int session, favorite;
    DWORD flags;
    std::int64_t timeout, left;
    bool checks;
    const char *idle, *idleTimeout;
  } rows[] = {
      {SESSION_ESTABLISHED, FAV_CONNECTED, 0, 1800000, 1500000, true, "00:05:00", "00:30:00"},
      {SESSION_ESTABLISHED, FAV_CONNECTED, 0, 1800000, 1900000, true, "00:00:00", "00:30:00"},  // floored at 0
      {SESSION_ESTABLISHED, FAV_CONNECTED, 0, 1800000, unset, true, "", "00:30:00"},  // no check reported yet
      {SESSION_ESTABLISHED, FAV_CONNECTED, 0, 0, 1500000, true, "", ""},                // no time-out given
      {SESSION_ESTABLISHED, FAV_CONNECTED, 0, 1800000, 1500000, false, "N/A", "00:30:00"},
      {SESSION_ESTABLISHED, FAV_CONNECTED, ITEM_FLAG_RECONNECTING, 1800000, 1500000, false, "", ""},
      {SESSION_ESTABLISHED, FAV_OPENED, 0, 1800000, 1500000, false, "", ""},
      {SESSION_LOGGED_OUT, FAV_CONNECTED, 0, 1800000, 1500000, false, "", ""},
  };
  for (const Row& r : rows) {
    // The list is emptied in each pass so that the row's tunnel is the only favourite. The
    // reference taken next stays valid because nothing more is added before the check.
    doc.m_favorites.clear();
    CFavoriteItem& vpn = doc.m_favorites.emplace_back();
    vpn.m_iType = ITEM_TYPE_VPN;
    vpn.m_iState = r.favorite;
    vpn.m_dwFlags = r.flags;
    doc.m_session.m_iState = r.session;
    doc.m_session.m_llInactivityTimeout = r.timeout;
    doc.m_session.m_llTimeoutLeft = r.left;
    IdleTexts t = ComputeIdleTexts(&doc, r.checks);
    // The difference of the pointers is the row's index, printed because the rows have no names.
    EXPECT_STREQ(t.idle.GetString(), r.idle) << &r - rows;
    EXPECT_STREQ(t.timeout.GetString(), r.idleTimeout) << &r - rows;
  }
  doc.m_favorites.clear();
  // The missing tunnel is decided before the missing checks: checks is false here too, yet the
  // text is empty and not "N/A".
  EXPECT_TRUE(ComputeIdleTexts(&doc, false).idle.IsEmpty());  // no favourite at all
}

// The layout is compared to the character, tabs and blank lines included. A server without an
// alias keeps its alias line with nothing after the colon, so each server takes the same number of
// lines.
TEST(DetailsMisc, VersionsServersAndSuffixes) {
  ULastInfoList servers;
  ULastInfo a, b;
  a.m_strServer = "gw1.example.test";
  a.m_strAlias = "First";
  b.m_strServer = "gw2.example.test";
  servers.push_back(a);
  servers.push_back(b);
  EXPECT_STREQ(BuildMiscDetailsText("1,2,3,4", "5,6,7,8", servers, {"corp.example.test", "lab.example.test"}).GetString(),
               "\nVersion Information\n\n"
               "\tBuild version. . . . . . : 1,2,3,4\n"
               "\tAPI version. . . . . . . : 5,6,7,8\n"
               "\n\nServer List\n\n"
               "\tAddress. . . . . . . . . : gw1.example.test\n"
               "\tAlias. . . . . . . . . . : First\n\n"
               "\tAddress. . . . . . . . . : gw2.example.test\n"
               "\tAlias. . . . . . . . . . : \n\n"
               "\nDNS Suffix List for Internal Network Identification\n\n"
               "\tcorp.example.test\n"
               "\tlab.example.test\n");
  // No suffixes: no suffix heading.
  EXPECT_STREQ(BuildMiscDetailsText("1,0,0,0", "", ULastInfoList(), {}).GetString(),
               "\nVersion Information\n\n\tBuild version. . . . . . : 1,0,0,0\n\tAPI version. . . . . . . : \n"
               "\n\nServer List\n\n");
}

TEST(DetailsNotifications, MarkupBecomesLabelsWithLinks) {
  struct Link {
    const char* address;
    // Positions in the shown text, with end one past the last character: in "See the page now."
    // the link "the page" runs from 4 to 12.
    long first, end;
  };
  // Broken markup is never an error: what cannot be read as a link stays in the text, and no link
  // is reported. In the row with umlauts "Grüße " is 6 characters but 8 bytes, so a link starting
  // at 8 would mean bytes were counted.
  struct Row {
    const char* text;
    const char* shown;
    std::vector<Link> links;
  } rows[] = {
      {"plain text", "plain text", {}},
      {"See <URL HREF=\"https://a.test/x\">the page</URL> now.", "See the page now.", {{"https://a.test/x", 4, 12}}},
      // No HREF: "<URL" is dropped, the rest kept.
      {"a <URL x>b</URL> c", "a  x>b</URL> c", {}},
      // No closing quote: everything after HREF=" stays.
      {"a <URL HREF=\"http://x>b</URL>", "a http://x>b</URL>", {}},
      // No ">" after the quote: the text goes on from the quote.
      {"a <URL HREF=\"http://x\" b", "a \" b", {}},
      // No "</URL>": the text after the tag's ">" stays.
      {"a <URL HREF=\"http://x\">label only", "a label only", {}},
      {"<URL HREF=\"http://one\">1</URL> and <URL HREF=\"ftp://two\">two</URL>",
       "1 and two",
       {{"http://one", 0, 1}, {"ftp://two", 6, 9}}},
      // Positions count characters, not bytes.
      {"Grüße <URL HREF=\"http://ü\">Straße</URL>!", "Grüße Straße!", {{"http://ü", 6, 12}}},
      {"", "", {}},
  };
  for (const Row& r : rows) {
    // Starts with an old entry to show that the function empties the list first; otherwise the
    // rows without links would still report one.
    std::vector<NotificationLink> links = {{"stale", 1, 2}};
    EXPECT_STREQ(FormatNotificationText(r.text, links).GetString(), r.shown) << r.text;
    // Stops here on a different count, because the loop below indexes the expected links by the
    // number found.
    ASSERT_EQ(links.size(), r.links.size()) << r.text;
    for (std::size_t i = 0; i < links.size(); ++i) {
      EXPECT_STREQ(links[i].address.GetString(), r.links[i].address) << r.text;
      EXPECT_EQ(links[i].first, r.links[i].first) << r.text;
      EXPECT_EQ(links[i].end, r.links[i].end) << r.text;
    }
  }
}

// The scheme is matched without regard to case, and the whole "://" is required, so
// "https:/a.test" with a single slash is refused. An address without a scheme is refused too and
// not completed to a web address.
TEST(DetailsNotifications, OnlyWebAndFtpLinksOpen) {
  for (const char* a : {"http://a.test", "https://a.test", "HTTPS://A.TEST", "ftp://f.test", "Ftp://f.test"})
    EXPECT_TRUE(IsOpenableLink(a)) << a;
  for (const char* a : {"mailto:x@a.test", "file:///etc/passwd", "javascript:alert(1)", "https:/a.test", "", "www.a.test"})
    EXPECT_FALSE(IsOpenableLink(a)) << a;
}

TEST(DetailsNotifications, RowsOfTheUnreadInArrivalOrder) {
  std::vector<NotificationInfo> list;
  // Fills just the fields the rows are made from; the others keep their defaults.
  auto add = [&list](DWORD id, DWORD type, const char* title, std::int64_t time, DWORD flags) {
    NotificationInfo n;
    n.id = id;
    n.type = type;
    n.title = title;
    n.displayTime = time;
    n.flags = flags;
    list.push_back(n);
  };
  add(7, 0, "first", 1700000000, 0);
  add(8, 1, "read", 1700000000, 1);
  add(9, 1, "second", 1700000000, 0);  // the same time: still after the first
  // The image follows the type for 0 and 1; a type without a picture of its own, such as 4, falls
  // back to image 2.
  add(10, 4, "odd type", 1700000100, 0);
  std::vector<NotificationRow> rows = BuildNotificationRows(list);
  // Three of the four, since id 8 is flagged as read. The rows are indexed below, so a wrong count
  // has to stop the test.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, 7u);
  EXPECT_EQ(rows[0].image, 0);
  EXPECT_STREQ(rows[0].title.GetString(), "first");
  EXPECT_EQ(rows[1].id, 9u);
  EXPECT_EQ(rows[1].image, 1);
  EXPECT_EQ(rows[2].image, 2);
  // With every entry flagged the result is empty: read notifications are left out, not shown
  // differently.
  for (NotificationInfo& n : list) n.flags = 1;
  EXPECT_TRUE(BuildNotificationRows(list).empty());
}

// The time column: the display time in the local zone, in the locale's form
// (the tests run in the C locale).
TEST(DetailsNotifications, TheTimeIsTheLocalTimeOfTheDisplayTime) {
  // The value is copied before the zone is changed, because setenv may invalidate the pointer.
  // Later the pointer is used only to tell whether TZ was set at all.
  const char* had = std::getenv("TZ");
  const std::string before = had ? had : "";
  // In this notation the sign is the reverse of the usual one: "<+02>-2" lies two hours east of
  // UTC, so 22:13:20 becomes 00:13:20 on the next day. "<-05>5" lies five hours west and takes
  // time 0 back to the evening of the last day of 1969.
  struct {
    const char* zone;
    std::int64_t time;
    const char* text;
  } cases[] = {
      {"UTC0", 1700000000, "Tue Nov 14 22:13:20 2023"},
      {"UTC0", 1700000100, "Tue Nov 14 22:15:00 2023"},
      {"<+02>-2", 1700000000, "Wed Nov 15 00:13:20 2023"},
      {"<-05>5", 0, "Wed Dec 31 19:00:00 1969"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    // The zone is already in force here: it was set and tzset was called before the rows are
    // built, as the text is made during that call.
    NotificationInfo n;
    n.id = 1;
    n.displayTime = c.time;
    std::vector<NotificationRow> rows = BuildNotificationRows({n});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_STREQ(rows[0].time.GetString(), c.text) << c.zone << " " << c.time;
  }
  // A TZ that was not set is removed again and not left empty, and tzset makes the C library
  // follow, so later tests see the zone they started with.
  if (had) ::setenv("TZ", before.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

// Adds nothing to its base; it gives these tests a name of their own together with the log that
// Logged() searches.
class DetailsEnv : public ClientEnvTest {};

TEST_F(DetailsEnv, StringToWideCharCopiesOrTellsTheSize) {
  // The size is counted in UTF-16 units and not in bytes: "é" takes two bytes here but one unit
  // there, so with the terminator 26 units are needed.
  const char* src = "https://gw.example.test/é";  // 25 characters, 26 bytes
  const DWORD length = 25;
  char16_t exact[26];
  // Zero means copied. The length passed includes the terminator, so the buffer of 26 is just
  // large enough.
  EXPECT_EQ(StringToWideChar(src, exact, length + 1), 0u);
  EXPECT_EQ(std::u16string(exact), u"https://gw.example.test/é");
  char16_t shorter[25] = {u'x'};
  // One unit too short: the return value is the size needed, 26, and the buffer is left alone. A
  // caller can therefore ask first and allocate afterwards.
  EXPECT_EQ(StringToWideChar(src, shorter, length), length + 1);
  EXPECT_EQ(shorter[0], u'x');  // nothing copied
  // Bad arguments give the largest DWORD, which cannot be mistaken for a needed size, and the log
  // says which argument was wrong.
  EXPECT_EQ(StringToWideChar(nullptr, exact, 26), static_cast<DWORD>(-1));
  EXPECT_TRUE(Logged("Invalid argument: a_src"));
  EXPECT_EQ(StringToWideChar(src, nullptr, 5), static_cast<DWORD>(-1));
  EXPECT_TRUE(Logged("Invalid arguments: a_dst or a_len"));
  // An empty source is valid and still needs room for its terminator.
  EXPECT_EQ(StringToWideChar("", exact, 1), 0u);
  EXPECT_EQ(exact[0], u'\0');
}

// ---- the console tools --------------------------------------------------------------------

TEST(DetailsTools, CodePageOfTheOutput) {
  EXPECT_EQ(ConsoleOutputCodePage(1251, 866), 866u);
  EXPECT_EQ(ConsoleOutputCodePage(1252, 850), 1252u);
  EXPECT_EQ(ConsoleOutputCodePage(65001, 65001), 65001u);
}

TEST(DetailsTools, StreamDecoderKeepsSplitCharactersWhole) {
  // Characters of one, two, three and four bytes, 11 bytes in all. The last of them before the "z"
  // becomes two UTF-16 units, so a cut inside it also tests that the pair comes out whole.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  // Every way to cut the text in two.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    // A new decoder for each cut, since it carries the unfinished bytes from one Feed to the next.
    // At the first and the last cut one of the two pieces is empty, which has to be harmless.
    CStreamDecoder d(CP_UTF8);
    CStringW out;
    d.Feed(text.data(), cut, out);
    d.Feed(text.data() + cut, text.size() - cut, out);
    d.Finish(out);
    EXPECT_EQ(std::u16string(out.GetString()), u"aé€😀z") << cut;
  }
  // A character still incomplete at the end is not lost silently.
  CStreamDecoder d(CP_UTF8);
  CStringW out;
  // The last two bytes begin a three-byte character that never ends. Feed has to hold them back,
  // and Finish turns them into a replacement character.
  d.Feed("x\xE2\x82", 3, out);
  d.Finish(out);
  const std::u16string left(out.GetString());
  // Only the start is compared, so the test does not depend on how many replacement characters the
  // two leftover bytes give.
  EXPECT_EQ(left.substr(0, 2), u"x\uFFFD");
}

// Again only a name for the group; the log from the base shows what the tool runner reported.
class DetailsToolsEnv : public ClientEnvTest {};

// The "é" starts at byte 16383, the last byte of the first 16384, and ends in the next block.
// Decoding each block by itself would give replacement characters in place of it.
TEST_F(DetailsToolsEnv, MultibyteCharacterAcrossTheBlockBoundaryStaysWhole) {
  // 20 KB whose "é" has its two bytes on both sides of the first 16 KB block; written to stderr.
  const std::string script =
      "import sys\n"
      "data = b'a' * 16383 + 'é'.encode() + b'b' * (20 * 1024 - 16385)\n"
      "sys.stderr.buffer.write(data)\n";
  CStringW out;
  ASSERT_TRUE(CDetailsHelper::GetProcessOutputAsString({"python3", "-c", script}, out));
  std::u16string text(out.GetString());
  // 20480 bytes but 20479 characters, as the two bytes of "é" become one. The count is asserted
  // before the text is indexed.
  ASSERT_EQ(text.size(), 20u * 1024 - 1);
  EXPECT_EQ(text.find(u'\uFFFD'), std::u16string::npos);
  EXPECT_EQ(text[16383], u'é');
  // Nothing but "a" comes before the "é", so no character was lost or moved at the border of the
  // blocks.
  EXPECT_EQ(text.find_first_not_of(u'a'), 16383u);
  EXPECT_TRUE(Logged("ANSI code page: 65001"));
}

// The script prints its process id at once and then sleeps for 600 seconds with its output open,
// so reading to the end would not finish in time.
TEST_F(DetailsToolsEnv, ToolThatNeverClosesItsOutputIsStoppedAtTheDeadline) {
  const std::string script =
      "import os, sys, time\n"
      "sys.stdout.write('%d\\n' % os.getpid())\n"
      "sys.stdout.flush()\n"
      "time.sleep(600)\n";
  CStringW out;
  auto start = std::chrono::steady_clock::now();
  // Reaching the deadline still counts as success, with the output so far kept; the process id
  // below is read from it.
  ASSERT_TRUE(CDetailsHelper::GetProcessOutputAsString({"python3", "-c", script}, out, std::chrono::milliseconds(1500)));
  // A generous bound for slow machines, yet far below the script's 600 seconds, so it can hold
  // only if the tool was really stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The id is needed for the check below: signal 0 only asks whether a process exists, and one
  // that has ended but was not waited for still answers. The call therefore fails only after the
  // process has been reaped.
  const pid_t pid = static_cast<pid_t>(std::stol(WideToUtf8(out.GetString())));
  ASSERT_GT(pid, 0);
  // Stopped and reaped.
  EXPECT_TRUE(q9test::WaitUntil([pid] { return ::kill(pid, 0) != 0; }));
  EXPECT_TRUE(Logged("The tool did not end in time and was stopped"));
}

TEST_F(DetailsToolsEnv, FailuresToStartAreReported) {
  // Filled beforehand to show that even a refused call clears the output, so a caller cannot take
  // old text for a result.
  CStringW out = u"old";
  EXPECT_FALSE(CDetailsHelper::GetProcessOutputAsString({}, out));
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_TRUE(Logged("Invalid parameter"));
  // The log line gives the whole command with its arguments, which is what tells one failed tool
  // from another.
  EXPECT_FALSE(CDetailsHelper::GetProcessOutputAsString({"q9-no-such-tool-anywhere", "x"}, out));
  EXPECT_TRUE(Logged("Can not create process, q9-no-such-tool-anywhere x"));
  // A shell's metacharacters are plain arguments.
  ASSERT_TRUE(CDetailsHelper::GetProcessOutputAsString({"echo", "a;", "$(id)", "|b"}, out));
  // No shell is involved: "$(id)" comes back as written, and echo has only joined the three
  // arguments with spaces.
  EXPECT_EQ(std::u16string(out.GetString()), u"a; $(id) |b\n");
}

TEST_F(DetailsToolsEnv, ProbeProcoutPrintsWhatTheToolRunnerReads) {
  // In the first case the second "sh" is the script's $0 and "a; $(id)" its $1, so the text
  // arrives as one argument and is not run. A tool stopped at the deadline gives code 0; the
  // failures to start and the wrong arguments give 1.
  const struct {
    std::vector<std::string> args;
    std::string out;
    int rc;
  } cases[] = {
      // Both outputs, decoded and written back as UTF-8; each argument arrives whole.
      {{"procout", "10", "sh", "-c", "printf '%s\\n' \"$1\"; printf 'caf\\303\\251\\n' >&2", "sh", "a; $(id)"},
       "a; $(id)\ncafé\n", 0},
      // Stopped at the deadline, what it wrote kept.
      {{"procout", "0.5", "sh", "-c", "echo kept; exec sleep 600"}, "kept\n", 0},
      {{"procout", "10", "q9-no-such-tool-anywhere"}, "failed 2 the tool could not be started\n", 1},
      {{"procout", "0", "true"}, "failed 87 SECONDS must be a positive number\n", 1},
      {{"procout", "10"}, "failed 87 usage: procout SECONDS CMD [ARG...]\n", 1},
  };
  for (const auto& c : cases) {
    // Starts at a value no case expects, so a run that reports no code cannot pass.
    int rc = -1;
    EXPECT_EQ(q9test::RunProbe(c.args, &rc), c.out) << c.args.back();
    EXPECT_EQ(rc, c.rc) << c.args.back();
  }
}

// Both text pages in a network namespace with a known address and routes.
int PagesInANamespace() {
  using q9test::RunProgram;
  if (!q9test::AddTestLink("q9d0")) return 2;
  // The order matters: the link has to be up and have its addresses before a route through a
  // gateway on that network is accepted. "nodad" skips the check for duplicate IPv6 addresses, so
  // that address is usable at once.
  for (std::vector<std::string> args : {std::vector<std::string>{"ip", "link", "set", "q9d0", "up"},
                                        {"ip", "addr", "add", "192.0.2.10/24", "dev", "q9d0"},
                                        {"ip", "-6", "addr", "add", "2001:db8::10/64", "dev", "q9d0", "nodad"},
                                        {"ip", "route", "add", "198.51.100.0/24", "via", "192.0.2.1"},
                                        {"ip", "-6", "route", "add", "2001:db8:5::/48", "via", "2001:db8::1"}})
    if (RunProgram(args) != 0) return 3;
  CString routes, addresses;
  // Both texts must be built before either is searched, so a tool that fails to run is told apart
  // from a missing route or address.
  if (!BuildRoutingTableText(routes) || !BuildIPConfigText(addresses)) return 4;
  const std::string r = routes.GetString(), a = addresses.GetString();
  if (r.find("198.51.100.0/24 via 192.0.2.1 dev q9d0") == std::string::npos) return 5;
  if (r.find("2001:db8:5::/48 via 2001:db8::1 dev q9d0") == std::string::npos) return 6;
  // IPv4 first, then a blank line, then IPv6.
  if (r.find("\n\n") == std::string::npos || r.find("198.51.100.0") > r.find("2001:db8:5::")) return 7;
  // Address, prefix length and interface name must all appear, so a page showing only one address
  // family fails here.
  if (a.find("inet 192.0.2.10/24") == std::string::npos || a.find("inet6 2001:db8::10/64") == std::string::npos ||
      a.find("q9d0") == std::string::npos)
    return 8;
  return 0;
}

TEST(DetailsTools, PagesShowTheNamespacesAddressesAndRoutes) {
  // Skipped and not failed where the rights are missing, so the rest of the tests can run for an
  // ordinary user.
  if (!q9test::CanMakeNetworkNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  EXPECT_EQ(q9test::InNetworkNamespace(PagesInANamespace), 0);
}

// ---- network diagnostics -------------------------------------------------------------------

class NetworkDiagEnv : public ClientEnvTest {
 protected:
  void SetUp() override {
    ClientEnvTest::SetUp();
    calls_ = dir_.path() + "/ndf-calls.txt";
    setenv("Q9_NDF_STANDIN_LOG", calls_.c_str(), 1);
    unsetenv("Q9_NDF_STANDIN_CREATE");
    unsetenv("Q9_NDF_STANDIN_EXECUTE");
  }
  void TearDown() override {
    for (const char* name : {"Q9_NDF_STANDIN_LOG", "Q9_NDF_STANDIN_CREATE", "Q9_NDF_STANDIN_EXECUTE"}) unsetenv(name);
    ClientEnvTest::TearDown();
  }
  // A null argument leaves that setting as it is, which is how a test runs without a library or
  // without a tool.
  void Settings(const char* library, const char* tool) {
    if (library) SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "NetworkDiagnosticsLibrary", library);
    if (tool) SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "NetworkDiagnosticsTool", tool);
  }
  // Empty when nothing has been called, since the file may not exist yet.
  std::string Calls() const {
    std::ifstream in(calls_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string calls_;
};

TEST_F(NetworkDiagEnv, WebIncidentIsCreatedExecutedAndClosedInOrder) {
  Settings(Q9_NDF_STANDIN, nullptr);
  // The owner is only passed through as a number, so the address of a local variable serves as a
  // window handle that can be recognised in the calls.
  int owner = 0;
  CNetworkDiag diag(&owner);
  EXPECT_TRUE(diag.Diagnose("https://gw.example.test"));
  // Read while diag still exists, so the incident is closed by Diagnose itself and not by the
  // destructor.
  EXPECT_EQ(Calls(), "create https://gw.example.test\nexecute " +
                         std::to_string(reinterpret_cast<std::uintptr_t>(&owner)) + "\nclose\n");
}

TEST_F(NetworkDiagEnv, FailedTroubleshooterRunStillCounts) {
  Settings(Q9_NDF_STANDIN, nullptr);
  setenv("Q9_NDF_STANDIN_EXECUTE", "0x80004005", 1);
  CNetworkDiag diag(nullptr);
  EXPECT_TRUE(diag.Diagnose("https://gw.example.test"));
  EXPECT_TRUE(Logged("Failed to execute Web diagnostics (result: 0x80004005)"));
  EXPECT_EQ(Calls(), "create https://gw.example.test\nexecute 0\nclose\n");
}

TEST_F(NetworkDiagEnv, FailedIncidentIsAnExceptionWithoutClose) {
  Settings(Q9_NDF_STANDIN, nullptr);
  // This time the creation fails. The exception is caught inside Diagnose and becomes false, and
  // with no incident there is nothing to execute or close.
  setenv("Q9_NDF_STANDIN_CREATE", "0x80070057", 1);
  CNetworkDiag diag(nullptr);
  EXPECT_FALSE(diag.Diagnose("https://gw.example.test"));
  EXPECT_TRUE(Logged("Failed to create Web incident (URL: https://gw.example.test, result: 0x80070057)"));
  EXPECT_TRUE(Logged("CNetworkDiag::DiagnoseWebIncident - EXCEPTION"));
  EXPECT_EQ(Calls(), "create https://gw.example.test\n");
}

TEST_F(NetworkDiagEnv, WithoutTheLibraryOrItsEntriesTheToolRuns) {
  // Two ways to be without the library: one that loads but lacks the needed entries, and one that
  // cannot be loaded. Both have to end with the tool being started.
  struct Row {
    const char* library;
  } rows[] = {{Q9_NDF_STANDIN_PARTIAL}, {"/nonexistent/libq9ndf.so"}};
  for (const Row& r : rows) {
    // The record of the pass before is removed, or its "tool" line would satisfy the second pass.
    // In the first pass there may be no file, which does no harm.
    std::remove(calls_.c_str());
    Settings(r.library, Q9_NDF_TOOL_STANDIN);
    CNetworkDiag diag(nullptr);
    EXPECT_TRUE(diag.Diagnose("https://gw.example.test")) << r.library;
    // The tool is a separate process that may write after Diagnose has returned, so its line is
    // waited for.
    EXPECT_TRUE(q9test::WaitUntil([this] { return Calls().find("tool\n") != std::string::npos; })) << r.library;
    EXPECT_EQ(Calls().find("create"), std::string::npos) << r.library;
  }
  EXPECT_TRUE(Logged("Network Diagnostics Framework is not available"));
  EXPECT_TRUE(Logged("Falling back to Windows Network Diagnostics tool"));
  EXPECT_TRUE(Logged("Failed to load library /nonexistent/libq9ndf.so"));
}

TEST_F(NetworkDiagEnv, WithNeitherTheLogSaysSo) {
  log_.SetLevelQuietly(0);  // the "not supported" line is written whatever the level
  Settings("/nonexistent/libq9ndf.so", nullptr);
  CNetworkDiag diag(nullptr);
  EXPECT_FALSE(diag.Diagnose("https://gw.example.test"));
  // The level goes back up before the second attempt, because the line with the error number is
  // not promised at level 0.
  log_.SetLevelQuietly(63);
  EXPECT_TRUE(Logged("0,,,, Windows Network Diagnostics tool not supported on your system\n"));
  CNetworkDiag again(nullptr);
  EXPECT_FALSE(again.Diagnose("https://gw.example.test"));
  EXPECT_TRUE(Logged("Failed to launch the Windows Network Diagnostics tool (error: 2)"));
  // An empty address is refused as an invalid argument, whatever library or tool is set.
  EXPECT_FALSE(again.Diagnose(""));
  EXPECT_TRUE(Logged("Invalid argument"));
}

TEST_F(NetworkDiagEnv, BareHostGetsHttps) {
  Settings(Q9_NDF_STANDIN, nullptr);
  RunNetworkDiagnostics(nullptr, "gw.example.test");
  RunNetworkDiagnostics(nullptr, "https://gw2.example.test:8443");
  RunNetworkDiagnostics(nullptr, "http://gw3.example.test");
  std::string calls = Calls();
  EXPECT_NE(calls.find("create https://gw.example.test\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("create https://gw2.example.test:8443\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("create http://gw3.example.test\n"), std::string::npos) << calls;
}

}  // namespace
