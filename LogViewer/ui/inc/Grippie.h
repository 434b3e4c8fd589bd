// The log view's size grip: a 12 by 12 square in the bottom-right corner of
// its window from which the user resizes the window, as from the window
// manager's own corner.
#pragma once

#include <wx/window.h>

class CGrippie : public wxWindow {
 public:
  static constexpr int kSize = 12;
  // Created visible in the parent's bottom-right corner.
  explicit CGrippie(wxWindow* parent);
  // Moves to the bottom-right corner of a client area of that size and shows.
  void Place(const wxSize& client);

 private:
  void OnPaint(wxPaintEvent&);
  void OnLeftDown(wxMouseEvent&);
};
