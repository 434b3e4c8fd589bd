// Excluded domain names: the addresses that DNS servers gave for them, and
// the dialer that is told those addresses (so that it routes them outside the
// tunnel) before the answer reaches its client.
//
// The dialer is reached over local RPC (interface 718d2b9f-2eb5-49e6-b1f2-
// d525e7dee06e 1.0, endpoint "Q9DialerRpcEndPoint", operation 0). Its calls run
// on a thread of their own, so the worker keeps relaying while the dialer
// works; the worker holds the one answer back until the call ended or its
// time-out passed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DNSMessage.h"
#include "m_strings.h"
#include "win/types.h"

// The names the address cache keeps at most.
constexpr std::size_t kMaxExcludedNames = 4096;

class ExcludedNameAddressCache {
 public:
  // Records the answers, then every unexpired IPv4 address of the name as
  // dotted text followed by one blank; empty for an empty name or no answers.
  CStringW GetAddressText(const char16_t* name, const DNS_RR* answers);
  void Update(const char16_t* name, const DNS_RR* answers);
  void AddAnswers(const DNS_RR* answers, std::map<std::uint32_t, std::uint64_t>& addresses);
  void Clear();
  void SetMinimumLifetime(std::uint32_t seconds) { minimumLifetime_ = seconds; }
  std::uint32_t MinimumLifetime() const { return minimumLifetime_; }
  std::size_t Names() const { return names_.size(); }
  // The clock in whole seconds (the system's unless set, for tests).
  void SetClock(std::uint64_t (*now)()) { now_ = now; }

 private:
  std::uint64_t Now() const;
  // Makes room for one more name: expired names go, then the ones that expire first.
  void MakeRoom();

  std::map<std::u16string, std::map<std::uint32_t, std::uint64_t>> names_;
  std::uint32_t minimumLifetime_ = 300;
  std::uint64_t (*now_)() = nullptr;
};

bool BindToDialer();
void UnbindFromDialer();
// Operation 0 of the dialer's interface; throws q9rpc::RpcException for a fault
// or when no binding is held.
std::int32_t DialerRpcSetExcludedIpv4Addresses(const char16_t* name, const char16_t* addresses);
// The dialer's result, or 0 when the call raised a fault.
std::int32_t CallDialerSetExcludedIpv4Addresses(const char16_t* name, const char16_t* addresses);

// The thread that calls the dialer, one call after another. Jobs finished are
// announced on an eventfd that the worker waits on.
class DialerNotifier {
 public:
  DialerNotifier();
  ~DialerNotifier();
  DialerNotifier(const DialerNotifier&) = delete;
  DialerNotifier& operator=(const DialerNotifier&) = delete;

  // Binds to the dialer and starts the thread; false when the thread could not start.
  bool Start();
  // Ends the thread (a call under way ends with its time-out) and unbinds.
  void Stop();
  bool Running() const { return thread_.joinable(); }
  // A job's id (never 0), or 0 when it was not taken (no thread, queue full).
  std::uint64_t Submit(const CStringW& name, const CStringW& addresses);
  int Descriptor() const { return event_; }
  // The ids of the jobs ended since the last time; resets the descriptor.
  std::vector<std::uint64_t> TakeDone();

 private:
  void Run();
  struct Job {
    std::uint64_t id;
    CStringW name;
    CStringW addresses;
  };
  int event_ = -1;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<std::uint64_t> done_;
  bool stop_ = false;
  std::uint64_t next_ = 1;
};
