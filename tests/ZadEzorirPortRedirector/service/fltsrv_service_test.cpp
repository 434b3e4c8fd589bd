// The relay service Q9FltSrv as a program, in network namespaces of the
// test's own: its service states under --foreground (reported as JSON lines),
// its controls by signal, its log, and its control interface driven only by
// q9fltctl processes, with dnsmasq behind the relay and the driver's stand-in
// redirecting the queries.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string_view>

#include "LogParser.h"
#include "process/process.h"
#include "relay_env.h"

namespace {

using namespace relaytest;

std::string ServicePath() { return Q9FLTSRV_PROGRAM; }

// The status lines the service wrote, in order.
std::vector<std::string> StatusLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("{\"state\":", 0) == 0) lines.push_back(l);
  return lines;
}

std::string Status(int state, int controls, int exit, int checkPoint) {
  return "{\"state\":" + std::to_string(state) + ",\"controls\":" + std::to_string(controls) +
         ",\"exit\":" + std::to_string(exit) + ",\"specific\":0,\"checkpoint\":" + std::to_string(checkPoint) +
         ",\"hint\":5000}";
}

constexpr DWORD kLogLimit = 400000;

// Settings for the service in the scene's folder: its endpoint folder (0755,
// so that other users reach the socket), a detailed log, the control group,
// the worker's relay account (nobody: one that exists here).
void PrepareService(const q9test::TempDir& dir, const std::string& group = {}, const std::string& account = "nobody") {
  RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "RelayAccount", REG_SZ, account.c_str(),
                  static_cast<DWORD>(account.size() + 1));
  std::string rpc = dir / "rpc";
  ::mkdir(rpc.c_str(), 0755);
  ::chmod(rpc.c_str(), 0755);
  ::chmod(dir.path().c_str(), 0711);
  RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "RpcEndpointFolder", REG_SZ, rpc.c_str(),
                  static_cast<DWORD>(rpc.size() + 1));
  if (!group.empty())
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "RelayControlGroup", REG_SZ,
                    group.c_str(), static_cast<DWORD>(group.size() + 1));
  // A small log, which goes to FltRedirSrv.txt.bak once over its limit.
  DWORD limit = kLogLimit;
  RegSetKeyValueA(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", "MaxLogFileSize", REG_DWORD, &limit,
                  sizeof limit);
  DWORD level = 100;
  RegSetKeyValueA(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", "LogLevel", REG_DWORD, &level,
                  sizeof level);
}

// Q9FltSrv --foreground, its status lines on its standard output.
class Service {
 public:
  bool Start(const std::vector<std::string>& extra = {}) {
    ::setenv("Q9_SERVICE_STATUS_FD", "1", 1);
    ::unsetenv("NOTIFY_SOCKET");
    std::vector<std::string> argv{ServicePath(), "--foreground"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return program_.Start(argv);
  }
  // A loaded machine can hold the service's start for many seconds; one that
  // never gets there is the fault this tells apart.
  bool WaitForStatus(const std::string& line, int timeoutMs = 60000) {
    return q9test::WaitUntil(
        [&] {
          auto lines = StatusLines(program_.Output());
          return std::find(lines.begin(), lines.end(), line) != lines.end();
        },
        timeoutMs);
  }
  std::vector<std::string> Lines() { return StatusLines(program_.Output()); }
  // A control by its code, as the service manager's stand-in sends it.
  bool Control(int code) {
    sigval v{};
    v.sival_int = code;
    return ::sigqueue(program_.pid(), SIGRTMIN, v) == 0;
  }
  q9test::Program& program() { return program_; }

 private:
  q9test::Program program_;
};

std::string Log(const q9test::TempDir& dir) { return q9test::ReadText(dir / "FltRedirSrv.txt"); }

// One q9fltctl process fed line by line; prefix runs it through another
// program (setpriv, to be another user).
class Client {
 public:
  ~Client() { Finish(); }
  bool Start(const std::vector<std::string>& prefix = {}, bool drop = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    input_ = fds[1];
    std::vector<std::string> argv = prefix;
    argv.push_back(q9test::ToolPath("q9fltctl"));
    if (drop) argv.push_back("--drop");
    q9proc::StartOptions options;
    options.searchPath = true;
    options.captureOutput = true;
    options.inputFd = fds[0];
    bool ok = process_.Start(argv, options) == 0;
    ::close(fds[0]);
    return ok;
  }
  // Sends one command and answers the line it printed ("" when none came).
  std::string Send(const std::string& command) {
    std::size_t before = Lines().size();
    std::string line = command + "\n";
    if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    if (!q9test::WaitUntil([&] { return Lines().size() > before; }, 15000)) return "";
    return Lines()[before];
  }
  // Ends the input (the client closes what it holds) and waits for its end; its exit code.
  int Finish() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (!process_.Running()) return process_.ExitCode();
    return process_.Wait(std::chrono::milliseconds(15000)) == q9proc::WaitResult::Exited ? process_.ExitCode() : -2;
  }
  void Kill() {
    process_.Signal(SIGKILL);
    Finish();
  }
  std::vector<std::string> Lines() {
    if (process_.Running()) process_.Wait(std::chrono::milliseconds(1));
    std::vector<std::string> lines;
    std::istringstream in(process_.Output());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  q9proc::Process process_;
  int input_ = -1;
};

// What dig @127.0.0.2 prints for the name (+short): the addresses, one a line.
std::string Dig(const std::string& name) {
  std::string out;
  q9test::RunProgram({"dig", "@127.0.0.2", name, "A", "+short", "+time=1", "+tries=2"}, &out, 10000);
  return out;
}

// The TTL of the last answer record of an A answer.
long LastTtl(const Bytes& m) {
  if (m.size() < 12 + 10 + 4) return -1;
  std::size_t at = m.size() - 10;
  return static_cast<long>(m[at] << 24 | m[at + 1] << 16 | m[at + 2] << 8 | m[at + 3]);
}

// --- the service program ----------------------------------------------------------------

int StatesUnderForeground() {
  Scene scene;
  CHECK_OR(scene.Start({"127.0.0.2"}), 1);
  PrepareService(scene.dir());
  Service service;
  CHECK_OR(service.Start({"--adapters", scene.fixture()}), 2);
  CHECK_OR(service.WaitForStatus(Status(4, 5, 0, 0)), 3);
  CHECK_OR(service.Lines().front() == Status(2, 0, 0, 1), 4);
  // Interrogate answers the state; an unknown code is logged and answered alike.
  CHECK_OR(service.Control(4), 5);
  CHECK_OR(service.Control(200), 6);
  CHECK_OR(q9test::WaitUntil([&] { return service.Lines().size() == 4; }, 10000), 7);
  CHECK_OR(service.Lines()[2] == Status(4, 5, 0, 0) && service.Lines()[3] == Status(4, 5, 0, 0), 8);
  CHECK_OR(q9test::WaitUntil(
               [&] {
                 return Log(scene.dir()).find("Unrecognized opcode, SERVICE_CONTROL_UNKNOWN(200)") !=
                        std::string::npos;
               },
               5000),
           9);
  // Two stops at once: the second finds the stop reported and reports the
  // state as it stands: still stopping (one check point on), or, when the
  // service main ended first, stopped; never stopping after stopped.
  service.program().Signal(SIGSTOP);
  service.program().Signal(SIGTERM);
  CHECK_OR(service.Control(1), 10);
  service.program().Signal(SIGCONT);
  CHECK_OR(service.program().Wait(15000) == 0, 11);
  auto lines = service.Lines();
  CHECK_OR(lines.size() == 7, 12);
  const bool stillStopping = lines[5] == Status(3, 5, 0, 3) && lines[6] == Status(1, 5, 0, 0);
  const bool alreadyStopped = lines[5] == Status(1, 5, 0, 0) && lines[6] == Status(1, 5, 0, 0);
  CHECK_OR(lines[4] == Status(3, 5, 0, 2) && (stillStopping || alreadyStopped), 13);
  std::string log = Log(scene.dir());
  CHECK_OR(log.find("FltSrvCtrlHandler : STOP status already reported. Leave.") != std::string::npos, 14);
  CHECK_OR(log.find("0,,,, Exit DNS relay service") != std::string::npos, 15);
  return 0;
}

TEST(FltSrv, ReportsItsStatesAndAnswersControls) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(StatesUnderForeground), 0);
}

int TakenEndpointAndPlainStart() {
  Scene scene;
  CHECK_OR(scene.Start({"127.0.0.2"}), 1);
  PrepareService(scene.dir());
  Service first, second;
  CHECK_OR(first.Start({"--adapters", scene.fixture()}), 2);
  CHECK_OR(first.WaitForStatus(Status(4, 5, 0, 0)), 3);
  // The endpoint is held: straight from start pending to stopped with the status, never running.
  CHECK_OR(second.Start({"--adapters", scene.fixture()}), 4);
  CHECK_OR(second.program().Wait(15000) == 0, 5);
  auto lines = second.Lines();
  CHECK_OR(lines.size() == 2 && lines[0] == Status(2, 0, 0, 1) && lines[1] == Status(1, 5, 1740, 0), 6);
  // With the driver absent an open is refused with 2 and no context.
  std::string absent = scene.dir() / "no-driver.sock";
  RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess\\Devices", "Q9TdiFltDrv", REG_SZ,
                  absent.c_str(), static_cast<DWORD>(absent.size() + 1));
  Client client;
  CHECK_OR(client.Start(), 7);
  CHECK_OR(client.Send("open") == "open 2", 8);
  CHECK_OR(client.Send("set-option 1 0") == "set-option rpc 1775", 9);
  CHECK_OR(client.Finish() == 0, 10);
  CHECK_OR(Log(scene.dir()).find("can't connect to driver (code : 2)") != std::string::npos, 11);
  first.program().Signal(SIGTERM);
  CHECK_OR(first.program().Wait(15000) == 0, 12);
  // Started neither by systemd nor in the foreground: no dispatcher, the exit line in the log of the
  // machine's service folder (the one the log view reads, made when missing), what it needs said on
  // its standard error, and a failure.
  ::unsetenv("NOTIFY_SOCKET");
  q9test::TempDir machine;
  std::string serviceTemp = machine / "Temp";
  RegSetKeyValueA(HKEY_LOCAL_MACHINE, "Software\\Halbrook\\RemoteAccess\\Logging", "SystemTempFolder", REG_SZ,
                  serviceTemp.c_str(), static_cast<DWORD>(serviceTemp.size() + 1));
  std::string out, err = machine / "stderr.txt";
  CHECK_OR(q9test::RunProgram({"sh", "-c", "exec \"$0\" 2>\"$1\"", ServicePath(), err}, &out, 15000) == 1, 13);
  CHECK_OR(q9test::ReadText(err).find("--foreground") != std::string::npos, 16);
  std::string log = q9test::ReadText(serviceTemp + "/FltRedirSrv.txt");
  CHECK_OR(log.find("Failed to start service control dispatcher (error: 1063") != std::string::npos, 14);
  CHECK_OR(log.rfind("0,,,, Exit DNS relay service") > log.rfind("1063"), 15);
  CHECK_OR(Log(scene.dir()).find("1063") == std::string::npos, 17);
  return 0;
}

TEST(FltSrv, TakenEndpointStopsAtOnceAndAPlainStartFailsSayingWhatItNeeds) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(TakenEndpointAndPlainStart), 0);
}

TEST(FltSrv, SystemdAcceptsTheUnit) {
  std::string out;
  if (q9test::RunProgram({"systemd-analyze", "--version"}, &out) != 0) GTEST_SKIP() << "needs systemd-analyze";
  std::string unit = Q9FLTSRV_UNIT;
  ASSERT_TRUE(std::filesystem::exists(unit));
  // It answers 0 also for a unit it ignores lines of; what it says goes to its standard error.
  q9test::TempDir scratch;
  std::string said = scratch / "said.txt";
  int saved = ::dup(2);
  int file = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(file, 2);
  int code = q9test::RunProgram({"systemd-analyze", "verify", "--man=no", unit}, &out, 20000);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(file);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(q9test::ReadText(said), "");
}

// --- the control interface ----------------------------------------------------------------

// The scene with the service running on it, the driver's stand-in redirecting.
#define START_SERVICE(scene, service, group, ...)                         \
  scene.ApplyRules();                                                     \
  CHECK_OR(scene.Start({"127.0.0.2"}), 100);                              \
  PrepareService(scene.dir(), group __VA_OPT__(,) __VA_ARGS__);           \
  CHECK_OR(service.Start({"--adapters", scene.fixture()}), 101);          \
  if (!service.WaitForStatus(Status(4, 5, 0, 0)))                        \
    std::fprintf(stderr, "the service's output:\n%s\nits log:\n%s\n",      \
                 service.program().Output().c_str(), Log(scene.dir()).c_str()); \
  CHECK_OR(service.WaitForStatus(Status(4, 5, 0, 0), 0), 102)

// The threads of the process whose status names these user ids ("Uid:" line).
int ThreadsWithUids(pid_t pid, const std::string& uids) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::string status = q9test::ReadText(e.path().string() + "/status");
    if (status.find("\nUid:\t" + uids + "\n") != std::string::npos) ++n;
  }
  return n;
}

// The user ids of the thread that took the relay account last (its "Thread impersonated." line names it).
std::string WorkerUids(const q9test::TempDir& dir, pid_t pid) {
  std::string log = Log(dir);
  auto at = log.rfind("DNSRelayProxy::ThreadImpersonate, Thread impersonated.");
  if (at == std::string::npos) return "";
  std::string line = log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at));
  std::string ids = ", " + std::to_string(pid) + ",";
  auto p = line.find(ids);
  if (p == std::string::npos) return "";
  std::string tid = line.substr(p + ids.size(), line.find(',', p + ids.size()) - p - ids.size());
  std::string status = q9test::ReadText("/proc/" + std::to_string(pid) + "/task/" + tid + "/status");
  auto u = status.find("\nUid:\t");
  return u == std::string::npos ? "" : status.substr(u + 6, status.find('\n', u + 1) - u - 6);
}

int Occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool Answers(const std::string& name, const std::string& address) {
  return q9test::WaitUntil([&] { return Dig(name).find(address + "\n") != std::string::npos; }, 10000);
}
bool DoesNotAnswer(const std::string& name, const std::string& address) {
  return q9test::WaitUntil([&] { return Dig(name).find(address) == std::string::npos; }, 10000);
}

int StaticEntriesThroughTheInterface() {
  Scene scene;
  Service service;
  START_SERVICE(scene, service, "");
  Client a;
  CHECK_OR(a.Start(), 1);
  CHECK_OR(a.Send("open") == "open 0", 2);
  CHECK_OR(a.Send("add-static-w host1.test 127.0.0.55") == "add-static-w 0", 3);
  CHECK_OR(Answers("host1.test", "127.0.0.55"), 4);
  // The worker alone relays as the relay account, keeping root as its saved id.
  pid_t pid = service.program().pid();
  CHECK_OR(WorkerUids(scene.dir(), pid) == "65534\t65534\t0\t65534", 40);
  CHECK_OR(q9test::ReadText("/proc/" + std::to_string(pid) + "/status").find("\nUid:\t0\t0\t0\t0\n") !=
               std::string::npos,
           41);
  // A reconfiguration runs as the service and takes the account again.
  int before = Occurrences(Log(scene.dir()), "DNSRelayProxy::ThreadRevertToSelf, Impersonatation reverted.");
  CHECK_OR(a.Send("add-static-w host9.test 127.0.0.59") == "add-static-w 0", 42);
  CHECK_OR(q9test::WaitUntil(
               [&] {
                 std::string log = Log(scene.dir());
                 auto reverted = log.rfind("DNSRelayProxy::ThreadRevertToSelf, Impersonatation reverted.");
                 return Occurrences(log, "DNSRelayProxy::ThreadRevertToSelf, Impersonatation reverted.") > before &&
                        log.find("DNSRelayProxy::ThreadImpersonate, Thread impersonated.", reverted) !=
                            std::string::npos;
               },
               10000),
           43);
  CHECK_OR(Answers("host9.test", "127.0.0.59"), 44);
  CHECK_OR(WorkerUids(scene.dir(), pid) == "65534\t65534\t0\t65534", 45);
  // Other names reach dnsmasq through the relay.
  CHECK_OR(Answers("www.test", "10.1.2.3"), 5);
  // The option table: out of range refused, the context unchanged; TTL 0 taken.
  for (const char* bad : {"set-option 0 0", "set-option 0 51", "set-option 1 601", "set-option 2 2",
                          "set-option-raw 0 0101", "set-option-raw 1 58", "set-option-raw 7 01"})
    CHECK_OR(a.Send(bad) == std::string(bad).substr(0, std::string(bad).find(' ')) + " 87", 6);
  CHECK_OR(a.Send("add-static-a ttl600.test 127.0.0.56") == "add-static-a 0", 7);
  CHECK_OR(a.Send("set-option 1 0") == "set-option 0", 8);
  CHECK_OR(a.Send("add-static-a ttl0.test 127.0.0.57") == "add-static-a 0", 9);
  CHECK_OR(LastTtl(AskUdp(Query(9, "ttl600.test", 1), "127.0.0.2", 53)) == 600, 10);
  CHECK_OR(LastTtl(AskUdp(Query(10, "ttl0.test", 1), "127.0.0.2", 53)) == 0, 11);
  // The first client closing leaves the second's names answered.
  Client b;
  CHECK_OR(b.Start(), 12);
  CHECK_OR(b.Send("open") == "open 0", 13);
  CHECK_OR(b.Send("add-static-w host2.test 127.0.0.66") == "add-static-w 0", 14);
  CHECK_OR(Answers("host2.test", "127.0.0.66"), 15);
  CHECK_OR(a.Finish() == 0 && a.Lines().back() == "close 0", 16);
  CHECK_OR(DoesNotAnswer("host1.test", "127.0.0.55"), 17);
  CHECK_OR(Answers("host2.test", "127.0.0.66"), 18);
  // Killed: the rundown takes back its entries.
  Client c;
  CHECK_OR(c.Start(), 19);
  CHECK_OR(c.Send("open") == "open 0", 20);
  CHECK_OR(c.Send("add-static-w killed.test 127.0.0.77") == "add-static-w 0", 21);
  CHECK_OR(Answers("killed.test", "127.0.0.77"), 22);
  c.Kill();
  CHECK_OR(DoesNotAnswer("killed.test", "127.0.0.77"), 23);
  CHECK_OR(Answers("host2.test", "127.0.0.66"), 24);
  CHECK_OR(q9test::WaitUntil(
               [&] {
                 return Log(scene.dir()).find("PCONTEXT_HANDLE_TYPE_rundown context handle rundown routine invoked") !=
                        std::string::npos;
               },
               5000),
           25);
  // A stop runs down the open contexts (the suffix patch goes back) and ends the relay.
  CHECK_OR(b.Send("set-suffix-w stop.test") == "set-suffix-w 0", 26);
  CHECK_OR(q9test::ReadText(scene.dir() / "resolv.conf").find("stop.test") != std::string::npos, 27);
  service.program().Signal(SIGTERM);
  CHECK_OR(service.program().Wait(15000) == 0, 28);
  CHECK_OR(DoesNotAnswer("host2.test", "127.0.0.66"), 29);
  CHECK_OR(q9test::ReadText(scene.dir() / "resolv.conf").find("stop.test") == std::string::npos, 30);
  return 0;
}

TEST(FltSrv, StaticEntriesAndOptionsThroughTheInterfaceBelongToTheirClient) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(StaticEntriesThroughTheInterface, 120), 0);
}

int NoRelayWithoutTheAccount() {
  Scene scene;
  Service service;
  START_SERVICE(scene, service, "", "q9-no-such-user");
  Client a;
  CHECK_OR(a.Start(), 1);
  CHECK_OR(a.Send("open") == "open 0", 2);
  CHECK_OR(a.Send("add-static-w host1.test 127.0.0.55") == "add-static-w 0", 3);
  CHECK_OR(q9test::WaitUntil(
               [&] { return Log(scene.dir()).find("The relay account could not be taken") != std::string::npos; },
               10000),
           4);
  std::string log = Log(scene.dir());
  CHECK_OR(log.find("Failed to create impersonation token (error: 1332)") != std::string::npos, 5);
  CHECK_OR(log.find("User impersonation failed (error: 1008)") != std::string::npos, 6);
  // dnsmasq itself answers (the name is unknown there): no rule leads to a relay that is not served.
  Bytes direct = AskUdp(Query(3, "host1.test", 1), "127.0.0.2", 53);
  CHECK_OR(!direct.empty() && (Flags(direct) & 0xF) == 3, 7);
  CHECK_OR(Dig("host1.test").find("127.0.0.55") == std::string::npos, 8);
  CHECK_OR(ThreadsWithUids(service.program().pid(), "0\t0\t0\t0") >= 1, 9);
  CHECK_OR(a.Finish() == 0, 10);
  return 0;
}

TEST(FltSrv, WithoutTheRelayAccountNothingIsRelayed) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(NoRelayWithoutTheAccount), 0);
}

int OwnershipAndSuffix() {
  Scene scene;
  Service service;
  START_SERVICE(scene, service, "");
  Client a, b;
  CHECK_OR(a.Start() && b.Start(), 1);
  CHECK_OR(a.Send("open") == "open 0" && b.Send("open") == "open 0", 2);
  CHECK_OR(a.Send("set-pattern-w 127.0.0.3 *.vpn.test") == "set-pattern-w 0", 3);
  CHECK_OR(b.Send("set-pattern-a 127.0.0.3 *.other.test") == "set-pattern-a 183", 4);
  CHECK_OR(b.Send("remove-pattern") == "remove-pattern 2", 5);
  CHECK_OR(a.Send("set-excluded-w x.test") == "set-excluded-w 0", 6);
  CHECK_OR(b.Send("set-excluded-a y.test") == "set-excluded-a 183", 7);
  CHECK_OR(b.Send("remove-excluded") == "remove-excluded 2", 8);
  // A tunnel server at 127.0.0.9:53 (family 2, UDP).
  std::string rule = "02001100" "0035" "7f000009000000000000000000000000" "0035" "7f000009000000000000000000000000"
                     "00000000";
  CHECK_OR(a.Send("enable-dynamic " + rule) == "enable-dynamic 0", 9);
  CHECK_OR(b.Send("enable-dynamic " + rule) == "enable-dynamic 183", 10);
  // The refused client's driver was never switched on: one enable reached the driver, a's.
  auto enables = [&] {
    std::string journal = scene.Journal();
    int n = 0;
    for (std::size_t at = journal.find(" 97010008 "); at != std::string::npos; at = journal.find(" 97010008 ", at + 1)) ++n;
    return n;
  };
  CHECK_OR(enables() == 1, 27);
  CHECK_OR(b.Send("disable-dynamic") == "disable-dynamic 2", 11);
  CHECK_OR(a.Send("disable-dynamic") == "disable-dynamic 0", 12);
  CHECK_OR(a.Send("remove-pattern") == "remove-pattern 0", 13);
  // The suffix patch shows in the resolver file and goes with the close.
  CHECK_OR(b.Send("set-suffix-w corp.test") == "set-suffix-w 0", 14);
  CHECK_OR(q9test::ReadText(scene.dir() / "resolv.conf").find("corp.test") != std::string::npos, 15);
  CHECK_OR(b.Send("remove-suffix") == "remove-suffix 0", 16);
  CHECK_OR(q9test::ReadText(scene.dir() / "resolv.conf").find("corp.test") == std::string::npos, 17);
  CHECK_OR(b.Send("remove-suffix") == "remove-suffix 0", 18);
  CHECK_OR(b.Send("set-suffix-a corp2.test") == "set-suffix-a 0", 19);
  CHECK_OR(b.Finish() == 0, 20);
  CHECK_OR(q9test::ReadText(scene.dir() / "resolv.conf").find("corp2.test") == std::string::npos, 21);
  // Killed with a patch in place: restored by the rundown.
  Client k;
  CHECK_OR(k.Start(), 22);
  CHECK_OR(k.Send("open") == "open 0" && k.Send("set-suffix-w killed.test") == "set-suffix-w 0", 23);
  CHECK_OR(q9test::ReadText(scene.dir() / "resolv.conf").find("killed.test") != std::string::npos, 24);
  k.Kill();
  CHECK_OR(q9test::WaitUntil(
               [&] { return q9test::ReadText(scene.dir() / "resolv.conf").find("killed.test") == std::string::npos; },
               10000),
           25);
  CHECK_OR(a.Finish() == 0, 26);
  return 0;
}

TEST(FltSrv, PatternExcludedNamesAndDynamicMappingBelongToOneClientAndTheSuffixGoesBack) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(OwnershipAndSuffix, 120), 0);
}

int Descriptors(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

int CallersAndCaps() {
  Scene scene;
  Service service;
  // nogroup: the group of the outside user below when the test admits it.
  START_SERVICE(scene, service, "q9-no-such-group");
  // The hives must be readable to a client of another user (the endpoint folder is a setting).
  for (const auto& e : std::filesystem::recursive_directory_iterator(scene.dir().path())) {
    std::error_code ec;
    std::filesystem::permissions(e.path(),
                                 std::filesystem::perms::others_read | std::filesystem::perms::group_read |
                                     (e.is_directory() ? std::filesystem::perms::others_exec : std::filesystem::perms::none),
                                 std::filesystem::perm_options::add, ec);
  }
  std::vector<std::string> nobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  Client outsider;
  CHECK_OR(outsider.Start(nobody), 1);
  CHECK_OR(outsider.Send("open") == "open rpc 5", 2);
  CHECK_OR(outsider.Finish() == 0, 3);
  CHECK_OR(Log(scene.dir()).find("Caller refused (user: 65534") != std::string::npos, 4);
  // A member of the control group is admitted.
  std::string group = "nogroup";
  if (!::getgrnam(group.c_str())) group = "nobody";
  RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "RelayControlGroup", REG_SZ, group.c_str(),
                  static_cast<DWORD>(group.size() + 1));
  Client member;
  CHECK_OR(member.Start(nobody), 5);
  CHECK_OR(member.Send("open") == "open 0", 6);
  // The cap of open contexts per user.
  for (int i = 1; i < 16; ++i) CHECK_OR(member.Send("open") == "open 0", 7);
  CHECK_OR(member.Send("open") == "open 8", 8);
  CHECK_OR(member.Finish() == 0, 9);
  // 1000 opens and closes leave no descriptor behind.
  Client cycles;
  CHECK_OR(cycles.Start(), 10);
  CHECK_OR(cycles.Send("open") == "open 0" && cycles.Send("close") == "close 0", 11);
  int before = Descriptors(service.program().pid());
  for (int i = 0; i < 1000; ++i) {
    CHECK_OR(cycles.Send("open") == "open 0", 12);
    CHECK_OR(cycles.Send("close") == "close 0", 13);
  }
  CHECK_OR(Descriptors(service.program().pid()) <= before, 14);
  CHECK_OR(std::filesystem::file_size(scene.dir() / "FltRedirSrv.txt.bak") > kLogLimit, 16);
  CHECK_OR(std::filesystem::file_size(scene.dir() / "FltRedirSrv.txt") < 2 * kLogLimit, 17);
  CHECK_OR(cycles.Finish() == 0, 15);
  return 0;
}

TEST(FltSrv, OnlyRootAndTheControlGroupMayCallAndContextsAreCapped) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  if (q9test::RunProgram({"setpriv", "--version"}) != 0) GTEST_SKIP() << "needs setpriv";
  EXPECT_EQ(RunIn(CallersAndCaps, 240), 0);
}

// --- the log ---------------------------------------------------------------------------

// Where a record of the shared log begins in the text from 'from' on (its
// "YYYY-MM-DD," date field); npos when nowhere.
std::size_t RecordStart(std::string_view text, std::size_t from) {
  for (std::size_t at = from; at + 11 <= text.size(); ++at) {
    bool date = true;
    for (std::size_t i = 0; i < 11 && date; ++i) {
      unsigned char c = static_cast<unsigned char>(text[at + i]);
      date = i == 4 || i == 7 ? c == '-' : i == 10 ? c == ',' : std::isdigit(c) != 0;
    }
    if (date) return at;
  }
  return std::string_view::npos;
}

// A whole run of the service (its start, a refresh from a client, an excluded
// name whose dialer call fails, the stop) read back by the log reader: each
// line of the file is one record of the writer, with no second record fused
// into it, and the dialer's failure is a record of its own.
int WholeRunLogReadBack() {
  Scene scene;
  scene.SetHosts("127.0.0.2", "127.0.2.1 mail.corp.test\n10.1.2.3 www.test\n");
  Service service;
  START_SERVICE(scene, service, "");
  q9test::Program dialer;
  CHECK_OR(StartDialer(scene, dialer, "fail"), 1);
  Client a;
  CHECK_OR(a.Start(), 2);
  CHECK_OR(a.Send("open") == "open 0", 3);
  CHECK_OR(a.Send("add-static-w host1.test 127.0.0.55") == "add-static-w 0", 4);
  CHECK_OR(a.Send("set-excluded-w mail.corp.test") == "set-excluded-w 0", 5);
  CHECK_OR(Answers("host1.test", "127.0.0.55"), 6);
  // The excluded name is answered although the dialer refuses its addresses.
  CHECK_OR(Answers("mail.corp.test", "127.0.2.1"), 7);
  CHECK_OR(q9test::ReadText(scene.dir() / "dialer.log").find("mail.corp.test") != std::string::npos, 8);
  CHECK_OR(a.Finish() == 0, 9);
  service.program().Signal(SIGTERM);
  CHECK_OR(service.program().Wait(15000) == 0, 10);
  dialer.Stop();

  std::string path = scene.dir() / "FltRedirSrv.txt";
  std::string text = q9test::ReadText(path);
  CHECK_OR(!text.empty() && text.back() == '\n', 11);
  // The reader skips empty lines (the header ends with one, "\r\n").
  std::size_t lines = 0;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines += nl > at && !(nl == at + 1 && text[at] == '\r');
  CLogFilter filter;
  CLogParser parser(&filter);
  CHECK_OR(parser.Open({path}), 12);
  CHECK_OR(q9test::WaitUntil([&] { return parser.CompletedPasses() >= 1; }, 20000), 13);
  parser.StopThread();
  CHECK_OR(parser.GetTotalCount() == lines && parser.GetRecordCount() == lines, 14);
  int refreshes = 0, dialerFailures = 0, exits = 0;
  for (std::size_t i = 0; i < parser.GetRecordCount(); ++i) {
    const CLogRecord* r = nullptr;
    CHECK_OR(parser.GetLogRecord(i, &r), 15);
    std::uint64_t when = 0;
    // A continuation is a line of the header; any other line is a record with its time.
    CHECK_OR(r->IsContinuation() ? r->SortTime() == 0 : r->GetFileTime(&when), 16);
    std::string_view message = r->GetMessage();
    if (RecordStart(message, 0) != std::string_view::npos) {
      std::fprintf(stderr, "fused record: %.*s\n", static_cast<int>(message.size()), message.data());
      return 17;
    }
    refreshes += message == "Refreshing config...";
    dialerFailures += message == "DialerRpcSetExcludedIpv4Addresses failed";
    exits += message == "Exit DNS relay service";
  }
  // The static entry's configuration and the excluded name's.
  CHECK_OR(refreshes == 2, 18);
  CHECK_OR(dialerFailures == 1, 19);
  CHECK_OR(exits == 1, 20);
  return 0;
}

TEST(FltSrv, TheLogOfAWholeRunReadsBackAsOneRecordPerLine) {
  if (!Available()) GTEST_SKIP() << "needs root, network namespaces and dnsmasq";
  EXPECT_EQ(RunIn(WholeRunLogReadBack, 120), 0);
}

}  // namespace
