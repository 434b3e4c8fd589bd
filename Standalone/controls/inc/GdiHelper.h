// Drawing and font helpers of the client's windows on wxWidgets: the preferred
// font's presence, dialog fonts at the display's resolution, the smooth drawing
// path (a Cairo graphics context in place of GDI+), the classic or themed look,
// gradients, image files, and text placed with the DrawText flags.
#pragma once

#include <wx/dc.h>
#include <wx/font.h>
#include <wx/gdicmn.h>

#include <functional>
#include <memory>
#include <string>

#include "ctl_defs.h"
#include "ctl_html.h"

class wxBitmap;
class wxGraphicsContext;

class CGdiHelper {
 public:
  // Whether "Calibri", or its metric twin Carlito, is installed.
  static bool IsFontInstalled();
  // Starts the smooth drawing path (anti-aliased lines and blends through a
  // Cairo graphics context); false, with a warning, when it is not available
  // or turned off (SetGdiPlusAllowed), and the windows draw with the plain path.
  static bool InitGdiPlus();
  static void ShutdownGdiPlus();
  static bool GdiPlusRunning();
  static void SetGdiPlusAllowed(bool allowed);
  // The themed look (wxRendererNative) unless a setting turns it off; the classic look is ours.
  static bool IsThemed();
  static void SetThemed(bool themed);
  // Takes the system colours of the running desktop into the controls' table.
  static void LoadSystemColours();
};

// A dialog font: the face (mapped to an installed one), height
// -MulDiv(points, display dpi, 72) pixels, the weight; null for a null face.
std::unique_ptr<wxFont> CreateDialogFont(const char* face, int points, int weight);
// The major version of the common controls the windows are drawn with.
int GetComCtlVersion();
void FillVerticalGradient(wxDC& dc, const wxRect& rect, COLORREF top, COLORREF bottom);
// Draws an image file at its natural size, at most the target's size from its
// top-left corner, centred vertically when it is lower than the target.
bool DrawImageFile(wxDC& dc, const std::string& path, const wxRect& target, wxRect* drawn);

namespace q9ctl {

int DisplayDpi();
inline wxColour ToWx(COLORREF c) { return wxColour(GetRValue(c), GetGValue(c), GetBValue(c)); }
inline COLORREF FromWx(const wxColour& c) { return RGB(c.Red(), c.Green(), c.Blue()); }
inline wxRect ToWx(const Rect& r) { return wxRect(r.left, r.top, r.Width(), r.Height()); }
inline Rect FromWx(const wxRect& r) { return {r.x, r.y, r.x + r.width, r.y + r.height}; }

// A font from a description whose height is in pixels (negative: character height).
wxFont MakeFont(const HtmlFont& description);
HtmlFont DescribeFont(const wxFont& font);
// The stock fonts the controls fall back on.
enum class StockFont { DefaultGui, AnsiVar, System };
wxFont GetStockFont(StockFont which);

// Draws text with the DrawText flags; with DT_CALCRECT it only measures, and
// the rectangle receives the text's bounds. Answers the text's height.
int DrawTextFlags(wxDC& dc, const std::string& text, wxRect& rect, unsigned flags);

// A picture with an alpha channel, clear where draw leaves it so (icons and
// small bitmaps drawn in code); draw is not called where no smooth drawing
// context can be made.
wxBitmap DrawClearBitmap(int width, int height, const std::function<void(wxGraphicsContext&)>& draw);

// The HTML engine's surface on a device context.
class DcHtmlSurface : public HtmlSurface {
 public:
  explicit DcHtmlSurface(wxDC& dc) : m_dc(dc) {}
  Size TextExtent(const HtmlFont& font, const std::string& text) override;
  int Ascent(const HtmlFont& font) override;
  void DrawText(const HtmlFont& font, COLORREF text, COLORREF background, int x, int y, const std::string& s) override;
  void FillRect(const Rect& rect, COLORREF colour) override;

 private:
  void Select(const HtmlFont& font);
  wxDC& m_dc;
  HtmlFont m_current;
  bool m_selected = false;
};

}  // namespace q9ctl
