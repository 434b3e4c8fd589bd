// What the availability monitor's tests share: a clock that moves only when
// the test moves it, a change source the test fires by hand, a location test
// with a set answer and a handler that records the events with their times.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "NetworkAvailabilityMonitor.h"

namespace nlatest {

class FakeClock : public IMonitorClock {
 public:
  std::uint64_t NowMs() override { return now; }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::uint64_t deadline,
                 const std::function<bool()>& ready) override {
    waitingFor = deadline;
    while (!ready() && now < deadline) wake.wait_for(lock, std::chrono::milliseconds(2));
    waitingFor = 0;
  }
  void Advance(std::uint64_t ms) { now += ms; }
  // The deadline the worker waits for now (0: it is not waiting).
  std::atomic<std::uint64_t> waitingFor{0};
  std::atomic<std::uint64_t> now{0};
};

class FakeChangeSource : public CNetworkChangeMonitor {
 public:
  bool Start() override {
    ++starts;
    return true;
  }
  void Stop() override {
    if (stopped) ++*stopped;
  }
  void Change() { FireChangeNotifyEvent(); }
  int starts = 0;
  // Counts the stops (the monitor destroys its source after stopping it).
  std::atomic<int>* stopped = nullptr;
};

class FixedTest : public INetworkLocationTest {
 public:
  NetworkLocation TestNetworkLocation() override {
    ++runs;
    return static_cast<NetworkLocation>(answer.load());
  }
  void RefreshSettings() override {}
  std::atomic<int> answer{LOCAL_NETWORK_UNAVAILABLE};
  std::atomic<int> runs{0};
};

struct Event {
  int type;
  std::uint64_t at;
  bool operator==(const Event& o) const { return type == o.type && at == o.at; }
};

class Recorder : public INetworkAvailabilityChangedHandler {
 public:
  explicit Recorder(IMonitorClock& clock) : clock_(clock) {}
  void OnNetworkAvailabilityChanged(NetworkLocation location) override {
    Add(location == LOCAL_NETWORK_UNKNOWN ? 2 : location == LOCAL_NETWORK_AVAILABLE ? 3 : 4);
  }
  void OnLocationReset() override { Add(1); }
  void OnNetworkChanged() override { Add(5); }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> hold(lock_);
    return events_;
  }
  std::size_t Count() { return Events().size(); }

 protected:
  virtual void Add(int type) {
    std::lock_guard<std::mutex> hold(lock_);
    events_.push_back({type, clock_.NowMs()});
  }

 private:
  IMonitorClock& clock_;
  std::mutex lock_;
  std::vector<Event> events_;
};

}  // namespace nlatest
