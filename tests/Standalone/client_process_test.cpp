// The client program as a process, with real windows (under Xvfb) and its own
// settings, temporary and runtime folders: the banners, the single instance
// and its hand-over and take-over, the shortcut start, the hidden starts,
// the control program's options and the web logon in the web-logon window.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_env.h"
#include "client_process_fixture.h"
#include "gateway_process.h"
#include "machine_settings.h"
#include "msg/remote.h"
#include "SolictlIpc.h"
#include "probe_run.h"
#include "systemd_standin.h"
#include "window_manager.h"
#include "xdo.h"
#include "process/process.h"
#include "standalone_app_core.h"
#include "wait_until.h"
#include "win/event.h"
#include "win/userenv.h"

namespace {

using namespace q9clienttest;

// The gateway's certificate trusted, the web logon run in the client's own
// process, and a machine agent key that the gateway checks the client's agent
// result with. Returns the key in hexadecimal for the gateway's scenario.
std::string TrustTheGatewayWithAnAgentKey(const q9gw::GatewayProcess& gw, int step, int offset) {
  setenv("SSL_CERT_FILE", gw.caFile().c_str(), 1);
  q9apitest::SetSingleProcessLogon(1);
  unsigned char key[64];
  for (int i = 0; i < 64; ++i) key[i] = static_cast<unsigned char>(i * step + offset);
  q9apitest::SetMachineValue("AgentSignatureKey", REG_BINARY, key, sizeof key);
  return q9apitest::Hex(key, sizeof key);
}

// The control program's hidden window "Solictl" on a thread of its own, as the
// control program keeps it: it takes the client's replies while this thread's
// request to the client is outstanding.
class ControlPeer {
 public:
  struct Reply {
    WPARAM sender;
    ULONG_PTR code;
    std::vector<std::uint8_t> bytes;
  };
  ControlPeer() {
    thread_ = std::thread([this] { Run(); });
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait_for(hold, 10s, [this] { return started_; });
  }
  ~ControlPeer() {
    if (window_) PostMessage(window_, kQuit, 0, 0);
    thread_.join();
  }
  DWORD id() const { return id_; }
  std::vector<Reply> Replies() {
    std::lock_guard<std::mutex> hold(lock_);
    return replies_;
  }
  // Waits until that many replies arrived; false when they did not within the time.
  bool WaitFor(std::size_t count, std::chrono::milliseconds within = 10s) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, within, [&] { return replies_.size() >= count; });
  }

 private:
  static constexpr UINT kQuit = WM_APP + 1;
  static LRESULT Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = static_cast<ControlPeer*>(GetWindowUserData(hwnd));
    if (message == kQuit) PostQuitMessage(0);
    if (message == WM_COPYDATA && self) {
      const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      const auto* bytes = static_cast<const std::uint8_t*>(data->lpData);
      std::lock_guard<std::mutex> hold(self->lock_);
      self->replies_.push_back({wParam, data->dwData, std::vector<std::uint8_t>(bytes, bytes + data->cbData)});
      self->changed_.notify_all();
      return 1;
    }
    return 0;
  }
  void Run() {
    window_ = CreateMessageWindow(Proc, this);
    q9msg::PublishedWindow published;
    id_ = published.Publish(window_, "Solictl");
    {
      std::lock_guard<std::mutex> hold(lock_);
      started_ = true;
      changed_.notify_all();
    }
    q9msg::RunMessageLoop();
    published.Unpublish();
    DestroyWindow(window_);
  }

  std::thread thread_;
  HWND window_ = nullptr;
  DWORD id_ = 0;
  std::mutex lock_;
  std::condition_variable changed_;
  bool started_ = false;
  std::vector<Reply> replies_;
};

// Whether the process has found the single-instance lock taken: it holds the
// lock file open (it tries the lock right after opening it) and its main
// thread sleeps, which it first does after that try.
bool WaitsForTheLock(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string lockFile = win::SharedObjectFileName(Q9_CLIENT_MUTEX_NAME);
  bool holdsLockFile = false;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::error_code linkError;
    holdsLockFile = holdsLockFile || std::filesystem::read_symlink(fd.path(), linkError).filename() == lockFile;
  }
  std::ifstream wchan(proc + "/wchan");
  std::string where;
  wchan >> where;
  return holdsLockFile && where.find("nanosleep") != std::string::npos;
}

std::uint32_t Field(const std::vector<std::uint8_t>& b, std::size_t offset) {
  std::uint32_t v = 0;
  if (offset + 4 <= b.size()) std::memcpy(&v, b.data() + offset, 4);
  return v;
}


// A shown window whose name begins with the text: its id and whole name (the
// X server's tree; xdotool of this system matches no name with "™" in it).
std::pair<std::string, std::string> ShownWindowNamed(const std::string& prefix) {
  q9proc::StartOptions o;
  o.searchPath = true;
  o.captureOutput = true;
  o.discardErrors = true;
  std::istringstream tree(q9proc::Run({"xwininfo", "-root", "-tree"}, std::chrono::seconds(10), o).output);
  for (std::string line; std::getline(tree, line);) {
    const std::size_t quote = line.find(" \"" + prefix);
    if (quote == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    const std::size_t end = line.find("\":", quote + 2);
    if (end == std::string::npos) continue;
    const std::string state = q9proc::Run({"xwininfo", "-id", id}, std::chrono::seconds(10), o).output;
    if (state.find("Map State: IsViewable") != std::string::npos) return {id, line.substr(quote + 2, end - quote - 2)};
  }
  return {};
}

TEST_F(ClientProcess, StartsAndEndsWithItsBanners) {
  q9proc::Process& client = Start({});
  const pid_t clientPid = client.Pid();
  DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  EXPECT_EQ(Hidden(window), 0);
  // The initialisation event is there from the start to the end.
  HANDLE initialisation = OpenEventA(EVENT_MODIFY_STATE, FALSE, Q9_CLIENT_INIT_EVENT_NAME);
  EXPECT_NE(initialisation, nullptr);
  if (initialisation) CloseHandle(initialisation);
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
  EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, Q9_CLIENT_INIT_EVENT_NAME), nullptr);
  EXPECT_EQ(LogCount(kStartBanner, clientPid), 1);
  EXPECT_EQ(LogCount(kExitBanner, clientPid), 1);
  // Every line has the ten fields of the log format.
  for (const std::string& l : LogLines()) {
    if (l.find(", " + std::to_string(clientPid) + ",") == std::string::npos) continue;
    EXPECT_GE(std::count(l.begin(), l.end(), ','), 9) << l;
  }
  EXPECT_TRUE(q9msg::EnumPublishedWindows().empty());
}

// The shown windows of the client titled so (their X ids).
std::vector<std::string> ShownClientWindows(const std::string& title) {
  std::vector<std::string> out;
  std::istringstream ids(q9test::XDo({"search", "--onlyvisible", "--class", "q9qnclientW"}));
  for (std::string id; std::getline(ids, id);)
    if (!id.empty() && q9test::XDo({"getwindowname", id}) == title) out.push_back(id);
  return out;
}

// Waits until that many windows of the client are shown under its title; their X ids.
std::vector<std::string> WaitForShown(std::size_t count, std::chrono::milliseconds within = 60s) {
  const auto deadline = Clock::now() + within;
  std::vector<std::string> shown = ShownClientWindows(kTitle);
  while (shown.size() != count && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    shown = ShownClientWindows(kTitle);
  }
  return shown;
}

// Of windows of one client, the one made last (X ids grow).
std::string NewestWindow(const std::vector<std::string>& ids) {
  std::string newest;
  for (const std::string& id : ids)
    if (newest.empty() || std::stoul(id, nullptr, 0) > std::stoul(newest, nullptr, 0)) newest = id;
  return newest;
}

TEST_F(ClientProcess, AClientThatKnowsNoServerAsksForOneWithTheServerPicker) {
  q9proc::Process wm;
  ASSERT_TRUE(q9test::StartWindowManager(wm, {"openbox", "--sm-disable"}));
  q9proc::Process& client = Start({});
  DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  // The main window and, over it, the picker under the same title.
  ASSERT_EQ(WaitForShown(2).size(), 2u);
  EXPECT_EQ(LogCount("Now connecting to:"), 0);
  // The program ends cleanly while the picker waits for the user.
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
  wm.Signal(SIGTERM);
  wm.Wait(5s);
}

// The picker of the change-server command (2017) is open when the program is
// asked to end: the picker's loop is ended first and the main window goes
// once it has returned, so neither the command's road nor the toolkit's
// modal loop uses a window that is gone (the toolkit would say so on the
// program's standard error).
TEST_F(ClientProcess, TheProgramEndsCleanlyWhileTheChangeServerPickerIsOpen) {
  q9proc::Process wm;
  ASSERT_TRUE(q9test::StartWindowManager(wm, {"openbox", "--sm-disable"}));
  const std::string errors = dir_.path() + "/client-errors.txt";
  const int errorsFd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errorsFd, 0);
  q9proc::Process client;
  q9proc::StartOptions options;
  options.outputFd = errorsFd;
  ASSERT_EQ(client.Start({Q9_CLIENT_PROGRAM, "/s", "disconnected"}, options), 0);
  ::close(errorsFd);
  const pid_t clientPid = client.Pid();
  DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  ASSERT_EQ(WaitForShown(1).size(), 1u);
  EXPECT_TRUE(q9msg::PostMessageTo(window, 0x0111, 2017, 0));
  ASSERT_EQ(WaitForShown(2).size(), 2u);
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
  if (client.Running()) {
    client.Signal(SIGKILL);
    client.Wait(10s);
  }
  EXPECT_EQ(LogCount(kExitBanner, clientPid), 1);
  std::ifstream in(errors);
  const std::string said((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(said.find("CRITICAL"), std::string::npos) << said;
  wm.Signal(SIGTERM);
  wm.Wait(5s);
}

TEST_F(ClientProcess, TheStartSettingsTrustTheSetupServersAndKeepTheCommandLinesMode) {
  const std::string setup = dir_.path() + "/Halbrook/Halvern Client/config.q9c";
  std::filesystem::create_directories(std::filesystem::path(setup).parent_path());
  std::ofstream(setup) << "<PROFILE><SERVERS TRUSTED=\"YES\"><SITEM><ADDRESS>https://gw.example.test:8443/x</ADDRESS>"
                          "</SITEM></SERVERS></PROFILE>";
  q9proc::Process& client = Start({"/s", "disconnected"});
  DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  auto deadline = Clock::now() + 30s;
  while (LogCount("Added \"https://gw.example.test:8443\" to Trusted Sites") == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(LogCount("Added \"https://gw.example.test:8443\" to Trusted Sites"), 1);
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
  // Always disconnected: no session was started (no picker, no server asked).
  EXPECT_EQ(LogCount("Session State changed to 12"), 0);
  // A second start finds the setup file handled already.
  q9proc::Process& again = Start({"/s", "disconnected"});
  window = WaitForWindow();
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(again), 0);
  EXPECT_EQ(LogCount("Re-examining server profile"), 1);
}

// The host of the command line: through the control program it is found in
// the server list (by alias too) or added at its head, becomes the current
// server and switches the saved mode to always connected; without the
// control program it is only kept, and the list's head is the server.
TEST_F(ClientProcess, TheControlProgramsHostIsTheServerAndKeepsTheClientConnected) {
  q9test::RefusingPort head, office, other;
  auto address = [](const q9test::RefusingPort& p) { return "127.0.0.1:" + std::to_string(p.port()); };
  const std::string userProfile = dir_.path() + "/Halbrook/VPN/client.q9c";
  // Automatic mode (it needs a corporate suffix); the location test's
  // name queries go to this machine's loopback, where nothing answers.
  std::ofstream(dir_.path() + "/resolv.conf") << "nameserver 127.0.0.1\n";
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "DnsClientSettings", "file");
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "ResolverConfigFile", dir_.path() + "/resolv.conf");
  const struct {
    bool controlProgram;
    std::string host, current, savedMode, savedHead;
  } cases[] = {
      {false, address(other), address(head), "NLA_AUTO_CONNECT", address(head)},
      {true, "Office", address(office), "ALWAYS_CONNECTED", address(head)},
      {true, address(other), address(other), "ALWAYS_CONNECTED", address(other)},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(userProfile);
    WriteSetupProfile(
        "<SESSION><SAVEONEXIT>YES</SAVEONEXIT></SESSION><STATE><LAST_CONNECTION_MODE>NLA_AUTO_CONNECT"
        "</LAST_CONNECTION_MODE></STATE><LOCATIONS><CORPORATE><DNSSUFFIX>corp.example.test</DNSSUFFIX></CORPORATE>"
        "</LOCATIONS><SERVERS><SITEM><ADDRESS>" + address(head) + "</ADDRESS></SITEM><SITEM><ADDRESS>" +
        address(office) + "</ADDRESS><ALIAS>Office</ALIAS></SITEM></SERVERS>");
    std::unique_ptr<ControlPeer> control;
    if (c.controlProgram) control = std::make_unique<ControlPeer>();
    const int failedBefore = LogCount("Open Session Failed - Original Server: ");
    q9proc::Process& client = Start({"/h", c.host});
    const pid_t clientPid = client.Pid();
    DWORD window = WaitForWindow();
    ASSERT_NE(window, 0u) << c.host;
    // The first session goes to the current server, where nothing answers.
    ASSERT_TRUE(q9test::WaitUntil([&] { return LogCount("Open Session Failed - Original Server: ") > failedBefore; },
                                  60s))
        << c.host;
    EXPECT_EQ(LogCount("Current Server: " + c.current + ", Reason:", clientPid), LogCount("Current Server: ", clientPid))
        << c.host;
    EXPECT_GE(LogCount("Current Server: " + c.current + ", Reason:", clientPid), 1) << c.host;
    EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
    EXPECT_EQ(ExitCodeOf(client), 0);
    std::ifstream in(userProfile);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find("<LAST_CONNECTION_MODE>" + c.savedMode + "</LAST_CONNECTION_MODE>"), std::string::npos)
        << c.host << "\n" << saved;
    const std::size_t first = saved.find("<ADDRESS>") + 9;
    EXPECT_EQ(saved.substr(first, saved.find('<', first) - first), c.savedHead) << c.host << "\n" << saved;
    EXPECT_EQ(saved.find(address(other)) != std::string::npos, c.savedHead == address(other)) << c.host;
  }
}

TEST_F(ClientProcess, ASecondStartHandsOverToTheFirstAndShowsIt) {
  q9proc::Process& first = Start({"/autolaunch"});
  DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  EXPECT_EQ(Hidden(window), 1);  // the auto-launch start is hidden
  q9proc::Process& second = Start({});
  const pid_t secondPid = second.Pid();
  EXPECT_EQ(ExitCodeOf(second), 0);
  EXPECT_EQ(LogCount("0,,,, Another instance of the application is already running... Exiting.", secondPid), 1);
  EXPECT_EQ(LogCount(kStartBanner, secondPid), 1);
  // The first instance came forward.
  auto deadline = Clock::now() + 10s;
  while (Hidden(window) != 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Hidden(window), 0);
  EXPECT_EQ(q9msg::EnumPublishedWindows(), std::vector<DWORD>{window});
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(first), 0);
}

TEST_F(ClientProcess, AResumedSessionTakesOverOnceTheFirstEnds) {
  q9proc::Process& first = Start({});
  DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  // The first keeps running: the successor gives up after its wait.
  q9proc::Process& late = Start({"/resume_session", "S1"});
  const pid_t latePid = late.Pid();
  EXPECT_EQ(ExitCodeOf(late), 1);
  EXPECT_EQ(LogCount("Failed to restart application. Another instance of the application is already running...Old "
                     "Client?",
                     latePid),
            1);
  // The first ends while the successor waits: the successor runs on as the single instance.
  q9proc::Process& next = Start({"/resume_session", "S2"});
  ASSERT_TRUE(q9test::WaitUntil([&] { return WaitsForTheLock(next.Pid()); }, 60s));
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(first), 0);
  DWORD nextWindow = WaitForWindow();
  ASSERT_NE(nextWindow, 0u);
  EXPECT_NE(nextWindow, window);
  EXPECT_TRUE(q9msg::PostMessageTo(nextWindow, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(next), 0);
}

TEST_F(ClientProcess, TheShortcutStartWritesTheDesktopEntryAndEnds) {
  std::filesystem::create_directories(dir_.path() + "/share/applications");
  q9proc::Process& client = Start({"/createshortcut"});
  const pid_t clientPid = client.Pid();
  EXPECT_EQ(ExitCodeOf(client), 0);
  std::string entry = dir_.path() + "/share/applications/Zorvane Vardle Client.desktop";
  ASSERT_TRUE(std::filesystem::exists(entry));
  std::ifstream in(entry);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\nExec=\"" + std::string(Q9_CLIENT_PROGRAM) + "\"\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("\nIcon=q9qnclientW-4\n"), std::string::npos);
  std::string out;
  EXPECT_EQ(q9test::RunCommand("desktop-file-validate " + q9test::ShellQuote(entry) + " 2>&1 | grep error", &out), 1)
      << out;
  EXPECT_EQ(LogCount(kStartBanner, clientPid), 1);
  EXPECT_EQ(LogCount(kExitBanner, clientPid), 0);  // the process ends at once
  EXPECT_TRUE(q9msg::EnumPublishedWindows().empty());

  // A setup profile that asks for the generic shortcut icon gets it.
  const std::string setup = dir_.path() + "/Halbrook/Halvern Client/config.q9c";
  std::filesystem::create_directories(std::filesystem::path(setup).parent_path());
  std::ofstream(setup) << "<PROFILE><UI><CUSTOMIZE><LANGUAGE><EN><SHORTCUTICON>generic</SHORTCUTICON></EN>"
                          "</LANGUAGE></CUSTOMIZE></UI></PROFILE>";
  EXPECT_EQ(ExitCodeOf(Start({"/createshortcut"})), 0);
  std::ifstream again(entry);
  std::stringstream generic;
  generic << again.rdbuf();
  EXPECT_NE(generic.str().find("\nIcon=q9qnclientW-0\n"), std::string::npos) << generic.str();

  // The installer may run it where there is no display.
  std::filesystem::remove(entry);
  const char* display = std::getenv("DISPLAY");
  const std::string kept = display ? display : "";
  unsetenv("DISPLAY");
  q9proc::Process& headless = Start({"/createshortcut"});
  if (!kept.empty()) setenv("DISPLAY", kept.c_str(), 1);
  EXPECT_EQ(ExitCodeOf(headless), 0);
  EXPECT_TRUE(std::filesystem::exists(entry));
}

TEST_F(ClientProcess, ThePasswordLeavesNoClearTextInTheArguments) {
  q9proc::Process& client = Start({"/u", "bob", "/p", "Sup3r-Secret", "/t"});
  const pid_t clientPid = client.Pid();
  DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  std::ifstream in("/proc/" + std::to_string(clientPid) + "/cmdline");
  std::stringstream cmdline;
  cmdline << in.rdbuf();
  EXPECT_EQ(cmdline.str().find("Sup3r-Secret"), std::string::npos);
  EXPECT_NE(cmdline.str().find("bob"), std::string::npos);
  // Without the control program, "t" does not hide the window.
  EXPECT_EQ(Hidden(window), 0);
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
}

TEST_F(ClientProcess, TheControlProgramsQuietOptionStartsHidden) {
  // The control program's hidden window, published by this (same-user) process.
  HWND control = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
  q9msg::PublishedWindow published;
  ASSERT_NE(published.Publish(control, "Solictl"), 0u);
  // A server on loopback where nothing listens: the session it starts goes nowhere else.
  q9proc::Process& client = Start({"/h", "localhost:1", "/q"});
  DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  EXPECT_EQ(Hidden(window), 1);
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
  published.Unpublish();
  DestroyWindow(control);
}

TEST_F(ClientProcess, ASessionFromTheCommandLineStartsWithTheSignedApiLibrary) {
  q9gw::GatewayProcess gw;
  const std::string agentKey = TrustTheGatewayWithAnAgentKey(gw, 5, 1);
  gw.configure(R"({"gateway": {"agent_key": ")" + agentKey + R"(", "older": true}})");
  HWND control = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
  q9msg::PublishedWindow published;
  ASSERT_NE(published.Publish(control, "Solictl"), 0u);
  const std::string server = "localhost:" + std::to_string(gw.httpsPort());
  q9proc::Process& client = Start({"/h", server, "/u", "alice", "/p", "secret"});
  DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  // The library registers itself from the program's folder once its signature is good.
  auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline && LogCount("0,,,, Now connecting to: localhost/") == 0)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(LogCount("Client API is not registered. Trying to re-register"), 1);
  EXPECT_TRUE(ApiClassRegistered());
  EXPECT_EQ(LogCount("The signer certificate matches exactly one of the trusted certificates"), 2);
  EXPECT_EQ(LogCount("Client subtype, vardle"), 1);
  EXPECT_EQ(LogCount("Failed to check signature"), 0);
  EXPECT_EQ(LogCount("0,,,, Now connecting to: localhost/"), 1);
  // The control program's user and password reached the logon (0x4), which asks
  // for the gateway's pages (0x2) in the main window's area (0x40).
  EXPECT_EQ(LogCount("Open session to localhost:" + std::to_string(gw.httpsPort()) + " Flags:0x46"), 1);
  // The server check fetched the gateway's dynamic profile first, into the
  // profile folder, merged it and removed it.
  auto requests = gw.recorded();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().target, "/pre/config.php?version=2.0");
  EXPECT_EQ(LogCount("Dynamic file= " + dir_.path() + "/Halbrook/VPN/dynamic"), 1);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() + "/Halbrook/VPN"))
    EXPECT_NE(entry.path().filename().string().rfind("dynamic", 0), 0u) << entry.path();
  // The logon's outcome, then the end of the program closes a session that opened.
  deadline = Clock::now() + 60s;
  while (Clock::now() < deadline && LogCount("Session State changed to 2") == 0 &&
         LogCount("Session State changed to 3") == 0)
    std::this_thread::sleep_for(50ms);
  bool opened = LogCount("Session State changed to 2") == 1;
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
  if (opened) {
    EXPECT_EQ(LogCount("Received OnCloseSession callback; Session name= " + server), 1);
  }
  EXPECT_EQ(LogCount(kExitBanner), 1);
  published.Unpublish();
  DestroyWindow(control);
  unsetenv("SSL_CERT_FILE");
}

// A logon without the control program's credentials: the gateway's page asks
// for them in the web-logon window, where the API's browser runs (under
// openbox, as on a desktop). Another process titles the window through
// copy-data 1074 with a URL that has a path; the user types into the page.
TEST_F(ClientProcess, TheWebLogonPageRunsInTheWebLogonWindowAndAnotherProcessTitlesIt) {
  q9proc::Process wm;
  ASSERT_TRUE(q9test::StartWindowManager(wm, {"openbox", "--sm-disable"}));
  q9gw::GatewayProcess gw;
  const std::string agentKey = TrustTheGatewayWithAnAgentKey(gw, 7, 3);
  gw.configure(R"({"gateway": {"agent_key": ")" + agentKey + R"(", "older": true}})");
  const std::string server = "localhost:" + std::to_string(gw.httpsPort());
  WriteSetupProfile(ListedServer(server));
  q9proc::Process& client = Start({});
  DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);

  // Titled from another process: scheme and host only, no alias for the server.
  const std::u16string text = u"https://" + std::u16string(server.begin(), server.end()) + u"/my.policy?x=/y";
  LRESULT answer = -1;
  ASSERT_TRUE(q9msg::SendCopyDataTo(window, 0, 1074, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2), 5000,
                                    &answer));
  EXPECT_EQ(answer, 0);
  const std::string title = "https://" + server + " - " + kTitle;
  // The window shows once the page has loaded in it.
  std::pair<std::string, std::string> shown;
  auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline && (shown = ShownWindowNamed("https://" + server)).first.empty())
    std::this_thread::sleep_for(100ms);
  const std::string id = shown.first;
  ASSERT_FALSE(id.empty()) << "no web-logon window";
  EXPECT_EQ(shown.second, title);
  EXPECT_GE(LogCount("Session State changed to 1"), 1);

  // The page's first field lies in the browser's place at the window's top
  // left; typing there and Enter post the typed credentials. The keys are
  // typed once the field has the page's focus (the page asks the gateway for
  // a mark then) and the window the keyboard's: the browser hands clicks and
  // keys to the page's process each in a queue of its own.
  auto focused = [&] {
    for (const auto& r : gw.recorded())
      if (r.method == "GET" && r.target == "/weblogon/focused") return true;
    return false;
  };
  auto keyboardHere = [&] {
    // xdotool names windows in decimal, xwininfo in hex.
    const std::string has = q9test::XDo({"getwindowfocus"});
    return !has.empty() && std::stoul(has, nullptr, 0) == std::stoul(id, nullptr, 0);
  };
  // A click that reaches the browser before the page is laid out lands on
  // nothing, so the field is clicked again until the page has answered.
  deadline = Clock::now() + 30s;
  while (Clock::now() < deadline && !focused()) {
    q9test::XDo({"mousemove", "--sync", "--window", id, "40", "26"});
    q9test::XDo({"click", "1"});
    const auto retry = std::min(deadline, Clock::now() + 3s);
    while (Clock::now() < retry && !focused()) std::this_thread::sleep_for(100ms);
  }
  while (Clock::now() < deadline && !keyboardHere()) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(focused()) << "the field did not take the focus";
  ASSERT_TRUE(keyboardHere()) << "the keyboard's window is " << q9test::XDo({"getwindowfocus"}) << ", not " << id;
  q9test::XDo({"type", "--delay", "20", "alice"});
  q9test::XDo({"key", "Tab"});
  q9test::XDo({"type", "--delay", "20", "secret"});
  q9test::XDo({"key", "Return"});
  deadline = Clock::now() + 60s;
  while (Clock::now() < deadline && LogCount("Session State changed to 2") == 0) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(LogCount("Session State changed to 2"), 1);
  int posted = 0;
  for (const auto& r : gw.recorded())
    if (r.method == "POST" && r.target == "/my.weblogon.php3" && r.body.find("username=alice&password=secret") == 0)
      ++posted;
  EXPECT_EQ(posted, 1);
  // Established: the window is hidden again.
  deadline = Clock::now() + 20s;
  while (Clock::now() < deadline && !ShownWindowNamed("https://" + server).first.empty())
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ShownWindowNamed("https://" + server).first, "");
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
  unsetenv("SSL_CERT_FILE");
  wm.Signal(SIGTERM);
  wm.Wait(5s);
}

TEST_F(ClientProcess, AnUnsignedApiLibraryIsNeverLoadedOnANormalStart) {
  // A trust store that names no signer.
  setenv("Q9_CERTSTORE_ROOT", (dir_.path() + "/nostore").c_str(), 1);
  q9proc::Process wm;
  ASSERT_TRUE(q9test::StartWindowManager(wm, {"openbox", "--sm-disable"}));
  // A server to connect to: without the library no server can be asked, and
  // the user is told so once instead of the client retrying for ever.
  q9test::RefusingPort server;
  WriteSetupProfile(ListedServer("127.0.0.1:" + std::to_string(server.port())));
  q9proc::Process& client = Start({});
  DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  std::vector<std::string> shown = WaitForShown(2);
  ASSERT_EQ(shown.size(), 2u);  // the main window and the error box
  EXPECT_EQ(LogCount("- Scheduled in"), 0);
  EXPECT_EQ(LogCount("Now connecting to:"), 0);
  // The box answered, nothing is retried.
  q9test::XDo({"windowactivate", "--sync", NewestWindow(shown)});
  q9test::XDo({"key", "--clearmodifiers", "Return"});
  EXPECT_EQ(WaitForShown(1, 30s).size(), 1u);
  EXPECT_EQ(LogCount("- Scheduled in"), 0);
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
  EXPECT_EQ(LogCount("Failed to check signature of q9qnapi.dll, will do force update"), 1);
  // Nothing of the library ran: no line of its module, no registration.
  EXPECT_EQ(LogCount(",ROZUDEV,"), 0);
  EXPECT_FALSE(ApiClassRegistered());
  wm.Signal(SIGTERM);
  wm.Wait(5s);
}

// The gateway's trusted configuration asks for the Winlogon session: the
// client ends the running Windows-logon dial-up connection (the dialer's
// stand-in) and its session goes on with the session that connection leaves,
// with no logon of its own. The setup profile's trusted server list makes the
// gateway a trusted site at start-up, which trusts its configuration.
TEST_F(ClientProcess, TheSessionOfTheWinlogonDialupConnectionIsTakenOver) {
  q9gw::GatewayProcess gw;
  const std::string agentKey = TrustTheGatewayWithAnAgentKey(gw, 3, 5);
  const std::string server = "localhost:" + std::to_string(gw.httpsPort());
  const std::string config = "<PROFILE VERSION=\\\"2.0\\\"><SERVERS><SITEM><ADDRESS>" + server +
                             "</ADDRESS></SITEM></SERVERS><SESSION><REUSEWINLOGONSESSION>YES</REUSEWINLOGONSESSION>"
                             "</SESSION></PROFILE>";
  // The session the dial-up connection leaves lives on the gateway.
  const std::string id = "00112233445566778899aabbccddeeff";
  gw.configure(R"({"gateway": {"agent_key": ")" + agentKey +
               R"(", "older": true, "sessions": [")" + id + R"("]}, "routes": {"GET /pre/config.php": [{"body": ")" +
               config + R"(", "times": 100}]}})");
  WriteSetupProfile("<SERVERS TRUSTED=\"YES\"><SITEM><ADDRESS>" + server + "</ADDRESS></SITEM></SERVERS>");
  q9proc::Process dialer;
  q9proc::StartOptions options;
  options.searchPath = true;
  std::string hex;
  for (char c : id) hex += q9apitest::Hex(reinterpret_cast<const unsigned char*>(&c), 1);
  ASSERT_EQ(dialer.Start({"python3", Q9_WINLOGON_DIALUP_STANDIN, "--runtime", win::RuntimeFolder(), "--answer",
                          hex + "00"},
                         options),
            0);
  ASSERT_TRUE(q9test::WaitUntil([] { return CStandaloneAppCore::IsWinlogonDialupRunning(); }));

  q9proc::Process& client = Start({});
  DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  EXPECT_EQ(dialer.Wait(60s), q9proc::WaitResult::Exited);
  // The session opened with that session's cookie, and no logon was made.
  auto carriesTheSession = [&] {
    for (const auto& r : gw.recorded()) {
      auto cookie = r.cookies.find("DUROdiredo");
      if (cookie != r.cookies.end() && cookie->second == id) return true;
    }
    return false;
  };
  EXPECT_TRUE(q9test::WaitUntil(carriesTheSession, 60s));
  EXPECT_GE(LogCount("Session State changed to 2"), 1);
  EXPECT_EQ(LogCount("Added \"https://" + server + "\" to Trusted Sites"), 1);
  EXPECT_EQ(LogCount("Winlogon dial-up is running"), 1);
  for (const auto& r : gw.recorded()) EXPECT_EQ(r.target.find("/my.logon.php3"), std::string::npos) << r.target;
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
  unsetenv("SSL_CERT_FILE");
}

TEST_F(ClientProcess, TheControlProgramGetsByteExactReplies) {
  q9proc::Process wm;
  ASSERT_TRUE(q9test::StartWindowManager(wm, {"openbox", "--sm-disable"}));
  q9proc::Process& client = Start({});
  DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  // The client knows no server: its picker asks for one. Cancelled, the client is idle.
  auto cancelPicker = [] {
    std::vector<std::string> shown = WaitForShown(2);
    if (shown.size() != 2u) return false;
    q9test::XDo({"windowactivate", "--sync", NewestWindow(shown)});
    q9test::XDo({"key", "--clearmodifiers", "Escape"});
    return WaitForShown(1, 30s).size() == 1u;
  };
  ASSERT_TRUE(cancelPicker());
  ControlPeer peer;
  ASSERT_NE(peer.id(), 0u);
  auto request = [&](std::uint32_t code, const std::vector<std::uint8_t>& bytes) {
    LRESULT r = 0;
    EXPECT_TRUE(q9msg::SendCopyDataTo(window, peer.id(), code, bytes.data(), static_cast<DWORD>(bytes.size()), 10000,
                                      &r));
  };
  // The status broadcast: released at once, then one 32-byte status record.
  LRESULT released = 0;
  ASSERT_TRUE(q9msg::SendMessageTimeoutTo(window, RegisterWindowMessageA(solictl::kMsgVpnInfo), 0, 0, SMTO_BLOCK,
                                          5000, &released));
  EXPECT_EQ(released, 1);
  ASSERT_TRUE(peer.WaitFor(1));
  ControlPeer::Reply status = peer.Replies()[0];
  EXPECT_EQ(status.code, 33u);
  EXPECT_EQ(status.sender, window);
  ASSERT_EQ(status.bytes.size(), 32u);
  EXPECT_EQ(Field(status.bytes, 20), window);

  // Nothing named: status 2 with the text.
  request(solictl::IPC_START_ASK, solictl::EncodeStartRequest(solictl::START_BY_ID, 0, window, nullptr));
  ASSERT_EQ(peer.Replies().size(), 2u);
  std::vector<std::uint8_t> expected(40, 0);
  expected[0] = 40;
  expected[4] = 2;
  const std::string wrong = "Wrong favorite name or ID";
  expected[36] = static_cast<std::uint8_t>(wrong.size() + 1);
  expected.insert(expected.end(), wrong.begin(), wrong.end());
  expected.push_back(0);
  EXPECT_EQ(peer.Replies()[1].code, 2u);
  EXPECT_EQ(peer.Replies()[1].bytes, expected);

  // A session without favourites: one record, status 10, no text.
  request(solictl::IPC_INFO_ASK, solictl::EncodeSmallRequest(1, 0, window, nullptr));
  ASSERT_EQ(peer.Replies().size(), 3u);
  ControlPeer::Reply info = peer.Replies()[2];
  EXPECT_EQ(info.code, 32u);
  ASSERT_EQ(info.bytes.size(), 32u);
  EXPECT_EQ(Field(info.bytes, 0), 32u);
  EXPECT_EQ(Field(info.bytes, 4), 0u);
  EXPECT_EQ(Field(info.bytes, 16), 10u);
  EXPECT_EQ(Field(info.bytes, 20), window);
  EXPECT_EQ(Field(info.bytes, 24), 0u);
  EXPECT_EQ(Field(info.bytes, 28), 0u);

  // A text of 261 bytes or more and a cut record get nothing; the next request is answered alone.
  std::string longName(300, 'n');
  request(solictl::IPC_STOP_ASK, solictl::EncodeSmallRequest(solictl::STOP_CMD_EXIT, 0, window, &longName));
  std::vector<std::uint8_t> cut = solictl::EncodeSmallRequest(solictl::STOP_CMD_EXIT, 0, window, nullptr);
  cut.resize(20);
  request(solictl::IPC_STOP_ASK, cut);
  request(solictl::IPC_INFO_ASK, solictl::EncodeSmallRequest(1, 0, window, nullptr));
  ASSERT_EQ(peer.Replies().size(), 4u);
  EXPECT_EQ(peer.Replies()[3].code, 32u);

  // The Disconnect button's command saves its mode; the start broadcast on
  // an idle client makes it always connected and answers 34.
  const std::string userProfile = dir_.path() + "/Halbrook/VPN/client.q9c";
  EXPECT_TRUE(q9msg::PostMessageTo(window, 0x0111, 2065, 0));
  auto deadline = Clock::now() + 10s;
  auto saved = [&](const char* mode) {
    std::ifstream in(userProfile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find(std::string("<LAST_CONNECTION_MODE>") + mode + "</LAST_CONNECTION_MODE>") !=
           std::string::npos;
  };
  while (!saved("ALWAYS_DISCONNECTED") && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(saved("ALWAYS_DISCONNECTED"));
  ASSERT_TRUE(q9msg::SendMessageTimeoutTo(window, RegisterWindowMessageA(solictl::kMsgVpnStart), 0, 0, SMTO_BLOCK,
                                          5000, &released));
  // Connecting, the client asks for a server again; the reply follows the user's answer.
  EXPECT_TRUE(cancelPicker());
  ASSERT_TRUE(peer.WaitFor(5));
  ControlPeer::Reply start = peer.Replies()[4];
  EXPECT_EQ(start.code, 2u);
  ASSERT_EQ(start.bytes.size(), 40u);
  EXPECT_EQ(Field(start.bytes, 4), 34u);
  EXPECT_EQ(Field(start.bytes, 16), window);
  // It went always connected (the picker's Cancel then chose always disconnected).
  EXPECT_EQ(LogCount("0,,,, Connection mode changed to ALWAYS_CONNECTED"), 1);
  EXPECT_TRUE(saved("ALWAYS_DISCONNECTED"));

  // Stop with command 3: status 4 first, then the client ends. (The failed
  // attempt's session answer may come before it.)
  const std::size_t before = peer.Replies().size();
  request(solictl::IPC_STOP_ASK, solictl::EncodeSmallRequest(solictl::STOP_CMD_EXIT, 0, window, nullptr));
  ASSERT_EQ(peer.Replies().size(), before + 1);
  std::vector<std::uint8_t> exiting(28, 0);
  exiting[0] = 28;
  exiting[4] = 4;
  EXPECT_EQ(peer.Replies().back().code, 8u);
  EXPECT_EQ(peer.Replies().back().bytes, exiting);
  EXPECT_EQ(ExitCodeOf(client), 0);
  wm.Signal(SIGTERM);
  wm.Wait(5s);
}

TEST_F(ClientProcess, LogindShutdownAndSleepReachTheWindow) {
  if (!q9test::SystemdStandIn::Available()) GTEST_SKIP() << "no python3-dbus or dbus-daemon";
  q9test::SystemdStandIn logind;
  ASSERT_TRUE(logind.Start(dir_.path(), "{}"));
  const std::string bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  auto calls = [&](const std::string& text) {
    std::ifstream in(dir_.path() + "/calls.log");
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos;
    return n;
  };
  auto waitCalls = [&](const std::string& text, int count) {
    auto deadline = Clock::now() + 15s;
    while (calls(text) < count && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return calls(text) >= count;
  };
  auto announce = [&](const char* member, bool starting) {
    return q9test::RunProgram({"dbus-send", "--bus=" + bus, "--print-reply", "--dest=org.freedesktop.login1",
                               "/org/freedesktop/login1", std::string("net.q9.test.Login.") + member,
                               starting ? "boolean:true" : "boolean:false"}) == 0;
  };
  q9proc::Process& client = Start({});
  const pid_t clientPid = client.Pid();
  ASSERT_NE(WaitForWindow(), 0u);
  // Both delay inhibitors from start-up, the shutdown's with its reason.
  ASSERT_TRUE(waitCalls("Inhibit shutdown delay", 1));
  ASSERT_TRUE(waitCalls("Inhibit sleep delay", 1));
  EXPECT_EQ(calls(": Disconnecting from server..."), 2);
  // A sleep lets go of its inhibitor; the resume takes it again.
  ASSERT_TRUE(announce("AnnounceSleep", true));
  EXPECT_TRUE(waitCalls("Released sleep", 1));
  ASSERT_TRUE(announce("AnnounceSleep", false));
  EXPECT_TRUE(waitCalls("Inhibit sleep delay", 2));
  // The shutdown: the block reason, a forced exit, the inhibitor released.
  ASSERT_TRUE(announce("AnnounceShutdown", true));
  EXPECT_EQ(ExitCodeOf(client), 0);
  EXPECT_EQ(LogCount("Shutdown block reason created, Disconnecting from server...", clientPid), 1);
  EXPECT_TRUE(waitCalls("Released shutdown", 1));
  EXPECT_EQ(LogCount(kExitBanner, clientPid), 1);
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST_F(ClientProcess, LockedModeAnswersNothingAndRefusesAPlainExit) {
  // The setup profile makes always-connected mode mandatory and blocks traffic while disconnected.
  const std::string setup = dir_.path() + "/Halbrook/Halvern Client/config.q9c";
  std::filesystem::create_directories(std::filesystem::path(setup).parent_path());
  std::ofstream(setup) << "<PROFILE><ALWAYS_CONNECTED_MODE>YES</ALWAYS_CONNECTED_MODE></PROFILE>";
  // Started by the system, not by the user: the normal-start flag is clear.
  q9proc::Process& client = Start({"/x"});
  const pid_t clientPid = client.Pid();
  DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  ControlPeer peer;
  LRESULT r = 0;
  EXPECT_TRUE(q9msg::SendMessageTimeoutTo(window, RegisterWindowMessageA(solictl::kMsgVpnInfo), 0, 0, SMTO_BLOCK, 5000,
                                          &r));
  std::vector<std::uint8_t> info = solictl::EncodeSmallRequest(1, 0, window, nullptr);
  EXPECT_TRUE(q9msg::SendCopyDataTo(window, peer.id(), solictl::IPC_INFO_ASK, info.data(),
                                    static_cast<DWORD>(info.size()), 10000, &r));
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_TRUE(q9msg::PostMessageTo(window, 0x0111, 2092, 0));
  auto deadline = Clock::now() + 15s;
  while (LogCount("Ignoring exit msg in locked mode", clientPid) < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(LogCount("Ignoring exit msg in locked mode", clientPid), 2);
  EXPECT_EQ(Hidden(window), 0);  // still there
  EXPECT_TRUE(peer.Replies().empty());
  // The end of the desktop session still ends it.
  client.Signal(SIGTERM);
  EXPECT_EQ(ExitCodeOf(client), 0);
  EXPECT_EQ(LogCount(kExitBanner, clientPid), 1);
  EXPECT_TRUE(peer.Replies().empty());
}

TEST_F(ClientProcess, WithoutATrayHostTheIconIsRetriedThenATrayHostGetsIt) {
  if (q9test::RunProgram({"sh", "-c", "command -v trayer"}) != 0) GTEST_SKIP() << "no trayer";
  q9proc::Process& client = Start({});
  const pid_t clientPid = client.Pid();
  DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  // Seven adds 500 ms apart (the first and six retries), then silence.
  auto deadline = Clock::now() + 15s;
  while (LogCount("Shell_NotifyIcon NIM_ADD, 0, 2", clientPid) < 7 && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(LogCount("Shell_NotifyIcon NIM_ADD, 0, 2", clientPid), 7);
  EXPECT_EQ(LogCount("SysTray Icon Initialized", clientPid), 0);
  // A tray host appears: the icon is added.
  q9proc::Process tray;
  q9proc::StartOptions options;
  options.searchPath = true;
  options.discardOutput = options.discardErrors = true;
  ASSERT_EQ(tray.Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120"},
                       options),
            0);
  deadline = Clock::now() + 15s;
  while (LogCount("SysTray Icon Initialized", clientPid) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(LogCount("SysTray Icon Initialized", clientPid), 1);
  EXPECT_EQ(LogCount("Shell_NotifyIcon NIM_ADD, 0, 2", clientPid), 7);
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
  tray.Signal(SIGTERM);
  tray.Wait(10s);
}

TEST_F(ClientProcess, PeersOfAnotherUserAreNotHeard) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  q9proc::Process& client = Start({});
  DWORD window = WaitForWindow();
  ASSERT_NE(window, 0u);
  ControlPeer peer;
  // The other account may reach the window's socket itself; the peer check must stop it.
  const std::string windows = dir_.path() + "/q9/windows";
  const std::string path = windows + "/" + std::to_string(window);
  ASSERT_TRUE(std::filesystem::is_socket(path));
  for (const std::string& d : {dir_.path(), dir_.path() + "/q9", windows}) ::chmod(d.c_str(), 0711);
  ::chmod(path.c_str(), 0777);
  // 1076 posted, then the control program's stop-and-exit request, each on a connection of its own.
  std::string script = "import socket,struct,sys\n"
                       "def ask(b):\n"
                       "  s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET)\n"
                       "  s.settimeout(3)\n"
                       "  s.connect('" + path + "')\n"
                       "  try:\n"
                       "    s.send(b)\n"
                       "    return s.recv(100)\n"
                       "  except OSError:\n"
                       "    return b''\n"
                       "exit_req=struct.pack('<IIIIQQQI',0x4D573951,2,1076,0,0,0,0,0)\n"
                       "stop=struct.pack('<7I',28,3,0,0,0,0,0)\n"
                       "copy=struct.pack('<IIIIQQQI',0x4D573951,3,0x4A,0," + std::to_string(peer.id()) +
                       ",0,4,len(stop))+stop\n"
                       "sys.exit(0 if ask(exit_req)==b'' and ask(copy)==b'' else 3)\n";
  pid_t child = ::fork();
  if (child == 0) {
    ::execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c",
             script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  for (const std::string& d : {dir_.path(), dir_.path() + "/q9", windows}) ::chmod(d.c_str(), 0700);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Still running, nothing answered; our own 1076 ends it.
  EXPECT_EQ(Hidden(window), 0);
  EXPECT_TRUE(client.Running());
  EXPECT_TRUE(peer.Replies().empty());
  EXPECT_TRUE(q9msg::PostMessageTo(window, kRequestExit, 0, 0));
  EXPECT_EQ(ExitCodeOf(client), 0);
}

}  // namespace
