// The channel chain: flags, target address, proxy question, stack and cleanup.
#include <gtest/gtest.h>

#include <string>

#include "capture_log.h"
#include "chain_support.h"
#include "u_channelchain.h"

namespace {


// Checks the channel chain at two levels: tables drive the flag formatter and the target URL
// builder, and fixture tests build stacks from a property list and read them back. In a fixture
// test the handler's answer is set before BuildChannels runs, because building a stack with the
// proxy flag asks the handler about the target URL. Channels are then inspected by index from the
// socket at 0 upwards, and the captured log confirms steps that leave no other trace. Failed
// builds are expected to arrive as exceptions, not as a last error on the chain.
void Props(UPropertyList& l, const char* host, int port, const char* location = "") {
  l.setValue("TunnelHost", host);
  l.setIntValue("TunnelPort", port);
  // An empty location leaves the property absent instead of storing an empty string.
  if (*location) l.setValue("Location", location);
}

// Named bits print first and the bits without a name are gathered into one hex remainder at the
// end. 0x201 is 0x200 + 0x1, so the socket name is followed by unknown flags:0x200. In 0x1ff the
// remainder 0x80 still comes last, although the higher bit 0x100 has a name. Zero prints its hex
// value and colon with no trailing space.
TEST(ChannelChain, FlagText) {
  struct Case {
    std::uint32_t flags;
    const char* text;
  } cases[] = {
      {0x7, "0x7: U_ENABLE_SOCKET_CHANNEL U_ENABLE_SSL_CHANNEL U_ENABLE_PROXY_CHANNEL"},
      {0x201, "0x201: U_ENABLE_SOCKET_CHANNEL unknown flags:0x200"},
      {0x401, "0x401: U_ENABLE_SOCKET_CHANNEL U_USE_BLOCKING_SOCKET"},
      {0x0, "0x0:"},
      {0x1ff, "0x1ff: U_ENABLE_SOCKET_CHANNEL U_ENABLE_SSL_CHANNEL U_ENABLE_PROXY_CHANNEL U_ENABLE_HTTP_CHANNEL "
              "U_ENABLE_COMPRESSION_CHANNEL U_ENABLE_PASSIVE_FTP_CHANNEL U_USE_UDP_SOCKET "
              "U_ENABLE_FRAME_PACKETIZER_CHANNEL unknown flags:0x80"},
  };
  for (const auto& c : cases) EXPECT_STREQ(ChannelFlagsToString(c.flags), c.text) << c.flags;
}

// The port is dropped when it is 443 with TLS or 80 without, so http with 443 keeps it. A host
// containing colons is put in brackets. In the last row 0x101bb is 65536 + 443; cut to 16 bits it
// is 443, the https default, and vanishes from the URL.
TEST(ChannelChain, TargetUrlOmitsOnlyTheSchemesDefaultPort) {
  struct Case {
    bool tls;
    const char* host;
    std::uint32_t port;
    const char* location;
    const char* url;
  } cases[] = {
      {true, "gw1", 443, "/x", "https://gw1/x"},
      {true, "gw1", 8443, "/x", "https://gw1:8443/x"},
      {false, "gw1", 80, "/x", "http://gw1/x"},
      {false, "gw1", 443, "", "http://gw1:443"},
      {true, "gw1", 80, "", "https://gw1:80"},
      {true, "fe80::1", 443, "/x", "https://[fe80::1]/x"},
      {false, "::1", 8080, "", "http://[::1]:8080"},
      {true, "gw1", 0x101bb, "", "https://gw1"},  // the low 16 bits count
  };
  for (const auto& c : cases) EXPECT_STREQ(ChainTargetUrl(c.tls, c.host, c.port, c.location), c.url) << c.url;
}

// Each test's chain is a local that was given the handler's address, so it is destroyed before the
// fixture's handler and log.
class ChainTest : public ::testing::Test {
 protected:
  CaptureLog log;
  TestEventHandler handler;
};

TEST_F(ChainTest, ProxyNamedByTheHandlerIsStacked) {
  // Zero together with a host and a nonzero port is the answer that stacks a proxy; NoProxyAnswers
  // covers the incomplete forms.
  handler.findAnswer = 0;
  handler.proxyHost = "p";
  handler.proxyPort = 8080;
  UChannelChain chain(&handler);
  UPropertyList props;
  Props(props, "gw1", 80, "/x");
  chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL, props);
  ASSERT_EQ(chain.getCount(), 2);
  EXPECT_EQ(chain.getChannel(0)->getType(), SOCKET_CHANNEL);
  // The static_cast below is unchecked, so the type has to be asserted first.
  ASSERT_EQ(chain.getChannel(1)->getType(), PROXY_CHANNEL);
  auto* proxy = static_cast<UProxyChannel*>(chain.getChannel(1));
  EXPECT_STREQ(proxy->m_csTargetURL, "http://gw1/x");
  EXPECT_STREQ(proxy->m_csProxyHost, "p");
  EXPECT_STREQ(proxy->m_csTargetHost, "gw1");
  EXPECT_STREQ(static_cast<USocketChannel*>(chain.getChannel(0))->host(), "p");  // the socket goes to the proxy
  EXPECT_STREQ(chain.m_csProxyHost, "p");
  EXPECT_EQ(chain.m_nProxyPort, 8080u);
  ASSERT_EQ(handler.queries.size(), 1u);
  EXPECT_EQ(handler.queries[0].url, "http://gw1/x");
  EXPECT_FALSE(props.find("TargetURL"));  // the caller's list is not changed
  EXPECT_TRUE(log.Contains("will use the following proxy, p, 8080"));
  EXPECT_TRUE(log.Contains("enter, 0x3: U_ENABLE_SOCKET_CHANNEL U_ENABLE_PROXY_CHANNEL"));
  chain.clearChannels();
  // The logged number is the index plus one: #2 is the proxy channel at index 1.
  EXPECT_TRUE(log.Contains("destroying channel #2. Stats (0) - Recv=0 Send=0"));
  EXPECT_TRUE(log.Contains("destroying channel #1. Stats (0) - Recv=0 Send=0"));
  EXPECT_EQ(chain.getCount(), 0);
  // Clearing an already empty chain is allowed.
  chain.clearChannels();
}

// Answer 3, a zero answer without a host and a zero answer without a port all leave the socket
// channel alone, aimed straight at the gateway. Answer 2 differs: BuildFailures expects it to
// throw.
TEST_F(ChainTest, NoProxyAnswers) {
  struct Case {
    int answer;
    const char* host;
    int port;
  } cases[] = {{3, "", 0}, {0, "", 8080}, {0, "p", 0}};
  for (const auto& c : cases) {
    handler.findAnswer = c.answer;
    handler.proxyHost = c.host;
    handler.proxyPort = c.port;
    UChannelChain chain(&handler);
    UPropertyList props;
  Props(props, "gw1", 8443);
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL, props);
    EXPECT_EQ(chain.getCount(), 1) << c.answer;
    EXPECT_STREQ(static_cast<USocketChannel*>(chain.getChannel(0))->host(), "gw1");
  }
  // Checked once after the loop, so it shows that at least one of the three cases logged the text.
  EXPECT_TRUE(log.Contains("dont use proxy"));
}

TEST_F(ChainTest, BuildFailures) {
  handler.findAnswer = 2;
  UChannelChain chain(&handler);
  UPropertyList props;
  Props(props, "gw1", 443);
  try {
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL, props);
    ADD_FAILURE() << "no exception";
  } catch (const UException& e) {
    EXPECT_EQ(e.m_iCode, 2);
    EXPECT_NE(std::string(e.GetMessage()).find("error(2) in uEventHandlerFindProxyForUrl"), std::string::npos);
  }
  EXPECT_EQ(chain.getCount(), 1);  // the socket channel stays until the chain is cleared

  try {
    // 0x6 holds the TLS and proxy bits without the socket bit 0x1, and nothing can be stacked
    // without a socket. The count falls from 1 to 0, so the leftover of the failed build is gone
    // even though this build is refused too.
    chain.BuildChannels(0x6, props);
    ADD_FAILURE() << "no exception";
  } catch (const UException& e) {
    EXPECT_EQ(e.m_iCode, -1);
    EXPECT_NE(std::string(e.GetMessage()).find("Invalid argument EnabledChannels - socket"), std::string::npos);
  }
  EXPECT_EQ(chain.getCount(), 0);
  // Both failures were reported through the exception; the chain's own error state stays
  // untouched.
  EXPECT_EQ(chain.getLastError(), 0);
  EXPECT_TRUE(chain.getLastErrorText().IsEmpty());
}

// 0x401 is the socket bit plus the blocking flag, and the flag adds no channel. A missing host or
// port is logged and the build still succeeds.
TEST_F(ChainTest, MissingArgumentsOnlyWarnAndBlockingFlagChangesNothing) {
  UChannelChain chain(&handler);
  UPropertyList empty;
  chain.BuildChannels(0x401, empty);
  EXPECT_EQ(chain.getCount(), 1);
  EXPECT_TRUE(log.Contains("Argument Host is empty"));
  EXPECT_TRUE(log.Contains("Argument Port is 0"));
}

TEST_F(ChainTest, Flags7BuildSocketProxyAndTls) {
  handler.findAnswer = 0;
  handler.proxyHost = "p";
  handler.proxyPort = 8080;
  UChannelChain chain(&handler);
  UPropertyList props;
  Props(props, "gw1", 443, "/x");
  // 7 is 0x1 + 0x2 + 0x4. The stack does not follow bit order: the proxy (0x4) sits below TLS
  // (0x2), so that the TLS session runs through the tunnel to the gateway.
  chain.BuildChannels(7, props);
  ASSERT_EQ(chain.getCount(), 3);
  EXPECT_EQ(chain.getChannel(0)->getType(), SOCKET_CHANNEL);
  EXPECT_EQ(chain.getChannel(1)->getType(), PROXY_CHANNEL);
  EXPECT_EQ(chain.getChannel(2)->getType(), SSL_CHANNEL);
  EXPECT_STREQ(static_cast<UProxyChannel*>(chain.getChannel(1))->m_csTargetURL, "https://gw1/x");
  EXPECT_TRUE(log.Contains("enter, 0x7: U_ENABLE_SOCKET_CHANNEL U_ENABLE_SSL_CHANNEL U_ENABLE_PROXY_CHANNEL"));
  chain.clearChannels();
  EXPECT_TRUE(log.Contains("destroying channel #3."));
}

}  // namespace
