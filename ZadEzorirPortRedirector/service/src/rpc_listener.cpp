/*
 * Runs the control interface through which local clients steer the filter driver and the DNS
 * relay. InitListener registers the procedures and opens the endpoint, RunRpcListener blocks until
 * ShutdownListener wakes it, and then the registry backups are restored and the relay is stopped.
 * A client first opens a context, which starts the driver and holds a device handle; later
 * operations check that context and go to the driver, the shared relay proxy or the context's DNS
 * registry object. Closing the context, by request or by rundown, takes back what it set in the
 * relay.
 */
#include "rpc_listener.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "DNSRegistry.h"
#include "DNSRelayProxy.h"
#include "FltDriver.h"
#include "FltServiceWire.h"
#include "device/device.h"
#include "win/event.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_registry.h"
#include "scm/scm.h"

namespace {

const char* const F = "::StartDriver";

// Set by the first StartDriver that opens the device with a service manager at hand, so that
// further contexts do not interrupt name resolution again.
std::atomic<bool> g_dnsClientRestarted{false};
// Guards the two replaceable clock functions below; an empty one stands for the system's own Sleep
// or GetTickCount64.
std::mutex g_clockLock;
std::function<void(DWORD)> g_sleep;
std::function<ULONGLONG()> g_ticks;

void Pause(DWORD ms) {
  std::function<void(DWORD)> s;
  {
    // Copied under the lock and called outside it, so that a long sleep does not hold up
    // SetStartDriverClock or Ticks.
    std::lock_guard<std::mutex> lock(g_clockLock);
    s = g_sleep;
  }
  if (s) s(ms);
  else Sleep(ms);
}

ULONGLONG Ticks() {
  std::function<ULONGLONG()> t;
  {
    std::lock_guard<std::mutex> lock(g_clockLock);
    t = g_ticks;
  }
  return t ? t() : GetTickCount64();
}

unsigned U(DWORD v) { return static_cast<unsigned>(v); }

// On false the reason is in GetLastError, which callers read before any other call can change it.
bool Query(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status), sizeof *status,
                              &needed) != FALSE;
}

// Waits while the service stays in the pending state: a tenth of the wait
// hint at a time (1 to 10 seconds), as long as its check point grows or the
// wait hint has not passed. False when a query failed (after its error line).
bool WaitWhilePending(SC_HANDLE service, SERVICE_STATUS_PROCESS* status, DWORD pending, const char* waitLine,
                      const char* queryError, bool warnOnNoProgress) {
  ULONGLONG start = Ticks();
  DWORD checkPoint = status->dwCheckPoint;
  while (status->dwCurrentState == pending) {
    // A hint of 30000 ms gives waits of 3000; 5000 would give 500 and is raised to 1000; 200000
    // would give 20000 and is cut to 10000.
    DWORD wait = std::clamp<DWORD>(status->dwWaitHint / 10, 1000, 10000);
    ERRORLOGLEVEL48(waitLine, static_cast<int>(wait));
    Pause(wait);
    if (!Query(service, status)) {
      Q9LOG_ERRORF(F, queryError, U(GetLastError()));
      return false;
    }
    // A grown check point is progress and starts the wait hint anew, so a slow service that keeps
    // reporting is waited for without a total limit. With a hint of 0, the first wait without
    // progress ends the loop.
    if (status->dwCheckPoint > checkPoint) {
      start = Ticks();
      checkPoint = status->dwCheckPoint;
    } else if (Ticks() - start > status->dwWaitHint) {
      if (warnOnNoProgress)
        Q9LOG_WARNF(F, "No progress made to stop the Dnscache service within the wait hint (%1 seconds)",
                    U(status->dwWaitHint / 1000));
      // Leaves the loop with the service still pending and the function still answers true, so
      // callers must look at dwCurrentState and not at the return value.
      break;
    }
  }
  return true;
}

// Stops the DNS client service and starts it again, so that it resolves
// through the driver from now on.
void RestartDnsClient(SC_HANDLE manager) {
  ERRORLOGLEVEL48("StartDriver:Attempt to restart Dnscache service");
  SC_HANDLE service = OpenServiceA(manager, kDnsClientServiceName, SERVICE_STOP | SERVICE_START | SERVICE_QUERY_STATUS);
  if (!service) {
    Q9LOG_ERRORF(F, "Failed to open Dnscache service (OpenService error: %1)", U(GetLastError()));
    return;
  }
  SERVICE_STATUS stop{};
  // A refused stop is logged and the sequence goes on: the service may have been stopped already,
  // and the start below is wanted in either case.
  if (ControlService(service, SERVICE_CONTROL_STOP, &stop)) {
    ERRORLOGLEVEL48("StartDriver:Successfully sent stop signal to Dnscache service");
  } else {
    Q9LOG_ERRORF(F, "Failed to stop Dnscache service (ControlService error: %1)", U(GetLastError()));
  }
  SERVICE_STATUS_PROCESS status{};
  if (!Query(service, &status)) {
    Q9LOG_ERRORF(F, "Failed to query service status (QueryServiceStatusEx error: %1)", U(GetLastError()));
  } else {
    ERRORLOGLEVEL48("StartDriver:Dnscache service current state:%d", static_cast<int>(status.dwCurrentState));
    WaitWhilePending(service, &status, SERVICE_STOP_PENDING, "StartDriver:service stop pending. Wait %d ms.",
                     "Failed to query service status (QueryServiceStatusEx error: %1)", true);
    // Decides only which line is logged; the start follows whatever the state is.
    if (status.dwCurrentState == SERVICE_STOPPED) {
      ERRORLOGLEVEL48("StartDriver:Dnscache service stopped");
    } else {
      Q9LOG_ERRORF(F, "(Dnscache service can not be stopped (current service status: %1)", U(status.dwCurrentState));
    }
  }
  if (StartServiceA(service, 0, nullptr)) {
    ERRORLOGLEVEL48("StartDriver:Successfully sent start signal to Dnscashe service");
  } else {
    Q9LOG_ERRORF(F, "Failed to start Dnscache service (error: %1)", U(GetLastError()));
  }
  if (!Query(service, &status)) {
    Q9LOG_ERRORF(F, "Failed to query Dnscache service status (error: %1)", U(GetLastError()));
    // 0 is no valid service state, so a failed query takes the "not started" branch below and
    // leads to the second start.
    status.dwCurrentState = 0;
  } else {
    WaitWhilePending(service, &status, SERVICE_START_PENDING, "StartDriver:service start pending. Wait %d ms.",
                     "Failed to query Dnscache service status (error: %1)", false);
  }
  if (status.dwCurrentState == SERVICE_RUNNING) {
    ERRORLOGLEVEL48("StartDriver:Dnscache service started successfully");
  } else {
    Q9LOG_ERRORF(F, "Dnscache service not started (current status: %1)", U(status.dwCurrentState));
    // One more attempt and no wait after it. It also runs when the service is merely slow and
    // still pending, in which case the start fails and is logged.
    if (StartServiceA(service, 0, nullptr)) {
      ERRORLOGLEVEL48("StartDriver:Retry success. Sent start signal to Dnscashe service");
    } else {
      Q9LOG_ERRORF(F, "Failed to start Dnscache service (error: %1)", U(GetLastError()));
    }
  }
  CloseServiceHandle(service);
}

}  // namespace

// Loads the filter driver and opens its device into the context. The result depends on the device
// alone: trouble with the service manager or the driver service is logged, then the open is tried
// anyway, since the driver may already be loaded. On failure the context's device is
// INVALID_HANDLE_VALUE and the error of the open is returned.
DWORD StartDriver(FltServiceContext* context) {
  if (!context) return ERROR_INVALID_PARAMETER;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, STANDARD_RIGHTS_REQUIRED | SC_MANAGER_CREATE_SERVICE);
  if (!manager) {
    Q9LOG_ERRORF(F, "Failed to connect to service manager (OpenSCManager error: %1)", U(GetLastError()));
  } else {
    SC_HANDLE service = OpenServiceA(manager, kFltDriverService, SERVICE_START);
    if (!service) {
      DWORD e = GetLastError();
      Q9LOG_ERRORF(F, "Failed to open service object (OpenService error: %1)", U(e));
      if (e == ERROR_SERVICE_DOES_NOT_EXIST) {
        // Deleted, but its key is left: made again from its image path.
        CString image = SGetRegistryAsString(HKEY_LOCAL_MACHINE, kFltDriverKey, "ImagePath", "");
        if (!image.IsEmpty()) {
          const char* path = image.GetString();
          if (std::strncmp(path, "\\??\\", 4) == 0) path += 4;
          service = CreateServiceA(manager, kFltDriverService, nullptr, SERVICE_START, SERVICE_KERNEL_DRIVER,
                                   SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path, nullptr, nullptr, nullptr, nullptr,
                                   nullptr);
          if (!service)
            Q9LOG_ERRORF(F, "Failed to create service object (CreateService error: %1)", U(GetLastError()));
        }
      }
    }
    if (service) {
      if (StartServiceA(service, 0, nullptr)) {
        ERRORLOGLEVEL48("StartDriver: driver started");
      } else if (DWORD e = GetLastError(); e != ERROR_SERVICE_ALREADY_RUNNING) {
        ERRORLOGLEVEL48("StartDriver: failure loading driver (0x%x)", static_cast<unsigned>(e));
      }
      CloseServiceHandle(service);
    }
  }
  context->device = CreateFileA(kFltDevicePath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (context->device == INVALID_HANDLE_VALUE) {
    // Saved first, because the logging and the closing of the manager may change the last error.
    DWORD e = GetLastError();
    Q9LOG_ERRORF(F, "Failed to open device(CreateFile error: %1)", U(e));
    if (manager) CloseServiceHandle(manager);
    return e;
  }
  // Comes after the device is open, so that the DNS client starts with the driver in place. The
  // manager is tested before the exchange: without one the flag stays clear, and a later
  // StartDriver can still do the restart.
  if (manager && !g_dnsClientRestarted.exchange(true)) RestartDnsClient(manager);
  if (manager) CloseServiceHandle(manager);
  return ERROR_SUCCESS;
}

namespace q9fltsrv {

// Both functions change under one lock; passing empty ones brings the system clock back.
void SetStartDriverClock(std::function<void(DWORD)> sleep, std::function<ULONGLONG()> ticks) {
  std::lock_guard<std::mutex> lock(g_clockLock);
  g_sleep = std::move(sleep);
  g_ticks = std::move(ticks);
}

// Lets the next successful StartDriver restart the DNS client once more.
void ResetDnsClientRestart() { g_dnsClientRestarted = false; }

}  // namespace q9fltsrv

// --- the control interface -----------------------------------------------------

FltServiceContext::FltServiceContext() = default;
// Does not give back the device handle or the user's count; FltServiceClose has to run before the
// last reference goes.
FltServiceContext::~FltServiceContext() = default;

namespace {

constexpr const char* kRelayKey = "SOFTWARE\\Halbrook\\RemoteAccess";
constexpr long kInvalidParameter = ERROR_INVALID_PARAMETER;

// Guards g_server and g_stopListening, which the three listener functions share.
std::mutex g_listenLock;
std::condition_variable g_listenDone;
std::unique_ptr<q9rpc::Server> g_server;
bool g_stopListening = false;

// Open contexts by user.
std::mutex g_countLock;
// The count is raised in FltServiceOpen and lowered in Uncount; a user's entry is erased when it
// reaches zero, so the map holds no idle users.
std::map<uid_t, int> g_contexts;

// Widened with its sign before it becomes unsigned, so -1 turns into sixteen hex digits F and 5
// stays 5.
unsigned long long Hex64(long status) { return static_cast<unsigned long long>(static_cast<long long>(status)); }

// The counted flag makes a second call harmless: without it one context could be taken off twice
// and free a place that another context of the same user still holds.
void Uncount(FltServiceContext* c) {
  if (!c->counted) return;
  std::lock_guard<std::mutex> lock(g_countLock);
  if (--g_contexts[c->owner] <= 0) g_contexts.erase(c->owner);
  c->counted = false;
}

// The common check of an operation that takes a context; logs and answers false for an invalid one.
bool Valid(const FltServiceContext* c, const char* operation) {
  // A context is usable between a successful open and its close: FltServiceClose both resets the
  // device and sets closed.
  if (c && c->device != INVALID_HANDLE_VALUE && !c->closed) return true;
  std::string function = std::string("::") + operation;
  Q9LOG_ERRORF(function.c_str(), "Invalid context handle (context: %1, device: %2)", static_cast<const void*>(c),
               static_cast<const void*>(c ? c->device : nullptr));
  return false;
}

void Entering(const char* operation) { ERRORLOGLEVEL48("%s: entering...\n", operation); }
// Logs and hands the result back, so that an operation can end in one return statement. The two
// functions after it differ in the wording of the log line alone.
long Completed(const char* operation, long result) {
  ERRORLOGLEVEL48("%s: completed with code=0x%x\n", operation, static_cast<unsigned>(result));
  return result;
}
long CallCompleted(const char* operation, long result) {
  ERRORLOGLEVEL48("%s: Call completed. Code=0x%x\n", operation, static_cast<unsigned>(result));
  return result;
}
long ExcludedCompleted(const char* operation, long result) {
  ERRORLOGLEVEL48("%s: completed with code 0x%X\n", operation, static_cast<unsigned>(result));
  return result;
}

// The rule is the driver's input and no output is expected. A null rule sends an empty input, as
// when dynamic mapping is switched off. Returns 0 or the last error of the device call.
long DeviceCall(FltServiceContext* c, DWORD code, const FLT_MAPPING_RULE* rule) {
  DWORD returned = 0;
  if (DeviceIoControl(c->device, code, rule, rule ? static_cast<DWORD>(sizeof *rule) : 0, nullptr, 0, &returned,
                      nullptr))
    return 0;
  return static_cast<long>(GetLastError());
}

// Takes back what the context set in the relay; the relay then runs on for
// the other clients if they gave it something, and stops otherwise.
void TearDown(FltServiceContext* c) {
  DNSRelayProxy& proxy = GetDNSRelayProxy();
  try {
    proxy.DisableDynamicMapping(c, 0);
    proxy.RemoveAllStaticEntries(c, 0);
    proxy.RemoveVPNDNSAccessPattern(c, 0);
    proxy.RemoveExcludedDomainNames(c, 0);
    proxy.ClearExcludedAddressCache();
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("DNSRelayProxy::TearDown", "Exception tearing down the service");
  }
  proxy.CheckRunState();
}

// Tests the primary group from the caller's credentials first, which needs no lookup, then the
// groups the user database lists. A user who can't be looked up counts as no member.
bool InGroup(uid_t uid, gid_t primary, gid_t group) {
  if (primary == group) return true;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd pw{};
  passwd* found = nullptr;
  // The strings in pw point into buffer, so buffer must live until the last getgrouplist call.
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the list is too short the call fails and puts the needed number into count: for a user in
  // 90 groups the first call with 64 places fails and the second gets 90.
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) return false;
  }
  // Cuts the list to the groups really filled in; the unused places hold 0, which would otherwise
  // match the group with id 0.
  groups.resize(static_cast<std::size_t>(count));
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// Wraps an operation as a procedure of the interface: decodes the arguments by procedure number,
// runs it and writes its result to the reply as 32 bits. Two kinds of error stay apart: arguments
// that can't be decoded give an RPC status and the operation does not run, while the operation's
// own error code travels in the reply of a call that counts as successful.
template <typename Run>
q9rpc::Procedure Proc(std::uint16_t number, q9rpc::ContextUse use, Run run) {
  q9rpc::Procedure p;
  p.context = use;
  p.run = [number, run](q9rpc::Call& call) -> long {
    fltwire::Arguments a;
    if (!fltwire::ReadArguments(number, call.in(), &a)) return q9rpc::RPC_X_BAD_STUB_DATA;
    // Null for the open procedure, which is registered without a context.
    auto* c = static_cast<FltServiceContext*>(call.context().get());
    call.out().I32(static_cast<std::int32_t>(run(call, c, a)));
    return q9rpc::RPC_S_OK;
  };
  return p;
}

}  // namespace

// Decides who may use the interface. Root passes at once; others must belong to the group named by
// the RelayControlGroup registry value, "q9vpn" when that is not set. An empty name, an unknown
// group or a failed lookup refuses the caller, and the refusal is logged with user and process id.
long FltServiceSecurityCallback(const q9rpc::PeerCredentials& peer) {
  if (peer.uid == 0) return q9rpc::RPC_S_OK;
  CString name = SGetRegistryAsString(HKEY_LOCAL_MACHINE, kRelayKey, "RelayControlGroup", "q9vpn");
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  group gr{};
  group* found = nullptr;
  if (!name.IsEmpty() && ::getgrnam_r(name.GetString(), &gr, buffer.data(), buffer.size(), &found) == 0 && found &&
      InGroup(peer.uid, peer.gid, gr.gr_gid))
    return q9rpc::RPC_S_OK;
  Q9LOG_ERRORF("::FltServiceSecurityCallback", "Caller refused (user: %1, process: %2)",
               static_cast<unsigned>(peer.uid), static_cast<unsigned>(peer.pid));
  return q9rpc::RPC_S_ACCESS_DENIED;
}

// Makes a context for the caller and connects it to the driver. The output is emptied first and
// filled at the very end, so a failed open leaves no context behind.
long FltServiceOpen(const q9rpc::PeerCredentials& peer, std::shared_ptr<FltServiceContext>* out) {
  Entering("FltServiceOpen");
  out->reset();
  {
    std::lock_guard<std::mutex> lock(g_countLock);
    // The place is taken before the slow work and under the lock, so that simultaneous opens of
    // one user can't pass the limit together. Each failure after this point must give the place
    // back.
    int& open = g_contexts[peer.uid];
    if (open >= kMaxContextsPerCaller) {
      Q9LOG_ERRORF("::FltServiceOpen", "Too many open context handles (user: %1, open: %2)",
                   static_cast<unsigned>(peer.uid), open);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    ++open;
  }
  std::shared_ptr<FltServiceContext> c;
  try {
    c = std::make_shared<FltServiceContext>();
    c->dns = std::make_unique<UDNSRegistry>();
  } catch (...) {
    // Lowered by hand, since there may be no context yet and its counted flag is not set, so
    // Uncount can't do it.
    std::lock_guard<std::mutex> lock(g_countLock);
    if (--g_contexts[peer.uid] <= 0) g_contexts.erase(peer.uid);
    Q9LOG_ERROR("::FltServiceOpen", "Memory allocation failure. Can't create context handle");
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // Owner and flag are set before StartDriver, as Uncount needs both when the driver can't be
  // reached.
  c->owner = peer.uid;
  c->counted = true;
  DWORD e = StartDriver(c.get());
  if (e != 0) {
    Q9LOG_ERRORF("::FltServiceOpen", "can't connect to driver (code : %1)", static_cast<unsigned>(e));
    Uncount(c.get());
    return static_cast<long>(e);
  }
  ERRORLOGLEVEL48("FltServiceOpen: context handle (0x%x) created\n",
                  static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(c.get())));
  *out = std::move(c);
  return 0;
}

// Goes to the driver alone; the relay is not told of mapping rules. FltServiceRemoveMappingRule is
// its counterpart and sends the same structure with another control code.
long FltServiceAddMappingRule(FltServiceContext* c, const FLT_MAPPING_RULE& rule) {
  const char* op = "FltServiceAddMappingRule";
  Entering(op);
  if (!Valid(c, op)) return kInvalidParameter;
  return Completed(op, DeviceCall(c, FLT_ADD_MAPPING_RULE, &rule));
}

long FltServiceRemoveMappingRule(FltServiceContext* c, const FLT_MAPPING_RULE& rule) {
  const char* op = "FltServiceRemoveMappingRule";
  Entering(op);
  if (!Valid(c, op)) return kInvalidParameter;
  return Completed(op, DeviceCall(c, FLT_REMOVE_MAPPING_RULE, &rule));
}

// The operation's name comes from the caller because the A and W procedures share this function
// and log under their own names. The context's time to live, answer limit and rotation go along
// with the entry; this is where the values stored by FltServiceSetOption are used.
long FltServiceAddStaticEntry(const char* op, FltServiceContext* c, const char16_t* host, const char16_t* address) {
  Entering(op);
  if (!Valid(c, op)) return kInvalidParameter;
  return Completed(op, static_cast<long>(GetDNSRelayProxy().AddStaticEntry(c, host, address, c->answerTtl,
                                                                            c->answerLimit, c->rotation)));
}

// Unlike the add, this needs only the context, host and address. The relay's result goes back to
// the client unchanged.
long FltServiceRemoveStaticEntry(const char* op, FltServiceContext* c, const char16_t* host,
                                 const char16_t* address) {
  Entering(op);
  if (!Valid(c, op)) return kInvalidParameter;
  return Completed(op, static_cast<long>(GetDNSRelayProxy().RemoveStaticEntry(c, host, address)));
}

long FltServiceSetVPNDNSAccessPattern(const char* op, FltServiceContext* c, const char16_t* servers,
                                      const char16_t* patterns) {
  Entering(op);
  if (!Valid(c, op)) return kInvalidParameter;
  return Completed(op, static_cast<long>(GetDNSRelayProxy().SetVPNDNSAccessPattern(c, servers, patterns)));
}

long FltServiceRemoveVPNDNSAccessPattern(FltServiceContext* c) {
  const char* op = "FltServiceRemoveVPNDNSAccessPattern";
  Entering(op);
  if (!Valid(c, op)) return kInvalidParameter;
  // The explicit removals pass 1 as the last argument where TearDown passes 0; keep the two apart
  // when changing either.
  return Completed(op, static_cast<long>(GetDNSRelayProxy().RemoveVPNDNSAccessPattern(c, 1)));
}

long FltServiceSetVPNDNSSuffix(const char* op, FltServiceContext* c, const char16_t* suffix,
                               std::uint8_t addFromAdapters) {
  Entering(op);
  if (!Valid(c, op)) return kInvalidParameter;
  // Answers 1 for success, which is turned into 0 here; other results reach the client as
  // ERROR_INVALID_PARAMETER, without the detail.
  DWORD r = c->dns->InsertDNSSuffix(nullptr, suffix, TRUE, addFromAdapters ? TRUE : FALSE);
  return CallCompleted(op, r == 1 ? 0 : kInvalidParameter);
}

long FltServiceRemoveVPNDNSSuffix(FltServiceContext* c) {
  const char* op = "FltServiceRemoveVPNDNSSuffix";
  Entering(op);
  if (!Valid(c, op)) return kInvalidParameter;
  // The same registry call removes the suffix when it gets no suffix and FALSE; FltServiceClose
  // uses it in this form too.
  DWORD r = c->dns->InsertDNSSuffix(nullptr, nullptr, FALSE, FALSE);
  return CallCompleted(op, r == 1 ? 0 : kInvalidParameter);
}

// Ends a context in a fixed order: first what it set in the relay and the DNS suffix, while its
// device and registry object still exist, then the device, the registry object and the user's
// count. The closed flag comes last, and the kClose procedure drops the context handle when it
// finds the flag set.
long FltServiceClose(FltServiceContext* c) {
  Entering("FltServiceClose");
  if (!Valid(c, "FltServiceClose")) return kInvalidParameter;
  long result = 0;
  try {
    TearDown(c);
    c->dns->InsertDNSSuffix(nullptr, nullptr, FALSE, FALSE);
    // A failed close of the device is reported to the client but does not stop the rest: the
    // context ends as closed either way.
    if (!CloseHandle(c->device)) {
      result = static_cast<long>(GetLastError());
      Q9LOG_ERRORF("::FltServiceClose", "Failed to close device handle (error: %1)", static_cast<unsigned>(result));
    }
    c->device = INVALID_HANDLE_VALUE;
    c->dns.reset();
    Uncount(c);
    c->closed = true;
    ERRORLOGLEVEL48("FltServiceClose: context handle (0x%x) closed\n",
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(c)));
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("FltServiceClose", "FltServiceClose - EXCEPTION");
  }
  return result;
}

long FltServiceSetOption(FltServiceContext* c, std::uint16_t code, std::uint32_t length, const std::uint8_t* data) {
  const char* op = "FltServiceSetOption";
  Entering(op);
  // Options are kept in the context and need no device, so only a missing or closed context is
  // refused. Valid gets null here just to write its usual error line.
  if (!c || c->closed) {
    Valid(nullptr, op);
    return kInvalidParameter;
  }
  long result = kInvalidParameter;
  // Low byte first: the bytes 0x2C 0x01 give 300. Other lengths give 0 without touching the data,
  // and the length tests in the cases below keep that 0 from being stored.
  std::uint16_t value = length == 2 ? static_cast<std::uint16_t>(data[0] | data[1] << 8) : 0;
  switch (code) {
    case 0:
      // Answer limit: one byte, 1 to 50. Zero is refused.
      if (length == 1 && data[0] >= 1 && data[0] <= 50) {
        c->answerLimit = data[0];
        result = 0;
      } else {
        Q9LOG_ERROR(op, "Invalid argument.");
      }
      break;
    case 1:
      // Time to live: two bytes, 0 to 600, so here zero is a valid value.
      if (length == 2 && value <= 600) {
        c->answerTtl = value;
        result = 0;
      } else {
        Q9LOG_ERROR(op, "Invalid argument.");
      }
      break;
    case 2:
      // Rotation: a switch of 0 or 1 that is nevertheless sent as two bytes.
      if (length == 2 && value <= 1) {
        c->rotation = value;
        result = 0;
      } else {
        Q9LOG_ERROR(op, "Invalid argument.");
      }
      break;
    // An unknown code changes nothing and returns ERROR_INVALID_PARAMETER, the value result began
    // with.
    default: Q9LOG_WARN(op, "Invalid argument."); break;
  }
  return CallCompleted(op, result);
}

long FltServiceSetExcludedDomainNames(const char* op, FltServiceContext* c, const char16_t* names) {
  Entering(op);
  if (!Valid(c, op)) return kInvalidParameter;
  return ExcludedCompleted(op, static_cast<long>(GetDNSRelayProxy().SetExcludedDomainNames(c, names)));
}

long FltServiceRemoveExcludedDomainNames(FltServiceContext* c) {
  const char* op = "FltServiceRemoveExcludedDomainNames";
  Entering(op);
  if (!Valid(c, op)) return kInvalidParameter;
  return ExcludedCompleted(op, static_cast<long>(GetDNSRelayProxy().RemoveExcludedDomainNames(c, 1)));
}

// Switches dynamic mapping on at the driver and then at the relay. One client can hold it at a
// time, and the relay decides who that is: it is asked before the driver is touched, and its
// answer after the driver call settles a race between two clients.
long FltServiceEnableDynamicMapping(FltServiceContext* c, const FLT_MAPPING_RULE& rule) {
  const char* op = "FltServiceEnableDynamicMapping";
  Entering(op);
  if (!Valid(c, op)) return kInvalidParameter;
  DNSRelayProxy& proxy = GetDNSRelayProxy();
  // Another client's dynamic mapping stays in force: this one is told so, and
  // its driver is not switched on (its later disable would never reach it).
  if (proxy.DynamicMappingHeldByOther(c)) return Completed(op, ERROR_ALREADY_EXISTS);
  long result = DeviceCall(c, FLT_ENABLE_DYNAMIC_MAPPING, &rule);
  if (result == 0) {
    try {
      if (proxy.EnableDynamicMapping(c, rule) == ERROR_ALREADY_EXISTS) {
        // Taken by another client since the question: the driver goes back.
        DeviceCall(c, FLT_DISABLE_DYNAMIC_MAPPING, nullptr);
        result = ERROR_ALREADY_EXISTS;
      }
    } catch (...) {
    }
  }
  return Completed(op, result);
}

// The relay goes first because it knows the holder: ERROR_FILE_NOT_FOUND from it ends the
// operation before the driver is reached. After other relay results the driver is switched off,
// and its result is what the client gets.
long FltServiceDisableDynamicMapping(FltServiceContext* c) {
  const char* op = "FltServiceDisableDynamicMapping";
  Entering(op);
  if (!Valid(c, op)) return kInvalidParameter;
  // Another client's dynamic mapping is not this one's to end, at the relay or at the device.
  if (GetDNSRelayProxy().DisableDynamicMapping(c, 1) == ERROR_FILE_NOT_FOUND) return Completed(op, ERROR_FILE_NOT_FOUND);
  return Completed(op, DeviceCall(c, FLT_DISABLE_DYNAMIC_MAPPING, nullptr));
}

// Cleans up after a client that went away without closing its context. After a regular close the
// closed flag is set and nothing is done twice.
void PCONTEXT_HANDLE_TYPE_rundown(FltServiceContext* c) {
  if (!c || c->closed) return;
  ERRORLOGLEVEL48("PCONTEXT_HANDLE_TYPE_rundown context handle rundown routine invoked\n");
  FltServiceClose(c);
}

// Builds the table that ties procedure numbers to the operations above. The number is both the
// index in the table and the key by which Proc decodes the arguments, so the two must agree in
// each entry.
q9rpc::Interface FltServiceInterface() {
  using q9rpc::ContextUse;
  using namespace fltwire;
  q9rpc::Interface iface;
  iface.id = fltwire::InterfaceId();
  iface.security = FltServiceSecurityCallback;
  iface.rundown = [](const std::shared_ptr<void>& object) {
    PCONTEXT_HANDLE_TYPE_rundown(static_cast<FltServiceContext*>(object.get()));
  };
  // Sized before the entries are assigned by index.
  iface.procedures.resize(kProcedureCount);
  auto& p = iface.procedures;
  const ContextUse in = ContextUse::kIn;
  p[kOpen] = Proc(kOpen, ContextUse::kNone, [](q9rpc::Call& call, FltServiceContext*, const Arguments&) {
    std::shared_ptr<FltServiceContext> c;
    long r = FltServiceOpen(call.peer(), &c);
    // The handle is created for a successful open only; otherwise the client gets just the error
    // code.
    if (r == 0) call.NewContext(std::move(c));
    return r;
  });
  p[kAddMappingRule] = Proc(kAddMappingRule, in, [](q9rpc::Call&, FltServiceContext* c, const Arguments& a) {
    return FltServiceAddMappingRule(c, a.rule);
  });
  p[kRemoveMappingRule] = Proc(kRemoveMappingRule, in, [](q9rpc::Call&, FltServiceContext* c, const Arguments& a) {
    return FltServiceRemoveMappingRule(c, a.rule);
  });
  // The A and W variants share one body, as the arguments arrive as 16-bit strings in both cases.
  // The number is captured by value, so each entry logs under its own procedure name after the
  // loop has moved on.
  for (std::uint16_t n : {kAddStaticEntryA, kAddStaticEntryW})
    p[n] = Proc(n, in, [n](q9rpc::Call&, FltServiceContext* c, const Arguments& a) {
      return FltServiceAddStaticEntry(ProcedureName(n), c, a.first.c_str(), a.second.c_str());
    });
  for (std::uint16_t n : {kRemoveStaticEntryW, kRemoveStaticEntryA})
    p[n] = Proc(n, in, [n](q9rpc::Call&, FltServiceContext* c, const Arguments& a) {
      return FltServiceRemoveStaticEntry(ProcedureName(n), c, a.first.c_str(), a.second.c_str());
    });
  for (std::uint16_t n : {kSetVPNDNSAccessPatternW, kSetVPNDNSAccessPatternA})
    p[n] = Proc(n, in, [n](q9rpc::Call&, FltServiceContext* c, const Arguments& a) {
      return FltServiceSetVPNDNSAccessPattern(ProcedureName(n), c, a.first.c_str(), a.second.c_str());
    });
  p[kRemoveVPNDNSAccessPattern] = Proc(kRemoveVPNDNSAccessPattern, in,
                                       [](q9rpc::Call&, FltServiceContext* c, const Arguments&) {
                                         return FltServiceRemoveVPNDNSAccessPattern(c);
                                       });
  for (std::uint16_t n : {kSetVPNDNSSuffixW, kSetVPNDNSSuffixA})
    p[n] = Proc(n, in, [n](q9rpc::Call&, FltServiceContext* c, const Arguments& a) {
      return FltServiceSetVPNDNSSuffix(ProcedureName(n), c, a.first.c_str(), a.flag);
    });
  p[kRemoveVPNDNSSuffix] = Proc(kRemoveVPNDNSSuffix, in, [](q9rpc::Call&, FltServiceContext* c, const Arguments&) {
    return FltServiceRemoveVPNDNSSuffix(c);
  });
  p[kClose] = Proc(kClose, in, [](q9rpc::Call& call, FltServiceContext* c, const Arguments&) {
    long r = FltServiceClose(c);
    // The handle goes when the context is really closed; if an exception cut the close short, it
    // stays, and the rundown can try again.
    if (c && c->closed) call.CloseContext();
    return r;
  });
  p[kSetOption] = Proc(kSetOption, in, [](q9rpc::Call&, FltServiceContext* c, const Arguments& a) {
    return FltServiceSetOption(c, a.code, static_cast<std::uint32_t>(a.data.size()), a.data.data());
  });
  for (std::uint16_t n : {kSetExcludedDomainNamesW, kSetExcludedDomainNamesA})
    p[n] = Proc(n, in, [n](q9rpc::Call&, FltServiceContext* c, const Arguments& a) {
      return FltServiceSetExcludedDomainNames(ProcedureName(n), c, a.first.c_str());
    });
  p[kRemoveExcludedDomainNames] = Proc(kRemoveExcludedDomainNames, in,
                                       [](q9rpc::Call&, FltServiceContext* c, const Arguments&) {
                                         return FltServiceRemoveExcludedDomainNames(c);
                                       });
  p[kEnableDynamicMapping] = Proc(kEnableDynamicMapping, in,
                                  [](q9rpc::Call&, FltServiceContext* c, const Arguments& a) {
                                    return FltServiceEnableDynamicMapping(c, a.rule);
                                  });
  p[kDisableDynamicMapping] = Proc(kDisableDynamicMapping, in,
                                   [](q9rpc::Call&, FltServiceContext* c, const Arguments&) {
                                     return FltServiceDisableDynamicMapping(c);
                                   });
  return iface;
}

// Must succeed before RunRpcListener is called. The server becomes visible to the other listener
// functions only after Listen has worked; on failure it is destroyed here and g_server stays as it
// was.
long InitListener() {
  auto server = std::make_unique<q9rpc::Server>();
  server->Register(FltServiceInterface());
  long status = server->Listen(fltwire::kEndpoint);
  if (status != 0) {
    Q9LOG_ERRORF("::InitListener", "Failed to specify protocol sequence (error: %1)", Hex64(status));
    return status;
  }
  {
    std::lock_guard<std::mutex> lock(g_listenLock);
    g_server = std::move(server);
    // Clears a stop request left from an earlier round, which would end the next RunRpcListener at
    // once.
    g_stopListening = false;
  }
  RestoreDNSRegistryBackups();
  FixCorruptedSearchList();
  Q9LOG_DETAIL("::InitListener", "InitRpcListener: RPC interface registered successfully");
  return 0;
}

// Blocks until ShutdownListener sets the stop flag. Without a server it does not wait: it returns
// RPC_S_NOT_LISTENING, but still does the cleanup at the end. A shutdown that came first is not
// lost, because the wait checks the flag before it sleeps.
long RunRpcListener() {
  Q9LOG_DETAIL("RunRpcListener", "Starting blocking listener...");
  long status = 0;
  std::unique_ptr<q9rpc::Server> server;
  {
    std::unique_lock<std::mutex> lock(g_listenLock);
    if (!g_server) status = q9rpc::RPC_S_NOT_LISTENING;
    g_listenDone.wait(lock, [] { return g_stopListening || !g_server; });
    // Moving the server out empties g_server, so a later ShutdownListener finds nothing to stop,
    // and the server is destroyed without holding the lock.
    server = std::move(g_server);
  }
  // Stopped already; its end waits for no one.
  server.reset();
  Q9LOG_DETAIL("RunRpcListener", "listen completed (RPC status)", static_cast<int>(status));
  // Done after the server object is gone, and on the path without a server as well.
  RestoreDNSRegistryBackups();
  GetDNSRelayProxy().Stop();
  Q9LOG_DETAIL("RunRpcListener", "Completed");
  return status;
}

// Stops the server and wakes RunRpcListener, which does the cleanup. It does not wait for that
// cleanup to finish.
long ShutdownListener() {
  Q9LOG_DETAIL("ShutdownListener", "Shutting down...");
  long status;
  {
    std::lock_guard<std::mutex> lock(g_listenLock);
    // Called under the lock, so that RunRpcListener can't move the server away and destroy it
    // meanwhile.
    status = g_server ? g_server->Stop() : q9rpc::RPC_S_NOT_LISTENING;
    // Set even when the stop failed or there was no server, so that a blocked RunRpcListener is
    // released in any case.
    g_stopListening = true;
  }
  g_listenDone.notify_all();
  if (status == q9rpc::RPC_S_NOT_LISTENING)
    Q9LOG_ERROR("ShutdownListener", "RpcMgmtStopServerListening - Failed to shutdown RPC listener (status)",
                "RPC_S_NOT_LISTENING");
  else if (status != 0)
    Q9LOG_ERROR("ShutdownListener", "RpcMgmtStopServerListening - Failed to shutdown RPC listener (status)",
                static_cast<int>(status));
  Q9LOG_DETAIL("ShutdownListener", "Shut down complete");
  return status;
}
