/*
 * Runs a location test on a worker thread once the network has changed and then stayed quiet, and
 * tells the handlers the answer. Other threads reach the worker through three flags in Signals;
 * Run takes one at a time, waits out a burst in WaitForConnectionToSettle, and TestStep turns the
 * test's answer into an event for FireEvent. SetContext must come before the first Start, which
 * refuses to run without a test. Handlers are called on the worker, which Stop waits for, so Stop
 * belongs to other threads.
 */
#include "NetworkAvailabilityMonitor.h"

#include <chrono>

#include "m_exception.h"
#include "m_log.h"

const char* GetNetworkLocationName(int location) {
  switch (location) {
    case LOCAL_NETWORK_UNKNOWN: return "LOCAL_NETWORK_UNKNOWN";
    case LOCAL_NETWORK_UNAVAILABLE: return "LOCAL_NETWORK_UNAVAILABLE";
    case LOCAL_NETWORK_AVAILABLE: return "LOCAL_NETWORK_AVAILABLE";
    default: return "Invalid network location";
  }
}

namespace {

class SteadyClock : public IMonitorClock {
 public:
  std::uint64_t NowMs() override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::uint64_t deadline,
                 const std::function<bool()>& ready) override {
    // Handled apart because kNoDeadline minus the current time would be far too long a wait for
    // the clock's arithmetic.
    if (deadline == kNoDeadline) {
      wake.wait(lock, ready);
      return;
    }
    for (;;) {
      // The condition is looked at before the time, so a signal that arrives together with the
      // deadline wins. Nothing is returned; callers read from their own flags what ended the wait.
      if (ready()) return;
      std::uint64_t now = NowMs();
      if (now >= deadline) return;
      wake.wait_for(lock, std::chrono::milliseconds(deadline - now));
    }
  }
};

}  // namespace

std::shared_ptr<IMonitorClock> SteadyMonitorClock() {
  static std::shared_ptr<IMonitorClock> clock = std::make_shared<SteadyClock>();
  return clock;
}

// The three auto-reset events of the worker: network change, terminate,
// initialise location test.
struct CNetworkAvailabilityMonitor::Signals {
  std::mutex lock;
  std::condition_variable wake;
  bool change = false;
  bool terminate = false;
  bool initTest = false;

  // The flag changes under the lock, so it cannot slip in between the worker's check and its
  // sleep. Setting a flag twice adds nothing: several changes before the worker looks count as
  // one.
  void Set(bool Signals::*which) {
    {
      std::lock_guard<std::mutex> hold(lock);
      this->*which = true;
    }
    wake.notify_all();
  }
};

CNetworkAvailabilityMonitor::CNetworkAvailabilityMonitor() : m_signals(std::make_shared<Signals>()) {}

// In a destructor this is the class's own Stop, so a subclass whose members the worker uses has to
// stop in its own destructor.
CNetworkAvailabilityMonitor::~CNetworkAvailabilityMonitor() { Stop(); }

void CNetworkAvailabilityMonitor::OnNetworkChange() { m_signals->Set(&Signals::change); }

void CNetworkAvailabilityMonitor::SetContext(INetworkLocationTest* test) { m_pTest = test; }

void CNetworkAvailabilityMonitor::StartLocationTest() { m_signals->Set(&Signals::initTest); }

// Reads the flag without clearing it, so it stays set throughout a running test, until Run or the
// settle wait takes it.
bool CNetworkAvailabilityMonitor::StopRequested() const {
  std::lock_guard<std::mutex> hold(m_signals->lock);
  return m_signals->terminate;
}

DWORD CNetworkAvailabilityMonitor::ThreadProc(void* self) {
  return static_cast<CNetworkAvailabilityMonitor*>(self)->Run();
}

bool CNetworkAvailabilityMonitor::Start(bool testAtStart) {
  static const char* kWhere = "CNetworkAvailabilityMonitor::Start";
  m_bTestAtStart = testAtStart ? 1 : 0;
  Q9LOG_DETAIL(kWhere, "Starting network availability monitor");
  if (m_bWorker) {
    Q9LOG_DETAIL(kWhere, "Already monitoring");
    return true;
  }
  if (!m_pTest) {
    Q9LOG_ERROR(kWhere, "No valid testing implementation supplied");
    return false;
  }
  m_pChangeMonitor = m_createChangeMonitor ? m_createChangeMonitor() : nullptr;
  {
    std::lock_guard<std::mutex> hold(m_signals->lock);
    // Cleared before the change monitor starts: leftovers of an earlier run are dropped, but a
    // change reported right away is kept for the new worker.
    m_signals->change = m_signals->terminate = m_signals->initTest = false;
  }
  if (m_pChangeMonitor) {
    m_pChangeMonitor->AddHandler(this);
    m_pChangeMonitor->Start();
  }
  if (!m_thread.Init(&CNetworkAvailabilityMonitor::ThreadProc, this)) {
    Q9LOG_ERRORF(kWhere, "_beginthreadex failed - errno:%1", errno);
    // Undone here because m_bWorker is still false, and Stop would return before it reached the
    // change monitor.
    if (m_pChangeMonitor) {
      m_pChangeMonitor->Stop();
      m_pChangeMonitor->RemoveHandler(this);
      m_pChangeMonitor.reset();
    }
    return false;
  }
  m_bWorker = true;
  return true;
}

void CNetworkAvailabilityMonitor::Stop() {
  Q9LOG_DETAIL("CNetworkAvailabilityMonitor::Stop", "Stopping network availability monitor");
  if (!m_bWorker) return;
  m_signals->Set(&Signals::terminate);
  if (!m_thread.waitForFinish(m_dwStopWaitMs)) {
    Q9LOG_WARN("CNetworkAvailabilityMonitor::Stop",
               "Timed out waiting for monitoring thread to finish. Terminating thread");
    // Never left running: it uses this monitor, its owner and the owner's
    // suffix list, which a restart or the exit would take from under it. Its
    // steps are bounded (the lookup's own time-out, a stop check between
    // domains), so it ends.
    m_thread.waitForFinish(INFINITE);
  }
  // Changes reported while the worker was ending only set a flag, which the next Start clears.
  if (m_pChangeMonitor) {
    m_pChangeMonitor->Stop();
    m_pChangeMonitor->RemoveHandler(this);
    m_pChangeMonitor.reset();
  }
  m_bWorker = false;
}

DWORD CNetworkAvailabilityMonitor::Run() {
  static const char* kWhere = "CNetworkAvailabilityMonitor::Run";
  std::shared_ptr<Signals> signals = m_signals;
  Q9LOG_DETAIL(kWhere, "Running network availability monitor");
  if (m_bTestAtStart) TestStep();
  for (;;) {
    enum { kChange, kTerminate, kInitTest } which;
    {
      std::unique_lock<std::mutex> hold(signals->lock);
      m_clock->WaitUntil(hold, signals->wake, IMonitorClock::kNoDeadline,
                         [&] { return signals->change || signals->terminate || signals->initTest; });
      // The first signalled in this order, as one wait on the three would answer.
      if (signals->change) {
        // Taking the change first does not hold up a stop: with terminate also set, the settle
        // wait finds it without waiting and Run ends.
        signals->change = false;
        which = kChange;
      } else if (signals->terminate) {
        signals->terminate = false;
        which = kTerminate;
      } else {
        signals->initTest = false;
        which = kInitTest;
      }
    }
    switch (which) {
      case kChange:
        Q9LOG_DETAIL(kWhere, "Network event occurred");
        if (!WaitForConnectionToSettle(*signals)) return 0;
        FireEvent(5);
        TestStep();
        break;
      case kTerminate:
        Q9LOG_DETAIL(kWhere, "Terminate signal received");
        return 0;
      case kInitTest:
        Q9LOG_DETAIL(kWhere, "Initialize location test");
        TestStep();
        break;
    }
  }
}

bool CNetworkAvailabilityMonitor::WaitForConnectionToSettle(Signals& signals) {
  static const char* kWhere = "CNetworkAvailabilityMonitor::WaitForConnectionToSettle";
  bool logged = false;
  std::uint64_t lastLog = 0;
  for (;;) {
    std::unique_lock<std::mutex> hold(signals.lock);
    // Each change starts the period anew: with 10000 ms, changes at 0 and 7000 move the end to
    // 17000. A test request made meanwhile is not looked at here; its flag stays set and gives Run
    // one more test afterwards.
    std::uint64_t deadline = m_clock->NowMs() + m_dwSettleMs;
    m_clock->WaitUntil(hold, signals.wake, deadline, [&] { return signals.change || signals.terminate; });
    if (signals.change) {
      signals.change = false;
      hold.unlock();
      std::uint64_t now = m_clock->NowMs();
      // The first change in a wait is logged, then at most one every 10 s, so a flapping link does
      // not fill the log.
      if (!logged || now - lastLog >= 10000) {
        logged = true;
        lastLog = now;
        Q9LOG_DETAIL(kWhere, "Network event occurred while waiting for connection to settle");
      }
      continue;
    }
    if (signals.terminate) {
      signals.terminate = false;
      Q9LOG_DETAIL(kWhere, "Terminate signal received");
      return false;
    }
    return true;  // quiet for the whole period
  }
}

void CNetworkAvailabilityMonitor::TestStep() {
  FireEvent(1);
  NetworkLocation location = LOCAL_NETWORK_UNKNOWN;
  // A test that fails answers remote, as a failed probe does; the worker stays for the next change.
  try {
    if (m_pTest) location = m_pTest->TestNetworkLocation();
  } catch (const UBreakException&) {
    location = LOCAL_NETWORK_UNAVAILABLE;
  } catch (...) {
    Q9LOG_CAUGHT("CNetworkAvailabilityMonitor::TestStep", "CNetworkAvailabilityMonitor::TestStep - exception");
    location = LOCAL_NETWORK_UNAVAILABLE;
  }
  // The event numbers do not follow the enum: AVAILABLE is 2 but fires 3, and UNAVAILABLE is 1 but
  // fires 4. Any other value fires nothing, so the handlers have then seen only the reset.
  switch (location) {
    case LOCAL_NETWORK_UNKNOWN: FireEvent(2); break;
    case LOCAL_NETWORK_AVAILABLE: FireEvent(3); break;
    case LOCAL_NETWORK_UNAVAILABLE: FireEvent(4); break;
    default: break;
  }
}

// A handler removed by another thread after the copy was taken is still called, so it must live
// until the event is over. When the list cannot be locked in time, the event is dropped for all
// handlers.
void CNetworkAvailabilityMonitor::FireEvent(int type) {
  std::vector<INetworkAvailabilityChangedHandler*> handlers;
  if (!Snapshot(&handlers, "CNetworkAvailabilityMonitor::FireEvent")) return;
  for (INetworkAvailabilityChangedHandler* handler : handlers) {
    if (!handler) continue;
    // Caught around each handler, so one that throws does not keep the next from being called; a
    // UBreakException passes without a log entry.
    try {
      switch (type) {
        case 1: handler->OnLocationReset(); break;
        case 2: handler->OnNetworkAvailabilityChanged(LOCAL_NETWORK_UNKNOWN); break;
        case 3: handler->OnNetworkAvailabilityChanged(LOCAL_NETWORK_AVAILABLE); break;
        case 4: handler->OnNetworkAvailabilityChanged(LOCAL_NETWORK_UNAVAILABLE); break;
        case 5: handler->OnNetworkChanged(); break;
        default: break;
      }
    } catch (const UBreakException&) {
    } catch (...) {
      Q9LOG_CAUGHT("CNetworkAvailabilityMonitor::FireEvent", "CNetworkAvailabilityMonitor::FireEvent - exception");
    }
  }
}
