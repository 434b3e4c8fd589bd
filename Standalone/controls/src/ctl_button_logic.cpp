/*
 * Holds the behaviour of a push button apart from any window: input events change the press, check
 * and focus state, and the Host calls do the drawing, capture and notification. The kind of press
 * is tracked separately from the pushed look, because a held button can be dragged off and look
 * released. Painting chooses the theme state and starts a fade when it changes; the timer then
 * counts the fade down and, for a default button, runs the pulse. Free functions lay out image and
 * text, split task text into lines and shade gradients.
 */
#include "ctl_button_logic.h"

#include "ctl_text.h"

namespace q9ctl {

// Number of timer ticks a fade from state o to state n lasts: hot to normal takes 20, normal to
// hot just 2. The result must never be 0, as PreparePaint divides by it.
int FadeSteps(int n, int o) {
  switch (n) {
    case PBS_NORMAL: return o == PBS_HOT ? 20 : 4;
    case PBS_HOT: return o == PBS_PRESSED ? 4 : 2;
    case PBS_PRESSED: return 2;
    case PBS_DISABLED: return 4;
    case PBS_DEFAULTED: return o == PBS_HOT ? 20 : 2;
    default: return 2;
  }
}

// Rises from 0 to 250 at counter 20 and falls back to 0 at 40; counters 19 and 21 both give 237.
// OnTimer keeps the counter within 0 to 40.
int PulseAlpha(int counter) {
  // counter * 12.5 truncated, and 500 - counter * 12.5 truncated on the way down.
  return counter < 20 ? counter * 25 / 2 : (1000 - counter * 25) / 2;
}

unsigned TextFlagsFromStyle(std::uint32_t style) {
  unsigned flags = 0;
  // Setting both bits of a pair means centred, just as setting neither does, so both cases fall
  // through to the last choice.
  std::uint32_t h = style & (BS_LEFT | BS_RIGHT), v = style & (BS_TOP | BS_BOTTOM);
  flags |= h == BS_LEFT ? DT_LEFT : h == BS_RIGHT ? DT_RIGHT : DT_CENTER;
  flags |= v == BS_TOP ? DT_TOP : v == BS_BOTTOM ? DT_BOTTOM : DT_VCENTER;
  if (!(style & BS_MULTILINE)) flags |= DT_SINGLELINE;
  return flags;
}

// The value of how is 1 for a click, 2 for a double click and 3 for a key. Whether a menu opens is
// decided before pressState is overwritten, since only a press from the idle state may open one.
void ButtonLogic::PressDown(int how) {
  const bool opening = menuMode && how != 0 && pressState == 0;
  HostSetFocus();
  pressState = how;
  pushedLook = how;
  HostRepaint();
  if (!opening) return;
  menuOpen = true;
  HostTrackMenu();
  menuOpen = false;
  // A mouse still down over the button keeps it pressed: the release clicks.
  if (HostLeftButtonDown() && HostCursorOver()) HostCapture(true);
  else ResetPress();
}

void ButtonLogic::ResetPress() {
  pressState = 0;
  pushedLook = 0;
  HostRepaint();
}

void ButtonLogic::ReleaseButton(bool notify) {
  // Must come before pressState is cleared, because a value of 2 is what turns the click into a
  // double click for BS_NOTIFY buttons.
  if (notify) HostNotify((style & BS_NOTIFY) && pressState == 2 ? BN_DOUBLECLICKED : BN_CLICKED, true);
  pressState = 0;
  pushedLook = 0;
  HostRepaint();
}

void ButtonLogic::NotifyHotItem(bool entering) {
  if (style & BS_NOTIFY) HostHotItem(entering ? HICF_ENTERING : HICF_LEAVING);
}

void ButtonLogic::OnLButtonDown() {
  // In menu mode the capture waits until the menu is done; PressDown takes it then if the mouse is
  // still held.
  if (!menuMode) HostCapture(true);
  PressDown(1);
}

void ButtonLogic::OnLButtonDblClk() {
  if (!menuMode) HostCapture(true);
  PressDown(2);
}

void ButtonLogic::OnMouseMove() {
  if (pressState != 0) {
    // Only the look follows the cursor. pressState stays set, so dragging back onto the button
    // shows it pressed again.
    int look = HostCursorOver() ? 1 : 0;
    if (look != pushedLook) {
      pushedLook = look;
      HostRepaint();
    }
  }
}

void ButtonLogic::OnLButtonUp() {
  HostCapture(false);
  // The check state changes before the notification, so a handler sees the new value. A release
  // outside the button changes nothing and sends no click.
  if (pushedLook > 0) checkState = ((style & BS_PUSHLIKE) && checkState == 0) ? 1 : 0;
  ReleaseButton(pushedLook > 0);
}

bool ButtonLogic::OnKeyDown(int key, bool autoRepeat) {
  if (menuMode) {
    // Key down only shows the press in menu mode; the menu itself opens on key up.
    if ((key == VK_SPACE || key == VK_RETURN) && pressState == 0) {
      pressState = 3;
      pushedLook = 3;
      HostRepaint();
      return false;
    }
    return true;
  }
  if (key == VK_RETURN) {
    ReleaseButton(true);
    return true;
  }
  // Auto-repeat is ignored, so a held space bar counts as one press, and the click follows in
  // OnKeyUp.
  if (key == VK_SPACE && !autoRepeat && pressState == 0) {
    PressDown(3);
    return false;
  }
  return true;
}

bool ButtonLogic::OnKeyUp(int key) {
  if (menuMode) {
    if (key != VK_SPACE && key != VK_RETURN) return true;
    // Key down left this at 3, and PressDown opens the menu only from 0.
    pressState = 0;
    PressDown(3);
    return false;
  }
  if (key == VK_SPACE && pressState == 3) {
    ReleaseButton(true);
    return false;
  }
  return true;
}

void ButtonLogic::OnSetFocus() {
  hasFocus = true;
  HostRepaint();
  if (style & BS_NOTIFY) HostNotify(BN_SETFOCUS, false);
}

void ButtonLogic::OnKillFocus() {
  hasFocus = false;
  // Outside menu mode, a space bar released after the focus has gone finds no press of kind 3 and
  // does not click.
  pressState = 0;
  pushedLook = 0;
  HostRepaint();
  if (style & BS_NOTIFY) HostNotify(BN_KILLFOCUS, false);
}

void ButtonLogic::OnActivate(bool active) {
  if (active) return;
  hasFocus = false;
  pressState = 0;
  pushedLook = 0;
  HostRepaint();
}

void ButtonLogic::OnTimer() {
  // hot is what the last paint saw; a difference asks for a repaint, where PreparePaint updates
  // it.
  if (HostCursorOver() != hot) HostInvalidate();
  if (fadeStepsLeft > 0) {
    --fadeStepsLeft;
    HostInvalidate();
  } else if (themeState == PBS_DEFAULTED) {
    // The pulse runs only once the fade is over, and repaints on every second tick.
    if (++pulseCounter > 40) pulseCounter = 0;
    if (pulseCounter % 2 == 0) HostInvalidate();
  }
  // Ends a keyboard press without a click.
  if (pressState == 3 && KeyboardPressEnded()) {
    pressState = 0;
    pushedLook = 0;
    HostRepaint();
  }
}

void ButtonLogic::SetButtonStyle(unsigned value) {
  bool def = (value & 0xF) == BS_DEFPUSHBUTTON;
  if (def != isDefault) {
    isDefault = def;
    HostInvalidate();
  }
}

// Also updates state, so it belongs to an actual paint: it records hot and the theme state, and a
// disabled button loses its press and default mark.
ButtonLogic::PaintState ButtonLogic::PreparePaint(bool enabled, bool themed) {
  PaintState ps;
  hot = HostCursorOver();
  ps.down = pushedLook != 0 || ((style & BS_PUSHLIKE) && checkState != 0);
  if (!enabled) {
    ps.down = false;
    pushedLook = 0;
    pressState = 0;
    isDefault = false;
    hot = false;
  }
  if (themed) {
    int n = !enabled ? PBS_DISABLED : ps.down ? PBS_PRESSED : hot ? PBS_HOT : (isDefault || hasFocus) ? PBS_DEFAULTED : PBS_NORMAL;
    // On the first paint there is no earlier state, so old and new are equal and no fade starts.
    int o = themeState == -1 ? n : themeState;
    themeState = n;
    ps.state = n;
    ps.oldState = o;
    if (n != o) {
      fadeStepsLeft = FadeSteps(n, o);
      // With 20 steps this is 12, so the alpha starts at 240 and loses 12 per tick.
      fadeAlphaStep = 250 / fadeStepsLeft;
      ps.fadeStarted = true;
    }
  } else {
    ps.frameFlags = DFCS_BUTTONPUSH;
    if (!enabled) ps.frameFlags |= DFCS_INACTIVE;
    if (ps.down) ps.frameFlags |= DFCS_PUSHED;
    if ((style & BS_PUSHLIKE) && checkState != 0 && pushedLook == 0) ps.frameFlags |= DFCS_CHECKED;
  }
  return ps;
}

int ButtonLogic::FadeAlpha() {
  if (fadeStepsLeft <= 0) return -1;
  // Held at 0 during a fade, so that a following pulse begins from its lowest point.
  pulseCounter = 0;
  return std::min(255, fadeAlphaStep * fadeStepsLeft);
}

// --- image layout ---

ImageLayout LayoutImageAndText(const Rect& area, unsigned flags, Size text, Size image, int position, int alignment,
                               int gh, int gv) {
  // Image, gap and text are placed as one group, and the text area shrinks to what the image
  // leaves. Centred in 0 to 100 with an image of 16, a gap of 4 and text of 40, an image on the
  // left starts at 20 and the text at 40.
  ImageLayout r;
  r.textArea = area;
  r.flags = flags;
  const int L = area.left, T = area.top, R = area.right, B = area.bottom;
  const int tw = text.cx, th = text.cy, iw = image.cx, ih = image.cy;
  auto xAlone = [&] { return (flags & DT_CENTER) ? L + (R - L - iw) / 2 : (flags & DT_RIGHT) ? R - iw : L; };
  auto yAlone = [&] { return (flags & DT_VCENTER) ? T + (B - T - ih) / 2 : (flags & DT_BOTTOM) ? B - ih : T; };
  const unsigned hMask = DT_CENTER | DT_RIGHT, vMask = DT_VCENTER | DT_BOTTOM;
  // Without an image the text keeps the whole area and its flags.
  if (iw < 1) return r;
  if (tw <= 0) {
    r.x = xAlone();
    r.y = yAlone();
  } else if (position == kImageLeft) {
    int w = iw + gh + tw;
    r.x = (flags & DT_CENTER) ? L + (R - w - L) / 2 : (flags & DT_RIGHT) ? R - w : L;
    r.textArea.left = r.x + iw + gh;
    // The group is already aligned, so the text must now start right at the gap; keeping DT_CENTER
    // would align it twice.
    r.flags = (flags & ~hMask) | DT_LEFT;
    r.y = yAlone();
  } else if (position == kImageRight) {
    int w = iw + gh + tw;
    r.x = (flags & DT_CENTER) ? R - (R - w - L) / 2 - iw : (flags & DT_RIGHT) ? R - iw : L + tw + gh;
    r.textArea.right = r.x - gh;
    r.flags = (flags & ~hMask) | DT_RIGHT;
    r.y = yAlone();
  } else if (position == kImageAbove) {
    int h = ih + gv + th;
    r.y = (flags & DT_VCENTER) ? T + (B - h - T) / 2 : (flags & DT_BOTTOM) ? B - h : T;
    r.textArea.top = r.y + ih + gv;
    r.flags = (flags & ~vMask) | DT_TOP;
    r.x = xAlone();
  } else if (position == kImageBelow) {
    int h = ih + gv + th;
    r.y = (flags & DT_VCENTER) ? B - (B - h - T) / 2 - ih : (flags & DT_BOTTOM) ? B - ih : T + th + gv;
    r.textArea.bottom = r.y - gv;
    r.flags = (flags & ~vMask) | DT_BOTTOM;
    r.x = xAlone();
  } else {
    r.x = 0;
    r.y = 0;
  }
  // Applied last, overriding one coordinate relative to the already reduced text area.
  if (alignment == 1024) r.y = r.textArea.top + 3;
  else if (alignment == 256) r.x = r.textArea.left;
  return r;
}

bool GetTaskLine(const std::string& text, unsigned flags, int line, std::string* raw, std::string* display) {
  std::string t = text;
  if (flags & DT_SINGLELINE)
    for (char& c : t)
      if (c == '\n') c = ' ';
  int n = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = t.find('\n', start);
    if (n == line) {
      std::string l = t.substr(start, end == std::string::npos ? std::string::npos : end - start);
      auto trim = [](std::string s) {
        std::size_t a = s.find_first_not_of(" \t\r");
        if (a == std::string::npos) return std::string();
        std::size_t b = s.find_last_not_of(" \t\r");
        return s.substr(a, b - a + 1);
      };
      if (raw) *raw = trim(l);
      if (display) *display = trim(StripMnemonics(l));
      return true;
    }
    if (end == std::string::npos) return false;
    start = end + 1;
    ++n;
  }
}

COLORREF GradientRowColour(COLORREF top, COLORREF bottom, int i, int height) {
  if (height <= 0) return top;
  // Row 0 is exactly the top colour; the bottom colour would only be reached at i equal to height.
  // From 0 to 100 over 4 rows gives 0, 25, 50, 75.
  auto ch = [&](int t, int b) { return t + (b - t) * i / height; };
  return RGB(ch(GetRValue(top), GetRValue(bottom)), ch(GetGValue(top), GetGValue(bottom)),
             ch(GetBValue(top), GetBValue(bottom)));
}

}  // namespace q9ctl
