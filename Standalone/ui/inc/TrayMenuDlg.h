// The tray pop-up panel's decisions, apart from its window: which rows it
// shows for the profile and the session, its header texts, the checked mode
// button, where it opens beside the click point, and what each of its
// commands asks of the main window. The window (ITrayPanelView) and the main
// window (ITrayPanelHost) do what these decide; tests stand in for both
// without a display. User-interface thread only.
#pragma once

#include "m_strings.h"
#include "win/types.h"

// Template 2238 and its controls.
enum : int {
  IDD_TRAY_MENU = 2238,
  IDC_TRAY_TITLE = 2041,
  IDC_TRAY_SERVER = 2223,
  IDC_TRAY_HEADER_LINE = 2218,
  IDC_TRAY_AUTO_CONNECT = 2011,
  IDC_TRAY_AUTO_SEPARATOR = 2227,
  IDC_TRAY_CONNECT = 2015,
  IDC_TRAY_DISCONNECT = 2009,
  IDC_TRAY_MAIN_CONSOLE = 1119,
  IDC_TRAY_RETRY_AUTH = 1122,
  IDC_TRAY_DETAILS = 218,
  IDC_TRAY_NETWORK_DIAGNOSTICS = 219,
  IDC_TRAY_DIAGNOSTICS_REPORT = 257,
  IDC_TRAY_ABOUT = 1099,
  IDC_TRAY_EXIT_SEPARATOR = 2217,
  IDC_TRAY_EXIT = 2240,
  IDC_TRAY_ALWAYS_GROUP = 2403,
  IDC_TRAY_ALWAYS_TITLE = 2405,
  IDC_TRAY_ALWAYS_TEXT = 2404,
};

// Messages of the panel, and the main window's commands it posts.
constexpr UINT WM_TRAYMENU_REFRESH = 32787;
constexpr UINT WM_TRAYMENU_CLOSE_PANEL = 32791;
enum : UINT {
  ID_TRAY_TOGGLE_MAIN = 32795,
  ID_TRAY_DETAILS_COMMAND = 2058,
  ID_TRAY_REPORT_COMMAND = 2071,
  ID_TRAY_ABOUT_COMMAND = 2070,
  ID_TRAY_EXIT_COMMAND = 2092,
};

// The panel's texts: the template's and the always-connected block's.
const char* TrayPanelString(int id);

// The panel's top-left corner: at the click point, or left of it and above
// it where it would pass the primary screen's right or bottom edge.
POINT PlaceTrayPanel(POINT click, int width, int height, int screenWidth, int screenHeight);

// What the panel reads of the main window and asks of it.
class ITrayPanelHost {
 public:
  virtual ~ITrayPanelHost() = default;
  virtual CString StatusText() = 0;
  // The current server's display name and address.
  virtual CString ServerAlias() = 0;
  virtual CString ServerAddress() = 0;
  virtual bool HasDocument() = 0;
  virtual int SessionState() = 0;
  virtual bool HasCorporateDnsSuffixes() = 0;
  virtual bool AlwaysConnectedMode() = 0;
  virtual int ConnectionMode() = 0;
  // WM_COMMAND posted to the main window.
  virtual void PostCommand(UINT id) = 0;
  // The main window's mode commands (Connect, Disconnect with its secure
  // desktop step, Auto-Connect with its status texts and button refresh).
  virtual void OnAlwaysConnected() = 0;
  virtual void OnAlwaysDisconnected() = 0;
  virtual void OnAutoConnect() = 0;
  virtual void RunNetworkDiagnostics() = 0;
};

class ITrayPanelView {
 public:
  virtual ~ITrayPanelView() = default;
  virtual void ShowControl(int id, bool show) = 0;
  virtual void SetControlText(int id, const char* text) = 0;
  virtual void SetCheck(int id, bool checked) = 0;
  virtual void SetFocusTo(int id) = 0;
  // Lays the shown rows out again (the panel's height follows them).
  virtual void Relayout() = 0;
  virtual void GetPanelSize(int* width, int* height) = 0;
  virtual void GetScreenSize(int* width, int* height) = 0;
  // Moves the panel, makes it topmost and shows it in the foreground.
  virtual void ShowPanelAt(int x, int y) = 0;
  // Ends the panel (it hides).
  virtual void ClosePanel(int result) = 0;
};

class CTrayMenuDialog {
 public:
  CTrayMenuDialog(ITrayPanelView& view, ITrayPanelHost& host) : m_view(view), m_host(host) {}

  // The template's state: the Auto-Connect row shown, no always-connected
  // block, no "Retry Authentication".
  void OnInitDialog();
  void SetClickPoint(POINT point) { m_click = point; }
  void ShowAt();
  void Refresh();
  void UpdateModeButtons();
  void OnCommand(int id);
  // Losing activation closes with IDCANCEL, message 32791 with IDOK.
  void OnDeactivate() { m_view.ClosePanel(2); }
  void OnCloseMessage() { m_view.ClosePanel(1); }
  // Esc: the dialog's cancel.
  void OnCancel() { m_view.ClosePanel(2); }

  bool AutoConnectRowShown() const { return m_bAutoRow; }
  bool AlwaysBlockShown() const { return m_bAlwaysBlock; }
  bool RetryShown() const { return m_bRetry; }

 private:
  void ApplyLayout();

  ITrayPanelView& m_view;
  ITrayPanelHost& m_host;
  POINT m_click{0, 0};
  bool m_bAutoRow = true;
  bool m_bAlwaysBlock = false;
  bool m_bRetry = false;
};
