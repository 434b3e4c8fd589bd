// The owner-drawn buttons' input, fades and layout, without a display.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ctl_button_logic.h"
#include "ctl_groupbox_logic.h"

using namespace q9ctl;

namespace {

// Records what the button asks of its window.
class Recorder : public ButtonLogic {
 public:
  // These are the answers the button gets when it asks about the cursor and the Space key. A test
  // changes them to act out a move or a release that no message reported.
  bool over = true, space = false;
  std::vector<std::string> log;
  // Repaints are counted apart from the log, so that painting adds nothing to the sequences the
  // tests compare.
  int repaints = 0;

 protected:
  void HostSetFocus() override { log.push_back("focus"); }
  void HostCapture(bool on) override { log.push_back(on ? "capture" : "release"); }
  void HostRepaint() override { ++repaints; }
  bool HostCursorOver() override { return over; }
  bool HostSpaceDown() override { return space; }
  // The prefix tells who receives the code: "cmd 0" is code 0 sent to the button's target, "parent
  // 6" is code 6 sent to its parent.
  void HostNotify(int code, bool toTarget) override {
    log.push_back((toTarget ? "cmd " : "parent ") + std::to_string(code));
  }
  void HostHotItem(int flags) override { log.push_back("hot " + std::to_string(flags)); }
};

// Keeps the notifications and drops the focus and capture requests, in their original order. rfind
// with position 0 is a test for a prefix.
std::vector<std::string> Commands(const Recorder& r) {
  std::vector<std::string> out;
  for (const auto& s : r.log)
    if (s.rfind("cmd", 0) == 0 || s.rfind("parent", 0) == 0 || s.rfind("hot", 0) == 0) out.push_back(s);
  return out;
}

struct MouseCase {
  const char* name;
  std::uint32_t style;
  int checkBefore;
  bool releaseOver;
  bool doubleClick;
  std::vector<std::string> sent;
  int checkAfter;
};

// Each row acts out a press, a move and a release on a new button. The click is decided at the
// release: it is sent when the cursor is over the button, and a push-like button then changes its
// check as well.
TEST(ButtonInput, MousePressesAndReleases) {
  const std::vector<MouseCase> cases = {
      {"released inside", 0, 0, true, false, {"cmd 0"}, 0},
      {"released inside, checked plain button ends unchecked", 0, 1, true, false, {"cmd 0"}, 0},
      {"released outside", 0, 0, false, false, {}, 0},
      {"push-like toggles on", BS_PUSHLIKE, 0, true, false, {"cmd 0"}, 1},
      {"push-like toggles off", BS_PUSHLIKE, 1, true, false, {"cmd 0"}, 0},
      {"push-like released outside keeps its check", BS_PUSHLIKE, 1, false, false, {}, 1},
      {"double-click without BS_NOTIFY clicks", 0, 0, true, true, {"cmd 0"}, 0},
      {"double-click with BS_NOTIFY", BS_NOTIFY, 0, true, true, {"cmd 5"}, 0},
  };
  for (const MouseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder b;
    b.style = c.style;
    b.checkState = c.checkBefore;
    b.OnLButtonDown();
    // HostSetFocus just records the request, so the test itself has to deliver the focus message
    // that a real window would get.
    b.OnSetFocus();
    // A double-click follows a complete first click. That click is played first and its log
    // cleared, so the row's list covers the second press alone.
    if (c.doubleClick) {
      b.OnLButtonUp();
      b.log.clear();
      b.OnLButtonDown();
      b.OnLButtonDblClk();
    }
    b.over = c.releaseOver;
    b.OnMouseMove();
    // While the button is held, the pressed look follows the cursor: it goes away outside and
    // would return inside. The press itself lasts until the release.
    EXPECT_EQ(b.pushedLook, c.releaseOver ? 1 : 0);
    b.OnLButtonUp();
    std::vector<std::string> sent = Commands(b);
    // With BS_NOTIFY the focus message puts a notification at the front of the list. The
    // double-click path has already cleared it, so removing an entry there would lose the one
    // under test.
    if (!c.doubleClick && (c.style & BS_NOTIFY)) sent.erase(sent.begin());  // the focus notification
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(b.checkState, c.checkAfter);
    EXPECT_EQ(b.pressState, 0);
    EXPECT_EQ(b.pushedLook, 0);
    // The capture must be given back even when the release is outside and sends nothing, or the
    // window would go on taking the mouse input.
    EXPECT_NE(std::find(b.log.begin(), b.log.end(), "release"), b.log.end());
  }
}

TEST(ButtonInput, Keyboard) {
  {
    SCOPED_TRACE("Enter clicks at key-down without the pressed look");
    Recorder b;
    // The result says whether the key goes on to default processing: Enter does, although it has
    // already clicked.
    EXPECT_TRUE(b.OnKeyDown(VK_RETURN, false));
    EXPECT_EQ(Commands(b), std::vector<std::string>{"cmd 0"});
    EXPECT_EQ(b.pushedLook, 0);
  }
  {
    SCOPED_TRACE("Space presses at key-down and clicks at key-up; repeats are ignored");
    Recorder b;
    EXPECT_FALSE(b.OnKeyDown(VK_SPACE, false));
    // A press by keyboard is marked 3, where one by mouse is marked 1.
    EXPECT_EQ(b.pressState, 3);
    EXPECT_EQ(b.pushedLook, 3);
    EXPECT_TRUE(Commands(b).empty());
    b.pressState = 0;  // a repeat must not press again even when the state says unpressed
    b.OnKeyDown(VK_SPACE, true);
    EXPECT_EQ(b.pressState, 0);
    // Puts back the press that the repeat check removed, so that the key-up has something to
    // finish.
    b.pressState = 3;
    EXPECT_FALSE(b.OnKeyUp(VK_SPACE));
    EXPECT_EQ(Commands(b), std::vector<std::string>{"cmd 0"});
    EXPECT_EQ(b.pushedLook, 0);
  }
  {
    SCOPED_TRACE("a Space released elsewhere is cleared by the next tick without a click");
    Recorder b;
    // The timer asks whether Space is still down. While it is, the press stays; once it is not,
    // the press is dropped, which covers a key-up that went to another window.
    b.space = true;
    b.OnKeyDown(VK_SPACE, false);
    b.OnTimer();
    EXPECT_EQ(b.pressState, 3);
    b.space = false;
    b.OnTimer();
    EXPECT_EQ(b.pressState, 0);
    EXPECT_EQ(b.pushedLook, 0);
    EXPECT_TRUE(Commands(b).empty());
  }
  {
    SCOPED_TRACE("other keys go on to default processing");
    Recorder b;
    EXPECT_TRUE(b.OnKeyDown('A', false));
    // Without a press in progress, even the key-up of Space goes on to default processing.
    EXPECT_TRUE(b.OnKeyUp(VK_SPACE));
  }
}

TEST(ButtonInput, NotifyStyleGatesFocusAndHotNotifications) {
  for (std::uint32_t style : {0u, BS_NOTIFY}) {
    Recorder b;
    b.style = style;
    b.OnSetFocus();
    b.OnMouseHover();
    b.OnMouseLeave();
    b.OnKillFocus();
    b.OnKeyDown(VK_RETURN, false);
    // Focus and hover notifications depend on BS_NOTIFY, but the click does not: "cmd 0" appears
    // for both styles.
    std::vector<std::string> want = style ? std::vector<std::string>{"parent 6", "hot 16", "hot 32", "parent 7", "cmd 0"}
                                          : std::vector<std::string>{"cmd 0"};
    EXPECT_EQ(Commands(b), want) << style;
  }
}

TEST(ButtonInput, LosingFocusOrActivationClearsThePress) {
  Recorder b;
  b.OnLButtonDown();
  b.OnSetFocus();
  b.OnKillFocus();
  EXPECT_EQ(b.pressState, 0);
  EXPECT_FALSE(b.hasFocus);
  // Losing the focus has cleared the first press, so a second one is needed to test deactivation
  // on its own.
  b.OnLButtonDown();
  b.OnSetFocus();
  b.OnActivate(false);
  EXPECT_EQ(b.pressState, 0);
  EXPECT_EQ(b.pushedLook, 0);
  // The late release finds no press and must not click. The style is 0 here, so focus changes send
  // nothing that could blur the result.
  b.OnLButtonUp();
  EXPECT_TRUE(Commands(b).empty());
}

TEST(ButtonStyle, DefaultButtonAndTextFlags) {
  Recorder b;
  // The additional bit shows that the default type is recognised when other style bits are set
  // too.
  b.SetButtonStyle(BS_DEFPUSHBUTTON | 0x10);
  EXPECT_TRUE(b.isDefault);
  b.SetButtonStyle(BS_PUSHBUTTON);
  EXPECT_FALSE(b.isDefault);
  EXPECT_EQ(TextFlagsFromStyle(0), DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  EXPECT_EQ(TextFlagsFromStyle(BS_LEFT | BS_TOP), DT_LEFT | DT_TOP | DT_SINGLELINE);
  // A multi-line button loses DT_SINGLELINE; the other styles tested here keep it.
  EXPECT_EQ(TextFlagsFromStyle(BS_RIGHT | BS_BOTTOM | BS_MULTILINE), DT_RIGHT | DT_BOTTOM);
  EXPECT_EQ(TextFlagsFromStyle(BS_CENTER | BS_VCENTER), DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

TEST(ButtonPaint, FadeStepsTable) {
  struct Row {
    // n is the new state and o the old one, which is the order of FadeSteps' parameters. The slow
    // fade of 20 steps belongs to leaving hot (2) for normal (1) or defaulted (5).
    int n, o, steps, alphaStep;
  };
  const Row rows[] = {{1, 2, 20, 12}, {1, 3, 4, 62}, {1, 5, 4, 62}, {2, 3, 4, 62}, {2, 1, 2, 125}, {3, 2, 2, 125},
                      {3, 1, 2, 125}, {4, 1, 4, 62}, {5, 2, 20, 12}, {5, 1, 2, 125}};
  for (const Row& r : rows) {
    EXPECT_EQ(FadeSteps(r.n, r.o), r.steps) << r.n << " from " << r.o;
    // The alpha step is an integer division of 250: 20 steps give 12, 4 give 62 and 2 give 125.
    EXPECT_EQ(250 / FadeSteps(r.n, r.o), r.alphaStep);
  }
}

TEST(ButtonPaint, StatesFadesAndThePulse) {
  Recorder b;
  b.over = false;
  // First themed paint: no fade.
  auto ps = b.PreparePaint(true, true);
  EXPECT_EQ(ps.state, PBS_NORMAL);
  EXPECT_FALSE(ps.fadeStarted);
  // Hot, then leaving it: fades back over 20 ticks.
  b.over = true;
  ps = b.PreparePaint(true, true);
  EXPECT_EQ(ps.state, PBS_HOT);
  // Going from normal to hot takes 2 steps, so the button lights up quickly and fades slowly.
  EXPECT_EQ(b.fadeStepsLeft, 2);
  b.over = false;
  ps = b.PreparePaint(true, true);
  EXPECT_EQ(ps.oldState, PBS_HOT);
  EXPECT_EQ(b.fadeStepsLeft, 20);
  // The alpha is the steps left times the alpha step: 20 * 12 = 240. Because of the rounding it
  // starts a little under 250.
  EXPECT_EQ(b.FadeAlpha(), 240);
  int ticks = 0;
  while (b.fadeStepsLeft > 0) {
    b.OnTimer();
    ++ticks;
  }
  EXPECT_EQ(ticks, 20);
  // -1 means that no fade is running, which keeps it apart from an alpha of 0.
  EXPECT_EQ(b.FadeAlpha(), -1);
  // Disabled: state 4 whatever the flags were; the default flag is cleared.
  b.isDefault = true;
  // Both the default flag and the pressed look are set, to show that being disabled outranks them.
  b.pushedLook = 1;
  ps = b.PreparePaint(false, true);
  EXPECT_EQ(ps.state, PBS_DISABLED);
  EXPECT_FALSE(b.isDefault);
  auto classic = b.PreparePaint(false, false);
  EXPECT_EQ(classic.frameFlags, DFCS_BUTTONPUSH | DFCS_INACTIVE);
  // The default button pulses: 41 counter steps, a repaint every second tick.
  Recorder d;
  d.over = false;
  d.isDefault = true;
  d.PreparePaint(true, true);
  EXPECT_EQ(d.themeState, PBS_DEFAULTED);
  int invalidations = 0;
  // HostInvalidate is a separate call from HostRepaint, so this type counts the pulse's own
  // requests. The pointer n has no initial value and must be set before the first tick.
  struct Counting : Recorder {
    int* n;
    void HostInvalidate() override { ++*n; }
  } c;
  c.n = &invalidations;
  c.over = false;
  // Setting the state directly takes the place of the paint that brought d to it.
  c.themeState = PBS_DEFAULTED;
  for (int i = 0; i < 41; ++i) c.OnTimer();
  EXPECT_EQ(c.pulseCounter, 0);
  // Every second tick, beginning with the first, gives ticks 1, 3 and so on to 41, which makes 21
  // requests. The counter is then back at 0 for the next round.
  EXPECT_EQ(invalidations, 21);
}

TEST(ButtonPaint, PushLikeCheckedClassicFlags) {
  Recorder b;
  b.over = false;
  b.style = BS_PUSHLIKE;
  b.checkState = 1;
  auto ps = b.PreparePaint(true, false);
  EXPECT_TRUE(ps.down);
  EXPECT_EQ(ps.frameFlags, DFCS_BUTTONPUSH | DFCS_PUSHED | DFCS_CHECKED);
  // Pressing a checked push-like button drops DFCS_CHECKED and keeps DFCS_PUSHED, so the press can
  // be told from the resting checked state.
  b.pushedLook = 1;
  EXPECT_EQ(b.PreparePaint(true, false).frameFlags, DFCS_BUTTONPUSH | DFCS_PUSHED);
}

TEST(ButtonPaint, PulseAlphaTriangle) {
  // The alpha rises by 12.5 a step to 250 at counter 20 and falls the same way to 0 at 40.
  // Fractions are cut off: 19 * 12.5 = 237.5 becomes 237, and 21 mirrors it.
  const std::pair<int, int> rows[] = {{0, 0}, {1, 12}, {2, 25}, {19, 237}, {20, 250}, {21, 237}, {39, 12}, {40, 0}};
  for (auto [counter, alpha] : rows) EXPECT_EQ(PulseAlpha(counter), alpha) << counter;
}

TEST(ImageButton, LayoutOfPositionsAndAlignments) {
  const Rect area{10, 20, 110, 60};  // 100 x 40
  const Size text{30, 10}, image{16, 16};
  struct Row {
    int position;
    unsigned flags;
    int alignment;
    int x, y;
    Rect textArea;
    unsigned textFlags;
  };
  // DT_LEFT and DT_TOP are zero in the Windows API, so L adds no bits. That is why some rows below
  // expect DT_RIGHT or DT_BOTTOM alone.
  const unsigned C = DT_CENTER | DT_VCENTER, R = DT_RIGHT | DT_BOTTOM, L = DT_LEFT | DT_TOP;
  // Image and text are placed as one block by the flags. In the first row the image is at x = 10 +
  // 23 = 33 and the text begins at 33 + 16 + 8 = 57. A nonzero alignment then moves the image
  // alone: the text area stays as it is for alignment 0.
  const Row rows[] = {
      // left of the text: w = 16 + 8 + 30 = 54
      {kImageLeft, C, 0, 10 + (100 - 54) / 2, 20 + (40 - 16) / 2, {10 + 23 + 24, 20, 110, 60}, DT_VCENTER | DT_LEFT},
      {kImageLeft, R, 0, 110 - 54, 60 - 16, {110 - 54 + 24, 20, 110, 60}, DT_BOTTOM | DT_LEFT},
      {kImageLeft, L, 0, 10, 20, {34, 20, 110, 60}, DT_LEFT | DT_TOP},
      // right of the text
      {kImageRight, C, 0, 110 - 23 - 16, 32, {10, 20, 110 - 23 - 16 - 8, 60}, DT_VCENTER | DT_RIGHT},
      {kImageRight, L, 0, 10 + 30 + 8, 20, {10, 20, 40, 60}, DT_RIGHT},
      // above the text: h = 16 + 1 + 10 = 27
      {kImageAbove, C, 0, 10 + 42, 20 + 6, {10, 20 + 6 + 17, 110, 60}, DT_CENTER | DT_TOP},
      {kImageAbove, R, 0, 110 - 16, 60 - 27, {10, 60 - 27 + 17, 110, 60}, DT_RIGHT | DT_TOP},
      // below the text
      {kImageBelow, C, 0, 52, 60 - 6 - 16, {10, 20, 110, 60 - 6 - 16 - 1}, DT_CENTER | DT_BOTTOM},
      {kImageBelow, L, 0, 10, 20 + 10 + 1, {10, 20, 110, 30}, DT_BOTTOM},
      // alignments: 1024 puts the image 3 below the text area's top, 256 at its left
      {kImageLeft, C, 1024, 33, 23, {57, 20, 110, 60}, DT_VCENTER | DT_LEFT},
      {kImageAbove, C, 256, 10, 26, {10, 43, 110, 60}, DT_CENTER | DT_TOP},
      {kImageLeft, C, 3072, 33, 32, {57, 20, 110, 60}, DT_VCENTER | DT_LEFT},
      // an unknown position puts the image at (0, 0)
      {7, C, 0, 0, 0, area, C},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.position) + " flags " + std::to_string(r.flags) + " align " + std::to_string(r.alignment));
    // The last two arguments are the gaps: 8 between image and text side by side, 1 when they are
    // stacked.
    ImageLayout l = LayoutImageAndText(area, r.flags, text, image, r.position, r.alignment, 8, 1);
    EXPECT_EQ(l.x, r.x);
    EXPECT_EQ(l.y, r.y);
    EXPECT_EQ(l.textArea, r.textArea);
    EXPECT_EQ(l.flags, r.textFlags);
  }
  // An image without text goes by the flags alone; no image leaves the area alone.
  ImageLayout alone = LayoutImageAndText(area, C, {0, 0}, image, kImageLeft, 0, 8, 1);
  // Centred by itself, the image is at x = 10 + (100 - 16) / 2 = 52 and y = 20 + (40 - 16) / 2 =
  // 32, with no gap counted.
  EXPECT_EQ(alone.x, 52);
  EXPECT_EQ(alone.y, 32);
  ImageLayout none = LayoutImageAndText(area, C, text, {0, 0}, kImageLeft, 1024, 8, 1);
  EXPECT_EQ(none.textArea, area);
  EXPECT_EQ(none.x, 0);
}

TEST(TaskButton, LinesAndGradientRows) {
  std::string raw, display;
  // The text is split at the newline and the line trimmed. raw keeps the "&" that marks the access
  // key, while display is the text as drawn.
  EXPECT_TRUE(GetTaskLine("  &Title \nsecond && line", 0, 0, &raw, &display));
  EXPECT_EQ(raw, "&Title");
  EXPECT_EQ(display, "Title");
  EXPECT_TRUE(GetTaskLine("  &Title \nsecond && line", 0, 1, &raw, &display));
  // A doubled "&" stands for one visible character and marks no key.
  EXPECT_EQ(display, "second & line");
  EXPECT_FALSE(GetTaskLine("  &Title \nsecond", 0, 2, &raw, &display));
  EXPECT_TRUE(GetTaskLine("a\nb", DT_SINGLELINE, 0, nullptr, &display));
  EXPECT_EQ(display, "a b");
  EXPECT_FALSE(GetTaskLine("a\nb", DT_SINGLELINE, 1, nullptr, nullptr));
  EXPECT_EQ(GradientRowColour(RGB(0, 100, 200), RGB(100, 0, 200), 0, 10), RGB(0, 100, 200));
  // Each channel moves by row / count of the difference: at row 5 of 10, red is 0 + 100 * 5 / 10 =
  // 50. The last row is 9, so the end colour itself is not reached.
  EXPECT_EQ(GradientRowColour(RGB(0, 100, 200), RGB(100, 0, 200), 5, 10), RGB(50, 50, 200));
  EXPECT_EQ(GradientRowColour(RGB(0, 100, 200), RGB(100, 0, 200), 9, 10), RGB(90, 10, 200));
}

// --- the menu button ---

class MenuRecorder : public MenuButtonLogic {
 public:
  int menus = 0;
  bool mouseDown = false, over = true;
  std::vector<std::string> log;

 protected:
  // Returns at once, as if the user had closed the menu. The check inside shows that menuOpen is
  // set before the menu is shown; the button clears it afterwards.
  void HostTrackMenu() override {
    ++menus;
    EXPECT_TRUE(menuOpen);
  }
  bool HostLeftButtonDown() override { return mouseDown; }
  bool HostCursorOver() override { return over; }
  void HostCapture(bool on) override { log.push_back(on ? "capture" : "release"); }
};

TEST(MenuButton, SpaceOpensAtKeyUpTheMouseAtOnce) {
  MenuRecorder m;
  EXPECT_FALSE(m.OnKeyDown(VK_SPACE, false));
  EXPECT_EQ(m.pushedLook, 3);
  EXPECT_EQ(m.menus, 0);
  EXPECT_FALSE(m.OnKeyUp(VK_SPACE));
  EXPECT_EQ(m.menus, 1);
  EXPECT_FALSE(m.menuOpen);
  EXPECT_EQ(m.pressState, 0);  // the press is reset when the mouse is not down
  MenuRecorder k;
  // This must be set before the press, because the menu opens inside OnLButtonDown and the button
  // asks about the mouse before that call returns.
  k.mouseDown = true;
  k.OnLButtonDown();
  EXPECT_EQ(k.menus, 1);
  EXPECT_EQ(k.pressState, 1);  // still pressed: the release over it clicks
}

// --- the group box ---

TEST(GroupBox, CaptionBandLayout) {
  GroupCaptionInput in;
  in.rect = {0, 0, 200, 100};
  in.textWidth = 40;
  in.textHeight = 13;
  in.hasText = true;
  struct Row {
    int style, alignment, order, iconSize;
    Rect band;
    int iconLeft, textLeft;
    // It stands last and has a default, so just the row that needs it has to name it.
    bool withoutIcon = false;  // a size set, no icon given
  };
  // In the first row the band begins at 6 and is 40 + 8 = 48 wide, with the text 3 inside it, and
  // is 13 + 3 = 16 high. Centred, it begins at (200 - 48) / 2 = 76. An icon of 16 adds 16 + 8 to
  // the width, and order 2 puts it after the text, at 9 + 40 + 8 = 57.
  const Row rows[] = {
      {0, 0, 0, 0, {6, 0, 54, 16}, 9, 9},
      {0, 1, 0, 0, {76, 0, 124, 16}, 79, 79},
      {0, 2, 0, 0, {146, 0, 194, 16}, 149, 149},
      {1, 0, 0, 0, {0, 0, 43, 16}, 0, 0},
      {1, 1, 0, 0, {77, 0, 123, 16}, 80, 80},
      {0, 0, 0, 16, {6, 0, 78, 19}, 9, 33},
      {0, 0, 2, 16, {6, 0, 78, 19}, 57, 9},
      {1, 0, 2, 16, {0, 0, 67, 19}, 48, 0},
      // No icon: its size is still kept free, but no gap before the text.
      {0, 0, 0, 16, {6, 0, 70, 19}, 9, 9, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.style) + "/" + std::to_string(r.alignment) + "/" + std::to_string(r.order) + "/" +
                 std::to_string(r.iconSize));
    // Works on a copy, so that one row's settings do not carry over to the next.
    GroupCaptionInput i = in;
    i.captionStyle = r.style;
    i.alignment = r.alignment;
    i.order = r.order;
    i.iconSize = r.iconSize;
    i.hasIcon = r.iconSize > 0 && !r.withoutIcon;
    GroupCaptionLayout l = LayoutGroupCaption(i);
    EXPECT_EQ(l.band, r.band);
    EXPECT_EQ(l.iconBox.left, r.iconLeft);
    EXPECT_EQ(l.textBox.left, r.textLeft);
  }
  // An empty caption draws only the band, w + 8 wide from the offset.
  GroupCaptionInput empty;
  empty.rect = {0, 0, 200, 100};
  empty.textHeight = 13;
  EXPECT_EQ(LayoutGroupCaption(empty).band, (Rect{6, 0, 14, 16}));
}

TEST(GroupBox, GreyTableAndGreyedPixels) {
  // The table runs backwards, from white at 0 to black at 255: entry i is the grey 255 - i.
  const COLORREF* t = GreyTable();
  EXPECT_EQ(t[0], RGB(255, 255, 255));
  EXPECT_EQ(t[255], RGB(0, 0, 0));
  EXPECT_EQ(t[100], RGB(155, 155, 155));
  EXPECT_EQ(GreyPixel(0x00000000u), 0x00000000u);  // transparent black stays
  EXPECT_EQ(GreyPixel(0xFFFFFFFFu), 0xFFFEFEFEu);  // white becomes RGB(254, 254, 254)
  // Pure red averages (255 + 0 + 0) / 3 = 85, and entry 170 of the table is the grey 85, or 0x55
  // in each channel.
  EXPECT_EQ(GreyPixel(0x80FF0000u), 0x80555555u);  // k = 255 - 85 = 170: grey 85, alpha kept
}

}  // namespace
