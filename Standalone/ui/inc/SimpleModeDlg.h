// The main window's decisions, apart from its widgets: what the status line,
// the server line, the mode buttons and the tray icon show for the session
// document's state, the display state, the connection mode, attention, the
// exit, and the control program's requests and their replies. The window
// (ISimpleModeView) does what these decide; tests stand in for it without a
// display. All of it runs on the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SessionClock.h"
#include "SessionItems.h"
#include "m_strings.h"
#include "win/types.h"

class CStandaloneDoc;
class CStandaloneProfile;
class CWebLogonHosting;

// Control ids of the main window.
enum : int {
  IDC_STATUS = 2040,
  IDC_SERVER = 2222,
  IDC_DURATION = 2413,
  IDC_RETRY_AUTH = 2414,
  IDC_NOTIFICATIONS = 2056,
  IDC_NOTIFICATIONS_ICON = 2039,
  IDC_BANNER_ICON = 2038,
  IDC_SEPARATOR = 2218,
  IDC_CONNECTION_GROUP = 2295,
  IDC_TRAFFIC_GROUP = 1135,
  IDC_AUTO_CONNECT = 2059,
  IDC_CONNECT = 2063,
  IDC_DISCONNECT = 2065,
  IDC_ALWAYS_CONNECTED_LABEL = 2398,
  IDC_MODE_DESCRIPTION = 2042,
  IDC_CHANGE_SERVER = 2017,
  IDC_SHOW_GRAPH = 2016,
  IDC_VIEW_DETAILS = 2020,
  IDC_INBOUND_VALUE = 2046,
  IDC_OUTBOUND_VALUE = 2047,
  IDC_INBOUND_TOTAL = 2048,
  IDC_INBOUND_THROUGHPUT = 2049,
  IDC_OUTBOUND_TOTAL = 2052,
  IDC_OUTBOUND_THROUGHPUT = 2053,
  IDC_GRAPH_RECEIVE = 2033,
  IDC_GRAPH_SEND = 2032,
};

// Commands and private messages of the main window.
enum : UINT {
  WM_COMMAND_ID = 0x0111,
  ID_EXIT_COMMAND = 2092,
  ID_VIEW_DETAILS_COMMAND = 2058,
  ID_DIAGNOSTICS_REPORT_COMMAND = 2071,
  ID_CHANGE_SERVER_MENU = 2094,
  ID_MENU_CONNECT = 32803,
  ID_MENU_DISCONNECT = 32804,
  ID_MENU_AUTO_CONNECT = 32805,
  ID_TOGGLE_VISIBILITY = 32795,
  WM_SYSTRAY_NOTIFY = 32779,
  WM_SET_BALLOON_MSG_ID = 32782,
  WM_DISCONNECT_REQUEST = 32783,
  WM_EXIT_APP = 32784,
  WM_UPDATE_BUTTONS = 32792,
  WM_CLEAR_SESSION_PARAMS = 32793,
};

// Timers of the main window.
enum : UINT {
  TIMER_CLOCK = 20,
  TIMER_EXIT_RETRY = 21,
  TIMER_TRAY_CLICK = 22,
  TIMER_HIDE = 23,
  TIMER_MODE_TIP = 25,
  TIMER_SESSION_CHECK = 28,
  // The window's own: the location controller's start, 300 ms after message 32794.
  TIMER_NLA_START = 30,
};

// A balloon tip for message 32782 (wParam points at it; lParam 0).
struct BalloonMsg {
  CString title;
  CString text;
  UINT timeout = 0;
  DWORD infoFlags = 0;
};

// The session object's session times (milliseconds, seconds since 1970 for
// the start), each with the result of its read.
struct SessionTimeProperties {
  HRESULT startResult = 0, maximumResult = 0, inactivityResult = 0;
  std::int64_t start = 0, maximum = 0, inactivity = 0;
};

// Display states of the window's own.
enum : int { DISPLAY_ATTENTION = 100, DISPLAY_LAN_DETECTED = 101, DISPLAY_NO_NETWORK = 102 };

// Tray-icon keys.
enum : int { TRAY_DISCONNECTED = 0, TRAY_BUSY = 1, TRAY_ATTENTION = 2, TRAY_CONNECTED = 3, TRAY_WAITING = 4 };

// The strings of the main window's table.
const char* MainWindowString(UINT id);

// What one state computation gives: the status line's text (empty: the line
// keeps its text), the short user-status text (null: unchanged) and the tray
// key (-1: none).
struct StateText {
  CString text;
  const char* shortText = nullptr;
  int trayKey = -1;
};

// The inputs of the state text.
struct StateInputs {
  int sessionState = 0;
  const CItem* vpn = nullptr;  // the network-access favourite, in any state
  DWORD sessionFlags = 0;
  int mode = 0;
  bool dnsSuffixes = false;    // the profile lists corporate DNS suffixes
  bool lanDetected = false;
  int adapters = 0;            // usable network adapters
  bool locationController = false;
  bool sessionConnected = false;  // IsSessionConnected
  bool reconnectPending = false;  // the reconnect timer runs or monitoring is paused
  const char* sessionText = nullptr;  // the session record's status text: why a logon was refused
};
StateText ComputeStateText(const StateInputs& in);

// The inputs of the display state.
struct DisplayInputs {
  bool document = true;
  int sessionState = 0;
  int mode = 0;
  bool dnsSuffixes = false;
  bool lanDetected = false;
  int adapters = 0;
  bool locationController = false;
  bool sessionConnected = false;
  bool attention = false;
  bool pickerOpen = false;
};
int ComputeDisplayState(const DisplayInputs& in);

// The window and the application, as the decisions use them.
class ISimpleModeView {
 public:
  virtual ~ISimpleModeView() = default;
  // Controls by id.
  virtual void SetControlText(int id, const char* text) = 0;
  virtual CString GetControlText(int id) = 0;
  virtual void ShowControl(int id, bool show) = 0;
  virtual void EnableControl(int id, bool enable) = 0;
  virtual void SetCheck(int id, bool checked) = 0;
  // The window itself.
  virtual bool IsWindowVisible() = 0;
  virtual bool IsWindowMinimized() = 0;
  virtual void HideWindow() = 0;
  virtual void ShowAndRaise() = 0;
  virtual void Flash(bool on) = 0;
  // The attention pop-up (the notification pop-up closed first), and its end.
  virtual void ShowAttentionPopup(const char* text) { (void)text; }
  virtual void HideAttentionPopup() {}
  // Destroys the window; the program ends with it.
  virtual void DestroyMainWindow() = 0;
  virtual void PostToSelf(UINT message, WPARAM wParam, LPARAM lParam) = 0;
  virtual void StartTimer(UINT id, UINT milliseconds) = 0;
  virtual void StopTimer(UINT id) = 0;
  // The tray icon: its state key and tooltip.
  virtual void SetTrayKey(int key) = 0;
  virtual void SetTrayTooltip(const char* text) = 0;
  // The application.
  virtual CString GetAppTitle() = 0;
  virtual CString GetServerAddress() = 0;
  virtual CString GetServerAlias() = 0;
  virtual bool IsNormalStart() = 0;
  virtual bool IsPickerOpen() { return false; }
  virtual bool IsOnSecureDesktop() { return false; }
  virtual int CountNetworkAdapters() = 0;
  // The credential-manager-updated mark; cleared when read.
  virtual bool TakeCredMgrUpdated() { return false; }
  virtual void UpdateCurrentServerEntry() {}
  // The window's number for other processes.
  virtual DWORD WindowHandle() = 0;
  // The control program's window (0 when there is none) and a reply to it.
  virtual DWORD FindControlWindow() = 0;
  virtual bool SendReply(DWORD window, std::uint32_t code, const std::vector<std::uint8_t>& record,
                         DWORD milliseconds) = 0;
  // Runs the thread's messages until the condition is false or the time is up.
  virtual void WaitDispatching(const std::function<bool()>& condition, DWORD milliseconds) = 0;
  // The tray pop-up panel at the last cursor position; the tray's balloons.
  virtual void ShowTrayPanel() {}
  // Message 32787 to the tray panel when its window exists.
  virtual void RefreshTrayPanel() {}
  // Closes the tray panel when it is open; false when it was not.
  virtual bool CloseOpenTrayPanel() { return false; }
  virtual void ShowBalloon(const char* text, const char* title, DWORD infoFlags) { (void)text, (void)title, (void)infoFlags; }
  virtual void ClearBalloon() {}
  virtual UINT DoubleClickTime() { return 500; }
  // The traffic graphs: one sample each (bits per second), or gaps.
  virtual void AddGraphSample(std::uint64_t receiveBits, std::uint64_t sendBits) { (void)receiveBits, (void)sendBits; }
  virtual void AddGraphGaps(int count) { (void)count; }
  // The delay that holds the machine's shutdown while the session closes:
  // whether it is there (it is taken at start-up), and its release.
  virtual bool CreateShutdownBlock() { return false; }
  virtual void ReleaseShutdownBlock() {}
  // A policy download of the server change: whether it runs, and its stop.
  virtual bool PolicyDownloadRunning() { return false; }
  virtual void StopPolicyDownload() {}
  // The details window, destroyed on the way out.
  virtual void DestroyDetailsWindow() {}
  // Seconds since 1970.
  virtual std::int64_t Now();
  // The session object's checks: the interval of the setting (0: off), one
  // check, and the reset of the session's time-out.
  virtual DWORD SessionChecksInterval() { return 0; }
  virtual void CheckSession() {}
  virtual void ResetSessionTimeout() {}
  // Reads the session times; false when the session object lacks them.
  virtual bool ReadSessionTimes(SessionTimeProperties* times) { (void)times; return false; }
};

class CSimpleModeDlg {
 public:
  CSimpleModeDlg(ISimpleModeView& view, CStandaloneDoc* doc, CStandaloneProfile* profile);
  CSimpleModeDlg(const CSimpleModeDlg&) = delete;
  CSimpleModeDlg& operator=(const CSimpleModeDlg&) = delete;

  // The registered messages of the control program's protocol.
  void SetRegisteredMessages(UINT vpnStart, UINT vpnInfo, UINT vpnSession);
  // The web-logon and captive-portal hosting, which holds the one captive-portal flag.
  void SetHosting(CWebLogonHosting* hosting) { m_pHosting = hosting; }

  void UpdateStatus();
  int GetDisplayState();
  void UpdateModeButtons();
  void SetConnectionMode(int mode);
  void NotifyUser(const char* text);
  void ClearAttention();
  bool IsSessionConnected();
  StateText UpdateStateText();
  // The notice that the location controller found the computer in its domain.
  void NotifyDomainConnection();

  // The mouse enters (true) or leaves one of the three mode buttons.
  LRESULT OnButtonHotItemChange(int id, bool entering);
  // The session is connected: its checks start and the clock runs at once.
  void OnConnected();
  void StartSessionChecks();

  // Mode buttons.
  void OnAutoConnect();
  void OnAlwaysConnected();
  void OnAlwaysDisconnected();
  // The retry-authentication link (2414): a fresh logon, disconnected and connected again.
  void OnDisconnectCommand();
  // The secure desktop after a disconnect or at the exit: at once without an
  // established session, else once the session has closed.
  void LeaveSecureDesktop();

  // Visibility: Esc and the close box hide; the program keeps running.
  void MinimizeToTray();
  void ToggleAppVisibility();
  // The window was restored from its minimised state.
  void OnRestored();

  // Exit.
  void ExitApp(bool forced);
  void OnExitCommand();
  LRESULT OnRequestExit();
  void OnDisableVPN();
  void WaitForSessionClosed();
  bool IsExitInProgress() const { return m_bExitInProgress; }

  // The tray icon's mouse messages (514, 515, 517 in the low word of lParam).
  LRESULT OnTrayNotification(LPARAM lParam);
  // Message 32782: a balloon record, or none (lParam non-zero) to take a shown one away.
  LRESULT OnSetBalloonMsg(const BalloonMsg* balloon, LPARAM lParam);
  // The clock timer: traffic, graphs and the session clock.
  void UpdateSessionTime();
  // The tray tooltip: the status, the server and, while counted down, the session's time left.
  void UpdateSessionTimeText();
  // The desktop session ends (forced exit), the machine suspends or resumes.
  bool OnQueryEndSession();
  // The end of the desktop session (SIGTERM, SIGHUP): settings saved, then a forced exit.
  void OnEndSession();
  bool CreateShutdownBlockReason();
  void OnSuspend();
  void OnResume();
  // Message 32794: 300 ms later (StartNLAController) the connection manager becomes active and the
  // location controller starts.
  void OnNLAControllerStart();
  void StartNLAController();
  bool LanDetected() const;

  // Timers of the window; true when the id is one of them.
  bool OnTimer(UINT id);

  // Window messages the decisions handle; true when handled (result set).
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
  // The registered messages; true unless the reply could not be sent.
  bool HandleVPNMessage(UINT message);
  // A copy-data request of the control program.
  void OnCopyData(std::uint32_t code, const void* data, std::size_t size);

  // The notifications link (2056 and its icon 2039): shown while unread errors exist, the clock hidden then.
  void UpdateNotificationsLink();
  bool HasUnreadErrors() const;
  // The window's pop-up menu as it opens: item 2094 enabled, and the checked mode item (32803-32805, 0: none).
  struct MenuState {
    bool changeServerEnabled = true;
    UINT checkedMode = 0;
  };
  MenuState OnInitMenuPopup();

  bool IsAttentionRequested() const { return m_bAttention; }
  const CString& UserStatus() const { return m_strUserStatus; }
  const CString& PendingTip() const { return m_strPendingTip; }
  bool SessionExpiryShown() const { return m_bSessionExpiry; }

 private:
  CFavoriteItem* VpnFavorite();
  bool Locked() const;
  bool DnsSuffixes() const;
  bool AlwaysConnectedEnforced() const;
  int Mode() const;
  // Name and type of a request's text, by its suffix or by the favourites.
  void ResolveFavorite(const std::string& text, CString* name, int* type);
  std::uint32_t FavoriteStatus(const CItem& favorite) const;
  void Reply(DWORD window, std::uint32_t code, const std::vector<std::uint8_t>& record);

  ISimpleModeView& m_view;
  CStandaloneDoc* m_pDoc;
  CStandaloneProfile* m_pProfile;
  UINT m_uVpnStart = 0, m_uVpnInfo = 0, m_uVpnSession = 0;
  bool CaptivePortalFlagged() const;

  CWebLogonHosting* m_pHosting = nullptr;
  bool m_bAttention = false;
  // The refusal of the current denied state has been told as a notification.
  bool m_bRefusalTold = false;
  bool m_bExitInProgress = false;
  CString m_strUserStatus;
  CString m_strPendingTip;
  std::int64_t m_llTipTick = 0;
  bool m_bDoubleClick = false;
  bool m_bSessionExpiry = false;  // the gateway's maximum session time is counted down
  CTrafficMeter m_meter;
  std::int64_t m_llSuspendTime = 0;
};
