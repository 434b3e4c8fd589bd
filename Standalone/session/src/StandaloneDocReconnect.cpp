// The session document keeping the user connected: the session reconnect
// schedule, tunnel reconnects of a favourite, reopening the network-access
// favourite, captive portals, a changed gateway address, and errors turned
// into a forced disconnect.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "CaptivePortalDetector.h"
#include "ConnectionMgr.h"
#include "DRClient.h"
#include "DocText.h"
#include "HangupCodes.h"
#include "StandaloneDoc.h"
#include "StandaloneProfile.h"
#include "ServerUrl.h"
#include "client_registry.h"
#include "m_log.h"
#include "msg/window.h"

using q9doc::Always;
using q9doc::Bstr;

namespace {

// The favourites code stops the same timer of the main window through its own constant, so both
// must hold the same number.
constexpr UINT_PTR kTimerSessionChecks = 28;
constexpr UINT_PTR kTimerConnectivity = 29;
// Wait before the next portal check when the last one ended in an error.
constexpr UINT kConnectivityRetryMs = 15000;
// The main window's disconnect request: wParam 1 switch to ALWAYS_DISCONNECTED,
// 0 disconnect; lParam the hang-up code.
constexpr UINT kDisconnectRequest = 32783;

// The error table: reason -> action, message string, hang-up code.
struct ErrorRow {
  // Action 1 also allows a notification, in which message becomes the title. Action and hang-up
  // code travel to the main window as the two message parameters.
  int action;
  UINT message;
  DWORD hangup;
};
// The reason is the row index, so the order carries meaning and new rows belong at the end. Reason
// 13, the last row, gives action 1, the configuration error title and hang-up code 7.
constexpr ErrorRow kErrorTable[] = {
    {0, IDS_DOC_UNSPECIFIED_ERROR, 0}, {0, IDS_DOC_INTERNAL_ERROR, 10},   {0, IDS_DOC_WARNING, 4},
    {0, IDS_DOC_WARNING, 4},           {1, IDS_DOC_FATAL_ERROR, 9},       {0, IDS_DOC_WARNING, 9},
    {1, IDS_DOC_FATAL_ERROR, 4},       {1, IDS_DOC_FATAL_ERROR, 9},       {0, IDS_DOC_WARNING, 10},
    {1, IDS_DOC_POLICY_VIOLATION, 6},  {1, IDS_DOC_CONFIG_ERROR, 7},      {1, IDS_DOC_POLICY_VIOLATION, 6},
    {0, IDS_DOC_WARNING, 4},           {1, IDS_DOC_CONFIG_ERROR, 7},
};

// An address as text: IPv4 dotted, IPv6 as eight colon-separated groups of
// four hexadecimal digits ("::" when all are zero).
CString IpAddressText(const sockaddr* address) {
  // Any family other than AF_INET is read as IPv6 below, so the caller has to sort out the rest
  // first, as SystemResolve does.
  if (address->sa_family == AF_INET) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    return CString(text);
  }
  const unsigned char* b = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
  bool zero = true;
  for (int i = 0; i < 16; ++i) zero = zero && b[i] == 0;
  if (zero) return CString("::");
  CString text;
  // Two bytes form one group with its leading zeros kept: 0x0d and 0xb8 become 0db8. This differs
  // from the usual short form, so addresses are compared by SameAddress and not as text.
  for (int g = 0; g < 8; ++g)
    text += SFormat(g ? ":%04x" : "%04x", (b[2 * g] << 8) | b[2 * g + 1]);
  return text;
}

}  // namespace

// The document of the running favourite reconnect timer (a thread timer
// reaches it only through this reference).
CStandaloneDoc* CStandaloneDoc::s_pReconnectDoc = nullptr;

// ---- the session reconnect schedule ------------------------------------------------------

CString CStandaloneDoc::ReconnectServer() {
  // The session record is named only once the server check passed; a check
  // that failed leaves it empty, so the trace names the current server.
  CString server = m_host.GetCurrentServer();
  return server.IsEmpty() ? m_session.m_strName : server;
}

void CStandaloneDoc::InitializeReconnect() {
  // A session the user closed is not brought back; ReconnectSession clears the mark when a new
  // attempt is really made.
  if (!m_pConnMgr || (m_session.m_dwFlags & ITEM_FLAG_USER_CLOSED)) return;
  Q9LOG_DETAIL("CStandaloneDoc::InitializeReconnect", "Restarting reconnects");
  m_host.StartReconnect();
  // The result 0 means an attempt has been scheduled, and 1 resets the counters. Any other result
  // leaves the attempt number and the delay as they were.
  int result = m_pConnMgr->StartReconnectMonitoring();
  if (result == 0) {
    m_session.m_iReconnectDelay = GetReconnectDelay(m_session.m_iAttempt);
    Always(SFormat("[SESSION RECONNECT (Server: %s Attempt #%d)] - Scheduled in %d sec(s) or next network event",
                   ReconnectServer().GetString(), m_session.m_iAttempt, m_session.m_iReconnectDelay));
    // This flag makes ReconnectSession log the attempt and count it; a start without it leaves the
    // counter alone.
    m_session.m_dwFlags |= ITEM_FLAG_RECONNECTING;
  } else if (result == 1) {
    m_session.m_iAttempt = 0;
    m_session.m_iReconnectDelay = 0;
  }
  m_host.UpdateStatus();
}

void CStandaloneDoc::StopReconnect() {
  // The host is told even if there is no connection manager; the rest of the clean-up is skipped
  // then.
  m_host.StopReconnect();
  if (!m_pConnMgr) return;
  Q9LOG_DETAIL("CStandaloneDoc::StopReconnect", "Stopping reconnect");
  if (m_pConnMgr->StopReconnectMonitoring())
    Always(SFormat("[SESSION RECONNECT (Server: %s)] - Aborting pending reconnect attempts...",
                   ReconnectServer().GetString()));
  // A favourite's tunnel reconnect ends together with the session's, otherwise its timer would go
  // on ticking for a reconnect that was called off.
  KillFavoriteReconnectTimer();
  m_session.m_dwFlags &= ~ITEM_FLAG_RECONNECTING;
  m_session.m_iAttempt = 0;
  m_session.m_iReconnectDelay = 0;
  m_host.UpdateStatus();
}

// Starts a new session only from the logged-out state. The two denied states count as well if
// alsoAfterDenial is set, and every other state is left undisturbed.
void CStandaloneDoc::ReconnectSession(bool alsoAfterDenial) {
  int state = m_session.m_iState;
  if (!(state == SESSION_LOGGED_OUT ||
        (alsoAfterDenial && (state == SESSION_ACCESS_DENIED || state == SESSION_POLICY_DENIED))))
    return;
  if (m_session.m_dwFlags & ITEM_FLAG_RECONNECTING) {
    Always(SFormat("[SESSION RECONNECT (Server: %s Attempt #%d)] - BEGINS", ReconnectServer().GetString(),
                   m_session.m_iAttempt));
    // Raised after the log line, so BEGINS shows the same number as the Scheduled line before it,
    // and the next delay is worked out from the higher count.
    ++m_session.m_iAttempt;
  }
  m_session.ResetTimes();
  m_session.ClearStatusText();
  // InitializeReconnect refuses to work while this mark is set, so it must go before the new
  // session starts.
  m_session.m_dwFlags &= ~ITEM_FLAG_USER_CLOSED;
  OnNewSession(m_bSessionOpened != FALSE);
}

// ---- tunnel reconnects of a favourite -------------------------------------------------------

HRESULT CStandaloneDoc::OnReconnecting(BSTR szType, BSTR szFavID, LONG ulType, LONG ulState) {
  CItem* item = FindFavoriteFromEvent(szType, szFavID);
  if (!FavoriteEventGate(item)) return S_OK;
  bool pppBroken = false;
  // State 0 reports a break. Type 2, a broken PPP link, is passed on as pppBroken so that the user
  // hears of it at once and not only at the first timer tick.
  if (ulState == 0) {
    if (ulType == 1) Always(SFormat("Tunnel broken for Resource: %s", item->m_strName.GetString()));
    if (ulType == 2) {
      Always(SFormat("PPP broken for Resource: %s", item->m_strName.GetString()));
      pppBroken = true;
    }
  }
  Q9LOG_DETAILF("CStandaloneDoc::OnReconnecting", "FavType: %1, FavId: %2, ReconnectType: %3, ReconnectState: %4\n",
                q9doc::Text(szType), q9doc::Text(szFavID), static_cast<int>(ulType), static_cast<int>(ulState));
  OnFavoriteReconnect(static_cast<CFavoriteItem*>(item), ulState, pppBroken);
  return S_OK;
}

// Handles both ends of a tunnel reconnect: state 0 marks the favourite and starts the checks,
// state 1 takes the mark away. The return value only tells whether a favourite was given.
bool CStandaloneDoc::OnFavoriteReconnect(CFavoriteItem* favorite, LONG state, bool pppBroken) {
  static const char* kWhere = "CStandaloneDoc::OnFavoriteReconnect";
  if (!favorite) return false;
  // 2. Reconnected.
  if (state != 0) {
    // Success is accepted only for a favourite marked as reconnecting, so a repeated report does
    // nothing.
    if (state == 1 && (favorite->m_dwFlags & ITEM_FLAG_RECONNECTING)) {
      Always(SFormat("Successfully Reconnected Resource: %s", favorite->m_strName.GetString()));
      favorite->m_dwFlags &= ~ITEM_FLAG_RECONNECTING;
      m_host.OnCaptivePortalClosed();
      KillFavoriteReconnectTimer();
      // The restored message is shown only if the loss was reported. A short break that ends
      // before the first timer tick passes without either message.
      if (m_bConnectionLostNotified) {
        NotifyResourceConnection(favorite->m_strName, true);
        return true;
      }
      m_bConnectionLostNotified = TRUE;
    }
    return true;
  }
  // 3. Reconnecting.
  bool checkPortal = false;
  // Only the first report of a break gets here, so repeated reports do not start the portal check
  // again.
  if (!(favorite->m_dwFlags & ITEM_FLAG_RECONNECTING)) {
    Always(SFormat("Reconnecting Resource: %s", favorite->m_strName.GetString()));
    favorite->m_dwFlags |= ITEM_FLAG_RECONNECTING;
    checkPortal = IsCaptivePortalDetectionEnabled();
  }
  // 4.
  bool portal = false;
  // The check is skipped while another one runs, and also when a VPN is already closed because of
  // a portal.
  if (checkPortal && !m_bDetectingCaptivePortal && !HasVPNAbortedByCaptivePortal()) {
    Q9LOG_DETAIL(kWhere, "Detecting captive portal");
    // Copied before the detection because the favourites and their states may change while it
    // runs.
    CString id = favorite->m_strId, typeName = favorite->m_strTypeName;
    int favState = favorite->m_iState, attempt = favorite->m_iAttempt;
    int result = DetectCaptivePortal(true);
    CItem* again = FindFavoriteByTypeName(typeName, id);
    // A favourite that is gone gives null, which differs from favorite and ends the condition
    // before again is dereferenced. A changed state or a higher attempt number means that others
    // have taken over.
    if (again != favorite || again->m_iState != favState || again->m_iAttempt > attempt) {
      Q9LOG_DETAIL(kWhere,
                   "Session became invalid while we had been checking for Captive portal. Exiting reconnect procedure");
      return true;
    }
    if (result != 0) {
      portal = true;
      Always("Captive portal is detected");
      // The tunnel is closed so that the portal can be reached; OnDisconnected then sees the
      // captive portal flag and has the page shown.
      if (m_host.GetMainWindow()) CloseVPNFavorites();
    } else {
      Q9LOG_DETAIL(kWhere, "Captive portal not detected");
    }
  }
  // 5.
  if (portal) return true;
  // 6. The answer of the address lookup decides; the favourite is found again
  // by its type and id, since the records may have changed while it ran.
  const int type = favorite->m_iType;
  const CString id = favorite->m_strId.IsEmpty() ? favorite->m_strName : favorite->m_strId;
  HasPrimaryIPAddressChanged([this, type, id, pppBroken](bool changed) {
    auto* again = static_cast<CFavoriteItem*>(FindFavorite(type, id));
    // The tunnel may have come back during the lookup, in which case OnConnected has removed the
    // mark and nothing is left to do.
    if (!again || !(again->m_dwFlags & ITEM_FLAG_RECONNECTING)) {
      Q9LOG_DETAIL("CStandaloneDoc::OnFavoriteReconnect",
                   "Resource no longer reconnecting after the gateway address check. Exiting reconnect procedure");
      return;
    }
    if (changed) {
      Always("VRQ IP address has changed, full reconnection is required");
      if (m_pObject) {
        CComBSTR typeName = Bstr(again->m_strTypeName), name = Bstr(again->m_strName);
        // Closed without the mark for a close by the user, so OnDisconnected treats it as a lost
        // connection and may reset the session.
        m_pObject->Close(typeName, name);
      }
      return;
    }
    FollowFavoriteReconnect(again, pppBroken);
  });
  return true;
}

void CStandaloneDoc::FollowFavoriteReconnect(CFavoriteItem* favorite, bool pppBroken) {
  // 7.
  s_pReconnectDoc = this;
  m_strReconnectFavType = favorite->m_strTypeName;
  m_strReconnectFavName = favorite->m_strName;
  m_bConnectionLostNotified = FALSE;
  // A running timer is kept; the lines above have already pointed it at this favourite.
  if (m_nFavoriteReconnectTimer) return;
  // A broken PPP link is reported now. For other breaks the message waits for the first tick,
  // which gives the tunnel one period to recover quietly.
  if (pppBroken) {
    NotifyResourceConnection(favorite->m_strName, false);
    m_bConnectionLostNotified = TRUE;
  }
  // A timer without a window belongs to the calling thread and passes no context to its procedure,
  // hence s_pReconnectDoc. It needs that thread's message loop to fire.
  m_nFavoriteReconnectTimer = SetTimer(nullptr, 0, m_uFavoriteReconnectPeriod, &CStandaloneDoc::FavoriteReconnectTimerProc);
  if (!m_nFavoriteReconnectTimer) {
    Q9LOG_ERRORF("CStandaloneDoc::OnFavoriteReconnect", "SetTimer failed (%1)", static_cast<unsigned>(GetLastError()));
    // With no timer there is no tick to report the loss later, so it is reported here.
    if (!pppBroken) {
      NotifyResourceConnection(favorite->m_strName, false);
      m_bConnectionLostNotified = TRUE;
    }
  }
}

void CStandaloneDoc::FavoriteReconnectTimerProc(HWND, UINT, UINT_PTR, DWORD) {
  CStandaloneDoc* doc = s_pReconnectDoc;
  if (!doc) return;
  // The loss is announced on the first tick only; later ticks just watch the gateway's address.
  if (!doc->m_bConnectionLostNotified) {
    doc->NotifyResourceConnection(doc->m_strReconnectFavName, false);
    doc->m_bConnectionLostNotified = TRUE;
  }
  // A lookup still running answers for this tick too.
  if (doc->IsPrimaryAddressLookupPending()) return;
  // The callback can hold doc as a plain pointer because it waits in a list inside that same
  // document.
  doc->HasPrimaryIPAddressChanged([doc](bool changed) {
    // The tunnel came back (or the favourite was closed) while the lookup ran.
    if (!changed || !doc->m_nFavoriteReconnectTimer) return;
    Always("VRQ IP address has changed, full reconnection is required");
    // Stopped before the close, so that no later tick closes the favourite a second time.
    doc->KillFavoriteReconnectTimer();
    if (doc->m_pObject) {
      CComBSTR type = Bstr(doc->m_strReconnectFavType), name = Bstr(doc->m_strReconnectFavName);
      doc->m_pObject->Close(type, name);
    }
  });
}

void CStandaloneDoc::KillFavoriteReconnectTimer() {
  if (m_nFavoriteReconnectTimer) KillTimer(nullptr, m_nFavoriteReconnectTimer);
  // Zero stands for no timer. FollowFavoriteReconnect and the timer's callback test it, so it has
  // to be reset together with the kill.
  m_nFavoriteReconnectTimer = 0;
}

void CStandaloneDoc::NotifyResourceConnection(const char* name, bool restored) {
  if (!m_host.GetMainWindow()) return;
  // The strings serve as formats: the restored text receives the name, the lost text the name and
  // then the application title. Translations must keep these placeholders in number and order.
  CString text = restored ? SFormat(DocString(IDS_DOC_CONNECTION_RESTORED), name)
                          : SFormat(DocString(IDS_DOC_CONNECTION_LOST), name, m_host.GetAppTitle().GetString());
  m_host.UpdateStatus();
  AddNotification(0, DocString(IDS_DOC_INFORMATION), text);
}

// ---- reopening the network-access favourite ---------------------------------------------------

bool CStandaloneDoc::ScheduleReopenVPNResource(CFavoriteItem* favorite) {
  if (!favorite || favorite->m_iType != ITEM_TYPE_VPN) return false;
  // Retries go on while the time left does not exceed the last reset value: 600000 left after a
  // reset to 900000 is accepted. Otherwise the favourite loses its reopen mark and the caller
  // reports the error.
  if (m_session.m_llTimeoutLeft <= m_session.m_llLastResetTimeout) {
    if (m_pObject) m_pObject->CheckSession();
    m_host.UpdateStatus();
    favorite->m_dwFlags |= ITEM_FLAG_REOPEN;
    // The reopen mark set above is what FindVPNFavoriteToReopen looks for. Without a connection
    // manager the answer is still true; only a result of 1 from the monitoring turns it into
    // false.
    return !(m_pConnMgr && m_pConnMgr->StartReconnectMonitoring() == 1);
  }
  Q9LOG_DETAIL("CStandaloneDoc::ScheduleReopenVPNResource", "Max inactivity timeout is reached");
  favorite->m_dwFlags &= ~ITEM_FLAG_REOPEN;
  return false;
}

CFavoriteItem* CStandaloneDoc::FindVPNFavoriteToReopen() {
  if (m_session.m_iState != SESSION_ESTABLISHED) return nullptr;
  for (auto& f : m_favorites)
    if (f.m_iType == ITEM_TYPE_VPN && (f.m_dwFlags & ITEM_FLAG_REOPEN)) return &f;
  return nullptr;
}

void CStandaloneDoc::ReopenVPNResource() {
  if (m_host.GetDisplayState() == 102) return;
  // After a failed check the session itself is in doubt, so it is checked again first.
  // OnCheckSessionComplete clears the flag and a later call then goes on to open the favourite.
  if (m_session.m_dwFlags & ITEM_FLAG_CHECK_FAILED) {
    if (m_pObject) m_pObject->CheckSession();
    m_host.UpdateStatus();
    return;
  }
  CFavoriteItem* favorite = FindVPNFavoriteToReopen();
  if (!favorite) return;
  // A failed OpenFavorite can leave the state at FAV_OPEN_SENT. It is put back to disconnected,
  // since only that state is opened on the next round; states in between are left to finish.
  if (favorite->m_iState == FAV_DISCONNECTED) {
    if (!OpenFavorite(favorite)) SetFavoriteState(favorite, FAV_DISCONNECTED, "");
  } else if (favorite->m_iState == FAV_CONNECTED) {
    // Connected again: the mark goes and the retries stop.
    favorite->m_dwFlags &= ~ITEM_FLAG_REOPEN;
    if (m_pConnMgr) m_pConnMgr->StopReconnectMonitoring();
  }
}

// ---- errors ---------------------------------------------------------------------------------------

bool CStandaloneDoc::HandleError(DWORD reason, const char* text) {
  // A reason outside the table, such as a raw error code, is treated as an unspecified error with
  // action 0 and hang-up code 0.
  bool found = reason < sizeof kErrorTable / sizeof kErrorTable[0];
  ErrorRow row = found ? kErrorTable[reason] : ErrorRow{0, IDS_DOC_UNSPECIFIED_ERROR, 0};
  // Only rows with action 1 notify the user, and only if there is a text to show.
  if (found && row.action == 1 && text && *text) AddNotification(1, DocString(row.message), text);
  if (HWND main = m_host.GetMainWindow()) {
    Q9LOG_ERRORF("CStandaloneDoc::HandleError", "Force logoff (Reason: %1, HangupCode: %2;%3)", text ? text : "",
                 static_cast<unsigned>(row.hangup), GetHangupErrorName(row.hangup));
    // Posted and not sent, so the disconnect runs from the message loop after the event that
    // reported the error has returned.
    PostMessage(main, kDisconnectRequest, static_cast<WPARAM>(row.action), static_cast<LPARAM>(row.hangup));
  }
  return true;
}

// ---- captive portals -------------------------------------------------------------------------------

int CStandaloneDoc::DetectCaptivePortal(bool forced) {
  // Without a detector the answer is the same as for no portal.
  if (!m_pDetector) return 0;
  // Stays set until the end of the method, so events that arrive meanwhile do not begin a second
  // detection.
  m_bDetectingCaptivePortal = TRUE;
  int status = 0;
  int result = 0;
  if (forced) {
    // Reconnects are held back during a forced check. They resume here only if no portal was
    // found; with a portal they stay paused while the user deals with it.
    if (m_pConnMgr) m_pConnMgr->PauseReconnectMonitoring();
    result = m_pDetector->isCaptive(&status, TRUE);
    if (result == 0) {
      if (m_pConnMgr) m_pConnMgr->ResumeReconnectMonitoring();
    } else if (CStandaloneProfile* profile = m_host.GetProfile(); profile && profile->m_bLockedMode) {
      // In locked mode the firewall has to let traffic through before the portal's page can be
      // loaded. A missing client is logged like a service that is not running.
      IDRService* firewall = m_host.GetFirewallClient();
      DWORD rc = firewall ? firewall->AllowInternetTraffic() : DRSERVICE_NOT_RUNNING;
      if (rc != DRSERVICE_OK)
        Q9LOG_ERRORF("CStandaloneDoc::DetectCaptivePortal", "AllowInternetTraffic() failed: %1 error",
                     static_cast<unsigned>(rc));
    }
  } else {
    result = m_pDetector->isCaptive(&status, FALSE);
  }
  HWND main = m_host.GetMainWindow();
  // The status tells whether the check gave an answer at all, while result tells whether a portal
  // was found. Without an answer the main window's timer brings another try after 15 seconds.
  if (status != 0) {
    if (main) KillTimer(main, kTimerConnectivity);
  } else {
    Q9LOG_DETAIL("CStandaloneDoc::DetectCaptivePortal", "Error detecting Captive Portal detected. Retry later.");
    if (main) SetTimer(main, kTimerConnectivity, kConnectivityRetryMs, nullptr);
  }
  m_bDetectingCaptivePortal = FALSE;
  return result;
}

void CStandaloneDoc::OnConnectivityEvent() {
  CStandaloneProfile* profile = m_host.GetProfile();
  if (!IsCaptivePortalDetectionEnabled() || m_bDetectingCaptivePortal || HasVPNAbortedByCaptivePortal() ||
      (profile && profile->m_iConnectionMode == ALWAYS_DISCONNECTED))
    return;
  // The check is forced only while the session is not connected, so a working connection does not
  // have its reconnect monitoring paused.
  int result = DetectCaptivePortal(!m_host.IsSessionConnected());
  if (result == 0) {
    m_host.OnCaptivePortalClosed();
    return;
  }
  Always("Detected captive portal");
  if (!m_host.GetMainWindow()) return;
  // With nothing to close, the portal is shown now. Otherwise OnDisconnected shows it once the
  // favourite's close is reported.
  if (!CloseVPNFavorites()) {
    m_host.OnCaptivePortalDetected(true);
  } else {
    Q9LOG_DETAIL("CStandaloneDoc::OnConnectivityEvent", "A VPN favorite just closed. We need to reconnect later.");
    if (m_pConnMgr) m_pConnMgr->ResumeReconnectMonitoring();
  }
}

// Closes the active VPN favourites to make way for a portal page. The answer is true if one was
// closed or was already closing, so the caller knows whether to wait.
bool CStandaloneDoc::CloseVPNFavorites() {
  static const char* kWhere = "CStandaloneDoc::CloseVPNFavorites";
  bool closed = false;
  for (auto& f : m_favorites) {
    if (f.m_iType != ITEM_TYPE_VPN || f.m_iState == FAV_LISTED || f.m_iState == FAV_DISCONNECTED) continue;
    if (f.m_iState == FAV_CLOSING) {
      Q9LOG_DETAILF(kWhere, "VPN resource is disconnecting name: %1 state: %2", f.m_strName, f.m_iState);
      closed = true;
      continue;
    }
    Q9LOG_DETAILF(kWhere, "Temporarily disconnecting resource %1 (state: %2) in order to show captive portal page",
                  f.m_strName, f.m_iState);
    if (HWND main = m_host.GetMainWindow()) KillTimer(main, kTimerSessionChecks);
    // Set before the close, because OnDisconnected reads this flag to tell a portal from a lost
    // connection, and the event may arrive during the call.
    f.m_dwFlags |= ITEM_FLAG_CAPTIVE_PORTAL;
    int oldState = f.m_iState;
    f.m_iState = FAV_CLOSING;
    // Stands for the failure if there is no session object to call.
    HRESULT hr = E_POINTER;
    if (m_pObject) {
      CComBSTR type = Bstr(f.m_strTypeName), name = Bstr(f.m_strName);
      hr = m_pObject->Close(type, name);
    }
    if (FAILED(hr)) {
      Q9LOG_ERRORF(kWhere, "Failed to close VPN resource name: %1 state: %2 error: %3", f.m_strName, oldState,
                   q9doc::Hex(hr));
    } else {
      // Written here because OnDisconnected returns early for such a favourite and does not set
      // the state.
      f.m_iState = FAV_DISCONNECTED;
      closed = true;
    }
  }
  return closed;
}

CFavoriteItem* CStandaloneDoc::GetVPNResourceAbortedByCaptivePortal() {
  // Reopening needs an established session, so the favourite is offered only then;
  // HasVPNAbortedByCaptivePortal looks at the flag alone.
  if (m_session.m_iState != SESSION_ESTABLISHED) return nullptr;
  for (auto& f : m_favorites)
    if (f.m_iType == ITEM_TYPE_VPN && (f.m_dwFlags & ITEM_FLAG_CAPTIVE_PORTAL)) {
      Q9LOG_DETAILF("CStandaloneDoc::GetVPNResourceAbortedByCaptivePortal", "Set VPN resource to be re-opened %1",
                    f.m_strName);
      return &f;
    }
  return nullptr;
}

bool CStandaloneDoc::HasVPNAbortedByCaptivePortal() {
  for (const auto& f : m_favorites)
    if (f.m_iType == ITEM_TYPE_VPN && (f.m_dwFlags & ITEM_FLAG_CAPTIVE_PORTAL)) return true;
  return false;
}

void CStandaloneDoc::OnCaptivePortalPassed() {
  try {
    CFavoriteItem* favorite = GetVPNResourceAbortedByCaptivePortal();
    if (!favorite) {
      Q9LOG_DETAIL("CStandaloneDoc::OnCaptivePortalPassed", "Captive portal test passed, no VPN resource need to be started.");
      return;
    }
    Always(SFormat("Captive portal page passed, going to connect resource %s again.", favorite->m_strName.GetString()));
    // Removed before the open. If it stayed, the next real disconnect would be taken for another
    // portal, and further portal checks would be skipped.
    favorite->m_dwFlags &= ~ITEM_FLAG_CAPTIVE_PORTAL;
    OpenFavorite(favorite);
  } catch (...) {
    Q9LOG_ERROR("CStandaloneDoc::OnCaptivePortalPassed", "CStandaloneDoc::OnCaptivePortalPassed - EXCEPTION");
  }
}

// The leading colons select the global function; without them the method would call itself.
bool CStandaloneDoc::IsCaptivePortalDetectionEnabled() { return ::IsCaptivePortalDetectionEnabled(); }

// ---- the gateway's address ----------------------------------------------------------------------------

CString CStandaloneDoc::GetHostFromURL(const char* url) {
  CString text = url ? url : "";
  // A bare host name gets a scheme in front so that SplitURL has a full URL to work on. If the
  // split fails, the caller gets its own text back unchanged.
  CString full = text.Find("://") >= 0 ? text : CString("https://") + text;
  CString host, scheme, path;
  std::uint32_t port = 0;
  if (!SplitURL(full, host, port, scheme, path)) {
    Q9LOG_WARNF("CStandaloneDoc::GetHostFromURL", "ParseURL - failed (%1)", text);
    return text;
  }
  return host;
}

// What the lookup's thread shares with the document: the question, the
// answer, and the window the answer is posted to (gone with the document).
struct CStandaloneDoc::AddressLookup {
  // The question is filled in before the thread starts, and the thread writes only rc and
  // addresses. The document reads those after the posted message has arrived, so no lock is
  // needed.
  CString host;
  CString address;
  std::function<int(const CString&, std::vector<std::string>&)> resolve;
  HWND window = nullptr;
  unsigned id = 0;  // told apart from a lookup of a document gone before, whose window handle may return
  int rc = 0;
  std::vector<std::string> addresses;
};

namespace {

constexpr UINT kAddressLookupDone = 0x0401;  // on the document's own window

int SystemResolve(const CString& host, std::vector<std::string>& addresses) {
  addrinfo* list = nullptr;
  // Without hints the same address can appear several times, once per socket type. That does not
  // matter here, as a single match is enough.
  int rc = ::getaddrinfo(host.GetString(), nullptr, nullptr, &list);
  if (rc != 0) return rc;
  for (addrinfo* a = list; a; a = a->ai_next)
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) addresses.emplace_back(IpAddressText(a->ai_addr).GetString());
  ::freeaddrinfo(list);
  return 0;
}

// An address text as its family and bytes (a "%link" and brackets dropped); false when it is none.
bool AddressBytes(const std::string& text, int& family, unsigned char (&bytes)[16]) {
  // With no percent sign, find returns npos and substr keeps the whole text.
  std::string plain = text.substr(0, text.find('%'));
  if (plain.size() >= 2 && plain.front() == '[' && plain.back() == ']') plain = plain.substr(1, plain.size() - 2);
  // An IPv4 address fills only the first four bytes; the rest is zeroed so that it has a defined
  // value.
  std::memset(bytes, 0, sizeof bytes);
  if (::inet_pton(AF_INET, plain.c_str(), bytes) == 1) {
    family = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, plain.c_str(), bytes) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

bool SameAddress(const std::string& a, const std::string& b) {
  int fa = 0, fb = 0;
  unsigned char x[16], y[16];
  // A text that is not an address equals nothing, not even the same text.
  if (!AddressBytes(a, fa, x) || !AddressBytes(b, fb, y)) return false;
  // Comparing bytes makes a short IPv6 form equal to its full one. The family must match too,
  // since the first four bytes alone could agree by chance.
  return fa == fb && std::memcmp(x, y, fa == AF_INET ? 4 : 16) == 0;
}

}  // namespace

// Calls answer once with whether the gateway's recorded address is gone from its name. Without a
// usable record the answer is false and comes before this method returns; otherwise it comes later
// through the document's window.
void CStandaloneDoc::HasPrimaryIPAddressChanged(std::function<void(bool changed)> answer) {
  // The address was recorded for the server in use: another one in use has no record to compare.
  CString host, address;
  CString inUse = m_host.GetServerInUse();
  if (inUse.IsEmpty()) inUse = m_host.GetCurrentServer();
  if (inUse.IsEmpty() || !m_host.GetContactedGateway(host, address) || host.IsEmpty() || address.IsEmpty()) {
    answer(false);
    return;
  }
  CString inUseHost = GetHostFromURL(inUse);
  // Brackets around an IPv6 host are dropped so that it can match the recorded host.
  if (inUseHost.GetLength() >= 2 && inUseHost[0] == '[') inUseHost = inUseHost.Mid(1, inUseHost.GetLength() - 2);
  if (inUseHost.CompareNoCase(host) != 0) {
    answer(false);
    return;
  }
  m_addressWaiters.push_back(std::move(answer));
  if (m_addressWaiters.size() > 1) return;  // the running lookup answers them all
  // The window is created on the first lookup and kept. Posted answers are delivered on the thread
  // that created it, so the callbacks run there and not on the lookup's thread.
  if (!m_hAddressWnd) m_hAddressWnd = CreateMessageWindow(&CStandaloneDoc::AddressWindowProc, this);
  auto lookup = std::make_shared<AddressLookup>();
  lookup->host = host;
  lookup->address = address;
  // A resolver set on the document replaces the system's, and it is called on the lookup's thread.
  lookup->resolve = m_resolveHost ? m_resolveHost : SystemResolve;
  lookup->window = m_hAddressWnd;
  static std::atomic<unsigned> s_lookups{0};
  lookup->id = ++s_lookups;
  m_pAddressLookup = lookup;
  try {
    // Name resolution can block for a long time, hence the separate thread. It captures only the
    // shared lookup and not the document, so it can finish after the document is gone.
    std::thread([lookup] {
      lookup->rc = lookup->resolve(lookup->host, lookup->addresses);
      PostMessage(lookup->window, kAddressLookupDone, lookup->id, 0);
    }).detach();
  } catch (const std::system_error&) {
    Q9LOG_ERRORF("CStandaloneDoc::HasPrimaryIPAddressChanged", "Failed to start the lookup of %1", host);
    // A thread that cannot start is reported like a failed lookup and by the same message, so the
    // waiting callbacks still get their answer.
    lookup->rc = EAI_SYSTEM;
    PostMessage(m_hAddressWnd, kAddressLookupDone, lookup->id, 0);
  }
}

LRESULT CStandaloneDoc::AddressWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  if (message == kAddressLookupDone)
    if (auto* doc = static_cast<CStandaloneDoc*>(GetWindowUserData(hwnd))) doc->OnAddressLookupDone(static_cast<unsigned>(wParam));
  return 0;
}

void CStandaloneDoc::OnAddressLookupDone(unsigned id) {
  static const char* kWhere = "CStandaloneDoc::HasPrimaryIPAddressChanged";
  // A message from an older lookup carries a different id and is dropped.
  if (!m_pAddressLookup || m_pAddressLookup->id != id) return;
  // The move empties the member, so a callback below can start a new lookup.
  std::shared_ptr<AddressLookup> lookup = std::move(m_pAddressLookup);
  bool changed = false;
  // A name that cannot be resolved counts as unchanged, so a mere DNS failure does not force a
  // full reconnect.
  if (lookup->rc != 0) {
    Q9LOG_ERRORF(kWhere, "Failed to resolve %1 (GetAddrInfo returned %2)", lookup->host, lookup->rc);
  } else {
    // Changed until one address matches: a record A against the answers B and A is unchanged,
    // against B alone it is changed, and an empty list counts as changed too.
    changed = true;
    for (const std::string& a : lookup->addresses)
      if (SameAddress(a, lookup->address.GetString())) changed = false;
    if (changed) Q9LOG_DETAILF(kWhere, "%1 no longer resolves to %2", lookup->host, lookup->address);
  }
  // The list is taken out before the callbacks run, since one of them may ask again and add itself
  // to m_addressWaiters during the loop.
  std::vector<std::function<void(bool)>> waiters = std::move(m_addressWaiters);
  m_addressWaiters.clear();
  for (auto& w : waiters) w(changed);
}
