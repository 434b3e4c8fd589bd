// The shared log file against spdlog's basic file sink: lines per second from
// one writer and from four writer processes, each line written and flushed on
// its own. The four-process runs also check afterwards that no line was lost
// or mixed with another; the last benchmark runs the two in turns and gives
// their ratio.
#include <benchmark/benchmark.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.h"
#include "m_filelog.h"
#include "m_registry.h"

namespace {

constexpr int kLinesPerProcess = 20000;
constexpr int kProcesses = 4;

// A private temporary folder and settings store for the whole run.
struct Environment {
  Environment() {
    char tmpl[] = "/tmp/q9logbench.XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directory(dir + "/tmp");
    std::filesystem::create_directory(dir + "/reg");
    std::filesystem::create_directory(dir + "/spd");
    ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
    ::setenv("Q9_REGISTRY_ROOT", (dir + "/reg").c_str(), 1);
    // Large enough that no run rotates: spdlog's basic sink does not either.
    AddRegistryDWORDValueA(HKEY_CURRENT_USER, kLogSettingsKey, "MaxLogFileSize", 0x7FFFFFFF);
    AddRegistryDWORDValueA(HKEY_CURRENT_USER, kLogSettingsKey, "LogLevel", 31);
  }
  ~Environment() { std::filesystem::remove_all(dir); }
  std::string dir;
};

Environment& Env() {
  static Environment env;
  return env;
}

// The body of a typical detailed line, as a logging site builds it.
std::string Body(int writer, int i) {
  return "1, \\u_socketchannel.cpp, 412, USocketChannel::Connect, connect to gateway.example.net:443 failed, writer " +
         std::to_string(writer) + ", line " + std::to_string(i) + "\n";
}

void WriteQ9(int writer, int lines) {
  UClientFileErrorLog log;
  log.Open("BENCH", "w");
  for (int i = 0; i < lines; ++i) {
    std::string line = Body(writer, i);
    log.Write(line.c_str());
  }
  log.Close();
}

// spdlog's lines are as long as the shared log's: the same prefix (the hour
// zero-padded where ours pads with a space), in UTC, each line ended by CR LF
// and flushed on its own, as the shared log's line is in the file when its
// call returns.
void UseLogFormat(spdlog::logger& logger) {
  logger.set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%d,%H:%M:%S:%e, %P,%t,BENCH, %v",
                                                                   spdlog::pattern_time_type::utc, "\r\n"));
  logger.flush_on(spdlog::level::trace);
}

void WriteSpdlog(int writer, int lines, const std::string& path) {
  auto logger = spdlog::basic_logger_mt("bench" + std::to_string(writer) + "-" + std::to_string(::getpid()), path);
  UseLogFormat(*logger);
  for (int i = 0; i < lines; ++i) {
    std::string line = Body(writer, i);
    line.pop_back();  // spdlog adds its own line end
    logger->info(line);
  }
  spdlog::drop(logger->name());
}

// Checks that every writer's lines are all there, whole and in order.
bool CheckFile(const std::string& path, int writers, int lines, std::string& problem) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::vector<int> next(static_cast<std::size_t>(writers), 0);
  const std::regex re(R"(^\d{4}-\d\d-\d\d,[ \d]\d:\d\d:\d\d:\d{3}, \d+,\d+,BENCH, (?:\d+,,,, .*|1, \\u_socketchannel\.cpp, 412, USocketChannel::Connect, connect to gateway\.example\.net:443 failed, writer (\d+), line (\d+))\r?$)");
  bool started = false;
  while (std::getline(in, line)) {
    // The system description opens a new file, before the first line.
    if (!started && line.find(",BENCH, ") == std::string::npos) continue;
    started = true;
    std::smatch m;
    if (!std::regex_match(line, m, re)) {
      problem = "broken line: " + line.substr(0, 120);
      return false;
    }
    if (!m[1].matched) continue;  // a header line
    int w = std::stoi(m[1].str());
    int i = std::stoi(m[2].str());
    if (w >= writers || i != next[static_cast<std::size_t>(w)]) {
      problem = "lost or repeated line before: " + line.substr(0, 120);
      return false;
    }
    next[static_cast<std::size_t>(w)] = i + 1;
  }
  for (int w = 0; w < writers; ++w)
    if (next[static_cast<std::size_t>(w)] != lines) {
      problem = "writer " + std::to_string(w) + " has " + std::to_string(next[static_cast<std::size_t>(w)]) + " lines";
      return false;
    }
  return true;
}

// The writer processes, each writing its lines; returns once all have ended.
template <typename Writer>
void WriteFromProcesses(Writer writer) {
  std::vector<pid_t> children;
  for (int w = 0; w < kProcesses; ++w) {
    pid_t p = ::fork();
    if (p == 0) {
      writer(w, kLinesPerProcess);
      ::_exit(0);
    }
    children.push_back(p);
  }
  for (pid_t p : children) ::waitpid(p, nullptr, 0);
}

template <typename Writer>
void RunProcesses(benchmark::State& state, const std::string& path, Writer writer) {
  std::string problem;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
    WriteFromProcesses(writer);
    state.PauseTiming();
    if (!CheckFile(path, kProcesses, kLinesPerProcess, problem)) {
      state.SkipWithError(problem.c_str());
      break;
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kProcesses * kLinesPerProcess);
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kProcesses * kLinesPerProcess,
                         benchmark::Counter::kIsRate);
}

void BM_Q9LogOneWriter(benchmark::State& state) {
  Env();
  UClientFileErrorLog log;
  log.Open("BENCH", "w");
  std::string line = Body(0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(log.Write(line.c_str()));
  log.Close();
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_SpdlogOneWriter(benchmark::State& state) {
  std::string path = Env().dir + "/spd/one.txt";
  auto logger = spdlog::basic_logger_mt("one", path);
  UseLogFormat(*logger);
  std::string line = Body(0, 0);
  line.pop_back();
  for (auto _ : state) logger->info(line);
  spdlog::drop("one");
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Q9LogFourProcesses(benchmark::State& state) {
  std::string path = Env().dir + "/tmp/logterminal.txt";
  RunProcesses(state, path, [](int w, int n) { WriteQ9(w, n); });
}

void BM_SpdlogFourProcesses(benchmark::State& state) {
  std::string path = Env().dir + "/spd/four.txt";
  RunProcesses(state, path, [&](int w, int n) { WriteSpdlog(w, n, path); });
}

// One run of four writer processes to a new file: its time in seconds, or a
// negative number when a line was lost or broken.
template <typename Writer>
double TimedProcesses(const std::string& path, Writer writer) {
  std::filesystem::remove(path);
  const auto start = std::chrono::steady_clock::now();
  WriteFromProcesses(writer);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string problem;
  return CheckFile(path, kProcesses, kLinesPerProcess, problem) ? seconds : -1;
}

// The two four-process runs taking turns, so that both see the same machine:
// the medians of 9 runs each (lines per second) and the shared log's speed as
// a multiple of spdlog's (goal: at least 1.0).
void BM_FourProcessesBesideSpdlog(benchmark::State& state) {
  const std::string q9 = Env().dir + "/tmp/logterminal.txt", spd = Env().dir + "/spd/turns.txt";
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int i = 0; i < 9; ++i) {
      const double a = TimedProcesses(q9, [](int w, int n) { WriteQ9(w, n); });
      const double b = TimedProcesses(spd, [&](int w, int n) { WriteSpdlog(w, n, spd); });
      if (a < 0 || b < 0) {
        state.SkipWithError("a line was lost or broken");
        return;
      }
      ours.push_back(a);
      theirs.push_back(b);
    }
  }
  const double lines = static_cast<double>(kProcesses) * kLinesPerProcess;
  const double q9Median = q9bench::Median(ours), spdlogMedian = q9bench::Median(theirs);
  state.counters["q9_lines_per_s"] = lines / q9Median;
  state.counters["spdlog_lines_per_s"] = lines / spdlogMedian;
  state.counters["speed_ratio"] = spdlogMedian / q9Median;
}

}  // namespace

BENCHMARK(BM_Q9LogOneWriter);
BENCHMARK(BM_SpdlogOneWriter);
BENCHMARK(BM_Q9LogFourProcesses)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SpdlogFourProcesses)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FourProcessesBesideSpdlog)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_MAIN();
