/*
 * Supplies Windows-style colours, font sizes and font names to the controls without asking the
 * system. Colours come from a table shared by the whole process, which can be changed at run time;
 * the rest are plain functions of their arguments.
 */
#include "ctl_fonts.h"

#include <array>
#include <cstdlib>
#include <strings.h>

namespace q9ctl {

namespace {
// Indexed directly by SysColour, so the order of the entries must match that enumeration.
COLORREF g_sysColours[kSysColourCount] = {
    RGB(240, 240, 240),  // COLOR_BTNFACE
    RGB(0, 0, 0),        // COLOR_BTNTEXT
    RGB(255, 255, 255),  // COLOR_BTNHIGHLIGHT
    RGB(160, 160, 160),  // COLOR_BTNSHADOW
    RGB(105, 105, 105),  // COLOR_3DDKSHADOW
    RGB(227, 227, 227),  // COLOR_3DLIGHT
    RGB(109, 109, 109),  // COLOR_GRAYTEXT
    RGB(0, 120, 215),    // COLOR_HIGHLIGHT
    RGB(255, 255, 255),  // COLOR_HIGHLIGHTTEXT
    RGB(255, 255, 255),  // COLOR_WINDOW
    RGB(0, 0, 0),        // COLOR_WINDOWTEXT
    RGB(153, 180, 209),  // COLOR_ACTIVECAPTION
};
}  // namespace

// An index beyond the table gives 0, which is black.
COLORREF GetSysColor(SysColour which) { return which < kSysColourCount ? g_sysColours[which] : 0; }
void SetSysColour(SysColour which, COLORREF value) {
  if (which < kSysColourCount) g_sysColours[which] = value;
}

// Multiplies in 64 bits and rounds halves away from zero: 5 * 1 / 2 gives 3, and -5 * 1 / 2 gives
// -3. A zero divisor gives -1.
int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  long long p = static_cast<long long>(a) * b;
  bool negative = (p < 0) != (c < 0);
  long long ap = std::llabs(p), ac = std::llabs(static_cast<long long>(c));
  long long q = (ap + ac / 2) / ac;
  return static_cast<int>(negative ? -q : q);
}

// A negative height asks for the character height rather than the cell height. 9 points at 96 dpi
// is -12, 10 points is -13.
int FontHeightForPoints(int points, int dpi) { return -MulDiv(points, dpi, 72); }

std::string MapFaceName(const std::string& face, bool (*installed)(const std::string&)) {
  auto is = [&](const char* name) { return strcasecmp(face.c_str(), name) == 0; };
  auto pick = [&](const char* first, const char* second) {
    // The second face is used only when the check finds it and not the first. With no check, or
    // with neither installed, the first is returned.
    return std::string(!installed || installed(first) || !installed(second) ? first : second);
  };
  if (is("MS Shell Dlg 2") || is("MS Shell Dlg") || is("MS Sans Serif") || is("Tahoma"))
    return pick("DejaVu Sans", "Liberation Sans");
  if (is("Arial")) return pick("Liberation Sans", "DejaVu Sans");
  if (is("Courier New")) return pick("Liberation Mono", "DejaVu Sans Mono");
  if (is("Lucida Console")) return pick("DejaVu Sans Mono", "Liberation Mono");
  // Carlito has Calibri's metrics: the texts fit where they were laid out for it.
  if (is("Calibri")) return pick("Calibri", "Carlito");
  return face;
}

// Each specification is face, size in points and weight. The server picker has the same font
// whether or not calibri is set.
DialogFontSpec DialogFontFor(DialogFontUse use, bool calibri) {
  switch (use) {
    case DialogFontUse::PanelTitle: return calibri ? DialogFontSpec{"Calibri", 11, 400} : DialogFontSpec{"MS Shell Dlg 2", 9, 400};
    case DialogFontUse::PanelHeader: return calibri ? DialogFontSpec{"Calibri", 14, 400} : DialogFontSpec{"MS Shell Dlg 2", 14, 400};
    case DialogFontUse::PanelText: return calibri ? DialogFontSpec{"Calibri", 10, 400} : DialogFontSpec{"MS Shell Dlg 2", 9, 400};
    case DialogFontUse::PanelBold: return calibri ? DialogFontSpec{"Calibri", 10, 800} : DialogFontSpec{"MS Shell Dlg 2", 9, 700};
    case DialogFontUse::NotificationHeader: return calibri ? DialogFontSpec{"Calibri", 9, 400} : DialogFontSpec{"MS Shell Dlg 2", 8, 400};
    case DialogFontUse::ServerPicker: return DialogFontSpec{"Tahoma", 9, 400};
    case DialogFontUse::Dialog: return calibri ? DialogFontSpec{"Calibri", 11, 400} : DialogFontSpec{"MS Shell Dlg 2", 9, 400};
  }
  return DialogFontSpec{"MS Shell Dlg 2", 9, 400};
}

HeaderBand HeaderBandFor(COLORREF banner, int comCtlVersion) {
  HeaderBand b;
  b.top = b.bottom = banner;
  // A custom banner colour is painted flat; only the default colour gets the image or the
  // gradient.
  if (banner != kDefaultBannerColour) return b;
  if (comCtlVersion >= 6) {
    b.image = true;
    return b;
  }
  b.gradient = true;
  // The gradient starts at two thirds of each channel, so 150 becomes 100. Multiplying before
  // dividing keeps the integer precision.
  b.top = RGB(GetRValue(banner) * 2 / 3, GetGValue(banner) * 2 / 3, GetBValue(banner) * 2 / 3);
  return b;
}

}  // namespace q9ctl
