/*
 * Steers web logon and captive portal windows through m_site, which supplies the state and carries
 * out the actions. m_bCaptivePortal ties the portal half together: detection sets it, and hiding,
 * cancelling or passing the portal clears it. While the site is locked, detection also opens
 * internet traffic and starts a retest timer, and OnTimer repeats the probe until the portal is
 * gone. Showing the portal window pauses reconnect monitoring, so the paths that end the portal
 * state resume it.
 */
#include "WebLogonHosting.h"

#include "m_log.h"

namespace {

// Success is not zero here, so results must be compared with this constant.
constexpr DWORD kFirewallSuccess = 0x20000000;
constexpr UINT kFirstRetest = 15000;
constexpr UINT kNextRetest = 5000;
constexpr int kModeDisconnected = 2;

}  // namespace

// Null arguments count as empty. Alias "Lab", url "host" and title "App" give "Lab (host) - App";
// without the alias it is "host - App".
CString WebLogonTitle(const char* url, const char* alias, const char* appTitle) {
  const CString u(url ? url : ""), a(alias ? alias : ""), title(appTitle ? appTitle : "");
  if (a.IsEmpty()) return u + " - " + title;
  if (u.IsEmpty()) return title;
  return a + " (" + u + ") - " + title;
}

CString WebLogonTitleUrl(const CString& text) {
  const int scheme = text.Find("://");
  if (scheme < 0) return text;
  const int slash = text.Find('/', scheme + 3);
  return slash < 0 ? text : text.Left(slash);
}

bool CWebLogonHosting::IsWebLogonActive() {
  const int state = m_site.SessionState();
  if (state == 10 || state == 11) return true;
  // State 1 alone is not enough; the API has to report a web logon too.
  return state == 1 && m_site.ApiWebLogonActive();
}

int CWebLogonHosting::ShowWebLogonWindow() {
  if (!IsWebLogonActive() || !m_site.WebLogonWindowExists()) return 1;
  if (m_site.IsSilent()) {
    Q9LOG_WARN("CSimpleModeDlg::ShowWebLogonWindow", "[Silent mode] Failed to show weblogon window");
    return 1;
  }
  m_site.ShowWebLogonInFront();
  return 1;
}

int CWebLogonHosting::OnWebLogOnDlgCanceled() {
  m_site.StopWebLogon();
  if (!m_site.AlwaysConnectedEnforced()) {
    m_site.OnAlwaysDisconnected();
  } else if (!m_site.HasDocument()) {
    Q9LOG_ERROR("CSimpleModeDlg::OnWebLogOnDlgCanceled", "m_pDoc is NULL");
  } else {
    m_site.CancelLogonAndReconnect();
  }
  return 1;
}

void CWebLogonHosting::OnSetWebLogonTitle(const CString& text) {
  m_site.ClearAttention();
  const CString url = WebLogonTitleUrl(text);
  const CString alias = m_site.AliasForServer(url);
  if (m_site.WebLogonWindowExists()) m_site.SetWebLogonTitle(url, alias);
}

void CWebLogonHosting::OnCaptivePortalDetected(bool found) {
  if (found) {
    // Repeated detections stop here, so traffic, timer and notice are handled once per portal.
    if (m_bCaptivePortal) return;
    m_bCaptivePortal = true;
    if (m_site.IsLocked()) {
      const DWORD rc = m_site.AllowInternetTraffic();
      if (rc != kFirewallSuccess)
        Q9LOG_ERRORF("CSimpleModeDlg::OnCaptivePortalDetected", "AllowInternetTraffic() failed: %1 error",
                     static_cast<unsigned long>(rc));
      m_site.StartTimer(TIMER_CAPTIVE_PORTAL_RETEST, kFirstRetest);
    }
    if (m_site.IsMainVisible()) ShowCaptivePortalDlg();
    else m_site.NotifyUser(kCaptivePortalAttention);
    return;
  }
  if (!m_bCaptivePortal) return;
  HideCaptivePortalDlg();
  m_site.ResumeReconnectMonitoring();
}

int CWebLogonHosting::ShowCaptivePortalDlg() {
  ICaptivePortalWindow* window = m_site.CaptivePortalWindow();
  if (!window || !m_bCaptivePortal) return 1;
  m_site.PauseReconnectMonitoring();
  // Loads the probe page only into a hidden window, so a page already in use is not replaced.
  if (window->IsHidden()) window->NavigateToUrl(m_site.ActiveWebProbeURL());
  window->ShowInFront();
  return 1;
}

int CWebLogonHosting::HideCaptivePortalDlg() {
  if (!m_bCaptivePortal) return 1;
  m_bCaptivePortal = false;
  if (ICaptivePortalWindow* window = m_site.CaptivePortalWindow()) {
    window->NavigateBlank();
    window->Hide();
  }
  if (m_site.IsMainVisible()) m_site.BringMainToTop();
  return 1;
}

void CWebLogonHosting::OnCaptivePortalDlgCancelled() {
  m_bCaptivePortal = false;
  if (!m_site.AlwaysConnectedEnforced()) m_site.SetConnectionMode(kModeDisconnected);
  if (m_site.IsLocked()) {
    // Stopped before traffic is blocked, so no retest probes through the closed firewall.
    m_site.StopTimer(TIMER_CAPTIVE_PORTAL_RETEST);
    const DWORD rc = m_site.BlockInternetTraffic();
    if (rc != kFirewallSuccess)
      Q9LOG_ERRORF("CSimpleModeDlg::OnCaptivePortalDlgCancelled", "BlockInternetTraffic() failed: %1 error",
                   static_cast<unsigned long>(rc));
  }
  m_site.ResumeReconnectMonitoring();
  if (m_site.IsMainVisible()) m_site.BringMainToTop();
}

void CWebLogonHosting::OnCaptivePortalClosed() {
  if (!m_bCaptivePortal) return;
  m_bCaptivePortal = false;
  if (ICaptivePortalWindow* window = m_site.CaptivePortalWindow()) {
    window->NavigateBlank();
    window->Hide();
  }
  if (m_site.IsMainVisible()) m_site.BringMainToTop();
  m_site.RetryServerPickerContact();
  m_site.ResumeReconnectMonitoring();
  m_site.OnCaptivePortalPassed();
}

bool CWebLogonHosting::OnTimer(UINT id) {
  if (id == TIMER_CAPTIVE_PORTAL_RETEST) {
    if (!m_site.HasDocument()) return true;
    // Stopped before probing and restarted only if the portal is still there, now with 5000
    // instead of the first 15000.
    m_site.StopTimer(TIMER_CAPTIVE_PORTAL_RETEST);
    if (m_site.DetectCaptivePortal()) m_site.StartTimer(TIMER_CAPTIVE_PORTAL_RETEST, kNextRetest);
    else OnCaptivePortalClosed();
    return true;
  }
  if (id == TIMER_CHECK_CAPTIVE_PORTAL) {
    Q9LOG_DETAIL("CSimpleModeDlg::OnTimer", "ID_TIMER_CHECK_CAPTIVE_PORTAL");
    m_site.OnConnectivityEvent();
    return true;
  }
  return false;
}
