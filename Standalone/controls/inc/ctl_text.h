// Text placement with the DrawText flags the controls use (alignment, single
// line, word breaks, mnemonic prefixes, ellipses, measuring), over a measurer,
// so layouts are computed the same on a device context and in tests.
#pragma once

#include <string>
#include <vector>

#include "ctl_defs.h"

namespace q9ctl {

class TextMeasurer {
 public:
  virtual ~TextMeasurer() = default;
  // The extent of a single line of text in the current font.
  virtual Size Extent(const std::string& text) = 0;
  // The height of one line in the current font.
  virtual int LineHeight() = 0;
};

// A text with mnemonic markers resolved: a single "&" is dropped, "&&" gives one "&".
std::string StripMnemonics(const std::string& text);

struct PlacedLine {
  std::string text;    // what is drawn (prefixes resolved, ellipsis applied)
  int x = 0, y = 0;    // top-left of the line
  int width = 0;
  int underline = -1;  // byte offset in 'text' of the mnemonic character to underline, -1: none
};
struct TextLayout {
  std::vector<PlacedLine> lines;
  Rect bounds;  // what DT_CALCRECT answers: the rectangle's left/top with the text's size
};

// Places the text in the rectangle with the flags.
TextLayout LayoutText(const std::string& text, const Rect& rect, unsigned flags, TextMeasurer& measurer);

// Splits UTF-8 text at line feeds (a carriage return before one is dropped).
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace q9ctl
