// The default browser launcher: the desktop's URL opener, started without a shell.
#include <chrono>
#include <cstdio>

#include "Uri.h"
#include "oauth2/logger.h"
#include "oauth2/oauth2_flow.h"
#include "process/process.h"
#include "urlparser/url.h"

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
  // The opener normally hands the URL to the browser and exits at once; its
  // exit status tells whether anything was started. One still running after
  // a while has started something, and is reaped in the background.
  q9proc::StartOptions options;
  options.searchPath = true;
  q9proc::RunResult run = q9proc::Run({"xdg-open", url}, std::chrono::seconds(10), options);
  if (run.result == q9proc::WaitResult::TimedOut) return true;
  if (run.result == q9proc::WaitResult::Exited && run.exitCode == 0) return true;
  int failure = run.result == q9proc::WaitResult::Exited ? run.exitCode : run.error;
  char ptr[32];
  std::snprintf(ptr, sizeof ptr, "%p", reinterpret_cast<void*>(static_cast<std::intptr_t>(failure)));
  OAUTH2_LOG(logger::ERROR, "open_url") << "ShellExecuteA failed to open URL. hErr=" << ptr << "."
                                        << " dwError=" << run.error << ".";
  return false;
}

}  // namespace oauth2
