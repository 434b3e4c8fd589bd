/*
 * Decodes GIF images and plays animations on a canvas of palette indices. Loading cuts the file
 * into one small standalone GIF per frame, which is decoded only when that frame is first
 * composed. Frames build on what earlier ones left on the canvas, so they can be shown only in
 * sequence. The host supplies the timer: showing a frame sets its delay, and the tick moves on to
 * the next. Damaged files are tolerated where possible, with whatever rows were decoded still
 * drawn.
 */
#include "ctl_gif.h"

#include <cstring>

namespace q9ctl {

namespace {

// A cursor over borrowed bytes that must outlive it. Reads past the end return false, and pos_
// never passes n_, which keeps the subtraction n_ - pos_ from wrapping.
class Reader {
 public:
  Reader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool Byte(int* v) {
    if (pos_ >= n_) return false;
    *v = d_[pos_++];
    return true;
  }
  bool Word(int* v) {
    if (n_ - pos_ < 2 || pos_ > n_) return false;
    *v = d_[pos_] | (d_[pos_ + 1] << 8);
    pos_ += 2;
    return true;
  }
  bool Skip(std::size_t k) {
    if (n_ - pos_ < k) {
      pos_ = n_;
      return false;
    }
    pos_ += k;
    return true;
  }
  // Sub-blocks are a length byte followed by that many bytes; a length of 0 ends the chain.
  bool SkipSubBlocks() {
    int len;
    while (Byte(&len)) {
      if (len == 0) return true;
      if (!Skip(static_cast<std::size_t>(len))) return false;
    }
    return false;
  }
  std::size_t pos_ = 0;
  const std::uint8_t* d_;
  std::size_t n_;
};

// LZW codes from the image's data sub-blocks, least significant bit first.
class CodeReader {
 public:
  explicit CodeReader(Reader& r) : r_(r) {}
  bool Read(int bits, int* code) {
    // Codes may straddle bytes and even sub-blocks, so bits are gathered until there are enough.
    // With codes of at most 12 bits the buffer never holds more than 19.
    while (count_ < bits) {
      if (left_ == 0) {
        int len;
        if (done_ || !r_.Byte(&len) || len == 0) {
          // Remembered, so that later calls do not read bytes beyond the image data as a new
          // block.
          done_ = true;
          return false;
        }
        left_ = len;
      }
      int b;
      if (!r_.Byte(&b)) {
        done_ = true;
        return false;
      }
      --left_;
      buffer_ |= static_cast<std::uint32_t>(b) << count_;
      count_ += 8;
    }
    *code = static_cast<int>(buffer_ & ((1u << bits) - 1));
    // Bits left over stay for the next code. From byte 0x8C, three-bit reads give 4, then 1, and
    // two bits remain.
    buffer_ >>= bits;
    count_ -= bits;
    return true;
  }

 private:
  Reader& r_;
  std::uint32_t buffer_ = 0;
  int count_ = 0;
  int left_ = 0;
  bool done_ = false;
};

std::vector<COLORREF> ReadTable(Reader& r, int entries, bool* complete) {
  std::vector<COLORREF> t;
  *complete = true;
  for (int i = 0; i < entries; ++i) {
    int red, green, blue;
    if (!r.Byte(&red) || !r.Byte(&green) || !r.Byte(&blue)) {
      *complete = false;
      return t;
    }
    t.push_back(RGB(red, green, blue));
  }
  return t;
}

}  // namespace

// On a failure inside the pixel data, out keeps the size and the pixels decoded so far, with
// rowLength telling how many in each row are real. Compose relies on this to draw cut images.
GifResult DecodeGifImage(const std::uint8_t* data, std::size_t size, GifImage& out) {
  out = GifImage{};
  if (size < 6) return GIF_INVALID;
  if (std::memcmp(data, "GIF8", 4) != 0) return GIF_NOT_GIF;
  Reader r(data, size);
  r.Skip(6);
  int sw, sh, packed;
  if (!r.Word(&sw) || !r.Word(&sh) || !r.Byte(&packed) || !r.Skip(2)) return GIF_INVALID;
  std::vector<COLORREF> global;
  bool hasGlobal = (packed & 0x80) != 0;
  if (hasGlobal) {
    bool complete;
    // The low three bits encode the table size: 0 means 2 colours, 7 means 256.
    global = ReadTable(r, 1 << ((packed & 7) + 1), &complete);
    if (!complete) return GIF_INVALID;
  }
  for (;;) {
    int b;
    if (!r.Byte(&b)) return GIF_INVALID;
    if (b == ';') return GIF_INVALID;
    if (b == '!') {
      // Skips the label and then the blocks, so extensions have no influence here; CGifDisplay
      // reads them itself.
      if (!r.Skip(1) || !r.SkipSubBlocks()) return GIF_INVALID;
      continue;
    }
    if (b == ',') break;
  }
  int w, h, ipacked;
  // The four skipped bytes are the image position, which CGifDisplay handles.
  if (!r.Skip(4) || !r.Word(&w) || !r.Word(&h) || !r.Byte(&ipacked)) return GIF_INVALID;
  const bool hasLocal = (ipacked & 0x80) != 0;
  if (!hasLocal && !hasGlobal) return GIF_INVALID;
  const bool interlaced = (ipacked & 0x40) != 0;
  if (hasLocal) {
    bool complete;
    out.colours = ReadTable(r, 1 << ((ipacked & 7) + 1), &complete);
    if (!complete) return GIF_INVALID;
  } else {
    out.colours = global;
  }
  int minimum;
  if (!r.Byte(&minimum) || minimum < 1 || minimum > 8) return GIF_INVALID;
  // Checked before any allocation, because the header alone could ask for 65535 by 65535 pixels.
  if (static_cast<std::size_t>(w) * static_cast<std::size_t>(h) > kGifMaxPixels) return GIF_NO_MEMORY;
  out.width = w;
  out.height = h;
  out.pixels.assign(static_cast<std::size_t>(w) * h, 0);
  out.rowLength.assign(static_cast<std::size_t>(h), 0);
  if (w == 0 || h == 0) return GIF_OK;

  // Lines in the order they arrive: straight, or the four interlace passes.
  std::vector<int> order;
  order.reserve(static_cast<std::size_t>(h));
  if (interlaced) {
    // Pairs of first row and step. Eight rows arrive as 0, 4, 2, 6, 1, 3, 5, 7.
    const int passes[4][2] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
    for (const auto& p : passes)
      for (int y = p[0]; y < h; y += p[1]) order.push_back(y);
  } else {
    for (int y = 0; y < h; ++y) order.push_back(y);
  }

  // The dictionary: each code is the string of its prefix plus one suffix byte. Old entries
  // survive between calls, but codes above next are rejected, so they are never read.
  static thread_local std::uint16_t prefix[4096];
  static thread_local std::uint8_t suffix[4096];
  static thread_local std::uint8_t stack[4096];
  const int clear = 1 << minimum, end = clear + 1;
  int next = clear + 2, width = minimum + 1, limit = 1 << width, prev = -1;
  for (int i = 0; i < clear; ++i) {
    prefix[i] = 0xFFFF;
    suffix[i] = static_cast<std::uint8_t>(i);
  }
  CodeReader codes(r);
  std::size_t line = 0;
  int x = 0;
  auto put = [&](std::uint8_t v) {
    int y = order[line];
    out.pixels[static_cast<std::size_t>(y) * w + x] = v;
    out.rowLength[y] = ++x;
    if (x == w) {
      x = 0;
      ++line;
    }
  };
  // Stops as soon as all rows are full, without requiring an end code.
  while (line < order.size()) {
    int code;
    if (!codes.Read(width, &code)) return GIF_INVALID;
    if (code == clear) {
      next = clear + 2;
      width = minimum + 1;
      limit = 1 << width;
      prev = -1;
      continue;
    }
    if (code == end) return GIF_INVALID;
    // A code equal to next is the one being defined right now, which is possible only when there
    // is a previous string to extend.
    if (code > next || (code == next && prev < 0)) return GIF_INVALID;
    // Unwind the code's string onto the stack (last character first).
    int sp = 0;
    int c = code == next ? prev : code;
    while (c != 0xFFFF && c >= 0) {
      // Leaves one slot free for the character added below when code equals next.
      if (sp >= 4095) return GIF_INVALID;
      stack[sp++] = suffix[c];
      c = c < clear ? 0xFFFF : prefix[c];
    }
    // The string was unwound backwards, so the last byte pushed is its first character.
    const std::uint8_t first = stack[sp - 1];
    if (code == next) {
      // The string of the previous code followed by its own first character
      // (the stack is popped from the top, so the last character sits at 0).
      std::memmove(stack + 1, stack, static_cast<std::size_t>(sp));
      stack[0] = first;
      ++sp;
    }
    while (sp > 0 && line < order.size()) put(stack[--sp]);
    // The first code after a clear has no predecessor and adds nothing. At 4096 entries the
    // dictionary stays as it is until the next clear.
    if (prev >= 0 && next < 4096) {
      prefix[next] = static_cast<std::uint16_t>(prev);
      suffix[next] = first;
      ++next;
      // Codes grow by a bit once next no longer fits: with minimum 2 they start at 3 bits, and
      // after entries 6 and 7 they take 4.
      if (next == limit && width < 12) {
        ++width;
        limit <<= 1;
      }
    }
    prev = code;
  }
  return GIF_OK;
}

}  // namespace q9ctl

using namespace q9ctl;

bool CGifDisplay::LoadData(const std::uint8_t* data, std::size_t size) {
  m_data.assign(data, data + size);
  return Load();
}

// Only a bad signature, a header that is too short or too large a canvas fails. A file without any
// frame still loads, showing an empty canvas.
bool CGifDisplay::Load() {
  if (m_data.size() < 3 || std::memcmp(m_data.data(), "GIF", 3) != 0) return false;
  if (m_data.size() < 13) return false;
  std::memcpy(m_screen, m_data.data() + 6, 7);
  m_width = m_screen[0] | (m_screen[1] << 8);
  m_height = m_screen[2] | (m_screen[3] << 8);
  if (static_cast<std::size_t>(m_width) * m_height > kGifMaxPixels) {
    m_width = m_height = 0;
    return false;
  }
  const int packed = m_screen[4];
  std::size_t pos = 13;
  m_palette.clear();
  m_globalTable.clear();
  if (packed & 0x80) {
    const std::size_t n = std::size_t{1} << ((packed & 7) + 1);
    const std::size_t bytes = std::min(3 * n, m_data.size() - pos);
    m_globalTable.assign(m_data.begin() + static_cast<long>(pos), m_data.begin() + static_cast<long>(pos + bytes));
    // A cut table is padded with black to its declared size, so the frame streams that copy it
    // stay well formed.
    m_globalTable.resize(3 * n, 0);
    pos += bytes;
    for (std::size_t i = 0; i < n; ++i)
      m_palette.push_back(RGB(m_globalTable[3 * i], m_globalTable[3 * i + 1], m_globalTable[3 * i + 2]));
    // All 256 indices are taken, so the entry nearest to the fill colour, by squared distance, is
    // overwritten with it. Smaller tables get an extra entry instead: 128 colours put the fill at
    // index 128.
    if (n == 256) {
      long best = -1;
      for (std::size_t i = 0; i < n; ++i) {
        long dr = GetRValue(m_palette[i]) - GetRValue(m_fillColour), dg = GetGValue(m_palette[i]) - GetGValue(m_fillColour),
             db = GetBValue(m_palette[i]) - GetBValue(m_fillColour);
        long d = dr * dr + dg * dg + db * db;
        if (best < 0 || d < best) {
          best = d;
          m_fillIndex = static_cast<int>(i);
        }
      }
      m_palette[static_cast<std::size_t>(m_fillIndex)] = m_fillColour;
    } else {
      m_fillIndex = static_cast<int>(n);
      m_palette.push_back(m_fillColour);
    }
  } else {
    // Without a global table the canvas has only the dialog colour.
    m_fillIndex = 0;
    m_palette.push_back(m_fillColour);
  }
  m_canvas.assign(static_cast<std::size_t>(m_width) * m_height, static_cast<std::uint8_t>(m_fillIndex));
  m_frames.clear();
  // With -1 as current, frame 0 counts as the next one, which ShowFrame requires.
  m_current = -1;
  m_loopsDone = 0;
  m_loopCount = -1;
  WalkFrames(pos);
  if (m_host) m_host->GifResize(m_width, m_height);
  ShowFrame(0);
  return true;
}

void CGifDisplay::WalkFrames(std::size_t start) {
  const std::uint8_t* d = m_data.data();
  const std::size_t n = m_data.size();
  std::size_t p = start;
  bool haveControl = false;
  Frame pending;
  std::vector<std::uint8_t> control;
  // Returns the position after the terminating zero, or n when the data ends early.
  auto subBlocksEnd = [&](std::size_t q) {
    while (q < n) {
      std::size_t len = d[q];
      ++q;
      if (len == 0) return q;
      q += len;
    }
    return n;
  };
  while (p < n) {
    const std::uint8_t b = d[p];
    if (b == 0x3B) break;
    if (b == 0x21) {
      if (p + 1 >= n) break;
      const std::uint8_t label = d[p + 1];
      if (label == 0xF9) {
        // The whole graphic control block is 8 bytes. It applies to the next image only, so
        // haveControl is cleared once that image is stored.
        if (n - p < 8) break;
        pending = Frame{};
        pending.disposal = (d[p + 3] >> 2) & 7;
        pending.transparent = (d[p + 3] & 1) != 0;
        // Delays are stored in hundredths of a second; 10 becomes 100 ms.
        pending.delay = (d[p + 4] | (d[p + 5] << 8)) * 10;
        pending.transparentIndex = d[p + 6];
        control.assign(d + p, d + p + 8);
        haveControl = true;
        p += 8;
      } else if (label == 0x01 || label == 0xFE) {
        p = subBlocksEnd(p + 2);
      } else if (label == 0xFF) {
        if (n - p < 14) break;
        const bool netscape = std::memcmp(d + p + 3, "NETSCAPE2.0", 11) == 0;
        p += 14;
        if (netscape) {
          if (p >= n) break;
          std::size_t len = d[p];
          // The sub-block holds its length, an id byte and then the 16-bit loop count. Its closing
          // zero is passed by the plain step at the end of the loop.
          if (n - p >= 4) m_loopCount = d[p + 2] | (d[p + 3] << 8);
          p += 1 + len;
        } else {
          m_loopCount = -1;
          p = subBlocksEnd(p);
        }
      } else {
        p += 2;
      }
      continue;
    }
    if (b == 0x2C) {
      if (n - p < 10) break;
      Frame f = haveControl ? pending : Frame{};
      f.left = d[p + 1] | (d[p + 2] << 8);
      f.top = d[p + 3] | (d[p + 4] << 8);
      f.width = d[p + 5] | (d[p + 6] << 8);
      f.height = d[p + 7] | (d[p + 8] << 8);
      const std::uint8_t ipacked = d[p + 9];
      std::size_t q = p + 10;
      if (ipacked & 0x80) q += 3 * (std::size_t{1} << ((ipacked & 7) + 1));
      q += 1;  // the LZW minimum code size
      const std::size_t endOfImage = q > n ? n : subBlocksEnd(q);
      // The standalone stream: head, global table, control, descriptor at the origin, the rest.
      std::vector<std::uint8_t>& s = f.stream;
      s.insert(s.end(), {'G', 'I', 'F', '8', '9', 'a'});
      s.insert(s.end(), m_screen, m_screen + 7);
      s.insert(s.end(), m_globalTable.begin(), m_globalTable.end());
      if (haveControl) s.insert(s.end(), control.begin(), control.end());
      s.insert(s.end(), d + p, d + p + 10);
      // Zeroes left and top in the copied descriptor, as Compose adds the offset from the Frame
      // itself.
      std::fill(s.end() - 9, s.end() - 5, 0);
      s.insert(s.end(), d + p + 10, d + endOfImage);
      s.push_back(0);
      s.push_back(0x3B);
      m_frames.push_back(std::move(f));
      haveControl = false;
      p = endOfImage;
      continue;
    }
    ++p;
  }
}

void CGifDisplay::Compose(int k) {
  Frame& f = m_frames[static_cast<std::size_t>(k)];
  // Decoded once and kept, so later loops only copy pixels. The result code is not needed, because
  // rowLength limits what is drawn.
  if (!f.decoded) {
    DecodeGifImage(f.stream.data(), f.stream.size(), f.image);
    f.decoded = true;
  }
  const auto fill = static_cast<std::uint8_t>(m_fillIndex);
  // Frame 0 starts on a cleared canvas, so a new loop shows no remains of the last one.
  if (k == 0 || (f.transparent && f.disposal == 2)) std::fill(m_canvas.begin(), m_canvas.end(), fill);
  const GifImage& im = f.image;
  for (int i = 0; i < im.height; ++i) {
    const int y = f.top + i;
    // Parts of a frame outside the canvas are cut off here and at the right edge.
    if (y >= m_height) break;
    const int len = im.rowLength[static_cast<std::size_t>(i)];
    for (int j = 0; j < len; ++j) {
      const int x = f.left + j;
      if (x >= m_width) break;
      const std::uint8_t v = im.pixels[static_cast<std::size_t>(i) * im.width + j];
      std::uint8_t& target = m_canvas[static_cast<std::size_t>(y) * m_width + x];
      if (f.transparent && v == f.transparentIndex) {
        if (f.disposal == 0 || f.disposal == 2) target = fill;
      } else {
        target = v;
      }
    }
  }
}

bool CGifDisplay::ShowFrame(int k) {
  if (k == m_current) return true;
  // Must precede the modulo below, which would otherwise divide by zero.
  if (m_frames.empty()) return false;
  if (k != (m_current + 1) % static_cast<int>(m_frames.size())) return false;
  Compose(k);
  if (m_host) m_host->GifInvalidate(false);
  m_current = k;
  if (m_host) m_host->GifSetTimer(m_frames[static_cast<std::size_t>(k)].delay);
  return true;
}

// Each tick kills the timer and ShowFrame sets it again with the new delay. With a single frame
// the next one is already current, so no timer is set and the picture stays still.
void CGifDisplay::OnTimer() {
  if (m_host) m_host->GifKillTimer();
  if (m_frames.empty()) return;
  const int next = (m_current + 1) % static_cast<int>(m_frames.size());
  if (next == 0) ++m_loopsDone;
  ShowFrame(next);
  // Loop counts of 0 and -1 never stop. After Load with a count of 2, the third return to frame 0
  // ends the animation there.
  if (m_loopCount > 0 && m_loopsDone > m_loopCount && m_host) m_host->GifKillTimer();
}

void CGifDisplay::Start() {
  Stop();
  ShowFrame(0);
}

// Puts frame 0 back on the canvas and sets m_current to -1, which lets Start show frame 0 again.
void CGifDisplay::Stop() {
  if (m_host) m_host->GifKillTimer();
  if (!m_frames.empty()) Compose(0);
  if (m_host) m_host->GifInvalidate(false);
  m_current = -1;
  m_loopsDone = -1;
}
