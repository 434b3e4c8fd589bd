// A whole session's start, driven by the client program, beside q9probe doing
// the same session without the client (logon: the classic logon; weblogon:
// the gateway's pages in the embedded browser, as the client logs on): from
// the start of the process to the favourites listed (the client's "Retrieved
// favorite" line in the shared log; the probe's "favorite" line), against
// the simulated gateway on loopback over TLS. The client runs on a private X server, gets its server,
// user and password as the control program gives them, and is asked to end
// (closing the session) after each run. The figures to compare are the
// medians of 20 runs ("real_time" of the _median rows); goal: the client adds
// under 150 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gateway_process.h"
#include "msg/remote.h"
#include "msg/window.h"
#include "process/process.h"
#include "registry/registry.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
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

// One client run: start to favourites listed; the client is then asked to end and waited for.
double ClientRun(World& w, bool* ok) {
  std::streamoff from = LogSize(w.Log());
  q9proc::Process client;
  q9proc::StartOptions options;
  options.discardOutput = options.discardErrors = true;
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
  if (first) ClientRun(w, &ok);  // registers the library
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
  benchmark::Shutdown();
  return 0;
}
