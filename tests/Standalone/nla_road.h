// The client program on a link of its own: a world made inside a process that
// already stands in a private network namespace (with private mounts), where
// a veth pair leads to a second namespace that holds the simulated gateway.
//
//   this namespace: q9c 10.44.0.2/24  <-- veth -->  q9g 10.44.0.1/24, the gateway
//
// The client runs here with settings, profiles, log and runtime folder of the
// world's own, on the display of the process. It is started as the control
// program starts it (the control program's window published, the command
// line's server and credentials taken, and the client kept always
// connected), or as a user starts it, with the gateway at the head of the
// profile's server list. The gateway's network-access favourite is served by the
// network-access control's stand-in, which connects at once; the client
// checks its session while it is connected. The gateway is reached for its test routes from its own
// namespace, so that it answers also while the link is down. Shared by the
// road tests and the reconnect benchmark.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "com/runtime.h"
#include "gateway_process.h"
#include "msg/remote.h"
#include "msg/window.h"
#include "netns.h"
#include "process/process.h"
#include "registry/registry.h"

namespace q9road {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kClientAddress = "10.44.0.2";
constexpr const char* kGatewayAddress = "10.44.0.1";
constexpr const char* kClientLink = "q9c";
constexpr const char* kTitle = "Zorvane Vardle Client\xe2\x84\xa2";
constexpr UINT kRequestExit = 1076;
constexpr const char* kRemoteAccessKey = "SOFTWARE\\Halbrook\\RemoteAccess";
constexpr const char* kInterfacesKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";

inline void SetMachineValue(const char* key, const char* name, DWORD type, const void* data, DWORD bytes) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return;
  RegSetValueExA(k, name, 0, type, static_cast<const BYTE*>(data), bytes);
  RegCloseKey(k);
}
inline void SetMachineText(const char* key, const char* name, const std::string& text) {
  SetMachineValue(key, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}
inline void SetMachineNumber(const char* key, const char* name, DWORD value) {
  SetMachineValue(key, name, REG_DWORD, &value, sizeof value);
}

// The control program's hidden window on a thread of its own, answering what
// the client sends it.
class ControlWindow {
 public:
  ControlWindow() {
    thread_ = std::thread([this] {
      window_ = CreateMessageWindow([](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
        if (m == kQuit) PostQuitMessage(0);
        return m == 0x004A ? 1 : 0;  // WM_COPYDATA taken
      }, nullptr);
      published_.Publish(window_, "Solictl");
      ready_ = true;
      q9msg::RunMessageLoop();
      published_.Unpublish();
      DestroyWindow(window_);
    });
    q9test::WaitUntil([this] { return ready_.load(); }, 10000);
  }
  ~ControlWindow() {
    if (window_) PostMessage(window_, kQuit, 0, 0);
    thread_.join();
  }

 private:
  static constexpr UINT kQuit = WM_APP + 1;
  std::thread thread_;
  HWND window_ = nullptr;
  q9msg::PublishedWindow published_;
  std::atomic<bool> ready_{false};
};

// The client's shared log (logterminal.txt) and what it wrote
// (client.out), in the folder of a road's world.
struct ClientLog {
  std::string dir;
  // The lines that hold the text.
  int Count(const std::string& text) const {
    std::ifstream in(dir + "/logterminal.txt");
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos;
    return n;
  }
  // Waits until that many lines hold the text.
  bool Wait(const std::string& text, int count, std::chrono::milliseconds within) const {
    auto deadline = Clock::now() + within;
    while (Count(text) < count) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // The index of the first line holding the text after line `from` (-1: none).
  int LineOf(const std::string& text, int from = -1) const {
    std::ifstream in(dir + "/logterminal.txt");
    int i = 0;
    for (std::string l; std::getline(in, l); ++i)
      if (i > from && l.find(text) != std::string::npos) return i;
    return -1;
  }
  // What the client wrote on its standard output and error.
  std::string Written() const {
    std::ifstream written(dir + "/client.out");
    return std::string((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  }
  // The log's last lines, then the last characters the client wrote.
  std::string Tail(std::size_t lines, std::size_t written) const {
    std::ifstream in(dir + "/logterminal.txt");
    std::vector<std::string> all;
    for (std::string l; std::getline(in, l);) all.push_back(l);
    std::string out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
    const std::string text = Written();
    if (!text.empty()) out += "--- the client wrote ---\n" + text.substr(text.size() > written ? text.size() - written : 0);
    return out;
  }
};

// The gateway's scenario for the client's road: an older gateway that signs
// with the agent key, a typed logon, and the network-access favourite of the
// stand-in's class, which reports EVENTS (the stand-in's event list).
inline std::string NetworkAccessScenario(const std::string& agentKey, const std::string& events) {
  return R"({"gateway": {"agent_key": ")" + agentKey + R"(", "older": true,
      "web_typed": {"username": "alice", "password": "secret"}, "favorites": {"VPN": [
      {"name": "Corporate network", "params": "Z=0,1&autolaunch=YES",
       "attributes": {"type": "VPN", "id": "/Common/corp_na", "name": "Corporate network",
                      "CLSID": "{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}",
                      "codebase": "_value_of_root_url_/public/download/access.cab"},
       "parameters": {"zr_name": "Corporate network", "zr_CLSID_ZRHOST": "{4A1B7D5C-7E42-4F07-9D51-0C6D1B0C9A11}",
                      "zr_CODEBASE_ZRHOST": "_value_of_root_url_/public/download/access.cab#version=1,0,0,1",
                      "session_id": "_value_of_sessionid_", "standin_events": ")" +
         events + R"("}}]}}})";
}

class World {
 public:
  // What a step left to say when it failed.
  std::string why;

  ~World() {
    StopClient();
    control_.reset();
    if (gateway_) InGatewayNamespace([&] { gateway_.reset(); });
    if (own_ >= 0) ::close(own_);
    if (gatewayNs_ >= 0) ::close(gatewayNs_);
  }

  // Builds the world in `dir`; false (with `why`) when a step failed.
  bool Build(const std::string& dir, const std::string& certStore, const std::string& netAccessStandIn) {
    dir_ = dir;
    // This namespace's own view of the links for the client's link reader.
    if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return Fail("cannot mount this namespace's links");
    own_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own_ < 0 || ::unshare(CLONE_NEWNET) != 0) return Fail("cannot make the gateway's namespace");
    gatewayNs_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (gatewayNs_ < 0 || ::setns(own_, CLONE_NEWNET) != 0) return Fail("cannot return from the gateway's namespace");
    const std::string gatewayNsPath = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(gatewayNs_);
    if (!Ip({"link", "set", "lo", "up"}) || !Ip({"link", "add", kClientLink, "type", "veth", "peer", "name", "q9g"}) ||
        !Ip({"link", "set", "q9g", "netns", gatewayNsPath}) ||
        !Ip({"addr", "add", std::string(kClientAddress) + "/24", "dev", kClientLink}) ||
        !Ip({"link", "set", kClientLink, "up"}))
      return Fail("cannot make the client's link");
    bool gatewayUp = InGatewayNamespace([&] {
      if (!Ip({"link", "set", "lo", "up"}) || !Ip({"addr", "add", std::string(kGatewayAddress) + "/24", "dev", "q9g"}) ||
          !Ip({"link", "set", "q9g", "up"}))
        return false;
      try {
        gateway_ = std::make_unique<q9gw::GatewayProcess>(600, kGatewayAddress, "",
                                                          q9gw::GatewayProcess::Listening::TestNamespace);
      } catch (const std::exception& e) {
        why = e.what();
        return false;
      }
      return true;
    });
    if (!gatewayUp) return Fail("the gateway did not start");

    for (const char* name : {"Q9_REGISTRY_ROOT", "TMPDIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                             "Q9_COMMON_APPDATA"})
      ::setenv(name, dir_.c_str(), 1);
    ::setenv("Q9_CERTSTORE_ROOT", certStore.c_str(), 1);
    ::setenv("SSL_CERT_FILE", gateway_->caFile().c_str(), 1);
    SetMachineNumber(kRemoteAccessKey, "SingleProcessLogon", 1);
    unsigned char key[64];
    for (int i = 0; i < 64; ++i) {
      key[i] = static_cast<unsigned char>(i * 7 + 3);
      agentKey_ += "0123456789abcdef"[key[i] >> 4];
      agentKey_ += "0123456789abcdef"[key[i] & 15];
    }
    SetMachineValue(kRemoteAccessKey, "AgentSignatureKey", REG_BINARY, key, sizeof key);
    if (q9com::RegisterServer(netAccessStandIn.c_str()) != S_OK) return Fail("the network-access stand-in did not register");
    // The shortest period of session checks.
    SetMachineNumber(kRemoteAccessKey, "SessionChecksInterval", 5000);
    // No portal probes; domain-controller queries go to this namespace's own loopback, where nothing answers.
    SetMachineNumber(kRemoteAccessKey, "DisableCaptivePortalDetection", 1);
    std::ofstream(dir_ + "/resolv.conf") << "nameserver 127.0.0.1\n";
    SetMachineText(kRemoteAccessKey, "DnsClientSettings", "file");
    SetMachineText(kRemoteAccessKey, "ResolverConfigFile", dir_ + "/resolv.conf");
    if (!ConfigureGateway()) return Fail("the gateway refused its scenario");
    return true;
  }

  // The gateway's scenario: the suite's agent key, the older generation, a
  // logon page at which the user types the password again when the client
  // has none (its profile keeps no passwords), a network-access favourite of
  // the stand-in's class that the client opens after the logon.
  bool ConfigureGateway() {
    return InGatewayNamespace([&] {
      try {
        gateway_->configure(
            NetworkAccessScenario(agentKey_, "OnStateChanged:Connecting;OnConnected;OnStateChanged:Connected"));
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
  }

  // The gateway forgets its sessions (as one does that lost its peer), with its scenario kept.
  bool ForgetSessions() {
    return InGatewayNamespace([&] {
      try {
        gateway_->reset();
        return true;
      } catch (const std::exception&) {
        return false;
      }
    }) && ConfigureGateway();
  }

  // The gateway answers its logon requests with 503 (true) or again as it should (false).
  bool RefuseLogons(bool refuse) {
    return InGatewayNamespace([&] {
      try {
        gateway_->configure(refuse ? R"({"routes": {"GET /pre/config.php": [{"status": 503}]}})"
                                   : R"({"replace": true, "routes": {}})");
        return true;
      } catch (const std::exception& e) {
        why = e.what();
        return false;
      }
    });
  }

  std::vector<q9gw::RecordedRequest> Recorded() {
    std::vector<q9gw::RecordedRequest> out;
    InGatewayNamespace([&] {
      try {
        out = gateway_->recorded();
      } catch (const std::exception&) {
      }
      return true;
    });
    return out;
  }

  // How many requests the gateway got whose target starts with the text.
  int RequestsTo(const std::string& target) {
    int n = 0;
    for (const auto& r : Recorded()) n += r.target.rfind(target, 0) == 0;
    return n;
  }

  // The machine's setup profile with the connection mode and the corporate
  // suffix; the client takes it as its own at the start.
  void WriteProfile(const char* mode, const std::string& suffix) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ + "/Halbrook/Halvern Client");
    std::ofstream(dir_ + "/Halbrook/Halvern Client/config.q9c")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<PROFILE VERSION=\"2.0\">"
        << "<SESSION><UPDATE><MODE>NO</MODE></UPDATE></SESSION><STATE><LAST_CONNECTION_MODE>" << mode
        << "</LAST_CONNECTION_MODE></STATE><LOCATIONS><CORPORATE><DNSSUFFIX>" << suffix
        << "</DNSSUFFIX></CORPORATE></LOCATIONS><SERVERS><SITEM><ADDRESS>" << Server()
        << "</ADDRESS></SITEM></SERVERS></PROFILE>\n";
  }

  // The DNS suffix the client's link has (empty: none).
  void SetLinkDomain(const std::string& domain) {
    const std::string key = std::string(kInterfacesKey) + "\\" + kClientLink;
    if (domain.empty()) RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
    else SetMachineText(key.c_str(), "Domain", domain);
  }

  // The gateway's address as the profile lists it and the control program names it.
  std::string Server() const {
    return "https://" + std::string(kGatewayAddress) + ":" + std::to_string(gateway_->httpsPort());
  }

  enum class Start { ThroughTheControlProgram, ByTheUser };
  bool StartClient(const std::string& clientProgram, Start how = Start::ThroughTheControlProgram) {
    client_ = std::make_unique<q9proc::Process>();
    q9proc::StartOptions options;
    // What it writes (a sanitizer's report, say) is kept beside its log.
    const int out = ::open((dir_ + "/client.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    options.outputFd = out;
    options.environment = {"UBSAN_OPTIONS=print_stacktrace=1"};
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{out};
    if (how == Start::ByTheUser) return client_->Start({clientProgram}, options) == 0;
    if (!control_) control_ = std::make_unique<ControlWindow>();
    return client_->Start({clientProgram, "/h", Server(), "/u", "alice", "/p", "secret"}, options) == 0;
  }

  // Asks the client to end (closing its session) and waits for it.
  void StopClient() {
    if (!client_ || !client_->Running()) return;
    if (DWORD window = q9msg::FindPublishedWindow(kTitle, 2000)) q9msg::PostMessageTo(window, kRequestExit, 0, 0);
    if (client_->Wait(30s) != q9proc::WaitResult::Exited) {
      client_->Signal(SIGKILL);
      client_->Wait(10s);
    }
  }

  bool Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return q9test::RunProgram(argv) == 0;
  }
  bool LinkUp(bool up) { return Ip({"link", "set", kClientLink, up ? "up" : "down"}); }
  // Whether the link's IPv6 link-local address goes through duplicate address
  // detection (whose end is one more change, a second after the link came up).
  bool SetAddressDetection(bool on) {
    std::ofstream f(std::string("/proc/sys/net/ipv6/conf/") + kClientLink + "/accept_dad");
    return static_cast<bool>(f << (on ? "1" : "0") << "\n");
  }

  // The lines of the shared log that hold the text.
  int LogCount(const std::string& text) const { return ClientLog{dir_}.Count(text); }
  // Waits until that many lines hold the text.
  bool WaitLog(const std::string& text, int count, std::chrono::milliseconds within) const {
    return ClientLog{dir_}.Wait(text, count, within);
  }
  std::string LogTail(std::size_t lines = 60) const { return ClientLog{dir_}.Tail(lines, 6000); }

  // Runs the step with the calling thread in the gateway's namespace
  // (sockets it makes and programs it starts are there), then back.
  template <class Step>
  bool InGatewayNamespace(Step step) {
    if (::setns(gatewayNs_, CLONE_NEWNET) != 0) return false;
    bool ok = true;
    if constexpr (std::is_same_v<decltype(step()), bool>) ok = step();
    else step();
    return ::setns(own_, CLONE_NEWNET) == 0 && ok;
  }

 private:
  bool Fail(const std::string& text) {
    why = why.empty() ? text : text + ": " + why;
    return false;
  }

  std::string dir_;
  int own_ = -1;
  int gatewayNs_ = -1;
  std::string agentKey_;
  std::unique_ptr<q9gw::GatewayProcess> gateway_;
  std::unique_ptr<ControlWindow> control_;
  std::unique_ptr<q9proc::Process> client_;
};

constexpr const char* kEstablished = "Session State changed to 2";
// The last step of a session's start: the network-access favourite is opened.
constexpr const char* kSessionStarted = "Opening: Corporate network";
constexpr const char* kLocationEvent = "[ConnMgr] Network Location Changed to";

// One round in always-connected mode from an established session: the
// gateway loses the session and refuses logons for a while; the client finds
// the session gone, its first attempt fails and the next is scheduled; the
// link goes down, so the countdown ends without an adapter and the reconnect
// timer stops; the gateway takes logons again; the link comes up, and after
// the quiet period the network event reconnects. 0 when the round went so
// (*upToEstablished: link up to the session established again), else the
// failed step's number (`why` says which).
inline int LinkDownUpRound(World& w, Clock::duration* upToEstablished) {
  auto fail = [&](int step, const char* text) {
    w.why = text;
    return step;
  };
  const int established = w.LogCount(kEstablished);
  // The session's start is over (lists, information, the network-access favourite's open) before the gateway changes.
  if (!w.WaitLog(kSessionStarted, established, 60s)) return fail(19, "the session's start did not end");
  const int scheduled = w.LogCount("- Scheduled in");
  const int noAdapter = w.LogCount("No Active Network Interfaces");
  if (!w.ForgetSessions() || !w.RefuseLogons(true)) return fail(20, "the gateway did not take the change");
  // The loss found (session check), attempt #n scheduled at once and failed, the next one scheduled.
  if (!w.WaitLog("- Scheduled in", scheduled + 2, 60s)) return fail(21, "no failed reconnect");
  const int locations = w.LogCount(kLocationEvent);
  if (!w.LinkUp(false)) return fail(22, "link down");
  if (!w.WaitLog("No Active Network Interfaces", noAdapter + 1, 40s)) return fail(23, "the countdown found an adapter");
  if (!w.WaitLog(kLocationEvent, locations + 1, 40s)) return fail(24, "no location after the link went down");
  if (w.LogCount(kEstablished) != established) return fail(25, "a session opened without a link");
  if (!w.RefuseLogons(false)) return fail(26, "the gateway kept refusing");
  const auto up = Clock::now();
  if (!w.LinkUp(true)) return fail(27, "link up");
  if (!w.WaitLog(kEstablished, established + 1, 90s)) return fail(28, "no reconnect after the link came up");
  *upToEstablished = Clock::now() - up;
  // Nothing but the network event was left to reconnect: it waited for the quiet period.
  if (*upToEstablished < 9500ms) return fail(29, "reconnected before the quiet period");
  return 0;
}

}  // namespace q9road
