/*
 * Builds the program's main window and stands between the window system and the logic object that
 * decides what happens. The constructor makes the controls and a message-layer window; Attach
 * later adds the logic, the tray icon, the clock timer and the power watch, so code that can run
 * before it tests those pointers for null. Buttons, menu commands and posted messages go through
 * OnCommand or OnWindowMessage to the logic, which calls back through the view methods to change
 * controls, timers and tray. Work that opens a box or may end the window is put off to the
 * window's own loop. DestroyMainWindow ends it all, in steps that may be entered again.
 */
#include "SimpleModeFrame.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/image.h>
#include <wx/settings.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/tglbtn.h>

#include <glib-unix.h>
#include <signal.h>

#include <chrono>
#include <cstring>

#include "ButtonVE2.h"
#include "DetailsSheet.h"
#include "DiagnosticsReport.h"
#include "GraphStatic.h"
#include "XColorStatic.h"
#include "ServerDlgWnd.h"
#include "SolictlIpc.h"
#include "StandaloneDoc.h"
#include "SystemTray.h"
#include "ToolkitVisibility.h"
#include "TrayMenuDlg.h"
#include "WxTrayShell.h"
#include "m_log.h"
#include "power/logind.h"
#include "singletone_app.h"

namespace {

// The number of Win32's WM_COMMAND. It is used in both directions: OnWindowMessage receives
// commands under it, and OnCommand hands ids it doesn't know to OnAuxiliaryMessage under it.
constexpr UINT WM_COMMAND_MSG = 0x0111;

}  // namespace

// First of two steps. From here until Attach the window can already receive messages and clicks
// while m_logic is null, which is why the handlers below have a fallback or do nothing.
CSimpleModeFrame::CSimpleModeFrame(const wxString& title)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX)) {
  q9ui::FollowToolkitVisibility(this);
  SetBackgroundColour(*wxWHITE);
  // These numbers are known only at run time, so OnWindowMessage compares them with if statements
  // ahead of its switch.
  m_uLocateFirst = q9::system::g_uLocateFirstMessage;
  m_uMultipleInstance = q9::system::g_uMultipleInstanceMessage;
  m_uVpnStart = RegisterWindowMessageA(solictl::kMsgVpnStart);
  m_uVpnInfo = RegisterWindowMessageA(solictl::kMsgVpnInfo);
  m_uVpnSession = RegisterWindowMessageA(solictl::kMsgVpnSession);
  m_uTaskbarCreated = RegisterWindowMessageA("TaskbarCreated");
  BuildControls();
  // The frame goes along as the window's user data, from which WindowProc gets it back.
  m_hWnd = CreateMessageWindow(WindowProc, this);
  // The close box and Esc hide the window to the tray; the program runs on.
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
    // A close that can't be vetoed, or one that comes after DestroyMainWindow has committed
    // itself, is skipped on to the default handling, which destroys the frame.
    if (!event.CanVeto() || m_bDestroying) {
      event.Skip();
      return;
    }
    event.Veto();
    if (m_logic) m_logic->MinimizeToTray();
    else Show(false);
  });
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
    // The hook sees keys before the focused control does. Without Skip no other key would reach
    // the controls.
    if (event.GetKeyCode() != WXK_ESCAPE) {
      event.Skip();
      return;
    }
    if (m_logic) m_logic->MinimizeToTray();
    else Show(false);
  });
  // Restored from the taskbar: the attention request ends and a web logon shows again.
  Bind(wxEVT_ICONIZE, [this](wxIconizeEvent& event) {
    event.Skip();
    if (!event.IsIconized() && m_logic) m_logic->OnRestored();
  });
  // Button events travel up from the child controls, so this one binding serves them all by id.
  Bind(wxEVT_BUTTON, [this](wxCommandEvent& event) { OnCommand(event.GetId()); });
  // A failure is only logged and the window goes on working. Attach then tests PublishedId before
  // it exports the number.
  if (!m_published.Publish(m_hWnd, title.utf8_str()))
    Q9LOG_ERRORF("CSimpleModeDlg::CSimpleModeDlg", "The main window cannot be reached by other processes (error: %1)",
                 static_cast<unsigned>(GetLastError()));
}

// The order matters: whatever holds a pointer or reference to this frame, or posts to m_hWnd, goes
// before what it depends on.
CSimpleModeFrame::~CSimpleModeFrame() {
  // The waits below dispatch this thread's messages: none may reach a window
  // whose derived part is already gone (a clock tick through its view).
  m_bIgnoreMessages = true;
  m_details.reset();
  // The signal callbacks hold a bare pointer to this frame, so they must be gone before it is. A
  // source that was not added is 0 and is passed over.
  for (unsigned source : m_signalSources)
    if (source) g_source_remove(source);
  m_power.reset();
  m_published.Unpublish();
  // The tray object was built on a reference to the shell, so it goes first.
  m_tray.reset();
  m_trayShell.reset();
  if (m_hWnd) DestroyWindow(m_hWnd);
  m_logic.reset();
  // The program ends with its main window, also while other top-level windows
  // (a favourite's or the logon's hidden host) are left.
  if (wxTheApp) wxTheApp->ExitMainLoop();
}

// Graph 0 takes what was received and graph 1 what was sent, each in its own series 0.
void CSimpleModeFrame::AddGraphSample(std::uint64_t receiveBits, std::uint64_t sendBits) {
  m_graphs[0]->AddValue(0, static_cast<double>(receiveBits));
  m_graphs[1]->AddValue(0, static_cast<double>(sendBits));
}

void CSimpleModeFrame::AddGraphGaps(int count) {
  for (CGraphStatic* g : m_graphs) g->AddGapToAll(count);
}

// Second step, needed before the window does real work. The document and profile are kept as plain
// pointers, and the document is called again in DestroyMainWindow, so it must still exist then.
void CSimpleModeFrame::Attach(CStandaloneDoc* doc, CStandaloneProfile* profile) {
  // The window's number for the processes the client starts.
  if (PublishedId()) setenv(Q9_CLIENT_WINDOW_VARIABLE, SFormat("%u", PublishedId()).GetString(), 1);
  m_pDoc = doc;
  m_pProfile = profile;
  m_logic = std::make_unique<CSimpleModeDlg>(*this, doc, profile);
  m_logic->SetRegisteredMessages(m_uVpnStart, m_uVpnInfo, m_uVpnSession);
  // The tray icon with its table of keyed series (the branded icons).
  m_trayShell = std::make_unique<CWxTrayShell>(m_hWnd);
  m_tray = std::make_unique<CBalloonSystemTray>(*m_trayShell);
  // Picks one of two icon sets for the same tray keys. For example, the busy key steps through 228
  // and 229 in the generic set, but through the eight icons 239 to 246 in the other. SetTrayKey
  // later chooses only by key, so a state needs an entry in both sets.
  const bool g = m_bGenericTray;
  const UINT disconnected = g ? 2104 : 235;
  m_tray->Create(m_hWnd, SFormat("%s - %s", GetAppTitle().GetString(), MainWindowString(65004)), disconnected);
  m_tray->SetIconSeries(TRAY_DISCONNECTED, disconnected);
  m_tray->StoreIconSeries(TRAY_BUSY, g ? CSystemTray::IconSeries({228, 229}, 300)
                                       : CSystemTray::IconSeries({239, 240, 241, 242, 243, 244, 245, 246}, 300));
  m_tray->StoreIconSeries(TRAY_ATTENTION, g ? CSystemTray::IconSeries({214, 215}, 500)
                                            : CSystemTray::IconSeries({237, 238}, 500));
  m_tray->SetIconSeries(TRAY_CONNECTED, g ? 2088 : 236);
  m_tray->SetIconSeries(TRAY_WAITING, g ? 227 : 247);
  StartTimer(TIMER_CLOCK, 1000);
  // The machine's shutdown waits for the session to close; a sleep for the suspend's time to be taken.
  m_power = std::make_unique<q9power::LogindWatch>();
  // Without logind the program still runs; CreateShutdownBlock then asks m_power whether anything
  // is held before it reports a block.
  if (!m_power->Start(m_hWnd, WM_MAIN_POWER, GetAppTitle().GetString(), MainWindowString(2080),
                      MainWindowString(2080)))
    Q9LOG_DETAIL("CSimpleModeDlg::OnInitDialog", "logind is not reachable; shutdown and sleep are not held");
  // The end of the desktop session.
  auto endSession = [](gpointer self) -> gboolean {
    // GLib calls this from the main loop rather than in signal context, so posting a message is
    // allowed here.
    PostMessage(static_cast<CSimpleModeFrame*>(self)->m_hWnd, WM_MAIN_POWER, 0, 0);
    // Keeps the source installed, so a repeated signal is seen too and the stored id stays valid
    // for the destructor's g_source_remove.
    return G_SOURCE_CONTINUE;
  };
  m_signalSources[0] = g_unix_signal_add(SIGTERM, endSession, this);
  m_signalSources[1] = g_unix_signal_add(SIGHUP, endSession, this);
  m_logic->UpdateStatus();
  // Posted rather than called, so it is handled from the queue after the set-up above.
  PostMessage(m_hWnd, WM_MAIN_NLA_START, 0, 0);
}

bool CSimpleModeFrame::CreateShutdownBlock() { return m_power && m_power->HoldsShutdown(); }

void CSimpleModeFrame::ReleaseShutdownBlock() {
  if (m_power) m_power->ReleaseShutdown();
}

wxWindow* CSimpleModeFrame::Control(int id) const {
  auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second;
}

// Common end point for buttons and for commands that arrive as messages. Control ids and menu ids
// for the same action share a case.
void CSimpleModeFrame::OnCommand(int id) {
  if (!m_logic) return;
  switch (id) {
    case IDC_AUTO_CONNECT:
    case ID_MENU_AUTO_CONNECT:
      m_logic->OnAutoConnect();
      break;
    case IDC_CONNECT:
    case ID_MENU_CONNECT:
      m_logic->OnAlwaysConnected();
      break;
    case IDC_DISCONNECT:
    case ID_MENU_DISCONNECT:
      m_logic->OnAlwaysDisconnected();
      break;
    case IDC_RETRY_AUTH:
      m_logic->OnDisconnectCommand();
      break;
    case ID_EXIT_COMMAND:
      m_logic->OnExitCommand();
      break;
    case ID_TOGGLE_VISIBILITY:
      ToggleAppVisibility();
      break;
    case IDC_SHOW_GRAPH:
      OnShowGraph();
      break;
    case IDC_VIEW_DETAILS:
    case ID_VIEW_DETAILS_COMMAND:
      OnBnClickedDetails(-1);
      break;
    case IDC_NOTIFICATIONS:
      OnShowNotifications();
      break;
    case ID_DIAGNOSTICS_REPORT_COMMAND:
      // The report's file chooser is modal: it runs from the window's own loop, not inside the command.
      CallAfter([this] { q9logview::RunDiagnosticsReport(this); });
      break;
    default: {
      // Ids not listed above are offered as a command message, and the answer is dropped because a
      // click has nobody waiting for it.
      LRESULT ignored = 0;
      OnAuxiliaryMessage(WM_COMMAND_MSG, static_cast<WPARAM>(id), 0, &ignored);
      break;
    }
  }
  // A mode button shows the stored mode, not the click.
  if (id == IDC_AUTO_CONNECT || id == IDC_CONNECT || id == IDC_DISCONNECT) m_logic->UpdateModeButtons();
}

// The sheet is made at first use and kept for later calls until DestroyDetailsWindow or the
// destructor drops it.
void CSimpleModeFrame::OnBnClickedDetails(int tab) {
  if (!m_details) m_details = std::make_unique<CDetailsPropertySheet>(*this);
  m_details->Show(tab);
}

void CSimpleModeFrame::DestroyDetailsWindow() { m_details.reset(); }

void CSimpleModeFrame::OnShowNotifications() {
  // Refills the list of a sheet that already exists; one that doesn't is made by the next call.
  if (m_details) m_details->Notifications().FillList();
  OnBnClickedDetails(CDetailsPropertySheet::TAB_NOTIFICATIONS);
}

// While m_pServerDlg is set the same dialog is run again, and the host, readOnly and yesNo of the
// later call are not used. The first host must therefore live as long as the dialog.
int CSimpleModeFrame::RunServerPicker(IServerDlgHost& host, bool readOnly, std::function<bool(const char*)> yesNo) {
  if (!m_pServerDlg)
    m_pServerDlg = new CServerDlgWnd(this, host, readOnly, wxString::FromUTF8(GetAppTitle().GetString()), std::move(yesNo));
  return m_pServerDlg->RunModal();
}

void CSimpleModeFrame::BringToTop() {
  if (IsIconized()) Iconize(false);
  Show(true);
  Raise();
}

void CSimpleModeFrame::ToggleAppVisibility() {
  if (m_logic) m_logic->ToggleAppVisibility();
  else BringToTop();
}

// ---- the view --------------------------------------------------------------------------

void CSimpleModeFrame::SetControlText(int id, const char* text) {
  wxWindow* w = Control(id);
  if (!w) return;
  // This class takes its text through SetText, the other controls through SetLabel. A null text
  // counts as empty in both.
  if (auto* t = dynamic_cast<CXColorStatic*>(w)) t->SetText(text ? text : "");
  else w->SetLabel(wxString::FromUTF8(text ? text : ""));
  // The countdown explains itself.
  if (id == IDC_DURATION) {
    // 15 is the length of "Session expires", so only the start is compared: "Session expires in 5
    // min" gets the tooltip, and any other text, or null, removes it.
    const bool expiry = text && std::strncmp(text, "Session expires", 15) == 0;
    if (expiry) w->SetToolTip("Maximum Session Timeout: Remaining time before session disconnects");
    else w->UnsetToolTip();
  }
}

CString CSimpleModeFrame::GetControlText(int id) {
  wxWindow* w = Control(id);
  return w ? CString(w->GetLabel().utf8_str()) : CString();
}

void CSimpleModeFrame::ShowControl(int id, bool show) {
  // This button has its own routine for showing and hiding, so it must not be switched directly
  // below.
  if (id == IDC_AUTO_CONNECT) {
    ShowAutoConnectButton(show);
    return;
  }
  wxWindow* w = Control(id);
  if (w && w->IsShown() != show) w->Show(show);
}

void CSimpleModeFrame::EnableControl(int id, bool enable) {
  if (wxWindow* w = Control(id)) w->Enable(enable);
}

void CSimpleModeFrame::SetCheck(int id, bool checked) {
  // The cast gives null both for an unknown id and for a control of another class, so such calls
  // do nothing.
  if (auto* b = dynamic_cast<CButtonVE2*>(Control(id))) b->SetCheck(checked ? 1 : 0);
}

bool CSimpleModeFrame::IsWindowVisible() { return IsShown(); }
bool CSimpleModeFrame::IsWindowMinimized() { return IsIconized(); }
void CSimpleModeFrame::HideWindow() { Show(false); }
void CSimpleModeFrame::ShowAndRaise() { BringToTop(); }

void CSimpleModeFrame::Flash(bool on) {
  if (on) RequestUserAttention(wxUSER_ATTENTION_ERROR);
}

// May be called repeatedly. m_bDestroyAsked records the wish, an open box puts the rest off, and
// WM_MAIN_DESTROY_AGAIN leads back here. A call that comes in while the document is closing
// returns early, and the outer call finishes the job.
void CSimpleModeFrame::DestroyMainWindow() {
  if (m_bDestroying) return;
  m_bDestroyAsked = true;
  // Tried again as each box returns, not at once: a message posted again
  // and again from inside a box's loop would keep that loop from ever
  // seeing its answer.
  if (OnDestroyRequested()) return;
  // A session still open is closed first, under the document's wait box,
  // whose loop may ask for this again.
  if (m_bAskingDocument) return;
  if (m_pDoc) {
    m_bAskingDocument = true;
    // Called for its effect of closing the session; its result is not looked at, and destruction
    // follows.
    m_pDoc->CanCloseFrame();
    m_bAskingDocument = false;
  }
  // Set before Destroy, which for a top-level window only schedules the deletion. Further calls
  // return at the top, and the close handler stops vetoing.
  m_bDestroying = true;
  Destroy();
}

void CSimpleModeFrame::PostToSelf(UINT message, WPARAM wParam, LPARAM lParam) {
  PostMessage(m_hWnd, message, wParam, lParam);
}

// The ticks come back to m_hWnd as WM_TIMER with this id in wParam.
void CSimpleModeFrame::StartTimer(UINT id, UINT milliseconds) { SetTimer(m_hWnd, id, milliseconds, nullptr); }
void CSimpleModeFrame::StopTimer(UINT id) { KillTimer(m_hWnd, id); }

// A negative key leaves the icon as it is.
void CSimpleModeFrame::SetTrayKey(int key) {
  if (m_tray && key >= 0) m_tray->StartAnimation(static_cast<UINT>(key));
}

void CSimpleModeFrame::SetTrayTooltip(const char* text) {
  if (m_tray) m_tray->SetTooltipText(text);
}

void CSimpleModeFrame::ShowBalloon(const char* text, const char* title, DWORD infoFlags) {
  if (m_tray) m_tray->ShowBalloon(text, title, infoFlags);
}

void CSimpleModeFrame::ClearBalloon() {
  if (m_tray) m_tray->ClearBalloon();
}

// The tray panel's window while it lives (NotificationWnd.h).
extern HWND g_hTrayPanelWnd;

// True only if a panel was shown and has been told to close. SendMessage returns after the panel
// has handled it, so the caller can rely on that.
bool CSimpleModeFrame::CloseOpenTrayPanel() {
  const wxWindow* panel = wxWindow::FindWindowById(IDD_TRAY_MENU);
  if (!panel || !panel->IsShown() || !g_hTrayPanelWnd) return false;
  SendMessage(g_hTrayPanelWnd, WM_TRAYMENU_CLOSE_PANEL, 0, 0);
  return true;
}

UINT CSimpleModeFrame::DoubleClickTime() {
  int ms = wxSystemSettings::GetMetric(wxSYS_DCLICK_MSEC, this);
  // wxWidgets gives -1 for a metric the platform doesn't know; half a second is used then.
  return ms > 0 ? static_cast<UINT>(ms) : 500;
}

DWORD CSimpleModeFrame::FindControlWindow() { return q9msg::FindPublishedWindow(solictl::kControlWindowTitle, 1000); }

// The target is a published window number, not an HWND, and this window's own published number
// goes along as the sender.
bool CSimpleModeFrame::SendReply(DWORD window, std::uint32_t code, const std::vector<std::uint8_t>& record,
                                 DWORD milliseconds) {
  return q9msg::SendCopyDataTo(window, PublishedId(), code, record.data(), static_cast<DWORD>(record.size()),
                               milliseconds, nullptr) != FALSE;
}

// Waits as long as the condition is true, or until the time is up. It doesn't report which, so the
// caller must test the condition again. Handlers run meanwhile and may change the frame's state.
void CSimpleModeFrame::WaitDispatching(const std::function<bool()>& condition, DWORD milliseconds) {
  // The thread's messages (the session's events among them) run while it waits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (condition()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Waits in slices of at most 50 ms so that the condition is tested again even if no message
    // comes: a quiet wait of 120 ms takes about 50, 50 and 20.
    q9msg::WaitDispatching(0, nullptr, static_cast<DWORD>(std::min<long long>(left.count(), 50)));
  }
}

// ---- messages from the program and other processes -------------------------------------

LRESULT CSimpleModeFrame::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* frame = static_cast<CSimpleModeFrame*>(GetWindowUserData(hwnd));
  return frame ? frame->OnWindowMessage(message, wParam, lParam) : 0;
}

LRESULT CSimpleModeFrame::OnWindowMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // Registering a message gives 0 on failure, so without this test message 0 could match one of
  // the registered numbers below.
  if (message == 0) return 0;
  // On its way out (deleted from the next idle time) the window acts on nothing more.
  if (IsBeingDeleted() || m_bIgnoreMessages) return message == WM_MAIN_QUERY_HIDDEN ? 1 : 0;
  // The auxiliary handler comes first and can claim any message, including those handled below;
  // its answer is then final.
  if (LRESULT handled = 0; OnAuxiliaryMessage(message, wParam, lParam, &handled)) return handled;
  // Returning the message's own number is how this window makes itself known to the sender.
  if (message == m_uLocateFirst) return static_cast<LRESULT>(message);
  if (message == m_uMultipleInstance) {
    ToggleAppVisibility();
    return 0;
  }
  if (message == m_uTaskbarCreated) {
    if (m_tray) m_tray->OnTaskbarCreated();
    return 0;
  }
  if (message == m_uVpnStart || message == m_uVpnInfo || message == m_uVpnSession) {
    // The sender is released at once; the reply follows from the window's own loop.
    if (m_logic) CallAfter([this, message] { m_logic->HandleVPNMessage(message); });
    return message == m_uVpnSession ? 0 : 1;
  }
  switch (message) {
    case WM_MAIN_QUERY_HIDDEN:
      return IsShown() ? 0 : 1;
    case WM_MAIN_DESTROY_AGAIN:
      DestroyMainWindow();
      return 0;
    case WM_MAIN_REQUEST_EXIT:
      // From the window's own loop, not from inside the message.
      CallAfter([this] {
        if (m_logic) m_logic->OnRequestExit();
        else DestroyMainWindow();
      });
      return 0;
    case WM_MAIN_ATTENTION:
      if (m_logic) {
        if (wParam == 1) m_logic->ClearAttention();
        else m_logic->NotifyUser("");
      }
      return 0;
    case WM_MAIN_POWER:
      if (!m_logic) return 0;
      switch (wParam) {
        case q9power::POWER_SHUTDOWN:
          m_logic->OnQueryEndSession();
          break;
        case q9power::POWER_SUSPEND:
          m_logic->OnSuspend();
          // Released only after OnSuspend has returned; earlier, the machine could sleep before
          // the suspend was dealt with.
          if (m_power) m_power->ReleaseSleep();
          break;
        case q9power::POWER_RESUME:
          m_logic->OnResume();
          break;
        default:
          m_logic->OnEndSession();
          break;
      }
      return 0;
    case WM_MAIN_NLA_START:
      if (m_logic) m_logic->OnNLAControllerStart();
      return 0;
    case WM_MAIN_REMOVE_TRAY:
      if (m_tray) m_tray->RemoveIcon();
      return 0;
    // The data is valid only while this message is handled, so OnCopyData must take what it needs
    // before it returns.
    case WM_COPYDATA: {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      if (m_logic && data) m_logic->OnCopyData(static_cast<std::uint32_t>(data->dwData), data->lpData, data->cbData);
      return 1;
    }
    case WM_TIMER:
      // Every timer also goes to the tray icon, which serves its own.
      if (m_logic) m_logic->OnTimer(static_cast<UINT>(wParam));
      if (m_tray) m_tray->OnTimer(wParam);
      return 0;
    case WM_COMMAND_MSG:
      // The id is the low word; the high word can carry a notification code, so 0x00010005 gives
      // command 5.
      OnCommand(static_cast<int>(wParam & 0xFFFF));
      return 0;
    default:
      break;
  }
  LRESULT result = 0;
  // The logic gets whatever is left; the answer stays 0 unless it sets one.
  if (m_logic) m_logic->OnMessage(message, wParam, lParam, &result);
  return result;
}
