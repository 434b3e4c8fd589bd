// The control's icon in the notification area: made with the browser
// container when the page asks for it, its state icons, its menu (Restore or
// Minimize, Terminate Connections) and its commands.
#include <wx/dcmemory.h>
#include <wx/menu.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include "TrayHide.h"
#include "WxTrayShell.h"
#include "ZRKelphost.h"
#include "m_log.h"
#include "m_paths.h"
#include "webview/webview_wx.h"

namespace {

// The colours of the control's icons: disconnected, connected, state 2, connecting (animated), state 4.
struct IconLook {
  UINT first, last;
  unsigned char r, g, b;
};
const IconLook kLooks[] = {
    {208, 208, 128, 128, 128}, {221, 221, 128, 128, 128}, {209, 209, 40, 170, 60}, {222, 222, 40, 170, 60},
    {210, 211, 230, 170, 0},   {226, 227, 230, 170, 0},   {212, 219, 90, 120, 200}, {224, 225, 90, 120, 200},
    {220, 220, 210, 40, 40},   {223, 223, 210, 40, 40},
};

}  // namespace

wxBitmap KelphostTrayIconBitmap(UINT iconId) {
  const IconLook* look = nullptr;
  for (const IconLook& l : kLooks)
    if (iconId >= l.first && iconId <= l.last) look = &l;
  if (!look) return wxBitmap();
  wxBitmap bitmap(22, 22, 32);
  wxMemoryDC dc(bitmap);
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  // The frames of an animation differ in the disc's size.
  const int step = static_cast<int>(iconId - look->first);
  dc.SetPen(*wxBLACK_PEN);
  dc.SetBrush(wxBrush(wxColour(look->r, look->g, look->b)));
  dc.DrawCircle(11, 11, 9 - (step % 2) * 2);
  dc.SelectObject(wxNullBitmap);
  return bitmap;
}

bool CZRKelphost::InitSystemTrayIcon() {
  if (m_tray) return true;
  auto shell = std::make_unique<CWxTrayShell>(m_hWnd, WM_USER_TRAY_NOTIFY, IDR_KELPHOST_TRAY, KelphostTrayIconBitmap);
  auto tray = std::make_unique<CBalloonSystemTray>(*shell);
  if (!tray->Create(m_hWnd, "", m_genericIconSet ? 221 : 208)) {
    Q9LOG_WARN("CZRKelphost::InitSystemTrayIcon", CString("Failed to Create tray icon, ") + SGetLastErrorText());
    return false;
  }
  SetUpKelphostTrayStates(*tray, m_genericIconSet);
  tray->StartAnimation(1);
  tray->ReAddIcon();
  m_trayShell = std::move(shell);
  m_tray = std::move(tray);
  if (!m_trayHide)
    if (wxTopLevelWindow* top = TopLevelWindow()) m_trayHide = std::make_unique<CTrayHide>(this, top);
  return true;
}

CTrayHide::CTrayHide(CZRKelphost* control, wxTopLevelWindow* frame) : m_control(control) {
  frame->Bind(wxEVT_ICONIZE, &CTrayHide::OnIconize, this);
}

void CTrayHide::OnIconize(wxIconizeEvent& event) {
  event.Skip();
  // ShowUI ignores what it did itself: the frame it iconizes or restores is
  // already in the state it asks for.
  m_control->ShowUI(!event.IsIconized());
}

void CZRKelphost::RemoveTrayIcon() {
  m_tray.reset();
  m_trayShell.reset();
}

void CZRKelphost::OnTrayNotify(WPARAM id, LPARAM mouse) {
  if (id != IDR_KELPHOST_TRAY) return;
  if (mouse == TRAY_RBUTTONUP) {
    wxWindow* panel = m_hWnd ? q9web::BoundWindow(m_hWnd) : nullptr;
    if (!panel) return;
    wxMenu menu;
    for (const KelphostTrayMenuItem& item : KelphostTrayMenu(m_uiHidden)) {
      if (!item.id)
        menu.AppendSeparator();
      else
        menu.Append(static_cast<int>(item.id), wxString::FromUTF8(item.text.GetString()));
    }
    const int chosen = panel->GetPopupMenuSelectionFromUser(menu);
    if (chosen == static_cast<int>(ID_KELPHOST_RESTORE) || chosen == static_cast<int>(ID_KELPHOST_TERMINATE))
      PostMessage(m_hWnd, WM_COMMAND, static_cast<WPARAM>(chosen), 0);
  } else if (mouse == TRAY_LBUTTONDBLCLK) {
    // The tray's own handler: the default item.
    PostMessage(m_hWnd, WM_COMMAND, ID_KELPHOST_RESTORE, 0);
  }
}

void CZRKelphost::OnTrayCommand(WPARAM command) {
  if ((command & 0xFFFF) == ID_KELPHOST_RESTORE)
    ShowUI(m_uiHidden);
  else if ((command & 0xFFFF) == ID_KELPHOST_TERMINATE)
    OnHostClose();
}
