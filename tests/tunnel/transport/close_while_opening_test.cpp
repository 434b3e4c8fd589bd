// Close on another thread is the road that ends a blocked Open: a socket
// channel waiting for its connect and an HTTP tunnel channel waiting for the
// gateway's answer are closed while they wait, again and again, and each Open
// ends failed with the channel closed and reusable. Run under the thread
// sanitizer this also shows that their shared state is not raced.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "loopback.h"
#include "u_eventhandlerimpl.h"
#include "u_httpchannel.h"
#include "u_socketchannel.h"

namespace {

constexpr int kRounds = 100;

// A count that one thread raises and another waits for.
class Counter {
 public:
  void Raise() {
    std::lock_guard<std::mutex> hold(lock_);
    ++count_;
    changed_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return count_ >= n; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Counts the host lookups of Open, the last step before its connect.
class CountingHandler : public UEventHandlerImplBase {
 public:
  explicit CountingHandler(Counter& lookups) : lookups_(lookups) {}
  int ResolveHostName(const char* host, int index, CString* address) override {
    if (index == 0) lookups_.Raise();
    return UEventHandlerImplBase::ResolveHostName(host, index, address);
  }

 private:
  Counter& lookups_;
};

// Opens on a thread of its own, waits until that Open is waiting, closes from
// this thread; each round the Open must fail and leave the channel closed.
void CloseWhileOpenWaits(IUChannel& channel, Counter& waiting) {
  for (int round = 1; round <= kRounds; ++round) {
    std::atomic<int> result{1};
    std::thread opener([&] { result = channel.Open(); });
    bool reached = waiting.WaitFor(round);
    channel.Close();
    opener.join();
    ASSERT_TRUE(reached) << "round " << round << ": Open never reached its wait";
    ASSERT_EQ(result.load(), -1) << "round " << round;
    ASSERT_FALSE(channel.isOpened()) << "round " << round;
  }
}

void Target(IUChannel& channel, std::uint16_t port) {
  UPropertyList list;
  list.setValue("TunnelHost", "127.0.0.1");
  list.setValue("TunnelPort", std::to_string(port).c_str());
  list.setValue("TunnelTypeInt", "2");
  list.setValue("SessionID", "s1");
  ASSERT_EQ(channel.setProperties(list), 0);
}

TEST(CloseWhileOpening, SocketChannelWaitingForItsConnect) {
  loopback::Blackhole hole;  // the connect stays in progress
  Counter lookups;
  CountingHandler handler(lookups);
  USocketEx socket;
  USocketChannel channel(&socket);
  channel.setEventHandler(&handler);
  Target(channel, hole.port());
  CloseWhileOpenWaits(channel, lookups);
  EXPECT_FALSE(socket.isOpen());  // the opening thread closed what it had
}

TEST(CloseWhileOpening, HttpChannelWaitingForTheGatewaysAnswer) {
  Counter requests;
  // Takes the tunnel request and never answers; ends when the client goes.
  loopback::Server silent([&](int fd) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[512];
    ssize_t n;
    bool counted = false;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      if (!counted && got.find("\r\n\r\n") != std::string::npos) {
        counted = true;
        requests.Raise();
      }
    }
  });
  USocketEx socket;
  USocketChannel socketChannel(&socket);
  UHTTPChannel http(&socketChannel);
  Target(http, silent.port());
  CloseWhileOpenWaits(http, requests);
  EXPECT_FALSE(socketChannel.isOpened());
}

}  // namespace
