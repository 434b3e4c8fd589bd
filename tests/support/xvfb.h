// A private X server for test programs that need a display. Xvfb picks a free
// display number itself (-displayfd), so programs starting at the same time
// never end up on one server (xvfb-run -a can give two of them the same
// number), and only holders of the cookie in its authority file connect.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace q9test {

namespace xvfb_detail {

// The exit code of a waited-for child; 128 + the signal's number when a signal ended it.
inline int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Ends the server: asked first, killed when it has not gone within 10 s.
inline void EndServer(pid_t server) {
  ::kill(server, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    const pid_t ended = ::waitpid(server, &status, WNOHANG);
    if (ended == server || (ended < 0 && errno != EINTR)) return;
    ::usleep(50000);
  }
  ::kill(server, SIGKILL);
  Reap(server);
}

// An authority file with one entry for every display of this host: family
// "wild", no address, no display number, and a random MIT-MAGIC-COOKIE-1.
// The server reads only its cookie; the clients find it for any display.
inline bool WriteAuthority(const std::string& path) {
  unsigned char cookie[16];
  if (::getrandom(cookie, sizeof cookie, 0) != static_cast<ssize_t>(sizeof cookie)) return false;
  const std::string name = "MIT-MAGIC-COOKIE-1";
  std::string entry;
  auto put16 = [&](std::size_t v) {
    entry.push_back(static_cast<char>(v >> 8));
    entry.push_back(static_cast<char>(v & 0xFF));
  };
  put16(0xFFFF);  // FamilyWild
  put16(0);       // address
  put16(0);       // display number
  put16(name.size());
  entry += name;
  put16(sizeof cookie);
  entry.append(reinterpret_cast<const char*>(cookie), sizeof cookie);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
  return ::close(fd) == 0 && written;
}

// The display number Xvfb writes to the pipe when it is ready; -1 when it
// ended or said nothing within the time.
inline int ReadDisplay(int fd, int timeoutMs) {
  std::string text;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    char buf[32];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos) break;
  }
  try {
    return std::stoi(text);
  } catch (...) {
    return -1;
  }
}

}  // namespace xvfb_detail

// Runs this program again with the arguments argv on a new Xvfb started with
// serverArgs (as "-screen", "0", "1024x768x24"; TCP is always off), DISPLAY
// and XAUTHORITY pointing at it, and returns the program's exit code. The
// server ends with the program, and with this process if it is killed.
inline int RunOnPrivateDisplay(char** argv, const std::vector<std::string>& serverArgs) {
  std::string dir = (std::filesystem::temp_directory_path() / "q9xvfb.XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string authority = dir + "/Xauthority";
  auto cleanUp = [&] {
    ::unlink(authority.c_str());
    ::rmdir(dir.c_str());
  };
  int ready[2];
  if (!xvfb_detail::WriteAuthority(authority) || ::pipe2(ready, O_CLOEXEC) != 0) {
    std::perror("Xvfb authority");
    cleanUp();
    return 1;
  }
  const pid_t parent = ::getpid();
  const pid_t server = ::fork();
  if (server == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    ::fcntl(ready[1], F_SETFD, 0);  // the one descriptor Xvfb keeps
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // -noreset: a server that resets when its last client leaves refuses the
    // next program that connects while it does (tests start one after another).
    std::vector<std::string> args{"Xvfb", "-displayfd", std::to_string(ready[1]), "-auth", authority, "-nolisten", "tcp",
                                  "-noreset"};
    args.insert(args.end(), serverArgs.begin(), serverArgs.end());
    std::vector<char*> v;
    for (std::string& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    ::execvp("Xvfb", v.data());
    ::_exit(127);
  }
  ::close(ready[1]);
  const int display = server > 0 ? xvfb_detail::ReadDisplay(ready[0], 60000) : -1;
  ::close(ready[0]);
  if (display < 0) {
    std::fprintf(stderr, "Xvfb did not start\n");
    if (server > 0) {
      ::kill(server, SIGKILL);
      xvfb_detail::Reap(server);
    }
    cleanUp();
    return 1;
  }
  const pid_t program = ::fork();
  if (program == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
    ::setenv("XAUTHORITY", authority.c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::perror("exec");
    ::_exit(127);
  }
  const int rc = program > 0 ? xvfb_detail::Reap(program) : 1;
  xvfb_detail::EndServer(server);
  cleanUp();
  return rc;
}

}  // namespace q9test
