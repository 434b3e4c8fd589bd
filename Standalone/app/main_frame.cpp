/*
 * Joins the main window to the rest of the program: it creates the pop-ups, the web-logon and
 * captive-portal windows and the tray panel, and answers their questions about session, profile
 * and server. Most answers are read afresh through wxGetApp(), with a fixed fallback when the
 * document, profile or session object is absent. CreateAuxiliaryWindows has to run before the
 * pop-ups and the web logon can show anything, and the destructor takes these parts down in a
 * fixed order. Window messages come in through OnAuxiliaryMessage; a server change runs from
 * ChangeServer through the picker to a posted restart message.
 */
#include "main_frame.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <wx/utils.h>

#include "ConnectionMgr.h"
#include "NetworkDiag.h"
#include "NotificationWnd.h"
#include "ServerDlgWnd.h"
#include "StandaloneDoc.h"
#include "TrayMenuWnd.h"
#include "URLConnect.h"
#include "UserResponse.h"
#include "WebLogOnDlg.h"
#include "AboutDlg.h"
#include "CaptivePortalDlg.h"
#include "ClientSettings.h"
#include "client_registry.h"
#include "com/runtime.h"
#include "com/ccombstr.h"
#include "client_resources.h"
#include "dlg/dialog.h"
#include "firewall_requests.h"
#include "m_log.h"
#include "m_netinfo.h"
#include "msg/remote.h"
#include "secure_desktop.h"
#include "standalone_app.h"
#include "win/codepage.h"

namespace {

// PostCommand sends this number with the command id in wParam; OnAuxiliaryMessage takes the id
// from the low 16 bits.
constexpr UINT kCommand = 0x0111;
// Posted at the end of ChangeServer for the ALWAYS_CONNECTED and NLA_AUTO_CONNECT modes.
constexpr UINT WM_RESTART_LOCATION = 32794;
// AllowInternetTraffic and BlockInternetTraffic return this when there is no firewall client whose
// result they could pass on.
constexpr DWORD kFirewallUnavailable = 1717;
// The longest web-logon title text taken from message 1074 (UTF-16 units).
constexpr std::size_t kMaxTitleUnits = 2048;

// Asks a session object for another of its interfaces. The result is empty when the object is null
// or lacks the interface, so callers test it before use; the smart pointer gives the reference
// back.
template <class I>
CComPtr<I> QueryApi(IUnknown* object) {
  CComPtr<I> result;
  if (object) object->QueryInterface(I::iid, reinterpret_cast<void**>(&result));
  return result;
}

}  // namespace

CMainFrame::CMainFrame(const wxString& title) : CSimpleModeFrame(title) {}

CMainFrame::~CMainFrame() {
  // The keyboard leaves its control while the window is whole: the toolkit
  // takes it at the top-level window's end, when a control that repaints on
  // losing it would paint into a window that is partly gone.
  if (GTK_IS_WINDOW(m_widget)) gtk_window_set_focus(GTK_WINDOW(m_widget), nullptr);
  // From here on the program has no main window: what runs while this window
  // and its base go (the window logic's end among it) must not reach a part
  // of it that is already gone.
  if (auto* app = wxDynamicCast(wxApp::GetInstance(), CStandaloneApp)) app->ForgetMainFrame();
  // The web-logon window goes while this window is whole: its end stops the
  // web logon and enables this window.
  if (CWebLogOnDlg* webLogon = std::exchange(m_pWebLogon, nullptr)) delete webLogon;
  // The member is null before the delete, so the destroy handler bound in
  // CreateCaptivePortalWindow finds no match and does nothing. That is why m_pCaptivePortal is
  // cleared by hand here.
  if (CCaptivePortalDlg* portal = std::exchange(m_pCaptivePortalDlg, nullptr)) {
    m_pCaptivePortal = nullptr;
    portal->ForgetOwner();
    delete portal;
  }
  // Undoes the SetHosting of CreateAuxiliaryWindows, so that the logic holds no pointer to
  // m_hosting during the rest of the teardown.
  if (Logic()) Logic()->SetHosting(nullptr);
  // The scheduler was given a pointer to the pop-up's logic, so it has to go before m_popup.
  m_scheduler.reset();
  m_attention.reset();
  m_popup.reset();
  if (m_pTrayPanel) m_pTrayPanel->Destroy();
}

CString CMainFrame::GetAppTitle() { return wxGetApp().GetAppTitle(); }

// The server in use wins over the configured one: with m_strServer "gw1" and m_strServerInUse
// "gw2" the answer is "gw2", and with the latter empty it is "gw1".
CString CMainFrame::GetServerAddress() {
  const ULastInfo& server = wxGetApp().m_currentServer;
  return server.m_strServerInUse.IsEmpty() ? server.m_strServer : server.m_strServerInUse;
}

CString CMainFrame::GetServerAlias() { return wxGetApp().m_currentServer.m_strAlias; }

bool CMainFrame::IsNormalStart() { return g_bNormalStart; }

bool CMainFrame::IsOnSecureDesktop() { return IsRunningOnSecureDesktop(); }

bool CMainFrame::IsPickerOpen() { return g_bServerDlgOpen; }

int CMainFrame::CountNetworkAdapters() {
  CNetworkInfo info;
  info.Init();
  return info.GetNumOfAdapters2();
}

// Reads the flag and clears it in one step, so one update is reported once and the next call
// returns false.
bool CMainFrame::TakeCredMgrUpdated() { return std::exchange(wxGetApp().m_bCredMgrUpdated, false); }

void CMainFrame::UpdateCurrentServerEntry() {
  CStandaloneApp& app = wxGetApp();
  if (app.m_pProfile && !app.m_currentServer.m_strServer.IsEmpty())
    app.m_pProfile->UpdateServerEntry(app.m_currentServer.m_strServer);
}

DWORD CMainFrame::SessionChecksInterval() { return GetSessionChecksInterval(); }

void CMainFrame::CheckSession() {
  if (IZadEzorirEx* api = wxGetApp().m_pZadEzorir) api->CheckSession();
}

void CMainFrame::ResetSessionTimeout() {
  if (IZadEzorirEx* api = wxGetApp().m_pZadEzorir) api->ResetSessionTimeout();
}

// False means that the object has no such settings interface, and *times is then untouched. True
// does not mean that the three reads worked: each has its own result field, which the caller must
// check before using the value beside it.
bool CMainFrame::ReadSessionTimes(SessionTimeProperties* times) {
  CComPtr<IZadEzorirExConnectionSettingsEx3> settings =
      QueryApi<IZadEzorirExConnectionSettingsEx3>(wxGetApp().m_pZadEzorir);
  if (!settings) return false;
  LONGLONG start = 0, maximum = 0, inactivity = 0;
  times->startResult = settings->get_SessionStartTime(&start);
  times->maximumResult = settings->get_MaximumSessionTimeout(&maximum);
  times->inactivityResult = settings->get_InactivityTimeout(&inactivity);
  times->start = start;
  times->maximum = maximum;
  times->inactivity = inactivity;
  return true;
}

// The result is true in every case; without a session object the api text is simply empty.
bool CMainFrame::GetVersions(CString& build, CString& api) {
  build = ModuleVersionText("/proc/self/exe");
  // The library that holds the session object's code.
  IZadEzorirEx* object = wxGetApp().m_pZadEzorir;
  // The first word of a COM object points to its function table, which lies in the library that
  // implements it. The path of the module holding that address is therefore the library's path.
  const std::string module = object ? q9com::ModulePath(*reinterpret_cast<void* const*>(object)) : std::string();
  api = module.empty() ? CString() : ModuleVersionText(module.c_str());
  return true;
}

// ---- the windows around the main window --------------------------------------------------

void CMainFrame::CreateAuxiliaryWindows(const wxColour& banner, const wxColour& bannerText) {
  m_banner = banner;
  m_bannerText = bannerText;
  // The pop-up comes before the scheduler below, which takes the address of its logic.
  m_popup = std::make_unique<CNotificationWnd>(GetSafeHwnd(), wxString::FromUTF8(GetAppTitle().GetString()), banner,
                                               bannerText);
  m_attention = std::make_unique<CAttentionWnd>(GetSafeHwnd(), wxString::FromUTF8(GetAppTitle().GetString()), banner,
                                                bannerText);
  // From here the window logic can call into m_hosting; the destructor takes the pointer back.
  if (Logic()) Logic()->SetHosting(&m_hosting);
  m_scheduler = std::make_unique<CNotificationScheduler>(GetSafeHwnd(), &m_popup->Logic(), [this] { return IsSilent(); });
  // The web-logon window, hidden until a web logon is active.
  WebLogonHost host;
  // The callbacks capture this window, so they must not run after it is gone; the destructor
  // deletes the web-logon window first for that reason too.
  host.appTitle = [this] { return GetAppTitle(); };
  host.alwaysConnected = [this] { return AlwaysConnectedMode(); };
  host.askYesNo = [this](const char* text) {
    return ShowAppMessageBox(GetSafeHwnd(), text, nullptr, MB_YESNO | MB_ICONQUESTION) == IDYES;
  };
  host.onCancelled = [this] { m_hosting.OnWebLogOnDlgCanceled(); };
  host.minimizeMainToTray = [this] {
    if (Logic()) Logic()->MinimizeToTray();
  };
  host.stopWebLogon = [this] { StopWebLogon(); };
  m_pWebLogon = new CWebLogOnDlg(this, std::move(host));
  // The window can be destroyed from elsewhere, and this keeps the plain pointer from dangling.
  // Destroy events of child windows travel up to this handler as well, hence the comparison with
  // the event's object; Skip lets other handlers see the event.
  m_pWebLogon->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& e) {
    e.Skip();
    if (e.GetEventObject() == m_pWebLogon) m_pWebLogon = nullptr;
  });
  CreateCaptivePortalWindow();
}

void CMainFrame::CreateCaptivePortalWindow() {
  // The captive-portal window, hidden until a portal is found.
  CaptivePortalHost portal;
  portal.appTitle = [this] { return GetAppTitle(); };
  // Reports whether the string exists in the user's interface language as FindString resolves it.
  // When it is not found, *text keeps its old value, and a null text asks only for the answer.
  portal.loadString = [](UINT id, CString* text) {
    const std::string* s = ClientResources().FindString(id, GetUserDefaultUILanguage());
    if (s && text) *text = s->c_str();
    return s != nullptr;
  };
  portal.alwaysDisconnected = [this] { return ConnectionMode() == ALWAYS_DISCONNECTED; };
  portal.silent = [this] { return IsSilent(); };
  portal.hasDocument = [this] { return HasDocument(); };
  // Without a document there is nothing to probe with, and the answer is 0, which
  // DetectCaptivePortal below also treats as no portal.
  portal.detectCaptivePortal = [] {
    CStandaloneDoc* doc = wxGetApp().GetDocument();
    return doc ? doc->DetectCaptivePortal(false) : 0;
  };
  portal.probeContent = [] { return GetActiveWebProbeContent(); };
  portal.askYesNo = [this](const char* text) {
    return ShowAppMessageBox(GetSafeHwnd(), text, nullptr, MB_YESNO | MB_ICONQUESTION) == IDYES;
  };
  portal.onClosed = [this] { m_hosting.OnCaptivePortalClosed(); };
  portal.onCancelled = [this] { m_hosting.OnCaptivePortalDlgCancelled(); };
  portal.minimizeMainToTray = [this] {
    if (Logic()) Logic()->MinimizeToTray();
  };
  portal.ownerFlashing = [this] { return Logic() && Logic()->IsAttentionRequested(); };
  portal.requestAttention = [this] { PostMessage(GetSafeHwnd(), WM_ATTENTION, 0, 0); };
  m_pCaptivePortalDlg = new CCaptivePortalDlg(this, std::move(portal));
  SetCaptivePortalWindow(m_pCaptivePortalDlg);
  m_pCaptivePortalDlg->Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& e) {
    e.Skip();
    // Both pointers are cleared together, so neither outlives the dialog. A child control's
    // destroy event fails the comparison and leaves them alone.
    if (e.GetEventObject() == m_pCaptivePortalDlg) {
      m_pCaptivePortalDlg = nullptr;
      m_pCaptivePortal = nullptr;
    }
  });
}

// A web-logon window that no longer exists counts as hidden.
bool CMainFrame::WebLogonHiddenOrMinimized() { return !m_pWebLogon || !m_pWebLogon->IsShown() || m_pWebLogon->IsIconized(); }

void CMainFrame::ShowWebLogonInFront() {
  if (!m_pWebLogon) return;
  // Restoring and showing come before Raise, which is meant for a window already on the screen.
  if (m_pWebLogon->IsIconized()) m_pWebLogon->Iconize(false);
  if (!m_pWebLogon->IsShown()) m_pWebLogon->Show();
  m_pWebLogon->Raise();
}

void CMainFrame::ShowAboutBox() {
  CStandaloneApp& app = wxGetApp();
  AboutInfo info;
  info.appTitle = GetAppTitle();
  GetVersions(info.clientVersion, info.apiVersion);
  if (CClientCustomization* custom = app.m_pCustomization.get()) {
    info.aboutText = custom->GetText(CUSTOMIZE_ABOUTTEXT, "");
    info.aboutLink = custom->GetText(CUSTOMIZE_ABOUTLINK, "");
    info.logoFile = custom->GetIcon(CUSTOMIZE_ICON, "");
    info.logoType = custom->GetIconType(CUSTOMIZE_ICON, "");
  }
  auto* box = new CAboutDlg(this, info);
  // The file is deleted as soon as the dialog is built, so the dialog must have finished with the
  // logo in its constructor and cannot go back to the path later.
  if (!info.logoFile.IsEmpty()) std::remove(info.logoFile.GetString());
  // Shown without a modal loop: the call returns at once and the main window stays usable.
  box->Show();
  box->Raise();
}

void CMainFrame::SetControlText(int id, const char* text) {
  CSimpleModeFrame::SetControlText(id, text);
  // The status refresh hides the web-logon window once the session is established or idle.
  if (id == IDC_STATUS && m_pWebLogon && m_pWebLogon->IsShown() && (SessionState() == 2 || SessionState() == 3))
    m_pWebLogon->Show(false);
}

void CMainFrame::RefreshTrayPanel() {
  if (g_hTrayPanelWnd) PostMessage(g_hTrayPanelWnd, WM_TRAYMENU_REFRESH, 0, 0);
}

// The ordinary notification is closed first, so the two pop-ups do not stand side by side. Without
// an attention window the text is dropped and the notification stays.
void CMainFrame::ShowAttentionPopup(const char* text) {
  if (!m_attention) return;
  if (m_popup) m_popup->Logic().Close();
  m_attention->Attention().SetText(text);
}

void CMainFrame::HideAttentionPopup() {
  if (m_attention) m_attention->Logic().Close();
}

// Decides what a click on the tray brings up. The checks run in order of urgency: an attention
// pop-up, a web logon in progress, a question from a policy download, and only then the panel
// itself.
void CMainFrame::ShowTrayPanel() {
  // The attention pop-up leads the user to the window; the panel stays closed.
  if (m_attention && m_attention->Logic().WindowExists()) {
    if (g_hTrayPanelWnd) PostMessage(g_hTrayPanelWnd, WM_TRAYMENU_CLOSE_PANEL, 0, 0);
    return;
  }
  if (m_popup) m_popup->Logic().Close();
  // A web logon in progress comes to the front instead.
  if (m_pWebLogon && m_pWebLogon->IsShown()) {
    m_pWebLogon->Raise();
    return;
  }
  // The connector of a policy download asks the user something: the panel
  // stays out of its way.
  if (PolicyDownloadRunning() && URLConnect::IsDialogUp()) return;
  const wxPoint at = wxGetMousePosition();
  const POINT click{at.x, at.y};
  // The first call builds the panel and hands it the click point and colours; later calls reuse
  // the same panel through SetClickPoint and ShowAt. The fixed colours stand in when no valid
  // banner colours were stored.
  if (!m_pTrayPanel) {
    m_pTrayPanel = new CTrayMenuWnd(*this, click, m_banner.IsOk() ? m_banner : wxColour(115, 132, 149),
                                    m_bannerText.IsOk() ? m_bannerText : *wxWHITE);
    return;
  }
  m_pTrayPanel->Logic().SetClickPoint(click);
  m_pTrayPanel->Logic().ShowAt();
}

bool CMainFrame::OnDestroyRequested() {
  // An exit handled while a message box waits (its loop runs the program's
  // messages) would leave that box's loop running after the window is gone:
  // the box is answered, and its caller goes on once it returns.
  return EndOpenAppMessageBoxes() > 0;
}

void CMainFrame::DestroyMainWindow() {
  // The picker is a child of this window: destroyed under its own loop, that
  // loop would use it after it was freed. Its loop is ended (a question over
  // it answered), and this window goes once the picker has returned.
  if (ServerPicker() && ServerPicker()->InModalLoop()) {
    EndOpenAppMessageBoxes();
    ServerPicker()->EndForExit();
    // RunServerDialog reads this flag when the picker has returned and calls DestroyMainWindow
    // again; the picker's loop is over by then, so that second call reaches the base class.
    m_bDestroyAfterPicker = true;
    return;
  }
  CSimpleModeFrame::DestroyMainWindow();
}

// Returns true for a message dealt with here and false for one left to the caller. Work that opens
// a window is put off with CallAfter, so the handler returns before any picker loop starts.
bool CMainFrame::OnAuxiliaryMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case WM_TIMER:
      // The notification timer belongs to the scheduler; other timer ids go to the hosting, whose
      // answer says whether it knew the id.
      if (wParam == IDT_NEXT_NOTIFICATION && m_scheduler) {
        m_scheduler->OnNotificationTimer();
        return true;
      }
      return m_hosting.OnTimer(static_cast<UINT>(wParam));
    case WM_SHOW_WEBLOGON:
      // Only over a main window in sight: a hidden or minimised one keeps it back.
      *result = IsWindowVisible() && !IsWindowMinimized() ? m_hosting.ShowWebLogonWindow() : 0;
      return true;
    case WM_COPYDATA: {
      // Message 1074 from another process: its wide text comes by value, as
      // copy-data bytes, and is cut on this copy.
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      // Copy-data with another number in dwData is not for this window and is passed on.
      if (!data || data->dwData != WM_SET_WEBLOGON_TITLE) return false;
      // cbData counts bytes, and two make one unit: 13 bytes give 6 units, with the odd byte
      // dropped. Anything beyond kMaxTitleUnits is cut, and the copy below takes its length from
      // this string, so it cannot write past it.
      std::u16string text(std::min<std::size_t>(data->cbData / 2, kMaxTitleUnits), u'\0');
      if (!text.empty()) std::memcpy(text.data(), data->lpData, text.size() * 2);
      // The sender's text may or may not end in a zero. With one, the text stops there; without
      // one, find returns npos and substr keeps the whole string.
      text = text.substr(0, text.find(u'\0'));
      m_hosting.OnSetWebLogonTitle(CString(WideToUtf8(text.c_str()).c_str()));
      *result = 0;
      return true;
    }
    case kCommand:
      if ((wParam & 0xFFFF) == ID_TRAY_ABOUT_COMMAND) {
        // The box is opened once this message has been answered, not inside the handler.
        CallAfter([this] { ShowAboutBox(); });
        *result = 0;
        return true;
      }
      if ((wParam & 0xFFFF) == IDC_CHANGE_SERVER || (wParam & 0xFFFF) == ID_CHANGE_SERVER_MENU) {
        // ChangeServer waits in the picker's own loop, so running it here would keep the sender of
        // the message waiting until the user is done.
        CallAfter([this] { ChangeServer(); });
        *result = 0;
        return true;
      }
      return false;
    default:
      return false;
  }
}

// ---- shared by the panel, the hosting and the picker --------------------------------------

bool CMainFrame::HasDocument() { return wxGetApp().GetDocument() != nullptr; }

// Without a document the state is 0.
int CMainFrame::SessionState() {
  CStandaloneDoc* doc = wxGetApp().GetDocument();
  return doc ? doc->State() : 0;
}

// Without a profile the mode counts as NLA_AUTO_CONNECT, which also decides how ChangeServer ends.
int CMainFrame::ConnectionMode() {
  CStandaloneProfile* profile = wxGetApp().m_pProfile.get();
  return profile ? profile->m_iConnectionMode : NLA_AUTO_CONNECT;
}

void CMainFrame::OnAlwaysDisconnected() {
  if (Logic()) Logic()->OnAlwaysDisconnected();
}

void CMainFrame::SetConnectionMode(int mode) {
  if (Logic()) Logic()->SetConnectionMode(mode);
}

// ---- the tray panel's host ---------------------------------------------------------------

CString CMainFrame::StatusText() { return CSimpleModeFrame::GetControlText(IDC_STATUS); }

bool CMainFrame::HasCorporateDnsSuffixes() {
  CStandaloneProfile* profile = wxGetApp().m_pProfile.get();
  return profile && !profile->m_dnsSuffixes.empty();
}

void CMainFrame::SetInitialFocus() {
  // A profile with DNS suffixes starts on the auto-connect button, any other on the connect
  // button. A hidden button is not given the focus, which then stays where it was.
  if (wxWindow* button = FindWindow(HasCorporateDnsSuffixes() ? IDC_AUTO_CONNECT : IDC_CONNECT))
    if (button->IsShown()) button->SetFocus();
}

bool CMainFrame::AlwaysConnectedMode() {
  CStandaloneProfile* profile = wxGetApp().m_pProfile.get();
  return profile && profile->m_bAlwaysConnectedMode;
}

void CMainFrame::PostCommand(UINT id) { PostMessage(GetSafeHwnd(), kCommand, id, 0); }

void CMainFrame::OnAlwaysConnected() {
  if (Logic()) Logic()->OnAlwaysConnected();
}

void CMainFrame::OnAutoConnect() {
  if (Logic()) Logic()->OnAutoConnect();
}

// The leading :: picks the free function; without it the name would mean this method.
void CMainFrame::RunNetworkDiagnostics() { ::RunNetworkDiagnostics(GetSafeHwnd(), GetServerAddress()); }

// ---- the web-logon and captive-portal hosting's site ---------------------------------------

bool CMainFrame::ApiWebLogonActive() {
  // An object without IZadEzorirLoginEx2 runs no web logon.
  CComPtr<IZadEzorirLoginEx2> login = QueryApi<IZadEzorirLoginEx2>(wxGetApp().m_pZadEzorir);
  VARIANT_BOOL active = 0;
  // A COM true is -1 and not 1, hence the comparison with 0. A missing interface or a failed call
  // counts as no web logon.
  return login && SUCCEEDED(login->IsWebLogonActive(&active)) && active != 0;
}

void CMainFrame::StopWebLogon() {
  if (CComPtr<IZadEzorirLoginEx> login = QueryApi<IZadEzorirLoginEx>(wxGetApp().m_pZadEzorir)) login->Stop();
}

// The running logon is cancelled before the reconnect is asked for, so the new attempt does not
// meet the old one.
void CMainFrame::CancelLogonAndReconnect() {
  if (CStandaloneDoc* doc = wxGetApp().GetDocument()) {
    doc->CancelLogon();
    doc->ReconnectSession(true);
  }
}

bool CMainFrame::IsSilent() {
  CStandaloneProfile* profile = wxGetApp().m_pProfile.get();
  return profile && profile->m_bSilent;
}

bool CMainFrame::IsLocked() {
  CStandaloneProfile* profile = wxGetApp().m_pProfile.get();
  return profile && profile->m_bLockedMode;
}

// Looks up the given address first and then the current server. If "gw2" is not in the list but
// the current server "gw1" is, with the alias "Office", the answer is "Office"; with neither
// listed it is empty.
CString CMainFrame::AliasForServer(const CString& url) {
  CStandaloneApp& app = wxGetApp();
  const ULastInfo* entry = app.m_pProfile ? app.m_pProfile->m_serverList.FindServer(url) : nullptr;
  if (!entry && app.m_pProfile) entry = app.m_pProfile->m_serverList.FindServer(app.m_currentServer.m_strServer);
  return entry ? entry->m_strAlias : CString();
}

void CMainFrame::ClearAttention() {
  if (Logic()) Logic()->ClearAttention();
}

void CMainFrame::NotifyUser(const char* text) {
  if (Logic()) Logic()->NotifyUser(text);
}

void CMainFrame::SetWebLogonTitle(const CString& url, const CString& alias) {
  if (m_pWebLogon) m_pWebLogon->SetTitle(url, alias);
}

DWORD CMainFrame::AllowInternetTraffic() {
  UFirewallRequests* firewall = wxGetApp().m_pFirewall.get();
  // Both the firewall object and its client may be absent, so each is tested before the call.
  return firewall && firewall->Client() ? firewall->Client()->AllowInternetTraffic() : kFirewallUnavailable;
}

DWORD CMainFrame::BlockInternetTraffic() {
  UFirewallRequests* firewall = wxGetApp().m_pFirewall.get();
  return firewall && firewall->Client() ? firewall->Client()->BlockInternetTraffic() : kFirewallUnavailable;
}

void CMainFrame::PauseReconnectMonitoring() {
  if (CStandaloneDoc* doc = wxGetApp().GetDocument())
    if (CConnectionMgr* manager = doc->GetConnectionMgr()) manager->PauseReconnectMonitoring();
}

void CMainFrame::ResumeReconnectMonitoring() {
  if (CStandaloneDoc* doc = wxGetApp().GetDocument())
    if (CConnectionMgr* manager = doc->GetConnectionMgr()) manager->ResumeReconnectMonitoring();
}

CString CMainFrame::ActiveWebProbeURL() { return GetActiveWebProbeURL(); }

// Only the result 1 counts as a portal; other values, and a missing document, give false.
bool CMainFrame::DetectCaptivePortal() {
  CStandaloneDoc* doc = wxGetApp().GetDocument();
  return doc && doc->DetectCaptivePortal(false) == 1;
}

void CMainFrame::OnCaptivePortalPassed() {
  if (CStandaloneDoc* doc = wxGetApp().GetDocument()) doc->OnCaptivePortalPassed();
}

void CMainFrame::OnConnectivityEvent() {
  if (CStandaloneDoc* doc = wxGetApp().GetDocument()) doc->OnConnectivityEvent();
}

void CMainFrame::RetryServerPickerContact() {
  // The busy flag is set only while RunServerDialog has the picker running, so a picker object
  // left over from an earlier run is not asked to retry.
  if (ServerPicker() && wxGetApp().m_bServerPickerBusy) ServerPicker()->Logic().RetryContact();
}

// ---- the server picker ---------------------------------------------------------------------

CStandaloneProfile* CMainFrame::GetProfile() { return wxGetApp().m_pProfile.get(); }

ULastInfo& CMainFrame::CurrentServer() { return wxGetApp().m_currentServer; }

int CMainFrame::ConnectServer(HWND owner, const CString& server, bool probeOnly) {
  return wxGetApp().ConnectServer(owner, server, probeOnly);
}

bool CMainFrame::PolicyDownloadRunning() {
  const CSPolicyDownloader* downloader = wxGetApp().m_pPolicyDownloader.get();
  return downloader && downloader->m_bDownloading;
}

void CMainFrame::StopDownload() {
  if (CSPolicyDownloader* downloader = wxGetApp().m_pPolicyDownloader.get()) downloader->StopDownload();
}

void CMainFrame::DeleteDynamicProfile() {
  CSPolicyDownloader* downloader = wxGetApp().m_pPolicyDownloader.get();
  // The stored path is left as it is, so a second call tries the same file again; unlink then just
  // fails, and its result is not used.
  if (downloader && !downloader->m_strDynamicProfilePath.IsEmpty()) ::unlink(downloader->m_strDynamicProfilePath);
}

bool CMainFrame::IsSessionEstablished() { return SessionState() == SESSION_ESTABLISHED; }

void CMainFrame::ClearClientCertificateHash() {
  if (CComPtr<IZadEzorirExConnectionSettingsEx> settings =
          QueryApi<IZadEzorirExConnectionSettingsEx>(wxGetApp().m_pZadEzorir)) {
    CComBSTR empty(u"");
    settings->put_ClientCertificateHash(empty);
  }
}

// Runs the picker in its own loop and returns its result. In always-connected mode it is
// read-only. The loop handles other messages too, so an exit can be requested before it returns.
int CMainFrame::RunServerDialog() {
  CStandaloneApp& app = wxGetApp();
  const bool readOnly = app.m_pProfile && app.m_pProfile->m_bAlwaysConnectedMode;
  app.m_bServerPickerBusy = true;
  const int result = RunServerPicker(*this, readOnly, [this](const char* text) {
    // The application's question dialog, over the picker that asks it.
    CUserResponse question(ServerPicker() ? static_cast<wxWindow*>(ServerPicker()) : this, text);
    return question.Ask() == CUserResponse::kYes;
  });
  app.m_bServerPickerBusy = false;
  // The exit that DestroyMainWindow put off is taken up here. The exchange clears the flag so that
  // it happens once, and CallAfter lets this method and its callers return before the window goes.
  if (std::exchange(m_bDestroyAfterPicker, false)) CallAfter([this] { DestroyMainWindow(); });
  return result;
}

// Empty when there is no picker.
CString CMainFrame::ServerDialogChoice() const { return ServerPicker() ? ServerPicker()->Logic().ContactText() : CString(); }

void CMainFrame::ShowSettings() {
  // Over the picker that asks for it.
  if (CClientSettings* settings = wxGetApp().ClientSettings())
    settings->DoModal(ServerPicker() ? static_cast<wxWindow*>(ServerPicker()) : this);
}

// Lets the user pick another server and switches to it. Nothing happens without a document, while
// the connection manager is busy or on the secure desktop. A cancelled picker still clears the old
// status texts but leaves the server as it was.
void CMainFrame::ChangeServer() {
  static const char* kWhere = "CSimpleModeDlg::ChangeServer";
  CStandaloneApp& app = wxGetApp();
  CStandaloneDoc* doc = app.GetDocument();
  if (!doc || (doc->GetConnectionMgr() && doc->GetConnectionMgr()->IsStateBusy())) return;
  if (IsRunningOnSecureDesktop()) {
    Q9LOG_ERROR(kWhere, "Server can not be changed while in VWK");
    return;
  }
  g_bAutoLaunch = false;
  // The program may end while the picker waits (its loop runs the exit): this
  // window and the document may be gone when it returns.
  wxWeakRef<CMainFrame> self(this);
  const int result = app.RunServerDialog();
  // The document is fetched again because the pointer from before the picker may no longer be
  // valid.
  doc = app.GetDocument();
  if (!self || !doc) return;
  if (CFavoriteItem* vpn = doc->GetVPNFavorite(true)) vpn->ClearStatusText();
  doc->m_session.ClearStatusText();
  if (result != IDOK_RESULT) return;
  // The old connection is turned off before the new server is put in place.
  if (Logic()) Logic()->OnDisableVPN();
  CSPolicyDownloader* downloader = app.m_pPolicyDownloader.get();
  const CString chosen = ServerPicker()->Logic().ContactText();
  CString address = chosen;
  // If the profile's list has an entry for the chosen text, the entry's own address is used;
  // otherwise the text is taken as it was entered.
  if (app.m_pProfile)
    if (ULastInfo* entry = app.m_pProfile->m_serverList.FindServer(chosen)) address = entry->m_strServer;
  if (downloader) app.FinishConnectServer(downloader->m_strDynamicProfilePath, address);
  // Works on the application's current server, so it has to follow FinishConnectServer; the
  // profile is saved after both.
  UpdateCurrentServerEntry();
  if (Logic()) Logic()->UpdateStatus();
  if (app.m_pProfile) app.m_pProfile->SaveSettings(true);
  SetFocus();
  const int mode = ConnectionMode();
  // The message is posted, so the restart is handled after this method has returned. With no
  // profile ConnectionMode gives NLA_AUTO_CONNECT, and the message is posted then too; other modes
  // only refresh the status.
  if (mode == ALWAYS_CONNECTED || mode == NLA_AUTO_CONNECT) PostMessage(GetSafeHwnd(), WM_RESTART_LOCATION, 0, 0);
  else if (Logic()) Logic()->UpdateStatus();
}
