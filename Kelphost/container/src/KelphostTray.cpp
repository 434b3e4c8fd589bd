/*
 * Creates the notification icon and maps connection events to its picture, tooltip and balloon.
 * CreateKelphostTrayIcon comes first, because it stores the icon series that
 * ShowKelphostNotification later selects by state key; with the access host's own icon, no series
 * are stored here. Texts come from the resource strings shared with the container code. The ShowUI
 * stamp is independent of the icon and shared by the whole process.
 */
#include "KelphostTray.h"

#include <atomic>
#include <cstdint>

#include "KelphostContainerWork.h"
#include "m_log.h"
#include "m_paths.h"

namespace {

struct NotificationRow {
  LONG eventType;
  UINT message;
  DWORD icon;
  UINT state;
};
// Each state must be a key in KelphostTrayStates. Event 2, for example, shows the connection-lost
// text with a warning icon and switches to state 1, which is animated.
constexpr NotificationRow kNotifications[] = {
    {0, IDS_KELPHOST_CONNECTED, NIIF_INFO, 3},
    {1, IDS_KELPHOST_DISCONNECTED, NIIF_WARNING, 0},
    {2, IDS_KELPHOST_CONNECTION_LOST, NIIF_WARNING, 1},
};
constexpr int kServerChars = 128;

std::atomic<DWORD> g_showUIStamp{0};

}  // namespace

const std::vector<KelphostTrayState>& KelphostTrayStates() {
  // The first icons of state 0, 208 and 221, are also the ones CreateKelphostTrayIcon starts with,
  // so change them in both places.
  static const std::vector<KelphostTrayState> states = {
      {0, {208}, {221}, 0},
      {1, {212, 213, 214, 215, 216, 217, 218, 219}, {224, 225}, 300},
      {2, {210, 211}, {226, 227}, 500},
      {3, {209}, {222}, 0},
      {4, {220}, {223}, 0},
  };
  return states;
}

void SetUpKelphostTrayStates(CSystemTray& tray, bool generic) {
  for (const KelphostTrayState& s : KelphostTrayStates())
    tray.StoreIconSeries(s.key, CSystemTray::IconSeries(generic ? s.generic : s.standard, s.period));
}

// Only the file name is searched, so a folder called q9vpn does not match, but a longer file name
// containing it does. Find returns a position, hence 0 is a match.
bool IsAccessHostProgram(const CString& programPath) { return SGetFileName(programPath).Find("q9vpn") >= 0; }

bool CreateKelphostTrayIcon(CBalloonSystemTray& tray, HWND owner, const CString& programPath, bool generic,
                            const std::function<bool()>& programIcon) {
  const char* where = "CZRKelphost::InitSystemTrayIcon";
  if (IsAccessHostProgram(programPath)) {
    // An empty function counts as having no program icon and leads to the control's own icons. If
    // the program icon exists but the tray refuses it, there is no second try.
    if (programIcon && programIcon()) {
      if (tray.CreateWithIcon(owner, "", IDI_KELPHOST_PROGRAM)) return true;
      Q9LOG_WARN(where, CString("Failed to Create tray icon, ") + SGetLastErrorText());
      return false;
    }
    Q9LOG_WARN(where, CString("SHGetFileInfo failed, ") + SGetLastErrorText());
  }
  if (!tray.Create(owner, "", generic ? 221 : 208)) {
    Q9LOG_WARN(where, CString("Failed to Create tray icon, ") + SGetLastErrorText());
    return false;
  }
  SetUpKelphostTrayStates(tray, generic);
  return true;
}

std::vector<KelphostTrayMenuItem> KelphostTrayMenu(bool uiHidden) {
  return {{ID_KELPHOST_RESTORE, uiHidden ? CString("Restore") : KelphostString(IDS_KELPHOST_MINIMIZE), true},
          {0, CString(), false},
          {ID_KELPHOST_TERMINATE, CString("Terminate Connections"), false}};
}

HRESULT ShowKelphostNotification(CBalloonSystemTray* tray, bool trusted, LONG eventType, const CStringW& server) {
  const char* where = "CZRKelphost::ShowNotification";
  // Checked before the event type, so an untrusted page gets S_OK even for an unknown event.
  if (!trusted) {
    Q9LOG_DETAIL(where, "Not a trusted site, do nothing");
    return S_OK;
  }
  if (!tray) return S_OK;
  const NotificationRow* row = nullptr;
  for (const NotificationRow& r : kNotifications)
    if (r.eventType == eventType) row = &r;
  if (!row) {
    Q9LOG_WARN(where, SFormat("Unknown eventType: %d", static_cast<int>(eventType)).GetString());
    return S_FALSE;
  }
  // Cut before formatting, so a 200-character name loses its last 72 characters but the sentence
  // around it stays whole.
  const CStringW cut = server.Left(kServerChars);
  const CString message = UArgFormatter(KelphostString(row->message).GetString()).arg(cut).str();
  const CString title = KelphostString(IDS_KELPHOST_VPN_CONNECTION);
  tray->StartAnimation(row->state);
  // Tooltip and balloon are independent: if one fails, that is logged and the result is still
  // S_OK.
  if (!tray->SetTooltipText(message.GetString()))
    Q9LOG_WARNF(where, "SetTooltipText had failed: %1", SGetLastErrorText());
  if (!tray->ShowBalloon(message.GetString(), title.GetString(), row->icon))
    Q9LOG_WARNF(where, "ShowBalloonTip had failed: %1", SGetLastErrorText());
  return S_OK;
}

bool ShowUIAccepted(DWORD now) {
  const DWORD last = g_showUIStamp;
  // The signed difference survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 it is 32, so
  // the call is refused. After a stamp of 1000, tick 1099 is refused and 1100 accepted.
  const auto difference = static_cast<std::int32_t>(now - last);
  if (difference >= 0 && difference < 100) return false;
  // A tick that appears earlier than the stamp is accepted and resets the stamp to 0. Refused
  // calls leave the stamp alone, so repeated calls cannot extend the 100 ms.
  g_showUIStamp = difference < 0 ? 0 : now;
  return true;
}
