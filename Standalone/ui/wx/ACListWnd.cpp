/*
 * Shows the matches of a CACList in a pop-up under an owner control and lets the mouse browse and
 * take them. FindString has the list compute its matches, then places, shows and repaints the
 * window; pointer and scroll bar events change the selection or top row in the CACList, and
 * OnPaint draws the result. m_shownTop, the first row painted, can trail the list's TopIndex while
 * m_steps moves it a row per tick. Hiding goes through Show(false), which stops the timers and a
 * running drag. Init must run before FindString, which without an owner only hides the window.
 */
#include "ACListWnd.h"

#include <gtk/gtk.h>
#include <wx/combobox.h>
#include <wx/control.h>
#include <wx/dcbuffer.h>
#include <wx/graphics.h>
#include <wx/scrolbar.h>
#include <wx/settings.h>

#include <algorithm>

namespace {

// The frame's width on every side.
constexpr int kBorder = 1;
constexpr int kRowInset = 2;
constexpr int kGripLines = 20;
// The three periods are in milliseconds, so a moved dialog hides the list within about a fifth of
// a second.
constexpr int kWatchPeriod = 200;
constexpr int kStepPeriod = 10;
constexpr int kPauseAfterClick = 500;

// GTK answers only some metrics; the others take the usual desktop values.
int Metric(wxSystemMetric which, int otherwise) {
  // wxWidgets answers -1 for a metric it does not know. Zero falls back too, since the sizes built
  // from it must not vanish.
  const int value = wxSystemSettings::GetMetric(which);
  return value > 0 ? value : otherwise;
}

int ScrollBarWidth() { return Metric(wxSYS_VSCROLL_X, 16); }
int HScrollBarHeight() { return Metric(wxSYS_HSCROLL_Y, 16); }

wxColour Sys(wxSystemColour which) { return wxSystemSettings::GetColour(which); }

wxFont GuiFont() { return wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT); }

}  // namespace

CACListWnd::CACListWnd(wxWindow* parent, CACList& list) : wxPopupWindow(parent, wxBORDER_NONE), m_list(list) {
  SetId(kId);
  // The picker runs modally, and GTK's grab for a modal dialog holds the
  // input of the dialog's window group: a group of its own lets the list
  // take its clicks.
  GtkWindowGroup* group = gtk_window_group_new();
  gtk_window_group_add_window(group, GTK_WINDOW(m_widget));
  // The window holds its own reference to the group, so the creator's can go and the group lives
  // as long as the window needs it.
  g_object_unref(group);
  // The paint fills everything, through its own bitmap.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  SetFont(GuiFont());
  {
    // A memory DC needs a bitmap selected before it can measure. If the measure fails, m_rowHeight
    // keeps its 16, so RowAt never divides by zero.
    wxBitmap probe(1, 1);
    wxMemoryDC dc(probe);
    dc.SetFont(GuiFont());
    const int height = dc.GetTextExtent("Hg").y;
    if (height > 0) m_rowHeight = height;
  }
  m_scrollBar = new wxScrollBar(this, 0, wxDefaultPosition, wxDefaultSize, wxSB_VERTICAL);
  m_scrollBar->Hide();
  for (const wxEventTypeTag<wxScrollEvent>* type :
       {&wxEVT_SCROLL_LINEUP, &wxEVT_SCROLL_LINEDOWN, &wxEVT_SCROLL_PAGEUP, &wxEVT_SCROLL_PAGEDOWN,
        &wxEVT_SCROLL_THUMBTRACK, &wxEVT_SCROLL_THUMBRELEASE, &wxEVT_SCROLL_TOP, &wxEVT_SCROLL_BOTTOM})
    m_scrollBar->Bind(*type, &CACListWnd::OnScroll, this);

  Bind(wxEVT_PAINT, &CACListWnd::OnPaint, this);
  Bind(wxEVT_SIZE, [this](wxSizeEvent&) { OnResized(); });
  // A list that opens under a resting pointer hears of it by the pointer's entry.
  Bind(wxEVT_MOTION, &CACListWnd::OnMotion, this);
  Bind(wxEVT_ENTER_WINDOW, &CACListWnd::OnMotion, this);
  Bind(wxEVT_LEFT_DOWN, &CACListWnd::OnLeftDown, this);
  Bind(wxEVT_LEFT_UP, &CACListWnd::OnLeftUp, this);
  Bind(wxEVT_RIGHT_DOWN, [this](wxMouseEvent&) { Hide(); });
  // The capture is already gone here, so only the flag is cleared; releasing again would be an
  // error.
  Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) { m_dragging = false; });
  Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_ESCAPE) Hide();
    else e.Skip();
  });
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    // The dialog moved or changed size: the list would hang in the air.
    if (OwnerFrame() != m_ownerFrame) Hide();
  }, m_watch.GetId());
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
    // TopIndex is read anew at each tick, so a target that moves meanwhile is still reached. From
    // 2 to 5 the rows drawn start at 3, 4 and 5, and the third tick stops the timer.
    const int top = m_list.TopIndex();
    m_shownTop += m_shownTop < top ? 1 : m_shownTop > top ? -1 : 0;
    m_scrollBar->SetThumbPosition(m_shownTop);
    Refresh();
    if (m_shownTop == top) m_steps.Stop();
  }, m_steps.GetId());
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Hide(); }, m_hideAfterClick.GetId());
  wxEvtHandler::AddFilter(&m_filter);
}

// wxWidgets calls the filter for every event by a bare pointer, so it must be unregistered before
// m_filter is destroyed.
CACListWnd::~CACListWnd() { wxEvtHandler::RemoveFilter(&m_filter); }

void CACListWnd::Init(wxWindow* owner, std::function<void()> onEntry) {
  m_owner = owner;
  m_onEntry = std::move(onEntry);
  PositionScrollBar();
  UpdateScrollInfo();
}

wxString CACListWnd::GetString(unsigned index) const {
  const auto& matches = m_list.Matches();
  return index < matches.size() ? wxString::FromUTF8(matches[index].GetString()) : wxString();
}

wxRect CACListWnd::ClientArea() const {
  const wxSize size = GetSize();
  return wxRect(kBorder, kBorder, std::max(size.x - 2 * kBorder, 0), std::max(size.y - 2 * kBorder, 0));
}

wxRect CACListWnd::GripSquare() const {
  const wxRect client = ClientArea();
  const int width = ScrollBarWidth(), height = HScrollBarHeight();
  // GetRight and GetBottom name the last pixel inside, hence the + 1. With x 1, width 98 and a 16
  // pixel bar, the square spans columns 83 to 98.
  return wxRect(client.GetRight() + 1 - width, client.GetBottom() + 1 - height, width, height);
}

wxSize CACListWnd::MinSize() const {
  // All rows when they are few, else room for a usable scroll bar and the
  // grip; GTK's bar is drawn wrongly below its own least height.
  const int usable = Metric(wxSYS_HTHUMB_X, ScrollBarWidth()) + 2 * HScrollBarHeight() + Metric(wxSYS_FRAMESIZE_Y, 4);
  const int floor = std::max(usable, m_scrollBar->GetBestSize().y + HScrollBarHeight() + 2 * kBorder);
  const int width = m_owner ? m_owner->GetSize().x : 4 * ScrollBarWidth();
  return wxSize(width, m_list.MinHeight(m_rowHeight, kBorder, floor));
}

wxRect CACListWnd::OwnerFrame() const {
  wxWindow* parent = m_owner ? m_owner->GetParent() : nullptr;
  return parent ? parent->GetScreenRect() : wxRect();
}

bool CACListWnd::Inside(wxWindow* window, const wxWindow* of) const {
  for (; window && of; window = window->GetParent())
    if (window == of) return true;
  return false;
}

bool CACListWnd::FindString(int start, const CString& typed) {
  // A pause left from an earlier click would otherwise hide the list just found.
  m_hideAfterClick.Stop();
  if (!m_owner || !m_list.FindString(start, typed)) {
    Hide();
    return false;
  }
  Place();
  Show();
  Raise();
  UpdateScrollInfo();
  Refresh();
  return true;
}

void CACListWnd::Place() {
  // Under the owner: as wide as it and as high as its rows (eight at most),
  // or the size the user gave it.
  const wxRect owner = m_owner->GetScreenRect();
  const wxSize size = m_savedSize.IsEmpty() ? wxSize(owner.width, m_list.HeightFor(m_rowHeight, kBorder))
                                            : m_savedSize.GetSize();
  // Position comes from the owner each time, also with a saved size; GetBottom is the owner's last
  // row of pixels, so the list starts right below.
  SetSize(owner.x, owner.GetBottom() + 1, size.x, size.y);
  // Laid out at once, so that the bar and the row count fit the new size before Show, whenever the
  // size event comes.
  OnResized();
}

void CACListWnd::PositionScrollBar() {
  // At the client area's right edge, above the grip's square.
  const wxRect client = ClientArea();
  const int width = ScrollBarWidth();
  m_scrollBar->SetSize(client.GetRight() + 1 - width, client.y, width,
                       std::max(client.height - HScrollBarHeight(), 0));
}

void CACListWnd::UpdateScrollInfo() {
  if (m_list.Matches().empty()) return;
  m_list.UpdateScrollInfo(GetSize().y, m_rowHeight);
  const int n = static_cast<int>(m_list.Matches().size()), p = m_list.RowsPerPage();
  // A running animation keeps its row unless that lies past the last useful top. With 12 matches
  // and 8 rows a page that is 4; a start at 6 would leave empty rows below.
  if (!m_steps.IsRunning() || m_shownTop > std::max(n - p, 0)) {
    m_steps.Stop();
    m_shownTop = m_list.TopIndex();
  }
  m_scrollBar->SetScrollbar(m_shownTop, p, n, p);
  m_scrollBar->Show(m_list.ScrollBarShown());
}

void CACListWnd::OnResized() {
  PositionScrollBar();
  UpdateScrollInfo();
  // Only a list that was pulled before keeps a saved size; otherwise the next Place takes the
  // owner's width and the rows' height again.
  if (!m_savedSize.IsEmpty()) m_savedSize = GetScreenRect();
  Refresh();
}

bool CACListWnd::Show(bool show) {
  // False means the state did not change, so the set-up and the clean-up below run once per
  // opening and closing.
  if (!wxPopupWindow::Show(show)) return false;
  if (show) {
    m_ownerFrame = OwnerFrame();
    m_watch.Start(kWatchPeriod);
    // Only one list under the box at a time.
    if (auto* box = wxDynamicCast(m_owner, wxComboBox)) box->Dismiss();
  } else {
    m_watch.Stop();
    m_steps.Stop();
    m_hideAfterClick.Stop();
    EndDrag();
    m_list.OnHidden();
    m_shownTop = 0;
  }
  // Cursor and flag are reset together: OnMotion sets the cursor only when the flag changes.
  SetCursor(wxCursor(wxCURSOR_ARROW));
  m_gripCursor = false;
  return true;
}

bool CACListWnd::EnsureVisible(int index, bool animated) {
  if (!m_list.EnsureVisible(index)) return false;
  FollowTop(animated);
  return true;
}

void CACListWnd::FollowTop(bool animated) {
  const int top = m_list.TopIndex();
  if (m_shownTop == top) return;
  if (animated) {
    if (!m_steps.IsRunning()) m_steps.Start(kStepPeriod);
    return;
  }
  m_steps.Stop();
  m_shownTop = top;
  m_scrollBar->SetThumbPosition(top);
  Refresh();
}

int CACListWnd::RowAt(const wxPoint& at) const {
  const wxRect client = ClientArea();
  const int x = at.x - client.x, y = at.y - client.y;
  const int width = client.width - (m_scrollBar->IsShown() ? ScrollBarWidth() : 0);
  if (x < kRowInset || x >= width || y < 0 || y >= client.height) return -1;
  // Counted from the drawn top, not the list's, so that a click in mid-animation hits the row
  // under the pointer. With 16 pixel rows and a top of 3, y 40 gives 3 + 2 = 5.
  const int row = m_shownTop + y / m_rowHeight;
  return row < static_cast<int>(m_list.Matches().size()) ? row : -1;
}

void CACListWnd::OnPaint(wxPaintEvent&) {
  wxBufferedPaintDC dc(this);
  // Exact pixels: the grip's lines lie one beside the other.
  if (wxGraphicsContext* gc = dc.GetGraphicsContext()) gc->SetAntialiasMode(wxANTIALIAS_NONE);
  const wxSize size = GetSize();
  const wxRect client = ClientArea();
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(wxBrush(Sys(wxSYS_COLOUR_WINDOWTEXT)));
  dc.DrawRectangle(0, 0, size.x, size.y);
  dc.SetBrush(wxBrush(Sys(wxSYS_COLOUR_WINDOW)));
  dc.DrawRectangle(client);

  const bool bar = m_scrollBar->IsShown();
  const int width = client.width - (bar ? ScrollBarWidth() : 0);
  const auto& matches = m_list.Matches();
  dc.SetFont(GuiFont());
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  dc.SetClippingRegion(client.x, client.y, width, client.height);
  for (int i = m_shownTop; i < static_cast<int>(matches.size()); ++i) {
    const int y = (i - m_shownTop) * m_rowHeight;
    if (y >= client.height) break;
    const bool selected = i == m_list.Selected();
    if (selected) {
      dc.SetBrush(wxBrush(Sys(wxSYS_COLOUR_HIGHLIGHT)));
      dc.DrawRectangle(client.x, client.y + y, width, m_rowHeight);
    }
    dc.SetTextForeground(Sys(selected ? wxSYS_COLOUR_HIGHLIGHTTEXT : wxSYS_COLOUR_WINDOWTEXT));
    const wxString text = wxControl::Ellipsize(wxString::FromUTF8(matches[static_cast<std::size_t>(i)].GetString()),
                                               dc, wxELLIPSIZE_END, width - kRowInset, wxELLIPSIZE_FLAGS_NONE);
    const int textHeight = dc.GetTextExtent(text).y;
    dc.DrawText(text, client.x + kRowInset, client.y + y + (m_rowHeight - textHeight) / 2);
  }
  dc.DestroyClippingRegion();

  // The grip: parallel diagonals from the client area's bottom edge up to the
  // right, the colours cycling.
  const wxRect square = GripSquare();
  if (bar) {
    dc.SetBrush(wxBrush(Sys(wxSYS_COLOUR_BTNFACE)));
    dc.DrawRectangle(square);
  }
  const wxColour pens[] = {Sys(wxSYS_COLOUR_WINDOW), Sys(wxSYS_COLOUR_BTNFACE), Sys(wxSYS_COLOUR_BTNSHADOW),
                           Sys(wxSYS_COLOUR_BTNSHADOW)};
  const int bottom = client.GetBottom() + 1, side = ScrollBarWidth();
  dc.SetClippingRegion(client);
  for (int i = 0; i < kGripLines; ++i) {
    dc.SetPen(wxPen(pens[i % 4]));
    // Both ends shift right with i, which keeps the lines parallel. For a side of 16 each rises 17
    // pixels over 17, and the clip cuts what passes the right edge.
    dc.DrawLine(square.x + i - 1, bottom, square.x + i + side, bottom - side - 1);
  }
  dc.DestroyClippingRegion();
}

void CACListWnd::OnMotion(wxMouseEvent& e) {
  if (m_dragging) {
    const wxPoint now = ClientToScreen(e.GetPosition());
    // Measured from the press, not the last motion, so a size held at the minimum does not shift
    // the grip from the pointer. A 200 by 130 list pulled by (30, -10) becomes 230 by 120.
    wxSize size = m_dragSize + wxSize(now.x - m_dragFrom.x, now.y - m_dragFrom.y);
    size.IncTo(MinSize());
    if (size != GetSize()) {
      SetSize(size);
      OnResized();
    }
    return;
  }
  const bool grip = InGrip(e.GetPosition());
  if (grip != m_gripCursor) {
    SetCursor(wxCursor(grip ? wxCURSOR_SIZENWSE : wxCURSOR_ARROW));
    m_gripCursor = grip;
  }
  const int row = RowAt(e.GetPosition());
  if (row >= 0 && row != m_list.Selected()) {
    m_list.Select(row);
    Refresh();
  }
}

void CACListWnd::OnLeftDown(wxMouseEvent& e) {
  const wxPoint at = e.GetPosition();
  // Tested before the rows, because without a scroll bar the square overlaps them.
  if (InGrip(at)) {
    // From now on the list keeps the size the user gives it.
    m_savedSize = GetScreenRect();
    m_dragging = true;
    m_dragFrom = ClientToScreen(at);
    m_dragSize = GetSize();
    CaptureMouse();
    return;
  }
  if (!ClientArea().Contains(at)) {
    Hide();
    return;
  }
  const int row = RowAt(at);
  if (row < 0) return;
  EnsureVisible(row, true);
  m_list.Select(row);
  Refresh();
  if (m_onEntry) m_onEntry();
  // The taken entry stays in sight a moment.
  m_hideAfterClick.StartOnce(kPauseAfterClick);
}

void CACListWnd::OnLeftUp(wxMouseEvent&) { EndDrag(); }

void CACListWnd::EndDrag() {
  m_dragging = false;
  // Show(false) comes here too without a drag, and wxWidgets objects to a release by a window
  // without the capture.
  if (HasCapture()) ReleaseMouse();
}

void CACListWnd::OnScroll(wxScrollEvent& e) {
  const wxEventType type = e.GetEventType();
  // Track, release, top and bottom all count as Thumb, so the event's position decides.
  CACList::Scroll how = CACList::Scroll::Thumb;
  if (type == wxEVT_SCROLL_LINEUP) how = CACList::Scroll::LineUp;
  else if (type == wxEVT_SCROLL_LINEDOWN) how = CACList::Scroll::LineDown;
  else if (type == wxEVT_SCROLL_PAGEUP) how = CACList::Scroll::PageUp;
  else if (type == wxEVT_SCROLL_PAGEDOWN) how = CACList::Scroll::PageDown;
  if (m_list.ScrollBy(how, e.GetPosition())) {
    m_steps.Stop();
    m_shownTop = m_list.TopIndex();
    Refresh();
  }
  // Also when the list did not scroll, so the thumb returns to the row drawn.
  m_scrollBar->SetThumbPosition(m_shownTop);
}

int CACListWnd::OutsideFilter::FilterEvent(wxEvent& event) {
  if (!m_list.IsShown()) return Event_Skip;
  const wxEventType type = event.GetEventType();
  if (type == wxEVT_ACTIVATE_APP) {
    if (!static_cast<wxActivateEvent&>(event).GetActive()) m_list.Hide();
  } else if (type == wxEVT_LEFT_DOWN || type == wxEVT_RIGHT_DOWN || type == wxEVT_MIDDLE_DOWN) {
    // The list's own clicks are its own; the owner's move its caret.
    auto* window = wxDynamicCast(event.GetEventObject(), wxWindow);
    if (window && !m_list.Inside(window, &m_list) && !m_list.Inside(window, m_list.m_owner)) m_list.Hide();
  }
  // The event goes on to its receiver in each case; the filter only watches.
  return Event_Skip;
}
