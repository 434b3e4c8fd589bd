// FindProxyForURL on an auto-configuration script of 200 rules, per call: the
// suite's script engine beside pacparser (python3-pacparser) on the same
// script and URLs, in the same run. Only address literals are used, so no
// call looks up a name.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "PACParser.h"
#include "process/process.h"

namespace {

// The constructor builds the script and 50 URLs in memory, then writes both to a temporary folder:
// the suite's parser takes the strings, while the Python child process reads the files.
struct Workload {
  std::string script;
  std::vector<std::pair<std::string, std::string>> urls;  // url, host
  std::string dir, scriptPath, urlsPath;

  Workload() {
    script = "function FindProxyForURL(url, host) {\n";
    script += "  if (isPlainHostName(host)) return 'DIRECT';\n";
    for (int i = 0; i < 200; ++i) {
      std::string n = std::to_string(i);
      // Four kinds of rule take turns, 50 of each, so a lookup mixes domain tests, URL patterns,
      // address ranges and level counts.
      switch (i % 4) {
        case 0: script += "  if (dnsDomainIs(host, '.dept" + n + ".corp.test')) return 'PROXY p" + n + ".corp.test:3128';\n"; break;
        case 1: script += "  if (shExpMatch(url, 'http*://*.site" + n + ".example/*')) return 'PROXY q" + n + ".corp.test:8080; DIRECT';\n"; break;
        case 2: script += "  if (shExpMatch(host, '10." + n + ".*') && isInNet(host, '10." + n + ".0.0', '255.255.0.0')) return 'DIRECT';\n"; break;
        // The level limit runs from 6 to 10 (i = 3 gives 9, i = 195 gives 6). The hosts below have
        // at most three dots, so this half costs time without matching.
        default: script += "  if (localHostOrDomainIs(host, 'host" + n + ".corp.test') || dnsDomainLevels(host) > " + std::to_string(6 + i % 5) + ") return 'PROXY r" + n + ".corp.test:3128';\n"; break;
      }
    }
    script += "  return 'PROXY default.corp.test:3128; DIRECT';\n}\n";
    for (int i = 0; i < 50; ++i) {
      // 37 and 220 share no factor, so the 50 values of r differ: 0, 37, 74, and at i = 7, 259 %
      // 220 = 39. A larger r that matches its own rule is found later in the script.
      int r = (i * 37) % 220;  // some fall through every rule
      std::string n = std::to_string(r);
      switch (r % 4) {
        case 0: urls.push_back({"http://www.dept" + n + ".corp.test/index.html", "www.dept" + n + ".corp.test"}); break;
        case 1: urls.push_back({"https://a.site" + n + ".example/path?q=1", "a.site" + n + ".example"}); break;
        case 2: urls.push_back({"http://10." + n + ".1.2/", "10." + n + ".1.2"}); break;
        // The host ends in other.test, not corp.test, so rule r does not match and the lookup runs
        // down to the script's last return.
        default: urls.push_back({"http://host" + n + "/x", "host" + n + ".other.test"}); break;
      }
    }
    // mkdtemp writes the final name into this array, so it can't be a string literal.
    char tmpl[] = "/tmp/q9benchpac.XXXXXX";
    dir = mkdtemp(tmpl);
    scriptPath = dir + "/proxy.pac";
    urlsPath = dir + "/urls.txt";
    // The temporary stream closes at the end of the statement, which leaves the script complete on
    // disk.
    std::ofstream(scriptPath) << script;
    std::ofstream u(urlsPath);
    for (auto& p : urls) u << p.first << " " << p.second << "\n";
  }
  ~Workload() {
    std::remove(scriptPath.c_str());
    std::remove(urlsPath.c_str());
    // rmdir removes an empty folder only, so both files go first.
    rmdir(dir.c_str());
  }
};

Workload& Work() {
  // Built on the first call and shared by both benchmarks; the files stay until the program exits.
  static Workload w;
  return w;
}

void BM_FindProxyForURL_Suite(benchmark::State& state) {
  Workload& w = Work();
  CPACParser* parser = new CPACParser();
  // Frame and script are set up before the timed loop, so parsing the script is not part of the
  // figure.
  if (!parser->InitializeScriptFrame() || !parser->LoadScript(w.script.c_str())) {
    state.SkipWithError("script not loaded");
    parser->Release();
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    auto& u = w.urls[i++ % w.urls.size()];
    char* answer = nullptr;
    if (!parser->FindProxyForURL(u.first.c_str(), u.second.c_str(), &answer)) state.SkipWithError("no answer");
    benchmark::DoNotOptimize(answer);
    std::free(answer);
  }
  state.SetItemsProcessed(state.iterations());
  parser->Release();
}
BENCHMARK(BM_FindProxyForURL_Suite)->Unit(benchmark::kMicrosecond);

// pacparser, timed inside its own process over many calls; the time per call
// is reported as the iteration time.
void BM_FindProxyForURL_Pacparser(benchmark::State& state) {
  Workload& w = Work();
  const int calls = 20000;
  const std::string program =
      "import sys, time, pacparser\n"
      "pacparser.init()\n"
      "pacparser.parse_pac_file(sys.argv[1])\n"
      "urls = [l.split() for l in open(sys.argv[2])]\n"
      "n = int(sys.argv[3])\n"
      "t = time.perf_counter_ns()\n"
      "for i in range(n):\n"
      "    u = urls[i % len(urls)]\n"
      "    pacparser.find_proxy(u[0], u[1])\n"
      "print(time.perf_counter_ns() - t)";
  q9proc::StartOptions options;
  options.captureOutput = true;
  options.discardErrors = true;
  for (auto _ : state) {
    q9proc::RunResult run = q9proc::Run({"/usr/bin/python3", "-c", program, w.scriptPath, w.urlsPath,
                                         std::to_string(calls)},
                                        std::chrono::minutes(5), options);
    // A timeout, a failing exit code or output that is no number all end as 0, which the next test
    // turns into an error.
    long long ns = run.result == q9proc::WaitResult::Exited && run.exitCode == 0 ? std::atoll(run.output.c_str()) : 0;
    if (ns <= 0) {
      state.SkipWithError("pacparser did not run (python3-pacparser)");
      return;
    }
    // Nanoseconds for the whole batch become seconds per call: 40,000,000 ns over 20000 calls is
    // 0.000002 s, shown as 2 us.
    state.SetIterationTime(static_cast<double>(ns) / 1e9 / calls);
  }
  state.SetItemsProcessed(state.iterations());
}
// The iteration count is fixed because the reported time is a few calls' worth at most, while each
// iteration runs a whole Python process; left to itself, the framework would ask for a great many.
BENCHMARK(BM_FindProxyForURL_Pacparser)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
