// The control's icon in the notification area: its state series (a standard
// and a generic icon set), its menu, the connection notifications that move
// it between states, and the stamp that keeps ShowUI from acting twice within
// 100 ms. The icon itself is a CBalloonSystemTray on the control's window.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "SystemTray.h"
#include "m_strings.h"

constexpr UINT WM_USER_TRAY_NOTIFY = WM_USER + 11;
constexpr UINT WM_USER_HIDE = WM_USER + 12;
constexpr UINT WM_USER_SHOW_DIAGNOSTICS = WM_USER + 13;
// The icon's identifier, and menu 202 with its two commands.
constexpr UINT IDR_KELPHOST_TRAY = 202;
constexpr UINT ID_KELPHOST_RESTORE = 32769;
constexpr UINT ID_KELPHOST_TERMINATE = 32768;
// Balloon icons.
constexpr DWORD NIIF_INFO = 1;
constexpr DWORD NIIF_WARNING = 2;

struct KelphostTrayState {
  UINT key;
  std::vector<UINT> standard;
  std::vector<UINT> generic;
  UINT period;  // between frames, 0 for one icon
};
// States 0 to 4: disconnected, connecting (animated), 2 (animated), connected, 4.
const std::vector<KelphostTrayState>& KelphostTrayStates();
// Keeps the series of every state in the tray (the generic set or the standard one).
void SetUpKelphostTrayStates(CSystemTray& tray, bool generic);

// The icon id that stands for the running program's own small icon.
constexpr UINT IDI_KELPHOST_PROGRAM = 1;
// Whether the running program, by its file name, is the access host q9vpn.
bool IsAccessHostProgram(const CString& programPath);
// Makes the tray's icon. In the access host the program's own small icon is
// the icon, alone ('programIcon' gives it to the notification area under
// IDI_KELPHOST_PROGRAM; false, with the last error set, when there is none:
// logged, and the control's icons are taken). Otherwise the control's
// standard or generic set with its state series. False, logged, when the icon
// cannot be added.
bool CreateKelphostTrayIcon(CBalloonSystemTray& tray, HWND owner, const CString& programPath, bool generic,
                            const std::function<bool()>& programIcon);

// One item of the tray menu as it is shown.
struct KelphostTrayMenuItem {
  UINT id;  // 0: a separator
  CString text;
  bool isDefault;
};
// Menu 202's pop-up: 32769 "Restore" ("Minimize" while the interface is
// shown; the default item), a separator, 32768 "Terminate Connections".
std::vector<KelphostTrayMenuItem> KelphostTrayMenu(bool uiHidden);

// ShowNotification: a connection notification on the tray (null: none) of a
// trusted page; S_FALSE for an unknown event type, else S_OK.
HRESULT ShowKelphostNotification(CBalloonSystemTray* tray, bool trusted, LONG eventType, const CStringW& server);

// ShowUI's first step, process-wide: false for a call less than 100 ms (by the
// tick count) after the last accepted one.
bool ShowUIAccepted(DWORD now);
