// Extracting a 50 MiB cabinet: the package installer beside cabextract on
// the same file, in the same run. Both write the same files to disk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cabinstaller.h"
#include "process/process.h"

namespace fs = std::filesystem;

namespace {

// Builds the cabinet once and shares it between both benchmarks. Everything lives under one
// temporary directory, which the destructor removes whole.
struct Package {
  std::string dir, cab, peerOut;
  Package() {
    char tmpl[] = "/tmp/q9benchcab.XXXXXX";
    dir = mkdtemp(tmpl);
    std::string src = dir + "/src";
    fs::create_directories(src + "/sub");
    // Text-like data that compresses about as well as program files do.
    std::mt19937 rng(7);
    const char* words[] = {"component", "install", "0x7f3a", "section", "value", "\x01\x02\x03", "registry", "=",
                           "\n",        "  ",      "signed", "cabinet"};
    std::vector<std::string> gcab{"gcab", "-c", "-z", dir + "/pkg.cab"};
    std::size_t total = 0;
    // Each file stops at 5 MiB or at most 8 bytes past it, as the longest word has 9 characters,
    // so the loop makes ten files. Those with a number divisible by 3 go at the top, the others in
    // sub: file0.bin, sub/file1.bin, sub/file2.bin, file3.bin.
    for (int f = 0; total < (50u << 20); ++f) {
      std::string name = (f % 3 ? "sub/file" : "file") + std::to_string(f) + ".bin";
      std::string data;
      while (data.size() < (5u << 20)) {
        if (rng() % 4 == 0) data.push_back(static_cast<char>(rng()));
        else data += words[rng() % 12];
      }
      std::ofstream(src + "/" + name, std::ios::binary) << data;
      total += data.size();
      gcab.push_back(name);
    }
    // The names in gcab's list are relative to src, so it must run there; the cabinet's own path
    // is absolute.
    q9proc::StartOptions inSource;
    inSource.workingDirectory = src;
    inSource.searchPath = true;
    if (q9proc::Run(gcab, std::chrono::minutes(5), inSource).exitCode != 0) std::fprintf(stderr, "gcab failed\n");
    // The cabinet gets a directory to itself, because CleanOutputs deletes everything else it
    // finds beside it.
    cab = dir + "/pkg/pkg.cab";
    fs::create_directories(dir + "/pkg");
    fs::rename(dir + "/pkg.cab", cab);
    peerOut = dir + "/peer";
    bytes = static_cast<std::int64_t>(total);
  }
  ~Package() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void CleanOutputs() {
    std::error_code ec;
    // The iterator's paths begin with the same dir + "/pkg" text as cab, so the comparison spares
    // the cabinet.
    for (auto& e : fs::directory_iterator(dir + "/pkg"))
      if (e.path() != cab) fs::remove_all(e.path(), ec);
    fs::remove_all(peerOut, ec);
  }
  std::int64_t bytes = 0;
};

Package& Pkg() {
  // Built on the first call, which both benchmarks make before their timed loops.
  static Package p;
  return p;
}

void BM_ExtractCAB_Suite(benchmark::State& state) {
  Package& p = Pkg();
  for (auto _ : state) {
    UCABInstaller installer;
    int rc = installer.ExtractCAB(p.cab.c_str());
    if (rc != 0) state.SkipWithError("ExtractCAB failed");
    // Deleting the outputs is not timed, and each iteration starts without the files of the last.
    state.PauseTiming();
    p.CleanOutputs();
    state.ResumeTiming();
  }
  // Counts the bytes put into the cabinet, not its compressed size.
  state.SetBytesProcessed(state.iterations() * p.bytes);
}
BENCHMARK(BM_ExtractCAB_Suite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_ExtractCAB_Cabextract(benchmark::State& state) {
  Package& p = Pkg();
  const std::vector<std::string> cabextract{"cabextract", "-q", "-d", p.peerOut, p.cab};
  q9proc::StartOptions search;
  search.searchPath = true;
  for (auto _ : state) {
    // The time includes starting the cabextract process, hence the wall clock (UseRealTime) for
    // both benchmarks.
    if (q9proc::Run(cabextract, std::chrono::minutes(5), search).exitCode != 0)
      state.SkipWithError("cabextract failed");
    state.PauseTiming();
    p.CleanOutputs();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * p.bytes);
}
BENCHMARK(BM_ExtractCAB_Cabextract)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
