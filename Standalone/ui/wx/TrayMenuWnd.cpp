#include "TrayMenuWnd.h"

#include <algorithm>
#include <memory>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/display.h>
#include <wx/graphics.h>

#include "BackBufferedBody.h"
#include "ButtonFaces.h"
#include "ButtonVE2.h"
#include "ControlEvents.h"
#include "GdiHelper.h"
#include "NotificationWnd.h"
#include "ToolkitVisibility.h"
#include "XColorStatic.h"
#include "XGroupBox.h"
#include "XHTMLStatic.h"
#include "ctl_fonts.h"
#include "m_log.h"

using q9ctl::FromWx;
using q9ctl::RGB;
using q9ctl::ToWx;

namespace {

constexpr long kPanelStyle = wxBORDER_SIMPLE | wxSTAY_ON_TOP | wxFRAME_NO_TASKBAR;
// The template's geometry, in pixels: 105 dialog units wide.
constexpr int kPanelWidth = 158;
constexpr int kMargin = 8;
constexpr int kInner = kPanelWidth - 2 * kMargin;
constexpr int kButtonHeight = 26;
constexpr int kLinkLeft = 12, kLinkHeight = 18, kLinkStep = 19;
// The header: the 14-point title wraps a long status instead of widening the
// panel, and the band grows by its lines; the server line follows under it.
constexpr int kTitleTop = 6, kTitleLine = 22, kServerHeight = 18;
const wxRect kTitle(kMargin, kTitleTop, kInner, kTitleLine);
const wxRect kServer(kMargin, kTitleTop + kTitleLine + 1, kInner, kServerHeight);

// Bitmaps of the panel, drawn here (their numbers are the panel's resource numbers).
enum : int {
  IDB_AUTO = 2284, IDB_AUTO_PRESSED = 2285, IDB_CONNECT = 2286, IDB_CONNECT_PRESSED = 2287, IDB_DISCONNECT = 2288,
  IDB_DISCONNECT_PRESSED = 2289, IDB_HEADER_PICTURE = 2296, IDB_AUTO_HOT = 2303, IDB_CONNECT_HOT = 2304,
  IDB_DISCONNECT_HOT = 2305,
};

wxFont PanelFont(q9ctl::DialogFontUse use) {
  const q9ctl::DialogFontSpec spec = q9ctl::DialogFontFor(use, CGdiHelper::IsFontInstalled());
  auto font = CreateDialogFont(spec.face, spec.points, spec.weight);
  return font ? *font : *wxNORMAL_FONT;
}

// A mode button's face (bitmaps 2284 to 2289 and 2303 to 2305): normal, pressed (the checked mode) or hot.
wxBitmap ModeFace(int id) {
  const bool hot = id >= IDB_AUTO_HOT;
  return ModeButtonFace(hot ? 2 : (id - IDB_AUTO) % 2 == 1 ? 1 : 0, wxSize(kInner, kButtonHeight));
}

// Bitmap 2296: soft light rings spreading from the band's top-left corner.
void DrawHeaderPicture(wxGraphicsContext& gc, const wxRect& band) {
  gc.Clip(band.x, band.y, band.width, band.height);
  gc.SetPen(*wxTRANSPARENT_PEN);
  for (int i = 0; i < 3; ++i) {
    gc.SetBrush(wxBrush(wxColour(255, 255, 255, static_cast<unsigned char>(22 - 6 * i))));
    const double d = 90 + 70 * i;
    gc.DrawEllipse(band.x - d / 2, band.y - d / 2, d, d);
  }
  gc.ResetClip();
}

}  // namespace

CTrayMenuWnd::CTrayMenuWnd(ITrayPanelHost& host, POINT click, const wxColour& banner, const wxColour& bannerText)
    : wxFrame(nullptr, IDD_TRAY_MENU, wxEmptyString, wxDefaultPosition, wxDefaultSize, kPanelStyle),
      m_logic(*this, host),
      m_banner(banner),
      m_bannerText(bannerText) {
  q9ui::FollowToolkitVisibility(this);
  SetBackgroundColour(*wxWHITE);
  m_body = q9ui::MakeBackBufferedBody(this, wxSize(kPanelWidth, 300), &m_bBackDirty, &m_back,
                                      [this] { return DrawBackground(); }, "CTrayMenuDialog::BitBltBackground");
  m_body->SetBackgroundColour(*wxWHITE);

  const wxFont buttonFont = PanelFont(q9ctl::DialogFontUse::PanelTitle);
  const wxFont normal = PanelFont(q9ctl::DialogFontUse::PanelText);
  const wxFont bold = PanelFont(q9ctl::DialogFontUse::PanelBold);

  // The always-connected block's frame first: the block's texts lie above it.
  auto* group = new CXGroupBox(m_body, IDC_TRAY_ALWAYS_GROUP, wxEmptyString, wxPoint(kMargin, 0), wxSize(kInner, 40));
  group->OnSetFont(&normal);
  group->m_pBackground = &m_back;
  Keep(IDC_TRAY_ALWAYS_GROUP, group);
  for (int id : {IDC_TRAY_ALWAYS_TITLE, IDC_TRAY_ALWAYS_TEXT}) {
    auto* html = new CXHTMLStatic(m_body, id, wxEmptyString, wxPoint(kMargin + 6, 0), wxSize(kInner - 12, 16));
    html->SetWindowFont(id == IDC_TRAY_ALWAYS_TITLE ? bold : normal);
    html->SetTextColor(RGB(0, 0, 0));
    html->SetBkColor(RGB(255, 255, 255));
    Keep(id, html);
  }

  // The header: the status in the title font, the server under it.
  auto* title = new CXColorStatic(m_body, IDC_TRAY_TITLE, TrayPanelString(IDC_TRAY_TITLE), kTitle.GetPosition(),
                                  kTitle.GetSize(), 0, true);
  title->SetLogFont(PanelFont(q9ctl::DialogFontUse::PanelHeader), false);
  title->m_crText = FromWx(bannerText);
  title->m_pBackground = &m_back;
  Keep(IDC_TRAY_TITLE, title);
  // One line; a name longer than the panel ends in an ellipsis.
  auto* server = new CXColorStatic(m_body, IDC_TRAY_SERVER, wxEmptyString, kServer.GetPosition(), kServer.GetSize(),
                                   q9ctl::SS_CENTERIMAGE | q9ctl::SS_ENDELLIPSIS, true);
  if (auto font = CreateDialogFont("Arial", 9, 400)) server->SetLogFont(*font, false);
  server->m_crText = FromWx(BannerSecondaryColour(bannerText, banner));
  server->m_pBackground = &m_back;
  Keep(IDC_TRAY_SERVER, server);

  const struct {
    int id;
    int faces[3];
  } modes[] = {{IDC_TRAY_AUTO_CONNECT, {IDB_AUTO, IDB_AUTO_PRESSED, IDB_AUTO_HOT}},
               {IDC_TRAY_CONNECT, {IDB_CONNECT, IDB_CONNECT_PRESSED, IDB_CONNECT_HOT}},
               {IDC_TRAY_DISCONNECT, {IDB_DISCONNECT, IDB_DISCONNECT_PRESSED, IDB_DISCONNECT_HOT}}};
  for (const auto& mode : modes) {
    auto* b = new CButtonVE2_BackgroundImage(m_body, mode.id, TrayPanelString(mode.id), wxPoint(kMargin, 0),
                                             wxSize(kInner, kButtonHeight), q9ctl::BS_PUSHLIKE);
    b->SetImages(ModeFace(mode.faces[0]), ModeFace(mode.faces[1]), ModeFace(mode.faces[2]));
    b->OnSetFont(&buttonFont);
    b->m_bUseOwnBackground = true;
    b->m_crBackground = RGB(255, 255, 255);
    b->m_crNormalText = RGB(0, 0, 0);
    b->m_crPressedText = RGB(255, 255, 255);
    b->m_crFocusedNormalText = RGB(0, 0, 0);
    b->m_crFocusedPressedText = RGB(246, 175, 23);
    b->m_bUseNormalText = b->m_bUsePressedText = b->m_bUseFocusedColours = true;
    b->m_pParentBackground = &m_back;
    Keep(mode.id, b);
  }
  // The two separators: one-pixel lines.
  for (int id : {IDC_TRAY_AUTO_SEPARATOR, IDC_TRAY_EXIT_SEPARATOR}) {
    auto* line = new CXColorStatic(m_body, id, wxEmptyString, wxPoint(kMargin, 0), wxSize(kInner, 1), 0, false);
    line->m_crBackground = RGB(200, 205, 212);
    Keep(id, line);
  }

  AddLink(IDC_TRAY_MAIN_CONSOLE, bold);
  for (int id : {IDC_TRAY_RETRY_AUTH, IDC_TRAY_DETAILS, IDC_TRAY_NETWORK_DIAGNOSTICS, IDC_TRAY_DIAGNOSTICS_REPORT,
                 IDC_TRAY_ABOUT, IDC_TRAY_EXIT})
    AddLink(id, normal);

  // The buttons' clicks and the links' commands come as the controls' own command events.
  Bind(Q9EVT_COMMAND, [this](wxCommandEvent& e) {
    if (e.GetInt() == q9ctl::BN_CLICKED) m_logic.OnCommand(e.GetId());
  });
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
      case WXK_ESCAPE: m_logic.OnCancel(); break;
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
  // The controls go while the panel is whole: an open panel's end repaints
  // them, and their painters read the panel's back buffer and colours.
  DestroyChildren();
  m_body = nullptr;
}

LRESULT CTrayMenuWnd::WindowProc(HWND hwnd, UINT message, WPARAM, LPARAM) {
  auto* self = static_cast<CTrayMenuWnd*>(GetWindowUserData(hwnd));
  if (!self || self->IsBeingDeleted()) return 0;
  if (message == WM_TRAYMENU_REFRESH) self->m_logic.Refresh();
  else if (message == WM_TRAYMENU_CLOSE_PANEL) self->m_logic.OnCloseMessage();
  return 0;
}

wxWindow* CTrayMenuWnd::AddLink(int id, const wxFont& font) {
  auto* link = new CXColorStaticLink();
  link->Create(m_body, id, TrayPanelString(id), wxPoint(kLinkLeft, 0), wxSize(kPanelWidth - 2 * kLinkLeft, kLinkHeight),
               q9ctl::SS_CENTERIMAGE, false);
  link->SetLogFont(font, false);
  // Black, also after a hover, on white.
  link->m_crText = link->m_crNormal = RGB(0, 0, 0);
  link->m_crBackground = RGB(255, 255, 255);
  link->m_pNotify = this;
  Keep(id, link);
  return link;
}

bool CTrayMenuWnd::DrawBackground() {
  static const char* kWhere = "CTrayMenuDialog::DrawBackground";
  const wxSize size = m_body->GetClientSize();
  wxBitmap back(std::max(1, size.x), std::max(1, size.y), 24);
  if (!back.IsOk()) {
    Q9LOG_ERROR(kWhere, "Failed to draw bitmap object");
    m_back = wxBitmap();
    return false;
  }
  wxMemoryDC dc(back);
  if (!dc.IsOk()) {
    Q9LOG_ERROR(kWhere, "Failed to create device context");
    m_back = wxBitmap();
    return false;
  }
  dc.SetBackground(*wxWHITE_BRUSH);
  dc.Clear();
  const wxRect band(2, 2, size.x - 4, m_headerHeight);
  const q9ctl::HeaderBand look = q9ctl::HeaderBandFor(FromWx(m_banner), GetComCtlVersion());
  if (look.gradient) {
    FillVerticalGradient(dc, band, look.top, look.bottom);
  } else {
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(ToWx(look.top)));
    dc.DrawRectangle(band);
  }
  if (look.image) {
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
    if (gc) DrawHeaderPicture(*gc, band);
  }
  dc.SelectObject(wxNullBitmap);
  m_back = back;
  return true;
}

wxWindow* CTrayMenuWnd::Control(int id) const {
  auto it = m_controls.find(id);
  return it == m_controls.end() ? nullptr : it->second;
}

void CTrayMenuWnd::ShowControl(int id, bool show) {
  if (wxWindow* w = Control(id)) w->Show(show);
}

void CTrayMenuWnd::SetControlText(int id, const char* text) {
  wxWindow* w = Control(id);
  if (!w) return;
  if (auto* html = dynamic_cast<CXHTMLStatic*>(w)) {
    // A new text resets the colours: black on white again.
    html->SetWindowText(text ? text : "");
    html->SetTextColor(RGB(0, 0, 0));
    html->SetBkColor(RGB(255, 255, 255));
    Relayout();
  } else if (auto* t = dynamic_cast<CXColorStatic*>(w)) {
    t->SetText(text ? text : "");
    // The header grows for a status that takes more lines.
    if (id == IDC_TRAY_TITLE && TitleHeight() != t->GetSize().y) Relayout();
  }
}

void CTrayMenuWnd::SetCheck(int id, bool checked) {
  // Posted, as the panel's own click has not finished yet.
  if (auto* button = dynamic_cast<CButtonVE2*>(Control(id)))
    CallAfter([button, checked] { button->SetCheck(checked ? 1 : 0); });
}

void CTrayMenuWnd::SetFocusTo(int id) {
  if (wxWindow* w = Control(id)) w->SetFocus();
}

int CTrayMenuWnd::TitleHeight() const {
  auto* title = static_cast<CXColorStatic*>(Control(IDC_TRAY_TITLE));
  wxRect r(0, 0, kInner, 1000);
  title->CalcTextRect(r);
  return std::max(kTitleLine, r.height);
}

void CTrayMenuWnd::Relayout() {
  // The header: the title at the height its lines take, the server line under it.
  const int titleHeight = TitleHeight();
  Control(IDC_TRAY_TITLE)->SetSize(kMargin, kTitleTop, kInner, titleHeight);
  Control(IDC_TRAY_SERVER)->SetSize(kMargin, kTitleTop + titleHeight + 1, kInner, kServerHeight);
  m_headerHeight = kTitleTop + titleHeight + 1 + kServerHeight + 5;
  // The shown rows, top to bottom; a hidden one takes no room.
  int y = m_headerHeight + 2 + kMargin;
  auto place = [&](int id, int x, int height, int gapAfter) {
    wxWindow* w = Control(id);
    if (!w || !w->IsShown()) return;
    w->SetSize(x, y, w->GetSize().x, height);
    y += height + gapAfter;
  };
  place(IDC_TRAY_AUTO_CONNECT, kMargin, kButtonHeight, 5);
  place(IDC_TRAY_AUTO_SEPARATOR, kMargin, 1, 5);
  place(IDC_TRAY_CONNECT, kMargin, kButtonHeight, 4);
  place(IDC_TRAY_DISCONNECT, kMargin, kButtonHeight, 4);
  if (wxWindow* group = Control(IDC_TRAY_ALWAYS_GROUP); group->IsShown()) {
    // The block's texts at the height their lines take; the frame grows with them.
    const int top = y;
    y += 10;
    for (int id : {IDC_TRAY_ALWAYS_TITLE, IDC_TRAY_ALWAYS_TEXT}) {
      auto* html = static_cast<CXHTMLStatic*>(Control(id));
      wxRect measured;
      html->MeasureText(html->GetSize().x, &measured);
      place(id, kMargin + 6, std::max(1, measured.height), 2);
    }
    y += 6;
    group->SetSize(kMargin, top, kInner, y - top);
    y += 4;
  }
  y += 4;
  for (int id : {IDC_TRAY_MAIN_CONSOLE, IDC_TRAY_RETRY_AUTH, IDC_TRAY_DETAILS, IDC_TRAY_NETWORK_DIAGNOSTICS,
                 IDC_TRAY_DIAGNOSTICS_REPORT, IDC_TRAY_ABOUT})
    place(id, kLinkLeft, kLinkHeight, kLinkStep - kLinkHeight);
  y += 3;
  place(IDC_TRAY_EXIT_SEPARATOR, kMargin, 1, 4);
  place(IDC_TRAY_EXIT, kLinkLeft, kLinkHeight, 0);
  y += kMargin;
  m_body->SetSize(0, 0, kPanelWidth, y);
  SetClientSize(kPanelWidth, y);
  m_bBackDirty = true;
  m_body->Refresh(false);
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
