// Where a group box's caption band, icon and text go, and its greyed icon's
// colours; no display needed.
#pragma once

#include <cstdint>

#include "ctl_defs.h"

namespace q9ctl {

struct GroupCaptionInput {
  Rect rect;             // the window's rectangle at (0, 0)
  int textWidth = 0, textHeight = 0;
  bool hasText = false;
  int iconSize = 0;
  bool hasIcon = false;
  int hOffset = 6, vOffset = 0, iconGap = 8;
  int captionStyle = 0;  // 0: frame caption
  int order = 0;         // 2: icon after the text
  int alignment = 0;     // 0 left, 1 centred, 2 right
};
struct GroupCaptionLayout {
  Rect band;
  Rect iconBox;  // where the icon is drawn (size iconSize)
  Rect textBox;  // where the text is drawn (single line, vertically centred)
};
GroupCaptionLayout LayoutGroupCaption(const GroupCaptionInput& in);

// The process-wide table of 256 greys: entry i is RGB(255 - i, 255 - i, 255 - i).
const COLORREF* GreyTable();
// One 32-bit pixel (0xAARRGGBB) of an icon turned grey.
std::uint32_t GreyPixel(std::uint32_t argb);

}  // namespace q9ctl
