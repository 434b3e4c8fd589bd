/*
 * Drives the client's main window: it turns session, favorite, network and profile state into
 * texts, icons and enabled controls, and answers the tray, timers, system events and the control
 * program. ComputeStateText and ComputeDisplayState decide from plain input structs; the window
 * class gathers those inputs from the document, profile and location controller, and shows the
 * outcome through m_view. UpdateStatus is the central refresh, which mode changes and attention
 * requests run after changing their state. OnTimer finishes what other methods postpone, such as
 * tips, tray clicks and retried exits. An exit closes the session before it destroys the window.
 */
#include "SimpleModeDlg.h"

#include <ctime>
#include <limits>

#include "ConnectionMgr.h"
#include "NLAController.h"
#include "NotificationDlg.h"
#include "NotificationScheduler.h"
#include "SolictlIpc.h"
#include "StandaloneDoc.h"
#include "StandaloneProfile.h"
#include "WebLogonHosting.h"
#include "m_log.h"

namespace {

// The strings of the window's table that the decisions use.
enum : UINT {
  IDS_CONNECTING_TO_SERVER = 2076,
  IDS_CONNECTING = 65001,
  IDS_RETRIEVING = 65056,
  IDS_CONNECTING_DOTS = 65051,
  IDS_INITIALIZING = 65058,
  IDS_RECONNECTING = 222,
  IDS_NO_NETWORK = 1196,
  IDS_CONNECTED = 2158,
  IDS_SERVER_UNREACHABLE = 65060,
  IDS_WAITING_ON_NETWORK = 65061,
  IDS_DOWNLOADING = 65054,
  IDS_DISCONNECTING_FROM_SERVER = 2080,
  IDS_DISCONNECTING = 65005,
  IDS_AUTHENTICATING_IN_BROWSER = 2077,
  IDS_AUTHENTICATING = 32799,
  IDS_DOWNLOADING_SETTINGS = 1190,
  IDS_DISCONNECTED = 65004,
  IDS_LAN_DETECTED = 2156,
  IDS_WAITING_TO_CONNECT = 1186,
  IDS_DOWNLOADING_FAV = 221,
  IDS_MODE_AUTO = 1157,
  IDS_MODE_CONNECT = 1159,
  IDS_MODE_DISCONNECT = 1161,
  IDS_MODE_LOCKED = 2399,
  IDS_MODE_ENFORCED = 2433,
  IDS_REBOOT_NOTICE = 2409,
};

constexpr const char* kCheckingConnectivity = "Checking connectivity...";
constexpr const char* kWrongFavorite = "Wrong favorite name or ID";
// Milliseconds a reply to the control program may take; HandleVPNMessage shortens it to 3000 for
// the session answer.
constexpr DWORD kReplyTimeout = 5000;
constexpr DWORD kSessionCloseTimeout = 30000;
constexpr std::int64_t kMaxCountedSessionTime = 604800000;  // seven days, in milliseconds

// Writes straight to the error log, not through the Q9LOG macros, and does nothing while no log
// exists.
void Always(const CString& text) {
  if (g_pErrorLog) g_pErrorLog->Write(SFormat("0,,,, %s\n", text.GetString()));
}

// The states in which UpdateStatus disables the change-server control. A state that is not listed
// counts as free, so a new state has to be added here if the server must not change during it.
bool Busy(int state) {
  switch (state) {
    case 1: case 4: case 5: case 6: case 8: case 9: case 12:
      return true;
    default:
      return false;
  }
}

// Searching backwards from position 0 can match only at the start, so the rest of the text is not
// scanned. A longer word passes too: "vpn1" starts with "vpn".
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// Returns string literals, so callers may keep the pointer for as long as they like. An unknown id
// gives an empty string, not null.
const char* MainWindowString(UINT id) {
  switch (id) {
    case IDS_CONNECTING_TO_SERVER: return "Connecting to server...";
    case IDS_CONNECTING: return "Connecting...";
    case IDS_RETRIEVING: return "Retrieving information...";
    case IDS_CONNECTING_DOTS: return "Connecting....";
    case IDS_INITIALIZING: return "Initializing...";
    case IDS_RECONNECTING: return "Reconnecting...";
    case IDS_NO_NETWORK: return "No Network Connectivity";
    case IDS_CONNECTED: return "Connected";
    case IDS_SERVER_UNREACHABLE: return "Server is unreachable";
    case IDS_WAITING_ON_NETWORK: return "Waiting on network";
    case IDS_DOWNLOADING: return "Downloading...";
    case IDS_DISCONNECTING_FROM_SERVER: return "Disconnecting from server...";
    case IDS_DISCONNECTING: return "Disconnecting...";
    case IDS_AUTHENTICATING_IN_BROWSER: return "Authenticating in browser...";
    case IDS_AUTHENTICATING: return "Authenticating...";
    case IDS_DOWNLOADING_SETTINGS: return "Downloading server settings...";
    case IDS_DISCONNECTED: return "Disconnected";
    case IDS_LAN_DETECTED: return "Disconnected - LAN detected";
    case IDS_WAITING_TO_CONNECT: return "Waiting to connect to server...";
    case IDS_DOWNLOADING_FAV: return "Downloading...";
    case IDS_MODE_AUTO:
      return "A connection will be established automatically and reconnect as needed when away from the office. "
             "Use the 'Connect' button to remain connected at all times.";
    case IDS_MODE_CONNECT:
      return "Establish a connection and automatically reconnect if your connection is dropped. Use the "
             "'Disconnect' button to close your connection and disconnect.";
    case IDS_MODE_DISCONNECT: return "Close a connection and disconnect.";
    case IDS_MODE_LOCKED:
      return "Vardle Client attempts to connect automatically at login. To change these settings, contact your "
             "system administrator.";
    case IDS_MODE_ENFORCED:
      return "A connection will be established automatically and reconnect as needed when away from the office.";
    case IDS_REBOOT_NOTICE:
      return "Credential Management Service had been successfully updated. For proper working of Windows Logon "
             "Integration feature computer should be rebooted";
    default: return "";
  }
}

// Picks the status line, the short text for the tray and the icon key. States with a fixed wording
// return at once, and an established session is described by its VPN favorite. What is left starts
// as "Disconnected" and is refined at the end by mode and network.
StateText ComputeStateText(const StateInputs& in) {
  auto S = MainWindowString;
  StateText out;
  bool noNetwork = in.adapters == 0 || (in.adapters == 1 && in.locationController && in.sessionConnected);
  auto set = [&out](const char* text, const char* shortText, int key) {
    out.text = text;
    out.shortText = shortText;
    out.trayKey = key;
  };
  switch (in.sessionState) {
    case SESSION_WEBLOGON:
      set(S(IDS_CONNECTING_TO_SERVER), S(IDS_CONNECTING), TRAY_BUSY);
      return out;
    case SESSION_CLOSING:
      set(S(IDS_DISCONNECTING_FROM_SERVER), S(IDS_DISCONNECTING), TRAY_BUSY);
      return out;
    case SESSION_OAUTH:
      set(S(IDS_AUTHENTICATING_IN_BROWSER), S(IDS_AUTHENTICATING), TRAY_BUSY);
      return out;
    case SESSION_PREPARING:
      set(S(IDS_DOWNLOADING_SETTINGS), S(IDS_DOWNLOADING), TRAY_BUSY);
      return out;
    case SESSION_ACCESS_DENIED:
    case SESSION_POLICY_DENIED:
      // A refused logon says why: the gateway's text, as the document keeps it.
      if (in.sessionText && *in.sessionText) {
        set(in.sessionText, S(IDS_DISCONNECTED), TRAY_DISCONNECTED);
        return out;
      }
      // A refusal without a text of its own reads as plain "Disconnected", set after the switch.
      break;
    case SESSION_ESTABLISHED: {
      const CItem* vpn = in.vpn;
      if (!vpn) {
        set(S(IDS_RETRIEVING), S(IDS_CONNECTING_DOTS), TRAY_BUSY);
        return out;
      }
      switch (vpn->m_iState) {
        case FAV_OPENED:
          set(vpn->m_strStatusText.IsEmpty() ? S(IDS_INITIALIZING) : vpn->m_strStatusText.GetString(),
              S(IDS_CONNECTING), TRAY_BUSY);
          return out;
        case FAV_CONNECTED:
          if (vpn->m_dwFlags & ITEM_FLAG_RECONNECTING) {
            set(noNetwork ? S(IDS_NO_NETWORK) : S(IDS_RECONNECTING), S(IDS_RECONNECTING), TRAY_BUSY);
          } else {
            set(vpn->m_strStatusText.IsEmpty() ? S(IDS_CONNECTED) : vpn->m_strStatusText.GetString(), nullptr,
                TRAY_CONNECTED);
            out.shortText = out.text.GetString();  // the same text; the caller copies it at once
          }
          return out;
        case FAV_DISCONNECTED:
          // Without the reopen flag nothing is set, and the empty text makes UpdateStatus leave
          // the status line as it is. With the flag but neither condition met, the text is empty
          // as well, yet the short text and the icon still change.
          if (vpn->m_dwFlags & ITEM_FLAG_REOPEN) {
            const char* text = noNetwork ? S(IDS_NO_NETWORK)
                               : (in.sessionFlags & ITEM_FLAG_CHECK_FAILED) ? S(IDS_SERVER_UNREACHABLE)
                                                                           : "";
            set(text, S(IDS_WAITING_ON_NETWORK), TRAY_DISCONNECTED);
          }
          return out;
        case FAV_DOWNLOADING:
          set(S(IDS_DOWNLOADING_FAV), S(IDS_DOWNLOADING_FAV), TRAY_BUSY);
          return out;
        case FAV_PARAMS_REQUESTED:
          set(S(IDS_RETRIEVING), S(IDS_CONNECTING_DOTS), TRAY_BUSY);
          return out;
        default:
          return out;
      }
    }
    default:
      break;
  }
  set(S(IDS_DISCONNECTED), S(IDS_DISCONNECTED), TRAY_DISCONNECTED);
  // Only modes that connect by themselves explain why they are not connected. A detected LAN comes
  // before the adapter count. With no LAN and 0 adapters the text becomes "No Network
  // Connectivity" with the waiting icon; with 1 adapter and no pending reconnect it stays
  // "Disconnected". The short text is "Disconnected" in each of these cases.
  if (in.mode == ALWAYS_CONNECTED || (in.mode == NLA_AUTO_CONNECT && in.dnsSuffixes)) {
    if (in.lanDetected) {
      out.text = S(IDS_LAN_DETECTED);
      out.trayKey = TRAY_DISCONNECTED;
    } else if (in.adapters >= 1) {
      if (in.reconnectPending) {
        out.text = S(IDS_WAITING_TO_CONNECT);
        out.trayKey = TRAY_WAITING;
      }
    } else {
      out.text = S(IDS_NO_NETWORK);
      out.trayKey = TRAY_WAITING;
    }
  }
  return out;
}

// Reduces the window's condition to one number for the control program. The order of the tests is
// the priority: detected LAN, missing network, attention, then the plain session state. A caller
// therefore gets either a DISPLAY_ value or a session state in the same int.
int ComputeDisplayState(const DisplayInputs& in) {
  if (!in.document) return 0;
  if (in.mode == NLA_AUTO_CONNECT && in.dnsSuffixes && in.lanDetected) return DISPLAY_LAN_DETECTED;
  // A single adapter counts as no network when the location controller exists and the session is
  // connected; two adapters count as a network in either case.
  bool noNetwork = in.adapters == 0 || (in.adapters == 1 && in.locationController && in.sessionConnected);
  // A user who chose to stay disconnected and has no session is not told about a missing network;
  // the session state is reported instead.
  bool idleDisconnected = in.mode == ALWAYS_DISCONNECTED &&
                          (in.sessionState == SESSION_IDLE || in.sessionState == SESSION_LOGGED_OUT);
  if (noNetwork && !idleDisconnected) return DISPLAY_NO_NETWORK;
  // An established session hides both the attention request and the open picker.
  if (in.sessionState != SESSION_ESTABLISHED && (in.attention || in.pickerOpen)) return DISPLAY_ATTENTION;
  return in.sessionState;
}

// Wall-clock time in whole seconds, unlike the millisecond ticks used for tips and durations.
// OnSuspend and OnResume subtract two of these values, so the gap calculation receives seconds.
std::int64_t ISimpleModeView::Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// ---- the window's state ----------------------------------------------------------------

CSimpleModeDlg::CSimpleModeDlg(ISimpleModeView& view, CStandaloneDoc* doc, CStandaloneProfile* profile)
    : m_view(view), m_pDoc(doc), m_pProfile(profile) {}

// Stores the message numbers that HandleVPNMessage compares with. A number left at 0 matches
// nothing there, because message 0 is turned away first.
void CSimpleModeDlg::SetRegisteredMessages(UINT vpnStart, UINT vpnInfo, UINT vpnSession) {
  m_uVpnStart = vpnStart;
  m_uVpnInfo = vpnInfo;
  m_uVpnSession = vpnSession;
}

bool CSimpleModeDlg::Locked() const { return m_pProfile && m_pProfile->m_bLockedMode; }
bool CSimpleModeDlg::DnsSuffixes() const { return m_pProfile && !m_pProfile->m_dnsSuffixes.empty(); }
bool CSimpleModeDlg::AlwaysConnectedEnforced() const { return m_pProfile && m_pProfile->m_bAlwaysConnectedMode; }
// Without a profile the mode reads as automatic. DnsSuffixes is false in that case, so the rules
// that need both the automatic mode and suffixes do not apply.
int CSimpleModeDlg::Mode() const { return m_pProfile ? m_pProfile->m_iConnectionMode : NLA_AUTO_CONNECT; }

CFavoriteItem* CSimpleModeDlg::VpnFavorite() { return m_pDoc ? m_pDoc->GetVPNFavorite(true) : nullptr; }

// Stricter than an established session: the VPN favorite must be connected too and must not be
// reconnecting. The clock, the graph and the expiry text in the tooltip all depend on this test.
bool CSimpleModeDlg::IsSessionConnected() {
  if (!m_pDoc || m_pDoc->State() != SESSION_ESTABLISHED) return false;
  CFavoriteItem* vpn = VpnFavorite();
  return vpn && vpn->m_iState == FAV_CONNECTED && !(vpn->m_dwFlags & ITEM_FLAG_RECONNECTING);
}

// The location controller's last location is the corporate network.
bool CSimpleModeDlg::LanDetected() const {
  const CNLAController* controller = CNLAController::Instance();
  return controller && controller->GetLocation() == LOCAL_NETWORK_AVAILABLE;
}

void CSimpleModeDlg::NotifyDomainConnection() {
  const CNLAController* controller = CNLAController::Instance();
  if (!controller || !m_pDoc) return;
  // The current test's result, found by a suffix or a domain controller.
  const NetworkLocationResult result = controller->GetResult();
  // Only a valid result that names both a method and a domain is announced. UpdateStatus calls
  // this when the status text has changed, so an unchanged status does not repeat the
  // notification.
  if (result.validity != 1 || result.method == 0 || result.name.empty()) return;
  m_pDoc->AddNotification(0, "Information", SFormat("%s connected directly to domain '%s'",
                                                     m_view.GetAppTitle().GetString(), result.name.c_str()));
}

// Gathers the live values and leaves the decision to ComputeDisplayState. Without a document the
// answer is 0 and nothing else is read.
int CSimpleModeDlg::GetDisplayState() {
  DisplayInputs in;
  in.document = m_pDoc != nullptr;
  if (!m_pDoc) return 0;
  in.sessionState = m_pDoc->State();
  in.mode = Mode();
  in.dnsSuffixes = DnsSuffixes();
  in.adapters = m_view.CountNetworkAdapters();
  in.sessionConnected = IsSessionConnected();
  in.attention = m_bAttention;
  in.pickerOpen = m_view.IsPickerOpen();
  in.locationController = CNLAController::Instance() != nullptr;
  in.lanDetected = LanDetected();
  return ComputeDisplayState(in);
}

// Needs a document; UpdateStatus checks for one before the call. Besides returning the decision it
// stores the short text in m_strUserStatus, which the tray tooltip reads later. A null short text
// keeps the previous one.
StateText CSimpleModeDlg::UpdateStateText() {
  StateInputs in;
  in.sessionState = m_pDoc->State();
  in.vpn = VpnFavorite();
  in.sessionFlags = m_pDoc->m_session.m_dwFlags;
  in.mode = Mode();
  in.dnsSuffixes = DnsSuffixes();
  in.adapters = m_view.CountNetworkAdapters();
  in.sessionConnected = IsSessionConnected();
  // Waiting: the connection manager's reconnect timer runs, or a reconnection is held back.
  if (const CConnectionMgr* mgr = m_pDoc->GetConnectionMgr())
    in.reconnectPending = mgr->m_nReconnectTimer != 0 || mgr->m_bSuppressed != 0;
  in.locationController = CNLAController::Instance() != nullptr;
  in.lanDetected = LanDetected();
  // Borrowed from the document's string, not copied, so it is meant only for the call that
  // follows.
  in.sessionText = m_pDoc->m_session.m_strStatusText.GetString();
  StateText out = ComputeStateText(in);
  if (out.shortText) m_strUserStatus = out.shortText;
  return out;
}

// Brings every control, the tray icon and the tooltip in line with the current state. It may run
// nested: step 4 can call ClearAttention, which calls back here. That ends after one level,
// because the attention flag is already down when the inner call starts.
void CSimpleModeDlg::UpdateStatus() {
  if (!m_pDoc) return;
  const int state = m_pDoc->State();
  const bool enforced = AlwaysConnectedEnforced();
  // 1. The mode buttons, or the enforced mode's label in their place.
  m_view.ShowControl(IDC_AUTO_CONNECT, DnsSuffixes() && !enforced);
  m_view.ShowControl(IDC_CONNECT, !enforced);
  m_view.ShowControl(IDC_DISCONNECT, !enforced);
  m_view.ShowControl(IDC_ALWAYS_CONNECTED_LABEL, enforced);
  // 2.
  m_view.ShowControl(IDC_RETRY_AUTH, state == SESSION_OAUTH && enforced);
  // 3.
  UpdateModeButtons();
  // 4. A flagged portal keeps its attention request.
  if (state == SESSION_LOGGED_OUT && !CaptivePortalFlagged()) ClearAttention();
  // 5. Without a connection manager (the document is closing) no server can be changed.
  m_view.EnableControl(IDC_CHANGE_SERVER,
                       !m_view.IsOnSecureDesktop() && m_pDoc->GetConnectionMgr() && !Busy(m_pDoc->State()));
  // 6. A row without a key leaves the icon as it is.
  StateText st = UpdateStateText();
  // An attention request wins over the icon of the connection state, and the state's own icon
  // returns with the refresh that ClearAttention runs.
  if (m_bAttention) m_view.SetTrayKey(TRAY_ATTENTION);
  else if (st.trayKey >= 0) m_view.SetTrayKey(st.trayKey);
  // 7.
  CString server = m_view.GetServerAddress();
  CString alias = m_view.GetServerAlias();
  // Comparing with the text on screen makes the log entry and the domain notification happen once
  // per change, although this method runs far more often. An empty text means there is nothing new
  // to say.
  if (!st.text.IsEmpty() && st.text != m_view.GetControlText(IDC_STATUS)) {
    m_view.SetControlText(IDC_STATUS, st.text);
    if (Mode() == NLA_AUTO_CONNECT && DnsSuffixes() && CNLAController::Instance() &&
        (state == SESSION_IDLE || state == SESSION_LOGGED_OUT))
      NotifyDomainConnection();
    if (!alias.IsEmpty())
      Always(SFormat("Server is: %s (%s)  User status is: %s", server.GetString(), alias.GetString(),
                     st.text.GetString()));
    else
      Always(SFormat("Server is: %s  User status is: %s", server.GetString(), st.text.GetString()));
  }
  // The whole refusal, once per refused logon, where the user reads it in full:
  // the status line has room for its beginning only.
  const bool refused = state == SESSION_ACCESS_DENIED || state == SESSION_POLICY_DENIED;
  if (!refused) {
    // Leaving the refused states arms the notification again, so the next refusal is told as well.
    m_bRefusalTold = false;
  } else if (!m_bRefusalTold && !m_pDoc->m_session.m_strStatusText.IsEmpty()) {
    // Set only once there is a text to tell. A refusal whose text is still empty leaves the flag
    // down, and a later refresh can report it.
    m_bRefusalTold = true;
    m_pDoc->AddNotification(1, "Logon denied", m_pDoc->m_session.m_strStatusText);
  }
  // 8.
  UpdateNotificationsLink();
  // 9. The server line, "&" doubled so that it shows as itself.
  CString shown = alias.IsEmpty() ? server : alias;
  shown.Replace("&", "&&");
  CString serverLine = SFormat("Server: %s", shown.GetString());
  if (serverLine != m_view.GetControlText(IDC_SERVER)) m_view.SetControlText(IDC_SERVER, serverLine);
  // 10. The tray panel follows every refresh, shown or hidden.
  m_view.RefreshTrayPanel();
  // 11. The reboot notice after the credential manager's update, shown twice.
  if (m_view.TakeCredMgrUpdated()) {
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    // The delays are in seconds, like the value of std::time: one notice is due 5 seconds from now
    // and the other after two minutes.
    for (int delay : {5, 120})
      m_pDoc->AddNotificationAt(1, "Reboot required", MainWindowString(IDS_REBOOT_NOTICE), now + delay);
  }
  // 12. The session checks end with the session.
  if (state != SESSION_ESTABLISHED) {
    m_view.ShowControl(IDC_DURATION, false);
    m_view.StopTimer(TIMER_SESSION_CHECK);
  }
  // Comes last because the tooltip uses the m_strUserStatus that UpdateStateText stored above, and
  // the attention flag that step 4 may have cleared.
  UpdateSessionTimeText();
}

// Tells single from double clicks. The first release cannot know whether a second click follows,
// so it starts a timer that outlasts the system's double-click time by 100 ms; for 500 ms that is
// 600 ms. A double click stops the timer and opens the window, otherwise the timer opens the
// panel.
LRESULT CSimpleModeDlg::OnTrayNotification(LPARAM lParam) {
  // Once an exit has been requested, clicks on the icon must not bring up the window or the panel
  // again.
  if (m_bExitInProgress) return 0;
  switch (static_cast<UINT>(lParam & 0xFFFF)) {
    case 515:  // double click: the window, never the panel
      m_view.StopTimer(TIMER_TRAY_CLICK);
      // The double click is followed by one more button release. This flag lets that release pass
      // without starting the click timer again.
      m_bDoubleClick = true;
      ClearAttention();
      m_view.PostToSelf(WM_COMMAND_ID, ID_TOGGLE_VISIBILITY, 0);
      break;
    case 517:
      m_view.ShowTrayPanel();
      break;
    case 514:
      if (m_bDoubleClick) m_bDoubleClick = false;  // the release that ends a double click
      // A click on the icon while the panel is open closes it, as the click
      // that takes the panel's activation does where the tray takes it.
      else if (!m_view.CloseOpenTrayPanel()) m_view.StartTimer(TIMER_TRAY_CLICK, m_view.DoubleClickTime() + 100);
      break;
    default:
      break;
  }
  return 0;
}

LRESULT CSimpleModeDlg::OnSetBalloonMsg(const BalloonMsg* balloon, LPARAM lParam) {
  // The old balloon goes before any check, so a message with no balloon data or a nonzero lParam
  // simply clears what is shown.
  m_view.ClearBalloon();
  if (lParam != 0 || !balloon) return 0;
  if (m_pProfile && m_pProfile->m_bSilent) {
    Q9LOG_DETAILF("CSimpleModeDlg::OnSetBalloonMsg", "[Silent mode] Tooltip suppressed: \"%1\", \"%2\", tout: %3, flags: %4",
                  balloon->title, balloon->text, balloon->timeout, static_cast<unsigned>(balloon->infoFlags));
    return 0;
  }
  m_view.ShowBalloon(balloon->text, balloon->title, balloon->infoFlags);
  return 0;
}

// One tick of the window's clock, run by TIMER_CLOCK and once by OnConnected. It feeds the traffic
// meter, writes the rates and totals, shows either the time left or the duration, and counts down
// the session's timeout.
void CSimpleModeDlg::UpdateSessionTime() {
  if (!m_pDoc) return;
  const TrafficCounters& c = m_pDoc->m_session.m_vpn;
  bool connected = IsSessionConnected();
  // The meter ticks without a connection too; it then reports a gap, and its baselines follow the
  // counters.
  TrafficTick t = m_meter.Tick(c.compressedSent, c.compressedReceived, connected);
  if (t.statistics) {
    CString in = FormatBitRate(t.recvBits), out = FormatBitRate(t.sendBits);
    m_view.SetControlText(IDC_INBOUND_VALUE, in);
    m_view.SetControlText(IDC_INBOUND_THROUGHPUT, SFormat("Throughput: %s", in.GetString()));
    m_view.SetControlText(IDC_OUTBOUND_VALUE, out);
    m_view.SetControlText(IDC_OUTBOUND_THROUGHPUT, SFormat("Throughput: %s", out.GetString()));
    // The totals use the same compressed counters as the rates. The percentage compares them with
    // the uncompressed counters, so 1000 bytes received as 250 show 75 % compression.
    m_view.SetControlText(IDC_INBOUND_TOTAL,
                          SFormat("Inbound: %s total (%s compression)", FormatByteSize(c.compressedReceived).GetString(),
                                  FormatCompressionRatio(c.received, c.compressedReceived).GetString()));
    m_view.SetControlText(IDC_OUTBOUND_TOTAL,
                          SFormat("Outbound: %s total (%s compression)", FormatByteSize(c.compressedSent).GetString(),
                                  FormatCompressionRatio(c.sent, c.compressedSent).GetString()));
    m_view.AddGraphSample(t.recvBits, t.sendBits);
  }
  if (t.gap) m_view.AddGraphGaps(1);
  // The notifications link takes the clock's place while unread errors exist.
  m_view.ShowControl(IDC_DURATION, connected && !HasUnreadErrors());
  if (m_bSessionExpiry) {
    m_view.SetControlText(IDC_DURATION,
                          SFormat("Session expires in %s", FormatTimeSpan(m_pDoc->GetSessionTimeLeft()).GetString()));
  } else {
    std::int64_t since = m_pDoc->m_session.m_llConnectedSince;
    // The start is held in GetTickCount64 units, so changing the system clock does not disturb the
    // duration. A start of 0 means none is known and shows 00:00:00.
    std::int64_t elapsed = since ? static_cast<std::int64_t>(GetTickCount64()) - since : 0;
    m_view.SetControlText(IDC_DURATION, SFormat("Connection duration: %s", FormatTimeSpan(elapsed).GetString()));
  }
  UpdateNotificationsLink();
  UpdateSessionTimeText();
  // The session's own count of the time left before its idle and expiry warnings.
  if (m_pDoc->m_session.m_llTimeoutLeft != std::numeric_limits<std::int64_t>::max()) {
    // Each pass takes off 1000 ms, which ties this to a clock that ticks once a second. The floor
    // matters because the value is passed on unsigned: 400 ms left would give -600 and turn into a
    // huge number. The maximum value, tested above, means there is no timeout to count.
    const std::int64_t left = m_pDoc->m_session.m_llTimeoutLeft - 1000;
    m_pDoc->UpdateSessionTimeLeft(static_cast<std::uint64_t>(left < 0 ? 0 : left));
  }
}

// Unread means type 1 with flags still 0. The refusal and reboot notices are added with type 1 and
// count here; the domain notice has type 0 and does not.
bool CSimpleModeDlg::HasUnreadErrors() const {
  if (!m_pDoc) return false;
  for (const NotificationInfo& n : m_pDoc->m_notifications)
    if (n.type == 1 && n.flags == 0) return true;
  return false;
}

void CSimpleModeDlg::UpdateNotificationsLink() {
  const bool unread = HasUnreadErrors();
  m_view.ShowControl(IDC_NOTIFICATIONS, unread);
  m_view.ShowControl(IDC_NOTIFICATIONS_ICON, unread);
  // Only hides the clock. UpdateSessionTime shows it again on a later tick, once no unread error
  // is left and the session is connected.
  if (unread) m_view.ShowControl(IDC_DURATION, false);
}

// Works out the menu's state and returns it, without touching the menu itself. Without a document
// the session counts as idle, which leaves changing the server enabled unless the picker is open.
CSimpleModeDlg::MenuState CSimpleModeDlg::OnInitMenuPopup() {
  MenuState state;
  const int session = m_pDoc ? m_pDoc->State() : SESSION_IDLE;
  state.changeServerEnabled = session != SESSION_WEBLOGON && session != SESSION_CLOSING && !m_view.IsPickerOpen();
  switch (Mode()) {
    case ALWAYS_CONNECTED: state.checkedMode = ID_MENU_CONNECT; break;
    case ALWAYS_DISCONNECTED: state.checkedMode = ID_MENU_DISCONNECT; break;
    case NLA_AUTO_CONNECT: state.checkedMode = ID_MENU_AUTO_CONNECT; break;
    default: break;
  }
  return state;
}

void CSimpleModeDlg::UpdateSessionTimeText() {
  // A limit may be known while the favorite is reconnecting; the time left then stays out of the
  // tooltip, and 0 is passed in its place.
  const bool expiry = m_bSessionExpiry && IsSessionConnected();
  m_view.SetTrayTooltip(TrayTooltipText(m_bAttention, m_view.GetAppTitle(), m_strUserStatus, m_view.GetServerAddress(),
                                        m_view.GetServerAlias(), expiry,
                                        expiry && m_pDoc ? m_pDoc->GetSessionTimeLeft() : 0));
}

bool CSimpleModeDlg::CreateShutdownBlockReason() {
  static const char* kWhere = "CSimpleModeDlg::CreateShutdownBlockReason";
  const char* reason = MainWindowString(IDS_DISCONNECTING_FROM_SERVER);
  if (!m_view.CreateShutdownBlock()) {
    Q9LOG_WARNF(kWhere, "Failed to create shutdown block reason (error %1)", static_cast<unsigned>(GetLastError()));
    return false;
  }
  Q9LOG_DETAIL(kWhere, "Shutdown block reason created", reason);
  return true;
}

void CSimpleModeDlg::OnEndSession() {
  if (m_pProfile && m_pDoc) m_pProfile->SaveSettings(true);
  // Must be set before ExitApp, which disconnects the session and resets it. The exit is forced
  // because locked mode would otherwise ignore it.
  if (m_pDoc) m_pDoc->m_session.m_dwFlags |= ITEM_FLAG_USER_LOGOFF;
  ExitApp(true);
}

bool CSimpleModeDlg::OnQueryEndSession() {
  // Comes first because ExitApp may wait up to 30 seconds for the session to close, and Windows
  // can show the user this reason meanwhile. ExitApp releases the block again just before it
  // destroys the window.
  CreateShutdownBlockReason();
  if (m_pDoc) m_pDoc->m_session.m_dwFlags |= ITEM_FLAG_USER_LOGOFF;
  ExitApp(true);
  return true;
}

void CSimpleModeDlg::OnSuspend() {
  m_llSuspendTime = m_view.Now();
  if (CNLAController* controller = CNLAController::Instance()) controller->OnPowerBroadcast(PBT_APMSUSPEND);
}

void CSimpleModeDlg::OnNLAControllerStart() {
  // The 300 ms pass on a timer, so that the window paints and answers in the
  // meantime (message 32794 comes at start-up, before the first paint).
  m_view.StartTimer(TIMER_NLA_START, 300);
}

// Runs from TIMER_NLA_START, 300 ms after OnNLAControllerStart. The connection manager is marked
// active first, then the controller gets its document, and only then is it started, with a flag
// that says whether the mode is automatic.
void CSimpleModeDlg::StartNLAController() {
  if (!m_pDoc) return;
  if (CConnectionMgr* mgr = m_pDoc->GetConnectionMgr()) mgr->m_bActive = 1;
  if (CNLAController* controller = CNLAController::Instance()) {
    controller->SetDocument(m_pDoc);
    controller->Start(Mode() == NLA_AUTO_CONNECT, true);
  }
}

void CSimpleModeDlg::OnResume() {
  if (CNLAController* controller = CNLAController::Instance()) controller->OnPowerBroadcast(PBT_APMRESUMEAUTOMATIC);
  // The graph gets gaps for the time asleep, worked out from the moment OnSuspend stored. A stored
  // time of 0 means no suspend was seen, and no gaps are added.
  if (m_llSuspendTime) m_view.AddGraphGaps(CTrafficMeter::GapsForSuspend(m_view.Now() - m_llSuspendTime));
  // A web logon that was under way at the time of the suspend is cancelled, except in the mode
  // that stays disconnected.
  if (m_pDoc && Mode() != ALWAYS_DISCONNECTED && m_pDoc->State() == SESSION_WEBLOGON) m_pDoc->CancelLogon();
}

// Sets the check marks and queues the description that fits the mode. The text is not written
// here: it waits in m_strPendingTip until TIMER_MODE_TIP finds it more than 50 ms old.
void CSimpleModeDlg::UpdateModeButtons() {
  int mode = Mode();
  m_view.SetCheck(IDC_CONNECT, mode == ALWAYS_CONNECTED);
  m_view.SetCheck(IDC_DISCONNECT, mode == ALWAYS_DISCONNECTED);
  m_view.SetCheck(IDC_AUTO_CONNECT, mode == NLA_AUTO_CONNECT);
  // The order is the priority: a locked profile hides the enforced text, and both hide the text of
  // the mode itself.
  UINT id = Locked()                      ? IDS_MODE_LOCKED
            : AlwaysConnectedEnforced()   ? IDS_MODE_ENFORCED
            : mode == ALWAYS_CONNECTED    ? IDS_MODE_CONNECT
            : mode == ALWAYS_DISCONNECTED ? IDS_MODE_DISCONNECT
                                          : IDS_MODE_AUTO;
  m_strPendingTip = MainWindowString(id);
  m_llTipTick = static_cast<std::int64_t>(GetTickCount64());
  m_view.StartTimer(TIMER_MODE_TIP, 50);
}

// Shows the description of the button under the mouse, and on leaving goes back to that of the
// current mode. Moving quickly from one button to the next replaces the pending text before the
// timer writes it, so the line does not flicker.
LRESULT CSimpleModeDlg::OnButtonHotItemChange(int id, bool entering) {
  if (!entering) {
    UpdateModeButtons();
    return 0;
  }
  UINT tip = id == IDC_AUTO_CONNECT ? IDS_MODE_AUTO : id == IDC_CONNECT ? IDS_MODE_CONNECT : IDS_MODE_DISCONNECT;
  m_strPendingTip = MainWindowString(tip);
  m_llTipTick = static_cast<std::int64_t>(GetTickCount64());
  m_view.StartTimer(TIMER_MODE_TIP, 50);
  return 0;
}

// Starts the periodic checks, then decides whether the clock counts down or up. m_bSessionExpiry
// stays true only if the start and the maximum were both read and the maximum lies above 0 and
// below seven days. Eight hours, 28800000 ms, gives a countdown; 604800000 ms shows the duration
// instead.
void CSimpleModeDlg::OnConnected() {
  static const char* kWhere = "CSimpleModeDlg::OnConnected";
  StartSessionChecks();
  m_view.ResetSessionTimeout();
  SessionTimeProperties times;
  m_bSessionExpiry = m_view.ReadSessionTimes(&times);
  if (m_bSessionExpiry) {
    if (FAILED(times.startResult)) {
      Q9LOG_WARNF(kWhere, "get_SessionStartTime failed: %1", static_cast<unsigned>(times.startResult));
      m_bSessionExpiry = false;
    }
    if (FAILED(times.maximumResult)) {
      Q9LOG_WARNF(kWhere, "get_MaximumSessionTimeout failed: %1", static_cast<unsigned>(times.maximumResult));
      m_bSessionExpiry = false;
    }
    if (times.maximum < 0) times.maximum = 0;
    // Seven days or more is no limit worth counting down.
    if (times.maximum <= 0 || times.maximum >= kMaxCountedSessionTime) m_bSessionExpiry = false;
    // A missing inactivity timeout is only logged; the countdown does not depend on it.
    if (FAILED(times.inactivityResult))
      Q9LOG_WARNF(kWhere, "get_InactivityTimeout failed: %1", static_cast<unsigned>(times.inactivityResult));
    // The document gets the times even when the countdown was turned off above.
    if (m_pDoc) m_pDoc->SetSessionTimes(times.maximum, times.start, times.inactivity);
  }
  // Fills in the clock at once instead of leaving the old text until the next tick.
  UpdateSessionTime();
}

void CSimpleModeDlg::StartSessionChecks() {
  DWORD interval = m_view.SessionChecksInterval();
  if (interval) m_view.StartTimer(TIMER_SESSION_CHECK, interval);
  else Always("Session checks disabled by registry settings.");
}

// Does its work only on a real change of mode, but posts the button refresh in any case. A click
// on the mode that is already set thus still gets its check marks put right.
void CSimpleModeDlg::SetConnectionMode(int mode) {
  if (m_pDoc && m_pProfile && mode != m_pProfile->m_iConnectionMode) {
    m_pDoc->SetConnectionMode(mode);
    // ComputeStateText prefers the favorite's own text over the standard ones, so a text left from
    // the old mode would stay on the status line.
    if (CFavoriteItem* vpn = VpnFavorite()) vpn->ClearStatusText();
    switch (mode) {
      case ALWAYS_CONNECTED:
        m_pDoc->m_session.ClearStatusText();
        break;
      case ALWAYS_DISCONNECTED:
        // The portal is no longer followed: its flag, its attention request and its window go.
        if (CaptivePortalFlagged()) {
          // m_pHosting needs no check here, because CaptivePortalFlagged is true only when it is
          // set.
          m_pHosting->HideCaptivePortalDlg();
          if (m_bAttention) ClearAttention();
        }
        m_view.UpdateCurrentServerEntry();
        break;
      case NLA_AUTO_CONNECT:
        m_pDoc->m_session.SetStatusText(kCheckingConnectivity);
        break;
      default:
        break;
    }
    UpdateStatus();
  }
  m_view.PostToSelf(WM_UPDATE_BUTTONS, 0, 0);
}

// Takes the same steps as SetConnectionMode does for the automatic mode, but compares with Mode().
// Without a profile that is already automatic, so only the button refresh is posted.
void CSimpleModeDlg::OnAutoConnect() {
  if (m_pDoc && Mode() != NLA_AUTO_CONNECT) {
    m_pDoc->SetConnectionMode(NLA_AUTO_CONNECT);
    if (CFavoriteItem* vpn = VpnFavorite()) vpn->ClearStatusText();
    m_pDoc->m_session.SetStatusText(kCheckingConnectivity);
    UpdateStatus();
  }
  m_view.PostToSelf(WM_UPDATE_BUTTONS, 0, 0);
}

void CSimpleModeDlg::OnAlwaysConnected() { SetConnectionMode(ALWAYS_CONNECTED); }

void CSimpleModeDlg::OnAlwaysDisconnected() {
  SetConnectionMode(ALWAYS_DISCONNECTED);
  LeaveSecureDesktop();
}

// Goes through the disconnected mode and straight back, so the always-connected mode is the one
// that stays. Setting that mode alone would change nothing if it were already in force.
void CSimpleModeDlg::OnDisconnectCommand() {
  OnAlwaysDisconnected();
  OnAlwaysConnected();
}

void CSimpleModeDlg::LeaveSecureDesktop() {
  if (!m_pDoc) return;
  // An established session leaves the secure desktop once it has closed; without one it goes now.
  if (m_pDoc->State() == SESSION_ESTABLISHED) m_pDoc->m_bLeaveSecureDesktop = TRUE;
  else m_pDoc->ExitVWK();
}

// Raises one attention request at a time: until ClearAttention runs, further texts are dropped. A
// window in plain sight only gets its status refreshed, a hidden one adds the pop-up, and a
// minimized one flashes as well. Silent mode logs the text, but the flag and the icon still
// change.
void CSimpleModeDlg::NotifyUser(const char* text) {
  if (m_bAttention) return;
  m_bAttention = true;
  if (m_pProfile && m_pProfile->m_bSilent) {
    Q9LOG_DETAILF("CSimpleModeDlg::NotifyUser", "[Silent mode] Notification suppressed: \"%1\"", text ? text : "");
  } else if (!m_view.IsWindowVisible() || m_view.IsWindowMinimized()) {
    if (m_view.IsWindowVisible()) m_view.Flash(true);
    // Nothing of the window is in sight: the pop-up asks for the user.
    m_view.ShowAttentionPopup(text && *text ? text : kAttentionText);
  }
  UpdateStatus();
}

void CSimpleModeDlg::ClearAttention() {
  if (!m_bAttention) return;
  // Has to go down before UpdateStatus is called, since that method may call ClearAttention again.
  // The early return above then ends the recursion.
  m_bAttention = false;
  m_view.HideAttentionPopup();
  m_view.Flash(false);
  UpdateStatus();
}

bool CSimpleModeDlg::CaptivePortalFlagged() const { return m_pHosting && m_pHosting->CaptivePortalFlagged(); }

void CSimpleModeDlg::OnRestored() {
  ClearAttention();
  if (m_pHosting) m_pHosting->ShowWebLogonWindow();
}

void CSimpleModeDlg::MinimizeToTray() {
  if (m_view.IsWindowVisible()) m_view.HideWindow();
  UpdateStatus();
}

// Brings the window up and has no branch that hides it. Silent mode refuses, so a double click on
// the tray icon then leaves only a log entry.
void CSimpleModeDlg::ToggleAppVisibility() {
  if (m_pProfile && m_pProfile->m_bSilent) {
    Q9LOG_WARN("CSimpleModeDlg::ToggleAppVisibility", "[Silent mode] Failed to make application visible");
    return;
  }
  ClearAttention();
  UpdateStatus();
  m_view.ShowAndRaise();
  // What waits for the user comes up with the window.
  if (m_pHosting) {
    m_pHosting->ShowWebLogonWindow();
    m_pHosting->ShowCaptivePortalDlg();
  }
  // Refreshes once more after the hosting calls, so that the window shows the state they leave
  // behind.
  UpdateStatus();
}

// ---- exit ------------------------------------------------------------------------------

void CSimpleModeDlg::ExitApp(bool forced) {
  // This method may return early and be run again by TIMER_EXIT_RETRY, so every step before the
  // two waiting points must bear being repeated.
  static const char* kWhere = "CSimpleModeDlg::ExitApp";
  // In locked mode an exit passes only if it is forced or the client was started normally.
  if (!forced && Locked() && !m_view.IsNormalStart()) {
    Q9LOG_WARN(kWhere, "Ignoring exit msg in locked mode");
    return;
  }
  // Closing the session below can take up to 30 seconds; this timer is there to hide the window
  // after one.
  if (m_view.IsWindowVisible() && m_pDoc && m_pDoc->State() == SESSION_ESTABLISHED) m_view.StartTimer(TIMER_HIDE, 1000);
  if (m_pProfile) m_pProfile->SaveSettings(true);
  OnDisableVPN();
  m_view.DestroyDetailsWindow();
  // A download or a portal test waits on this thread's loop: the window must outlive it.
  if (m_view.PolicyDownloadRunning()) {
    m_view.StopPolicyDownload();
    // OnTimer calls ExitApp again in a second, this time forced. The retry repeats until neither a
    // download nor a portal test is running.
    m_view.StartTimer(TIMER_EXIT_RETRY, 1000);
    return;
  }
  if (m_pDoc && m_pDoc->m_bDetectingCaptivePortal) {
    m_view.StartTimer(TIMER_EXIT_RETRY, 1000);
    return;
  }
  // Reached only when nothing is waiting any more. The early returns above keep the shutdown block
  // in place, so it lasts through the retries.
  m_view.ReleaseShutdownBlock();
  Q9LOG_DETAIL(kWhere, "DestroyWindow");
  m_view.DestroyMainWindow();
  LeaveSecureDesktop();
  Q9LOG_DETAIL(kWhere, "EXIT");
}

void CSimpleModeDlg::OnExitCommand() {
  // Set before ExitApp, so that tray events arriving while the session closes are already ignored.
  m_bExitInProgress = true;
  ExitApp(false);
}

LRESULT CSimpleModeDlg::OnRequestExit() {
  Q9LOG_DETAIL("CSimpleModeDlg::OnRequestExit", "enter");
  m_bExitInProgress = true;
  ExitApp(false);
  Q9LOG_DETAIL("CSimpleModeDlg::OnRequestExit", "exit");
  return 0;
}

// Takes the connection down for an exit. The reconnect timers and the network monitor stop first,
// so that neither starts a new connection while the old one closes. On a retried exit the session
// is normally closed already, and the disconnect part is skipped.
void CSimpleModeDlg::OnDisableVPN() {
  if (!m_pDoc) return;
  if (CConnectionMgr* mgr = m_pDoc->GetConnectionMgr()) mgr->StopAllTimers();
  if (CNLAController* controller = CNLAController::Instance()) controller->StopNetworkMonitor();
  if (m_pDoc->State() == SESSION_ESTABLISHED) {
    m_pDoc->DisconnectEx(true, true, 1);
    WaitForSessionClosed();
    // A timeout is only logged. The session is reset all the same, so a gateway that does not
    // answer cannot hold up the exit.
    if (m_pDoc->State() != SESSION_LOGGED_OUT)
      Q9LOG_ERROR("CSimpleModeDlg::OnDisableVPN", "Timed out while waiting for session to close");
    m_pDoc->ResetSession();
  }
  m_pDoc->DeleteContents();
  // The meter subtracts its last counters from the new ones as unsigned numbers. Counters that
  // start again from 0 need baselines of 0, or the difference would wrap to a huge value.
  m_meter.Reset();
}

void CSimpleModeDlg::WaitForSessionClosed() {
  Q9LOG_DETAILF("CSimpleModeDlg::WaitForSessionClosed", "CSimpleModeDlg::WaitForSessionClosed ENTER - dwTimeout: %1",
                kSessionCloseTimeout);
  // The condition says why to go on waiting: it holds until the session is logged out. The caller
  // reads the state afterwards to tell success from a timeout.
  m_view.WaitDispatching([this] { return m_pDoc->State() != SESSION_LOGGED_OUT; }, kSessionCloseTimeout);
  Q9LOG_DETAILF("CSimpleModeDlg::WaitForSessionClosed", "Finished waiting for session closed. Session State: %1",
                m_pDoc->State());
}

// Returns true for the timers handled here and false for others. Timers repeat until stopped, so
// the one-shot cases stop theirs before they act. For the exit retry that order is essential,
// because ExitApp may start the same timer again.
bool CSimpleModeDlg::OnTimer(UINT id) {
  switch (id) {
    case TIMER_MODE_TIP: {
      std::int64_t now = static_cast<std::int64_t>(GetTickCount64());
      // The text must have been left alone for more than 50 ms. Queued at tick 1000 and checked at
      // 1050 it still waits, since 50 is not more than 50; the next pass writes it.
      if (now - m_llTipTick > 50 && !m_strPendingTip.IsEmpty()) {
        if (m_view.GetControlText(IDC_MODE_DESCRIPTION) != m_strPendingTip)
          m_view.SetControlText(IDC_MODE_DESCRIPTION, m_strPendingTip);
        m_strPendingTip.Empty();
        m_view.StopTimer(TIMER_MODE_TIP);
      }
      return true;
    }
    case TIMER_CLOCK:
      UpdateSessionTime();
      return true;
    case TIMER_SESSION_CHECK:
      m_view.CheckSession();
      return true;
    case TIMER_TRAY_CLICK:
      m_view.StopTimer(TIMER_TRAY_CLICK);
      m_view.ShowTrayPanel();
      return true;
    case TIMER_HIDE:
      m_view.StopTimer(TIMER_HIDE);
      m_view.HideWindow();
      return true;
    case TIMER_NLA_START:
      m_view.StopTimer(TIMER_NLA_START);
      StartNLAController();
      return true;
    case TIMER_EXIT_RETRY:
      m_view.StopTimer(TIMER_EXIT_RETRY);
      if (m_pDoc) m_pDoc->m_session.m_dwFlags |= ITEM_FLAG_USER_LOGOFF;
      ExitApp(true);
      return true;
    default:
      return false;
  }
}

// Returns true when the message was handled. The result is 0 unless the tray or balloon handler
// supplies another.
bool CSimpleModeDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  *result = 0;
  switch (message) {
    case WM_EXIT_APP:
      // A nonzero wParam forces the exit. OnCopyData posts 0, so an exit asked for by the control
      // program is still subject to the locked-mode test.
      ExitApp(wParam != 0);
      return true;
    case WM_UPDATE_BUTTONS:
      UpdateModeButtons();
      return true;
    case WM_CLEAR_SESSION_PARAMS:
      if (CFavoriteItem* vpn = VpnFavorite()) vpn->ClearStatusText();
      if (m_pDoc) m_pDoc->m_session.ClearStatusText();
      return true;
    case WM_DISCONNECT_REQUEST:
      // With wParam 1 the user's mode changes to disconnected, which stops later reconnects too.
      // Where the always-connected mode is enforced the mode must stay, so only the current
      // session is disconnected.
      if (wParam == 1 && !AlwaysConnectedEnforced()) SetConnectionMode(ALWAYS_DISCONNECTED);
      else if (m_pDoc) m_pDoc->Disconnect(static_cast<DWORD>(lParam));
      return true;
    case WM_SYSTRAY_NOTIFY:
      *result = OnTrayNotification(lParam);
      return true;
    case WM_SET_BALLOON_MSG_ID:
      *result = OnSetBalloonMsg(reinterpret_cast<const BalloonMsg*>(wParam), lParam);
      return true;
    case WM_NOTIFICATION_EVENT:
      // A notification was read (0: the list was emptied).
      if (m_pDoc) CNotificationScheduler::MarkRead(m_pDoc->m_notifications, static_cast<DWORD>(wParam));
      UpdateNotificationsLink();
      return true;
    default:
      return false;
  }
}

// ---- the control program ---------------------------------------------------------------

void CSimpleModeDlg::Reply(DWORD window, std::uint32_t code, const std::vector<std::uint8_t>& record) {
  m_view.SendReply(window, code, record, kReplyTimeout);
}

// Answers the three registered messages of the control program. False means only that its window
// was not found or the reply could not be sent; foreign messages, locked mode and a missing
// document give true without a reply.
bool CSimpleModeDlg::HandleVPNMessage(UINT message) {
  static const char* kWhere = "CSimpleModeDlg::HandleVPNMessage";
  if (message == 0 || (message != m_uVpnStart && message != m_uVpnInfo && message != m_uVpnSession)) return true;
  if (Locked()) return true;
  DWORD window = m_view.FindControlWindow();
  if (!window) {
    Q9LOG_WARN(kWhere, "Solictl window isn't found");
    return false;
  }
  const DWORD self = m_view.WindowHandle();
  std::vector<std::uint8_t> record;
  DWORD timeout = kReplyTimeout;
  if (message == m_uVpnSession) {
    if (!m_pDoc) return true;
    record = solictl::EncodeSessionReply(solictl::START_VPNSESSION_ANSWER,
                                         static_cast<std::uint32_t>(m_pDoc->State()), self, std::string());
    timeout = 3000;
  } else if (message == m_uVpnStart) {
    if (!m_pDoc) return true;
    int state = m_pDoc->State();
    // A start is accepted only where no logon is under way: idle, logged out or refused. Otherwise
    // it is logged as busy, but the reply goes out in both cases.
    if (state == SESSION_IDLE || state == SESSION_LOGGED_OUT || state == SESSION_ACCESS_DENIED ||
        state == SESSION_POLICY_DENIED)
      OnAlwaysConnected();
    else
      Q9LOG_DETAIL(kWhere, "Resource is busy. VPN can't be started now.");
    // The state is read again here, so the reply reflects what OnAlwaysConnected has just set
    // going.
    record = solictl::EncodeSessionReply(solictl::START_VPNSTART_ANSWER, static_cast<std::uint32_t>(m_pDoc->State()),
                                         self, std::string());
  } else {
    record = solictl::EncodeStatusRecord(static_cast<std::uint32_t>(GetDisplayState()), self);
  }
  // Only the info message has a reply code of its own; the start and session answers share one and
  // are told apart by the value inside the record.
  std::uint32_t code = message == m_uVpnInfo ? solictl::IPC_STATUS_REPLY : solictl::IPC_SESSION_REPLY;
  if (!m_view.SendReply(window, code, record, timeout)) {
    Q9LOG_WARNF(kWhere, message == m_uVpnSession ? "SendMessageTimeout() failed(error %1)" : "SendMessage() failed(error %1)",
                static_cast<unsigned>(GetLastError()));
    return false;
  }
  return true;
}

// Splits "name:type", or looks the type up when no type is given. "Office:vpn" gives the name
// Office and the VPN type, and an unknown word after the colon gives type 0. A colon in first
// place does not split: ":vpn" is taken whole as a name.
void CSimpleModeDlg::ResolveFavorite(const std::string& text, CString* name, int* type) {
  std::size_t colon = text.find(':');
  if (colon != std::string::npos && colon > 0) {
    *name = text.substr(0, colon).c_str();
    std::string word = text.substr(colon + 1);
    *type = StartsWith(word, "vpn")         ? ITEM_TYPE_VPN
            : StartsWith(word, "zadezorir") ? ITEM_TYPE_ZADEZORIR
            : StartsWith(word, "terminal")  ? ITEM_TYPE_TERMINAL
                                            : 0;
    return;
  }
  *name = text.c_str();
  *type = 0;
  if (!m_pDoc) return;
  // The search does not stop at a match, so a later type replaces an earlier one. If a VPN and a
  // terminal favorite have the same name, the result is the terminal type.
  for (int candidate : {ITEM_TYPE_VPN, ITEM_TYPE_ZADEZORIR, ITEM_TYPE_TERMINAL})
    for (const CFavoriteItem& f : m_pDoc->m_favorites)
      if (f.m_iType == candidate && (f.m_strName == *name || f.m_strId == *name)) *type = candidate;
}

// Packs the state into the low 16 bits and the flags above it: state 3 with flags 2 gives 0x20003.
// Flags beyond the lowest 16 are shifted out. An attention request replaces the whole value,
// whichever favorite was asked about.
std::uint32_t CSimpleModeDlg::FavoriteStatus(const CItem& favorite) const {
  if (m_bAttention) return DISPLAY_ATTENTION;
  return (static_cast<std::uint32_t>(favorite.m_iState) & 0xFFFF) | (favorite.m_dwFlags << 16);
}

// Serves the start, stop and info requests of the control program. Nothing is answered in locked
// mode, for a request that cannot be decoded, or without a control window or document.
void CSimpleModeDlg::OnCopyData(std::uint32_t code, const void* data, std::size_t size) {
  if (Locked()) return;
  solictl::DecodedRequest request;
  if (!solictl::DecodeRequest(code, data, size, &request)) return;
  DWORD window = m_view.FindControlWindow();
  if (!window || !m_pDoc) return;
  const DWORD self = m_view.WindowHandle();
  auto& favorites = m_pDoc->m_favorites;
  const int count = static_cast<int>(favorites.size());
  // Favorites are numbered from 1, so id 3 is favorites[2], and 0 means that none was given. Each
  // use as an index is preceded by a range check against count.
  const int id = static_cast<int>(request.favoriteId);

  if (code == solictl::IPC_START_ASK) {
    // A refused text goes on as no text.
    std::string text = request.wellFormed ? request.text : std::string();
    CString name;
    int type = 0;
    // A valid number wins over a text sent along with it.
    if (id >= 1 && id <= count) {
      name = favorites[id - 1].m_strName;
      type = favorites[id - 1].m_iType;
    } else if (!text.empty()) {
      ResolveFavorite(text, &name, &type);
    }
    for (const CFavoriteItem& f : favorites) {
      // One favorite per type at a time: one that is connected, or whose parameters are being
      // requested, ends the start here. The reply names that favorite, not the one asked for.
      if (f.m_iType != type || (f.m_iState != FAV_CONNECTED && f.m_iState != FAV_PARAMS_REQUESTED)) continue;
      std::uint32_t status = f.m_iState == FAV_CONNECTED ? solictl::START_ESTABLISHED : solictl::START_WRONG_NAME;
      Reply(window, solictl::IPC_SESSION_REPLY, solictl::EncodeSessionReply(status, 0, 0, f.m_strName.GetString()));
      return;
    }
    std::uint32_t status = solictl::START_WRONG_NAME;
    if (!name.IsEmpty()) {
      if (CItem* item = m_pDoc->FindFavorite(type, name)) {
        auto* fav = static_cast<CFavoriteItem*>(item);
        // If the parameters are missing and the request for them fails, this turns false and the
        // reply keeps the wrong-name status set above.
        bool opened = true;
        if (!fav->m_pParameters) {
          opened = m_pDoc->RequestFavoriteParams(type, name);
          if (opened) m_pDoc->OpenFavoriteById(type, name);
        } else {
          m_pDoc->OpenFavorite(fav);
        }
        if (opened) {
          // A snapshot taken right after the call to open: anything that is neither connected nor
          // failed is reported as opening.
          int s = fav->m_iState;
          status = s == FAV_CONNECTED                                  ? solictl::START_ESTABLISHED
                   : (s == FAV_PARAMS_FAILED || s == 10 || s == 11)    ? solictl::START_FAILED_STATE
                                                                       : solictl::START_OPENING;
        }
      }
    }
    std::string replyText = name.IsEmpty() ? kWrongFavorite : name.GetString();
    Reply(window, solictl::IPC_SESSION_REPLY, solictl::EncodeSessionReply(status, 0, 0, replyText));
    return;
  }

  if (!request.wellFormed) return;  // a refused stop or info request gets no reply

  // A stop takes one of three forms. With neither text nor number it concerns the whole session or
  // the client, with a number alone it closes that favorite, and a text is resolved to a name and
  // type first.
  if (code == solictl::IPC_STOP_ASK) {
    if (request.text.empty() && id == 0) {
      if (request.flags == solictl::STOP_CMD_LOGOUT) {
        m_pDoc->DisconnectEx(true, true, 1);
        Reply(window, solictl::IPC_STOP_REPLY, solictl::EncodeStopReply(solictl::STOP_LOGGED_OUT, std::string()));
      } else if (request.flags == solictl::STOP_CMD_EXIT) {
        // The reply goes out before the exit is posted, because the exit destroys the window that
        // sends it.
        Reply(window, solictl::IPC_STOP_REPLY, solictl::EncodeStopReply(solictl::STOP_CLIENT_EXITING, std::string()));
        m_view.PostToSelf(WM_EXIT_APP, 0, 0);
      }
      return;
    }
    if (request.text.empty()) {
      if (id > count || id < 1) {
        Reply(window, solictl::IPC_STOP_REPLY, solictl::EncodeStopReply(solictl::STOP_WRONG_NAME, std::string()));
        return;
      }
      CFavoriteItem& f = favorites[id - 1];
      // Copied before CloseFavorite is called, so the reply needs nothing from the list entry
      // afterwards.
      std::string favName = f.m_strName.GetString();
      if (f.m_iState == FAV_DISCONNECTED) {
        Reply(window, solictl::IPC_STOP_REPLY, solictl::EncodeStopReply(solictl::STOP_NOT_STARTED, favName));
      } else if (m_pDoc->CloseFavorite(f.m_iType, f.m_strName)) {
        Reply(window, solictl::IPC_STOP_REPLY, solictl::EncodeStopReply(solictl::STOP_CLOSING, favName));
      }
      return;
    }
    CString name;
    int type = 0;
    ResolveFavorite(request.text, &name, &type);
    CItem* found = m_pDoc->FindFavorite(type, name);
    // A favorite that is already down is reported as not started, without trying to close it. One
    // that was not found goes on to CloseFavorite, whose failure gives the wrong-name reply.
    if (found && found->m_iState == FAV_DISCONNECTED) {
      Reply(window, solictl::IPC_STOP_REPLY, solictl::EncodeStopReply(solictl::STOP_NOT_STARTED, name.GetString()));
    } else if (!m_pDoc->CloseFavorite(type, name)) {
      Reply(window, solictl::IPC_STOP_REPLY, solictl::EncodeStopReply(solictl::STOP_WRONG_NAME, std::string()));
    } else {
      Reply(window, solictl::IPC_STOP_REPLY, solictl::EncodeStopReply(solictl::STOP_CLOSING, name.GetString()));
    }
    return;
  }

  // IPC_INFO_ASK
  const std::uint32_t sessionState = static_cast<std::uint32_t>(m_pDoc->State());
  // Asks about one favorite by name. An empty or unknown name gets no reply at all.
  if (request.flags == solictl::INFO_BY_NAME) {
    CString name;
    int type = 0;
    ResolveFavorite(request.text, &name, &type);
    if (name.IsEmpty()) return;
    CItem* found = m_pDoc->FindFavorite(type, name);
    if (!found) return;
    // The position counted from 1, so the third favorite gives 3. It stays 0 when no entry's name
    // equals the resolved text, and the last of several equal names counts.
    std::uint32_t index = 0;
    for (int i = 0; i < count; ++i)
      if (favorites[i].m_strName == name) index = static_cast<std::uint32_t>(i + 1);
    Reply(window, solictl::IPC_INFO_LINE,
          solictl::EncodeInfoLine(index, sessionState, FavoriteStatus(*found), self, static_cast<std::uint32_t>(type),
                                  name.GetString()));
    return;
  }
  if (id == 0) {
    // A general request reports the display state, which includes LAN, network and attention; the
    // requests for one favorite carry the plain session state.
    const std::uint32_t display = static_cast<std::uint32_t>(GetDisplayState());
    if (favorites.empty()) {
      // An empty list still gets one line, so the control program learns the display state.
      Reply(window, solictl::IPC_INFO_LINE, solictl::EncodeInfoLine(0, display, 10, self, 0, std::string()));
      return;
    }
    // Sends one reply per favorite, each with index 0, so the lines are told apart by name and
    // type.
    for (const CFavoriteItem& f : favorites)
      Reply(window, solictl::IPC_INFO_LINE,
            solictl::EncodeInfoLine(0, display, FavoriteStatus(f), self, static_cast<std::uint32_t>(f.m_iType),
                                    f.m_strName.GetString()));
    return;
  }
  // A number outside the list is dropped without a reply.
  if (id >= 1 && id <= count) {
    const CFavoriteItem& f = favorites[id - 1];
    Reply(window, solictl::IPC_INFO_LINE,
          solictl::EncodeInfoLine(static_cast<std::uint32_t>(id), sessionState, FavoriteStatus(f), self,
                                  static_cast<std::uint32_t>(f.m_iType), f.m_strName.GetString()));
  }
}
