// A minimal DER reader for the few Authenticode structures OpenSSL has no
// type for. Bounds are checked on every step; a malformed input reads as
// "nothing there".
#pragma once

#include <cstddef>
#include <cstdint>

namespace q9crypt::der {

struct Tlv {
  unsigned tag = 0;               // the identifier octet (single-byte tags only)
  const std::uint8_t* value = nullptr;
  std::size_t length = 0;
  const std::uint8_t* start = nullptr;  // first byte of the identifier
  std::size_t total = 0;                // identifier + length + value
};

// Reads one TLV from [p, end). False when it does not fit.
inline bool Read(const std::uint8_t* p, const std::uint8_t* end, Tlv& out) {
  if (p >= end || end - p < 2) return false;
  out.start = p;
  out.tag = *p++;
  if ((out.tag & 0x1F) == 0x1F) return false;
  std::size_t len = *p++;
  if (len & 0x80) {
    std::size_t n = len & 0x7F;
    if (n == 0 || n > 4 || static_cast<std::size_t>(end - p) < n) return false;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | *p++;
  }
  if (static_cast<std::size_t>(end - p) < len) return false;
  out.value = p;
  out.length = len;
  out.total = static_cast<std::size_t>(p + len - out.start);
  return true;
}

// Iterates the elements inside a constructed value.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
  explicit Reader(const Tlv& t) : p_(t.value), end_(t.value + t.length) {}
  bool Next(Tlv& out) {
    if (!Read(p_, end_, out)) return false;
    p_ = out.value + out.length;
    return true;
  }
  bool AtEnd() const { return p_ >= end_; }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

}  // namespace q9crypt::der
