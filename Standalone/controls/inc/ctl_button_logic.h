// The behaviour of the owner-drawn buttons without their drawing: how mouse,
// keyboard, focus and timer input move the press, pushed look, hot, check and
// fade state, which notifications go out, which visual-style state a paint
// draws, and where an image and its text go. The window side implements the
// Host* operations; tests drive the logic with a recording host.
#pragma once

#include <string>

#include "ctl_defs.h"

namespace q9ctl {

constexpr int VK_RETURN = 0x0D;
constexpr int VK_SPACE = 0x20;
constexpr int kButtonTimerId = 200;
constexpr int kButtonTimerMs = 50;

// Fade steps from one visual-style state to another.
int FadeSteps(int newState, int oldState);
// The pulse's alpha for a counter 0..40: a triangle from 0 up to 250 and back.
int PulseAlpha(int counter);
// DrawText flags from the button's style (alignment, single line).
unsigned TextFlagsFromStyle(std::uint32_t style);

class ButtonLogic {
 public:
  virtual ~ButtonLogic() = default;

  // --- state (public settings as the owners use them) ---
  std::uint32_t style = 0;
  int pressState = 0;  // 0 no, 1 mouse, 2 double-click, 3 keyboard
  bool hasFocus = false;
  int pushedLook = 0;
  bool hot = false;
  bool isDefault = false;
  int checkState = 0;
  int themeState = -1;
  int pulseCounter = 0;
  int fadeStepsLeft = 0;
  int fadeAlphaStep = 25;
  // The menu button's input: Space or Enter press at key-down and open the
  // menu at key-up; a mouse press opens it at once.
  bool menuMode = false;
  bool menuOpen = false;

  // --- input ---
  void OnLButtonDown();
  void OnLButtonDblClk();
  void OnMouseMove();
  void OnMouseHover() { NotifyHotItem(true); }
  void OnMouseLeave() { NotifyHotItem(false); }
  void OnLButtonUp();
  // Answer: whether default processing follows.
  virtual bool OnKeyDown(int key, bool autoRepeat);
  virtual bool OnKeyUp(int key);
  void OnSetFocus();
  void OnKillFocus();
  void OnActivate(bool active);
  void OnTimer();
  // BM_SETSTYLE's wParam: BS_DEFPUSHBUTTON in the low four bits makes the button the default one.
  void SetButtonStyle(unsigned value);
  void SetCheck(int check) {
    checkState = check;
    HostInvalidate();
  }
  int GetCheck() const { return checkState; }

  virtual void PressDown(int how);
  void ResetPress();
  virtual void ReleaseButton(bool notify);
  virtual void NotifyHotItem(bool entering);

  // --- painting ---
  struct PaintState {
    bool down = false;
    int state = PBS_NORMAL;  // the visual-style state to draw
    bool fadeStarted = false;
    int oldState = PBS_NORMAL;  // the state whose look fades out
    unsigned frameFlags = 0;    // classic frame flags
  };
  // Steps 5 to 9 of a paint: re-tests the cursor, clears a disabled button's
  // input state and, themed, moves the visual-style state (starting a fade
  // when it changed).
  PaintState PreparePaint(bool enabled, bool themed);
  // A step of DrawTransition: the alpha of the old look while a fade runs, -1 when none runs
  // (the pulse counter is reset while it runs).
  int FadeAlpha();

 protected:
  // Whether a press from the keyboard is over (the timer then clears it without a
  // click); a menu button's only while its menu is closed and Space and Enter are up.
  bool KeyboardPressEnded() { return !HostSpaceDown() && (!menuMode || (!menuOpen && !HostEnterDown())); }
  virtual void HostSetFocus() {}
  virtual void HostCapture(bool) {}
  virtual void HostRepaint() {}
  virtual void HostInvalidate() {}
  virtual bool HostCursorOver() { return false; }
  virtual bool HostSpaceDown() { return false; }
  // WM_COMMAND with a notification code; toTarget: to the notification target, else the parent.
  virtual void HostNotify(int code, bool toTarget) {}
  virtual void HostHotItem(int flags) {}
  // The menu button's: shows the popup until the user closes it.
  virtual void HostTrackMenu() {}
  virtual bool HostLeftButtonDown() { return false; }
  virtual bool HostEnterDown() { return false; }
};

// A button in menu mode (tests use it as the menu button's logic).
class MenuButtonLogic : public ButtonLogic {
 public:
  MenuButtonLogic() { menuMode = true; }
};

// Where an image button puts its image and text.
constexpr int kImageLeft = 256, kImageRight = 512, kImageAbove = 1024, kImageBelow = 2048;
struct ImageLayout {
  int x = 0, y = 0;
  Rect textArea;
  unsigned flags = 0;
};
ImageLayout LayoutImageAndText(const Rect& textArea, unsigned flags, Size text, Size image, int position,
                               int alignment, int gapH, int gapV);

// A line of a task button's text: lines split at line feeds (blanks with
// DT_SINGLELINE), both forms trimmed; the display form resolves mnemonics.
bool GetTaskLine(const std::string& text, unsigned flags, int line, std::string* raw, std::string* display);

// The gradient rows of DrawGradientFrame: the colour of row i of 'height'.
COLORREF GradientRowColour(COLORREF top, COLORREF bottom, int i, int height);

}  // namespace q9ctl
