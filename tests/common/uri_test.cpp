// Host addresses, URL canonicalisation and splitting, the URI record, URL
// escaping and network error texts.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ServerUrl.h"
#include "UIPAddress.h"
#include "Uri.h"
#include "capture_log.h"
#include "m_exception.h"
#include "m_neterrors.h"
#include "probe_run.h"
#include "temp_dir.h"
#include "win/message.h"

namespace {

std::string Str(const CString& s) { return std::string(s.GetString()); }


}  // namespace

TEST(HostAddressType, Classifies) {
  const struct {
    std::string host;
    int type;
  } cases[] = {
      {"10.1.2.3", 2},
      {"10.1.2.300", 1},  // a part above 255: checked as a host name
      {"1.2.3", 1},
      {" 1.2.3.4", 2},
      {"[::1]", 3},
      {"::1", 3},
      {"fe80::1", 3},
      {"[fe80::1]", 3},
      {"1:2:3:4:5:6:7:8", 3},
      {"1:2:3:4:5:6:7::", 3},  // eight colons with "::" at an end are seven groups and a zero
      {"::2:3:4:5:6:7:8", 3},
      {"1::2:3:4:5:6:7:8", 0},
      {"1:2:3:4:5:6:7:8:9", 0},
      {"::ffff:1.2.3.4", 0},  // an embedded dotted part is not taken
      {"fe80::1%eth0", 0},
      {"0x1::1", 0},
      {"a:b:c", 0},
      {"gw1.example.com", 1},
      {"under_score/and.slash", 1},
      {"-host", 0},
      {"h-ost", 1},
      {"", 0},
      {"ho st", 0},
      {"a\r\nHost: evil", 0},
      {"tab\there", 0},
      {"bang!", 0},
      {"at@host", 0},
      {"per%cent", 0},
      {"<x>", 0},
      {std::string(512, 'a'), 1},
      {std::string(513, 'a'), 0},
  };
  CaptureLog log;
  for (const auto& c : cases) EXPECT_EQ(HostAddressType::Parse(c.host.c_str()), c.type) << '"' << c.host << '"';
  EXPECT_EQ(HostAddressType::Parse(nullptr), HostAddressType::Invalid);
}

TEST(HostAddressType, FailedIPv6ParseIsLogged) {
  CaptureLog log;
  EXPECT_EQ(HostAddressType::Parse("a:b:c"), HostAddressType::Invalid);
  EXPECT_TRUE(log.Contains("EXCEPTION caught: HostAddressType::Parse - EXCEPTION"));
  EXPECT_TRUE(log.Contains("invalid value, a:b:c"));
}

TEST(ParseIPv4Text, Table) {
  const struct {
    const char* text;
    std::uint32_t value;
    int ok;
  } cases[] = {
      {"1.2.3.4", 0x01020304u, 1},  {"255.255.255.255", 0xFFFFFFFFu, 1}, {"0.0.0.0", 0, 1},
      {"010.1.1.1", 0x0A010101u, 1}, {"1.2.3.4 ", 0x01020304u, 1},        {"1.2.3.4x", 0, 0},
      {"1.2.3", 0, 0},              {"1.2.3.4.5", 0, 0},                  {"256.1.1.1", 0, 0},
      {"1234.1.1.1", 0, 0},         {"1.2.3.4567", 0, 0},                 {"", 0, 0},
      {"a.b.c.d", 0, 0},
  };
  for (const auto& c : cases) {
    int ok = -1;
    EXPECT_EQ(ParseIPv4Text(c.text, &ok), c.value) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  int ok = -1;
  EXPECT_EQ(ParseIPv4Text(nullptr, &ok), 0u);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(ParseIPv4Text("9.8.7.6", nullptr), 0x09080706u);
}

TEST(UIPv6Address, Expand) {
  const struct {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"fe80::1", "fe80:0000:0000:0000:0000:0000:0000:1"},
      {"::1", "0000:0000:0000:0000:0000:0000:0000:1"},
      {"::", "0000:0000:0000:0000:0000:0000:0000:0000"},
      {"1::", "1:0000:0000:0000:0000:0000:0000:0000"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0000"},
      {"1:2:3:4:5:6:7:8:9:10", "1:2:3:4:5:6:7:8:9:10"},  // no "::": unchanged, the parse decides
  };
  for (const auto& c : cases) EXPECT_EQ(Str(UIPv6Address::Expand(c.text)), c.expanded) << c.text;
  CaptureLog log;
  for (const char* bad : {"1:2:3:4::5:6:7:8:9", "1::2:3:4:5:6:7:8"}) {
    try {
      UIPv6Address::Expand(bad);
      ADD_FAILURE() << bad;
    } catch (const UException& e) {
      EXPECT_EQ(std::string(e.GetMessage()), std::string("EXCEPTION - invalid value, ") + bad);
      EXPECT_STREQ(e.m_pszFunction, "UIPv6Address::Expand()");
      EXPECT_STREQ(e.m_pszFile, "\\UIPAddress.cpp");
    }
  }
}

TEST(UIPv6AddressExpanded, ParsesEightGroupsOnly) {
  UIPv6AddressExpanded a;
  a.parse("fe80:0000:0000:0000:0000:0000:0abc:1");
  const unsigned char want[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc, 0, 1};
  EXPECT_EQ(std::memcmp(a.m_bytes, want, 16), 0);
  CaptureLog log;
  for (const char* bad : {"1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8x", "1:2:3:4:5:6:7:12345", "0x1:2:3:4:5:6:7:8",
                          "1:2:3:4:5:6:1.2.3.4", " 1:2:3:4:5:6:7:8", ""}) {
    UIPv6AddressExpanded b;
    EXPECT_THROW(b.parse(bad), UException) << bad;
  }
}

TEST(InetNtop, WritesAddressTexts) {
  char buffer[65];
  const unsigned char v4[4] = {10, 1, 2, 3};
  const unsigned char zero[16] = {};
  const unsigned char ll[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_STREQ(InetNtop(kAddressFamilyIPv4, v4, buffer), "10.1.2.3");
  EXPECT_STREQ(InetNtop(kAddressFamilyIPv6, zero, buffer), "::");
  EXPECT_STREQ(InetNtop(kAddressFamilyIPv6, ll, buffer), "fe80::1");
  EXPECT_EQ(InetNtop(99, v4, buffer), nullptr);
}

TEST(HostAddressWithBrackets, OnlyIPv6GetsBrackets) {
  CaptureLog log;
  EXPECT_EQ(Str(HostAddressWithBrackets("fe80::1")), "[fe80::1]");
  EXPECT_EQ(Str(HostAddressWithBrackets("[::1]")), "[::1]");
  EXPECT_EQ(Str(HostAddressWithBrackets("10.0.0.1")), "10.0.0.1");
  EXPECT_EQ(Str(HostAddressWithBrackets("gw1")), "gw1");
}

TEST(CanonicalizeURL, Table) {
  const struct {
    const char* url;
    const char* canonical;
  } cases[] = {
      {"HTTP://GW1.Example.COM/a/./b/../c?x=%41#f", "http://gw1.example.com/a/c?x=A#f"},
      {"http://h", "http://h/"},
      {"  http://h/p \r\n", "http://h/p"},
      {"http:\\\\h\\a\\b?c\\d", "http://h/a/b?c\\d"},
      {"http://h/%2e%2E/x/%2E", "http://h/x/"},
      {"http://h/a/../../../b", "http://h/b"},
      {"http://h/a%20b", "http://h/a%20b"},
      {"http://h/a%2541", "http://h/a%2541"},  // never decoded twice
      {"http://h/a%00b", "http://h/a%00b"},
      // Escapes keep their meaning; only unreserved characters are decoded.
      {"http://h/%7euser/%2f%3f?x=%26y&s=AB%2bCD%3d#%2A%41", "http://h/~user/%2F%3F?x=%26y&s=AB%2BCD%3D#%2AA"},
      // What may not stand raw in a request target is escaped.
      {"http://h/a b?c d#e f", "http://h/a%20b?c%20d#e%20f"},
      {"http://h/\"<>^`{|}?\"<>^`{|}", "http://h/%22%3C%3E%5E%60%7B%7C%7D?%22%3C%3E%5E%60%7B%7C%7D"},
      {"http://h/caf\xc3\xa9\x7f", "http://h/caf%C3%A9%7F"},
      {"http://h/50%?x=%zz&y=%4", "http://h/50%25?x=%25zz&y=%254"},
      {"https://User:Pw@h:8443/", "https://User:Pw@h:8443/"},
      {"file:/tmp/x", "file:///tmp/x"},
      {"q9-vpn://Host/Path", "q9-vpn://host/Path"},
      {"gw1.example.com/x", "gw1.example.com/x"},
      {"mailto:a%40b", "mailto:a%40b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(CanonicalizeURL(c.url)), c.canonical) << c.url;
}

TEST(CanonicalizeURL, EmptyOrOverlongThrows) {
  CaptureLog log;
  EXPECT_THROW(CanonicalizeURL(""), UException);
  EXPECT_THROW(CanonicalizeURL(" \t"), UException);
  std::string longUrl = "http://h/" + std::string(2074, 'a');  // 2083 characters: fits
  EXPECT_NO_THROW(CanonicalizeURL(longUrl.c_str()));
  longUrl += "a";
  try {
    CanonicalizeURL(longUrl.c_str());
    ADD_FAILURE();
  } catch (const UException& e) {
    EXPECT_STREQ(e.GetMessage(), "CanonicalizeURL() - StringToMultiByte() FAILED");
  }
}

TEST(ParseURL_WININET, Splits) {
  const struct {
    const char* url;
    bool allowUnknown;
    int scheme;
    const char* host;
    const char* path;
    std::uint32_t port;
  } cases[] = {
      {"https://gw1/", false, 2, "gw1", "/", 443},
      {"https://gw1", false, 2, "gw1", "/", 443},
      {"http://[fe80::1]:8080/a/b", false, 1, "[fe80::1]", "/a/b", 8080},
      {"ftp://user:pw@files.example.com/pub", false, 3, "files.example.com", "/pub", 21},
      {"file:///tmp/x.txt", false, 4, "", "/tmp/x.txt", 0},
      {"http://h:/x", false, 1, "h", "/x", 80},
      {"http://h:00081/x", false, 1, "h", "/x", 81},
      {"http://h/p?q=1#frag", false, 1, "h", "/p?q=1", 80},  // the fragment is never sent
      {"http://h/a%20b?c%3Dd", false, 1, "h", "/a%20b?c%3Dd", 80},
      {"HTTPS://GW.example/Auth/Login", false, 2, "gw.example", "/Auth/Login", 443},
      {"q9-vpn://h/x", true, -1, "h", "/x", 0},
  };
  for (const auto& c : cases) {
    int scheme = 99;
    CString host, path;
    std::uint32_t port = 99;
    ASSERT_TRUE(ParseURL_WININET(c.url, scheme, host, path, port, c.allowUnknown)) << c.url;
    EXPECT_EQ(scheme, c.scheme) << c.url;
    EXPECT_EQ(Str(host), c.host) << c.url;
    EXPECT_EQ(Str(path), c.path) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
  }
}

// The path is the request target: escapes keep their meaning, the fragment
// stays behind, and splitting the target again gives it unchanged.
TEST(ParseURL_WININET, PathIsTheRequestTarget) {
  const struct {
    const char* url;
    const char* target;
    const char* decoded;  // the form paths are compared in
  } cases[] = {
      {"http://h/y%20z?q=A#fB", "/y%20z?q=A", "/y z?q=A"},
      {"http://h/a%2Fb%3F?x=%26y", "/a%2Fb%3F?x=%26y", "/a/b??x=&y"},
      {"http://h/a%2fb%3f?x=%26y", "/a%2Fb%3F?x=%26y", "/a/b??x=&y"},
      {"http://h/~user/%7Ex", "/~user/~x", "/~user/~x"},
      {"http://h/a%20b?x=1", "/a%20b?x=1", "/a b?x=1"},
      {"http://h/p?s=AB%2BCD%3D%3D", "/p?s=AB%2BCD%3D%3D", "/p?s=AB+CD=="},
      {"http://h/p?redirect_url=https%3A%2F%2Fgw%2Fx%3Fa%3D1%26b%3D2", "/p?redirect_url=https%3A%2F%2Fgw%2Fx%3Fa%3D1%26b%3D2",
       "/p?redirect_url=https://gw/x?a=1&b=2"},
      {"http://h/p/../q", "/q", "/q"},
      {"http://h/p/%2e%2E/q/.", "/q/", "/q/"},
      {"http://h/p/%2E%2E%2Fq", "/p/..%2Fq", "/p/../q"},  // an escaped "/" ends no segment
      {"http://h/a b?c d#e", "/a%20b?c%20d", "/a b?c d"},
      {"http://h/caf\xc3\xa9?q=\xc3\xa9", "/caf%C3%A9?q=%C3%A9", "/caf\xc3\xa9?q=\xc3\xa9"},
      {"http://h/a\\b\\c?d\\e", "/a/b/c?d\\e", "/a/b/c?d\\e"},  // "\\" is "/" before the query only
      {"http://h/%2541", "/%2541", "/%41"},
      {"http://h?x#y", "/?x", "/?x"},
      {"http://h#?x", "/", "/"},
  };
  for (const auto& c : cases) {
    int scheme = 0;
    CString host, path;
    std::uint32_t port = 0;
    ASSERT_TRUE(ParseURL_WININET(c.url, scheme, host, path, port, false)) << c.url;
    EXPECT_EQ(Str(path), c.target) << c.url;
    EXPECT_EQ(Str(DecodeURLPath(path)), c.decoded) << c.url;
    CString again;
    ASSERT_TRUE(ParseURL_WININET(CString("http://h") + path, scheme, host, again, port, false)) << c.url;
    EXPECT_EQ(Str(again), c.target) << c.url;
  }
  EXPECT_EQ(Str(DecodeURLPath("/a%00b%zz%4")), "/a%00b%zz%4");
}

// Generated URLs full of reserved characters, escapes, blanks, dot segments
// and non-ASCII text: Python's URL functions read the same path segments and
// query pairs from the target as from the URL itself.
TEST(ParseURL_WININET, TargetsKeepTheMeaningPythonReads) {
  const char* const pieces[] = {"a", "Z", "09", "-", ".", "_", "~", "%2F", "%2f", "%3F", "%26", "%2B", "%3D",
                                "%20", "%23", "%41", "%7e", "%25", "%", "%e9", " ", "+", "&", "=", ";", ":",
                                "@", "!", "$", "'", "(", ")", "*", ",", "\xc3\xa9", "\"", "<", ">", "^", "`",
                                "{", "|", "}", "?", "/"};
  std::mt19937 rng(4141);
  auto pick = [&](int most) {
    std::string s;
    for (int n = static_cast<int>(rng() % static_cast<unsigned>(most)); n >= 0; --n)
      s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    return s;
  };
  q9test::TempDir dir;
  const std::string name = dir / "urls.txt";
  std::ofstream lines(name, std::ios::binary);
  const int kCount = 3000;
  for (int i = 0; i < kCount; ++i) {
    std::string url = "http://h";
    for (int k = static_cast<int>(rng() % 4); k >= 0; --k) {
      unsigned dots = rng() % 8;
      url += dots == 0 ? "/." : dots == 1 ? "/.." : "/" + pick(4);
    }
    url += "?";
    for (int k = static_cast<int>(rng() % 3); k >= 0; --k) url += "n" + pick(3) + "=" + pick(5) + "&";
    url += "z";
    if (rng() % 2) url += "#" + pick(3) + "f";
    int scheme = 0;
    CString host, path;
    std::uint32_t port = 0;
    CaptureLog log;
    ASSERT_TRUE(ParseURL_WININET(url.c_str(), scheme, host, path, port, false)) << url;
    lines << url << '\t' << Str(path) << '\n';
  }
  lines.close();
  std::string out;
  EXPECT_EQ(q9test::RunCommand("python3 " Q9_URL_MEANING_PEER " < " + q9test::ShellQuote(name) + " 2>&1", &out), 0);
  EXPECT_EQ(out, "checked " + std::to_string(kCount) + "\n");
}

TEST(ParseURL_WININET, RefusesWithAWarningAndLeavesOutputs) {
  const std::string longHost = "http://" + std::string(257, 'h') + "/";
  const std::string longPath = "http://h/" + std::string(2049, 'p');
  const std::string longQuery = "http://h/?" + std::string(2048, 'q');
  const struct {
    std::string url;
    const char* logged;
  } cases[] = {
      {"http://h:99999/", "InternetCrackUrl failed: 12005 (0x2ee5) The URL is not valid."},
      {"http://h:8x/", "InternetCrackUrl failed: 12005"},
      {"http:///p", "InternetCrackUrl failed: 12005"},
      {"http://[::1/", "InternetCrackUrl failed: 12005"},
      {"http://[::1]x/", "InternetCrackUrl failed: 12005"},
      {"mailto:a@b", "InternetCrackUrl failed: 12005"},
      {"gw1/path", "InternetCrackUrl failed: 12006"},
      {longHost, "InternetCrackUrl failed: 122"},
      {longPath, "InternetCrackUrl failed: 122"},
      {longQuery, "InternetCrackUrl failed: 122"},
      {"q9-vpn://h/x", "Unregconized Scheme, q9-vpn://h/x"},
      {"http://h/a%0d%0aSet-Cookie:x", "holds CR, LF or NUL"},
      {"http://h/?a%0Ab", "holds CR, LF or NUL"},
      {"http://h/x%00", "holds CR, LF or NUL"},
      {"http://h/a\r\nb", "holds CR, LF or NUL"},
      {"http://h/p%0D%0AX", "holds CR, LF or NUL"},
      {"http://h/p#a%0Ab", "holds CR, LF or NUL"},
      {"http://a\r\nb/", "InternetCrackUrl failed: 12005"},
      {"http://a b:80/", "InternetCrackUrl failed: 12005"},
  };
  for (const auto& c : cases) {
    CaptureLog log;
    int scheme = 99;
    CString host("keep"), path("keep");
    std::uint32_t port = 99;
    EXPECT_FALSE(ParseURL_WININET(c.url.c_str(), scheme, host, path, port, false)) << c.url;
    EXPECT_EQ(scheme, 99);
    EXPECT_EQ(Str(host), "keep");
    EXPECT_EQ(Str(path), "keep");
    EXPECT_EQ(port, 99u);
    ASSERT_EQ(log.lines.size(), 1u) << c.url;
    EXPECT_EQ(log.lines[0].rfind("2, ", 0), 0u);
    EXPECT_NE(log.lines[0].find(c.logged), std::string::npos) << log.lines[0];
    EXPECT_EQ(log.lines[0].find('\r'), std::string::npos);  // one line, whatever the message
  }
  int scheme;
  CString host, path;
  std::uint32_t port;
  CaptureLog log;
  EXPECT_THROW(ParseURL_WININET("", scheme, host, path, port, true), UException);
}

TEST(ParseURL_WININET, LoggedUrlsCarryNoPassword) {
  CaptureLog log;
  int scheme;
  CString host, path;
  std::uint32_t port;
  EXPECT_FALSE(ParseURL_WININET("q9-vpn://user:s3cret@h/x", scheme, host, path, port, false));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].find("s3cret"), std::string::npos) << log.lines[0];
  log.lines.clear();
  EXPECT_THROW(q9::CreateUri("http://user:s3cret@h:99999/"), UException);
  for (const auto& l : log.lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST(LoggableURL, Table) {
  const struct {
    const char* url;
    const char* logged;
  } cases[] = {
      // user name and password
      {"http://alice:PW@host/pkg.cab", "http://host/pkg.cab"},
      {"https://alice@host:8443/", "https://host:8443/"},
      {"http://a:b@c@host/x", "http://host/x"},  // the last "@" ends them
      {"ftp://u:p@h", "ftp://h"},
      // each masked name, in any case and inside longer names, in query and fragment
      {"https://h/p?token=T", "https://h/p?token=***"},
      {"https://h/p?access_token=T&x=1", "https://h/p?access_token=***&x=1"},
      {"https://h/p?CODE=T", "https://h/p?CODE=***"},
      {"https://h/p?state=T", "https://h/p?state=***"},
      {"https://h/p?sess=T", "https://h/p?sess=***"},
      {"https://h/p?JSESSIONID=T", "https://h/p?JSESSIONID=***"},
      {"https://h/p?sid=T", "https://h/p?sid=***"},
      {"https://h/p?password=T", "https://h/p?password=***"},
      {"https://h/p?pwd=T", "https://h/p?pwd=***"},
      {"https://h/p?client_secret=T", "https://h/p?client_secret=***"},
      {"https://h/p?api-Key=T", "https://h/p?api-Key=***"},
      {"https://h/p?Signature=T", "https://h/p?Signature=***"},
      {"https://h/p?X-Auth=T", "https://h/p?X-Auth=***"},
      {"https://h/p?ticket=T", "https://h/p?ticket=***"},
      {"https://h/p?SAMLResponse=T", "https://h/p?SAMLResponse=***"},
      {"https://h/p?assertion=T", "https://h/p?assertion=***"},
      {"https://h/p?%74oken=T", "https://h/p?%74oken=***"},  // the name as the server decodes it
      {"https://h/cb#access_token=T&token_type=bearer&expires_in=3600",
       "https://h/cb#access_token=***&token_type=***&expires_in=3600"},
      {"https://h/p?a=1;sess=T", "https://h/p?a=1;sess=***"},
      {"https://h/p?code=a=b&next=/x", "https://h/p?code=***&next=/x"},
      // harmless parameters and empty values are kept
      {"https://h/dl/pkg.cab?version=2&lang=en", "https://h/dl/pkg.cab?version=2&lang=en"},
      {"https://h/p?token=&flag", "https://h/p?token=&flag"},
      {"https://h/p?", "https://h/p?"},
      {"https://h/#section", "https://h/#section"},
      // IPv6 hosts
      {"http://u:p@[::1]:8080/x?key=K&y=2", "http://[::1]:8080/x?key=***&y=2"},
      {"https://[fe80::1%25eth0]/", "https://[fe80::1%25eth0]/"},
      // references without scheme
      {"/pre/config.php?version=2.0&sess=T", "/pre/config.php?version=2.0&sess=***"},
      {"//u:p@h/x?code=C", "//h/x?code=***"},
      {"u@h/x", "h/x"},
      {"x@http://u:p@h/?token=T", "http://h/?token=***"},  // what follows "user@" is read again
      {"", ""},
      // texts that do not parse: nothing up to the last "@", no query or fragment
      {"http://alice:PW@host:bad/x?token=T", "http://host:bad/x"},
      {"http://alice:p?w@host/x?token=T", "http://host/x"},
      {"http://u:p@[::1/x?token=T", "http://[::1/x"},
      {"http://u:p@h st/x#code=C", "http://h st/x"},
      {"mailto:alice@host?subject=x", "host"},
      {"alice:PW@host/x?sid=S", "host/x"},
      {"q9-vpn:opaque?token=T", "q9-vpn:opaque"},
      {"qu:p@:p@h:x//u:p@h/x?code=C", "h/x"},  // no authority: everything up to the last "@" goes
  };
  for (const auto& c : cases) EXPECT_EQ(Str(LoggableURL(c.url)), c.logged) << c.url;
  EXPECT_EQ(Str(LoggableURL(nullptr)), "");
}

TEST(LoggableURL, UnrecognisedSchemeWarningMasksTheQuery) {
  CaptureLog log;
  int scheme;
  CString host, path;
  std::uint32_t port;
  EXPECT_FALSE(ParseURL_WININET("q9-vpn://u:PW@h/x?sess=S1&mode=full", scheme, host, path, port, false));
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("Unregconized Scheme, q9-vpn://h/x?sess=***&mode=full"), std::string::npos)
      << log.lines[0];
}

// Python's URL splitter reads the same scheme, host, port and path in a URL
// and its loggable form, no user or password, and the query and fragment items
// masked exactly where their names are a secret's.
TEST(LoggableURL, AgreesWithPythonOnGeneratedUrls) {
  std::mt19937 rng(55);
  auto pick = [&rng](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto text = [&rng](std::size_t n, const std::string& alphabet) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  const std::string kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::vector<std::string> kSecretNames = {"token", "access_token", "Code", "state", "SESSION", "sid",
                                                 "password", "pwd", "client_secret", "apiKey", "sig", "Authorization",
                                                 "ticket", "SAMLRequest", "assertion", "%74oken", "x-auth-id"};
  const std::vector<std::string> kPlainNames = {"n", "version", "lang", "page", "redirect", "id_hint", "a%20b", "mode"};
  const std::vector<std::string> kHosts = {"gw.example.test", "127.0.0.1", "[::1]", "[2001:db8::7]", "host-1", "xn--bcher-kva.test"};
  int secretCount = 0;
  auto secret = [&] { return "Q" + std::to_string(secretCount++) + "z" + text(8, kAlnum); };
  auto value = [&](std::vector<std::string>& secrets, bool isSecret) {
    if (rng() % 6 == 0) return std::string();
    if (!isSecret) return text(1 + rng() % 6, "abcdef0123456789-._~%2F") + (rng() % 4 ? "" : "=x");
    secrets.push_back(secret());
    return secrets.back();
  };
  auto items = [&](std::vector<std::string>& secrets) {
    std::string out;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) {
      if (k) out += rng() % 5 ? "&" : ";";
      bool isSecret = rng() % 2;
      out += isSecret ? pick(kSecretNames) : pick(kPlainNames);
      if (rng() % 8) out += "=" + value(secrets, isSecret);
    }
    return out;
  };
  q9test::TempDir dir;
  const std::string file = dir / "urls.txt";
  {
    std::ofstream out(file);
    for (int i = 0; i < 3000; ++i) {
      std::vector<std::string> secrets;
      std::string url = pick({"http", "https", "ftp", "HTTPS"}) + "://";
      switch (rng() % 3) {
        case 0: break;
        case 1: secrets.push_back(secret()); url += secrets.back() + "@"; break;
        default:
          secrets.push_back(secret());
          url += secrets.back() + ":";
          secrets.push_back(secret() + "%21$&'()*+,;=");
          url += secrets.back() + "@";
      }
      url += pick(kHosts);
      if (rng() % 2) url += ":" + std::to_string(1 + rng() % 65535);
      for (int k = 0, n = static_cast<int>(rng() % 4); k < n; ++k) url += "/" + text(rng() % 7, kAlnum + "-._~%:@!$'()*+,;=");
      if (rng() % 4) url += "?" + items(secrets);
      if (rng() % 3 == 0) url += "#" + items(secrets);
      std::string joined;
      for (const auto& s : secrets) joined += (joined.empty() ? "" : ",") + s;
      out << url << '\t' << Str(LoggableURL(url.c_str())) << '\t' << joined << '\n';
    }
  }
  std::string report;
  ASSERT_EQ(q9test::RunCommand("python3 " Q9_LOGGABLE_URL_PEER " " + q9test::ShellQuote(file), &report), 0);
  EXPECT_EQ(report, "checked 3000\n");
}

TEST(Uri, CreateUri) {
  CaptureLog log;
  q9::Uri a = q9::CreateUri("https://gw1/");
  EXPECT_EQ(a.m_iServiceId, 2);
  EXPECT_EQ(a.m_nPort, 443);
  EXPECT_EQ(Str(a.m_csHost), "gw1");
  EXPECT_EQ(Str(a.m_csPath), "");
  EXPECT_EQ(Str(a.ToString()), "https://gw1");

  q9::Uri b = q9::CreateUri("http://[fe80::1]:8080/a/b");
  EXPECT_EQ(Str(b.m_csHost), "fe80::1");
  EXPECT_EQ(b.m_nPort, 8080);
  EXPECT_EQ(Str(b.m_csPath), "a/b");
  EXPECT_EQ(Str(b.ToString()), "http://[fe80::1]:8080");

  q9::Uri c = q9::CreateUri("http://h:80//x?y");
  EXPECT_EQ(Str(c.m_csPath), "x?y");
  EXPECT_EQ(Str(c.ToString()), "http://h");
}

TEST(Uri, CreateUriFailures) {
  CaptureLog log;
  try {
    q9::CreateUri("q9-vpn://h/x");
    ADD_FAILURE();
  } catch (const UException& e) {
    EXPECT_STREQ(e.GetMessage(), "EXCEPTION - Unknown id: '-1'");
    EXPECT_STREQ(e.m_pszFunction, "q9::GetInternetServiceById");
    EXPECT_STREQ(e.m_pszFile, "\\Uri.cpp");
  }
  try {
    q9::CreateUri("http://h:99999/");
    ADD_FAILURE();
  } catch (const UException& e) {
    EXPECT_STREQ(e.GetMessage(), "EXCEPTION - ParseURL failed, http://h:99999/");
    EXPECT_STREQ(e.m_pszFunction, "q9::CreateUri");
  }
}

TEST(Uri, ServiceTableAndRecord) {
  const struct {
    int id;
    unsigned port;
    const char* scheme;
  } rows[] = {{1, 80, "http"}, {2, 443, "https"}, {3, 21, "ftp"}, {4, 0, "file"}};
  for (const auto& r : rows) {
    const q9::InternetService& s = q9::GetInternetServiceById(r.id);
    EXPECT_EQ(s.defaultPort, r.port);
    EXPECT_STREQ(s.scheme, r.scheme);
  }
  q9::Uri ftp("[files]", 3, 0, "/p");
  EXPECT_EQ(Str(ftp.m_csHost), "files");
  EXPECT_EQ(ftp.m_nPort, 21);
  EXPECT_EQ(Str(ftp.m_csPath), "/p");
  EXPECT_EQ(Str(q9::Uri("h", 4, 0, "").ToString()), "file://h");
  EXPECT_EQ(Str(q9::Uri("h", 2, 8443, "").ToString()), "https://h:8443");
  CaptureLog log;
  EXPECT_THROW(q9::Uri("h", 7, 0, ""), UException);
  EXPECT_THROW(q9::GetInternetServiceById(0), UException);
}

TEST(UrlEscapeToBSTR, EscapesAllButLettersAndDigits) {
  const struct {
    const char16_t* text;
    const char16_t* escaped;
  } cases[] = {
      {u"a-b.c", u"a%2db%2ec"},
      {u"Az09", u"Az09"},
      {u"\u00e9 x", u"%e9%20x"},
      {u"\u20ac", u"%20ac"},
      {u"\n", u"%0a"},
  };
  for (const auto& c : cases) {
    CComBSTR r = UrlEscapeToBSTR(c.text);
    ASSERT_NE(r.m_str, nullptr);
    EXPECT_EQ(std::u16string(r.m_str, r.Length()), c.escaped);
  }
  EXPECT_EQ(UrlEscapeToBSTR(u"").m_str, nullptr);
  CComBSTR none = UrlEscapeToBSTR(nullptr);
  ASSERT_NE(none.m_str, nullptr);
  EXPECT_EQ(none.Length(), 0u);
}

TEST(NetworkErrorText, KnownAndUnknownCodes) {
  const std::uint32_t known[] = {0, 5, 10054, 10060, 10061, 11001, 12002, 12005, 12029, 12157, 0x80090325u,
                                 0x800B010Fu};
  for (std::uint32_t code : known) {
    CString text = GetNetworkErrorText(code);
    ASSERT_GT(text.GetLength(), 2) << code;
    EXPECT_EQ(Str(text.Right(2)), "\r\n") << code;
    EXPECT_EQ(text.Left(text.GetLength() - 2).Find('\n'), -1);
  }
  EXPECT_STREQ(FindNetworkError(10061)->name, "WSAECONNREFUSED");
  EXPECT_STREQ(FindNetworkError(12006)->name, "ERROR_INTERNET_UNRECOGNIZED_SCHEME");
  EXPECT_EQ(Str(GetNetworkErrorText(2100)), "unknown error (2100)");
  EXPECT_EQ(Str(GetNetworkErrorText(4000000000u)), "unknown error (4000000000)");
  EXPECT_EQ(FindNetworkError(12035), nullptr);
  // Numbers outside this table come from the system's own table.
  EXPECT_EQ(FindNetworkError(5), nullptr);
  EXPECT_EQ(Str(GetNetworkErrorText(5)), win::SystemMessage(5));
}

TEST(ServerUrl, SplitAndCompose) {
  const struct {
    const char* server;
    bool ok;
    const char* host;
    std::uint32_t port;
    const char* scheme;
    const char* path;
    const char* composed;  // host, port and scheme, no path
  } cases[] = {
      {"gw.example.com", true, "gw.example.com", 443, "https", "/", "https://gw.example.com"},
      {"gw.example.com:8443/portal", true, "gw.example.com", 8443, "https", "/portal", "https://gw.example.com:8443"},
      {"http://gw:8443/a/b?x=1", true, "gw", 8443, "http", "/a/b?x=1", "http://gw:8443"},
      {"http://gw", true, "gw", 80, "http", "/", "http://gw:80"},
      {"HTTPS://GW.Example.com:443/", true, "gw.example.com", 443, "https", "/", "https://gw.example.com"},
      {"[fd00::1]:9443", true, "[fd00::1]", 9443, "https", "/", "https://[fd00::1]:9443"},
      {"ftp://files.example.com", true, "files.example.com", 21, "ftp", "/", "ftp://files.example.com:21"},
      {"gopher://gw.example.com", false, "", 0, "", "", ""},
      {"https://gw.example.com:99999", false, "", 0, "", "", ""},
      {"", false, "", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    CString host = "h", scheme = "s", path = "p";
    std::uint32_t port = 7;
    ASSERT_EQ(SplitURL(c.server, host, port, scheme, path), c.ok);
    if (!c.ok) {
      EXPECT_EQ(std::string(host), "h");  // outputs unchanged
      EXPECT_EQ(port, 7u);
      continue;
    }
    EXPECT_EQ(std::string(host), c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(std::string(scheme), c.scheme);
    EXPECT_EQ(std::string(path), c.path);
    EXPECT_EQ(std::string(ComposeURL(host, port, scheme, nullptr)), c.composed);
  }
  EXPECT_EQ(std::string(ComposeURL("gw", 443, nullptr, "/x")), "gw/x");
  EXPECT_EQ(std::string(ComposeURL("gw", 8080, "", nullptr)), "gw:8080");
}
