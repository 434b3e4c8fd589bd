// Commands over the shared log file and the system information.
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "m_filelog.h"
#include "probe.h"
#include "sysinfo.h"

namespace {

// The module's global log, made when a command first needs it.
UModuleFileLog& ModuleLog() {
  static UModuleFileLog log;
  return log;
}

// q9probe log LEVEL TEXT...: each TEXT as one detailed line at LEVEL, written
// when the log's level lets that level through.
int Log(const q9probe::Args& args) {
  if (args.size() < 2) return q9probe::Fail(87, "usage: log LEVEL TEXT...");
  char* end = nullptr;
  errno = 0;
  long level = std::strtol(args[0].c_str(), &end, 10);
  if (!end || *end || errno || level < 0 || level > 0x7FFFFFFF) return q9probe::Fail(87, "LEVEL must be a number");
  UClientFileErrorLog& log = ModuleLog().log();
  int rc = log.Open("Q9PROBE", "w");
  if (rc != 0) return q9probe::Fail(rc, "cannot open the log file " + std::string(log.GetLogFileName().GetString()));
  for (std::size_t i = 1; i < args.size(); ++i)
    Q9LOG_AT(static_cast<int>(level), static_cast<int>(level) - 1, "q9probe::log", args[i].c_str());
  log.Close();
  return 0;
}

// q9probe osinfo: the system description of the log's head, then the short name.
int OsInfo(const q9probe::Args&) {
  std::printf("%s", GetOSInfoText().GetString());
  std::printf("%s\n", GetOSShortName().GetString());
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("log", "LEVEL TEXT...", Log);
Q9PROBE_COMMAND("osinfo", "", OsInfo);
