/*
 * Turns wxWidgets mouse, key, focus and timer events into calls on the button's state handlers,
 * and paints the resulting look. The Host methods work the other way and carry focus, capture,
 * repaint and notification requests out to the window. A paint goes through a buffered DC into
 * PaintTo, which gets the state from PreparePaint and then draws background, transition, content
 * and focus mark in that order. The picture variants replace the background or content step and
 * read the same press, check, hot and focus fields.
 */
#include "ButtonVE2.h"

#include <wx/dcbuffer.h>
#include <wx/log.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/mstream.h>
#include <wx/renderer.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include "ControlEvents.h"
#include "DCBitmap.h"
#include "GdiHelper.h"
#include "ctl_text.h"

using namespace q9ctl;

namespace {

// The hover timer and the button timer arrive through one wxEVT_TIMER binding, so this id has to
// differ from kButtonTimerId.
constexpr int kHoverTimerId = 201;

// Maps a theme state to wxRendererNative flags. A pressed button also counts as current, and a
// state without a case, such as the normal one, gives 0.
int RendererFlags(int state) {
  switch (state) {
    case PBS_HOT: return wxCONTROL_CURRENT;
    case PBS_PRESSED: return wxCONTROL_PRESSED | wxCONTROL_CURRENT;
    case PBS_DISABLED: return wxCONTROL_DISABLED;
    case PBS_DEFAULTED: return wxCONTROL_ISDEFAULT;
    default: return 0;
  }
}

// wxDC::DrawLine leaves out the end point, so callers that need the last pixel pass a coordinate
// one further on.
void Line(wxDC& dc, COLORREF c, int x1, int y1, int x2, int y2) {
  dc.SetPen(wxPen(ToWx(c)));
  dc.DrawLine(x1, y1, x2, y2);
}

// The classic push-button frame: raised, sunken when pushed or checked.
void DrawClassicFrame(wxDC& dc, const wxRect& r, unsigned flags) {
  // GetRight and GetBottom are inclusive: a frame 80 wide at x = 0 has R = 79.
  const int L = r.x, T = r.y, R = r.GetRight(), B = r.GetBottom();
  const bool sunken = flags & (DFCS_PUSHED | DFCS_CHECKED);
  COLORREF outerTL = sunken ? GetSysColor(COLOR_3DDKSHADOW) : GetSysColor(COLOR_BTNHIGHLIGHT);
  COLORREF outerBR = sunken ? GetSysColor(COLOR_BTNHIGHLIGHT) : GetSysColor(COLOR_3DDKSHADOW);
  COLORREF innerTL = sunken ? GetSysColor(COLOR_BTNSHADOW) : GetSysColor(COLOR_3DLIGHT);
  COLORREF innerBR = sunken ? GetSysColor(COLOR_3DLIGHT) : GetSysColor(COLOR_BTNSHADOW);
  // The order settles the corners: the bottom-right colour is drawn second and overwrites the
  // bottom-left pixel, and it also takes the top-right pixel, where the top line stops short.
  Line(dc, outerTL, L, B, L, T);
  Line(dc, outerTL, L, T, R, T);
  Line(dc, outerBR, R, T, R, B + 1);
  Line(dc, outerBR, L, B, R, B);
  Line(dc, innerTL, L + 1, B - 1, L + 1, T + 1);
  Line(dc, innerTL, L + 1, T + 1, R - 1, T + 1);
  Line(dc, innerBR, R - 1, T + 1, R - 1, B);
  Line(dc, innerBR, L + 1, B - 1, R - 1, B - 1);
}

// Works on its own copy and keeps the length, so a "\r\n" pair turns into two spaces.
std::string NoLineFeeds(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// Decodes picture bytes in whatever format wxImage recognises. Null, empty or undecodable data
// gives an invalid bitmap instead of an error, so callers test IsOk.
wxBitmap DecodePicture(const std::vector<std::uint8_t>* bytes) {
  if (!bytes || bytes->empty()) return wxBitmap();
  // A present PNG handler is taken as the sign that the handlers are registered, which keeps
  // repeated calls from registering them again.
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
  // Silences wxWidgets' log messages until the function returns, so a bad picture doesn't pop up
  // an error.
  wxLogNull quiet;
  wxMemoryInputStream in(bytes->data(), bytes->size());
  wxImage img(in);
  return img.IsOk() ? wxBitmap(img) : wxBitmap();
}

}  // namespace

// --- CButtonVE2 ---

CButtonVE2::CButtonVE2() { Init(); }

CButtonVE2::CButtonVE2(wxWindow* parent, int id, const wxString& text, const wxPoint& pos, const wxSize& size,
                       std::uint32_t style) {
  // Init comes first because the paint handler that Create binds starts m_timer, which needs its
  // owner and id by then.
  Init();
  Create(parent, id, text, pos, size, style);
}

// Stops both timers before the members go away, so no tick reaches a half-destroyed button.
CButtonVE2::~CButtonVE2() {
  m_timer.Stop();
  m_hoverTimer.Stop();
}

void CButtonVE2::Init() {
  m_crBackground = GetSysColor(COLOR_BTNFACE);
  m_timer.SetOwner(this, kButtonTimerId);
  m_hoverTimer.SetOwner(this, kHoverTimerId);
}

bool CButtonVE2::Create(wxWindow* parent, int id, const wxString& text, const wxPoint& pos, const wxSize& size,
                        std::uint32_t style) {
  SetBackgroundStyle(wxBG_STYLE_PAINT);  // nothing is erased: the paint covers the whole window
  // wxWANTS_CHARS makes Enter and the like reach OnKey instead of dialog navigation. The full
  // repaint on resize is needed because the frame and the text position depend on the whole size.
  if (!wxControl::Create(parent, id, pos, size, wxBORDER_NONE | wxWANTS_CHARS | wxFULL_REPAINT_ON_RESIZE))
    return false;
  SetLabel(text);
  m_style = style;
  this->style = style;
  // The button type sits in the low four bits of the style, so other bits must be masked off:
  // 0x2001 & 0xF is 1, which is BS_DEFPUSHBUTTON.
  isDefault = (style & 0xF) == BS_DEFPUSHBUTTON;
  if (style & WS_DISABLED) Enable(false);
  m_font = GetStockFont(StockFont::AnsiVar);
  // The button timer is started by painting, not by creation, and a later paint starts it again if
  // it has stopped.
  BindBufferedPaint(*this, [this](wxDC& dc) {
    if (!m_timer.IsRunning()) m_timer.Start(kButtonTimerMs);
    PaintTo(dc);
  });
  Bind(wxEVT_LEFT_DOWN, &CButtonVE2::OnMouse, this);
  Bind(wxEVT_LEFT_UP, &CButtonVE2::OnMouse, this);
  Bind(wxEVT_LEFT_DCLICK, &CButtonVE2::OnMouse, this);
  Bind(wxEVT_MOTION, &CButtonVE2::OnMouse, this);
  Bind(wxEVT_LEAVE_WINDOW, &CButtonVE2::OnMouse, this);
  Bind(wxEVT_KEY_DOWN, &CButtonVE2::OnKey, this);
  Bind(wxEVT_KEY_UP, &CButtonVE2::OnKey, this);
  Bind(wxEVT_SET_FOCUS, &CButtonVE2::OnFocus, this);
  Bind(wxEVT_KILL_FOCUS, &CButtonVE2::OnFocus, this);
  Bind(wxEVT_TIMER, &CButtonVE2::OnTimerEvent, this);
  Bind(wxEVT_MOUSE_CAPTURE_LOST, &CButtonVE2::OnCaptureLost, this);
  // The colours are reloaded before anything reads them again. The saved fade picture still shows
  // the old colours, so it is dropped; AlphaBlend ignores an invalid bitmap, and a running fade
  // then simply shows the new look.
  Bind(wxEVT_SYS_COLOUR_CHANGED, [this](wxSysColourChangedEvent& e) {
    CGdiHelper::LoadSystemColours();
    m_previousLook = wxBitmap();
    if (!m_bUseOwnBackground) m_crBackground = GetSysColor(COLOR_BTNFACE);
    HostRepaint();
    e.Skip();
  });
  return true;
}

// wxControl::Enable reports whether the state really changed, so a redundant call costs no
// repaint.
bool CButtonVE2::Enable(bool enable) {
  const bool changed = wxControl::Enable(enable);
  if (changed) HostRepaint();
  return changed;
}

// Null or an invalid font leaves the current font in place. The font is copied, so the caller
// keeps its own object.
void CButtonVE2::OnSetFont(const wxFont* font, bool redraw) {
  if (font && font->IsOk()) m_font = *font;
  if (redraw) HostRepaint();
}

COLORREF CButtonVE2::ParentBackground() const {
  wxWindow* p = GetParent();
  return p ? FromWx(p->GetBackgroundColour()) : m_crBackground;
}

// Uses the button's own colour when that is switched on or there is no parent to take one from.
// The transparent pen avoids an outline around the fill.
void CButtonVE2::FillBackground(wxDC& dc, const wxRect& rect) {
  COLORREF c = m_bUseOwnBackground || !GetParent() ? m_crBackground : ParentBackground();
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(wxBrush(ToWx(c)));
  dc.DrawRectangle(rect);
}

// Skips the call when the focus is already here, which avoids needless focus events.
void CButtonVE2::HostSetFocus() {
  if (FindFocus() != this) SetFocus();
}

// Both directions test HasCapture first, because wxWidgets expects captures and releases to be
// balanced and asserts on a release without a capture.
void CButtonVE2::HostCapture(bool on) {
  if (on && !HasCapture()) CaptureMouse();
  if (!on && HasCapture()) ReleaseMouse();
}

// Update paints before this returns, so callers must set the new state first, as OnCaptureLost
// does.
void CButtonVE2::HostRepaint() {
  Refresh(false);
  Update();
}

// Decides whether the cursor counts as being over the button. A capture held by another window, a
// point outside the screen rectangle or a disabled window under the cursor rules it out. A sibling
// lying on top does too, while a child, the parent or no window found at that point is accepted.
bool CButtonVE2::HostCursorOver() {
  wxWindow* capture = GetCapture();
  if (capture && capture != this) return false;
  const wxPoint p = wxGetMousePosition();
  if (!GetScreenRect().Contains(p)) return false;
  wxWindow* under = wxFindWindowAtPoint(p);
  if (under && !under->IsEnabled()) return false;
  return under == this || !under || IsDescendant(under) || under == GetParent();
}

bool CButtonVE2::HostSpaceDown() { return wxGetKeyState(WXK_SPACE); }

// Goes to the notify target if the caller asks for it and one is set, otherwise to the parent.
// SendCommand runs the handler before returning, so button state may have changed by then.
void CButtonVE2::HostNotify(int code, bool toTarget) {
  wxEvtHandler* target = toTarget && m_pNotifyTarget ? m_pNotifyTarget : GetParent();
  SendCommand(this, target, code);
}

// Unlike HostNotify, this prefers the notify target without being asked. The code travels in the
// event's int and the flags in its extra long.
void CButtonVE2::HostHotItem(int flags) {
  wxEvtHandler* target = m_pNotifyTarget ? m_pNotifyTarget : GetParent();
  SendCommand(this, target, BCN_HOTITEMCHANGE, Q9EVT_NOTIFY, flags);
}

// Routes the bound mouse events to the state handlers. A double click arrives in place of the
// second button-down, hence its own branch. The events are skipped afterwards so that default
// handling still takes place.
void CButtonVE2::OnMouse(wxMouseEvent& e) {
  const wxEventType t = e.GetEventType();
  if (t == wxEVT_LEFT_DOWN) OnLButtonDown();
  else if (t == wxEVT_LEFT_DCLICK) OnLButtonDblClk();
  else if (t == wxEVT_LEFT_UP) OnLButtonUp();
  else if (t == wxEVT_MOTION) {
    OnMouseMove();
    m_hoverTimer.StartOnce(5);  // hover after 5 ms at rest, renewed on every move
  } else if (t == wxEVT_LEAVE_WINDOW) {
    // Stopping the timer first keeps a pending hover from firing after the leave has been handled.
    m_hoverTimer.Stop();
    OnMouseLeave();
  }
  e.Skip();
}

// Translates toolkit key codes to the virtual keys the handlers expect; both Enter keys become
// VK_RETURN. Enter and Space are consumed here, and other keys are passed on only if the handler
// asks for it.
void CButtonVE2::OnKey(wxKeyEvent& e) {
  int key = e.GetKeyCode() == WXK_RETURN || e.GetKeyCode() == WXK_NUMPAD_ENTER ? VK_RETURN
            : e.GetKeyCode() == WXK_SPACE                                       ? VK_SPACE
                                                                                : e.GetKeyCode();
  // A key-down while the same key is already down is an auto-repeat (the
  // toolkit's own repeat flag is not set on every platform).
  bool more;
  if (e.GetEventType() == wxEVT_KEY_DOWN) {
    // insert reports false in second if the key was already in the set. Holding Space gives repeat
    // = false, true, true until the key-up erases it.
    const bool repeat = !m_keysDown.insert(key).second;
    more = OnKeyDown(key, repeat);
  } else {
    m_keysDown.erase(key);
    more = OnKeyUp(key);
  }
  if (more && key != VK_RETURN && key != VK_SPACE) e.Skip();
}

void CButtonVE2::OnFocus(wxFocusEvent& e) {
  if (e.GetEventType() == wxEVT_SET_FOCUS) OnSetFocus();
  else {
    // A key released after the focus has left sends its key-up elsewhere. Without this clear, the
    // next press of that key would count as a repeat.
    m_keysDown.clear();
    OnKillFocus();
  }
  e.Skip();
}

void CButtonVE2::OnTimerEvent(wxTimerEvent& e) {
  if (e.GetId() == kHoverTimerId) OnMouseHover();
  else OnTimer();
}

// wxWidgets requires this event to be handled by windows that capture the mouse. The capture is
// already gone, so just the press is cancelled, with both fields reset before the repaint reads
// them.
void CButtonVE2::OnCaptureLost(wxMouseCaptureLostEvent&) {
  pressState = 0;
  pushedLook = 0;
  HostRepaint();
}

void CButtonVE2::PaintTo(wxDC& dc) {
  const wxSize sz = GetClientSize();
  const wxRect client(0, 0, sz.x, sz.y);
  const bool enabled = IsEnabled();
  const bool themed = CGdiHelper::IsThemed();
  const unsigned uiState = 0;
  // PreparePaint may start a new fade and overwrite these counters, so they are saved first to
  // allow the outgoing look to be rebuilt.
  const int oldSteps = fadeStepsLeft, oldAlphaStep = fadeAlphaStep;
  PaintState ps = PreparePaint(enabled, themed);
  wxRect textRect = client;
  wxRect contentRect;
  if (themed) {
    if (ps.fadeStarted) {
      // The look that fades out, as it stood (a fade in progress included).
      const int newSteps = fadeStepsLeft, newAlphaStep = fadeAlphaStep;
      fadeStepsLeft = oldSteps;
      fadeAlphaStep = oldAlphaStep;
      // A bitmap needs at least one pixel in both directions, so an empty client area is raised to
      // 1 x 1.
      wxBitmap look(std::max(1, sz.x), std::max(1, sz.y), 24);
      {
        wxMemoryDC m(look);
        wxRect content;
        DrawThemedBackground(m, ps.oldState, client, &content);
        DrawTransition(m, ps.oldState, client, content);
      }
      // Replaced only now, since DrawTransition above may still blend the earlier picture. The
      // memory DC's scope has ended, so the bitmap is no longer selected when it is copied.
      m_previousLook = look;
      fadeStepsLeft = newSteps;
      fadeAlphaStep = newAlphaStep;
    }
    DrawThemedBackground(dc, ps.state, client, &textRect);
    DrawTransition(dc, ps.state, client, textRect);
    contentRect = textRect;
  } else {
    // textRect goes in as the client area and comes back inset. For 80 x 24 it becomes (4, 4, 72 x
    // 16); pushed, it moves to (5, 5), and the next two lines raise the top, giving (5, 4, 72 x
    // 17). contentRect keeps the unshifted area.
    DrawClassicBackground(dc, hasFocus, ps.frameFlags, client, &textRect);
    contentRect = textRect;
    if (pushedLook) textRect.Offset(1, 1);
    textRect.y -= 1;
    textRect.height += 1;
  }
  textRect.Deflate(m_nTextMarginH, m_nTextMarginV);
  Ctx c{themed, uiState, client, contentRect, enabled};
  DrawContent(dc, c, textRect, TextFlagsFromStyle(m_style));
  if (!(uiState & UISF_HIDEFOCUS) && hasFocus) DrawFocus(dc, wxRect(client).Deflate(4));
}

Size CButtonVE2::MeasureText(wxDC& dc, const std::string& text, const wxRect& rect, unsigned flags) {
  // Measured without the mnemonic markers, which take no width on screen.
  const std::string display = StripMnemonics(text);
  if (display.empty()) return {0, 0};
  if ((flags & DT_SINGLELINE) || display.find('\n') == std::string::npos) {
    wxCoord w = 0, h = 0;
    dc.GetTextExtent(wxString::FromUTF8(display.c_str()), &w, &h);
    return {w, h};
  }
  int width = 0;
  for (const std::string& l : SplitLines(display)) {
    wxCoord w = 0, h = 0;
    dc.GetTextExtent(wxString::FromUTF8(l.c_str()), &w, &h);
    width = std::max(width, static_cast<int>(w));
  }
  wxRect r = rect;
  // Supplies the height of several lines, while the width comes from the widest line above.
  // DT_NOPREFIX is set because the markers are already stripped, and an ampersand still present is
  // real text.
  DrawTextFlags(dc, display, r, DT_CALCRECT | DT_NOPREFIX);
  return {width, r.height};
}

// Places and draws a caption with the font and, if ownColour is set, the text colour the caller
// has already put into the DC.
void CButtonVE2::DrawButtonText(wxDC& dc, const Ctx& c, wxRect r, unsigned flags, const std::string& raw,
                                bool ownColour) {
  wxRect measured = r;
  DrawTextFlags(dc, raw, measured, DT_CALCRECT | (flags & DT_SINGLELINE));
  if (flags & DT_VCENTER) {
    // With 17 rows of space and text 13 high, the text moves down by 2. The flag is then cleared
    // so that the alignment isn't applied a second time; the bottom case works alike.
    r.y += (r.height - measured.height) / 2;
    flags &= ~DT_VCENTER;
  } else if (flags & DT_BOTTOM) {
    r.y = r.GetBottom() + 1 - measured.height;
    flags &= ~DT_BOTTOM;
  }
  r.height = std::max(r.height, measured.height);
  const std::string text = (flags & DT_SINGLELINE) ? NoLineFeeds(raw) : raw;
  if (c.uiState & UISF_HIDEACCEL) flags |= DT_HIDEPREFIX;
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  // A caller's colour takes this branch even when themed, because the themed branch below sets its
  // own.
  if (ownColour || !c.themed) {
    dc.SetTextBackground(ToWx(m_crBackground));
    if (c.enabled) {
      if (!ownColour) dc.SetTextForeground(ToWx(GetSysColor(COLOR_BTNTEXT)));
      DrawTextFlags(dc, text, r, flags);
    } else {
      // Disabled text looks engraved: a light copy one pixel right and down, then the dark copy
      // over it. The order matters where the two overlap.
      if (!ownColour) dc.SetTextForeground(ToWx(GetSysColor(COLOR_BTNHIGHLIGHT)));
      wxRect shifted = r;
      shifted.Offset(1, 1);
      DrawTextFlags(dc, text, shifted, flags);
      dc.SetTextForeground(ToWx(GetSysColor(COLOR_BTNSHADOW)));
      DrawTextFlags(dc, text, r, flags);
    }
    return;
  }
  if (text.empty()) return;
  dc.SetTextForeground(ToWx(GetSysColor(themeState == PBS_DISABLED ? COLOR_GRAYTEXT : COLOR_BTNTEXT)));
  DrawTextFlags(dc, text, r, flags);
}

void CButtonVE2::DrawContent(wxDC& dc, const Ctx& c, const wxRect& textRect, unsigned flags) {
  // The font must be selected before DrawButtonText, which measures with whatever the DC holds.
  dc.SetFont(m_font);
  DrawButtonText(dc, c, textRect, flags, Text(), false);
}

void CButtonVE2::DrawThemedBackground(wxDC& dc, int state, const wxRect& rect, wxRect* content) {
  // The theme's button has rounded corners: the parent's background shows through them.
  FillBackground(dc, rect);
  wxRendererNative::Get().DrawPushButton(this, dc, rect, RendererFlags(state));
  if (content) *content = wxRect(rect).Deflate(3);
}

void CButtonVE2::DrawFocus(wxDC& dc, const wxRect& rect) {
  wxRendererNative::Get().DrawFocusRect(this, dc, rect, 0);
}

// Draws the gradient rows from the DC's origin, so rect is expected to start at (0, 0), as it does
// in FramedLook. An 80 x 24 rect gets its frame, and its reported content, at (1, 1, 78 x 22).
void CButtonVE2::DrawGradientFrame(wxDC& dc, const wxRect& rect, wxRect* content, COLORREF top, COLORREF bottom,
                                   COLORREF frame) {
  wxRect r = rect;
  r.Offset(1, 1);
  for (int i = 0; i < r.height; ++i) {
    dc.SetPen(wxPen(ToWx(GradientRowColour(top, bottom, i, r.height))));
    dc.DrawLine(0, i, r.width, i);
  }
  r.Deflate(1);
  r.Offset(-1, -1);
  dc.SetPen(wxPen(ToWx(frame)));
  dc.SetBrush(*wxTRANSPARENT_BRUSH);
  dc.DrawRectangle(r);
  if (content) *content = r;
}

void CButtonVE2::DrawTransition(wxDC& dc, int state, const wxRect& rect, const wxRect& content) {
  // A negative value means that no fade is running. Otherwise the old look is laid over the new
  // one, and the pulse of a default button waits.
  const int alpha = FadeAlpha();
  if (alpha >= 0) {
    AlphaBlend(dc, rect, m_previousLook, wxRect(0, 0, rect.width, rect.height), alpha);
    return;
  }
  if (state != PBS_DEFAULTED) return;
  wxBitmap temp(std::max(1, rect.width), std::max(1, rect.height), 24);
  {
    wxMemoryDC m(temp);
    m.Blit(0, 0, rect.width, rect.height, &dc, rect.x, rect.y);
  }
  const int pulse = PulseAlpha(pulseCounter);
  // The pulse first blends in a slightly shrunken copy of the face at half strength: for a content
  // of 74 x 18, a 76 x 20 piece is squeezed into it. The hot look then follows at full pulse
  // strength, one pixel further in.
  wxRect grown = wxRect(content).Inflate(1);
  grown.Offset(-rect.x, -rect.y);
  AlphaBlend(dc, content, temp, grown, pulse / 2);
  {
    wxMemoryDC m(temp);
    wxRendererNative::Get().DrawPushButton(this, m, wxRect(0, 0, rect.width, rect.height), RendererFlags(PBS_HOT));
  }
  wxRect inner = wxRect(content).Deflate(1);
  wxRect src = inner;
  src.Offset(-rect.x, -rect.y);
  AlphaBlend(dc, inner, temp, src, pulse);
}

void CButtonVE2::DrawClassicBackground(wxDC& dc, bool focused, unsigned frameFlags, const wxRect& rect,
                                       wxRect* content) {
  // Here content is input as well as output: it must hold the area to fill on entry and is inset
  // by 4 at the end. The themed version merely writes it.
  FillBackground(dc, content ? *content : rect);
  wxRect frame = rect;
  // A focused, unpushed button gives up one pixel all round, so the focus outline drawn last
  // surrounds the frame instead of covering it.
  if (focused && !(frameFlags & DFCS_PUSHED)) frame.Deflate(1);
  DrawClassicFrame(dc, frame, frameFlags);
  if (focused) {
    dc.SetPen(wxPen(ToWx(GetSysColor(COLOR_BTNTEXT))));
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.DrawRectangle(rect);
  }
  if (content) content->Deflate(4);
}

// --- CButtonVE2_BackgroundImage ---

bool CButtonVE2_BackgroundImage::LoadImages(const ResourceModule& module, int normalId, int pressedId, int hotId) {
  // A picture that is missing or can't be decoded comes back invalid, and SetImages then refuses
  // the whole set.
  wxBitmap n = DecodePicture(module.Find("BITMAP", ResourceModule::IdName(normalId)));
  wxBitmap p = DecodePicture(module.Find("BITMAP", ResourceModule::IdName(pressedId)));
  wxBitmap h = DecodePicture(module.Find("BITMAP", ResourceModule::IdName(hotId)));
  return SetImages(n, p, h);
}

// Takes three valid pictures of equal size or none. A refused set still clears the earlier
// pictures. The stored order of normal, pressed, hot is what DrawFaceImage indexes.
bool CButtonVE2_BackgroundImage::SetImages(const wxBitmap& n, const wxBitmap& p, const wxBitmap& h) {
  m_images.clear();
  if (!n.IsOk() || !p.IsOk() || !h.IsOk() || n.GetSize() != p.GetSize() || n.GetSize() != h.GetSize()) return false;
  m_images = {n, p, h};
  // Pictures may be set before the window exists, when there is nothing to repaint yet.
  if (GetHandle()) HostRepaint();
  return true;
}

void CButtonVE2_BackgroundImage::DrawFaceImage(wxDC& dc, const wxRect& rect, const wxRect&) {
  const bool focusShown = hasFocus;
  // Pressed or checked wins over hot, and a focused button shares the hot picture.
  const std::size_t index = (pressState != 0 || checkState) ? 1 : (hot || focusShown) ? 2 : 0;
  if (m_pParentBackground && m_pParentBackground->IsOk() && GetParent()) {
    // The background picture is laid out in the parent's coordinates, so a button at (100, 50)
    // copies from (100, 50) and appears see-through.
    wxPoint at = GetPosition() + rect.GetTopLeft();
    wxMemoryDC src(const_cast<wxBitmap&>(*m_pParentBackground));
    dc.Blit(rect.x, rect.y, rect.width, rect.height, &src, at.x, at.y);
    src.SelectObject(wxNullBitmap);
  } else {
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(ToWx(m_crBackground)));
    dc.DrawRectangle(rect);
  }
  if (index < m_images.size()) dc.DrawBitmap(m_images[index], rect.x, rect.y, true);
}

void CButtonVE2_BackgroundImage::DrawThemedBackground(wxDC& dc, int, const wxRect& rect, wxRect* content) {
  DrawFaceImage(dc, rect, content ? *content : rect);
  // The picture is the whole face, so the text may use the full rectangle, less the margins
  // PaintTo takes off.
  if (content) *content = rect;
}

void CButtonVE2_BackgroundImage::DrawClassicBackground(wxDC& dc, bool, unsigned, const wxRect& rect, wxRect* content) {
  DrawFaceImage(dc, rect, content ? *content : rect);
}

void CButtonVE2_BackgroundImage::DrawContent(wxDC& dc, const Ctx& c, const wxRect& textRect, unsigned flags) {
  dc.SetFont(m_font);
  const bool focusShown = hasFocus && !(c.uiState & UISF_HIDEFOCUS);
  bool useColour = false;
  COLORREF colour = 0;
  // A pressed button without a pressed colour falls through to the normal one. With neither
  // switched on, DrawButtonText picks the system colour.
  if ((pressState != 0 || checkState) && m_bUsePressedText) {
    useColour = true;
    colour = focusShown && m_bUseFocusedColours ? m_crFocusedPressedText : m_crPressedText;
  } else if (m_bUseNormalText) {
    useColour = true;
    colour = focusShown && m_bUseFocusedColours ? m_crFocusedNormalText : m_crNormalText;
  }
  if (useColour) dc.SetTextForeground(ToWx(colour));
  DrawButtonText(dc, c, textRect, flags, Text(), useColour);
}

// --- CButtonVE2_Image ---

void CButtonVE2_Image::DrawContent(wxDC& dc, const Ctx& c, const wxRect& area, unsigned flags) {
  // Bitmap and icon are switched as a pair: a state that has just one of them doesn't borrow the
  // other from the normal look.
  const wxBitmap *bmp = &m_bmpNormal, *ico = &m_icoNormal;
  bool enabled = c.enabled, ownDisabled = false;
  if (!IsEnabled() && (m_bmpDisabled.IsOk() || m_icoDisabled.IsOk())) {
    bmp = &m_bmpDisabled;
    ico = &m_icoDisabled;
    // A dedicated disabled picture replaces the engraved effect, so the caption is drawn as if
    // enabled too.
    enabled = true;
    ownDisabled = true;
  } else if ((pressState != 0 || checkState) && (m_bmpPressed.IsOk() || m_icoPressed.IsOk())) {
    bmp = &m_bmpPressed;
    ico = &m_icoPressed;
  } else if (hot && (m_bmpHot.IsOk() || m_icoHot.IsOk())) {
    bmp = &m_bmpHot;
    ico = &m_icoHot;
  }
  (void)ownDisabled;
  wxSize isz = bmp->IsOk() ? bmp->GetSize() : ico->IsOk() ? ico->GetSize() : wxSize(0, 0);
  const std::string text = Text();
  dc.SetFont(m_font);
  Size ts = text.empty() ? Size{0, 0} : MeasureText(dc, text, area, flags);
  ImageLayout l = LayoutImageAndText(FromWx(area), flags, ts, {isz.x, isz.y}, m_nImagePosition, m_nImageAlignment,
                                     m_nImageGapH, m_nImageGapV);
  // Clips the caption to the content area; the clip is lifted again before the picture is drawn.
  dc.SetClippingRegion(c.content);
  Ctx textCtx = c;
  textCtx.enabled = enabled;
  if (ts.cx > 0) DrawButtonText(dc, textCtx, ToWx(l.textArea), l.flags, text, false);
  dc.DestroyClippingRegion();
  if (isz.x < 1) return;
  // The composed picture: the bitmap, then the icon, over the transparent colour.
  wxBitmap composed(isz.x, isz.y, 24);
  {
    wxMemoryDC m(composed);
    COLORREF fill = m_crTransparent == kNoColour ? m_crBackground : m_crTransparent;
    m.SetBackground(wxBrush(ToWx(fill)));
    m.Clear();
    if (bmp->IsOk()) m.DrawBitmap(*bmp, 0, 0, true);
    if (ico->IsOk()) m.DrawBitmap(*ico, 0, 0, true);
  }
  wxImage picture = composed.ConvertToImage();
  // Without a set transparent colour, the top-left pixel of the composed picture decides which
  // colour is left out.
  const COLORREF mask =
      m_crTransparent == kNoColour ? RGB(picture.GetRed(0, 0), picture.GetGreen(0, 0), picture.GetBlue(0, 0)) : m_crTransparent;
  if (!IsEnabled() && !ownDisabled) {
    q9ctl::DrawDisabledImage(dc, picture, l.x, l.y, mask);
    return;
  }
  // DrawImageShadow puts the silhouette 2 pixels right and down of the point given, so starting at
  // -1 leaves it 1 pixel beyond the picture. It is drawn first so that the picture covers it.
  if (m_bDropShadow && pressState == 0 && !checkState) q9ctl::DrawImageShadow(dc, picture, l.x - 1, l.y - 1, mask);
  if (ico->IsOk()) dc.DrawBitmap(*ico, l.x, l.y, true);
  else q9ctl::DrawTransparentImage(dc, picture, l.x, l.y, mask);
}
