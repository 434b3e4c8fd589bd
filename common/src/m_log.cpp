/*
 * Builds log text and hands it to an IUErrorLog through Write. Free log calls look the log up with
 * q9log::Current(), which prefers a log set for the calling thread over the process-wide pointer.
 * Two layouts exist: short lines, a level followed by ",,,, ", and five-field comma lines filled
 * in by UArgFormatter. That formatter replaces numbered placeholders one argument at a time,
 * keeping percent signs doubled until str() turns them back.
 */
#include "m_log.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "win/codepage.h"

// Not owned here: the code that creates the log must keep it alive while this pointer is set.
IUErrorLog* g_pErrorLog = nullptr;

// The first log installed wins; later calls get that one back and their argument is ignored until
// DestroyGlobalLog clears the pointer.
IUErrorLog* InitGlobalLog(IUErrorLog* log) {
  if (!g_pErrorLog) g_pErrorLog = log;
  return g_pErrorLog;
}

void DestroyGlobalLog() { g_pErrorLog = nullptr; }

namespace {

// The calling thread's own log while a q9log::ThreadLog lives on it.
struct ThreadOwnLog {
  // Kept apart from the pointer so that a null log can silence a thread: Current() then returns
  // null even if a global log exists.
  bool set = false;
  IUErrorLog* log = nullptr;
};
thread_local ThreadOwnLog t_ownLog;

}  // namespace

IUErrorLog* q9log::Current() { return t_ownLog.set ? t_ownLog.log : g_pErrorLog; }

// Saving the earlier state lets these objects nest. They must end in reverse order and on the
// thread that made them, because the state is thread-local.
q9log::ThreadLog::ThreadLog(IUErrorLog* log) : previous_(t_ownLog.log), hadPrevious_(t_ownLog.set) {
  t_ownLog.set = true;
  t_ownLog.log = log;
}

q9log::ThreadLog::~ThreadLog() {
  t_ownLog.set = hadPrevious_;
  t_ownLog.log = previous_;
}

namespace {

constexpr int kLogBufferSize = 5120;

// Formats into a 5120-character buffer, cutting longer texts.
std::string FormatBounded(const char* format, va_list args) {
  char buffer[kLogBufferSize + 1];
  int n = q9str::PortableVsnprintf(buffer, sizeof buffer, format, args);
  if (n < 0) buffer[0] = 0;
  buffer[kLogBufferSize] = 0;
  return buffer;
}

// Whether a text begins with the fields of a short line ("0,,,, ", "48,,,, ").
bool HasShortLinePrefix(const char* text) {
  if (!text) return false;
  const char* p = text;
  while (*p >= '0' && *p <= '9' && p - text < 3) ++p;
  // At most three digits count as a level, so "48,,,, x" matches while "1234,,,, x" does not: the
  // scan stops before the 4.
  return p != text && std::strncmp(p, ",,,, ", 5) == 0;
}

// The fields are put in front once: a caller that wrote them itself keeps its
// own, so no line ever reads "0,,,, 0,,,, ".
std::string ShortLine(int level, const char* text) {
  if (HasShortLinePrefix(text)) return text;
  std::string line = std::to_string(level);
  line += ",,,, ";
  line += text ? text : "";
  return line;
}

// The formatted text, or `note` when there is no template.
std::string FormatOrNote(const char* format, va_list args, const char* note) {
  return format ? FormatBounded(format, args) : std::string(note);
}

}  // namespace

int IUErrorLog::WriteLog(int priority, const char* format, ...) {
  // Tested before formatting, so a suppressed line costs little: at log level 1, priority 2
  // returns here.
  if (m_iLogLevel < priority) return 0;
  va_list args;
  va_start(args, format);
  std::string text =
      FormatOrNote(format, args, "IUErrorLog::WriteLog(int a_iPriority, LPCTSTR lpszMsg, ...) - template is NULL\n");
  va_end(args);
  // Priority 0 takes the path without a second level test; other priorities are still dropped when
  // the log level is zero or below.
  return priority != 0 ? WriteLogString(priority, text.c_str()) : WriteLogStringAlways(text.c_str());
}

int IUErrorLog::WriteLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatOrNote(format, args, "IUErrorLog::WriteLog(LPCTSTR lpszMsg, ...) - template is NULL\n");
  va_end(args);
  return WriteLogStringAlways(text.c_str());
}

int IUErrorLog::WriteLogString(int priority, const char* text) {
  if (m_iLogLevel <= 0) return 0;
  return Write(ShortLine(priority, text).c_str());
}

int IUErrorLog::WriteLogString(const char* text) {
  if (m_iLogLevel <= 0) return 0;
  return Write(ShortLine(0, text).c_str());
}

int IUErrorLog::WriteLogStringAlways(const char* text) { return Write(ShortLine(0, text).c_str()); }

int IUErrorLog::WriteHexDump(int level, const void* data, int length) {
  if (m_iLogLevel < level || length <= 0 || !data) return 0;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (int start = 0; start < length; start += 32) {
    // Each byte takes three characters, a space and two hex columns, plus the newline and the
    // terminator: 32 * 3 + 2 = 98.
    char line[32 * 3 + 2];
    int pos = 0;
    for (int i = start; i < length && i < start + 32; ++i)
      pos += std::snprintf(line + pos, sizeof line - static_cast<std::size_t>(pos), " %2X", bytes[i]);
    line[pos++] = '\n';
    line[pos] = 0;
    WriteLog(level, "%s", line);
  }
  return 0;
}

int IUErrorLog::SetLogLevel(int level) {
  // Zero is stored as 1, so this setter cannot switch the log off with 0; a negative level is
  // stored as given.
  if (level == 0) level = 1;
  int previous = m_iLogLevel;
  m_iLogLevel = level;
  if (level != previous) WriteLog(0, "log level has been changed to %d\n", level);
  return 0;
}

// ---- UArgFormatter ----

UArgFormatter::UArgFormatter(const char* pattern) : m_text(pattern) {}

UArgFormatter::UArgFormatter(const char* pattern, bool appendUnmatched)
    : m_text(pattern), m_bAppendUnmatched(appendUnmatched) {}

// Carries over the text with its arguments already filled in, but neither the cached result nor
// the append choice. FormatLogLine therefore adds its arguments before it returns the object.
UArgFormatter::UArgFormatter(const UArgFormatter& other) : m_text(other.m_text) {}

// Returns the lowest placeholder digit, or -1 when there is none, and how often it occurs: "%3 %1
// %1" gives 1 with a count of 2.
int UArgFormatter::findLowestPlaceholder(int* occurrences) const {
  int lowest = -1, count = 0;
  const char* t = m_text.GetString();
  int n = m_text.GetLength();
  for (int i = 0; i < n; ++i) {
    if (t[i] != '%') continue;
    if (i + 1 >= n) break;
    char c = t[i + 1];
    // A doubled sign is skipped as a pair, so "%%1" is literal text and not placeholder 1.
    if (c == '%') {
      ++i;
      continue;
    }
    // Placeholders have one digit: "%12" is placeholder 1 followed by the character 2.
    if (c >= '0' && c <= '9') {
      int d = c - '0';
      if (lowest < 0 || d < lowest) {
        lowest = d;
        count = 1;
      } else if (d == lowest) {
        ++count;
      }
    }
  }
  if (occurrences) *occurrences = count;
  return lowest;
}

void UArgFormatter::replacePlaceholder(int digit, const CString& escapedValue) {
  const char* t = m_text.GetString();
  int n = m_text.GetLength();
  int valueLen = escapedValue.GetLength();
  // First pass: the exact length of the new text, so it is built in one allocation.
  long newLen = n;
  for (int i = 0; i + 1 < n; ++i) {
    if (t[i] != '%') continue;
    if (t[i + 1] == '%') {
      ++i;
    } else if (t[i + 1] == '0' + digit) {
      // The two-character placeholder gives way to the value: "%1-%1" with "abc" grows from 5 to
      // 7. Both passes must recognise the same placeholders, or the second would overrun the
      // buffer.
      newLen += valueLen - 2;
      ++i;
    }
  }
  CString out;
  if (newLen > 0) {
    out.AllocBuffer(static_cast<int>(newLen));
    char* o = const_cast<char*>(out.GetString());
    for (int i = 0; i < n; ++i) {
      if (t[i] == '%' && i + 1 < n) {
        // The pair stays doubled here, since later arg() calls scan this text again.
        if (t[i + 1] == '%') {
          *o++ = '%';
          *o++ = '%';
          ++i;
          continue;
        }
        if (t[i + 1] == '0' + digit) {
          std::memcpy(o, escapedValue.GetString(), static_cast<std::size_t>(valueLen));
          o += valueLen;
          ++i;
          continue;
        }
      }
      *o++ = t[i];
    }
  }
  m_text = std::move(out);
}

UArgFormatter& UArgFormatter::arg(const CString& value) {
  CString escaped = value;
  // Without doubling, a value such as "%2" would be taken for a placeholder by the next arg()
  // call.
  escaped.Replace("%", "%%");
  // Arguments go to the lowest number left, so the order of the calls decides where they land.
  // With no placeholder left, the value is appended or dropped.
  int digit = findLowestPlaceholder(nullptr);
  if (digit >= 0) {
    replacePlaceholder(digit, escaped);
  } else if (m_bAppendUnmatched) {
    m_text += ", ";
    m_text += escaped;
  }
  m_result.Empty();
  return *this;
}

UArgFormatter& UArgFormatter::arg(const char* value) { return arg(CString(value)); }

namespace {
template <typename T>
CString Number(const char* format, T value) {
  char buf[40];
  std::snprintf(buf, sizeof buf, format, value);
  return CString(buf);
}
}  // namespace

UArgFormatter& UArgFormatter::arg(int value) { return arg(Number("%d", value)); }
UArgFormatter& UArgFormatter::arg(long value) { return arg(Number("%ld", value)); }
UArgFormatter& UArgFormatter::arg(long long value) { return arg(Number("%lld", value)); }
UArgFormatter& UArgFormatter::arg(unsigned int value) { return arg(Number("%u", value)); }
UArgFormatter& UArgFormatter::arg(unsigned short value) { return arg(Number("%u", static_cast<unsigned>(value))); }
UArgFormatter& UArgFormatter::arg(unsigned long value) { return arg(Number("%lu", value)); }
// This width is written in hexadecimal, 255 as 0xff, unlike the decimal unsigned long overload.
UArgFormatter& UArgFormatter::arg(unsigned long long value) { return arg(Number("0x%llx", value)); }
UArgFormatter& UArgFormatter::arg(const void* value) { return arg(PointerToString(value)); }

namespace {
CString WideToAnsi(const char16_t* value) {
  if (!value || !*value) return CString();
  int n = WideCharToMultiByte(CP_ACP, 0, value, -1, nullptr, 0);
  if (n <= 0) return CString();
  std::vector<char> buf(static_cast<std::size_t>(n));
  if (WideCharToMultiByte(CP_ACP, 0, value, -1, buf.data(), n) <= 0) return CString();
  return CString(buf.data());
}
}  // namespace

UArgFormatter& UArgFormatter::arg(const char16_t* value) { return arg(WideToAnsi(value)); }

// Takes over the string: it is freed on success and on failure, so the caller must not use or free
// it afterwards.
UArgFormatter& UArgFormatter::arg(BSTR value) {
  CString text;
  try {
    text = WideToAnsi(value);
  } catch (...) {
    SysFreeString(value);
    throw;
  }
  SysFreeString(value);
  return arg(text);
}

// The reference points to a member that the next arg() call empties, so copy the text if it must
// last longer.
const CString& UArgFormatter::str() {
  if (m_result.IsEmpty()) {
    m_result = m_text;
    m_result.Replace("%%", "%");
  }
  return m_result;
}

UArgFormatter FormatLogLine(int level, const char* file, int line, const char* function, const char* message) {
  UArgFormatter f("%1, %2, %3, %4, %5\n", true);
  f.arg(level).arg(file).arg(line).arg(function).arg(message);
  return f;
}

// ---- free log calls ----

namespace {

void ShortLogV(int level, const char* name, const char* format, va_list args) {
  IUErrorLog* log = q9log::Current();
  if (!log) return;
  std::string text;
  if (!format) {
    text = std::string("ERRORLOGLEVEL") + name + "() wrong parameter";
  } else {
    std::size_t limit = 2048;
    std::vector<char> buf(limit + 1);
    for (;;) {
      // Formatting uses up a va_list, so each attempt needs a fresh copy.
      va_list copy;
      va_copy(copy, args);
      int n = q9str::PortableVsnprintf(buf.data(), limit, format, copy);
      va_end(copy);
      if (n < 0) {
        buf[0] = 0;
        break;
      }
      // A count at or above the limit means the text was cut; 5000 characters pass through limits
      // of 2048 and 4096 before fitting in 8192.
      if (static_cast<std::size_t>(n) < limit) break;
      // Grow by the current limit and double it, as long as the text does not fit.
      limit *= 2;
      buf.resize(limit + 1);
    }
    text = buf.data();
  }
  log->Write(ShortLine(level, text.c_str()).c_str());
}

}  // namespace

// Has no level test, unlike the two variants below, so the line is written whenever the thread has
// a log.
void ERRORLOGLEVEL1(const char* format, ...) {
  va_list args;
  va_start(args, format);
  ShortLogV(1, "1", format, args);
  va_end(args);
}

void ERRORLOGLEVEL2(const char* format, ...) {
  IUErrorLog* log = q9log::Current();
  if (!log || log->GetLogLevel() <= 1) return;
  va_list args;
  va_start(args, format);
  ShortLogV(2, "2", format, args);
  va_end(args);
}

void ERRORLOGLEVEL48(const char* format, ...) {
  IUErrorLog* log = q9log::Current();
  if (!log || log->GetLogLevel() < 48) return;
  va_list args;
  va_start(args, format);
  ShortLogV(48, "48", format, args);
  va_end(args);
}

namespace q9log {

// Keeps the last path component behind a backslash: "src/a.cpp" becomes "\a.cpp". A null path
// gives an empty field.
CString SourceFileField(const char* path) {
  if (!path) return CString();
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return "\\" + CString(name);
}

// Does not look at the log level; a caller such as LogCaught tests it first.
void WriteLine(IUErrorLog* log, int level, const char* file, int line, const char* function, const char* message) {
  if (!log) return;
  UArgFormatter f = FormatLogLine(level, SourceFileField(file), line, function, message);
  log->Write(f.str());
}

void LogCaught(const char* file, int line, const char* function, const char* text) {
  IUErrorLog* log = Current();
  if (!log || log->GetLogLevel() <= 0) return;
  try {
    WriteLine(log, 1, file, line, function, CString("EXCEPTION caught: ") + text);
  } catch (...) {
    // Logging never throws to the boundary that called it.
  }
}

}  // namespace q9log
