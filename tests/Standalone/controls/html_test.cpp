// The HTML static's engine: colour texts, runs and their styles, entities,
// word wrap and measuring, with a fixed-width surface.
#include <gtest/gtest.h>

#include <string>

#include "ctl_html.h"
#include "fixed_surface.h"

using namespace q9ctl;
using q9test::FixedSurface;

namespace {

HtmlDefaults Defaults() {
  HtmlDefaults d;
  d.text = RGB(1, 2, 3);
  d.background = RGB(250, 250, 250);
  d.font.face = "MS Shell Dlg 2";
  d.font.height = -12;
  return d;
}

FixedSurface Draw(const std::string& text, int width = 400, int height = 200) {
  FixedSurface s;
  RenderHtml(text, Defaults(), {0, 0, width, height}, false, 0, s);
  return s;
}

// The area of 10 by 10 is deliberately far too small: the width for wrapping must come from the
// separate argument, or the line counts below would differ.
HtmlRenderResult Measure(const std::string& text, int width) {
  FixedSurface s;
  HtmlRenderResult r = RenderHtml(text, Defaults(), {0, 0, 10, 10}, true, width, s);
  EXPECT_TRUE(s.drawn.empty());
  return r;
}

TEST(NamedColors, ColourTexts) {
  // Names match in any case, and an unknown one gives 0, which is black. Of comma-separated
  // numbers only the low byte counts, so 300 becomes 44 and -1 becomes 255, and a part left out is
  // 0.
  const std::pair<const char*, COLORREF> rows[] = {
      {"red", RGB(255, 0, 0)},          {"ReD", RGB(255, 0, 0)},         {"AliceBlue", RGB(240, 248, 255)},
      {"yellowgreen", RGB(154, 205, 50)}, {"grey", 0},                    {"lightgray", 0},
      {"LightGrey", RGB(211, 211, 211)}, {"#00FF80", RGB(0, 255, 128)},  {"#00ff8", 0},
      {"x#00FF80", 0},                   {"10,20,30", RGB(10, 20, 30)},   {" 10, 20 , 30", RGB(10, 20, 30)},
      {"256,1", RGB(0, 1, 0)},           {"300,511,-1", RGB(44, 255, 255)}, {"nosuch", 0},
      {"", 0},
  };
  for (auto [text, colour] : rows) EXPECT_EQ(CXNamedColors(text).GetRGB(), colour) << text;
  // A zero byte ends the text: the numbers behind it are not read.
  EXPECT_EQ(CXNamedColors(std::string("7\0,1,2", 6)).GetRGB(), RGB(7, 0, 0));
  const auto& table = CXNamedColors::Table();
  ASSERT_EQ(table.size(), 140u);
  // The order is strict and ignores case, which also rules out a name listed twice.
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(strcasecmp(table[i - 1].name, table[i].name), 0);
}

TEST(HtmlRuns, StylesInAnyCaseMakeThreeRuns) {
  FixedSurface s = Draw("<b>bold</B> plain <I>italic</i>");
  ASSERT_EQ(s.drawn.size(), 3u);
  EXPECT_EQ(s.drawn[0].s, "bold");
  EXPECT_EQ(s.drawn[0].font.weight, 700);
  EXPECT_EQ(s.drawn[1].s, " plain ");
  EXPECT_EQ(s.drawn[1].font.weight, 400);
  EXPECT_FALSE(s.drawn[1].font.italic);
  EXPECT_EQ(s.drawn[1].x, 24);
  EXPECT_EQ(s.drawn[2].s, "italic");
  EXPECT_TRUE(s.drawn[2].font.italic);
  // The four characters of "bold" take 24 pixels and the seven of " plain ", blanks included, take
  // 42.
  EXPECT_EQ(s.drawn[2].x, 24 + 42);
  for (const auto& d : s.drawn) {
    EXPECT_EQ(d.text, RGB(1, 2, 3));
    EXPECT_EQ(d.background, RGB(250, 250, 250));
    EXPECT_EQ(d.y, 0);
  }
  // The client area is filled with the background first.
  ASSERT_FALSE(s.filled.empty());
  EXPECT_EQ(s.filled[0].rect, (Rect{0, 0, 400, 200}));
}

TEST(HtmlRuns, CountersNeverGoBelowZero) {
  // If the leading end tag took the count to -1, two opened and one closed would leave 0, and "c"
  // would come out in normal weight.
  FixedSurface s = Draw("</B>a<B><B>b</B>c</b>d<U>e</U><STRIKE>f</STRIKE>");
  ASSERT_EQ(s.drawn.size(), 6u);
  EXPECT_EQ(s.drawn[0].font.weight, 400);
  EXPECT_EQ(s.drawn[1].font.weight, 700);
  EXPECT_EQ(s.drawn[2].font.weight, 700);  // two opened, one closed
  EXPECT_EQ(s.drawn[3].font.weight, 400);
  EXPECT_TRUE(s.drawn[4].font.underline);
  EXPECT_TRUE(s.drawn[5].font.strikeOut);
}

TEST(HtmlRuns, EntitiesAreTextNeverMarkup) {
  FixedSurface s = Draw("&lt;b&gt;x&LT;y &amp; &copy;&euro;&trade;&quot;&bull;");
  ASSERT_EQ(s.drawn.size(), 1u);
  // Entity names are case-sensitive, so "&LT;" stays as it is. The decoded "<b>" is plain text: it
  // starts no new run and changes no weight.
  EXPECT_EQ(s.drawn[0].s, "<b>x&LT;y & \xC2\xA9\xE2\x82\xAC\xE2\x84\xA2\"\xE2\x80\xA2");
  EXPECT_EQ(s.drawn[0].font.weight, 400);
  // The last "&gt" has no semicolon and is therefore left alone.
  EXPECT_EQ(ReplaceEntities("&para;&pound;&reg;&iquest;&nbsp;&gt"), "\xC2\xB6\xC2\xA3\xC2\xAE\xC2\xBF\xC2\xA0&gt");
  // A stray escape character in the text is not taken for an entity.
  EXPECT_EQ(ReplaceEntities(std::string("a\x01" "Bb")), "aBb");
}

TEST(HtmlRuns, FontTagsAndCode) {
  FixedSurface s = Draw(
      "<FONT COLOR=\"red\" BGCOLOR=\"#000080\">r</FONT>d<font color=\"0,128,0\" face=\"Arial\" size=\"2\">g</font>"
      "<font color=\"nosuch\">k</font><CODE>c</CODE><BIG>b</BIG><SMALL>s</SMALL>");
  ASSERT_EQ(s.drawn.size(), 7u);
  EXPECT_EQ(s.drawn[0].text, RGB(255, 0, 0));
  EXPECT_EQ(s.drawn[0].background, RGB(0, 0, 128));
  EXPECT_EQ(s.drawn[1].text, RGB(1, 2, 3));
  EXPECT_EQ(s.drawn[1].background, RGB(250, 250, 250));
  EXPECT_EQ(s.drawn[2].text, RGB(0, 128, 0));
  EXPECT_EQ(s.drawn[2].font.face, "Arial");
  // A size of 2 is added to the default height of 12, giving 14. BIG adds one and SMALL takes one
  // away.
  EXPECT_EQ(s.drawn[2].font.height, -14);
  // An unknown colour name in a tag gives black, not the default text colour.
  EXPECT_EQ(s.drawn[3].text, 0u);
  EXPECT_EQ(s.drawn[4].font.face, "Courier New");
  EXPECT_EQ(s.drawn[5].font.height, -13);
  EXPECT_EQ(s.drawn[6].font.height, -11);
}

TEST(HtmlRuns, ATagWithoutItsEndShowsTheRestAsText) {
  for (const char* text : {"a<FONT color=\"red\" b", "a<A HREF=x", "a<HR SIZE=3"}) {
    // The width of 2000 keeps the rest on one line, since wrapping would split it into more runs.
    FixedSurface s = Draw(text, 2000);
    ASSERT_EQ(s.drawn.size(), 2u) << text;
    EXPECT_EQ(s.drawn[1].s, std::string(text).substr(1));
  }
  FixedSurface other = Draw("1 <2 and <x>");
  ASSERT_EQ(other.drawn.size(), 3u);
  EXPECT_EQ(other.drawn[1].s, "<2 and ");
  EXPECT_EQ(other.drawn[2].s, "<x>");
}

TEST(HtmlWrap, WordsWrapAndNoBreakBlanksHold) {
  // 21 characters fit a 130-pixel line: width(line + word) < 130 - 2.
  FixedSurface s = Draw("aaaa bbbb cccc eeee&nbsp;ffff gggg", 130);
  ASSERT_EQ(s.drawn.size(), 2u);
  EXPECT_EQ(s.drawn[0].s, "aaaa bbbb cccc ");
  EXPECT_EQ(s.drawn[1].s, "eeee\xC2\xA0" "ffff gggg");
  EXPECT_EQ(s.drawn[1].y, 14);
  EXPECT_EQ(s.drawn[1].x, 0);
  // A word wider than the control overflows on a line of its own.
  FixedSurface wide = Draw("ab averyveryverylongword cd", 60);
  ASSERT_EQ(wide.drawn.size(), 3u);
  EXPECT_EQ(wide.drawn[1].s, "averyveryverylongword ");
  EXPECT_EQ(wide.drawn[1].x, 0);
  EXPECT_EQ(wide.drawn[2].y, 28);
  // Nothing is drawn below the area.
  FixedSurface cut = Draw("one<BR>two<BR>three", 100, 30);
  ASSERT_EQ(cut.drawn.size(), 2u);
}

TEST(HtmlWrap, RulesAndLineBreaks) {
  FixedSurface s = Draw("a<HR SIZE=4>b<HR>c<BR>d");
  // The first fill is the background, so the rules start at the second.
  std::vector<FixedSurface::Filled> rules(s.filled.begin() + 1, s.filled.end());
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].rect, (Rect{0, 14, 400, 18}));
  EXPECT_EQ(rules[0].colour, RGB(1, 2, 3));
  // The second rule gives no size and takes over the 4 pixels of the first. Line "b" runs from 18
  // to 32, which is where this rule starts.
  EXPECT_EQ(rules[1].rect, (Rect{0, 32, 400, 36}));  // keeps the thickness
  ASSERT_EQ(s.drawn.size(), 4u);
  EXPECT_EQ(s.drawn[1].y, 18);
  EXPECT_EQ(s.drawn[2].y, 36);
  EXPECT_EQ(s.drawn[3].y, 50);
}

TEST(HtmlWrap, CentreSubAndSuperscript) {
  FixedSurface s = Draw("<CENTER>mid</CENTER><BR>x<SUB>2</SUB><SUP>3</SUP>", 100);
  ASSERT_EQ(s.drawn.size(), 4u);
  EXPECT_EQ(s.drawn[0].x, (100 - 18) / 2);
  // Both stand on the second line, whose top is 14: the subscript is moved 5 pixels down, the
  // superscript 5 up.
  EXPECT_EQ(s.drawn[2].y, 14 + 5);
  EXPECT_EQ(s.drawn[3].y, 14 - 5);
}

TEST(HtmlMeasure, LineCountsAt435Pixels) {
  HtmlRenderResult shortText = Measure("Your session ends in 5 minutes.", 435);
  EXPECT_EQ(shortText.lines, 1);
  // The text has 31 characters, 186 pixels, and the measured width adds 3.
  EXPECT_EQ(shortText.measured, (Rect{0, 0, 31 * 6 + 3, 14}));
  // 300 characters of five-character words: 14 words a line (420 px < 433).
  std::string notice;
  for (int i = 0; i < 60; ++i) notice += i ? " abcd" : "abcd";
  HtmlRenderResult full = Measure(notice, 435);
  // Four lines of 14 words hold 56 of the 60 words, and a fifth takes the last 4. The widest line
  // is 420 pixels plus 3, and five lines are 70 high.
  EXPECT_EQ(full.lines, 5);
  EXPECT_EQ(full.measured, (Rect{0, 0, 423, 70}));
  EXPECT_EQ(Measure("A<BR>B", 435).lines, 2);
  EXPECT_EQ(Measure("A<BR><BR>B", 435).lines, 3);
  EXPECT_EQ(Measure("<b>one</b> <i>line</i>", 435).lines, 1);
  EXPECT_EQ(Measure("", 435).lines, 0);
}

TEST(HtmlLinks, HotAreasCarryTheirAddresses) {
  FixedSurface s;
  HtmlRenderResult r = RenderHtml("see <a href=\"http://h.test/x\">here</a> now", Defaults(), {0, 0, 400, 100}, false, 0, s);
  ASSERT_EQ(r.hotAreas.size(), 1u);
  // The address keeps the quotes it was written with, so whoever follows the link has to strip
  // them.
  EXPECT_EQ(r.hotAreas[0].address, "\"http://h.test/x\"");
  EXPECT_EQ(r.hotAreas[0].rect, (Rect{24, 0, 48, 14}));
}

}  // namespace
