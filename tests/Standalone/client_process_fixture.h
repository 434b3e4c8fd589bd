// The client program as a process for a test: started with its own settings,
// temporary and runtime folders (XDG data folders of the test's own first),
// its published main window, its hidden state and the lines of its log.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_env.h"
#include "free_port.h"
#include "msg/remote.h"
#include "process/process.h"

namespace q9clienttest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTitle = "Zorvane Vardle Client\xe2\x84\xa2";
constexpr const char* kStartBanner = "0,,,, ================ Starting Zorvane Vardle Client (TM) ================";
constexpr const char* kExitBanner = "0,,,, ================ Exiting Zorvane Vardle Client (TM) ================";
constexpr UINT kRequestExit = 1076;
constexpr UINT kQueryHidden = 1077;

class ClientProcess : public ClientEnvTest {
 protected:
  void SetUp() override {
    ClientEnvTest::SetUp();
    const char* d = std::getenv("XDG_DATA_DIRS");
    hadDataDirs_ = d != nullptr;
    dataDirs_ = d ? d : "";
    // A private folder first; the system's after it (GTK and WebKit read their schemas there).
    setenv("XDG_DATA_DIRS", (dir_.path() + "/share:/usr/local/share:/usr/share").c_str(), 1);
    // The build's trust setting: its store trusts the signer of the build's API library.
    setenv("Q9_CERTSTORE_ROOT", Q9_BUILD_CERTSTORE_ROOT, 1);
    // A captive-portal probe after a failed server check stays on loopback.
    SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "ActiveWebProbeHost",
            "127.0.0.1:" + std::to_string(probeHost_.port()));
  }
  void TearDown() override {
    for (auto& p : running_)
      if (p->Running()) {
        p->Signal(SIGKILL);
        p->Wait(10s);
      }
    // What the clients did, for a failure's reader: the log's last lines.
    if (HasFailure()) {
      const std::vector<std::string> lines = LogLines();
      for (std::size_t i = lines.size() > 300 ? lines.size() - 300 : 0; i < lines.size(); ++i)
        std::cerr << lines[i] << '\n';
    }
    unsetenv("Q9_CERTSTORE_ROOT");
    if (hadDataDirs_) setenv("XDG_DATA_DIRS", dataDirs_.c_str(), 1);
    else unsetenv("XDG_DATA_DIRS");
    ClientEnvTest::TearDown();
  }

  q9proc::Process& Start(std::vector<std::string> args) {
    args.insert(args.begin(), Q9_CLIENT_PROGRAM);
    running_.push_back(std::make_unique<q9proc::Process>());
    q9proc::StartOptions options;
    options.discardOutput = true;
    EXPECT_EQ(running_.back()->Start(args, options), 0);
    return *running_.back();
  }

  // The machine's setup profile, holding `body` inside PROFILE.
  void WriteSetupProfile(const std::string& body) {
    const std::string setup = dir_.path() + "/Halbrook/Halvern Client/config.q9c";
    std::filesystem::create_directories(std::filesystem::path(setup).parent_path());
    std::ofstream(setup) << "<PROFILE>" << body << "</PROFILE>";
  }
  // A setup profile that lists the server: a start without the control
  // program takes the head of the server list as its server.
  static std::string ListedServer(const std::string& server) {
    return "<SERVERS><SITEM><ADDRESS>" + server + "</ADDRESS></SITEM></SERVERS>";
  }

  // The client's main window, once it is published (0 when it is not within the time).
  DWORD WaitForWindow(std::chrono::milliseconds within = 60s) {
    auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      if (DWORD id = q9msg::FindPublishedWindow(kTitle, 500)) return id;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

  // Asks the window whether it is hidden: 1 hidden, 0 shown, -1 no answer.
  static int Hidden(DWORD window) {
    LRESULT r = -1;
    return q9msg::SendMessageTimeoutTo(window, kQueryHidden, 0, 0, SMTO_ABORTIFHUNG, 5000, &r) ? static_cast<int>(r)
                                                                                                : -1;
  }

  static int ExitCodeOf(q9proc::Process& p, std::chrono::milliseconds within = 60s) {
    return p.Wait(within) == q9proc::WaitResult::Exited ? p.ExitCode() : -1000;
  }

  // The lines of the shared log in the test's temporary folder.
  std::vector<std::string> LogLines() const {
    std::ifstream in(dir_.path() + "/logterminal.txt");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(l);
    }
    return lines;
  }
  // How many lines of that process hold the text.
  int LogCount(const std::string& text, pid_t pid = 0) const {
    int n = 0;
    for (const std::string& l : LogLines())
      if (l.find(text) != std::string::npos && (pid == 0 || l.find(", " + std::to_string(pid) + ",") != std::string::npos))
        ++n;
    return n;
  }

  // Whether the session object's class is registered to a module.
  static bool ApiClassRegistered() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{752D7011-9A53-497A-B6AF-5FE05EA9E620}\\InprocServer32", 0,
                      KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
      return false;
    RegCloseKey(key);
    return true;
  }

  q9test::RefusingPort probeHost_;
  std::vector<std::unique_ptr<q9proc::Process>> running_;
  bool hadDataDirs_ = false;
  std::string dataDirs_;
};

}  // namespace q9clienttest
