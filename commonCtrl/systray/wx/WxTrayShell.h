// The notification area on wxWidgets: the icon is a wxTaskBarIcon (an XEmbed
// tray icon on GTK), shown only while a tray host owns the system-tray
// selection; without one an add fails with error 2. A host that appears
// later is announced to the owner window as the registered message
// "TaskbarCreated". Mouse events reach the owner as WM_SYSTRAY_NOTIFY with
// 514 (left up), 515 (left double click) or 517 (right up, for the click
// that asks for the menu); balloons are desktop notifications.
#pragma once

#include <wx/taskbar.h>
#include <wx/timer.h>

#include <functional>
#include <memory>

#include "SystemTray.h"

// The picture of an icon id of an owner with icons of its own; an invalid
// bitmap for an id it does not have.
using TrayIconPainter = std::function<wxBitmap(UINT iconId)>;

class CWxTrayShell : public ITrayShell {
 public:
  explicit CWxTrayShell(HWND owner);
  // An owner with its own callback message (wParam the icon's id, lParam the
  // mouse message) and its own icons.
  CWxTrayShell(HWND owner, UINT callbackMessage, UINT callbackId, TrayIconPainter painter);
  ~CWxTrayShell() override;
  CWxTrayShell(const CWxTrayShell&) = delete;
  CWxTrayShell& operator=(const CWxTrayShell&) = delete;

  bool Add(UINT iconId, const std::string& tip) override;
  bool ModifyIcon(UINT iconId) override;
  bool ModifyTip(const std::string& tip) override;
  bool Delete() override;
  bool Balloon(const std::string& text, const std::string& title, DWORD infoFlags) override;
  bool HasIcon(UINT iconId) override;

  // Whether a tray host owns the system-tray selection now.
  static bool HostPresent();

 private:
  class Icon;
  wxBitmap Paint(UINT iconId) const;

  HWND m_owner;
  UINT m_callback = WM_SYSTRAY_NOTIFY_MSG;
  UINT m_callbackId = 0;
  TrayIconPainter m_painter = nullptr;
  std::unique_ptr<Icon> m_icon;
  UINT m_iconId = 0;
  std::string m_tip;
  wxTimer m_watch;
  bool m_hostSeen = false;
  UINT m_taskbarCreated = 0;
};

// The picture of a tray icon by its id (a coloured disc drawn at 22 pixels,
// clear around it).
wxBitmap TrayIconBitmap(UINT iconId);
