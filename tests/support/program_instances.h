// The running processes of a program, found by their image in /proc: for
// tests and benchmarks that start a program through another one (an opener,
// a launcher) and have to find it afterwards.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace q9test {

// The processes whose image is the program's file; with bareOnly, only those
// started without arguments.
inline std::vector<pid_t> ProgramInstances(const std::string& program, bool bareOnly = false) {
  namespace fs = std::filesystem;
  std::vector<pid_t> pids;
  std::error_code ec;
  const fs::path self = fs::canonical(program, ec);
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code rec;
    if (fs::read_symlink(e.path() / "exe", rec) != self) continue;
    if (bareOnly) {
      // Through the stream's buffer: a process that ends while it is read
      // fails the read (ESRCH), which the iterator's way would throw.
      std::ifstream in(e.path() / "cmdline", std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      const std::string cmdline = text.str();
      if (cmdline.find('\0') + 1 != cmdline.size()) continue;
    }
    pids.push_back(std::stoi(name));
  }
  return pids;
}

}  // namespace q9test
