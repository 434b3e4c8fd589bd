// The DNS relay's tests in a network namespace of their own: DNS queries
// built and sent over UDP and TCP, a server socket the test answers itself,
// and the scene (settings in a private folder, the driver's stand-in, dnsmasq
// on 127.0.0.2 and 127.0.0.3, an adapter fixture).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "netns.h"
#include "probe_run.h"
#include "registry/registry.h"
#include "temp_dir.h"

namespace relaytest {

using Bytes = std::vector<std::uint8_t>;

inline long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A standard query: id, RD, one question; an OPT record of `edns` bytes when not 0.
inline Bytes Query(std::uint16_t id, const std::string& name, std::uint16_t type, std::uint16_t edns = 0) {
  Bytes q{static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0,
          static_cast<std::uint8_t>(edns ? 1 : 0)};
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    if (dot > start) {
      q.push_back(static_cast<std::uint8_t>(dot - start));
      q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    }
    start = dot + 1;
  }
  q.insert(q.end(), {0, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 1});
  if (edns) q.insert(q.end(), {0, 0, 41, static_cast<std::uint8_t>(edns >> 8), static_cast<std::uint8_t>(edns), 0, 0, 0, 0, 0, 0});
  return q;
}

inline sockaddr_in Address(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A UDP socket, bound to ip:port when given.
class Udp {
 public:
  explicit Udp(const std::string& ip = "127.0.0.1", int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Address(ip, port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Udp() {
    if (fd_ >= 0) ::close(fd_);
  }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  bool ok() const { return fd_ >= 0; }
  void SendTo(const Bytes& b, const std::string& ip, int port) {
    sockaddr_in a = Address(ip, port);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void SendTo(const Bytes& b, const sockaddr_in& a) {
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  // One datagram within the time, with its sender; empty when none came.
  Bytes Receive(int timeoutMs, sockaddr_in* from = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return {};
    Bytes b(65536);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0) return {};
    b.resize(static_cast<std::size_t>(n));
    if (from) *from = a;
    return b;
  }

 private:
  int fd_;
};

// One query over UDP and its answer (empty when none came within the time).
inline Bytes AskUdp(const Bytes& query, const std::string& ip, int port, int timeoutMs = 3000) {
  Udp s;
  s.SendTo(query, ip, port);
  return s.Receive(timeoutMs);
}

// A TCP connection to ip:port; -1 when it fails.
inline int Connect(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Address(ip, port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads exactly n bytes within the time; fewer when the peer closed or time ran out.
inline Bytes ReadExactly(int fd, std::size_t n, int timeoutMs) {
  Bytes out;
  long long deadline = NowMs() + timeoutMs;
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    long long left = deadline - NowMs();
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    std::uint8_t buf[4096];
    ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

// Whether the peer closes the connection within the time (nothing more to read).
inline bool ClosedWithin(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  std::uint8_t b;
  return ::recv(fd, &b, 1, 0) == 0;
}

// One query over TCP (length, then message) and its answer; *closed tells
// whether the server closed the connection after it.
inline Bytes AskTcp(const Bytes& query, const std::string& ip, int port, bool* closed = nullptr,
                    int timeoutMs = 3000) {
  int fd = Connect(ip, port);
  if (fd < 0) return {};
  Bytes framed{static_cast<std::uint8_t>(query.size() >> 8), static_cast<std::uint8_t>(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL);
  Bytes head = ReadExactly(fd, 2, timeoutMs);
  Bytes body;
  if (head.size() == 2) body = ReadExactly(fd, static_cast<std::size_t>(head[0] << 8 | head[1]), timeoutMs);
  if (closed) *closed = ClosedWithin(fd, 2000);
  ::close(fd);
  return body;
}

inline std::uint16_t Id(const Bytes& m) { return m.size() >= 2 ? static_cast<std::uint16_t>(m[0] << 8 | m[1]) : 0; }
inline std::uint16_t Flags(const Bytes& m) { return m.size() >= 4 ? static_cast<std::uint16_t>(m[2] << 8 | m[3]) : 0; }
inline int Count(const Bytes& m, int set) { return m.size() >= 12 ? m[4 + 2 * set] << 8 | m[5 + 2 * set] : -1; }

// The scene of one namespace: settings in a private folder, the driver's
// stand-in (its journal), dnsmasq on 127.0.0.2 and 127.0.0.3 answering from
// one hosts file, a fixture with one up link whose DNS servers are given.
class Scene;
inline Scene*& CurrentScene() {
  static Scene* scene = nullptr;
  return scene;
}

class Scene {
 public:
  Scene() { CurrentScene() = this; }
  ~Scene() { CurrentScene() = nullptr; }

  // Sets up everything but the relay; false when a piece did not start.
  bool Start(const std::vector<std::string>& dnsServers, bool multiHomed = false, const std::string& hosts = {},
             int driverCapacity = 1000) {
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
    ::setenv("Q9_REGISTRY_ROOT", dir_.path().c_str(), 1);
    if (q9test::RunProgram({"ip", "link", "set", "lo", "up"}) != 0) return false;
    journal_ = dir_ / "fltdrv.log";
    const char* source = std::getenv("Q9_SOURCE_DIR");
    std::vector<std::string> driver{"python3", std::string(source ? source : ".") + "/tests/standins/fltdrv/fltdrv_standin.py",
                                    "--socket", dir_ / "fltdrv.sock", "--log", journal_, "--capacity",
                                    std::to_string(driverCapacity), "--lifetime", "120"};
    if (nft_) driver.push_back("--nft");
    if (driverDelay_ > 0) driver.insert(driver.end(), {"--delay", std::to_string(driverDelay_)});
    driver_.Start(driver);
    if (!q9test::WaitUntil([&] { return driver_.Output().find("\"ready\"") != std::string::npos; }, 10000))
      return false;
    std::string socket = dir_ / "fltdrv.sock";
    if (RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess\\Devices", "Q9TdiFltDrv", REG_SZ,
                        socket.c_str(), static_cast<DWORD>(socket.size() + 1)) != ERROR_SUCCESS)
      return false;
    if (!multiHomed) SetMachineDword("Software\\Policies\\Microsoft\\Windows NT\\DnsClient",
                                     "EnableMultiHomedRouteConflicts", 0);
    // The resolver file of the namespace's own, so nothing of the machine's counts.
    std::ofstream(dir_ / "resolv.conf") << "";
    std::string resolv = dir_ / "resolv.conf";
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "ResolverConfigFile", REG_SZ,
                    resolv.c_str(), static_cast<DWORD>(resolv.size() + 1));
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "DnsClientSettings", REG_SZ, "file", 5);
    std::ofstream(dir_ / "hosts") << (hosts.empty() ? "10.1.2.3 www.test\n10.1.2.4 www.test\n" : hosts);
    std::vector<std::string> ips{"127.0.0.2", "127.0.0.3"};
    for (const auto& [ip, text] : ownHosts_) {
      if (ip != ips[0] && ip != ips[1]) ips.push_back(ip);
      std::ofstream(HostsFile(ip)) << text;
    }
    for (const auto& ip : ips) {
      auto d = std::make_unique<q9test::Program>();
      d->Start({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--port=53", "--listen-address=" + ip,
                "--bind-interfaces", "--no-resolv", "--no-hosts", "--addn-hosts=" + HostsFile(ip), "--pid-file=",
                "--local=/test/", "--user=root", "--group=root", "--log-facility=" + (dir_ / "dnsmasq.log")});
      dnsmasq_.push_back(std::move(d));
      dnsmasqIps_.push_back(ip);
    }
    for (const auto& ip : ips)
      if (!q9test::WaitUntil([&] { return !AskUdp(Query(1, "www.test", 1), ip, 53, 200).empty(); }, 10000))
        return false;
    WriteFixture(dnsServers);
    return true;
  }

  // Before Start: the driver's stand-in applies its rules (nftables DNAT), so
  // that queries for the DNS servers themselves reach the relay.
  void ApplyRules() { nft_ = true; }
  // Before Start: the driver's stand-in answers every call that many seconds late.
  void SlowDriver(int seconds) { driverDelay_ = seconds; }
  // Before Start: the dnsmasq on ip answers from these hosts instead of the
  // shared ones; an address other than .2 and .3 gets a dnsmasq of its own.
  void SetHosts(const std::string& ip, const std::string& hosts) { ownHosts_[ip] = hosts; }
  // Rewrites the hosts of that dnsmasq and has it read them again.
  bool ReloadHosts(const std::string& ip, const std::string& hosts) {
    std::ofstream(HostsFile(ip)) << hosts;
    for (std::size_t i = 0; i < dnsmasqIps_.size(); ++i)
      if (dnsmasqIps_[i] == ip) return dnsmasq_[i]->Signal(SIGHUP);
    return false;
  }

  // The fixture: lo, and eth0 (index 2, up, address 127.0.0.5) with these DNS servers.
  void WriteFixture(const std::vector<std::string>& dnsServers, bool up = true) {
    std::string dns;
    for (const auto& s : dnsServers) dns += (dns.empty() ? "\"" : ", \"") + s + "\"";
    std::ofstream(fixture()) << "{\"links\": [{\"index\": 1, \"name\": \"lo\", \"type\": \"loopback\", \"addresses\": "
                                "[{\"address\": \"127.0.0.1\", \"prefix\": 8}]},\n"
                                "{\"index\": 2, \"name\": \"eth0\", \"type\": \"ether\", \"up\": "
                             << (up ? "true" : "false")
                             << ", \"addresses\": [{\"address\": \"127.0.0.5\", \"prefix\": 8}], \"dns\": [" << dns
                             << "]}], \"defaultRoute\": 2}\n";
  }

  static void SetMachineDword(const char* key, const char* name, DWORD value) {
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, key, name, REG_DWORD, &value, sizeof value);
  }
  static void SetRelayDword(const char* name, DWORD value) {
    SetMachineDword("SOFTWARE\\Halbrook\\RemoteAccess", name, value);
  }

  // q9probe relay with the fixture and the arguments; true once its first configuration is done.
  bool StartRelay(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{q9test::ToolPath("q9probe"), "relay", "--adapters", fixture()};
    argv.insert(argv.end(), args.begin(), args.end());
    relay_.Start(argv);
    return WaitForLog("DnsRouter::DnsRouter, Using", 1);
  }
  // Waits until the relay's output holds the text n times.
  bool WaitForLog(const std::string& text, int n, int timeoutMs = 10000) {
    return q9test::WaitUntil([&] { return Occurrences(text) >= n; }, timeoutMs);
  }
  int Occurrences(const std::string& text) {
    const std::string& out = relay_.Output();
    int n = 0;
    for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  std::string Output() { return relay_.Output(); }
  std::string Journal() const { return q9test::ReadText(journal_); }
  std::string fixture() const { return dir_ / "fixture.json"; }
  q9test::Program& relay() { return relay_; }
  const q9test::TempDir& dir() const { return dir_; }

 private:
  q9test::TempDir dir_;
  std::string journal_;
  bool nft_ = false;
  int driverDelay_ = 0;
  q9test::Program driver_;
  std::string HostsFile(const std::string& ip) const {
    return ownHosts_.count(ip) ? dir_ / ("hosts-" + ip) : dir_ / "hosts";
  }

  std::vector<std::unique_ptr<q9test::Program>> dnsmasq_;
  std::vector<std::string> dnsmasqIps_;
  std::map<std::string, std::string> ownHosts_;
  q9test::Program relay_;
};

// The dialer's stand-in on its endpoint in the scene's folder.
inline bool StartDialer(Scene& scene, q9test::Program& dialer, const std::string& mode) {
  std::string folder = scene.dir() / "rpc";
  ::mkdir(folder.c_str(), 0755);
  RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "RpcEndpointFolder", REG_SZ, folder.c_str(),
                  static_cast<DWORD>(folder.size() + 1));
  const char* source = std::getenv("Q9_SOURCE_DIR");
  dialer.Start({"python3", std::string(source ? source : ".") + "/tests/standins/dialer/dialer_standin.py", "--socket",
                folder + "/Q9DialerRpcEndPoint", "--journal", scene.dir() / "dialer.log", "--mode", mode});
  return q9test::WaitUntil([&] { return dialer.Output().find("\"ready\"") != std::string::npos; }, 10000);
}

// A scenario's check: on failure the line, the relay's last log lines and the code.
#define CHECK_OR(cond, code)                                                                         \
  do {                                                                                               \
    if (!(cond)) {                                                                                   \
      std::fprintf(stderr, "failed at %d: %s\n", __LINE__, #cond);                                   \
      if (::relaytest::CurrentScene()) {                                                             \
        std::string out = ::relaytest::CurrentScene()->Output();                                     \
        std::fprintf(stderr, "%s\n", out.substr(out.size() > 8000 ? out.size() - 8000 : 0).c_str()); \
      }                                                                                              \
      return code;                                                                                   \
    }                                                                                                \
  } while (0)

// Runs a scenario in a network namespace of its own, bounded in time.
inline int RunIn(int (*scenario)(), int seconds = 90) { return q9test::InNetworkNamespace(scenario, false, seconds); }

inline bool Available() {
  return q9test::CanMakeNetworkNamespaces() && q9test::RunProgram({"dnsmasq", "--version"}) == 0;
}

}  // namespace relaytest
