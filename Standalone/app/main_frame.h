// The client's main window: the frame of the main dialog with the
// application's side of its view (title, current server, start flags,
// adapters), over the session document once the application made it, and
// the windows around it: the tray panel, the notification pop-ups with their
// scheduling, the server picker and the web-logon and captive-portal hosting.
#pragma once

#include <memory>

#include "NotificationScheduler.h"
#include "ServerDlg.h"
#include "SimpleModeFrame.h"
#include "TrayMenuDlg.h"
#include "WebLogonHosting.h"

class CNotificationWnd;
class CAttentionWnd;
class CTrayMenuWnd;
class CServerDlgWnd;
class CWebLogOnDlg;
class CCaptivePortalDlg;

class CMainFrame : public CSimpleModeFrame,
                   private ITrayPanelHost,
                   private IWebLogonSite,
                   private IServerDlgHost {
 public:
  explicit CMainFrame(const wxString& title);
  ~CMainFrame() override;

  CString GetAppTitle() override;
  CString GetServerAddress() override;
  CString GetServerAlias() override;
  bool IsNormalStart() override;
  bool IsOnSecureDesktop() override;
  bool IsPickerOpen() override;
  int CountNetworkAdapters() override;
  bool TakeCredMgrUpdated() override;
  void UpdateCurrentServerEntry() override;
  DWORD SessionChecksInterval() override;
  void CheckSession() override;
  void ResetSessionTimeout() override;
  bool ReadSessionTimes(SessionTimeProperties* times) override;
  bool GetVersions(CString& build, CString& api) override;
  void ShowTrayPanel() override;
  void RefreshTrayPanel() override;
  bool PolicyDownloadRunning() override;
  void StopPolicyDownload() override { StopDownload(); }
  void ShowAttentionPopup(const char* text) override;
  void HideAttentionPopup() override;
  void SetControlText(int id, const char* text) override;

  // The pop-ups and the scheduling, once the document is attached.
  void CreateAuxiliaryWindows(const wxColour& banner, const wxColour& bannerText);
  CNotificationScheduler* Scheduler() { return m_scheduler.get(); }
  CWebLogonHosting& Hosting() { return m_hosting; }
  // The captive-portal window (null: none yet).
  void SetCaptivePortalWindow(ICaptivePortalWindow* window) { m_pCaptivePortal = window; }
  // The server picker, modal; IDOK_RESULT when a new server was accepted.
  int RunServerDialog();
  // The server text the picker's OK accepted (empty before).
  CString ServerDialogChoice() const;
  // Command 2017: the picker, then the chosen server.
  void ChangeServer();
  // Not while the picker's loop runs: that loop is ended first, and the
  // window goes once the picker has returned.
  void DestroyMainWindow() override;
  // The keyboard focus of the first show: Auto-Connect where the profile
  // lists corporate DNS suffixes, else Connect.
  void SetInitialFocus();
  // The about box (command 2070), modeless.
  void ShowAboutBox();
  CWebLogOnDlg* WebLogonWindow() const { return m_pWebLogon; }
  CCaptivePortalDlg* CaptivePortalDlg() const { return m_pCaptivePortalDlg; }

 protected:
  bool OnAuxiliaryMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  bool OnDestroyRequested() override;

 private:
  void CreateCaptivePortalWindow();
  // Shared by the panel, the hosting and the picker.
  bool HasDocument() override;
  int SessionState() override;
  int ConnectionMode() override;
  void OnAlwaysDisconnected() override;
  void SetConnectionMode(int mode) override;
  void StartTimer(UINT id, UINT milliseconds) override { CSimpleModeFrame::StartTimer(id, milliseconds); }
  void StopTimer(UINT id) override { CSimpleModeFrame::StopTimer(id); }
  // ITrayPanelHost
  CString StatusText() override;
  CString ServerAlias() override { return GetServerAlias(); }
  CString ServerAddress() override { return GetServerAddress(); }
  bool HasCorporateDnsSuffixes() override;
  bool AlwaysConnectedMode() override;
  void PostCommand(UINT id) override;
  void OnAlwaysConnected() override;
  void OnAutoConnect() override;
  void RunNetworkDiagnostics() override;
  // IWebLogonSite
  bool ApiWebLogonActive() override;
  void StopWebLogon() override;
  void CancelLogonAndReconnect() override;
  bool IsSilent() override;
  bool IsLocked() override;
  bool AlwaysConnectedEnforced() override { return AlwaysConnectedMode(); }
  CString AliasForServer(const CString& url) override;
  bool IsMainVisible() override { return IsWindowVisible(); }
  void BringMainToTop() override { BringToTop(); }
  void ClearAttention() override;
  void NotifyUser(const char* text) override;
  bool WebLogonWindowExists() override { return m_pWebLogon != nullptr; }
  bool WebLogonHiddenOrMinimized() override;
  void ShowWebLogonInFront() override;
  void SetWebLogonTitle(const CString& url, const CString& alias) override;
  ICaptivePortalWindow* CaptivePortalWindow() override { return m_pCaptivePortal; }
  DWORD AllowInternetTraffic() override;
  DWORD BlockInternetTraffic() override;
  void PauseReconnectMonitoring() override;
  void ResumeReconnectMonitoring() override;
  CString ActiveWebProbeURL() override;
  bool DetectCaptivePortal() override;
  void OnCaptivePortalPassed() override;
  void OnConnectivityEvent() override;
  void RetryServerPickerContact() override;
  // IServerDlgHost
  CStandaloneProfile* GetProfile() override;
  ULastInfo& CurrentServer() override;
  int ConnectServer(HWND owner, const CString& server, bool probeOnly) override;
  void StopDownload() override;
  void DeleteDynamicProfile() override;
  bool IsSessionEstablished() override;
  void ClearClientCertificateHash() override;
  void ShowAbout() override { ShowAboutBox(); }
  void ShowSettings() override;

  std::unique_ptr<CNotificationWnd> m_popup;
  std::unique_ptr<CAttentionWnd> m_attention;
  std::unique_ptr<CNotificationScheduler> m_scheduler;
  CTrayMenuWnd* m_pTrayPanel = nullptr;  // a top-level window, destroyed with this one
  CWebLogonHosting m_hosting{*this};
  ICaptivePortalWindow* m_pCaptivePortal = nullptr;
  CCaptivePortalDlg* m_pCaptivePortalDlg = nullptr;  // a top-level window of its own; deleted with this one
  CWebLogOnDlg* m_pWebLogon = nullptr;  // a child window; forgotten when it is destroyed
  wxColour m_banner, m_bannerText;
  bool m_bDestroyAfterPicker = false;
};
