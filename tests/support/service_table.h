// A scripted service manager for tests (q9scm::SetBackend): a table of
// services with their states, wait hints and check points, the states that
// successive queries report after a stop or a start, and a record of every call.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "scm/scm.h"

namespace q9test {

// Plays a service manager from a table held in memory, so that a test can script what the code
// under test sees. The test fills the table, and Start and Control then move a service to a
// pending state and queue the states to come. Each Query takes one step along that queue, so
// progress depends on the number of queries and not on time. Calls that come through the backend
// interface are recorded before their outcome is decided, the failing ones included. One mutex
// guards the table, the queues and the record.
class ServiceTable : public q9scm::Backend {
 public:
  struct Service {
    DWORD state = SERVICE_RUNNING;
    DWORD exitCode = 0;
    DWORD waitHint = 0;
    DWORD checkPointStep = 0;            // the check point grows by this at each query
    std::vector<DWORD> afterStop{SERVICE_STOPPED};   // what the queries after a stop report, the last one kept
    std::vector<DWORD> afterStart{SERVICE_RUNNING};  // the same after a start
    DWORD startError = 0;                // a start fails with it
    DWORD binaryType = 0;                // of a created service
    std::string binaryPath;
  };

  // What Connect returns. Set it before other threads call in, as a test writes it without the
  // lock.
  DWORD connectError = 0;

  void Add(const std::string& name, Service s) {
    std::lock_guard<std::mutex> lock(lock_);
    services_[name] = std::move(s);
  }
  void Remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(lock_);
    services_.erase(name);
  }
  bool Has(const std::string& name) {
    std::lock_guard<std::mutex> lock(lock_);
    return services_.count(name) != 0;
  }
  // A copy, so the test can look at it without the lock; an unknown name throws std::out_of_range.
  Service Get(const std::string& name) {
    std::lock_guard<std::mutex> lock(lock_);
    return services_.at(name);
  }
  // "connect", "open NAME", "create NAME TYPE PATH", "start NAME", "control NAME CODE", "query NAME".
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(lock_);
    return calls_;
  }
  // Compares the whole line: after three queries of service A, "query A" counts 3 and "query"
  // counts 0.
  int Count(const std::string& call) {
    std::lock_guard<std::mutex> lock(lock_);
    int n = 0;
    for (const auto& c : calls_) n += c == call;
    return n;
  }

  DWORD Connect() override {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back("connect");
    return connectError;
  }
  DWORD Open(const std::string& name) override {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back("open " + name);
    return services_.count(name) ? ERROR_SUCCESS : ERROR_SERVICE_DOES_NOT_EXIST;
  }
  // The third number is ignored. The new service is stopped and has the default script, so a start
  // is followed by RUNNING at the first query.
  DWORD Create(const std::string& name, DWORD type, DWORD, const std::string& path) override {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back("create " + name + " " + std::to_string(type) + " " + path);
    if (services_.count(name)) return ERROR_SERVICE_EXISTS;
    Service s;
    s.state = SERVICE_STOPPED;
    s.binaryType = type;
    s.binaryPath = path;
    services_[name] = s;
    return ERROR_SUCCESS;
  }
  DWORD Start(const std::string& name) override {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back("start " + name);
    auto it = services_.find(name);
    if (it == services_.end()) return ERROR_SERVICE_DOES_NOT_EXIST;
    Service& s = it->second;
    // The scripted error comes before the state check and leaves state and queue untouched.
    if (s.startError) return s.startError;
    if (s.state != SERVICE_STOPPED) return ERROR_SERVICE_ALREADY_RUNNING;
    s.state = SERVICE_START_PENDING;
    // Replaces what an earlier stop or start had left in the queue.
    pending_[name].assign(s.afterStart.begin(), s.afterStart.end());
    return ERROR_SUCCESS;
  }
  DWORD Control(const std::string& name, DWORD control, SERVICE_STATUS_PROCESS* status) override {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back("control " + name + " " + std::to_string(control));
    auto it = services_.find(name);
    if (it == services_.end()) return ERROR_SERVICE_DOES_NOT_EXIST;
    Service& s = it->second;
    if (control == SERVICE_CONTROL_STOP) {
      if (s.state == SERVICE_STOPPED) return ERROR_SERVICE_NOT_ACTIVE;
      s.state = SERVICE_STOP_PENDING;
      pending_[name].assign(s.afterStop.begin(), s.afterStop.end());
    } else if (control != SERVICE_CONTROL_PARAMCHANGE && control != SERVICE_CONTROL_INTERROGATE) {
      return ERROR_INVALID_SERVICE_CONTROL;
    }
    // Parameter change and interrogate only report the state; the check point stays 0 here, only
    // Query gives one.
    Fill(s, status);
    return ERROR_SUCCESS;
  }
  DWORD Query(const std::string& name, SERVICE_STATUS_PROCESS* status) override {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back("query " + name);
    auto it = services_.find(name);
    if (it == services_.end()) return ERROR_SERVICE_DOES_NOT_EXIST;
    Service& s = it->second;
    auto& queue = pending_[name];
    if (!queue.empty()) {
      s.state = queue.front();
      // The last entry stays: {STOP_PENDING, STOPPED} gives STOP_PENDING once, then STOPPED at
      // each later query. With an empty script the service stays pending.
      if (queue.size() > 1) queue.pop_front();
    }
    // With a step of 5 successive queries report 5, 10, 15; a step of 0 shows a service that makes
    // no progress.
    checkPoints_[name] += s.checkPointStep;
    Fill(s, status);
    // After Fill, which zeroes the whole structure.
    status->dwCheckPoint = checkPoints_[name];
    return ERROR_SUCCESS;
  }

 private:
  static void Fill(const Service& s, SERVICE_STATUS_PROCESS* status) {
    *status = {};
    status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status->dwCurrentState = s.state;
    status->dwWin32ExitCode = s.exitCode;
    status->dwWaitHint = s.waitHint;
  }

  // Not recursive: the public methods take it, so they must not call one another.
  std::mutex lock_;
  std::map<std::string, Service> services_;
  std::map<std::string, std::deque<DWORD>> pending_;
  std::map<std::string, DWORD> checkPoints_;
  std::vector<std::string> calls_;
};

}  // namespace q9test
