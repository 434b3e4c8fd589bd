/*
 * Drives the server picker: it fills the list, removes entries, contacts the chosen server, and
 * then either accepts the change or puts the old list and server back. Next stores the text and
 * posts a message; the handler of that message starts a timer and waits on three events while
 * messages are still dispatched, so the connection check runs from a timer tick inside the wait.
 * m_iContactState is 0 before any contact, 1 during one and 2 once an answer is in, and it decides
 * what Next does. The backups taken in OnInitDialog are what Restore relies on.
 */
#include "ServerDlg.h"

#include "m_exception.h"
#include "m_log.h"
#include "win/event.h"

std::atomic<bool> g_bServerDlgOpen{false};
// Becomes true when the user accepts, through Next, a server that answered.
std::atomic<bool> g_bServerChangeConfirmed{false};
// True only while OnConnectMessage has a contact running; it is cleared before the answer is
// handled.
std::atomic<bool> g_bServerChangeFromPicker{false};
// Timer ticks since the contact began. The tick that finds 0 runs the check; later ones only move
// the progress bar.
std::atomic<int> g_nServerDlgTicks{0};

// The policy downloader's events (they exist only while the picker waits).
extern HANDLE g_hPolicyAnswerEvent;
extern HANDLE g_hPolicyFailureEvent;
extern HANDLE g_hPolicyCancelEvent;

namespace {

constexpr const char* kNextWhere = "CServerDlg::OnBnClickedNext";
constexpr UINT kContactPeriod = 300;
// The longest single wait in milliseconds, and so a bound on how late the wait loop looks at
// pending input and at a cancel request.
constexpr DWORD kWaitSlice = 50;
constexpr int kQuestionLength = 45;

// Letter case is ignored, and an empty prefix matches every text.
bool StartsWithNoCase(const CString& text, const CString& prefix) {
  if (prefix.GetLength() > text.GetLength()) return false;
  return text.Left(prefix.GetLength()).CompareNoCase(prefix) == 0;
}

// The zero timeout makes this a poll that does not block. The events are manual-reset, so looking
// at one does not use up its signal. A null handle counts as not signalled.
bool Signalled(HANDLE event) { return event && WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

}  // namespace

// Some of these are format strings with one %s, filled in by the callers through SFormat; a
// changed text must keep that placeholder. An unknown id gives empty text.
const char* ServerDlgString(UINT id) {
  switch (id) {
    case IDS_SELECT_SERVER: return "Select server:";
    case IDS_CANNOT_REACH: return "Cannot reach server. Change anyway?";
    case IDS_TERMINATE_CONNECTION: return "Terminate current connection to\n%s?";
    case IDS_REMOVE_SERVER_QUESTION: return "Do you wish to remove '%s' from your list of servers?";
    case IDS_CONTACTING_SERVER: return "Contacting server: %s";
    case IDS_OK_BUTTON: return "OK";
    case IDS_CANNOT_REACH_SESSION: return "Cannot reach server. Change and disconnect from\n%s?";
    case IDS_NEXT_BUTTON: return "Next";
    default: return "";
  }
}

CServerDlg::CServerDlg(IServerDlgView& view, IServerDlgHost& host, bool readOnly)
    : m_view(view), m_host(host), m_bReadOnly(readOnly) {
  // The posted connect message and the timer both need a window to arrive at. The object is passed
  // along so that WindowProc can find it again.
  m_hWnd = CreateMessageWindow(&CServerDlg::WindowProc, this);
}

// Destroying the window also ends its timer and pending messages, which would otherwise reach an
// object that is gone.
CServerDlg::~CServerDlg() {
  if (m_hWnd) DestroyWindow(m_hWnd);
}

LRESULT CServerDlg::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  auto* self = static_cast<CServerDlg*>(GetWindowUserData(hwnd));
  if (!self) return 0;
  if (message == WM_SERVERDLG_CONNECT) self->OnConnectMessage();
  else if (message == WM_TIMER && wParam == IDT_SERVERDLG_CONTACT) self->OnTimer();
  return 0;
}

void CServerDlg::OnInitDialog() {
  g_bServerDlgOpen = true;
  m_bRemovedCurrent = false;
  CStandaloneProfile* profile = m_host.GetProfile();
  // List and server are copied before the user can change anything, since removals work directly
  // on the profile's list.
  m_backupList = profile ? profile->m_serverList : ULastInfoList();
  m_backupServer = m_host.CurrentServer();
  m_bFirstDisplay = false;
  m_view.SetReadOnly(m_bReadOnly);
  // Head first, each entry by its alias or else its address.
  std::vector<CString> items;
  if (profile)
    for (const ULastInfo& entry : profile->m_serverList)
      items.push_back(entry.m_strAlias.IsEmpty() ? entry.m_strServer : entry.m_strAlias);
  m_view.SetItems(items);
  m_view.SetServerText(items.empty() ? "" : items.front().GetString());
  m_view.ShowControl(IDC_CONTACT_PROGRESS, false);
  m_view.ShowControl(IDC_SERVER_MESSAGE, false);
  m_view.SetControlText(IDC_SERVER_LABEL, ServerDlgString(IDS_SELECT_SERVER));
  m_view.ShowControl(IDC_SERVER_LABEL, true);
  m_view.ShowControl(IDC_SERVER_BOX, true);
  m_view.EnableControl(IDC_SERVER_BOX, true);
  // Removal is not offered in always-connected mode.
  m_view.ShowControl(IDC_REMOVE_SERVER, !(profile && profile->m_bAlwaysConnectedMode));
  m_view.SetControlText(IDC_SERVER_NEXT, ServerDlgString(IDS_NEXT_BUTTON));
  m_view.EnableControl(IDC_SERVER_NEXT, true);
  m_view.EnableControl(IDC_SERVER_CANCEL, true);
  m_iContactState = 0;
  m_bServerReached = false;
  m_strUnreached.Empty();
  m_bCancelRequested = false;
  // Comes last because it reads the box's text, set above, to decide whether Remove is enabled.
  OnSelChange();
}

void CServerDlg::OnSelChange() {
  CStandaloneProfile* profile = m_host.GetProfile();
  const CString text = m_view.GetServerText();
  m_view.EnableControl(IDC_REMOVE_SERVER, profile && profile->m_serverList.FindServer(text) != nullptr);
}

void CServerDlg::OnEditUpdate() {
  CStandaloneProfile* profile = m_host.GetProfile();
  const CString text = m_view.GetServerText();
  const bool listed = profile && profile->m_serverList.FindServer(text) != nullptr;
  // When the servers are limited, text that is not in the list is wiped from the box, and in
  // read-only mode any text is.
  if (profile && profile->m_bServersLimited && (!listed || m_bReadOnly)) {
    m_view.SetServerText("");
    m_view.EnableControl(IDC_REMOVE_SERVER, false);
    return;
  }
  m_view.EnableControl(IDC_REMOVE_SERVER, listed);
}

// Removes an entry from the box, from the profile's list in memory and from the saved profile,
// after a question. Saving happens at once and does not wait for the dialog to be accepted.
void CServerDlg::OnRemoveServer() {
  CStandaloneProfile* profile = m_host.GetProfile();
  const std::vector<CString> items = m_view.GetItems();
  const CString typed = m_view.GetServerText();
  // The first item that begins with the typed text wins, so "of" finds "Office"; the box's
  // selection counts only when nothing matches.
  int found = -1;
  for (std::size_t i = 0; i < items.size() && found < 0; ++i)
    if (StartsWithNoCase(items[i], typed)) found = static_cast<int>(i);
  if (found < 0) found = m_view.GetSelection();
  if (found < 0 || found >= static_cast<int>(items.size())) return;
  const CString name = items[static_cast<std::size_t>(found)];
  // Only the question shows the shortened name: 50 characters become the first 45 plus dots, while
  // exactly 45 stay whole. Deleting uses the full name.
  CString shown = name.GetLength() > kQuestionLength ? name.Left(kQuestionLength) + "..." : name;
  if (!m_view.AskYesNo(SFormat(ServerDlgString(IDS_REMOVE_SERVER_QUESTION), shown.GetString()))) {
    m_view.SetSelection(found);
    return;
  }
  // Runs from the end so that deleting an item does not shift the indexes still to be visited.
  for (int i = static_cast<int>(items.size()) - 1; i >= 0; --i)
    if (items[static_cast<std::size_t>(i)].CompareNoCase(name) == 0) m_view.DeleteItem(i);
  if (profile) {
    const CString current = m_host.CurrentServer().m_strServer;
    // Repeats until nothing is found, so that several entries matching the name all go.
    while (ULastInfo* entry = profile->m_serverList.FindServer(name)) {
      // Has to be read before Remove takes the entry away. The flag makes Next treat the current
      // server, if chosen again, as a real change.
      if (!current.IsEmpty() && entry->m_strServer == current) m_bRemovedCurrent = true;
      profile->m_serverList.Remove(entry);
    }
    // The saved list is written anew: writing the entries left over the old
    // ones would keep the last of them in the file.
    if (profile->RemoveValue("PROFILE\\SERVERS")) {
      profile->SetValue("PROFILE\\SERVERS", "");
      // The remaining entries are numbered from 0 without gaps, in list order.
      int n = 0;
      for (const ULastInfo& left : profile->m_serverList)
        profile->WriteServerEntries(SFormat("PROFILE\\SERVERS\\SITEM[%d]", n++), left);
    }
    profile->SaveSettings(true);
  }
  if (!m_view.GetItems().empty()) {
    m_view.SetSelection(0);
    m_view.SetServerText(m_view.GetItems().front());
  } else {
    m_view.SetServerText("");
  }
  OnSelChange();
}

// Maps an alias or address in the list to its address, so that two ways of naming a server compare
// equal. Unlisted text comes back unchanged.
CString CServerDlg::ResolveAddress(const CString& text) {
  CStandaloneProfile* profile = m_host.GetProfile();
  if (profile)
    if (ULastInfo* entry = profile->m_serverList.FindServer(text)) return entry->m_strServer;
  return text;
}

CString CServerDlg::CurrentName() {
  const ULastInfo& current = m_host.CurrentServer();
  return current.m_strAlias.IsEmpty() ? current.m_strServerInUse : current.m_strAlias;
}

// Names the current server as the old one and m_strServer as the new one, so it has to run after
// Next has stored the text and before the host's current server changes.
void CServerDlg::LogServerChange() {
  const ULastInfo& current = m_host.CurrentServer();
  CString line = current.m_strAlias.IsEmpty()
                     ? SFormat("Server Changed by User - From: %s to %s", current.m_strServerInUse.GetString(),
                               m_strServer.GetString())
                     : SFormat("Server Changed by User - From: %s (%s) to %s", current.m_strServerInUse.GetString(),
                               current.m_strAlias.GetString(), m_strServer.GetString());
  if (IUErrorLog* log = g_pErrorLog) log->WriteLogStringAlways(SFormat("0,,,, %s\n", line.GetString()));
}

void CServerDlg::Close(int result) {
  g_bServerDlgOpen = false;
  m_view.AnimateClose();
  m_view.EndDialog(result);
}

// Has two meanings. With an answer on screen it accepts that answer; otherwise it reads the box
// and asks for a contact. During a contact it does nothing.
void CServerDlg::OnBnClickedNext() {
  if (m_iContactState == 1) return;
  // 1. The answer on screen is accepted.
  if (m_iContactState == 2) {
    if (m_bServerReached) g_bServerChangeConfirmed = true;
    CStandaloneProfile* profile = m_host.GetProfile();
    // A server that could not be reached is added to the front of the list once the user insists
    // on it, unless it is listed by now.
    if (!m_strUnreached.IsEmpty() && profile && !profile->m_serverList.FindServer(m_strUnreached)) {
      ULastInfo entry;
      entry.SetServer(m_strUnreached);
      profile->m_serverList.push_front(entry);
    }
    LogServerChange();
    Close(IDOK_RESULT);
    return;
  }
  // 2-3. The box's text.
  CString text;
  try {
    text = m_view.GetServerText();
  } catch (const UException& e) {
    Q9LOG_ERROR(kNextWhere, "CServerDlg::OnBnClickedNext - EXCEPTION");
    Q9LOG_ERROR(kNextWhere, CString("EXCEPTION caught: ") + e.GetMessage());
    Q9LOG_ERROR(kNextWhere, "Failed to get buffer for selected server entry");
    // If the text cannot be read, the dialog stays open with nothing changed.
    return;
  }
  const int newline = text.FindOneOf("\r\n");
  // Only the first line counts; a text that starts with a line break becomes empty and is ignored.
  if (newline >= 0) text = text.Left(newline);
  if (text.IsEmpty()) return;
  m_strServer = text;
  // 4. The current server chosen again: closed without contacting anything.
  if (ResolveAddress(m_host.CurrentServer().m_strServer) == ResolveAddress(text) && !m_bRemovedCurrent) {
    Close(IDCANCEL_RESULT);
    return;
  }
  // 5.
  m_strContact = text;
  // Posted rather than called, so that the click handler returns before the long wait begins.
  PostMessage(m_hWnd, WM_SERVERDLG_CONNECT, 0, 0);
}

// Repeats the last contact with the stored text, but only while the picker is visible and an
// answer has come in.
void CServerDlg::RetryContact() {
  if (m_view.IsVisible() && !m_strContact.IsEmpty() && m_iContactState == 2)
    PostMessage(m_hWnd, WM_SERVERDLG_CONNECT, 0, 0);
}

void CServerDlg::OnConnectMessage() {
  // The wait below dispatches messages, so a second connect message can arrive in the middle of
  // it. State 1 turns it away.
  if (m_iContactState == 1 || m_strContact.IsEmpty()) return;
  // 1.
  m_host.ClearClientCertificateHash();
  g_bServerChangeFromPicker = true;
  m_iContactState = 1;
  m_bServerReached = false;
  // 2.
  m_view.ShowControl(IDC_SERVER_BOX, false);
  m_view.EnableControl(IDC_SERVER_BOX, false);
  m_view.ShowControl(IDC_REMOVE_SERVER, false);
  m_iProgress = 0;
  m_view.SetProgress(0);
  m_view.ShowControl(IDC_CONTACT_PROGRESS, true);
  // Must be 0 before the timer starts, or no tick would run the check.
  g_nServerDlgTicks = 0;
  m_view.SetControlText(IDC_SERVER_LABEL, SFormat(ServerDlgString(IDS_CONTACTING_SERVER), m_strContact.GetString()));
  m_view.ShowControl(IDC_SERVER_LABEL, true);
  m_view.ShowControl(IDC_SERVER_MESSAGE, false);
  m_view.EnableControl(IDC_SERVER_CANCEL, true);
  m_view.EnableControl(IDC_SERVER_NEXT, false);
  // 3-4.
  SetTimer(m_hWnd, IDT_SERVERDLG_CONTACT, kContactPeriod, nullptr);
  // Does not return until there is a result. The check itself is started by OnTimer, which is
  // dispatched from inside this call.
  const int result = WaitForContactResult();
  // 5.
  KillTimer(m_hWnd, IDT_SERVERDLG_CONTACT);
  m_view.ShowControl(IDC_CONTACT_PROGRESS, false);
  m_view.ShowControl(IDC_SERVER_LABEL, false);
  m_view.EnableControl(IDC_SERVER_CANCEL, true);
  m_view.EnableControl(IDC_SERVER_NEXT, true);
  // Set before OnAnswer, so that a click on Next from here on accepts the answer instead of being
  // ignored.
  m_iContactState = 2;
  g_bServerChangeFromPicker = false;
  OnAnswer(result);
}

void CServerDlg::OnTimer() {
  // Runs 0, 10, up to 100 and then starts again at 0, as the length of the check is not known.
  m_iProgress = m_iProgress + 10 > 100 ? 0 : m_iProgress + 10;
  m_view.SetProgress(m_iProgress);
  // The count is raised before ConnectServer is called, so ticks dispatched while it runs do not
  // start a second check.
  if (g_nServerDlgTicks++ != 0) return;
  const int result = m_host.ConnectServer(m_hWnd, m_strContact, true);
  // A check that ended without telling the wait (an empty text, no session
  // object) would leave the picker waiting for ever: its result decides.
  if (!Signalled(g_hPolicyAnswerEvent) && !Signalled(g_hPolicyFailureEvent) && !Signalled(g_hPolicyCancelEvent)) {
    // Results 0 and 1 count as an answer from the server, any other as a failure.
    HANDLE event = result == 0 || result == 1 ? g_hPolicyAnswerEvent : g_hPolicyFailureEvent;
    if (event) SetEvent(event);
  }
}

// Returns 0 when the server answered, 1 when it could not be reached and 2 when the user
// cancelled. The three events live only for this call and are published through the globals so
// that others can end the wait.
int CServerDlg::WaitForContactResult() {
  HANDLE events[3] = {CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr),
                      CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  g_hPolicyAnswerEvent = events[0];
  g_hPolicyFailureEvent = events[1];
  g_hPolicyCancelEvent = events[2];
  m_bWaitRunning = true;
  int result = -1;
  while (result < 0) {
    m_view.PumpInput();
    // Timer ticks are handled in here. The short limit lets the loop come round to the cancel flag
    // and the quit test even when no event is signalled.
    const DWORD w = q9msg::WaitDispatching(3, events, kWaitSlice);
    if (w == WAIT_OBJECT_0) result = 0;
    else if (w == WAIT_OBJECT_0 + 1) result = 1;
    else if (w == WAIT_OBJECT_0 + 2) result = 2;
    else if (m_bCancelRequested) {
      // Ends the wait when a cancel was asked for but no event reported it.
      m_bCancelRequested = false;
      result = 2;
    } else {
      MSG msg;
      // WM_QUIT is only looked at and left in the queue, so that the outer message loop still sees
      // it. The contact then ends as not reached.
      if (PeekMessage(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE)) result = 1;
    }
  }
  m_bWaitRunning = false;
  m_bCancelRequested = false;
  // The globals are cleared before the handles are closed, so that a closed handle is not left
  // there to be signalled.
  g_hPolicyAnswerEvent = g_hPolicyFailureEvent = g_hPolicyCancelEvent = nullptr;
  for (HANDLE event : events)
    if (event) CloseHandle(event);
  return result;
}

void CServerDlg::OnAnswer(int result) {
  const bool session = m_host.IsSessionEstablished();
  // Without a session the box returns so that a server can be seen and chosen; with one it stays
  // hidden behind the question about ending the connection.
  if (!session) {
    m_view.SetControlText(IDC_SERVER_LABEL, ServerDlgString(IDS_SELECT_SERVER));
    m_view.ShowControl(IDC_SERVER_LABEL, true);
    m_view.ShowControl(IDC_SERVER_BOX, true);
    m_view.EnableControl(IDC_SERVER_BOX, true);
  }
  switch (result) {
    case 0:
      m_bServerReached = true;
      // A running session would be cut off, so the user is asked first and OK leads back to Next
      // in state 2. Without a session there is nothing to ask and the dialog closes as accepted.
      if (session) {
        m_view.SetControlText(IDC_SERVER_MESSAGE,
                              SFormat(ServerDlgString(IDS_TERMINATE_CONNECTION), CurrentName().GetString()));
        m_view.ShowControl(IDC_SERVER_MESSAGE, true);
        m_view.SetControlText(IDC_SERVER_NEXT, ServerDlgString(IDS_OK_BUTTON));
      } else {
        LogServerChange();
        Close(IDOK_RESULT);
      }
      break;
    case 1: {
      CStandaloneProfile* profile = m_host.GetProfile();
      // Remembered only if it is not listed yet; Next adds it to the list if the user accepts.
      if (!profile || !profile->m_serverList.FindServer(m_strContact)) m_strUnreached = m_strContact;
      m_view.SetControlText(IDC_SERVER_MESSAGE,
                            session ? SFormat(ServerDlgString(IDS_CANNOT_REACH_SESSION), CurrentName().GetString())
                                    : CString(ServerDlgString(IDS_CANNOT_REACH)));
      m_view.ShowControl(IDC_SERVER_MESSAGE, true);
      m_view.SetControlText(IDC_SERVER_NEXT, ServerDlgString(IDS_OK_BUTTON));
      break;
    }
    default:
      Restore();
      break;
  }
}

// Undoes the picker's changes from the backups and closes it as cancelled. Entries removed
// meanwhile return to the list in memory.
void CServerDlg::Restore() {
  // A reference, so the assignment near the end writes into the host's own current server.
  ULastInfo& current = m_host.CurrentServer();
  m_view.SetServerText(m_backupServer.m_strServerInUse);
  m_host.DeleteDynamicProfile();
  g_bServerDlgOpen = false;
  // With no earlier server to go back to, the host is set to stay disconnected.
  if (m_backupServer.m_strServerInUse.IsEmpty()) m_host.SetConnectionMode(ALWAYS_DISCONNECTED);
  m_view.AnimateClose();
  if (CStandaloneProfile* profile = m_host.GetProfile()) profile->m_serverList = m_backupList;
  current = m_backupServer;
  m_view.EndDialog(IDCANCEL_RESULT);
}

// During a contact the dialog must not be torn down under the running wait. The request is only
// noted and the download stopped; the wait then returns 2 and OnAnswer calls Restore.
void CServerDlg::OnCancel() {
  if (m_bWaitRunning) {
    m_bCancelRequested = true;
    m_host.StopDownload();
    return;
  }
  Restore();
}

void CServerDlg::OnCommand(int id) {
  switch (id) {
    case IDC_SERVER_NEXT: OnBnClickedNext(); break;
    case IDC_REMOVE_SERVER: OnRemoveServer(); break;
    case IDC_SERVER_CANCEL: OnCancel(); break;
    case IDC_SERVER_LOGO: m_host.ShowAbout(); break;
    case IDC_SERVER_SETTINGS: m_host.ShowSettings(); break;
    default: break;
  }
}
