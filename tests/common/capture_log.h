// A log that keeps the lines handed to it, for tests of what code logs.
#pragma once

#include <string>
#include <vector>

#include "m_log.h"

// Puts itself in g_pErrorLog when constructed and restores the previous log when destroyed, so
// nested instances have to go in reverse order. Only Write keeps text; the other writers drop
// their data and return 0.
class CaptureLog : public IUErrorLog {
 public:
  explicit CaptureLog(int level = 63) {
    m_iLogLevel = level;
    previous_ = g_pErrorLog;
    g_pErrorLog = this;
  }
  ~CaptureLog() override { g_pErrorLog = previous_; }
  int Open(const char*, const char*) override { return 0; }
  int Close() override { return 0; }
  int WriteDataWithTitle(const char*, const void*, int) override { return 0; }
  int WriteData(const void*, int) override { return 0; }
  int Write(const char* line) override {
    // Stores a copy, so the caller's buffer may change afterwards.
    lines.emplace_back(line);
    return static_cast<int>(lines.back().size());
  }
  CString GetLogFileName() override { return CString(); }
  void SetLevelQuietly(int level) { m_iLogLevel = level; }

  std::vector<std::string> lines;

 private:
  IUErrorLog* previous_;
};
