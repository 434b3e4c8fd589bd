// The controls' gallery: one of each control in the looks the screenshots
// compare, on a white panel. Used by the gallery program and the window tests.
#pragma once

#include <wx/window.h>

#include <string>
#include <vector>

namespace q9test {

struct GalleryItem {
  std::string name;
  wxWindow* window;
};

// The face pictures of the background-image buttons: normal, pressed, hot.
std::vector<wxBitmap> FacePictures();
// Builds the gallery's controls as children of 'parent'.
std::vector<GalleryItem> BuildGallery(wxWindow* parent);

}  // namespace q9test
