// q9probe nla test [--suffixes LIST]: the location test once on this
// machine (the patterns of the list, comma-separated, as the client's profile
// gives them; without it the machine's DNSSuffixes value): "location N",
// "method M", "name TEXT".
// q9probe nla watch SECONDS: the availability monitor on this machine's
// changes for that many seconds, each event with the milliseconds since the
// start: "event TYPE +MS" (1 reset, 2 unknown, 3 corporate, 4 remote, 5 settled).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetworkAvailabilityMonitor.h"
#include "NetworkLocationTest.h"
#include "probe.h"
#include "system_helpers.h"

namespace {

// The test with its patterns from the command line, or from the machine's value.
class ProbeTest : public CNetworkLocationTestImpl {
 public:
  ProbeTest(bool given, std::vector<std::string> patterns) : given_(given), patterns_(std::move(patterns)) {
    m_isVpnConnected = [] { return IsVPNConnected(); };
  }
  void RefreshSettings() override {
    if (given_) m_patterns = patterns_;
    else CNetworkLocationTestImpl::RefreshSettings();
  }

 private:
  bool given_;
  std::vector<std::string> patterns_;
};

int Test(const q9probe::Args& args) {
  bool given = false;
  std::vector<std::string> patterns;
  if (args.size() == 3 && args[1] == "--suffixes") {
    given = true;
    patterns = SplitSuffixList(args[2]);
  } else if (args.size() != 1) {
    return q9probe::Fail(87, "usage: nla test [--suffixes LIST]");
  }
  ProbeTest test(given, patterns);
  int location = test.TestNetworkLocation();
  NetworkLocationResult result = test.GetResult();
  std::printf("location %d\nmethod %d\nname %s\n", location, result.method, result.name.c_str());
  return 0;
}

class Printer : public INetworkAvailabilityChangedHandler {
 public:
  void OnNetworkAvailabilityChanged(NetworkLocation location) override {
    Print(location == LOCAL_NETWORK_UNKNOWN ? 2 : location == LOCAL_NETWORK_AVAILABLE ? 3 : 4);
  }
  void OnLocationReset() override { Print(1); }
  void OnNetworkChanged() override { Print(5); }

 private:
  void Print(int type) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
    std::lock_guard<std::mutex> hold(lock_);
    std::printf("event %d +%lld\n", type, static_cast<long long>(ms));
    std::fflush(stdout);
  }
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::mutex lock_;
};

int Watch(const q9probe::Args& args) {
  char* end = nullptr;
  long seconds = args.size() == 2 ? std::strtol(args[1].c_str(), &end, 10) : -1;
  if (args.size() != 2 || !end || *end || seconds < 0) return q9probe::Fail(87, "usage: nla watch SECONDS");
  ProbeTest test(false, {});
  Printer printer;
  CNetworkAvailabilityMonitor monitor;
  monitor.SetContext(&test);
  monitor.AddHandler(&printer);
  if (!monitor.Start(false)) return q9probe::Fail(1, "the availability monitor did not start");
  std::printf("watching\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  monitor.Stop();
  std::printf("stopped\n");
  return 0;
}

int Nla(const q9probe::Args& args) {
  if (!args.empty() && args[0] == "test") return Test(args);
  if (!args.empty() && args[0] == "watch") return Watch(args);
  return q9probe::Fail(87, "usage: nla test [--suffixes LIST] | nla watch SECONDS");
}

}  // namespace

Q9PROBE_COMMAND("nla", "test [--suffixes LIST] | watch SECONDS", Nla);
