/*
 * Looks up facts about processes in /proc, and signals and waits for processes through pidfds. The
 * free functions go by pid number on each call, so a number reused in between gives answers about
 * the new process. ProcessHandle instead owns a descriptor bound to one process, and Open must
 * succeed before Signal can reach it. WaitForAll borrows the descriptors of several handles and
 * waits on them together.
 */
#include "process/processes.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace q9proc {

namespace {

bool AllDigits(const char* s) { return *s && std::strspn(s, "0123456789") == std::strlen(s); }

}  // namespace

bool ListProcessIds(std::vector<pid_t>& ids) {
  ids.clear();
  DIR* dir = ::opendir("/proc");
  if (!dir) return false;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    // At most nine digits, so the largest number taken, 999999999, fits a 32-bit pid_t.
    if (AllDigits(e->d_name) && std::strlen(e->d_name) < 10) ids.push_back(static_cast<pid_t>(std::atol(e->d_name)));
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero before the next call.
    errno = 0;
  }
  int error = errno;
  ::closedir(dir);
  if (error) {
    errno = error;
    return false;
  }
  std::sort(ids.begin(), ids.end());
  return true;
}

bool ExecutablePath(pid_t pid, std::string& path) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    // readlink cuts a long target silently and adds no terminator, so a result that fills the
    // buffer may be incomplete: 4096 bytes read means another try with 8192.
    if (static_cast<std::size_t>(n) < buffer.size()) {
      path.assign(buffer.data(), static_cast<std::size_t>(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool ProcessUser(pid_t pid, uid_t& uid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) {
    errno = ESRCH;
    return false;
  }
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0;
    if (!(fields >> real)) break;
    uid = static_cast<uid_t>(real);
    return true;
  }
  errno = EIO;
  return false;
}

std::vector<std::string> ListeningSocketPaths(pid_t pid) {
  // The socket inodes among the process's descriptors.
  std::set<unsigned long> inodes;
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      if (!AllDigits(e->d_name)) continue;
      char target[64];
      ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      unsigned long inode = 0;
      // The link of a socket reads like "socket:[48213]"; files, pipes and other targets fail the
      // match and are passed over.
      if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
    }
    ::closedir(dir);
  }
  std::vector<std::string> paths;
  if (inodes.empty()) return paths;
  // "Num RefCount Protocol Flags Type St Inode Path"; a listening socket has
  // the flag __SO_ACCEPTCON (0x10000).
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/unix");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream f(line);
    std::string num, refs, protocol, flags, type, state, path;
    unsigned long inode = 0;
    if (!(f >> num >> refs >> protocol >> flags >> type >> state >> inode)) continue;
    if (!(f >> path) || path.empty() || path[0] != '/') continue;
    // The table covers the whole network namespace, so the inode set picks out this process's
    // sockets. The flags are hexadecimal: "00010000" passes the mask, "00000000" does not.
    if ((std::strtoul(flags.c_str(), nullptr, 16) & 0x10000) == 0 || !inodes.count(inode)) continue;
    paths.push_back(path);
  }
  return paths;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), fd_(std::exchange(other.fd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = std::exchange(other.pid_, -1);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool ProcessHandle::Open(pid_t pid) {
  if (fd_ >= 0) ::close(fd_);
  pid_ = pid;
  fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return fd_ >= 0;
}

bool ProcessHandle::Signal(int signal) const {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  return ::syscall(SYS_pidfd_send_signal, fd_, signal, nullptr, 0) == 0;
}

bool ProcessHandle::Ended() const {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

WaitAllResult WaitForAll(const std::vector<const ProcessHandle*>& processes, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  std::vector<pollfd> waiting;
  // Null and unopened entries are left out and so count as ended; with nothing to watch the result
  // is Ended at once.
  for (const ProcessHandle* p : processes)
    if (p && p->valid()) waiting.push_back({p->fd(), POLLIN, 0});
  while (!waiting.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The time left is worked out anew each round, so interruptions and early exits do not extend
    // the wait. Past the deadline a poll with 0 still picks up processes that have already ended.
    int r = ::poll(waiting.data(), waiting.size(), left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return WaitAllResult::Failed;
    if (r == 0) return WaitAllResult::TimedOut;
    // The pidfd of an ended process stays readable, so leaving it in would make each further poll
    // return at once.
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(), [](const pollfd& p) { return p.revents != 0; }),
                  waiting.end());
  }
  return WaitAllResult::Ended;
}

}  // namespace q9proc
