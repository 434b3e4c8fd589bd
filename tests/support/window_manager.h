// A window manager on a test's private display. One still starting when a
// program maps its first windows takes them over half-way (it reparents
// windows the program already counts as shown, or hidden again), so the
// test's windows come only once it manages the screen.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process/process.h"

namespace q9test {

// True once a window manager has announced itself on the display's root
// window (_NET_SUPPORTING_WM_CHECK): it answers the windows' requests from then on.
inline bool WindowManagerRuns() {
  q9proc::StartOptions o;
  o.searchPath = true;
  o.captureOutput = true;
  o.discardErrors = true;
  q9proc::RunResult r =
      q9proc::Run({"xprop", "-root", "-notype", "_NET_SUPPORTING_WM_CHECK"}, std::chrono::seconds(10), o);
  return r.result == q9proc::WaitResult::Exited && r.exitCode == 0 &&
         r.output.find("window id #") != std::string::npos;
}

// Starts the window manager (its command line) on the display and waits until
// it runs; false when it could not start or did not run within the time.
inline bool StartWindowManager(q9proc::Process& wm, const std::vector<std::string>& command,
                               std::chrono::milliseconds most = std::chrono::seconds(60)) {
  q9proc::StartOptions o;
  o.searchPath = true;
  o.discardOutput = o.discardErrors = true;
  if (wm.Start(command, o) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + most;
  while (!WindowManagerRuns()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace q9test
