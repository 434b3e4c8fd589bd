// The HTML static's text engine: colour texts (CXNamedColors), the character
// entities, and the renderer that works through the markup run by run and
// lays words out line by line. Measuring and drawing go through a surface, so
// layouts are the same on a device context and in tests.
#pragma once

#include <string>
#include <vector>

#include "ctl_defs.h"

class CXNamedColors {
 public:
  CXNamedColors() = default;
  explicit CXNamedColors(const std::string& text) { SetColorFromString(text); }
  virtual ~CXNamedColors() = default;
  void SetColorFromString(const std::string& text);
  COLORREF GetRGB() const { return m_colour; }

  // The named-colour table: 140 names with their values, in alphabetical order.
  struct Named {
    const char* name;
    COLORREF colour;
  };
  static const std::vector<Named>& Table();

 private:
  COLORREF m_colour = 0;
};

namespace q9ctl {

struct HtmlFont {
  std::string face;
  int height = -12;  // negative: character height in pixels
  int weight = 400;
  bool italic = false, underline = false, strikeOut = false;
  bool operator==(const HtmlFont&) const = default;
};

class HtmlSurface {
 public:
  virtual ~HtmlSurface() = default;
  // The extent of a text (UTF-8) in a font; cy is the text height.
  virtual Size TextExtent(const HtmlFont& font, const std::string& text) = 0;
  virtual int Ascent(const HtmlFont& font) = 0;
  // Draws a text on its background colour (opaque) with its top-left at (x, y).
  virtual void DrawText(const HtmlFont&, COLORREF text, COLORREF background, int x, int y, const std::string&) {}
  virtual void FillRect(const Rect&, COLORREF) {}
};

struct HtmlHotArea {
  Rect rect;
  std::string address;
};
struct HtmlRenderResult {
  Rect measured;  // measure mode: (0, 0, widest line end + 3, lowest line bottom)
  int lines = 0;  // measure mode: the number of lines
  std::vector<HtmlHotArea> hotAreas;  // draw mode: the links' areas and addresses
};
struct HtmlDefaults {
  COLORREF text = 0;
  COLORREF background = RGB(240, 240, 240);
  HtmlFont font;  // the window's font
};

// Renders the markup into the client rectangle (draw mode) or lays it out
// without drawing (measure mode; width 0 means the client width).
HtmlRenderResult RenderHtml(const std::string& text, const HtmlDefaults& defaults, const Rect& client, bool measure,
                            int measureWidth, HtmlSurface& surface);

// The text with every character entity replaced by the character it stands for.
std::string ReplaceEntities(const std::string& text);

}  // namespace q9ctl
