// One captive-portal test (isCaptive with the web probe, the cache cleared
// each time) against a loopback probe host, beside the curl program fetching
// the same file from the same server into a file, in the same run; each the
// median of 200.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CaptivePortalDetector.h"
#include "loopback_server.h"
#include "process/process.h"
#include "registry/registry.h"

namespace {

// The probe host: one connection at a time, each answered with the probe file.
struct ProbeHost {
  int fd = -1;
  // Stays 0 until the socket is bound and listening; the benchmarks take 0 to mean that the host
  // did not start.
  int port = 0;
  std::string dir;
  // Atomic because the destructor sets it while Serve reads it on the other thread.
  std::atomic<bool> stop{false};
  std::thread thread;

  ProbeHost() {
    char tmpl[] = "/tmp/q9benchcpd.XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("Q9_REGISTRY_ROOT", (dir + "/registry").c_str(), 1);
    ::setenv("Q9_COOKIE_FILE", (dir + "/cookies.txt").c_str(), 1);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // On failure no thread is started; the destructor still closes the socket and removes the
    // directory.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    std::string host = "127.0.0.1:" + std::to_string(port);
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "ActiveWebProbeHost", REG_SZ,
                    host.c_str(), static_cast<DWORD>(host.size() + 1));
    // Started last, since Serve uses fd. A client that connects earlier waits in the listen queue.
    thread = std::thread([this] { Serve(); });
  }
  ~ProbeHost() {
    // The order matters: the thread must have ended before fd is closed, or it would poll a closed
    // descriptor. An idle thread sees the flag within about 50 ms.
    stop = true;
    if (thread.joinable()) thread.join();
    if (fd >= 0) ::close(fd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void Serve() {
    // Content-Length is the five letters of "avail" and the newline.
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\navail\n";
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // The timeout only bounds how late stop is noticed; a waiting connection ends the poll at
      // once.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string request;
      // The request is read before the answer, since closing a socket with unread input can reset
      // the connection and lose the answer.
      q9doctest::ReadRequestHead(c, &request);
      ssize_t ignored = ::write(c, answer.data(), answer.size());
      (void)ignored;
      ::close(c);
    }
  }
  // Serve does not look at the path: each request gets the same answer.
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/product/avail.txt"; }
};

ProbeHost& Host() {
  static ProbeHost h;
  return h;
}

void BM_isCaptive(benchmark::State& state) {
  ProbeHost& h = Host();
  if (!h.port) return state.SkipWithError("probe host did not start");
  CCaptivePortalDetector detector;
  for (auto _ : state) {
    // Inside the timed loop, so clearing the cache is part of the figure.
    detector.ClearCache();
    int status = 0;
    if (detector.isCaptive(&status, FALSE) != 0 || status != 200) state.SkipWithError("probe failed");
  }
}
// One iteration per repetition makes each of the 200 samples a single test, so the median is not
// taken over averages.
BENCHMARK(BM_isCaptive)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(1)->Repetitions(200)
    ->ReportAggregatesOnly(true);

void BM_CurlFetch(benchmark::State& state) {
  ProbeHost& h = Host();
  if (!h.port) return state.SkipWithError("probe host did not start");
  const std::string file = h.dir + "/curl.txt";
  // The --noproxy option keeps proxy settings in the environment from sending the loopback request
  // elsewhere.
  const std::vector<std::string> curl{"curl", "-s", "--noproxy", "*", "-o", file, h.Url()};
  q9proc::StartOptions search;
  search.searchPath = true;
  for (auto _ : state) {
    if (q9proc::Run(curl, std::chrono::seconds(30), search).exitCode != 0) state.SkipWithError("curl failed");
  }
}
BENCHMARK(BM_CurlFetch)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(1)->Repetitions(200)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
