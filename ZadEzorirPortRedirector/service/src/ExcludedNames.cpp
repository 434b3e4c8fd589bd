/*
 * Remembers the IPv4 addresses that excluded names resolved to and passes them to the dialer over
 * RPC. The cache merges the answers of successive replies, each address with its own expiry, and
 * gives them out as text. DialerNotifier takes such texts as jobs and makes the slow calls on its
 * own thread, one at a time. Finished job ids gather in a list, and an eventfd wakes whoever
 * collects them with TakeDone. Start binds to the dialer before the thread runs, and Stop joins
 * the thread before it unbinds.
 */
#include "ExcludedNames.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "RelaySettings.h"
#include "m_log.h"
#include "rpc/rpc.h"

namespace {

constexpr const char* kDialerInterface = "718d2b9f-2eb5-49e6-b1f2-d525e7dee06e";
constexpr const char* kDialerEndpoint = "Q9DialerRpcEndPoint";
// Jobs waiting for the dialer at most; a job beyond them is not taken.
constexpr std::size_t kMaxDialerJobs = 256;
// The longest dialer call: the relay worker's stop waits 5 s, and a worker step may take 2 s before it.
constexpr int kDialerCallBoundMs = 2000;

// Guards g_binding and is held through a whole dialer call, so binding and unbinding wait for a
// call under way.
std::mutex g_bindingLock;
std::unique_ptr<q9rpc::Binding> g_binding;

std::u16string Wide(const CStringW& s) { return s.GetString() ? std::u16string(s.GetString()) : std::u16string(); }

}  // namespace

// --- the address cache ---------------------------------------------------------

std::uint64_t ExcludedNameAddressCache::Now() const {
  // In seconds, like the TTLs added to it; now_ takes the place of the system clock when set.
  if (now_) return now_();
  return static_cast<std::uint64_t>(::time(nullptr));
}

// Takes only IPv4 address records and keeps their bytes in network order, as inet_ntop expects
// them. With now 1000 and a minimum of 300, a TTL of 60 expires at 1300 and one of 3600 at 4600. A
// known address gets the new expiry.
void ExcludedNameAddressCache::AddAnswers(const DNS_RR* answers, std::map<std::uint32_t, std::uint64_t>& addresses) {
  const std::uint64_t now = Now();
  for (const DNS_RR* a = answers; a; a = a->next.get()) {
    if (a->type != 1 || a->rdLength != 4 || !a->rdData) continue;
    std::uint32_t address;
    std::memcpy(&address, a->rdData.get(), 4);
    addresses[address] = now + std::max<std::uint64_t>(a->ttl, minimumLifetime_);
  }
}

void ExcludedNameAddressCache::MakeRoom() {
  if (names_.size() < kMaxExcludedNames) return;
  const std::uint64_t now = Now();
  // Names whose addresses all expired go first.
  for (auto it = names_.begin(); it != names_.end();) {
    // A name without any address counts as expired too.
    bool live = std::any_of(it->second.begin(), it->second.end(), [&](const auto& a) { return a.second > now; });
    it = live ? std::next(it) : names_.erase(it);
  }
  if (names_.size() < kMaxExcludedNames) return;
  // Then the eighth that expires first, so that this is not done for every name.
  std::vector<std::pair<std::uint64_t, const std::u16string*>> order;
  order.reserve(names_.size());
  for (const auto& [name, addresses] : names_) {
    // A name lasts as long as its longest-lived address.
    std::uint64_t last = 0;
    for (const auto& a : addresses) last = std::max(last, a.second);
    order.emplace_back(last, &name);
  }
  // Of 800 names 100 go; below 8 names the quotient is 0, so one is the least.
  std::size_t drop = std::max<std::size_t>(1, names_.size() / 8);
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(drop - 1), order.end());
  // The names are copied first: order points at keys inside names_, and erasing destroys them.
  std::vector<std::u16string> victims;
  for (std::size_t i = 0; i < drop; ++i) victims.push_back(*order[i].second);
  for (const auto& v : victims) names_.erase(v);
}

void ExcludedNameAddressCache::Update(const char16_t* name, const DNS_RR* answers) {
  std::u16string key(name);
  auto it = names_.find(key);
  if (it == names_.end()) {
    // Room is made before the insertion, since a new name still without addresses would be dropped
    // as expired.
    MakeRoom();
    it = names_.emplace(key, std::map<std::uint32_t, std::uint64_t>()).first;
  } else {
    const std::uint64_t now = Now();
    // Addresses of earlier replies that are still live stay beside the new ones.
    for (auto a = it->second.begin(); a != it->second.end();) a = now >= a->second ? it->second.erase(a) : std::next(a);
  }
  AddAnswers(answers, it->second);
}

CStringW ExcludedNameAddressCache::GetAddressText(const char16_t* name, const DNS_RR* answers) {
  if (!name || !*name || !answers) return CStringW();
  Update(name, answers);
  CStringW text;
  const std::uint64_t now = Now();
  for (const auto& [address, expiry] : names_[name]) {
    if (now >= expiry) continue;
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, dotted, sizeof dotted);
    for (const char* p = dotted; *p; ++p) text += static_cast<char16_t>(*p);
    text += u' ';
  }
  return text;
}

void ExcludedNameAddressCache::Clear() {
  names_.clear();
  minimumLifetime_ = 300;
}

// --- the dialer's client ----------------------------------------------------------

bool BindToDialer() {
  const char* F = "BindToDialer";
  std::lock_guard<std::mutex> lock(g_bindingLock);
  // Dropped first, so after a failure there is no binding and dialer calls throw
  // RPC_S_SERVER_UNAVAILABLE.
  g_binding.reset();
  std::string path;
  q9rpc::InterfaceId id;
  q9rpc::InterfaceId::Parse(kDialerInterface, 1, 0, &id);
  if (!q9rpc::EndpointPath(kDialerEndpoint, &path)) {
    Q9LOG_ERRORF(F, "RpcStringBindingCompose failed (error %1)", q9rpc::RPC_S_INVALID_ENDPOINT_FORMAT);
    return false;
  }
  g_binding = std::make_unique<q9rpc::Binding>(kDialerEndpoint, id);
  return true;
}

void UnbindFromDialer() {
  std::lock_guard<std::mutex> lock(g_bindingLock);
  g_binding.reset();
}

std::int32_t DialerRpcSetExcludedIpv4Addresses(const char16_t* name, const char16_t* addresses) {
  std::lock_guard<std::mutex> lock(g_bindingLock);
  if (!g_binding) throw q9rpc::RpcException{q9rpc::RPC_S_SERVER_UNAVAILABLE};
  // The worker's stop waits for this call (the notifier's thread is joined):
  // it is bounded below that wait whatever the setting says.
  g_binding->SetTimeout(std::min<int>(GetDnsServiceDialerTimeout(), kDialerCallBoundMs));
  q9rpc::Writer in;
  in.WString(name ? name : u"");
  in.WString(addresses ? addresses : u"");
  std::vector<std::uint8_t> out;
  long status = g_binding->Call(0, 0, in, &out);
  if (status != q9rpc::RPC_S_OK) throw q9rpc::RpcException{status};
  q9rpc::Reader r(out.data(), out.size());
  std::int32_t result = 0;
  // The reply must be exactly one 32-bit number; missing or extra bytes make it invalid.
  if (!r.I32(&result) || !r.Done()) throw q9rpc::RpcException{q9rpc::RPC_X_BAD_STUB_DATA};
  return result;
}

// Turns every exception into 0, the value the dialer itself returns on failure. One that escaped
// would end the process, as this runs on the notifier's thread.
std::int32_t CallDialerSetExcludedIpv4Addresses(const char16_t* name, const char16_t* addresses) {
  try {
    std::int32_t result = DialerRpcSetExcludedIpv4Addresses(name, addresses);
    if (result == 0) ERRORLOGLEVEL1("DialerRpcSetExcludedIpv4Addresses failed");
    return result;
  } catch (const q9rpc::RpcException& e) {
    ERRORLOGLEVEL1("DialerRpcSetExcludedIpv4Addresses caused exception (code %u)", static_cast<unsigned>(e.code));
  } catch (...) {
    ERRORLOGLEVEL1("DialerRpcSetExcludedIpv4Addresses caused exception (code %u)",
                   static_cast<unsigned>(q9rpc::RPC_S_CALL_FAILED));
  }
  return 0;
}

DialerNotifier::DialerNotifier() { event_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

DialerNotifier::~DialerNotifier() {
  // The thread writes to event_, so it must be joined before the descriptor is closed.
  Stop();
  if (event_ >= 0) ::close(event_);
}

bool DialerNotifier::Start() {
  Stop();
  // Not fatal: the thread still runs, and its jobs fail but are reported as done.
  if (!BindToDialer()) Q9LOG_ERROR("DNSRelayProxy::DNSRelayProxyThread", "BindToDialer failed");
  std::lock_guard<std::mutex> lock(lock_);
  stop_ = false;
  queue_.clear();
  done_.clear();
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void DialerNotifier::Stop() {
  {
    // Set under the lock so that Run cannot miss it between its check and its wait. The lock is
    // released before the join, because Run needs it to finish a job.
    std::lock_guard<std::mutex> lock(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  // A call under way ends with its time-out.
  if (thread_.joinable()) thread_.join();
  UnbindFromDialer();
}

// Returns the job's id, which TakeDone hands back later, or 0 if the job was not taken.
std::uint64_t DialerNotifier::Submit(const CStringW& name, const CStringW& addresses) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!thread_.joinable() || stop_ || queue_.size() >= kMaxDialerJobs) return 0;
  std::uint64_t id = next_++;
  queue_.push_back(Job{id, name, addresses});
  wake_.notify_one();
  return id;
}

std::vector<std::uint64_t> DialerNotifier::TakeDone() {
  std::uint64_t value;
  // The event is emptied before the list is taken. A job that finishes in between then causes at
  // most one needless wake-up; the other way round its signal would be lost.
  while (::read(event_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
  }
  std::lock_guard<std::mutex> lock(lock_);
  std::vector<std::uint64_t> done;
  done.swap(done_);
  return done;
}

void DialerNotifier::Run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(lock_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // Stop comes before the queue, so jobs still waiting are dropped.
      if (stop_) return;
      job = queue_.front();
      queue_.pop_front();
    }
    // Called without lock_, so Submit and TakeDone do not wait for the dialer. A failed job is
    // listed as done all the same.
    if (CallDialerSetExcludedIpv4Addresses(Wide(job.name).c_str(), Wide(job.addresses).c_str()) == 0)
      Q9LOG_WARN("CheckAndSetExclusion", "SetExcludedIpv4Addresses failed");
    {
      std::lock_guard<std::mutex> lock(lock_);
      done_.push_back(job.id);
    }
    const std::uint64_t one = 1;
    // Written after the id is in the list, so whoever wakes finds it there.
    ssize_t n = ::write(event_, &one, sizeof one);
    (void)n;
  }
}
