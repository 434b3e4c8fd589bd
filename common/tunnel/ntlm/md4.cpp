/*
 * Computes MD4 digests of data handed over in pieces of any size. update gathers bytes in a
 * 64-byte buffer and has block mix each full buffer into the four state words. finish sends the
 * padding and the bit count down the same path, then writes the state out low byte first.
 * Md4Digest runs that sequence once for data held in one piece.
 */
#include "md4.h"

#include <cstring>

namespace q9ntlm {
namespace {

inline std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (x & z) | (y & z); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }

}  // namespace

Md4::Md4() : state_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u}, buffer_{} {}

void Md4::block(const std::uint8_t* p) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = static_cast<std::uint32_t>(p[4 * i]) | (static_cast<std::uint32_t>(p[4 * i + 1]) << 8) |
           (static_cast<std::uint32_t>(p[4 * i + 2]) << 16) | (static_cast<std::uint32_t>(p[4 * i + 3]) << 24);
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];

  static const int r1[4] = {3, 7, 11, 19};
  // t is built from the old a before the registers move round. After 16 steps, a multiple of 4,
  // each register is back in its own place for the next round.
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = a + F(b, c, d) + x[i];
    a = d, d = c, c = b, b = Rotl(t, r1[i % 4]);
  }
  static const int r2[4] = {3, 5, 9, 13};
  static const int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = a + G(b, c, d) + x[o2[i]] + 0x5a827999u;
    a = d, d = c, c = b, b = Rotl(t, r2[i % 4]);
  }
  static const int r3[4] = {3, 9, 11, 15};
  // The step number with its four bits reversed: step 1 (0001) takes word 8 (1000).
  static const int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = a + H(b, c, d) + x[o3[i]] + 0x6ed9eba1u;
    a = d, d = c, c = b, b = Rotl(t, r3[i % 4]);
  }
  state_[0] += a, state_[1] += b, state_[2] += c, state_[3] += d;
  std::memset(x, 0, sizeof x);
}

void Md4::update(const void* data, std::size_t length) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  length_ += length;
  while (length) {
    std::size_t take = 64 - used_;
    if (take > length) take = length;
    std::memcpy(buffer_ + used_, p, take);
    used_ += take, p += take, length -= take;
    // Emptying a full buffer at once keeps used_ below 64, so take is never 0 and the loop ends.
    if (used_ == 64) {
      block(buffer_);
      used_ = 0;
    }
  }
}

Digest16 Md4::finish() {
  // Taken before the padding, because update counts the padding into length_ too.
  std::uint64_t bits = length_ * 8;
  static const std::uint8_t pad[64] = {0x80};
  // Fills up to 56 modulo 64, leaving 8 bytes for the bit count: used_ 3 gives 53 (3 + 53 + 8 =
  // 64), used_ 60 gives 60 (60 + 60 + 8 = 128).
  std::size_t padLen = used_ < 56 ? 56 - used_ : 120 - used_;
  update(pad, padLen);
  std::uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  update(len, 8);
  Digest16 out;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(state_[i] >> (8 * k));
  std::memset(buffer_, 0, sizeof buffer_);
  std::memset(state_, 0, sizeof state_);
  return out;
}

Digest16 Md4Digest(const void* data, std::size_t length) {
  Md4 m;
  m.update(data, length);
  return m.finish();
}

}  // namespace q9ntlm
