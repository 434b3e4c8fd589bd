// q9probe install: one component request through the updater, as the control
// container makes it; prints the result code of its callback.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "probe.h"
#include "zrSmartUpdateEx.h"

namespace {

struct Outcome {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  int result = 0;
  static void Proc(int result, const char*, void* context) {
    auto* self = static_cast<Outcome*>(context);
    std::lock_guard<std::mutex> g(self->lock);
    self->result = result;
    self->done = true;
    self->cv.notify_all();
  }
};

// The session's server as the container gives it: the codebase's host and port.
std::string ServerOf(const std::string& codebase) {
  std::size_t scheme = codebase.find("://");
  if (scheme == std::string::npos) return {};
  std::size_t start = scheme + 3;
  std::size_t end = codebase.find_first_of("/#?", start);
  return codebase.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

int Install(const q9probe::Args& args) {
  if (args.size() < 2 || args.size() > 3 || (args.size() == 3 && args[2] != "--silent"))
    return q9probe::Fail(87, "usage: install CLSID CODEBASE [--silent]");
  USmartUpdateEx updater;
  updater.m_bSilent = args.size() == 3;
  updater.m_strServerHost = ServerOf(args[1]).c_str();
  Outcome outcome;
  int started = updater.InstallControl(args[0].c_str(), args[1].c_str(), "", "", Outcome::Proc, &outcome);
  if (started != 0) return q9probe::Fail(started, started == 32 ? "already running" : "could not start the request");
  {
    std::unique_lock<std::mutex> g(outcome.lock);
    outcome.cv.wait(g, [&] { return outcome.done; });
  }
  updater.Stop(true);
  std::printf("%d\n", outcome.result);
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("install", "CLSID CODEBASE [--silent]", Install);
