/*
 * Lets a control hand its parameter sets to another process of the same user that already serves
 * the session. The client side probes the endpoint named after the session, then saves and
 * transfers each set; the server side decodes the request and walks the live controls to the one
 * whose hash gives that endpoint name. A listener opens the endpoint and claims the process's one
 * registration; stopping gives up only the registration. The registration and the endpoints share
 * one lock, taken after a listener's own. Until a walker is set, the server routines find no
 * control.
 */
#include "KelphostIfs.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>

#include "m_log.h"
#include "win/codepage.h"
#include "win/userenv.h"

namespace {

CString Hex(HRESULT hr) { return SFormat("0x%x", static_cast<unsigned>(hr)); }

// What the process holds of the channel. The servers come last so that they
// stop (and their calls end) before the list they search goes.
struct ChannelState {
  // Atomic, so that WalkControls can read it without taking the lock below.
  std::atomic<KelphostControlWalker> walker{nullptr};
  std::mutex lock;
  // Serves only for comparison and is never dereferenced; the listener's destructor clears it
  // through Stop.
  const CKelphostListener* registrant = nullptr;  // the one interface registration
  std::map<std::string, std::unique_ptr<q9rpc::Server>> endpoints;
};

ChannelState& State() {
  // Made on first use, and the language makes that first use safe between threads.
  static ChannelState state;
  return state;
}

// The lock is released on return, so the walk over the controls that follows does not run under
// it.
bool Registered() {
  ChannelState& s = State();
  std::lock_guard<std::mutex> lock(s.lock);
  return s.registrant != nullptr;
}

bool PrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place fails the directory
  // test. A folder that already existed is held to the same rules: mode 0750 leaves 050 under the
  // mask and is refused.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && !(st.st_mode & 077);
}

void WalkControls(const KelphostControlVisit& visit) {
  // The pointer is read once, so the walker tested is the walker called, even if another is set
  // meanwhile.
  if (KelphostControlWalker walker = State().walker) walker(visit);
}

// IsInstanceForCallerSession: whether a control here serves the endpoint's session.
std::int32_t IsInstanceForCallerSession(const std::string& endpoint) {
  std::int32_t found = 0;
  WalkControls([&](IKelphostIfsControl* control) {
    // The server knows its session only by the endpoint name, so each control's hash is turned
    // into a name for the comparison.
    found = KelphostEndpointName(control->IfsSessionIdHash()) == endpoint ? 1 : 0;
    return found == 1;
  });
  return found;
}

std::int32_t LoadRemoteProperties(const std::string& endpoint, const KelphostTransfer& transfer) {
  const char* where = "::LoadRemoteProperties";
  if (transfer.first.empty()) return 0;
  std::int32_t result = 0;
  // The walk keeps the controls' lock to the end: the control cannot go while its set is queued.
  WalkControls([&](IKelphostIfsControl* target) {
    // False moves the walk on to the next control. Every path after this line returns true, so
    // only the first control of the session is asked, even when it refuses the set.
    if (KelphostEndpointName(target->IfsSessionIdHash()) != endpoint) return false;
    if (!target->IfsListening()) {
      Q9LOG_ERROR(where, "Error: server not accepting parameters");
      return true;
    }
    CPropertyBag2Ex* set = nullptr;
    HRESULT hr = LoadParameterSet(transfer.first.data(), transfer.first.size(), &set);
    if (FAILED(hr)) {
      Q9LOG_ERRORF(where, "Failed to initialize property dictionary (result: %1", Hex(hr));
      return true;
    }
    hr = target->IfsLoadProperties(set);
    // Gives up the reference from LoadParameterSet whether or not the load succeeded; a control
    // that keeps the set needs a reference of its own.
    static_cast<IPropertyBag*>(set)->Release();
    if (FAILED(hr)) {
      Q9LOG_ERRORF(where, "Failed to load properties(result: %1", Hex(hr));
      return true;
    }
    // Posted only after the set has been accepted, so the message does not announce a set that was
    // refused.
    target->IfsPostInitPage();
    result = 1;
    return true;
  });
  return result;
}

q9rpc::Interface ServerInterface(const std::string& endpoint) {
  q9rpc::Interface iface;
  iface.id = KelphostIfsId();
  iface.maxMessage = kKelphostIfsMaxMessage;
  iface.security = [](const q9rpc::PeerCredentials& peer) {
    return peer.uid == ::geteuid() ? q9rpc::RPC_S_OK : q9rpc::RPC_S_ACCESS_DENIED;
  };
  q9rpc::Procedure check;
  // The endpoint name is captured by copy because the procedure runs long after ServerInterface
  // has returned.
  check.run = [endpoint](q9rpc::Call& call) -> long {
    // The endpoint stays open after Stop, so a call can arrive with no registration. This status
    // makes the client's probe fail, and KelphostCheckInstance then returns false.
    if (!Registered()) return q9rpc::RPC_S_UNKNOWN_IF;
    call.out().I32(IsInstanceForCallerSession(endpoint));
    return q9rpc::RPC_S_OK;
  };
  q9rpc::Procedure transfer;
  transfer.run = [endpoint](q9rpc::Call& call) -> long {
    KelphostTransfer t;
    // Done() refuses bytes after the second array, so a request has to match the form to its end.
    if (!ReadTransferRequest(call.in(), &t) || !call.in().Done()) return q9rpc::RPC_X_BAD_STUB_DATA;
    if (!Registered()) return q9rpc::RPC_S_UNKNOWN_IF;
    call.out().I32(LoadRemoteProperties(endpoint, t));
    return q9rpc::RPC_S_OK;
  };
  // The position is the operation number: check must stay at 0 (kRpcCheckInstance) and transfer at
  // 1 (kRpcTransferParameters).
  iface.procedures = {check, transfer};
  return iface;
}

// One conformant array: its maximum count must be the count before it.
bool ReadArray(q9rpc::Reader& in, std::uint32_t count, std::vector<std::uint8_t>* out) {
  std::uint32_t max = 0;
  if (!in.U32(&max) || max != count) return false;
  // Allocates by the count from the message, so callers must bound it first, as
  // ReadTransferRequest does.
  out->resize(count);
  return count == 0 || in.Record(out->data(), count);
}

}  // namespace

q9rpc::InterfaceId KelphostIfsId() {
  q9rpc::InterfaceId id;
  q9rpc::InterfaceId::Parse(kKelphostIfsUuid, 1, 0, &id);
  return id;
}

bool KelphostEndpointFolder(std::string* folder) {
  std::string base = win::RuntimeFolder();
  if (base.empty()) return false;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Trailing slashes are gone by now, so "/run/x/" gives "/run/x/kelphost". Only this last folder
  // is created; the base has to exist.
  const std::string path = base + "/kelphost";
  if (!PrivateFolder(path)) return false;
  *folder = path;
  return true;
}

std::string KelphostEndpointName(const CStringW& sessionHash) {
  const std::string text = WideToUtf8(sessionHash.GetString());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // SHA-256 gives 32 bytes, hence a name of 64 digits whatever the length of the hash; the byte
  // 0xAF becomes "af".
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string name;
  for (unsigned i = 0; i < size; ++i) {
    name.push_back(kDigits[digest[i] >> 4]);
    name.push_back(kDigits[digest[i] & 15]);
  }
  return name;
}

void WriteTransferRequest(q9rpc::Writer& out, const KelphostTransfer& transfer) {
  const auto count = static_cast<std::uint32_t>(transfer.first.size());
  out.U32(count);
  out.U32(count);
  if (count) out.Record(transfer.first.data(), count);
  // Brings the value to a multiple of 4: 5 bytes need 3 of padding, while 8 bytes need none, which
  // the outer % 4 turns from 4 into 0. The reader uses the same formula, so the two must change
  // together.
  for (std::uint32_t pad = (4 - count % 4) % 4; pad; --pad) out.U8(0);
  out.I32(transfer.value);
  const auto second = static_cast<std::uint32_t>(transfer.second.size());
  out.U32(second);
  out.U32(second);
  if (second) out.Record(transfer.second.data(), second);
}

bool ReadTransferRequest(q9rpc::Reader& in, KelphostTransfer* transfer) {
  std::uint32_t count = 0, second = 0;
  // The limit is tested before ReadArray reserves the memory.
  if (!in.U32(&count) || count > kKelphostIfsMaxMessage || !ReadArray(in, count, &transfer->first)) return false;
  for (std::uint32_t pad = (4 - count % 4) % 4; pad; --pad) {
    std::uint8_t b;
    if (!in.U8(&b)) return false;
  }
  return in.I32(&transfer->value) && in.U32(&second) && second <= kKelphostIfsMaxMessage &&
         ReadArray(in, second, &transfer->second);
}

HRESULT SaveParameterSet(CPropertyBag2Ex* set, std::vector<std::uint8_t>* bytes) {
  CComPtr<IStream> stream;
  HRESULT hr = q9com::CreateMemoryStream(nullptr, 0, &stream);
  if (FAILED(hr)) {
    Q9LOG_ERRORF("CZRKelphost::CheckInstance", "Can not create stream (result: %1)", Hex(hr));
    return hr;
  }
  hr = set->Save(stream, TRUE);
  if (FAILED(hr)) {
    Q9LOG_ERRORF("CZRKelphost::CheckInstance", "Cannot save properties to stream (result: %1)", Hex(hr));
    return hr;
  }
  const BYTE* data = nullptr;
  ULONG size = 0;
  if (!q9com::MemoryStreamContent(stream, &data, &size)) {
    Q9LOG_ERRORF("CZRKelphost::CheckInstance", "Cannot get global handle from stream (result: %1)", Hex(E_FAIL));
    return E_FAIL;
  }
  // The bytes belong to the stream, which goes when this function returns, so they are copied out.
  bytes->assign(data, data + size);
  return S_OK;
}

HRESULT LoadParameterSet(const std::uint8_t* bytes, std::size_t size, CPropertyBag2Ex** out) {
  *out = nullptr;
  // This limit also keeps the cast to ULONG below from losing bits.
  if (size > kKelphostIfsMaxMessage) return E_INVALIDARG;
  CComPtr<IStream> stream;
  HRESULT hr = q9com::CreateMemoryStream(bytes, static_cast<ULONG>(size), &stream);
  if (FAILED(hr)) return hr;
  CPropertyBag2Ex* set = nullptr;
  hr = CreatePropertyBag2Ex(&set);
  if (FAILED(hr)) return hr;
  hr = set->Load(stream);
  if (SUCCEEDED(hr)) {
    // The whole stream is one set: bytes after its last entry are no part of it.
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    ULARGE_INTEGER at;
    // A move by 0 from the current place tells how far Load has read. If the set ends at byte 40
    // of 44, the position differs from the size and the load fails.
    hr = stream->Seek(zero, STREAM_SEEK_CUR, &at);
    if (SUCCEEDED(hr) && at.QuadPart != size) hr = E_FAIL;
  }
  if (FAILED(hr)) {
    static_cast<IPropertyBag*>(set)->Release();
    return hr;
  }
  *out = set;
  return S_OK;
}

void SetKelphostControlWalker(KelphostControlWalker walker) { State().walker = walker; }

CKelphostIfsClient::CKelphostIfsClient(const CStringW& sessionHash) {
  q9rpc::Binding::Options options;
  // Leaves m_valid false and the binding null; both calls test m_valid before they touch the
  // binding.
  if (!KelphostEndpointFolder(&options.folder)) return;
  options.maxMessage = kKelphostIfsMaxMessage;
  options.checkServer = true;
  options.serverUid = ::geteuid();
  m_binding = std::make_unique<q9rpc::Binding>(KelphostEndpointName(sessionHash), KelphostIfsId(), options);
  m_valid = true;
}

namespace {

long ResultOf(long status, const std::vector<std::uint8_t>& answer, std::int32_t* result) {
  if (status != q9rpc::RPC_S_OK) return status;
  q9rpc::Reader reader(answer.data(), answer.size());
  // The answer must be exactly one 32-bit integer; a shorter or longer one counts as a protocol
  // error.
  if (!reader.I32(result) || !reader.Done()) return q9rpc::RPC_S_PROTOCOL_ERROR;
  return q9rpc::RPC_S_OK;
}

}  // namespace

long CKelphostIfsClient::CheckInstance(std::int32_t* result) {
  if (!m_valid) return q9rpc::RPC_S_INVALID_ENDPOINT_FORMAT;
  std::vector<std::uint8_t> answer;
  long status = m_binding->Call(kRpcCheckInstance, 0, q9rpc::Writer(), &answer);
  return ResultOf(status, answer, result);
}

long CKelphostIfsClient::TransferParameters(const KelphostTransfer& transfer, std::int32_t* result) {
  if (!m_valid) return q9rpc::RPC_S_INVALID_ENDPOINT_FORMAT;
  q9rpc::Writer request;
  WriteTransferRequest(request, transfer);
  std::vector<std::uint8_t> answer;
  long status = m_binding->Call(kRpcTransferParameters, 0, request, &answer);
  return ResultOf(status, answer, result);
}

bool KelphostCheckInstance(const CStringW& sessionHash, const std::vector<CPropertyBag2Ex*>& pending) {
  const char* where = "CZRKelphost::CheckInstance";
  CKelphostIfsClient client(sessionHash);
  if (!client.Valid()) {
    Q9LOG_ERROR(where, "CreateStringBinding returned NULL");
    return false;
  }
  // The probe's answer is not examined: a probe that does not raise binds.
  std::int32_t probe = 0;
  if (long status = client.CheckInstance(&probe)) {
    Q9LOG_DETAILF("CZRKelphost::CreateClientRpcHandle", "RpcCheckInstance raised %1",
                  Hex(static_cast<HRESULT>(status)));
    Q9LOG_ERROR(where, "CreateClientRpcHandle returned NULL");
    return false;
  }
  for (CPropertyBag2Ex* set : pending) {
    KelphostTransfer transfer;
    if (FAILED(SaveParameterSet(set, &transfer.first))) return false;
    // The server answers 0 to an empty first array, which would read as a refusal here, so such a
    // set is not sent.
    if (transfer.first.empty()) continue;
    std::int32_t accepted = 0;
    if (client.TransferParameters(transfer, &accepted) != q9rpc::RPC_S_OK || accepted == 0) {
      Q9LOG_ERROR(where, "Transfer failed");
      return false;
    }
  }
  return true;
}

long CKelphostListener::Initialize(const CStringW& sessionHash) {
  const char* where = "CZRKelphost::InitializeListener";
  q9rpc::Server::Options options;
  if (!KelphostEndpointFolder(&options.folder)) {
    Q9LOG_ERROR(where, "CreateStringBinding failed");
    return -1;
  }
  options.socketMode = 0600;
  options.maxConnections = 10;
  const std::string endpoint = KelphostEndpointName(sessionHash);
  ChannelState& s = State();
  // The listener's lock comes before the shared one, as in Stop; the opposite order in one of them
  // could deadlock.
  std::lock_guard<std::mutex> lock(m_lock);
  std::lock_guard<std::mutex> state(s.lock);
  long status = q9rpc::RPC_S_OK;
  // An endpoint opened earlier in this process is used again. After Stop, a new Initialize for the
  // same session comes through here, finds no registrant and still ends with RPC_S_OK.
  if (s.endpoints.count(endpoint)) {
    status = q9rpc::RPC_S_DUPLICATE_ENDPOINT;
  } else {
    auto server = std::make_unique<q9rpc::Server>(options);
    // Registered before listening starts, so the first caller already finds the interface.
    server->Register(ServerInterface(endpoint));
    status = server->Listen(endpoint);
    // Opened for the rest of the process, as the endpoints of the original runtime are.
    if (status == q9rpc::RPC_S_OK) s.endpoints[endpoint] = std::move(server);
  }
  if (status != q9rpc::RPC_S_OK && status != q9rpc::RPC_S_DUPLICATE_ENDPOINT) {
    Q9LOG_ERRORF(where, "RpcServerUseProtseqEp failed (status: %1", status);
  } else if (s.registrant) {
    status = RPC_S_ALREADY_REGISTERED;
    Q9LOG_ERRORF(where, "RpcServerRegisterIf2 failed (status: %1", status);
  } else {
    s.registrant = this;
    m_listening = true;
    status = q9rpc::RPC_S_OK;
  }
  Q9LOG_DETAILF(where, "CZRKelphost::InitializeListener:completed with %1", Hex(static_cast<HRESULT>(status)));
  return status;
}

// May be called repeatedly, and the destructor calls it too: without a registration of its own it
// changes nothing.
void CKelphostListener::Stop() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_listening) return;
  m_listening = false;
  ChannelState& s = State();
  std::lock_guard<std::mutex> state(s.lock);
  if (s.registrant == this) s.registrant = nullptr;
}

bool CKelphostListener::Listening() {
  // std::mutex is not recursive, so code that already holds m_lock must read m_listening directly.
  std::lock_guard<std::mutex> lock(m_lock);
  return m_listening;
}
