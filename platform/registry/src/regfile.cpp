/*
 * Turns a tree of keys into registry text and back, and holds the lookup and edit methods of that
 * tree. Reading joins continued lines into logical ones; a section header then picks the current
 * key through Section, and a value line is stored into that key by ValueLine, so the order of
 * lines matters. After the header, the first failure is kept with its line number and reading goes
 * on. Writing walks the tree from the root and uses forms the reader understands. Names are
 * compared through Fold.
 */
#include "registry/regfile.h"

#include <cstdio>
#include <cstring>

namespace q9registry {

namespace {

constexpr DWORD kSz = 1;
constexpr DWORD kDword = 4;

char FoldChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Strict check: the lead byte gives the number of continuation bytes and the smallest code point
// that form may hold. Overlong forms, surrogates, values above 0x10FFFF and cut-off sequences are
// refused. C3 A9 gives 3 << 6 | 0x29 = 0xE9 and passes; C0 80 gives 0, below the minimum 0x80, and
// fails.
bool ValidUtf8(const BYTE* s, std::size_t n) {
  for (std::size_t i = 0; i < n;) {
    BYTE c = s[i];
    std::size_t extra;
    unsigned long cp;
    unsigned long min;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; min = 0x10000; }
    else return false;
    if (i + extra >= n) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      BYTE d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Length in UTF-16 units, which is how the classic limits count.
std::size_t Utf16Units(std::string_view s) {
  // Continuation bytes are not counted; a four-byte lead counts twice because its code point needs
  // a surrogate pair in UTF-16.
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
    if ((c & 0xF8) == 0xF0) ++n;
  }
  return n;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The quoted form leaves out the closing zero and ValueLine adds it again, so data without one,
// with a zero or control character inside or with broken UTF-8 must go out as hex to come back
// byte for byte. 61 0A 00 becomes hex(1):61,0a,00.
bool WritableAsString(const Value& v) {
  if (v.type != kSz || v.data.empty() || v.data.back() != 0) return false;
  std::size_t n = v.data.size() - 1;
  for (std::size_t i = 0; i < n; ++i)
    if (v.data[i] < 0x20 || v.data[i] == 0x7F) return false;
  return ValidUtf8(v.data.data(), n);
}

void WriteValue(std::string& out, const Value& v) {
  std::string line = v.name.empty() ? std::string("@") : Quote(v.name);
  line += '=';
  if (WritableAsString(v)) {
    line += Quote(std::string_view(reinterpret_cast<const char*>(v.data.data()), v.data.size() - 1));
    out += line;
    out += '\n';
    return;
  }
  // The low byte is stored first: 2A 01 00 00 gives dword:0000012a. Type 4 with another length
  // falls through to hex(4), which keeps its bytes.
  if (v.type == kDword && v.data.size() == 4) {
    char buf[16];
    std::uint32_t d = static_cast<std::uint32_t>(v.data[0]) | static_cast<std::uint32_t>(v.data[1]) << 8 |
                      static_cast<std::uint32_t>(v.data[2]) << 16 | static_cast<std::uint32_t>(v.data[3]) << 24;
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    out += line + buf + '\n';
    return;
  }
  char buf[16];
  if (v.type == 3)
    line += "hex:";
  else {
    std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
    line += buf;
  }
  // Wrapped like the classic export: lines of about 80 columns ending in ",\".
  for (std::size_t i = 0; i < v.data.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", v.data[i]);
    line += buf;
    // A line is broken just after a comma, so ParseRegFile can join the pieces by cutting the
    // backslash. The first line's length includes the value name.
    if (i + 1 < v.data.size()) {
      line += ',';
      if (line.size() > 76) {
        out += line;
        out += "\\\n";
        line = "  ";
      }
    }
  }
  out += line;
  out += '\n';
}

// A key without values gets its section too, so empty keys survive a round trip. The path uses
// sub->name, which keeps the spelling; the folded form is for lookup.
void WriteKey(std::string& out, const Key& k, const std::string& path) {
  out += '[';
  out += path;
  out += "]\n";
  for (const Value& v : k.values) WriteValue(out, v);
  out += '\n';
  for (const auto& [folded, sub] : k.subkeys) WriteKey(out, *sub, path + '\\' + sub->name);
}

// --- reading ---------------------------------------------------------------

struct Reader {
  std::string_view hive;
  ParseResult result;
  Key* current = nullptr;
  std::size_t lineNo = 0;

  void Fail(const std::string& what) {
    if (result.ok) {
      result.ok = false;
      result.errorLine = lineNo;
      result.error = what;
    }
  }

  static std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  }

  bool HiveMatches(std::string_view first) const {
    std::string f = Fold(first);
    std::string h = Fold(hive);
    if (f == h) return true;
    if (h == "hkey_current_user") return f == "hkcu";
    if (h == "hkey_local_machine") return f == "hklm";
    return false;
  }

  // Splits "HIVE\a\b" into components after checking the hive.
  bool KeyPath(std::string_view path, std::vector<std::string_view>& parts) {
    std::size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
      std::size_t end = path.find('\\', start);
      if (end == std::string_view::npos) end = path.size();
      std::string_view part = path.substr(start, end - start);
      if (first) {
        if (!HiveMatches(part)) {
          Fail("key outside this hive");
          return false;
        }
        first = false;
      } else if (!part.empty()) {
        if (!ValidKeyName(part)) {
          Fail("invalid key name");
          return false;
        }
        parts.push_back(part);
      }
      start = end + 1;
    }
    return true;
  }

  void Section(std::string_view inner) {
    bool remove = !inner.empty() && inner.front() == '-';
    if (remove) inner.remove_prefix(1);
    std::vector<std::string_view> parts;
    // Cleared before the path is checked, so values below a refused or deleting header have no key
    // to land in, rather than ending up in the section before it.
    current = nullptr;
    if (!KeyPath(inner, parts)) return;
    if (remove) {
      if (parts.empty()) {
        Fail("cannot delete the hive root");
        return;
      }
      Key* k = result.root.get();
      // Stops at the parent: for a\b\c it walks a and b, then c is erased with its subtree. A
      // missing key is no failure.
      for (std::size_t i = 0; k && i + 1 < parts.size(); ++i) k = k->Sub(parts[i]);
      if (k) k->subkeys.erase(Fold(parts.back()));
      return;
    }
    Key* k = result.root.get();
    for (std::string_view p : parts) k = &k->SubOrNew(p);
    current = k;
  }

  // Reads a quoted string starting at s[0] == '"'; returns the characters used.
  static std::size_t QuotedString(std::string_view s, std::string& out, bool& ok) {
    // A backslash before a character other than a backslash or quote stands for itself, so "a\n"
    // is read as three characters. The return value counts both quotes: for "ab"= it is 4, where
    // the caller reads on.
    ok = false;
    out.clear();
    for (std::size_t i = 1; i < s.size(); ++i) {
      char c = s[i];
      if (c == '\\' && i + 1 < s.size()) {
        char n = s[i + 1];
        if (n == '\\' || n == '"') {
          out.push_back(n);
          ++i;
          continue;
        }
        out.push_back(c);
        continue;
      }
      if (c == '"') {
        ok = true;
        return i + 1;
      }
      out.push_back(c);
    }
    return s.size();
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Wants two digits per byte, with commas between and optional blanks. An empty text is a value
  // of no bytes. 01, 2f, gives 01 2F, while 1,2 fails because the comma is taken as the second
  // digit.
  static bool HexBytes(std::string_view s, std::vector<BYTE>& out) {
    out.clear();
    s = Trim(s);
    if (s.empty()) return true;
    std::size_t i = 0;
    for (;;) {
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i + 1 >= s.size()) return false;
      int hi = HexDigit(s[i]);
      int lo = HexDigit(s[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<BYTE>(hi * 16 + lo));
      i += 2;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i == s.size()) return true;
      if (s[i] != ',') return false;
      ++i;
      while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
      if (i == s.size()) return true;  // a trailing comma
    }
  }

  void ValueLine(std::string_view line) {
    if (!current) {
      Fail("value outside a key");
      return;
    }
    std::string name;
    std::size_t used;
    if (line.front() == '@') {
      used = 1;
    } else {
      bool ok;
      used = QuotedString(line, name, ok);
      if (!ok) {
        Fail("unterminated value name");
        return;
      }
    }
    std::string_view rest = Trim(line.substr(used));
    if (rest.empty() || rest.front() != '=') {
      Fail("'=' expected");
      return;
    }
    rest = Trim(rest.substr(1));
    if (!ValidValueName(name)) {
      Fail("invalid value name");
      return;
    }
    // A bare minus deletes what earlier lines may have set; deleting a missing value is accepted.
    if (rest == "-") {
      current->Erase(name);
      return;
    }
    if (!rest.empty() && rest.front() == '"') {
      std::string text;
      bool ok;
      std::size_t n = QuotedString(rest, text, ok);
      if (!ok || !Trim(rest.substr(n)).empty()) {
        Fail("bad string value");
        return;
      }
      std::vector<BYTE> data(text.begin(), text.end());
      data.push_back(0);
      current->Set(name, kSz, std::move(data));
      return;
    }
    if (rest.size() >= 6 && Fold(rest.substr(0, 6)) == "dword:") {
      std::string_view digits = Trim(rest.substr(6));
      if (digits.empty() || digits.size() > 8) {
        Fail("bad dword value");
        return;
      }
      std::uint32_t d = 0;
      for (char c : digits) {
        int h = HexDigit(c);
        if (h < 0) {
          Fail("bad dword value");
          return;
        }
        d = d << 4 | static_cast<std::uint32_t>(h);
      }
      current->Set(name, kDword,
                   {static_cast<BYTE>(d), static_cast<BYTE>(d >> 8), static_cast<BYTE>(d >> 16),
                    static_cast<BYTE>(d >> 24)});
      return;
    }
    if (rest.size() >= 3 && Fold(rest.substr(0, 3)) == "hex") {
      std::string_view r = rest.substr(3);
      DWORD type = 3;
      if (!r.empty() && r.front() == '(') {
        std::size_t close = r.find(')');
        // close is the bracket's index with '(' at 0: 1 means no digits, and above 9 means more
        // than eight, too many for the 32-bit type.
        if (close == std::string_view::npos || close == 1 || close > 9) {
          Fail("bad hex type");
          return;
        }
        type = 0;
        for (char c : r.substr(1, close - 1)) {
          int h = HexDigit(c);
          if (h < 0) {
            Fail("bad hex type");
            return;
          }
          type = type << 4 | static_cast<DWORD>(h);
        }
        r = r.substr(close + 1);
      }
      if (r.empty() || r.front() != ':') {
        Fail("':' expected");
        return;
      }
      std::vector<BYTE> data;
      if (!HexBytes(r.substr(1), data)) {
        Fail("bad hex bytes");
        return;
      }
      current->Set(name, type, std::move(data));
      return;
    }
    Fail("unknown value form");
  }

  void Line(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') return;
    if (line.front() == '[') {
      // This also catches a lone [, so the length minus 2 below cannot wrap.
      if (line.back() != ']') {
        Fail("']' expected");
        current = nullptr;
        return;
      }
      Section(line.substr(1, line.size() - 2));
      return;
    }
    if (line.front() == '"' || line.front() == '@') {
      ValueLine(line);
      return;
    }
    Fail("unexpected text");
  }
};

}  // namespace

// Lower case of the letters of the Latin, Greek and Cyrillic blocks; other
// code points stay as they are.
char32_t FoldCodePoint(char32_t c) {
  // Capital and small letter lie a fixed distance apart or side by side. Where the capital is
  // even, c | 1 gives the small one (0x100 to 0x101); where it is odd, 1 is added (0x139 to
  // 0x13A). 0xD7 is the multiplication sign and 0x3A2 is unassigned, so both are left out. Results
  // stay within 0x80 to 0x7FF, so Fold can write them in two bytes.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x137) return c | 1;
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c | 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c + 1 : c;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// The result keeps the byte length, and folding it again changes nothing. É is C3 89, code point
// 0xC9, which folds to 0xE9 and is written as C3 A9. Longer sequences and broken bytes are copied
// as they are.
std::string Fold(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out.push_back(FoldChar(static_cast<char>(c)));
      ++i;
      continue;
    }
    // Two-byte sequences cover every letter folded here.
    if ((c & 0xE0) == 0xC0 && i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) {
      char32_t cp = static_cast<char32_t>((c & 0x1F) << 6 | (static_cast<unsigned char>(name[i + 1]) & 0x3F));
      char32_t f = cp >= 0x80 ? FoldCodePoint(cp) : cp;
      out.push_back(static_cast<char>(0xC0 | (f >> 6)));
      out.push_back(static_cast<char>(0x80 | (f & 0x3F)));
      i += 2;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

// Sub-keys are cloned recursively, so changing the copy leaves readers of the original
// undisturbed. The map keys are reused because they are folded already.
std::unique_ptr<Key> Key::Clone() const {
  auto k = std::make_unique<Key>(name);
  k->values = values;
  for (const auto& [f, sub] : subkeys) k->subkeys.emplace(f, sub->Clone());
  return k;
}

Key* Key::Sub(std::string_view n) {
  auto it = subkeys.find(Fold(n));
  return it == subkeys.end() ? nullptr : it->second.get();
}

const Key* Key::Sub(std::string_view n) const {
  auto it = subkeys.find(Fold(n));
  return it == subkeys.end() ? nullptr : it->second.get();
}

// One lookup both finds and inserts. An existing key keeps its first spelling: asking for SOFTWARE
// where Software exists returns Software.
Key& Key::SubOrNew(std::string_view n, bool* created) {
  auto [it, inserted] = subkeys.try_emplace(Fold(n));
  if (inserted) it->second = std::make_unique<Key>(std::string(n));
  if (created) *created = inserted;
  return *it->second;
}

Value* Key::Find(std::string_view n) {
  std::string f = Fold(n);
  for (Value& v : values)
    if (Fold(v.name) == f) return &v;
  return nullptr;
}

const Value* Key::Find(std::string_view n) const { return const_cast<Key*>(this)->Find(n); }

// Replaces in place or appends, so a folded name occurs once and a replaced value keeps its
// position and spelling.
void Key::Set(std::string_view n, DWORD type, std::vector<BYTE> data) {
  if (Value* v = Find(n)) {
    v->type = type;
    v->data = std::move(data);
    return;
  }
  values.push_back(Value{std::string(n), type, std::move(data)});
}

bool Key::Erase(std::string_view n) {
  std::string f = Fold(n);
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (Fold(it->name) == f) {
      values.erase(it);
      return true;
    }
  }
  return false;
}

// The limit counts UTF-16 units, not bytes: 255 two-byte letters take 510 bytes and are accepted.
// A backslash would split the name into two path parts, and a line break would damage the section
// line.
bool ValidKeyName(std::string_view name) {
  return !name.empty() && Utf16Units(name) <= 255 && name.find('\\') == std::string_view::npos && !HasControl(name);
}

bool ValidValueName(std::string_view name) { return Utf16Units(name) <= 16383 && !HasControl(name); }

ParseResult ParseRegFile(std::string_view text, std::string_view hiveName) {
  Reader r;
  r.hive = hiveName;
  r.result.root = std::make_unique<Key>(std::string(hiveName));
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
  // The header is the first line that is not blank and must match exactly. An empty or blank text
  // ends the loop without a failure and yields just the root.
  bool headerSeen = false;
  std::string logical;
  std::size_t logicalStart = 0;
  std::size_t pos = 0;
  std::size_t lineNo = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++lineNo;
    std::string_view trimmed = Reader::Trim(line);
    if (!headerSeen) {
      if (trimmed.empty()) continue;
      if (trimmed != "REGEDIT4" && trimmed != "Windows Registry Editor Version 5.00") {
        r.lineNo = lineNo;
        r.Fail("not a registry file");
        return std::move(r.result);
      }
      headerSeen = true;
      continue;
    }
    // A value line that ends in a backslash goes on in the next line.
    if (logical.empty()) logicalStart = lineNo;
    bool more = !trimmed.empty() && trimmed.back() == '\\' && trimmed.front() != '[' &&
                !(logical.empty() && trimmed.front() != '"' && trimmed.front() != '@');
    if (more) {
      logical.append(trimmed.substr(0, trimmed.size() - 1));
      continue;
    }
    logical.append(logical.empty() ? line : trimmed);
    r.lineNo = logicalStart;
    r.Line(logical);
    logical.clear();
  }
  if (!logical.empty()) {
    r.lineNo = logicalStart;
    r.Line(logical);
  }
  return std::move(r.result);
}

// The root section is written even for an empty tree. hiveName must be one that HiveMatches
// accepts when the text is read back.
std::string WriteRegFile(const Key& root, std::string_view hiveName) {
  std::string out = "REGEDIT4\n\n";
  WriteKey(out, root, std::string(hiveName));
  return out;
}

}  // namespace q9registry
