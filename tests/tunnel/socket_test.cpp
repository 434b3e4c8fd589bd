/*
 * Runs USocketEx against real peers on the loopback interface, so connects, transfers, time-outs,
 * cancels and closes go through the kernel. Each test sets a host and port, connects and then
 * checks the return value together with m_iErrorCode and the open state, since the return value
 * alone does not tell the failures apart. The peer is a loopback server whose handler runs beside
 * the test, a port that refuses, or one that never answers. The cancel tests call close from a
 * second thread while the test's own thread remains the one that connects and releases the
 * descriptor.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "capture_log.h"
#include "m_exception.h"
#include "loopback.h"
#include "wait_until.h"
#include "u_socket.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;


TEST(USocketEx, ConnectsSendsReceivesAndCounts) {
  // The handler sends back what it read, so the same five bytes count once as sent and once as
  // received.
  loopback::Server server([](int fd) { loopback::SendAll(fd, loopback::ReadSome(fd, 5)); });
  USocketEx s;
  s.setHost("127.0.0.1");
  s.setPort(server.port());
  ASSERT_EQ(s.connect(5), 0);
  EXPECT_TRUE(s.isOpen());
  EXPECT_EQ(s.getIPAddressText(), "127.0.0.1");
  EXPECT_EQ(s.connect(5), 0);  // connected already
  EXPECT_EQ(s.send("hello", 5), 5);
  EXPECT_EQ(s.isAvailable(2000), 1);
  char buf[16];
  int got = 0;
  // A stream may deliver the five bytes in pieces: with 2 and then 3, got goes 0, 2, 5. A result
  // of 0 or less ends the test, as the loop would otherwise never finish.
  while (got < 5) {
    int n = s.receive(buf + got, static_cast<int>(sizeof buf) - got);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(s.getStatsBlock().bytesToSend, 5u);
  EXPECT_EQ(s.getStatsBlock().bytesSent, 5u);
  EXPECT_EQ(s.getStatsBlock().bytesReceived, 5u);
  EXPECT_EQ(s.getStatsBlock().bytesReceived2, 5u);
  EXPECT_EQ(s.getUnsentBytes(), 0u);
  s.resetStats();
  EXPECT_EQ(s.getStatsBlock().bytesReceived, 0u);
  EXPECT_EQ(s.close(false), 0);
  EXPECT_FALSE(s.isOpen());
}

TEST(USocketEx, ConnectsOverIPv6) {
  loopback::Server server(nullptr, "::1");
  USocketEx s;
  s.setHost("::1");
  s.setPort(server.port());
  ASSERT_EQ(s.connect(5), 0);
  EXPECT_EQ(s.getIPAddressText(), "::1");
}

TEST(USocket, RefusedPortGives10061) {
  std::uint16_t port = loopback::RefusingPort();
  for (unsigned seconds : {0u, 5u}) {  // the blocking connect and the one with a time-out
    USocketEx s;
    s.setHost("127.0.0.1");
    s.setPort(port);
    EXPECT_EQ(s.connect(seconds), -1) << seconds;
    EXPECT_EQ(s.m_iErrorCode, 10061) << seconds;
    EXPECT_FALSE(s.isOpen());
  }
}

TEST(USocketEx, MoreThanOneHourThrows) {
  USocketEx s;
  s.setHost("127.0.0.1");
  s.setPort(loopback::RefusingPort());
  // 3601 is one second past the longest time-out accepted, and it is reported by an exception, not
  // by the -1 of a failed connect.
  EXPECT_THROW(s.connect(3601), UException);
  EXPECT_EQ(s.connect(3600), -1);  // allowed; refused at once
}

TEST(USocketEx, TimeOutLeaves10060AndNoSocket) {
  loopback::Blackhole hole;
  USocketEx s;
  s.setHost("127.0.0.1");
  s.setPort(hole.port());
  // The floor of 900 ms lies a little under the one second asked for. It rules out a connect that
  // fails at once, which would also return -1.
  auto start = Clock::now();
  EXPECT_EQ(s.connect(1), -1);
  auto took = Clock::now() - start;
  // The port never answers: a time-out that is not kept waits out the kernel's retries (a minute and more).
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(s.m_iErrorCode, 10060);
  EXPECT_FALSE(s.isOpen());
}

TEST(USocketEx, CloseFromAnotherThreadCancelsTheConnect) {
  CaptureLog log;
  loopback::Blackhole hole;
  USocketEx s;
  s.setHost("127.0.0.1");
  s.setPort(hole.port());
  Clock::time_point cancelledAt;
  // Counted before the thread starts, so that connects already pending to this port are not taken
  // for the one under test.
  int waitingBefore = loopback::ConnectsInProgressTo(hole.port());
  std::thread canceller([&] {
    // The connect is in progress once the kernel lists one more to the port.
    EXPECT_TRUE(q9test::WaitUntil([&] { return loopback::ConnectsInProgressTo(hole.port()) > waitingBefore; }));
    cancelledAt = Clock::now();
    EXPECT_EQ(s.close(true), 0);
  });
  int r = s.connect(30);
  auto ended = Clock::now();
  // The join has to come before cancelledAt is read: it is a plain variable written by the other
  // thread.
  canceller.join();
  EXPECT_EQ(r, -1);
  // A connect that missed the cancel waits out its 30 s: 10 s tells the two apart on any load.
  EXPECT_LT(ended - cancelledAt, 10s);
  EXPECT_EQ(s.m_iErrorCode, 105);
  EXPECT_EQ(s.m_csErrorText, "Connect was cancelled");
  EXPECT_TRUE(log.Contains("Connect was cancelled"));
  EXPECT_FALSE(s.isOpen());
  // The next connect is not cancelled by the old request.
  loopback::Server server(nullptr);
  s.setPort(server.port());
  EXPECT_EQ(s.connect(5), 0);
}

TEST(USocketEx, CancelBetweenConnectsOfOneOperationIsNotLost) {
  USocketEx s;
  s.setHost("127.0.0.1");
  s.setPort(loopback::RefusingPort());
  // The epoch is read once, before the first attempt, and handed to both connects. A cancel that
  // arrives between them is then newer than the epoch, and the second connect sees it.
  std::uint32_t epoch = s.cancelEpoch();
  EXPECT_EQ(s.connect(5, epoch), -1);
  // Joined at once, so the close is complete before the second connect starts and hits no connect
  // in progress.
  std::thread([&] { s.close(true); }).join();
  loopback::Server server(nullptr);
  s.setPort(server.port());
  // A server is listening now, so the -1 comes from the cancel and not from a refusal.
  EXPECT_EQ(s.connect(5, epoch), -1);
  EXPECT_EQ(s.m_iErrorCode, 105);
  EXPECT_TRUE(s.cancelledSince(epoch));
}

TEST(USocketEx, OnlyTheOwnerClosesTheDescriptor) {
  loopback::Server server([](int fd) { loopback::ReadSome(fd, 1); });
  USocketEx s;
  s.setHost("127.0.0.1");
  s.setPort(server.port());
  ASSERT_EQ(s.connect(5), 0);
  SOCKET fd = s.getSocket();
  std::thread([&] { s.close(true); }).join();
  // Still ours: the descriptor is open, only shut down, so a read ends at once.
  EXPECT_EQ(s.getSocket(), fd);
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  char c;
  // -2 is also the answer when the peer has closed; here it is the local shutdown that ends the
  // read.
  EXPECT_EQ(s.receive(&c, 1), -2);
  EXPECT_EQ(s.close(true), 0);
  EXPECT_FALSE(s.isOpen());
}

TEST(USocketBlocking, ReceiveAfterPeerClosedAndWithZeroSize) {
  CaptureLog log;
  loopback::Server server(nullptr);  // accepts and closes
  USocketEx s;
  s.setHost("127.0.0.1");
  s.setPort(server.port());
  ASSERT_EQ(s.connect(5), 0);
  char c;
  // A size of zero is answered with 0 and a log line, even though the peer has closed; the next
  // call, with room for a byte, reports the close.
  EXPECT_EQ(s.receive(&c, 0), 0);
  EXPECT_TRUE(log.Contains("input buffer has ZERO size"));
  EXPECT_EQ(s.receive(&c, 1), -2);
  EXPECT_EQ(s.m_iErrorCode, 10058);
}

TEST(USocketBlocking, ReadlnLines) {
  struct Case {
    std::string sent;
    std::string line;  // what readln answers
    int error;         // the socket's error afterwards
  };
  // With its line feed this makes exactly kMaxLineLength bytes, the longest line readln still
  // hands over.
  const std::string longest(USocketBlocking::kMaxLineLength - 1, 'y');
  const Case cases[] = {
      {"abc\r\nrest", "abc\r\n", 0},
      {longest + "\n", longest + "\n", 0},                   // the cap, line feed included
      {longest + "yy\n", "", 10040},                         // one byte longer
      {"no end", "", 10058},                                 // the peer closes mid-line
      {std::string("a\0b\n", 4), "a", 0},                    // text: a zero byte ends it
  };
  for (const Case& c : cases) {
    loopback::Server server([&](int fd) { loopback::SendAll(fd, c.sent); });
    USocketEx s;
    s.setHost("127.0.0.1");
    s.setPort(server.port());
    ASSERT_EQ(s.connect(5), 0);
    CString out;
    // The outcome shows in out and m_iErrorCode. On an error the bytes read so far are not handed
    // over: "no end" leaves out empty.
    s.readln(out, 5000);
    EXPECT_EQ(out.str(), c.line) << c.sent.size();
    EXPECT_EQ(s.m_iErrorCode, c.error) << c.sent.size();
  }
}

TEST(USocketBlocking, ReadlnTimesOutThenStartsClean) {
  int peer = -1;
  // Holds the line back until the first readln has given up. It is atomic because the handler
  // polls it from another thread.
  std::atomic<bool> send{false};
  loopback::Server server([&](int fd) {
    while (!send) std::this_thread::sleep_for(5ms);
    loopback::SendAll(fd, "late\n");
    loopback::ReadSome(fd, 1);
  });
  USocketEx s;
  s.setHost("127.0.0.1");
  s.setPort(server.port());
  ASSERT_EQ(s.connect(5), 0);
  CString out;
  auto start = Clock::now();
  s.readln(out, 0);
  // A time-out of 0 is no mere poll: readln still waits at least 90 ms before it reports 10060.
  EXPECT_GE(Clock::now() - start, 90ms);
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_EQ(s.m_iErrorCode, 10060);
  send = true;
  s.readln(out, 5000);
  EXPECT_EQ(out, "late\n");
  EXPECT_EQ(s.m_iErrorCode, 0);
  (void)peer;
  s.close(true);
}

TEST(USocketBlocking, SendLineSendsTheTextThenALineFeed) {
  std::string seen;
  {
    // The handler writes to seen, which is declared outside the block so that it outlives the
    // server and is compared only after the server is gone.
    loopback::Server server([&](int fd) { seen = loopback::ReadSome(fd, 100); });
    USocketEx s;
    s.setHost("127.0.0.1");
    s.setPort(server.port());
    ASSERT_EQ(s.connect(5), 0);
    // Success is 0, not a byte count. The line feed counts as sent: "x" makes 2 bytes and "yz" 2
    // more, hence the 4 below.
    EXPECT_EQ(s.sendLine("x"), 0);
    EXPECT_EQ(s.sendText("yz"), 0);
    EXPECT_EQ(s.getStatsBlock().bytesToSend, 4u);
    s.close(true);
    // The server's handler reads until the close; the server ends after it.
    EXPECT_TRUE(q9test::WaitUntil([&] { return server.accepted() >= 1; }));
  }
  EXPECT_EQ(seen, "x\nyz");
}

TEST(USocketBlocking, PersistentHandleSurvivesCloseWithoutForce) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  {
    USocketEx s;
    EXPECT_EQ(s.attach(pair[0], true), 0);
    // Refused because the socket already holds a descriptor.
    EXPECT_EQ(s.attach(pair[0], true), -1);
    EXPECT_EQ(s.connect(5), 0);  // a persistent socket counts as connected
    s.close(false);
    // F_GETFD fails on a closed descriptor, so it tells whether the number is still open without
    // touching the stream.
    EXPECT_NE(::fcntl(pair[0], F_GETFD), -1);
    EXPECT_TRUE(s.isOpen());
    s.close(true);
    EXPECT_EQ(::fcntl(pair[0], F_GETFD), -1);
    EXPECT_FALSE(s.isOpen());
  }
  ::close(pair[1]);
}

}  // namespace
