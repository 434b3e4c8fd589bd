// The installer actions' tests: the runner started on a library with a
// session's properties (as the maintainer scripts start it), in a private
// registry, temporary and runtime folder, optionally as another user; the
// shared log those runs write.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer_fixture.h"
#include "process/process.h"

namespace q9test {

struct ActionRun {
  int exitCode = -1;
  std::string output;  // what the runner printed: "result N" and the properties set
};

// The runner's command line for an action: [--no-session] LIBRARY ACTION NAME=VALUE...
inline std::vector<std::string> ActionArgs(const std::string& library, const std::string& action,
                                           const std::vector<std::string>& properties, bool noSession = false) {
  std::vector<std::string> argv{Q9_MSIRUN};
  if (noSession) argv.push_back("--no-session");
  argv.push_back(library);
  argv.push_back(action);
  argv.insert(argv.end(), properties.begin(), properties.end());
  return argv;
}

// Runs a program to its end (at most two minutes) with its output captured.
inline ActionRun RunProgram(const std::vector<std::string>& argv) {
  q9proc::StartOptions options;
  options.captureOutput = true;
  q9proc::RunResult r = q9proc::Run(argv, std::chrono::minutes(2), options, nullptr, SIGKILL);
  return {r.result == q9proc::WaitResult::Exited ? r.exitCode : -1, r.output};
}

inline ActionRun RunAction(const std::string& library, const std::string& action,
                           const std::vector<std::string>& properties, bool noSession = false) {
  return RunProgram(ActionArgs(library, action, properties, noSession));
}

// Runs a program as another user (the test runs as root), with the
// environment given added to this one's; its output captured.
inline ActionRun RunAsUser(uid_t uid, gid_t gid, const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    for (const std::string& e : environment) ::putenv(const_cast<char*>(e.c_str()));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(126);
    std::vector<char*> v;
    for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    ::execv(v[0], v.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ActionRun run;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The uid and gid of "nobody", the other user of the tests.
inline bool OtherUser(uid_t& uid, gid_t& gid) {
  const passwd* pw = ::getpwnam("nobody");
  if (!pw) return false;
  uid = pw->pw_uid;
  gid = pw->pw_gid;
  return true;
}

// The other user of a test with private folders of its own (registry,
// temporary and runtime folder) below the test's folder, and the environment
// that points a program there.
struct OtherUserHome {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
  std::vector<std::string> environment;
  // False when there is no user "nobody" or its folders cannot be made.
  bool Make(const std::string& parent) {
    if (!OtherUser(uid, gid)) return false;
    home = parent + "/user";
    for (const char* sub : {"", "/registry", "/tmp", "/run"}) {
      std::filesystem::create_directories(home + sub);
      if (::chown((home + sub).c_str(), uid, gid) != 0 || ::chmod((home + sub).c_str(), 0700) != 0) return false;
    }
    environment = {"Q9_REGISTRY_ROOT=" + home + "/registry", "TMPDIR=" + home + "/tmp", "XDG_RUNTIME_DIR=" + home + "/run"};
    return true;
  }
  std::string Log() const { return Slurp(home + "/tmp/logterminal.txt"); }
};

// The private folders of a test and the shared log the runs write there.
class ActionTest : public ::testing::Test {
 protected:
  void SetUp() override { env_ = std::make_unique<PrivateEnvironment>(); }
  void TearDown() override { env_.reset(); }
  std::string LogPath() const { return env_->temp + "/logterminal.txt"; }
  std::string Log() const { return Slurp(LogPath()); }
  // The log's lines that hold the text.
  std::vector<std::string> LogLines(const std::string& text) const {
    std::vector<std::string> lines;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) lines.push_back(line);
    return lines;
  }
  bool Logged(const std::string& text) const { return !LogLines(text).empty(); }

  std::unique_ptr<PrivateEnvironment> env_;
};

}  // namespace q9test
