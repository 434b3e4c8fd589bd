// The stand-in of systemd and systemd-resolved (tests/standins/systemd) on a
// private D-Bus bus in a folder of the test's own; Start points
// DBUS_SYSTEM_BUS_ADDRESS at it, so this process and the programs it starts
// talk to the stand-in. The stand-in ends with the object.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>

#include "netns.h"
#include "temp_dir.h"

namespace q9test {

class SystemdStandIn {
 public:
  // Debian's python3 with its D-Bus and GLib modules, and dbus-daemon.
  static bool Available() {
    return RunProgram({"/usr/bin/python3", "-c", "import dbus, gi"}) == 0 &&
           RunProgram({"dbus-daemon", "--version"}) == 0;
  }

  // The network service's devices (the stand-in's --network JSON), before Start;
  // without them the network service is not there.
  void SetNetwork(std::string json) { network_ = std::move(json); }

  // units: the JSON object of unit names and states; unitFolder: where Reload
  // finds unit files; links: resolved's links (see the stand-in).
  bool Start(const std::string& folder, const std::string& units, const std::string& unitFolder = {},
             const std::string& links = "{}") {
    log_ = folder + "/calls.log";
    const char* source = std::getenv("Q9_SOURCE_DIR");
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(source ? source : ".") + "/tests/standins/systemd/systemd_standin.py",
                                  "--folder", folder, "--log", log_, "--units", units, "--links", links,
                                  "--lifetime", "90"};
    if (!unitFolder.empty()) argv.insert(argv.end(), {"--unit-folder", unitFolder});
    if (!network_.empty()) argv.insert(argv.end(), {"--network", network_});
    if (!program_.Start(argv) ||
        !WaitUntil([&] { return program_.Output().find("\"address\"") != std::string::npos; }, 15000))
      return false;
    std::string out = program_.Output();
    std::size_t a = out.find("unix:");
    if (a == std::string::npos) return false;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", out.substr(a, out.find('"', a) - a).c_str(), 1);
    return true;
  }

  // How often the stand-in was called so: "FlushCaches", "StartUnit NAME" ...
  int Calls(const std::string& line) const {
    std::istringstream in(ReadText(log_));
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == line;
    return n;
  }

 private:
  std::string log_;
  std::string network_;
  Program program_;
};

}  // namespace q9test
