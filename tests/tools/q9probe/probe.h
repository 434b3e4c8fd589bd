// q9probe: the command-line face of the library for tests and for people.
// Each command lives in its own cmd_*.cpp and registers itself here; a command
// is a thin call into the library's public functions, never a second copy of them.
#pragma once

#include <string>
#include <vector>

#include "m_log.h"

namespace q9probe {

using Args = std::vector<std::string>;  // the command's arguments, without the command name
using Handler = int (*)(const Args&);

struct Registrar {
  Registrar(const char* name, const char* usage, Handler handler);
};

// Prints "failed CODE TEXT" and returns 1: the answer of every failing command.
int Fail(long code, const std::string& text);

// The process log while a command runs: lines at or under its level go to the
// sink; the log before it comes back when it ends.
class ProbeLog : public IUErrorLog {
 public:
  using Sink = int (*)(const char* line);
  ProbeLog(int level, Sink sink) : sink_(sink), previous_(g_pErrorLog) {
    m_iLogLevel = level;
    g_pErrorLog = this;
  }
  ~ProbeLog() override { g_pErrorLog = previous_; }
  int Open(const char*, const char*) override { return 0; }
  int Close() override { return 0; }
  int WriteDataWithTitle(const char*, const void*, int) override { return 0; }
  int WriteData(const void*, int) override { return 0; }
  int Write(const char* line) override { return sink_(line); }
  CString GetLogFileName() override { return CString(); }

 private:
  Sink sink_;
  IUErrorLog* previous_;
};

// What follows the first `fields` ", "-separated fields of a log line
// ("LEVEL, FILE, LINE, FUNCTION, MESSAGE\n"), without the line end; the whole
// line when it has fewer.
std::string LogLineAfter(const std::string& line, int fields);

// Bytes from pairs of hexadecimal digits; false for an odd count or another character.
bool FromHex(const std::string& text, std::string& out);

// resolve URL (cmd_config.cpp): the session object's ResolveRedirect, printed.
int ResolveRedirectCommand(const std::string& url);

}  // namespace q9probe

#define Q9PROBE_CONCAT2(a, b) a##b
#define Q9PROBE_CONCAT(a, b) Q9PROBE_CONCAT2(a, b)
#define Q9PROBE_COMMAND(name, usage, handler) \
  static ::q9probe::Registrar Q9PROBE_CONCAT(q9probe_registrar_, __LINE__)(name, usage, handler)
