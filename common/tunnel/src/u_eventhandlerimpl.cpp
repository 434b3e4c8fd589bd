/*
 * Routes tunnel events to their handlers and holds the state those handlers share.
 * UEventHandlerImpl::HandleEvent tries an operation installed for the event type first, then its
 * own switch, and passes the rest to UEventHandlerImplBase::HandleEvent, where unlisted types end
 * with answer 3. An exception thrown on the way becomes the answer -1. The installed operations
 * and both callbacks with their data are guarded by m_settingsLock, which is released before an
 * operation or callback runs. DatabaseLock and showDialog bracket their work with callback calls,
 * 1 before and 0 after.
 */
#include "u_eventhandlerimpl.h"

#include "ProcessCheck.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_sync.h"

namespace {

// The section is built on the first call, so code that runs during static initialization can use
// it too. Every lock taken through lockEventHandlerDatabase shares this one object, whichever
// handler asks.
UCriticalSection& DatabaseSection() {
  static UCriticalSection cs;
  return cs;
}

// A required context of an event: missing, the event fails with its text.
void Require(const void* value, const char* method, const char* text) {
  // The throw carries -1, the same number UEventHandlerImpl::HandleEvent answers after it catches
  // the exception.
  if (!value) Q9_THROW(-1, method, text);
}

constexpr const char* kBase = "UEventHandlerImplBase::HandleEvent";

}  // namespace

// Default lock callback of UEventHandlerImpl. A nonzero first argument enters and zero leaves,
// which matches the 1 and 0 sent by DatabaseLock. The data pointers are ignored, so the handler
// address stored next to it has no effect here. The answer 0 is what DatabaseLock takes as
// success.
int lockEventHandlerDatabase(int enter, void*, void*) {
  if (enter)
    DatabaseSection().Enter();
  else
    DatabaseSection().Leave();
  return 0;
}

// ---- UEventHandlerImplBase ----

UEventHandlerImplBase::UEventHandlerImplBase(UDNSCacheEx::SystemHooks dnsHooks) : m_dnsCache(std::move(dnsHooks)) {}

// The event type decides which record the event is read as, so a sender must pair each type with
// the record named in its case. Required pointers are checked before a handler sees them. A failed
// check throws out of this method; UEventHandlerImpl::HandleEvent, which calls it from its default
// case, turns that into -1.
int UEventHandlerImplBase::HandleEvent(UTunnelEvent& event) {
  using q9tunnel::EventRecord;
  switch (event.type) {
    case EVENT_RESOLVE_HOST_NAME: {
      auto& e = EventRecord<UResolveHostNameEvent>(event);
      return ResolveHostName(e.descr, e.param, e.address);
    }
    case EVENT_SET_PREFERRED_TUNNEL_IP_FOR_HOST_NAME: {
      auto& e = EventRecord<USetPreferredTunnelIPEvent>(event);
      return SetPreferredTunnelIP(e.descr, e.address);
    }
    case EVENT_TYPE_WOCD_START: {
      auto& e = EventRecord<UWocdStartEvent>(event);
      Require(e.host, kBase, "EVENT_TYPE_WOCD_START, host is missing");
      // The port arrives as a pointer and is dereferenced in the call below, so null has to be
      // stopped here.
      Require(e.port, kBase, "EVENT_TYPE_WOCD_START, port is missing");
      // The description is optional: null is passed on as an empty string, while a missing host or
      // port fails the event.
      return mEventHandlerWocdStart(CString(e.host), *e.port, CString(e.descr ? e.descr : ""), e.param);
    }
    case EVENT_TYPE_WOCD_STOP:
      return mEventHandlerWocdStop();
    case EVENT_TYPE_TUNNEL_SETTINGS_GET: {
      auto& e = EventRecord<UForeignContextEvent>(event);
      Require(e.context1, kBase, "EVENT_TYPE_TUNNEL_SETTINGS_GET, pContext1 is NULL");
      return mEventHandlerTunnelSettingsGet(e.context1);
    }
    case EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE: {
      auto& e = EventRecord<UForeignContextEvent>(event);
      Require(e.context1, kBase, "EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, pContext1 is NULL");
      Require(e.context2, kBase, "EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, pContext2 is NULL");
      Require(e.descr, kBase, "EVENT_TYPE_TUNNEL_REMOTE_HOST_RESOLVE, szDescr is NULL");
      // The contexts are passed in reverse, context2 before context1, unlike
      // EVENT_TYPE_SOFTWOC_NA_RESOURCE_CONF_GET, which keeps their order. Both are untyped
      // pointers, so the compiler would not notice a swap.
      return mEventHandlerTunnelRemoteHostResolve(CString(e.descr), e.param, e.context2, e.context1);
    }
    case EVENT_TYPE_SOFTWOC_CTRL_CHANNEL_CLOSED:
      // The number comes from the event itself, so no record is needed.
      return mEventHandlerSoftwocCtrlChannelClosed(event.param);
    case EVENT_TYPE_SOFTWOC_CTRL_CHANNEL_NEW_CONFIG:
      return mEventHandlerSoftwocCtrlChannelNewConfig();
    case EVENT_TYPE_SOFTWOC_NA_RESOURCE_CONF_GET: {
      auto& e = EventRecord<UForeignContextEvent>(event);
      Require(e.descr, kBase, "EVENT_TYPE_SOFTWOC_NA_RESOURCE_CONF_GET, szDescr is NULL");
      Require(e.context1, kBase, "EVENT_TYPE_SOFTWOC_NA_RESOURCE_CONF_GET, pContext1 is NULL");
      Require(e.context2, kBase, "EVENT_TYPE_SOFTWOC_NA_RESOURCE_CONF_GET, pContext2 is NULL");
      return mEventHandlerSoftwocNaResourceConfGet(CString(e.descr), e.context1, e.context2);
    }
    case EVENT_TYPE_SOFTWOC_APP_RESOURCE_CONF_GET: {
      auto& e = EventRecord<UForeignContextEvent>(event);
      Require(e.context1, kBase, "EVENT_TYPE_SOFTWOC_APP_RESOURCE_CONF_GET, pContext1 is NULL");
      Require(e.descr, kBase, "EVENT_TYPE_SOFTWOC_APP_RESOURCE_CONF_GET, szDescr is NULL");
      return mEventHandlerSoftwocAppResourceConfGet(CString(e.descr), e.context1);
    }
    case EVENT_TYPE_SOFTWOC_CONFIGURATION_GENERATION: {
      auto& e = EventRecord<UForeignContextEvent>(event);
      Require(e.context1, kBase, "EVENT_TYPE_SOFTWOC_CONFIGURATION_GENERATION, pContext1 is NULL");
      return mEventHandlerSoftwocConfigurationGeneration(e.context1);
    }
    case EVENT_TYPE_FEC_CONF_GET: {
      auto& e = EventRecord<UForeignContextEvent>(event);
      Require(e.context1, kBase, "EVENT_TYPE_FEC_CONF_GET, pContext1 is NULL");
      return mEventHandlerFecConfGet(e.context1);
    }
    case EVENT_TYPE_CLEAR_LOCAL_DNS_CACHE:
      ClearDNSCache();
      return 0;
    case EVENT_TYPE_IS_SESSION_CLOSED: {
      auto& e = EventRecord<UStateQueryEvent>(event);
      // UEventHandlerImpl::mEventHandlerIsSessionClosed writes through this pointer without a
      // check of its own.
      Require(e.state, "UEventHandlerImpl::HandleEvent()", "EVENT_TYPE_IS_SESSION_CLOSED, pContext1 is NULL");
      return mEventHandlerIsSessionClosed(e.state);
    }
    default:
      return mEventHandlerUnknownEvent(event);
  }
}

int UEventHandlerImplBase::ResolveHostName(const char* host, int index, CString* address) {
  return m_dnsCache.ResolveHostName(host, index, address);
}

int UEventHandlerImplBase::SetPreferredTunnelIP(const char* host, const char* address) {
  return m_dnsCache.setPreferredTunnelIP(host, address);
}

int UEventHandlerImplBase::ClearDNSCache() {
  m_dnsCache.clear();
  return 0;
}

// Last stop for a type that neither an installed operation nor a switch knows. The answer 3 keeps
// it apart from the 5 of the handlers below that do no work.
int UEventHandlerImplBase::mEventHandlerUnknownEvent(UTunnelEvent& event) {
  IUErrorLog* log = g_pErrorLog;
  // The text is formatted only when a log exists and its level is at least 48, so unknown events
  // cost little otherwise.
  if (log && log->GetLogLevel() >= 48) {
    UArgFormatter f("%1, %2, %3");
    f.arg("Unknown event").arg(EventTypeToString(event.type)).arg(static_cast<int>(event.param));
    Q9LOG_DETAIL("UEventHandlerImplBase::mEventHandlerUnknownEvent", f.str());
  }
  return 3;
}

// This handler and those down to mEventHandlerIsSessionClosed are defaults: they ignore their
// arguments and answer 5, leaving output parameters untouched. A caller must therefore look at the
// answer before it reads a result through a context or state pointer.
int UEventHandlerImplBase::mEventHandlerWocdStart(const CString&, std::uint16_t, const CString&, std::int32_t) {
  return 5;
}
int UEventHandlerImplBase::mEventHandlerWocdStop() { return 5; }
int UEventHandlerImplBase::mEventHandlerSoftwocCtrlChannelNewConfig() { return 5; }
int UEventHandlerImplBase::mEventHandlerSoftwocConfigurationGeneration(void*) { return 5; }
int UEventHandlerImplBase::mEventHandlerTunnelSettingsGet(void*) { return 5; }
int UEventHandlerImplBase::mEventHandlerSoftwocNaResourceConfGet(const CString&, void*, void*) { return 5; }
int UEventHandlerImplBase::mEventHandlerSoftwocAppResourceConfGet(const CString&, void*) { return 5; }
int UEventHandlerImplBase::mEventHandlerTunnelRemoteHostResolve(const CString&, std::int32_t, void*, void*) {
  return 5;
}
int UEventHandlerImplBase::mEventHandlerSoftwocCtrlChannelClosed(std::int32_t) { return 5; }
int UEventHandlerImplBase::mEventHandlerFecConfGet(void*) { return 5; }
int UEventHandlerImplBase::mEventHandlerIsSessionClosed(std::int32_t*) { return 5; }

// ---- UEventHandlerImpl ----

UEventHandlerImpl::UEventHandlerImpl(UDNSCacheEx::SystemHooks dnsHooks)
    : UEventHandlerImplBase(std::move(dnsHooks)), m_pfnLock(lockEventHandlerDatabase), m_pLockData(this) {}

// Entry point for events, and the place where exceptions stop: callers get a number in place of a
// throw.
int UEventHandlerImpl::HandleEvent(UTunnelEvent& event) {
  using q9tunnel::EventRecord;
  int answer = -1;
  try {
    std::shared_ptr<EventOperation> installed;
    {
      // The mutex covers just the lookup. The copied shared pointer keeps the operation alive if
      // setEventOperation replaces or removes it meanwhile, and since the mutex is free during the
      // call, the operation may call setEventOperation itself without a deadlock.
      std::lock_guard<std::mutex> g(m_settingsLock);
      auto it = m_operations.find(event.type);
      if (it != m_operations.end()) installed = it->second;
    }
    // An installed operation takes precedence over both switches. One installed for
    // EVENT_TYPE_FEC_CONF_GET, for example, decides the answer in place of the default case below.
    if (installed) return (*installed)(*this, event);
    switch (event.type) {
      case EVENT_NEED_TO_RECONNECT:
        return m_EventHandlerNeedToReconnect(nullptr);
      case EVENT_TYPE_SET_WINDOW_HANDLE:
        return mEventHandlerSetWindowHandle(EventRecord<USetWindowHandleEvent>(event).owner);
      case EVENT_TYPE_SET_UI_CALLBACK: {
        auto& e = EventRecord<USetCallbackEvent>(event);
        return mEventHandlerSetUICallback(e.callback, e.userData);
      }
      case EVENT_TYPE_SET_LOCK_CALLBACK: {
        auto& e = EventRecord<USetCallbackEvent>(event);
        return mEventHandlerSetLockCallback(e.callback, e.userData);
      }
      case EVENT_NOTIFY_RECONNECT: {
        auto& e = EventRecord<UNotifyReconnectEvent>(event);
        return mEventHandlerNotifyReconnect(e.value, e.window);
      }
      case EVENT_NOTIFY_TUNNEL_CLOSED:
        return mEventHandlerNotifyTunnelClosed(EventRecord<UNotifyTunnelClosedEvent>(event).window);
      case EVENT_TYPE_PORT_REDIRECTOR_STATE_SET:
        // The parameter is reduced to a flag: 0 is off, and 1, 2 or -1 are all on.
        return mEventHandlerPortRedirectorStateSet(event.param != 0);
      case EVENT_TYPE_UI_MODAL_STATE_GET: {
        auto& e = EventRecord<UStateQueryEvent>(event);
        if (!e.state)
          Q9_THROW(-1, "UEventHandlerImpl::HandleEvent", "EVENT_TYPE_UI_MODAL_STATE_GET, pContext1 is NULL");
        return mEventHandlerUIModalStateGet(e.state);
      }
      case EVENT_TYPE_INIT_RESOURCES: {
        auto& e = EventRecord<UInitResourcesEvent>(event);
        return mEventHandlerInitResources(e.moduleInstance, e.resourceInstance);
      }
      case EVENT_TYPE_SET_SSL_CERT_POLICY:
        return mEventHandlerSetSSLCertPolicy(EventRecord<USetSSLCertPolicyEvent>(event).policy);
      default:
        return UEventHandlerImplBase::HandleEvent(event);
    }
  } catch (const UBreakException&) {
    // A break ends the event with the same -1 as other exceptions, but without the log entry
    // written below.
    return -1;
  } catch (...) {
    Q9LOG_CAUGHT("UEventHandlerImpl::HandleEvent", "UEventHandlerImpl::HandleEvent() - EXCEPTION");
  }
  return answer;
}

// Installs, replaces or removes the operation for one event type; an empty operation removes it,
// and the built-in handling applies again. Replacing stores a new object and leaves the old one
// unchanged, so a call already running finishes with the operation it started with.
void UEventHandlerImpl::setEventOperation(std::int32_t type, EventOperation operation) {
  std::lock_guard<std::mutex> g(m_settingsLock);
  if (operation)
    m_operations[type] = std::make_shared<EventOperation>(std::move(operation));
  else
    m_operations.erase(type);
}

// Reports the session as open, and the answer 0 tells the caller that the state was filled in.
int UEventHandlerImpl::mEventHandlerIsSessionClosed(std::int32_t* closed) {
  *closed = 0;
  return 0;
}

int UEventHandlerImpl::mEventHandlerSetWindowHandle(HWND owner) {
  m_hWndOwner = owner;
  return 0;
}

int UEventHandlerImpl::mEventHandlerSetUICallback(UEventHandlerCallback callback, void* userData) {
  // Function and data change under one lock, so uiCallback cannot return a new function with the
  // data of the old one.
  std::lock_guard<std::mutex> g(m_settingsLock);
  m_pfnUICallback = callback;
  m_pUICallbackData = userData;
  return 0;
}

// Replaces the default database lock. A null callback switches locking off, since DatabaseLock
// then does nothing. Locks already held are still released through the callback that took them.
int UEventHandlerImpl::mEventHandlerSetLockCallback(UEventHandlerCallback callback, void* userData) {
  std::lock_guard<std::mutex> g(m_settingsLock);
  m_pfnLock = callback;
  m_pLockData = userData;
  return 0;
}

// Returns a copy of the pair, so the callback is called after m_settingsLock is released and may
// itself change the settings.
UEventHandlerImpl::Callback UEventHandlerImpl::lockCallback() {
  std::lock_guard<std::mutex> g(m_settingsLock);
  return {m_pfnLock, m_pLockData};
}

UEventHandlerImpl::Callback UEventHandlerImpl::uiCallback() {
  std::lock_guard<std::mutex> g(m_settingsLock);
  return {m_pfnUICallback, m_pUICallbackData};
}

// Posting does not wait for the window to handle the message, so 0 says that the window existed at
// the check, not that the reconnect took place. A window that is gone gives 3.
int UEventHandlerImpl::mEventHandlerNotifyReconnect(WPARAM value, HWND window) {
  if (!IsWindow(window)) return 3;
  PostMessageA(window, WM_RECONNECT, value, 0);
  return 0;
}

int UEventHandlerImpl::mEventHandlerNotifyTunnelClosed(HWND window) {
  if (!IsWindow(window)) return 3;
  PostMessageA(window, WM_TUNNEL_CLOSED, 0, 0);
  return 0;
}

int UEventHandlerImpl::mEventHandlerPortRedirectorStateSet(bool) { return 5; }

int UEventHandlerImpl::m_EventHandlerNeedToReconnect(void*) {
  CProcessCheck check;
  // A result of 1 from the process check gives 5; any other result gives 3.
  if (check.CheckExpression("NdisInstall.exe", nullptr) == 1) {
    Q9LOG_WARN("UEventHandlerImpl::m_EventHandlerNeedToReconnect", "NDIS installer running. Drop loopback connection");
    return 5;
  }
  return 3;
}

// Reads the flag that showDialog sets while it asks the UI callback and runs the dialog.
int UEventHandlerImpl::mEventHandlerUIModalStateGet(std::int32_t* modal) {
  *modal = m_bModalUI ? 1 : 0;
  return 0;
}

int UEventHandlerImpl::mEventHandlerInitResources(void* moduleInstance, void* resourceInstance) {
  m_hModuleInstance = moduleInstance;
  m_hResourceInstance = resourceInstance;
  return 0;
}

int UEventHandlerImpl::mEventHandlerSetSSLCertPolicy(std::int32_t policy) {
  m_iSSLCertPolicy = policy;
  return 0;
}

// Runs a dialog between two UI callback calls, 1 to ask and 0 to report the end. The outcome tells
// whether the dialog was skipped, refused or run; result is written just for Shown, and refusal
// just for Refused.
UEventHandlerImpl::DialogOutcome UEventHandlerImpl::showDialog(const std::function<int(HWND owner)>& dialog,
                                                               int* result, int* refusal) {
  HWND configured = m_hWndOwner;
  // The silent owner is sorted out first: no callback is called and the modal state does not
  // change.
  if (configured == kSilentOwner) return DialogOutcome::Silent;
  m_bModalUI = true;
  // Taken once for both calls, so the closing 0 reaches the callback that got the 1, even if
  // another is installed while the dialog is open.
  Callback ui = uiCallback();
  int uiAnswer = ui.fn ? ui.fn(1, ui.data, nullptr) : 0;
  if (uiAnswer != 0) {
    if (refusal) *refusal = uiAnswer;
    // A refused dialog is not open: the modal state must not stay set for ever.
    m_bModalUI = false;
    return DialogOutcome::Refused;
  }
  // The configured window may have been destroyed since it was set; the dialog then opens without
  // an owner.
  HWND owner = IsWindow(configured) ? configured : nullptr;
  int r = dialog(owner);
  if (r == -1) {
    // Read at once, because later system calls, logging included, can overwrite the last error.
    DWORD error = GetLastError();
    Q9LOG_WARNF("UEventHandlerImpl::showDialog", "%1, %2", "Failed to display dialog", static_cast<unsigned>(error));
    // One more attempt without an owner, and just when access was denied with the configured
    // window as owner. Other failures would not change by dropping it.
    if (error == ERROR_ACCESS_DENIED && owner && owner == configured) {
      Q9LOG_WARN("UEventHandlerImpl::showDialog", "Retrying dialog ");
      r = dialog(nullptr);
    }
  }
  // Cleared before the closing call, so a callback that asks for the modal state then gets 0.
  m_bModalUI = false;
  if (ui.fn) ui.fn(0, ui.data, nullptr);
  // This may still be -1: Shown means that the dialog was attempted, so callers must check the
  // result as well.
  if (result) *result = r;
  return DialogOutcome::Shown;
}

// Takes the lock for the lifetime of the object. Function and data are kept in the object, so the
// destructor releases with the same pair even after mEventHandlerSetLockCallback has changed the
// settings.
UEventHandlerImpl::DatabaseLock::DatabaseLock(UEventHandlerImpl& handler, const char* method) {
  Callback lock = handler.lockCallback();
  m_pfn = lock.fn;
  m_pData = lock.data;
  // Without a lock callback the object holds nothing, and the destructor skips the release.
  if (!m_pfn) return;
  int code = m_pfn(1, m_pData, nullptr);
  // A nonzero answer means that the lock was not obtained. The callback's code travels in the
  // exception, and no release follows, because a constructor that throws gets no destructor call.
  if (code != 0) {
    m_pfn = nullptr;
    CString text = CString(method) + " - can not acquire database lock";
    Q9_THROW(code, method, text);
  }
}

UEventHandlerImpl::DatabaseLock::~DatabaseLock() {
  if (m_pfn) m_pfn(0, m_pData, nullptr);
}

// ---- the process-wide instance ----

UEventHandlerImpl& GetProcessEventHandlerImpl() {
  // Built at first use, which is before any channel exists; destroyed at exit.
  static UEventHandlerImpl instance;
  return instance;
}

IUEventHandler* GetProcessEventHandler() { return &GetProcessEventHandlerImpl(); }
