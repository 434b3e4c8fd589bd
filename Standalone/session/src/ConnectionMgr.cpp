// The connection manager: the reconnect cycle with its back-off, the
// reactions to location, mode, suspend and wireless address changes, and the
// address monitor that reports the last.
#include "ConnectionMgr.h"

#include <net/if.h>
#include <sys/stat.h>

#include <string>

#include "DocText.h"
#include "IpAddressToString.h"
#include "NLAController.h"
#include "StandaloneDoc.h"
#include "StandaloneProfile.h"
#include "m_log.h"
#include "m_netinfo.h"
#include "m_registry.h"
#include "win/codepage.h"

namespace {

// Hang-up reasons handed to DisconnectEx: 8 when the reconnect countdown finds the mode is
// ALWAYS_DISCONNECTED, 1 when a refresh or a mode change ends the session.
constexpr DWORD kHangupLocAwareness = 8;
constexpr DWORD kHangupUserInitiated = 1;
// SetDocument accepts this result from StartIPMonitoring as success, so a monitor that is already
// running does not make the call fail.
constexpr DWORD kAlreadyInitialized = 1247;

const char* ModeName(int mode) {
  switch (mode) {
    case ALWAYS_CONNECTED: return "ALWAYS_CONNECTED";
    case ALWAYS_DISCONNECTED: return "ALWAYS_DISCONNECTED";
    case NLA_AUTO_CONNECT: return "NLA_AUTO_CONNECT";
    default: return "UNKNOWN";
  }
}

// Session states in which IsStateBusy holds back a new connect or disconnect; its callers come
// back on a later tick.
bool BusyState(int state) {
  return state == 1 || state == 4 || state == 5 || state == 6 || state == 8 || state == 9 || state == 12;
}

}  // namespace

// Seconds to wait before a reconnect, doubling after every fifth attempt and capped at 300.
// Attempts 1 to 4 give 10, 5 to 9 give 20, 20 to 24 give 160; at 25 the shift yields 320, which
// becomes 300.
int GetReconnectDelay(int attempts) {
  if (attempts == 0) return 0;
  int q = attempts / 5;
  // Bounds the shift count below. Attempts of 55 and more, or of -5 and less, take the longest
  // delay without reaching the shift.
  if (q < 0 || q > 10) return 300;
  if (q == 0) return 10;
  long long d = 10LL << q;
  return d < 300 ? static_cast<int>(d) : 300;
}

int CountNetworkAdapters() {
  CNetworkInfo info;
  info.Init();
  int n = info.GetNumOfAdapters2();
  return n > 0 ? n : 0;
}

// ---- the address monitor ------------------------------------------------------------

bool IsWirelessLink(const char* name) {
  // The name becomes a path component below, so one holding a slash is refused along with a null
  // or empty one.
  if (!name || !*name || std::string(name).find('/') != std::string::npos) return false;
  // The registry value can move the folder that is searched; an empty value falls back to
  // /sys/class/net.
  CString root = SGetRegistryAsString(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "SysClassNetFolder", "/sys/class/net");
  std::string folder = (root.IsEmpty() ? std::string("/sys/class/net") : std::string(root.GetString())) + "/" + name;
  struct stat st {};
  // Either entry under the interface's folder marks it as wireless, so one of the two is enough.
  return ::stat((folder + "/wireless").c_str(), &st) == 0 || ::stat((folder + "/phy80211").c_str(), &st) == 0;
}

int CUnicastIPChangeMonitor::WatchedFamily() const { return AF_INET; }

// Filters address notifications down to wireless links before calling the registered callback. The
// initial notification and a null row are dropped, since neither describes a change.
void CUnicastIPChangeMonitor::UnicastIPAddrChangeCbk(const q9net::UnicastAddress* row, DWORD notificationType) {
  static const char* kWhere = "CUnicastIPChangeMonitor::UnicastIPAddrChangeCbk";
  if (notificationType == q9net::kInitialNotification || !row) return;
  q9net::UnicastAddress current = *row;
  if (m_source) m_source->GetAddress(&current);  // a deleted address keeps the row it came with
  CStringW text = IpAddressToString(reinterpret_cast<const sockaddr*>(&current.address));
  Q9LOG_DETAIL(kWhere, CString("Received IP changed callback event. IP Address: ") + WideToUtf8(text.GetString()).c_str());
  char name[IF_NAMESIZE] = {};
  // The index is turned into a name because the wireless test works on folder names. An interface
  // that no longer has a name is skipped, and so is a wired one.
  if (!::if_indextoname(current.index, name) || !IsWirelessLink(name)) return;
  Q9LOG_DETAIL(kWhere, "Notify wifi unicast IP changed.");
  if (m_pCallback) m_pCallback(m_pContext);
}

// Static entry point for the monitor, which knows only a plain function and a context; SetDocument
// passes the manager itself as that context.
void CConnectionMgr::UnicastIPChangeEventCallback(void* context) {
  if (!context) {
    Q9LOG_WARN("CConnectionMgr::UnicastIPChangeEventCallback", "Caller context is NULL.");
    return;
  }
  static_cast<CConnectionMgr*>(context)->UnicastIPChangeEventHandler();
}

void CConnectionMgr::UnicastIPChangeEventHandler() {
  // On the monitor's thread: only a post; the window is made before the monitor starts.
  if (!m_hWnd || !PostMessage(m_hWnd, WM_WIFI_ADDRESS_CHANGED, 0, 0))
    Q9LOG_WARN("CConnectionMgr::UnicastIPChangeEventHandler", "No window to post the message on.");
}

// ---- the window ---------------------------------------------------------------------

CConnectionMgr::CConnectionMgr() = default;

CConnectionMgr::CConnectionMgr(std::shared_ptr<q9net::Source> addresses) : m_addressMonitor(std::move(addresses)) {}

// Timers are disarmed first because Disarm needs the window handle to kill them, and the window is
// destroyed last.
CConnectionMgr::~CConnectionMgr() {
  Disarm(kReconnectTimerId, &m_nReconnectTimer);
  Disarm(kRefreshTimerId, &m_nRefreshTimer);
  Disarm(kRetryTimerId, &m_nRetryTimer);
  m_bActive = 0;
  // No notification may post to the window once it is gone.
  m_addressMonitor.StopIPMonitoring();
  // The controller's target is cleared only while it is still this window, so a window registered
  // later by another manager stays in place.
  if (CNLAController* controller = CNLAController::Instance())
    if (controller->GetConnectionMgrWindow() == m_hWnd) controller->SetConnectionMgrWindow(nullptr);
  if (m_hWnd) DestroyWindow(m_hWnd);
}

const char* CConnectionMgr::GetLocationName(int location) {
  switch (location) {
    case LOCAL_NETWORK_UNAVAILABLE: return "REMOTE";
    case LOCAL_NETWORK_AVAILABLE: return "LOCAL";
    default: return "UNKNOWN";
  }
}

// Location, suspend, address and timer events all arrive here as messages, so their handlers run
// on the window's thread. Without user data there is no manager to serve, and the message is
// ignored.
LRESULT CConnectionMgr::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  auto* self = static_cast<CConnectionMgr*>(GetWindowUserData(hwnd));
  if (!self) return 0;
  switch (message) {
    case WM_NLA_NETWORK_LOCATION: self->OnNetworkLocationEvent(static_cast<int>(wParam)); break;
    case WM_NLA_SYSTEM_SUSPEND: self->OnSuspend(); break;
    case WM_NLA_NETWORK_CHANGED: break;
    case WM_WIFI_ADDRESS_CHANGED: self->OnUnicastIPChangeEvent(); break;
    case WM_TIMER: self->OnTimer(wParam); break;
    default: break;
  }
  return 0;
}

// The field is tested as well as the id: a tick still queued when its timer was disarmed finds 0
// there and is dropped.
void CConnectionMgr::OnTimer(UINT_PTR id) {
  if (id == kRefreshTimerId && m_nRefreshTimer) OnRefreshTimer();
  if (id == kReconnectTimerId && m_nReconnectTimer) TimerProcRetry();
  if (id == kRetryTimerId && m_nRetryTimer) OnRetryStep();
}

// Returns the value the caller stores in its timer field, where 0 means not armed. That is also
// the result when there is neither a timer hook nor a window.
UINT_PTR CConnectionMgr::Arm(UINT_PTR id, UINT milliseconds) {
  if (m_setTimer) return m_setTimer(id, milliseconds);
  return m_hWnd ? SetTimer(m_hWnd, id, milliseconds, nullptr) : 0;
}

// Calling this for a timer that is not running is harmless: a zero field skips the kill. The field
// is cleared in either case, which lets the timer be armed again.
void CConnectionMgr::Disarm(UINT_PTR id, UINT_PTR* field) {
  if (*field) {
    if (m_killTimer) m_killTimer(id);
    else if (m_hWnd) KillTimer(m_hWnd, id);
  }
  *field = 0;
}

// Wires the manager to its document, its window, the NLA controller and the address monitor. A
// failed step is logged and turns the result false, but the remaining steps still run and the
// document stays set. A repeated call keeps the existing window.
bool CConnectionMgr::SetDocument(CStandaloneDoc* document) {
  static const char* kWhere = "CConnectionMgr::SetDocument";
  if (!document) {
    Q9LOG_ERROR(kWhere, "NULL document pointer");
    return false;
  }
  m_pDocument = document;
  bool ok = true;
  if (!m_hWnd) m_hWnd = CreateMessageWindow(&CConnectionMgr::WindowProc, this);
  if (!m_hWnd) {
    Q9LOG_ERROR(kWhere, "[ConnMgr] Can not create a message dispatcher window");
    ok = false;
  }
  if (CNLAController* controller = CNLAController::Instance()) {
    controller->SetConnectionMgrWindow(m_hWnd);
  } else {
    Q9LOG_ERROR(kWhere, "[ConnMgr] Can not obtain NLA Controller Instance");
    ok = false;
  }
  // Started after the window exists, because the callback posts to it.
  DWORD r = m_addressMonitor.StartIPMonitoring(&CConnectionMgr::UnicastIPChangeEventCallback, this);
  if (r != 0 && r != kAlreadyInitialized) {
    Q9LOG_ERROR(kWhere, "Start unicast IP change monitoring failed. Error", static_cast<unsigned>(r));
    ok = false;
  }
  return ok;
}

// Read from the profile at each call, so a changed mode takes effect at the next tick or event.
// Without a document or profile the mode is unknown, and neither connecting nor disconnecting is
// chosen.
int CConnectionMgr::Mode() const {
  CStandaloneProfile* profile = m_pDocument ? m_pDocument->GetProfile() : nullptr;
  return profile ? profile->m_iConnectionMode : CONNECTION_MODE_UNKNOWN;
}

// ---- the reconnect cycle ------------------------------------------------------------

int CConnectionMgr::StartReconnectMonitoring() {
  static const char* kWhere = "CConnectionMgr::StartReconnectMonitoring";
  if (!m_pDocument) return 1;
  const CSessionItem& session = m_pDocument->m_session;
  int mode = Mode();
  Q9LOG_DETAILF(kWhere, "[ConnMgr] Connection Mode: %1. Session State: %2. Session Flags: %3", ModeName(mode),
                session.m_iState, static_cast<unsigned>(session.m_dwFlags));
  if (mode == ALWAYS_DISCONNECTED) {
    Q9LOG_DETAIL(kWhere, "[ConnMgr] No need to start reconnection timer - Client is in ALWAYS_DISCONNECTED mode");
    return 1;
  }
  if (mode == NLA_AUTO_CONNECT && m_location == LOCAL_NETWORK_AVAILABLE) {
    Q9LOG_DETAIL(kWhere, "[ConnMgr] No need to start reconnection timer - Client is in AUTO mode and Network Location is LOCAL");
    return 1;
  }
  if (session.m_dwFlags & ITEM_FLAG_USER_CLOSED) {
    Q9LOG_DETAIL(kWhere, "[ConnMgr] No need to start reconnection timer - Connection closed by User");
    return 1;
  }
  if (m_bSuppressed) {
    Q9LOG_DETAIL(kWhere, "[ConnMgr] Timer Paused - Ignored reconnection request");
    return 3;
  }
  if (m_nReconnectTimer) {
    Q9LOG_DETAIL(kWhere, "[ConnMgr] An instance of reconnection timer is already active");
    return 0;
  }
  // Each tick lowers the session's delay by one in TimerProcRetry, so this period is the unit in
  // which the delay is counted.
  m_nReconnectTimer = Arm(kReconnectTimerId, m_uTickPeriod);
  Q9LOG_DETAILF(kWhere, "[ConnMgr] Reconnection Timer Created - %1", m_nReconnectTimer ? "SUCCESS" : "FAILED");
  return m_nReconnectTimer ? 0 : 1;
}

bool CConnectionMgr::StopReconnectMonitoring() {
  if (!m_nReconnectTimer) return false;
  Disarm(kReconnectTimerId, &m_nReconnectTimer);
  return true;
}

// Two flags are set: m_bPaused holds back RefreshConnections, m_bSuppressed makes
// StartReconnectMonitoring refuse. Suspend sets only the second, which a refresh may lift.
void CConnectionMgr::PauseReconnectMonitoring() {
  if (m_bPaused) return;
  m_bPaused = 1;
  m_bSuppressed = 1;
  StopReconnectMonitoring();
}

// Does nothing unless a pause came first. In ALWAYS_DISCONNECTED mode it returns with the
// suppression still set, since no reconnect is wanted; RefreshConnections clears it later.
void CConnectionMgr::ResumeReconnectMonitoring() {
  if (!m_bPaused) return;
  m_bPaused = 0;
  if (Mode() == ALWAYS_DISCONNECTED) return;
  m_bSuppressed = 0;
  StartReconnectMonitoring();
}

void CConnectionMgr::StopAllTimers() {
  StopReconnectMonitoring();
  Disarm(kRefreshTimerId, &m_nRefreshTimer);
  Disarm(kRetryTimerId, &m_nRetryTimer);
  // Makes later location events be ignored; otherwise one could arm the refresh timer again.
  m_bActive = 0;
}

// True while the session is in a busy state or the change-server picker is open. It also limits
// its own logging: the first busy call writes a line, then one follows after each 60000 ms of
// continued waiting, and an idle call resets both fields.
bool CConnectionMgr::IsStateBusy() {
  if (!m_pDocument) return false;
  int state = m_pDocument->m_session.m_iState;
  bool picker = m_pDocument->IsChangeServerActive();
  if (!BusyState(state) && !picker) {
    m_busySince = 0;
    m_busyLogged = false;
    return false;
  }
  std::uint64_t now = GetTickCount64();
  if (m_busySince == 0) m_busySince = now;
  if (!m_busyLogged || now - m_busySince >= 60000) {
    if (m_busyLogged) m_busySince = now;
    m_busyLogged = true;
    Q9LOG_DETAILF("CConnectionMgr::IsStateBusy", "[ConnMgr] Waiting for the next cycle. Session State: %1..Change Server Active: %2",
                  state, picker ? "TRUE" : "FALSE");
  }
  return true;
}

// One tick of the reconnect timer. A logged-out session counts down and then connects or
// disconnects; an established one is checked for a VPN favorite to reopen.
void CConnectionMgr::TimerProcRetry() {
  if (!m_pDocument) return;
  CSessionItem& session = m_pDocument->m_session;
  if (session.m_dwFlags & ITEM_FLAG_USER_CLOSED) return;
  if (session.m_iState == SESSION_LOGGED_OUT) {
    // The countdown step: due when it was already 0 before this tick.
    int before = session.m_iReconnectDelay;
    // Logs once per full minute left: a delay of 160 is reported at 120 and 60, a delay of 10 not
    // at all.
    if (before > 0 && before % 60 == 0)
      q9doc::Always(SFormat("[SESSION RECONNECT (Server: %s. Attempt #%d)] - Pending in %d sec(s)",
                            session.m_strName.GetString(), session.m_iAttempt, before));
    // Lowered before the checks below, so the value passes below zero while the session is busy
    // and every later tick tries again. A delay of 10 takes ten ticks to reach 0, and the eleventh
    // acts.
    session.m_iReconnectDelay = before - 1;
    if (before > 0 || IsStateBusy()) return;
    if (Mode() == ALWAYS_DISCONNECTED) {
      m_pDocument->DisconnectEx(true, true, kHangupLocAwareness);
    } else if (m_countAdapters && m_countAdapters() > 0) {
      m_pDocument->ReconnectSession(false);
    } else {
      // With no interface up the timer is stopped instead of ticking on; the cycle resumes only
      // through another StartReconnectMonitoring call.
      Q9LOG_DETAIL("CConnectionMgr::TimerProcRetry", "No Active Network Interfaces");
      StopReconnectMonitoring();
    }
  } else if (session.m_iState == SESSION_ESTABLISHED) {
    if (m_pDocument->FindVPNFavoriteToReopen()) m_pDocument->ReopenVPNResource();
  }
}

// ---- location, mode and suspend -------------------------------------------------------

void CConnectionMgr::OnNetworkLocationEvent(int location) {
  if (!m_bActive) return;
  m_location = location;
  Q9LOG_DETAILF("CConnectionMgr::OnNetworkLocationEvent", "[ConnMgr] Network Location Changed to %1",
                GetLocationName(location));
  OnRefreshTimer();
}

// Disarming first turns the periodic timer into a single shot. As long as RefreshConnections
// returns false, because of a pause, a logon or a busy session, it is tried again after 1000 ms.
void CConnectionMgr::OnRefreshTimer() {
  Disarm(kRefreshTimerId, &m_nRefreshTimer);
  if (!RefreshConnections()) m_nRefreshTimer = Arm(kRefreshTimerId, 1000);
}

// Applies mode and location to the session. False means not possible yet and makes OnRefreshTimer
// try again; true means handled, even if the chosen action did nothing.
bool CConnectionMgr::RefreshConnections() {
  if (m_bPaused || !m_pDocument) return false;
  // Lifts the suppression left by a suspend, and does so even if a busy session postpones the
  // rest.
  m_bSuppressed = 0;
  CSessionItem* session = &m_pDocument->m_session;
  const int mode = Mode();
  // A web logon is interrupted only when auto mode finds the local network, where no session is
  // needed.
  if (session->m_iState == SESSION_WEBLOGON) {
    if (mode == NLA_AUTO_CONNECT && m_location == LOCAL_NETWORK_AVAILABLE) return OnAutoModeLANAvailable(session);
    return false;  // tried again once the logon is over
  }
  if (IsStateBusy()) return false;
  Q9LOG_DETAILF("CConnectionMgr::RefreshConnections", "[ConnMgr] Connection Mode: %1. Network Location: %2. Session State: %3",
                ModeName(mode), GetLocationName(m_location), session->m_iState);
  switch (mode) {
    case ALWAYS_CONNECTED: EstablishSession(session, false); break;
    case ALWAYS_DISCONNECTED: m_pDocument->DisconnectEx(true, true, kHangupUserInitiated); break;
    case NLA_AUTO_CONNECT: DoAutoConnection(session); break;
    default: break;
  }
  return true;
}

// Any location other than LOCAL_NETWORK_AVAILABLE, an unknown one included, leads to a connection
// attempt.
bool CConnectionMgr::DoAutoConnection(CSessionItem* session) {
  if (!session) {
    Q9LOG_ERROR("CConnectionMgr::DoAutoConnection", "Invalid Session Pointer");
    return false;
  }
  if (m_location == LOCAL_NETWORK_AVAILABLE) return OnAutoModeLANAvailable(session);
  return EstablishSession(session, false);
}

bool CConnectionMgr::OnAutoModeLANAvailable(CSessionItem* session) {
  if (!session) {
    Q9LOG_ERROR("CConnectionMgr::OnAutoModeLANAvailable", "Invalid session item pointer");
    return false;
  }
  // The pending logon is cancelled before the disconnect, so it is not left open for a session
  // that is being dropped.
  if (session->m_iState == SESSION_WEBLOGON) m_pDocument->CancelLogon();
  m_pDocument->DisconnectOnLocalNetwork();
  return true;
}

// Starts a first session when idle, otherwise reconnects. An unforced call leaves a session with
// attempt -1 alone.
bool CConnectionMgr::EstablishSession(CSessionItem* session, bool force) {
  if (!session || !m_pDocument) {
    Q9LOG_ERROR("CConnectionMgr::EstablishSession", "Invalid Session Pointer");
    return false;
  }
  int n = m_countAdapters ? m_countAdapters() : 0;
  Q9LOG_DETAILF("CConnectionMgr::EstablishSession", "[ConnMgr] Number Of Active Network Interfaces: %1", n);
  q9doc::Always(SFormat("Number Of Active Network Interfaces: %d", n));
  // Reported as done, so the refresh timer does not poll while no interface is up.
  if (n == 0) return true;
  if (session->m_iState == SESSION_IDLE) {
    // Without a server picker, a first session needs a server the client knows.
    if (m_pDocument->HasKnownServer()) m_pDocument->OnNewSession(false);
    else Q9LOG_DETAIL("CConnectionMgr::EstablishSession", "[ConnMgr] No server to connect to");
  } else if (force || (session->m_iAttempt != -1 && !(session->m_dwFlags & ITEM_FLAG_USER_CLOSED))) {
    // A user who logged off stays logged off until a logon of their own: a
    // location event is no such logon (a forced call comes from the user's
    // choice of mode).
    m_pDocument->ReconnectSession(force);
  }
  return true;
}

void CConnectionMgr::OnConnectionModeChanged() {
  Q9LOG_DETAILF("CConnectionMgr::OnConnectionModeChanged", "[ConnMgr] Connection Mode Changed to %1", ModeName(Mode()));
  OnRetryStep();
}

// Carries out a mode chosen by the user, retrying each second while the session is busy. The mode
// is read again at each step, so the latest choice wins.
void CConnectionMgr::OnRetryStep() {
  Disarm(kRetryTimerId, &m_nRetryTimer);
  int mode = Mode();
  // Auto mode is not applied here; it acts through RefreshConnections. The disarm above has
  // already dropped a retry left from an earlier mode.
  if (mode != ALWAYS_CONNECTED && mode != ALWAYS_DISCONNECTED) return;
  if (IsStateBusy()) {
    m_nRetryTimer = Arm(kRetryTimerId, 1000);
    return;
  }
  if (!m_pDocument) return;
  if (mode == ALWAYS_CONNECTED)
    EstablishSession(&m_pDocument->m_session, true);
  else
    m_pDocument->DisconnectEx(true, true, kHangupUserInitiated);
}

// Stops the cycle for the sleep. StartReconnectMonitoring then returns 3 until a location event's
// refresh clears the flag.
void CConnectionMgr::OnSuspend() {
  m_bSuppressed = 1;
  StopReconnectMonitoring();
  if (m_pDocument && m_pDocument->m_session.m_iState == SESSION_WEBLOGON) m_pDocument->CancelLogon();
}

// Runs on the window's thread, after the monitor's post. Only an established session has a
// connection that the new address can affect.
void CConnectionMgr::OnUnicastIPChangeEvent() {
  Q9LOG_DETAIL("CConnectionMgr::OnUnicastIPChangeEvent", "Received wifi unicast IP changed notification");
  if (m_pDocument && m_pDocument->m_session.m_iState == SESSION_ESTABLISHED) m_pDocument->OnConnectivityEvent();
}
