// The connection manager: decides when the client reconnects a broken
// session. It owns a hidden window "StandaloneConnMgrWnd" whose 1000 ms
// reconnect timer (id 2) counts the session's back-off down and asks the
// session document to reconnect. Everything runs on the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>

#include "m_strings.h"
#include "msg/window.h"

class CStandaloneDoc;

// Network locations.
enum NetworkLocation : int { LOCATION_UNKNOWN = 0, LOCAL_NETWORK_UNAVAILABLE = 1, LOCAL_NETWORK_AVAILABLE = 2 };

// Seconds to wait before the next reconnect after this many attempts.
int GetReconnectDelay(int attempts);
// The usable network adapters (not loopback, up); 0 when there is none.
int CountNetworkAdapters();

class CConnectionMgr {
 public:
  static constexpr UINT_PTR kReconnectTimerId = 2;
  static constexpr UINT_PTR kRetryTimerId = 3;

  CConnectionMgr() = default;
  ~CConnectionMgr();
  CConnectionMgr(const CConnectionMgr&) = delete;
  CConnectionMgr& operator=(const CConnectionMgr&) = delete;

  // Binds the document and makes the hidden window; false when either fails.
  bool SetDocument(CStandaloneDoc* document);
  // 0: the reconnect timer runs; 1: no reconnect wanted (or no timer); 3: suppressed.
  int StartReconnectMonitoring();
  bool StopReconnectMonitoring();
  void PauseReconnectMonitoring();
  void ResumeReconnectMonitoring();
  void OnConnectionModeChanged();
  void StopAllTimers();
  // One tick of the reconnect timer.
  void TimerProcRetry();
  bool IsStateBusy();

  HWND GetSafeHwnd() const { return m_hWnd; }

  CStandaloneDoc* m_pDocument = nullptr;
  UINT_PTR m_nReconnectTimer = 0;
  int m_location = LOCATION_UNKNOWN;
  UINT_PTR m_nRetryTimer = 0;
  DWORD m_bSuppressed = 0;  // the waiting mark: a reconnection request is held back
  DWORD m_bActive = 0;      // location events are acted on
  DWORD m_bPaused = 0;
  // The reconnect timer's period (ms); tests shorten it.
  UINT m_uTickPeriod = 1000;
  // The adapter count (tests give their own).
  std::function<int()> m_countAdapters = CountNetworkAdapters;

 private:
  static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  int Mode() const;
  void OnRetryStep();
  void EstablishSession(bool force);

  HWND m_hWnd = nullptr;
  std::uint64_t m_busySince = 0;
  bool m_busyLogged = false;
};
