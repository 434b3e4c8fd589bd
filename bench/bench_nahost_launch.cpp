// A q9-vpn link opened with xdg-open until the gateway's resource page request
// arrives: q9vpn registered for the user (its two instances, the trust check,
// the exchange of the link's one-time code for the session, the browser
// window with the session cookie), the gateway trusted, no update; beside two
// handlers of schemes of their own given the session itself: a minimal
// WebKitGTK browser (nahost_webkit_peer) that opens a window on the same page
// with the same cookie, and one that only makes the same request with curl
// (xdg-open and one TLS request, the floor of any handler). On a private X
// server with openbox, against the simulated gateway on loopback over TLS.
// The figures to compare are the medians of 10 warm runs ("real_time" of the
// _median rows); goal: q9vpn within 1.2 times the WebKitGTK browser. On a
// shared machine run it with --benchmark_enable_random_interleaving=true: the
// three then take turns run by run, and a change of the machine's load falls
// on all of them.
//
// Where the time goes, in milliseconds, as counters of the same rows:
//   q9vpn:  open        xdg-open's start to the first instance's main (the
//                       opener, the program's start and loading)
//           handover    to the second instance's main (the child's start)
//           read        to its launch text read and checked
//           trust       to the gateway found trusted
//           exchange    to the session identifier received for the code
//           browser     from there to the page request (the toolkit, the
//                       browser engine, its processes and the first page);
//           network, web  when the engine's network and web processes were
//                       first seen, counted from the exchange's end
//   peer:   start       xdg-open's start to the browser's process seen;
//           network, web  when its engine's processes were seen, from there;
//           page        from its start to the page request.
// Processes are looked for every few milliseconds, so those marks are a few
// milliseconds late; the host's marks come from its log.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "gateway_process.h"
#include "process/process.h"
#include "program_instances.h"
#include "urlzone/security_manager.h"
#include "xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 10;
const std::string kSid = "0123456789abcdefABCDEF0123456789";
const std::string kPlaceholder = "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn";

int Program(const std::vector<std::string>& args) {
  q9proc::StartOptions o;
  o.searchPath = true;
  o.discardOutput = o.discardErrors = true;
  q9proc::RunResult r = q9proc::Run(args, 60s, o);
  return r.result == q9proc::WaitResult::Exited ? r.exitCode : -1;
}

// Milliseconds of the wall clock (the host's log stamps its lines with it).
double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A handler script of a scheme, registered as its default in the private folders.
void RegisterHandler(const std::string& dir, const std::string& scheme, const std::string& name,
                     const std::string& command) {
  const std::string script = dir + "/" + name;
  std::ofstream(script) << "#!/bin/sh\nexec " << command << "\n";
  fs::permissions(script, fs::perms::owner_all);
  const std::string entry = name + ".desktop";
  std::ofstream(dir + "/data/applications/" + entry)
      << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << script << " %u\nMimeType=x-scheme-handler/"
      << scheme << ";\nNoDisplay=true\n";
  Program({"xdg-mime", "default", entry, "x-scheme-handler/" + scheme});
}

// A process's parent; 0 when it is gone (or ended and not yet reaped).
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  long parent = 0;
  if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) != 2 || state == 'Z' || state == 'X') return 0;
  return static_cast<pid_t>(parent);
}

std::string CommandName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

std::vector<pid_t> Processes() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// Whether one of the process's forebears is one of these.
bool DescendsFrom(pid_t pid, const std::set<pid_t>& forebears) {
  for (int depth = 0; depth < 8 && pid > 1; ++depth) {
    pid = ParentOf(pid);
    if (forebears.count(pid)) return true;
  }
  return false;
}

// The processes of the browser engine that the run's programs start (other
// programs on the machine may run the same engine), by the names they run under.
class EngineWatch {
 public:
  EngineWatch() {
    for (pid_t pid : Processes()) known_.insert(pid);
  }
  // Looks at the processes new since the last look; the first network and
  // web process below 'programs' (and the first of these programs) are marked
  // with 'now'.
  void Scan(const std::vector<std::string>& programs, double now) {
    for (pid_t pid : Processes()) {
      if (known_.count(pid)) continue;
      std::error_code ec;
      const fs::path image = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      // A program's process is looked at again: a child it forks runs its
      // image until it has started the engine's program in it.
      if (!ec && std::find(programs.begin(), programs.end(), image.string()) != programs.end()) {
        if (ours_.insert(pid).second && program_ == 0) program_ = now;
        continue;
      }
      // Caught between its fork and its new program: looked at again.
      const std::string comm = CommandName(pid);
      bool forked = static_cast<bool>(ec);
      for (const std::string& program : programs) forked = forked || comm == fs::path(program).filename().string().substr(0, 15);
      if (forked) continue;
      known_.insert(pid);
      const bool networkProcess = comm.rfind("WebKitNetwork", 0) == 0, webProcess = comm.rfind("WebKitWebProces", 0) == 0;
      if ((networkProcess || webProcess) && DescendsFrom(pid, ours_)) {
        if (networkProcess && network == 0) network = now;
        if (webProcess && web == 0) web = now;
      }
    }
  }
  double network = 0, web = 0, program_ = 0;

 private:
  std::set<pid_t> known_, ours_;
};

struct World {
  std::string dir;
  std::unique_ptr<q9gw::GatewayProcess> gateway;
  q9proc::Process wm;
  int code = 0;

  World() {
    char tmpl[] = "/tmp/q9benchnahost.XXXXXX";
    dir = mkdtemp(tmpl);
    for (const char* sub : {"/home", "/data/applications", "/config"}) fs::create_directories(dir + sub);
    setenv("TMPDIR", dir.c_str(), 1);
    setenv("Q9_REGISTRY_ROOT", dir.c_str(), 1);
    setenv("HOME", (dir + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    // xdg-open hands links to the desktop's opener (gio).
    setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
    for (const char* name : {"XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "DESKTOP_SESSION", "BROWSER", "DBUS_SESSION_BUS_ADDRESS"})
      unsetenv(name);
    gateway = std::make_unique<q9gw::GatewayProcess>();
    setenv("SSL_CERT_FILE", gateway->caFile().c_str(), 1);
    gateway->configure(R"({"routes": {"GET /vdesk/resource_all_info.eui": [{"headers": {"Content-Type": "text/html"},
      "body": "<html><body>network access</body></html>"}]}})");
    q9zone::InternetSecurityManager zones;
    zones.SetZoneMapping(q9zone::URLZONE_TRUSTED, u"https://localhost", q9zone::SZM_CREATE);

    q9proc::StartOptions o;
    o.searchPath = true;
    o.discardOutput = o.discardErrors = true;
    wm.Start({"openbox", "--sm-disable"}, o);
    Program({Q9VPN_PATH, "/RegServerPerUser"});
    // The peers: the scheme q9-peer fetches the same page with curl, the
    // scheme q9-wkpeer opens it in the minimal WebKitGTK browser.
    RegisterHandler(dir, "q9-peer", "q9peer-handler",
                    "curl -s -o /dev/null --cacert '" + gateway->caFile() + "' -b DUROdiredo=" + kSid + " '" + PageUrl() + "'");
    RegisterHandler(dir, "q9-wkpeer", "q9wkpeer-handler", std::string("'") + WEBKIT_PEER_PATH + "' \"$1\"");
  }
  ~World() {
    EndHosts();
    wm.Signal(SIGTERM);
    wm.Wait(5s);
    gateway.reset();
    fs::remove_all(dir);
  }
  std::string Port() const { return std::to_string(gateway->httpsPort()); }
  std::string PageUrl() const {
    return "https://localhost:" + Port() +
           "/vdesk/resource_all_info.eui?resourcename=Corporate%20network&resourcetype=network_access";
  }
  // q9vpn's link carries a one-time code that the gateway knows for this run
  // alone; the peers' links the session itself.
  std::string Link(const std::string& scheme) {
    std::string session = "&sid=" + kSid;
    if (scheme == "q9-vpn") {
      const std::string otc = "0tc" + std::to_string(++code);
      gateway->configure(R"({"host": {"codes": {")" + otc + R"(": ")" + kSid + R"("}}})");
      session = "&sid=" + kPlaceholder + "&otc=" + otc;
    }
    return scheme + "://localhost/?server=localhost&port=" + Port() + "&protocol=https" + session +
           "&resourcename=Corporate%20network&resourcetype=network_access";
  }
  std::size_t PageRequests() {
    std::size_t n = 0;
    for (const auto& r : gateway->recorded())
      if (r.path == "/vdesk/resource_all_info.eui") ++n;
    return n;
  }
  std::string HostLog() const { return dir + "/q9NAHost.txt"; }
  // Ends the hosts and browsers of a run, and waits for them and for what
  // they started (the engine's processes), which would otherwise still run
  // in the next run.
  static void EndHosts() {
    std::set<pid_t> programs;
    for (const char* program : {Q9VPN_PATH, WEBKIT_PEER_PATH})
      for (pid_t pid : q9test::ProgramInstances(program)) programs.insert(pid);
    std::set<pid_t> all = programs;
    for (pid_t pid : Processes())
      if (DescendsFrom(pid, programs)) all.insert(pid);
    for (pid_t pid : programs) ::kill(pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
      bool left = false;
      for (pid_t pid : all) left = left || ParentOf(pid) != 0;
      if (!left) break;
      std::this_thread::sleep_for(10ms);
    }
  }
};

World& TheWorld() {
  static World world;
  return world;
}

// The host's marks of one run, from what its log gained since 'offset'.
struct HostMarks {
  double firstMain = 0, secondMain = 0, read = 0, trusted = 0, exchanged = 0;
};
HostMarks ReadHostMarks(const std::string& log, std::streamoff offset) {
  std::ifstream in(log, std::ios::binary);
  in.seekg(offset);
  std::map<long, double> mains;
  HostMarks m;
  double ms = 0;
  long pid = 0;
  for (std::string line; std::getline(in, line);) {
    if (!q9bench::LogLineTime(line, &ms, &pid)) continue;
    if (line.find("Location: ") != std::string::npos && !mains.count(pid)) mains[pid] = ms;
    if (line.find("Start child process") != std::string::npos) m.firstMain = mains[pid];
    if (line.find("Reading parameters from stdin") != std::string::npos) {
      m.secondMain = mains[pid];
      m.read = ms;
    }
    if (line.find("server is on white list") != std::string::npos) m.trusted = ms;
    if (line.find("retrieved for otc") != std::string::npos) m.exchanged = ms;
  }
  return m;
}

std::streamoff FileSize(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::streamoff>(size);
}

struct Run {
  double seconds = 0;  // 0: no page request arrived
  double startMs = 0, requestMs = 0;
  EngineWatch engine;  // the engine's processes of this run
};

// One link opened: from xdg-open's start to the page request's arrival.
void OpenOnce(World& w, const std::string& scheme, Run* run) {
  const std::string link = w.Link(scheme);
  const std::size_t before = w.PageRequests();
  run->engine = EngineWatch();
  run->seconds = 0;
  run->startMs = WallMs();
  auto start = Clock::now();
  q9proc::Process open;
  q9proc::StartOptions o;
  o.searchPath = true;
  o.discardOutput = o.discardErrors = true;
  open.Start({"xdg-open", link}, o);
  while (Clock::now() - start < 30s) {
    run->engine.Scan({Q9VPN_PATH, WEBKIT_PEER_PATH}, WallMs());
    if (w.PageRequests() > before) {
      run->seconds = std::chrono::duration<double>(Clock::now() - start).count();
      run->requestMs = WallMs();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  open.Wait(30s);
  World::EndHosts();
}

double Since(double from, double to) { return from > 0 && to > 0 ? to - from : 0; }

void BM_Q9vpnLinkToResourcePage(benchmark::State& state) {
  World& w = TheWorld();
  Run run;
  OpenOnce(w, "q9-vpn", &run);  // warm: the first run is not counted
  for (auto _ : state) {
    const std::streamoff offset = FileSize(w.HostLog());
    OpenOnce(w, "q9-vpn", &run);
    if (run.seconds == 0) {
      state.SkipWithError("no resource page request arrived");
      break;
    }
    state.SetIterationTime(run.seconds);
    const HostMarks m = ReadHostMarks(w.HostLog(), offset);
    state.counters["open"] = Since(run.startMs, m.firstMain);
    state.counters["handover"] = Since(m.firstMain, m.secondMain);
    state.counters["read"] = Since(m.secondMain, m.read);
    state.counters["trust"] = Since(m.read, m.trusted);
    state.counters["exchange"] = Since(m.trusted, m.exchanged);
    state.counters["browser"] = Since(m.exchanged, run.requestMs);
    state.counters["network"] = Since(m.exchanged, run.engine.network);
    state.counters["web"] = Since(m.exchanged, run.engine.web);
  }
}
BENCHMARK(BM_Q9vpnLinkToResourcePage)->UseManualTime()->Iterations(1)->Repetitions(kRuns)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_WebKitPeerLinkToResourcePage(benchmark::State& state) {
  World& w = TheWorld();
  Run run;
  OpenOnce(w, "q9-wkpeer", &run);
  for (auto _ : state) {
    OpenOnce(w, "q9-wkpeer", &run);
    if (run.seconds == 0) {
      state.SkipWithError("no resource page request arrived");
      break;
    }
    state.SetIterationTime(run.seconds);
    const double started = run.engine.program_;
    state.counters["start"] = Since(run.startMs, started);
    state.counters["network"] = Since(started, run.engine.network);
    state.counters["web"] = Since(started, run.engine.web);
    state.counters["page"] = Since(started, run.requestMs);
  }
}
BENCHMARK(BM_WebKitPeerLinkToResourcePage)->UseManualTime()->Iterations(1)->Repetitions(kRuns)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_CurlHandlerLinkToResourcePage(benchmark::State& state) {
  World& w = TheWorld();
  Run run;
  OpenOnce(w, "q9-peer", &run);
  for (auto _ : state) {
    OpenOnce(w, "q9-peer", &run);
    if (run.seconds == 0) {
      state.SkipWithError("no resource page request arrived");
      break;
    }
    state.SetIterationTime(run.seconds);
  }
}
BENCHMARK(BM_CurlHandlerLinkToResourcePage)->UseManualTime()->Iterations(1)->Repetitions(kRuns)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("Q9_UNDER_XVFB")) {
    setenv("Q9_UNDER_XVFB", "1", 1);
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // a sanitizer build of the host keeps GTK's caches
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    return q9test::RunOnPrivateDisplay(argv, {"-screen", "0", "1024x768x24"});
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
