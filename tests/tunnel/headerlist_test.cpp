/*
 * Raw header blocks go through UHttpHeaderList::parse, and the tests check what the lookups by
 * name, index and challenge order then return. Parsing works on lines ended by a line feed, keeps
 * values untrimmed, and adds to the list until clear is called.
 */
#include <gtest/gtest.h>

#include <string>

#include "u_httpheaderlist.h"

namespace {

int Parse(UHttpHeaderList& list, const std::string& block) {
  return list.parse(block.data(), static_cast<std::uint32_t>(block.size()));
}

TEST(UHttpHeaderList, ProxyChallengeBlock) {
  UHttpHeaderList list;
  // The final lone CR has no line feed, so it does not become a header. The status line is stored
  // in upper case, and stored text keeps its CR and leading blank, as in " close\r".
  ASSERT_EQ(Parse(list,
                  "HTTP/1.1 407 Proxy Authentication Required\r\n"
                  "Proxy-Authenticate: NTLM\r\n"
                  "Proxy-Connection: close\r\n"
                  "\r"),
            1);
  EXPECT_EQ(list.statusCode, 407);
  EXPECT_EQ(list.getStatusLine(), "HTTP/1.1 407 PROXY AUTHENTICATION REQUIRED\r");
  EXPECT_EQ(list.getProtocol(), "HTTP/1.1");
  EXPECT_EQ(list.getCount(), 2);
  CString value;
  EXPECT_EQ(list.getValue("proxy-connection", value), 1);
  EXPECT_EQ(value, " close\r");
  CString untouched("kept");
  EXPECT_EQ(list.getValue("Content-Length", untouched), 0);
  EXPECT_EQ(untouched, "kept");
}

TEST(UHttpHeaderList, LookupsByIndexAndByChallengeOrder) {
  UHttpHeaderList list;
  Parse(list,
        "HTTP/1.0 407 x\n"
        "Proxy-Authenticate: Basic realm=\"r\"\n"
        "no colon here\n"
        "proxy-authenticate: NTLM\n"
        "Location: https://gw.example:8443/a?b=c\n"
        "Name :spaced\n"
        "Trailing: cut");
  CString v, n;
  EXPECT_EQ(list.getProxyAuthenticate(0, v), 1);
  EXPECT_EQ(v, " Basic realm=\"r\"");
  EXPECT_EQ(list.getProxyAuthenticate(1, v), 1);
  EXPECT_EQ(v, " NTLM");
  EXPECT_EQ(list.getProxyAuthenticate(2, v), 0);
  EXPECT_EQ(list.getValue("LOCATION", v), 1);
  EXPECT_EQ(v, " https://gw.example:8443/a?b=c");  // further colons stay in the value
  EXPECT_EQ(list.getValue("Name", v), 0);           // no trimming of names
  EXPECT_EQ(list.getValue("Name ", v), 1);
  EXPECT_EQ(list.getValue("Trailing", v), 0);       // a last line without its line feed
  // Four of the six lines after the status line count: both challenges, Location and "Name ". The
  // line without a colon and the unfinished last one are dropped, so index 2 is Location.
  EXPECT_EQ(list.getCount(), 4);
  EXPECT_EQ(list.getAt(2, n, v), 1);
  EXPECT_EQ(n, "Location");
  EXPECT_EQ(list.getAt(4, n, v), 0);
  EXPECT_EQ(list.getAt(-1, n, v), 0);
}

TEST(UHttpHeaderList, StatusLineTable) {
  struct Case {
    // A string with its own length, so that one case can hold a NUL byte in the middle.
    std::string block;
    int result;
    int status;
    const char* protocol;
  };
  const Case cases[] = {
      {"", 0, 0, ""},
      {"HTTP/1.1 200 OK", 0, 0, ""},  // no line feed at all
      {"HTTP/1.1 200 OK\r\n", 1, 200, "HTTP/1.1"},
      {"NOBLANK\n", 1, 0, ""},
      {"HTTP/1.1    302   Found\n", 1, 302, "HTTP/1.1"},
      {"HTTP/1.1 abc\n", 1, 0, "HTTP/1.1"},
      {"HTTP/1.1 99999999999 big\n", 1, 2147483647, "HTTP/1.1"},
      {std::string("HT\0TP/1.1 204 x\n", 16), 1, 204, "HTTP/1.1"},  // NUL bytes are left out
  };
  for (const Case& c : cases) {
    UHttpHeaderList list;
    // The result only says whether a complete first line was found. A missing or unreadable number
    // still gives 1 with status 0, and a number too large stops at 2147483647.
    EXPECT_EQ(Parse(list, c.block), c.result) << c.block;
    EXPECT_EQ(list.statusCode, c.status) << c.block;
    EXPECT_EQ(list.getProtocol(), c.protocol) << c.block;
  }
}

TEST(UHttpHeaderList, ParsingAddsUntilCleared) {
  UHttpHeaderList list;
  Parse(list, "HTTP/1.1 407 a\nA: 1\n");
  EXPECT_EQ(Parse(list, "no line feed"), 0);
  EXPECT_EQ(list.statusCode, 407);  // a failed parse changes nothing
  Parse(list, "HTTP/1.1 200 b\nB: 2\n");
  EXPECT_EQ(list.statusCode, 200);
  // Headers of both successful blocks are kept, A and B, while the status is that of the latest.
  EXPECT_EQ(list.getCount(), 2);
  list.clear();
  EXPECT_EQ(list.getCount(), 0);
  EXPECT_EQ(list.statusCode, 0);
  EXPECT_TRUE(list.getStatusLine().IsEmpty());
  EXPECT_TRUE(list.getProtocol().IsEmpty());
}

}  // namespace
