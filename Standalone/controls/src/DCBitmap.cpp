/*
 * Provides off-screen painting and the pixel effects for pictures. BindBufferedPaint lets a window
 * draw into a CDCBitmap, whose destructor copies the result to the screen. The effects exist in
 * two layers: versions on wxImage change pixels through a colour mask, and versions on wxDC use
 * OnArea to read the affected area, run the image version and draw it back. AlphaBlend follows the
 * same route with its own mixing step.
 */
#include "DCBitmap.h"

#include <wx/dcclient.h>

#include <algorithm>

#include "GdiHelper.h"
#include "ctl_button_logic.h"

// Draws straight into the caller's bitmap. m_owned stays invalid here, so the destructor copies
// nothing.
CDCBitmap::CDCBitmap(wxDC* compatible, wxBitmap* bitmap) : wxMemoryDC(compatible) {
  if (bitmap && bitmap->IsOk()) SelectObject(*bitmap);
}

CDCBitmap::CDCBitmap(wxDC& target, const wxRect& rect) : wxMemoryDC(&target), m_target(&target), m_rect(rect) {
  m_owned.Create(std::max(1, rect.width), std::max(1, rect.height), 24);
  SelectObject(m_owned);
  // Lets callers keep using the target's coordinates: with rect at (10, 20), drawing at (12, 25)
  // lands on pixel (2, 5).
  SetDeviceOrigin(-rect.x, -rect.y);
}

// The copy must happen while the bitmap is still selected, and the target DC must still exist.
CDCBitmap::~CDCBitmap() {
  if (m_target && m_owned.IsOk())
    m_target->Blit(m_rect.x, m_rect.y, m_rect.width, m_rect.height, this, m_rect.x, m_rect.y);
  SelectObject(wxNullBitmap);
}

namespace q9ctl {

void BindBufferedPaint(wxWindow& window, std::function<void(wxDC&)> paint) {
  window.Bind(wxEVT_PAINT, [&window, paint = std::move(paint)](wxPaintEvent&) {
    wxPaintDC target(&window);
    const wxSize sz = window.GetClientSize();
    // Declared after the paint DC and therefore destroyed before it, so the finished picture
    // reaches the window while that DC is still usable.
    CDCBitmap buffer(target, wxRect(0, 0, std::max(1, sz.x), std::max(1, sz.y)));
    paint(buffer);
  });
}

void DrawBackground(wxDC& dc, const wxWindow& window, const wxBitmap* parentPicture, const wxRect& area,
                    COLORREF colour) {
  if (parentPicture && parentPicture->IsOk()) {
    wxMemoryDC src(const_cast<wxBitmap&>(*parentPicture));
    const wxPoint at = window.GetPosition() + area.GetTopLeft();
    dc.Blit(area.x, area.y, area.width, area.height, &src, at.x, at.y);
    src.SelectObject(wxNullBitmap);
    return;
  }
  dc.SetPen(*wxTRANSPARENT_PEN);
  dc.SetBrush(wxBrush(ToWx(colour)));
  dc.DrawRectangle(area);
}

// Marks pixels that match t exactly in all three channels; a near match stays opaque.
ImageMask MakeMask(const wxImage& image, COLORREF t) {
  ImageMask m;
  if (!image.IsOk()) return m;
  m.width = image.GetWidth();
  m.height = image.GetHeight();
  m.transparent.resize(static_cast<std::size_t>(m.width) * m.height);
  const unsigned char* p = image.GetData();
  // Pixels are stored as RGB triples row by row: in an image 10 wide, pixel (2, 1) is i = 12 and
  // starts at byte 36.
  for (std::size_t i = 0; i < m.transparent.size(); ++i)
    m.transparent[i] = p[3 * i] == GetRValue(t) && p[3 * i + 1] == GetGValue(t) && p[3 * i + 2] == GetBValue(t);
  return m;
}

namespace {
void SetPixel(wxImage& d, int x, int y, int r, int g, int b) {
  // Pixels outside are dropped, which lets pictures hang over the edge, as wxImage doesn't accept
  // such coordinates.
  if (x < 0 || y < 0 || x >= d.GetWidth() || y >= d.GetHeight()) return;
  d.SetRGB(x, y, static_cast<unsigned char>(r), static_cast<unsigned char>(g), static_cast<unsigned char>(b));
}
}  // namespace

void DrawMask(wxImage& dest, const ImageMask& mask, int x, int y, COLORREF c) {
  for (int j = 0; j < mask.height; ++j)
    for (int i = 0; i < mask.width; ++i)
      if (mask.Opaque(i, j)) SetPixel(dest, x + i, y + j, GetRValue(c), GetGValue(c), GetBValue(c));
}

void DrawDisabledImage(wxImage& dest, const wxImage& image, int x, int y, COLORREF t) {
  ImageMask m = MakeMask(image, t);
  // The highlight lies one pixel right and down and goes first, so the shadow-coloured silhouette
  // covers the overlap.
  DrawMask(dest, m, x + 1, y + 1, GetSysColor(COLOR_BTNHIGHLIGHT));
  DrawMask(dest, m, x, y, GetSysColor(COLOR_BTNSHADOW));
}

void DrawTransparentImage(wxImage& dest, const wxImage& image, int x, int y, COLORREF t) {
  ImageMask m = MakeMask(image, t);
  for (int j = 0; j < m.height; ++j)
    for (int i = 0; i < m.width; ++i)
      if (m.Opaque(i, j)) SetPixel(dest, x + i, y + j, image.GetRed(i, j), image.GetGreen(i, j), image.GetBlue(i, j));
}

void DrawImageShadow(wxImage& dest, const wxImage& image, int x, int y, COLORREF t) {
  // The weights add up to 80, the divisor below, so plain white stays 255 and the inside of the
  // silhouette becomes 128.
  static const int kernel[5][5] = {{1, 2, 3, 2, 1}, {2, 4, 6, 4, 2}, {3, 6, 8, 6, 3}, {2, 4, 6, 4, 2}, {1, 2, 3, 2, 1}};
  ImageMask m = MakeMask(image, t);
  const int w = m.width, h = m.height;
  if (w <= 0 || h <= 0) return;
  // The shadow picture: white, the silhouette in RGB(128, 128, 128) at (4, 4).
  auto shadowBlue = [&](int row, int col) { return m.Opaque(col - 4, row - 4) ? 128 : 255; };
  const wxImage before = dest.Copy();
  // The silhouette fills rows 4 to h + 3 and the kernel reaches 2 further, so rows 2 to h + 5 are
  // the ones it can darken.
  for (int r = 2; r <= h + 5; ++r)
    for (int c = 2; c <= w + 5; ++c) {
      int sum = 0;
      for (int dr = -2; dr <= 2; ++dr)
        for (int dc = -2; dc <= 2; ++dc) sum += kernel[dr + 2][dc + 2] * shadowBlue(r + dr, c + dc);
      const int g = std::min(255, sum / 80);
      // The capture starts at (x - 2, y - 2): row r, column c is the destination's (x + c - 2, y + r - 2).
      const int dx = x + c - 2, dy = y + r - 2;
      if (dx < 0 || dy < 0 || dx >= dest.GetWidth() || dy >= dest.GetHeight()) continue;
      // Darkens in proportion: a channel of 200 under g = 128 becomes 200 * 128 / 255 = 100, and g
      // = 255 changes nothing.
      SetPixel(dest, dx, dy, before.GetRed(dx, dy) * g / 255, before.GetGreen(dx, dy) * g / 255,
               before.GetBlue(dx, dy) * g / 255);
    }
}

namespace {
// Reads an area of a device context into an image, lets 'change' work on it, and draws it back.
template <typename Change>
void OnArea(wxDC& dc, wxRect area, Change change) {
  if (area.width <= 0 || area.height <= 0) return;
  // The inner scope releases the bitmap from the memory DC before it is converted to an image.
  wxBitmap capture(area.width, area.height, 24);
  {
    wxMemoryDC m(capture);
    m.Blit(0, 0, area.width, area.height, &dc, area.x, area.y);
  }
  wxImage img = capture.ConvertToImage();
  change(img);
  dc.DrawBitmap(wxBitmap(img), area.x, area.y, false);
}
}  // namespace

void DrawDisabledImage(wxDC& dc, const wxImage& image, int x, int y, COLORREF t) {
  // One extra column and row make room for the shifted highlight.
  OnArea(dc, wxRect(x, y, image.GetWidth() + 1, image.GetHeight() + 1),
         [&](wxImage& img) { DrawDisabledImage(img, image, 0, 0, t); });
}

void DrawTransparentImage(wxDC& dc, const wxImage& image, int x, int y, COLORREF t) {
  OnArea(dc, wxRect(x, y, image.GetWidth(), image.GetHeight()),
         [&](wxImage& img) { DrawTransparentImage(img, image, 0, 0, t); });
}

void DrawImageShadow(wxDC& dc, const wxImage& image, int x, int y, COLORREF t) {
  // The blurred shadow spans 4 more columns and rows than the picture, so the captured area grows
  // by as much.
  OnArea(dc, wxRect(x, y, image.GetWidth() + 4, image.GetHeight() + 4),
         [&](wxImage& img) { DrawImageShadow(img, image, 0, 0, t); });
}

// Mixes part of a bitmap into the DC, from alpha 0 (no change) to 255 (source alone). Values
// beyond that are clamped, and an invalid bitmap or empty rectangle draws nothing.
void AlphaBlend(wxDC& dest, const wxRect& d, const wxBitmap& source, const wxRect& s, int alpha) {
  if (!source.IsOk() || d.width <= 0 || d.height <= 0 || s.width <= 0 || s.height <= 0) return;
  alpha = std::max(0, std::min(255, alpha));
  wxImage src = source.ConvertToImage();
  wxRect clip = s.Intersect(wxRect(0, 0, src.GetWidth(), src.GetHeight()));
  if (clip.IsEmpty()) return;
  src = src.GetSubImage(clip);
  // Whatever is left of the source after clipping is stretched to the destination size, so both
  // pixel buffers below have the same length.
  if (src.GetWidth() != d.width || src.GetHeight() != d.height) src.Rescale(d.width, d.height);
  OnArea(dest, d, [&](wxImage& img) {
    unsigned char* p = img.GetData();
    const unsigned char* q = src.GetData();
    const std::size_t n = static_cast<std::size_t>(img.GetWidth()) * img.GetHeight() * 3;
    // With alpha 70, a source value of 200 over 100 gives (14000 + 18500) / 255 = 127.
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>((q[i] * alpha + p[i] * (255 - alpha)) / 255);
  });
}

}  // namespace q9ctl
