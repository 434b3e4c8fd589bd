// Where a program's notifications reach the user: the desktop's notification
// service (its stand-in, tests/standins/notify, on a session bus of the
// test's own) and pop-up windows of the program's own on the X server.
#pragma once

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "netns.h"
#include "process/process.h"
#include "wait_until.h"

namespace q9test {

// The notification service's stand-in: its own bus in `folder`, every Notify
// call a line of its log. It ends with the object (or after its lifetime).
class NotificationService {
 public:
  // True once its bus is up; its address is then BusAddress().
  bool Start(const std::string& sourceDir, const std::string& folder, int lifetimeSeconds) {
    log_ = folder + "/notify.log";
    if (!program_.Start({"/usr/bin/python3", sourceDir + "/tests/standins/notify/notify_standin.py", "--folder", folder,
                         "--log", log_, "--lifetime", std::to_string(lifetimeSeconds)}) ||
        !WaitUntil([&] { return program_.Output().find("\"address\"") != std::string::npos; }, std::chrono::seconds(30)))
      return false;
    const std::string out = program_.Output();
    const std::size_t at = out.find("unix:");
    if (at == std::string::npos) return false;
    address_ = out.substr(at, out.find('"', at) - at);
    return true;
  }
  // What DBUS_SESSION_BUS_ADDRESS names for the programs that notify.
  const std::string& BusAddress() const { return address_; }
  // The notifications shown so far, one "Notify APP|SUMMARY|BODY" line each.
  std::string Shown() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  Program program_;
  std::string log_, address_;
};

namespace notifications_detail {
inline std::string Output(const std::vector<std::string>& argv) {
  q9proc::StartOptions o;
  o.searchPath = true;
  o.captureOutput = true;
  o.discardErrors = true;
  return q9proc::Run(argv, std::chrono::seconds(10), o).output;
}
}  // namespace notifications_detail

// A program's notification pop-ups on the screen: its top-level windows whose
// name begins with `title`, mapped and typed as tool windows (a program's
// main window and panels are not). One xwininfo line for each.
inline std::string ShownPopups(const std::string& title) {
  using notifications_detail::Output;
  std::string shown;
  std::istringstream children(Output({"xwininfo", "-root", "-children"}));
  for (std::string line; std::getline(children, line);) {
    if (line.find(" \"" + title) == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    if (Output({"xwininfo", "-id", id}).find("Map State: IsViewable") == std::string::npos) continue;
    if (Output({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"}).find("_NET_WM_WINDOW_TYPE_UTILITY") == std::string::npos)
      continue;
    shown += line + "\n";
  }
  return shown;
}

// A program's pop-ups show for a while and go again: the watch looks each time
// it is asked to, over the whole span a pop-up must not come in, and keeps
// what it saw first.
class PopupWatch {
 public:
  explicit PopupWatch(std::string title) : title_(std::move(title)) {}
  // Looks at the screen; true while nothing was seen.
  bool Look() {
    if (seen_.empty()) seen_ = ShownPopups(title_);
    return seen_.empty();
  }
  // The first pop-ups seen, empty when none was.
  const std::string& Seen() const { return seen_; }

 private:
  std::string title_, seen_;
};

}  // namespace q9test
