#include "ClientProcess.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "m_crypted.h"
#include "m_log.h"
#include "m_registry.h"
#include "m_strings.h"
#include "process/process.h"
#include "process/processes.h"

namespace solictl {

namespace {

// The command without its document placeholder: "%1" goes with its quotes when quoted.
std::string WithoutPlaceholder(std::string command) {
  std::size_t quoted = command.find("\"%1\"");
  if (quoted != std::string::npos) return command.erase(quoted, 4);
  std::size_t bare = command.find("%1");
  if (bare != std::string::npos) command.erase(bare, 2);
  return command;
}

std::string LastElement(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string GetClientStartCommand() {
  return SGetRegistryAsString(HKEY_CLASSES_ROOT, kStartCommandKey, nullptr, "").GetString();
}

std::string ClientFileName(const std::string& startCommand) {
  std::vector<std::string> parts = SplitCommandLine(WithoutPlaceholder(startCommand).c_str());
  return parts.empty() ? std::string() : LastElement(parts[0]);
}

bool FindClientProcessId(const std::string& startCommand, pid_t* processId) {
  static const char* kWhere = "VardleClientProcessID::FindProcessId";
  if (startCommand.empty()) {
    Q9LOG_ERROR(kWhere, "Wrong process path\n");
    return false;
  }
  std::string name = ClientFileName(startCommand);
  std::vector<pid_t> ids;
  if (name.empty() || !q9proc::ListProcessIds(ids)) {
    Q9LOG_ERROR(kWhere, "EXCEPTION caught: ", "ProcessMatcher() - EXCEPTION.");
    Q9LOG_ERROR(kWhere, "Error: could not get process ID for VardleClient\n");
    return false;
  }
  std::vector<pid_t> matches;
  for (pid_t pid : ids) {
    std::string path;
    // A process whose program cannot be read (another user's) never matches.
    if (!q9proc::ExecutablePath(pid, path)) continue;
    const char* kDeleted = " (deleted)";
    if (path.size() > std::strlen(kDeleted) && path.compare(path.size() - std::strlen(kDeleted), std::string::npos,
                                                            kDeleted) == 0)
      path.resize(path.size() - std::strlen(kDeleted));
    if (::strcasecmp(LastElement(path).c_str(), name.c_str()) == 0) matches.push_back(pid);
  }
  if (matches.size() == 1) {
    *processId = matches[0];
    return true;
  }
  if (matches.size() > 1) Q9LOG_ERROR(kWhere, "Error: More than 1 instances of VardleClient is running\n");
  return false;
}

std::vector<std::string> ClientArgumentVector(const std::string& startCommand,
                                              const std::vector<std::string>& arguments) {
  if (startCommand.empty()) return {};
  std::vector<std::string> argv = SplitCommandLine(WithoutPlaceholder(startCommand).c_str());
  if (argv.empty()) return argv;
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

int StartClient(const std::vector<std::string>& arguments, const std::string* password) {
  std::vector<std::string> argv = ClientArgumentVector(GetClientStartCommand(), arguments);
  if (argv.empty()) return -1;
  q9proc::StartOptions options;
  // The client is a window program: it writes nothing to our console, and
  // gets none of our descriptors (the lock and the window's socket stay ours).
  options.discardOutput = true;
  options.closeOtherDescriptors = true;
  int pipeFds[2] = {-1, -1};
  if (password) {
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    // A password fits the pipe's buffer many times over: written before the start.
    std::string line = *password + "\n";
    bool written = ::write(pipeFds[1], line.data(), line.size()) == static_cast<ssize_t>(line.size());
    WipeBuffer(line.data(), line.size());
    ::close(pipeFds[1]);
    if (!written) {
      ::close(pipeFds[0]);
      return -1;
    }
    options.inputFd = pipeFds[0];
  }
  q9proc::Process process;
  int error = process.Start(argv, options);
  if (pipeFds[0] >= 0) ::close(pipeFds[0]);
  if (error != 0) return -1;
  process.Release();
  return 0;
}

}  // namespace solictl
