// The client program's reconnect on a real link: from the veth link coming up
// again to the session established again, in always-connected mode, with the
// client (real windows on a private X server) in a network namespace of its
// own and the simulated gateway in another behind the veth pair. Each round
// leaves the client with a lost session whose reconnect timer stopped for
// want of an adapter, so that only the network event reconnects; the figure
// includes the 10 s of quiet the client waits for after the last change.
// Goal: the median of 10 rounds under 10.5 s where the link coming up is the
// last change ("real_time" of the _median row of argument 0). Needs root
// (network namespaces).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "nla_road.h"
#include "temp_dir.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;
constexpr int kRounds = 10;

struct Road {
  q9test::TempDir dir;
  q9road::World world;
  bool ready = false;
  Road() {
    ready = world.Build(dir.path(), Q9_BUILD_CERTSTORE_ROOT, Q9_NETACCESS_STANDIN);
    if (ready) world.WriteProfile("ALWAYS_CONNECTED", "corp.example.test");
    ready = ready && world.StartClient(Q9_CLIENT_PROGRAM) && world.WaitLog(q9road::kEstablished, 1, 120s);
    if (!ready) std::fprintf(stderr, "no session: %s\n%s\n", world.why.c_str(), world.LogTail().c_str());
  }
};

// Argument 1: the link-local address goes through duplicate address
// detection, whose end a second later restarts the quiet period; 0: it does
// not, so the link coming up is the last change.
void BM_LinkUpToSessionReestablished(benchmark::State& state) {
  static Road road;
  road.world.SetAddressDetection(state.range(0) != 0);
  for (auto _ : state) {
    if (!road.ready) {
      state.SkipWithError("the client opened no session");
      break;
    }
    q9road::Clock::duration elapsed{};
    if (int step = q9road::LinkDownUpRound(road.world, &elapsed)) {
      std::fprintf(stderr, "round failed at step %d: %s\n%s\n", step, road.world.why.c_str(),
                   road.world.LogTail().c_str());
      road.ready = false;
      state.SkipWithError("the round failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}
BENCHMARK(BM_LinkUpToSessionReestablished)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(kRounds)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("Q9_UNDER_XVFB")) {
    setenv("Q9_UNDER_XVFB", "1", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    return q9test::RunOnPrivateDisplay(argv, {"-screen", "0", "1024x768x24"});
  }
  // The road's own network namespace, and mounts of its own for that namespace's view of the links.
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "needs root and network namespaces\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
