// xdotool for tests on a private display: finding windows of another program
// and typing into them.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "process/process.h"

namespace q9test {

// xdotool's answer, without its line end; empty when it fails.
inline std::string XDo(const std::vector<std::string>& args) {
  std::vector<std::string> cmd{"xdotool"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  q9proc::StartOptions o;
  o.searchPath = true;
  o.captureOutput = true;
  o.discardErrors = true;
  q9proc::RunResult r = q9proc::Run(cmd, std::chrono::seconds(10), o);
  if (r.result != q9proc::WaitResult::Exited || r.exitCode != 0) return {};
  std::string out = r.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The sizes of the icons a window carries on the X server (_NET_WM_ICON), as
// "WxH" in the order they are stored; empty when it has none.
inline std::vector<std::string> WindowIconSizes(unsigned long window) {
  q9proc::StartOptions o;
  o.searchPath = true;
  o.captureOutput = true;
  o.discardErrors = true;
  q9proc::RunResult r =
      q9proc::Run({"xprop", "-id", std::to_string(window), "_NET_WM_ICON"}, std::chrono::seconds(10), o);
  std::vector<std::string> sizes;
  const std::string mark = "Icon (";
  for (std::size_t at = r.output.find(mark); at != std::string::npos; at = r.output.find(mark, at + 1)) {
    const std::size_t end = r.output.find(')', at);
    std::string size = r.output.substr(at + mark.size(), end - at - mark.size());
    size.erase(std::remove(size.begin(), size.end(), ' '), size.end());
    sizes.push_back(size);
  }
  return sizes;
}

}  // namespace q9test
