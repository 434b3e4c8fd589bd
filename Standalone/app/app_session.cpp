// The application's side of the session: the profile's host, the session
// document's host, the server check of a new session, and the start and end
// of the session with the program.

#include <chrono>

#include "ConnectionMgr.h"
#include "PolicyDownloader.h"
#include "StandaloneDoc.h"
#include "StandaloneProfile.h"
#include "client_registry.h"
#include "client_resources.h"
#include "m_crypted.h"
#include "m_log.h"
#include "CaptivePortalDlg.h"
#include "WaitDlg.h"
#include "WebLogOnDlg.h"
#include "main_frame.h"
#include "standalone_app.h"

namespace {

// The server check's failure code when there is no profile.
constexpr int kCannotConnect = 12029;

}  // namespace

// ---- the profile's host ------------------------------------------------------------------

bool CClientProfileHost::IsNormalStart() const { return g_bNormalStart; }
bool CClientProfileHost::HasControlProgramOptions() const { return g_bControlProgramOptions; }
CString CClientProfileHost::GetControlProgramUser() const { return m_app.m_csUser; }
CString CClientProfileHost::GetControlProgramPassword() const { return m_app.m_csPassword; }
bool CClientProfileHost::IsAutoLaunch() const { return g_bAutoLaunch; }
int CClientProfileHost::ShowAppMessageBox(const char* text, UINT type) {
  return ::ShowAppMessageBox(nullptr, text, nullptr, type);
}

// ---- the document's host -----------------------------------------------------------------

IUnknown* CClientDocHost::GetApiObject() { return m_app.m_pZadEzorir; }
CStandaloneProfile* CClientDocHost::GetProfile() { return m_app.m_pProfile.get(); }
CString CClientDocHost::GetCurrentServer() { return m_app.m_currentServer.m_strServer; }
int CClientDocHost::ConnectCurrentServer() { return m_app.ConnectCurrentServer(); }
HWND CClientDocHost::GetMainWindow() { return m_app.GetMainFrame() ? m_app.GetMainFrame()->GetSafeHwnd() : nullptr; }
HWND CClientDocHost::GetWebLogonLoadingCtrl() {
  CMainFrame* main = m_app.GetMainFrame();
  return main && main->WebLogonWindow() ? main->WebLogonWindow()->LoadingHandle() : nullptr;
}
void CClientDocHost::UpdateCurrentServerEntry() {
  if (m_app.m_pProfile && !m_app.m_currentServer.m_strServer.IsEmpty())
    m_app.m_pProfile->UpdateServerEntry(m_app.m_currentServer.m_strServer);
}
void CClientDocHost::ClearControlProgramLogon() {
  if (!g_bControlProgramOptions) return;
  m_app.m_csHost.Empty();
  m_app.m_csUser.Empty();
  WipeString(m_app.m_csPassword);
}
CString CClientDocHost::TakeResumeSession() {
  CString resume = m_app.m_csResumeSession;
  m_app.m_csResumeSession.Empty();
  return resume;
}
bool CClientDocHost::IsControlProgramRunning() { return CStandaloneAppCore::IsControlProgramRunning(); }
void CClientDocHost::UpdateStatus() {
  if (CMainFrame* main = m_app.GetMainFrame())
    if (CSimpleModeDlg* dlg = main->Logic()) dlg->UpdateStatus();
}
void CClientDocHost::NotifyUser(const char* text) {
  if (CMainFrame* main = m_app.GetMainFrame())
    if (CSimpleModeDlg* dlg = main->Logic()) dlg->NotifyUser(text);
}
void CClientDocHost::SetConnectionMode(int mode) {
  if (CMainFrame* main = m_app.GetMainFrame())
    if (CSimpleModeDlg* dlg = main->Logic()) dlg->SetConnectionMode(mode);
}
void CClientDocHost::OnConnected() {
  if (CMainFrame* main = m_app.GetMainFrame())
    if (CSimpleModeDlg* dlg = main->Logic()) dlg->OnConnected();
}
CString CClientDocHost::GetAppTitle() { return m_app.GetAppTitle(); }
void CClientDocHost::QueueNotification(const NotificationInfo& info) {
  if (CMainFrame* main = m_app.GetMainFrame())
    if (CNotificationScheduler* scheduler = main->Scheduler()) scheduler->QueueNotification(info);
}
bool CClientDocHost::TakeSkipServerCheck() { return g_bServerChangeConfirmed.exchange(false); }
bool CClientDocHost::IsChangeServerActive() { return g_bServerDlgOpen; }
void CClientDocHost::OnCaptivePortalDetected(bool show) {
  if (CMainFrame* main = m_app.GetMainFrame()) main->Hosting().OnCaptivePortalDetected(show);
}
void CClientDocHost::OnCaptivePortalClosed() {
  if (CMainFrame* main = m_app.GetMainFrame()) main->Hosting().OnCaptivePortalClosed();
}
void CClientDocHost::StopPolicyDownload() {
  if (m_app.m_pPolicyDownloader) m_app.m_pPolicyDownloader->StopDownload();
}
IDRService* CClientDocHost::GetFirewallClient() { return m_app.m_pFirewall ? m_app.m_pFirewall->Client() : nullptr; }
bool CClientDocHost::IsCaptivePortalDialogShown() {
  CMainFrame* main = m_app.GetMainFrame();
  return main && main->CaptivePortalDlg() && !main->CaptivePortalDlg()->IsHidden();
}
void CClientDocHost::ReportNoApiObject() {
  // Every later session start ends the same way; the box is shown once a run.
  if (m_bNoApiReported) return;
  m_bNoApiReported = true;
  // From the window's own loop, not from inside the session start that found
  // it, which goes on at once.
  m_app.CallAfter([this] {
    HWND owner = m_app.GetMainFrame() ? m_app.GetMainFrame()->GetSafeHwnd() : nullptr;
    ::ShowAppMessageBox(owner, LoadClientString(IDS_API_SIGNATURE_FAILED), nullptr, MB_ICONERROR);
  });
}
void CClientDocHost::MinimizeToTray() {
  if (CMainFrame* main = m_app.GetMainFrame())
    if (CSimpleModeDlg* dlg = main->Logic()) dlg->MinimizeToTray();
}
int CClientDocHost::GetDisplayState() {
  CMainFrame* main = m_app.GetMainFrame();
  CSimpleModeDlg* dlg = main ? main->Logic() : nullptr;
  return dlg ? dlg->GetDisplayState() : 0;
}
bool CClientDocHost::IsSessionConnected() {
  CMainFrame* main = m_app.GetMainFrame();
  CSimpleModeDlg* dlg = main ? main->Logic() : nullptr;
  return dlg && dlg->IsSessionConnected();
}
CString CClientDocHost::GetServerInUse() { return m_app.m_currentServer.m_strServerInUse; }
bool CClientDocHost::GetContactedGateway(CString& host, CString& address) {
  if (!m_app.m_pConnectServer) return false;
  const CConnectServer::ContactedGateway& contacted = m_app.m_pConnectServer->GetContactedGateway();
  host = contacted.host;
  address = contacted.address;
  return !address.IsEmpty();
}
void CClientDocHost::ShowWaitBox(const int* state) {
  // A gateway that never answers the close does not keep the program from ending.
  RunWaitBox(state, m_app.GetMainFrame(), std::chrono::seconds(60));
}

// ---- the connection start's host -----------------------------------------------------

CStandaloneProfile* CClientConnectHost::GetProfile() { return m_app.m_pProfile.get(); }
IZadEzorirEx* CClientConnectHost::GetApiObject() { return m_app.m_pZadEzorir; }
UFirewallRequests* CClientConnectHost::GetFirewall() { return m_app.m_pFirewall.get(); }
ULastInfo& CClientConnectHost::CurrentServer() { return m_app.m_currentServer; }
CStandaloneDoc* CClientConnectHost::GetDocument() { return m_app.GetMainFrame() ? m_app.GetDocument() : nullptr; }
bool CClientConnectHost::HasControlProgramOptions() { return g_bControlProgramOptions; }
CString CClientConnectHost::GetControlProgramUser() { return m_app.m_csUser; }
CString CClientConnectHost::GetControlProgramPassword() { return m_app.m_csPassword; }
void CClientConnectHost::ApplyApiSettings() { m_app.ApplyApiSettings(); }
bool CClientConnectHost::DetectCaptivePortal(bool& found) {
  // The document's detection as a connection starts (the system's network list allowed).
  found = false;
  CStandaloneDoc* doc = GetDocument();
  if (!doc) return false;
  found = doc->DetectCaptivePortal(true) == 1;
  return true;
}
void CClientConnectHost::ResumeReconnectMonitoring() {
  if (CStandaloneDoc* doc = GetDocument())
    if (CConnectionMgr* manager = doc->GetConnectionMgr()) manager->ResumeReconnectMonitoring();
}
void CClientConnectHost::OnCaptivePortalDetected() {
  if (CMainFrame* main = m_app.GetMainFrame()) main->Hosting().OnCaptivePortalDetected(true);
}
bool CClientConnectHost::IsCaptivePortalFlagged() {
  CMainFrame* main = m_app.GetMainFrame();
  return main && main->Hosting().CaptivePortalFlagged();
}
void CClientConnectHost::HideCaptivePortalDlg() {
  if (CMainFrame* main = m_app.GetMainFrame()) main->Hosting().HideCaptivePortalDlg();
}

// ---- the server check --------------------------------------------------------------------

int CStandaloneApp::ConnectCurrentServer() {
  HWND owner = GetMainFrame() ? GetMainFrame()->GetSafeHwnd() : nullptr;
  // The current server as it is, unless a redirect left it on another server:
  // then the head of the server list; with no server at all the user picks one.
  if (!m_currentServer.m_strServerInUse.IsEmpty() && m_currentServer.m_strServerInUse == m_currentServer.m_strServer)
    return ConnectServer(owner, m_currentServer.m_strServerInUse, false);
  if (m_pProfile && !m_pProfile->m_serverList.empty()) {
    m_currentServer = m_pProfile->m_serverList.front();
    return ConnectServer(owner, m_currentServer.m_strServer, false);
  }
  return RunServerDialogAndConnect();
}

int CStandaloneApp::RunServerDialog() {
  CMainFrame* main = GetMainFrame();
  if (!main) return IDCANCEL_RESULT;
  const int result = main->RunServerDialog();
  if (GetMainFrame()) return result;
  // The main window was destroyed while the picker waited: the program is
  // ending, but the end of its loop went to the picker's loop.
  ExitMainLoop();
  return IDCANCEL_RESULT;
}

int CStandaloneApp::RunServerDialogAndConnect() {
  const int result = RunServerDialog();
  if (result != IDOK_RESULT) return result;
  CMainFrame* main = GetMainFrame();
  CString address = ResolveServerAddress(main ? main->ServerDialogChoice() : CString());
  m_currentServer.m_strServer = address;
  m_currentServer.m_strServerInUse = address;
  return ConnectServer(main ? main->GetSafeHwnd() : nullptr, address, false);
}

CString CStandaloneApp::ResolveServerAddress(const CString& text) const {
  if (m_pProfile)
    if (const ULastInfo* entry = m_pProfile->m_serverList.FindServer(text)) return entry->m_strServer;
  return text;
}

int CStandaloneApp::ConnectServer(HWND owner, const CString& server, bool probeOnly) {
  if (!m_pConnectServer) return kCannotConnect;
  return m_pConnectServer->ConnectServer(owner, server, probeOnly);
}

int CStandaloneApp::FinishConnectServer(const CString& dynamicFile, const CString& server) {
  if (!m_pConnectServer) return kCannotConnect;
  return m_pConnectServer->FinishConnectServer(dynamicFile, server);
}

CString CStandaloneApp::GetPolicyServerURL() const {
  return m_pPolicyDownloader ? m_pPolicyDownloader->m_strServer : CString();
}

bool CStandaloneApp::ApplyStartupSettings() {
  // 1. The servers of a trusted setup profile go to the trusted sites.
  m_pProfile->AddServerListToTrustedSites();
  m_pProfile->LoadSettings();
  // 2. The connection mode the command line asks for ("auto" only where the
  // location test has DNS suffixes to work with).
  if (m_csConnectionMode == "auto") {
    if (!m_pProfile->m_dnsSuffixes.empty()) m_pProfile->m_iConnectionMode = NLA_AUTO_CONNECT;
  } else if (m_csConnectionMode == "connected") {
    m_pProfile->m_iConnectionMode = ALWAYS_CONNECTED;
  } else if (m_csConnectionMode == "disconnected") {
    m_pProfile->m_iConnectionMode = ALWAYS_DISCONNECTED;
  }
  // 3.
  ApplyApiSettings();
  // 4.
  if (!m_pProfile->m_serverList.empty()) m_currentServer = m_pProfile->m_serverList.front();
  // 5. The control program's server (found in the list, or added at its head)
  // becomes the current one, and a start through the control program stays
  // connected. Without the control program a host only waits in m_csHost.
  if (g_bControlProgramOptions && (!m_csProfileFile.IsEmpty() || !m_csHost.IsEmpty())) {
    if (!m_csHost.IsEmpty()) {
      if (ULastInfo* entry = m_pProfile->m_serverList.FindServer(m_csHost)) {
        m_currentServer = *entry;
      } else {
        ULastInfo added;
        added.SetServer(m_csHost);
        m_pProfile->m_serverList.push_front(added);
        m_currentServer = added;
      }
    }
    m_pProfile->m_iConnectionMode = ALWAYS_CONNECTED;
    m_pProfile->SaveSettings(true);
  }
  return true;
}

void CStandaloneApp::ApplyApiSettings() {
  if (!m_pZadEzorir || !m_pProfile) return;
  m_pZadEzorir->put_Silent(m_pProfile->m_bSilent ? 1 : 0);
  m_pZadEzorir->put_UpdateFlags(m_pProfile->m_iUpdateMode);
}

// ---- start and end ----------------------------------------------------------------------

void CStandaloneApp::StartFirstSession() {
  // The connection manager's session may have found an update already: the
  // program is ending for the updater (its document is emptied on the way).
  if (!m_pDoc || m_bEndingForUpdate) return;
  int mode = m_pProfile ? m_pProfile->m_iConnectionMode : NLA_AUTO_CONNECT;
  // A client that knows no server yet asks the user for one (the server check opens the picker).
  if (mode == ALWAYS_DISCONNECTED) return;
  // The connection manager may have started one already (its first location
  // can come before this call): a second start would run a second logon
  // beside it.
  if (m_pDoc->State() != SESSION_IDLE) return;
  m_pDoc->OnNewSession(false);
}

