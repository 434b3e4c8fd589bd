// The server picker's decisions, apart from its widgets: the list of servers
// it offers, the removal of entries, the contact of a new server through the
// application's connection start in probe-only mode (timer 10 and a wait of
// its own on the policy downloader's three events), the answer on screen, and
// Cancel restoring the list and the current server as they were. The window
// (IServerDlgView) and the application (IServerDlgHost) do what these decide;
// tests stand in for the window without a display. User-interface thread only.
#pragma once

#include <atomic>
#include <vector>

#include "StandaloneProfile.h"
#include "ULastInfo.h"
#include "m_strings.h"
#include "msg/window.h"

// Template 207 and its controls.
enum : int {
  IDD_SERVER_DLG = 207,
  IDC_SERVER_LABEL = 1067,
  IDC_SERVER_BOX = 1001,
  IDC_REMOVE_SERVER = 2062,
  IDC_CONTACT_PROGRESS = 1117,
  IDC_SERVER_MESSAGE = 2228,
  IDC_SERVER_NEXT = 1118,
  IDC_SERVER_CANCEL = 2,
  IDC_SERVER_SETTINGS = 1000,
  IDC_SERVER_LOGO = 1099,
};

constexpr UINT WM_SERVERDLG_CONNECT = 32786;
constexpr UINT_PTR IDT_SERVERDLG_CONTACT = 10;
constexpr int IDOK_RESULT = 1;
constexpr int IDCANCEL_RESULT = 2;

// Process-wide values the rest of the client reads.
extern std::atomic<bool> g_bServerDlgOpen;         // the picker is open
extern std::atomic<bool> g_bServerChangeConfirmed; // the user confirmed a change; the next session takes it
extern std::atomic<bool> g_bServerChangeFromPicker;  // a contact from the picker is under way
extern std::atomic<int> g_nServerDlgTicks;         // ticks of the contact timer

// The picker's strings.
const char* ServerDlgString(UINT id);
enum : UINT {
  IDS_SELECT_SERVER = 1067,
  IDS_CANNOT_REACH = 2228,
  IDS_TERMINATE_CONNECTION = 2108,
  IDS_REMOVE_SERVER_QUESTION = 2210,
  IDS_CONTACTING_SERVER = 2232,
  IDS_OK_BUTTON = 2234,
  IDS_CANNOT_REACH_SESSION = 2236,
  IDS_NEXT_BUTTON = 1118,
};

class IServerDlgView {
 public:
  virtual ~IServerDlgView() = default;
  virtual void SetControlText(int id, const char* text) = 0;
  virtual void ShowControl(int id, bool show) = 0;
  virtual void EnableControl(int id, bool enable) = 0;
  // The server box's edit.
  virtual void SetReadOnly(bool readOnly) = 0;
  // The box's items (and the autocomplete candidates).
  virtual void SetItems(const std::vector<CString>& items) = 0;
  virtual std::vector<CString> GetItems() = 0;
  virtual void DeleteItem(int index) = 0;
  virtual int GetSelection() = 0;
  virtual void SetSelection(int index) = 0;
  virtual CString GetServerText() = 0;
  virtual void SetServerText(const char* text) = 0;
  // The progress bar's position (range 0 to 100).
  virtual void SetProgress(int position) = 0;
  virtual bool IsVisible() = 0;
  // The application's question dialog: true for yes.
  virtual bool AskYesNo(const char* text) = 0;
  virtual void AnimateClose() = 0;
  virtual void EndDialog(int result) = 0;
  // Runs the window system's pending input while the contact waits.
  virtual void PumpInput() {}
};

class IServerDlgHost {
 public:
  virtual ~IServerDlgHost() = default;
  virtual CStandaloneProfile* GetProfile() = 0;
  virtual ULastInfo& CurrentServer() = 0;
  // The application's connection start (probe only from here): 0 or 1 when
  // the server answered, else the failure code.
  virtual int ConnectServer(HWND owner, const CString& server, bool probeOnly) = 0;
  // The running dynamic profile download is told to stop.
  virtual void StopDownload() = 0;
  // Deletes the file of the last dynamic profile download.
  virtual void DeleteDynamicProfile() = 0;
  virtual bool IsSessionEstablished() = 0;
  // The session object's client-certificate hash is emptied.
  virtual void ClearClientCertificateHash() = 0;
  // The main window's connection mode.
  virtual void SetConnectionMode(int mode) = 0;
  virtual void ShowAbout() {}
  virtual void ShowSettings() {}
};

class CServerDlg {
 public:
  // readOnly: the profile locks always-connected mode.
  CServerDlg(IServerDlgView& view, IServerDlgHost& host, bool readOnly);
  ~CServerDlg();
  CServerDlg(const CServerDlg&) = delete;
  CServerDlg& operator=(const CServerDlg&) = delete;

  void OnInitDialog();
  void OnSelChange();
  void OnEditUpdate();
  void OnRemoveServer();
  void OnBnClickedNext();
  void OnCancel();
  // The main window's retry after a captive portal was dealt with.
  void RetryContact();
  // Commands of the window (1099, 1000, 1118, 2062, 2).
  void OnCommand(int id);

  // The message-layer window of timer 10 and message 32786.
  HWND Window() const { return m_hWnd; }
  int ContactState() const { return m_iContactState; }
  bool WaitRunning() const { return m_bWaitRunning; }
  const CString& ContactText() const { return m_strContact; }
  bool ServerReached() const { return m_bServerReached; }

 private:
  static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void OnConnectMessage();
  void OnTimer();
  int WaitForContactResult();
  void OnAnswer(int result);
  void Restore();
  void Close(int result);
  void LogServerChange();
  CString ResolveAddress(const CString& text);
  CString CurrentName();

  IServerDlgView& m_view;
  IServerDlgHost& m_host;
  bool m_bReadOnly;
  HWND m_hWnd = nullptr;
  CString m_strServer;   // the box's text as taken by "Next"
  CString m_strContact;  // the text being contacted
  ULastInfoList m_backupList;
  ULastInfo m_backupServer;
  bool m_bRemovedCurrent = false;
  int m_iContactState = 0;
  bool m_bServerReached = false;
  CString m_strUnreached;
  bool m_bWaitRunning = false;
  bool m_bCancelRequested = false;
  bool m_bFirstDisplay = true;
  int m_iProgress = 0;
};
