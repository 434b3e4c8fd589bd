/*
 * Prepares and places text the way the DT_ flags ask. LayoutText splits the text into lines,
 * breaks them at blanks if wanted, resolves '&' prefixes, shortens lines with an ellipsis, and
 * only then gives each line its place. Widths come from the caller's TextMeasurer.
 */
#include "ctl_text.h"

namespace q9ctl {

// A double '&' becomes one and a single one is dropped: "Save && E&xit" gives "Save & Exit".
std::string StripMnemonics(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out.push_back('&');
        ++i;
      }
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Gives at least one line, even for empty text, and a line end at the very end adds an empty last
// line. A '\r' is removed only before '\n'.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  lines.push_back(cur);
  return lines;
}

namespace {

// Resolves prefixes of one line; 'underline' receives the offset of the
// character after a single "&" (the last one wins, as on the classic system).
std::string ResolvePrefixes(const std::string& line, unsigned flags, int* underline) {
  *underline = -1;
  if (flags & DT_NOPREFIX) return line;
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '&') {
      if (i + 1 < line.size() && line[i + 1] == '&') {
        out.push_back('&');
        ++i;
        continue;
      }
      // The offset is taken before the next character is appended, so "E&xit" gives 1. It counts
      // bytes in the resolved text, and a trailing '&' sets none.
      if (i + 1 < line.size() && !(flags & DT_HIDEPREFIX)) *underline = static_cast<int>(out.size());
      continue;
    }
    out.push_back(line[i]);
  }
  return out;
}

// Steps back over UTF-8 continuation bytes (10xxxxxx), so that Ellipsize removes whole characters.
std::size_t Utf8Prev(const std::string& s, std::size_t n) {
  if (n == 0) return 0;
  --n;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string Ellipsize(const std::string& text, int width, TextMeasurer& m) {
  if (m.Extent(text).cx <= width) return text;
  std::string cut = text;
  // Takes off one character at a time until the rest fits with its dots. If nothing fits, the dots
  // alone remain, even when they are too wide.
  while (!cut.empty()) {
    cut.erase(Utf8Prev(cut, cut.size()));
    if (m.Extent(cut + "...").cx <= width) break;
  }
  return cut + "...";
}

// Word-breaks one paragraph at blanks; a word wider than the width stays whole on its line.
std::vector<std::string> BreakWords(const std::string& para, int width, TextMeasurer& m) {
  std::vector<std::string> out;
  std::string line;
  std::size_t i = 0;
  while (i < para.size()) {
    std::size_t j = i;
    while (j < para.size() && para[j] != ' ') ++j;
    std::size_t k = j;
    while (k < para.size() && para[k] == ' ') ++k;
    std::string word = para.substr(i, j - i);
    std::string candidate = line.empty() ? word : line + word;
    // The blanks after the new word are not in candidate yet, so they cannot force a break.
    if (!line.empty() && m.Extent(candidate).cx > width) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
      line = word;
    } else {
      line = candidate;
    }
    // Keeps the original number of blanks in the line; they are trimmed only where the line ends.
    line += para.substr(j, k - j);
    i = k;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  out.push_back(line);
  return out;
}

}  // namespace

TextLayout LayoutText(const std::string& text, const Rect& rect, unsigned flags, TextMeasurer& m) {
  TextLayout layout;
  const int lh = m.LineHeight();
  std::vector<std::string> raw;
  // Line ends are dropped without a blank in their place, and DT_WORDBREAK has no effect here.
  if (flags & DT_SINGLELINE) {
    std::string one;
    for (char c : text)
      if (c != '\r' && c != '\n') one.push_back(c);
    raw.push_back(one);
  } else {
    for (const std::string& para : SplitLines(text)) {
      if (flags & DT_WORDBREAK) {
        for (std::string& l : BreakWords(para, rect.Width(), m)) raw.push_back(std::move(l));
      } else {
        raw.push_back(para);
      }
    }
  }
  int maxWidth = 0;
  for (const std::string& r : raw) {
    PlacedLine pl;
    pl.text = ResolvePrefixes(r, flags, &pl.underline);
    if (flags & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS)) {
      std::string e = Ellipsize(pl.text, rect.Width(), m);
      if (e != pl.text) {
        pl.text = e;
        // The last three bytes are the dots, so an underline at or behind them has lost its
        // character: offset 5 in "Hello..." (8 bytes) is cleared.
        if (pl.underline >= static_cast<int>(e.size()) - 3) pl.underline = -1;
      }
    }
    pl.width = m.Extent(pl.text).cx;
    maxWidth = std::max(maxWidth, pl.width);
    layout.lines.push_back(std::move(pl));
  }
  const int total = lh * static_cast<int>(layout.lines.size());
  int y = rect.top;
  // Vertical alignment applies to single-line text only: height 20 and line height 12 put y 4
  // below the top.
  if (flags & DT_SINGLELINE) {
    if (flags & DT_VCENTER) y = rect.top + (rect.Height() - lh) / 2;
    else if (flags & DT_BOTTOM) y = rect.bottom - lh;
  }
  // Needs a second pass, because each line's x depends on its final width.
  for (PlacedLine& pl : layout.lines) {
    if (flags & DT_CENTER) pl.x = rect.left + (rect.Width() - pl.width) / 2;
    else if (flags & DT_RIGHT) pl.x = rect.right - pl.width;
    else pl.x = rect.left;
    pl.y = y;
    y += lh;
  }
  // Starts at the left and top of rect whatever the alignment, so it gives the size of the text
  // rather than its place. Empty text has no width but keeps the height of one line.
  layout.bounds = {rect.left, rect.top, rect.left + maxWidth, rect.top + total};
  if (text.empty()) layout.bounds.right = rect.left;
  return layout;
}

}  // namespace q9ctl
