// A q9-vpn link opened with xdg-open until the gateway's resource page request
// arrives: q9vpn registered for the user (its two instances, the trust check,
// the browser window with the session cookie), the gateway trusted, no update;
// beside a handler of its own scheme that only makes the same request with
// curl (xdg-open and one TLS request, the floor of any handler). On a private
// X server with openbox, against the simulated gateway on loopback over TLS.
// The figures to compare are the medians of 10 warm runs ("real_time" of the
// _median rows); goal: q9vpn under 1 s.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

int Program(const std::vector<std::string>& args) {
  q9proc::StartOptions o;
  o.searchPath = true;
  o.discardOutput = o.discardErrors = true;
  q9proc::RunResult r = q9proc::Run(args, 60s, o);
  return r.result == q9proc::WaitResult::Exited ? r.exitCode : -1;
}

struct World {
  std::string dir;
  std::unique_ptr<q9gw::GatewayProcess> gateway;
  q9proc::Process wm;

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
    // The peer: a handler of the scheme q9-peer that fetches the same page.
    const std::string script = dir + "/peer-handler";
    std::ofstream(script) << "#!/bin/sh\nexec curl -s -o /dev/null --cacert '" << gateway->caFile()
                          << "' -b DUROdiredo=" << kSid << " '" << PageUrl() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    std::ofstream(dir + "/data/applications/q9peer-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=peer\nExec=" << script
        << " %u\nMimeType=x-scheme-handler/q9-peer;\nNoDisplay=true\n";
    Program({"xdg-mime", "default", "q9peer-handler.desktop", "x-scheme-handler/q9-peer"});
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
  std::string Link(const std::string& scheme) const {
    return scheme + "://localhost/?server=localhost&port=" + Port() + "&protocol=https&sid=" + kSid +
           "&resourcename=Corporate%20network&resourcetype=network_access";
  }
  std::size_t PageRequests() {
    std::size_t n = 0;
    for (const auto& r : gateway->recorded())
      if (r.path == "/vdesk/resource_all_info.eui") ++n;
    return n;
  }
  static void EndHosts() {
    for (pid_t pid : q9test::ProgramInstances(Q9VPN_PATH)) ::kill(pid, SIGTERM);
    for (int i = 0; i < 500 && !q9test::ProgramInstances(Q9VPN_PATH).empty(); ++i) std::this_thread::sleep_for(10ms);
  }
};

World& TheWorld() {
  static World world;
  return world;
}

// One link opened: from xdg-open's start to the page request's arrival; 0 when it did not arrive.
double OpenOnce(World& w, const std::string& scheme) {
  const std::size_t before = w.PageRequests();
  auto start = Clock::now();
  q9proc::Process open;
  q9proc::StartOptions o;
  o.searchPath = true;
  o.discardOutput = o.discardErrors = true;
  open.Start({"xdg-open", w.Link(scheme)}, o);
  double seconds = 0;
  while (Clock::now() - start < 30s) {
    if (w.PageRequests() > before) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  open.Wait(30s);
  World::EndHosts();
  return seconds;
}

void Measure(benchmark::State& state, const std::string& scheme) {
  World& w = TheWorld();
  OpenOnce(w, scheme);  // warm: the first run is not counted
  for (auto _ : state) {
    double seconds = OpenOnce(w, scheme);
    if (seconds == 0) {
      state.SkipWithError("no resource page request arrived");
      break;
    }
    state.SetIterationTime(seconds);
  }
}

void BM_Q9vpnLinkToResourcePage(benchmark::State& state) { Measure(state, "q9-vpn"); }
BENCHMARK(BM_Q9vpnLinkToResourcePage)->UseManualTime()->Iterations(1)->Repetitions(kRuns)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_CurlHandlerLinkToResourcePage(benchmark::State& state) { Measure(state, "q9-peer"); }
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
