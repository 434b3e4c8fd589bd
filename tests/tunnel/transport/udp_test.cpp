/*
 * Tests the UDP transport at two levels: UUDPSocketChannel, with its properties, buffering and
 * statistics, and the UUDPSocket class by itself. A plain loopback socket plays the peer; it
 * learns the channel's address from the first datagram it receives and answers there. The fixture
 * performs that first exchange, so its tests start with an open channel, and 5 bytes already count
 * as written.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "capture_log.h"
#include "u_udpsocket.h"

namespace {

// A datagram peer of the test on a loopback address.
class UdpPeer {
 public:
  // Port 0 lets the system choose a free port. A fixed port that is already in use on that address
  // makes the constructor throw.
  explicit UdpPeer(const char* address = "127.0.0.1", std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    // Reads the bound address back, since with port 0 the real number is known only after the
    // bind.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Waits up to 5 s for one datagram; remembers its sender.
  std::string receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return "<timeout>";
    // Larger than the biggest UDP payload, so a datagram is not cut here.
    std::string buf(65536, '\0');
    socklen_t len = sizeof last_;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&last_), &len);
    // A failed receive gives an empty string, as an empty datagram would; waiting in vain gives
    // "<timeout>" instead.
    buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buf;
  }
  void sendTo(const sockaddr_in& to, const std::string& data) {
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Needs an earlier receive(), which stores the address used here.
  void reply(const std::string& data) { sendTo(last_, data); }
  const sockaddr_in& lastSender() const { return last_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  sockaddr_in last_{};
};

// Waits until the channel holds a datagram (or 5 s pass).
int WaitForDatagram(UUDPSocketChannel& channel) { return channel.isAvailable(5000); }

class UdpChannelTest : public ::testing::Test {
 protected:
  // The properties must be set before Open(), and the peer must have received something before
  // reply() can be used.
  void SetUp() override {
    UPropertyList list;
    list.setValue("TunnelHost", "127.0.0.1");
    list.setValue("TunnelPort", std::to_string(peer.port()).c_str());
    ASSERT_EQ(channel.setProperties(list), 0);
    ASSERT_EQ(channel.Open(), 0);
    // The peer learns the channel's address from a first datagram.
    ASSERT_EQ(channel.Write("hello", 0, 5), 5);
    ASSERT_EQ(peer.receive(), "hello");
  }
  UdpPeer peer;
  UUDPSocketChannel channel;
};

TEST_F(UdpChannelTest, DatagramHandedOutInPiecesOfTheReadersSize) {
  std::string datagram(3000, 'x');
  // With a period of 251 the three pieces of 1000 bytes differ from each other (1000 % 251 = 247),
  // so a repeated or swapped piece is noticed. A period of 250 would make them identical.
  for (int i = 0; i < 3000; ++i) datagram[i] = static_cast<char>(i % 251);
  peer.reply(datagram);
  ASSERT_GT(WaitForDatagram(channel), 0);
  std::string got;
  char buf[1000];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(channel.Read(buf, sizeof buf), 1000);
    got.append(buf, 1000);
  }
  EXPECT_EQ(got, datagram);
  // Once the datagram is used up, a read answers 0 instead of waiting for the next one.
  EXPECT_EQ(channel.Read(buf, sizeof buf), 0);
  std::uint64_t read = 0, written = 0;
  channel.getStats(&read, &written);
  EXPECT_EQ(read, 3000u);
  EXPECT_EQ(written, 5u);
}

// The channel takes in at most 10000 bytes of a datagram. The other 2000 are lost and do not turn
// up in a later read, so the second Read() answers 0.
TEST_F(UdpChannelTest, LongDatagramIsCutToTheReceiveBuffer) {
  peer.reply(std::string(12000, 'L'));
  EXPECT_EQ(WaitForDatagram(channel), 10000);
  std::string buf(20000, '\0');
  EXPECT_EQ(channel.Read(buf.data(), 20000), 10000);
  EXPECT_EQ(channel.Read(buf.data(), 20000), 0);
}

TEST_F(UdpChannelTest, ReadWithoutWaitingAnswersZero) {
  char buf[16];
  EXPECT_EQ(channel.Read(buf, sizeof buf), 0);
}

TEST_F(UdpChannelTest, OnlyThePeersFullAddressIsHeard) {
  sockaddr_in channelAddress = peer.lastSender();
  // The same address from another port, and another address with the peer's own port.
  UdpPeer otherPort("127.0.0.1");
  UdpPeer otherAddress("127.0.0.2", peer.port());
  otherPort.sendTo(channelAddress, "from another port");
  otherAddress.sendTo(channelAddress, "from another address");
  char buf[64];
  for (int i = 0; i < 2; ++i) {
    // Waits on the socket itself, so the foreign datagram is known to have arrived before Read()
    // is called. Read() then takes it and drops it, which is why the answer is 0; there is one
    // pass for each stranger.
    ASSERT_EQ(channel.socket().isAvailable(5000), 1);
    EXPECT_EQ(channel.Read(buf, sizeof buf), 0);
  }
  peer.reply("from the peer");
  ASSERT_GT(WaitForDatagram(channel), 0);
  int n = channel.Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "from the peer");
}

TEST(UdpChannel, ProxyHostWithoutPortFallsBackToTunnelHost) {
  struct Case {
    const char* proxyHost;
    const char* proxyPort;
    const char* host;
    const char* port;
  };
  // The proxy replaces the tunnel host when it has both a name and a port. A port of "0" counts
  // like a missing one, and an empty host name makes the port useless.
  const Case cases[] = {
      {"proxy.test", "0", "gw.test", "50000"},
      {"proxy.test", nullptr, "gw.test", "50000"},
      {"", "3128", "gw.test", "50000"},
      {"proxy.test", "3128", "proxy.test", "3128"},
  };
  for (const Case& c : cases) {
    UUDPSocketChannel channel;
    UPropertyList in;
    in.setValue("ProxyHost", c.proxyHost);
    if (c.proxyPort) in.setValue("ProxyPort", c.proxyPort);
    in.setValue("TunnelHost", "gw.test");
    in.setValue("TunnelPort", "50000");
    EXPECT_EQ(channel.setProperties(in), 0);
    UPropertyList out;
    EXPECT_EQ(channel.getProperties(out), 0);
    EXPECT_STREQ(out.getValueByName("TunnelHost"), c.host);
    EXPECT_STREQ(out.getValueByName("TunnelPort"), c.port);
    EXPECT_STREQ(out.getValueByName("TunnelTransportProto"), "UDP");
  }
}

TEST(UdpChannel, CloseAnswersMinusOneAndLeavesTheChannelClosed) {
  UdpPeer peer;
  UUDPSocketChannel channel;
  UPropertyList list;
  list.setValue("TunnelHost", "127.0.0.1");
  list.setValue("TunnelPort", std::to_string(peer.port()).c_str());
  channel.setProperties(list);
  ASSERT_EQ(channel.Open(), 0);
  EXPECT_EQ(channel.Open(), 0);  // already open: stays open
  EXPECT_TRUE(channel.isOpened());
  // The answer is -1 even after a successful Open(), so a caller has to look at isOpened() for the
  // state.
  EXPECT_EQ(channel.Close(), -1);
  EXPECT_FALSE(channel.isOpened());
  EXPECT_EQ(channel.getType(), 12);
  EXPECT_EQ(channel.Shutdown(2), 0);
}

TEST(UdpChannel, UnknownPeerFailsTheWriteWithoutThrowing) {
  CaptureLog log;
  UUDPSocketChannel channel;
  UPropertyList list;
  list.setValue("TunnelHost", "127.0.0.1");
  channel.setProperties(list);
  // Opening works without a port, because no datagram is sent yet. The gap shows at the first
  // write, which answers -1 and leaves no socket behind.
  ASSERT_EQ(channel.Open(), 0);
  EXPECT_EQ(channel.Write("x", 0, 1), -1);
  EXPECT_EQ(channel.getSocketHandle(), INVALID_SOCKET);
  bool logged = false;
  for (const auto& l : log.lines) logged |= l.find("port is unknown") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(UdpChannel, UnresolvableHostFailsOpen) {
  CaptureLog log;
  UUDPSocketChannel channel;
  UPropertyList list;
  // 300 does not fit in one byte, so this is no IPv4 address and cannot be resolved as a host
  // either; Open() itself must report that.
  list.setValue("TunnelHost", "300.1.2.3");
  list.setValue("TunnelPort", "5000");
  channel.setProperties(list);
  EXPECT_EQ(channel.Open(), -1);
  EXPECT_FALSE(channel.isOpened());
}

// The socket is created by the first send that has data. An empty send returns 0 before that
// point, and the handle stays invalid.
TEST(UdpSocket, SendOfNothingCreatesNoSocket) {
  UdpPeer peer;
  UUDPSocket socket;
  socket.setHost("127.0.0.1");
  socket.setPort(peer.port());
  EXPECT_EQ(socket.send("", 0), 0);
  EXPECT_EQ(socket.handle(), INVALID_SOCKET);
  EXPECT_EQ(socket.sendText("ping"), 4);
  EXPECT_NE(socket.handle(), INVALID_SOCKET);
  EXPECT_EQ(peer.receive(), "ping");
}

TEST(UdpSocket, FailedReceiveOnAConnectedSocketAnswersMinusOne) {
  std::uint16_t closedPort;
  {
    // Binding a port and releasing it at the end of the block yields a number on which nobody
    // listens.
    UdpPeer gone;
    closedPort = gone.port();
  }
  UUDPSocket socket;
  socket.setHost("127.0.0.1");
  socket.setPort(closedPort);
  // The connect matters: the system reports a refused datagram as an error on a UDP socket that is
  // connected to its peer.
  ASSERT_EQ(socket.connect(), 0);
  ASSERT_EQ(socket.sendText("anyone?"), 7);
  ASSERT_EQ(socket.isAvailable(5000), 1);  // the refusal arrives as an error
  char buf[16];
  int error = 0;
  EXPECT_EQ(socket.receive(buf, sizeof buf, &error), -1);
  EXPECT_EQ(error, WSAECONNREFUSED);
  // The error code is given both through the argument and in the member, and the two must agree.
  EXPECT_EQ(socket.m_iErrorCode, WSAECONNREFUSED);
}

TEST(UdpSocket, BindsToTheLocalPortBeforeSending) {
  UdpPeer peer;
  std::uint16_t local;
  {
    UdpPeer probe;  // a free port number for the socket's own end
    local = probe.port();
  }
  UUDPSocket socket;
  socket.setHost("127.0.0.1");
  socket.setPort(peer.port());
  socket.setLocalHost("127.0.0.1");
  // Has to be set before the first send, which creates the socket and binds it.
  socket.setLocalPort(local);
  ASSERT_EQ(socket.sendText("bound"), 5);
  EXPECT_EQ(peer.receive(), "bound");
  // The peer sees the chosen port as the sender's, in network byte order until converted.
  EXPECT_EQ(ntohs(peer.lastSender().sin_port), local);
}

}  // namespace
