/*
 * Draws HTML text in a control and makes its links clickable. A drawing pass hands the text to the
 * renderer and keeps the hot areas that come back; the click handler and the timer both test the
 * mouse against that list, so nothing responds until a drawing pass has run. Measuring uses the
 * same renderer but leaves the hot areas alone. A clicked address is resolved together with the
 * registered application commands.
 */
#include "XHTMLStatic.h"

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/settings.h>

#include "ControlEvents.h"
#include "DCBitmap.h"
#include "GdiHelper.h"
#include "ctl_links.h"

using namespace q9ctl;

namespace {
constexpr int kHoverTimer = 1;
}

CXHTMLStatic::CXHTMLStatic(wxWindow* parent, int id, const wxString& text, const wxPoint& pos, const wxSize& size,
                           bool transparent) {
  Create(parent, id, text, pos, size, transparent);
}

CXHTMLStatic::~CXHTMLStatic() { m_timer.Stop(); }

bool CXHTMLStatic::Create(wxWindow* parent, int id, const wxString& text, const wxPoint& pos, const wxSize& size,
                          bool transparent) {
  // With the paint style the toolkit does not erase the window first, which would flicker under
  // the buffered paint.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  if (!wxControl::Create(parent, id, pos, size, wxBORDER_NONE | wxFULL_REPAINT_ON_RESIZE)) return false;
  m_transparent = transparent;
  m_font = parent && parent->GetFont().IsOk() ? parent->GetFont() : GetStockFont(StockFont::System);
  m_timer.SetOwner(this, kHoverTimer);
  Reset();
  m_text = text.ToStdString(wxConvUTF8);
  BindBufferedPaint(*this, [this](wxDC& dc) { PaintTo(dc); });
  Bind(wxEVT_TIMER, &CXHTMLStatic::OnTimerEvent, this);
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) {
    // STN_CLICKED: the first hot area under the mouse is followed.
    for (const HtmlHotArea& h : m_hot)
      if (h.rect.Contains({e.GetX(), e.GetY()})) {
        GotoURL(h.address);
        break;
      }
    e.Skip();
  });
  return true;
}

// Drops everything derived from the old text, so stale links cannot be clicked before the next
// paint. Colours return to the system defaults; font, commands and a running timer are kept.
void CXHTMLStatic::Reset() {
  m_crText = GetSysColor(COLOR_WINDOWTEXT);
  m_crBackground = GetSysColor(COLOR_BTNFACE);
  m_overLink = false;
  m_measured = wxRect();
  m_lines = 0;
  m_hot.clear();
}

void CXHTMLStatic::SetWindowText(const std::string& text) {
  Reset();
  m_text = text;
  SetLabel(wxString::FromUTF8(text.c_str()));
  Refresh(true);
  Update();
}

COLORREF CXHTMLStatic::SetBkColorByName(const std::string& name) { return SetBkColor(CXNamedColors(name).GetRGB()); }
// The swap leaves the previous colour in c, so callers can restore it later. No repaint is
// requested here.
COLORREF CXHTMLStatic::SetBkColor(COLORREF c) {
  std::swap(c, m_crBackground);
  return c;
}
COLORREF CXHTMLStatic::SetTextColorByName(const std::string& name) { return SetTextColor(CXNamedColors(name).GetRGB()); }
COLORREF CXHTMLStatic::SetTextColor(COLORREF c) {
  std::swap(c, m_crText);
  return c;
}

void CXHTMLStatic::SetAppCommands(const XHTMLSTATIC_APP_COMMAND* entries, int count) {
  m_commands.clear();
  for (int i = 0; entries && i < count; ++i)
    m_commands.push_back({entries[i].hwnd, entries[i].message, entries[i].wParam, entries[i].command});
}

// The one-pixel bitmap only gives the memory DC something to measure fonts with. A width of 0
// makes Render use the client width.
int CXHTMLStatic::MeasureText(int width, wxRect* rect) {
  wxBitmap b(1, 1, 24);
  wxMemoryDC dc(b);
  Render(dc, true, width);
  if (rect) *rect = m_measured;
  return m_lines;
}

void CXHTMLStatic::Render(wxDC& dc, bool measure, int measureWidth) {
  HtmlDefaults d;
  d.text = m_crText;
  d.background = m_crBackground;
  d.font = DescribeFont(m_font);
  const wxSize sz = GetClientSize();
  DcHtmlSurface surface(dc);
  HtmlRenderResult r = RenderHtml(m_text, d, {0, 0, sz.x, sz.y}, measure, measureWidth ? measureWidth : sz.x, surface);
  if (measure) {
    m_measured = ToWx(r.measured);
    m_lines = r.lines;
    return;
  }
  m_hot = std::move(r.hotAreas);
  // Started by the first pass that yields links, then polled every 80 ms. Polling the screen
  // position also notices a mouse that has left the window.
  if (!m_hot.empty() && !m_timer.IsRunning()) m_timer.Start(80);
}

void CXHTMLStatic::OnTimerEvent(wxTimerEvent&) {
  const wxPoint p = ScreenToClient(wxGetMousePosition());
  bool over = false;
  for (const HtmlHotArea& h : m_hot)
    if (h.rect.Contains({p.x, p.y})) over = true;
  // The cursor is set only when the mouse enters or leaves a link, not on every tick.
  if (over && !m_overLink) {
    SetCursor(wxCursor(wxCURSOR_HAND));
    m_overLink = true;
  } else if (!over && m_overLink) {
    SetCursor(wxNullCursor);
    m_overLink = false;
    Refresh(false);
  }
}

bool CXHTMLStatic::GotoURL(const std::string& address) {
  std::vector<AppCommandTarget> targets;
  for (const Command& c : m_commands) {
    // The weak reference becomes null when the window is destroyed, so a dead target reports
    // itself as gone and gets no event. The message number travels as the event id, wParam as the
    // extra long.
    wxWeakRef<wxWindow> w = c.window;
    const int message = c.message;
    const long wParam = c.wParam;
    targets.push_back({c.name, [w] { return w.get() != nullptr; }, [w, message, wParam] {
                         wxCommandEvent e(Q9EVT_APP_COMMAND, message);
                         e.SetExtraLong(wParam);
                         if (w) w->GetEventHandler()->ProcessEvent(e);
                       }});
  }
  return q9ctl::GotoURL(address, targets);
}
