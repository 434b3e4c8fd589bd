// A 100 MiB download on loopback: the URL connector (URLConnectEx::DownloadFile)
// beside the curl program, from the same server into a file, in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "URLConnect.h"
#include "process/process.h"

// Downloads the same body to the same path with the in-process connector and with a curl child
// process, and checks the file's size after each transfer. The first call to Srv() makes a
// temporary folder, points the registry and cookie settings into it, starts a Python server and
// reads its port; both benchmarks make that call before anything else. The server and folder last
// until the program exits.
extern char** environ;

namespace {

constexpr long long kBytes = 100ll << 20;

// The connector tests' loopback server, started once for the run.
struct Server {
  // These defaults mark what did not start: the destructor skips a pid or descriptor of -1, and
  // the benchmarks take port 0 as no server.
  pid_t pid = -1;
  int port = 0;
  int stdinFd = -1;
  std::string dir;

  Server() {
    char tmpl[] = "/tmp/q9benchdl.XXXXXX";
    dir = mkdtemp(tmpl);
    setenv("Q9_REGISTRY_ROOT", (dir + "/registry").c_str(), 1);
    setenv("Q9_COOKIE_FILE", (dir + "/cookies.txt").c_str(), 1);
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = Q9_CONNECTOR_PEER;
    char* argv[] = {const_cast<char*>("python3"), script.data(), nullptr};
    if (posix_spawnp(&pid, "python3", &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end closed, a child that exits early ends the wait below at once
    // instead of after 15 seconds.
    close(out[1]);
    close(in[0]);
    stdinFd = in[1];
    char line[64] = {};
    pollfd p{out[0], POLLIN, 0};
    // At most 63 bytes go into the zeroed buffer, so atoi finds a terminator; text that is not a
    // number leaves the port 0.
    if (poll(&p, 1, 15000) > 0 && read(out[0], line, sizeof line - 1) > 0) port = std::atoi(line);
    close(out[0]);
  }
  ~Server() {
    if (stdinFd >= 0) close(stdinFd);
    // The test matters because kill with -1 would signal every process this user may signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (ec) std::fprintf(stderr, "cleanup failed\n");
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/body?n=" + std::to_string(kBytes); }
  std::string File() const { return dir + "/download.bin"; }
};

Server& Srv() {
  static Server s;
  return s;
}

long long SizeOf(const std::string& path) {
  struct stat st{};
  // A missing file gives -1, which can't equal kBytes and so counts as a failed download.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void BM_Download100MiB_URLConnectEx(benchmark::State& state) {
  Server& s = Srv();
  if (!s.port) return state.SkipWithError("server did not start");
  std::string url = s.Url(), file = s.File();
  for (auto _ : state) {
    URLConnectEx connector(INTERNET_OPEN_TYPE_DIRECT);
    int rc = connector.DownloadFile(url.c_str(), file.c_str());
    if (rc != 0 || SizeOf(file) != kBytes) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
// Wall time is used because the server's share of the work runs in another process.
BENCHMARK(BM_Download100MiB_URLConnectEx)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Download100MiB_Curl(benchmark::State& state) {
  Server& s = Srv();
  if (!s.port) return state.SkipWithError("server did not start");
  // The "*" turns off proxies set in the environment, to match the connector's direct access.
  const std::vector<std::string> curl{"curl", "-s", "--noproxy", "*", "-o", s.File(), s.Url()};
  q9proc::StartOptions search;
  search.searchPath = true;
  for (auto _ : state) {
    // Without a fail option curl exits with 0 even on an HTTP error page, so the size is checked
    // too.
    if (q9proc::Run(curl, std::chrono::minutes(5), search).exitCode != 0 || SizeOf(s.File()) != kBytes)
      state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(BM_Download100MiB_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
