// The control's container members and what they set going on the control
// window: failure reports and the events, the close of the hosted side, the
// single-instance channel, the logging switch and key, the diagnostics, hiding
// the hosting window and the connection notifications.
#include <wx/toplevel.h>
#include <wx/window.h>

#include <algorithm>

#include "HostResources.h"
#include "KelphostContainerWork.h"
#include "KelphostIfs.h"
#include "KelphostRegistration.h"
#include "KelphostTray.h"
#include "ZRKelphost.h"
#include "m_log.h"
#include "m_wide.h"
#include "webview/webview_wx.h"

namespace {

// Carries out what the hosted side and other instances ask of the control: failures go to the page
// and the event sinks, parameter sets pass between instances, and diagnostics or the hiding of the
// hosting window are started. The last two are posted to the control window and come back through
// OnContainerMessage. The queue of sets is shared with the loading code under m_lock; code that
// needs ControlsLock as well takes that one first.
constexpr const char* kNotTrusted = "Not a trusted site, do nothing";
constexpr UINT kWmCommand = 0x0111;

CString Text(const BSTR text) { return text ? Narrow(CStringW(text)) : CString(); }

// The channel's walk over the process's controls, under their lock.
void WalkControls(const KelphostControlVisit& visit) {
  // Held for the whole walk, so no control can leave the list in mid-visit. A visit may take a
  // control's m_lock inside it, so taking ControlsLock while holding m_lock could deadlock. A
  // visit that returns true ends the walk.
  std::lock_guard<std::recursive_mutex> hold(ControlsLock());
  for (CZRKelphost* control : Controls())
    if (visit(control)) return;
}

}  // namespace

// The walker is a free function bound to no control, so it stays valid when the control that set
// it is gone.
void CZRKelphost::JoinChannel() { SetKelphostControlWalker(WalkControls); }

// --- the single-instance channel ---------------------------------------------------------

CStringW CZRKelphost::IfsSessionIdHash() {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // Returned as a copy, because LoadProperties may replace the stored hash once the lock is
  // released.
  return m_sessionIdHash ? CStringW(m_sessionIdHash.m_str) : CStringW();
}

bool CZRKelphost::IfsListening() { return m_listener.Listening(); }

HRESULT CZRKelphost::IfsLoadProperties(CPropertyBag2Ex* set) {
  // A set from another instance passes the same checks as the host's own, so one with a different
  // session hash is refused.
  return LoadProperties(static_cast<IPropertyBag2*>(set), nullptr);
}

void CZRKelphost::IfsPostInitPage() {
  if (HWND window = m_hWnd) PostMessage(window, WM_USER_INIT_PAGE, 0, 0);
}

bool CZRKelphost::CheckInstance() {
  std::vector<CComPtr<IPropertyBag2>> pending;
  CStringW hash;
  {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // These references keep the sets alive while the channel is asked without the lock.
    for (const auto& set : m_pendingParameters) pending.push_back(set);
    hash = m_sessionIdHash ? CStringW(m_sessionIdHash.m_str) : CStringW();
  }
  std::vector<CPropertyBag2Ex*> sets;
  for (const auto& set : pending) sets.push_back(static_cast<CPropertyBag2Ex*>(set.get()));
  // The calls block this thread; the lock stays free for the control's own listener.
  if (!KelphostCheckInstance(hash, sets)) return false;
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // Removes just the sets that were sent, found by identity. If A and B were sent and C was queued
  // meanwhile, C stays.
  for (const auto& sent : pending) {
    auto it = std::find(m_pendingParameters.begin(), m_pendingParameters.end(), sent);
    if (it != m_pendingParameters.end()) m_pendingParameters.erase(it);
  }
  return true;
}

void CZRKelphost::StartListener() {
  m_listener.Initialize(IfsSessionIdHash());
}

// --- failures, the close and the events --------------------------------------------------

HRESULT CZRKelphost::Failed(BSTR message, HRESULT result, BOOL messageBox) {
  const CString text = FormatFailureMessage(Text(message), static_cast<DWORD>(result));
  CComBSTR shown(Widen(text).GetString());
  m_statusText = shown;
  Redraw();
  // A ready page shows the error itself, and messageBox is then ignored; the box serves a control
  // whose page is not ready.
  if (State() & PageReady) {
    CComVariant arg(shown);
    CallPage(u"DisplayError", &arg, 1);
  } else if (messageBox) {
    q9::NAContainer::HostMessageBox(Widen(text), CStringW());
  }
  FireOnError(shown);
  Q9LOG_ERROR("CZRKelphost::Failed", text.GetString());
  // S_OK means that the failure was reported; the result passed in appears only in the text.
  return S_OK;
}

HRESULT CZRKelphost::OnHostClose() {
  const char* where = "CZRKelphost::OnHostClose()";
  Q9LOG_DETAIL(where, "Enter");
  bool closing = false;
  {
    // The listener's order: a hand-over is queued before this looks, or refused after.
    std::lock_guard<std::recursive_mutex> controls(ControlsLock());
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // A set still in the queue needs the control, so the listener runs on and no close is
    // announced.
    if (m_pendingParameters.empty()) {
      m_listener.Stop();
      closing = true;
    }
  }
  // The events and the tray work come after both locks are released, so a slow sink does not hold
  // up the channel.
  if (closing) {
    EnableIEWorkArounds(false);
    FireOnClose();
    if (m_trayIconRequested && m_tray) {
      // The window is shown before the icon goes, so that it is not left hidden with no icon.
      if (m_uiHidden) ShowUI(true);
      RemoveTrayIcon();
    }
  }
  Q9LOG_DETAIL(where, "Exit");
  return S_OK;
}

HRESULT CZRKelphost::OnHostConnected(BSTR id) {
  CComVariant arg(id);
  m_events.InvokeSinks(DISPID_OnConnected, &arg, 1);
  return S_OK;
}

HRESULT CZRKelphost::EnterModalUI(LONG enter) {
  CComVariant arg(enter);
  m_events.InvokeSinks(DISPID_OnEnterModalUI, &arg, 1);
  return S_OK;
}

// --- logging and the stored host ----------------------------------------------------------

HRESULT CZRKelphost::GetLoggingKey(HKEY* key) { return ::GetLoggingKey(m_trusted, key); }

HRESULT CZRKelphost::IsLogEnabled(LONG* enabled) { return m_logging.IsLogEnabled(enabled); }

HRESULT CZRKelphost::SetLogEnabled(LONG enabled) { return m_logging.SetLogEnabled(m_trusted, enabled); }

HRESULT CZRKelphost::GetStoredParameter(BSTR* parameter) {
  if (!parameter) return E_POINTER;
  *parameter = nullptr;
  // An unknown page host is no error: the caller gets S_OK and a null string. Otherwise the caller
  // owns the copy and frees it with SysFreeString.
  if (!m_pageHost) return S_OK;
  *parameter = SysAllocStringLen(m_pageHost, m_pageHost.Length());
  return *parameter ? S_OK : E_OUTOFMEMORY;
}

// --- diagnostics -------------------------------------------------------------------------

HRESULT CZRKelphost::ShowLogFile() {
  // The last argument picks the report in OnShowDiagnostics: 1 the log file, 2 the IP
  // configuration, 3 the routing table. The numbers must agree in both places.
  PostMessage(m_hWnd, WM_USER_SHOW_DIAGNOSTICS, 0, 1);
  return S_OK;
}
HRESULT CZRKelphost::ShowIPConfiguration() {
  PostMessage(m_hWnd, WM_USER_SHOW_DIAGNOSTICS, 0, 2);
  return S_OK;
}
HRESULT CZRKelphost::ShowRoutingTable() {
  PostMessage(m_hWnd, WM_USER_SHOW_DIAGNOSTICS, 0, 3);
  return S_OK;
}

void CZRKelphost::OnShowDiagnostics(LPARAM what) {
  if (!m_diagnostics)
    m_diagnostics = std::make_unique<CKelphostDiagnostics>(m_trusted, m_hWnd,
                                                           q9kelphost::CStringFromCLSID(CLSID_ZRKelphost));
  // The object is kept between calls and a later Load may change m_trusted, so the value is handed
  // over each time.
  m_diagnostics->SetTrusted(m_trusted);
  if (what == 1)
    m_diagnostics->ShowLogFileInternal(m_logging.LogFilePath());
  else if (what == 2)
    m_diagnostics->WriteIPConfiguration();
  else if (what == 3)
    m_diagnostics->WriteRoutingTable();
}

// --- the hosting window and the notifications -------------------------------------------

HRESULT CZRKelphost::ShowWindow(INT) {
  if (!m_trusted) {
    Q9LOG_DETAIL("CZRKelphost::ShowWindow", kNotTrusted);
    return S_OK;
  }
  if (wxTopLevelWindow* top = TopLevelWindow()) top->Iconize(true);
  if (!PostMessage(m_hWnd, WM_USER_HIDE, 0, 0))
    Q9LOG_ERRORF("CZRKelphost::ShowWindow", "PostMessage(WM_USER_HIDE) failed (result: %1)",
                 static_cast<unsigned long>(GetLastError()));
  return S_OK;
}

HRESULT CZRKelphost::ShowNotification(LONG eventType, BSTR server) {
  return ShowKelphostNotification(m_tray.get(), m_trusted, eventType, server ? CStringW(server) : CStringW());
}

wxTopLevelWindow* CZRKelphost::TopLevelWindow() {
  // The result is null without a control window, without a wx window bound to it, or when the
  // topmost parent is no top-level window, so callers must test it.
  wxWindow* panel = m_hWnd ? q9web::BoundWindow(m_hWnd) : nullptr;
  return panel ? dynamic_cast<wxTopLevelWindow*>(wxGetTopLevelParent(panel)) : nullptr;
}

int CZRKelphost::ShowUI(bool show) {
  if (!ShowUIAccepted(GetTickCount())) return 0;
  wxTopLevelWindow* top = TopLevelWindow();
  // Goes on only if something changes: showing needs m_uiHidden true, hiding needs it false. A
  // show request for a visible window compares true with false and returns 0.
  if (!top || show != m_uiHidden) return 0;
  const bool toTray = m_trayIconRequested && m_tray;
  // Recorded before the window calls below, so a repeated request that they bring about is turned
  // away by the test above.
  m_uiHidden = !show;
  if (m_tray) m_tray->StartAnimation(3);
  if (show) {
    // Restored before it is mapped again: a frame withdrawn while iconic would
    // be mapped iconic, and that late report would send it back to the tray.
    top->Iconize(false);
    top->Show(true);
    top->Raise();
  } else {
    top->Iconize(true);
    // With no tray icon the window is only iconized, since a hidden one would have nothing to
    // bring it back.
    if (toTray) top->Hide();
  }
  return 1;
}

bool CZRKelphost::OnContainerMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_USER_SHOW_DIAGNOSTICS:
      OnShowDiagnostics(lParam);
      return true;
    case WM_USER_HIDE:
      ShowUI(false);
      return true;
    case WM_USER_TRAY_NOTIFY:
      OnTrayNotify(wParam, lParam);
      return true;
    case kWmCommand:
      OnTrayCommand(wParam);
      return true;
    default:
      (void)wParam;
      return false;
  }
}
