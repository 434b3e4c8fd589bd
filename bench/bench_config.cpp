// The configuration download: 50 LoadConfiguration2 calls on one session
// object against the simulated gateway over TLS (the connection kept from one
// download to the next), beside the curl program fetching the same address
// 50 times in one run (which keeps its connection too), each download timed
// by curl itself (time_total). The figures to compare are the real_time of
// the two _median rows (goal: the session object's within 1.5x of curl's).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ZadEzorirEx.h"
#include "gateway_process.h"
#include "process/process.h"
#include "u_processinit.h"
#include "win/codepage.h"
#include "wininet/wininet.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDownloads = 50;

struct World {
  std::string dir;
  std::unique_ptr<q9gw::GatewayProcess> gateway;
  std::string url;

  World() {
    char tmpl[] = "/tmp/q9benchconfig.XXXXXX";
    dir = mkdtemp(tmpl);
    for (const char* name : {"Q9_REGISTRY_ROOT", "TMPDIR", "XDG_DATA_HOME"}) setenv(name, dir.c_str(), 1);
    gateway = std::make_unique<q9gw::GatewayProcess>();
    setenv("SSL_CERT_FILE", gateway->caFile().c_str(), 1);
    url = "https://localhost:" + std::to_string(gateway->httpsPort());
    InitProcessEventHandler();
  }
  ~World() {
    gateway.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& TheWorld() {
  static World w;
  return w;
}

class Quiet : public IZadEzorirCfgManagerCallback {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = riid == IID_IUnknown || riid == IID_IZadEzorirCfgManagerCallback ? this : nullptr;
    return *out ? S_OK : E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  LONG OnProgress(LONG, LONG, LONG) override { return 1; }
  HRESULT OnServerResolved(BSTR) override { return 1; }
};

void BM_LoadConfiguration2(benchmark::State& state) {
  World& w = TheWorld();
  // One session object for every repetition: its connection stays open between downloads.
  static CComPtr<IZadEzorirCfgManagerEx2> manager;
  if (!manager)
    q9com::CreateObject<CZadEzorirEx>(nullptr, IID_IZadEzorirCfgManagerEx2, reinterpret_cast<void**>(&manager));
  Quiet callback;
  CComBSTR url(Utf8ToWide(w.url.c_str()).c_str()), file(Utf8ToWide((w.dir + "/config.q9c").c_str()).c_str());
  for (auto _ : state) {
    auto start = Clock::now();
    HRESULT hr = manager->LoadConfiguration2(url, file, &callback);
    auto end = Clock::now();
    if (FAILED(hr)) {
      state.SkipWithError("the download failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}

// curl's own time of each of its downloads, one run for all of them; each
// repetition reports the next one.
void BM_CurlProgramSameDownloads(benchmark::State& state) {
  World& w = TheWorld();
  static std::vector<double> times;
  static std::size_t next = 0;
  if (times.empty()) {
    std::vector<std::string> argv{"curl", "-s", "--cacert", w.gateway->caFile(), "-w", "%{time_total}\n"};
    const std::string address = w.url + "/pre/config.php?version=2.0";
    for (int i = 0; i < kDownloads; ++i) argv.insert(argv.end(), {address, "-o", "/dev/null"});
    q9proc::StartOptions options;
    options.searchPath = true;
    options.captureOutput = true;
    options.discardErrors = true;
    q9proc::RunResult run = q9proc::Run(argv, std::chrono::minutes(2), options);
    if (run.result != q9proc::WaitResult::Exited || run.exitCode != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    std::istringstream lines(run.output);
    for (double t; lines >> t;) times.push_back(t);
  }
  for (auto _ : state) {
    if (next >= times.size()) {
      state.SkipWithError("curl gave fewer times than downloads");
      break;
    }
    state.SetIterationTime(times[next++]);
  }
}

}  // namespace

BENCHMARK(BM_LoadConfiguration2)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kDownloads)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CurlProgramSameDownloads)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kDownloads)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
