// A log that keeps the lines handed to it, for tests of what code logs. It is
// the global log while it lives. Lines may come from several threads; read
// `lines` directly only when no other thread logs, else through the methods.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "m_log.h"

class CaptureLog : public IUErrorLog {
 public:
  explicit CaptureLog(int level = 63) {
    m_iLogLevel = level;
    previous_ = g_pErrorLog;
    g_pErrorLog = this;
  }
  ~CaptureLog() override { g_pErrorLog = previous_; }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;
  int Open(const char*, const char*) override { return 0; }
  int Close() override { return 0; }
  int WriteDataWithTitle(const char*, const void*, int) override { return 0; }
  int WriteData(const void*, int) override { return 0; }
  int Write(const char* line) override {
    std::lock_guard<std::mutex> hold(lock_);
    lines.emplace_back(line);
    return static_cast<int>(lines.back().size());
  }
  CString GetLogFileName() override { return CString(); }
  void SetLevelQuietly(int level) { m_iLogLevel = level; }

  // How many lines hold the text; whether one does.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  bool Contains(const std::string& text) const { return Count(text) > 0; }
  // The lines as they are now; all of them as one text.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lines;
  }
  std::string Text() const {
    std::string all;
    for (const auto& l : Lines()) all += l;
    return all;
  }

  std::vector<std::string> lines;

 private:
  mutable std::mutex lock_;
  IUErrorLog* previous_;
};
