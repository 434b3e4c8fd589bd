// A stand-in of the firewall service "DrosmereService": serves its three local
// RPC interfaces, records each call as a line ("Connect", "BlockInternetTraffic",
// "AllowTrafficToHost 127.0.0.1", "SetDNSSuffixes a.test,b.test",
// "SetDisconnectedVPNTrafficOption 1"...) and answers the results scripted
// for the procedure, in turn (the last one kept), else 0x20000000.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/rpc.h"

namespace q9test {

class FirewallServiceStandin {
 public:
  struct Options {
    bool locationInterface = true;  // false: an older service without the third interface
  };
  FirewallServiceStandin() : FirewallServiceStandin(Options{}) {}
  explicit FirewallServiceStandin(Options options);
  ~FirewallServiceStandin();

  // Serves the endpoint; 0 or the layer's status. Names this process's
  // account as the service's (the machine setting "FirewallServiceAccount").
  long Start(const std::string& endpoint);
  void Stop();

  // Results for a procedure by name, answered in turn, the last kept.
  void Script(const std::string& procedure, std::vector<std::uint32_t> results);
  std::vector<std::string> Calls();
  // Connections open now.
  std::size_t Connections() { return server_.Connections(); }
  // Waits up to timeoutMs for at least n calls.
  bool WaitForCalls(std::size_t n, int timeoutMs);
  // Called with each call's line as it is recorded (before it is answered).
  void OnCall(std::function<void(const std::string&)> f) {
    std::lock_guard<std::mutex> lock(lock_);
    onCall_ = std::move(f);
  }

 private:
  std::uint32_t Answer(const std::string& procedure, const std::string& line);

  Options options_;
  q9rpc::Server server_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::map<std::string, std::deque<std::uint32_t>> script_;
  std::function<void(const std::string&)> onCall_;
};

}  // namespace q9test
