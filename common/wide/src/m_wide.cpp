/*
 * Holds mostly independent helpers for UTF-16 text, plus the name/value table. They take CStringW,
 * do their tests on its units, and go through UTF-8 or single bytes where a system or C library
 * call needs it. Failures follow two styles: UUTF8String, INT64ToINT32 and writeToFile throw,
 * while the checks and parsers report through a result or an ok flag. In the table, loading goes
 * through setValue and lookups through indexOf, so both share one rule for equal names.
 */
#include "m_wide.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "m_exception.h"
#include "m_filelog.h"
#include "m_paths.h"
#include "m_type_conversion.h"
#include "sysinfo.h"
#include "win/codepage.h"
#include "win/userenv.h"

namespace {

// Gives -1 for anything else, since 0 is the value of a real digit.
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

CStringW Trimmed(const CStringW& text) {
  CStringW t = text;
  t.Trim();
  return t;
}

}  // namespace

// --- UTF-8 ----------------------------------------------------------------------------

UUTF8String::UUTF8String(const CStringW& text) {
  // Leaves before the conversion, whose result of 0 would otherwise be taken for a failure; the
  // length stays 0 and no buffer is made.
  if (text.IsEmpty()) return;
  // The first call only asks for the size. The explicit length keeps a terminating zero out of the
  // count: "é" is one unit and gives 2. The second call must then fill exactly that many bytes.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.GetString(), text.GetLength(), nullptr, 0);
  if (n <= 0) Q9_THROW(-1, "UUTF8String::UUTF8String", "WideCharToMultiByte() failed", SGetLastErrorText());
  m_buffer.malloc(n);
  if (WideCharToMultiByte(CP_UTF8, 0, text.GetString(), text.GetLength(), reinterpret_cast<char*>(m_buffer.bytes()),
                          n) != n)
    Q9_THROW(-1, "UUTF8String::UUTF8String", "WideCharToMultiByte() failed", SGetLastErrorText());
  m_nLength = static_cast<std::uint32_t>(n);
}

// --- numbers and character sets ------------------------------------------------------

bool isNumber(const CStringW& text) {
  CStringW t = Trimmed(text);
  if (t.IsEmpty()) return false;
  // Only the characters are tested, not their places, so "1-2" passes as well.
  for (int i = 0; i < t.GetLength(); ++i)
    if (!((t[i] >= u'0' && t[i] <= u'9') || t[i] == u'-')) return false;
  return true;
}

std::uint16_t toUINT16(const CStringW& text, int* ok) {
  if (ok) *ok = 0;
  // This refusal is silent. As "0" also returns 0, a caller tells the two apart only by ok.
  if (!isNumber(text)) return 0;
  try {
    // The digits are ASCII here; read as an unsigned 64-bit number, so a
    // leading "-" wraps around to a value far above the range.
    std::string digits = ToUtf8String(Trimmed(text));
    errno = 0;
    // Digits too many for 64 bits make strtoull return its largest value, so the range test below
    // refuses them too; "65535" passes and "65536" does not.
    unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
    if (value > 0xFFFFu) Q9_THROW(-1, "toUINT16", "input value is greater then UINT16_MAX");
    if (ok) *ok = 1;
    return static_cast<std::uint16_t>(value);
  } catch (...) {
    Q9LOG_CAUGHT("toUINT16", "toUINT16() - EXCEPTION");
  }
  return 0;
}

std::int32_t INT64ToINT32(std::int64_t value) {
  if (value > 2147483647LL)
    Q9_THROW(-1, "INT64ToINT32", "input value is greater then INT32_MAX", SFormat("%lld", static_cast<long long>(value)));
  if (value < -2147483648LL)
    Q9_THROW(-1, "INT64ToINT32", "input value is less then INT32_MIN", SFormat("%lld", static_cast<long long>(value)));
  // Both limits themselves pass, so the cast cannot change the value.
  return static_cast<std::int32_t>(value);
}

bool checkCharacterSet(const CStringW& text, const char* set, int maxLength) {
  bool result = false;
  [[maybe_unused]] int code = 0;
  try {
    std::uint32_t length = IntToUINT32(text.GetLength());
    if (maxLength != 0 && length > IntToUINT32(maxLength))
      Q9_THROW(-1, "checkCharacterSet", "input variable length exceeds the maximum length");
    // Each UTF-16 unit is one wide character of the scan, as the wide scanf
    // of the UTF-16 system reads it; the width bounds the scan to the text.
    std::wstring input(length, L'\0');
    for (std::uint32_t i = 0; i < length; ++i) input[i] = static_cast<wchar_t>(static_cast<std::uint16_t>(text[static_cast<int>(i)]));
    // For the text "16.1x0.1" and the set "[0-9,.]" the format is "%8l[0-9,.]". The scan stops at
    // the "x" after 4 units, and 4 against 8 gives false. The "l" makes the scan store wide
    // characters.
    std::wstring format = L"%" + std::to_wstring(length) + L"l";
    for (const char* s = set ? set : ""; *s; ++s) format += static_cast<wchar_t>(static_cast<unsigned char>(*s));
    std::wstring scanned(length + 2, L'\0');
    int fields = length ? std::swscanf(input.c_str(), format.c_str(), scanned.data()) : 0;
    // An empty text or a bad first character ends here and is logged; a bad character further on
    // merely makes the lengths below differ.
    if (fields != 1) Q9_THROW(-1, "checkCharacterSet", "_stscanf() failed (res)", SFormat("%d", fields));
    // A zero unit inside the text ends the scan early, so such a text is refused by this
    // comparison.
    result = std::wcslen(scanned.c_str()) == length;
  }
  Q9_CATCH_BOUNDARY("checkCharacterSet", "checkCharacterSet - EXCEPTION", code)
  return result;
}

CStringW LastEightChars(const CStringW& text) { return text.Right(8); }

// --- texts ----------------------------------------------------------------------------

CStringW UrlDecodeText(const CStringW& text) {
  std::u16string out;
  out.reserve(static_cast<std::size_t>(text.GetLength()));
  const int n = text.GetLength();
  for (int i = 0; i < n; ++i) {
    int hi, lo;
    // Both digits must lie inside the text, so "%4" at the end is copied as it stands.
    if (text[i] == u'%' && i + 2 < n && (hi = HexValue(text[i + 1])) >= 0 &&
        (lo = HexValue(text[i + 2])) >= 0) {
      out += static_cast<char16_t>(hi * 16 + lo);
      // Skipping the digits means a result is not decoded again: "%2541" becomes "%41", not "A".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return CStringW(out);
}

bool SplitCommandLine(const char16_t* commandLine, CStringW& program, CStringW& arguments) {
  program.Empty();
  arguments.Empty();
  if (!commandLine) return false;
  CStringW text(commandLine);
  text.Trim();
  int split = -1;
  if (!text.IsEmpty() && text[0] == u'"') {
    int close = text.Find(u'"', 1);
    // The split is placed behind the closing quote, so the quotes stay with the program until they
    // are removed below. Without a closing quote the whole text is the program.
    split = close < 0 ? -1 : close + 1;
  } else {
    split = text.Find(u' ');
  }
  if (split < 0) {
    program = text;
  } else {
    program = text.Left(split);
    arguments = text.Mid(split);
  }
  // Only the program is changed, so that switches keep their slash: "C:/a b/x.exe" in quotes
  // followed by /s gives C:\a b\x.exe and /s.
  program.Replace(u'/', u'\\');
  program.Replace(u"\"", u"");
  program.Replace(u"'", u"");
  // Trimmed after the quotes are gone, which also removes blanks that stood just inside them.
  program.Trim();
  arguments.Trim();
  return true;
}

CStringW TextPrefix2000(const CStringW& text) { return text.Left(2000); }

CStringW BytesToHexString(const unsigned char* digest16) {
  static const char16_t kDigits[] = u"0123456789abcdef";
  std::u16string out;
  for (int i = 0; i < 16; ++i) {
    // High half first, so the byte 0x0A gives "0a". The caller must supply all 16 bytes.
    out += kDigits[digest16[i] >> 4];
    out += kDigits[digest16[i] & 0x0F];
  }
  return CStringW(out);
}

CStringW GetSystemUILanguageText() {
  const char* locale = win::MessageLocale();
  DWORD language = PrimaryLanguageOfLocale(locale ? locale : "C");
  // The low ten bits are the primary language and the rest the regional variant: 0x409 becomes
  // "0x9".
  return language ? Widen(SFormat("0x%x", static_cast<unsigned>(language & 0x3FF))) : CStringW();
}

CStringW LogFileHeaderText() { return Widen(GetLogFileIntro()); }

bool IPv6TextToAddress(const CStringW& text, in6_addr* address) {
  if (!address || text.GetLength() >= 520) return false;
  std::string narrow(static_cast<std::size_t>(text.GetLength()), '\0');
  for (int i = 0; i < text.GetLength(); ++i) narrow[static_cast<std::size_t>(i)] = static_cast<char>(text[i] & 0xFF);
  // inet_pton stops at the first zero, so a valid address followed by a zero and more text would
  // pass without this test.
  if (narrow.find('\0') != std::string::npos) return false;
  return ::inet_pton(AF_INET6, narrow.c_str(), address) == 1;
}

void writeToFile(const CStringW& path, const CStringW& text) {
  try {
    if (path.IsEmpty()) Q9_THROW(-1, "writeToFile", "invalid filename");
    CString name = Narrow(path);
    // Never through a link, and never into a file of another user or into a
    // device: the files written here live in folders others may reach.
    int fd = ::open(name.GetString(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) Q9_THROW(-1, "writeToFile", "_tfopen() failed", name, SFormat("%d", errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
      ::close(fd);
      Q9_THROW(-1, "writeToFile", "_tfopen() failed", name, SFormat("%d", EACCES));
    }
    std::string bytes = ToUtf8String(text);
    // Emptied only after the file passed the check and the text was converted; O_TRUNC at the
    // opening would also empty a file that is then refused.
    bool ok = ::ftruncate(fd, 0) == 0;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
      // One call may take only part of the bytes, so the loop goes on from done; an interrupted
      // call is repeated, and any other error or a count of 0 ends it.
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += static_cast<std::size_t>(n);
    }
    // Kept before close, which can change errno.
    int error = errno;
    ::close(fd);
    if (!ok) Q9_THROW(-1, "writeToFile", "_fputts() failed", name, SFormat("%d", error));
  } catch (...) {
    Q9LOG_CAUGHT("writeToFile", "writeToFile() - EXCEPTION");
    // Logged and passed on, so the caller must handle the exception.
    throw;
  }
}

// --- name/value table -------------------------------------------------------------------

int UHashTableW::indexOf(const CStringW& name) const {
  for (std::size_t i = 0; i < m_items.size(); ++i)
    if (m_items[i].first.CompareNoCase(name.GetString()) == 0) return static_cast<int>(i);
  return -1;
}

CStringW UHashTableW::getValueByName(const CStringW& name, const CStringW& defaultValue) const {
  int i = indexOf(name);
  // A name present with an empty value returns that empty value, not the default.
  return i < 0 ? defaultValue : m_items[static_cast<std::size_t>(i)].second;
}

void UHashTableW::setValue(const CStringW& name, const CStringW& value) {
  // A known name keeps its place and first spelling: "A=1&b=2&a=3" becomes A=3, b=2.
  int i = indexOf(name);
  if (i < 0) m_items.emplace_back(name, value);
  else m_items[static_cast<std::size_t>(i)].second = value;
}

int UHashTableW::loadNameValueList(const CStringW& list) {
  m_items.clear();
  int start = 0;
  const int n = list.GetLength();
  // The equal case lets a list ending in "&" have one more round, whose empty item is skipped. " a
  // = 1 &&b" gives a=1 and b with an empty value, a count of 2.
  while (start <= n) {
    int amp = list.Find(u'&', start);
    int end = amp < 0 ? n : amp;
    CStringW item = list.Mid(start, end - start);
    item.Trim();
    // Only the first "=" divides, so "a=b=c" gives a the value "b=c".
    int eq = item.Find(u'=');
    CStringW name = eq < 0 ? item : item.Left(eq);
    CStringW value = eq < 0 ? CStringW() : item.Mid(eq + 1);
    name.Trim();
    value.Trim();
    if (!item.IsEmpty()) setValue(name, value);
    if (amp < 0) break;
    start = amp + 1;
  }
  return getCount();
}

CStringW UHashTableW::toQueryString() const {
  CStringW out;
  for (std::size_t i = 0; i < m_items.size(); ++i) {
    // As nothing is escaped, loadNameValueList restores the table only if no name or value holds
    // "&": the value "x&y" would come back as "x" and a further name "y".
    if (i) out += u'&';
    out += m_items[i].first;
    out += u'=';
    out += m_items[i].second;
  }
  return out;
}
