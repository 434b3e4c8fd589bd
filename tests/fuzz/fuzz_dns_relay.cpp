// fuzz-deps: q9_fltsrv
// What clients and servers send the relay goes through its query and answer
// handling: datagrams as queries on a UDP relay, as answers to a pending
// request, and byte streams cut into pieces on an accepted TCP connection
// (a socket pair), all on loopback; nothing may read outside the bytes, leak
// or crash, and the pending list stays within its limit.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DNSRelayProxy.h"

namespace {

sockaddr_storage Loopback(int port) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<std::uint16_t>(port));
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return s;
}

// A UDP socket on loopback nobody reads: forwarded requests go there.
int SinkPort() {
  static int port = [] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage s = Loopback(0);
    socklen_t len = sizeof(sockaddr_in);
    ::bind(fd, reinterpret_cast<sockaddr*>(&s), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
    return ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port);
  }();
  return port;
}

struct Engine {
  DNSRelayProxy proxy;
  sockaddr_storage server = Loopback(SinkPort());
  Engine() {
    proxy.PrepareEventsForCaller();
    // Static entries (the relay itself does not start: there is no driver).
    proxy.AddStaticEntry(this, u"host.test", u"10.0.0.1", 600, 50, 1);
    proxy.AddStaticEntry(this, u"host.test", u"fd00::1", 600, 50, 1);
    proxy.AddStaticEntry(this, u"host.test", u"not an address", 600, 2, 0);
    DNSRelayInfo relay;
    relay.Events = proxy.Events();
    relay.SetServerAddress(reinterpret_cast<sockaddr*>(&server), sizeof(sockaddr_in));
    sockaddr_storage local = Loopback(0);
    if (!relay.CreateSocket(reinterpret_cast<sockaddr*>(&local), sizeof local, true)) std::abort();
    relay.Configured = 1;
    proxy.AddRelayEntry(relay);
  }
};

Engine& TheEngine() {
  static Engine* engine = new Engine;  // lives to the process's end
  return *engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  Engine& e = TheEngine();
  DNSRelayProxy& proxy = e.proxy;
  const int mode = data[0] % 3;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  const int length = static_cast<int>(bytes.size());
  sockaddr_storage client = Loopback(5353);
  if (mode == 0) {
    proxy.HandleQuery(0, bytes.data(), length, reinterpret_cast<sockaddr*>(&client), sizeof(sockaddr_in));
  } else if (mode == 1) {
    // A request in flight, then the bytes as its answer from the server, or from elsewhere.
    const std::uint8_t query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
    proxy.HandleQuery(0, query, sizeof query, reinterpret_cast<sockaddr*>(&client), sizeof(sockaddr_in));
    if (!proxy.Pending().empty()) {
      sockaddr_storage from = (length & 1) ? e.server : Loopback(54);
      proxy.HandleResponse(proxy.Pending().size() - 1, bytes.data(), length, reinterpret_cast<sockaddr*>(&from),
                           sizeof(sockaddr_in));
    }
  } else {
    // An accepted connection: the stream arrives in pieces whose sizes the bytes choose.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    DNSRelayInfo connection = proxy.Relays()[0];
    connection.Protocol = IPPROTO_TCP;
    connection.ListenSocket = connection.ReplySocket = pair[0];
    connection.Event = 0;
    connection.Interest = 0;
    connection.IsListener = false;
    connection.SetClientAddress(reinterpret_cast<sockaddr*>(&client), sizeof(sockaddr_in));
    if (!connection.CreateSocketInfo(false)) {
      ::close(pair[1]);
      return 0;
    }
    proxy.AddRelayEntry(connection);
    const std::uint64_t id = connection.Event;
    std::size_t at = 0;
    while (at < bytes.size()) {
      std::size_t piece = 1 + bytes[at] % 64;
      piece = std::min(piece, bytes.size() - at);
      if (::send(pair[1], bytes.data() + at, piece, MSG_NOSIGNAL) < 0) break;
      at += piece;
      std::size_t index = 0;
      for (; index < proxy.Relays().size() && proxy.Relays()[index].Event != id; ++index) {
      }
      if (index == proxy.Relays().size()) break;  // closed by the relay
      proxy.ProcessRequest(index + 1, kRelayInterestRead);
    }
    ::close(pair[1]);
    for (std::size_t i = proxy.Relays().size(); i-- > 1;) proxy.RemoveRelayEntry(i);
  }
  if (proxy.Pending().size() > kMaxPendingRequests) std::abort();
  return 0;
}
