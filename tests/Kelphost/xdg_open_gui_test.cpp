// q9vpn reached the way a browser reaches it: the q9-vpn scheme registered
// for the user in private XDG folders, a link opened with xdg-open on a
// private X server with openbox, against the simulated gateway over TLS. The
// desktop named is GNOME, whose opener (gio) xdg-open hands the link to.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "own_hosts.h"
#include "process/process.h"
#include "road_fixture.h"
#include "wait_until.h"
#include "wm_close.h"
#include "xdo.h"

namespace {

namespace fs = std::filesystem;
using namespace q9roadtest;
using namespace std::chrono_literals;

class XdgOpen : public RoadTest {
 protected:
  void SetUp() override {
    RoadTest::SetUp();
    // The instances outlive the opener that started them: they become this
    // process's children, and the second one's exit code can be read.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::create_directories(home_);
    fs::create_directories(data_);
    fs::create_directories(config_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    for (const char* name : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "DESKTOP_SESSION", "KDE_FULL_SESSION", "BROWSER",
                             "DBUS_SESSION_BUS_ADDRESS"})
      ::unsetenv(name);
    TrustTheGateway();
    q9proc::StartOptions o;
    o.searchPath = true;
    o.discardOutput = o.discardErrors = true;
    ASSERT_EQ(wm_.Start({"openbox", "--sm-disable"}, o), 0);
    // Openbox manages the display once it announces its desktops.
    ASSERT_TRUE(q9test::WaitUntil([] { return !q9test::XDo({"get_num_desktops"}).empty(); }, 60s));
    ASSERT_EQ(Program({Q9VPN_PATH, "/RegServerPerUser"}), 0);
  }
  void TearDown() override {
    for (const OwnHost& h : OwnHosts()) ::kill(h.pid, SIGKILL);
    wm_.Signal(SIGTERM);
    wm_.Wait(5s);
  }
  // The second instance the link's first one handed it to, and its window on the screen.
  void WaitForTheHostsWindow(const std::string& port, pid_t* host, std::string* window) {
    ASSERT_TRUE(q9test::WaitUntil(
        [&] {
          for (const OwnHost& h : OwnHosts())
            if (h.bare) *host = h.pid;
          return *host != 0;
        },
        30s));
    ASSERT_TRUE(q9test::WaitUntil(
        [&] {
          return !(*window = q9test::XDo({"search", "--onlyvisible", "--name",
                                          "^Corporate network - https://localhost:" + port + " - Q9 VPN$"}))
                      .empty();
        },
        60s));
  }
  std::string home_ = dir_.path() + "/home";
  std::string data_ = dir_.path() + "/data";
  std::string config_ = dir_.path() + "/config";
  q9proc::Process wm_;
};

TEST_F(XdgOpen, ALinkOpensTheHostsWindowAndItsCloseButtonEndsIt) {
  gw_->configure(R"({"routes": {"GET /vdesk/resource_all_info.eui": [{"headers": {"Content-Type": "text/html"},
    "body": "<html><body>network access</body></html>"}]}})");
  const std::string port = std::to_string(gw_->httpsPort());
  // The opener returns once the first instance runs; that one hands the link
  // to a second instance without arguments and ends.
  ASSERT_EQ(Program({"xdg-open", Launch(kSid)}), 0);
  pid_t host = 0;
  std::string window;
  ASSERT_NO_FATAL_FAILURE(WaitForTheHostsWindow(port, &host, &window));
  const q9gw::RecordedRequest* page = nullptr;
  std::vector<q9gw::RecordedRequest> records;
  ASSERT_TRUE(q9test::WaitUntil(
      [&] {
        records = gw_->recorded();
        for (const auto& r : records)
          if (r.path == "/vdesk/resource_all_info.eui") page = &r;
        return page != nullptr;
      },
      60s));
  EXPECT_EQ(page->cookies.count("DUROdiredo") ? page->cookies.at("DUROdiredo") : "", kSid);

  // The close button: the window manager asks the window to close.
  ASSERT_TRUE(q9test::AskWindowToClose(std::stoul(window)));
  const int code = Reaped(host, 60s);
  EXPECT_EQ(code, 0);
  // The first instance: the one other process of the link, ended with 0.
  std::vector<OwnHost> first = OwnHosts();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Reaped(first.front().pid, 10s), 0);
  const std::string log = ReadAll(dir_.path() + "/q9NAHost.txt");
  EXPECT_EQ(log.find("EXCEPTION caught"), std::string::npos) << log;
  // Both instances of the link (after the registration's run) ended without a failure.
  const std::size_t handedOn = log.find("0,,,, Start child process");
  ASSERT_NE(handedOn, std::string::npos) << log;
  int exits = 0;
  for (std::size_t at = log.find("0,,,, exit\r\n", handedOn); at != std::string::npos;
       at = log.find("0,,,, exit\r\n", at + 1))
    ++exits;
  EXPECT_EQ(exits, 2) << log;
}

// Started on a link as the opener starts it and closed as a user does, the
// host says nothing on the standard error it inherits from the browser: the
// toolkit's lines, its debug lines asked for with G_MESSAGES_DEBUG among
// them, go to the host's log.
TEST_F(XdgOpen, ALinksHostLeavesTheStandardErrorEmpty) {
  gw_->configure(R"({"routes": {"GET /vdesk/resource_all_info.eui": [{"headers": {"Content-Type": "text/html"},
    "body": "<html><body>network access</body></html>"}]}})");
  const std::string port = std::to_string(gw_->httpsPort());
  const std::string errors = dir_.path() + "/stderr.txt";
  const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  q9proc::StartOptions o;
  o.outputFd = file;
  o.environment = {"G_MESSAGES_DEBUG=all"};
  const q9proc::RunResult opened = q9proc::Run({Q9VPN_PATH, Launch(kSid)}, 60s, o);
  ::close(file);
  ASSERT_EQ(opened.result, q9proc::WaitResult::Exited);
  ASSERT_EQ(opened.exitCode, 0);
  pid_t host = 0;
  std::string window;
  ASSERT_NO_FATAL_FAILURE(WaitForTheHostsWindow(port, &host, &window));
  ASSERT_TRUE(q9test::WaitUntil(
      [&] {
        for (const auto& r : gw_->recorded())
          if (r.path == "/vdesk/resource_all_info.eui") return true;
        return false;
      },
      60s));
  // Moved, resized and minimised and restored, as a user handles a window.
  q9test::XDo({"windowsize", "--sync", window, "500", "400"});
  q9test::XDo({"windowmove", "--sync", window, "40", "40"});
  q9test::XDo({"windowminimize", "--sync", window});
  q9test::XDo({"windowactivate", "--sync", window});
  ASSERT_TRUE(q9test::AskWindowToClose(std::stoul(window)));
  EXPECT_EQ(Reaped(host, 60s), 0);
  for (const OwnHost& h : OwnHosts()) EXPECT_EQ(Reaped(h.pid, 10s), 0);
  EXPECT_EQ(ReadAll(errors), "");
  const std::string log = ReadAll(dir_.path() + "/q9NAHost.txt");
  // GLib's debug line, at the detail level, where it went.
  EXPECT_NE(log.find(", 48, \\, 0, GLib-GIO, _g_io_module_get_default: "), std::string::npos) << log;
}

}  // namespace
