// The connection manager's reconnect cycle: the back-off, the reconnect timer
// and the steps it asks of the session document.
#include "ConnectionMgr.h"

#include "DocText.h"
#include "StandaloneDoc.h"
#include "StandaloneProfile.h"
#include "m_log.h"
#include "m_netinfo.h"

namespace {

constexpr DWORD kHangupLocAwareness = 8;
constexpr DWORD kHangupUserInitiated = 1;

const char* ModeName(int mode) {
  switch (mode) {
    case ALWAYS_CONNECTED: return "ALWAYS_CONNECTED";
    case ALWAYS_DISCONNECTED: return "ALWAYS_DISCONNECTED";
    case NLA_AUTO_CONNECT: return "NLA_AUTO_CONNECT";
    default: return "UNKNOWN";
  }
}

bool BusyState(int state) {
  return state == 1 || state == 4 || state == 5 || state == 6 || state == 8 || state == 9 || state == 12;
}

}  // namespace

int GetReconnectDelay(int attempts) {
  if (attempts == 0) return 0;
  int q = attempts / 5;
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

CConnectionMgr::~CConnectionMgr() {
  if (m_hWnd) DestroyWindow(m_hWnd);  // its timers go with it
}

LRESULT CConnectionMgr::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  auto* self = static_cast<CConnectionMgr*>(GetWindowUserData(hwnd));
  if (!self || message != WM_TIMER) return 0;
  if (wParam == kReconnectTimerId && self->m_nReconnectTimer) self->TimerProcRetry();
  if (wParam == kRetryTimerId && self->m_nRetryTimer) self->OnRetryStep();
  return 0;
}

bool CConnectionMgr::SetDocument(CStandaloneDoc* document) {
  if (!document) {
    Q9LOG_ERROR("CConnectionMgr::SetDocument", "NULL document pointer");
    return false;
  }
  m_pDocument = document;
  if (!m_hWnd) m_hWnd = CreateMessageWindow(&CConnectionMgr::WindowProc, this);
  if (!m_hWnd) {
    Q9LOG_ERROR("CConnectionMgr::SetDocument", "[ConnMgr] Can not create a message dispatcher window");
    return false;
  }
  return true;
}

int CConnectionMgr::Mode() const {
  CStandaloneProfile* profile = m_pDocument ? m_pDocument->GetProfile() : nullptr;
  return profile ? profile->m_iConnectionMode : CONNECTION_MODE_UNKNOWN;
}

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
  m_nReconnectTimer = m_hWnd ? SetTimer(m_hWnd, kReconnectTimerId, m_uTickPeriod, nullptr) : 0;
  Q9LOG_DETAILF(kWhere, "[ConnMgr] Reconnection Timer Created - %1", m_nReconnectTimer ? "SUCCESS" : "FAILED");
  return m_nReconnectTimer ? 0 : 1;
}

bool CConnectionMgr::StopReconnectMonitoring() {
  if (!m_nReconnectTimer) return false;
  if (m_hWnd) KillTimer(m_hWnd, kReconnectTimerId);
  m_nReconnectTimer = 0;
  return true;
}

void CConnectionMgr::PauseReconnectMonitoring() {
  if (m_bPaused) return;
  m_bPaused = 1;
  m_bSuppressed = 1;
  StopReconnectMonitoring();
}

void CConnectionMgr::ResumeReconnectMonitoring() {
  if (!m_bPaused) return;
  m_bPaused = 0;
  if (Mode() == ALWAYS_DISCONNECTED) return;
  m_bSuppressed = 0;
  StartReconnectMonitoring();
}

void CConnectionMgr::StopAllTimers() {
  StopReconnectMonitoring();
  if (m_nRetryTimer && m_hWnd) KillTimer(m_hWnd, kRetryTimerId);
  m_nRetryTimer = 0;
  m_bActive = 0;
}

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

void CConnectionMgr::TimerProcRetry() {
  if (!m_pDocument) return;
  CSessionItem& session = m_pDocument->m_session;
  if (session.m_dwFlags & ITEM_FLAG_USER_CLOSED) return;
  if (session.m_iState == SESSION_LOGGED_OUT) {
    // The countdown step: due when it was already 0 before this tick.
    int before = session.m_iReconnectDelay;
    if (before > 0 && before % 60 == 0)
      q9doc::Always(SFormat("[SESSION RECONNECT (Server: %s. Attempt #%d)] - Pending in %d sec(s)",
                            session.m_strName.GetString(), session.m_iAttempt, before));
    session.m_iReconnectDelay = before - 1;
    if (before > 0 || IsStateBusy()) return;
    if (Mode() == ALWAYS_DISCONNECTED) {
      m_pDocument->DisconnectEx(true, true, kHangupLocAwareness);
    } else if (m_countAdapters && m_countAdapters() > 0) {
      m_pDocument->ReconnectSession(false);
    } else {
      Q9LOG_DETAIL("CConnectionMgr::TimerProcRetry", "No Active Network Interfaces");
      StopReconnectMonitoring();
    }
  } else if (session.m_iState == SESSION_ESTABLISHED) {
    if (m_pDocument->FindVPNFavoriteToReopen()) m_pDocument->ReopenVPNResource();
  }
}

void CConnectionMgr::EstablishSession(bool force) {
  int n = m_countAdapters ? m_countAdapters() : 0;
  Q9LOG_DETAILF("CConnectionMgr::EstablishSession", "[ConnMgr] Number Of Active Network Interfaces: %1", n);
  q9doc::Always(SFormat("Number Of Active Network Interfaces: %d", n));
  if (n == 0 || !m_pDocument) return;
  if (m_pDocument->m_session.m_iState == SESSION_IDLE) {
    m_pDocument->OnNewSession(false);
  } else if (force || m_pDocument->m_session.m_iAttempt != -1) {
    m_pDocument->ReconnectSession(force);
  }
}

void CConnectionMgr::OnConnectionModeChanged() {
  Q9LOG_DETAILF("CConnectionMgr::OnConnectionModeChanged", "[ConnMgr] Connection Mode Changed to %1", ModeName(Mode()));
  OnRetryStep();
}

void CConnectionMgr::OnRetryStep() {
  if (m_nRetryTimer && m_hWnd) KillTimer(m_hWnd, kRetryTimerId);
  m_nRetryTimer = 0;
  int mode = Mode();
  if (mode != ALWAYS_CONNECTED && mode != ALWAYS_DISCONNECTED) return;
  if (IsStateBusy()) {
    m_nRetryTimer = m_hWnd ? SetTimer(m_hWnd, kRetryTimerId, 1000, nullptr) : 0;
    return;
  }
  if (mode == ALWAYS_CONNECTED)
    EstablishSession(true);
  else if (m_pDocument)
    m_pDocument->DisconnectEx(true, true, kHangupUserInitiated);
}
