/*
 * Provides static text controls painted by hand: a coloured text or icon, a clickable link built
 * on it, and a simple caption bar. Setters store fonts, colours and text and ask for a repaint,
 * and PaintTo then draws background and content through the shared helpers. The link adds hover,
 * keyboard and focus handling by switching the text colour that the base class paints with. Clicks
 * and the Space or Return key meet in Activate.
 */
#include "XColorStatic.h"

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>
#include <wx/renderer.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include "ControlEvents.h"
#include "DCBitmap.h"
#include "GdiHelper.h"
#include "ctl_links.h"
#include "ctl_resources.h"

using namespace q9ctl;

CXColorStatic::CXColorStatic(wxWindow* parent, int id, const wxString& text, const wxPoint& pos, const wxSize& size,
                             std::uint32_t style, bool transparent) {
  Create(parent, id, text, pos, size, style, transparent);
}

bool CXColorStatic::Create(wxWindow* parent, int id, const wxString& text, const wxPoint& pos, const wxSize& size,
                           std::uint32_t style, bool transparent) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  if (!wxControl::Create(parent, id, pos, size, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE)) return false;
  wxControl::SetLabel(text);
  m_crText = GetSysColor(COLOR_BTNTEXT);
  m_crBackground = GetSysColor(COLOR_BTNFACE);
  // The parent's font is preferred so that the text matches its surroundings; the stock font is
  // for a missing parent or an invalid font.
  m_font = parent && parent->GetFont().IsOk() ? parent->GetFont() : GetStockFont(StockFont::DefaultGui);
  m_creationStyle = style;
  m_transparent = transparent;
  BindBufferedPaint(*this, [this](wxDC& dc) { PaintTo(dc); });
  return true;
}

// Naming a face starts from a default description, which drops the old weight, italics and
// underline. A null face keeps them and changes only the size. At 96 DPI, 12 points become a
// height of -16.
void CXColorStatic::SetFont(const char* face, int points, bool redraw) {
  HtmlFont d = DescribeFont(m_font);
  if (face) d = HtmlFont{std::string(face).substr(0, 31)};
  d.height = -MulDiv(points, DisplayDpi(), 72);
  SetLogFont(MakeFont(d), redraw);
}

void CXColorStatic::SetLogFont(const wxFont& font, bool redraw) {
  m_font = font;
  // Once SetBold has been called, later fonts take the weight from m_bold; otherwise the next font
  // change would lose it.
  if (m_boldForced) m_font.SetWeight(m_bold ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL);
  if (redraw) {
    Refresh(true);
    Update();
  }
}

void CXColorStatic::SetBold() {
  // Both flags have to be set before SetLogFont, which reads them.
  m_bold = m_boldForced = true;
  wxFont f = m_font;
  f.SetWeight(wxFONTWEIGHT_BOLD);
  SetLogFont(f, true);
}

void CXColorStatic::SetFontFromHandle(const wxFont* font) {
  if (!font || !font->IsOk()) return;
  SetLogFont(*font, true);
}

// Takes no colour: the background becomes white. PaintTo uses it only if the control isn't
// transparent or has no parent.
void CXColorStatic::SetBackgroundColor(bool redraw) {
  m_crBackground = RGB(255, 255, 255);
  if (redraw) Refresh(true);
}

void CXColorStatic::SetToolTipText(const std::string& text) {
  if (text.empty()) UnsetToolTip();
  else SetToolTip(wxString::FromUTF8(text.c_str()));
}

// Translates the creation style into DT_ flags. SS_CENTER is tested before SS_RIGHT, so it wins if
// both bits are set. SS_CENTER with SS_CENTERIMAGE gives DT_CENTER, DT_VCENTER and DT_SINGLELINE,
// while a style with none of these bits gives left-aligned, wrapped text.
unsigned CXColorStatic::GetDrawTextFormat() const {
  unsigned f = (m_creationStyle & SS_CENTER) ? DT_CENTER : (m_creationStyle & SS_RIGHT) ? DT_RIGHT : DT_LEFT;
  f |= (m_creationStyle & SS_CENTERIMAGE) ? DT_VCENTER | DT_SINGLELINE : DT_WORDBREAK;
  if (m_creationStyle & SS_ENDELLIPSIS) f |= DT_END_ELLIPSIS | DT_SINGLELINE;
  if (m_creationStyle & SS_ELLIPSISMASK) f |= DT_WORD_ELLIPSIS | DT_SINGLELINE;
  return f;
}

// The rectangle goes in as the space for the layout and comes back as the measured bounds. A
// throwaway dc is used, so nothing appears on screen.
bool CXColorStatic::CalcTextRect(wxRect& rect) {
  wxBitmap b(1, 1, 24);
  wxMemoryDC dc(b);
  dc.SetFont(m_font);
  DrawTextFlags(dc, GetLabel().ToStdString(wxConvUTF8), rect, GetDrawTextFormat() | DT_CALCRECT);
  return true;
}

void CXColorStatic::SetText(const std::string& text) {
  // Unchanged text returns early, which spares a repaint when the same value is set repeatedly.
  if (GetLabel().ToStdString(wxConvUTF8) == text) return;
  wxControl::SetLabel(wxString::FromUTF8(text.c_str()));
  Refresh(true);
}

void CXColorStatic::PaintTo(wxDC& dc) {
  const wxSize sz = GetClientSize();
  const wxRect client(0, 0, sz.x, sz.y);
  dc.SetTextForeground(ToWx(m_crText));
  const COLORREF back = m_transparent && GetParent() ? FromWx(GetParent()->GetBackgroundColour()) : m_crBackground;
  DrawBackground(dc, *this, m_transparent ? m_pBackground : nullptr, client, back);
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  if (m_icon.IsOk()) {
    dc.DrawBitmap(m_icon, 0, 0, true);
    // A valid icon replaces the text altogether.
    return;
  }
  dc.SetFont(m_font);
  wxRect r = client;
  DrawTextFlags(dc, GetLabel().ToStdString(wxConvUTF8), r, GetDrawTextFormat());
}

// --- CXColorStaticLink ---

CXColorStaticLink::CXColorStaticLink(bool openAddress) : m_bOpenAddress(openAddress) {}

bool CXColorStaticLink::Create(wxWindow* parent, int id, const wxString& text, const wxPoint& pos, const wxSize& size,
                               std::uint32_t style, bool transparent) {
  if (!CXColorStatic::Create(parent, id, text, pos, size, style, transparent)) return false;
  // Has to follow the base Create, which sets m_crText to the button text colour.
  m_crText = m_crNormal;
  SetCursor(wxCursor(wxCURSOR_HAND));
  Bind(wxEVT_ENTER_WINDOW, [this](wxMouseEvent& e) {
    // The current colour is saved only if it isn't the hover colour already. A second enter event
    // would otherwise store the hover colour as the normal one, and leaving could no longer
    // restore it.
    if (m_crText != m_crHover) {
      m_crNormal = m_crText;
      m_crText = m_crHover;
      Refresh(false);
    }
    e.Skip();
  });
  Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent& e) {
    if (m_crText == m_crHover) {
      m_crText = m_crNormal;
      Refresh(false);
    }
    e.Skip();
  });
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) {
    Activate();
    e.Skip();
  });
  Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_SPACE || e.GetKeyCode() == WXK_RETURN) Activate();
    else e.Skip();
  });
  // PaintTo draws the focus rectangle, so gaining or losing focus needs a repaint.
  auto focus = [this](wxFocusEvent& e) {
    Refresh(true);
    e.Skip();
  };
  Bind(wxEVT_SET_FOCUS, focus);
  Bind(wxEVT_KILL_FOCUS, focus);
  return true;
}

// The address is looked up once, first in m_address, then as the string resource with this
// control's id, then in the label. The result is kept, so a later label change doesn't alter it.
// Without a window to notify, nothing is posted or opened.
void CXColorStaticLink::Activate() {
  if (m_address.empty() && !ResourceModule::Program().LoadString(GetId(), &m_address))
    m_address = GetLabel().ToStdString(wxConvUTF8);
  if (!m_pNotify || m_address.empty()) return;
  PostCommand(this, m_pNotify, 0);
  if (!m_bOpenAddress) return;
  if (OpenWithShell(m_address)) {
    // Both colours change because the pointer is usually over the link at this moment: leaving it
    // must not bring back the unvisited colour.
    m_crText = m_crNormal = kVisited;
    Refresh(false);
  } else {
    wxBell();
  }
}

void CXColorStaticLink::PaintTo(wxDC& dc) {
  CXColorStatic::PaintTo(dc);
  if (HasFocus()) {
    wxSize sz = GetClientSize();
    wxRendererNative::Get().DrawFocusRect(this, dc, wxRect(0, 0, sz.x, sz.y), 0);
  }
}

// --- CMyStatic ---

bool CMyStatic::Create(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  if (!wxControl::Create(parent, id, pos, size, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE)) return false;
  BindBufferedPaint(*this, [this](wxDC& dc) { PaintTo(dc); });
  return true;
}

void CMyStatic::PaintTo(wxDC& dc) {
  const wxSize sz = GetClientSize();
  dc.SetBackground(wxBrush(ToWx(GetSysColor(COLOR_ACTIVECAPTION))));
  dc.Clear();
  HtmlFont d;
  d.face = "MS Shell Dlg";
  // A fixed pixel height, not scaled by DPI.
  d.height = 18;
  dc.SetFont(MakeFont(d));
  dc.SetTextForeground(ToWx(GetSysColor(COLOR_HIGHLIGHTTEXT)));
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  wxRect r(0, 0, sz.x, sz.y);
  // Only the format value 16 gives a single, vertically centred line; with others the text wraps
  // from the top.
  DrawTextFlags(dc, m_text, r, DT_CENTER | DT_WORDBREAK | (m_nFormat == 16 ? DT_SINGLELINE | DT_VCENTER : 0));
}
