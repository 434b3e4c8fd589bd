// Pictures of windows as the X server shows them, and their comparison with
// the reference pictures kept beside the tests (Q9_UPDATE_REFERENCES=1
// writes them anew; each is checked by eye once).
#pragma once

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/window.h>

#include <cstdlib>
#include <string>

namespace q9uitest {

// A part of a window's client area (the whole of it by default) as the screen shows it.
// A rectangle of the screen.
inline wxImage CaptureScreen(const wxRect& area) {
  const wxPoint origin = area.GetTopLeft();
  const wxSize size = area.GetSize();
  // Read from the X server's root window (a screen device context would
  // leave the windows' later drawing off the screen under GTK 3).
  wxImage image(size.x, size.y);
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), origin.x, origin.y, size.x, size.y);
  if (!pixels) return wxImage();
  const int stride = gdk_pixbuf_get_rowstride(pixels), channels = gdk_pixbuf_get_n_channels(pixels);
  const guchar* data = gdk_pixbuf_get_pixels(pixels);
  for (int y = 0; y < size.y; ++y)
    for (int x = 0; x < size.x; ++x) {
      const guchar* p = data + y * stride + x * channels;
      image.SetRGB(x, y, p[0], p[1], p[2]);
    }
  g_object_unref(pixels);
  return image;
}

inline wxImage Capture(wxWindow* w, wxRect part = wxRect()) {
  if (part.IsEmpty()) part = wxRect(w->GetClientSize());
  return CaptureScreen(wxRect(w->ClientToScreen(part.GetTopLeft()), part.GetSize()));
}

// At most 2 % of the pixels differ by more than 48 in a channel from
// DIRECTORY/NAME.png: font rendering may differ, the look may not.
inline void ExpectLooksLike(const wxImage& actual, const std::string& directory, const std::string& name) {
  const std::string reference = directory + "/" + name + ".png";
  ASSERT_TRUE(actual.IsOk()) << name;
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
  if (std::getenv("Q9_UPDATE_REFERENCES")) {
    wxLogNull quiet;
    EXPECT_TRUE(actual.SaveFile(wxString::FromUTF8(reference.c_str()), wxBITMAP_TYPE_PNG)) << reference;
    return;
  }
  wxImage ref;
  {
    wxLogNull quiet;
    ref.LoadFile(wxString::FromUTF8(reference.c_str()), wxBITMAP_TYPE_PNG);
  }
  ASSERT_TRUE(ref.IsOk()) << reference;
  ASSERT_EQ(actual.GetSize(), ref.GetSize()) << name;
  int different = 0;
  const int n = actual.GetWidth() * actual.GetHeight();
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < 3; ++c)
      if (std::abs(actual.GetData()[3 * i + c] - ref.GetData()[3 * i + c]) > 48) {
        ++different;
        break;
      }
  EXPECT_LE(different * 50, n) << name << ": " << different << " of " << n;
}

}  // namespace q9uitest
