// The default browser launcher: the desktop's URL opener, started without a shell.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Uri.h"
#include "oauth2/logger.h"
#include "oauth2/oauth2_flow.h"
#include "urlparser/url.h"

extern char** environ;

namespace oauth2 {

bool open_url(const char* url, std::uint32_t length, void*) {
  if (!url || length == 0) {
    OAUTH2_LOG(logger::ERROR, "open_url") << "Failed to obtain target and size for opening URL";
    return false;
  }
  return open_url(std::string(url, length));
}

bool open_url(const std::string& url) {
  if (url.empty()) {
    OAUTH2_LOG(logger::ERROR, "open_url") << "Invalid argument: URL is empty";
    return false;
  }
  if (!validate_uri(url)) {
    OAUTH2_LOG(logger::ERROR, "open_url") << "Invalid URL: \"" << LoggableURL(url.c_str()).GetString() << "\".";
    return false;
  }
  // The URL is one argument of its own: nothing in it is read by a shell.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ);
  int status = 0;
  bool started = rc == 0;
  if (started) {
    // The opener normally hands the URL to the browser and exits at once; its
    // exit status tells whether anything was started. One still running after
    // a while has started something and is reaped in the background.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
      std::thread([pid] {
        int st;
        waitpid(pid, &st, 0);
      }).detach();
      return true;
    }
    started = done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (started) return true;
  }
  char ptr[32];
  std::snprintf(ptr, sizeof ptr, "%p", reinterpret_cast<void*>(static_cast<std::intptr_t>(rc ? rc : status)));
  OAUTH2_LOG(logger::ERROR, "open_url") << "ShellExecuteA failed to open URL. hErr=" << ptr << "."
                                        << " dwError=" << (rc ? rc : errno) << ".";
  return false;
}

}  // namespace oauth2
