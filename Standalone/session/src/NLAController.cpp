/*
 * Follows whether the machine is on the local network and tells the connection manager. The
 * network monitor calls this object as its handler, and the results are posted as messages to its
 * own window and to the manager's, so the reactions run on the windows' threads. Start makes the
 * window before it registers with the monitor, because events need it as a target. Suspend stops
 * the monitor; resume starts it again and repeats the location test by timer until a location
 * arrives.
 */
#include "NLAController.h"

#include "ConnectionMgr.h"
#include "DocText.h"
#include "StandaloneDoc.h"
#include "StandaloneProfile.h"
#include "m_log.h"
#include "system_helpers.h"

namespace {
CNLAController* g_controller = nullptr;
}  // namespace

CNLAController* CNLAController::Instance() { return g_controller; }
void CNLAController::SetInstance(CNLAController* controller) { g_controller = controller; }

CNLAController::CNLAController() {
  m_monitor.SetContext(this);
  m_isVpnConnected = [] { return IsVPNConnected(); };
}

CNLAController::~CNLAController() {
  // The monitor is stopped before the window goes, so its events no longer aim at a destroyed
  // window.
  if (m_bMonitorStarted) {
    m_monitor.RemoveHandler(this);
    m_monitor.Stop();
    m_bMonitorStarted = 0;
  }
  if (HWND w = m_hWnd.exchange(nullptr)) DestroyWindow(w);
  // A different controller installed since then is left in place.
  if (g_controller == this) g_controller = nullptr;
}

LRESULT CNLAController::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  auto* self = static_cast<CNLAController*>(GetWindowUserData(hwnd));
  if (!self) return 0;
  if (message == WM_NLA_NETWORK_LOCATION) self->OnNetworkLocationEvent(static_cast<int>(wParam));
  else if (message == WM_TIMER) self->OnTimer(wParam);
  return 0;
}

void CNLAController::SetDocument(CStandaloneDoc* document) {
  m_pDocument = document;
  TakeProfile();
}

// The document is asked outside the lock; the lock covers only the pointer that RefreshSettings
// also uses.
void CNLAController::TakeProfile() {
  CStandaloneProfile* profile = m_pDocument ? m_pDocument->GetProfile() : nullptr;
  std::lock_guard<std::mutex> hold(m_profileLock);
  m_pProfile = profile;
}

// Can be called again: with the monitor already running it updates the test switch and profile,
// and at most starts a new test.
bool CNLAController::Start(bool enableTest, bool startTestNow) {
  // Set before the monitor starts, since a test at start consults it.
  m_bTestEnabled = enableTest ? 1 : 0;
  TakeProfile();
  if (!m_hWnd) m_hWnd = CreateMessageWindow(&CNLAController::WindowProc, this);
  if (!m_hWnd) {
    Q9LOG_ERROR("CNLAController::Start", "[NLA] Can not create a message dispatcher window");
    return false;
  }
  if (!m_bMonitorStarted) return InitNetworkMonitor(startTestNow);
  if (startTestNow) m_monitor.StartLocationTest();
  return true;
}

// The started flag is set only after both registration and start succeed, so the stop paths undo
// exactly what was done.
bool CNLAController::InitNetworkMonitor(bool testAtStart) {
  if (m_bMonitorStarted) return true;
  bool added = m_monitor.AddHandler(this);
  if (added && !m_monitor.Start(testAtStart)) {
    Q9LOG_ERROR("CNLAController::InitNetworkMonitor", "[NLA] Network Monitor failed to start.");
    m_monitor.RemoveHandler(this);  // a later start registers afresh
    return false;
  }
  m_bMonitorStarted = added ? 1 : 0;
  return added;
}

bool CNLAController::StopNetworkMonitor() {
  if (m_bMonitorStarted) {
    m_monitor.RemoveHandler(this);
    m_monitor.Stop();
    m_bMonitorStarted = 0;
  }
  return true;
}

void CNLAController::DisableLocationTest() {
  Q9LOG_DETAIL("CNLAController::DisableLocationTest", "[NLA] Network location test disabled");
  m_bTestEnabled = 0;
  m_location = LOCAL_NETWORK_UNKNOWN;
}

// With the test switched off the answer is unknown, and the base class's test is not run.
NetworkLocation CNLAController::TestNetworkLocation() {
  static const char* kWhere = "CNLAController::TestNetworkLocation";
  Q9LOG_DETAIL(kWhere, "[NLA]  Location test started");
  if (m_bTestEnabled) return CNetworkLocationTestImpl::TestNetworkLocation();
  Q9LOG_DETAIL(kWhere, "[NLA]  Automatic connection mode disabled - no need to test location");
  return LOCAL_NETWORK_UNKNOWN;
}

// Rebuilds the DNS suffix patterns from the profile under the lock. Without a profile the old
// patterns stay.
void CNLAController::RefreshSettings() {
  std::lock_guard<std::mutex> hold(m_profileLock);
  if (!m_pProfile) return;
  m_patterns.clear();
  for (const CString& s : m_pProfile->CorporateDnsSuffixes()) m_patterns.emplace_back(s.GetString());
}

void CNLAController::OnNetworkAvailabilityChanged(NetworkLocation location) { FireNetworkEvent(location); }

void CNLAController::OnLocationReset() { SetResult({1, 0, std::string()}); }

void CNLAController::OnNetworkChanged() {
  if (HWND w = m_hConnMgrWnd) PostMessage(w, WM_NLA_NETWORK_CHANGED, 0, 0);
}

// Both windows get the same location: the own one records it, the manager's acts on it. A missing
// window is skipped.
void CNLAController::FireNetworkEvent(NetworkLocation location) {
  Q9LOG_DETAILF("CNLAController::FireNetworkEvent", "[NLA] Fire network event. Location: %1",
                GetNetworkLocationName(location));
  if (HWND own = m_hWnd) PostMessage(own, WM_NLA_NETWORK_LOCATION, static_cast<WPARAM>(location), 0);
  if (HWND w = m_hConnMgrWnd) PostMessage(w, WM_NLA_NETWORK_LOCATION, static_cast<WPARAM>(location), 0);
}

LRESULT CNLAController::OnPowerBroadcast(WPARAM event) {
  if (event == PBT_APMSUSPEND) {
    q9doc::Always("[NLA] System is going into standby/hibernation");
    if (HWND w = m_hConnMgrWnd) PostMessage(w, WM_NLA_SYSTEM_SUSPEND, 0, 0);
    StopNetworkMonitor();
  } else if (event == PBT_APMRESUMEAUTOMATIC) {
    q9doc::Always("[NLA] System is resuming from standby/hibernation");
    // No test at start; the resume timer begins testing after its first period.
    InitNetworkMonitor(false);
    if (m_hWnd) SetTimer(m_hWnd, kResumeTimerId, m_uResumeTestMs, nullptr);
  }
  return 0;
}

void CNLAController::OnTimer(UINT_PTR id) {
  if (id != kResumeTimerId) return;
  // Repeats until a location arrives.
  SetResult({2, 0, std::string()});
  m_monitor.StartLocationTest();
}

void CNLAController::OnNetworkLocationEvent(int location) {
  // An arrived location ends the repeated tests after a resume.
  if (m_hWnd) KillTimer(m_hWnd, kResumeTimerId);
  m_location = location;
  if (m_pDocument) m_pDocument->UpdateMainWindow();
}
