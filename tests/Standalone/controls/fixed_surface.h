// A surface for the HTML engine whose every character is 6 pixels wide and
// 14 high (ascent 11): layouts in tests come out the same on any machine.
#pragma once

#include <string>
#include <vector>

#include "ctl_html.h"

namespace q9test {

class FixedSurface : public q9ctl::HtmlSurface {
 public:
  struct Drawn {
    q9ctl::HtmlFont font;
    COLORREF text, background;
    int x, y;
    std::string s;
  };
  struct Filled {
    q9ctl::Rect rect;
    COLORREF colour;
  };
  std::vector<Drawn> drawn;
  std::vector<Filled> filled;

  static int CodePoints(const std::string& s) {
    int n = 0;
    for (unsigned char c : s)
      if ((c & 0xC0) != 0x80) ++n;
    return n;
  }
  q9ctl::Size TextExtent(const q9ctl::HtmlFont&, const std::string& text) override { return {6 * CodePoints(text), 14}; }
  int Ascent(const q9ctl::HtmlFont&) override { return 11; }
  void DrawText(const q9ctl::HtmlFont& f, COLORREF t, COLORREF b, int x, int y, const std::string& s) override {
    drawn.push_back({f, t, b, x, y, s});
  }
  void FillRect(const q9ctl::Rect& r, COLORREF c) override { filled.push_back({r, c}); }
};

}  // namespace q9test
