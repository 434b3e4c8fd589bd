// The one implementation of the event handler. UEventHandlerImplBase checks
// the arguments of the events it routes, answers host-address questions from
// its DNS cache and gives the defaults; UEventHandlerImpl adds the owner
// window, the callbacks, the window notifications and the frame in which the
// handler's dialogs are shown. The process has one instance
// (GetProcessEventHandler); it runs on its callers' threads and starts none.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "u_dnscache.h"
#include "u_eventhandler.h"

class UEventHandlerImplBase : public IUEventHandler, public IUEventHandler2 {
 public:
  explicit UEventHandlerImplBase(UDNSCacheEx::SystemHooks dnsHooks = {});
  ~UEventHandlerImplBase() override = default;
  UEventHandlerImplBase(const UEventHandlerImplBase&) = delete;
  UEventHandlerImplBase& operator=(const UEventHandlerImplBase&) = delete;

  // Checks the arguments (a failed check throws UException -1) and routes
  // 22, 23, 26, 27, 30 to 35, 37, 41, 42 and 44; any other type is unknown.
  int HandleEvent(UTunnelEvent& event) override;
  IUEventHandler2* getEventHandler2() override { return this; }
  int reservedA(std::int32_t, std::int32_t) override { return 2; }
  int reservedB(std::int32_t) override { return 3; }

  virtual int ResolveHostName(const char* host, int index, CString* address);
  virtual int SetPreferredTunnelIP(const char* host, const char* address);
  virtual int ClearDNSCache();
  // The detail line "Unknown event, NAME, PARAM"; 3.
  virtual int mEventHandlerUnknownEvent(UTunnelEvent& event);
  // Events of components outside this system: 5.
  virtual int mEventHandlerWocdStart(const CString& host, std::uint16_t port, const CString& description,
                                     std::int32_t param);
  virtual int mEventHandlerWocdStop();
  virtual int mEventHandlerSoftwocCtrlChannelNewConfig();
  virtual int mEventHandlerSoftwocConfigurationGeneration(void* context);
  virtual int mEventHandlerTunnelSettingsGet(void* context);
  virtual int mEventHandlerSoftwocNaResourceConfGet(const CString& description, void* context1, void* context2);
  virtual int mEventHandlerSoftwocAppResourceConfGet(const CString& description, void* context1);
  virtual int mEventHandlerTunnelRemoteHostResolve(const CString& description, std::int32_t param, void* context2,
                                                   void* context1);
  virtual int mEventHandlerSoftwocCtrlChannelClosed(std::int32_t param);
  virtual int mEventHandlerFecConfGet(void* context);
  virtual int mEventHandlerIsSessionClosed(std::int32_t* closed);

  UDNSCacheEx m_dnsCache;
};

class UEventHandlerImpl : public UEventHandlerImplBase {
 public:
  // The window handle meaning silent mode: no dialog may be shown.
  static inline HWND const kSilentOwner = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));
  static constexpr UINT WM_TUNNEL_CLOSED = WM_USER + 24;  // 1048
  static constexpr UINT WM_RECONNECT = WM_USER + 25;      // 1049

  explicit UEventHandlerImpl(UDNSCacheEx::SystemHooks dnsHooks = {});
  ~UEventHandlerImpl() override = default;

  // Routes the events of this handler inside one exception frame: a
  // UBreakException answers -1 quietly, any other exception is logged and answers -1.
  int HandleEvent(UTunnelEvent& event) override;

  // The decisions that later layers of the library make (certificates,
  // proxies, credentials) are installed here per event type, so those layers
  // keep their own code and caches. An installed operation runs inside
  // HandleEvent's exception frame and takes precedence over the routing
  // above; an empty one removes it.
  using EventOperation = std::function<int(UEventHandlerImpl& handler, UTunnelEvent& event)>;
  void setEventOperation(std::int32_t type, EventOperation operation);
  int mEventHandlerIsSessionClosed(std::int32_t* closed) override;

  virtual int mEventHandlerSetWindowHandle(HWND owner);
  virtual int mEventHandlerSetUICallback(UEventHandlerCallback callback, void* userData);
  virtual int mEventHandlerSetLockCallback(UEventHandlerCallback callback, void* userData);
  virtual int mEventHandlerNotifyReconnect(WPARAM value, HWND window);
  virtual int mEventHandlerNotifyTunnelClosed(HWND window);
  virtual int mEventHandlerPortRedirectorStateSet(bool state);
  virtual int mEventHandlerUIModalStateGet(std::int32_t* modal);
  virtual int mEventHandlerInitResources(void* moduleInstance, void* resourceInstance);
  virtual int mEventHandlerSetSSLCertPolicy(std::int32_t policy);
  // Event 3: 5 while a process named "NdisInstall.exe" runs (the driver
  // installer drops loopback connections), else 3.
  virtual int m_EventHandlerNeedToReconnect(void* context);

  // How a dialog request ended.
  enum class DialogOutcome { Shown, Silent, Refused };
  // The frame of every dialog of the handler: silent mode shows nothing; the
  // modal flag and the user-interface callback bracket the dialog (a refusing
  // callback ends it); the owner is the owner window when it is a window, else
  // none (the desktop). 'dialog' shows the dialog for an owner and answers its
  // result, -1 with the last error set when it could not be shown; a failure
  // with ERROR_ACCESS_DENIED under the owner window is tried once more without one.
  // On a refusal, *refusal (when given) receives the callback's answer.
  DialogOutcome showDialog(const std::function<int(HWND owner)>& dialog, int* result, int* refusal = nullptr);

  // A guarded step over the handler's caches: the lock callback is entered at
  // construction (a non-zero answer throws a UException carrying it, with
  // "METHOD - can not acquire database lock") and left at destruction.
  class DatabaseLock {
   public:
    DatabaseLock(UEventHandlerImpl& handler, const char* method);
    ~DatabaseLock();
    DatabaseLock(const DatabaseLock&) = delete;
    DatabaseLock& operator=(const DatabaseLock&) = delete;

   private:
    UEventHandlerCallback m_pfn;
    void* m_pData;
  };

  struct Callback {
    UEventHandlerCallback fn;
    void* data;
  };
  Callback lockCallback();
  Callback uiCallback();

  // The settings below change through events on any thread; the callback pairs
  // are read and written as pairs under m_settingsLock.
  std::atomic<HWND> m_hWndOwner{nullptr};
  std::atomic<bool> m_bModalUI{false};
  std::atomic<std::int32_t> m_iSSLCertPolicy{1};
  std::atomic<void*> m_hResourceInstance{nullptr};
  std::atomic<void*> m_hModuleInstance{nullptr};

 private:
  std::mutex m_settingsLock;
  std::map<std::int32_t, std::shared_ptr<EventOperation>> m_operations;  // under m_settingsLock
  UEventHandlerCallback m_pfnLock;
  void* m_pLockData;
  UEventHandlerCallback m_pfnUICallback = nullptr;
  void* m_pUICallbackData = nullptr;
};

// The default lock callback: enter != 0 enters the process-wide critical
// section (re-entrant for its thread), 0 leaves it; always 0.
int lockEventHandlerDatabase(int enter, void* userData, void* reserved);

// The process-wide instance behind GetProcessEventHandler.
UEventHandlerImpl& GetProcessEventHandlerImpl();
