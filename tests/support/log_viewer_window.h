// The log viewer program's window as its user meets it on a private display:
// found by its name, its filter lists opened by clicks through the X server
// (xdotool) and closed with Esc.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "xdo.h"

namespace q9test {

// The log viewer's shown window: its id, or empty.
inline std::string LogViewerWindow() { return XDo({"search", "--onlyvisible", "--name", "^Log Viewer$"}); }

// The windows of a process that the X server shows.
inline std::size_t ShownWindowsOf(pid_t pid) {
  const std::string ids = XDo({"search", "--onlyvisible", "--pid", std::to_string(pid)});
  return ids.empty() ? 0 : static_cast<std::size_t>(std::count(ids.begin(), ids.end(), '\n') + 1);
}

// Each filter box of the viewer's window (log file, levels, module: their
// middles in the window) opened with a click, its list shown as one more
// window of the process, and closed with Esc. `wait` waits for a condition
// within a time. The boxes take no press while the first reading of the log
// disables them: a box is pressed again then. Empty when every list opened
// and closed, else what did not.
inline std::string OpenEachFilterListByAClick(
    pid_t viewer, const std::string& window,
    const std::function<bool(const std::function<bool()>&, std::chrono::milliseconds)>& wait) {
  using namespace std::chrono_literals;
  // The keys go to the window with the focus.
  XDo({"windowactivate", "--sync", window});
  XDo({"windowfocus", "--sync", window});
  const std::size_t alone = ShownWindowsOf(viewer);
  for (int x : {255, 586, 850}) {
    bool open = false;
    for (int tries = 0; tries < 5 && !open; ++tries) {
      XDo({"mousemove", "--window", window, std::to_string(x), "43"});
      XDo({"click", "1"});
      open = wait([&] { return ShownWindowsOf(viewer) == alone + 1; }, 5s);
    }
    if (!open) return "the list of the box at x " + std::to_string(x) + " did not open";
    XDo({"key", "Escape"});
    if (!wait([&] { return ShownWindowsOf(viewer) == alone; }, 10s))
      return "the list of the box at x " + std::to_string(x) + " did not close";
  }
  return "";
}

}  // namespace q9test
