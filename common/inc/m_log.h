// Logging: the log interface, the module's global log, the positional message
// formatter and the helpers every logging site uses.
//
// A detailed line is "LEVEL, FILE, LINE, FUNCTION, MESSAGE\n"; the log
// implementation puts its time-stamp prefix in front. Nothing is built unless
// the module has a log and its level lets the line through.
#pragma once

#include <cstdint>
#include <utility>

#include "com/bstr.h"
#include "m_strings.h"

class IUErrorLog {
 public:
  IUErrorLog() = default;
  virtual ~IUErrorLog() = default;
  IUErrorLog(const IUErrorLog&) = delete;
  IUErrorLog& operator=(const IUErrorLog&) = delete;

  virtual int Open(const char* moduleName, const char* mode) = 0;
  virtual int Close() = 0;
  // Formats (at most 5120 characters) when the level is at least the priority;
  // a priority of 0 writes whatever the level.
  virtual int WriteLog(int priority, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // Formats and writes whatever the level.
  virtual int WriteLog(const char* format, ...) __attribute__((format(printf, 2, 3)));
  virtual int WriteLogString(int priority, const char* text);
  virtual int WriteLogString(const char* text);
  virtual int WriteLogStringAlways(const char* text);
  virtual int WriteDataWithTitle(const char* title, const void* data, int length) = 0;
  virtual int WriteData(const void* data, int length) = 0;
  virtual int WriteHexDump(int level, const void* data, int length);
  // The sink of all logging: one line, written with the implementation's prefix.
  virtual int Write(const char* line) = 0;
  virtual CString GetLogFileName() = 0;
  virtual int GetLogLevel() { return m_iLogLevel; }
  // The level as last read, without looking at the settings again: for a
  // signal handler, which may do nothing more.
  int CachedLogLevel() const noexcept { return __atomic_load_n(&m_iLogLevel, __ATOMIC_RELAXED); }
  virtual int SetLogLevel(int level);
  virtual int SetOption(const char* name, const char* value) { return 0; }

 protected:
  int m_iLogLevel = 1;
};

// The module's global log; null when the module has none (every site tests it).
extern IUErrorLog* g_pErrorLog;
// Points the global log at a log object unless one is set already; returns the global log.
IUErrorLog* InitGlobalLog(IUErrorLog* log);
// Clears the global log (before the object it points at is destroyed).
void DestroyGlobalLog();

// Fills the numbered placeholders "%0".."%9" of a pattern: each arg goes to the
// lowest-numbered placeholder left (all its occurrences); "%%" is a percent sign.
class UArgFormatter {
 public:
  explicit UArgFormatter(const char* pattern);
  UArgFormatter(const char* pattern, bool appendUnmatched);
  // Takes the other's text filled so far; the cache is empty and appending is off.
  UArgFormatter(const UArgFormatter& other);
  UArgFormatter& operator=(const UArgFormatter&) = delete;

  UArgFormatter& arg(const CString& value);
  UArgFormatter& arg(const char* value);
  UArgFormatter& arg(int value);
  UArgFormatter& arg(long value);
  UArgFormatter& arg(long long value);
  UArgFormatter& arg(unsigned int value);
  UArgFormatter& arg(unsigned short value);
  UArgFormatter& arg(unsigned long value);        // decimal (sizes and counts)
  UArgFormatter& arg(unsigned long long value);   // "0x" and hexadecimal digits
  UArgFormatter& arg(const void* value);          // "0x%p"; null gives "0x00000000"
  UArgFormatter& arg(const char16_t* value);      // wide text, converted; not freed
  // A BSTR is taken over: freed after use, also when its conversion fails.
  UArgFormatter& arg(BSTR value);
  UArgFormatter& arg(const CStringW& value) { return arg(value.GetString()); }

  // The finished text: the filled text with every "%%" turned into "%".
  const CString& str();

  // Exposed for tests: the lowest placeholder digit left (-1: none) and how often it occurs.
  int findLowestPlaceholder(int* occurrences) const;

 private:
  void replacePlaceholder(int digit, const CString& escapedValue);

  CString m_text;
  CString m_result;
  bool m_bAppendUnmatched = false;
};

// A formatter over "%1, %2, %3, %4, %5\n" filled with level, file, line, function and message.
UArgFormatter FormatLogLine(int level, const char* file, int line, const char* function, const char* message);

// A formatter over a pattern with appending on, filled with the values in order.
template <typename... Values>
UArgFormatter FormatArgs(const char* pattern, const Values&... values) {
  UArgFormatter f(pattern, true);
  (f.arg(values), ...);
  return f;
}

// printf-style short lines "1,,,, TEXT", "2,,,, TEXT", "48,,,, TEXT".
void ERRORLOGLEVEL1(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ERRORLOGLEVEL2(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ERRORLOGLEVEL48(const char* format, ...) __attribute__((format(printf, 1, 2)));

namespace q9log {

// The file field of a line: the source file's name after its last folder separator,
// with the backslash in front that the log readers expect.
CString SourceFileField(const char* path);

// Builds and writes one detailed line (the caller has tested the level).
void WriteLine(IUErrorLog* log, int level, const char* file, int line, const char* function, const char* message);

// A site's message: the text followed by ", " and each value in turn.
template <typename... Values>
CString Message(const char* text, const Values&... values) {
  if constexpr (sizeof...(Values) == 0) {
    return CString(text);
  } else {
    UArgFormatter f("%1", true);
    f.arg(text);
    (f.arg(values), ...);
    return f.str();
  }
}
inline CString Message(const CString& text) { return text; }

// Writes "EXCEPTION caught: TEXT" at level 1 when the log's level is above 0.
void LogCaught(const char* file, int line, const char* function, const char* text);

// The log the calling thread writes to: the one a ThreadLog of this thread
// names while it lives, else the module's global log.
IUErrorLog* Current();

// While it lives, the calling thread logs to the given log (null: nowhere)
// instead of the module's global log, so that a worker that may outlive the
// one who started it writes only into a log it owns. Scopes nest.
class ThreadLog {
 public:
  explicit ThreadLog(IUErrorLog* log);
  ~ThreadLog();
  ThreadLog(const ThreadLog&) = delete;
  ThreadLog& operator=(const ThreadLog&) = delete;

 private:
  IUErrorLog* previous_;
  bool hadPrevious_;
};

}  // namespace q9log

// A logging site: the level test comes first, so nothing is built when the line is not written.
#define Q9LOG_AT(level, threshold, function, message)                                    \
  do {                                                                                    \
    IUErrorLog* q9log_l_ = ::q9log::Current();                                            \
    if (q9log_l_ && q9log_l_->GetLogLevel() > (threshold))                                \
      ::q9log::WriteLine(q9log_l_, (level), __FILE__, __LINE__, (function), (message));   \
  } while (0)

// Text followed by ", " and each value: Q9LOG_WARN("UThread::Init", "Thread run routine reset.");
#define Q9LOG_ERROR(function, ...) Q9LOG_AT(1, 0, function, ::q9log::Message(__VA_ARGS__))
#define Q9LOG_WARN(function, ...) Q9LOG_AT(2, 1, function, ::q9log::Message(__VA_ARGS__))
#define Q9LOG_DETAIL(function, ...) Q9LOG_AT(48, 47, function, ::q9log::Message(__VA_ARGS__))
// A pattern with placeholders: Q9LOG_WARNF("f", "Failed to create folder %1 (result: %2)", path, code);
#define Q9LOG_ERRORF(function, ...) Q9LOG_AT(1, 0, function, ::FormatArgs(__VA_ARGS__).str())
#define Q9LOG_WARNF(function, ...) Q9LOG_AT(2, 1, function, ::FormatArgs(__VA_ARGS__).str())
#define Q9LOG_DETAILF(function, ...) Q9LOG_AT(48, 47, function, ::FormatArgs(__VA_ARGS__).str())

// The "EXCEPTION caught: " line of a boundary.
#define Q9LOG_CAUGHT(function, text) ::q9log::LogCaught(__FILE__, __LINE__, (function), (text))
