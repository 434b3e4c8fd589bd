/*
 * Converts between wide, multi-byte and UTF-8 text, between numbers and text, and splits or trims
 * strings. The text conversions call the code page functions twice, first to measure and then to
 * fill a buffer of that size. Failures are reported in different ways: createString logs and
 * returns an empty string, the copying functions return codes, and the byte stream and
 * range-checked integer conversions throw. isNumber guards toInt and toINT64, which parse only
 * what it accepts.
 */
#include "m_type_conversion.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "m_exception.h"
#include "m_paths.h"
#include "win/codepage.h"

namespace {

// isNumber refuses longer texts: no number of the suite is longer.
constexpr int kMaxNumberText = 64;

// The 48 bytes hold the longest 64-bit result, 20 characters in decimal or 18 in hexadecimal with
// its prefix. The format must match the type of the value, which is why callers cast first.
template <typename T>
CString Number(const char* format, T value) {
  char buf[48];
  std::snprintf(buf, sizeof buf, format, value);
  return CString(buf);
}

CString Trimmed(const char* text) {
  CString s(text);
  s.Trim();
  return s;
}

}  // namespace

CString createString(const char16_t* wide) {
  if (!wide) return CString();
  // A length of -1 means zero-terminated input, and the size returned then counts the terminating
  // zero.
  int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0);
  if (size == 0) {
    Q9LOG_WARNF("::createString", "Failed while obtaining buffer size (WideCharToMultiByte() error: %1)",
                static_cast<unsigned>(GetLastError()));
    return CString();
  }
  AutoMemory buffer;
  try {
    // The spare bytes leave room for the extra zero written at index n below, since n can be as
    // large as size.
    buffer.malloc(static_cast<std::int64_t>(size) + 5);
  } catch (...) {
    Q9LOG_WARNF("::createString", "Failed to allocate memory (error: %1)", static_cast<unsigned>(GetLastError()));
    return CString();
  }
  int n = WideCharToMultiByte(CP_ACP, 0, wide, -1, static_cast<char*>(buffer.get()), size);
  if (n == 0) {
    Q9LOG_WARNF("::createString", "Failed to convert wide-char string to multi-byte (WideCharToMultiByte() error: %1)",
                static_cast<unsigned>(GetLastError()));
    return CString();
  }
  buffer.bytes()[n] = 0;
  return CString(static_cast<const char*>(buffer.get()));
}

// Returns 0 when the text was copied, -1 on failure, and otherwise the number of units needed,
// terminating zero included. "abc" with room for 3 units returns 4 and leaves an empty string in
// the destination.
int StringToWideChar(const char* text, char16_t* destination, int destinationChars) {
  if (!text) {
    Q9LOG_WARN("::StringToWideChar", "Invalid argument: a_src");
    return -1;
  }
  if (!destination || destinationChars == 0) {
    Q9LOG_WARN("::StringToWideChar", "Invalid arguments: a_dst or a_len");
    return -1;
  }
  int needed = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (needed <= 0) return -1;
  if (destinationChars < needed) {
    destination[0] = 0;
    return needed;
  }
  return MultiByteToWideChar(CP_ACP, 0, text, -1, destination, destinationChars) > 0 ? 0 : -1;
}

// Follows the return codes of StringToWideChar, but also accepts a null destination with size 0.
// That call writes nothing and returns the bytes needed, so a caller can measure first.
int StringToMultiByte(const char16_t* text, char* destination, int destinationBytes) {
  if (!text) {
    Q9LOG_WARN("::StringToMultiByte", "Invalid argument: a_src");
    return -1;
  }
  if ((!destination && destinationBytes != 0) || destinationBytes < 0) {
    Q9LOG_WARN("::StringToMultiByte", "Invalid arguments: a_dst or a_len");
    return -1;
  }
  int needed = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0);
  if (needed <= 0) return -1;
  if (destinationBytes < needed) {
    if (destination && destinationBytes > 0) destination[0] = 0;
    return needed;
  }
  return WideCharToMultiByte(CP_ACP, 0, text, -1, destination, destinationBytes) > 0 ? 0 : -1;
}

std::string ToUtf8String(const CStringW& text) {
  if (text.IsEmpty()) return std::string();
  // The length is passed explicitly, so the count has no terminating zero and the string gets
  // exactly the converted bytes.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.GetString(), text.GetLength(), nullptr, 0);
  if (n <= 0) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.GetString(), text.GetLength(), out.data(), n);
  return out;
}

CStringW FromUtf8String(const std::string& bytes) {
  if (bytes.empty()) return CStringW();
  int length = static_cast<int>(bytes.size());
  int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, nullptr, 0);
  if (n <= 0) return CStringW();
  std::u16string out(static_cast<std::size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), length, out.data(), n);
  return CStringW(out);
}

// Returns the number of UTF-8 bytes without the terminating zero that is added behind them. Empty
// text returns 0 and leaves the buffer as it was, so callers must go by the returned length.
int StringToByteStream(const char16_t* wide, AutoMemory& buffer) {
  std::size_t len = WideLength(wide);
  if (len == 0) return 0;
  int size = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(len), nullptr, 0);
  if (size == 0) Q9_THROW(-1, "StringToByteStream()", "WideCharToMultiByte() failed", SGetLastErrorText());
  buffer.malloc(static_cast<std::int64_t>(size) + 2);
  if (WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(len), static_cast<char*>(buffer.get()), size) == 0)
    Q9_THROW(-1, "StringToByteStream()", "WideCharToMultiByte() failed", SGetLastErrorText());
  buffer.bytes()[size] = 0;
  return size;
}

// Goes from the ANSI code page to UTF-16 and from there to the requested code page, as the
// conversion functions have no direct way between two multi-byte code pages. Empty text again
// returns 0 without touching the buffer.
int StringToByteStream(const CString& text, AutoMemory& buffer, UINT codePage) {
  if (text.IsEmpty()) return 0;
  int units = MultiByteToWideChar(CP_ACP, 0, text.GetString(), text.GetLength(), nullptr, 0);
  if (units == 0) Q9_THROW(-1, "StringToByteStream()", "MultiByteToWideChar() failed", SGetLastErrorText());
  AutoMemory scratch(static_cast<std::uint32_t>(2 * units + 4));
  auto* wide = static_cast<char16_t*>(scratch.get());
  if (MultiByteToWideChar(CP_ACP, 0, text.GetString(), text.GetLength(), wide, units) == 0)
    Q9_THROW(-1, "StringToByteStream()", "MultiByteToWideChar() failed", SGetLastErrorText());
  // Here the UTF-16 units themselves are the result. Three units allocate 10 bytes, copy 6, put a
  // two-byte zero at offsets 6 and 7, and return 6.
  if (codePage == CP_UTF16_UNITS) {
    buffer.malloc(2 * static_cast<std::int64_t>(units) + 4);
    std::memcpy(buffer.get(), wide, 2 * static_cast<std::size_t>(units));
    buffer.bytes()[2 * units] = 0;
    buffer.bytes()[2 * units + 1] = 0;
    return 2 * units;
  }
  int size = WideCharToMultiByte(codePage, 0, wide, units, nullptr, 0);
  if (size == 0) Q9_THROW(-1, "StringToByteStream()", "WideCharToMultiByte() failed", SGetLastErrorText());
  buffer.malloc(static_cast<std::int64_t>(size) + 2);
  if (WideCharToMultiByte(codePage, 0, wide, units, static_cast<char*>(buffer.get()), size) == 0)
    Q9_THROW(-1, "StringToByteStream()", "WideCharToMultiByte() || failed", SGetLastErrorText());
  buffer.bytes()[size] = 0;
  return size;
}

CString ShortToString(std::int16_t value) { return Number("%d", static_cast<int>(value)); }
CString IntToString(std::int32_t value) { return Number("%d", value); }
CString UShortToString(std::uint16_t value) { return Number("%u", static_cast<unsigned>(value)); }
CString UIntToString(std::uint32_t value) { return Number("%u", value); }
// The cast is needed because a 64-bit integer type may be unsigned long on Linux, while the format
// expects unsigned long long.
CString UInt64ToString(std::uint64_t value) { return Number("%llu", static_cast<unsigned long long>(value)); }
CString Int64ToString(std::int64_t value) { return Number("%lld", static_cast<long long>(value)); }
CString UInt64ToHexString(std::uint64_t value) { return Number("0x%llx", static_cast<unsigned long long>(value)); }

// The three append functions return the text they were given, so calls can be chained.
CString& AppendInt(CString& text, int value) { return text += Number("%d", value); }
CString& AppendNumber(CString& text, long value) { return text += Number("%ld", value); }
CString& AppendULong(CString& text, unsigned long value) { return text += Number("%lu", value); }

// Throws instead of cutting off the high bits: 65535 passes, while 65536 would otherwise become 0.
std::uint16_t UINT32ToUINT16(std::uint32_t value) {
  if (value > 0xFFFFu)
    Q9_THROW(-1, "UINT32ToUINT16()", "input value is greater then UINT16_MAX", Number("%u", value));
  return static_cast<std::uint16_t>(value);
}

std::int32_t UINT32ToINT32(std::uint32_t value) {
  if (value > 0x7FFFFFFFu) Q9_THROW(-1, "UINT32ToINT32()", "input value is greater then INT32_MAX", Number("%u", value));
  return static_cast<std::int32_t>(value);
}

long DWORDToLong(DWORD value) {
  // The classic long is 32 bits wide; the range stays that of the original.
  if (value > 0x7FFFFFFFu)
    Q9_THROW(-1, "DWORDToLong()", "input value is greater then LONG_MAX", Number("%lu", static_cast<unsigned long>(value)));
  return static_cast<long>(value);
}

// A plain cast would turn -1 into 4294967295, so negative input throws.
std::uint32_t IntToUINT32(std::int32_t value) {
  if (value < 0) Q9_THROW(-1, "IntToUINT32()", "input value is negative", Number("%d", value));
  return static_cast<std::uint32_t>(value);
}

// Looks only at the length and the characters of the trimmed text: digits and minus signs. Each
// refusal throws to leave for the boundary below while result is still false.
bool isNumber(const char* text) {
  bool result = false;
  [[maybe_unused]] int code = 0;
  try {
    if (!text) throw UBreakException();
    CString t = Trimmed(text);
    if (t.IsEmpty() || t.GetLength() > kMaxNumberText) throw UBreakException();
    for (int i = 0; i < t.GetLength(); ++i) {
      char c = t[i];
      if (!((c >= '0' && c <= '9') || c == '-')) throw UBreakException();
    }
    result = true;
  }
  Q9_CATCH_BOUNDARY("isNumber", "isNumber() - EXCEPTION", code)
  return result;
}

// Gives the default for text that isNumber refuses and for values beyond 32 bits, with ok left at
// 0. "3000000000" with default 7 returns 7.
int toInt(const char* text, int defaultValue, int* ok) {
  int result = defaultValue;
  [[maybe_unused]] int code = 0;
  if (ok) *ok = 0;
  try {
    if (isNumber(text)) {
      // Trimmed again because from_chars does not skip leading white space, and isNumber worked on
      // its own copy.
      CString t = Trimmed(text);
      int value = 0;
      auto [end, ec] = std::from_chars(t.GetString(), t.GetString() + t.GetLength(), value);
      (void)end;
      if (ec == std::errc::result_out_of_range) return defaultValue;  // not a 32-bit number
      if (ec == std::errc()) result = value;
      if (ok) *ok = 1;
    }
  }
  Q9_CATCH_BOUNDARY("toInt", "toInt() - EXCEPTION", code)
  return result;
}

std::int64_t toINT64(const char* text, int* ok) {
  std::int64_t result = 0;
  [[maybe_unused]] int code = 0;
  if (ok) *ok = 0;
  try {
    if (isNumber(text)) {
      CString t = Trimmed(text);
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(t.GetString(), t.GetString() + t.GetLength(), value);
      (void)end;
      if (ec == std::errc()) result = value;
      else if (ec == std::errc::result_out_of_range) result = t[0] == '-' ? INT64_MIN : INT64_MAX;
      if (ok) *ok = 1;
    }
  }
  Q9_CATCH_BOUNDARY("toINT64", "toINT64() - EXCEPTION", code)
  return result;
}

// Lets sscanf match the text against a bracket expression and compares the matched length with the
// whole. "ab1" with "[a-z]" builds "%3[a-z]", matches 2 of 3 characters and gives false. The set
// becomes part of a format string, so it must be one bracket expression.
bool checkCharacterSet(const CString& text, const char* set, int maxLength) {
  bool result = false;
  [[maybe_unused]] int code = 0;
  try {
    std::uint32_t length = IntToUINT32(text.GetLength());
    // A maximum of 0 means no limit.
    if (maxLength != 0 && length > IntToUINT32(maxLength))
      Q9_THROW(-1, "checkCharacterSet", "input variable length exceeds the maximum length");
    // The width bounds the scan to the text's own length.
    std::string format = "%" + std::to_string(length) + (set ? set : "");
    // sscanf writes up to length characters and a terminating zero, so the buffer must be larger
    // than the text.
    std::string scanned(length + 2, '\0');
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int fields = length ? std::sscanf(text.GetString(), format.c_str(), scanned.data()) : 0;
#pragma GCC diagnostic pop
    // Empty text, or a first character outside the set, gives no field and ends here.
    if (fields != 1) Q9_THROW(-1, "checkCharacterSet", "_stscanf() failed (res)", SFormat("%d", fields));
    result = std::strlen(scanned.c_str()) == length;
  }
  Q9_CATCH_BOUNDARY("checkCharacterSet", "checkCharacterSet - EXCEPTION", code)
  return result;
}

// Returns the position of the separator in the untrimmed text. Without a separator the result is
// -1, left holds the whole text and right is empty. The text must not be the same object as right,
// which is emptied before the search.
int SplitAt(const CString& text, CString& left, CString& right, char separator, bool keepUntrimmed, bool fromEnd) {
  left = text;
  right.Empty();
  if (text.IsEmpty()) return -1;
  int pos = fromEnd ? text.ReverseFind(separator) : text.Find(separator);
  if (pos >= 0) {
    right = text.Mid(pos + 1);
    left = text.Left(pos);
  }
  if (!keepUntrimmed) {
    left.Trim();
    right.Trim();
  }
  return pos;
}

// Splits at the first equals sign, so "a=b=c" gives "a" and "b=c". Without one, or with nothing
// before it, both outputs stay as they were.
bool SplitNameValue(const CString& text, CString& name, CString& value) {
  int pos = text.Find('=');
  if (pos <= 0) return false;
  name = text.Left(pos);
  value = text.Mid(pos + 1);
  name.Trim();
  value.Trim();
  return true;
}

// A negative maximum removes every leading match, and 0 removes none. "[[a" with '[' and 1 gives
// "[a".
CString TrimLeftChar(const CString& text, char c, int maximum) {
  int n = 0;
  while (n < text.GetLength() && text[n] == c && (maximum < 0 || n < maximum)) ++n;
  return text.Mid(n);
}

CString TrimRightChar(const CString& text, char c, int maximum) {
  int len = text.GetLength();
  int n = 0;
  while (n < len && text[len - 1 - n] == c && (maximum < 0 || n < maximum)) ++n;
  return text.Left(len - n);
}

// Takes at most one bracket from each side, independently: "[[x]]" becomes "[x]" and "[x" becomes
// "x".
CString RemoveBrackets(const CString& text) { return TrimRightChar(TrimLeftChar(text, '[', 1), ']', 1); }
