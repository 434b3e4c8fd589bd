#include "TrayMenuWnd.h"

#include <algorithm>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <wx/display.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/generic/stattextg.h>
#include <wx/tglbtn.h>

#include "GdiHelper.h"
#include "NotificationWnd.h"
#include "ToolkitVisibility.h"
#include "XHTMLStatic.h"
#include "ctl_fonts.h"

using q9ctl::FromWx;
using q9ctl::RGB;
using q9ctl::ToWx;

namespace {

constexpr long kPanelStyle = wxBORDER_SIMPLE | wxSTAY_ON_TOP | wxFRAME_NO_TASKBAR;
constexpr int kPanelWidth = 158;  // 105 dialog units

wxFont PanelFont(q9ctl::DialogFontUse use) {
  const q9ctl::DialogFontSpec spec = q9ctl::DialogFontFor(use, false);
  auto font = CreateDialogFont(spec.face, spec.points, spec.weight);
  return font ? *font : wxNullFont;
}

// The server line: 0.7 of the banner text colour and 0.3 of the banner colour.
wxColour ServerLineColour(const wxColour& text, const wxColour& banner) {
  auto mix = [](int t, int b) { return static_cast<unsigned char>(0.7 * t + 0.3 * b); };
  return wxColour(mix(text.Red(), banner.Red()), mix(text.Green(), banner.Green()), mix(text.Blue(), banner.Blue()));
}

}  // namespace

CTrayMenuWnd::CTrayMenuWnd(ITrayPanelHost& host, POINT click, const wxColour& banner, const wxColour& bannerText)
    : wxFrame(nullptr, IDD_TRAY_MENU, wxEmptyString, wxDefaultPosition, wxDefaultSize, kPanelStyle),
      m_logic(*this, host) {
  q9ui::FollowToolkitVisibility(this);
  SetBackgroundColour(*wxWHITE);
  m_sizer = new wxBoxSizer(wxVERTICAL);

  // The header band: the status and the current server.
  m_header = new wxPanel(this, wxID_ANY);
  m_header->SetBackgroundColour(banner);
  auto* headerSizer = new wxBoxSizer(wxVERTICAL);
  auto* title = new wxStaticText(m_header, IDC_TRAY_TITLE, TrayPanelString(IDC_TRAY_TITLE));
  title->SetForegroundColour(bannerText);
  title->SetFont(PanelFont(q9ctl::DialogFontUse::PanelTitle));
  // One line: a long address widens the panel (ellipsized only past half the screen).
  auto* server = new wxStaticText(m_header, IDC_TRAY_SERVER, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                  wxST_ELLIPSIZE_MIDDLE | wxST_NO_AUTORESIZE);
  server->SetForegroundColour(ServerLineColour(bannerText, banner));
  headerSizer->Add(title, 0, wxLEFT | wxRIGHT | wxTOP, 6);
  headerSizer->Add(server, 0, wxALL, 6);
  m_header->SetSizer(headerSizer);
  m_sizer->Add(m_header, 0, wxEXPAND | wxALL, 2);
  Keep(IDC_TRAY_TITLE, title);
  Keep(IDC_TRAY_SERVER, server);

  const wxFont buttonFont = PanelFont(q9ctl::DialogFontUse::PanelText);
  auto addButton = [&](int id) {
    auto* button = new wxToggleButton(this, id, TrayPanelString(id));
    button->SetFont(buttonFont);
    button->Bind(wxEVT_TOGGLEBUTTON, [this, id](wxCommandEvent&) { m_logic.OnCommand(id); });
    m_sizer->Add(button, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 6);
    Keep(id, button);
  };
  addButton(IDC_TRAY_AUTO_CONNECT);
  auto* autoLine = new wxStaticLine(this, IDC_TRAY_AUTO_SEPARATOR);
  m_sizer->Add(autoLine, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 6);
  Keep(IDC_TRAY_AUTO_SEPARATOR, autoLine);
  addButton(IDC_TRAY_CONNECT);
  addButton(IDC_TRAY_DISCONNECT);

  // The always-connected block.
  auto* group = new wxStaticBox(this, IDC_TRAY_ALWAYS_GROUP, wxEmptyString);
  auto* groupSizer = new wxStaticBoxSizer(group, wxVERTICAL);
  auto* blockTitle = new CXHTMLStatic(group, IDC_TRAY_ALWAYS_TITLE, wxEmptyString, wxDefaultPosition, wxSize(kPanelWidth - 24, 18));
  auto* blockText = new CXHTMLStatic(group, IDC_TRAY_ALWAYS_TEXT, wxEmptyString, wxDefaultPosition, wxSize(kPanelWidth - 24, 36));
  for (CXHTMLStatic* html : {blockTitle, blockText}) {
    html->SetTextColor(RGB(0, 0, 0));
    html->SetBkColor(RGB(255, 255, 255));
    groupSizer->Add(html, 0, wxEXPAND | wxALL, 2);
  }
  m_groupSizer = groupSizer;
  m_sizer->Add(groupSizer, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 6);
  Keep(IDC_TRAY_ALWAYS_GROUP, group);
  Keep(IDC_TRAY_ALWAYS_TITLE, blockTitle);
  Keep(IDC_TRAY_ALWAYS_TEXT, blockText);

  auto* links = new wxBoxSizer(wxVERTICAL);
  AddLink(links, IDC_TRAY_MAIN_CONSOLE, true);
  AddLink(links, IDC_TRAY_RETRY_AUTH, false);
  AddLink(links, IDC_TRAY_DETAILS, false);
  AddLink(links, IDC_TRAY_NETWORK_DIAGNOSTICS, false);
  AddLink(links, IDC_TRAY_DIAGNOSTICS_REPORT, false);
  AddLink(links, IDC_TRAY_ABOUT, false);
  auto* exitLine = new wxStaticLine(this, IDC_TRAY_EXIT_SEPARATOR);
  links->Add(exitLine, 0, wxEXPAND | wxTOP | wxBOTTOM, 4);
  Keep(IDC_TRAY_EXIT_SEPARATOR, exitLine);
  AddLink(links, IDC_TRAY_EXIT, false);
  m_sizer->Add(links, 0, wxEXPAND | wxALL, 8);

  m_sizer->SetMinSize(wxSize(kPanelWidth, -1));
  SetSizer(m_sizer);

  Bind(wxEVT_ACTIVATE, [this](wxActivateEvent& e) {
    e.Skip();
    // Only a deactivation after this showing's activation closes it (a late
    // one of an earlier showing does not).
    if (e.GetActive()) m_bActive = m_bShowing;
    else if (m_bShowing && m_bActive) m_logic.OnDeactivate();
  });
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
    switch (e.GetKeyCode()) {
      case WXK_LEFT: case WXK_UP: Navigate(wxNavigationKeyEvent::IsBackward); break;
      case WXK_RIGHT: case WXK_DOWN: Navigate(wxNavigationKeyEvent::IsForward); break;
      case WXK_RETURN: case WXK_NUMPAD_ENTER: break;  // no default button
      default: e.Skip(); break;
    }
  });

  m_hWnd = CreateMessageWindow(&CTrayMenuWnd::WindowProc, this);
  g_hTrayPanelWnd = m_hWnd;
  m_logic.SetClickPoint(click);
  m_logic.OnInitDialog();
}

CTrayMenuWnd::~CTrayMenuWnd() {
  if (g_hTrayPanelWnd == m_hWnd) g_hTrayPanelWnd = nullptr;
  if (m_hWnd) DestroyWindow(m_hWnd);
}

LRESULT CTrayMenuWnd::WindowProc(HWND hwnd, UINT message, WPARAM, LPARAM) {
  auto* self = static_cast<CTrayMenuWnd*>(GetWindowUserData(hwnd));
  if (!self || self->IsBeingDeleted()) return 0;
  if (message == WM_TRAYMENU_REFRESH) self->m_logic.Refresh();
  else if (message == WM_TRAYMENU_CLOSE_PANEL) self->m_logic.OnCloseMessage();
  return 0;
}

wxWindow* CTrayMenuWnd::AddLink(wxBoxSizer* sizer, int id, bool bold) {
  // A label with a window of its own, so that it gets the mouse.
  auto* link = new wxGenericStaticText(this, id, TrayPanelString(id));
  link->SetFont(PanelFont(bold ? q9ctl::DialogFontUse::PanelBold : q9ctl::DialogFontUse::PanelText));
  link->SetForegroundColour(*wxBLACK);
  link->SetCursor(wxCursor(wxCURSOR_HAND));
  link->Bind(wxEVT_LEFT_UP, [this, id](wxMouseEvent&) { m_logic.OnCommand(id); });
  sizer->Add(link, 0, wxTOP | wxBOTTOM, 3);
  Keep(id, link);
  return link;
}

wxWindow* CTrayMenuWnd::Control(int id) const {
  auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second;
}

void CTrayMenuWnd::ShowControl(int id, bool show) {
  if (id == IDC_TRAY_ALWAYS_GROUP) m_sizer->Show(m_groupSizer, show, true);
  else if (wxWindow* w = Control(id)) w->Show(show);
}

void CTrayMenuWnd::SetControlText(int id, const char* text) {
  wxWindow* w = Control(id);
  if (!w) return;
  if (auto* html = dynamic_cast<CXHTMLStatic*>(w)) html->SetWindowText(text ? text : "");
  else w->SetLabel(wxString::FromUTF8(text ? text : ""));
  if (id == IDC_TRAY_SERVER) {
    // The whole line, as it shows (a doubled "&" is one), within half the screen.
    int width = 0, height = 0;
    w->GetTextExtent(wxControl::RemoveMnemonics(w->GetLabel()), &width, &height);
    int screenWidth = 0, screenHeight = 0;
    GetScreenSize(&screenWidth, &screenHeight);
    if (screenWidth > 0) width = std::min(width, screenWidth / 2);
    if (w->GetMinSize() != wxSize(width, height)) {
      w->SetMinSize(wxSize(width, height));
      Relayout();
    }
  }
}

void CTrayMenuWnd::SetCheck(int id, bool checked) {
  // Posted, as the panel's own click has not finished yet.
  if (auto* button = dynamic_cast<wxToggleButton*>(Control(id)))
    CallAfter([button, checked] { button->SetValue(checked); });
}

void CTrayMenuWnd::SetFocusTo(int id) {
  if (wxWindow* w = Control(id)) w->SetFocus();
}

void CTrayMenuWnd::Relayout() {
  m_sizer->Layout();
  Fit();
}

void CTrayMenuWnd::GetPanelSize(int* width, int* height) {
  const wxSize size = GetSize();
  *width = size.x;
  *height = size.y;
}

void CTrayMenuWnd::GetScreenSize(int* width, int* height) {
  const wxRect screen = wxDisplay::GetCount() ? wxDisplay(0u).GetGeometry() : wxRect(0, 0, 0, 0);
  *width = screen.width;
  *height = screen.height;
}

void CTrayMenuWnd::ShowPanelAt(int x, int y) {
  m_result = 0;
  m_bActive = false;
  Move(x, y);
  Show(true);
  Move(x, y);
  // The foreground: presented with the X server's time, which the window
  // manager takes for the user's request (a plain raise may leave the focus
  // where it was, and then no click elsewhere would close the panel).
  GtkWidget* widget = GetHandle();
  GdkWindow* window = widget ? gtk_widget_get_window(widget) : nullptr;
  if (window && GDK_IS_X11_WINDOW(window)) gtk_window_present_with_time(GTK_WINDOW(widget), gdk_x11_get_server_time(window));
  else Raise();
  m_bShowing = true;
}

void CTrayMenuWnd::ClosePanel(int result) {
  m_result = result;
  m_bShowing = m_bActive = false;
  Hide();
}
