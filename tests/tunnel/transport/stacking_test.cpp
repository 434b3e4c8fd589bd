/*
 * Checks how UChannelChain turns a set of flags and one property list into a stack of channels.
 * The first tests build stacks and look at their order and links without opening them. The last
 * one opens a stack of socket, HTTP tunnel and frame packetizer against a gateway process, sends
 * frames in at the top and expects them echoed back. BuildChannels must come before top() and
 * Open().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_log.h"
#include "gateway_process.h"
#include "u_channelchain.h"
#include "u_framepacketizer.h"
#include "u_httpchannel.h"

namespace {

// Answers the proxy question with "no proxy" (3) and nothing else.
class NoProxyHandler : public IUEventHandler {
 public:
  int HandleEvent(UTunnelEvent& event) override { return EVENT_ANSWER_NO_HANDLER; }
  IUEventHandler2* getEventHandler2() override { return nullptr; }
};

// Lists the channel types from index 0, the lowest channel, upwards.
std::vector<int> Types(const UChannelChain& chain) {
  std::vector<int> types;
  for (int i = 0; i < chain.getCount(); ++i) types.push_back(chain.getChannel(i)->getType());
  return types;
}

TEST(TunnelStacking, OrderByFlags) {
#if __has_include("u_sslsocket.h")
  const bool tls = true;
#else
  const bool tls = false;  // the TLS channel is not in this tree: its flag fails the build of the stack
#endif
  struct Case {
    // The rows show what the bits do: 0x1 gives the socket, 0x40 makes it UDP, 0x4 adds TLS, 0x8
    // HTTP, 0x100 the frame packetizer, and 0x10 with 0x20 compression and passive FTP. For
    // example 0x109 = 0x100 + 0x8 + 0x1 gives socket, HTTP, packetizer. The order in the stack is
    // fixed and does not follow the bit values.
    std::uint32_t flags;
    std::vector<int> types;  // bottom first
  };
  std::vector<Case> cases = {
      {0x41, {UDP_SOCKET_CHANNEL}},
      {0x109, {SOCKET_CHANNEL, HTTP_CHANNEL, FRAME_PACKETIZER_CHANNEL}},
      {0x3B, {SOCKET_CHANNEL, HTTP_CHANNEL, COMPRESSION_CHANNEL, PASSIVE_FTP_CHANNEL}},
      {0x171, {UDP_SOCKET_CHANNEL, COMPRESSION_CHANNEL, PASSIVE_FTP_CHANNEL, FRAME_PACKETIZER_CHANNEL}},
      {0x1, {SOCKET_CHANNEL}},
  };
  if (tls) {
    cases.push_back({0x3F, {SOCKET_CHANNEL, SSL_CHANNEL, HTTP_CHANNEL, COMPRESSION_CHANNEL, PASSIVE_FTP_CHANNEL}});
    cases.push_back({0x14D, {UDP_SOCKET_CHANNEL, SSL_CHANNEL, HTTP_CHANNEL, FRAME_PACKETIZER_CHANNEL}});
  }
  NoProxyHandler handler;
  for (const Case& c : cases) {
    UChannelChain chain(&handler);
    UPropertyList props;
    props.setValue("TunnelHost", "127.0.0.1");
    props.setValue("TunnelPort", "443");
    props.setValue("SessionID", "s1");
    // Building makes no connection, so nothing has to listen on the port given above.
    chain.BuildChannels(c.flags, props);
    EXPECT_EQ(Types(chain), c.types) << std::hex << c.flags;
    // Each channel stands on the one below it.
    for (int i = 1; i < chain.getCount(); ++i) EXPECT_EQ(chain.getChannel(i)->getTransport(), chain.getChannel(i - 1));
  }
}

// SessionID is left out on purpose: that is worth a log line, but both channels must still be
// built.
TEST(TunnelStacking, EmptySessionIsWarnedAndTheBuildGoesOn) {
  CaptureLog log;
  NoProxyHandler handler;
  UChannelChain chain(&handler);
  UPropertyList props;
  props.setValue("TunnelHost", "127.0.0.1");
  props.setValue("TunnelPort", "80");
  chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_HTTP_CHANNEL, props);
  EXPECT_EQ(chain.getCount(), 2);
  bool warned = false;
  for (const auto& l : log.lines) warned |= l.find("Session ID is empty") != std::string::npos;
  EXPECT_TRUE(warned);
}

std::string FastFrame(const std::string& payload) {
  // Built from single characters because a string literal would end at its zero byte. The length
  // goes high byte first, so "first frame" with 11 bytes gets the header D3 00 00 0B; two bytes
  // limit the payload to 65535.
  std::string f = {'\xD3', '\x00', static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size() & 0xFF)};
  return f + payload;
}

// A network-access stack from the chain: socket, HTTP tunnel, frame packetizer,
// configured by one property list, against the simulated gateway's echoing tunnel.
TEST(TunnelStacking, NetworkAccessStackCarriesFramesThroughTheGateway) {
  q9gw::GatewayProcess gateway(120);
  NoProxyHandler handler;
  UChannelChain chain(&handler);
  UPropertyList props;
  props.setValue("TunnelHost", "127.0.0.1");
  props.setValue("TunnelPort", std::to_string(gateway.httpPort()).c_str());
  props.setValue("SessionID", "stack-session");
  props.setValue("TunnelTypeInt", "2");
  props.setValue("FastPPPMode", "1");
  chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_HTTP_CHANNEL | U_ENABLE_FRAME_PACKETIZER_CHANNEL, props);
  IUChannel* top = chain.top();
  ASSERT_EQ(top->getType(), FRAME_PACKETIZER_CHANNEL);
  ASSERT_EQ(top->Open(), 0);
  // Two frames go down in a single write, so the packetizer has to find the boundary by the length
  // field.
  std::string frames = FastFrame("first frame") + FastFrame("second");
  EXPECT_EQ(top->Write(frames.data(), 0, static_cast<int>(frames.size())), static_cast<int>(frames.size()));
  std::string back;
  char buf[64];
  // The echo may come back in pieces, so the loop collects until both frames are there, the read
  // ends, or 5 s pass.
  while (back.size() < frames.size() && top->isAvailable(5000) > 0) {
    int n = top->Read(buf, sizeof buf);
    if (n <= 0) break;
    back.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(back, frames);
  UPropertyList out;
  // Asked at the top, the stack also reports values that belong to the channels further down, such
  // as the client address and the transport protocol.
  top->getProperties(out);
  EXPECT_STREQ(out.getValueByName("X-VPN-client-IP"), "10.10.0.2");
  EXPECT_STREQ(out.getValueByName("TunnelTransportProto"), "TCP");
  bool fastRequested = false;
  // FastPPPMode must reach the gateway as hdlc_framing=no in the tunnel request, next to the
  // session from the property list.
  for (const auto& r : gateway.recorded())
    fastRequested |= r.path == "/myvpn" && r.target.find("sess=stack-session&hdlc_framing=no") != std::string::npos;
  EXPECT_TRUE(fastRequested);
  EXPECT_EQ(top->Close(), 0);
}

}  // namespace
