// The availability monitor on a clock of the test's own and a change source
// fired by hand: the quiet wait, one test per burst, terminate while
// settling, handlers that throw, a location test that throws, tests asked
// for, a worker that overruns its stop.
#include <gtest/gtest.h>

#include "capture_log.h"
#include "monitor_fixture.h"
#include "netns.h"

using nlatest::Event;
using nlatest::FakeChangeSource;
using nlatest::FakeClock;
using nlatest::FixedTest;
using nlatest::Recorder;

namespace {

// Deadline the worker waits with when no change is pending. Seeing it in the fake clock means that
// the worker has finished what it was asked and is parked.
constexpr std::uint64_t kIdle = IMonitorClock::kNoDeadline;

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor.m_clock = clock;
    // The monitor owns the source it gets. The raw pointer kept in sources lets the test fire
    // changes by hand and may be used only while the monitor still holds that source.
    monitor.m_createChangeMonitor = [this] {
      auto source = std::make_unique<FakeChangeSource>();
      source->stopped = &stops;
      sources.push_back(source.get());
      return source;
    };
    monitor.SetContext(&test);
    ASSERT_TRUE(monitor.AddHandler(&recorder));
  }
  // Brings test and worker thread into step. The deadline is in fake milliseconds, the 10000 is a
  // limit in real ones. Advancing the clock before the worker has taken up a change would shift
  // the deadline it computes, so tests wait here first.
  bool WaitingFor(std::uint64_t deadline) {
    return q9test::WaitUntil([&] { return clock->waitingFor == deadline; }, 10000);
  }

  // Order matters: recorder is built from *clock, and monitor comes last so that it is destroyed
  // first, while its handler, its test and the stops counter still exist.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FixedTest test;
  Recorder recorder{*clock};
  std::vector<FakeChangeSource*> sources;
  std::atomic<int> stops{0};
  CNetworkAvailabilityMonitor monitor;
};

TEST_F(MonitorTest, BurstOfChangesGivesOneSettledEventAndOneTestTenSecondsAfterTheLast) {
  ASSERT_TRUE(monitor.Start(false));
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]->starts, 1);
  ASSERT_TRUE(WaitingFor(kIdle));
  sources[0]->Change();
  ASSERT_TRUE(WaitingFor(10000));
  clock->Advance(3000);
  sources[0]->Change();
  // The second change at 3000 moves the deadline from 10000 to 3000 + 10000; the wait restarts
  // with each change.
  ASSERT_TRUE(WaitingFor(13000));
  // Brings the clock to 12999, one millisecond short: nothing may have been reported yet. The
  // single step after it reaches 13000 and releases the events.
  clock->Advance(9999);
  ASSERT_TRUE(WaitingFor(13000));
  EXPECT_EQ(recorder.Count(), 0u);
  clock->Advance(1);
  ASSERT_TRUE(q9test::WaitUntil([&] { return recorder.Count() == 3; }, 10000));
  ASSERT_TRUE(WaitingFor(kIdle));
  // Settled (5), reset (1), then the test's answer (4), each stamped with the fake time at which
  // it came.
  EXPECT_EQ(recorder.Events(), (std::vector<Event>{{5, 13000}, {1, 13000}, {4, 13000}}));
  EXPECT_EQ(test.runs, 1);
  monitor.Stop();
  EXPECT_EQ(stops, 1);
}

TEST_F(MonitorTest, TerminateWhileSettlingEndsTheWorkerWithoutAnEvent) {
  CaptureLog log;
  ASSERT_TRUE(monitor.Start(false));
  ASSERT_TRUE(WaitingFor(kIdle));
  sources[0]->Change();
  ASSERT_TRUE(WaitingFor(10000));
  // The clock is never advanced, so the settle wait can't run out; only the terminate can end it.
  // No timeout message means that the worker left by itself within the stop's wait.
  monitor.Stop();
  EXPECT_FALSE(monitor.IsRunning());
  EXPECT_EQ(recorder.Count(), 0u);
  EXPECT_EQ(test.runs, 0);
  EXPECT_TRUE(log.Contains("Terminate signal received"));
  EXPECT_FALSE(log.Contains("Timed out waiting"));
}

TEST_F(MonitorTest, AskedTestsReportResetThenTheAnswer) {
  struct Case {
    int answer;
    std::vector<int> types;
  };
  // The last row holds an answer that is none of the three known ones: the reset is still
  // reported, but no answer event follows.
  const Case cases[] = {{LOCAL_NETWORK_UNKNOWN, {1, 2}}, {LOCAL_NETWORK_AVAILABLE, {1, 3}},
                        {LOCAL_NETWORK_UNAVAILABLE, {1, 4}}, {7, {1}}};
  ASSERT_TRUE(monitor.Start(false));
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The worker must be idle before the answer is changed, or a test still under way could pick
    // up the new one.
    ASSERT_TRUE(WaitingFor(kIdle));
    test.answer = c.answer;
    monitor.StartLocationTest();
    ASSERT_TRUE(q9test::WaitUntil([&] { return recorder.Count() == seen + c.types.size(); }, 10000));
    ASSERT_TRUE(WaitingFor(kIdle));
    std::vector<int> types;
    // The recorder keeps events across the rows, so each row compares only what came after seen,
    // which goes 0, 2, 4, 6, 7.
    for (std::size_t i = seen; i < recorder.Count(); ++i) types.push_back(recorder.Events()[i].type);
    EXPECT_EQ(types, c.types);
    seen = recorder.Count();
  }
  EXPECT_EQ(clock->now, 0u);  // no waiting for quiet
}

TEST_F(MonitorTest, TestAtStartRunsFirstAndASecondStartOnlyStoresTheFlag) {
  test.answer = LOCAL_NETWORK_AVAILABLE;
  ASSERT_TRUE(monitor.Start(true));
  ASSERT_TRUE(q9test::WaitUntil([&] { return recorder.Count() == 2; }, 10000));
  ASSERT_TRUE(monitor.Start(true));
  ASSERT_TRUE(WaitingFor(kIdle));
  // The second Start succeeds but makes no second source and runs no second test, as a worker is
  // already there.
  EXPECT_EQ(sources.size(), 1u);
  EXPECT_EQ(test.runs, 1);
  EXPECT_EQ(recorder.Events(), (std::vector<Event>{{1, 0}, {3, 0}}));
  // Stopped, it starts again with a fresh change source.
  monitor.Stop();
  ASSERT_TRUE(monitor.Start(false));
  EXPECT_EQ(sources.size(), 2u);
}

TEST_F(MonitorTest, StartWithoutATestFails) {
  CaptureLog log;
  CNetworkAvailabilityMonitor bare;
  EXPECT_FALSE(bare.Start(true));
  EXPECT_TRUE(log.Contains("No valid testing implementation supplied"));
}

class Thrower : public Recorder {
 public:
  using Recorder::Recorder;

 protected:
  void Add(int type) override {
    // Recorded before the throw, so the count includes the event on which the handler failed.
    Recorder::Add(type);
    if (type == 1) throw std::runtime_error("handler failed");
  }
};

TEST_F(MonitorTest, AThrowingHandlerDoesNotKeepTheNextFromBeingCalled) {
  CaptureLog log;
  Thrower first(*clock);
  // Taken off and added again behind the thrower; if it stayed first, it would be served before
  // the exception and prove nothing.
  monitor.RemoveHandler(&recorder);
  ASSERT_TRUE(monitor.AddHandler(&first));
  ASSERT_TRUE(monitor.AddHandler(&recorder));
  ASSERT_TRUE(monitor.Start(false));
  monitor.StartLocationTest();
  ASSERT_TRUE(q9test::WaitUntil([&] { return recorder.Count() == 2; }, 10000));
  // The thrower also got both events, so failing on the first doesn't take it off the list.
  EXPECT_EQ(first.Count(), 2u);
  EXPECT_TRUE(log.Contains("CNetworkAvailabilityMonitor::FireEvent - exception"));
}

// A location test whose first run fails.
class FailingOnce : public nlatest::FixedTest {
 public:
  NetworkLocation TestNetworkLocation() override {
    // The failing run is counted too, which is why two runs are expected in the end.
    if (runs++ == 0) throw std::out_of_range("stoul");
    return static_cast<NetworkLocation>(answer.load());
  }
};

TEST_F(MonitorTest, ATestThatThrowsAnswersRemoteAndTheWorkerRunsTheNextTest) {
  CaptureLog log;
  FailingOnce failing;
  failing.answer = LOCAL_NETWORK_AVAILABLE;
  monitor.SetContext(&failing);
  ASSERT_TRUE(monitor.Start(true));
  ASSERT_TRUE(q9test::WaitUntil([&] { return recorder.Count() == 2; }, 10000));
  ASSERT_TRUE(WaitingFor(kIdle));
  EXPECT_TRUE(monitor.IsRunning());
  EXPECT_TRUE(log.Contains("CNetworkAvailabilityMonitor::TestStep - exception"));
  monitor.StartLocationTest();
  ASSERT_TRUE(q9test::WaitUntil([&] { return recorder.Count() == 4; }, 10000)) << log.Text();
  // The first pair is the run that threw, reported as 4 like a plain remote answer; the second is
  // the next run with its real answer, 3.
  EXPECT_EQ(recorder.Events(), (std::vector<Event>{{1, 0}, {4, 0}, {1, 0}, {3, 0}}));
  EXPECT_EQ(failing.runs, 2);
  // The failing test is a local and goes before the fixture's monitor, so the worker has to end
  // here.
  monitor.Stop();
  EXPECT_TRUE(log.Contains("Terminate signal received"));
}

TEST_F(MonitorTest, HandlersAreCalledInOrderAndTheSameOneMayBeThereTwice) {
  // SetUp has added the recorder once already, so every event now reaches it twice, and both calls
  // for one event come before the next event: 1, 1, 4, 4.
  ASSERT_TRUE(monitor.AddHandler(&recorder));
  EXPECT_FALSE(monitor.AddHandler(nullptr));
  ASSERT_TRUE(monitor.Start(false));
  monitor.StartLocationTest();
  ASSERT_TRUE(q9test::WaitUntil([&] { return recorder.Count() == 4; }, 10000));
  std::vector<int> types;
  for (const Event& e : recorder.Events()) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<int>{1, 1, 4, 4}));
}

// A handler that holds the worker past the stop's wait: the stop logs, and
// then waits on for the worker (never leaves it using the monitor).
class Holder : public Recorder {
 public:
  using Recorder::Recorder;
  // inside tells the test that the worker is held in the handler; release lets it go on.
  std::atomic<bool> inside{false}, release{false};

 protected:
  void Add(int type) override {
    Recorder::Add(type);
    if (type != 1) return;
    inside = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

TEST(MonitorStop, AWorkerThatOverrunsTheWaitIsLoggedAndWaitedFor) {
  CaptureLog log;
  auto clock = std::make_shared<FakeClock>();
  FixedTest test;
  Holder holder(*clock);
  CNetworkAvailabilityMonitor monitor;
  monitor.m_clock = clock;
  monitor.m_createChangeMonitor = [] { return std::make_unique<FakeChangeSource>(); };
  // A short wait makes the overrun come after 100 real milliseconds.
  monitor.m_dwStopWaitMs = 100;
  monitor.SetContext(&test);
  ASSERT_TRUE(monitor.AddHandler(&holder));
  ASSERT_TRUE(monitor.Start(false));
  monitor.StartLocationTest();
  ASSERT_TRUE(q9test::WaitUntil([&] { return holder.inside.load(); }, 10000));
  std::atomic<bool> stopped{false};
  // Stop blocks until the worker is done, and the worker until release is set. It needs a thread
  // of its own, or the test could never reach the line that sets release.
  std::thread stopper([&] {
    monitor.Stop();
    stopped = true;
  });
  ASSERT_TRUE(q9test::WaitUntil(
      [&] { return log.Contains("Timed out waiting for monitoring thread to finish. Terminating thread"); }, 10000));
  EXPECT_TRUE(monitor.StopRequested());
  // The timeout is already logged at this point, yet Stop hasn't returned.
  EXPECT_FALSE(stopped.load());
  holder.release = true;
  stopper.join();
  // The worker finished its test and ended on the terminate before the stop returned.
  EXPECT_TRUE(log.Contains("Terminate signal received"));
  EXPECT_FALSE(monitor.IsRunning());
  // The held reset event and the answer after it: the run in progress is completed before the
  // worker obeys the stop.
  EXPECT_EQ(holder.Count(), 2u);
  // A new start runs a worker of its own.
  ASSERT_TRUE(monitor.Start(false));
  monitor.Stop();
}

}  // namespace
