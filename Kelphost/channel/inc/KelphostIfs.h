// The single-instance channel of the browser-hosted control, KelphostIfs: a
// second control of a gateway session finds the control that already serves
// the session and hands it its page parameters.
//
// It runs on the local RPC layer. The endpoint of a session is a socket in
// kelphost/ of the suite's runtime folder of the user (0700, the user's own)
// named by the lower-case
// hexadecimal SHA-256 of the session hash (UTF-8), so no text of the gateway
// becomes a path. Only the same user meets it: the folder and socket are the
// user's alone, the server admits only callers of its own uid and the client
// only a server of its own uid.
//
// Operation 1 carries the NDR form: u32 count, the conformant array (u32
// maximum count equal to the count, the bytes), padding to 4, i32 value, u32
// count, the second conformant array. A request out of that form faults with
// RPC_X_BAD_STUB_DATA (1783) before anything is queued. The first array is
// one parameter set in its stream form (CPropertyBag2Ex::Save); a set that
// does not load whole, or leaves bytes after its last entry, is refused (0).
//
// Process-wide: the walker over the live controls, the endpoints opened (never withdrawn while the process lives) and the one
// interface registration, owned by the listener that made it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PropertyBag.h"
#include "m_strings.h"
#include "rpc/rpc.h"

inline constexpr char kKelphostIfsUuid[] = "966141ce-c75a-425e-81dd-9650a8c0cdf0";
constexpr std::uint16_t kRpcCheckInstance = 0;
constexpr std::uint16_t kRpcTransferParameters = 1;
// Largest request either side sends or takes.
constexpr std::size_t kKelphostIfsMaxMessage = 1024 * 1024;

q9rpc::InterfaceId KelphostIfsId();

// The endpoint folder, created 0700 where missing; false when it cannot be
// made or is not a folder of the user's own that only the user may enter.
bool KelphostEndpointFolder(std::string* folder);
// The endpoint name of a session hash.
std::string KelphostEndpointName(const CStringW& sessionHash);

// The arguments of operation 1.
struct KelphostTransfer {
  std::vector<std::uint8_t> first;
  std::int32_t value = 0;
  std::vector<std::uint8_t> second;
};
void WriteTransferRequest(q9rpc::Writer& out, const KelphostTransfer& transfer);
// False when the request breaks the form (the reader then fails too).
bool ReadTransferRequest(q9rpc::Reader& in, KelphostTransfer* transfer);

// A parameter set in its stream form, and back: S_OK with a new set (one
// reference), or the failure; E_FAIL for bytes left after the last entry.
HRESULT SaveParameterSet(CPropertyBag2Ex* set, std::vector<std::uint8_t>* bytes);
HRESULT LoadParameterSet(const std::uint8_t* bytes, std::size_t size, CPropertyBag2Ex** set);

// What the channel asks of a control. The server routines call these under
// the controls' lock.
class IKelphostIfsControl {
 public:
  virtual ~IKelphostIfsControl() = default;
  virtual CStringW IfsSessionIdHash() = 0;
  // Whether this control registered the interface (m_listening).
  virtual bool IfsListening() = 0;
  // LoadProperties with an incoming set: validated, then queued.
  virtual HRESULT IfsLoadProperties(CPropertyBag2Ex* set) = 0;
  // Posts WM_USER_INIT_PAGE to the control's window.
  virtual void IfsPostInitPage() = 0;
};

// How the server routines reach the live controls of the process (g_controls
// under g_controlsLock): the control library sets a walker that takes that lock,
// offers the controls in list order until the visit answers true, and keeps the
// lock until the walk ends. Without a walker the process has no controls.
using KelphostControlVisit = std::function<bool(IKelphostIfsControl*)>;
using KelphostControlWalker = void (*)(const KelphostControlVisit& visit);
void SetKelphostControlWalker(KelphostControlWalker walker);

// The client side of one session's endpoint.
class CKelphostIfsClient {
 public:
  explicit CKelphostIfsClient(const CStringW& sessionHash);
  // False when no endpoint folder could be had (no string binding).
  bool Valid() const { return m_valid; }
  // The calls: 0 with the procedure's result, or the status that the call raised.
  long CheckInstance(std::int32_t* result);
  long TransferParameters(const KelphostTransfer& transfer, std::int32_t* result);

 private:
  bool m_valid = false;
  std::unique_ptr<q9rpc::Binding> m_binding;
};

// CZRKelphost::CheckInstance without the queue: true when a control serving
// the session answered the probe and accepted every set (sets that save to
// nothing are skipped). The caller then drops its pending sets.
bool KelphostCheckInstance(const CStringW& sessionHash, const std::vector<CPropertyBag2Ex*>& pending);

// One control's listening (its m_listening and the interface registration).
class CKelphostListener {
 public:
  CKelphostListener() = default;
  ~CKelphostListener() { Stop(); }
  CKelphostListener(const CKelphostListener&) = delete;
  CKelphostListener& operator=(const CKelphostListener&) = delete;

  // InitializeListener: opens the session's endpoint (once per process) and
  // registers the interface; the last status, -1 without an endpoint folder.
  long Initialize(const CStringW& sessionHash);
  // StopListener: when listening, unregisters the interface for the process.
  void Stop();
  bool Listening();

 private:
  std::mutex m_lock;
  bool m_listening = false;
};

// Status of a second registration of the interface in one process.
constexpr long RPC_S_ALREADY_REGISTERED = 1711;
