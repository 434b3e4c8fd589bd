// The control's icon in the notification area: made with the browser
// container when the page asks for it, its state icons, its menu (Restore or
// Minimize, Terminate Connections) and its commands.
#include <wx/artprov.h>
#include <wx/dcmemory.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/toplevel.h>
#include <wx/window.h>

#include <memory>
#include <vector>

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

wxBitmap KelphostProgramIconBitmap() {
  int side = wxSystemSettings::GetMetric(wxSYS_SMALLICON_X);
  if (side <= 0) side = 16;
  return wxArtProvider::GetBitmap(wxART_EXECUTABLE_FILE, wxART_OTHER, wxSize(side, side));
}

bool CZRKelphost::InitSystemTrayIcon() {
  if (m_tray) return true;
  // The program's icon, when it is the one shown, is fetched once.
  auto programIcon = std::make_shared<wxBitmap>();
  auto shell = std::make_unique<CWxTrayShell>(m_hWnd, WM_USER_TRAY_NOTIFY, IDR_KELPHOST_TRAY, [programIcon](UINT id) {
    return id == IDI_KELPHOST_PROGRAM ? *programIcon : KelphostTrayIconBitmap(id);
  });
  auto tray = std::make_unique<CBalloonSystemTray>(*shell);
  CString program;
  try {
    program = SGetModuleFileName();
  } catch (...) {
  }
  const bool made = CreateKelphostTrayIcon(*tray, m_hWnd, program, m_genericIconSet, [programIcon] {
    *programIcon = KelphostProgramIconBitmap();
    if (!programIcon->IsOk()) SetLastError(ERROR_FILE_NOT_FOUND);
    return programIcon->IsOk();
  });
  if (!made) return false;
  tray->StartAnimation(1);
  tray->ReAddIcon();
  m_trayShell = std::move(shell);
  m_tray = std::move(tray);
  if (!m_trayHide)
    if (wxTopLevelWindow* top = TopLevelWindow()) m_trayHide = std::make_unique<CTrayHide>(this, top);
  EnableIEWorkArounds(true);
  return true;
}

CComPtr<IWebBrowser2> CZRKelphost::HostingBrowser() {
  CComPtr<IServiceProvider> site, top;
  CComPtr<IWebBrowser2> browser;
  if (!m_clientSite || FAILED(m_clientSite.QueryInterface(&site)) || !site) return nullptr;
  if (FAILED(site->QueryService(SID_STopLevelBrowser, IID_IServiceProvider, reinterpret_cast<void**>(&top))) || !top)
    return nullptr;
  if (FAILED(top->QueryService(SID_SWebBrowserApp, IID_IWebBrowser2, reinterpret_cast<void**>(&browser))))
    return nullptr;
  return browser;
}

bool CZRKelphost::EnableIEWorkArounds(bool apply) {
  const char* where = "CZRKelphost::EnableIEWorkArounds";
  if (!m_trusted) {
    Q9LOG_DETAIL(where, "Not a trusted site, do nothing");
    return false;
  }
  // The toolbar and the resize border each go back when they were changed:
  // a page that keeps the window resizable still gets its toolbar back.
  const bool toolBarDue = apply != m_toolBarHidden;
  const bool resizeDue = !m_windowResizable && apply != m_workaroundsApplied;
  if (!toolBarDue && !resizeDue) return false;
  CComPtr<IWebBrowser2> browser = HostingBrowser();
  if (!browser) return false;
  auto failed = [where](const char* text, HRESULT hr) {
    Q9LOG_ERRORF(where, text, SGetErrorText(static_cast<DWORD>(hr)));
  };
  if (toolBarDue) {
    HRESULT hr;
    if (apply) {
      int value = -1;
      if (FAILED(hr = browser->get_ToolBar(&value)))
        failed("webBrowser->get_ToolBar() failed: %1", hr);
      else
        m_savedToolBar = value;
      hr = browser->put_ToolBar(0);
    } else {
      hr = browser->put_ToolBar(m_savedToolBar);
    }
    if (FAILED(hr)) failed("webBrowser->put_ToolBar() failed: %1", hr);
    m_toolBarHidden = apply && SUCCEEDED(hr);
  }
  if (resizeDue) {
    const VARIANT_BOOL wanted = apply ? VARIANT_FALSE : VARIANT_TRUE;
    VARIANT_BOOL now = VARIANT_FALSE;
    HRESULT hr = browser->get_Resizable(&now);
    if (FAILED(hr)) {
      failed("webBrowser->get_Resizable() failed: %1", hr);
    } else if (now == wanted) {
      m_resizeChangeFailed = false;
    } else {
      m_resizeChangeFailed = true;
      if (FAILED(hr = browser->put_Resizable(wanted))) {
        failed("webBrowser->put_Resizable() failed: %1", hr);
      } else if (SUCCEEDED(hr = browser->get_Resizable(&now))) {
        if (now == wanted) m_resizeChangeFailed = false;
      } else {
        failed("webBrowser->get_Resizable() failed: %1", hr);
      }
    }
    m_workaroundsApplied = apply && !m_resizeChangeFailed;
  }
  return true;
}

CTrayHide::CTrayHide(CZRKelphost* control, wxTopLevelWindow* frame) : m_control(control) {
  frame->Bind(wxEVT_ICONIZE, &CTrayHide::OnIconize, this);
}

void CTrayHide::OnIconize(wxIconizeEvent& event) {
  event.Skip();
  // A frame sent to the tray is withdrawn, and the window manager reports it
  // no longer iconic some time later: no restore by the user, who cannot
  // reach a withdrawn frame.
  auto* frame = dynamic_cast<wxTopLevelWindow*>(event.GetEventObject());
  if (!event.IsIconized() && frame && !frame->IsShown()) return;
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
    // wx takes item ids below 32768 only, the commands' are not: an item's id
    // in the menu is its place, from 1.
    const std::vector<KelphostTrayMenuItem> items = KelphostTrayMenu(m_uiHidden);
    wxMenu menu;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (!items[i].id)
        menu.AppendSeparator();
      else
        menu.Append(static_cast<int>(i + 1), wxString::FromUTF8(items[i].text.GetString()));
    }
    const int chosen = panel->GetPopupMenuSelectionFromUser(menu);
    const UINT command = chosen > 0 && static_cast<std::size_t>(chosen) <= items.size() ? items[chosen - 1].id : 0;
    if (command == ID_KELPHOST_RESTORE || command == ID_KELPHOST_TERMINATE)
      PostMessage(m_hWnd, WM_COMMAND, static_cast<WPARAM>(command), 0);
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
