// Font and header-band rules of the client's windows that need no display.
#pragma once

#include <string>

#include "ctl_defs.h"

namespace q9ctl {

// The height of a font description for a size in points on a display of the
// given dots per inch: -MulDiv(points, dpi, 72) (negative: the character height).
int FontHeightForPoints(int points, int dpi);

// The face that stands for a face name of the client's dialogs here: "MS Shell
// Dlg 2", "MS Shell Dlg", "MS Sans Serif" and "Tahoma" draw with DejaVu Sans,
// "Arial" with Liberation Sans (same metrics), "Courier New" with Liberation
// Mono, "Lucida Console" with DejaVu Sans Mono; each face falls back to the
// other of its kind when it is not installed.
// "Calibri" is drawn with Carlito where only that is installed.
// Any other name is kept. 'installed' answers whether a face exists.
std::string MapFaceName(const std::string& face, bool (*installed)(const std::string&) = nullptr);

// The dialog fonts of the tray panel, the notification pop-up and the server
// picker: with and without "Calibri".
struct DialogFontSpec {
  const char* face;
  int points;
  int weight;
};
enum class DialogFontUse { PanelTitle, PanelHeader, PanelText, PanelBold, NotificationHeader, ServerPicker, Dialog };
DialogFontSpec DialogFontFor(DialogFontUse use, bool calibriInstalled);

// The header band of the tray panel, the notification pop-up and the main window.
struct HeaderBand {
  bool gradient = false;   // a vertical gradient from 'top' to 'bottom'
  bool image = false;      // a solid band with the header image
  COLORREF top = 0;        // the solid colour, or the gradient's top
  COLORREF bottom = 0;
};
constexpr COLORREF kDefaultBannerColour = RGB(115, 132, 149);
HeaderBand HeaderBandFor(COLORREF bannerColour, int comCtlVersion);

}  // namespace q9ctl
