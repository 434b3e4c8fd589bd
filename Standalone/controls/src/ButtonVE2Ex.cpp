// The menu and task buttons.
#include <wx/dcmemory.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include "ButtonVE2.h"
#include "DCBitmap.h"
#include "GdiHelper.h"
#include "ctl_text.h"

using namespace q9ctl;

// --- CButtonVE2_Menu ---

bool CButtonVE2_Menu::SetMenu(const wxMenu* menu) {
  // Copies the labels and ids of plain items into two parallel lists, adding to what they already
  // hold. The result says whether the menu has items at all, not whether any were taken.
  if (!menu) return false;
  const size_t n = menu->GetMenuItemCount();
  for (size_t i = 0; i < n; ++i) {
    const wxMenuItem* item = menu->FindItemByPosition(i);
    if (!item || item->IsSeparator() || item->IsSubMenu()) continue;
    m_itemTexts.push_back(item->GetItemLabel().ToStdString(wxConvUTF8));
    // Ids are kept in 16 bits, so values from 0 to 65535 survive unchanged.
    m_itemIds.push_back(static_cast<std::uint16_t>(item->GetId()));
  }
  return n > 0;
}

// Asks for the state at this moment instead of relying on events received earlier.
bool CButtonVE2_Menu::HostLeftButtonDown() { return wxGetMouseState().LeftIsDown(); }
bool CButtonVE2_Menu::HostEnterDown() { return wxGetKeyState(WXK_RETURN); }

// Asks the owner window, by way of update-UI events, how the items should look just before the
// menu opens. If the notify target isn't a window, the cast gives null and the items stay as they
// were appended.
void CButtonVE2_Menu::UpdateMenuItems(wxMenu& menu) {
  wxWindow* owner = m_pNotifyTarget ? dynamic_cast<wxWindow*>(m_pNotifyTarget) : GetParent();
  if (!owner) return;
  for (size_t i = 0; i < menu.GetMenuItemCount(); ++i) {
    wxMenuItem* item = menu.FindItemByPosition(i);
    if (!item || item->IsSeparator() || item->IsSubMenu()) continue;
    // Items with ids from 0xF000 up are not asked about; 0xEFFF still is.
    if (item->GetId() >= 0xF000) continue;
    wxUpdateUIEvent ui(item->GetId());
    ui.SetEventObject(&menu);
    if (owner->GetEventHandler()->ProcessEvent(ui)) {
      // Applies just what the handler has set, so an untouched property keeps its value. Check is
      // limited to checkable items because wxWidgets asserts on others.
      if (ui.GetSetEnabled()) item->Enable(ui.GetEnabled());
      if (ui.GetSetChecked() && item->IsCheckable()) item->Check(ui.GetChecked());
      if (ui.GetSetText()) item->SetItemLabel(ui.GetText());
    }
  }
}

void CButtonVE2_Menu::HostTrackMenu() {
  // Built afresh for each opening, so labels and states are current. It can live on the stack
  // because PopupMenu returns after the menu is closed.
  wxMenu popup;
  if (m_pMenuResource)
    for (size_t i = 0; i < m_pMenuResource->GetMenuItemCount(); ++i) {
      const wxMenuItem* item = m_pMenuResource->FindItemByPosition(i);
      if (item && item->IsSeparator()) popup.AppendSeparator();
      else if (item && !item->IsSubMenu()) popup.Append(item->GetId(), item->GetItemLabel());
    }
  // Guards against the two lists having different lengths.
  const std::size_t n = std::min(m_itemTexts.size(), m_itemIds.size());
  for (std::size_t i = 0; i < n; ++i) popup.Append(m_itemIds[i], wxString::FromUTF8(m_itemTexts[i].c_str()));
  UpdateMenuItems(popup);
  wxWindow* owner = m_pNotifyTarget ? dynamic_cast<wxWindow*>(m_pNotifyTarget) : GetParent();
  if (!owner) owner = this;
  const wxRect r = GetScreenRect();
  // Centres the menu's anchor just below the button, in the owner's coordinates. A button 80 x 24
  // at screen (100, 200) gives the screen point (140, 224).
  const wxPoint at = owner->ScreenToClient(wxPoint(r.x + r.width / 2, r.GetBottom() + 1));
  owner->PopupMenu(&popup, at);
}

// Draws a triangle pointing down by narrowing the row at both ends. From left 10 to right 18 the
// rows are 8, 6, 4 and 2 pixels wide, and the loop stops when both reach 14.
void CButtonVE2_Menu::DrawArrow(wxDC& dc, int left, int top, int right, int bottom, COLORREF colour) {
  dc.SetPen(wxPen(ToWx(colour)));
  while (left < right) {
    dc.DrawLine(left, top, right, top);
    ++left;
    ++top;
    --right;
  }
}

void CButtonVE2_Menu::DrawContent(wxDC& dc, const Ctx& c, const wxRect& textRect, unsigned flags) {
  // The distance between the content's and the window's right edge. With a client 80 wide and a
  // themed content ending at 77 it is 3; without text margins the arrow then starts at 77 - 3 - 16
  // = 58.
  const int inset = (c.client.GetRight() + 1) - (c.content.GetRight() + 1);
  const int arrowLeft = textRect.GetRight() + 1 - inset - 16;
  wxRect t = textRect;
  // Ends the text where the arrow begins, with 8 more pixels of gap for right-aligned text, which
  // would otherwise touch it.
  t.width = arrowLeft - (flags & DT_RIGHT ? 8 : 0) - t.x;
  CButtonVE2::DrawContent(dc, c, t, flags);
  const int centre = textRect.y + textRect.height / 2;
  if (c.enabled) {
    DrawArrow(dc, arrowLeft, centre - 2, arrowLeft + 8, centre + 2, GetSysColor(COLOR_BTNTEXT));
  } else {
    // The light copy goes first and the dark one over it, matching the engraved look of disabled
    // text.
    DrawArrow(dc, arrowLeft + 1, centre - 1, arrowLeft + 9, centre + 3, GetSysColor(COLOR_BTNHIGHLIGHT));
    DrawArrow(dc, arrowLeft, centre - 2, arrowLeft + 8, centre + 2, GetSysColor(COLOR_BTNSHADOW));
  }
}

// --- CButtonVE2_Task ---

CButtonVE2_Task::CButtonVE2_Task() { InitTask(); }

CButtonVE2_Task::CButtonVE2_Task(wxWindow* parent, int id, const wxString& text, const wxPoint& pos,
                                 const wxSize& size, std::uint32_t style)
    : CButtonVE2_Image(parent, id, text, pos, size, style) {
  // The base constructor has already created the window, so these settings replace the base values
  // on an existing control.
  InitTask();
}

void CButtonVE2_Task::InitTask() {
  HtmlFont message = DescribeFont(wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
  // The title font is 1.6 times the default GUI font, cut to a whole number: a height of 12
  // becomes 19.
  message.height = static_cast<int>(message.height * 1.6);
  m_titleFont = MakeFont(message);
  m_nTextMarginH = 16;
  m_nTextMarginV = 8;
  m_nImageGapH = 16;
  m_nImageGapV = 8;
  m_bDropShadow = true;
}

const wxFont& CButtonVE2_Task::GetLineFont(int line) const {
  if (line == 0) return m_pCustomTitleFont ? *m_pCustomTitleFont : m_titleFont;
  return m_font;
}

// Adds up the line heights and takes the widest line, until GetTaskLine reports no further line.
// The font changes along the way and is set back to m_font at the end for the caller.
Size CButtonVE2_Task::MeasureText(wxDC& dc, const std::string& text, const wxRect&, unsigned flags) {
  Size s;
  std::string display;
  for (int i = 0; GetTaskLine(text, flags, i, nullptr, &display); ++i) {
    dc.SetFont(GetLineFont(i));
    wxCoord w = 0, h = 0;
    dc.GetTextExtent(wxString::FromUTF8(display.c_str()), &w, &h);
    s.cx = std::max(s.cx, static_cast<int>(w));
    s.cy += h;
    if (i == 0) {
      dc.SetFont(GetLineFont(0));
      wxFontMetrics fm = dc.GetFontMetrics();
      // Trims half the title font's leading and adds one pixel: a title 30 high with a leading of
      // 4 counts as 30 + 1 - 2 = 29.
      s.cy += 1 - (fm.internalLeading + fm.externalLeading) / 2;
    }
  }
  dc.SetFont(m_font);
  return s;
}

void CButtonVE2_Task::DrawButtonText(wxDC& dc, const Ctx& c, wxRect r, unsigned flags, const std::string& raw,
                                     bool) {
  std::string text = raw;
  if (flags & DT_SINGLELINE)
    for (char& ch : text)
      if (ch == '\n') ch = ' ';
  // Aligns the block of lines as a whole, so the vertical flags are used up here and must not
  // reach the drawing of single lines.
  Size size = MeasureText(dc, text, r, flags);
  if (flags & DT_VCENTER) {
    r.y += (r.height - size.cy) / 2;
    flags &= ~DT_VCENTER;
  } else if (flags & DT_BOTTOM) {
    r.y = r.GetBottom() + 1 - size.cy;
    flags &= ~DT_BOTTOM;
  }
  // Lines start at the left edge whatever the style says, and are not wrapped again.
  unsigned lineFlags = flags & ~(DT_CENTER | DT_RIGHT | DT_WORDBREAK);
  if (c.uiState & UISF_HIDEACCEL) lineFlags |= DT_HIDEPREFIX;
  std::string display, rawLine;
  int top = r.y;
  for (int i = 0; GetTaskLine(text, flags, i, &rawLine, &display); ++i) {
    // An empty line is skipped and takes up no height.
    if (display.empty()) continue;
    dc.SetFont(GetLineFont(i));
    wxFontMetrics fm = dc.GetFontMetrics();
    const wxColour before = dc.GetTextForeground();
    if (i == 0) {
      top -= (fm.internalLeading + fm.externalLeading) / 2;
      dc.SetTextForeground(ToWx(m_crTitleText));
    } else {
      dc.SetTextForeground(ToWx(GetSysColor(COLOR_BTNTEXT)));
    }
    // The height stays at least 1 even when the lines have run past the bottom.
    wxRect line(r.x, top, r.width, std::max(1, r.GetBottom() + 1 - top));
    // Goes to the base version with ownColour set, so the colour chosen above is kept for an
    // enabled button and the engraved effect still applies to a disabled one.
    CButtonVE2::DrawButtonText(dc, c, line, lineFlags | DT_SINGLELINE, rawLine, true);
    if (i == 0) dc.SetTextForeground(before);
    wxCoord w = 0, h = 0;
    dc.GetTextExtent(wxString::FromUTF8(display.c_str()), &w, &h);
    // The title is followed by a gap of 2 pixels and other lines by 1: a height of 30 moves the
    // title on by 32.
    top += h + 1 + (i == 0 ? 1 : 0);
  }
  dc.SetFont(m_font);
}

// Draws the complete button face into a bitmap and copies out as much as the state calls for.
// Pressed shows it whole, hot shows the edges solid with a faint middle, default shows the edges,
// and other states leave the plain background.
void CButtonVE2_Task::FramedLook(wxDC& dc, int state, const wxRect& rect, wxRect* content, bool classic,
                                 unsigned frameFlags) {
  wxBitmap temp(std::max(1, rect.width), std::max(1, rect.height), 24);
  wxRect inner;
  {
    wxMemoryDC m(temp);
    FillBackground(m, wxRect(0, 0, rect.width, rect.height));
    if (m_bGradientFrame) DrawGradientFrame(m, wxRect(0, 0, rect.width, rect.height), &inner, m_crGradientTop,
                                            m_crGradientBottom, m_crFrame);
    else CButtonVE2::DrawThemedBackground(m, state, wxRect(0, 0, rect.width, rect.height), &inner);
  }
  inner.Offset(rect.x, rect.y);
  if (content) *content = inner;
  // Edge thickness without the outermost pixel. A themed content inset of 3 gives 2; the gradient
  // frame's inset of 1 gives 0, so its strips are empty and get skipped.
  const int dx = inner.x - rect.x - 1, dy = inner.y - rect.y - 1;
  FillBackground(dc, rect);
  // Classic painting passes no theme state, so it is derived here, with pushed ahead of hot.
  if (classic) state = (frameFlags & DFCS_PUSHED) ? PBS_PRESSED : hot ? PBS_HOT : PBS_NORMAL;
  const wxRect full(0, 0, rect.width, rect.height);
  auto strips = [&] {
    const wxRect in = wxRect(rect).Deflate(1);
    const wxRect parts[] = {{in.x, in.y, in.width, dy},
                            {in.x, in.GetBottom() + 1 - dy, in.width, dy},
                            {in.x, in.y + dy, dx, in.height - 2 * dy},
                            {in.GetRight() + 1 - dx, in.y + dy, dx, in.height - 2 * dy}};
    for (const wxRect& p : parts)
      if (p.width > 0 && p.height > 0) AlphaBlend(dc, p, temp, wxRect(p.x - rect.x, p.y - rect.y, p.width, p.height), 255);
  };
  if (state == PBS_HOT) {
    strips();
    wxRect mid = wxRect(rect).Deflate(dx, dy);
    // An alpha of 70 out of 255 lets roughly a quarter of the face show through the background.
    AlphaBlend(dc, mid, temp, wxRect(mid.x - rect.x, mid.y - rect.y, mid.width, mid.height), 70);
  } else if (state == PBS_PRESSED) {
    AlphaBlend(dc, rect, temp, full, 255);
  } else if (state == PBS_DEFAULTED) {
    strips();
  }
}

void CButtonVE2_Task::DrawThemedBackground(wxDC& dc, int state, const wxRect& rect, wxRect* content) {
  FramedLook(dc, state, rect, content, false, 0);
}

void CButtonVE2_Task::DrawClassicBackground(wxDC& dc, bool focused, unsigned frameFlags, const wxRect& rect,
                                            wxRect* content) {
  if (m_bGradientFrame) {
    FramedLook(dc, 0, rect, content, true, frameFlags);
    return;
  }
  // As in the base version, content holds the area to fill on entry and is inset in place at the
  // end.
  wxRect r = content ? *content : rect;
  FillBackground(dc, r);
  COLORREF face = m_bUseOwnBackground || !GetParent() ? m_crBackground : ParentBackground();
  // Draws an outline with cut corners, the left and top in c1 and the right and bottom in c2. R
  // and B lie one past the last pixel, hence the subtractions.
  auto bevel = [&](const wxRect& b, COLORREF c1, COLORREF c2) {
    const int L = b.x, T = b.y, R = b.GetRight() + 1, B = b.GetBottom() + 1;
    dc.SetPen(wxPen(ToWx(c1)));
    wxPoint p1[] = {{L + 1, B - 2}, {L, B - 3}, {L, T + 2}, {L + 2, T}, {R - 3, T}, {R - 1, T + 2}};
    dc.DrawLines(6, p1);
    dc.SetPen(wxPen(ToWx(c2)));
    wxPoint p2[] = {{R - 1, T + 2}, {R - 1, B - 3}, {R - 3, B - 1}, {L + 1, B - 1}};
    dc.DrawLines(4, p2);
  };
  COLORREF frame = face;
  // Gives the edge depth with two shifted outlines: for 80 x 24 at the origin they cover (0, 1, 80
  // x 23) and (1, 1, 79 x 23). The final frame is drawn afterwards, over their outer parts.
  auto twice = [&](COLORREF c1, COLORREF c2) {
    wxRect a = r;
    a.y += 1;
    a.height -= 1;
    bevel(a, c1, c2);
    a.x += 1;
    a.width -= 1;
    bevel(a, c1, c2);
  };
  if (frameFlags & DFCS_PUSHED) {
    twice(GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_3DDKSHADOW));
    frame = GetSysColor(COLOR_3DDKSHADOW);
  } else if (hot) {
    twice(GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
    frame = GetSysColor(COLOR_BTNSHADOW);
  } else if (focused) {
    const COLORREF s = GetSysColor(COLOR_BTNSHADOW);
    // Mixes 80 percent face with 20 percent shadow per channel: 240 and 160 give (1920 + 320) / 10
    // = 224.
    frame = RGB((GetRValue(face) * 8 + GetRValue(s) * 2) / 10, (GetGValue(face) * 8 + GetGValue(s) * 2) / 10,
                (GetBValue(face) * 8 + GetBValue(s) * 2) / 10);
  }
  bevel(r, frame, frame);
  if (content) content->Deflate(4);
}
