// q9probe ipmon SECONDS: the DNS relay's unicast address monitor on this
// machine's addresses: started twice (the second answers 1247), then each
// notification and each callback with the address and its state, for that
// many seconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "UnicastIPMonitoring.h"
#include "probe.h"

namespace {

std::mutex g_lock;
std::string g_type;
std::string g_row;  // "ADDRESS STATE" of the notification in hand

// The monitor's own detail lines carry the notification and its refreshed row.
int Sink(const char* line) {
  std::string message = q9probe::LogLineAfter(line, 4);
  std::lock_guard<std::mutex> lock(g_lock);
  const std::string kType = "Notification received, ";
  const std::string kRow = "Ip Address, ";
  const std::string kState = ", Ip address Dad State, ";
  if (message.compare(0, kType.size(), kType) == 0) g_type = message.substr(kType.size());
  if (message.compare(0, kRow.size(), kRow) == 0) {
    std::size_t state = message.find(kState);
    if (state != std::string::npos) {
      g_row = message.substr(kRow.size(), state - kRow.size()) + " " + message.substr(state + kState.size());
      std::printf("notification %s %s\n", g_type.c_str(), g_row.c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}

void Callback(void*) {
  std::lock_guard<std::mutex> lock(g_lock);
  std::printf("callback %s\n", g_row.c_str());
  std::fflush(stdout);
}

int IpMon(const q9probe::Args& args) {
  char* end = nullptr;
  long seconds = args.size() == 1 ? std::strtol(args[0].c_str(), &end, 10) : -1;
  if (args.size() != 1 || !end || *end || seconds < 0) return q9probe::Fail(87, "usage: ipmon SECONDS");
  q9probe::ProbeLog log(63, Sink);
  CUnicastIPMonitoring monitor;
  DWORD r = monitor.StartIPMonitoring(Callback, nullptr);
  std::printf("start %u\n", r);
  if (r != 0) return q9probe::Fail(r, "StartIPMonitoring failed");
  std::printf("start %u\n", monitor.StartIPMonitoring(Callback, nullptr));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  monitor.StopIPMonitoring();
  std::printf("stopped\n");
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("ipmon", "SECONDS", IpMon);
