// The log reader on a large log written by the shared logger (1 GB unless
// Q9_LOGVIEW_BENCH_MB says otherwise), each figure beside a peer doing the
// same work on the same file in the same run:
//   opening to the last record's arrival     beside grep -c ''
//   a substring refilter                     beside grep -ciF
//   a level exclusion                        beside grep -vc
//   reaching the last record (the files' ends  beside less +G in a pseudo-terminal
//   are shown first, while the rest is read)
// The counter rss_per_file_byte is the memory the records take (resident
// growth over the file's size). The log is made once in
// Q9_LOGVIEW_BENCH_DIR (default /tmp/q9logviewbench) and kept for later runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogParser.h"
#include "LogViewText.h"
#include "m_filelog.h"
#include "m_registry.h"
#include "process/process.h"

namespace {

std::uint64_t TargetBytes() {
  const char* mb = std::getenv("Q9_LOGVIEW_BENCH_MB");
  return (mb ? std::strtoull(mb, nullptr, 10) : 1024ull) << 20;
}

long ResidentKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

// The log, written through the shared logger by four threads with the levels of a real log.
const std::string& LogFile() {
  static std::string path = [] {
    const char* d = std::getenv("Q9_LOGVIEW_BENCH_DIR");
    std::string dir = d ? d : "/tmp/q9logviewbench";
    std::filesystem::create_directories(dir + "/tmp");
    std::filesystem::create_directories(dir + "/reg");
    ::setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
    ::setenv("Q9_REGISTRY_ROOT", (dir + "/reg").c_str(), 1);
    std::string file = dir + "/tmp/logterminal.txt";
    std::uint64_t want = TargetBytes();
    std::error_code ec;
    if (std::filesystem::file_size(file, ec) >= want && !ec) return file;
    std::filesystem::remove(file, ec);
    AddRegistryDWORDValueA(HKEY_CURRENT_USER, kLogSettingsKey, "MaxLogFileSize", 0x7FFFFFFF);
    AddRegistryDWORDValueA(HKEY_CURRENT_USER, kLogSettingsKey, "LogLevel", 100);
    UClientFileErrorLog log;
    log.Open("BENCH", "w");
    std::atomic<bool> full{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
      writers.emplace_back([&, w] {
        static const int kLevels[] = {48, 48, 80, 80, 80, 2, 48, 1};
        std::string line;
        for (long i = 0; !full.load(std::memory_order_relaxed); ++i) {
          int level = kLevels[i % 8];
          line = std::to_string(level) + ", \\u_socketchannel.cpp, 412, USocketChannel::Connect, connect to gateway.example.net:443, writer " +
                 std::to_string(w) + ", line " + std::to_string(i) + "\n";
          log.Write(line.c_str());
          if (i % 4096 == 0 && w == 0 && std::filesystem::file_size(file, ec) >= want) full = true;
        }
      });
    for (auto& t : writers) t.join();
    log.Close();
    return file;
  }();
  return path;
}

class Waiter : public CLogParser::CallbackIface {
 public:
  void OnRecordsAdded(std::size_t count) override { if (count) last = count; }
  void OnProgress(int) override {}
  std::atomic<std::size_t> last{0};
};

void WaitForPass(CLogParser& p, std::uint64_t n) {
  while (p.CompletedPasses() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void RunPeer(benchmark::State& state, const std::vector<std::string>& args) {
  for (auto _ : state) {
    q9proc::StartOptions o;
    o.searchPath = true;
    // Into a pipe: grep stops at the first match when its output is /dev/null.
    o.captureOutput = true;
    q9proc::RunResult r = q9proc::Run(args, std::chrono::minutes(5), o);
    if (r.result != q9proc::WaitResult::Exited || r.exitCode > 1) state.SkipWithError("the peer failed");
  }
}

// The file's last line, without its line end.
std::string LastLine(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(-400, std::ios::end);
  std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  tail.erase(tail.find_last_not_of("\r\n") + 1);
  return tail.substr(tail.rfind('\n') + 1);
}

// Opens the log afresh in each iteration and times it until reach(parser)
// returns; the parser is made, looked at by after(parser) and dropped
// outside the timed part (closing is not opening).
template <typename Reach, typename After>
void OpenEachTime(benchmark::State& state, Reach reach, After after) {
  for (auto _ : state) {
    state.PauseTiming();
    CLogFilter filter;
    auto parser = std::make_unique<CLogParser>(&filter);
    state.ResumeTiming();
    parser->Open({LogFile()});
    reach(*parser);
    state.PauseTiming();
    after(*parser);
    parser.reset();
    state.ResumeTiming();
  }
}

void BM_OpenToLastRecord(benchmark::State& state) {
  const std::string& file = LogFile();
  long before = ResidentKb();
  std::size_t count = 0;
  long grown = 0;
  OpenEachTime(
      state,
      [&](CLogParser& parser) {
        WaitForPass(parser, 1);
        count = parser.GetRecordCount();
        const CLogRecord* last = nullptr;
        if (!count || !parser.GetLogRecord(count - 1, &last)) state.SkipWithError("no records");
        else benchmark::DoNotOptimize(q9logview::FormatRecordText(*last));
      },
      [&](CLogParser&) { grown = ResidentKb() - before; });
  state.counters["records"] = static_cast<double>(count);
  state.counters["rss_per_file_byte"] = grown * 1024.0 / static_cast<double>(std::filesystem::file_size(file));
}
BENCHMARK(BM_OpenToLastRecord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// From the start of reading until the file's last record is in the list the view shows.
void BM_ReachLastRecord(benchmark::State& state) {
  const std::string lastLine = LastLine(LogFile());
  OpenEachTime(
      state,
      [&](CLogParser& parser) {
        auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        for (;;) {
          std::size_t count = parser.GetRecordCount();
          const CLogRecord* last = nullptr;
          // (its message, which names the writer and the line number, ends the file's last line)
          if (count && parser.GetLogRecord(count - 1, &last) && !last->GetMessage().empty() &&
              std::string_view(lastLine).ends_with(last->GetMessage())) {
            benchmark::DoNotOptimize(q9logview::FormatRecordText(*last));
            return;
          }
          if (std::chrono::steady_clock::now() > end) {
            state.SkipWithError("the last record did not come");
            return;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      },
      [](CLogParser&) {});
}
BENCHMARK(BM_ReachLastRecord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Peer_GrepCountLines(benchmark::State& state) { RunPeer(state, {"grep", "-c", "", LogFile()}); }
BENCHMARK(BM_Peer_GrepCountLines)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A parser that keeps the log open for the refilters.
struct OpenLog {
  CLogFilter filter;
  Waiter waiter;
  CLogParser parser{&filter, &waiter};
  OpenLog() {
    parser.Open({LogFile()});
    WaitForPass(parser, 1);
  }
  void Refilter() {
    std::uint64_t passes = parser.CompletedPasses();
    waiter.last = 0;
    parser.Refilter();
    while (waiter.last == 0 && parser.GetRecordCount() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    (void)passes;
  }
};
OpenLog& Opened() {
  static OpenLog log;
  return log;
}

void BM_RefilterSubstring(benchmark::State& state) {
  OpenLog& o = Opened();
  for (auto _ : state) {
    o.filter.SetText("WRITER 2, LINE 99");
    o.Refilter();
  }
  state.counters["records"] = static_cast<double>(o.parser.GetRecordCount());
  o.filter.SetText("");
  o.Refilter();
}
BENCHMARK(BM_RefilterSubstring)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Peer_GrepIgnoreCaseFixed(benchmark::State& state) {
  RunPeer(state, {"grep", "-ciF", "WRITER 2, LINE 99", LogFile()});
}
BENCHMARK(BM_Peer_GrepIgnoreCaseFixed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_RefilterLevel(benchmark::State& state) {
  OpenLog& o = Opened();
  for (auto _ : state) {
    o.filter.AddLevel(80);
    o.Refilter();
    state.PauseTiming();
    o.filter.RemoveLevel(80);
    state.ResumeTiming();
  }
  o.Refilter();
}
BENCHMARK(BM_RefilterLevel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Peer_GrepInvertCount(benchmark::State& state) { RunPeer(state, {"grep", "-vc", ", 80, ", LogFile()}); }
BENCHMARK(BM_Peer_GrepInvertCount)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// less +G in a pseudo-terminal, until the file's last line is on the screen.
void BM_Peer_LessToEnd(benchmark::State& state) {
  const std::string& file = LogFile();
  std::string lastLine = LastLine(file);
  lastLine = lastLine.substr(lastLine.rfind("line "));  // the end of it, as the screen shows it
  for (auto _ : state) {
    int master = -1;
    winsize ws{50, 400, 0, 0};
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      ::setenv("TERM", "xterm", 1);
      ::setenv("LESS", "", 1);
      ::execlp("less", "less", "+G", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string screen;
    char buf[65536];
    auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (screen.find(lastLine) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      screen.append(buf, static_cast<std::size_t>(n));
      if (screen.size() > (1u << 20)) screen.erase(0, screen.size() - 65536);
    }
    if (screen.find(lastLine) == std::string::npos) state.SkipWithError("less did not show the last line");
    state.PauseTiming();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Peer_LessToEnd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
