/*
 * Draws or measures text with a small set of HTML tags, and turns colour texts into colour values.
 * RenderHtml builds a Renderer for one pass: Run escapes the entities, then hands plain stretches
 * to TextRun and markup to Tag, which changes the font, colour and link state that later runs use.
 * TextRun lets Words break a run into lines, and Words sends each line to Output, which either
 * records its extent or draws it. Measuring and drawing share this path, so both break lines by
 * the same rule.
 */
#include "ctl_html.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

using q9ctl::RGB;

namespace {

constexpr COLORREF Hex(std::uint32_t rrggbb) { return RGB((rrggbb >> 16) & 0xFF, (rrggbb >> 8) & 0xFF, rrggbb & 0xFF); }

// Reads an optionally signed decimal number at p (after blanks), saturating at +-10^7.
long ReadNumber(const char*& p) {
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  // The sign is consumed even when no digit follows; the result is then 0.
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  long v = 0;
  while (*p >= '0' && *p <= '9') {
    // Once v has reached 10000000, further digits are consumed but ignored. So v stays below
    // 100000000, fits a 32-bit long, and p still ends up behind the whole number.
    if (v < 10000000) v = v * 10 + (*p - '0');
    ++p;
  }
  return negative ? -v : v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hexadecimal digits as strtoul reads them: it stops at the first that is not one.
int HexPair(const char* p) {
  int a = HexDigit(p[0]);
  if (a < 0) return 0;
  // p[1] is read only after p[0] proved to be a digit, so a text that ends at p[0] is not read
  // past its terminator.
  int b = HexDigit(p[1]);
  return b < 0 ? a : a * 16 + b;
}

}  // namespace

// Built on the first call and shared from then on. SetColorFromString searches it from the front,
// so its order carries no meaning beyond the first match winning.
const std::vector<CXNamedColors::Named>& CXNamedColors::Table() {
  static const std::vector<Named> table = {
      {"AliceBlue", Hex(0xF0F8FF)}, {"AntiqueWhite", Hex(0xFAEBD7)}, {"Aqua", Hex(0x00FFFF)},
      {"Aquamarine", Hex(0x7FFFD4)}, {"Azure", Hex(0xF0FFFF)}, {"Beige", Hex(0xF5F5DC)},
      {"Bisque", Hex(0xFFE4C4)}, {"Black", Hex(0x000000)}, {"BlanchedAlmond", Hex(0xFFEBCD)},
      {"Blue", Hex(0x0000FF)}, {"BlueViolet", Hex(0x8A2BE2)}, {"Brown", Hex(0xA52A2A)},
      {"BurlyWood", Hex(0xDEB887)}, {"CadetBlue", Hex(0x5F9EA0)}, {"Chartreuse", Hex(0x7FFF00)},
      {"Chocolate", Hex(0xD2691E)}, {"Coral", Hex(0xFF7F50)}, {"CornflowerBlue", Hex(0x6495ED)},
      {"Cornsilk", Hex(0xFFF8DC)}, {"Crimson", Hex(0xDC143C)}, {"Cyan", Hex(0x00FFFF)},
      {"DarkBlue", Hex(0x00008B)}, {"DarkCyan", Hex(0x008B8B)}, {"DarkGoldenRod", Hex(0xB8860B)},
      {"DarkGray", Hex(0xA9A9A9)}, {"DarkGreen", Hex(0x006400)}, {"DarkKhaki", Hex(0xBDB76B)},
      {"DarkMagenta", Hex(0x8B008B)}, {"DarkOliveGreen", Hex(0x556B2F)}, {"DarkOrange", Hex(0xFF8C00)},
      {"DarkOrchid", Hex(0x9932CC)}, {"DarkRed", Hex(0x8B0000)}, {"DarkSalmon", Hex(0xE9967A)},
      {"DarkSeaGreen", Hex(0x8FBC8F)}, {"DarkSlateBlue", Hex(0x483D8B)}, {"DarkSlateGray", Hex(0x2F4F4F)},
      {"DarkTurquoise", Hex(0x00CED1)}, {"DarkViolet", Hex(0x9400D3)}, {"DeepPink", Hex(0xFF1493)},
      {"DeepSkyBlue", Hex(0x00BFFF)}, {"DimGray", Hex(0x696969)}, {"DodgerBlue", Hex(0x1E90FF)},
      {"FireBrick", Hex(0xB22222)}, {"FloralWhite", Hex(0xFFFAF0)}, {"ForestGreen", Hex(0x228B22)},
      {"Fuchsia", Hex(0xFF00FF)}, {"Gainsboro", Hex(0xDCDCDC)}, {"GhostWhite", Hex(0xF8F8FF)},
      {"Gold", Hex(0xFFD700)}, {"GoldenRod", Hex(0xDAA520)}, {"Gray", Hex(0x808080)},
      {"Green", Hex(0x008000)}, {"GreenYellow", Hex(0xADFF2F)}, {"HoneyDew", Hex(0xF0FFF0)},
      {"HotPink", Hex(0xFF69B4)}, {"IndianRed", Hex(0xCD5C5C)}, {"Indigo", Hex(0x4B0082)},
      {"Ivory", Hex(0xFFFFF0)}, {"Khaki", Hex(0xF0E68C)}, {"Lavender", Hex(0xE6E6FA)},
      {"LavenderBlush", Hex(0xFFF0F5)}, {"LawnGreen", Hex(0x7CFC00)}, {"LemonChiffon", Hex(0xFFFACD)},
      {"LightBlue", Hex(0xADD8E6)}, {"LightCoral", Hex(0xF08080)}, {"LightCyan", Hex(0xE0FFFF)},
      {"LightGoldenRodYellow", Hex(0xFAFAD2)}, {"LightGreen", Hex(0x90EE90)}, {"LightGrey", Hex(0xD3D3D3)},
      {"LightPink", Hex(0xFFB6C1)}, {"LightSalmon", Hex(0xFFA07A)}, {"LightSeaGreen", Hex(0x20B2AA)},
      {"LightSkyBlue", Hex(0x87CEFA)}, {"LightSlateGray", Hex(0x778899)}, {"LightSteelBlue", Hex(0xB0C4DE)},
      {"LightYellow", Hex(0xFFFFE0)}, {"Lime", Hex(0x00FF00)}, {"LimeGreen", Hex(0x32CD32)},
      {"Linen", Hex(0xFAF0E6)}, {"Magenta", Hex(0xFF00FF)}, {"Maroon", Hex(0x800000)},
      {"MediumAquaMarine", Hex(0x66CDAA)}, {"MediumBlue", Hex(0x0000CD)}, {"MediumOrchid", Hex(0xBA55D3)},
      {"MediumPurple", Hex(0x9370DB)}, {"MediumSeaGreen", Hex(0x3CB371)}, {"MediumSlateBlue", Hex(0x7B68EE)},
      {"MediumSpringGreen", Hex(0x00FA9A)}, {"MediumTurquoise", Hex(0x48D1CC)}, {"MediumVioletRed", Hex(0xC71585)},
      {"MidnightBlue", Hex(0x191970)}, {"MintCream", Hex(0xF5FFFA)}, {"MistyRose", Hex(0xFFE4E1)},
      {"Moccasin", Hex(0xFFE4B5)}, {"NavajoWhite", Hex(0xFFDEAD)}, {"Navy", Hex(0x000080)},
      {"OldLace", Hex(0xFDF5E6)}, {"Olive", Hex(0x808000)}, {"OliveDrab", Hex(0x6B8E23)},
      {"Orange", Hex(0xFFA500)}, {"OrangeRed", Hex(0xFF4500)}, {"Orchid", Hex(0xDA70D6)},
      {"PaleGoldenRod", Hex(0xEEE8AA)}, {"PaleGreen", Hex(0x98FB98)}, {"PaleTurquoise", Hex(0xAFEEEE)},
      {"PaleVioletRed", Hex(0xDB7093)}, {"PapayaWhip", Hex(0xFFEFD5)}, {"PeachPuff", Hex(0xFFDAB9)},
      {"Peru", Hex(0xCD853F)}, {"Pink", Hex(0xFFC0CB)}, {"Plum", Hex(0xDDA0DD)},
      {"PowderBlue", Hex(0xB0E0E6)}, {"Purple", Hex(0x800080)}, {"Red", Hex(0xFF0000)},
      {"RosyBrown", Hex(0xBC8F8F)}, {"RoyalBlue", Hex(0x4169E1)}, {"SaddleBrown", Hex(0x8B4513)},
      {"Salmon", Hex(0xFA8072)}, {"SandyBrown", Hex(0xF4A460)}, {"SeaGreen", Hex(0x2E8B57)},
      {"SeaShell", Hex(0xFFF5EE)}, {"Sienna", Hex(0xA0522D)}, {"Silver", Hex(0xC0C0C0)},
      {"SkyBlue", Hex(0x87CEEB)}, {"SlateBlue", Hex(0x6A5ACD)}, {"SlateGray", Hex(0x708090)},
      {"Snow", Hex(0xFFFAFA)}, {"SpringGreen", Hex(0x00FF7F)}, {"SteelBlue", Hex(0x4682B4)},
      {"Tan", Hex(0xD2B48C)}, {"Teal", Hex(0x008080)}, {"Thistle", Hex(0xD8BFD8)},
      {"Tomato", Hex(0xFF6347)}, {"Turquoise", Hex(0x40E0D0)}, {"Violet", Hex(0xEE82EE)},
      {"Wheat", Hex(0xF5DEB3)}, {"White", Hex(0xFFFFFF)}, {"WhiteSmoke", Hex(0xF5F5F5)},
      {"Yellow", Hex(0xFFFF00)}, {"YellowGreen", Hex(0x9ACD32)},
  };
  return table;
}

// Takes "r,g,b", "#RRGGBB" or a colour name, tried in that order. A text that fits none of them
// leaves the colour at 0, which is black.
void CXNamedColors::SetColorFromString(const std::string& text) {
  m_colour = 0;
  const std::size_t c1 = text.find(',');
  if (c1 != std::string::npos) {
    // Read up to a zero byte, as the text's characters go.
    const std::string t = text.substr(0, text.find('\0'));
    const char* p = t.c_str();
    // The mask keeps the low byte and does not clamp: 256 becomes 0 and -1 becomes 255.
    int r = static_cast<int>(ReadNumber(p)) & 0xFF, g = 0, b = 0;
    // c1 was found in the whole text, while t ends at the first zero byte. If the comma lies
    // behind that byte, green and blue stay 0.
    if (c1 < t.size()) {
      p = t.c_str() + c1 + 1;
      g = static_cast<int>(ReadNumber(p)) & 0xFF;
      const std::size_t c2 = t.find(',', c1 + 1);
      if (c2 != std::string::npos) {
        p = t.c_str() + c2 + 1;
        b = static_cast<int>(ReadNumber(p)) & 0xFF;
      }
    }
    m_colour = RGB(r, g, b);
    return;
  }
  // A '#' anywhere rules out a name, so a malformed hexadecimal colour ends as black without a
  // search of the table.
  if (text.find('#') != std::string::npos) {
    if (text.size() == 7 && text[0] == '#')
      m_colour = RGB(HexPair(text.c_str() + 1), HexPair(text.c_str() + 3), HexPair(text.c_str() + 5));
    return;
  }
  for (const Named& n : Table())
    if (strcasecmp(n.name, text.c_str()) == 0) {
      m_colour = n.colour;
      return;
    }
}

namespace q9ctl {

namespace {

// Marks an entity inside escaped text. Escape removes this byte from the input, so after it each
// one is followed by a code letter.
constexpr char kEscape = '\x01';
struct Entity {
  const char* name;
  const char* utf8;
};
// The escape code of an entity is 'A' plus its index.
constexpr Entity kEntities[] = {
    {"&amp;", "&"},           {"&bull;", "\xE2\x80\xA2"}, {"&copy;", "\xC2\xA9"},  {"&euro;", "\xE2\x82\xAC"},
    {"&gt;", ">"},            {"&iquest;", "\xC2\xBF"},   {"&lt;", "<"},           {"&nbsp;", "\xC2\xA0"},
    {"&para;", "\xC2\xB6"},   {"&pound;", "\xC2\xA3"},    {"&quot;", "\""},        {"&reg;", "\xC2\xAE"},
    {"&trade;", "\xE2\x84\xA2"},
};
// With 13 entries the codes run from 'A' to 'M'. None of them is a blank, a line end or '<', so
// the scans for those characters cannot stop inside an escape.
constexpr int kEntityCount = sizeof(kEntities) / sizeof(kEntities[0]);

// Entities become two-character escapes; a stray escape character in the
// text is dropped, so nothing but an entity is ever read as one.
std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == kEscape) {
      ++i;
      continue;
    }
    if (text[i] == '&') {
      bool matched = false;
      for (int e = 0; e < kEntityCount; ++e) {
        std::size_t n = std::strlen(kEntities[e].name);
        // The comparison is case-sensitive and includes the closing semicolon. An '&' that begins
        // no known entity is copied as ordinary text.
        if (text.compare(i, n, kEntities[e].name) == 0) {
          out.push_back(kEscape);
          out.push_back(static_cast<char>('A' + e));
          i += n;
          matched = true;
          break;
        }
      }
      if (matched) continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

// The text as it is shown: escapes become their characters.
std::string Unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == kEscape && i + 1 < text.size()) {
      int e = text[i + 1] - 'A';
      // A code outside the table yields nothing, yet both characters are skipped. Output is not
      // scanned again, so an escaped ampersand followed by "lt;" stays literal text.
      if (e >= 0 && e < kEntityCount) out += kEntities[e].utf8;
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Needs at <= s.size(), because the unsigned subtraction would wrap otherwise.
bool StartsWithNoCase(const std::string& s, std::size_t at, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  return s.size() - at >= n && strncasecmp(s.c_str() + at, prefix, n) == 0;
}

// Font heights stay within what a font can be made of, whatever the markup asks.
int ClampHeight(long h) { return static_cast<int>(std::max(-100000L, std::min(100000L, h))); }

// One pass over one text. lineTop_ is a coordinate in the client area's own system, while pos_
// counts from area_.left; together they are the place where the next run starts.
class Renderer {
 public:
  Renderer(const HtmlDefaults& d, const Rect& client, bool measure, int measureWidth, HtmlSurface& s)
      : d_(d), s_(s), measure_(measure), area_(client), initial_(d.font), font_(d.font) {
    // The given width replaces the client's only when measuring; drawing uses the client rectangle
    // as it is.
    if (measure && measureWidth > 0) area_.right = area_.left + measureWidth;
    lineTop_ = area_.top;
    text_ = d.text;
    back_ = d.background;
  }

  HtmlRenderResult Run(const std::string& raw) {
    if (!measure_) s_.FillRect(area_, d_.background);
    // Escaping comes before the search for '<', so a less-than sign written as an entity is shown
    // and cannot open a tag.
    const std::string t = Escape(raw);
    std::size_t i = 0;
    const std::size_t n = t.size();
    while (i < n) {
      if (t[i] != '<') {
        std::size_t next = t.find('<', i);
        if (next == std::string::npos) next = n;
        TextRun(t.substr(i, next - i));
        i = next;
        continue;
      }
      // Tag answers an index beyond i on each of its paths, which is what ends this loop.
      i = Tag(t, i);
    }
    HtmlRenderResult r;
    if (measure_) {
      // The 3 matches the fit test in Words, which wants a width strictly below the room less 2. A
      // line ending at 50 gives 53, and at that width the room is 51, so the line fits again
      // without breaking.
      r.measured = {0, 0, maxEnd_ + 3, maxBottom_};
      r.lines = lines_;
    }
    r.hotAreas = std::move(hot_);
    return r;
  }

 private:
  // Ties a tag to the counter it raises or lowers, so that Tag can treat the plain style tags in
  // one loop.
  struct Simple {
    const char* tag;
    int* counter;
    int delta;
  };

  // Handles the markup at t[i] ('<'); answers where the text goes on.
  std::size_t Tag(const std::string& t, std::size_t i) {
    // Counters rather than flags let tags nest: after two B tags and one closing tag the text is
    // still bold. The names include the closing bracket, so B does not match the start of BR or
    // BIG.
    const Simple simple[] = {
        {"<B>", &bold_, 1},        {"</B>", &bold_, -1},         {"<I>", &italic_, 1},      {"</I>", &italic_, -1},
        {"<U>", &underline_, 1},   {"</U>", &underline_, -1},    {"<STRIKE>", &strike_, 1}, {"</STRIKE>", &strike_, -1},
        {"<CENTER>", &centre_, 1}, {"</CENTER>", &centre_, -1},  {"<SUB>", &sub_, 1},       {"</SUB>", &sub_, -1},
        {"<SUP>", &sup_, 1},       {"</SUP>", &sup_, -1},
    };
    for (const Simple& s : simple)
      if (StartsWithNoCase(t, i, s.tag)) {
        *s.counter = std::max(0, *s.counter + s.delta);
        return i + std::strlen(s.tag);
      }
    // Closing SMALL does the same step as opening BIG, so a pair undoes itself. The lengths
    // returned are those of the two spellings.
    if (StartsWithNoCase(t, i, "<BIG>") || StartsWithNoCase(t, i, "</SMALL>")) {
      Bigger(true);
      return i + (t[i + 1] == '/' ? 8 : 5);
    }
    if (StartsWithNoCase(t, i, "<SMALL>") || StartsWithNoCase(t, i, "</BIG>")) {
      Bigger(false);
      return i + (t[i + 1] == '/' ? 6 : 7);
    }
    // Goes back to the defaults, not to the state before the matching opening tag, so it ends all
    // nested FONT tags at once, along with CODE and the size steps of BIG and SMALL. Bold, italic
    // and the like survive, because they are counted apart from font_.
    if (StartsWithNoCase(t, i, "</FONT>")) {
      text_ = d_.text;
      back_ = d_.background;
      font_ = initial_;
      return i + 7;
    }
    if (StartsWithNoCase(t, i, "<CODE>")) {
      font_.face = "Courier New";
      return i + 6;
    }
    if (StartsWithNoCase(t, i, "</CODE>")) {
      // Restores face and height from the start font but leaves the colours alone.
      font_ = initial_;
      return i + 7;
    }
    if (StartsWithNoCase(t, i, "</A>")) {
      inLink_ = false;
      return i + 4;
    }
    if (StartsWithNoCase(t, i, "<BR>")) {
      // Sent as a line end through TextRun, so a break follows the same path as one in the text.
      TextRun("\n");
      return i + 4;
    }
    const bool font = StartsWithNoCase(t, i, "<FONT"), link = StartsWithNoCase(t, i, "<A HREF="),
               rule = StartsWithNoCase(t, i, "<HR");
    if (font || link || rule) {
      std::size_t close = t.find('>', i);
      if (close == std::string::npos) {
        // A tag without its end: the rest is shown as text.
        TextRun(t.substr(i));
        return t.size();
      }
      // The prefix holds no '>', so close is at least i + 5 and the length cannot wrap.
      if (font) FontAttributes(t.substr(i + 5, close - i - 5));
      if (link) {
        address_.clear();
        // Blanks are dropped, but quotes around the address stay in it; GotoURL strips them.
        // Entities are decoded last, so an escaped ampersand arrives as a plain one.
        for (std::size_t k = i + 8; k < close; ++k)
          if (t[k] != ' ') address_.push_back(t[k]);
        address_ = Unescape(address_);
        inLink_ = true;
      }
      if (rule) {
        std::string attrs = t.substr(i + 3, close - i - 3);
        // Finds the first SIZE in any letter case and ignores later ones. The scans after it rely
        // on the terminator of c_str() to stop.
        for (std::size_t k = 0; k + 4 <= attrs.size(); ++k)
          if (strncasecmp(attrs.c_str() + k, "SIZE", 4) == 0) {
            const char* p = attrs.c_str() + k + 4;
            while (*p == ' ') ++p;
            if (*p == '=') {
              ++p;
              while (*p == ' ' || *p == '"') ++p;
              // A rule is at most 10000 pixels thick, whatever the markup asks.
              ruleThickness_ = static_cast<int>(std::max(0L, std::min(10000L, ReadNumber(p))));
            }
            break;
          }
        // Ends the current line first, so that the rule starts below it and not across its text.
        TextRun("\n");
        pendingRule_ = true;
        FinishRule();
      }
      return close + 1;
    }
    // Any other "<" is text, up to the next one.
    std::size_t next = t.find('<', i + 1);
    if (next == std::string::npos) next = t.size();
    TextRun(t.substr(i, next - i));
    return next;
  }

  // Moves the height away from zero or towards it, so it works for both signs: bigger turns 12
  // into 13 and -12 into -13.
  void Bigger(bool bigger) {
    long h = font_.height;
    if (bigger) h += h < 0 ? -1 : 1;
    else h += h < 0 ? 1 : -1;
    font_.height = ClampHeight(h);
  }

  // Reads attributes of the form name="value". An unknown word is skipped up to the next blank,
  // and a missing quote ends the reading while attributes already applied stay.
  void FontAttributes(const std::string& a) {
    std::size_t k = 0;
    while (k < a.size()) {
      while (k < a.size() && a[k] == ' ') ++k;
      if (k >= a.size()) break;
      // The index in this list is the value of which tested below, so the order must stay in step
      // with those tests.
      const char* names[] = {"COLOR", "BGCOLOR", "FACE", "SIZE"};
      int which = -1;
      for (int w = 0; w < 4; ++w)
        if (StartsWithNoCase(a, k, names[w])) {
          which = w;
          break;
        }
      if (which < 0) {
        while (k < a.size() && a[k] != ' ') ++k;
        continue;
      }
      std::size_t q1 = a.find('"', k);
      if (q1 == std::string::npos) break;
      std::size_t q2 = a.find('"', q1 + 1);
      if (q2 == std::string::npos) break;
      std::string value = Unescape(a.substr(q1 + 1, q2 - q1 - 1));
      if (which == 0) text_ = CXNamedColors(value).GetRGB();
      if (which == 1) back_ = CXNamedColors(value).GetRGB();
      if (which == 2) font_.face = value.substr(0, 31);
      if (which == 3) {
        const char* p = value.c_str();
        // SIZE is relative to the current height and is subtracted: from -12, a size of 2 gives
        // -14 and a size of -2 gives -10.
        font_.height = ClampHeight(static_cast<long>(font_.height) - ReadNumber(p));
      }
      k = q2 + 1;
    }
  }

  // Weight and the style flags come from the counters alone and replace whatever the default font
  // carried.
  HtmlFont RunFont() const {
    HtmlFont f = font_;
    f.weight = bold_ ? 700 : 400;
    f.italic = italic_ != 0;
    f.underline = underline_ != 0;
    f.strikeOut = strike_ != 0;
    return f;
  }

  void TextRun(const std::string& run) {
    const HtmlFont f = RunFont();
    // The height of "X" stands for the whole run, so the lines of a run advance evenly whatever
    // characters they hold.
    const int h = s_.TextExtent(f, "X").cy;
    int shift = 0;
    // Subscript moves down and superscript up by half the ascent; when both are open, subscript
    // wins.
    if (sub_) shift = s_.Ascent(f) / 2;
    else if (sup_) shift = -(s_.Ascent(f) / 2);
    // Added before Words and taken off after it, so line advances made inside Words are kept while
    // the shift itself does not last.
    lineTop_ += shift;
    const int runWidth = s_.TextExtent(f, Unescape(run)).cx;
    // Each run is centred by itself from its full width: an area of 200 and a run of 60 give pos_
    // 70. A run wider than the area starts at 0.
    if (centre_) pos_ = std::max(0, (area_.right - area_.left - runWidth) / 2);
    Words(run, f, h);
    lineTop_ -= shift;
    if (!measure_ && inLink_) {
      // pos_ now stands at the end of the run, so the start is found by going back runWidth: an
      // end at 50 and a width of 30 give 20 to 50.
      hot_.push_back({{area_.left + pos_ - runWidth, lineTop_, area_.left + pos_, lineTop_ + h}, address_});
    }
    FinishRule();
  }

  void FinishRule() {
    if (!pendingRule_) return;
    if (!measure_ && ruleThickness_ > 0)
      s_.FillRect({area_.left, lineTop_, area_.right, lineTop_ + ruleThickness_}, text_);
    // Advances when measuring too, so text below a rule lands at the same height in both modes.
    lineTop_ += ruleThickness_;
    pos_ = 0;
    pendingRule_ = false;
  }

  // Stops the layout early when drawing; measuring has no bottom and goes through the whole text.
  bool AtBottom() const { return !measure_ && lineTop_ >= area_.bottom - 1; }

  void Output(const std::string& line, const HtmlFont& f, int h) {
    const std::string shown = Unescape(line);
    if (measure_) {
      int end = pos_ + s_.TextExtent(f, shown).cx;
      maxEnd_ = std::max(maxEnd_, end);
      maxBottom_ = std::max(maxBottom_, lineTop_ + h);
      // Several runs can share a line, so a line is counted only when its top differs from the
      // last one counted. counted_ covers the first line, whose top may equal the initial 0.
      if (!counted_ || lineTop_ != countedTop_) {
        ++lines_;
        counted_ = true;
        countedTop_ = lineTop_;
      }
    } else if (lineTop_ + h <= area_.bottom && !shown.empty()) {
      s_.DrawText(f, text_, back_, area_.left + pos_, lineTop_, shown);
    }
  }

  // Lays one run out word by word from the current position.
  void Words(const std::string& run, const HtmlFont& f, int h) {
    if (AtBottom()) return;
    std::size_t i = 0;
    // Blanks at the start of a line are dropped; after earlier text on the line they separate two
    // runs and must stay.
    if (pos_ == 0)
      while (i < run.size() && run[i] == ' ') ++i;
    std::string line;
    // Reads pos_ at each call, so the room grows again once a break has reset pos_ to 0.
    auto avail = [&] { return area_.right - area_.left - pos_ - 2; };
    auto width = [&](const std::string& s) { return s_.TextExtent(f, Unescape(s)).cx; };
    while (i < run.size() && !AtBottom()) {
      std::string word;
      bool forced = false;
      while (i < run.size()) {
        char c = run[i];
        // The escape and its code are copied as a pair. A non-breaking space therefore stays
        // inside its word and gives no place to break.
        if (c == kEscape && i + 1 < run.size()) {
          word.push_back(c);
          word.push_back(run[i + 1]);
          i += 2;
          continue;
        }
        ++i;
        if (c == '\r') continue;
        if (c == '\n') {
          forced = true;
          break;
        }
        word.push_back(c);
        if (c == ' ') break;
      }
      // The first word of a line is taken without a width test. A word wider than the area thus
      // stays whole on a line of its own, and no empty line is put before it.
      if (!line.empty() || pos_ > 0) {
        std::string candidate = line + word;
        if (width(candidate) < avail()) {
          line = std::move(candidate);
        } else {
          Output(line, f, h);
          lineTop_ += h;
          pos_ = 0;
          line = std::move(word);
        }
      } else {
        line = std::move(word);
      }
      if (forced) {
        // Sent even when line is empty, so that a blank line counts when measuring.
        Output(line, f, h);
        line.clear();
        lineTop_ += h;
        pos_ = 0;
      }
    }
    if (!line.empty() && !AtBottom()) {
      Output(line, f, h);
      // Leaves the position behind the text, where the next run carries on in the same line.
      pos_ += width(line);
    }
  }

  const HtmlDefaults& d_;
  HtmlSurface& s_;
  const bool measure_;
  Rect area_;
  const HtmlFont initial_;
  HtmlFont font_;
  COLORREF text_ = 0, back_ = 0;
  int bold_ = 0, italic_ = 0, underline_ = 0, strike_ = 0, centre_ = 0, sub_ = 0, sup_ = 0;
  bool pendingRule_ = false;
  // Starts at 2 and changes only when an HR tag gives a SIZE.
  int ruleThickness_ = 2;
  bool inLink_ = false;
  std::string address_;
  int lineTop_ = 0, pos_ = 0;
  int maxEnd_ = 0, maxBottom_ = 0, lines_ = 0;
  bool counted_ = false;
  int countedTop_ = 0;
  std::vector<HtmlHotArea> hot_;
};

}  // namespace

HtmlRenderResult RenderHtml(const std::string& text, const HtmlDefaults& defaults, const Rect& client, bool measure,
                            int measureWidth, HtmlSurface& surface) {
  Renderer r(defaults, client, measure, measureWidth, surface);
  return r.Run(text);
}

// Decodes entities but leaves tags as they are; escape bytes in the input are lost.
std::string ReplaceEntities(const std::string& text) { return Unescape(Escape(text)); }

}  // namespace q9ctl
