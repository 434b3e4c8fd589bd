// The main window's hosting of the web-logon window and of the captive-portal
// window: when they are shown, hidden and titled, what cancelling them does,
// and how a captive portal pauses reconnection and, in locked mode, lets
// Internet traffic through the firewall service until it is passed (timer 26)
// . The windows, the session document and the firewall service are reached
// through IWebLogonSite; the captive-portal window itself through
// ICaptivePortalWindow, which its own module supplies. User-interface thread
// only.
#pragma once

#include "m_strings.h"
#include "win/types.h"

// Timers of the main window.
enum : UINT { TIMER_CAPTIVE_PORTAL_RETEST = 26, TIMER_CHECK_CAPTIVE_PORTAL = 29 };
// Messages of the main window.
constexpr UINT WM_SHOW_WEBLOGON = 0x0400 + 49;       // 1073
constexpr UINT WM_SET_WEBLOGON_TITLE = 0x0400 + 50;  // 1074
// String 137.
constexpr const char* kCaptivePortalAttention = "Click here\nfor network logon...";

// The captive-portal window (dialog 2141) as the main window uses it.
class ICaptivePortalWindow {
 public:
  virtual ~ICaptivePortalWindow() = default;
  virtual bool IsHidden() = 0;     // not shown (and not minimised)
  virtual bool IsMinimized() = 0;
  virtual void NavigateToUrl(const char* url) = 0;
  virtual void NavigateBlank() = 0;
  // Shows it (restored when minimised) in the foreground, on top.
  virtual void ShowInFront() = 0;
  virtual void Hide() = 0;
};

// The web-logon window's title: alias " (" URL ") - " title, the title alone
// for an alias without URL, URL " - " title without an alias.
CString WebLogonTitle(const char* url, const char* alias, const char* appTitle);
// Message 1074's text cut to its scheme and host (the whole text without a
// "/" after the "://"); texts without "://" stay as they are.
CString WebLogonTitleUrl(const CString& text);

class IWebLogonSite {
 public:
  virtual ~IWebLogonSite() = default;
  // The session.
  virtual bool HasDocument() = 0;
  virtual int SessionState() = 0;
  // The API's IZadEzorirLoginEx2::IsWebLogonActive; false when the object
  // lacks the interface or the call fails.
  virtual bool ApiWebLogonActive() = 0;
  virtual void StopWebLogon() = 0;
  virtual void CancelLogonAndReconnect() = 0;
  // The profile.
  virtual bool IsSilent() = 0;
  virtual bool IsLocked() = 0;
  virtual bool AlwaysConnectedEnforced() = 0;
  virtual int ConnectionMode() = 0;
  // The server list's entry for the text (address or alias), else the current
  // server's: its alias (empty without an entry).
  virtual CString AliasForServer(const CString& url) = 0;
  // The main window.
  virtual bool IsMainVisible() = 0;
  virtual void BringMainToTop() = 0;
  virtual void ClearAttention() = 0;
  virtual void NotifyUser(const char* text) = 0;
  virtual void SetConnectionMode(int mode) = 0;
  // The Disconnect button's steps: always disconnected, and the secure desktop left.
  virtual void OnAlwaysDisconnected() = 0;
  virtual void StartTimer(UINT id, UINT milliseconds) = 0;
  virtual void StopTimer(UINT id) = 0;
  // The web-logon window (null: none).
  virtual bool WebLogonWindowExists() = 0;
  virtual bool WebLogonHiddenOrMinimized() = 0;
  virtual void ShowWebLogonInFront() = 0;
  virtual void SetWebLogonTitle(const CString& url, const CString& alias) = 0;
  virtual ICaptivePortalWindow* CaptivePortalWindow() = 0;
  // The firewall service (0x20000000: success).
  virtual DWORD AllowInternetTraffic() = 0;
  virtual DWORD BlockInternetTraffic() = 0;
  // The connection manager's reconnect monitoring.
  virtual void PauseReconnectMonitoring() = 0;
  virtual void ResumeReconnectMonitoring() = 0;
  virtual CString ActiveWebProbeURL() = 0;
  // The document's portal test (true: a portal still answers), its reopening
  // of what the portal interrupted and its connectivity event.
  virtual bool DetectCaptivePortal() = 0;
  virtual void OnCaptivePortalPassed() = 0;
  virtual void OnConnectivityEvent() = 0;
  // The server picker resumes its pending contact.
  virtual void RetryServerPickerContact() = 0;
};

class CWebLogonHosting {
 public:
  explicit CWebLogonHosting(IWebLogonSite& site) : m_site(site) {}

  bool IsWebLogonActive();
  int ShowWebLogonWindow();
  int OnWebLogOnDlgCanceled();
  // Message 1074 (the text is the caller's copy).
  void OnSetWebLogonTitle(const CString& text);

  void OnCaptivePortalDetected(bool found);
  int ShowCaptivePortalDlg();
  int HideCaptivePortalDlg();
  void OnCaptivePortalDlgCancelled();
  void OnCaptivePortalClosed();
  // Timers 26 and 29; true when the id is one of them.
  bool OnTimer(UINT id);

  bool CaptivePortalFlagged() const { return m_bCaptivePortal; }

 private:
  IWebLogonSite& m_site;
  bool m_bCaptivePortal = false;
};
