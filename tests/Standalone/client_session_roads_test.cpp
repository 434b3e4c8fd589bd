// The client program itself (real windows under Xvfb) on the roads a session
// takes when its network-access tunnel breaks: in a network and mount
// namespace of the test's own, the simulated gateway on loopback is named by
// a host name that the namespace's own hosts file resolves, to 127.0.0.1 or
// to 127.0.0.2, where a relay leads to the same gateway. The network-access
// favourite is served by the control's stand-in, which reports the tunnel
// broken when the test says so.
//   - unmoved: the favourite follows the tunnel (the user is told it was
//     lost, then restored), the session stays;
//   - moved (the name resolves to 127.0.0.2 after the session's start at
//     127.0.0.1): the favourite is closed and the session reset, and the
//     client logs on again; in locked mode the reset blocks traffic again at the firewall service's
//     stand-in;
//   - a captive portal met at the break: the favourite is closed and its
//     disconnect shows the portal's window; once the user is through the
//     portal the favourite is opened again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "firewall_standin.h"
#include "nla_road.h"
#include "notifications.h"
#include "portal_fixture.h"
#include "systemd_standin.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
using q9road::Clock;
using q9road::kRemoteAccessKey;
using q9road::SetMachineNumber;
using q9road::SetMachineText;
using q9road::SetMachineValue;

constexpr const char* kFavorite = "Corporate network";
constexpr const char* kGatewayName = "gw.corp.test";

std::string Output(const std::vector<std::string>& argv) {
  q9proc::StartOptions o;
  o.searchPath = true;
  o.captureOutput = true;
  o.discardErrors = true;
  return q9proc::Run(argv, std::chrono::seconds(10), o).output;
}

// Connections to an address of this namespace's loopback go on to the same
// port of 127.0.0.1: the gateway, reached at a second address until Stop
// takes that address away with the connections made to it.
class Relay {
 public:
  ~Relay() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
    std::lock_guard<std::mutex> hold(lock_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  bool Start(const char* address, int port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0) return false;
    port_ = port;
    thread_ = std::thread([this] { Accept(); });
    return true;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int in = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(in);
        ::close(out);
        continue;
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        open_.push_back(in);
        open_.push_back(out);
      }
      // Ends at Stop, or with the scenario's process at the latest; its
      // descriptors stay open until then, so a shutdown never meets another's.
      std::thread([in, out] { Pipe(in, out); }).detach();
    }
  }
  static void Pipe(int a, int b) {
    char buffer[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) <= 0) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
        if (n <= 0 || ::write(p[1 - i].fd, buffer, static_cast<size_t>(n)) != n) done = true;
      }
      if (done) break;
    }
    ::shutdown(a, SHUT_RDWR);
    ::shutdown(b, SHUT_RDWR);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::vector<int> open_;
};

// The world of one scenario, made inside the namespace.
class LoopbackWorld {
 public:
  std::string why;

  ~LoopbackWorld() { StopClient(); }

  // The favourite's events after its connect: the tunnel broken once the
  // file "break" exists, restored once "restore" does (unless the script ends at the break).
  // The host name resolves to 127.0.0.1; at 127.0.0.2 the relay leads to the gateway.
  bool Build(const std::string& dir, bool restoreEvent) {
    dir_ = dir;
    // A link of this namespace's own (a veth pair, both ends here) that the
    // client counts as an active adapter, seen through this namespace's sysfs.
    if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return Fail("cannot mount this namespace's links");
    if (!Ip({"link", "set", "lo", "up"}) || !Ip({"link", "add", "q9c", "type", "veth", "peer", "name", "q9p"}) ||
        !Ip({"addr", "add", "10.46.0.2/24", "dev", "q9c"}) || !Ip({"link", "set", "q9p", "up"}) ||
        !Ip({"link", "set", "q9c", "up"}))
      return Fail("cannot make the links");
    // This namespace's own hosts file: the gateway's name where the test has it.
    ResolveTo("127.0.0.1");
    if (::mount((dir_ + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      return Fail("cannot put the hosts file in place");
    try {
      gateway_ = std::make_unique<q9gw::GatewayProcess>(280, "127.0.0.1");
    } catch (const std::exception& e) {
      return Fail(std::string("the gateway did not start: ") + e.what());
    }
    if (!relay_.Start("127.0.0.2", gateway_->httpPort())) return Fail("no relay at 127.0.0.2");
    for (const char* name : {"Q9_REGISTRY_ROOT", "TMPDIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                             "Q9_COMMON_APPDATA"})
      ::setenv(name, dir_.c_str(), 1);
    ::setenv("Q9_CERTSTORE_ROOT", Q9_BUILD_CERTSTORE_ROOT, 1);
    ::setenv("SSL_CERT_FILE", gateway_->caFile().c_str(), 1);
    SetMachineNumber(kRemoteAccessKey, "SingleProcessLogon", 1);
    unsigned char key[64];
    std::string agentKey;
    for (int i = 0; i < 64; ++i) {
      key[i] = static_cast<unsigned char>(i * 5 + 11);
      agentKey += "0123456789abcdef"[key[i] >> 4];
      agentKey += "0123456789abcdef"[key[i] & 15];
    }
    SetMachineValue(kRemoteAccessKey, "AgentSignatureKey", REG_BINARY, key, sizeof key);
    if (q9com::RegisterServer(Q9_NETACCESS_STANDIN) != S_OK) return Fail("the network-access stand-in did not register");
    SetMachineNumber(kRemoteAccessKey, "SessionChecksInterval", 5000);
    SetMachineNumber(kRemoteAccessKey, "DisableCaptivePortalDetection", 1);
    std::ofstream(dir_ + "/resolv.conf") << "nameserver 127.0.0.1\n";
    SetMachineText(kRemoteAccessKey, "DnsClientSettings", "file");
    SetMachineText(kRemoteAccessKey, "ResolverConfigFile", dir_ + "/resolv.conf");
    HKEY logging = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &logging, nullptr) == ERROR_SUCCESS) {
      DWORD level = 63;
      RegSetValueExA(logging, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), sizeof level);
      RegCloseKey(logging);
    }
    std::string events = "OnStateChanged:Connecting;OnConnected;OnStateChanged:Connected;Until:" + dir_ +
                         "/break;OnReconnecting:#0:#1";
    if (restoreEvent) events += ";Until:" + dir_ + "/restore;OnReconnecting:#1:#1";
    try {
      gateway_->configure(q9road::NetworkAccessScenario(agentKey, events));
    } catch (const std::exception& e) {
      return Fail(std::string("the gateway refused its scenario: ") + e.what());
    }
    return true;
  }

  // The gateway as the user knows it: by its host name, on its plain port
  // (its certificate names loopback only, and the transfer layer never looks
  // up "localhost").
  std::string Server() const { return std::string("http://") + kGatewayName + ":" + std::to_string(gateway_->httpPort()); }

  // The setup profile: always connected (in locked mode made mandatory), the gateway listed.
  void WriteProfile(bool locked) {
    std::filesystem::create_directories(dir_ + "/Halbrook/Halvern Client");
    std::ofstream(dir_ + "/Halbrook/Halvern Client/config.q9c")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<PROFILE VERSION=\"2.0\">"
        << (locked ? "<ALWAYS_CONNECTED_MODE>YES</ALWAYS_CONNECTED_MODE>" : "")
        << "<SESSION><UPDATE><MODE>NO</MODE></UPDATE></SESSION><STATE><LAST_CONNECTION_MODE>ALWAYS_CONNECTED"
        << "</LAST_CONNECTION_MODE></STATE><SERVERS><SITEM><ADDRESS>" << Server()
        << "</ADDRESS></SITEM></SERVERS></PROFILE>\n";
  }

  // The host name resolves to this address from now on.
  void ResolveTo(const char* address) {
    // Written in place: the bind mount holds this file.
    std::ofstream(dir_ + "/hosts", std::ios::trunc) << "127.0.0.1 localhost\n" << address << " " << kGatewayName << "\n";
  }

  void Signal(const char* name) { std::ofstream(dir_ + "/" + name) << "go\n"; }
  void Unsignal(const char* name) { std::filesystem::remove(dir_ + "/" + name); }

  // The user starts the client (no control program).
  bool StartClient() {
    client_ = std::make_unique<q9proc::Process>();
    q9proc::StartOptions options;
    const int out = ::open((dir_ + "/client.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    options.outputFd = out;
    options.environment = {"UBSAN_OPTIONS=print_stacktrace=1"};
    const bool started = client_->Start({Q9_CLIENT_PROGRAM}, options) == 0;
    if (out >= 0) ::close(out);
    return started;
  }
  void StopClient() {
    if (!client_ || !client_->Running()) return;
    // Locked mode refuses a plain exit; the end of the desktop session ends it.
    client_->Signal(SIGTERM);
    if (client_->Wait(30s) != q9proc::WaitResult::Exited) {
      client_->Signal(SIGKILL);
      client_->Wait(10s);
    }
  }
  int ClientExit() {
    StopClient();
    return client_ && !client_->Running() ? client_->ExitCode() : -1;
  }

  int LogCount(const std::string& text) const { return q9road::ClientLog{dir_}.Count(text); }
  bool WaitLog(const std::string& text, int count, std::chrono::milliseconds within = 60s) const {
    return q9road::ClientLog{dir_}.Wait(text, count, within);
  }
  // The index of the first line holding the text after line `from` (-1: none).
  int LineOf(const std::string& text, int from = -1) const { return q9road::ClientLog{dir_}.LineOf(text, from); }
  std::string LogTail(std::size_t lines = 300) const { return q9road::ClientLog{dir_}.Tail(lines, 20000); }
  // What the client wrote on its standard output and error.
  std::string Written() const { return q9road::ClientLog{dir_}.Written(); }

  int RequestsTo(const std::string& target) {
    int n = 0;
    try {
      for (const auto& r : gateway_->recorded()) n += r.target.rfind(target, 0) == 0;
    } catch (const std::exception&) {
    }
    return n;
  }

 private:
  bool Fail(const std::string& text) {
    why = text;
    return false;
  }
  bool Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return q9test::RunProgram(argv) == 0;
  }

  std::string dir_;
  std::unique_ptr<q9gw::GatewayProcess> gateway_;
  std::unique_ptr<q9proc::Process> client_;
  Relay relay_;
};

int Failed(LoopbackWorld& w, int step, const std::string& text) {
  std::fprintf(stderr, "step %d failed: %s %s\n--- client log ---\n%s\n", step, text.c_str(), w.why.c_str(),
               w.LogTail().c_str());
  return step;
}

// The client's notification pop-ups on the screen (its main window and tray panel are not).
int ShownPopups() {
  const std::string shown = q9test::ShownPopups("Zorvane Vardle Client");
  return static_cast<int>(std::count(shown.begin(), shown.end(), '\n'));
}

// A shown window of the client whose title begins with the text.
bool PortalWindowShown() {
  std::istringstream tree(Output({"xwininfo", "-root", "-tree"}));
  for (std::string line; std::getline(tree, line);) {
    if (line.find(" \"Join network - ") == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    if (Output({"xwininfo", "-id", id}).find("Map State: IsViewable") != std::string::npos) return true;
  }
  return false;
}

template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds within) {
  auto deadline = Clock::now() + within;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

const std::string kBroken = std::string("Tunnel broken for Resource: ") + kFavorite;
const std::string kOpening = std::string("Opening: ") + kFavorite;
constexpr const char* kMoved = "VRQ IP address has changed, full reconnection is required";
constexpr const char* kLoggedOut = "Session State changed to 3";
const std::string kRestored = std::string("Successfully Reconnected Resource: ") + kFavorite;

// The session up, its favourite connected, the gateway's address recorded.
int UpToTheBreak(LoopbackWorld& w) {
  if (!w.StartClient()) return Failed(w, 3, "client start");
  if (!w.WaitLog(q9road::kEstablished, 1, 120s)) return Failed(w, 4, "no session");
  if (!w.WaitLog(kOpening, 1)) return Failed(w, 5, "the favourite was not opened");
  if (w.LogCount("Gateway gw.corp.test contacted at 127.0.0.1") != 1) return Failed(w, 6, "no address recorded");
  return 0;
}

int UnmovedScenario() {
  q9test::TempDir dir;
  LoopbackWorld w;
  if (!w.Build(dir.path(), true)) return Failed(w, 2, "world");
  w.WriteProfile(false);
  if (int step = UpToTheBreak(w)) return step;
  if (ShownPopups() != 0) return Failed(w, 7, "a pop-up before the break");
  w.Signal("break");
  if (!w.WaitLog(kBroken, 1)) return Failed(w, 8, "no tunnel break");
  // The lookup finds it where it was: the user is told the connection was
  // lost and that it will be restored; the favourite is not closed.
  if (!WaitFor([] { return ShownPopups() == 1; }, 60s)) return Failed(w, 9, "no lost notice");
  w.Signal("restore");
  if (!w.WaitLog(kRestored, 1)) return Failed(w, 10, "the tunnel was not followed back");
  if (w.LogCount(kMoved) != 0) return Failed(w, 11, "found moved");
  if (w.LogCount(kLoggedOut) != 0) return Failed(w, 12, "the session was reset");
  if (w.LogCount(kOpening) != 1) return Failed(w, 13, "the favourite was opened again");
  if (w.LogCount(q9road::kEstablished) != 1) return Failed(w, 14, "a second session");
  if (int code = w.ClientExit()) return Failed(w, 15, "exit code " + std::to_string(code));
  return 0;
}

// Moved: the name resolves to 127.0.0.2 from the break on. The favourite is
// closed, the session reset and opened anew. In locked mode the firewall service (its stand-in, known as
// running to the systemd stand-in) is asked to block traffic again at the reset.
int MovedScenario(bool locked) {
  q9test::TempDir dir;
  LoopbackWorld w;
  if (!w.Build(dir.path(), false)) return Failed(w, 2, "world");
  std::unique_ptr<q9test::FirewallServiceStandin> firewall;
  q9test::SystemdStandIn systemd;
  if (locked) {
    SetMachineText(kRemoteAccessKey, "RpcEndpointFolder", dir.path() + "/rpc");
    firewall = std::make_unique<q9test::FirewallServiceStandin>();
    if (firewall->Start("DrosmereService") != 0) return Failed(w, 2, "the firewall stand-in did not start");
    if (!systemd.Start(dir.path(), R"({"DrosmereService.service": "active"})"))
      return Failed(w, 2, "the systemd stand-in did not start");
  }
  w.WriteProfile(locked);
  if (int step = UpToTheBreak(w)) return step;
  std::size_t callsBefore = firewall ? firewall->Calls().size() : 0;
  w.ResolveTo("127.0.0.2");
  w.Signal("break");
  if (!w.WaitLog(kBroken, 1)) return Failed(w, 8, "no tunnel break");
  // The new session's favourite keeps its tunnel.
  w.Unsignal("break");
  if (!w.WaitLog(kMoved, 1)) return Failed(w, 9, "not found moved");
  if (!w.WaitLog(kLoggedOut, 1)) return Failed(w, 10, "the session was not reset");
  // The full reconnection: a new session, its favourite opened again.
  if (!w.WaitLog(q9road::kEstablished, 2, 120s)) return Failed(w, 11, "no new session");
  if (!w.WaitLog(kOpening, 2)) return Failed(w, 12, "the favourite of the new session was not opened");
  if (w.LogCount(kRestored) != 0) return Failed(w, 13, "the tunnel was followed");
  if (w.LogCount(kMoved) != 1) return Failed(w, 14, "found moved more than once");
  if (firewall) {
    // The reset's own calls: the service turned on again and traffic blocked, before the new session's start.
    const std::vector<std::string> calls = firewall->Calls();
    std::vector<std::string> after(calls.begin() + static_cast<long>(callsBefore), calls.end());
    std::string said;
    for (const std::string& c : after) said += c + "\n";
    std::size_t enable = 0;
    while (enable < after.size() && after[enable] != "EnableDrosmere") ++enable;
    if (enable + 1 >= after.size() || after[enable + 1] != "BlockInternetTraffic")
      return Failed(w, 16, "the reset did not block traffic again:\n" + said);
    for (std::size_t i = 0; i < enable; ++i)
      if (after[i] == "AllowInternetTraffic") return Failed(w, 17, "traffic let through before the reset:\n" + said);
  }
  if (int code = w.ClientExit()) return Failed(w, 18, "exit code " + std::to_string(code));
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  return 0;
}

// A portal met at the break: the probe (ActiveWebProbeHost, on loopback)
// meets the portal, the favourite is closed, and its disconnect shows the
// portal's window; the user signs in, the window goes and the favourite is opened again.
int PortalScenario() {
  q9test::TempDir dir;
  LoopbackWorld w;
  if (!w.Build(dir.path(), false)) return Failed(w, 2, "world");
  q9portaltest::PortalFixture portal;
  SetMachineText(kRemoteAccessKey, "ActiveWebProbeHost", portal.host());
  w.WriteProfile(false);
  if (int step = UpToTheBreak(w)) return step;
  if (PortalWindowShown()) return Failed(w, 7, "a portal window before the break");
  SetMachineNumber(kRemoteAccessKey, "DisableCaptivePortalDetection", 0);
  w.Signal("break");
  if (!w.WaitLog(kBroken, 1)) return Failed(w, 8, "no tunnel break");
  if (!w.WaitLog("Captive portal is detected", 1)) return Failed(w, 9, "no portal found");
  const std::string disconnected = std::string("Resource ") + kFavorite + " disconnected, going to show captive portal page";
  if (!w.WaitLog(disconnected, 1)) return Failed(w, 10, "the favourite was not closed for the portal");
  if (!WaitFor(PortalWindowShown, 60s)) return Failed(w, 11, "no portal window");
  if (w.LogCount(kLoggedOut) != 0) return Failed(w, 12, "the session was reset");
  // The reopened favourite's control waits for the next signal.
  w.Unsignal("break");
  portal.allowSignIn = true;
  const std::string passed = std::string("Captive portal page passed, going to connect resource ") + kFavorite + " again.";
  if (!w.WaitLog(passed, 1)) return Failed(w, 13, "the portal was not passed");
  if (!w.WaitLog(kOpening, 2)) return Failed(w, 14, "the favourite was not opened again");
  if (!WaitFor([] { return !PortalWindowShown(); }, 30s)) return Failed(w, 15, "the portal window stayed");
  if (w.LogCount(q9road::kEstablished) != 1) return Failed(w, 16, "a second session");
  if (int code = w.ClientExit()) return Failed(w, 17, "exit code " + std::to_string(code));
  const std::string written = w.Written();
  if (written.find("CRITICAL") != std::string::npos || written.find("WARNING") != std::string::npos)
    return Failed(w, 18, "the toolkit complained");
  return 0;
}

class ClientTunnelBreak : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!q9test::CanMakeNetworkNamespaces()) GTEST_SKIP() << "needs root and network namespaces";
  }
};

TEST_F(ClientTunnelBreak, AtAnUnmovedGatewayTheFavouriteFollowsTheTunnel) {
  EXPECT_EQ(q9test::InNetworkNamespace(UnmovedScenario, true, 280), 0);
}

TEST_F(ClientTunnelBreak, AtAMovedGatewayTheSessionIsResetAndOpenedAgain) {
  EXPECT_EQ(q9test::InNetworkNamespace([] { return MovedScenario(false); }, true, 280), 0);
}

TEST_F(ClientTunnelBreak, InLockedModeTheResetOfAMovedGatewayBlocksTrafficAgain) {
  if (!q9test::SystemdStandIn::Available()) GTEST_SKIP() << "needs dbus-daemon and python3-dbus";
  EXPECT_EQ(q9test::InNetworkNamespace([] { return MovedScenario(true); }, true, 280), 0);
}

TEST_F(ClientTunnelBreak, APortalMetAtTheBreakClosesTheFavouriteShowsThePortalAndReopensItOncePassed) {
  EXPECT_EQ(q9test::InNetworkNamespace(PortalScenario, true, 280), 0);
}

}  // namespace
