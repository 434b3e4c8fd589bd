// Shared vocabulary of the client's custom controls: colours in the 0x00BBGGRR
// form the controls' owners set, plain geometry, window styles, text-format
// flags and notification codes. Nothing here needs a display.
#pragma once

#include <algorithm>
#include <cstdint>

using COLORREF = std::uint32_t;

namespace q9ctl {

constexpr COLORREF RGB(int r, int g, int b) {
  return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int GetRValue(COLORREF c) { return static_cast<int>(c & 0xFF); }
constexpr int GetGValue(COLORREF c) { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int GetBValue(COLORREF c) { return static_cast<int>((c >> 16) & 0xFF); }
constexpr COLORREF kNoColour = 0xFFFFFFFFu;  // -1: "none" / "take the top-left pixel"

struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  int cx = 0, cy = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool Contains(Point p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  Rect Deflated(int dx, int dy) const { return {left + dx, top + dy, right - dx, bottom - dy}; }
  Rect Offset(int dx, int dy) const { return {left + dx, top + dy, right + dx, bottom + dy}; }
  bool operator==(const Rect&) const = default;
};

// MulDiv as the controls' font heights need it: a * b / c rounded half away from zero.
int MulDiv(int a, int b, int c);

// Window styles the controls read.
constexpr std::uint32_t WS_DISABLED = 0x08000000;
constexpr std::uint32_t BS_PUSHBUTTON = 0x0;
constexpr std::uint32_t BS_DEFPUSHBUTTON = 0x1;
constexpr std::uint32_t BS_OWNERDRAW = 0xB;
constexpr std::uint32_t BS_LEFT = 0x100;
constexpr std::uint32_t BS_RIGHT = 0x200;
constexpr std::uint32_t BS_CENTER = 0x300;
constexpr std::uint32_t BS_TOP = 0x400;
constexpr std::uint32_t BS_BOTTOM = 0x800;
constexpr std::uint32_t BS_VCENTER = 0xC00;
constexpr std::uint32_t BS_PUSHLIKE = 0x1000;
constexpr std::uint32_t BS_MULTILINE = 0x2000;
constexpr std::uint32_t BS_NOTIFY = 0x4000;
constexpr std::uint32_t SS_CENTER = 0x1;
constexpr std::uint32_t SS_RIGHT = 0x2;
constexpr std::uint32_t SS_OWNERDRAW = 0xD;
constexpr std::uint32_t SS_TYPEMASK = 0x0F;
constexpr std::uint32_t SS_NOTIFY = 0x100;
constexpr std::uint32_t SS_CENTERIMAGE = 0x200;
constexpr std::uint32_t SS_ENDELLIPSIS = 0x4000;
constexpr std::uint32_t SS_ELLIPSISMASK = 0xC000;

// Text-format flags (the DrawText vocabulary).
constexpr unsigned DT_TOP = 0x0;
constexpr unsigned DT_LEFT = 0x0;
constexpr unsigned DT_CENTER = 0x1;
constexpr unsigned DT_RIGHT = 0x2;
constexpr unsigned DT_VCENTER = 0x4;
constexpr unsigned DT_BOTTOM = 0x8;
constexpr unsigned DT_WORDBREAK = 0x10;
constexpr unsigned DT_SINGLELINE = 0x20;
constexpr unsigned DT_CALCRECT = 0x400;
constexpr unsigned DT_NOPREFIX = 0x800;
constexpr unsigned DT_END_ELLIPSIS = 0x8000;
constexpr unsigned DT_WORD_ELLIPSIS = 0x40000;
constexpr unsigned DT_HIDEPREFIX = 0x100000;

// UI state bits (WM_QUERYUISTATE).
constexpr unsigned UISF_HIDEFOCUS = 1;
constexpr unsigned UISF_HIDEACCEL = 2;

// Notification codes, carried by the controls' command events.
constexpr int BN_CLICKED = 0;
constexpr int BN_DOUBLECLICKED = 5;
constexpr int BN_SETFOCUS = 6;
constexpr int BN_KILLFOCUS = 7;
constexpr int BCN_HOTITEMCHANGE = -1249;
constexpr int HICF_ENTERING = 0x10;
constexpr int HICF_LEAVING = 0x20;
constexpr int STN_CLICKED = 0;
constexpr int GIF_CLICKED = 0x300;

// Visual-style states of a push button.
constexpr int PBS_NORMAL = 1;
constexpr int PBS_HOT = 2;
constexpr int PBS_PRESSED = 3;
constexpr int PBS_DISABLED = 4;
constexpr int PBS_DEFAULTED = 5;

// Classic frame flags.
constexpr unsigned DFCS_BUTTONPUSH = 0x10;
constexpr unsigned DFCS_INACTIVE = 0x100;
constexpr unsigned DFCS_PUSHED = 0x200;
constexpr unsigned DFCS_CHECKED = 0x400;

// System colours the controls use, with the classic values as defaults; the
// wxWidgets side fills them from the running system (SetSysColour).
enum SysColour {
  COLOR_BTNFACE,
  COLOR_BTNTEXT,
  COLOR_BTNHIGHLIGHT,
  COLOR_BTNSHADOW,
  COLOR_3DDKSHADOW,
  COLOR_3DLIGHT,
  COLOR_GRAYTEXT,
  COLOR_HIGHLIGHT,
  COLOR_HIGHLIGHTTEXT,
  COLOR_WINDOW,
  COLOR_WINDOWTEXT,
  COLOR_ACTIVECAPTION,
  kSysColourCount
};
COLORREF GetSysColor(SysColour which);
void SetSysColour(SysColour which, COLORREF value);

}  // namespace q9ctl
