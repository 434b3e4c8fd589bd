/*
 * Checks how UHTTPChannel turns a property list into an HTTP request, reads the gateway's reply
 * and then carries raw bytes over the same connection. A test fills the list of a Stack, calls
 * configure to pass it down, and calls Open, which sends the request and judges the reply. The
 * peer is either a ScriptedGateway with a fixed answer, whose recorded request can be compared, or
 * a simulated gateway process shared by the GatewayTunnel tests. Other tests cover a session
 * supplied by an event handler, a Close that interrupts a waiting Open, and property updates.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "capture_log.h"
#include "gateway_process.h"
#include "loopback.h"
#include "m_crypted.h"
#include "u_httpchannel.h"
#include "u_socketchannel.h"
#include "wait_until.h"

namespace {


// Only the ipv6 value follows the machine the test runs on; taking it from the channel's own check
// keeps the expected texts valid with and without IPv6.
std::string V6() { return UHTTPChannel::IsIPv6Usable() ? "&ipv4=yes&ipv6=yes" : "&ipv4=yes&ipv6=no"; }

// A loopback peer that takes one request header, records it and sends a scripted reply;
// with echo set it then sends back whatever arrives.
class ScriptedGateway {
 public:
  explicit ScriptedGateway(std::string reply, bool echo = false, const char* address = "127.0.0.1")
      : reply_(std::move(reply)), echo_(echo), server_([this](int fd) { Serve(fd); }, address) {}
  std::uint16_t port() const { return server_.port(); }
  // Returns a copy made under the lock, because Serve may be storing the text while the test asks
  // for it.
  std::string request() {
    std::lock_guard<std::mutex> lock(m_);
    return request_;
  }

 private:
  void Serve(int fd) {
    // The ten-second limit ends the read loop when a client connects but never finishes its
    // header, so the test cannot hang here.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    // Reading one byte at a time stops exactly after the blank line, so bytes the client sends
    // later stay in the socket for the echo loop. On a close, an error, a timeout or 65536 bytes
    // the loop ends too, and what came so far is recorded.
    char c;
    while (got.size() < 65536 && got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got += c;
    {
      // The request is stored before the reply goes out. A client whose Open has seen the reply
      // can therefore rely on request() holding the whole text; the other order would make the
      // comparisons a race.
      std::lock_guard<std::mutex> lock(m_);
      request_ = got;
    }
    loopback::SendAll(fd, reply_);
    if (!echo_) return;
    // recv gives 0 when the peer closes and -1 on an error or after the timeout; either ends the
    // echo.
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) loopback::SendAll(fd, std::string(buf, static_cast<std::size_t>(n)));
  }
  std::string reply_;
  bool echo_;
  std::mutex m_;
  std::string request_;
  // Declared last so that it is built after the mutex and the strings that Serve uses, and
  // destroyed before them.
  loopback::Server server_;
};

// A socket channel under an HTTP tunnel channel, as the chain stacks them.
struct Stack {
  explicit Stack(std::uint16_t port) : socketChannel(&socket), http(&socketChannel) {
    list.setValue("TunnelHost", "127.0.0.1");
    list.setValue("TunnelPort", std::to_string(port).c_str());
    list.setValue("UserAgent", "TestAgent/1.0");
  }
  // Hands the list to the top channel, from where the host and port also reach the socket channel.
  // Tests add their own keys to the list before calling this.
  int configure() { return http.setProperties(list); }
  // The order of these members matters: each channel holds a pointer to the one declared before
  // it, so the lower one is built first and destroyed last.
  USocketEx socket;
  USocketChannel socketChannel;
  UHTTPChannel http;
  UPropertyList list;
};

struct RequestCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> properties;
  std::string expected;  // with "|V6|" for the IPv6 offer of this machine
  // Given to the tunnel channel alone afterwards (update mode), so that the
  // socket below still reaches the loopback peer through "TunnelHost".
  std::vector<std::pair<const char*, const char*>> updates = {};
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class TunnelRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(TunnelRequest, ExactRequestText) {
  const RequestCase& c = GetParam();
  ScriptedGateway gw("HTTP/1.0 200 OK\r\nX-VPN-client-IP: 10.1.1.2\r\n\r\n");
  Stack s(gw.port());
  for (const auto& [k, v] : c.properties) s.list.setValue(k, v);
  s.configure();
  UPropertyList update;
  for (const auto& [k, v] : c.updates) update.setValue(k, v);
  // Cases without updates pass an empty list here, which in update mode leaves the settings made
  // by configure as they are.
  s.http.setProperties(update, 0);
  ASSERT_EQ(s.http.Open(), 0);
  std::string expected = c.expected;
  // The 4 is the length of the mark. Each expected text must contain it, since replace throws
  // out_of_range when find returns npos.
  expected.replace(expected.find("|V6|"), 4, V6());
  EXPECT_EQ(gw.request(), expected);
  EXPECT_TRUE(s.http.isOpened());
  EXPECT_STREQ(s.http.clientIP(), "10.1.1.2");
}

// The tunnel type picks the path: 2 gives /myvpn, 1 gives /isession without host and port, and 0
// and 3 give /tunnel, where 0 adds an apptype. hdlc_framing is the reverse of FastPPPMode. In the
// last case the session is fully escaped, so its & becomes %26, while Params keeps its & and =
// signs and the finished escape %41 but has the percent of %zz turned into %25. Line breaks are
// removed from the user agent and the host, because these go into header lines.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelRequest,
    ::testing::Values(
        RequestCase{"NetworkAccessFastFraming",
                    {{"TunnelTypeInt", "2"}, {"SessionID", "0123abcd"}, {"FastPPPMode", "1"}},
                    "GET /myvpn?sess=0123abcd&hdlc_framing=no|V6| HTTP/1.0\r\nUser-Agent: TestAgent/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
        RequestCase{"NetworkAccessEverything",
                    {{"TunnelTypeInt", "2"},
                     {"SessionID", "s1"},
                     {"X-VPN-client-IP", "10.0.0.5"},
                     {"WorkstationHostname", "ws1"},
                     {"NegotiateGZIPCompression", "Negotiate"},
                     {"TunnelKeepAliveRequests", "1"},
                     {"Params", "a=1&b=2"}},
                    "GET /myvpn?sess=s1&IP=10.0.0.5&hostname=ws1&gzip=yes&hdlc_framing=yes|V6|&client_keepalive=yes&a=1&b=2"
                    " HTTP/1.0\r\nUser-Agent: TestAgent/1.0\r\nHost: gw.test\r\n\r\n",
                    {{"TunnelHost", "gw.test"}}},
        RequestCase{"HostTunnelType0",
                    {{"TunnelTypeInt", "0"}, {"SessionID", "s1"}, {"RemoteHost", "srv"}, {"RemotePort", "8080"}},
                    "GET /tunnel?host=srv&port=8080&sess=s1&apptype=wimbrell|V6| HTTP/1.0\r\nUser-Agent: "
                    "TestAgent/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
        RequestCase{"HostTunnelHighestPort",
                    {{"TunnelTypeInt", "3"}, {"SessionID", "s1"}, {"RemoteHost", "srv"}, {"RemotePort", "65535"}},
                    "GET /tunnel?host=srv&port=65535&sess=s1|V6| HTTP/1.0\r\nUser-Agent: TestAgent/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
        RequestCase{"ISession",
                    {{"TunnelTypeInt", "1"},
                     {"SessionID", "s1"},
                     {"RemoteHost", "srv"},
                     {"RemotePort", "1"},
                     {"iSessionTunnelType", "5"}},
                    "GET /isession?sess=s1|V6| HTTP/1.0\r\nUser-Agent: TestAgent/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
        RequestCase{"ValuesCannotBreakTheRequest",
                    {{"TunnelTypeInt", "2"},
                     {"SessionID", "a b&c=\r\nX-Evil: 1"},
                     {"WorkstationHostname", "my host"},
                     {"Params", "x=1 2&y=%41%zz#\r\n"},
                     {"UserAgent", "UA\r\nX-Evil: 2"}},
                    "GET /myvpn?sess=a%20b%26c%3D%0D%0AX-Evil%3A%201&hostname=my%20host&hdlc_framing=yes|V6|"
                    "&x=1%202&y=%41%25zz%23%0D%0A HTTP/1.0\r\nUser-Agent: UAX-Evil: 2\r\nHost: gw.test\r\n\r\n",
                    {{"TunnelHost", "gw\r\n.test"}}}),
    [](const ::testing::TestParamInfo<RequestCase>& i) { return std::string(i.param.name); });

struct ReplyCase {
  const char* name;
  std::string reply;
  int openResult;
  int lastError;  // kUnchecked: depends on when the peer's close arrives
  std::string errorText;  // empty: not checked
  const char* logged;     // null: not checked
};

// Lies outside the results used in the table, so it cannot be mistaken for an expected error code.
constexpr int kUnchecked = -999;

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class TunnelReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(TunnelReply, OpenResult) {
  const ReplyCase& c = GetParam();
  CaptureLog log;
  ScriptedGateway gw(c.reply);
  Stack s(gw.port());
  s.list.setValue("TunnelTypeInt", "2");
  s.list.setValue("SessionID", "s1");
  s.configure();
  EXPECT_EQ(s.http.Open(), c.openResult);
  EXPECT_EQ(s.http.isOpened(), c.openResult == 0);
  if (c.lastError != kUnchecked) {
    EXPECT_EQ(s.http.getLastError(), c.lastError);
  }
  if (!c.errorText.empty()) {
    EXPECT_STREQ(s.http.getLastErrorText(), c.errorText.c_str());
  }
  if (c.logged) {
    EXPECT_TRUE(log.Contains(c.logged)) << c.logged;
  }
  // A failed Open has to close the socket channel below as well, or the next attempt would start
  // on a used connection.
  if (c.openResult != 0) {
    EXPECT_FALSE(s.socketChannel.isOpened());
  }
}

// Status 504 gives kInvalidSession both as result and as last error, while 403 gives -1 and leaves
// the status in getLastError and the body in the error text. That text is limited: a body of 1500
// bytes is cut to 1000. Bytes before the status line are skipped and logged, three of them for
// "abc". The header without an end is 2120 bytes long, past the point where the channel stops
// looking. "HTTP/1.0 200" breaks off inside the status line, so the read error is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunnelReply,
    ::testing::Values(
        ReplyCase{"Ok", "HTTP/1.1 200 OK\r\n\r\n", 0, 0, "", "server returned HTTP code, 200"},
        ReplyCase{"BareLineFeeds", "HTTP/1.0 200 OK\nX-VPN-client-IP: 1.2.3.4\n\n", 0, 0, "", nullptr},
        ReplyCase{"StrayBytesBeforeStatusLine", "abcHTTP/1.0 200 OK\r\n\r\n", 0, 0, "",
                  "Packet(s) with 3 bytes arrived reordered"},
        ReplyCase{"HeaderOf2000BytesWithoutEnd", "HTTP/1.0 200 OK\r\nX: " + std::string(2100, 'x'), -1, kUnchecked, "",
                  "Could not find valid HTTP response"},
        ReplyCase{"NoStatusLine", "hello there\r\n\r\n", -1, kUnchecked, "", "Could not find valid HTTP response"},
        ReplyCase{"Status504", "HTTP/1.0 504 Gateway Timeout\r\n\r\n", UHTTPChannel::kInvalidSession,
                  UHTTPChannel::kInvalidSession, "", "wrong response HTTP code, 504"},
        ReplyCase{"Status403WithBody", "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain\r\n\r\nno tunnels for you",
                  -1, 403, "no tunnels for you", "wrong response HTTP code, 403"},
        ReplyCase{"Status403LongBodyCut", "HTTP/1.0 403 Forbidden\r\n\r\n" + std::string(1500, 'b'), -1, 403,
                  std::string(1000, 'b'), nullptr},
        ReplyCase{"PeerClosesEarly", "HTTP/1.0 200", -1, WSAESHUTDOWN, "", "m_iTransport->Read() error"}),
    [](const ::testing::TestParamInfo<ReplyCase>& i) { return std::string(i.param.name); });

TEST(HttpChannel, TunnelCarriesBytesAndKeepsWhatFollowsTheHeader) {
  // EARLY is sent together with the header, so the channel may already have received it while
  // reading the reply. The spaces around the address test that header values are trimmed.
  ScriptedGateway gw("HTTP/1.0 200 OK\r\nX-VPN-client-IP:  10.9.9.9 \r\nX-VPN-server-IPv6: fd00::1\r\n\r\nEARLY", true);
  Stack s(gw.port());
  s.list.setValue("TunnelTypeInt", "2");
  s.list.setValue("SessionID", "s1");
  s.configure();
  ASSERT_EQ(s.http.Open(), 0);
  char buf[64] = {};
  ASSERT_GT(s.http.isAvailable(5000), 0);
  // Asking for exactly 5 bytes takes EARLY alone; it has to come out before anything the echo
  // returns.
  EXPECT_EQ(s.http.Read(buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "EARLY");
  EXPECT_EQ(s.http.Write("ping", 0, 4), 4);
  ASSERT_GT(s.http.isAvailable(5000), 0);
  EXPECT_EQ(s.http.Read(buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  UPropertyList props;
  s.http.getProperties(props);
  EXPECT_STREQ(props.getValueByName("X-VPN-client-IP"), "10.9.9.9");
  EXPECT_STREQ(props.getValueByName("X-VPN-server-IPv6"), "fd00::1");
  EXPECT_STREQ(props.getValueByName("TunnelTransportProto"), "TCP");  // the socket's keys come first
  EXPECT_EQ(s.http.Open(), 0);  // open already: nothing is sent again
  EXPECT_EQ(s.http.Close(), 0);
  EXPECT_FALSE(s.http.isOpened());
}

TEST(HttpChannel, CompressionNegotiationFollowsTheReply) {
  struct Case {
    const char* header;
    bool on;
  };
  // Name and value are matched without regard to case and with outer spaces removed. Without the
  // header the offer counts as declined.
  const Case cases[] = {{"gzip: YES \r\n", true}, {"GZIP:yes\r\n", true}, {"gzip: no\r\n", false}, {"", false}};
  for (const Case& c : cases) {
    ScriptedGateway gw(std::string("HTTP/1.0 200 OK\r\n") + c.header + "\r\n");
    Stack s(gw.port());
    s.list.setValue("TunnelTypeInt", "2");
    s.list.setValue("SessionID", "s1");
    s.list.setValue("NegotiateGZIPCompression", "Negotiate");
    s.configure();
    ASSERT_EQ(s.http.Open(), 0);
    EXPECT_NE(gw.request().find("&gzip=yes"), std::string::npos);
    UPropertyList props;
    s.http.getProperties(props);
    // The list offered "Negotiate"; after the reply the property holds the outcome, so it reads
    // Enabled or Disabled.
    EXPECT_STREQ(props.getValueByName("NegotiateGZIPCompression"), c.on ? "Enabled" : "Disabled") << c.header;
  }
}

TEST(HttpChannel, HostTunnelsNeedHostPortAndSession) {
  CaptureLog log;
  struct Case {
    const char* host;
    const char* port;
    const char* session;
    const char* error;
  };
  const Case cases[] = {{"", "80", "s", "server is not specified"},
                        {"srv", "0", "s", "port is not specified"},
                        {"srv", "65536", "s", "port is not specified"},
                        {"srv", "80", "", "SessionID is not specified"}};
  for (const Case& c : cases) {
    // Nothing accepts connections on this port, so the expected message can appear only if the
    // channel checks its settings before it connects.
    Stack s(loopback::RefusingPort());
    s.list.setValue("TunnelTypeInt", "0");
    s.list.setValue("RemoteHost", c.host);
    s.list.setValue("RemotePort", c.port);
    s.list.setValue("SessionID", c.session);
    s.configure();
    EXPECT_EQ(s.http.Open(), -1);
    EXPECT_TRUE(log.Contains(c.error)) << c.error;
  }
  // Network access needs none of them beyond the session.
  ScriptedGateway gw("HTTP/1.0 200 OK\r\n\r\n");
  Stack s(gw.port());
  s.list.setValue("TunnelTypeInt", "2");
  s.list.setValue("SessionID", "s");
  s.configure();
  EXPECT_EQ(s.http.Open(), 0);
}

// A remote port outside 1..65535 is refused as the socket channel refuses it,
// never cut to its low 16 bits (70000 is not 4464): no request is sent.
TEST(HttpChannel, RemotePortsOutsideTheTcpRangeAreRefused) {
  const struct {
    const char* port;
    bool opens;
  } cases[] = {{"0", false}, {"1", true}, {"65535", true}, {"65536", false}, {"70000", false}, {"-1", false}};
  for (const auto& c : cases) {
    // A new log for each port keeps a message from an earlier round from satisfying the check of a
    // later one.
    CaptureLog log;
    ScriptedGateway gw("HTTP/1.0 200 OK\r\n\r\n");
    Stack s(gw.port());
    s.list.setValue("TunnelTypeInt", "0");
    s.list.setValue("SessionID", "s");
    s.list.setValue("RemoteHost", "srv");
    s.list.setValue("RemotePort", c.port);
    s.configure();
    EXPECT_EQ(s.http.Open(), c.opens ? 0 : -1) << c.port;
    if (c.opens) {
      // rfind with position 0 looks only at the start of the string, so a result of 0 means that
      // the request begins with this text.
      EXPECT_EQ(gw.request().rfind("GET /tunnel?host=srv&port=" + std::string(c.port) + "&sess=s&", 0), 0u)
          << gw.request();
    } else {
      EXPECT_EQ(gw.request(), "") << c.port;
      EXPECT_TRUE(log.Contains("port is not specified")) << c.port;
      // After a full list a refused port reads as 0, whereas in update mode the earlier port is
      // kept.
      EXPECT_EQ(s.http.remotePort(), 0) << c.port;
    }
  }
}

TEST(HttpChannel, UnknownTunnelTypeAndMissingSessionFail) {
  CaptureLog log;
  {
    ScriptedGateway gw("HTTP/1.0 200 OK\r\n\r\n");
    Stack s(gw.port());
    s.list.setValue("TunnelTypeInt", "7");
    s.list.setValue("SessionID", "s");
    s.list.setValue("RemoteHost", "srv");
    s.list.setValue("RemotePort", "1");
    s.configure();
    EXPECT_EQ(s.http.Open(), -1);
    EXPECT_TRUE(log.Contains("invalid tunnel type, 7"));
  }
  Stack s(loopback::RefusingPort());
  s.list.setValue("TunnelTypeInt", "2");
  s.configure();
  // For network access a missing session gives kInvalidSession; the host tunnel without a session,
  // tested above, gives -1.
  EXPECT_EQ(s.http.Open(), UHTTPChannel::kInvalidSession);
  EXPECT_EQ(s.http.getLastError(), UHTTPChannel::kInvalidSession);
  UHTTPChannel orphan(nullptr);
  EXPECT_EQ(orphan.Open(), -1);
}

// A handler that names the current session and its gateway, as the session layer would.
class SessionHandler : public IUEventHandler {
 public:
  int HandleEvent(UTunnelEvent& event) override {
    // Events of other types are answered as unhandled, so asked counts session queries alone.
    if (event.type != EVENT_TYPE_QN_SESSION_GET_CURRENT) return EVENT_ANSWER_NO_HANDLER;
    ++asked;
    auto& e = q9tunnel::EventRecord<USessionGetCurrentEvent>(event);
    *e.session = session.c_str();
    *e.url = url.c_str();
    return 0;
  }
  IUEventHandler2* getEventHandler2() override { return nullptr; }
  std::string session, url;
  int asked = 0;
};

TEST(HttpChannel, CurrentSessionFromTheHandlerReplacesSessionAndGateway) {
  ScriptedGateway gw("HTTP/1.0 200 OK\r\n\r\n");
  SessionHandler handler;
  handler.session = "fresh";
  handler.url = "https://127.0.0.1:" + std::to_string(gw.port()) + "/";
  Stack s(loopback::RefusingPort());  // the list names a dead gateway; the session's own URL wins
  s.list.setValue("TunnelTypeInt", "2");
  s.list.setValue("SessionID", "stale");
  s.list.setValue("X-VPN-client-IP", "10.0.0.5");
  s.configure();
  s.http.setEventHandler(&handler);
  ASSERT_EQ(s.http.Open(), 0);
  EXPECT_EQ(handler.asked, 1);
  EXPECT_EQ(gw.request().rfind("GET /myvpn?sess=fresh&hdlc_framing=yes", 0), 0u) << gw.request();
  UPropertyList props;
  s.http.getProperties(props);
  CString sessionOut = props.getValueByName("SessionID");
  EXPECT_STRNE(sessionOut, "fresh");  // kept only in protected form
  // DecryptString changes its argument in place, so the same variable is compared before and after
  // the call.
  UCryptedString::DecryptString(sessionOut);
  EXPECT_STREQ(sessionOut, "fresh");
}

TEST(HttpChannel, GatewayUrlWithAnIpv6LiteralIsReached) {
  ScriptedGateway gw("HTTP/1.0 200 OK\r\n\r\n", false, "::1");
  SessionHandler handler;
  handler.session = "s6";
  // The brackets separate the colons of the address from the one before the port. The server
  // listens on ::1 and the list names a dead port, so a request can arrive only through this URL.
  handler.url = "https://[::1]:" + std::to_string(gw.port()) + "/";
  Stack s(loopback::RefusingPort());
  s.list.setValue("TunnelTypeInt", "2");
  s.configure();
  s.http.setEventHandler(&handler);
  ASSERT_EQ(s.http.Open(), 0);
  EXPECT_EQ(gw.request().rfind("GET /myvpn?sess=s6&", 0), 0u) << gw.request();
}

TEST(HttpChannel, SameSessionKeepsTheClientAddress) {
  ScriptedGateway gw("HTTP/1.0 200 OK\r\n\r\n");
  SessionHandler handler;
  // The handler gives the same session as the list, so the address from the list stays valid and
  // is sent as the IP parameter.
  handler.session = "same";
  Stack s(gw.port());
  s.list.setValue("TunnelTypeInt", "2");
  s.list.setValue("SessionID", "same");
  s.list.setValue("X-VPN-client-IP", "10.0.0.5");
  s.configure();
  s.http.setEventHandler(&handler);
  ASSERT_EQ(s.http.Open(), 0);
  EXPECT_EQ(gw.request().rfind("GET /myvpn?sess=same&IP=10.0.0.5&", 0), 0u) << gw.request();
  EXPECT_STREQ(s.http.clientIP(), "10.0.0.5");  // no X-VPN-client-IP in the reply
}

TEST(HttpChannel, CloseFromAnotherThreadStopsAWaitingOpen) {
  CaptureLog log;
  // Counts successful recv calls, not bytes; one is enough to show that the request has arrived.
  std::atomic<int> received{0};
  loopback::Server silent([&](int fd) {
    char buf[512];
    // Five seconds is longer than the three allowed for the whole Open below, so an Open that ends
    // in time was stopped by Close and not by the peer giving up.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (::recv(fd, buf, sizeof buf, 0) > 0) ++received;
  });
  Stack s(silent.port());
  s.list.setValue("TunnelTypeInt", "2");
  s.list.setValue("SessionID", "s1");
  s.configure();
  // Starts at 1 so that the -1 expected later can only have been stored by Open.
  std::atomic<int> result{1};
  auto start = std::chrono::steady_clock::now();
  std::thread opener([&] { result = s.http.Open(); });
  // The request has reached the gateway, which never answers: Open waits.
  EXPECT_TRUE(q9test::WaitUntil([&] { return received > 0; }));
  s.http.Close();
  // The join has to come before the result is read, since the other thread writes it only when
  // Open returns.
  opener.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_TRUE(log.Contains("requested to stop. abort"));
}

TEST(HttpChannel, PropertiesAndUpdateMode) {
  UHTTPChannel http(nullptr);
  UPropertyList list;
  list.setValue("TunnelTypeInt", "2");
  list.setValue("FastPPPMode", "1");
  list.setValue("NegotiateGZIPCompression", "Negotiate");
  list.setValue("TunnelKeepAliveRequests", "1");
  list.setValue("RemotePort", "443");
  list.setValue("Params", "p=1");
  EXPECT_EQ(http.setProperties(list), 0);
  EXPECT_EQ(http.remotePort(), 443);

  struct Step {
    const char* key;
    const char* value;
    bool compressionAfter;
  };
  // All steps act on one channel, so each starts from the state the step before left. "Maybe" is
  // no known value and keeps negotiation on, "Disabled" turns it off, and "Negotiate" turns it on
  // again.
  const Step steps[] = {{"NegotiateGZIPCompression", "Maybe", true},
                        {"NegotiateGZIPCompression", "Disabled", false},
                        {"NegotiateGZIPCompression", "Negotiate", true},
                        {"NegotiateGZIPCompression", "negotiate", true}};
  for (const Step& st : steps) {
    UPropertyList u;
    u.setValue(st.key, st.value);
    http.setProperties(u, 0);
    EXPECT_EQ(http.compressionNegotiated(), st.compressionAfter) << st.value;
    EXPECT_STREQ(u.getValueByName("TunnelKeepAliveRequests"), "1");  // update mode reports the setting
  }
  // A port outside 1..65535 changes nothing, and none is cut to 16 bits.
  for (const char* port : {"65536", "70000", "0"}) {
    UPropertyList u;
    u.setValue("RemotePort", port);
    http.setProperties(u, 0);
    EXPECT_EQ(http.remotePort(), 443) << port;
  }
  UPropertyList u;
  u.setValue("TunnelTypeInt", "-1");
  u.setValue("Params", "");
  http.setProperties(u, 0);
  UPropertyList out;
  http.getProperties(out);
  // The update gave -1 as tunnel type, which in update mode leaves the earlier type 2 in place.
  EXPECT_STREQ(out.getValueByName("TunnelTypeInt"), "2");
  EXPECT_STREQ(out.getValueByName("Params"), "p=1");
  EXPECT_STREQ(out.getValueByName("TunnelKeepAliveRequests"), "1");
  EXPECT_EQ(http.getType(), 3);
}

// Against the simulated gateway: the tunnel routes, their addresses, 504 and explaining bodies.
class GatewayTunnel : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so all its tests share one gateway process and
  // its record of requests. Each Stack names its own session, which keeps the requests apart.
  static void SetUpTestSuite() { gateway = new q9gw::GatewayProcess(120); }
  static void TearDownTestSuite() {
    delete gateway;
    gateway = nullptr;
  }
  static q9gw::GatewayProcess* gateway;
};
q9gw::GatewayProcess* GatewayTunnel::gateway = nullptr;

TEST_F(GatewayTunnel, NetworkAccessGetsAddressesAndEchoes) {
  Stack s(static_cast<std::uint16_t>(gateway->httpPort()));
  s.list.setValue("TunnelTypeInt", "2");
  s.list.setValue("SessionID", "gw-session-1");
  s.list.setValue("NegotiateGZIPCompression", "Negotiate");
  s.configure();
  ASSERT_EQ(s.http.Open(), 0);
  EXPECT_STREQ(s.http.clientIP(), "10.10.0.2");
  EXPECT_STREQ(s.http.serverIP(), "10.10.0.1");
  EXPECT_STREQ(s.http.clientIPv6(), UHTTPChannel::IsIPv6Usable() ? "fd00::2" : "");
  EXPECT_TRUE(s.http.compressionNegotiated());
  EXPECT_EQ(s.http.Write("\x7E" "frame\x7E", 0, 7), 7);
  std::string back;
  char buf[16];
  // A TCP stream may return the 7 echoed bytes in several pieces, so they are gathered until
  // complete. A wait without data or a failed read ends the loop, and the comparison below then
  // fails instead of the test hanging.
  while (back.size() < 7 && s.http.isAvailable(5000) > 0) {
    int n = s.http.Read(buf, sizeof buf);
    if (n <= 0) break;
    back.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(back, "\x7E" "frame\x7E");
  // The record may also hold requests from other tests of the suite, so the loop searches for this
  // session and does not rely on a position.
  bool seen = false;
  for (const auto& r : gateway->recorded())
    if (r.path == "/myvpn" && r.target.find("sess=gw-session-1&gzip=yes&hdlc_framing=yes") != std::string::npos &&
        r.version == "HTTP/1.0" && r.header("User-Agent") == "TestAgent/1.0")
      seen = true;
  EXPECT_TRUE(seen);
}

TEST_F(GatewayTunnel, ExpiredSessionIs504AndForbiddenTargetExplained) {
  {
    Stack s(static_cast<std::uint16_t>(gateway->httpPort()));
    s.list.setValue("TunnelTypeInt", "2");
    s.list.setValue("SessionID", "expired");
    s.configure();
    // The gateway answers this session name with status 504, which the channel reports as
    // kInvalidSession.
    EXPECT_EQ(s.http.Open(), UHTTPChannel::kInvalidSession);
    EXPECT_EQ(s.http.getLastError(), UHTTPChannel::kInvalidSession);
  }
  Stack s(static_cast<std::uint16_t>(gateway->httpPort()));
  s.list.setValue("TunnelTypeInt", "3");
  s.list.setValue("SessionID", "gw-session-2");
  s.list.setValue("RemoteHost", "intranet.example");
  s.list.setValue("RemotePort", "80");
  s.configure();
  EXPECT_EQ(s.http.Open(), -1);
  EXPECT_EQ(s.http.getLastError(), 403);
  // The line feed belongs to the body sent by the gateway; the channel keeps the text as it came.
  EXPECT_STREQ(s.http.getLastErrorText(), "tunnel target is not allowed\n");
}

TEST_F(GatewayTunnel, HostTunnelReachesItsTarget) {
  // The gateway connects to this server on behalf of the client. The "re:" prefix proves that the
  // answer comes from the target and is not an echo made by the gateway.
  loopback::Server target([](int fd) {
    std::string got = loopback::ReadSome(fd, 5);
    loopback::SendAll(fd, "re:" + got);
  });
  Stack s(static_cast<std::uint16_t>(gateway->httpPort()));
  s.list.setValue("TunnelTypeInt", "3");
  s.list.setValue("SessionID", "gw-session-3");
  s.list.setValue("RemoteHost", "127.0.0.1");
  s.list.setValue("RemotePort", std::to_string(target.port()).c_str());
  s.configure();
  ASSERT_EQ(s.http.Open(), 0);
  EXPECT_EQ(s.http.Write("hello", 0, 5), 5);
  std::string back;
  char buf[16];
  // The full answer is 8 bytes, 3 for the prefix and 5 for "hello", and may arrive in pieces.
  while (back.size() < 8 && s.http.isAvailable(5000) > 0) {
    int n = s.http.Read(buf, sizeof buf);
    if (n <= 0) break;
    back.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(back, "re:hello");
}

}  // namespace
