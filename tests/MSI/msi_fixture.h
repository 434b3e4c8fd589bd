// The installer actions' tests: the runner started on a library with a
// session's properties (as the maintainer scripts start it), in a private
// registry, temporary and runtime folder, optionally as another user; the
// shared log those runs write; the programs the closing actions end; the
// test control's signed package and the records its installation leaves.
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
#include "wait_until.h"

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

#ifdef Q9_TEST_CONTROL_V1
// The test control's package, signed by the maker, made in the folder.
inline std::string SignedControlPackage(const std::string& folder) {
  auto& pki = InstallerEnv::Get();
  const std::string src = folder + "/src";
  std::filesystem::create_directories(src);
  std::filesystem::copy_file(Q9_TEST_CONTROL_V1, src + "/q9testctl.so");
  WriteFile(src + "/ctl.inf", "[version]\nsignature=\"$CHICAGO$\"\nAdvancedINF=2.0\n[Add.Code]\n"
                              "q9testctl.so=q9testctl.so\n[q9testctl.so]\nfile-win32-x86=thiscab\nclsid=" +
                                  std::string(kTestControl) + "\nFileVersion=1,0,0,1\n");
  const std::string cab = folder + "/unsigned.cab", signedCab = folder + "/ctl.cab";
  EXPECT_TRUE(MakeCabinet(cab, src, {"ctl.inf", "q9testctl.so"}));
  EXPECT_TRUE(SignCabinet(cab, signedCab, pki.maker, "-n 'Q9 Component'"));
  return signedCab;
}
#endif

// The unit records (a DumpKey of the control's unit) that installing that
// package from the file CAB into the folder DPF leaves.
inline std::string ControlUnitRecords(const std::string& cab, const std::string& dpf) {
  return ": INSTALLER = SZ \"MSICD\"\n"
         ": SystemComponent = DWORD 0\n"
         "Contains:\n"
         "Contains\\Files: " + dpf + "/q9testctl.so = SZ \"\"\n"
         "DownloadInformation: CODEBASE = SZ \"file://" + cab + "\"\n"
         "DownloadInformation: INF = SZ \"" + dpf + "/ctl.inf\"\n"
         "InstalledVersion: @ = SZ \"1,0,0,1\"\n"
         "InstalledVersion: LastModified = SZ \"\"\n";
}

// A program the test started, ended and reaped when the object goes.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !Ended(std::chrono::milliseconds(0))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
  }
  // Starts PROGRAM MODE READY (as the user when uid is not 0) and waits until it is ready.
  bool Start(const std::string& program, const std::string& mode, const std::string& ready, uid_t uid = 0,
             gid_t gid = 0, const std::vector<std::string>& environment = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const std::string& e : environment) ::putenv(const_cast<char*>(e.c_str()));
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0))
        ::_exit(126);
      ::execl(program.c_str(), program.c_str(), mode.c_str(), ready.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid_ > 0 && WaitUntil([&] { return std::filesystem::exists(ready) || Ended(std::chrono::milliseconds(0)); },
                                         std::chrono::seconds(20)) &&
           std::filesystem::exists(ready);
  }
  // Whether it ended within the time (it is reaped then).
  bool Ended(std::chrono::milliseconds most) {
    if (ended_) return true;
    ended_ = WaitUntil([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, most);
    return ended_;
  }
  bool Running() { return !Ended(std::chrono::milliseconds(0)); }
  pid_t pid() const { return pid_; }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool ended_ = false;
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
