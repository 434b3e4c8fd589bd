// Following the controls' links. An address goes to the desktop's opener
// (xdg-open) as one argument; the HTML static falls back to the command the
// registry layer's classes register for opening ".htm" files, split by the
// Windows command-line rules, the address an argument of its own. Nothing goes
// through a shell.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace q9ctl {

// How long xdg-open is given to report a failure; one still running then has
// started something and is left to run.
inline constexpr std::chrono::milliseconds kOpenerWait{1500};

// Starts xdg-open (found in PATH) with the address; true when it started and
// did not report a failure within kOpenerWait.
bool OpenWithShell(const std::string& address);

// The command that opens ".htm" files: the default value of HKCR\.htm names a
// class whose "shell\open\command" default value is the command; empty when none.
std::string HtmOpenCommand();

// Starts the command with its "%1" placeholder removed (with the double quotes
// around it) and the address as an argument of its own; true when it started.
bool RunOpenCommand(const std::string& command, const std::string& address);

// An application command registered with the HTML static.
struct AppCommandTarget {
  std::string name;
  std::function<bool()> exists;  // whether its window still exists
  std::function<void()> send;    // sends its message to the window
};

// Follows a link: "APP:" names an application command; "http://", "https://"
// and "ftp://" addresses are opened (xdg-open, then the ".htm" command); any
// other address does nothing. True when a command was sent or a start succeeded.
bool GotoURL(const std::string& address, const std::vector<AppCommandTarget>& commands);

}  // namespace q9ctl
