// xdotool for tests on a private display: finding windows of another program
// and typing into them.
#pragma once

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

}  // namespace q9test
