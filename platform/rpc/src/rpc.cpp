// Endpoints, the server's threads and connections, and the client's binding.
#include "rpc/rpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "registry/registry.h"

namespace q9rpc {

namespace {

constexpr const char* kSettingsKey = "SOFTWARE\\Halbrook\\RemoteAccess";
constexpr const char* kDefaultFolder = "/run/q9/rpc";
// Contexts one connection may hold at a time.
constexpr std::size_t kMaxContexts = 1024;
// How long Stop waits for a connection whose call does not end.
constexpr int kStopWaitMs = 10000;

// Deadlines are points on the monotonic clock, so setting the wall clock neither shortens nor
// stretches a wait.
long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Turns a deadline into a poll timeout. One that has passed gives 0, since poll would take a
// negative number as "wait for ever"; the cap at 1 << 30 keeps the cast to int in range.
int Left(long long deadline) {
  long long left = deadline - NowMs();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Numbers go out low byte first whatever the host's own order: 0x1234 becomes 34 12. Get16, Get32
// and Get64 read the same order back.
void Put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<std::uint8_t>& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift: a fourth byte of 0x80 or more, shifted by 24 as a plain
// int, would run into the sign bit.
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t Get64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Get32(p)) | static_cast<std::uint64_t>(Get32(p + 4)) << 32;
}

// Builds either kind of message: length (4 bytes), then an opnum (2) or a status (4), the context
// (8) and the payload. The length does not count itself: a bind with 20 bytes of payload carries 2
// + 8 + 20 = 30, an answer without payload 4 + 8 = 12.
std::vector<std::uint8_t> Frame(std::uint32_t second, bool wideSecond, std::uint64_t context,
                                const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> f;
  f.reserve(payload.size() + kAnswerHeader);
  Put32(f, static_cast<std::uint32_t>((wideSecond ? 4 : 2) + 8 + payload.size()));
  if (wideSecond)
    Put32(f, second);
  else
    Put16(f, static_cast<std::uint16_t>(second));
  Put64(f, context);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// Sends everything before the deadline; false when the peer went, the time
// ran out or the stop descriptor woke (stopFd -1: none).
bool SendAll(int fd, const std::vector<std::uint8_t>& data, long long deadline, int stopFd, int* err) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that could end the
    // process. MSG_DONTWAIT leaves all waiting to the poll below, which knows the deadline and the
    // stop descriptor.
    ssize_t w = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      *err = errno;
      return false;
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    int r = ::poll(p, stopFd >= 0 ? 2 : 1, Left(deadline));
    if (r < 0 && errno == EINTR) continue;
    // Time run out, a stop and a failed poll all report ETIMEDOUT; other values of err come from
    // send itself. Exchange relies on the difference.
    if (r <= 0 || (stopFd >= 0 && (p[1].revents & POLLIN))) {
      *err = ETIMEDOUT;
      return false;
    }
  }
  return true;
}

// The name becomes the last part of a path. With no slash allowed and "." and ".." refused, it
// cannot lead out of the endpoint folder.
bool ValidEndpointName(const std::string& name) {
  if (name.empty() || name.size() > 64 || name == "." || name == "..") return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
          c == '.'))
      return false;
  return true;
}

bool SocketAddress(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  // A path that fills sun_path exactly is refused too, so that one of the zeros set above still
  // ends it.
  if (path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}

bool PeerOf(int fd, PeerCredentials* peer) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel recorded these values when the connection was made; nothing the peer sends can
  // change them.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  peer->pid = cred.pid;
  peer->uid = cred.uid;
  peer->gid = cred.gid;
  return true;
}

// Creates the folder (and its parents) with mode 0755 where missing; false
// when it is no folder, belongs to another user than us or root, or others
// may write it.
long PrepareFolder(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return RPC_S_INVALID_ENDPOINT_FORMAT;
  // Runs one step past the last character so that the last part is made too: "/run/q9/rpc" gives
  // "/run", "/run/q9" and "/run/q9/rpc".
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return RPC_S_INVALID_ENDPOINT_FORMAT;
  }
  struct stat st {};
  // lstat does not follow a link, so a symbolic link in the folder's place is refused even when it
  // leads to a folder.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  // 022 are the write bits of group and others: 0755 passes, 0775 does not. Whoever can write the
  // folder could put a socket of their own in the endpoint's place.
  if ((st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & 022)) return RPC_S_ACCESS_DENIED;
  return RPC_S_OK;
}

}  // namespace

// Asks the registry on each call. A failed read and an empty value both give the default folder.
std::string EndpointFolder() {
  char buffer[1024] = {};
  DWORD size = sizeof buffer;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, kSettingsKey, "RpcEndpointFolder", RRF_RT_REG_SZ, nullptr, buffer, &size) ==
          ERROR_SUCCESS &&
      buffer[0])
    return buffer;
  return kDefaultFolder;
}

bool EndpointPath(const std::string& endpoint, std::string* path) { return EndpointPath(endpoint, std::string(), path); }

// Server and client both get their path here, so they meet only when their folder settings agree.
// Slashes at the folder's end are dropped ("/srv/rpc//" and "a" give "/srv/rpc/a"), and path is
// written only on success.
bool EndpointPath(const std::string& endpoint, const std::string& in, std::string* path) {
  if (!ValidEndpointName(endpoint)) return false;
  std::string folder = in.empty() ? EndpointFolder() : in;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  std::string p = folder + "/" + endpoint;
  sockaddr_un a;
  if (!SocketAddress(p, &a)) return false;
  *path = p;
  return true;
}

// --- server ------------------------------------------------------------------

void Call::NewContext(std::shared_ptr<void> object) { created_ = std::move(object); }

// Like NewContext, this only leaves a note in the call. Connection::Handle acts on it once the
// procedure has returned and its status is known.
void Call::CloseContext() { closed_ = true; }

// One accepted client, served on a thread of its own: Run cuts the byte stream into frames and
// Handle answers them one after another. Other threads use only Finished, WaitFinished and the
// thread member; the binding and the contexts belong to the running thread and need no lock.
class Connection {
 public:
  Connection(int fd, PeerCredentials peer, std::shared_ptr<const std::vector<Interface>> interfaces, int stopFd,
             const Server::Options& options)
      : fd_(fd), peer_(peer), interfaces_(std::move(interfaces)), stop_(stopFd), options_(options) {}
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Run();
  bool Finished() {
    std::lock_guard<std::mutex> lock(doneLock_);
    return done_;
  }
  bool WaitFinished(int ms) {
    std::unique_lock<std::mutex> lock(doneLock_);
    return doneCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return done_; });
  }
  // Started by AcceptLoop, then joined or detached by Reap. One of the two must happen before the
  // object goes, as destroying a joinable std::thread ends the program.
  std::thread thread;

 private:
  // False when the connection must end after this frame.
  bool Handle(const std::vector<std::uint8_t>& frame);
  bool Answer(long status, std::uint64_t context, const std::vector<std::uint8_t>& payload = {});
  std::size_t MaxMessage() const;

  // Run only shuts the socket down; the destructor closes it, so the number cannot pass to another
  // file while this object is in use.
  int fd_;
  PeerCredentials peer_;
  // Shared with the server's other connections and never changed. Holding it keeps bound_, which
  // points into it, valid.
  std::shared_ptr<const std::vector<Interface>> interfaces_;
  // The server's stop descriptor, borrowed and not closed here.
  int stop_;
  Server::Options options_;
  const Interface* bound_ = nullptr;
  // Ids count within this connection alone; another connection's id finds nothing here or a
  // different object.
  std::map<std::uint64_t, std::shared_ptr<void>> contexts_;
  // Starts at 1 because 0 in a message means "no context".
  std::uint64_t nextContext_ = 1;
  std::mutex doneLock_;
  std::condition_variable doneCv_;
  bool done_ = false;
};

std::size_t Connection::MaxMessage() const {
  if (bound_) return bound_->maxMessage;
  // Before the bind: room for the bind alone.
  return kRequestHeader + 20;
}

bool Connection::Answer(long status, std::uint64_t context, const std::vector<std::uint8_t>& payload) {
  int err = 0;
  // Each answer gets a fresh time limit, and a stop cuts it short, so a peer that does not read
  // cannot hold the thread for good.
  return SendAll(fd_, Frame(static_cast<std::uint32_t>(status), true, context, payload),
                 NowMs() + options_.frameTimeoutMs, stop_, &err);
}

// The frame must hold at least kRequestHeader bytes, or the payload size below would wrap round.
// False ends the connection; a call that merely fails still returns true once its answer is sent.
bool Connection::Handle(const std::vector<std::uint8_t>& frame) {
  const std::uint16_t opnum = Get16(frame.data() + 4);
  const std::uint64_t contextId = Get64(frame.data() + 6);
  const std::uint8_t* payload = frame.data() + kRequestHeader;
  const std::size_t size = frame.size() - kRequestHeader;
  // The first frame has to be the bind: the bind opnum, no context, and 20 bytes made of the uuid
  // (16), major (2) and minor (2).
  if (!bound_) {
    if (opnum != kBindOpnum || contextId != 0 || size != 20) {
      Answer(RPC_S_PROTOCOL_ERROR, 0);
      return false;
    }
    InterfaceId id;
    std::memcpy(id.uuid.data(), payload, 16);
    id.major = Get16(payload + 16);
    id.minor = Get16(payload + 18);
    for (const auto& i : *interfaces_)
      if (i.id == id) bound_ = &i;
    if (!bound_) {
      Answer(RPC_S_UNKNOWN_IF, 0);
      return false;
    }
    // An interface without a security check admits every peer that can connect. The check runs
    // once per connection, before any procedure can.
    long admitted = bound_->security ? bound_->security(peer_) : RPC_S_OK;
    if (admitted != RPC_S_OK) {
      bound_ = nullptr;
      Answer(admitted, 0);
      return false;
    }
    return Answer(RPC_S_OK, 0);
  }
  if (opnum == kBindOpnum) {
    Answer(RPC_S_PROTOCOL_ERROR, 0);
    return false;
  }
  // An unknown number costs only this call. The frame was whole, so the stream is still in step
  // and the next request can be read.
  if (opnum >= bound_->procedures.size() || !bound_->procedures[opnum].run)
    return Answer(RPC_S_PROCNUM_OUT_OF_RANGE, 0);
  const Procedure& procedure = bound_->procedures[opnum];
  Call call(payload, size, peer_, opnum);
  // The id is looked up before the procedure runs, so a procedure of this kind is not entered with
  // a context that this connection does not hold.
  if (procedure.context == ContextUse::kIn) {
    if (contextId == 0) return Answer(RPC_X_SS_IN_NULL_CONTEXT, 0);
    auto it = contexts_.find(contextId);
    if (it == contexts_.end()) return Answer(RPC_X_SS_CONTEXT_MISMATCH, 0);
    call.context_ = it->second;
  }
  long status;
  // No exception may leave the connection's thread, as that would end the whole process. One that
  // carries code 0 becomes RPC_S_CALL_FAILED, so a throw is not reported as success.
  try {
    status = procedure.run(call);
  } catch (const RpcException& e) {
    status = e.code ? e.code : RPC_S_CALL_FAILED;
  } catch (...) {
    status = RPC_S_CALL_FAILED;
  }
  // A procedure that left arguments unread was given more than it takes.
  if (status == RPC_S_OK && !call.in_.Done()) status = RPC_X_BAD_STUB_DATA;
  std::uint64_t answerContext = procedure.context == ContextUse::kIn ? contextId : 0;
  // Closed only when the call succeeded; after a failure the peer keeps its id and may try again.
  // Rundown is not called for a context closed this way.
  if (status == RPC_S_OK && call.closed_ && procedure.context == ContextUse::kIn) {
    contexts_.erase(contextId);
    answerContext = 0;
  }
  // A new object gets an id only if the call succeeded and there is room. With 1024 contexts held,
  // the next is handed to rundown and the call fails with RPC_S_OUT_OF_MEMORY.
  if (call.created_) {
    if (status != RPC_S_OK) {
      // Never handed out: taken back at once.
      if (bound_->rundown) bound_->rundown(call.created_);
    } else if (contexts_.size() >= kMaxContexts) {
      if (bound_->rundown) bound_->rundown(call.created_);
      status = RPC_S_OUT_OF_MEMORY;
    } else {
      // Ids count up and are not given out again after a close, so an old id cannot reach a newer
      // object.
      answerContext = nextContext_++;
      contexts_[answerContext] = call.created_;
    }
  }
  // A failed call sends its status without a payload, whatever the procedure had written so far.
  if (status != RPC_S_OK) return Answer(status, answerContext);
  return Answer(RPC_S_OK, answerContext, call.out_.bytes());
}

void Connection::Run() {
  FrameAssembler frames(kRequestHeader, MaxMessage());
  long long frameDeadline = 0;
  std::vector<std::uint8_t> buffer(16384);
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    // Between frames a client may stay silent as long as it likes; only a frame that has begun is
    // timed.
    int timeout = frames.Partial() ? Left(frameDeadline) : -1;
    int r = ::poll(p, 2, timeout);
    if (r < 0 && errno == EINTR) continue;
    // The stop is looked at before the data, so requests still waiting in the socket are not
    // started once the server is stopping.
    if (r < 0 || (p[1].revents & POLLIN)) break;
    if (r == 0) break;  // a frame begun and not finished in time
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    // Set when a frame begins and not renewed as more of it comes in, so sending single bytes
    // slowly does not extend the time.
    if (!frames.Partial()) frameDeadline = NowMs() + options_.frameTimeoutMs;
    if (!frames.Feed(buffer.data(), static_cast<std::size_t>(n))) {
      Answer(RPC_S_PROTOCOL_ERROR, 0);
      break;
    }
    std::vector<std::uint8_t> frame;
    bool keep = true;
    // One read may bring several frames. The limit is set anew after each: a successful bind lifts
    // it from room for the bind alone to the interface's own maximum, before the next frame is
    // taken.
    while (keep && frames.Next(&frame)) {
      keep = Handle(frame);
      frames.SetLimit(MaxMessage());
      // The start of the next frame may have waited here while Handle ran; its time counts from
      // now, not from before that call.
      if (frames.Partial()) frameDeadline = NowMs() + options_.frameTimeoutMs;
    }
    if (!keep) break;
    if (frames.broken()) {
      Answer(RPC_S_PROTOCOL_ERROR, 0);
      break;
    }
  }
  ::shutdown(fd_, SHUT_RDWR);
  // What the peer left open is taken back.
  if (bound_ && bound_->rundown)
    for (auto& [id, object] : contexts_) {
      // Caught for each object, so that one failing rundown does not keep the rest from being
      // taken back.
      try {
        bound_->rundown(object);
      } catch (...) {
      }
    }
  contexts_.clear();
  {
    // Set last, after the contexts are gone: whoever sees done_ may join at once. Reap joins
    // before it destroys the object, so the notify below still finds it alive.
    std::lock_guard<std::mutex> lock(doneLock_);
    done_ = true;
  }
  doneCv_.notify_all();
}

Server::Server() : Server(Options{}) {}

Server::Server(Options options) : options_(options) {}

Server::~Server() { Stop(); }

// The acceptor copies the list once when it starts, so interfaces have to be registered before
// Listen.
void Server::Register(Interface iface) { interfaces_.push_back(std::move(iface)); }

long Server::Listen(const std::string& endpoint) {
  if (listening_) return RPC_S_DUPLICATE_ENDPOINT;
  std::string path;
  if (!EndpointPath(endpoint, options_.folder, &path)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  std::string folder = path.substr(0, path.rfind('/'));
  if (folder.empty()) folder.push_back('/');
  if (long r = PrepareFolder(folder)) return r;
  sockaddr_un addr;
  SocketAddress(path, &addr);
  struct stat st {};
  // Something is already at the path. What is not a socket is left alone; a socket that takes a
  // connection belongs to a running server; a dead one must go first, because bind fails on an
  // existing path.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return RPC_S_DUPLICATE_ENDPOINT;
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) ::close(probe);
    if (live) return RPC_S_DUPLICATE_ENDPOINT;
    ::unlink(path.c_str());  // left by a server that ended
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return RPC_S_OUT_OF_MEMORY;
  // The order matters: until listen the socket refuses connections, so no client gets in before
  // chmod has set the wanted mode.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), options_.socketMode) != 0 || ::listen(fd, 128) != 0) {
    // errno is read before close, which may overwrite it.
    long r = errno == EADDRINUSE ? RPC_S_DUPLICATE_ENDPOINT : RPC_S_INVALID_ENDPOINT_FORMAT;
    ::close(fd);
    return r;
  }
  // Stop writes to this once and no thread reads it, so it stays readable and wakes the acceptor
  // and all connections.
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return RPC_S_OUT_OF_MEMORY;
  }
  // The acceptor reads these without a lock, so they are set before its thread starts.
  listen_ = fd;
  stop_ = stop;
  path_ = path;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    listening_ = true;
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return RPC_S_OK;
}

void Server::AcceptLoop() {
  auto interfaces = std::make_shared<const std::vector<Interface>>(interfaces_);
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {stop_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN)) return;
    // The listening socket does not block: if the client left between poll and accept, this fails
    // and the loop goes on.
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: rest a moment instead of spinning.
        pollfd s{stop_, POLLIN, 0};
        ::poll(&s, 1, 100);
      }
      continue;
    }
    PeerCredentials peer;
    if (!PeerOf(fd, &peer)) {
      ::close(fd);
      continue;
    }
    // Ended connections give up their places before the limit is checked. Reap takes lock_ itself,
    // so it has to be called before the lock below.
    Reap(false);
    std::lock_guard<std::mutex> lock(lock_);
    if (connections_.size() >= options_.maxConnections) {
      int err = 0;
      // The client gets a status to report instead of a bare close. The wait is kept to 100 ms
      // because lock_ is held and no one else is accepted meanwhile.
      SendAll(fd, Frame(RPC_S_SERVER_TOO_BUSY, true, 0, {}), NowMs() + 100, stop_, &err);
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>(fd, peer, interfaces, stop_, options_);
    // The thread keeps a plain pointer. It stays good when the unique_ptr moves into the list, as
    // the object itself does not move.
    Connection* raw = c.get();
    try {
      raw->thread = std::thread([raw] { raw->Run(); });
    } catch (const std::system_error&) {
      continue;  // the connection closes with c
    }
    connections_.push_back(std::move(c));
  }
}

// Connections are taken off the list under the lock but waited for outside it, so a slow one does
// not hold up whoever needs lock_. With all set, each may take up to kStopWaitMs, one after
// another.
void Server::Reap(bool all) {
  std::vector<std::unique_ptr<Connection>> ended;
  {
    std::lock_guard<std::mutex> lock(lock_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (all || (*it)->Finished()) {
        ended.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : ended) {
    if (c->WaitFinished(kStopWaitMs)) {
      c->thread.join();
    } else {
      // A call that never ends: its thread keeps the connection it runs on.
      c->thread.detach();
      (void)c.release();
      // The abandoned thread still polls the stop descriptor, so Stop must leave that open.
      detached_ = true;
    }
  }
}

std::size_t Server::Connections() {
  Reap(false);
  std::lock_guard<std::mutex> lock(lock_);
  return connections_.size();
}

long Server::Stop() {
  if (!listening_) return RPC_S_NOT_LISTENING;
  const std::uint64_t one = 1;
  ssize_t n = ::write(stop_, &one, sizeof one);
  (void)n;
  // The acceptor goes first: after this join no connection can be added behind Reap's back, and
  // listen_ has no other user when it is closed.
  if (acceptor_.joinable()) acceptor_.join();
  Reap(true);
  ::close(listen_);
  listen_ = -1;
  ::unlink(path_.c_str());
  if (!detached_) ::close(stop_);
  stop_ = -1;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    listening_ = false;
  }
  stopped_.notify_all();
  return RPC_S_OK;
}

void Server::Wait() {
  std::unique_lock<std::mutex> lock(stateLock_);
  stopped_.wait(lock, [this] { return !listening_; });
}

// --- client ------------------------------------------------------------------

Binding::Binding(std::string endpoint, InterfaceId id) : Binding(std::move(endpoint), id, Options{}) {}

// Nothing is connected here; the first Call does that.
Binding::Binding(std::string endpoint, InterfaceId id, Options options)
    : endpoint_(std::move(endpoint)), id_(id), options_(options) {}

Binding::~Binding() { Reset(); }

// Waits for a call in progress; the new limit holds from the next call on.
void Binding::SetTimeout(int timeoutMs) {
  std::lock_guard<std::mutex> lock(lock_);
  options_.timeoutMs = timeoutMs;
}

// Takes no lock, because Call comes here with lock_ held. Closing also makes the server take back
// this connection's contexts, so ids obtained before are of no use on the next one.
void Binding::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

long Binding::Connect(long long deadline) {
  std::string path;
  if (!EndpointPath(endpoint_, options_.folder, &path)) return RPC_S_INVALID_ENDPOINT_FORMAT;
  sockaddr_un addr;
  SocketAddress(path, &addr);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return RPC_S_OUT_OF_MEMORY;
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && Left(deadline) > 0) {
      // The server's backlog is full: it may take us in a moment.
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, std::min(10, Left(deadline)));
      continue;
    }
    // EAGAIN gets here only once the deadline has passed, so it counts as a timeout; other errors
    // mean that no server could be reached.
    long r = errno == EAGAIN ? RPC_S_CALL_CANCELLED : RPC_S_SERVER_UNAVAILABLE;
    ::close(fd);
    return r;
  }
  PeerCredentials server;
  const bool known = PeerOf(fd, &server);
  // With no serverUid named, root and our own user are accepted: a client running as 1000 takes a
  // server of 0 or 1000. This is settled before a byte is sent.
  const bool accepted = !options_.checkServer ||
                        (options_.serverUid != static_cast<uid_t>(-1)
                             ? server.uid == options_.serverUid
                             : server.uid == 0 || server.uid == ::geteuid());
  if (!known || !accepted) {
    ::close(fd);
    return RPC_S_SERVER_UNAVAILABLE;
  }
  fd_ = fd;
  Writer bind;
  bind.Record(id_.uuid.data(), 16);
  bind.U16(id_.major);
  bind.U16(id_.minor);
  long r = Exchange(kBindOpnum, 0, bind.bytes(), deadline, nullptr, nullptr);
  // Exchange leaves the connection open when the server answers with an error, but an unbound
  // connection is no use for calls.
  if (r != RPC_S_OK) Reset();
  return r;
}

long Binding::Exchange(std::uint16_t opnum, std::uint64_t context, const std::vector<std::uint8_t>& payload,
                       long long deadline, std::vector<std::uint8_t>* out, std::uint64_t* outContext) {
  int err = 0;
  FrameAssembler frames(kAnswerHeader, options_.maxMessage);
  std::vector<std::uint8_t> buffer(16384), frame;
  if (!SendAll(fd_, Frame(opnum, false, context, payload), deadline, -1, &err)) {
    // A server that refused the connection (too busy) answered before it closed.
    ssize_t n = err == ETIMEDOUT ? -1 : ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0 && frames.Feed(buffer.data(), static_cast<std::size_t>(n)) && frames.Next(&frame)) {
      Reset();
      long status = static_cast<long>(static_cast<std::int32_t>(Get32(frame.data() + 4)));
      // The request did not go out whole, so a status of success cannot belong to it.
      return status != RPC_S_OK ? status : RPC_S_PROTOCOL_ERROR;
    }
    Reset();
    return err == ETIMEDOUT ? RPC_S_CALL_CANCELLED : RPC_S_CALL_FAILED;
  }
  while (!frames.Next(&frame)) {
    if (frames.broken()) {
      Reset();
      return RPC_S_PROTOCOL_ERROR;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, Left(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      Reset();
      return RPC_S_CALL_CANCELLED;
    }
    ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      Reset();
      return RPC_S_CALL_FAILED;
    }
    // The result is not needed: broken() at the top of the loop reports a stream that cannot be
    // read.
    frames.Feed(buffer.data(), static_cast<std::size_t>(n));
  }
  // One answer per call: anything behind it is out of step.
  if (frames.Partial()) {
    Reset();
    return RPC_S_PROTOCOL_ERROR;
  }
  // Goes through a signed 32-bit value so that a negative status survives where long has 64 bits:
  // FFFFFFFF reads as -1, not 4294967295.
  long status = static_cast<long>(static_cast<std::int32_t>(Get32(frame.data() + 4)));
  // The context is handed over even when the status is an error, the payload only on success.
  if (outContext) *outContext = Get64(frame.data() + 8);
  if (status != RPC_S_OK) return status;
  if (out) out->assign(frame.begin() + kAnswerHeader, frame.end());
  return RPC_S_OK;
}

// The lock is held for the whole call, so threads sharing a binding take turns and one request at
// most is under way.
long Binding::Call(std::uint16_t opnum, std::uint64_t context, const Writer& in, std::vector<std::uint8_t>* out,
                   std::uint64_t* outContext) {
  std::lock_guard<std::mutex> lock(lock_);
  if (opnum == kBindOpnum) return RPC_S_PROCNUM_OUT_OF_RANGE;
  if (in.bytes().size() + kRequestHeader > options_.maxMessage) return RPC_X_BAD_STUB_DATA;
  // One deadline covers connecting, binding and the call itself, not each of them.
  const long long deadline = NowMs() + options_.timeoutMs;
  if (fd_ >= 0) {
    // A connection the server closed (or wrote to out of turn) is not reused.
    pollfd p{fd_, POLLIN, 0};
    // Between calls a healthy connection has nothing to read, so poll gives 0; data, a hangup or
    // an error all lead to a new connection.
    if (::poll(&p, 1, 0) != 0) Reset();
  }
  if (fd_ < 0) {
    if (long r = Connect(deadline)) return r;
  }
  return Exchange(opnum, context, in.bytes(), deadline, out, outContext);
}

}  // namespace q9rpc
