// One line of a log file as the log reader sees it: the ten comma-separated
// fields the shared log writes ("DATE,TIME, PID,TID,MODULE, LEVEL, FILE,
// LINE, FUNCTION, MESSAGE") and the path of the file it came from.
//
// A record is small: it points at its line's bytes, which the parser keeps
// (a record never outlives them), and finds a field when it is asked for.
// A line that does not begin with a "####-##-##" date continues the last
// normal line of the same file: its message is the whole line and its other
// fields are that line's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logtime.h"

class CLogRecord {
 public:
  // Field numbers, 1 to 11.
  enum Field { kDate = 1, kTime, kProcessId, kThreadId, kModule, kLevel, kSourceFile, kLine, kFunction, kMessage, kFile };

  CLogRecord() = default;
  // Parses the line (without its line end). The line's bytes and the path
  // must outlive the record; 'previous' is the last normal record of the same
  // file (null before the first), whose fields a continuation line repeats.
  CLogRecord(std::string_view line, const std::string* path, const CLogRecord* previous);

  // Whether the line begins with the date mask (else it continues 'previous').
  static bool IsNormalLine(std::string_view line);

  // A field's text, white space trimmed at both ends; empty when the line has
  // no such field. Field 11 is the file's path.
  std::string_view GetField(int field) const;
  std::string_view GetDate() const { return GetField(kDate); }
  std::string_view GetTime() const { return GetField(kTime); }
  std::string_view GetProcessId() const { return GetField(kProcessId); }
  std::string_view GetThreadId() const { return GetField(kThreadId); }
  std::string_view GetModule() const { return GetField(kModule); }
  std::string_view GetLevel() const { return GetField(kLevel); }
  std::string_view GetSourceFile() const { return GetField(kSourceFile); }
  std::string_view GetLine() const { return GetField(kLine); }
  std::string_view GetFunction() const { return GetField(kFunction); }
  std::string_view GetMessage() const { return GetField(kMessage); }
  std::string_view GetFile() const { return m_pFile ? std::string_view(*m_pFile) : std::string_view(); }

  // The record's time: false when its date and time fields give none the
  // calendar has (empty, unreadable, or no such day).
  bool GetSystemTime(q9logview::SYSTEMTIME* time) const;
  bool GetFileTime(std::uint64_t* fileTime) const;
  // The time as it orders the records: 0 when the record has none.
  std::uint64_t SortTime() const {
    if (!(m_nFlags & kContinuation)) return m_nTime;
    return m_pOrigin ? m_pOrigin->m_nTime : 0;
  }
  bool IsContinuation() const { return m_nFlags & kContinuation; }

  // The parser's mark of a record that passes the filter.
  bool Passes() const { return m_nFlags & kPasses; }
  void SetPasses(bool passes) {
    m_nFlags = static_cast<std::uint8_t>(passes ? m_nFlags | kPasses : m_nFlags & ~kPasses);
  }
  // For the parser: the normal record a continuation continues (a later fix-up of its origin).
  void SetOrigin(const CLogRecord* origin);

  // The date and time fields read as the writer puts them ("%hu-%hu-%hu" and
  // "%hu:%hu:%hu:%hu"); false when a number is missing. Exposed for tests.
  static bool ParseTime(std::string_view date, std::string_view time, q9logview::SYSTEMTIME* out);

 private:
  enum : std::uint8_t { kPasses = 1, kContinuation = 2 };
  const char* m_pText = nullptr;
  std::uint32_t m_nLength = 0;
  std::uint8_t m_nFlags = 0;
  // A normal line's time; a continuation has its origin's (millions of
  // records are kept: the one field serves both).
  union {
    std::uint64_t m_nTime = 0;
    const CLogRecord* m_pOrigin;
  };
  const std::string* m_pFile = nullptr;
};
