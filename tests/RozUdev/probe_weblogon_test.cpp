// q9probe weblogon against the simulated gateway, on this program's private
// display: the library registered in private settings, the logon through the
// gateway's pages in the embedded browser, its events printed.
#include <gtest/gtest.h>
#include <unistd.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <sstream>
#include <iostream>
#include <string>

#include "gateway_process.h"
#include "machine_settings.h"
#include "probe_run.h"
#include "process/process.h"
#include "registry/registry.h"
#include "temp_dir.h"

namespace {

class ProbeWebLogon : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    q9apitest::SetSingleProcessLogon(1);
    unsigned char key[64];
    for (int i = 0; i < 64; ++i) key[i] = static_cast<unsigned char>(i * 5 + 1);
    q9apitest::SetMachineValue("AgentSignatureKey", REG_BINARY, key, sizeof key);
    gw_.configure(R"({"gateway": {"agent_key": ")" + q9apitest::Hex(key, sizeof key) + R"("}})");
    ::unsetenv("Q9_REGISTRY_ROOT");
    env_ = "Q9_REGISTRY_ROOT=" + dir_.path() + " TMPDIR=" + dir_.path() + " XDG_DATA_HOME=" + dir_.path() +
           " SSL_CERT_FILE=" + gw_.caFile();
    int rc = -1;
    ASSERT_EQ(q9test::RunProbe({"com", "register", Q9QNAPI_LIBRARY}, &rc, env_), "0\n");
    port_ = std::to_string(gw_.httpsPort());
  }
  std::string Probe(std::vector<std::string> args, int* rc) {
    args.insert(args.begin(), {"weblogon", "localhost", port_});
    return q9test::RunProbe(args, rc, env_);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::ifstream log(dir_.path() + "/logterminal.txt");
      if (log) std::cerr << log.rdbuf();
      std::cerr.clear();
      for (const auto& r : gw_.recorded()) std::cerr << r.method << " " << r.target << "\n";
    }
  }
  std::vector<q9gw::RecordedRequest> Requests(const std::string& path) {
    std::vector<q9gw::RecordedRequest> out;
    for (auto& r : gw_.recorded())
      if (r.path == path) out.push_back(r);
    return out;
  }

  q9test::TempDir dir_;
  q9gw::GatewayProcess gw_;
  std::string env_, port_;
};

TEST_F(ProbeWebLogon, LogsOnThroughThePagesAndClosesThroughTheLogoutPage) {
  int rc = -1;
  std::string out = Probe({"alice", "secret", "--close", "0x4002"}, &rc);
  EXPECT_EQ(out, "OnCredentialsAvailable alice\nOnOpenSession https://localhost:" + port_ +
                     "/vdesk/index.php3\nOnCloseSession\n");
  EXPECT_EQ(rc, 0);
  // The page posted the credentials it was given; the desktop was never loaded.
  auto logon = Requests("/my.weblogon.php3");
  ASSERT_EQ(logon.size(), 1u);
  EXPECT_NE(logon[0].body.find("username=alice&password=secret"), std::string::npos) << logon[0].body;
  for (const auto& r : gw_.recorded()) EXPECT_NE(r.path.rfind("/vdesk/", 0), 0u) << r.target;
  auto logout = Requests("/my.logout.php3");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].target, "/my.logout.php3?hangup_error=16386");
}

TEST_F(ProbeWebLogon, AnswersFailuresResumesAndBadArguments) {
  int rc = -1;
  EXPECT_EQ(Probe({"alice", "wrong"}, &rc),
            "OnCredentialsAvailable alice\nOnOpenSessionFailed 0x80070005 Authentication failed\n");
  EXPECT_EQ(rc, 1);

  // A session the caller holds is announced without a request.
  const std::size_t before = gw_.recorded().size();
  EXPECT_EQ(Probe({"--resume", "ESTABLISHEDSESSIONID:0123456789abcdef0123456789abcdef"}, &rc),
            "OnOpenSession https://localhost:" + port_ + "/vdesk/index.php3\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(gw_.recorded().size(), before);

  EXPECT_EQ(q9test::RunProbe({"weblogon", "localhost", "0"}, &rc, env_), "failed 87 bad port 0\n");
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(Probe({"alice", "secret", "--close", "x"}, &rc), "failed 87 bad hang-up code x\n");
  EXPECT_EQ(rc, 1);
}

// The same logon in the logon-UI process: the launcher beside the library runs
// the pages; the caller hears the bare gateway address, and its own requests
// carry the session's cookies that came back from the child.
TEST_F(ProbeWebLogon, TheLogonUIProcessLogsOnAndHandsTheSessionBack) {
  int rc = -1;
  std::string out = Probe({"alice", "secret", "--process", "--close", "0x4002"}, &rc);
  EXPECT_EQ(out, "OnCredentialsAvailable alice\nOnOpenSession https://localhost:" + port_ + "\nOnCloseSession\n");
  EXPECT_EQ(rc, 0);
  auto logon = Requests("/my.weblogon.php3");
  ASSERT_EQ(logon.size(), 1u);
  auto logout = Requests("/my.logout.php3");
  ASSERT_EQ(logout.size(), 1u);
  // The session id the gateway gave the child, and the child's session cookies.
  std::string sid = logon[0].cookies["DUROdiredo"];
  EXPECT_EQ(sid.size(), 32u);
  EXPECT_EQ(logout[0].cookies["DUROdiredo"], sid);
  EXPECT_EQ(logout[0].cookies.count("Q9_ST"), 1u) << logout[0].raw;
  EXPECT_EQ(logout[0].cookies.count("TIN"), 1u) << logout[0].raw;
  // Nothing of the child stays: no section name of a process that has gone.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
    std::string name = entry.path().filename().string();
    if (name.rfind("{6B1E29C4-", 0) == 0) {
      EXPECT_TRUE(std::filesystem::exists("/proc/" + name.substr(name.rfind('-') + 1))) << name;
    }
  }

  // A denial by the page: one failure with the page's text, and the child ends.
  gw_.configure(R"({"gateway": {"web_page": "denied", "web_denial": "Not today"}})");
  EXPECT_EQ(Probe({"alice", "secret", "--process"}, &rc), "OnOpenSessionFailed 0x8009030C Not today\n");
  EXPECT_EQ(rc, 1);
}

// The process of a logon ends with the program that watches it, also when that
// program is killed.
TEST_F(ProbeWebLogon, TheLogonUIProcessEndsWithAKilledCaller) {
  q9proc::StartOptions o;
  o.discardOutput = true;
  o.discardErrors = true;
  for (const char* name : {"Q9_REGISTRY_ROOT", "TMPDIR", "XDG_DATA_HOME"}) o.environment.push_back(std::string(name) + "=" + dir_.path());
  o.environment.push_back("SSL_CERT_FILE=" + gw_.caFile());
  q9proc::Process probe;
  // No credentials: the page waits for the user.
  ASSERT_EQ(probe.Start({q9test::ToolPath("q9probe"), "weblogon", "localhost", port_, "--process"}, o), 0);
  pid_t child = 0;
  auto childOf = [](pid_t parent) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!stat || !std::getline(stat, line) || line.find("(rundll32)") == std::string::npos) continue;
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent) return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
    return static_cast<pid_t>(0);
  };
  for (int i = 0; i < 300 && !child; ++i) {
    child = childOf(probe.Pid());
    if (!child) ::usleep(100000);
  }
  ASSERT_NE(child, 0) << "no logon-UI process started";
  // The page is up: the process has read its input.
  for (int i = 0; i < 300 && Requests("/my.policy").empty(); ++i) ::usleep(100000);
  ASSERT_FALSE(Requests("/my.policy").empty());
  probe.Signal(SIGKILL);
  ASSERT_EQ(probe.Wait(std::chrono::seconds(10)), q9proc::WaitResult::Exited);
  auto gone = [child] {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state;
    rest >> state;
    return state == "Z" || state == "X";
  };
  bool ended = false;
  for (int i = 0; i < 50 && !ended; ++i) {
    ended = gone();
    if (!ended) ::usleep(100000);
  }
  EXPECT_TRUE(ended) << "the logon-UI process outlived its caller";
}

}  // namespace
