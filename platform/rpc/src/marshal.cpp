// The wire's fields and frames.
#include <cstring>

#include "rpc/rpc.h"

namespace q9rpc {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether the bytes are UTF-8 in its shortest forms, without surrogates.
bool ValidUtf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t more;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      more = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + more, so it must lie below n; this keeps the loop
    // below inside the buffer.
    if (i + more >= n) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses a code point that a shorter form could hold: C0 80 decodes to 0 with one
    // continuation byte, so it cannot carry a zero past AString's search for zero bytes.
    if ((more == 1 && cp < 0x80) || (more == 2 && cp < 0x800) || (more == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += more + 1;
  }
  return true;
}

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

bool InterfaceId::Parse(const char* text, std::uint16_t major, std::uint16_t minor, InterfaceId* out) {
  // The exact length keeps text[i + 1] in bounds and, with the four dashes, leaves 32 digits for
  // exactly 16 bytes.
  if (!text || !out || std::strlen(text) != 36) return false;
  // Filled locally so that a failed parse leaves *out untouched.
  InterfaceId id;
  std::size_t b = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    id.uuid[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  id.major = major;
  id.minor = minor;
  *out = id;
  return true;
}

void Writer::Raw(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + n);
}

void Writer::WString(const std::u16string& s) {
  // The count includes the final zero: "ab" is sent as 3 and three units, 10 bytes in all.
  U32(static_cast<std::uint32_t>(s.size() + 1));
  for (char16_t c : s) U16(static_cast<std::uint16_t>(c));
  U16(0);
}

void Writer::AString(const std::string& s) {
  U32(static_cast<std::uint32_t>(s.size() + 1));
  Raw(s.data(), s.size());
  U8(0);
}

void Writer::Bytes(const void* data, std::size_t n) {
  U32(static_cast<std::uint32_t>(n));
  Raw(data, n);
}

bool Reader::Raw(void* out, std::size_t n) {
  // A failure sticks: ok_ stays false, so a caller may read several fields in a row and check once
  // with Done().
  if (!ok_ || n > left_) {
    ok_ = false;
    return false;
  }
  if (n) std::memcpy(out, p_, n);
  p_ += n;
  left_ -= n;
  return true;
}

bool Reader::WString(std::u16string* s) {
  std::uint32_t count = 0;
  if (!U32(&count)) return false;
  // Checked before the allocation below, so a forged count cannot ask for more than the frame
  // holds. Dividing left_ avoids overflow in count * 2. An empty string has count 1, so 0 is
  // malformed.
  if (count == 0 || count > left_ / 2) {
    ok_ = false;
    return false;
  }
  std::u16string text(count, u'\0');
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t unit = 0;
    Raw(&unit, 2);
    text[i] = static_cast<char16_t>(unit);
  }
  // The zero ends the string and nothing before it does.
  if (text.back() != 0 || text.find(u'\0') != count - 1) {
    ok_ = false;
    return false;
  }
  text.pop_back();
  // With a null s the field is still checked and consumed.
  if (s) *s = std::move(text);
  return true;
}

bool Reader::AString(std::string* s) {
  std::uint32_t count = 0;
  if (!U32(&count)) return false;
  if (count == 0 || count > left_) {
    ok_ = false;
    return false;
  }
  const std::uint8_t* p = p_;
  // Count is at least 1 here, so count - 1 cannot wrap.
  if (p[count - 1] != 0 || std::memchr(p, 0, count - 1) != nullptr || !ValidUtf8(p, count - 1)) {
    ok_ = false;
    return false;
  }
  if (s) s->assign(reinterpret_cast<const char*>(p), count - 1);
  p_ += count;
  left_ -= count;
  return true;
}

bool Reader::Bytes(std::vector<std::uint8_t>* out, std::size_t max) {
  std::uint32_t count = 0;
  if (!U32(&count)) return false;
  if (count > max || count > left_) {
    ok_ = false;
    return false;
  }
  if (out) out->assign(p_, p_ + count);
  p_ += count;
  left_ -= count;
  return true;
}

bool FrameAssembler::HeadFits() {
  if (buffer_.size() >= 4) {
    std::uint32_t length = Le32(buffer_.data());
    // The length excludes its own four bytes, hence the - 4 on both bounds: a request header of 14
    // needs at least 10.
    if (length < header_ - 4 || length > max_ - 4) broken_ = true;
  }
  return !broken_;
}

bool FrameAssembler::Feed(const std::uint8_t* data, std::size_t n) {
  if (broken_) return false;
  buffer_.insert(buffer_.end(), data, data + n);
  // Looks only at the frame at the front; frames queued behind it are checked when Next reaches
  // them.
  return HeadFits();
}

bool FrameAssembler::Next(std::vector<std::uint8_t>* frame) {
  // The head is checked again because an earlier Next may have brought a new frame to the front,
  // or SetLimit may have changed the limit. False can mean incomplete or broken; broken() tells
  // which.
  if (broken_ || buffer_.size() < 4 || !HeadFits()) return false;
  std::size_t total = 4 + static_cast<std::size_t>(Le32(buffer_.data()));
  if (buffer_.size() < total) return false;
  frame->assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
  // Bytes of following frames stay buffered, so one Feed may yield several frames: call Next until
  // it returns false.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(total));
  return true;
}

}  // namespace q9rpc
