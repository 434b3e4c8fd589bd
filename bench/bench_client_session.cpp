// A whole session's start, driven by the client program, beside q9probe doing
// the same session without the client (logon: the classic logon; weblogon:
// the gateway's pages in the embedded browser, as the client logs on): from
// the start of the process to the favourites listed (the client's "Retrieved
// favorite" line in the shared log; the probe's "favorite" line), against
// the simulated gateway on loopback over TLS. The client runs on a private X server, gets its server,
// user and password as the control program gives them, and is asked to end
// (closing the session) after each run. The figures to compare are the
// medians of 20 runs ("real_time" of the _median rows); goal: the client adds
// under 150 ms. After the runs a table tells where the time goes, step by step
// from the shared log's lines of each run (medians), the client's beside the
// probe's web logon, and the client's own waits with their lengths.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "gateway_process.h"
#include "msg/remote.h"
#include "msg/window.h"
#include "process/process.h"
#include "registry/registry.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
using q9bench::LogLineTime;
using q9bench::Median;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 20;
constexpr const char* kTitle = "Zorvane Vardle Client\xe2\x84\xa2";

void SetMachineValue(const char* name, DWORD type, const void* data, DWORD bytes) {
  HKEY key = nullptr;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                  nullptr);
  RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), bytes);
  RegCloseKey(key);
}

struct World {
  std::string dir;
  std::unique_ptr<q9gw::GatewayProcess> gateway;
  HWND control = nullptr;
  q9msg::PublishedWindow published;

  World() {
    char tmpl[] = "/tmp/q9benchclient.XXXXXX";
    dir = mkdtemp(tmpl);
    for (const char* name : {"Q9_REGISTRY_ROOT", "TMPDIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR",
                             "Q9_COMMON_APPDATA"})
      setenv(name, dir.c_str(), 1);
    setenv("Q9_CERTSTORE_ROOT", Q9_BUILD_CERTSTORE_ROOT, 1);
    gateway = std::make_unique<q9gw::GatewayProcess>();
    setenv("SSL_CERT_FILE", gateway->caFile().c_str(), 1);
    DWORD one = 1;
    SetMachineValue("SingleProcessLogon", REG_DWORD, &one, sizeof one);
    // The shared log whole for the runs: a log that starts afresh at its size
    // limit would lose the lines the runs are timed by.
    HKEY logging = nullptr;
    DWORD limit = 1u << 30;
    RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Halbrook\\RemoteAccess\\Logging", 0, nullptr, 0, KEY_ALL_ACCESS,
                    nullptr, &logging, nullptr);
    RegSetValueExA(logging, "MaxLogFileSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&limit), sizeof limit);
    RegCloseKey(logging);
    unsigned char key[64];
    std::string hex;
    for (int i = 0; i < 64; ++i) {
      key[i] = static_cast<unsigned char>(i * 11 + 5);
      hex += "0123456789abcdef"[key[i] >> 4];
      hex += "0123456789abcdef"[key[i] & 15];
    }
    SetMachineValue("AgentSignatureKey", REG_BINARY, key, sizeof key);
    gateway->configure(R"({"gateway": {"agent_key": ")" + hex + R"(", "older": true}})");
    // The control program's window, so that the client takes the command line's server and credentials.
    control = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
    published.Publish(control, "Solictl");
    // The library's registration is done once, by a first start outside the measured runs.
  }
  ~World() {
    published.Unpublish();
    DestroyWindow(control);
    gateway.reset();
    std::filesystem::remove_all(dir);
  }
  std::string Server() const { return "https://127.0.0.1:" + std::to_string(gateway->httpsPort()); }
  std::string Log() const { return dir + "/logterminal.txt"; }
};

World& TheWorld() {
  static World world;
  return world;
}

// Lines of the file from byte 'from' on that hold the text.
bool LogHas(const std::string& path, std::streamoff from, const std::string& text) {
  std::ifstream in(path);
  in.seekg(from);
  for (std::string line; std::getline(in, line);)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

std::streamoff LogSize(const std::string& path) {
  std::ifstream in(path, std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A step of a run: the first log line from 'from' on that holds the text.
struct Step {
  const char* name;
  const char* text;
};

// The client's steps, in the order they come.
const Step kClientSteps[] = {
    {"process and toolkit start, to the log's banner", "Starting Zorvane Vardle Client"},
    {"profile, and the API library's signature checked", "CCertInfo::IsSignatureValid"},
    {"the API library loaded", "ActiveX control location"},
    {"the logon browser made ahead (its page process starting), main window made", "CSimpleModeDlg::OnInitDialog"},
    {"web-logon and captive-portal windows, first session start", "Session State changed to 12"},
    {"server settings downloaded, logon begun", "Open session to"},
    {"browser ready, logon token", "Starting pending session"},
    {"logon pages, session established", " established"},
    {"favourites listed", "Retrieved favorite ("},
};
// The probe's steps where they match the client's.
const Step kProbeSteps[] = {
    {"process start, the API library loaded", "ActiveX control location"},
    {"logon begun", "Open session to"},
    {"browser ready, logon token", "Starting pending session"},
    {"logon pages, session established", " established"},
    {"favourites listed", "Retrieved favorite #"},
};

// The time (ms from the process's start) of each step of the run, -1 when its line is missing.
template <std::size_t N>
std::vector<double> StepTimes(const std::string& path, std::streamoff from, double startMs, const Step (&steps)[N],
                              std::map<std::string, double>* also = nullptr) {
  std::vector<double> at(N, -1);
  std::ifstream in(path);
  in.seekg(from);
  for (std::string line; std::getline(in, line);) {
    double t = 0;
    if (!LogLineTime(line, &t)) continue;
    for (std::size_t i = 0; i < N; ++i)
      if (at[i] < 0 && line.find(steps[i].text) != std::string::npos) at[i] = t - startMs;
    if (also)
      for (auto& [text, when] : *also)
        if (when < 0 && line.find(text) != std::string::npos) when = t - startMs;
  }
  return at;
}

std::vector<std::vector<double>> g_clientTimes, g_probeTimes;
// The location controller's start (its monitor's first line) and the main
// window's initialisation, which posts the message that starts it: the wait between.
std::vector<double> g_locationWait, g_locationBeforeFavourites;

constexpr std::size_t kStart = static_cast<std::size_t>(-1);  // the process's start, before the first step

// Each step's median length: from the step before (the process's start for the first).
template <std::size_t N>
std::vector<double> StepMedians(const std::vector<std::vector<double>>& runs) {
  std::vector<double> out(N, -1);
  for (std::size_t i = 0; i < N; ++i) {
    std::vector<double> lengths;
    for (const auto& r : runs)
      if (r[i] >= 0 && (i == 0 || r[i - 1] >= 0)) lengths.push_back(r[i] - (i ? r[i - 1] : 0));
    out[i] = Median(lengths);
  }
  return out;
}

void PrintWhereTheTimeGoes() {
  if (g_clientTimes.empty()) return;
  auto client = StepMedians<std::size(kClientSteps)>(g_clientTimes);
  auto probe = StepMedians<std::size(kProbeSteps)>(g_probeTimes);
  auto total = [](const std::vector<std::vector<double>>& runs) {
    std::vector<double> t;
    for (const auto& r : runs) t.push_back(r.back());
    return Median(t);
  };
  std::printf("\nWhere the time goes (medians of the runs, ms; from the shared log's lines):\n");
  std::printf("  client (%zu runs)\n", g_clientTimes.size());
  for (std::size_t i = 0; i < std::size(kClientSteps); ++i)
    std::printf("    %6.0f  %s\n", client[i], kClientSteps[i].name);
  std::printf("    %6.0f  start to favourites (log times)\n", total(g_clientTimes));
  if (!g_probeTimes.empty()) {
    std::printf("  q9probe weblogon (%zu runs)\n", g_probeTimes.size());
    for (std::size_t i = 0; i < std::size(kProbeSteps); ++i)
      std::printf("    %6.0f  %s\n", probe[i], kProbeSteps[i].name);
    std::printf("    %6.0f  start to favourites (log times)\n", total(g_probeTimes));
    // From step a to step b of each run (-1 where a line is missing).
    auto span = [](const std::vector<std::vector<double>>& runs, std::size_t a, std::size_t b) {
      std::vector<double> out;
      for (const auto& r : runs) out.push_back(r[b] >= 0 && (a == kStart || r[a] >= 0) ? r[b] - (a == kStart ? 0 : r[a]) : -1);
      return Median(out);
    };
    const std::size_t clientLogon = 5, clientEnd = std::size(kClientSteps) - 1, probeLogon = 1,
                      probeEnd = std::size(kProbeSteps) - 1;
    std::printf("  beyond the probe: %.0f ms in all; %.0f ms up to the logon's start (the client's own steps "
                "above), %.0f ms from there to the favourites\n",
                total(g_clientTimes) - total(g_probeTimes),
                span(g_clientTimes, kStart, clientLogon) - span(g_probeTimes, kStart, probeLogon),
                span(g_clientTimes, clientLogon, clientEnd) - span(g_probeTimes, probeLogon, probeEnd));
  }
  std::printf("  the client's waits:\n");
  std::printf("    %6.0f  the location controller's start after the main window's initialisation (a wait of 300 ms "
              "the start asks for, then the window's own work), off the road: the first session starts without it, "
              "and it came %.0f ms before the favourites in %zu of %zu runs\n",
              Median(g_locationWait), Median(g_locationBeforeFavourites), g_locationBeforeFavourites.size(),
              g_locationWait.size());
}

// One client run: start to favourites listed; the client is then asked to end and waited for.
double ClientRun(World& w, bool* ok, bool keep = true) {
  std::streamoff from = LogSize(w.Log());
  q9proc::Process client;
  q9proc::StartOptions options;
  options.discardOutput = options.discardErrors = true;
  const double startMs = NowMs();
  auto start = Clock::now();
  client.Start({Q9_CLIENT_PROGRAM, "/h", w.Server(), "/u", "alice", "/p", "secret"}, options);
  auto deadline = start + 30s;
  bool listed = false;
  while (Clock::now() < deadline) {
    if ((listed = LogHas(w.Log(), from, "Retrieved favorite"))) break;
    if (LogHas(w.Log(), from, "Open Session Failed")) break;
    // The control window answers what the client sends it while it waits.
    q9msg::WaitDispatching(0, nullptr, 1);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  DWORD window = q9msg::FindPublishedWindow(kTitle, 2000);
  if (window) q9msg::PostMessageTo(window, 1076, 0, 0);
  if (client.Wait(30s) != q9proc::WaitResult::Exited) {
    client.Signal(SIGKILL);
    client.Wait(10s);
  }
  *ok = listed;
  if (listed && keep) {
    std::map<std::string, double> also{{"Starting network availability monitor", -1}, {"OnInitDialog", -1}};
    g_clientTimes.push_back(StepTimes(w.Log(), from, startMs, kClientSteps, &also));
    const double nla = also["Starting network availability monitor"], init = also["OnInitDialog"];
    if (nla >= 0 && init >= 0) {
      g_locationWait.push_back(nla - init);
      if (g_clientTimes.back().back() >= nla) g_locationBeforeFavourites.push_back(g_clientTimes.back().back() - nla);
    }
  }
  if (!listed) {
    // Say why: the client's own lines of this run.
    std::ifstream in(w.Log());
    in.seekg(from);
    for (std::string line; std::getline(in, line);) std::fprintf(stderr, "%s\n", line.c_str());
  }
  return seconds;
}

void BM_ClientStartToFavorites(benchmark::State& state) {
  World& w = TheWorld();
  static bool ok = true;
  static bool first = true;
  if (first) ClientRun(w, &ok, false);  // registers the library
  first = false;
  for (auto _ : state) {
    if (!ok) {
      state.SkipWithError("the client's logon did not open a session");
      break;
    }
    double seconds = ClientRun(w, &ok);
    if (!ok) {
      state.SkipWithError("the client's logon did not open a session");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_ClientStartToFavorites)->UseManualTime()->Iterations(1)->Repetitions(kRuns)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// q9probe from its start to its first favourite line: the classic logon, or
// the web logon through the gateway's pages as the client does it.
void ProbeToFavorites(benchmark::State& state, bool web) {
  World& w = TheWorld();
  const std::string port = std::to_string(w.gateway->httpsPort());
  std::vector<std::string> argv{Q9_PROBE_PROGRAM, web ? "weblogon" : "logon", "localhost", port, "alice", "secret",
                                "--favorites", "VPN", "--close"};
  for (auto _ : state) {
    q9proc::Process probe;
    q9proc::StartOptions options;
    options.captureOutput = true;
    options.discardErrors = true;
    std::streamoff from = LogSize(w.Log());
    const double startMs = NowMs();
    auto start = Clock::now();
    probe.Start(argv, options);
    double seconds = 0;
    while (probe.Wait(1ms) == q9proc::WaitResult::TimedOut) {
      if (seconds == 0 && probe.Output().find("\nfavorite ") != std::string::npos)
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    }
    if (seconds == 0 && probe.Output().find("\nfavorite ") != std::string::npos)
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (seconds == 0) {
      state.SkipWithError("q9probe did not list the favourites");
      break;
    }
    state.SetIterationTime(seconds);
    if (web) g_probeTimes.push_back(StepTimes(w.Log(), from, startMs, kProbeSteps));
  }
}

void BM_ProbeLogonToFavorites(benchmark::State& state) { ProbeToFavorites(state, false); }
BENCHMARK(BM_ProbeLogonToFavorites)->UseManualTime()->Iterations(1)->Repetitions(kRuns)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_ProbeWebLogonToFavorites(benchmark::State& state) { ProbeToFavorites(state, true); }
BENCHMARK(BM_ProbeWebLogonToFavorites)->UseManualTime()->Iterations(1)->Repetitions(kRuns)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("Q9_UNDER_XVFB")) {
    setenv("Q9_UNDER_XVFB", "1", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    return q9test::RunOnPrivateDisplay(argv, {"-screen", "0", "1024x768x24"});
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  PrintWhereTheTimeGoes();
  benchmark::Shutdown();
  return 0;
}
