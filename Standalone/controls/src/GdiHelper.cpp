/*
 * Gathers the drawing support the controls share: fonts built from an HtmlFont description, text
 * drawn under DT_ flags, image files, gradients and system colours taken from wxWidgets. Font
 * descriptions end up in MakeFont, which settles size, face and weight in one place, and point
 * sizes are scaled by DisplayDpi, whose first answer is kept. DrawTextFlags measures with the font
 * the dc already holds, while DcHtmlSurface selects its own before it measures or draws.
 * InitGdiPlus has to succeed before DrawImageFile draws anything, because that function tests the
 * shared running flag.
 */
#include "GdiHelper.h"

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/fontenum.h>
#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/settings.h>

#include <algorithm>
#include <cstdlib>

#include "ctl_fonts.h"
#include "ctl_text.h"
#include "m_log.h"

namespace {
int g_gdiPlusToken = 0;
bool g_gdiPlusAllowed = true;
bool g_themed = true;

// Handed to MapFaceName as its test for which faces exist. It answers false for every face until
// the application object exists.
bool FaceInstalled(const std::string& face) {
  return wxTheApp && wxFontEnumerator::IsValidFacename(wxString::FromUTF8(face.c_str()));
}
}  // namespace

bool CGdiHelper::IsFontInstalled() {
  if (!wxTheApp) {
    // Fonts can only be listed once the display is open.
    Q9LOG_WARNF("CGdiHelper::IsFontInstalled", "%1, %2", "::CreateDC() failed", 0u);
    return false;
  }
  // Its metric twin Carlito draws it where Calibri itself is missing.
  return wxFontEnumerator::IsValidFacename("Calibri") || wxFontEnumerator::IsValidFacename("Carlito");
}

// The token is just a flag, 1 while running and 0 otherwise. A failed call leaves it as it was,
// and SetGdiPlusAllowed doesn't touch it either: a new setting counts from the next call here.
bool CGdiHelper::InitGdiPlus() {
  if (!g_gdiPlusAllowed || !wxGraphicsRenderer::GetCairoRenderer()) {
    Q9LOG_WARN("CGdiHelper::InitGdiPlus", "GDI+ library not found. Using GDI.");
    return false;
  }
  g_gdiPlusToken = 1;
  return true;
}

void CGdiHelper::ShutdownGdiPlus() { g_gdiPlusToken = 0; }
bool CGdiHelper::GdiPlusRunning() { return g_gdiPlusToken != 0; }
void CGdiHelper::SetGdiPlusAllowed(bool allowed) { g_gdiPlusAllowed = allowed; }
bool CGdiHelper::IsThemed() { return g_themed; }
void CGdiHelper::SetThemed(bool themed) { g_themed = themed; }

void CGdiHelper::LoadSystemColours() {
  using namespace q9ctl;
  const std::pair<SysColour, wxSystemColour> map[] = {
      {COLOR_BTNFACE, wxSYS_COLOUR_BTNFACE},        {COLOR_BTNTEXT, wxSYS_COLOUR_BTNTEXT},
      {COLOR_BTNHIGHLIGHT, wxSYS_COLOUR_BTNHIGHLIGHT}, {COLOR_BTNSHADOW, wxSYS_COLOUR_BTNSHADOW},
      {COLOR_3DDKSHADOW, wxSYS_COLOUR_3DDKSHADOW},  {COLOR_3DLIGHT, wxSYS_COLOUR_3DLIGHT},
      {COLOR_GRAYTEXT, wxSYS_COLOUR_GRAYTEXT},      {COLOR_HIGHLIGHT, wxSYS_COLOUR_HIGHLIGHT},
      {COLOR_HIGHLIGHTTEXT, wxSYS_COLOUR_HIGHLIGHTTEXT}, {COLOR_WINDOW, wxSYS_COLOUR_WINDOW},
      {COLOR_WINDOWTEXT, wxSYS_COLOUR_WINDOWTEXT},  {COLOR_ACTIVECAPTION, wxSYS_COLOUR_ACTIVECAPTION},
  };
  for (auto [ours, theirs] : map) {
    wxColour c = wxSystemSettings::GetColour(theirs);
    // A colour the toolkit can't supply is skipped, so that entry keeps the value it had.
    if (c.IsOk()) SetSysColour(ours, FromWx(c));
  }
}

// The caller owns the result, which is null when no face is given. Only the first 31 bytes of the
// face name are used.
std::unique_ptr<wxFont> CreateDialogFont(const char* face, int points, int weight) {
  if (!face) return nullptr;
  q9ctl::HtmlFont d;
  d.face = std::string(face).substr(0, 31);
  d.height = q9ctl::FontHeightForPoints(points, q9ctl::DisplayDpi());
  d.weight = weight;
  return std::make_unique<wxFont>(q9ctl::MakeFont(d));
}

int GetComCtlVersion() { return 6; }

void FillVerticalGradient(wxDC& dc, const wxRect& rect, COLORREF top, COLORREF bottom) {
  // wxSOUTH is the direction the gradient runs in, so the first colour lies along the top edge.
  dc.GradientFillLinear(rect, q9ctl::ToWx(top), q9ctl::ToWx(bottom), wxSOUTH);
}

bool DrawImageFile(wxDC& dc, const std::string& path, const wxRect& target, wxRect* drawn) {
  // Cleared before the first early return, so after a failure the caller reads an empty rectangle
  // and not a stale one.
  if (drawn) *drawn = wxRect();
  if (!CGdiHelper::GdiPlusRunning()) return false;
  // Handlers are registered on first need. A PNG handler already present is taken to mean that the
  // setup has been done.
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
  // Silences wxWidgets' own error messages for a missing or damaged file; the caller learns of it
  // from the return value.
  wxLogNull quiet;
  wxImage image;
  if (!image.LoadFile(wxString::FromUTF8(path.c_str())) || !image.IsOk()) return false;
  // An image larger than the target is cropped, not scaled, and keeps its top left part.
  const int w = std::min(image.GetWidth(), target.width), h = std::min(image.GetHeight(), target.height);
  if (w <= 0 || h <= 0) return false;
  // Only a shorter image is centred: 20 pixels high in a target of 50 gives dy = 15. Horizontally
  // it stays at the left edge.
  const int dy = image.GetHeight() < target.height ? (target.height - image.GetHeight()) / 2 : 0;
  wxImage part = image.GetSubImage(wxRect(0, 0, w, h));
  dc.DrawBitmap(wxBitmap(part), target.x, target.y + dy, true);
  if (drawn) *drawn = wxRect(target.x, target.y + dy, w, h);
  return true;
}

namespace q9ctl {

// Worked out once and kept for the life of the process, so a first call made before the
// application object exists fixes the answer at 96. The environment variable wins over the real
// display, and text that isn't a number becomes 1 through atoi and max.
int DisplayDpi() {
  static int dpi = [] {
    if (const char* forced = std::getenv("Q9_DISPLAY_DPI")) return std::max(1, std::atoi(forced));
    if (!wxTheApp) return 96;
    wxSize ppi = wxGetDisplayPPI();
    return ppi.y > 0 ? ppi.y : 96;
  }();
  return dpi;
}

wxFont MakeFont(const HtmlFont& d) {
  // Pango draws glyphs at any size; past this the markup asks for nothing sensible.
  const int px = std::max(1, std::min(1000, d.height < 0 ? -d.height : d.height == 0 ? 12 : d.height));
  const std::string face = MapFaceName(d.face, FaceInstalled);
  wxFontInfo info(wxSize(0, px));
  info.FaceName(wxString::FromUTF8(face.c_str()));
  info.Weight(d.weight >= 700 ? wxFONTWEIGHT_BOLD : d.weight >= 600 ? wxFONTWEIGHT_SEMIBOLD : wxFONTWEIGHT_NORMAL);
  info.Italic(d.italic).Underlined(d.underline).Strikethrough(d.strikeOut);
  return wxFont(info);
}

// The reverse of MakeFont, except that an invalid font yields a default description. The height is
// stored as a negative number; if the font has no pixel size it comes from the points, so 9 points
// at 96 DPI give -12.
HtmlFont DescribeFont(const wxFont& font) {
  HtmlFont d;
  if (!font.IsOk()) return d;
  d.face = font.GetFaceName().ToStdString(wxConvUTF8);
  int px = font.GetPixelSize().GetHeight();
  d.height = -(px > 0 ? px : MulDiv(font.GetPointSize(), DisplayDpi(), 72));
  d.weight = font.GetNumericWeight();
  d.italic = font.GetStyle() != wxFONTSTYLE_NORMAL;
  d.underline = font.GetUnderlined();
  d.strikeOut = font.GetStrikethrough();
  return d;
}

wxFont GetStockFont(StockFont which) {
  HtmlFont d;
  d.face = "MS Shell Dlg";
  d.height = FontHeightForPoints(8, DisplayDpi());
  if (which == StockFont::System) {
    d.height = FontHeightForPoints(10, DisplayDpi());
    d.weight = 700;
  }
  return MakeFont(d);
}

namespace {
class DcMeasurer : public TextMeasurer {
 public:
  explicit DcMeasurer(wxDC& dc) : dc_(dc) {}
  Size Extent(const std::string& text) override {
    wxCoord w = 0, h = 0;
    dc_.GetTextExtent(wxString::FromUTF8(text.c_str()), &w, &h);
    return {w, h};
  }
  int LineHeight() override { return dc_.GetCharHeight(); }

 private:
  wxDC& dc_;
};
}  // namespace

// With DT_CALCRECT nothing is drawn and rect is replaced by the measured bounds. Otherwise rect
// stays unchanged and clips the text. Both ways return the height of the layout.
int DrawTextFlags(wxDC& dc, const std::string& text, wxRect& rect, unsigned flags) {
  DcMeasurer m(dc);
  TextLayout layout = LayoutText(text, FromWx(rect), flags, m);
  if (flags & DT_CALCRECT) {
    rect = ToWx(layout.bounds);
    return layout.bounds.Height();
  }
  dc.SetClippingRegion(rect);
  for (const PlacedLine& l : layout.lines) {
    wxString s = wxString::FromUTF8(l.text.c_str());
    dc.DrawText(s, l.x, l.y);
    if (l.underline >= 0 && l.underline < static_cast<int>(l.text.size())) {
      // The underline index counts bytes, so the end moves past UTF-8 continuation bytes to take
      // in the whole character. For a two-byte character at index 0, end goes from 1 to 2.
      std::size_t end = static_cast<std::size_t>(l.underline) + 1;
      while (end < l.text.size() && (static_cast<unsigned char>(l.text[end]) & 0xC0) == 0x80) ++end;
      Size before = m.Extent(l.text.substr(0, static_cast<std::size_t>(l.underline)));
      Size with = m.Extent(l.text.substr(0, end));
      wxCoord descent = 0, h = 0, w = 0;
      dc.GetTextExtent(s, &w, &h, &descent);
      // One pixel below the baseline: with l.y = 10, h = 16 and descent = 4 the line is drawn at
      // 23.
      const int y = l.y + h - descent + 1;
      dc.SetPen(wxPen(dc.GetTextForeground()));
      dc.DrawLine(l.x + before.cx, y, l.x + with.cx, y);
    }
  }
  dc.DestroyClippingRegion();
  return layout.bounds.Height();
}

Size DcHtmlSurface::TextExtent(const HtmlFont& font, const std::string& text) {
  Select(font);
  wxCoord w = 0, h = 0;
  m_dc.GetTextExtent(wxString::FromUTF8(text.c_str()), &w, &h);
  // Text without a measured height still needs a line height, so the font's character height
  // stands in.
  if (h == 0) h = m_dc.GetCharHeight();
  return {w, h};
}

int DcHtmlSurface::Ascent(const HtmlFont& font) {
  Select(font);
  wxFontMetrics fm = m_dc.GetFontMetrics();
  return fm.ascent;
}

void DcHtmlSurface::DrawText(const HtmlFont& font, COLORREF text, COLORREF background, int x, int y, const std::string& s) {
  Select(font);
  m_dc.SetTextForeground(ToWx(text));
  m_dc.SetTextBackground(ToWx(background));
  // Solid mode paints the background colour behind the glyphs, which transparent mode would
  // ignore.
  m_dc.SetBackgroundMode(wxBRUSHSTYLE_SOLID);
  m_dc.DrawText(wxString::FromUTF8(s.c_str()), x, y);
}

void DcHtmlSurface::FillRect(const Rect& rect, COLORREF colour) {
  m_dc.SetPen(*wxTRANSPARENT_PEN);
  m_dc.SetBrush(wxBrush(ToWx(colour)));
  m_dc.DrawRectangle(ToWx(rect));
}

void DcHtmlSurface::Select(const HtmlFont& font) {
  // Saves building the same font again for each run of text. It relies on nobody else setting a
  // font on m_dc, since m_current wouldn't notice.
  if (m_selected && font == m_current) return;
  m_dc.SetFont(MakeFont(font));
  m_current = font;
  m_selected = true;
}

wxBitmap DrawClearBitmap(int width, int height, const std::function<void(wxGraphicsContext&)>& draw) {
  wxImage clear(width, height);
  clear.InitAlpha();
  // Alpha zero everywhere makes the bitmap fully transparent, so only what the callback draws will
  // show. If no graphics context can be made, it is returned in that state.
  std::fill(clear.GetAlpha(), clear.GetAlpha() + width * height, 0);
  wxBitmap b(clear);
  {
    // The inner scope ends the graphics context first and the memory dc second, so the drawing is
    // finished and the bitmap deselected before it is returned.
    wxMemoryDC dc(b);
    std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
    if (gc) draw(*gc);
  }
  return b;
}

}  // namespace q9ctl
