/*
 * Turns the messages of window.external into bytes and back. Writer appends little-endian
 * integers, length-prefixed text and tagged values to one string; Reader takes the same layout
 * from a borrowed buffer and answers false as soon as a field does not fit. The two must change
 * together, because the order alone tells the fields apart: no field names travel with them. The
 * encoders return the bare body and Framed puts the length in front, which the decoders must not
 * be given. A body is accepted only when its last field ends exactly at its end.
 */
#include "webview/bridge_codec.h"

#include <cstring>

namespace q9web {

namespace {

class Writer {
 public:
  void U8(char c) { out.push_back(c); }
  void U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void U64(std::uint64_t v) {
    U32(static_cast<std::uint32_t>(v));
    U32(static_cast<std::uint32_t>(v >> 32));
  }
  void Text(const std::string& s) {
    U32(static_cast<std::uint32_t>(s.size()));
    out += s;
  }
  // Writes the tag, then just the field that belongs to it; Undefined and Null are the tag alone.
  // The array [true, 5] becomes 'a', 02 00 00 00, 'b' 01, 'i' 05 00 00 00, twelve bytes in all.
  // Depth is not checked here, so arrays nested beyond kMaxBridgeDepth are written but refused by
  // Reader.
  void Value(const BridgeValue& v) {
    U8(v.kind);
    switch (v.kind) {
      case BridgeValue::Bool: U8(v.b ? 1 : 0); break;
      case BridgeValue::Int: U32(static_cast<std::uint32_t>(v.i)); break;
      case BridgeValue::Double: {
        std::uint64_t bits;
        std::memcpy(&bits, &v.d, sizeof bits);
        U64(bits);
        break;
      }
      case BridgeValue::String: Text(v.s); break;
      case BridgeValue::Object: U32(v.object); break;
      case BridgeValue::Array:
        U32(static_cast<std::uint32_t>(v.items.size()));
        for (const BridgeValue& item : v.items) Value(item);
        break;
      default: break;
    }
  }
  std::string out;
};

// Checks the shape of each sequence and also its value. kMin holds the smallest code point for
// each number of continuation bytes, so an overlong form fails: C0 80 decodes to 0, which is below
// 0x80. Surrogates and values above 0x10FFFF fail too.
bool ValidUtf8(const std::string& s) {
  static const std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) n = 0, cp = c;
    else if ((c >> 5) == 6) n = 1, cp = c & 0x1F;
    else if ((c >> 4) == 14) n = 2, cp = c & 0x0F;
    else if ((c >> 3) == 30) n = 3, cp = c & 0x07;
    else return false;
    if (s.size() - i - 1 < n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

class Reader {
 public:
  Reader(const std::uint8_t* d, std::size_t n) : p(d), left(n) {}
  bool U8(char& c) {
    if (!left) return false;
    c = static_cast<char>(*p++);
    --left;
    return true;
  }
  bool U32(std::uint32_t& v) {
    if (left < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    p += 4;
    left -= 4;
    return true;
  }
  bool U64(std::uint64_t& v) {
    std::uint32_t lo, hi;
    if (!U32(lo) || !U32(hi)) return false;
    v = (static_cast<std::uint64_t>(hi) << 32) | lo;
    return true;
  }
  bool Text(std::string& s) {
    std::uint32_t n;
    // The length is compared with what is left before the bytes are touched, so a false length
    // cannot lead past the buffer.
    if (!U32(n) || n > left) return false;
    s.assign(reinterpret_cast<const char*>(p), n);
    p += n;
    left -= n;
    return ValidUtf8(s);
  }
  // depth counts the arrays around the value. With a limit of 8, arrays at depths 0 to 7 are read
  // and a ninth one inside them is refused, which also bounds the recursion.
  bool Value(BridgeValue& v, int depth) {
    char tag;
    if (!U8(tag)) return false;
    v = BridgeValue{};
    switch (tag) {
      case BridgeValue::Undefined:
      case BridgeValue::Null:
        v.kind = static_cast<BridgeValue::Kind>(tag);
        return true;
      case BridgeValue::Bool: {
        char b;
        if (!U8(b) || (b != 0 && b != 1)) return false;
        v.kind = BridgeValue::Bool;
        v.b = b == 1;
        return true;
      }
      case BridgeValue::Int: {
        std::uint32_t u;
        if (!U32(u)) return false;
        v.kind = BridgeValue::Int;
        v.i = static_cast<std::int32_t>(u);
        return true;
      }
      case BridgeValue::Double: {
        std::uint64_t bits;
        if (!U64(bits)) return false;
        v.kind = BridgeValue::Double;
        std::memcpy(&v.d, &bits, sizeof bits);
        return true;
      }
      case BridgeValue::String:
        v.kind = BridgeValue::String;
        return Text(v.s);
      case BridgeValue::Object:
        v.kind = BridgeValue::Object;
        return U32(v.object);
      case BridgeValue::Array: {
        std::uint32_t n;
        // Each item takes at least one byte, so the count cannot exceed what is left.
        if (depth >= kMaxBridgeDepth || !U32(n) || n > left) return false;
        v.kind = BridgeValue::Array;
        v.items.resize(n);
        for (BridgeValue& item : v.items)
          if (!Value(item, depth + 1)) return false;
        return true;
      }
      default:
        return false;
    }
  }
  bool Values(std::vector<BridgeValue>& out) {
    std::uint32_t n;
    if (!U32(n) || n > left) return false;
    out.resize(n);
    for (BridgeValue& v : out)
      if (!Value(v, 0)) return false;
    return true;
  }
  bool Done() const { return left == 0; }

  const std::uint8_t* p;
  std::size_t left;
};

}  // namespace

std::string EncodePageMessage(const PageMessage& m) {
  Writer w;
  w.U8(m.op);
  w.U64(m.page);
  w.U32(m.object);
  w.Text(m.name);
  w.Text(m.document);
  w.U32(static_cast<std::uint32_t>(m.args.size()));
  for (const BridgeValue& v : m.args) w.Value(v);
  return w.out;
}

std::string EncodeHostAnswer(const HostAnswer& a) {
  Writer w;
  w.U32(static_cast<std::uint32_t>(a.status));
  w.U8(a.form);
  w.Value(a.value);
  return w.out;
}

bool DecodePageMessage(const std::uint8_t* data, std::size_t size, PageMessage& m) {
  if (size > kMaxBridgeMessage) return false;
  Reader r(data, size);
  char op;
  if (!r.U8(op)) return false;
  switch (op) {
    case PageMessage::Hello:
    case PageMessage::Get:
    case PageMessage::Put:
    case PageMessage::Call:
    case PageMessage::Release:
      break;
    default:
      return false;
  }
  m = PageMessage{};
  m.op = static_cast<PageMessage::Op>(op);
  if (!r.U64(m.page) || !r.U32(m.object) || !r.Text(m.name) || !r.Text(m.document) || !r.Values(m.args) || !r.Done()) return false;
  // Bridge::Handle relies on these two rules: it passes a Put's one value as the named argument,
  // and it reads the object number of each released value without looking at its kind.
  if (m.op == PageMessage::Put && m.args.size() != 1) return false;
  if (m.op == PageMessage::Release)
    for (const BridgeValue& v : m.args)
      if (v.kind != BridgeValue::Object) return false;
  return true;
}

bool DecodeHostAnswer(const std::uint8_t* data, std::size_t size, HostAnswer& a) {
  if (size > kMaxBridgeMessage) return false;
  Reader r(data, size);
  std::uint32_t status;
  char form;
  if (!r.U32(status) || !r.U8(form) || (form != 'v' && form != 'f' && form != 'x')) return false;
  a = HostAnswer{};
  a.status = static_cast<std::int32_t>(status);
  a.form = form;
  return r.Value(a.value, 0) && r.Done();
}

std::string Framed(const std::string& body) {
  Writer w;
  w.U32(static_cast<std::uint32_t>(body.size()));
  return w.out + body;
}

}  // namespace q9web
