/*
 * Places the icon, text and band of a group box caption, and turns ARGB pixels grey.
 * LayoutGroupCaption finds the left edge from style and alignment, then sets icon and text side by
 * side from there. GreyPixel looks its result up in the table that GreyTable builds on its first
 * call.
 */
#include "ctl_groupbox_logic.h"

namespace q9ctl {

GroupCaptionLayout LayoutGroupCaption(const GroupCaptionInput& in) {
  GroupCaptionLayout l;
  const Rect& r = in.rect;
  const int icon = in.hasIcon ? in.iconSize : 0;
  const int c = std::max(in.iconSize, in.textHeight) + 1;
  const int w = in.textWidth + in.iconSize + (in.textWidth && icon ? in.iconGap : 0);
  int bw, left;
  if (in.captionStyle == 0) {
    bw = w + 8;
    left = in.alignment == 1 ? r.left + (r.Width() - bw) / 2 : in.alignment == 2 ? r.right - in.hOffset - bw : r.left + in.hOffset;
  } else {
    bw = in.alignment == 1 ? w + 6 : w + 3;
    left = in.alignment == 1 ? r.left + (r.Width() - bw) / 2 : in.alignment == 2 ? r.right - bw : r.left;
  }
  l.band = {left, r.top + in.vOffset, left + bw, r.top + c + 2 + in.vOffset};
  l.iconBox = {left, r.top + c / 2 - in.iconSize / 2, left + in.iconSize, r.top + c / 2 - in.iconSize / 2 + in.iconSize};
  l.textBox = {left, r.top, left + in.textWidth, r.top + c};
  const bool shift = in.captionStyle == 0 || in.alignment != 0;
  auto placeIcon = [&](int x) { l.iconBox = {x, l.iconBox.top, x + in.iconSize, l.iconBox.bottom}; };
  auto placeText = [&](int x) { l.textBox = {x, l.textBox.top, x + in.textWidth, l.textBox.bottom}; };
  // The first item must be placed before the second, which starts from its right edge: with left
  // 10, a shift, a 16 wide icon and gap 4, the icon spans 13 to 29 and the text starts at 33.
  if (in.order == 2) {
    if (shift) placeText(l.textBox.left + 3);
    int textEnd = in.hasText ? l.textBox.right : l.textBox.left;
    placeIcon(textEnd + (in.hasText ? in.iconGap : 0));
  } else {
    if (shift) placeIcon(l.iconBox.left + 3);
    int iconEnd = icon ? l.iconBox.right : l.iconBox.left;
    placeText(iconEnd + (icon ? in.iconGap : 0));
  }
  return l;
}

const COLORREF* GreyTable() {
  static const struct Table {
    COLORREF v[256];
    Table() {
      for (int i = 0; i < 256; ++i) v[i] = RGB(255 - i, 255 - i, 255 - i);
    }
  } table;
  return table.v;
}

std::uint32_t GreyPixel(std::uint32_t argb) {
  const int a = static_cast<int>(argb >> 24), r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
  // The table is inverted as well, so the two inversions cancel: 30, 60, 90 average 60, k is 195
  // and entry 195 is grey 60.
  const int k = 255 - (r + g + b) / 3;
  if (a == 0 && k == 255) return argb;
  // White gives k 0 and takes entry 1 instead, so it comes out as 254.
  const COLORREF grey = GreyTable()[k == 0 ? 1 : k];
  const std::uint32_t v = static_cast<std::uint32_t>(GetRValue(grey));
  return (static_cast<std::uint32_t>(a) << 24) | (v << 16) | (v << 8) | v;
}

}  // namespace q9ctl
