// The relay engine: one process-wide object owning the relays (sockets that
// stand in for the system's DNS servers), the requests in flight, the
// packet-filter device, the configuration the control interface sets and the
// worker thread that does all network work over one epoll set.
//
// Other threads reach the worker only through the control event (an eventfd)
// and the stop flag; the lists and sockets are the worker's while it runs.
// Every step of the worker is bounded below the stop's wait (device calls,
// bus calls and the dialer's call have bounds of their own, and a
// reconfiguration ends early once a stop is asked for). A worker that still
// runs after the wait keeps everything it uses: the clean-up reports the
// failure, and no new worker starts until that one has ended.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "DNSMessage.h"
#include "DNSRelayInfo.h"
#include "DnsRouter.h"
#include "ExcludedNames.h"
#include "FltDriver.h"
#include "StaticHostEntry.h"
#include "TunnelServer.h"
#include "UnicastIPMonitoring.h"
#include "m_strings.h"
#include "network/network.h"
#include "registry/registry.h"
#include "win/types.h"

namespace q9resolver {
class SettingsWatch;
}

// The receive buffer's size and the largest message accepted.
constexpr int kRelayBufferSize = 65536;
// Forwarded requests in flight at most.
constexpr std::size_t kMaxPendingRequests = 20;
// Accepted TCP client connections at most; the oldest idle one goes for a new one.
constexpr std::size_t kMaxTcpClients = 256;
// Answers for excluded names waiting for the dialer at most; the oldest goes on for a new one.
constexpr std::size_t kMaxHeldAnswers = 64;
// The largest UDP answer the relay makes itself without EDNS.
constexpr int kUdpAnswerLimit = 512;

// The result of a receive: the message's length (-1 on failure), the peer.
struct RecvResult {
  int length = -1;
  bool incomplete = false;  // a stream's message is not complete yet: wait for more
  sockaddr_storage address{};
  int addressLength = sizeof(sockaddr_storage);
};

RecvResult RecvBuffer(DNSRelayInfo& entry, int bufferSize, std::uint8_t* buffer, bool fromClient);
int SendPacket(const std::uint8_t* data, int length, int socket, bool tcp, const sockaddr* address, int addressLength);
// Serialises the message and sends it to the client; a UDP answer larger than
// udpLimit carries the whole answer records that fit, with TC set.
int SendReply(const DNSMessage& message, const DNSRelayInfo& entry, const sockaddr* client, int clientLength,
              int udpLimit);
// What SendReply sends, written into out (size bytes); its length, or -1.
int WriteReply(const DNSMessage& message, std::uint8_t* out, int size, bool tcp, int udpLimit);
// Opens the request's socket on a random port and sends its bytes; sendNow
// false leaves a UDP request's datagram for SendStoredRequest.
bool SendRequest(DNSRelayInfo& request, bool sendNow = true);
bool SendStoredRequest(DNSRelayInfo& request);
// Writes the message into out, cut after the last whole answer record that
// fits in limit bytes (TC set, authority and additional records dropped);
// the bytes written, or -1.
int WriteTruncated(const DNSMessage& message, std::uint8_t* out, int limit);
// The UDP payload size a query's OPT record offers (512 at least), or 512.
int QueryUdpLimit(const DNSMessage& query);
// The question the message carries first, for matching an answer to its request.
bool ReadFirstQuestion(const std::uint8_t* data, int length, std::u16string* name, std::uint16_t* type,
                       std::uint16_t* rrClass);
DNSMessage* ParseAndValidateResp(const std::uint8_t* data, int length);

// Milliseconds on the monotonic clock, and whether ms have passed since a time stamp.
ULONGLONG GetCurrentTimeMs();
bool IsTimeElapsed(ULONGLONG stamp, ULONGLONG ms);

bool IsMultiHomedRouteConflictsEnabled();

class DNSRelayProxy {
 public:
  DNSRelayProxy();
  ~DNSRelayProxy();
  DNSRelayProxy(const DNSRelayProxy&) = delete;
  DNSRelayProxy& operator=(const DNSRelayProxy&) = delete;

  // The longest wait of a stop for the worker thread.
  static constexpr DWORD kStopWaitMs = 5000;

  // 0 when the relay runs; ERROR_TIMEOUT when an earlier worker that a stop
  // could not wait for has still not ended (no second worker is started).
  DWORD Refresh();
  DWORD Start();
  DWORD Stop();
  // 0 once the worker has ended and everything is released; ERROR_TIMEOUT
  // when the worker did not end within the wait (then nothing is released).
  DWORD Cleanup();
  void ClearHandlesAndRestart();
  DWORD CheckRunState();
  static void UnicastIPChangeEventCallback(void* context);
  void UnicastIPChangeEventHandler();
  bool CheckSourceAddress(const DNSRelayInfo& request, const sockaddr* sender, int senderLength);

  // Static entries (the control interface's clients own them).
  DWORD AddStaticEntry(const void* owner, const char16_t* hostName, const char16_t* address, std::uint16_t ttl,
                       std::uint16_t limit, std::uint16_t rotation);
  DWORD RemoveStaticEntry(const void* owner, const char16_t* hostName, const char16_t* address);
  DWORD RemoveAllStaticEntries(const void* owner, std::uint8_t checkRunState);
  static bool PrepareStaticEntryReply(StaticHostEntry* entry, const DNSMessage& query, DNSMessage& reply);

  // The VPN DNS access pattern, the excluded domain names and dynamic mapping
  // each belong to the client that set them: another client's set gets 183,
  // its remove 2, and nothing changes.
  DWORD SetVPNDNSAccessPattern(const void* owner, const char16_t* vpnDnsServers, const char16_t* patterns);
  DWORD RemoveVPNDNSAccessPattern(const void* owner, std::uint8_t checkRunState);
  DWORD SetExcludedDomainNames(const void* owner, const char16_t* names);
  DWORD RemoveExcludedDomainNames(const void* owner, std::uint8_t runState);
  // 1 when dynamic mapping is on with the rule's tunnel server (family 2 or
  // 23), 0 when off, 183 when another client holds it.
  DWORD EnableDynamicMapping(const void* owner, const FLT_MAPPING_RULE& rule);
  // 0, or 2 when another client holds it.
  DWORD DisableDynamicMapping(const void* owner, std::uint8_t checkRunState);
  void ClearExcludedAddressCache();
  bool DynamicMapping();
  // Whether another client than owner holds dynamic mapping.
  bool DynamicMappingHeldByOther(const void* owner);

  bool IsRunning();
  bool MultiHomed() const { return m_bindToExternalInterfaces.load(); }

  // The account the worker relays under (the service's setting); the worker
  // takes it as it starts and does not relay when it cannot. Without one the
  // worker keeps the process's account.
  void SetRelayAccount(const CString& account);
  bool TakesRelayAccount();
  // On the worker thread only: 1 when the thread now runs as the relay
  // account; and back to the service's account (1 on success, also when the
  // thread does not take the account).
  DWORD ThreadImpersonate();
  DWORD ThreadRevertToSelf();

  // --- the worker's side (public for the worker's tests and fuzzing) ---
  DWORD DNSRelayProxyThread();
  // The two time-outs from the settings, at every wake-up of the worker (every
  // step of that pass uses them): a changed value counts from the next wait.
  void ReadTimeouts();
  DWORD GetWaitTimeout();
  void ProcessExpiredRequests();
  void ProcessOldTcpListeners();
  void ProcessPartialMessages();
  void ManageArrays();
  void ReconfigureRelays();
  // index: the entry's 1-based place in the wait order (relays, then pending
  // requests); ready: what the set reported for it.
  void ProcessRequest(std::size_t index, std::uint32_t ready);
  void ProcessResponse(std::size_t index, std::uint32_t ready);
  // What ProcessRequest does with a received query, and ProcessResponse with an answer.
  // True when a TCP entry stays (its query forwarded).
  bool HandleQuery(std::size_t relay, const std::uint8_t* data, int length, const sockaddr* sender, int senderLength);
  // False when the answer was dropped and the request waits on.
  bool HandleResponse(std::size_t pending, const std::uint8_t* data, int length, const sockaddr* sender,
                      int senderLength);
  // True when the request went out.
  bool ForwardDNSRequest(std::size_t relay, const DNSMessage& query, const std::uint8_t* data, int length,
                         const sockaddr* client, int clientLength, bool singleQuestion);
  StaticHostEntry* FindStaticEntry(const DNSMessage& query);
  // Tunnel-server requests: started by the query path, completed on their
  // events, forwarded when they fail or their deadline passes.
  CDNSReqest* GetFreeTunnelServerRequest();
  void ProcessTunnelServerResponse(std::size_t k, std::uint32_t ready);
  void ProcessExpiredTunnelServerRequests();
  void ReplyWithDynamicEntry(CDNSReqest& record, const CStringW& address);
  bool ReplyWithDynamicEntry(const DNSMessage& query, const CStringW& address, std::size_t relay,
                             const sockaddr* client, int clientLength);
  void ForwardStoredRequest(CDNSReqest& record);
  void DropOldestTunnelServerRequests(std::size_t n);
  void DropAllTunnelServerRequests();
  std::vector<CDNSReqest*>& TunnelServerRequests() { return m_tunnelRequests; }
  // Tells the dialer the addresses of an answer for an excluded name; the
  // dialer job that the answer waits for, or 0.
  std::uint64_t CheckAndSetExclusion(const DNS_RR& question, const DNS_RR* answers, const CStringW& excluded);
  // Sends the held answers whose dialer call ended (done) or whose wait is over.
  void ReleaseHeldAnswers(const std::vector<std::uint64_t>& done);
  int ProcessTcpEvent(DNSRelayInfo& entry, std::uint32_t ready);

  void AddRelayEntry(DNSRelayInfo record);
  void RemoveRelayEntry(std::size_t i);
  void AddPendingRequest(DNSRelayInfo record, long i);
  void RemovePendingRequest(std::size_t i);
  void CloseClientConnection(const DNSRelayInfo& request);
  void DropOldestPendingRequests(std::size_t n);
  void DropAllPendingRequests();
  void CreateRelaysForServers(const std::vector<sockaddr_storage>& servers, const q9net::Adapter* adapter);
  void CreateNewRelay(sockaddr_storage server, const q9net::Adapter& adapter, DWORD protocol, std::uint16_t port);
  void CreateNewRelayThrow(sockaddr_storage server, const q9net::Adapter& adapter, DWORD protocol,
                           std::uint16_t port);
  void CreateNewRelay(const sockaddr_storage& server, const sockaddr_storage& local, DWORD interfaceIndex,
                      DWORD protocol);
  void RemoveRelay(std::size_t i);

  // The worker's set and lists; touched by another thread only while no worker runs.
  std::vector<DNSRelayInfo>& Relays() { return m_relays; }
  std::vector<DNSRelayInfo>& Pending() { return m_pending; }
  RelayEventSet* Events() { return m_events.get(); }
  // Makes a set for running the worker's steps on the calling thread (tests, fuzzing).
  void PrepareEventsForCaller();
  const DnsRouter& Router() const { return m_router; }
  // The configuration texts of the access pattern and the excluded names, set under the lock.
  void SetAccessTexts(const CStringW& vpnServers, const CStringW& accessPattern, const CStringW& excluded);
  // Opens the packet-filter device when it is not open; 0 or the system error.
  DWORD OpenDevice();

  // The stop's wait (tests shorten it).
  DWORD m_stopWaitMs = kStopWaitMs;

  // Fixed ids of the set.
  static constexpr std::uint64_t kControlEventId = 1;
  static constexpr std::uint64_t kSettingsWatchId = 2;
  static constexpr std::uint64_t kDialerEventId = 3;

 private:
  bool SendRule(DWORD code, const DNSRelayInfo& record);
  void SetControlEvent();
  bool ControlEventSignalled();
  void ResetControlEvent();
  void CollectSuffixes();
  void ArmWatches();
  void CloseWatches();
  void WorkerLoop();
  // Asks the worker to end and waits up to ms for it; true once it has ended and is joined.
  bool EndWorker(DWORD ms);
  // What the worker used: closed and emptied (no worker may run).
  void ReleaseResources();
  // Ends a reconfiguration early once a stop is asked for (the worker then ends).
  void StopPoint();
  // The relays reconfigured as the service, the relay account taken again
  // afterwards (the worker ends when it cannot be).
  void ReconfigureAsService();
  void Dispatch(std::uint64_t id, std::uint32_t ready);
  // Closes the oldest accepted connection (idle ones first); false when there is none.
  bool DropOldestTcpClient();
  void SendHeldAnswer(std::size_t i);
  // Reads the datagrams waiting on a UDP relay, several per call, and handles each query.
  void ProcessUdpQueries(std::size_t i);
  // Answers relayed to UDP clients go out together at the end of the worker's
  // pass (sendmmsg per relay socket), before a relay socket closes, or when
  // a batch is full.
  // relayed: an answer of a DNS server (logged as forwarded), not a local one.
  void QueueUdpAnswer(int socket, const std::uint8_t* data, int length, const sockaddr* to, int toLength,
                      bool relayed = true);
  void FlushUdpAnswers();
  // Forwarded UDP requests of one batch of queries go out back to back once
  // the batch is handled, so that a server waking for the first finds the
  // others waiting (one wake-up for the batch, not one per request).
  void SendHeldRequests();
  std::size_t RelayIndexOf(std::uint64_t event) const;

  // An answer for an excluded name waiting for its dialer call.
  struct HeldAnswer {
    std::uint64_t job = 0;
    DNSRelayInfo request;
    std::vector<std::uint8_t> answer;
    ULONGLONG deadline = 0;
  };

  std::atomic<bool> m_bindToExternalInterfaces{false};
  HANDLE m_device = INVALID_HANDLE_VALUE;
  HKEY m_watchedKey = nullptr;
  HANDLE m_watchEvent = nullptr;  // the control event as the registry's watch sets it
  std::unique_ptr<q9resolver::SettingsWatch> m_settingsWatch;
  std::thread m_worker;
  std::mutex m_configLock;
  std::recursive_timed_mutex m_startLock;
  StaticHostEntry::Table m_staticTable;
  CStringW m_accessPattern;
  CStringW m_vpnDnsServers;
  const void* m_accessPatternOwner = nullptr;
  const void* m_excludedNamesOwner = nullptr;
  CStringW m_excludedNames;
  std::atomic<DWORD> m_stopRequested{0};
  std::list<CStringW> m_suffixes;
  std::vector<DNSRelayInfo> m_relays;
  std::vector<DNSRelayInfo> m_pending;
  int m_controlEvent = -1;  // eventfd
  std::unique_ptr<RelayEventSet> m_events;
  std::unique_ptr<std::uint8_t[]> m_buffer;
  // Datagrams read at once from a UDP relay, and their buffers (made at first use).
  static constexpr std::size_t kUdpBatch = 16;
  std::unique_ptr<std::uint8_t[]> m_batch;
  std::unique_ptr<std::uint8_t[]> m_reply;  // a local answer as written
  struct QueuedAnswer {
    int socket = -1;
    sockaddr_storage to{};
    int toLength = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
    bool relayed = true;
  };
  bool m_holdRequests = false;
  std::vector<std::uint64_t> m_heldRequests;  // events of pending requests not sent yet
  std::vector<QueuedAnswer> m_outbox;
  std::vector<std::uint8_t> m_outboxBytes;
  bool m_dynamicMapping = false;
  sockaddr_storage m_tunnelServer{};
  int m_tunnelServerLength = 0;
  const void* m_dynamicMappingOwner = nullptr;
  std::vector<std::unique_ptr<CDNSReqest>> m_tunnelPool;
  std::vector<CDNSReqest*> m_tunnelRequests;
  ExcludedNameAddressCache m_excludedCache;  // under m_configLock
  DialerNotifier m_dialer;
  std::vector<HeldAnswer> m_held;
  CUnicastIPMonitoring m_monitor;
  DnsRouter m_router;
  std::atomic<bool> m_workerRunning{false};
  ULONGLONG m_udpTimeout = 1000;
  ULONGLONG m_tcpTimeout = 3000;
  // The relay account: its name, what was found of it, the worker's own account.
  std::optional<CString> m_relayAccount;  // under m_configLock
  struct RelayAccount {
    bool found = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
  } m_account;
  struct OwnAccount {
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    std::vector<gid_t> groups;
  } m_own;
  DWORD m_impersonating = 0;  // the worker's
  // The hives' change counters when the time-outs were read last.
  std::optional<std::array<std::uint64_t, 2>> m_timeoutsSeen;
};

// The process's one relay engine.
DNSRelayProxy& GetDNSRelayProxy();
