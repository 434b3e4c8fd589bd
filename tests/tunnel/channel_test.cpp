#include <gtest/gtest.h>

#include <string>

#include "capture_log.h"
#include "m_neterrors.h"
#include "u_eventhandlerimpl.h"
#include "u_socketchannel.h"

namespace {


// A layer that defines nothing but what every class must: all the rest are
// the defaults under test. It can add a key of its own to getProperties.
class Layer : public IUChannelImpl {
 public:
  explicit Layer(IUChannel* transport, const char* mark = nullptr) : IUChannelImpl(transport), mark_(mark) {}
  ChannelType getType() override { return HTTP_CHANNEL; }
  int Open() override {
    m_bOpened = true;
    return 0;
  }
  int Close() override {
    m_bOpened = false;
    return 0;
  }
  using IUChannelImpl::setProperties;
  int getProperties(UPropertyList& list) override {
    int r = IUChannelImpl::getProperties(list);
    if (mark_) list.setValue("Shared", mark_);
    return r;
  }

 private:
  const char* mark_;
};

// The bottom of a test stack: answers what the test scripts and counts calls.
class Bottom : public Layer {
 public:
  Bottom() : Layer(nullptr, "bottom") {}
  int Read(void*, int) override { return readAnswer; }
  int Write(const void*, int, int) override { return writeAnswer; }
  int isAvailable(int) override {
    ++availableCalls;
    return 1;
  }
  using IUChannelImpl::setProperties;
  int setProperties(UPropertyList& list) override {
    seenKeys = list.getCount();
    return 0;
  }
  int getProperties(UPropertyList& list) override {
    list.setValue("BottomOnly", "1");
    return Layer::getProperties(list);
  }
  int readAnswer = 0;
  int writeAnswer = 0;
  int availableCalls = 0;
  int seenKeys = -1;
};

TEST(IUChannelImpl, LastErrorComesFromTheUppermostRealCause) {
  USocketEx socket;
  USocketChannel bottom(&socket);
  Layer middle(&bottom), top(&middle);
  socket.m_iErrorCode = 10060;
  socket.m_csErrorText = "timed out";
  top.m_iErrorCode = -1;  // the code of a thrown exception: passed over
  EXPECT_EQ(top.getLastError(), 10060);
  EXPECT_EQ(top.getLastErrorText(), "timed out");
  middle.m_iErrorCode = 1232;  // no text of its own: the system text of the code
  EXPECT_EQ(top.getLastError(), 1232);
  EXPECT_EQ(top.getLastErrorText(), GetNetworkErrorText(1232));
}

TEST(IUChannelImpl, ReadAndWriteCountAndWriteFailureClosesTheChannel) {
  CaptureLog log;
  Bottom bottom;
  Layer top(&bottom);
  top.Open();
  bottom.readAnswer = 5;
  char buf[8];
  EXPECT_EQ(top.Read(nullptr, 8), 5);
  EXPECT_EQ(top.Read(buf, 8), 5);
  bottom.writeAnswer = 0;
  EXPECT_EQ(top.Write(buf, 0, 8), 0);
  EXPECT_TRUE(top.isOpened());
  bottom.writeAnswer = 3;
  EXPECT_EQ(top.Write(buf, 0, 8), 3);
  std::uint64_t r = 0, w = 0;
  top.getStats(&r, &w);
  EXPECT_EQ(r, 5u);  // the null-buffer read does not count
  EXPECT_EQ(w, 3u);
  top.resetStats();
  top.getStats(&r, &w);
  EXPECT_EQ(r + w, 0u);
  bottom.writeAnswer = -1;
  EXPECT_EQ(top.Write(buf, 0, 8), -1);
  EXPECT_FALSE(top.isOpened());
  EXPECT_TRUE(log.Contains("IUChannelImpl::Write(), write to transport failed, mark the channel as closed"));

  Layer alone(nullptr);
  alone.Open();
  EXPECT_EQ(alone.Read(buf, 8), -1);
  EXPECT_EQ(alone.Write(buf, 0, 8), -1);
  EXPECT_FALSE(alone.isOpened());
}

TEST(IUChannelImpl, ClosedChannelAnswersAvailabilityItself) {
  CaptureLog log;
  Bottom bottom;
  Layer top(&bottom);
  EXPECT_EQ(top.isAvailable(0), -1);
  EXPECT_TRUE(log.Contains("IUChannelImpl::isAvailable(), is not open"));
  log.lines.clear();
  EXPECT_EQ(top.isWriteable(), -1);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(bottom.availableCalls, 0);
  top.Open();
  EXPECT_EQ(top.isAvailable(0), 1);
  EXPECT_EQ(bottom.availableCalls, 1);
}

TEST(IUChannelImpl, ContextIsStoredInEveryLayer) {
  Bottom bottom;
  Layer middle(&bottom), top(&middle);
  bottom.setContext(3);
  EXPECT_EQ(top.setContext(7), 3u);  // the bottom's previous value
  EXPECT_EQ(top.getContext(), 7u);
  EXPECT_EQ(middle.getContext(), 7u);
  EXPECT_EQ(bottom.getContext(), 7u);
}

TEST(IUChannelImpl, PropertiesTravelDownAndFillBottomFirst) {
  Bottom bottom;
  Layer top(&bottom, "top");
  UPropertyList list;
  list.setValue("TunnelHost", "gw");
  list.setValue("TunnelPort", "443");
  for (int whole : {0, 1, 2}) {
    bottom.seenKeys = -1;
    top.setProperties(list, whole);
    // whole = 1 reaches the list form; other values travel as they are and
    // a default layer passes them on untouched.
    EXPECT_EQ(bottom.seenKeys, whole == 1 ? 2 : -1) << whole;
  }
  EXPECT_EQ(top.setProperties(list), 0);
  EXPECT_EQ(bottom.seenKeys, 2);
  UPropertyList out;
  top.getProperties(out);
  EXPECT_EQ(out.getValueByName("BottomOnly"), "1");
  EXPECT_EQ(out.getValueByName("Shared"), "top");  // the upper channel's value wins
}

TEST(IUChannelImpl, DefaultsWithoutATransport) {
  Layer alone(nullptr);
  EXPECT_EQ(alone.Control(1, 2, 3, 4), 3);
  EXPECT_EQ(alone.Shutdown(2), 0);
  EXPECT_EQ(alone.getSocketHandle(), INVALID_SOCKET);
  EXPECT_EQ(alone.getSocketHandleAlt(), INVALID_SOCKET);
  EXPECT_EQ(alone.getUnsentBytes(), 0u);
  EXPECT_EQ(alone.getLastError(), 0);
  EXPECT_TRUE(alone.getLastErrorText().IsEmpty());
  EXPECT_EQ(alone.getReserved1() + alone.getReserved2() + alone.getReserved3(), 0);
  EXPECT_EQ(alone.setOption(9), 0);
  EXPECT_EQ(alone.m_option, 9u);
  alone.setContext(4);
  EXPECT_EQ(alone.setContext(5), 4u);
  EXPECT_EQ(alone.Terminate(), 0);

  Bottom bottom;
  alone.setTransport(&bottom);
  EXPECT_EQ(alone.getTransport(), &bottom);
  UEventHandlerImplBase other;
  EXPECT_EQ(alone.setEventHandler(&other), 0);
  EXPECT_EQ(bottom.m_pEventHandler, &other);
}

}  // namespace
