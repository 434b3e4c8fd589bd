// The animated picture player's engine: the single-image GIF decoder, the
// splitting of an animation into standalone single-image streams, and the
// composition of frames onto an 8-bit canvas whose palette is the global
// colour table with one entry given to the dialog colour. Frames are clipped
// to the canvas, an index beyond the palette shows the fill colour, data that
// ends early ends a frame with what was decoded, and nothing reads or writes
// outside its buffers. The window side implements IGifHost.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctl_defs.h"

namespace q9ctl {

enum GifResult { GIF_OK = 0, GIF_NOT_GIF = 1, GIF_INVALID = 3, GIF_NO_MEMORY = 9 };

struct GifImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // top-down rows of 'width' indexes
  std::vector<int> rowLength;        // per line: how many of its pixels were decoded
  std::vector<COLORREF> colours;     // the colour table the image was decoded with
};

// Decodes the first image of a GIF stream. On GIF_INVALID the image keeps
// the lines (and the part of a line) decoded before the fault.
GifResult DecodeGifImage(const std::uint8_t* data, std::size_t size, GifImage& out);

// Largest canvas or frame, in pixels, that the player makes.
constexpr std::size_t kGifMaxPixels = 4096u * 4096u;

class IGifHost {
 public:
  virtual ~IGifHost() = default;
  virtual void GifResize(int width, int height) = 0;
  virtual void GifInvalidate(bool erase) = 0;
  virtual void GifSetTimer(int milliseconds) = 0;  // timer 1423
  virtual void GifKillTimer() = 0;
};

}  // namespace q9ctl

class CGifDisplay {
 public:
  struct Frame {
    int left = 0, top = 0, width = 0, height = 0;
    int delay = 0;  // milliseconds
    int disposal = 0;
    bool transparent = false;
    int transparentIndex = 0;
    std::vector<std::uint8_t> stream;  // the frame's standalone GIF stream
    bool decoded = false;
    q9ctl::GifImage image;
  };

  CGifDisplay(q9ctl::IGifHost* host, COLORREF fillColour) : m_host(host), m_fillColour(fillColour) {}
  virtual ~CGifDisplay() = default;

  // Copies the bytes and loads them.
  bool LoadData(const std::uint8_t* data, std::size_t size);
  // False when the data does not begin with "GIF" (or holds no logical screen).
  bool Load();
  bool ShowFrame(int k);
  void OnTimer();
  void Start();
  void Stop();

  int Width() const { return m_width; }
  int Height() const { return m_height; }
  // The canvas: top-down rows of Width() palette indexes.
  const std::vector<std::uint8_t>& Canvas() const { return m_canvas; }
  const std::vector<COLORREF>& Palette() const { return m_palette; }
  // The colour of a canvas index: beyond the palette, the fill colour.
  COLORREF ColourOf(std::uint8_t index) const { return index < m_palette.size() ? m_palette[index] : m_fillColour; }
  int FillIndex() const { return m_fillIndex; }
  const std::vector<Frame>& Frames() const { return m_frames; }
  int CurrentFrame() const { return m_current; }
  int LoopCount() const { return m_loopCount; }
  int LoopsDone() const { return m_loopsDone; }

 private:
  void Compose(int k);
  void WalkFrames(std::size_t start);

  q9ctl::IGifHost* m_host;
  COLORREF m_fillColour;
  std::vector<std::uint8_t> m_data;
  std::uint8_t m_screen[7] = {};
  std::vector<std::uint8_t> m_globalTable;  // as read, the entries the descriptor announces
  int m_width = 0, m_height = 0;
  int m_fillIndex = 0;
  std::vector<COLORREF> m_palette;
  std::vector<std::uint8_t> m_canvas;
  std::vector<Frame> m_frames;
  int m_current = -1;
  int m_loopCount = -1;
  int m_loopsDone = 0;
};
