/*
 * Finds the client program through its registered start command, looks for its running process and
 * launches it with extra arguments. For the search, the command is cut down to a bare file name
 * and compared with the executable path of the listed processes; exactly one match counts as
 * found. For a launch, the same command is split into an argument vector, the caller's arguments
 * are appended, and a password goes through a pipe on the child's standard input. Listing and
 * matching throw on failure, which FindClientProcessId turns into a logged false.
 */
#include "ClientProcess.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <stdexcept>

#include "FnMatch.h"
#include "m_crypted.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_registry.h"
#include "m_strings.h"
#include "process/process.h"
#include "process/processes.h"
#include "win/codepage.h"

namespace solictl {

namespace {

// The command without its document placeholder: "%1" goes with its quotes when quoted.
std::string WithoutPlaceholder(std::string command) {
  // The quoted form is looked for first: erasing just %1 from it would leave an empty pair of
  // quotes in the command. One placeholder at most is removed.
  std::size_t quoted = command.find("\"%1\"");
  if (quoted != std::string::npos) return command.erase(quoted, 4);
  std::size_t bare = command.find("%1");
  if (bare != std::string::npos) command.erase(bare, 2);
  return command;
}

// A path without a slash comes back whole; one that ends in a slash gives an empty string.
std::string LastElement(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// An empty command means there is nothing to look for or to launch: FindClientProcessId then
// returns false and StartClient -1.
std::string GetClientStartCommand() {
  return SGetRegistryAsString(HKEY_CLASSES_ROOT, kStartCommandKey, nullptr, "").GetString();
}

std::string ClientFileName(const std::string& startCommand) {
  std::vector<std::string> parts = SplitCommandLine(WithoutPlaceholder(startCommand).c_str());
  return parts.empty() ? std::string() : LastElement(parts[0]);
}

// Paths stay empty here; GetProcessName looks them up when a record is examined. Id 0 is left out.
std::vector<ProcessRecord> GetAllProcesses() {
  std::vector<pid_t> ids;
  if (!q9proc::ListProcessIds(ids))
    Q9_THROW(-1, "q9::system::getAllProcesses", "EnumProcesses() failed (error)", SGetErrorText(Win32FromErrno(errno)));
  std::vector<ProcessRecord> records;
  for (pid_t id : ids)
    if (id != 0) records.push_back(ProcessRecord{id, std::string()});
  return records;
}

std::string GetProcessName(const ProcessRecord& record) {
  // A record that already holds a path, such as one returned by MatchProcesses, is answered
  // without asking the system again.
  if (!record.path.empty()) return record.path;
  std::string path;
  if (!q9proc::ExecutablePath(record.id, path)) return kUnknownProcessPath;
  // A program file replaced while it runs (an update) still names its path.
  const std::string kDeleted = " (deleted)";
  // For example "/opt/q (deleted)", 16 characters, loses the 10 of the suffix and gives "/opt/q".
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  return path;
}

std::vector<ProcessRecord> MatchProcesses(const std::vector<ProcessRecord>& processes, const ProcessMatcher& matcher) {
  // The method is a set of bits. At least one of the two must be set, and equality wins when both
  // are.
  if (!(matcher.method & (kMatchEqualNoCase | kMatchWildcard))) throw std::runtime_error("bad match method");
  const std::u16string pattern = Utf8ToWide(matcher.pattern.c_str());
  std::vector<ProcessRecord> matches;
  for (const ProcessRecord& record : processes) {
    std::string path = GetProcessName(record);
    if (path == kUnknownProcessPath) continue;
    if (matcher.fileNameOnly) path = LastElement(path);
    bool match;
    if (matcher.method & kMatchEqualNoCase) {
      const std::u16string text = Utf8ToWide(path.c_str());
      // The sizes are compared first because std::equal takes its length from the text alone and
      // would run past a shorter pattern.
      match = text.size() == pattern.size() &&
              std::equal(text.begin(), text.end(), pattern.begin(), [](char16_t x, char16_t y) {
                return std::towlower(static_cast<wint_t>(x)) == std::towlower(static_cast<wint_t>(y));
              });
    } else {
      int r = q9::fnmatch(matcher.pattern.c_str(), path.c_str(), matcher.wildcardFlags);
      // 0 is a match and 1 is none; other values mean the pattern itself could not be used, which
      // must not pass for "no match".
      if (r != 0 && r != 1) throw std::runtime_error("bad expression: " + matcher.pattern);
      match = r == 0;
    }
    // The path stored is the one compared, so with fileNameOnly it is the last element and no
    // longer a full path.
    if (match) matches.push_back(ProcessRecord{record.id, path});
  }
  return matches;
}

std::vector<ProcessRecord> FindProcessesByPath(const std::vector<ProcessRecord>& processes, const std::string& name,
                                               unsigned method, bool fileNameOnly) {
  ProcessMatcher matcher;
  matcher.pattern = name;
  matcher.method = method;
  matcher.fileNameOnly = fileNameOnly;
  matcher.wildcardFlags = kProcessWildcardFlags;
  return MatchProcesses(processes, matcher);
}

// Writes *processId only when it returns true. No match gives a silent false; several are logged,
// since there is no telling which one is meant.
bool FindClientProcessId(const std::string& startCommand, pid_t* processId) {
  static const char* kWhere = "VardleClientProcessID::FindProcessId";
  if (startCommand.empty()) {
    Q9LOG_ERROR(kWhere, "Wrong process path\n");
    return false;
  }
  try {
    const std::string name = ClientFileName(startCommand);
    if (name.empty()) throw std::runtime_error("no program in the start command");
    // Method 5: the equality bit decides; on the file name alone.
    std::vector<ProcessRecord> matches = FindProcessesByPath(GetAllProcesses(), name, 5, true);
    if (matches.size() == 1) {
      *processId = matches[0].id;
      return true;
    }
    if (matches.size() > 1) Q9LOG_ERROR(kWhere, "Error: More than 1 instances of VardleClient is running\n");
  } catch (...) {
    Q9LOG_ERROR(kWhere, "EXCEPTION caught: ", "ProcessMatcher() - EXCEPTION.");
    Q9LOG_ERROR(kWhere, "Error: could not get process ID for VardleClient\n");
  }
  return false;
}

// Each argument stays an element of its own behind those of the start command, so spaces in it
// need no quoting.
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
    // A short write counts as a failure, so that the client is not started with part of a
    // password.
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
  // The read end is closed here whether or not the start succeeded; a started client reads from
  // its own copy.
  if (pipeFds[0] >= 0) ::close(pipeFds[0]);
  if (error != 0) return -1;
  process.Release();
  return 0;
}

}  // namespace solictl
