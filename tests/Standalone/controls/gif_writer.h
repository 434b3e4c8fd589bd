// Writes GIF streams for the tests: a real LZW encoder (code widths growing
// to 12 bits, a clear code when the table is full), interlaced frames,
// graphic control and NETSCAPE2.0 extensions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace q9test {

// Builds a complete GIF in memory. MakeGif writes the header, the global colour table and the
// optional loop block. For each frame it then writes the optional control block, the image
// descriptor, an optional local table and the pixel data, and it closes with the trailer byte. It
// puts a frame's rows into stored order before LzwEncode packs them, and TableBits sizes the
// tables and the codes. Sizes are not checked: an interlaced frame needs at least width * height
// pixels, and pixel values must lie below 1 << minimum code size.
struct GifFrameSpec {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // top-down rows
  bool interlaced = false;
  bool control = false;  // write a graphic control extension
  int disposal = 0;
  bool transparent = false;
  int transparentIndex = 0;
  int delay = 0;  // hundredths of a second
  std::vector<std::uint32_t> localTable;  // 0xRRGGBB; empty: none
  int minimumCodeSize = 0;               // 0: from the table size
};

// Gives the smallest number of bits, at least 1, whose power of two holds the entries: 0, 1 or 2
// entries give 1, 3 give 2, 5 give 3.
inline int TableBits(std::size_t entries) {
  int bits = 1;
  while ((std::size_t{1} << bits) < entries) ++bits;
  return bits;
}

inline std::vector<std::uint8_t> LzwEncode(const std::vector<std::uint8_t>& indexes, int minimum) {
  std::vector<std::uint8_t> bytes;
  std::uint32_t buffer = 0;
  int count = 0;
  const int clear = 1 << minimum, end = clear + 1;
  // With minimum 2, clear is 4, end is 5, the first free code is 6, and codes start 3 bits wide
  // with a limit of 8.
  int width = minimum + 1, limit = 1 << width, decNext = clear + 2, encNext = clear + 2;
  bool firstAfterClear = true;
  std::map<std::pair<int, int>, int> dict;
  auto emit = [&](int code) {
    // Codes are packed from the low bit up. At most 7 bits wait from the call before, so a 12-bit
    // code always fits the 32-bit buffer.
    buffer |= static_cast<std::uint32_t>(code) << count;
    count += width;
    while (count >= 8) {
      bytes.push_back(static_cast<std::uint8_t>(buffer & 0xFF));
      buffer >>= 8;
      count -= 8;
    }
    if (code == clear || code == end) return;
    // The decoder adds an entry for every data code but the first after a clear.
    if (!firstAfterClear && decNext < 4096) {
      // Widths follow the decoder's count, which runs one entry behind the encoder's. With minimum
      // 2, the third data code brings decNext from 7 to 8, so the fourth is the first written with
      // 4 bits.
      ++decNext;
      if (decNext == limit && width < 12) {
        ++width;
        limit <<= 1;
      }
    }
    firstAfterClear = false;
  };
  auto reset = [&] {
    dict.clear();
    width = minimum + 1;
    limit = 1 << width;
    decNext = encNext = clear + 2;
    firstAfterClear = true;
  };
  emit(clear);
  reset();
  int w = -1;
  for (std::uint8_t c : indexes) {
    if (w < 0) {
      w = c;
      continue;
    }
    auto it = dict.find({w, c});
    if (it != dict.end()) {
      w = it->second;
      continue;
    }
    emit(w);
    if (encNext < 4096) {
      dict[{w, c}] = encNext++;
    } else {
      // The clear code must go out before reset, because the decoder still reads it at the old
      // width. The pending pixel c becomes the new w, so no pixel is lost.
      emit(clear);
      reset();
    }
    w = c;
  }
  if (w >= 0) emit(w);
  emit(end);
  if (count > 0) bytes.push_back(static_cast<std::uint8_t>(buffer & 0xFF));
  std::vector<std::uint8_t> blocks;
  // Data is cut into blocks of at most 255 bytes, each led by its length: 600 bytes become 255,
  // 255 and 90. A zero length ends them.
  for (std::size_t i = 0; i < bytes.size(); i += 255) {
    std::size_t n = std::min<std::size_t>(255, bytes.size() - i);
    blocks.push_back(static_cast<std::uint8_t>(n));
    blocks.insert(blocks.end(), bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i + n));
  }
  blocks.push_back(0);
  return blocks;
}

// loopCount: -1 writes no NETSCAPE2.0 block.
inline std::vector<std::uint8_t> MakeGif(int screenWidth, int screenHeight, const std::vector<std::uint32_t>& global,
                                         const std::vector<GifFrameSpec>& frames, int loopCount = -1) {
  std::vector<std::uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
  auto word = [&](int v) {
    g.push_back(static_cast<std::uint8_t>(v & 0xFF));
    g.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  };
  auto table = [&](const std::vector<std::uint32_t>& t) {
    // The table is filled up with black to a power of two, the only sizes the header can state: 3
    // colours take 4 entries, 12 bytes.
    for (std::size_t i = 0; i < (std::size_t{1} << TableBits(t.size())); ++i) {
      std::uint32_t c = i < t.size() ? t[i] : 0;
      g.push_back(static_cast<std::uint8_t>(c >> 16));
      g.push_back(static_cast<std::uint8_t>(c >> 8));
      g.push_back(static_cast<std::uint8_t>(c));
    }
  };
  word(screenWidth);
  word(screenHeight);
  g.push_back(static_cast<std::uint8_t>(global.empty() ? 0 : 0x80 | (TableBits(global.size()) - 1)));
  g.push_back(0);
  g.push_back(0);
  if (!global.empty()) table(global);
  if (loopCount >= 0) {
    const char id[] = "NETSCAPE2.0";
    g.push_back(0x21);
    g.push_back(0xFF);
    g.push_back(11);
    g.insert(g.end(), id, id + 11);
    g.push_back(3);
    g.push_back(1);
    word(loopCount);
    g.push_back(0);
  }
  for (const GifFrameSpec& f : frames) {
    if (f.control) {
      g.push_back(0x21);
      g.push_back(0xF9);
      g.push_back(4);
      g.push_back(static_cast<std::uint8_t>((f.disposal << 2) | (f.transparent ? 1 : 0)));
      word(f.delay);
      g.push_back(static_cast<std::uint8_t>(f.transparentIndex));
      g.push_back(0);
    }
    g.push_back(0x2C);
    word(f.left);
    word(f.top);
    word(f.width);
    word(f.height);
    std::uint8_t packed = f.interlaced ? 0x40 : 0;
    if (!f.localTable.empty()) packed |= static_cast<std::uint8_t>(0x80 | (TableBits(f.localTable.size()) - 1));
    g.push_back(packed);
    if (!f.localTable.empty()) table(f.localTable);
    std::size_t entries = !f.localTable.empty() ? f.localTable.size() : global.size();
    // The format allows no code size below 2, so a two-colour table still gets 2.
    int minimum = f.minimumCodeSize ? f.minimumCodeSize : std::max(2, TableBits(entries));
    g.push_back(static_cast<std::uint8_t>(minimum));
    std::vector<std::uint8_t> order;
    if (f.interlaced) {
      // Each pair is a first row and a step. Five rows are stored in the order 0, 4, 2, 1, 3.
      const int passes[4][2] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
      for (const auto& p : passes)
        for (int y = p[0]; y < f.height; y += p[1])
          order.insert(order.end(), f.pixels.begin() + y * f.width, f.pixels.begin() + (y + 1) * f.width);
    } else {
      order = f.pixels;
    }
    std::vector<std::uint8_t> data = LzwEncode(order, minimum);
    g.insert(g.end(), data.begin(), data.end());
  }
  g.push_back(0x3B);
  return g;
}

}  // namespace q9test
