// The GIF decoder and the player's composition and timing.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ctl_gif.h"
#include "gif_writer.h"

using namespace q9ctl;
using q9test::GifFrameSpec;
using q9test::MakeGif;

namespace {

constexpr COLORREF kFace = RGB(240, 240, 240);

// Stands in for the player's window and records what the display asks of it. No real timer runs:
// the tests call OnTimer themselves and then read the requested delays in timers, the number of
// stops in kills and the last size.
class Host : public IGifHost {
 public:
  std::vector<int> timers;
  int kills = 0, invalidations = 0, width = -1, height = -1;
  void GifResize(int w, int h) override {
    width = w;
    height = h;
  }
  void GifInvalidate(bool) override { ++invalidations; }
  void GifSetTimer(int ms) override { timers.push_back(ms); }
  void GifKillTimer() override { ++kills; }
};

// Entry i is i * 0x010203, so the entries differ from each other: entry 2 is 0x020406. Up to entry
// 85 the bytes are i, 2i and 3i; above that the lowest byte carries into the next.
std::vector<std::uint32_t> Palette(int n) {
  std::vector<std::uint32_t> t;
  for (int i = 0; i < n; ++i) t.push_back(static_cast<std::uint32_t>(i * 0x010203));
  return t;
}

// A frame of a single palette index. Fields not set here keep the defaults of GifFrameSpec, and
// the tests change them afterwards.
GifFrameSpec Frame(int w, int h, std::uint8_t value) {
  GifFrameSpec f;
  f.width = w;
  f.height = h;
  f.pixels.assign(static_cast<std::size_t>(w) * h, value);
  return f;
}

TEST(GifDecoder, RoundTripsGeneratedImages) {
  // The fixed seed gives the same 200 images in each run, so a failing round number can be
  // reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    const int bits = 1 + static_cast<int>(rng() % 8);
    const int colours = 1 << bits;
    GifFrameSpec f;
    f.width = 1 + static_cast<int>(rng() % 70);
    f.height = 1 + static_cast<int>(rng() % 70);
    f.interlaced = rng() % 2;
    // Runs and noise, so that long strings, full tables and clear codes occur.
    const int run = 1 + static_cast<int>(rng() % 40);
    // About two pixels in three follow the runs, the rest are noise. With run 10 and 4 colours,
    // pixel 25 of a run gets 25 / 10 % 4 = 2.
    for (int i = 0; i < f.width * f.height; ++i)
      f.pixels.push_back(static_cast<std::uint8_t>(rng() % 3 ? (i / run) % colours : rng() % colours));
    if (rng() % 2) f.localTable = Palette(colours);
    // With a local table the global one has just 2 entries, so the check of colours.size() below
    // shows that the local table was taken. Only with 2 colours are both the same size.
    std::vector<std::uint8_t> gif = MakeGif(f.width, f.height, f.localTable.empty() ? Palette(colours) : Palette(2), {f});
    GifImage im;
    ASSERT_EQ(DecodeGifImage(gif.data(), gif.size(), im), GIF_OK) << round;
    ASSERT_EQ(im.width, f.width);
    ASSERT_EQ(im.height, f.height);
    ASSERT_EQ(im.pixels, f.pixels) << round;
    ASSERT_EQ(im.colours.size(), static_cast<std::size_t>(colours));
  }
  // A big noisy image fills the 4096-entry table several times over.
  GifFrameSpec big;
  big.width = big.height = 300;
  std::mt19937 r2(3);
  for (int i = 0; i < 300 * 300; ++i) big.pixels.push_back(static_cast<std::uint8_t>(r2() % 256));
  std::vector<std::uint8_t> gif = MakeGif(300, 300, Palette(256), {big});
  GifImage im;
  ASSERT_EQ(DecodeGifImage(gif.data(), gif.size(), im), GIF_OK);
  EXPECT_EQ(im.pixels, big.pixels);
}

TEST(GifDecoder, InterlacedLinesArriveInPassOrder) {
  // Line k of the stream (in arrival order) carries the value k.
  GifFrameSpec f = Frame(3, 10, 0);
  // Interlaced rows come in four passes: every 8th from 0, every 8th from 4, every 4th from 2,
  // then every 2nd from 1. For 10 rows that is 0 8, 4, 2 6, 1 3 5 7 9.
  const int order[] = {0, 8, 4, 2, 6, 1, 3, 5, 7, 9};
  // The pixels are laid out in picture order: row 8 arrives second and so holds 1, row 4 arrives
  // third and holds 2.
  for (int k = 0; k < 10; ++k)
    for (int x = 0; x < 3; ++x) f.pixels[order[k] * 3 + x] = static_cast<std::uint8_t>(k);
  f.interlaced = true;
  std::vector<std::uint8_t> gif = MakeGif(3, 10, Palette(16), {f});
  GifImage im;
  ASSERT_EQ(DecodeGifImage(gif.data(), gif.size(), im), GIF_OK);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(im.pixels[order[k] * 3], k) << "line " << order[k];
}

TEST(GifDecoder, FaultsAndTruncation) {
  std::vector<std::uint8_t> gif = MakeGif(8, 8, Palette(4), {Frame(8, 8, 2)});
  GifImage im;
  // Five bytes are too few for the six-byte signature, which counts as invalid; a wrong signature
  // in enough bytes is reported as not a GIF.
  EXPECT_EQ(DecodeGifImage(gif.data(), 5, im), GIF_INVALID);
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0, 0, 0, 0};
  EXPECT_EQ(DecodeGifImage(png.data(), png.size(), im), GIF_NOT_GIF);
  // No image at all, no colour table, a minimum code size out of range.
  std::vector<std::uint8_t> empty = MakeGif(8, 8, Palette(4), {});
  EXPECT_EQ(DecodeGifImage(empty.data(), empty.size(), im), GIF_INVALID);
  std::vector<std::uint8_t> noTable = MakeGif(8, 8, {}, {Frame(8, 8, 0)});
  EXPECT_EQ(DecodeGifImage(noTable.data(), noTable.size(), im), GIF_INVALID);
  GifFrameSpec bad = Frame(8, 8, 1);
  bad.minimumCodeSize = 9;
  std::vector<std::uint8_t> badCode = MakeGif(8, 8, Palette(4), {bad});
  EXPECT_EQ(DecodeGifImage(badCode.data(), badCode.size(), im), GIF_INVALID);
  // Data ending early keeps what was decoded: every prefix decodes without reading past it.
  GifFrameSpec noisy = Frame(40, 40, 0);
  // As 7 and 16 share no factor, each 16 pixels in a row run through all 16 values, so a shifted
  // or lost pixel shows up.
  for (std::size_t i = 0; i < noisy.pixels.size(); ++i) noisy.pixels[i] = static_cast<std::uint8_t>(i * 7 % 16);
  std::vector<std::uint8_t> whole = MakeGif(40, 40, Palette(16), {noisy});
  int decodedLines = 0;
  for (std::size_t cut = 0; cut < whole.size() - 2; ++cut) {
    // Each prefix is a copy of exactly that length, starting with an empty one, so no later bytes
    // of the file stand behind it in the buffer.
    std::vector<std::uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(cut));
    GifImage p;
    // The result is not checked, since short prefixes may fail. Only the pixels that rowLength
    // reports as decoded are compared.
    DecodeGifImage(part.data(), part.size(), p);
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.rowLength[static_cast<std::size_t>(y)]; ++x)
        ASSERT_EQ(p.pixels[static_cast<std::size_t>(y) * 40 + x], noisy.pixels[static_cast<std::size_t>(y) * 40 + x]);
    // Row 20 has to be complete for at least one prefix. Without this, a decoder that never
    // returned a pixel would pass the loop above.
    if (!p.rowLength.empty()) decodedLines = std::max(decodedLines, p.rowLength[20]);
  }
  EXPECT_EQ(decodedLines, 40);
}

TEST(GifPlayer, PaletteGetsTheDialogColour) {
  Host h;
  std::vector<std::uint32_t> full = Palette(256);
  full[77] = 0xEFEFEF;  // the closest to RGB(240, 240, 240)
  full[90] = 0xEFEFEF;  // a tie: the first wins
  std::vector<std::uint8_t> gif = MakeGif(4, 4, full, {Frame(4, 4, 1)});
  CGifDisplay d(&h, kFace);
  ASSERT_TRUE(d.LoadData(gif.data(), gif.size()));
  EXPECT_EQ(d.Palette().size(), 256u);
  // A palette of 256 has no room for another entry, so the closest one is overwritten with the
  // dialog colour. Entry 90 is just as close but keeps its own colour.
  EXPECT_EQ(d.FillIndex(), 77);
  EXPECT_EQ(d.Palette()[77], kFace);
  EXPECT_EQ(d.Palette()[90], RGB(0xEF, 0xEF, 0xEF));
  EXPECT_EQ(h.width, 4);
  EXPECT_EQ(h.height, 4);

  Host h2;
  std::vector<std::uint8_t> small = MakeGif(4, 4, Palette(4), {Frame(4, 4, 1)});
  CGifDisplay s(&h2, kFace);
  ASSERT_TRUE(s.LoadData(small.data(), small.size()));
  // A smaller palette grows by one entry instead: 4 colours become 5, and the fill index is the
  // new last one, 4.
  EXPECT_EQ(s.Palette().size(), 5u);
  EXPECT_EQ(s.FillIndex(), 4);
  EXPECT_EQ(s.Palette()[4], kFace);
  EXPECT_EQ(s.ColourOf(200), kFace);  // beyond the palette: the fill colour
  std::vector<std::uint8_t> png = {'P', 'N', 'G', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  CGifDisplay n(&h2, kFace);
  EXPECT_FALSE(n.LoadData(png.data(), png.size()));
  EXPECT_TRUE(n.Frames().empty());
}

TEST(GifPlayer, DisposalAndTransparency) {
  // Frame 0 fills the canvas with 1; frame 1 (disposal 1, transparent 3) draws 2 with
  // holes; frame 2 (disposal 2, transparent) clears everything first; frame 3
  // (disposal 0, transparent) writes the fill colour into its holes.
  GifFrameSpec f0 = Frame(4, 4, 1);
  GifFrameSpec f1 = Frame(2, 2, 2);
  f1.left = 1;
  f1.top = 1;
  f1.control = true;
  f1.disposal = 1;
  f1.transparent = true;
  f1.transparentIndex = 3;
  f1.pixels = {2, 3, 3, 2};
  // The copy keeps the control data and the pixels with their holes; only the disposal and the
  // position change.
  GifFrameSpec f2 = f1;
  f2.disposal = 2;
  f2.left = 0;
  f2.top = 0;
  GifFrameSpec f3 = Frame(4, 1, 3);
  f3.control = true;
  f3.transparent = true;
  f3.transparentIndex = 3;
  f3.pixels = {2, 3, 3, 2};
  f3.delay = 5;
  // A frame reaching beyond the canvas is clipped.
  GifFrameSpec f4 = Frame(6, 6, 2);
  f4.left = 2;
  f4.top = 2;
  std::vector<std::uint8_t> gif = MakeGif(4, 4, Palette(4), {f0, f1, f2, f3, f4});
  Host h;
  CGifDisplay d(&h, kFace);
  ASSERT_TRUE(d.LoadData(gif.data(), gif.size()));
  ASSERT_EQ(d.Frames().size(), 5u);
  // The palette has 4 colours, so the dialog colour is appended as index 4.
  const std::uint8_t F = 4;
  using Canvas = std::vector<std::uint8_t>;
  // Loading already shows frame 0; each OnTimer below moves on by one frame.
  EXPECT_EQ(d.Canvas(), Canvas(16, 1));
  d.OnTimer();
  // The frame's corner is at 1,1, so its 2s land on canvas pixels 5 and 10, and its holes keep the
  // 1s of frame 0.
  EXPECT_EQ(d.Canvas(), (Canvas{1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1}));
  d.OnTimer();
  // Disposal 2 takes effect before the frame that carries it is drawn: the canvas turns to F, then
  // the 2s go to pixels 0 and 5.
  EXPECT_EQ(d.Canvas(), (Canvas{2, F, F, F, F, 2, F, F, F, F, F, F, F, F, F, F}));
  d.OnTimer();
  EXPECT_EQ(d.Canvas(), (Canvas{2, F, F, 2, F, 2, F, F, F, F, F, F, F, F, F, F}));
  // The delay is in hundredths of a second, so 5 becomes 50 ms.
  EXPECT_EQ(h.timers.back(), 50);
  d.OnTimer();
  // Of the 6 x 6 frame placed at 2,2 only the 2 x 2 corner inside the canvas is drawn: pixels 10,
  // 11, 14 and 15.
  EXPECT_EQ(d.Canvas(), (Canvas{2, F, F, 2, F, 2, F, F, F, F, 2, 2, F, F, 2, 2}));
}

// Starts with the frame shown before the first tick, so the result has ticks + 1 entries.
std::vector<int> ShownFrames(CGifDisplay& d, int ticks) {
  std::vector<int> shown{d.CurrentFrame()};
  for (int i = 0; i < ticks; ++i) {
    d.OnTimer();
    shown.push_back(d.CurrentFrame());
  }
  return shown;
}

TEST(GifPlayer, LoopCountOneRunsTwiceAfterLoadThreeTimesAfterStart) {
  std::vector<std::uint8_t> gif = MakeGif(2, 2, Palette(4), {Frame(2, 2, 1), Frame(2, 2, 2)}, 1);
  Host h;
  CGifDisplay d(&h, kFace);
  ASSERT_TRUE(d.LoadData(gif.data(), gif.size()));
  EXPECT_EQ(d.LoopCount(), 1);
  EXPECT_EQ(d.LoopsDone(), 0);
  // Each return to frame 0 counts a loop: the second tick makes it 1, the fourth 2. Being above
  // the loop count of 1, that stops the player on frame 0.
  EXPECT_EQ(ShownFrames(d, 4), (std::vector<int>{0, 1, 0, 1, 0}));
  EXPECT_EQ(d.LoopsDone(), 2);
  EXPECT_EQ(h.kills, 5);  // one per tick, and the last tick's stop

  Host h2;
  CGifDisplay s(&h2, kFace);
  ASSERT_TRUE(s.LoadData(gif.data(), gif.size()));
  s.Start();
  // Start counts from -1 where loading counts from 0, which gives one more run: the returns at
  // ticks 2, 4 and 6 make it 0, 1 and 2.
  EXPECT_EQ(s.LoopsDone(), -1);
  std::vector<int> shown = ShownFrames(s, 6);
  EXPECT_EQ(shown, (std::vector<int>{0, 1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(s.LoopsDone(), 2);
  EXPECT_EQ(h2.kills, 1 + 6 + 1);  // Start's, one per tick, and the last tick's stop

  // Endless: loop count 0, or no NETSCAPE2.0 block at all.
  for (int loops : {0, -1}) {
    std::vector<std::uint8_t> endless = MakeGif(2, 2, Palette(4), {Frame(2, 2, 1), Frame(2, 2, 2)}, loops);
    Host h3;
    CGifDisplay e(&h3, kFace);
    ASSERT_TRUE(e.LoadData(endless.data(), endless.size()));
    int killsAtEnd = 0;
    for (int i = 0; i < 20; ++i) {
      e.OnTimer();
      killsAtEnd = h3.kills;
    }
    EXPECT_EQ(killsAtEnd, 20) << loops;  // one kill per tick, none extra
    // One timer set by loading and one by each of the 20 ticks.
    EXPECT_EQ(h3.timers.size(), 21u);
  }
}

TEST(GifPlayer, SingleFrameIsNotRearmedAndStopHoldsFrameZero) {
  std::vector<std::uint8_t> gif = MakeGif(2, 2, Palette(4), {Frame(2, 2, 1)});
  Host h;
  CGifDisplay d(&h, kFace);
  ASSERT_TRUE(d.LoadData(gif.data(), gif.size()));
  EXPECT_EQ(h.timers.size(), 1u);
  d.OnTimer();
  // The tick sets no new timer, as there is no other frame to change to.
  EXPECT_EQ(h.timers.size(), 1u);
  d.Stop();
  // Stopped is reported as frame -1 although the canvas still holds the pixels of frame 0.
  EXPECT_EQ(d.CurrentFrame(), -1);
  EXPECT_EQ(d.Canvas(), std::vector<std::uint8_t>(4, 1));
  // The only frame has index 0, so 1 is out of range and refused.
  EXPECT_FALSE(d.ShowFrame(1));
}

}  // namespace
