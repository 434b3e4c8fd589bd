// The q9vpn processes a test started: its children, and their children
// (other tests may run the program at the same time), running or ended and
// not yet waited for. The test makes itself their subreaper, so that an
// instance outliving the one that started it stays its own.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "process/process.h"
#include "wait_until.h"

namespace q9roadtest {

// The exit code of a program run to its end within a minute; -1 otherwise.
inline int Program(const std::vector<std::string>& args) {
  q9proc::StartOptions o;
  o.searchPath = true;
  o.discardOutput = o.discardErrors = true;
  q9proc::RunResult r = q9proc::Run(args, std::chrono::seconds(60), o);
  return r.result == q9proc::WaitResult::Exited ? r.exitCode : -1;
}

// The exit code of the child, once it ends within the time; -1 otherwise.
inline int Reaped(pid_t pid, std::chrono::milliseconds most) {
  int status = 0;
  bool ended = q9test::WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, most);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// bare: started without arguments.
struct OwnHost {
  pid_t pid;
  bool bare;
};

inline std::vector<OwnHost> OwnHosts() {
  namespace fs = std::filesystem;
  std::map<pid_t, std::pair<pid_t, bool>> hosts;  // pid: parent, bare
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name has no blank here.
    std::istringstream stat(ReadAll(e.path().string() + "/stat"));
    std::string pid, comm, state;
    pid_t parent = 0;
    if (!(stat >> pid >> comm >> state >> parent) || comm != "(q9vpn)") continue;
    const std::string cmdline = ReadAll(e.path().string() + "/cmdline");
    hosts[std::stoi(name)] = {parent, !cmdline.empty() && cmdline.find('\0') + 1 == cmdline.size()};
  }
  std::vector<OwnHost> own;
  for (const auto& [pid, info] : hosts) {
    pid_t parent = info.first;
    auto up = hosts.find(parent);
    if (parent == ::getpid() || (up != hosts.end() && up->second.first == ::getpid())) own.push_back({pid, info.second});
  }
  return own;
}

}  // namespace q9roadtest
