// Pictures of windows as the X server shows them, and their comparison with
// the reference pictures kept beside the tests (Q9_UPDATE_REFERENCES=1
// writes them anew; each is looked at once, and the tests show that no
// state's picture passes for another's).
#pragma once

#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/window.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace q9uitest {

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

// A part of a window's client area (the whole of it by default) as the screen shows it.
inline wxImage Capture(wxWindow* w, wxRect part = wxRect()) {
  if (part.IsEmpty()) part = wxRect(w->GetClientSize());
  return CaptureScreen(wxRect(w->ClientToScreen(part.GetTopLeft()), part.GetSize()));
}

// The pixels of two pictures of one size with a channel more than 48 apart
// (grey levels at a glyph's edge may move a little, a colour may not); -1 for
// pictures of different sizes.
inline long DifferentPixels(const wxImage& a, const wxImage& b) {
  if (!a.IsOk() || !b.IsOk() || a.GetSize() != b.GetSize()) return -1;
  long different = 0;
  const long n = static_cast<long>(a.GetWidth()) * a.GetHeight();
  const unsigned char *p = a.GetData(), *q = b.GetData();
  for (long i = 0; i < 3 * n; i += 3)
    if (std::abs(p[i] - q[i]) > 48 || std::abs(p[i + 1] - q[i + 1]) > 48 || std::abs(p[i + 2] - q[i + 2]) > 48)
      ++different;
  return different;
}

// At most 4 pixels may differ, for a stray one at a glyph's edge: one digit
// of the window's clock changed already takes 13, another state hundreds.
inline constexpr long kAllowedDifferentPixels = 4;

inline std::string ReferencePath(const std::string& directory, const std::string& name) {
  return directory + "/" + name + ".png";
}

inline wxImage LoadReference(const std::string& directory, const std::string& name) {
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
  wxLogNull quiet;
  wxImage ref;
  ref.LoadFile(wxString::FromUTF8(ReferencePath(directory, name).c_str()), wxBITMAP_TYPE_PNG);
  return ref;
}

// Whether ACTUAL is the picture REFERENCE shows, within the allowance above.
inline ::testing::AssertionResult LooksLike(const wxImage& actual, const wxImage& reference) {
  if (!actual.IsOk() || !reference.IsOk()) return ::testing::AssertionFailure() << "no picture";
  if (actual.GetSize() != reference.GetSize())
    return ::testing::AssertionFailure() << actual.GetWidth() << "x" << actual.GetHeight() << " against "
                                         << reference.GetWidth() << "x" << reference.GetHeight();
  const long different = DifferentPixels(actual, reference), allowed = kAllowedDifferentPixels;
  const long n = static_cast<long>(reference.GetWidth()) * reference.GetHeight();
  if (different > allowed)
    return ::testing::AssertionFailure() << different << " of " << n << " pixels differ (" << allowed << " may)";
  return ::testing::AssertionSuccess() << different << " of " << n << " pixels differ";
}

// ACTUAL against DIRECTORY/NAME.png; one that does not match is kept as
// NAME.seen.png in the build tree (Q9_BUILD_DIR) for a look.
inline void ExpectLooksLike(const wxImage& actual, const std::string& directory, const std::string& name) {
  ASSERT_TRUE(actual.IsOk()) << name;
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
  if (std::getenv("Q9_UPDATE_REFERENCES")) {
    wxLogNull quiet;
    EXPECT_TRUE(actual.SaveFile(wxString::FromUTF8(ReferencePath(directory, name).c_str()), wxBITMAP_TYPE_PNG))
        << ReferencePath(directory, name);
    return;
  }
  const wxImage ref = LoadReference(directory, name);
  ASSERT_TRUE(ref.IsOk()) << "no reference " << ReferencePath(directory, name);
  const ::testing::AssertionResult same = LooksLike(actual, ref);
  if (!same && std::getenv("Q9_BUILD_DIR")) {
    wxLogNull quiet;
    actual.SaveFile(wxString::FromUTF8((std::string(std::getenv("Q9_BUILD_DIR")) + "/" + name + ".seen.png").c_str()),
                    wxBITMAP_TYPE_PNG);
  }
  EXPECT_TRUE(same) << name;
}

// Pairs of pictures meant to look the same (a checked button and a pressed one).
using Alike = std::vector<std::pair<std::string, std::string>>;

inline bool MeantAlike(const Alike& alike, const std::string& a, const std::string& b) {
  for (const auto& [x, y] : alike)
    if ((x == a && y == b) || (x == b && y == a)) return true;
  return false;
}

// Each of the pictures (name: picture) against the reference of every other
// one of its size in DIRECTORY: none may pass for another, but those ALIKE.
inline void ExpectToldApart(const std::map<std::string, wxImage>& seen, const std::string& directory,
                            const Alike& alike = {}) {
  if (std::getenv("Q9_UPDATE_REFERENCES")) return;
  for (const auto& [name, picture] : seen)
    for (const auto& [other, unused] : seen) {
      if (other == name || MeantAlike(alike, name, other)) continue;
      const wxImage ref = LoadReference(directory, other);
      ASSERT_TRUE(ref.IsOk()) << "no reference " << ReferencePath(directory, other);
      if (ref.GetSize() != picture.GetSize()) continue;
      EXPECT_FALSE(LooksLike(picture, ref)) << name << " passes for " << other;
    }
}

// Every reference in DIRECTORY against every other one of its size: none may
// pass for another, but those ALIKE.
inline void ExpectReferencesToldApart(const std::string& directory, const Alike& alike = {}) {
  std::map<std::string, wxImage> references;
  for (const auto& entry : std::filesystem::directory_iterator(directory))
    if (entry.path().extension() == ".png")
      references[entry.path().stem().string()] = LoadReference(directory, entry.path().stem().string());
  ASSERT_GE(references.size(), 2u) << directory;
  for (const auto& [name, picture] : references) {
    ASSERT_TRUE(picture.IsOk()) << name;
    for (const auto& [other, ref] : references) {
      if (other != name && !MeantAlike(alike, name, other) && ref.GetSize() == picture.GetSize()) {
        EXPECT_FALSE(LooksLike(picture, ref)) << name << " passes for " << other;
      }
    }
  }
}

}  // namespace q9uitest
