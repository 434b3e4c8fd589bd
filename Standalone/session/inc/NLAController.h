// The location controller: tells the client whether it stands in the
// trusted corporate network. It owns the availability monitor, supplies the
// location test it runs (with the profile's corporate suffixes), and turns
// each answer into message 32795 for its own window and the connection
// manager's. It also stops the monitor when the system sleeps and tests
// again after a resume (timer 1, every 30 s until a location arrives).
//
// Start, the power events and the window's messages run on the
// user-interface thread; the test and the handler calls on the monitor's
// worker, which touches only the result (replaced whole under a lock) and posts.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "NetworkAvailabilityMonitor.h"
#include "NetworkLocationTest.h"
#include "msg/window.h"

class CStandaloneDoc;
class CStandaloneProfile;

// The power events of OnPowerBroadcast.
constexpr WPARAM PBT_APMSUSPEND = 4;
constexpr WPARAM PBT_APMRESUMEAUTOMATIC = 18;

class CNLAController : public CNetworkLocationTestImpl, public INetworkAvailabilityChangedHandler {
 public:
  static constexpr UINT_PTR kResumeTimerId = 1;

  CNLAController();
  ~CNLAController() override;
  CNLAController(const CNLAController&) = delete;
  CNLAController& operator=(const CNLAController&) = delete;

  // The application's one controller (null: none).
  static CNLAController* Instance();
  static void SetInstance(CNLAController* controller);

  bool Start(bool enableTest, bool startTestNow);
  bool InitNetworkMonitor(bool testAtStart);
  bool StopNetworkMonitor();
  void DisableLocationTest();
  // Power events (PBT_*); 0.
  LRESULT OnPowerBroadcast(WPARAM event);

  NetworkLocation TestNetworkLocation() override;
  // The profile's corporate suffixes as they are at this test (a profile
  // merged since the start counts at once); nothing without a profile.
  void RefreshSettings() override;
  void OnNetworkAvailabilityChanged(NetworkLocation location) override;
  void OnLocationReset() override;
  void OnNetworkChanged() override;
  void FireNetworkEvent(NetworkLocation location);

  void SetDocument(CStandaloneDoc* document);
  void SetConnectionMgrWindow(HWND window) { m_hConnMgrWnd = window; }
  HWND GetConnectionMgrWindow() const { return m_hConnMgrWnd; }
  HWND GetSafeHwnd() const { return m_hWnd; }
  int GetLocation() const { return m_location; }
  bool IsTestEnabled() const { return m_bTestEnabled != 0; }
  bool IsMonitorStarted() const { return m_bMonitorStarted != 0; }

  CNetworkAvailabilityMonitor m_monitor;
  // The re-test period after a resume (ms); tests shorten it.
  UINT m_uResumeTestMs = 30000;

 protected:
  bool StopRequested() override { return m_monitor.StopRequested(); }

 private:
  static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void OnNetworkLocationEvent(int location);
  void OnTimer(UINT_PTR id);
  void TakeProfile();

  std::atomic<HWND> m_hWnd{nullptr};
  std::atomic<int> m_location{LOCAL_NETWORK_UNKNOWN};
  std::atomic<DWORD> m_bTestEnabled{1};
  CStandaloneDoc* m_pDocument = nullptr;
  DWORD m_bMonitorStarted = 0;
  std::atomic<HWND> m_hConnMgrWnd{nullptr};
  std::mutex m_profileLock;
  CStandaloneProfile* m_pProfile = nullptr;  // the document's, for the worker's test
};
