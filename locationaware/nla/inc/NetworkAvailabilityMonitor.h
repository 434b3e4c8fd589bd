// The availability monitor: owns a change monitor, waits on a worker thread
// until the network has been quiet for 10 seconds after a change, runs the
// location test it was given and reports to its handlers:
//   1 before every test (OnLocationReset), 2/3/4 the test's answer 0/2/1
//   (OnNetworkAvailabilityChanged), 5 the network settled (OnNetworkChanged).
// A burst of changes leads to one test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "NetworkChangeMonitor.h"
#include "NetworkLocation.h"
#include "NotifyList.h"
#include "m_sync.h"

// The time the worker settles by: the steady clock, or a test's clock.
class IMonitorClock {
 public:
  virtual ~IMonitorClock() = default;
  virtual std::uint64_t NowMs() = 0;
  // Waits (the lock held on entry and on return) until `ready` holds or the
  // clock reaches `deadline`; kNoDeadline waits for `ready` alone.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, std::uint64_t deadline,
                         const std::function<bool()>& ready) = 0;
  static constexpr std::uint64_t kNoDeadline = ~std::uint64_t{0};
};
std::shared_ptr<IMonitorClock> SteadyMonitorClock();

class CNetworkAvailabilityMonitor : public INetworkChangeNotifyHandler,
                                    public CNotifyList<INetworkAvailabilityChangedHandler> {
 public:
  static constexpr DWORD kSettleMs = 10000;
  static constexpr DWORD kStopWaitMs = 5000;

  CNetworkAvailabilityMonitor();
  ~CNetworkAvailabilityMonitor() override;

  // From the change monitor's thread.
  void OnNetworkChange() override;
  virtual void SetContext(INetworkLocationTest* test);
  // True when the worker runs (also when it already ran: only the flag changes).
  virtual bool Start(bool testAtStart);
  virtual void StartLocationTest();
  // Waits for the worker to end: m_dwStopWaitMs, then (logged) as long as its current step takes.
  virtual void Stop();
  bool IsRunning() const { return m_bWorker; }
  // Whether a stop waits for the worker (a long test ends early then).
  bool StopRequested() const;

  // Where the change monitor comes from (tests give their own change source).
  std::function<std::unique_ptr<CNetworkChangeMonitor>()> m_createChangeMonitor = CreateChangeMonitor;
  std::shared_ptr<IMonitorClock> m_clock = SteadyMonitorClock();
  DWORD m_dwSettleMs = kSettleMs;
  DWORD m_dwStopWaitMs = kStopWaitMs;

 protected:
  virtual DWORD Run();
  void FireEvent(int type);

 private:
  struct Signals;
  static DWORD ThreadProc(void* self);
  void TestStep();
  // False when the worker must end.
  bool WaitForConnectionToSettle(Signals& signals);

  std::unique_ptr<CNetworkChangeMonitor> m_pChangeMonitor;
  INetworkLocationTest* m_pTest = nullptr;
  UThread m_thread;
  bool m_bWorker = false;
  std::shared_ptr<Signals> m_signals;
  std::atomic<DWORD> m_bTestAtStart{1};
};
