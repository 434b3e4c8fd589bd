/*
 * Plays the firewall service for tests over up to three RPC interfaces. Each handler parses its
 * arguments, then goes through Answer, which logs the call, picks the scripted result and informs
 * waiters and the callback before the handler returns its reply. The log, scripts and callback are
 * shared between handlers and the test under lock_. Interfaces are registered in the constructor,
 * ahead of Start.
 */
#include "firewall_standin.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "registry/registry.h"
#include "win/codepage.h"

namespace q9test {

namespace {

// The result for a procedure with no script, or with an empty one.
constexpr std::uint32_t kOk = 0x20000000;

q9rpc::InterfaceId Id(const char* text) {
  q9rpc::InterfaceId id;
  q9rpc::InterfaceId::Parse(text, 1, 0, &id);
  return id;
}

std::string Narrow(const std::u16string& w) { return WideToUtf8(w.c_str()); }

}  // namespace

FirewallServiceStandin::FirewallServiceStandin(Options options) : options_(options) {
  using q9rpc::Call;
  using q9rpc::Procedure;
  // A procedure without arguments.
  auto plain = [this](const char* name) {
    // The handler keeps name as a bare pointer, so it must outlive the server; the string literals
    // passed below do.
    return Procedure{q9rpc::ContextUse::kNone, [this, name](Call& c) {
                       if (!c.in().Done()) return q9rpc::RPC_X_BAD_STUB_DATA;
                       c.out().U32(Answer(name, name));
                       return q9rpc::RPC_S_OK;
                     }};
  };
  // A procedure with one string.
  auto text = [this](const char* name) {
    return Procedure{q9rpc::ContextUse::kNone, [this, name](Call& c) {
                       std::u16string s;
                       // A request that is malformed or has leftover data is refused before Answer
                       // runs, so it is neither logged nor uses up a scripted result.
                       if (!c.in().WString(&s) || !c.in().Done()) return q9rpc::RPC_X_BAD_STUB_DATA;
                       c.out().U32(Answer(name, std::string(name) + " " + Narrow(s)));
                       return q9rpc::RPC_S_OK;
                     }};
  };
  // A procedure with one 32-bit value.
  auto number = [this](const char* name) {
    return Procedure{q9rpc::ContextUse::kNone, [this, name](Call& c) {
                       std::uint32_t v = 0;
                       if (!c.in().U32(&v) || !c.in().Done()) return q9rpc::RPC_X_BAD_STUB_DATA;
                       c.out().U32(Answer(name, std::string(name) + " " + std::to_string(v)));
                       return q9rpc::RPC_S_OK;
                     }};
  };

  q9rpc::Interface control;
  control.id = Id("b31f23e8-05f1-4dac-b0c3-b7ecf3f0267c");
  control.procedures.push_back({q9rpc::ContextUse::kNone, [this](Call& c) {
                                  if (!c.in().Done()) return q9rpc::RPC_X_BAD_STUB_DATA;
                                  // Created before the result is looked up, so a Connect scripted
                                  // to fail still makes a context. The int is a mere placeholder
                                  // that no handler reads.
                                  c.NewContext(std::make_shared<int>(0));
                                  c.out().U32(Answer("Connect", "Connect"));
                                  return q9rpc::RPC_S_OK;
                                }});
  control.procedures.push_back(plain("EnableDrosmere"));
  control.procedures.push_back(plain("DisableDrosmere"));
  control.procedures.push_back({q9rpc::ContextUse::kNone, [this](Call& c) {
                                  std::u16string s;
                                  if (!c.in().WString(&s) || !c.in().Done()) return q9rpc::RPC_X_BAD_STUB_DATA;
                                  // Answer runs first, but the id precedes the result in the
                                  // reply. The id is 7 for every rule, even when the scripted
                                  // result is a failure.
                                  std::uint32_t result = Answer("AddRule", "AddRule " + Narrow(s));
                                  c.out().U32(7);  // the rule's id
                                  c.out().U32(result);
                                  return q9rpc::RPC_S_OK;
                                }});
  control.procedures.push_back(text("DeleteRule"));
  control.procedures.push_back(number("DeleteRuleByID"));
  control.procedures.push_back(plain("DeleteAllRules"));
  // Nothing to release here: the context holds just the placeholder int, which its shared_ptr
  // frees.
  control.rundown = [](const std::shared_ptr<void>&) {};
  control.maxMessage = 64 * 1024;
  server_.Register(std::move(control));

  q9rpc::Interface traffic;
  traffic.id = Id("e575eb6c-43a0-4834-b85c-122aa4962ef8");
  traffic.procedures.push_back(plain("BlockInternetTraffic"));
  traffic.procedures.push_back(plain("AllowInternetTraffic"));
  traffic.procedures.push_back(text("AllowTrafficToHost"));
  traffic.procedures.push_back({q9rpc::ContextUse::kNone, [this](Call& c) {
                                  std::u16string s;
                                  std::uint32_t v = 0;
                                  if (!c.in().WString(&s) || !c.in().U32(&v) || !c.in().Done())
                                    return q9rpc::RPC_X_BAD_STUB_DATA;
                                  c.out().U32(Answer("AllowTrafficToNetwork",
                                                     "AllowTrafficToNetwork " + Narrow(s) + " " + std::to_string(v)));
                                  return q9rpc::RPC_S_OK;
                                }});
  server_.Register(std::move(traffic));

  if (options_.locationInterface) {
    q9rpc::Interface location;
    location.id = Id("eeddc439-e29a-4d58-90b0-1fe839254b7a");
    location.procedures.push_back(text("SetDNSSuffixes"));
    location.procedures.push_back(number("SetDisconnectedVPNTrafficOption"));
    server_.Register(std::move(location));
  }
}

// Stops serving while lock_, the scripts and the log still exist; they are destroyed before
// server_, and the handlers reach them through this.
FirewallServiceStandin::~FirewallServiceStandin() { Stop(); }

long FirewallServiceStandin::Start(const std::string& endpoint) {
  // The service's account is the one it runs as: the client proves the server
  // against the setting, so the stand-in names itself there.
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r returns 0 with found left null when the user has no entry, hence both checks. If
  // the lookup fails, the setting isn't written but the server still listens.
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
    const std::string account = found->pw_name;
    // Written before listening, so a client that connects at once can already read it. The size
    // counts the terminating null: "root" takes 5 bytes. Stop does not remove the setting.
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Halbrook\\RemoteAccess", "FirewallServiceAccount", REG_SZ,
                    account.c_str(), static_cast<DWORD>(account.size() + 1));
  }
  return server_.Listen(endpoint);
}

void FirewallServiceStandin::Stop() {
  // The check lets the destructor follow an explicit Stop, or a Start that never happened.
  if (server_.Listening()) server_.Stop();
}

void FirewallServiceStandin::Script(const std::string& procedure, std::vector<std::uint32_t> results) {
  std::lock_guard<std::mutex> lock(lock_);
  // Replaces whatever was left of an earlier script. An empty list brings back the default result,
  // and a name that no handler uses simply has no effect.
  script_[procedure].assign(results.begin(), results.end());
}

std::vector<std::string> FirewallServiceStandin::Calls() {
  std::lock_guard<std::mutex> lock(lock_);
  return calls_;
}

bool FirewallServiceStandin::WaitForCalls(std::size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(lock_);
  // Calls logged before the wait count too, and the log is never cleared, so n is a total since
  // construction. Returns false if the time runs out first.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return calls_.size() >= n; });
}

std::uint32_t FirewallServiceStandin::Answer(const std::string& procedure, const std::string& line) {
  std::uint32_t result = kOk;
  std::function<void(const std::string&)> onCall;
  {
    std::lock_guard<std::mutex> lock(lock_);
    calls_.push_back(line);
    auto it = script_.find(procedure);
    if (it != script_.end() && !it->second.empty()) {
      result = it->second.front();
      // The last result stays in the queue: a script of 5, 0 answers 5 once and then 0 for every
      // later call.
      if (it->second.size() > 1) it->second.pop_front();
    }
    // Copied so that it can run after the lock is released; a callback that uses Calls or Script
    // would otherwise deadlock on lock_.
    onCall = onCall_;
  }
  changed_.notify_all();
  // The reply waits for the callback to return. The result is already chosen, so a Script call
  // made in the callback affects later calls only, and WaitForCalls may return before the callback
  // has finished.
  if (onCall) onCall(line);
  return result;
}

}  // namespace q9test
