#include "LogRecord.h"

#include <climits>
#include <cstring>

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trimmed(const char* begin, const char* end) {
  while (begin < end && IsSpace(*begin)) ++begin;
  while (end > begin && IsSpace(end[-1])) --end;
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One "%hu" of the C library's scanner: white space, an optional sign, at
// least one digit; the value as strtoul gives it (the largest value when it
// overflows, negated for a minus sign), cut to 16 bits.
bool ScanUShort(std::string_view& s, std::uint16_t* out) {
  std::size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || !IsDigit(s[i])) return false;
  unsigned long value = 0;
  bool overflow = false;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    unsigned digit = static_cast<unsigned>(s[i] - '0');
    if (value > (ULONG_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) value = ULONG_MAX;
  else if (negative) value = 0ul - value;
  *out = static_cast<std::uint16_t>(value);
  s.remove_prefix(i);
  return true;
}

// Numbers separated by one literal character each, as "%hu-%hu-%hu" reads them.
bool ScanNumbers(std::string_view s, char separator, std::uint16_t* const* out, int count) {
  for (int k = 0; k < count; ++k) {
    if (k > 0) {
      if (s.empty() || s.front() != separator) return false;
      s.remove_prefix(1);
    }
    if (!ScanUShort(s, out[k])) return false;
  }
  return true;
}

}  // namespace

bool CLogRecord::IsNormalLine(std::string_view line) {
  std::size_t start = line.find_first_not_of(',');
  if (start == std::string_view::npos) return false;
  std::size_t comma = line.find(',', start);
  std::string_view token = line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
  if (token.size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i == 4 || i == 7) {
      if (token[i] != '-') return false;
    } else if (!IsDigit(token[i])) {
      return false;
    }
  }
  return true;
}

bool CLogRecord::ParseTime(std::string_view date, std::string_view time, q9logview::SYSTEMTIME* out) {
  if (date.empty() || time.empty()) return false;
  q9logview::SYSTEMTIME t;
  std::uint16_t* d[] = {&t.wYear, &t.wMonth, &t.wDay};
  std::uint16_t* h[] = {&t.wHour, &t.wMinute, &t.wSecond, &t.wMilliseconds};
  if (!ScanNumbers(date, '-', d, 3) || !ScanNumbers(time, ':', h, 4)) return false;
  *out = t;
  return true;
}

CLogRecord::CLogRecord(std::string_view line, const std::string* path, const CLogRecord* previous)
    : m_pText(line.data()),
      m_nLength(line.size() > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(line.size())),
      m_pFile(path) {
  if (IsNormalLine(line)) {
    q9logview::SYSTEMTIME t;
    std::uint64_t ft = 0;
    if (ParseTime(GetDate(), GetTime(), &t) && q9logview::SystemTimeToFileTime(t, &ft)) m_nTime = ft;
  } else {
    m_nFlags |= kContinuation;
    SetOrigin(previous);
  }
}

void CLogRecord::SetOrigin(const CLogRecord* origin) {
  m_pOrigin = origin;
  m_nTime = origin ? origin->m_nTime : 0;
}

std::string_view CLogRecord::GetField(int field) const {
  if (field == kFile) return GetFile();
  if (field < kDate || field > kMessage) return {};
  if (m_nFlags & kContinuation) {
    if (field == kMessage) return std::string_view(m_pText, m_nLength);
    return m_pOrigin ? m_pOrigin->GetField(field) : std::string_view();
  }
  const char* p = m_pText;
  const char* end = m_pText + m_nLength;
  for (int k = kDate; k < field; ++k) {
    const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
    if (!comma) return {};
    p = comma + 1;
  }
  if (field == kMessage) return Trimmed(p, end);
  const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
  return Trimmed(p, comma ? comma : end);
}

bool CLogRecord::GetSystemTime(q9logview::SYSTEMTIME* time) const {
  return m_nTime != 0 && q9logview::FileTimeToSystemTime(m_nTime, time);
}

bool CLogRecord::GetFileTime(std::uint64_t* fileTime) const {
  if (m_nTime == 0) return false;
  *fileTime = m_nTime;
  return true;
}
