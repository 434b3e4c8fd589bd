/*
 * Converts text between UTF-8 and UTF-16 in both directions. Both converters check their
 * arguments, decode one code point at a time into a working string sized up front, and hand the
 * result to one shared step that either reports the length or copies it out. Failures return 0
 * with the thread's last error set, and the working string is wiped on every way out. The two
 * string helpers run a converter twice, first to measure and then to fill.
 */
#include "win/codepage.h"

#include <string.h>

#include <string>

namespace {

bool SupportedCodePage(UINT cp) { return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == CP_UTF8; }

// Decodes one UTF-8 sequence at s[i..n); returns the code point or -1 for an invalid sequence
// (then 'used' is 1 so decoding resumes at the next byte).
long DecodeUtf8(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& used) {
  unsigned char c = s[i];
  // Stays 1 on every failure below, so a broken sequence costs one byte: E2 41 gives an error for
  // E2, and the 41 is then read as "A".
  used = 1;
  if (c < 0x80) return c;
  int extra;
  long cp;
  // Smallest code point that needs this many bytes; C0 80 decodes to 0, below 0x80, and is refused
  // as overlong.
  long min;
  if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; min = 0x10000; }
  else return -1;
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= n) return -1;
    unsigned char d = s[i + k];
    if ((d & 0xC0) != 0x80) return -1;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  used = static_cast<std::size_t>(extra) + 1;
  return cp;
}

// The converted text to the caller: its length alone for a zero-sized
// buffer, else copied when it fits.
template <typename Ch>
int Deliver(const std::basic_string<Ch>& out, Ch* dst, int dstLen) {
  if (dstLen == 0) return static_cast<int>(out.size());
  // Nothing is written when the text does not fit, so the caller never gets a truncated result.
  if (out.size() > static_cast<std::size_t>(dstLen)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  out.copy(dst, out.size());
  return static_cast<int>(out.size());
}

// The working copy may hold a password: it is wiped before its memory is given back.
template <class S>
class WipedOnExit {
 public:
  explicit WipedOnExit(S& s) : m_s(s) {}
  // Unlike a plain memset, explicit_bzero is not optimised away just before the memory is freed.
  ~WipedOnExit() { ::explicit_bzero(m_s.data(), m_s.size() * sizeof(typename S::value_type)); }
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;

 private:
  S& m_s;
};

}  // namespace

std::size_t WideLength(const char16_t* text) {
  std::size_t n = 0;
  if (text) while (text[n]) ++n;
  return n;
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int srcLen, char16_t* dst, int dstLen) {
  if (!SupportedCodePage(codePage) || !src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is converted and counted like any other character; with an explicit
  // length none is added.
  std::size_t n = srcLen == -1 ? std::char_traits<char>::length(src) + 1 : static_cast<std::size_t>(srcLen);
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  std::u16string out;
  // n units are enough: no sequence yields more units than it has bytes (four bytes give two, one
  // invalid byte gives one).
  out.reserve(n);  // never grown: no copy is left behind in a freed block
  // Must be declared after the string, since it is destroyed first and needs the buffer still
  // alive.
  WipedOnExit<std::u16string> wipe(out);
  for (std::size_t i = 0; i < n;) {
    std::size_t used;
    long cp = DecodeUtf8(s, n, i, used);
    if (cp < 0) {
      if (flags & MB_ERR_INVALID_CHARS) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = 0xFFFD;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here, which splits into D83D and DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += used;
  }
  return Deliver(out, dst, dstLen);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* src, int srcLen, char* dst, int dstLen,
                        const char* defaultChar, BOOL* usedDefault) {
  if (usedDefault) *usedDefault = FALSE;
  if (!SupportedCodePage(codePage) || !src || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && !dst) ||
      defaultChar || usedDefault) {
    // UTF-8 never needs a default character; the classic functions refuse one for it too.
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t n = srcLen == -1 ? WideLength(src) + 1 : static_cast<std::size_t>(srcLen);
  std::string out;
  // A single unit takes at most three bytes, and a surrogate pair takes four for its two units.
  out.reserve(n * 3);  // never grown: no copy is left behind in a freed block
  WipedOnExit<std::string> wipe(out);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned long cp = src[i];
    // A high surrogate in the last position has no partner within n, so it falls to the
    // lone-surrogate branch.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && src[i + 1] >= 0xDC00 && src[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (src[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if (flags & WC_ERR_INVALID_CHARS) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return Deliver(out, dst, dstLen);
}

std::u16string Utf8ToWide(const char* text) {
  if (!text) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n <= 0) return {};
  std::u16string w(static_cast<std::size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, w.data(), n);
  // Drops the converted terminator, which n counts: empty text gives n = 1 and ends as an empty
  // string.
  w.resize(static_cast<std::size_t>(n - 1));
  return w;
}

std::string WideToUtf8(const char16_t* text) {
  if (!text) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, s.data(), n);
  s.resize(static_cast<std::size_t>(n - 1));
  return s;
}
