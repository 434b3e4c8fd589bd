// TLS beside OpenSSL's own tools, against one "openssl s_server" in the same run:
//   full handshakes per second: the TLS channel as q9probe tls builds it (socket
//   channel, TLS channel, process event handler; in-process, one connection
//   after another) beside "openssl s_time -new";
//   bulk read: a 64 MiB file through the TLS channel beside "openssl s_client".
// The figures to compare are the medians of the counters handshakes_per_second
// and MiB_per_second.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "m_dlg.h"
#include "process/process.h"
#include "tls_peer.h"
#include "u_eventhandlerimpl.h"
#include "u_processinit.h"
#include "u_socket.h"
#include "u_socketchannel.h"
#include "u_sslsocket.h"

namespace {

using Clock = std::chrono::steady_clock;
// 67,108,864 bytes, a whole number of the 1 MiB chunks that main writes.
constexpr std::size_t kBulkBytes = 64u << 20;

struct World {
  std::string dir;
  std::unique_ptr<q9tlstest::SServer> server;
};
// Points at main's local object; main sets it and starts the server before the benchmarks run,
// since each of them reads the port through it.
World* g_world = nullptr;

// The peer program with stdin from a file (or /dev/null) and its output kept
// or dropped; its wall time.
double TimedRun(const std::vector<std::string>& argv, const std::string& input, std::string* output) {
  // The time covers starting the process and collecting its output as well as the TLS work. On -1
  // the output string is left untouched.
  q9proc::StartOptions options;
  options.searchPath = true;
  options.inputFile = input.empty() ? "/dev/null" : input;
  options.captureOutput = output != nullptr;
  options.discardOutput = output == nullptr;
  options.discardErrors = true;
  auto start = Clock::now();
  q9proc::RunResult run = q9proc::Run(argv, std::chrono::minutes(5), options);
  if (run.result == q9proc::WaitResult::Failed) return -1;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (output) *output = run.output;
  return seconds;
}

// The members must stay in this order: each layer holds a pointer to the one before it, so the
// socket is built first and destroyed last. The properties are set in the constructor, before a
// caller can open the channel.
struct Stack {
  Stack() : channel(&socket), tls(&channel) {
    UPropertyList list;
    list.setValue("TunnelHost", "127.0.0.1");
    list.setValue("TunnelPort", std::to_string(g_world->server->port()).c_str());
    list.setValue("ServerName", "localhost");
    tls.setProperties(list);
  }
  USocketEx socket;
  USocketChannel channel;
  USSLSocket tls;
};

void BM_Handshake_TlsChannel(benchmark::State& state) {
  std::int64_t done = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    // A new stack for each iteration, so building and destroying the three layers count in the
    // rate along with the handshake.
    Stack s;
    if (s.tls.Open() != 0) {
      state.SkipWithError("handshake failed");
      break;
    }
    s.tls.Close();
    ++done;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Completed handshakes over the loop's wall time: 2000 in 5 s gives 400.
  state.counters["handshakes_per_second"] = done / seconds;
}
// The minimum of 5 s matches the "-time 5" given to s_time, so both sides measure over a similar
// span.
BENCHMARK(BM_Handshake_TlsChannel)->MinTime(5)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Handshake_OpensslSTime(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    double wall = TimedRun({"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(g_world->server->port()),
                            "-new", "-time", "5"},
                           "", &out);
    std::smatch m;
    // The count is taken from the tool's text, the rate from our own wall time. A run that failed
    // leaves the text empty, so this search stops it before its wall time of -1 is divided by.
    if (!std::regex_search(out, m, std::regex("(\\d+) connections in"))) {
      state.SkipWithError(("s_time said: " + out).c_str());
      break;
    }
    double connections = std::stod(m[1]);
    state.counters["handshakes_per_second"] = connections / wall;
  }
}
// One iteration is enough, as s_time itself repeats connections for 5 s.
BENCHMARK(BM_Handshake_OpensslSTime)->Iterations(1)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BulkRead_TlsChannel(benchmark::State& state) {
  std::size_t total = 0;
  double seconds = 0;
  std::vector<char> buf(64 * 1024);
  for (auto _ : state) {
    // The clock starts before the stack is built, so each transfer includes its own handshake.
    auto start = Clock::now();
    Stack s;
    if (s.tls.Open() != 0) {
      state.SkipWithError("handshake failed");
      break;
    }
    const char request[] = "GET /big.bin HTTP/1.0\r\n\r\n";
    // The length leaves out the string's terminating zero, which is not part of the request.
    s.tls.Write(request, 0, sizeof(request) - 1);
    std::size_t got = 0;
    // Reads until isAvailable gives 0 or Read gives a negative value; a read of 0 bytes adds
    // nothing and asks again. How the loop ended is not looked at: the byte count below decides
    // whether the file came through.
    for (;;) {
      int a = s.tls.isAvailable(10000);
      if (a == 0) break;
      int n = s.tls.Read(buf.data(), static_cast<int>(buf.size()));
      if (n < 0) break;
      got += static_cast<std::size_t>(n);
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    // The count includes the response's header, so a full transfer is somewhat over 64 MiB; hence
    // a lower bound and not an exact comparison.
    if (got < kBulkBytes) {
      state.SkipWithError("short read");
      break;
    }
    total += got;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  // Five iterations of 64 MiB in 2 s give about 160.
  state.counters["MiB_per_second"] = total / seconds / (1 << 20);
}
BENCHMARK(BM_BulkRead_TlsChannel)->Iterations(5)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BulkRead_OpensslSClient(benchmark::State& state) {
  std::string request = g_world->dir + "/request.txt";
  // The stream closes at the end of the statement, so the request is on disk before the first
  // client takes it as its input.
  std::ofstream(request) << "GET /big.bin HTTP/1.0\r\n\r\n";
  double seconds = 0;
  std::size_t total = 0;
  for (auto _ : state) {
    double wall = TimedRun({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(g_world->server->port()),
                            "-quiet", "-no_ign_eof"},
                           request, nullptr);
    if (wall < 0) {
      state.SkipWithError("s_client did not run");
      break;
    }
    seconds += wall;
    total += kBulkBytes;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(total));
  state.counters["MiB_per_second"] = total / seconds / (1 << 20);
}
BENCHMARK(BM_BulkRead_OpensslSClient)->Iterations(5)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/q9benchtls-XXXXXX";
  World world;
  world.dir = mkdtemp(tmpl);
  g_world = &world;
  for (const char* d : {"/reg", "/stores", "/certdir"}) std::filesystem::create_directories(world.dir + d);
  // The environment is set before the server, the event handler and the first channel exist, so
  // that whatever they read from it points into this run's own folder. SSL_CERT_FILE then names
  // the test CA that signs for the server.
  setenv("Q9_REGISTRY_ROOT", (world.dir + "/reg").c_str(), 1);
  setenv("Q9_CERTSTORE_ROOT", (world.dir + "/stores").c_str(), 1);
  setenv("SSL_CERT_DIR", (world.dir + "/certdir").c_str(), 1);
  const auto& pki = q9tlstest::Certificates();
  setenv("SSL_CERT_FILE", pki.ca.cert.c_str(), 1);
  {
    // The inner block closes the file before the server starts, so a client can't be served a part
    // of it. 64 chunks of 1 MiB are written.
    std::ofstream big(world.dir + "/big.bin", std::ios::binary);
    std::string chunk(1 << 20, 'q');
    for (std::size_t i = 0; i < kBulkBytes / chunk.size(); ++i) big << chunk;
  }
  // One server for everything, serving the files of the folder.
  world.server = std::make_unique<q9tlstest::SServer>(pki.server, std::vector<std::string>{"-WWW"}, world.dir);
  // The handler is set up before it is fetched, and gets its silent owner before any channel
  // opens.
  InitProcessEventHandler();
  UEventHandlerImpl& handler = GetProcessEventHandlerImpl();
  USetWindowHandleEvent silent(UEventHandlerImpl::kSilentOwner);
  handler.HandleEvent(silent);

  // The two sides' repetitions alternate, so a change in the machine's load
  // falls on both; the medians are the figures to compare.
  std::vector<char*> args(argv, argv + argc);
  // The argument list holds a pointer into this string, and argv then points into the list, so
  // both must live until the benchmarks are done.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The server goes before the folder it serves from is deleted.
  world.server.reset();
  std::filesystem::remove_all(world.dir);
  return 0;
}
