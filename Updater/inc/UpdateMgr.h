// The component update manager: the updater instance of the client hands it
// the update sequence (one package a line), and its wait dialog installs the
// packages one after another through the component updater core, showing the
// download progress the core reports and a moving bar while a package
// installs. The application reads the run's result and whether the
// credential-manager service was updated once the dialog has ended.
#pragma once

#include <atomic>

#include "dlg/dialog.h"
#include "m_strings.h"
#include "zrSmartUpdateEx.h"

// The wait dialog and its controls and strings.
constexpr int IDD_UPDATE_WAIT = 1414;
constexpr int IDC_UPDATE_PROGRESS = 1415;
constexpr UINT IDS_UPDATE_CAPTION = 1416;      // "Updating %s"
constexpr UINT IDS_UPDATE_DOWNLOADING = 1417;  // "Downloading %s..."
constexpr UINT IDS_UPDATE_INSTALLING = 1418;   // "Installing %s..."
constexpr int IDC_UPDATE_TEXT = 1419;

// Private messages of the wait dialog, all posted.
constexpr UINT WM_SMARTUPDATE_START = WM_USER + 15;     // lParam: package size / 100
constexpr UINT WM_SMARTUPDATE_PROGRESS = WM_USER + 16;  // lParam: chunk length / 100
constexpr UINT WM_SMARTUPDATE_END = WM_USER + 17;
constexpr UINT WM_INSTALL_EVENT = WM_USER + 100;        // lParam: result code
constexpr UINT WM_UPDATE_NEXT_COMMAND = WM_USER + 101;

enum InstallState {
  INSTALL_STATE_NONE = 0,
  INSTALL_STATE_DOWNLOADING = 1,
  INSTALL_STATE_INSTALLING = 2,
  INSTALL_STATE_FAILED = 3,
  INSTALL_STATE_SUCCESS = 4,
  INSTALL_STATE_DONE = 5,
};

// The resource module of the wait dialog and its strings.
HINSTANCE UpdateMgrResources();

class UpdateMgr {
 public:
  // The window's icon resource and how long it stays hidden once the update
  // runs (0: shown at once); a short update then never shows a window.
  explicit UpdateMgr(const CString& title, WORD iconResource = 128, UINT showDelayMs = 0);
  // Stops the core and waits for its worker, then destroys a dialog left.
  ~UpdateMgr();
  UpdateMgr(const UpdateMgr&) = delete;
  UpdateMgr& operator=(const UpdateMgr&) = delete;

  // Runs the wait dialog modally; false when it ended with IDCANCEL (the core
  // is then stopped and its worker awaited before this returns), true
  // otherwise, also when the dialog could not be made.
  bool InitUI();
  static INT_PTR DlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

  bool RunSequence();
  // Runs the next line of the sequence; false when none is left.
  bool RunNextCommand();
  // Line `index` (0-based) of the text: lines end at a newline character or
  // at a backslash followed by "n"; a last line that is empty does not count.
  static bool GetLine(const CString& text, int index, CString& line);
  // True when the line held a package address.
  bool RunCommand(const CString& line, int taskNumber);
  void InstallControl(const CString& identifier, const CString& address, const CString& task, int* result);
  // The core's completion, on its worker thread; context is the manager.
  static void InstallCompleteCallback(int result, const char* identifier, void* context);
  void InstallComplete(int result, const char* identifier);
  void UpdateProgress(HWND dialog);
  CString GetAppTitle() const { return m_csTitle; }

  // The "/ID:" and "/URL:" values of a line (each empty when absent): the keys
  // "/ID:", "/URL:", "/REM:", "/TASKID:" may come in any order, and each value
  // runs up to the next key.
  static void SplitLine(const CString& line, CString& identifier, CString& address);
  // "CLSID:" or "clsid:" at the start: the rest in upper case between braces.
  static CString RewriteIdentifier(const CString& identifier);

  bool m_bQuiet = false;
  CString m_csSequence;  // the sequence to run, stored before the dialog opens
  // The run's result: its first failure, else 3010 when a component wants a
  // restart of the machine, else 0.
  int GetLastResult() const { return m_nLastResult; }
  // Whether the core found the component missing or older than offered (1)
  // or current (0), once its worker has ended; 0 when it never decided.
  int GetUpdateNeeded();
  WORD GetIconResource() const { return m_nIconResource; }
  // Whether the credential-manager service completed in the run, whatever came after it.
  bool IsCredMgrUpdated() const { return m_bCredMgrUpdated; }
  InstallState GetState() const { return m_state; }
  HWND GetDialog() const { return m_hDlg; }
  USmartUpdateEx& Updater() { return m_updater; }

 private:
  // Takes one completed component's result into the run's result.
  void KeepResult(int result);

  std::atomic<HWND> m_hDlg{nullptr};
  bool m_bStartPending = true;
  bool m_bRunning = false;
  DWORD m_nDownloadTotal = 0;
  DWORD m_nDownloadDone = 0;
  CString m_csPackageName;
  InstallState m_state = INSTALL_STATE_NONE;
  int m_nLastResult = 0;
  CString m_csRunning;
  int m_nNextLine = 0;
  WORD m_nIconResource = 128;
  UINT m_nShowDelayMs = 0;
  bool m_bShowHeld = false;  // the delay has not passed yet
  std::atomic<bool> m_bCredMgrUpdated{false};
  CString m_csTitle;
  USmartUpdateEx m_updater;
};

// The process's update manager, which the dialog procedure uses.
extern UpdateMgr* g_pUpdateMgr;

