// Processes of the host: the list from /proc, the program of a process, the
// instance count and the hand-over of the launch text through a pipe.
#include "Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "FnMatch.h"
#include "InputParams.h"
#include "m_exception.h"
#include "m_paths.h"
#include "m_wide.h"
#include "process/process.h"

namespace q9 {
namespace system {

namespace {

// A UTF-16 unit takes at most 4 bytes of UTF-8 (a surrogate pair, 4 for two),
// so a pipe of this size holds the longest launch text without a reader.
constexpr int kPipeBytes = 4 * kMaxLaunchText;
// What a launch text can be at most, with room to see that it is longer.
constexpr std::size_t kMaxReadBytes = 4 * kMaxLaunchText + 4;

CString ErrorText(int error) { return SGetErrorText(Win32FromErrno(error)); }

char16_t FoldPathUnit(char16_t c) {
  if (c == u'\\') return u'/';
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  return c;
}

CStringW FileNamePart(const CStringW& path) {
  int slash = -1;
  for (int i = 0; i < path.GetLength(); ++i)
    if (path[i] == u'/' || path[i] == u'\\') slash = i;
  return path.Mid(slash + 1);
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::vector<ProcessEntry> getAllProcesses() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc"), ::closedir);
  if (!dir)
    Q9_THROW(-1, "q9::system::getAllProcesses", "EnumProcesses() failed (error)", ErrorText(errno));
  std::vector<ProcessEntry> list;
  while (dirent* e = ::readdir(dir.get())) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (!end || *end || e->d_name[0] < '0' || e->d_name[0] > '9' || pid == 0 || pid > 0xFFFFFFFFul) continue;
    ProcessEntry entry;
    entry.pid = static_cast<std::uint32_t>(pid);
    list.push_back(entry);
  }
  // A process table that changes while it is read may show an entry twice.
  std::sort(list.begin(), list.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
  list.erase(std::unique(list.begin(), list.end(), [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid == b.pid; }),
             list.end());
  return list;
}

CStringW getProcessNameByID(std::uint32_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n < 0) {
    int error = errno;
    if (error == EACCES || error == ENOENT || error == ESRCH) return kUnknownImage;
    Q9_THROW(-1, "q9::system::getProcessNameByID", "QueryFullProcessImageName() failed (PID, error)",
             SFormat("%u", pid), ErrorText(error));
  }
  if (static_cast<std::size_t>(n) >= target.size())
    Q9_THROW(-1, "q9::system::getProcessNameByID", "QueryFullProcessImageName() failed (PID, error)",
             SFormat("%u", pid), ErrorText(ENAMETOOLONG));
  target.resize(static_cast<std::size_t>(n));
  // A program file replaced while it runs (an update) still names its path.
  static const std::string kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() && target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    target.resize(target.size() - kDeleted.size());
  return FromUtf8String(target);
}

bool matchProcess(const ProcessMatcher& matcher, const ProcessEntry& entry) {
  CStringW path = entry.path.IsEmpty() ? getProcessNameByID(entry.pid) : entry.path;
  if (path == kUnknownImage) return false;
  if (matcher.fileNameOnly) path = FileNamePart(path);
  if (matcher.method == kMatchPath) {
    if (path.GetLength() != matcher.pattern.GetLength()) return false;
    for (int i = 0; i < path.GetLength(); ++i)
      if (FoldPathUnit(path[i]) != FoldPathUnit(matcher.pattern[i])) return false;
    return true;
  }
  if (matcher.method == kMatchWildcard) {
    int r = q9::wfnmatch(matcher.pattern.GetString(), path.GetString(), matcher.wildcardFlags);
    if (r == 0) return true;
    if (r == 1) return false;
    throw std::runtime_error("bad expression: " + ToUtf8String(matcher.pattern));
  }
  throw std::runtime_error("bad match method");
}

int countInstances(const CStringW& programPath) {
  ProcessMatcher matcher;
  matcher.pattern = programPath;
  matcher.method = kMatchPath;
  int count = 0;
  for (const ProcessEntry& entry : getAllProcesses())
    if (matchProcess(matcher, entry)) ++count;
  return count;
}

void startProcessWithParamsToSTDIN(const CStringW& programPath, const CStringW& text) {
  static const char* kFunction = "q9::system::startProcessWithParamsToSTDIN";
  int fds[2];
  // Both ends close on exec: the child gets only the read end, as its input.
  if (::pipe2(fds, O_CLOEXEC) != 0) Q9_THROW(-1, kFunction, "CreatePipe() failed", ErrorText(errno));
  Fd readEnd{fds[0]}, writeEnd{fds[1]};
  int size = ::fcntl(writeEnd.fd, F_GETPIPE_SZ);
  if (size < kPipeBytes) size = ::fcntl(writeEnd.fd, F_SETPIPE_SZ, kPipeBytes);
  if (size < kPipeBytes) Q9_THROW(-1, kFunction, "CreatePipe() failed", ErrorText(size < 0 ? errno : ENOSPC));
  // The text is written before the child exists: a write the pipe cannot take
  // whole must fail rather than wait for a reader.
  ::fcntl(writeEnd.fd, F_SETFL, O_NONBLOCK);

  UUTF8String bytes(text);
  ssize_t written = bytes.length() ? ::write(writeEnd.fd, bytes.data(), bytes.length()) : 0;
  int writeError = errno;
  if (written < 0) Q9_THROW(-1, kFunction, "WriteFile() failed", ErrorText(writeError));
  if (static_cast<std::uint32_t>(written) < bytes.length())
    Q9_THROW(-1, kFunction, "WriteFile() send less bytes (written, size to send, error)", SFormat("%zd", written),
             SFormat("%u", bytes.length()), ErrorText(writeError));

  q9proc::StartOptions options;
  options.inputFd = readEnd.fd;
  options.discardOutput = true;
  options.discardErrors = true;
  options.closeOtherDescriptors = true;
  q9proc::Process child;
  int started = child.Start({ToUtf8String(programPath)}, options);
  if (started != 0) Q9_THROW(-1, kFunction, "CreateProcess() failed", ErrorText(started));
  // Closing the write end marks the end of the input; the child is not waited for.
}

CStringW ReadParametersFromStdin(int fd) {
  std::string word;
  char buffer[4096];
  bool inWord = false, done = false;
  while (!done) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(buffer[i]);
      bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
      if (space) {
        if (inWord) {
          done = true;
          break;
        }
        continue;
      }
      inWord = true;
      word += static_cast<char>(c);
      if (word.size() >= kMaxReadBytes) {
        done = true;
        break;
      }
    }
  }
  return CleanArgumentText(FromUtf8String(word));
}

}  // namespace system

CStringW CleanArgumentText(const CStringW& text) {
  CStringW t = text;
  t.Trim();
  if (!t.IsEmpty() && t[0] == u'"') t = t.Mid(1);
  if (!t.IsEmpty() && t[t.GetLength() - 1] == u'"') t = t.Left(t.GetLength() - 1);
  t.Trim();
  return t;
}

}  // namespace q9
