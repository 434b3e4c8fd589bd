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

// The writer's own form of a line's start, "YYYY-MM-DD,HH:MM:SS:mmm," (the
// hour may be one digit after a space): read straight from the digits. False
// for anything else, which the general reading then takes.
bool WriterTime(std::string_view line, q9logview::SYSTEMTIME* t) {
  const char* p = line.data();
  const char* end = p + line.size();
  if (line.size() < 22 || p[10] != ',') return false;
  auto d = [](char c) { return static_cast<std::uint16_t>(c - '0'); };
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!IsDigit(p[i])) return false;
  t->wYear = static_cast<std::uint16_t>(d(p[0]) * 1000 + d(p[1]) * 100 + d(p[2]) * 10 + d(p[3]));
  t->wMonth = static_cast<std::uint16_t>(d(p[5]) * 10 + d(p[6]));
  t->wDay = static_cast<std::uint16_t>(d(p[8]) * 10 + d(p[9]));
  const char* q = p + 11;
  while (q < end && *q == ' ') ++q;
  if (end - q < 11 || !IsDigit(q[0])) return false;
  if (IsDigit(q[1])) {
    t->wHour = static_cast<std::uint16_t>(d(q[0]) * 10 + d(q[1]));
    q += 2;
  } else {
    t->wHour = d(q[0]);
    q += 1;
  }
  if (end - q < 10 || q[0] != ':' || !IsDigit(q[1]) || !IsDigit(q[2]) || q[3] != ':' || !IsDigit(q[4]) ||
      !IsDigit(q[5]) || q[6] != ':' || !IsDigit(q[7]) || !IsDigit(q[8]) || !IsDigit(q[9]))
    return false;
  t->wMinute = static_cast<std::uint16_t>(d(q[1]) * 10 + d(q[2]));
  t->wSecond = static_cast<std::uint16_t>(d(q[4]) * 10 + d(q[5]));
  t->wMilliseconds = static_cast<std::uint16_t>(d(q[7]) * 100 + d(q[8]) * 10 + d(q[9]));
  q += 10;
  while (q < end && *q == ' ') ++q;
  return q == end || *q == ',';
}

// The time of a line in the writer's form, 0 when the calendar has none.
// Lines of one day follow each other: the day's start is kept per thread.
std::uint64_t TimeOfWriterLine(const q9logview::SYSTEMTIME& t) {
  // (no line's four digits make the first year kept)
  thread_local std::uint16_t year = UINT16_MAX, month = 0, day = 0;
  thread_local std::uint64_t dayStart = 0;
  std::uint64_t ft = 0;
  if (t.wYear == year && t.wMonth == month && t.wDay == day && t.wHour <= 23 && t.wMinute <= 59 && t.wSecond <= 59 &&
      t.wMilliseconds <= 999)
    return dayStart + (((t.wHour * 60ull + t.wMinute) * 60 + t.wSecond) * 1000 + t.wMilliseconds) * 10000;
  if (!q9logview::SystemTimeToFileTime(t, &ft)) return 0;
  year = t.wYear;
  month = t.wMonth;
  day = t.wDay;
  dayStart = ft - (((t.wHour * 60ull + t.wMinute) * 60 + t.wSecond) * 1000 + t.wMilliseconds) * 10000;
  return ft;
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
  q9logview::SYSTEMTIME t;
  // The writer's own form (most lines): a normal line whose time is read already.
  if (WriterTime(line, &t) && line[4] == '-' && line[7] == '-') {
    m_nTime = TimeOfWriterLine(t);
  } else if (IsNormalLine(line)) {
    std::uint64_t ft = 0;
    if (ParseTime(GetDate(), GetTime(), &t) && q9logview::SystemTimeToFileTime(t, &ft)) m_nTime = ft;
  } else {
    m_nFlags |= kContinuation;
    SetOrigin(previous);
  }
}

void CLogRecord::SetOrigin(const CLogRecord* origin) {
  if (m_nFlags & kContinuation) m_pOrigin = origin;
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
  std::uint64_t t = SortTime();
  return t != 0 && q9logview::FileTimeToSystemTime(t, time);
}

bool CLogRecord::GetFileTime(std::uint64_t* fileTime) const {
  std::uint64_t t = SortTime();
  if (t == 0) return false;
  *fileTime = t;
  return true;
}
