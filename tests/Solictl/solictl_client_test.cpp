// The control program with the real client: both run as processes on a
// private X server, in a network and process world of the test's own
// (private_world_main.cpp), with the client's start command, settings and
// profile in the test's registry and folders, against the simulated gateway
// on loopback. The control program starts the client, lists its session and
// favourites, opens and closes a favourite, logs out, restarts the
// logged-out client and ends it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientProcess.h"
#include "gateway_logon.h"
#include "com/runtime.h"
#include "gateway_process.h"
#include "m_registry.h"
#include "message_pump.h"
#include "msg/remote.h"
#include "msg/window.h"
#include "process/process.h"
#include "process/processes.h"
#include "registry/registry.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kArgs = "\n Command arguments:\n\n";
const std::string kStart = "\n START result:\n\n";
const std::string kInfo = "\n INFO result:\n\n";
const std::string kStop = "\n STOP result:\n\n";

struct RunOutput {
  int status = -1;
  std::string out;
  std::chrono::milliseconds took{};
};

std::string Scenario(const std::string& agentKey) { return q9test::NetworkAccessScenario(agentKey, "bob", "secret"); }

// A window under the control program's title, held by the test: it takes
// the answers a client sends when no control program waits for them.
class LateAnswers {
 public:
  LateAnswers() {
    window_ = CreateMessageWindow(&LateAnswers::Proc, this);
    published_.Publish(window_, "Solictl");
  }
  ~LateAnswers() {
    published_.Unpublish();
    DestroyWindow(window_);
  }
  bool WaitForOne() {
    return q9test::PumpUntil([this] { return answers_ > 0; }, 30000);
  }

 private:
  static LRESULT Proc(HWND hwnd, UINT message, WPARAM, LPARAM) {
    if (message == WM_COPYDATA) ++static_cast<LateAnswers*>(GetWindowUserData(hwnd))->answers_;
    return 1;
  }
  HWND window_ = nullptr;
  q9msg::PublishedWindow published_;
  int answers_ = 0;
};

class SolictlWithTheClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("Q9_PRIVATE_WORLD")) GTEST_SKIP() << "needs root and network and process-id namespaces";
    for (const char* name : {"Q9_REGISTRY_ROOT", "TMPDIR", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                             "Q9_COMMON_APPDATA"})
      setenv(name, dir_.path().c_str(), 1);
    // A private folder first; the system's after it (GTK reads its schemas there).
    setenv("XDG_DATA_DIRS", (dir_.path() + "/share:/usr/local/share:/usr/share").c_str(), 1);
    // The build's trust setting: its store trusts the signer of the build's API library.
    setenv("Q9_CERTSTORE_ROOT", Q9_BUILD_CERTSTORE_ROOT, 1);

    // The logon runs in the client's process; the agent result is signed with a key of the test.
    const std::string hex = q9test::SetAgentKeyForSingleProcessLogon(7, 3);
    ASSERT_FALSE(hex.empty());
    gateway_ = std::make_unique<q9gw::GatewayProcess>();
    setenv("SSL_CERT_FILE", gateway_->caFile().c_str(), 1);
    gateway_->configure(Scenario(hex));
    agentKey_ = hex;
    ASSERT_EQ(q9com::RegisterServer(Q9_NETACCESS_STANDIN), S_OK);

    // The user's profile: favourites' controls are used as installed.
    const std::string profile = dir_.path() + "/Halbrook/VPN/client.q9c";
    std::filesystem::create_directories(std::filesystem::path(profile).parent_path());
    std::ofstream(profile) << "<PROFILE><SESSION><UPDATE><MODE>NO</MODE></UPDATE></SESSION></PROFILE>";
    ::chmod(profile.c_str(), 0600);

    // The client's start command, as its installation registers it.
    const std::string command = "\"" + std::string(Q9_CLIENT_PROGRAM) + "\" \"%1\"";
    SetValue(HKEY_LOCAL_MACHINE, "Software\\Classes\\Q9VPNCLIENTW.PROFILE\\shell\\open\\command", nullptr, REG_SZ,
             command.c_str(), static_cast<DWORD>(command.size() + 1));
  }

  void TearDown() override {
    // A client left running ends with the world; this ends it earlier.
    pid_t pid = 0;
    if (std::getenv("Q9_PRIVATE_WORLD") && ClientPid(&pid)) ::kill(pid, SIGKILL);
    if (HasFailure()) std::cerr << "The programs' standard error:\n" << Errors() << '\n';
    // The clients' road, for a failure's reader: the log's last lines whole.
    if (HasFailure()) {
      std::ifstream in(dir_ / "logterminal.txt");
      std::deque<std::string> last;
      for (std::string l; std::getline(in, l);) {
        last.push_back(std::move(l));
        if (last.size() > 400) last.pop_front();
      }
      for (const std::string& l : last) std::cerr << l << '\n';
    }
  }

  static void SetValue(HKEY root, const char* key, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExA(root, key, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(k);
  }

  // The one client process running, as the control program finds it.
  static bool ClientPid(pid_t* pid) { return solictl::FindClientProcessId(solictl::GetClientStartCommand(), pid); }

  // The client's argument vector, as every user of the machine can read it.
  static std::vector<std::string> Cmdline(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> args;
    std::string s = text.str();
    for (std::size_t at = 0; at < s.size();) {
      std::size_t end = s.find('\0', at);
      if (end == std::string::npos) end = s.size();
      args.push_back(s.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }

  // Starts the program with its standard error (which the client it starts
  // inherits, as from a user's terminal) in the test's file.
  void Start(q9proc::Process& p, const std::vector<std::string>& args) {
    std::vector<std::string> argv{Q9_SOLICTL_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    q9proc::StartOptions options;
    options.captureOutput = true;
    const int file = ::open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 10);
    ::dup2(file, 2);
    const int started = p.Start(argv, options);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(file);
    EXPECT_EQ(started, 0);
  }
  std::string Errors() const { return Text(dir_ / "stderr.txt"); }
  std::string Log() const { return Text(dir_ / "logterminal.txt"); }
  static std::string Text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }
  // The logon in the logon-UI process, as an installed client runs it.
  static void UseLogonUIProcess() {
    DWORD zero = 0;
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "SingleProcessLogon", REG_DWORD,
                              &zero, sizeof zero),
              ERROR_SUCCESS);
  }

  RunOutput Run(const std::vector<std::string>& args) {
    q9proc::Process p;
    RunOutput r;
    const auto start = Clock::now();
    Start(p, args);
    if (p.Wait(120s) != q9proc::WaitResult::Exited) {
      ADD_FAILURE() << "the program did not end";
      p.Signal(SIGKILL);
      p.Wait(5s);
      return r;
    }
    r.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    r.status = p.ExitCode();
    r.out = p.Output();
    return r;
  }

  // Runs the program until its output holds the text, at most the time.
  RunOutput RunUntil(const std::vector<std::string>& args, const std::string& text, std::chrono::seconds within = 60s) {
    const auto deadline = Clock::now() + within;
    RunOutput r;
    do {
      r = Run(args);
      if (r.out.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(200ms);
    } while (Clock::now() < deadline);
    return r;
  }

  // The id of the session the start printed; 0 when it printed none.
  static unsigned long SessionId(const std::string& out) {
    const std::string label = "session id: ";
    std::size_t at = out.find(label);
    return at == std::string::npos ? 0 : std::strtoul(out.c_str() + at + label.size(), nullptr, 10);
  }

  // The output of a start whose client logs on, after the head: the session
  // connected within the start's wait (its reply before or after the start's
  // own, as they come), or, for a logon longer than the wait's 100 polls of
  // 100 ms (a loaded machine), the wait run out with 16 and no state, and the
  // session established later.
  void ExpectStartConnects(const RunOutput& r, const std::string& head, unsigned long id) {
    const std::string started = "Vardle Client started!\n\nsession id: " + std::to_string(id) + "\n";
    const std::string connected = "Session.State = connected";
    if (r.out == head + started) {
      EXPECT_EQ(r.status, 16);
      const std::string established = Tabbed(id) + "1\tsession established\n";
      RunOutput info = RunUntil({"-info"}, established);
      EXPECT_NE(info.out.find(established), std::string::npos) << info.out;
      return;
    }
    EXPECT_TRUE(r.out == head + started + connected || r.out == head + connected + started) << r.out;
    EXPECT_EQ(r.status, 0);
  }

  // The tab that follows a session id in the tables: two for a short id.
  static std::string Tabbed(unsigned long id) { return std::to_string(id) + (id > 9999999 ? "\t" : "\t\t"); }

  std::string Server(const q9gw::GatewayProcess& gw) const { return "localhost:" + std::to_string(gw.httpsPort()); }

  // How many logons (the user's name and password posted by the logon page) the gateway took.
  static long Logons(q9gw::GatewayProcess& gw) {
    auto requests = gw.recorded();
    return std::count_if(requests.begin(), requests.end(), [](const q9gw::RecordedRequest& r) {
      return r.method == "POST" && r.path == "/my.weblogon.php3";
    });
  }

  q9test::TempDir dir_;
  std::unique_ptr<q9gw::GatewayProcess> gateway_;
  std::string agentKey_;
};

TEST_F(SolictlWithTheClient, StartsListsOpensClosesLogsOutRestartsAndEndsTheClient) {
  // The start: the client is started, takes the password from its standard
  // input, and its session is established.
  RunOutput r = Run({"-start", "/h", Server(*gateway_), "/u", "bob", "/p", "secret"});
  const unsigned long id = SessionId(r.out);
  ASSERT_NE(id, 0u) << r.out;
  ExpectStartConnects(r, kArgs + kStart, id);
  pid_t first = 0;
  ASSERT_TRUE(ClientPid(&first));
  // The password went through a pipe: its place holds "-" (which the client blanks).
  const std::vector<std::string> firstArgs = Cmdline(first);
  ASSERT_GE(firstArgs.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(firstArgs.begin() + 1, firstArgs.begin() + 6),
            (std::vector<std::string>{"/h", Server(*gateway_), "/u", "bob", "/p"}));
  for (const std::string& a : firstArgs) EXPECT_EQ(a.find("secret"), std::string::npos) << a;
  EXPECT_EQ(Logons(*gateway_), 1);
  const std::string sid = std::to_string(id);
  const std::string withClient = kArgs + "session:\tcode:\tstatus:\n\n" + Tabbed(id) + "1\tsession established\n";

  // The session's network-access favourite opens with it.
  const std::string vpnLine = "1\t  vpn\t\t/Common/corp_na\t\t1\testablished\n";
  r = RunUntil({"-info", "/s", sid, "/f", "1"}, vpnLine);
  EXPECT_EQ(r.out, kArgs + kInfo + "session:\tcode:\tstatus:\n" + Tabbed(id) + "1\tsession established\n" +
                       "\nfavorite: type:\t\tname:\t\t\tcode:\tstatus:\n\n1" + vpnLine);
  EXPECT_EQ(r.status, 1);

  // The session table of the broadcast, and the session's favourites: the
  // tunnel's link beside the machine's one leaves the network connected.
  r = Run({"-info"});
  EXPECT_EQ(r.out, kArgs + kInfo + "session:\tcode:\tstatus:\n\n" + Tabbed(id) +
                       "1\tsession established\n\nThere is 1 active session(s)!\n");
  EXPECT_EQ(r.status, 0);
  r = Run({"-info", "/s", sid});
  EXPECT_EQ(r.out, kArgs + kInfo + "session:\tcode:\tstatus:\n" + Tabbed(id) + "1\tsession established\n" +
                       "\nfavorite: type:\t\tname:\t\t\tcode:\tstatus:\n\n" + vpnLine);
  EXPECT_EQ(r.status, 1);

  // A start naming no favourite is refused; with one client running, every
  // start lists its session first.
  r = Run({"-start", "/s", sid});
  EXPECT_EQ(r.out, withClient + kStart + "Error: Wrong favorite name or ID!\n");
  EXPECT_EQ(r.status, 255);
  r = Run({"-start", "/s", sid, "/n", "/Common/corp_na"});
  EXPECT_EQ(r.out, withClient + kStart + "Warning: Favorite /Common/corp_na already exists!\n");
  EXPECT_EQ(r.status, 0);  // the state such a reply carries

  // The favourite is closed by its id, and opened again by its name.
  r = Run({"-stop", "/s", sid, "/f", "1"});
  EXPECT_EQ(r.out, kArgs + kStop + "Favorite /Common/corp_na closed!\n");
  EXPECT_EQ(r.status, 0);
  r = RunUntil({"-info", "/s", sid, "/f", "1"}, "\tdisconnected\n");
  EXPECT_NE(r.out.find("1\t  vpn\t\t/Common/corp_na\t\t4\tdisconnected\n"), std::string::npos) << r.out;
  r = Run({"-start", "/s", sid, "/n", "/Common/corp_na"});
  EXPECT_EQ(r.out, withClient + kStart + "Warning: Favorite /Common/corp_na retrieving info!\n");
  EXPECT_EQ(r.status, 8);
  r = RunUntil({"-info", "/s", sid, "/f", "1"}, vpnLine);
  EXPECT_NE(r.out.find(vpnLine), std::string::npos) << r.out;

  // The log-out.
  r = Run({"-stop", "/s", sid, "/l"});
  EXPECT_EQ(r.out, kArgs + kStop + "Vardle Client logout!\n");
  EXPECT_EQ(r.status, 0);
  r = RunUntil({"-info"}, "logged out\n");
  EXPECT_EQ(r.out, kArgs + kInfo + "session:\tcode:\tstatus:\n\n" + Tabbed(id) +
                       "64\tlogged out\n\nThere is 1 active session(s)!\n");

  // A start on the logged-out client restarts it: the old process ends and a
  // new one runs the session, here on another gateway, with the user name
  // given in hexadecimal. The always-connected client stays logged out until
  // then: a location result that comes after the log-out logs nobody on.
  q9gw::GatewayProcess other;
  other.configure(Scenario(agentKey_));
  const long firstLogons = Logons(*gateway_);
  q9proc::ProcessHandle old;
  ASSERT_TRUE(old.Open(first));
  r = Run({"-start", "/h", Server(other), "/uh", "626f62", "/p", "secret"});
  const unsigned long next = SessionId(r.out);
  ASSERT_NE(next, 0u) << r.out;
  EXPECT_NE(next, id);
  // The replies print in the order they come: the new client answers the
  // start and reports its session's opening, and a session that opens before
  // the start is answered reports first.
  const std::string head = kArgs + "session:\tcode:\tstatus:\n\n" + Tabbed(id) +
                           "64\tlogged out\nRestarting Vardle Client...\nVardle Client closed!\n" + kStart;
  ExpectStartConnects(r, head, next);
  EXPECT_TRUE(old.Ended());  // the program waits 10 s at most, and says so when it is still running
  pid_t second = 0;
  ASSERT_TRUE(ClientPid(&second));
  EXPECT_NE(second, first);
  const std::vector<std::string> secondArgs = Cmdline(second);
  ASSERT_GE(secondArgs.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(secondArgs.begin() + 1, secondArgs.begin() + 6),
            (std::vector<std::string>{"/h", Server(other), "/u", "bob", "/p"}));
  // The session went to the server given, not to the one the profile kept from the first start.
  EXPECT_EQ(Logons(other), 1);
  EXPECT_EQ(Logons(*gateway_), firstLogons);
  const std::string nid = std::to_string(next);

  // A client that does not answer: the request waits its 3 s and gives 256.
  // Its answer comes once it runs again, to whichever window holds the
  // control program's title then: here the test's own, so that no later run
  // takes it.
  ASSERT_EQ(::kill(second, SIGSTOP), 0);
  r = Run({"-info", "/s", nid});
  EXPECT_EQ(r.status, 251);
  EXPECT_GE(r.took, 2900ms);
  EXPECT_EQ(r.out, kArgs + kInfo);
  {
    LateAnswers late;
    ::kill(second, SIGCONT);
    EXPECT_TRUE(late.WaitForOne());
  }
  // An id that names no client's window.
  unsigned long unknown = next + 1;
  for (DWORD w : q9msg::EnumPublishedWindows()) unknown = std::max<unsigned long>(unknown, w + 1ul);
  r = Run({"-info", "/s", std::to_string(unknown)});
  EXPECT_EQ(r.status, 254);
  EXPECT_EQ(r.out, kArgs + kInfo + "Error: Wrong session ID!\n");

  // The stop without a favourite ends the client.
  q9proc::ProcessHandle last;
  ASSERT_TRUE(last.Open(second));
  r = Run({"-stop", "/s", nid});
  EXPECT_EQ(r.out, kArgs + kStop + "Vardle Client closed!\n");
  EXPECT_EQ(r.status, 0);
  const auto deadline = Clock::now() + 60s;
  while (!last.Ended() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(last.Ended());
}

TEST_F(SolictlWithTheClient, AStartWithTheLogonInTheLogonUIProcessIsAnsweredByTheMainWindowAlone) {
  UseLogonUIProcess();
  // The logon waits at the gateway's token answer while its logon-UI process runs.
  gateway_->configure(R"({"routes": {"GET /my.logon.php3": [{"hold": "logon", "builtin": true}]}})");
  RunOutput r = Run({"-start", "/h", Server(*gateway_), "/u", "bob", "/p", "secret", "/nb"});
  const unsigned long id = SessionId(r.out);
  ASSERT_NE(id, 0u) << r.out;
  const auto asked = [&] {
    for (const q9gw::RecordedRequest& q : gateway_->recorded())
      if (q.path == "/my.logon.php3") return true;
    return false;
  };
  const auto deadline = Clock::now() + 60s;
  while (!asked() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(asked());
  // Every window of the user hears the broadcast; the client is listed once.
  r = Run({"-info"});
  EXPECT_EQ(r.out, kArgs + kInfo + "session:\tcode:\tstatus:\n\n" + Tabbed(id) +
                       "2\tlogon in progress\n\nThere is 1 active session(s)!\n");
  EXPECT_EQ(r.status, 0);

  // The start: its message reaches the main window once, whose answer ends
  // the broadcast; the start returns with the session once it is up.
  const std::string busy = "Resource is busy. VPN can't be started now.";
  const std::size_t before = Count(Log(), busy);
  q9proc::Process start;
  const auto began = Clock::now();
  Start(start, {"-start", "/h", Server(*gateway_), "/u", "bob", "/p", "secret"});
  while (Count(Log(), busy) == before && Clock::now() < began + 60s) std::this_thread::sleep_for(20ms);
  ASSERT_GT(Count(Log(), busy), before);
  gateway_->release("logon");
  ASSERT_EQ(start.Wait(120s), q9proc::WaitResult::Exited);
  RecordProperty("start_ms", static_cast<int>(
                                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()));
  EXPECT_EQ(start.Output(), kArgs + "session:\tcode:\tstatus:\n\n" + Tabbed(id) + "2\tlogon in progress\n" + kStart +
                                "Vardle Client started!\n\nsession id: " + std::to_string(id) +
                                "\nSession.State = connected");
  EXPECT_EQ(start.ExitCode(), 0);
  EXPECT_EQ(Count(Log(), busy), before + 1);
  // The answer is the main window's: the id is the window published under the client's title.
  std::string title;
  EXPECT_TRUE(q9msg::GetPublishedWindowTitle(static_cast<DWORD>(id), 3000, &title));
  EXPECT_EQ(title, "Zorvane Vardle Client\u2122");
  // Nothing of the client reached the terminal (its toolkit warned of a button laid out too narrow).
  EXPECT_EQ(Errors(), "");
}

TEST_F(SolictlWithTheClient, ALogonTheGatewayRefusesIsToldAndGivesNoSessionId) {
  UseLogonUIProcess();
  // A fresh installation: the gateway checks the signed agent result, the machine has no key.
  HKEY k;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueA(k, "AgentSignatureKey"), ERROR_SUCCESS);
  RegCloseKey(k);
  // The toolkit's debug lines too, which it writes only when asked to.
  setenv("G_MESSAGES_DEBUG", "all", 1);
  RunOutput r = Run({"-start", "/h", Server(*gateway_), "/u", "bob", "/p", "secret"});
  unsetenv("G_MESSAGES_DEBUG");
  EXPECT_EQ(r.out, kArgs + kStart + "Error: Logon denied\n");
  EXPECT_EQ(r.status, 48);
  EXPECT_EQ(Logons(*gateway_), 0);
  // The window's status line gives the gateway's refusal.
  EXPECT_NE(Log().find("User status is: Access denied by the client security policy - Client inspection failed"),
            std::string::npos);
  EXPECT_EQ(Count(Log(), "Open Session Failed - "), 1u);
  // Nothing of the client reached the terminal: the toolkit's lines are in its log.
  EXPECT_EQ(Errors(), "");
  EXPECT_GT(Count(Log(), ", Gtk, ") + Count(Log(), ", GLib-GIO, "), 0u);
}

}  // namespace
