// Commands over the foundation core: the placeholder formatter and the named mutex.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "m_log.h"
#include "m_sync.h"
#include "probe.h"

namespace {

// q9probe fmt PATTERN VALUE...: the formatter's result for the values in order.
int Fmt(const q9probe::Args& args) {
  if (args.empty()) return q9probe::Fail(87, "usage: fmt PATTERN VALUE...");
  UArgFormatter f(args[0].c_str());
  for (std::size_t i = 1; i < args.size(); ++i) f.arg(args[i].c_str());
  std::printf("%s\n", f.str().GetString());
  return 0;
}

// q9probe mutex NAME HOLD_MS: acquire, print the result, hold, release.
int Mutex(const q9probe::Args& args) {
  if (args.size() != 2) return q9probe::Fail(87, "usage: mutex NAME HOLD_MS");
  char* end = nullptr;
  long hold = std::strtol(args[1].c_str(), &end, 10);
  if (!end || *end || hold < 0) return q9probe::Fail(87, "HOLD_MS must be a number of milliseconds");
  UMutex mutex(args[0].c_str());
  int r = mutex.Acquire(INFINITE);
  std::printf("%d\n", r);
  std::fflush(stdout);
  if (r != 0 && r != 128) return q9probe::Fail(r, "Acquire() failed");
  std::this_thread::sleep_for(std::chrono::milliseconds(hold));
  mutex.Release();
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("fmt", "PATTERN VALUE...", Fmt);
Q9PROBE_COMMAND("mutex", "NAME HOLD_MS", Mutex);
