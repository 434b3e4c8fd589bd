// The program q9vpn as the browser runs it, with a private temporary folder
// and settings and no display (so the security alert cannot be shown and
// counts as refused): launch texts on its input, a launch text as its
// argument handed to a second instance, the instance limit, and the exchange.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Process.h"
#include "m_wide.h"
#include "process/process.h"
#include "road_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace q9roadtest;

class Q9vpn : public RoadTest {
 protected:
  std::string LogPath() const { return dir_.path() + "/q9NAHost.txt"; }
  std::string Log() const {
    std::ifstream in(LogPath(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  q9proc::StartOptions Options() const {
    q9proc::StartOptions o;
    o.discardOutput = true;
    o.discardErrors = true;
    return o;
  }
  std::vector<std::string> Env() const {
    return {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "TMPDIR=" + dir_.path(), "Q9_REGISTRY_ROOT=" + dir_.path(),
            "XDG_DATA_HOME=" + dir_.path(), "SSL_CERT_FILE=" + gw_->caFile()};
  }
  // Runs the program with the text on its input; its exit status.
  int Pipe(const std::string& text, const std::string& program = Q9VPN_PATH) {
    std::string input = dir_.path() + "/input";
    std::ofstream(input, std::ios::binary) << text;
    auto args = Env();
    args.push_back(program);
    q9proc::StartOptions o = Options();
    o.inputFile = input;
    auto r = q9proc::Run(args, 60s, o);
    EXPECT_EQ(r.result, q9proc::WaitResult::Exited);
    return r.exitCode;
  }
  // True once the process waits in a read of its descriptor 0.
  static bool WaitReadingInput(pid_t pid) {
    auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
      std::string number, fd;
      if (in >> number >> fd && number == "0" && fd == "0x0") return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool WaitForLog(const std::string& text, int count = 1) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      std::string log = Log();
      int n = 0;
      for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      if (n >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(Q9vpn, LaunchTextsOnItsInput) {
  const std::string query = "server=gw.example.com&port=443&protocol=https&sid=" + kSid +
                            "&resourcename=Corporate%20network&resourcetype=network_access";
  const std::string base = "q9-vpn://gw.example.com/?" + query;
  struct Case {
    std::string text;
    int status;
    std::string message;
  } cases[] = {
      {base + "&port=65536", 255, "EXCEPTION - port parameter is not valid, 65536"},
      {base + "&sid=123456789abcdefABCDEF0123456789", 255, "EXCEPTION - sid parameter length is invalid, 23456789"},
      {base + "&sid=0123456789abcdef-BCDEF0123456789", 255, "EXCEPTION - sid parameter is not valid, 23456789"},
      {base + "&id0=Service:DovanelService&version0=1.0.0.1&package0=/public/download/DovanelService.cab"
              "&package1=/public/download/q9is.cab",
       255,
       "EXCEPTION - package1 exist but id1 is mising (package1 value), /public/download/q9is.cab"},
      {"q9-vpn://gw.example.com/" + std::string(10240 - base.size(), 'x') + "?" + query, 255,
       "EXCEPTION - server is not trusted - exit"},
      {"q9-vpn://gw.example.com/" + std::string(10241 - base.size(), 'x') + "?" + query, 255,
       "EXCEPTION - string with input parameters is too long (length), 10241"},
      {base + "&protocol=HTTPS", 255, "\r\nprotocol=HTTPS\r\n"},
      {"q9-vpn://other.example.com/?server=other.example.com&port=1?" + query, 255,
       "\"gw.example.com\" server is NOT on Trusted Sites list"},
      {base + "&otc=c0de0123456789&token=tok0123456789", 255, "\r\notc=23456789\r\ntoken=23456789\r\n"},
  };
  ASSERT_EQ(cases[4].text.size(), 10240u);
  for (const auto& c : cases) {
    std::filesystem::remove(LogPath());
    EXPECT_EQ(Pipe(c.text), c.status) << c.message;
    std::string log = Log();
    EXPECT_NE(log.find(c.message), std::string::npos) << c.message << "\n" << log;
    EXPECT_NE(log.find("0,,,, exit\r\n"), std::string::npos);
    // No line shows more than the last eight characters of a session identifier, code or token.
    for (const char* secret : {"123456789abcdefABCDEF0123456789", "c0de0123456789", "tok0123456789"})
      EXPECT_EQ(log.find(std::string(secret).substr(std::string(secret).size() - 9)), std::string::npos) << secret;
  }
}

TEST_F(Q9vpn, AnArgumentIsHandedToASecondInstance) {
  // Raw non-ASCII text, and a blank that ends what the second instance reads.
  std::string text = "q9-vpn://gw.example.com/?server=gw.example.com&port=443&protocol=https&sid=" + kSid +
                     "&resourcetype=network_access&resourcename=caf\xC3\xA9\xE2\x82\xAC rest";
  auto args = Env();
  args.push_back(Q9VPN_PATH);
  args.push_back(text);
  auto start = std::chrono::steady_clock::now();
  auto r = q9proc::Run(args, 60s, Options());
  ASSERT_EQ(r.result, q9proc::WaitResult::Exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The child reads to the end of its input: it ends only when no write end is left open.
  ASSERT_TRUE(WaitForLog("0,,,, exit\r\n", 2)) << Log();
  std::string log = Log();
  EXPECT_NE(log.find("0,,,, Start child process\r\n"), std::string::npos);
  EXPECT_NE(log.find("0,,,, Reading parameters from stdin\r\n"), std::string::npos);
  EXPECT_NE(log.find("\r\nresourcename=caf\xC3\xA9\xE2\x82\xAC\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("rest"), std::string::npos);
}

// The instance a link starts hands its text on with the few layers that
// takes: neither the toolkit nor the browser engine is loaded in it (they
// cost it about as long as a browser's own start); the second instance has
// them.
TEST_F(Q9vpn, TheInstanceALinkStartsLoadsNeitherTheToolkitNorTheBrowserEngine) {
  const std::string trace = dir_.path() + "/loaded";
  auto args = Env();
  args.push_back("LD_DEBUG=libs");
  args.push_back("LD_DEBUG_OUTPUT=" + trace);
  args.push_back(Q9VPN_PATH);
  args.push_back("q9-vpn://gw.example.com/?server=gw.example.com&port=443&protocol=https&sid=" + kSid +
                 "&resourcename=Corporate%20network&resourcetype=network_access");
  q9proc::Process first;
  ASSERT_EQ(first.Start(args, Options()), 0);
  const pid_t pid = first.Pid();
  ASSERT_EQ(first.Wait(60s), q9proc::WaitResult::Exited);
  EXPECT_EQ(first.ExitCode(), 0);
  ASSERT_TRUE(WaitForLog("0,,,, exit\r\n", 2)) << Log();
  std::map<bool, std::string> loaded;  // by whether it is the first instance's
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("loaded.", 0) != 0) continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    loaded[name == "loaded." + std::to_string(pid)] += text.str();
  }
  ASSERT_TRUE(loaded.count(true) && loaded.count(false));
  EXPECT_NE(loaded[true].find("libc.so"), std::string::npos);
  for (const char* library : {"libwebkit2gtk", "libgtk-3", "libwx_"}) {
    EXPECT_EQ(loaded[true].find(library), std::string::npos) << library;
    EXPECT_NE(loaded[false].find(library), std::string::npos) << library;
  }
}

TEST_F(Q9vpn, AtMostThirtyInstances) {
  // A copy of its own, so that instances of other tests do not count, with
  // the host module its second instances load beside it.
  std::string program = dir_.path() + "/q9vpn";
  std::filesystem::copy_file(Q9VPN_PATH, program);
  std::filesystem::copy_file(std::filesystem::path(Q9VPN_PATH).parent_path() / "libq9vpnhost.so",
                             dir_.path() + "/libq9vpnhost.so");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::vector<q9proc::Process> running(30);
  q9proc::StartOptions o = Options();
  o.inputFd = fds[0];
  // One after the other, each counted before the next starts; each then waits for its input.
  int count = 0;
  for (std::size_t i = 0; i < running.size(); ++i) {
    auto args = Env();
    args.push_back(program);
    ASSERT_EQ(running[i].Start(args, o), 0);
    auto end = std::chrono::steady_clock::now() + 60s;
    while ((count = q9::system::countInstances(FromUtf8String(program))) < static_cast<int>(i + 1) &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
  }
  ::close(fds[0]);
  ASSERT_EQ(count, 30);
  // Each has counted its fellows once it waits in a read of its input.
  for (auto& p : running) ASSERT_TRUE(WaitReadingInput(p.Pid())) << p.Pid();
  auto args = Env();
  args.push_back(program);
  args.push_back("q9-vpn://x?y");
  auto r = q9proc::Run(args, 60s, Options());
  ASSERT_EQ(r.result, q9proc::WaitResult::Exited);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(Log().find("EXCEPTION - Too many instances already running (count), 31"), std::string::npos);
  // Their input ends: each finds no parameters.
  ::close(fds[1]);
  for (auto& p : running) {
    ASSERT_EQ(p.Wait(60s), q9proc::WaitResult::Exited);
    EXPECT_EQ(p.ExitCode(), 255);
  }
  EXPECT_TRUE(WaitForLog("EXCEPTION - parameters not found", 30)) << Log();
}

TEST_F(Q9vpn, AFaultLeavesOneDumpAndNoLogLine) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  q9proc::StartOptions o = Options();
  o.inputFd = fds[0];
  auto args = Env();
  args.push_back(Q9VPN_PATH);
  q9proc::Process p;
  ASSERT_EQ(p.Start(args, o), 0);
  ::close(fds[0]);
  const pid_t pid = p.Pid();
  ASSERT_TRUE(WaitReadingInput(pid));
  ASSERT_EQ(::kill(pid, SIGSEGV), 0);
  ASSERT_EQ(p.Wait(60s), q9proc::WaitResult::Exited);
  ::close(fds[1]);
  // The system's default action still ends it.
  EXPECT_EQ(p.ExitCode(), 128 + SIGSEGV);
  std::vector<std::string> dumps;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    if (e.path().filename().string().rfind("Q9CORE-", 0) == 0) dumps.push_back(e.path().string());
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(dumps[0].find("-" + std::to_string(pid) + "-"), std::string::npos) << dumps[0];
  struct stat st {};
  ASSERT_EQ(::stat(dumps[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_GT(st.st_size, 0);
  std::string log = Log();
  EXPECT_EQ(log.find("UNHANDLED"), std::string::npos) << log;
  EXPECT_EQ(log.find("0,,,, exit\r\n"), std::string::npos) << log;
}

TEST_F(Q9vpn, AnExchangeLogsNoMoreThanTheLastEightCharactersOfItsSecrets) {
  TrustTheGateway();
  const std::string code = "c0de0123456789abcdef";
  const std::string token = "tok0123456789abcdef";
  gw_->configure(R"({"host": {"codes": {")" + code + R"(": ")" + kSid + R"("}}})");
  // Without a display the window cannot run: the host ends with -1.
  EXPECT_EQ(Pipe(Launch(kPlaceholder, "&otc=" + code + "&token=" + token)), 255);
  std::string log = Log();
  EXPECT_NE(log.find("session Id(23456789) retrieved for otc(89abcdef)"), std::string::npos) << log;
  EXPECT_NE(log.find("\nsid=23456789\r\n"), std::string::npos) << log;
  for (const std::string& secret : {kSid, code, token})
    EXPECT_EQ(log.find(secret.substr(secret.size() - 9)), std::string::npos) << secret << "\n" << log;
}

TEST_F(Q9vpn, AFailedExchangeEndsWithItsResult) {
  TrustTheGateway();
  gw_->configure(R"({"routes": {"GET /vdesk/get_sessid_for_token.php3": [{"headers": []}]}})");
  EXPECT_EQ(Pipe(Launch(kPlaceholder, "&otc=c0de42")), 254);
  std::string log = Log();
  EXPECT_NE(log.find("Failed to exchange one time code with session ID, 12150"), std::string::npos) << log;
  EXPECT_NE(log.find("0,,,, exit code 12150"), std::string::npos);
  auto records = gw_->recorded();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rawHeaderLines("X-ACCESS-Session-Token"),
            std::vector<std::string>{"X-ACCESS-Session-Token:c0de42"});
}

}  // namespace
