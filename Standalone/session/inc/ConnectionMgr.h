// The connection manager: decides, on the user-interface thread, when the
// client connects, reconnects or disconnects without being asked: after a
// session breaks (the back-off on its reconnect timer), when the network
// location changes, when the connection mode changes, when the system
// suspends and when a wireless link's address changes. It owns a hidden
// window "StandaloneConnMgrWnd" whose messages and timers carry all of this:
//   32795 location (wParam), 32796 suspend, 32802 network changed (ignored),
//   32803 wireless address changed; timers 1 refresh, 2 reconnect, 3 retry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "NetworkLocation.h"
#include "UnicastIPChangeMonitorBase.h"
#include "m_strings.h"
#include "msg/window.h"

class CStandaloneDoc;
class CSessionItem;

// Messages of the manager's window.
constexpr UINT WM_NLA_NETWORK_LOCATION = WM_APP + 27;  // 32795
constexpr UINT WM_NLA_SYSTEM_SUSPEND = WM_APP + 28;    // 32796
constexpr UINT WM_NLA_NETWORK_CHANGED = WM_APP + 34;   // 32802
constexpr UINT WM_WIFI_ADDRESS_CHANGED = WM_APP + 35;  // 32803

// Seconds to wait before the next reconnect after this many attempts.
int GetReconnectDelay(int attempts);
// The usable network adapters (not loopback, up); 0 when there is none.
int CountNetworkAdapters();

// Whether the link is a wireless one: its folder in the links folder (machine
// value "SysClassNetFolder", /sys/class/net) has "wireless" or "phy80211".
bool IsWirelessLink(const char* name);

// IPv4 address changes of wireless links, passed on to the owner's callback;
// those of other links are only logged. IPv6 is not watched: a link's
// temporary addresses come and go on their own and would each count as a
// change of network.
class CUnicastIPChangeMonitor : public UnicastIPChangeMonitorBase {
 public:
  using UnicastIPChangeMonitorBase::UnicastIPChangeMonitorBase;
  ~CUnicastIPChangeMonitor() override { CancelRegistration(); }
  void UnicastIPAddrChangeCbk(const q9net::UnicastAddress* row, DWORD notificationType) override;

 protected:
  int WatchedFamily() const override;
};

class CConnectionMgr {
 public:
  static constexpr UINT_PTR kRefreshTimerId = 1;
  static constexpr UINT_PTR kReconnectTimerId = 2;
  static constexpr UINT_PTR kRetryTimerId = 3;

  CConnectionMgr();
  // The address monitor on another source of addresses (tests).
  explicit CConnectionMgr(std::shared_ptr<q9net::Source> addresses);
  ~CConnectionMgr();
  CConnectionMgr(const CConnectionMgr&) = delete;
  CConnectionMgr& operator=(const CConnectionMgr&) = delete;

  // Binds the document, makes the hidden window, hands it to the location
  // controller and starts the address monitor; false when any of it fails.
  bool SetDocument(CStandaloneDoc* document);
  // 0: the reconnect timer runs; 1: no reconnect wanted (or no timer); 3: suppressed.
  int StartReconnectMonitoring();
  bool StopReconnectMonitoring();
  void PauseReconnectMonitoring();
  void ResumeReconnectMonitoring();
  // Applies mode and location to the session: true when it acted or nothing
  // was to be done, false when it must be tried again.
  bool RefreshConnections();
  void OnConnectionModeChanged();
  void StopAllTimers();
  // The window's messages.
  void OnNetworkLocationEvent(int location);
  void OnSuspend();
  void OnUnicastIPChangeEvent();
  void OnTimer(UINT_PTR id);
  // One tick of the reconnect timer.
  void TimerProcRetry();
  bool IsStateBusy();

  HWND GetSafeHwnd() const { return m_hWnd; }
  static const char* GetLocationName(int location);

  // The address monitor's callback (posts 32803 to the manager's window).
  static void UnicastIPChangeEventCallback(void* context);
  void UnicastIPChangeEventHandler();

  CStandaloneDoc* m_pDocument = nullptr;
  UINT_PTR m_nReconnectTimer = 0;
  int m_location = LOCAL_NETWORK_UNKNOWN;
  UINT_PTR m_nRefreshTimer = 0;
  UINT_PTR m_nRetryTimer = 0;
  DWORD m_bSuppressed = 0;  // the waiting mark: a reconnection request is held back
  DWORD m_bActive = 0;      // location events are acted on
  DWORD m_bPaused = 0;
  CUnicastIPChangeMonitor m_addressMonitor;
  // The reconnect timer's period (ms); tests shorten it.
  UINT m_uTickPeriod = 1000;
  // The adapter count (tests give their own).
  std::function<int()> m_countAdapters = CountNetworkAdapters;
  // The window's timers: null uses the window's own; tests count ticks themselves.
  std::function<UINT_PTR(UINT_PTR id, UINT milliseconds)> m_setTimer;
  std::function<void(UINT_PTR id)> m_killTimer;

 private:
  static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  int Mode() const;
  UINT_PTR Arm(UINT_PTR id, UINT milliseconds);
  void Disarm(UINT_PTR id, UINT_PTR* field);
  void OnRefreshTimer();
  void OnRetryStep();
  bool DoAutoConnection(CSessionItem* session);
  bool EstablishSession(CSessionItem* session, bool force);
  bool OnAutoModeLANAvailable(CSessionItem* session);

  HWND m_hWnd = nullptr;
  std::uint64_t m_busySince = 0;
  bool m_busyLogged = false;
};
