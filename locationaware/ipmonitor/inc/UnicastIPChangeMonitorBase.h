// The base of the unicast address-change monitors: the start and stop
// protocol around the system's address notifications and the static entry
// they arrive through. Subclasses override UnicastIPAddrChangeCbk.
//
// Notifications of both families are watched unless a subclass narrows them,
// IPv4 and IPv6, so that a removed IPv6 address is seen as it goes.
#pragma once

#include <memory>

#include "m_sync.h"
#include "network/network.h"
#include "win/types.h"

class UnicastIPChangeMonitorBase {
 public:
  using Callback = void (*)(void* context);

  // Watches the system's addresses (q9net::SystemSource).
  UnicastIPChangeMonitorBase();
  // Watches the given source (a fixture in tests).
  explicit UnicastIPChangeMonitorBase(std::shared_ptr<q9net::Source> source);
  virtual ~UnicastIPChangeMonitorBase();
  UnicastIPChangeMonitorBase(const UnicastIPChangeMonitorBase&) = delete;
  UnicastIPChangeMonitorBase& operator=(const UnicastIPChangeMonitorBase&) = delete;

  // 0; 170 while a stop is in progress; 1247 when already running; or the
  // error of the registration.
  virtual DWORD StartIPMonitoring(Callback callback, void* context);
  virtual void StopIPMonitoring();
  virtual bool IsRunning();
  // One change: the row and the notification type (0 parameter change,
  // 1 added, 2 deleted, 3 initial). Nothing here.
  virtual void UnicastIPAddrChangeCbk(const q9net::UnicastAddress* row, DWORD notificationType);

  // The notification entry, on a thread of the source.
  static void UnicastIPAddrChangeCbk(void* context, const q9net::UnicastAddress* row, DWORD notificationType);

 protected:
  // Ends the registration, waiting for a notification in progress. Subclasses
  // call it first in their destructors, so no notification reaches a half-destroyed object.
  void CancelRegistration();
  // The address family registered for: AF_UNSPEC (both), AF_INET or AF_INET6.
  virtual int WatchedFamily() const;

  bool m_bStopInProgress = false;
  bool m_bRunning = false;
  std::unique_ptr<q9net::Source::Registration> m_hNotification;
  Callback m_pCallback = nullptr;
  void* m_pContext = nullptr;
  std::unique_ptr<UMutex> m_pMutex;
  std::shared_ptr<q9net::Source> m_source;
};
