// The change monitors: they turn the system's network notifications (links
// and addresses) into OnNetworkChange calls of their handlers.
//
// CIpInterfaceChangeMonitor listens on a route-netlink socket for link,
// IPv4 address and IPv6 address changes; CNetworkAddrChangeMonitor, for a
// system where no such socket can be opened, reads the interface list
// (getifaddrs) every second and reports each difference. Both run a thread of
// their own, stopped cooperatively; one that does not end within 5000 ms is
// logged and left to end by itself.
#pragma once

#include <atomic>
#include <memory>

#include "NotifyList.h"
#include "m_sync.h"

class INetworkChangeNotifyHandler {
 public:
  virtual ~INetworkChangeNotifyHandler() = default;
  virtual void OnNetworkChange() = 0;
};

class CNetworkChangeMonitor : public CNotifyList<INetworkChangeNotifyHandler> {
 public:
  static constexpr DWORD kStopWaitMs = 5000;

  CNetworkChangeMonitor();
  ~CNetworkChangeMonitor() override;

  virtual bool Init() { return true; }
  // Runs Init once, then the monitor's thread; false when either fails.
  virtual bool Start();
  virtual void Stop();
  // The thread's body; its exit code.
  virtual DWORD Run() { return 0; }
  // Calls each handler's OnNetworkChange on a copy of the list; a handler
  // that throws does not keep the next from being called.
  virtual void FireChangeNotifyEvent();

 protected:
  bool m_bInitialized = false;
  // Written to end the thread (an eventfd its waits include).
  int m_stopFd = -1;
  UThread m_thread;
  bool m_bThreadStarted = false;

 private:
  static DWORD ThreadProc(void* self);
};

// Whether a route-netlink socket can be opened here (the newer monitor works).
bool CanUseRouteNetlink();

class CIpInterfaceChangeMonitor : public CNetworkChangeMonitor {
 public:
  ~CIpInterfaceChangeMonitor() override;
  // Opens the socket, subscribed to links, IPv4 and IPv6 addresses.
  bool Init() override;
  bool Start() override;
  void Stop() override;
  DWORD Run() override;

 private:
  int m_socket = -1;
  bool m_bRegistered = false;
};

class CNetworkAddrChangeMonitor : public CNetworkChangeMonitor {
 public:
  ~CNetworkAddrChangeMonitor() override;
  DWORD Run() override;
  // The period of the interface-list reads (ms).
  DWORD m_dwPollMs = 1000;
};

// The change monitor this system supports: the netlink one when it can open
// its socket, else the polling one.
std::unique_ptr<CNetworkChangeMonitor> CreateChangeMonitor();
