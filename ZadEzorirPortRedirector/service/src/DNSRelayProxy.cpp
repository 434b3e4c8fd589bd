// The relay engine's object: start, refresh, stop and clean-up, the worker's
// loop over its epoll set, the lists it keeps and its time-outs.
#include "DNSRelayProxy.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>

#include "DNSRegistry.h"
#include "FltDriver.h"
#include "RelaySettings.h"
#include "SockAddrHelpers.h"
#include "device/device.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_registry.h"
#include "resolver/resolver.h"
#include "win/event.h"

namespace {

// Guards the moment m_workerRunning turns false. Both objects are shared by the whole process, so
// EndWorker's wait tests its own proxy's flag again after each wake-up.
std::mutex g_workerEndLock;
std::condition_variable g_workerEnd;

// Epoll reports EPOLLERR and EPOLLHUP whether or not they were asked for, so a handler can get the
// broken flag without read or write interest.
std::uint32_t ReadyFlags(std::uint32_t events) {
  std::uint32_t ready = 0;
  if (events & EPOLLIN) ready |= kRelayInterestRead;
  if (events & EPOLLOUT) ready |= kRelayInterestWrite;
  if (events & (EPOLLERR | EPOLLHUP)) ready |= kRelayReadyBroken;
  if (events & EPOLLRDHUP) ready |= kRelayReadyPeerClosed;
  return ready;
}

const sockaddr* Sa(const sockaddr_storage& s) { return reinterpret_cast<const sockaddr*>(&s); }

}  // namespace

// The monotonic clock doesn't jump when the wall clock is set, so stamps can be compared with each
// other but not turned into a date.
ULONGLONG GetCurrentTimeMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000ULL + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000ULL;
}

// The limit itself counts as elapsed: a stamp of 1000 with 500 ms gives true from 1500 on.
bool IsTimeElapsed(ULONGLONG stamp, ULONGLONG ms) { return GetCurrentTimeMs() >= stamp + ms; }

bool IsMultiHomedRouteConflictsEnabled() {
  if (!IsWindows10OrLater()) return false;
  return GetRegistryAsDWORDA(HKEY_LOCAL_MACHINE, "Software\\Policies\\Microsoft\\Windows NT\\DnsClient",
                             "EnableMultiHomedRouteConflicts", 1) != 0;
}

// The object is built by the first call, and the language makes that construction happen once even
// if several threads call together.
DNSRelayProxy& GetDNSRelayProxy() {
  static DNSRelayProxy proxy;
  return proxy;
}

// --- life ------------------------------------------------------------------------

DNSRelayProxy::DNSRelayProxy() : m_buffer(std::make_unique<std::uint8_t[]>(kRelayBufferSize)) {
  for (std::size_t i = 0; i < kTunnelRequestPool; ++i) m_tunnelPool.push_back(std::make_unique<CDNSReqest>());
  // Non-blocking matters here: ResetControlEvent reads until a read fails, and on a blocking
  // descriptor that last read would hang.
  m_controlEvent = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_controlEvent >= 0) m_watchEvent = CreateDescriptorEvent(m_controlEvent);
}

DNSRelayProxy::~DNSRelayProxy() {
  // A non-zero result means the worker outlived the bounded wait in Cleanup. Its members can't be
  // destroyed under it, so the wait is repeated without a limit.
  if (Cleanup() != 0) {
    // Nothing goes while the worker still uses it; its steps are bounded, so it ends.
    std::lock_guard<std::recursive_timed_mutex> lock(m_startLock);
    EndWorker(INFINITE);
    ReleaseResources();
  }
  if (m_watchEvent) CloseHandle(m_watchEvent);
  if (m_controlEvent >= 0) ::close(m_controlEvent);
}

// Each write adds one to the eventfd counter. Several signals before the worker wakes merge into
// one wake-up, so a signal says that something changed, not how often.
void DNSRelayProxy::SetControlEvent() {
  if (m_controlEvent < 0) return;
  const std::uint64_t one = 1;
  ssize_t n = ::write(m_controlEvent, &one, sizeof one);
  (void)n;
}

// A poll with zero wait looks at the counter without reading it, so asking doesn't use up the
// signal.
bool DNSRelayProxy::ControlEventSignalled() {
  if (m_controlEvent < 0) return false;
  pollfd p{m_controlEvent, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void DNSRelayProxy::ResetControlEvent() {
  if (m_controlEvent < 0) return;
  std::uint64_t value;
  // A successful read returns the whole counter and sets it to zero; the next one normally fails
  // with EAGAIN and ends the loop.
  while (::read(m_controlEvent, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
  }
}

// Both tests are needed: a thread that ended on its own stays joinable until EndWorker joins it.
// The call can block while a stop holds m_startLock.
bool DNSRelayProxy::IsRunning() {
  std::lock_guard<std::recursive_timed_mutex> lock(m_startLock);
  return m_worker.joinable() && m_workerRunning;
}

// Makes sure one worker runs, then wakes it to configure itself. A live, healthy worker is kept
// and only signalled; the configuration itself happens on the worker's thread, in Dispatch.
DWORD DNSRelayProxy::Refresh() {
  const char* F = "DNSRelayProxy::Refresh";
  Q9LOG_DETAIL(F, "Refreshing config...");
  DWORD result = 0;
  {
    std::lock_guard<std::recursive_timed_mutex> lock(m_startLock);
    // A worker that ended on its own, or one that a stop could not wait for,
    // is ended first: never a second worker beside it on the same lists.
    if (m_worker.joinable() && (!m_workerRunning || m_stopRequested)) {
      if (EndWorker(m_stopWaitMs)) {
        ReleaseResources();
      } else {
        Q9LOG_ERRORF(F, "The earlier worker thread has not ended within %1 ms; no new one is started",
                     static_cast<unsigned>(m_stopWaitMs));
        result = ERROR_TIMEOUT;
      }
    }
    if (result == 0 && !m_worker.joinable()) result = Start();
  }
  if (result == 0) {
    // This must follow Start, which clears the control event. For a new worker, this signal is
    // what brings about its first configuration.
    SetControlEvent();
    FlushDNS(true);
  }
  Q9LOG_DETAILF(F, "Exit with status %1.", static_cast<unsigned>(result));
  return result;
}

// Closes the handle left from an earlier run before opening again, since the share mode of 0 asks
// for exclusive use. Returns 0 on success, otherwise the error of the open.
DWORD DNSRelayProxy::OpenDevice() {
  if (m_device != INVALID_HANDLE_VALUE) CloseHandle(m_device);
  m_device = CreateFileA(kFltDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  return m_device == INVALID_HANDLE_VALUE ? GetLastError() : 0;
}

// Called with m_startLock held and no joinable worker. What the thread needs at its first pass,
// the device, the cleared stop flag and the event set, is ready before the thread exists.
DWORD DNSRelayProxy::Start() {
  const char* F = "DNSRelayProxy::Start";
  if (m_controlEvent < 0) {
    Q9LOG_ERROR(F, "Event handle is invalid. Abort");
    return ERROR_INVALID_PARAMETER;
  }
  if (DWORD e = OpenDevice()) {
    Q9LOG_ERRORF(F, "Failed to open device (error: %1)", static_cast<unsigned>(e));
    return e;
  }
  // EndWorker leaves the stop flag set and perhaps a signal pending. Without these two resets, the
  // new worker would leave its loop at the first wake-up.
  ResetControlEvent();
  m_stopRequested = 0;
  m_bindToExternalInterfaces = IsMultiHomedRouteConflictsEnabled();
  if (m_bindToExternalInterfaces) {
    DWORD r = m_monitor.StartIPMonitoring(&DNSRelayProxy::UnicastIPChangeEventCallback, this);
    // A failed monitor is only logged: the relay still starts, but address changes then don't wake
    // the worker through this callback.
    if (r != 0) Q9LOG_ERRORF(F, "%1, %2", "Failed to start IP monitoring. Error: ", SGetErrorText(r));
  }
  std::uint32_t ttl = GetDnsAnswersTTLSeconds();
  Q9LOG_DETAILF(F, "DNS Answers TTL %1", static_cast<unsigned>(ttl));
  // A TTL of 0 leaves the cache's minimum lifetime as it was.
  if (ttl) {
    std::lock_guard<std::mutex> lock(m_configLock);
    m_excludedCache.SetMinimumLifetime(ttl);
  }
  m_events = std::make_unique<RelayEventSet>();
  if (!m_events->Valid() || !m_events->AddFixed(m_controlEvent, kControlEventId, kRelayInterestRead)) {
    DWORD e = Win32FromErrno(errno);
    Q9LOG_ERRORF(F, "Failed to start worker thread (error: %1)", static_cast<unsigned>(e ? e : 87));
    return e ? e : ERROR_INVALID_PARAMETER;
  }
  try {
    // Set before the thread is created. If it were set afterwards, a worker that ended at once
    // could have its false overwritten, and EndWorker would wait for an end already past.
    m_workerRunning = true;
    m_worker = std::thread([this] {
      m_impersonating = 0;
      if (!TakesRelayAccount()) {
        DNSRelayProxyThread();
      } else if ((m_impersonating = ThreadImpersonate()) != 0) {
        DNSRelayProxyThread();
      } else {
        // Fail closed: nothing is relayed with the service's own account.
        Q9LOG_ERROR("DNSRelayProxy::DNSRelayProxyThread", "The relay account could not be taken; the worker ends");
      }
      Q9LOG_DETAIL("DNSRelayProxy::DNSRelayProxyThread", "Worker thread ended");
      {
        // The flag changes under the lock so that EndWorker can't test it, find it true, and then
        // miss the notification before it starts to wait.
        std::lock_guard<std::mutex> lock(g_workerEndLock);
        m_workerRunning = false;
      }
      g_workerEnd.notify_all();
    });
  } catch (const std::system_error& e) {
    // No thread was created, so m_worker stays unjoinable and a later Refresh can try Start again.
    m_workerRunning = false;
    DWORD code = Win32FromErrno(e.code().value());
    Q9LOG_ERRORF(F, "Failed to start worker thread (error: %1)", static_cast<unsigned>(code ? code : 87));
    return code ? code : ERROR_INVALID_PARAMETER;
  }
  Q9LOG_DETAILF(F, "Exit (status: %1)", 0);
  return 0;
}

// The DNS cache is flushed even when Cleanup timed out, and the flush runs after m_startLock has
// been released.
DWORD DNSRelayProxy::Stop() {
  DWORD result = Cleanup();
  { std::lock_guard<std::recursive_timed_mutex> lock(m_startLock); }
  FlushDNS(true);
  return result;
}

DWORD DNSRelayProxy::Cleanup() {
  const char* F = "DNSRelayProxy::Cleanup";
  Q9LOG_DETAIL(F, "Cleaning up");
  std::lock_guard<std::recursive_timed_mutex> lock(m_startLock);
  // Having no worker counts as ended, so Cleanup can be called repeatedly and still releases what
  // a failed Start left behind.
  const bool ended = !m_worker.joinable() || EndWorker(m_stopWaitMs);
  // Monitoring stops even if the worker didn't end, so address changes no longer signal a worker
  // that has been asked to stop.
  if (m_monitor.IsRunning()) m_monitor.StopIPMonitoring();
  if (!ended) {
    // Never killed and never left with what it uses: the next refresh, stop
    // or the destructor waits for it again.
    Q9LOG_ERRORF(F, "The worker thread did not end within %1 ms; the relay stays as it is until it ends",
                 static_cast<unsigned>(m_stopWaitMs));
    return ERROR_TIMEOUT;
  }
  ReleaseResources();
  return 0;
}

// Callers hold m_startLock. False means the time ran out: the thread stays joinable and
// m_stopRequested stays set, which is how Refresh recognises a worker that still has to be ended.
bool DNSRelayProxy::EndWorker(DWORD ms) {
  // The flag goes before the signal. The other way round, the worker could wake, see no stop
  // request and go back to waiting.
  m_stopRequested = 1;
  SetControlEvent();
  std::unique_lock<std::mutex> wait(g_workerEndLock);
  auto ended = [this] { return !m_workerRunning; };
  if (ms == INFINITE) {
    g_workerEnd.wait(wait, ended);
  } else if (!g_workerEnd.wait_for(wait, std::chrono::milliseconds(ms), ended)) {
    return false;
  }
  wait.unlock();
  // The flag turns false shortly before the thread function returns; the join waits for that
  // remainder and makes m_worker free for a new thread.
  m_worker.join();
  return true;
}

// Runs only when no worker is left, so the lists are touched without a further lock. Calling it
// again is harmless because each list is emptied and the device handle is reset.
void DNSRelayProxy::ReleaseResources() {
  if (m_device != INVALID_HANDLE_VALUE) {
    CloseHandle(m_device);
    m_device = INVALID_HANDLE_VALUE;
  }
  CloseWatches();
  // Queued answers hold bare socket numbers, so they must go out before the relays close those
  // sockets.
  FlushUdpAnswers();
  for (auto& r : m_relays) r.Close();
  m_relays.clear();
  for (auto& r : m_pending) r.Close();
  m_pending.clear();
  for (auto* t : m_tunnelRequests) t->Cancel();
  m_tunnelRequests.clear();
  m_held.clear();
  m_events.reset();
}

// Lets long work on the worker's thread break off. Dispatch and the main loop catch this exception
// separately and log nothing for it.
void DNSRelayProxy::StopPoint() {
  if (m_stopRequested) throw UBreakException();
}

// Recovery for a failed epoll_wait, run by the worker itself: it drops the entries, builds a new
// event set and signals the control event, so that the next pass calls ReconfigureAsService.
void DNSRelayProxy::ClearHandlesAndRestart() {
  const char* F = "DNSRelayProxy::ClearHandlesAndRestart";
  std::unique_lock<std::recursive_timed_mutex> lock(m_startLock, std::defer_lock);
  // A stop holds the lock while it waits for this worker: the worker ends instead.
  while (!lock.try_lock_for(std::chrono::milliseconds(50)))
    if (m_stopRequested) return;
  Q9LOG_DETAIL(F, "Cleaning up all the handles");
  while (!m_relays.empty()) RemoveRelay(0);
  DropAllPendingRequests();
  DropAllTunnelServerRequests();
  CloseWatches();
  m_events = std::make_unique<RelayEventSet>();
  // The new set starts empty, so the dialer has to be registered again or its finished calls would
  // no longer wake the worker.
  if (m_dialer.Running()) m_events->AddFixed(m_dialer.Descriptor(), kDialerEventId, kRelayInterestRead);
  if (m_controlEvent < 0 || !m_events->Valid() ||
      !m_events->AddFixed(m_controlEvent, kControlEventId, kRelayInterestRead)) {
    Q9LOG_ERRORF(F, "Failed to create configuration event, error: %1", SGetErrorText(Win32FromErrno(errno)));
  } else {
    SetControlEvent();
  }
  Q9LOG_DETAIL(F, "Handle cleanup complete");
}

DWORD DNSRelayProxy::CheckRunState() {
  bool statics, pattern, excluded, dynamic;
  {
    // The values are copied and the lock released before Stop or Refresh. Refresh can reach Start,
    // which takes m_configLock itself; the mutex isn't recursive, so holding it here would
    // deadlock.
    std::lock_guard<std::mutex> lock(m_configLock);
    statics = m_staticTable != nullptr;
    pattern = !m_accessPattern.IsEmpty();
    excluded = !m_excludedNames.IsEmpty();
    dynamic = m_dynamicMapping;
  }
  Q9LOG_DETAILF("DNSRelayProxy::CheckRunState", "Static entries: %1 patterns:%2 excluded domain names:%3 dynamic tunnel: %4",
                statics ? 1 : 0, pattern ? 1 : 0, excluded ? 1 : 0, dynamic ? 1 : 0);
  if (!statics && !pattern && !excluded && !dynamic) {
    Stop();
    return 0;
  }
  // The result isn't used: a return of 1 says that the relay is wanted, not that it started.
  Refresh();
  return 1;
}

// The plain function the monitor can call; context is the proxy pointer that Start handed over.
void DNSRelayProxy::UnicastIPChangeEventCallback(void* context) {
  if (!context) {
    Q9LOG_WARN("DNSRelayProxy::UnicastIPChangeEventCallback", "Caller context is NULL.");
    return;
  }
  static_cast<DNSRelayProxy*>(context)->UnicastIPChangeEventHandler();
}

void DNSRelayProxy::UnicastIPChangeEventHandler() {
  const char* F = "DNSRelayProxy::UnicastIPChangeEventHandler";
  if (m_controlEvent < 0) {
    Q9LOG_ERROR(F, "Event handle is invalid.");
    return;
  }
  Q9LOG_DETAIL(F, "Received unicast IP changed notification.");
  // Only signals. The reconfiguration is left to the worker, which owns the lists while it runs.
  SetControlEvent();
}

// An answer counts only if it comes from the server this request was sent to. The lengths are
// compared first, so the address comparison sees addresses of equal size.
bool DNSRelayProxy::CheckSourceAddress(const DNSRelayInfo& request, const sockaddr* sender, int senderLength) {
  const char* F = "DNSRelayProxy::CheckSourceAddress";
  if (senderLength != request.ServerAddressLength) {
    Q9LOG_WARN(F, "Invalid response address size. Ignore");
    return false;
  }
  if (SockAddrEqual(sender, Sa(request.ServerAddress))) return true;
  Q9LOG_WARN(F, "Response from unknown party recieved. Ignore");
  return false;
}

void DNSRelayProxy::SetAccessTexts(const CStringW& vpnServers, const CStringW& accessPattern,
                                   const CStringW& excluded) {
  // All three texts change under one lock, so CheckRunState never sees a mixture of old and new.
  // The worker isn't woken here.
  std::lock_guard<std::mutex> lock(m_configLock);
  m_vpnDnsServers = vpnServers;
  m_accessPattern = accessPattern;
  m_excludedNames = excluded;
}

void DNSRelayProxy::PrepareEventsForCaller() {
  // An existing set is kept, because replacing it would lose the descriptors registered in it.
  if (!m_events) m_events = std::make_unique<RelayEventSet>();
}

// --- the worker --------------------------------------------------------------------

DWORD DNSRelayProxy::DNSRelayProxyThread() {
  const char* F = "DNSRelayProxy::DNSRelayProxyThread";
  // The dialer's calls run beside the worker while it lives.
  struct DialerScope {
    DNSRelayProxy* proxy;
    explicit DialerScope(DNSRelayProxy* p) : proxy(p) {
      if (proxy->m_dialer.Start() && proxy->m_events)
        proxy->m_events->AddFixed(proxy->m_dialer.Descriptor(), kDialerEventId, kRelayInterestRead);
    }
    ~DialerScope() {
      // The order counts: queued answers leave first, the dialer's descriptor leaves the event set
      // while it is still open, and only after the dialer has stopped are the held answers sent,
      // since no further results can come.
      proxy->FlushUdpAnswers();
      if (proxy->m_events) proxy->m_events->Remove(proxy->m_dialer.Descriptor());
      proxy->m_dialer.Stop();
      // What still waits goes on as it is.
      proxy->ReleaseHeldAnswers(proxy->m_dialer.TakeDone());
      while (!proxy->m_held.empty()) proxy->SendHeldAnswer(0);
    }
  } dialer(this);
  try {
    for (;;) {
      if (!m_events || !m_events->Valid()) {
        Q9LOG_ERROR(F, "Can't allocate memory for handles");
        return 8;
      }
      ReadTimeouts();
      DWORD timeout = GetWaitTimeout();
      epoll_event events[64];
      // epoll_wait takes an int, so a wait of 3000000000 ms becomes 2147483647. Waking early does
      // no harm, because the next pass works out the wait again.
      int n = ::epoll_wait(m_events->Descriptor(), events, 64,
                           timeout == INFINITE ? -1 : static_cast<int>(std::min<DWORD>(timeout, INT_MAX)));
      if (n < 0 && errno == EINTR) continue;
      if (m_stopRequested) {
        Q9LOG_WARN(F, "Stop requested - exit");
        return 0;
      }
      if (n < 0) {
        Q9LOG_ERRORF(F, "%1, %2", "WaitForMultipleObjects() failed", SGetErrorText(Win32FromErrno(errno)));
        ClearHandlesAndRestart();
        continue;
      }
      // Time-outs are handled on every wake-up, not just on idle ones, so steady traffic can't
      // postpone them. An entry removed here is simply not found by Dispatch afterwards.
      ProcessExpiredRequests();
      ProcessExpiredTunnelServerRequests();
      ReleaseHeldAnswers({});
      ProcessPartialMessages();
      // Idle clients are closed only when no descriptor was ready. An overdue client makes
      // GetWaitTimeout return 0, so the loop polls until such a pass comes.
      if (n == 0) ProcessOldTcpListeners();
      // The control event first, as the lowest wait position would be.
      std::stable_partition(events, events + n, [](const epoll_event& e) { return e.data.u64 == kControlEventId; });
      for (int i = 0; i < n; ++i) Dispatch(events[i].data.u64, ReadyFlags(events[i].events));
      // Answers queued by all events of this pass go out together, and none stays behind during
      // the next wait.
      FlushUdpAnswers();
    }
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT(F, "Exception");
  }
  return 0;
}

// Finds the entry by its event id, not by position, because an earlier event of the same batch may
// have erased or moved entries. Each branch returns after its handler, which may have changed the
// list being searched.
void DNSRelayProxy::Dispatch(std::uint64_t id, std::uint32_t ready) {
  const char* F = "DNSRelayProxy::DNSRelayProxyThread";
  if (id == kControlEventId) {
    // Cleared before the work: a signal that arrives during the reconfiguration stays pending and
    // causes another one.
    ResetControlEvent();
    ReconfigureAsService();
    return;
  }
  if (id == kSettingsWatchId) {
    if (m_settingsWatch && m_settingsWatch->Changed()) ReconfigureAsService();
    return;
  }
  if (id == kDialerEventId) {
    ReleaseHeldAnswers(m_dialer.TakeDone());
    return;
  }
  for (std::size_t i = 0; i < m_relays.size(); ++i) {
    if (m_relays[i].Event != id) continue;
    try {
      ProcessRequest(i + 1, ready);
    } catch (const UBreakException&) {
    } catch (...) {
      Q9LOG_CAUGHT(F, "Error processing request");
    }
    return;
  }
  for (std::size_t i = 0; i < m_pending.size(); ++i) {
    if (m_pending[i].Event != id) continue;
    try {
      // Positions count from 1 with the relays first and the pending requests after them: with 3
      // relays, the first pending request is 4. Tunnel requests below use a plain index from 0.
      ProcessResponse(m_relays.size() + i + 1, ready);
    } catch (const UBreakException&) {
    } catch (...) {
      Q9LOG_CAUGHT(F, "Error processing response");
    }
    return;
  }
  for (std::size_t k = 0; k < m_tunnelRequests.size(); ++k) {
    if (m_tunnelRequests[k]->Event() != id) continue;
    try {
      ProcessTunnelServerResponse(k, ready);
    } catch (const UBreakException&) {
    } catch (...) {
      Q9LOG_CAUGHT("DNSRelayProxy::ProcessTunnelServerResponse", "Exception");
    }
    return;
  }
  // An entry that an earlier event of the same wake-up took away: nothing to do.
}

void DNSRelayProxy::ReadTimeouts() {
  // The settings live in files: they are read again only when either hive
  // changed since the last read. The counters are taken first, so a change
  // made during the read is read at the next pass.
  std::array<std::uint64_t, 2> seen{};
  const HKEY roots[2] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const auto* counter = q9registry::HiveChangeCounter(roots[i]);
    if (!counter) {
      m_timeoutsSeen.reset();  // no counter to trust: read every time
      break;
    }
    seen[i] = counter->load(std::memory_order_acquire);
  }
  // After a missing counter the optional is empty, so this test fails and the values are read
  // below.
  if (m_timeoutsSeen && *m_timeoutsSeen == seen) return;
  m_udpTimeout = static_cast<ULONGLONG>(GetDnsServiceRequestTimeout());
  m_tcpTimeout = static_cast<ULONGLONG>(GetDnsServiceTcpRequestTimeout());
  m_timeoutsSeen = seen;
}

// Finds the nearest deadline over all lists. Each deadline here has to match the test that later
// acts on it, or the worker would wake too late or spin without waiting.
DWORD DNSRelayProxy::GetWaitTimeout() {
  const ULONGLONG now = GetCurrentTimeMs();
  ULONGLONG wait = ULLONG_MAX;
  // An overdue deadline gives a wait of 0, not a wrapped unsigned value: at 10000, a deadline of
  // 10400 gives 400 and one of 9000 gives 0.
  auto consider = [&](ULONGLONG deadline) { wait = std::min(wait, deadline > now ? deadline - now : 0); };
  if (!m_pending.empty()) {
    // A protocol with no pending request keeps the value now, which costs at most an early
    // wake-up. With limits of 5000 (UDP) and 10000 (TCP) and one TCP request idle for 3000, the
    // wait is 5000 instead of 7000.
    ULONGLONG oldestUdp = now, oldestTcp = now;
    for (const auto& p : m_pending) (p.IsTcp() ? oldestTcp : oldestUdp) = std::min(p.IsTcp() ? oldestTcp : oldestUdp, p.LastActivity);
    consider(std::min(oldestUdp + m_udpTimeout, oldestTcp + m_tcpTimeout));
  }
  for (const auto* t : m_tunnelRequests) consider(t->Deadline());
  for (const auto& h : m_held) consider(h.deadline);
  for (const auto& r : m_relays) {
    if (!r.IsTcp()) continue;
    if (r.IsListener) {
      // A listener has no idle limit; it needs a wake-up only when its mute ends.
      if (r.MutedUntil) consider(r.MutedUntil);
      continue;
    }
    consider(r.LastActivity + 2 * m_tcpTimeout);
    if (r.PartialSince) consider(r.PartialSince + m_tcpTimeout);
  }
  if (wait == ULLONG_MAX) return INFINITE;
  // INFINITE is kept for having no deadline at all, so a very long finite wait is cut to one less.
  return static_cast<DWORD>(std::min<ULONGLONG>(wait, INFINITE - 1));
}

// A request gets two chances: the first time-out sends it again to a server chosen by the router,
// the second removes it. Removal waits until the loop is over, so the indexes stay valid
// meanwhile.
void DNSRelayProxy::ProcessExpiredRequests() {
  if (m_pending.empty()) return;
  const ULONGLONG udp = m_udpTimeout;
  const ULONGLONG tcp = m_tcpTimeout;
  std::vector<std::size_t> expired;
  for (std::size_t i = 0; i < m_pending.size(); ++i) {
    DNSRelayInfo& request = m_pending[i];
    if (!IsTimeElapsed(request.LastActivity, request.IsTcp() ? tcp : udp)) continue;
    if (!request.FirstTry) {
      expired.push_back(i);
      continue;
    }
    request.FirstTry = false;
    DNSRelayInfo copy = request;
    if (!m_router.SelectServer(copy)) {
      expired.push_back(i);
      continue;
    }
    copy.ConnectRetries = 0;
    // Bytes received so far belong to the old server's answer and mustn't be joined to the new
    // one.
    copy.Partial.clear();
    copy.PartialSince = 0;
    bool sent = SendRequest(copy);  // closes the old socket first
    // Stored even if sending failed: the old socket is already closed, and the removal below must
    // work on the current state, not on the stale one.
    m_pending[i] = copy;
    if (sent) {
      // Replaces the entry in place and starts its time-out anew.
      AddPendingRequest(m_pending[i], static_cast<long>(i));
    } else {
      expired.push_back(i);
    }
  }
  // Back to front, because an erase shifts the entries behind it: for 1 and 3, removing 1 first
  // would turn 3 into 2.
  for (auto it = expired.rbegin(); it != expired.rend(); ++it) RemovePendingRequest(*it);
}

// Listeners are skipped; what is closed are accepted TCP connections that were quiet for twice the
// TCP time-out.
void DNSRelayProxy::ProcessOldTcpListeners() {
  const ULONGLONG tcp = m_tcpTimeout;
  std::vector<std::size_t> idle;
  for (std::size_t i = 0; i < m_relays.size(); ++i) {
    const DNSRelayInfo& r = m_relays[i];
    if (!r.IsTcp() || r.IsListener || !IsTimeElapsed(r.LastActivity, 2 * tcp)) continue;
    Q9LOG_DETAILF("DNSRelayProxy::ProcessOldTcpListeners", "Tcp request from: %1, last activity %2ms ago; Closing",
                  DnsAddressToString(Sa(r.ClientAddress), r.ClientAddressLength),
                  static_cast<unsigned long>(GetCurrentTimeMs() - r.LastActivity));
    idle.push_back(i);
  }
  for (auto it = idle.rbegin(); it != idle.rend(); ++it) RemoveRelayEntry(*it);
}

// Ends mutes that have run out and closes connections whose message didn't complete in time.
// Partial begins with the two length bytes of DNS over TCP: 00 2A and ten more bytes are logged as
// 10 received of 42.
void DNSRelayProxy::ProcessPartialMessages() {
  const ULONGLONG now = GetCurrentTimeMs();
  std::vector<std::size_t> late;
  const ULONGLONG tcp = m_tcpTimeout;
  for (std::size_t i = 0; i < m_relays.size(); ++i) {
    DNSRelayInfo& r = m_relays[i];
    if (r.IsListener && r.MutedUntil && now >= r.MutedUntil) {
      r.MutedUntil = 0;
      r.SetInterest(kRelayInterestRead);
    }
    if (!r.PartialSince) continue;
    if (now < r.PartialSince + tcp) continue;
    // One deadline for a whole message, from its first byte.
    Q9LOG_ERRORF("RecvBuffer", "Received partial data (%1 bytes) from %2 actual data len:%3",
                 static_cast<int>(r.Partial.size() > 2 ? r.Partial.size() - 2 : 0),
                 DnsAddressToString(Sa(r.ClientAddress), r.ClientAddressLength),
                 r.Partial.size() >= 2 ? (r.Partial[0] << 8 | r.Partial[1]) : 0);
    late.push_back(i);
  }
  for (auto it = late.rbegin(); it != late.rend(); ++it) RemoveRelayEntry(*it);
}

void DNSRelayProxy::ManageArrays() {
  // Makes room before an append, so the list doesn't grow past the maximum there.
  if (m_pending.size() >= kMaxPendingRequests) {
    Q9LOG_WARN("DNSRelayProxy::ManageArrays", "Too many pending requests. Drop oldest request.");
    DropOldestPendingRequests(1);
  }
}

void DNSRelayProxy::QueueUdpAnswer(int socket, const std::uint8_t* data, int length, const sockaddr* to,
                                   int toLength, bool relayed) {
  if (m_outbox.size() >= kUdpBatch) FlushUdpAnswers();
  QueuedAnswer a;
  a.socket = socket;
  std::memcpy(&a.to, to, static_cast<std::size_t>(std::clamp<int>(toLength, 0, sizeof a.to)));
  a.toLength = toLength;
  a.relayed = relayed;
  // An offset is kept instead of a pointer, because later appends can move the byte buffer.
  // Pointers are formed only in FlushUdpAnswers, where nothing is appended.
  a.offset = m_outboxBytes.size();
  a.length = static_cast<std::size_t>(length);
  m_outboxBytes.insert(m_outboxBytes.end(), data, data + length);
  m_outbox.push_back(a);
}

// Sends the queue in order, one call for each run of neighbouring answers with the same socket:
// sockets 5, 5, 7 take two calls. It must run before a socket in the queue is closed.
void DNSRelayProxy::FlushUdpAnswers() {
  const char* F = "DNSRelayProxy::ProcessResponse";
  std::size_t done = 0;
  while (done < m_outbox.size()) {
    // The run of answers for one socket, in one call.
    const int socket = m_outbox[done].socket;
    std::size_t end = done;
    mmsghdr messages[kUdpBatch];
    iovec pieces[kUdpBatch];
    while (end < m_outbox.size() && end - done < kUdpBatch && m_outbox[end].socket == socket) {
      QueuedAnswer& a = m_outbox[end];
      std::size_t k = end - done;
      pieces[k] = {m_outboxBytes.data() + a.offset, a.length};
      messages[k] = {};
      messages[k].msg_hdr.msg_iov = &pieces[k];
      messages[k].msg_hdr.msg_iovlen = 1;
      messages[k].msg_hdr.msg_name = &a.to;
      messages[k].msg_hdr.msg_namelen = static_cast<socklen_t>(a.toLength);
      ++end;
    }
    int n;
    do {
      n = ::sendmmsg(socket, messages, static_cast<unsigned>(end - done), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
      for (std::size_t k = done; k < done + static_cast<std::size_t>(n); ++k)
        if (m_outbox[k].relayed)
          Q9LOG_DETAILF(F, "Response to %1 (%2) successfullly forwarded.",
                        DnsAddressToString(Sa(m_outbox[k].to), m_outbox[k].toLength), ProtocolName(IPPROTO_UDP));
      done += static_cast<std::size_t>(n);  // what follows goes in the next call, which tells its error
      continue;
    }
    // sendmmsg reports an error only when its first message couldn't be sent, so the error belongs
    // to this answer. It is logged and skipped, and the rest still goes out.
    const QueuedAnswer& a = m_outbox[done];
    Q9LOG_WARNF(F, "Failed to forward response to %1 (%2) (error: %3).", DnsAddressToString(Sa(a.to), a.toLength),
                ProtocolName(IPPROTO_UDP), SGetErrorText(RelaySocketError(errno)));
    ++done;
  }
  m_outbox.clear();
  m_outboxBytes.clear();
}

// --- lists ---------------------------------------------------------------------------

void DNSRelayProxy::AddRelayEntry(DNSRelayInfo record) { m_relays.push_back(std::move(record)); }

// Later relays move down one place, so callers that remove several go from the back, and the
// others stop at once.
void DNSRelayProxy::RemoveRelayEntry(std::size_t i) {
  if (i >= m_relays.size()) return;
  FlushUdpAnswers();  // what waits for this socket goes before it closes
  DNSRelayInfo& record = m_relays[i];
  // A request whose client this socket was has nowhere to answer any more:
  // the number may soon name another socket.
  if (record.ListenSocket >= 0) {
    for (auto& p : m_pending)
      if (p.ReplySocket == record.ListenSocket) p.ReplySocket = -1;
    for (auto& h : m_held)
      if (h.request.ReplySocket == record.ListenSocket) h.request.ReplySocket = -1;
  }
  record.Close();
  m_relays.erase(m_relays.begin() + static_cast<std::ptrdiff_t>(i));
}

// Gives up one TCP connection, preferring those with no pending request and, among equals, the
// least recently active. With A busy since 100, B idle since 500 and C idle since 300, the choice
// goes from A to B to C. False means there was none to close.
bool DNSRelayProxy::DropOldestTcpClient() {
  std::size_t oldest = m_relays.size();
  bool oldestIdle = false;
  for (std::size_t i = 0; i < m_relays.size(); ++i) {
    const DNSRelayInfo& r = m_relays[i];
    if (!r.IsTcp() || r.IsListener) continue;
    bool idle = std::none_of(m_pending.begin(), m_pending.end(),
                             [&](const DNSRelayInfo& p) { return p.ReplySocket == r.ListenSocket; });
    if (oldest == m_relays.size() || (idle && !oldestIdle) ||
        (idle == oldestIdle && r.LastActivity < m_relays[oldest].LastActivity)) {
      oldest = i;
      oldestIdle = idle;
    }
  }
  if (oldest == m_relays.size()) return false;
  RemoveRelayEntry(oldest);
  return true;
}

void DNSRelayProxy::AddPendingRequest(DNSRelayInfo record, long i) {
  // Without an event id Dispatch could never find the entry, so it isn't stored.
  if (!record.Event) return;
  // The time-out counts from here, for new and replaced entries alike.
  record.LastActivity = GetCurrentTimeMs();
  if (i < 0 || static_cast<std::size_t>(i) >= m_pending.size()) {
    ManageArrays();
    m_pending.push_back(std::move(record));
  } else {
    m_pending[static_cast<std::size_t>(i)] = std::move(record);
  }
}

// A TCP client whose request is dropped loses its connection as well, unless the client was handed
// on and is still in use by another request.
void DNSRelayProxy::RemovePendingRequest(std::size_t i) {
  if (i >= m_pending.size()) return;
  // Closing the client's connection changes no pending entry's place.
  if (!m_pending[i].ClientHandedOn) CloseClientConnection(m_pending[i]);
  m_pending[i].Close();
  m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(i));
}

// Finds the connection by the client's address and closes the first match. For UDP there is
// nothing to close, as the listening socket is shared by the clients.
void DNSRelayProxy::CloseClientConnection(const DNSRelayInfo& request) {
  if (!request.IsTcp()) return;
  for (std::size_t i = 0; i < m_relays.size(); ++i) {
    const DNSRelayInfo& r = m_relays[i];
    if (r.IsTcp() && r.ClientAddressLength > 0 && SockAddrEqual(Sa(r.ClientAddress), Sa(request.ClientAddress))) {
      RemoveRelayEntry(i);
      return;
    }
  }
}

// New entries are appended and retries keep their place, so the front is the one that was added
// first.
void DNSRelayProxy::DropOldestPendingRequests(std::size_t n) {
  for (std::size_t k = 0; k < n && !m_pending.empty(); ++k) RemovePendingRequest(0);
}

// The size is taken before the first removal, so the shrinking list doesn't shorten the loop.
void DNSRelayProxy::DropAllPendingRequests() { DropOldestPendingRequests(m_pending.size()); }

// Each server gets both protocols, since DNS clients turn to TCP when a UDP answer comes back
// truncated. Without an adapter nothing is created.
void DNSRelayProxy::CreateRelaysForServers(const std::vector<sockaddr_storage>& servers,
                                           const q9net::Adapter* adapter) {
  if (!adapter) return;
  for (const auto& s : servers) {
    CreateNewRelay(s, *adapter, IPPROTO_UDP, 53);
    CreateNewRelay(s, *adapter, IPPROTO_TCP, 53);
  }
}
