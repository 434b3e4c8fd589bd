// What the user wants to see of the log: levels and modules left out, a
// text that must occur, and a time range. Every operation takes the filter's
// lock; the parser tests many records at once through a copy of the
// criteria (Snapshot), taken under the lock once.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "LogRecord.h"
#include "logtime.h"

// The name of records whose module field is empty, as lists show it.
constexpr const char* kNoModuleName = "<None>";

class CLogFilter {
 public:
  // A copy of the criteria, tested without a lock.
  struct Criteria {
    std::vector<std::string> levels;   // decimal texts
    std::vector<std::string> modules;  // the empty name: records without a module
    std::string lowerText;             // ASCII letters lowered; empty: no text filter
    std::uint64_t from = 0;            // 0: no bound
    std::uint64_t to = 0;
    bool Matches(const CLogRecord& record) const;
    // Whether the substring occurs in the file's path, known once per file.
    bool PathMatches(std::string_view path) const;
    // As Matches, with the answer of PathMatches for the record's file given.
    bool Matches(const CLogRecord& record, bool pathMatches) const;
  };

  CLogFilter() = default;
  virtual ~CLogFilter() = default;
  CLogFilter(const CLogFilter&) = delete;
  CLogFilter& operator=(const CLogFilter&) = delete;

  void AddLevel(int level);
  void RemoveLevel(int level);
  // "<None>" stands for the empty name; removing the empty name empties the list.
  void AddModule(const std::string& name);
  void RemoveModule(const std::string& name);
  void SetText(const std::string& text);
  // A time whose year is 0 (or that the calendar has not) clears its bound.
  void SetTimeRange(const q9logview::SYSTEMTIME& from, const q9logview::SYSTEMTIME& to);
  void ClearExclusions();
  std::vector<int> GetLevels() const;
  std::vector<std::string> GetModules() const;
  virtual bool Matches(const CLogRecord& record) const;
  Criteria Snapshot() const;

 private:
  mutable std::recursive_mutex m_lock;
  Criteria m_criteria;
};

// ASCII letters lowered, other bytes kept: how the find compares texts.
std::string LowerAscii(std::string_view text);
// Whether 'lowerNeedle' (already lowered) occurs in the text, ASCII case ignored.
bool ContainsLowered(std::string_view text, std::string_view lowerNeedle);
// UTF-8 text with every letter lowered, those beyond ASCII too (the C.UTF-8
// locale's table, whatever the process's locale); bytes that are no UTF-8 are
// kept. How the substring filter compares texts.
std::string LowerText(std::string_view text);
// Whether 'loweredNeedle' (from LowerText) occurs in the text, case ignored.
bool ContainsFolded(std::string_view text, std::string_view loweredNeedle);
