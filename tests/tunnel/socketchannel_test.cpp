/*
 * Opens a USocketChannel over a USocketEx and checks how it picks an address, moves bytes and
 * reports failures. Properties give it a host and port, Open asks the event handler to resolve the
 * name and then tries the addresses in turn, and an address that worked is kept in the handler's
 * DNS cache for later channels. A table stands in for the system resolver, which lets one name
 * lead to several loopback addresses, some with no listener. Besides return values, the tests
 * count log lines, because these show which addresses were tried and how often.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "capture_log.h"
#include "loopback.h"
#include "wait_until.h"
#include "u_eventhandlerimpl.h"
#include "u_socketchannel.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


// A handler whose system resolver answers from a table: names here resolve to
// loopback addresses only.
struct TableHandler {
  std::map<std::string, std::vector<std::string>> table;
  // Atomic because the cancel test polls it from a second thread while Open does the lookup.
  std::atomic<int> lookups{0};
  UEventHandlerImpl handler{{[this](const char* host, std::vector<CString>& v4, std::vector<CString>& v6, CString&) {
                               ++lookups;
                               auto it = table.find(host);
                               if (it == table.end()) return 11001;
                               for (auto& a : it->second) (a.find(':') == std::string::npos ? v4 : v6).emplace_back(a.c_str());
                               return 0;
                             },
                             nullptr}};
};

// The socket is declared before the channel, which keeps a pointer to it, so it is built first and
// destroyed last. Without a handler argument the channel stays with the process-wide one.
struct Channel {
  USocketEx socket;
  USocketChannel channel{&socket};
  explicit Channel(IUEventHandler* handler = nullptr) {
    if (handler) channel.setEventHandler(handler);
  }
  void Target(const std::string& host, int port) {
    UPropertyList list;
    list.setValue("TunnelHost", host.c_str());
    list.setValue("TunnelPort", std::to_string(port).c_str());
    ASSERT_EQ(channel.setProperties(list), 0);
  }
};

TEST(USocketChannel, OpensThroughTheProcessHandlerAndCarriesBytes) {
  loopback::Server server([](int fd) { loopback::SendAll(fd, loopback::ReadSome(fd, 4)); });
  Channel c;
  EXPECT_EQ(c.channel.m_pEventHandler, GetProcessEventHandler());
  EXPECT_EQ(c.channel.getType(), SOCKET_CHANNEL);
  c.Target("127.0.0.1", server.port());
  ASSERT_EQ(c.channel.Open(), 0);
  EXPECT_TRUE(c.channel.isOpened());
  EXPECT_EQ(c.channel.Open(), 0);  // already opened
  const char data[] = "--ping--";
  EXPECT_EQ(c.channel.Write(data, 2, 0), 0);  // nothing sent, still open
  EXPECT_TRUE(c.channel.isOpened());
  // The arguments are an offset and a length: from "--ping--", 2 and 4 send "ping".
  EXPECT_EQ(c.channel.Write(data, 2, 4), 4);
  char buf[8];
  int got = 0;
  while (got < 4) {
    ASSERT_EQ(c.channel.isAvailable(2000), 1);
    int n = c.channel.Read(buf + got, 8 - got);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(std::string(buf, 4), "ping");
  std::uint64_t r = 0, w = 0;
  c.channel.getStats(&r, &w);
  EXPECT_EQ(r, 4u);
  EXPECT_EQ(w, 4u);
  EXPECT_EQ(c.channel.getUnsentBytes(), 0u);
  EXPECT_NE(c.channel.getSocketHandle(), INVALID_SOCKET);

  UPropertyList props;
  EXPECT_EQ(c.channel.getProperties(props), 0);
  EXPECT_EQ(props.getValueByName("TunnelHost"), "127.0.0.1");
  EXPECT_EQ(props.getValueByName("TunnelPort"), std::to_string(server.port()).c_str());
  EXPECT_EQ(props.getValueByName("TunnelTransportProto"), "TCP");

  // The peer closes normally: still opened, and a read reports the shut-down.
  ASSERT_EQ(c.channel.isAvailable(5000), 1);
  // Here isAvailable answered 1 for the peer's close, not for data. An orderly close leaves the
  // channel opened until the caller reads the -2 and closes it.
  EXPECT_TRUE(c.channel.isOpened());
  EXPECT_EQ(c.channel.Read(buf, 8), -2);
  EXPECT_EQ(c.channel.Close(), 0);
  EXPECT_FALSE(c.channel.isOpened());
}

TEST(USocketChannel, RefusedAddressKeepsTheConnectFailureNotNoSuchHost) {
  CaptureLog log;
  Channel c;
  c.Target("127.0.0.1", loopback::RefusingPort());
  EXPECT_EQ(c.channel.Open(), -1);
  // The channel reports its own code and text, while the socket below keeps the 10061 of the
  // refused connect.
  EXPECT_EQ(c.channel.getLastError(), 1232);
  EXPECT_EQ(c.channel.getLastErrorText(), "The network location cannot be reached.");
  EXPECT_EQ(c.socket.m_iErrorCode, 10061);
  // One line for the connect, one for the lookup that found no further address.
  EXPECT_EQ(log.Count("Failed to open socket channel to 127.0.0.1"), 2);
  EXPECT_FALSE(c.channel.isOpened());
}

TEST(USocketChannel, FirstAddressRefusesSecondListensAndIsRemembered) {
  CaptureLog log;
  loopback::Server server(nullptr);
  TableHandler t;
  t.table["gw.test"] = {"127.0.0.2", "127.0.0.1"};  // nothing listens on the first
  Channel first(&t.handler);
  first.Target("gw.test", server.port());
  ASSERT_EQ(first.channel.Open(), 0);
  EXPECT_EQ(first.socket.getHost(), "127.0.0.1");
  EXPECT_EQ(log.Count("Failed to open socket channel to 127.0.0.2"), 1);
  EXPECT_EQ(log.Count("Retry with next IP address"), 1);
  CString preferred;
  // The address that answered is stored under the host name, not the first one in the table.
  t.handler.m_dnsCache.getPreferredTunnelIP("gw.test", &preferred);
  EXPECT_EQ(preferred, "127.0.0.1");

  log.lines.clear();
  Channel second(&t.handler);
  second.Target("gw.test", server.port());
  ASSERT_EQ(second.channel.Open(), 0);
  EXPECT_EQ(second.socket.getHost(), "127.0.0.1");
  EXPECT_EQ(log.Count("Failed to open socket channel"), 0);
}

TEST(USocketChannel, APreferredAddressThatStoppedAnsweringIsDroppedAndTheListWalked) {
  CaptureLog log;
  loopback::Server server(nullptr);
  TableHandler t;
  t.table["gw.test"] = {"127.0.0.2", "127.0.0.1"};
  t.handler.m_dnsCache.setPreferredTunnelIP("gw.test", "127.0.0.3");
  Channel c(&t.handler);
  c.Target("gw.test", server.port());
  ASSERT_EQ(c.channel.Open(), 0);
  EXPECT_EQ(c.socket.getHost(), "127.0.0.1");
  EXPECT_EQ(log.Count("Failed to open socket channel to 127.0.0.3"), 1);
  EXPECT_EQ(log.Count("Failed to open socket channel to 127.0.0.2"), 1);
  CString preferred;
  t.handler.m_dnsCache.getPreferredTunnelIP("gw.test", &preferred);
  EXPECT_EQ(preferred, "127.0.0.1");
}

TEST(USocketChannel, EveryAddressRefusingEndsWithTheConnectFailure) {
  CaptureLog log;
  TableHandler t;
  std::uint16_t port = loopback::RefusingPort();
  t.table["gw.test"] = {"127.0.0.2", "127.0.0.1"};
  t.handler.m_dnsCache.setPreferredTunnelIP("gw.test", "127.0.0.1");
  Channel c(&t.handler);
  c.Target("gw.test", port);
  EXPECT_EQ(c.channel.Open(), -1);
  EXPECT_EQ(c.channel.getLastError(), 1232);
  // The preferred address is tried once, not again in the walk.
  EXPECT_EQ(log.Count("Failed to open socket channel to 127.0.0.1"), 1);
  EXPECT_EQ(log.Count("Failed to open socket channel to 127.0.0.2"), 1);
}

TEST(USocketChannel, UnresolvableHostGivesNoSuchHost) {
  TableHandler t;
  Channel c(&t.handler);
  c.Target("nowhere.test", 443);
  EXPECT_EQ(c.channel.Open(), -1);
  // The resolver's own code comes through here, unlike the 1232 given when the name resolves but
  // no address can be reached.
  EXPECT_EQ(c.channel.getLastError(), 11001);
  EXPECT_EQ(c.channel.getLastErrorText(), "No such host is known.");
}

TEST(USocketChannel, ProxyKeysWinOnlyWhenBothAreValid) {
  struct Case {
    const char* proxyHost;
    const char* proxyPort;
    const char* host;
    int port;
  };
  // Each row after the first spoils one of the two proxy keys, and the tunnel's host and port are
  // then used as a pair, never mixed with a proxy value. Cut to 16 bits, 70000 would become 4464
  // and pass for a real port.
  const Case cases[] = {
      {"proxy.test", "8080", "proxy.test", 8080},
      {"proxy.test", nullptr, "gw.test", 443},
      {"", "8080", "gw.test", 443},
      {"proxy.test", "70000", "gw.test", 443},  // no port beyond 65535 wraps round
      {"proxy.test", "x", "gw.test", 443},
  };
  for (const Case& c : cases) {
    Channel ch;
    UPropertyList list;
    list.setValue("TunnelHost", "gw.test");
    list.setValue("TunnelPort", "443");
    list.setValue("ProxyHost", c.proxyHost);
    if (c.proxyPort) list.setValue("ProxyPort", c.proxyPort);
    // An unusable proxy value is passed over and not reported: the answer is 0 for each row.
    EXPECT_EQ(ch.channel.setProperties(list), 0);
    EXPECT_EQ(ch.channel.host(), c.host) << c.proxyHost << " " << (c.proxyPort ? c.proxyPort : "-");
    EXPECT_EQ(ch.socket.getPort(), c.port);
  }
}

TEST(USocketChannel, RefusesATransportAndWorksWithoutASocket) {
  CaptureLog log;
  USocketChannel none(nullptr);
  UPropertyList list;
  EXPECT_EQ(none.setProperties(list), -1);
  EXPECT_EQ(none.getProperties(list), -1);
  EXPECT_EQ(none.Open(), -1);
  EXPECT_EQ(none.Read(nullptr, 1), -1);
  EXPECT_EQ(none.isAvailable(0), -1);
  // Close is the exception among these calls: with no socket there is nothing to close, and it
  // answers 0.
  EXPECT_EQ(none.Close(), 0);
  EXPECT_THROW(none.setTransport(&none), UException);
  EXPECT_GE(log.Count("Invalid socket"), 2);
}

TEST(USocketChannel, CloseFromAnotherThreadCancelsTheWholeOpen) {
  CaptureLog log;
  loopback::Blackhole hole;
  TableHandler t;
  // The same address twice leaves a second connect to be made. A cancel that ended only the first
  // would go on to it, which the count of retry lines would show.
  t.table["gw.test"] = {"127.0.0.1", "127.0.0.1"};
  Channel c(&t.handler);
  c.Target("gw.test", hole.port());
  Clock::time_point cancelledAt;
  std::thread canceller([&] {
    // Open has looked the name up: its connect is next.
    EXPECT_TRUE(q9test::WaitUntil([&] { return t.lookups > 0; }));
    // The lookup is counted before its answer returns to Open, so Close may arrive before the
    // connect has begun. The cancel has to hold for the whole Open, not just for a connect in
    // progress.
    cancelledAt = Clock::now();
    c.channel.Close();
  });
  EXPECT_EQ(c.channel.Open(), -1);
  auto ended = Clock::now();
  canceller.join();
  // An open that missed the cancel waits out a connect of 30 s: 10 s tells the two apart on any load.
  EXPECT_LT(ended - cancelledAt, 10s);
  EXPECT_EQ(c.socket.m_iErrorCode, 105);
  EXPECT_EQ(log.Count("USocketEx::connect, Connect was cancelled"), 1);
  EXPECT_EQ(log.Count("Retry with next IP address"), 0);
}

}  // namespace

namespace {

TEST(USocketChannel, AResetConnectionIsFoundBrokenAndClosed) {
  CaptureLog log;
  loopback::Server server([](int fd) {
    // Waits for the client's byte, so that the reset cannot come before Open has succeeded.
    loopback::ReadSome(fd, 1);
    linger hard{1, 0};  // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  });
  Channel c;
  c.Target("127.0.0.1", server.port());
  ASSERT_EQ(c.channel.Open(), 0);
  EXPECT_EQ(c.channel.Write("x", 0, 1), 1);
  // Polls without blocking, up to 100 times 10 ms, until the reset has reached this side;
  // isAvailable then stops answering 0.
  for (int i = 0; i < 100 && c.channel.isAvailable(0) == 0; ++i) std::this_thread::sleep_for(10ms);
  // Unlike the orderly close in the first test, a reset makes isOpened answer false, and the
  // socket underneath is closed as well.
  EXPECT_FALSE(c.channel.isOpened());
  EXPECT_EQ(log.Count("Socket failure (error: 10054)"), 1);
  EXPECT_FALSE(c.socket.isOpen());
}

}  // namespace
