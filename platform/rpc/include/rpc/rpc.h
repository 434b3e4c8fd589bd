// Local RPC between the suite's processes and the outside components they
// serve or call: Unix stream sockets with explicit marshalling, keeping the
// interface identifiers, procedure numbers and results of each interface.
//
// An endpoint is a socket named after it in the endpoint folder (the machine
// value "RpcEndpointFolder" under "SOFTWARE\Halbrook\RemoteAccess", /run/q9/rpc
// when unset). A connection first binds to one interface and version, then
// carries calls, one at a time, each answered before the next is read.
//
// Wire (little-endian):
//   request: u32 length, u16 opnum, u64 context id, payload   (length counts what follows it)
//   answer:  u32 length, u32 status, u64 context id, payload
// A bind is the request with opnum 0xFFFF, context 0 and the payload
// {16 bytes interface id (as written in text, byte by byte), u16 major, u16 minor}.
// Status 0 means the procedure ran and the payload holds its results; any
// other status is an RPC fault (RPC_X_BAD_STUB_DATA, RPC_S_PROCNUM_OUT_OF_RANGE...)
// and comes without payload.
//
// Payload fields: integers raw; a "W" string is u32 count (UTF-16 units, the
// terminating zero included) then the units; an "A" string is u32 count
// (bytes, zero included) then UTF-8 bytes; a byte array is u32 count then the
// bytes; a record (a fixed-size structure) is its bytes. Every field is checked
// against the frame: a count beyond the frame, a string without its final zero
// or with a zero inside, invalid UTF-8, or bytes left over make the call fail
// with RPC_X_BAD_STUB_DATA before the procedure runs.
//
// Context handles live with their connection: ids that one connection made
// mean nothing on another, and when a connection ends every context it still
// holds goes through the interface's rundown. Calls on one connection (and so
// on its contexts) never overlap.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace q9rpc {

// Status codes, as the original RPC runtime numbers them.
constexpr long RPC_S_OK = 0;
constexpr long RPC_S_ACCESS_DENIED = 5;
constexpr long RPC_X_SS_CONTEXT_MISMATCH = 6;
constexpr long RPC_S_OUT_OF_MEMORY = 14;
constexpr long RPC_S_INVALID_ENDPOINT_FORMAT = 1706;
constexpr long RPC_S_NOT_LISTENING = 1715;
constexpr long RPC_S_UNKNOWN_IF = 1717;
constexpr long RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr long RPC_S_SERVER_TOO_BUSY = 1723;
constexpr long RPC_S_CALL_FAILED = 1726;
constexpr long RPC_S_PROTOCOL_ERROR = 1728;
constexpr long RPC_S_DUPLICATE_ENDPOINT = 1740;
constexpr long RPC_S_PROCNUM_OUT_OF_RANGE = 1745;
constexpr long RPC_X_SS_IN_NULL_CONTEXT = 1775;
constexpr long RPC_X_BAD_STUB_DATA = 1783;
constexpr long RPC_S_CALL_CANCELLED = 1818;

constexpr std::uint16_t kBindOpnum = 0xFFFF;
constexpr std::size_t kRequestHeader = 4 + 2 + 8;
constexpr std::size_t kAnswerHeader = 4 + 4 + 8;
// The largest frame either side accepts unless an interface says otherwise.
constexpr std::size_t kDefaultMaxMessage = 64 * 1024;

struct InterfaceId {
  std::array<std::uint8_t, 16> uuid{};
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; false for any other text.
  static bool Parse(const char* text, std::uint16_t major, std::uint16_t minor, InterfaceId* out);
  bool operator==(const InterfaceId& o) const { return uuid == o.uuid && major == o.major && minor == o.minor; }
};

// The endpoint folder, and the socket of an endpoint in it. An endpoint name is
// 1 to 64 characters of letters, digits, '_', '-' and '.', not "." or "..";
// false for any other.
std::string EndpointFolder();
bool EndpointPath(const std::string& endpoint, std::string* path);
// The same in a folder of the caller's choice (empty: EndpointFolder()).
bool EndpointPath(const std::string& endpoint, const std::string& folder, std::string* path);

// --- marshalling -------------------------------------------------------------

class Writer {
 public:
  void U8(std::uint8_t v) { bytes_.push_back(v); }
  void U16(std::uint16_t v) { Raw(&v, 2); }
  void U32(std::uint32_t v) { Raw(&v, 4); }
  void I32(std::int32_t v) { Raw(&v, 4); }
  void U64(std::uint64_t v) { Raw(&v, 8); }
  void WString(const std::u16string& s);
  void AString(const std::string& s);
  void Bytes(const void* data, std::size_t n);
  void Record(const void* data, std::size_t n) { Raw(data, n); }
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  void Raw(const void* data, std::size_t n);
  std::vector<std::uint8_t> bytes_;
};

// Reads fields in order; each read is false (and every later one too) once a
// field does not fit the frame or breaks its form.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
  bool U8(std::uint8_t* v) { return Raw(v, 1); }
  bool U16(std::uint16_t* v) { return Raw(v, 2); }
  bool U32(std::uint32_t* v) { return Raw(v, 4); }
  bool I32(std::int32_t* v) { return Raw(v, 4); }
  bool U64(std::uint64_t* v) { return Raw(v, 8); }
  bool WString(std::u16string* s);
  bool AString(std::string* s);
  // At most max bytes.
  bool Bytes(std::vector<std::uint8_t>* out, std::size_t max);
  bool Record(void* out, std::size_t n) { return Raw(out, n); }
  // True when every field read fitted and nothing is left over.
  bool Done() const { return ok_ && left_ == 0; }
  bool ok() const { return ok_; }

 private:
  bool Raw(void* out, std::size_t n);
  const std::uint8_t* p_;
  std::size_t left_;
  bool ok_ = true;
};

// Collects the bytes of a stream into frames of the wire above; used by both
// sides (header is kRequestHeader or kAnswerHeader).
class FrameAssembler {
 public:
  FrameAssembler(std::size_t header, std::size_t maxFrame) : header_(header), max_(maxFrame) {}
  // Takes bytes; false once the stream broke the framing (a length below the
  // header's rest or above the limit), which never heals.
  bool Feed(const std::uint8_t* data, std::size_t n);
  // The next whole frame (header included), if one is complete.
  bool Next(std::vector<std::uint8_t>* frame);
  // Whether a frame has begun and is not complete yet.
  bool Partial() const { return !buffer_.empty(); }
  bool broken() const { return broken_; }
  // A new limit for the frames not taken yet (a bound interface's).
  void SetLimit(std::size_t maxFrame) { max_ = maxFrame; }

 private:
  bool HeadFits();
  std::size_t header_;
  std::size_t max_;
  std::vector<std::uint8_t> buffer_;
  bool broken_ = false;
};

// --- server ------------------------------------------------------------------

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// What a procedure sees of its call.
class Call {
 public:
  Reader& in() { return in_; }
  Writer& out() { return out_; }
  const PeerCredentials& peer() const { return peer_; }
  std::uint16_t opnum() const { return opnum_; }
  // The context the call named (procedures declared with an input context), or none.
  const std::shared_ptr<void>& context() const { return context_; }
  // Makes a new context of this connection; the answer carries its id.
  void NewContext(std::shared_ptr<void> object);
  // Ends the call's context: the answer carries id 0 and no rundown follows.
  void CloseContext();

 private:
  friend class Connection;
  Call(const std::uint8_t* payload, std::size_t size, const PeerCredentials& peer, std::uint16_t opnum)
      : in_(payload, size), peer_(peer), opnum_(opnum) {}
  Reader in_;
  Writer out_;
  PeerCredentials peer_;
  std::uint16_t opnum_;
  std::shared_ptr<void> context_;
  std::shared_ptr<void> created_;
  bool closed_ = false;
};

enum class ContextUse {
  kNone,  // the context id is ignored
  kIn,    // an id of this connection is required (0 or an unknown id faults)
};

struct Procedure {
  ContextUse context = ContextUse::kNone;
  // Runs the call: reads its arguments (a read that fails, or bytes left
  // over, make the call fail with RPC_X_BAD_STUB_DATA without an answer
  // payload), writes its results. Returns 0, or a fault status.
  std::function<long(Call&)> run;
};

struct Interface {
  InterfaceId id;
  std::vector<Procedure> procedures;  // by procedure number
  // Called with each context a connection still holds when it ends, on that
  // connection's thread.
  std::function<void(const std::shared_ptr<void>&)> rundown;
  // Admits a connection's bind (0) or refuses it (a status, RPC_S_ACCESS_DENIED
  // as a rule); without one every local peer is admitted.
  std::function<long(const PeerCredentials&)> security;
  std::size_t maxMessage = kDefaultMaxMessage;
};

class Connection;

// Serves interfaces on one endpoint: one thread accepts, one thread per
// connection reads and runs its calls. Stop ends them cooperatively.
class Server {
 public:
  struct Options {
    std::size_t maxConnections = 256;
    // Once a frame has begun, the rest of it must arrive within this time.
    int frameTimeoutMs = 5000;
    // The socket's mode: who may connect at all (the security callback decides the rest).
    unsigned socketMode = 0666;
    // The endpoint folder; empty: EndpointFolder(). The caller prepares a
    // folder of its own; it is checked as the default one is.
    std::string folder;
  };
  Server();
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds an interface; before Listen.
  void Register(Interface iface);
  // Creates the endpoint's socket and starts serving; 0 or a status
  // (RPC_S_DUPLICATE_ENDPOINT when a live server holds it,
  // RPC_S_INVALID_ENDPOINT_FORMAT for a bad name or folder, RPC_S_ACCESS_DENIED
  // for a folder that others may write).
  long Listen(const std::string& endpoint);
  // Stops serving: no new connection, every connection ends after its running
  // call (rundowns run); RPC_S_NOT_LISTENING when it was not listening.
  long Stop();
  // Blocks until Stop ends the listening (at once when not listening).
  void Wait();
  bool Listening() const { return listening_; }
  std::size_t Connections();

 private:
  friend class Connection;
  void AcceptLoop();
  const Interface* Find(const InterfaceId& id) const;
  void Reap(bool all);

  Options options_;
  std::vector<Interface> interfaces_;
  std::string path_;
  int listen_ = -1;
  int stop_ = -1;  // eventfd that wakes every thread of the server
  std::atomic<bool> listening_{false};
  bool detached_ = false;  // a connection's thread outlived Stop: the stop descriptor stays
  std::thread acceptor_;
  std::mutex lock_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::mutex stateLock_;
  std::condition_variable stopped_;
};

// --- client ------------------------------------------------------------------

// A binding to one interface on one endpoint, connected at its first call and
// again after a failure. Calls through one binding run one at a time.
class Binding {
 public:
  struct Options {
    int timeoutMs = 10000;  // each call, from connecting to its answer
    std::size_t maxMessage = kDefaultMaxMessage;
    // The server must run as root or as this process's user unless false.
    bool checkServer = true;
    // When set (with checkServer), the server must run as exactly this user.
    uid_t serverUid = static_cast<uid_t>(-1);
    // The endpoint folder; empty: EndpointFolder().
    std::string folder;
  };
  Binding(std::string endpoint, InterfaceId id);
  Binding(std::string endpoint, InterfaceId id, Options options);
  ~Binding();
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;

  void SetTimeout(int timeoutMs);
  // One call: 0 with the answer's payload (and context id) in the outs, or a
  // status: RPC_S_SERVER_UNAVAILABLE when nobody serves the endpoint or its
  // server is refused, RPC_S_CALL_CANCELLED after the time-out (the connection
  // is dropped, so a late answer never meets a later call), RPC_S_CALL_FAILED
  // when the connection broke, RPC_S_PROTOCOL_ERROR for an answer out of form,
  // or the server's fault.
  long Call(std::uint16_t opnum, std::uint64_t context, const Writer& in, std::vector<std::uint8_t>* out,
            std::uint64_t* outContext = nullptr);
  // Drops the connection (the server runs down its contexts).
  void Reset();

 private:
  long Connect(long long deadlineMs);
  long Exchange(std::uint16_t opnum, std::uint64_t context, const std::vector<std::uint8_t>& payload,
                long long deadlineMs, std::vector<std::uint8_t>* out, std::uint64_t* outContext);

  std::string endpoint_;
  InterfaceId id_;
  Options options_;
  std::mutex lock_;
  int fd_ = -1;
};

// An RPC fault raised by a client stub, as the original runtime raises it.
struct RpcException {
  long code;
};

}  // namespace q9rpc
