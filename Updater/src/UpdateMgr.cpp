/*
 * Drives a modal wait dialog through a list of packages, one background install at a time. The
 * first timer tick starts the run, and posted messages carry it from there: WM_UPDATE_NEXT_COMMAND
 * takes a line and starts its install, the core's completion posts WM_INSTALL_EVENT from the
 * worker thread, and that message keeps the result and posts WM_UPDATE_NEXT_COMMAND again. The
 * dialog's thread thus owns the run's state, while the completion touches only the atomic window
 * handle and service flag. The sequence must be stored before InitUI, and the results are read
 * after it returns.
 */
#include "UpdateMgr.h"

#include <unistd.h>

#include <cctype>

#include "Uri.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_uac_helpers.h"

// The constructor sets it and a newer manager takes it over, so two managers must not have their
// dialogs open at once.
UpdateMgr* g_pUpdateMgr = nullptr;

namespace {

constexpr UINT_PTR kTimer = 0;
constexpr UINT_PTR kShowTimer = 1;
constexpr UINT kTimerMs = 200;
constexpr int kStep = 5;
constexpr const char* kCredMgrService = "service:Q9CredMgrSrv";

// A plain line "0,,,, TEXT", written whatever the level.
void Always(const CString& text) {
  if (IUErrorLog* log = ::q9log::Current()) log->Write(SFormat("0,,,, %s\n", text.GetString()));
}

// A string of the wait dialog with its one "%s" replaced by the value (the
// value is never read as a pattern).
CString FormatString(UINT id, const CString& value) {
  char buffer[256];
  LoadStringA(UpdateMgrResources(), id, buffer, sizeof buffer);
  CString text = buffer;
  int at = text.Find("%s");
  // For "Updating %s" the mark is at 9: the first 9 characters, the value, then whatever follows
  // position 11.
  return at < 0 ? text : text.Left(at) + value + text.Mid(at + 2);
}

// Meant for the two states that WM_INSTALL_EVENT sets; any state but success reads as failed.
const char* StateName(InstallState state) {
  return state == INSTALL_STATE_SUCCESS ? "INSTALL_STATE_SUCCESS" : "INSTALL_STATE_FAILED";
}

}  // namespace

UpdateMgr::UpdateMgr(const CString& title, WORD iconResource, UINT showDelayMs)
    : m_nIconResource(iconResource), m_nShowDelayMs(showDelayMs), m_csTitle(title) {
  // The completion always gets the install's own result; a per-user
  // installation is allowed unless this process runs with high rights.
  m_updater.m_bAlwaysReportResult = true;
  m_updater.m_cCabInstaller.m_bPerUserSupported =
      uGetProcessIntegrityLevel(static_cast<DWORD>(::getpid())) < SECURITY_MANDATORY_HIGH_RID;
  g_pUpdateMgr = this;
}

UpdateMgr::~UpdateMgr() {
  // The worker's completion holds a pointer to this object, so the worker must have ended before
  // any member goes away.
  m_updater.Stop(true);
  HWND dialog = m_hDlg.exchange(nullptr);
  if (dialog && IsWindow(dialog)) DestroyWindow(dialog);
  if (g_pUpdateMgr == this) g_pUpdateMgr = nullptr;
}

bool UpdateMgr::InitUI() {
  INT_PTR result = DialogBoxParamA(UpdateMgrResources(), MAKEINTRESOURCEA(IDD_UPDATE_WAIT), nullptr, DlgProc,
                                   reinterpret_cast<LPARAM>(this));
  m_hDlg = nullptr;
  if (result == -1) {
    Q9LOG_ERROR("UpdateMgr::InitUI()", "Failed to create dialog", SGetLastErrorText());
    return true;
  }
  if (result == IDCANCEL) {
    // The dialog has gone at once; the install the core may still run is
    // stopped and awaited before the client is started again.
    m_updater.Stop(true);
    return false;
  }
  return true;
}

INT_PTR UpdateMgr::DlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  static const char* kWhere = "UpdateMgr::DlgProc";
  UpdateMgr* self = g_pUpdateMgr;
  if (!self) return FALSE;
  switch (message) {
    case WM_INITDIALOG:
      SetWindowTextA(hwnd, FormatString(IDS_UPDATE_CAPTION, self->m_csTitle));
      ShowWindow(GetDlgItem(hwnd, IDOK), SW_HIDE);
      SetTimer(hwnd, kTimer, kTimerMs, nullptr);
      self->m_bShowHeld = self->m_nShowDelayMs != 0;
      if (self->m_bShowHeld) SetTimer(hwnd, kShowTimer, self->m_nShowDelayMs, nullptr);
      self->m_hDlg = hwnd;
      return TRUE;
    case WM_WINDOWPOSCHANGING:
      // Showing a window passes through here first; with the flag taken out it stays hidden,
      // although the dialog runs and installs as usual.
      if ((self->m_bQuiet || self->m_bShowHeld) && lParam)
        reinterpret_cast<WINDOWPOS*>(lParam)->flags &= ~SWP_SHOWWINDOW;
      return FALSE;
    case WM_TIMER:
      if (wParam == kShowTimer) {
        KillTimer(hwnd, kShowTimer);
        // Cleared before ShowWindow, or WM_WINDOWPOSCHANGING would take the show flag out again.
        self->m_bShowHeld = false;
        if (!self->m_bQuiet) ShowWindow(hwnd, SW_SHOW);
        return FALSE;
      }
      if (self->m_bStartPending) {
        self->m_bStartPending = false;
        self->RunSequence();
      }
      self->UpdateProgress(hwnd);
      return FALSE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) return TRUE;
      if (LOWORD(wParam) == IDCANCEL) {
        KillTimer(hwnd, kTimer);
        // A WM_UPDATE_NEXT_COMMAND still in the queue then starts no further install.
        self->m_bRunning = false;
        self->m_state = INSTALL_STATE_DONE;
        EndDialog(hwnd, IDCANCEL);
      }
      return FALSE;
    case WM_SMARTUPDATE_START:
      // Sizes are added up, so InstallControl must zero both counters before each package. A
      // package of 250,000 bytes arrives as 2500.
      self->m_nDownloadTotal += static_cast<DWORD>(lParam);
      self->m_state = INSTALL_STATE_DOWNLOADING;
      Q9LOG_DETAILF(kWhere, "%1, %2, %3", "WM_SMARTUPDATE_START", static_cast<int>(self->m_state),
                    static_cast<unsigned>(self->m_nDownloadTotal));
      SetDlgItemTextA(hwnd, IDC_UPDATE_TEXT, FormatString(IDS_UPDATE_DOWNLOADING, self->m_csPackageName));
      SendDlgItemMessageA(hwnd, IDC_UPDATE_PROGRESS, PBM_SETPOS, 0, 0);
      SendDlgItemMessageA(hwnd, IDC_UPDATE_PROGRESS, PBM_SETRANGE32, 0, 100);
      SendDlgItemMessageA(hwnd, IDC_UPDATE_PROGRESS, PBM_SETSTEP, kStep, 0);
      self->UpdateProgress(hwnd);
      return FALSE;
    case WM_SMARTUPDATE_PROGRESS:
      self->m_nDownloadDone += static_cast<DWORD>(lParam);
      self->m_state = INSTALL_STATE_DOWNLOADING;
      self->UpdateProgress(hwnd);
      return FALSE;
    case WM_SMARTUPDATE_END:
      Q9LOG_DETAIL(kWhere, "WM_SMARTUPDATE_END");
      self->m_state = INSTALL_STATE_INSTALLING;
      SetDlgItemTextA(hwnd, IDC_UPDATE_TEXT, FormatString(IDS_UPDATE_INSTALLING, self->m_csPackageName));
      return FALSE;
    case WM_INSTALL_EVENT:
      self->KeepResult(static_cast<int>(lParam));
      self->m_state = lParam == 0 ? INSTALL_STATE_SUCCESS : INSTALL_STATE_FAILED;
      Q9LOG_DETAILF(kWhere, "%1, %2", "WM_INSTALL_EVENT", StateName(self->m_state));
      SendDlgItemMessageA(hwnd, IDC_UPDATE_PROGRESS, PBM_SETPOS, 100, 0);
      // Posted after a failure too: one failed package does not keep the following lines from
      // running.
      PostMessage(hwnd, WM_UPDATE_NEXT_COMMAND, 0, 0);
      return FALSE;
    case WM_UPDATE_NEXT_COMMAND:
      // A sequence of two lines takes three of these messages: two start an install, and the third
      // finds no line and ends the dialog with IDOK. An empty sequence ends on the first message,
      // with the result 0.
      if (self->m_bRunning) {
        self->m_bRunning = self->RunNextCommand();
        if (!self->m_bRunning) {
          self->m_state = INSTALL_STATE_DONE;
          EndDialog(hwnd, IDOK);
        }
      } else if (self->m_state == INSTALL_STATE_DONE) {
        EndDialog(hwnd, IDCANCEL);
      }
      return FALSE;
    case WM_DESTROY:
      KillTimer(hwnd, kTimer);
      KillTimer(hwnd, kShowTimer);
      return FALSE;
    default:
      return FALSE;
  }
}

// Called on each timer tick and download message. While downloading, the bar shows the share done:
// 1250 of 2500 units gives 50. The product is taken in 64 bits, as 32 bits would overflow from
// 42,949,673 units. While installing no share is known, so each call only moves the bar one step.
void UpdateMgr::UpdateProgress(HWND dialog) {
  if (m_state == INSTALL_STATE_DOWNLOADING) {
    // A package under 100 bytes has a total of 0: its bar does not move.
    if (m_nDownloadTotal != 0)
      SendDlgItemMessageA(dialog, IDC_UPDATE_PROGRESS, PBM_SETPOS,
                          static_cast<WPARAM>(static_cast<unsigned long long>(m_nDownloadDone) * 100 / m_nDownloadTotal),
                          0);
  } else if (m_state == INSTALL_STATE_INSTALLING) {
    SendDlgItemMessageA(dialog, IDC_UPDATE_PROGRESS, PBM_STEPIT, 0, 0);
  }
}

int UpdateMgr::GetUpdateNeeded() {
  // The completion message can end the dialog while the worker that posted it is still finishing,
  // hence the wait before the core's finding is read.
  m_updater.WaitForWorker();
  return m_updater.m_nUpdateNeed != 0 ? 1 : 0;
}

// The results 0, 3010, 0, 87, 5 in this order leave 87: 3010 replaces 0, the next 0 changes
// nothing, 87 replaces 3010, and 5 comes too late.
void UpdateMgr::KeepResult(int result) {
  // A later success never hides a failure: the first failure stays. A
  // restart wanted by one component stays over later successes, and gives
  // way only to a failure.
  if (m_nLastResult == 0 || (m_nLastResult == static_cast<int>(ERROR_SUCCESS_REBOOT_REQUIRED) && result != 0))
    m_nLastResult = result;
}

// Only resets the run and posts its first message; the installs start from the message loop. The
// sequence is copied, so a later change of m_csSequence does not reach a run under way.
bool UpdateMgr::RunSequence() {
  try {
    m_bRunning = true;
    m_nNextLine = 0;
    m_nLastResult = 0;
    m_bCredMgrUpdated = false;
    m_csRunning = m_csSequence;
    PostMessage(m_hDlg, WM_UPDATE_NEXT_COMMAND, 0, 0);
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("UpdateMgr::RunSequence()", "UpdateMgr::RunSequence() - EXCEPTION");
  }
  return true;
}

// True means that a line was taken, not that its install started or succeeded; the outcome comes
// later with WM_INSTALL_EVENT. An exception returns false, which ends the run as if no line were
// left.
bool UpdateMgr::RunNextCommand() {
  try {
    CString line;
    if (!GetLine(m_csRunning, m_nNextLine, line)) return false;
    // One install at a time: the previous worker has ended before the next starts.
    m_updater.Stop(true);
    ++m_nNextLine;
    RunCommand(line, m_nNextLine);
    return true;
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("UpdateMgr::RunNextCommand()", "UpdateMgr::RunNextCommand() - EXCEPTION");
  }
  return false;
}

bool UpdateMgr::GetLine(const CString& text, int index, CString& line) {
  try {
    const int length = text.GetLength();
    int number = 0;
    int start = 0;
    for (int i = 0; i < length; ++i) {
      int next;
      if (text[i] == '\n') {
        next = i + 1;
      } else if (text[i] == '\\' && i + 1 < length && text[i + 1] == 'n') {
        next = i + 2;
      } else {
        continue;
      }
      if (number == index) {
        line = text.Mid(start, i - start);
        return true;
      }
      ++number;
      start = next;
      i = next - 1;
    }
    if (number == index && start < length) {
      line = text.Mid(start);
      return true;
    }
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("UpdateMgr::GetLine()", "UpdateMgr::GetLine() - EXCEPTION");
  }
  return false;
}

// Cuts the line up from its right end. In "/URL:p.cab#1.2 /ID:x" the key furthest right is "/ID:"
// at 15, which gives the identifier "x"; the rest then gives the address "p.cab#1.2" and leaves
// nothing. Each round cuts off at least a key, so the loop ends. Text before the first key is
// dropped, and the values of "/REM:" and "/TASKID:" are cut off but not kept.
void UpdateMgr::SplitLine(const CString& line, CString& identifier, CString& address) {
  static const char* const kKeys[] = {"/ID:", "/URL:", "/REM:", "/TASKID:"};
  identifier.Empty();
  address.Empty();
  CString rest = line;
  rest.Trim();
  for (;;) {
    // The key whose first occurrence lies furthest to the right ends the text.
    int found = -1;
    int at = -1;
    for (int k = 0; k < 4; ++k) {
      int pos = rest.Find(kKeys[k]);
      if (pos > at) {
        at = pos;
        found = k;
      }
    }
    if (found < 0) break;
    CString value = rest.Mid(at + static_cast<int>(std::strlen(kKeys[found])));
    value.Trim();
    if (found == 0) identifier = value;
    if (found == 1) address = value;
    rest = rest.Left(at);
  }
}

// "CLSID:ab-1" becomes "{AB-1}". Any other form comes back unchanged, such as "service:" names or
// a prefix in mixed case like "Clsid:".
CString UpdateMgr::RewriteIdentifier(const CString& identifier) {
  if (identifier.Left(6) != "CLSID:" && identifier.Left(6) != "clsid:") return identifier;
  CString rest = identifier.Mid(6);
  rest.MakeUpper();
  return "{" + rest + "}";
}

bool UpdateMgr::RunCommand(const CString& line, int taskNumber) {
  try {
    CString identifier, address;
    SplitLine(line, identifier, address);
    InstallControl(identifier, address, SFormat("%d", taskNumber), nullptr);
    return !address.IsEmpty();
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("UpdateMgr::RunCommand()", "UpdateMgr::RunCommand() - EXCEPTION");
  }
  return false;
}

// The sequence moves on only through WM_INSTALL_EVENT. A missing address or a nonzero code from
// the core is therefore posted here, while a code of 0 leaves the event to the completion
// callback.
void UpdateMgr::InstallControl(const CString& identifier, const CString& address, const CString& task, int* result) {
  static const char* kWhere = "UpdateMgr::InstallControl()";
  (void)task;
  try {
    HWND dialog = m_hDlg;
    m_updater.m_hWnd = dialog;
    // WM_SMARTUPDATE_START and WM_SMARTUPDATE_PROGRESS add to these, so what the previous package
    // left would distort the share shown.
    m_nDownloadTotal = 0;
    m_nDownloadDone = 0;
    m_state = INSTALL_STATE_NONE;
    m_csPackageName.Empty();
    if (address.IsEmpty()) {
      if (result) *result = ERROR_INVALID_PARAMETER;
      Q9LOG_WARN(kWhere, "Invalid parameter: no codebase specified");
      PostMessage(dialog, WM_INSTALL_EVENT, 0, ERROR_INVALID_PARAMETER);
      return;
    }
    CString id = RewriteIdentifier(identifier);
    UUpdateInfo info;
    USmartUpdateEx::ParseUpdateInfo(address, &info);
    m_csPackageName = info.strFileName;
    // The address as the log may show it: without a user, password or token.
    Always(SFormat("Installing Component: %s, CodeBase: %s", id.GetString(), LoggableURL(address).GetString()));
    int code = m_updater.InstallControl(id, address, "", "", InstallCompleteCallback, this);
    if (code != 0) PostMessage(dialog, WM_INSTALL_EVENT, 0, code);
    if (result) *result = code;
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "UpdateMgr::InstallControl() - EXCEPTION");
  }
}

// Catches everything, so that no exception travels back into the core's worker thread.
void UpdateMgr::InstallCompleteCallback(int result, const char* identifier, void* context) {
  try {
    if (!context) {
      Q9LOG_WARN("UpdateMgr::InstallCompleteCallback()", "Invalid argument: Param");
      return;
    }
    static_cast<UpdateMgr*>(context)->InstallComplete(result, identifier);
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("UpdateMgr::InstallCompleteCallback()", "UpdateMgr::InstallCompleteCallback() - EXCEPTION");
  }
}

// Runs on the worker thread, so it leaves the run's result and state alone and passes the result
// on in the message.
void UpdateMgr::InstallComplete(int result, const char* identifier) {
  static const char* kWhere = "UpdateMgr::InstallComplete";
  CString id = identifier ? identifier : "";
  HWND dialog = m_hDlg;
  Q9LOG_DETAIL(kWhere, SFormat("UpdateMgr::InstallComplete this=0x%08x m_hWnd = 0x%08x\n",
                               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(this)),
                               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(dialog))));
  if (result != 0)
    Q9LOG_ERRORF(kWhere, "%1, %2, %3", "Installation Failed For Component", id, SGetLastErrorText());
  Always(SFormat("Installation Completed For Component: %s", id.GetString()));
  // Once the credential-manager service has been installed, the run has
  // updated it, whatever completes after it; a failed install updated nothing
  // and must not bring the reboot notice that says it was.
  const bool installed = result == 0 || result == static_cast<int>(ERROR_SUCCESS_REBOOT_REQUIRED);
  if (installed && id.CompareNoCase(kCredMgrService) == 0) m_bCredMgrUpdated = true;
  // Posted after the flag is stored: this event can lead to the end of the dialog, after which the
  // flag may be read.
  PostMessage(dialog, WM_INSTALL_EVENT, 0, result);
}
