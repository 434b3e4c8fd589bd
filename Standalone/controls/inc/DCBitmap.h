// Off-screen drawing and the image routines of the owner-drawn controls:
// CDCBitmap (a memory context over a given bitmap, or a double buffer that is
// copied to its target when it ends), the controls' buffered paint and their
// background taken from the parent's picture, and masks, the embossed
// disabled look, transparent copies and the soft drop shadow, computed per
// pixel on wxImage.
#pragma once

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/image.h>

#include <wx/window.h>

#include <functional>
#include <vector>

#include "ctl_defs.h"

class CDCBitmap : public wxMemoryDC {
 public:
  // A memory context compatible with 'compatible', with the bitmap (may be null) selected; never copies anywhere.
  CDCBitmap(wxDC* compatible, wxBitmap* bitmap);
  // A double buffer over 'rect' of the target: drawing uses the target's
  // coordinates; the buffer is copied to the same place when the object ends.
  CDCBitmap(wxDC& target, const wxRect& rect);
  ~CDCBitmap() override;
  CDCBitmap(const CDCBitmap&) = delete;
  CDCBitmap& operator=(const CDCBitmap&) = delete;

  const wxRect& Area() const { return m_rect; }

 private:
  wxDC* m_target = nullptr;
  wxRect m_rect;
  wxBitmap m_owned;
};

namespace q9ctl {

// Paints the window at each of its paint events through a double buffer over
// its client area: 'paint' draws into the buffer, which then reaches the
// window in one piece, without flicker.
void BindBufferedPaint(wxWindow& window, std::function<void(wxDC&)> paint);

// The background of 'area' (in the window's coordinates): the part of the
// parent's picture (a bitmap of the parent's client area) that lies under it,
// or the colour when there is no picture.
void DrawBackground(wxDC& dc, const wxWindow& window, const wxBitmap* parentPicture, const wxRect& area,
                    COLORREF colour);

// The mask of an image: true where the pixel has the transparent colour.
struct ImageMask {
  int width = 0, height = 0;
  std::vector<bool> transparent;
  bool Opaque(int x, int y) const {
    return x >= 0 && y >= 0 && x < width && y < height && !transparent[static_cast<std::size_t>(y) * width + x];
  }
};
ImageMask MakeMask(const wxImage& image, COLORREF transparentColour);

// On an image as destination: the colour where the mask is opaque.
void DrawMask(wxImage& dest, const ImageMask& mask, int x, int y, COLORREF colour);
// The embossed look: the highlight one pixel right and down, the shadow in place.
void DrawDisabledImage(wxImage& dest, const wxImage& image, int x, int y, COLORREF transparentColour);
// The image without its transparent pixels.
void DrawTransparentImage(wxImage& dest, const wxImage& image, int x, int y, COLORREF transparentColour);
// Darkens the destination under the image's silhouette blurred by a 5 x 5
// kernel; it lies two pixels right of and below (x, y) and spreads two further.
void DrawImageShadow(wxImage& dest, const wxImage& image, int x, int y, COLORREF transparentColour);

// The same on a device context (the area is read back, changed, and drawn).
void DrawDisabledImage(wxDC& dc, const wxImage& image, int x, int y, COLORREF transparentColour);
void DrawTransparentImage(wxDC& dc, const wxImage& image, int x, int y, COLORREF transparentColour);
void DrawImageShadow(wxDC& dc, const wxImage& image, int x, int y, COLORREF transparentColour);

// Blends 'source' over the destination area with a constant alpha (0..255).
void AlphaBlend(wxDC& dest, const wxRect& destRect, const wxBitmap& source, const wxRect& sourceRect, int alpha);

}  // namespace q9ctl
