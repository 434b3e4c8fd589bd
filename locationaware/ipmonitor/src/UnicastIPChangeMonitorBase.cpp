/*
 * Registers with an address source, passes its notifications on to the object's virtual handler,
 * and ends the registration again. Two flags under the mutex carry the state: running, and a stop
 * in progress. The stop has to release the mutex while it cancels, and the second flag keeps a
 * start or another stop out of that gap. The callback and context are only stored here; nothing in
 * the base calls them.
 */
#include "UnicastIPChangeMonitorBase.h"

#include "m_log.h"
#include "m_paths.h"

namespace {
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_INITIALIZED = 1247;
}  // namespace

UnicastIPChangeMonitorBase::UnicastIPChangeMonitorBase() : UnicastIPChangeMonitorBase(q9net::SystemSource()) {}

UnicastIPChangeMonitorBase::UnicastIPChangeMonitorBase(std::shared_ptr<q9net::Source> source)
    : m_pMutex(std::make_unique<UMutex>(false)), m_source(std::move(source)) {}

// The registration ends before the fields and the mutex go, since a notification in progress may
// still use them. When a subclass has already cancelled, the handle is empty and this call does
// nothing.
UnicastIPChangeMonitorBase::~UnicastIPChangeMonitorBase() {
  CancelRegistration();
  m_pCallback = nullptr;
  m_pContext = nullptr;
  m_pMutex.reset();
}

void UnicastIPChangeMonitorBase::CancelRegistration() { m_hNotification.reset(); }

int UnicastIPChangeMonitorBase::WatchedFamily() const { return AF_UNSPEC; }

DWORD UnicastIPChangeMonitorBase::StartIPMonitoring(Callback callback, void* context) {
  UAutoSync lock(m_pMutex.get(), INFINITE);
  m_pCallback = callback;
  m_pContext = context;
  if (m_bStopInProgress) {
    Q9LOG_ERROR("UnicastIPChangeMonitorBase::StartIPMonitoring", "Stop IP monitoring is in progress.");
    return ERROR_BUSY;
  }
  if (m_bRunning) {
    Q9LOG_ERROR("UnicastIPChangeMonitorBase::StartIPMonitoring", "IP monitoring was already intialized.");
    return ERROR_ALREADY_INITIALIZED;
  }
  m_hNotification.reset();
  DWORD r = m_source ? m_source->NotifyAddressChanges(
                           WatchedFamily(),
                           [this](const q9net::UnicastAddress& row, std::uint32_t type) {
                             // The three-argument call picks the static entry, which leads back to
                             // the virtual handler. The lambda holds a plain pointer to this
                             // object, so the registration must not outlive it.
                             UnicastIPAddrChangeCbk(this, &row, type);
                           },
                           &m_hNotification)
                     : ERROR_INVALID_PARAMETER;
  if (r != ERROR_SUCCESS) {
    Q9LOG_ERROR("UnicastIPChangeMonitorBase::StartIPMonitoring", "Failed to register with windows for IP changes. Error",
                SGetErrorText(r));
    return r;
  }
  // Set only once the registration has succeeded, so a failed start can simply be tried again.
  m_bRunning = true;
  Q9LOG_DETAIL("UnicastIPChangeMonitorBase::StartIPMonitoring", "Started Monitoring.");
  return ERROR_SUCCESS;
}

void UnicastIPChangeMonitorBase::StopIPMonitoring() {
  {
    UAutoSync lock(m_pMutex.get(), INFINITE);
    if (!m_bRunning) {
      Q9LOG_DETAIL("UnicastIPChangeMonitorBase::StopIPMonitoring", "IP Monitoring is not running.");
      return;
    }
    if (m_bStopInProgress) {
      Q9LOG_DETAIL("UnicastIPChangeMonitorBase::StopIPMonitoring", "StopIPMonitoring is already in progress");
      return;
    }
    // From here until the flag is cleared, a start is answered with 170 and a second stop returns
    // without waiting for this one.
    m_bStopInProgress = true;
  }
  // Outside the mutex: the cancellation waits for a notification in progress, which takes it.
  CancelRegistration();
  UAutoSync lock(m_pMutex.get(), INFINITE);
  // Both flags change together after the cancellation, so IsRunning stays true until the
  // registration is really gone and no start can store a new one while the old one is being reset.
  m_bRunning = false;
  m_bStopInProgress = false;
  Q9LOG_DETAIL("UnicastIPChangeMonitorBase::StopIPMonitoring", "Stopped Monitoring.");
}

bool UnicastIPChangeMonitorBase::IsRunning() {
  UAutoSync lock(m_pMutex.get(), INFINITE);
  return m_bRunning;
}

void UnicastIPChangeMonitorBase::UnicastIPAddrChangeCbk(const q9net::UnicastAddress*, DWORD) {}

// Drops a null row with a log entry and a null context silently, so overrides reached this way can
// rely on a row being there.
void UnicastIPChangeMonitorBase::UnicastIPAddrChangeCbk(void* context, const q9net::UnicastAddress* row,
                                                       DWORD notificationType) {
  if (!row) {
    Q9LOG_ERROR("UnicastIPChangeMonitorBase::UnicastIPAddrChangeCbk", "Empty Unicast row received");
    return;
  }
  if (context) static_cast<UnicastIPChangeMonitorBase*>(context)->UnicastIPAddrChangeCbk(row, notificationType);
}
