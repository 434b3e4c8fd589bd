/*
 * Carries window messages between processes over Unix sequenced-packet sockets and hands out
 * shared numbers for message names. A client call builds a request, opens a new connection, sends
 * one packet and waits for one answer packet. On the other side the listener thread of a published
 * window takes connections one at a time, checks the peer and turns the request into a
 * SendMessage, a PostMessage or a title lookup. Publishing binds and listens before that thread
 * starts; unpublishing removes the path, wakes the thread and waits for it, with the state owned
 * jointly by both. Message names are kept in a locked file, with a cache in front of it.
 */
#include "msg/remote.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "win/codepage.h"
#include "win/event.h"
#include "win/userenv.h"

namespace {

using Clock = std::chrono::steady_clock;

// The wire: little-endian integers, one request and one answer per connection.
constexpr std::uint32_t kMagic = 0x4D573951;  // "Q9WM"
constexpr DWORD kErrorInvalidFunction = 1;
// These values travel on the wire, so processes that talk to each other must agree on them; Serve
// answers an unknown one with kErrorInvalidFunction.
enum Op : std::uint32_t { kOpSend = 1, kOpPost = 2, kOpCopyData = 3, kOpTitle = 4 };
// magic, op, message, reserved; wParam, lParam, dwData; data bytes.
constexpr std::size_t kRequestHeader = 4 * 4 + 3 * 8 + 4;
// magic, error; result; then the title for kOpTitle.
constexpr std::size_t kAnswerHeader = 4 * 2 + 8;
// Answer cuts titles to this many bytes and ExchangeOn sizes its buffer by the same constant, so
// the longest answer, 16 + 4096 = 4112 bytes, still fits.
constexpr std::size_t kMaxTitle = 4096;
// How long a listener waits for the request of a connection it accepted.
constexpr int kRequestWaitMs = 1000;

// Lowest byte first, whatever the machine's own order: 0x0102 is written as 02 01 00 00.
void Put32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
void Put64(std::string& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}
// The cast to unsigned char matters where char is signed: a byte 0x80 would otherwise be widened
// to 0xFFFFFF80 and overwrite the higher bytes already read.
std::uint32_t Get32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
std::uint64_t Get64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Sole owner of a descriptor, closed on every way out of a scope. A negative value means none;
// release hands the descriptor to the caller, who must then close it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::string WindowsFolder() { return win::RuntimeSubFolder("windows"); }

bool SocketAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  // With >= at least one zero byte from the memset stays behind the path, so it is terminated; a
  // longer path is refused rather than cut, since a cut one would name another socket.
  if (path.size() >= sizeof addr->sun_path) {
    SetLastError(ERROR_BAD_PATHNAME);
    return false;
  }
  std::memcpy(addr->sun_path, path.data(), path.size());
  return true;
}

// Only a process of our own user may be at the other end.
bool SameUser(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// Answers 0 once the deadline is past, which makes poll only look. The cap keeps the value within
// an int: 4294967295 ms would otherwise become -1, which poll takes as no limit.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits for one packet; its length, or -1 with the last error set.
ssize_t ReceiveBy(int fd, char* buffer, std::size_t size, Clock::time_point deadline) {
  // Each pass works out the remaining time anew, so interruptions by signals do not lengthen the
  // wait.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, MillisecondsLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      SetLastError(r == 0 ? ERROR_TIMEOUT : Win32FromErrno(errno));
      return -1;
    }
    // With MSG_TRUNC recv reports the packet's full length even when the buffer is smaller, which
    // is how an oversized packet is noticed below. MSG_DONTWAIT keeps a false wake-up from
    // blocking past the deadline; EAGAIN just polls again.
    ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) SetLastErrorFromErrno();
    if (n == 0) SetLastError(ERROR_BROKEN_PIPE);
    if (n > static_cast<ssize_t>(size)) {  // more than any answer may hold
      SetLastError(ERROR_INVALID_DATA);
      return -1;
    }
    return n > 0 ? n : -1;
  }
}

// Connects to the socket of a published window; an invalid descriptor with
// the last error set. With a listener's process id the other end must be
// that process, of this user or, for root, of any user; without one it must
// be a process of this user.
int ConnectPath(const std::string& path, pid_t listener) {
  sockaddr_un addr;
  if (!SocketAddress(path, &addr)) return -1;
  Fd s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!s.valid()) {
    SetLastErrorFromErrno();
    return -1;
  }
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    // No such path and nobody listening are given the same error, and Connect relies on it to
    // recognize a socket left behind.
    SetLastError(e == ENOENT || e == ECONNREFUSED ? ERROR_INVALID_WINDOW_HANDLE : Win32FromErrno(e));
    return -1;
  }
  if (listener == 0) {
    if (!SameUser(s.get())) return -1;
    return s.release();
  }
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // On the connecting side the kernel reports the process that called listen, which for a
  // published window is the process that ran Publish.
  if (::getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid != listener ||
      (cred.uid != ::geteuid() && ::geteuid() != 0)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  return s.release();
}

// Connects to a published window of this user; an invalid descriptor with the last error set.
int Connect(DWORD id) {
  std::string folder = WindowsFolder();
  if (folder.empty()) return -1;
  if (id == 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  std::string path = folder + "/" + std::to_string(id);
  int fd = ConnectPath(path, 0);
  // Nobody listens: the window's process has gone and left its socket.
  if (fd < 0 && GetLastError() == ERROR_INVALID_WINDOW_HANDLE) {
    // Only a socket is removed; lstat does not follow a symbolic link, so a link by that name
    // stays. The error is set again afterwards because the caller should see the reason for the
    // failed connection.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  }
  return fd;
}

// One request and its answer on a connection (taken over); false with the last error set.
bool ExchangeOn(int connection, const std::string& request, DWORD milliseconds, std::uint64_t* result,
                std::string* text) {
  // The time covers the wait for the answer and starts once the connection is already made.
  auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  Fd s(connection);
  // The last error is still the one the failed connection left, so it must not be overwritten
  // here.
  if (!s.valid()) return false;
  // A sequenced packet goes out whole or not at all, so there is no loop for the rest.
  // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that could end the
  // process.
  if (::send(s.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    SetLastErrorFromErrno();
    return false;
  }
  std::string answer(kAnswerHeader + kMaxTitle, '\0');
  ssize_t n = ReceiveBy(s.get(), answer.data(), answer.size(), deadline);
  if (n < 0) return false;
  if (static_cast<std::size_t>(n) < kAnswerHeader || Get32(answer.data()) != kMagic) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  // An error on the window's side becomes the caller's own last error, as if the call had failed
  // locally.
  if (DWORD error = Get32(answer.data() + 4)) {
    SetLastError(error);
    return false;
  }
  if (result) *result = Get64(answer.data() + 8);
  if (text) text->assign(answer.data() + kAnswerHeader, static_cast<std::size_t>(n) - kAnswerHeader);
  return true;
}

bool Exchange(DWORD id, const std::string& request, DWORD milliseconds, std::uint64_t* result, std::string* text) {
  return ExchangeOn(Connect(id), request, milliseconds, result, text);
}

// Lays out the 44-byte header that Serve reads by fixed offsets: message at 8, wParam at 16,
// lParam at 24, dwData at 32, the byte count at 40, data from 44. Change both together.
std::string Request(Op op, UINT message, WPARAM wParam, LPARAM lParam, ULONG_PTR dwData, const void* data,
                    DWORD bytes) {
  std::string b;
  Put32(b, kMagic);
  Put32(b, op);
  Put32(b, message);
  Put32(b, 0);
  Put64(b, wParam);
  Put64(b, static_cast<std::uint64_t>(lParam));
  Put64(b, dwData);
  Put32(b, bytes);
  if (bytes) b.append(static_cast<const char*>(data), bytes);
  return b;
}

std::string Answer(DWORD error, std::uint64_t result, const std::string& text = std::string()) {
  std::string b;
  Put32(b, kMagic);
  Put32(b, error);
  Put64(b, result);
  b += text.substr(0, kMaxTitle);
  return b;
}

// Answers one request on the listener's thread.
std::string Serve(HWND window, const std::string& title, const char* p, std::size_t n) {
  if (n < kRequestHeader || Get32(p) != kMagic) return Answer(ERROR_INVALID_DATA, 0);
  auto op = Get32(p + 4);
  UINT message = Get32(p + 8);
  auto wParam = static_cast<WPARAM>(Get64(p + 16));
  auto lParam = static_cast<LPARAM>(Get64(p + 24));
  auto dwData = static_cast<ULONG_PTR>(Get64(p + 32));
  DWORD bytes = Get32(p + 40);
  // The count must match the packet exactly: 10 data bytes need a packet of 54. The subtraction
  // cannot wrap because shorter packets were refused above.
  if (bytes != n - kRequestHeader) return Answer(ERROR_INVALID_DATA, 0);
  switch (op) {
    case kOpSend:
      // Blocks the listener until the window's thread has run the procedure; further connections
      // wait in the backlog meanwhile. A post returns as soon as the message is queued.
      return Answer(0, static_cast<std::uint64_t>(SendMessage(window, message, wParam, lParam)));
    case kOpPost:
      return PostMessage(window, message, wParam, lParam) ? Answer(0, 1) : Answer(GetLastError(), 0);
    case kOpCopyData: {
      // The structure points into this process's own copy, as an address from the sender would
      // mean nothing here. The copy outlives the SendMessage call, so the procedure must not keep
      // the pointer.
      std::string copy(p + kRequestHeader, bytes);
      COPYDATASTRUCT cds{dwData, bytes, bytes ? copy.data() : nullptr};
      LRESULT r = SendMessage(window, WM_COPYDATA, wParam, reinterpret_cast<LPARAM>(&cds));
      return Answer(0, static_cast<std::uint64_t>(r));
    }
    case kOpTitle:
      return Answer(0, 0, title);
    default:
      return Answer(kErrorInvalidFunction, 0);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Registered messages

UINT RegisterWindowMessageA(const char* name) {
  // The table holds one name a line, so a line break inside a name would add an entry and shift
  // the numbers of later names.
  if (!name || !*name || std::strpbrk(name, "\r\n")) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string key = name;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  static std::mutex lock;
  static std::map<std::string, std::pair<std::string, UINT>> cache;  // by folder, then name
  std::string folder = win::RuntimeFolder();
  if (folder.empty()) return 0;
  std::lock_guard<std::mutex> g(lock);
  // A number stays the same once given, so a hit needs no look at the file. The folder is part of
  // the key because another runtime folder has its own table.
  auto cached = cache.find(folder + '\n' + key);
  if (cached != cache.end()) return cached->second.second;

  // The table: one name a line, the line's index is the number's offset.
  std::string path = folder + "/messages";
  Fd f(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // The exclusive lock is held until f closes on return, so looking up a name and appending it is
  // one step for all processes; otherwise two could give the same number to different names.
  if (!f.valid() || ::flock(f.get(), LOCK_EX) != 0) {
    SetLastErrorFromErrno();
    return 0;
  }
  std::string content;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(f.get(), buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
  if (n < 0) {
    SetLastErrorFromErrno();
    return 0;
  }
  UINT index = 0;
  std::size_t pos = 0;
  bool found = false;
  // After the loop without a match, index is the number of complete lines and pos the offset just
  // behind the last of them, which is where a new name belongs.
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string::npos) break;  // a line cut short by a writer that died: written again below
    std::string line = content.substr(pos, end - pos);
    for (char& c : line)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (line == key) {
      found = true;
      break;
    }
    ++index;
    pos = end + 1;
  }
  if (!found) {
    // 0x4000 names fill the range: the last index, 0x3FFF, gives 0xFFFF.
    if (index >= 0x4000) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::string line = std::string(name) + "\n";
    // Cutting the file at pos first drops an unfinished last line, so its remains cannot mix with
    // the new name. Complete lines are never moved, as their position is their number.
    if (::ftruncate(f.get(), static_cast<off_t>(pos)) != 0 ||
        ::pwrite(f.get(), line.data(), line.size(), static_cast<off_t>(pos)) != static_cast<ssize_t>(line.size())) {
      SetLastErrorFromErrno();
      return 0;
    }
  }
  // A name on the third line has index 2 and so the number 0xC002.
  UINT number = 0xC000 + index;
  cache[folder + '\n' + key] = {name, number};
  return number;
}

// Goes through UTF-8 to the same table, so both forms give one number for a name. Only A to Z are
// folded: names that differ in the case of other letters get different numbers.
UINT RegisterWindowMessageW(const char16_t* name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return RegisterWindowMessageA(WideToUtf8(name).c_str());
}

// ---------------------------------------------------------------------------------------------
// Published windows

namespace q9msg {

// Shared by the PublishedWindow and its listener thread, so it stays alive for whichever finishes
// last. The thread member must be joined or detached before the state is destroyed, or the program
// terminates.
struct PublishedWindow::State {
  HWND window = nullptr;
  std::string title;
  DWORD id = 0;
  std::string path;
  Fd listener;
  Fd wakeRead, wakeWrite;
  std::atomic<bool> stop{false};
  HANDLE finished = nullptr;  // set by the listener thread as it ends
  std::thread thread;

  ~State() {
    if (finished) CloseHandle(finished);
  }

  // The listener thread's loop: one connection, one request, one answer. The buffer holds the
  // largest valid request, 44 + 65536 bytes.
  void Run() {
    std::string request(kRequestHeader + kMaxCopyDataBytes, '\0');
    while (!stop) {
      pollfd p[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Unpublish sets stop before it writes to the pipe, so a poll that was already waiting wakes
      // up and the loop ends.
      if (stop || p[1].revents) break;
      if (!(p[0].revents & POLLIN)) continue;
      Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.valid() || !SameUser(conn.get())) continue;
      ssize_t n = ReceiveBy(conn.get(), request.data(), request.size(),
                            Clock::now() + std::chrono::milliseconds(kRequestWaitMs));
      // A silent, oversized or already closed connection is dropped without an answer; the probes
      // of EnumPublishedWindows, which connect and hang up, end here too.
      if (n <= 0) continue;
      std::string answer = Serve(window, title, request.data(), static_cast<std::size_t>(n));
      ::send(conn.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // Reached on every way out of the loop, so Unpublish is not left waiting when poll itself
    // failed.
    SetEvent(finished);
  }
};

PublishedWindow::PublishedWindow() = default;

PublishedWindow::~PublishedWindow() { Unpublish(); }

DWORD PublishedWindow::id() const { return state_ ? state_->id : 0; }

DWORD PublishedWindow::Publish(HWND window, const char* title) {
  // An object publishes one window at a time; call Unpublish before publishing another.
  if (state_ || !IsWindow(window)) {
    SetLastError(state_ ? ERROR_ALREADY_EXISTS : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  std::string folder = WindowsFolder();
  if (folder.empty()) return 0;
  auto s = std::make_shared<State>();
  s->window = window;
  s->title = title ? title : "";
  s->listener.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!s->listener.valid()) {
    SetLastErrorFromErrno();
    return 0;
  }
  std::random_device random;
  std::uniform_int_distribution<DWORD> ids(1, 0x7FFFFFFF);
  // bind creates the socket file and fails with EADDRINUSE if the name exists, so it also settles
  // which process gets an id. Only that failure draws a new number; id 0 is never drawn and means
  // not published.
  for (int attempt = 0; attempt < 16 && !s->id; ++attempt) {
    DWORD id = ids(random);
    std::string path = folder + "/" + std::to_string(id);
    sockaddr_un addr;
    if (!SocketAddress(path, &addr)) return 0;
    if (::bind(s->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      s->id = id;
      s->path = path;
    } else if (errno != EADDRINUSE) {
      SetLastErrorFromErrno();
      return 0;
    }
  }
  if (!s->id || ::listen(s->listener.get(), 16) != 0) {
    if (s->id) ::unlink(s->path.c_str());
    SetLastError(s->id ? Win32FromErrno(errno) : ERROR_ALREADY_EXISTS);
    return 0;
  }
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    SetLastErrorFromErrno();
    ::unlink(s->path.c_str());
    return 0;
  }
  s->wakeRead.reset(pipe[0]);
  s->wakeWrite.reset(pipe[1]);
  // Manual reset, so the event stays set even if the listener ends before anybody waits for it.
  s->finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // The lambda holds its own reference to the state, which keeps the sockets and the event valid
  // for a thread that Unpublish had to detach.
  s->thread = std::thread([s] { s->Run(); });
  state_ = s;
  return s->id;
}

void PublishedWindow::Unpublish() {
  if (!state_) return;
  // Empties state_ first: the wait below may dispatch messages, and a window procedure that calls
  // Unpublish again then finds nothing to do.
  std::shared_ptr<State> s = std::move(state_);
  ::unlink(s->path.c_str());
  s->stop = true;
  const char one = 1;
  (void)!::write(s->wakeWrite.get(), &one, 1);
  // The listener may be waiting for this thread to answer a message it sent:
  // answer them while waiting.
  DWORD owner = GetWindowThreadProcessId(s->window, nullptr);
  // A plain wait on the window's own thread would stall: the listener waits in SendMessage for
  // this thread while this thread waits for the listener. On another thread the window's owner can
  // still answer, so a plain wait is enough.
  DWORD r = owner == GetCurrentThreadId() ? WaitDispatching(1, &s->finished, 5000)
                                          : WaitForSingleObject(s->finished, 5000);
  // The event is set in the last step of Run, so the join takes only a moment.
  if (r == WAIT_OBJECT_0)
    s->thread.join();
  else
    s->thread.detach();  // it ends when its message is answered; it holds its own state
}

std::vector<DWORD> EnumPublishedWindows() {
  std::vector<DWORD> ids;
  std::string folder = WindowsFolder();
  if (folder.empty()) return ids;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return ids;
  // Ids are gathered before any is tried, because Connect may delete files from the folder that
  // readdir is walking through.
  std::vector<DWORD> candidates;
  while (struct dirent* e = ::readdir(dir)) {
    const char* n = e->d_name;
    // Skips names that are not plain numbers, such as "." and "..". Ten digits are enough for
    // 4294967295 and cannot overflow the conversion; larger values are dropped below.
    if (!*n || std::strspn(n, "0123456789") != std::strlen(n) || std::strlen(n) > 10) continue;
    unsigned long long v = std::strtoull(n, nullptr, 10);
    if (v > 0 && v <= 0xFFFFFFFFull) candidates.push_back(static_cast<DWORD>(v));
  }
  ::closedir(dir);
  for (DWORD id : candidates) {
    Fd probe(Connect(id));  // drops the sockets of processes that have gone
    if (probe.valid()) ids.push_back(id);
  }
  return ids;
}

// On failure the caller's string is left unchanged.
bool GetPublishedWindowTitle(DWORD id, DWORD milliseconds, std::string* title) {
  std::string text;
  if (!Exchange(id, Request(kOpTitle, 0, 0, 0, 0, nullptr, 0), milliseconds, nullptr, &text)) return false;
  if (title) *title = text;
  return true;
}

// The time applies to each window asked, not to the whole search: three windows that do not answer
// within 1000 ms take about 3 seconds. Titles must match exactly, including case.
DWORD FindPublishedWindow(const char* title, DWORD milliseconds) {
  std::string wanted = title ? title : "";
  for (DWORD id : EnumPublishedWindows()) {
    std::string t;
    if (GetPublishedWindowTitle(id, milliseconds, &t) && t == wanted) return id;
  }
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}

// FALSE after a time-out does not mean the message was not handled: the listener may already have
// passed it on, and only the answer is lost.
BOOL SendMessageTimeoutTo(DWORD id, UINT message, WPARAM wParam, LPARAM lParam, UINT, DWORD milliseconds,
                          LRESULT* result) {
  std::uint64_t r = 0;
  if (!Exchange(id, Request(kOpSend, message, wParam, lParam, 0, nullptr, 0), milliseconds, &r, nullptr)) {
    if (result) *result = 0;
    return FALSE;
  }
  if (result) *result = static_cast<LRESULT>(r);
  return TRUE;
}

BOOL PostMessageTo(DWORD id, UINT message, WPARAM wParam, LPARAM lParam) {
  // Queuing is quick on a live listener; the time only bounds a dead one.
  return Exchange(id, Request(kOpPost, message, wParam, lParam, 0, nullptr, 0), 5000, nullptr, nullptr) ? TRUE
                                                                                                         : FALSE;
}

BOOL PostMessageToListener(const char* socketPath, pid_t listener, UINT message, WPARAM wParam, LPARAM lParam) {
  // Only the sockets of published windows: "windows/<id>" of a runtime folder.
  std::string path = socketPath ? socketPath : "";
  std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  // Checks the form only: "/windows" is 8 characters long and the name has 1 to 10 digits, so
  // "/x/windows/42" passes and "/x/other/42" does not. ConnectPath then checks who listens there.
  bool window = !name.empty() && name.size() <= 10 && std::strspn(name.c_str(), "0123456789") == name.size() &&
                folder.size() >= 8 && folder.compare(folder.size() - 8, 8, "/windows") == 0;
  if (!window || listener <= 0) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return ExchangeOn(ConnectPath(path, listener), Request(kOpPost, message, wParam, lParam, 0, nullptr, 0), 5000,
                    nullptr, nullptr)
             ? TRUE
             : FALSE;
}

BOOL SendCopyDataTo(DWORD id, WPARAM wParam, ULONG_PTR dwData, const void* data, DWORD bytes, DWORD milliseconds,
                    LRESULT* result) {
  // The limit matches the listener's buffer; a larger packet would be dropped there without an
  // answer, so it is refused here with a clear error. No bytes with a null pointer is allowed.
  if (bytes > kMaxCopyDataBytes || (bytes && !data)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::uint64_t r = 0;
  if (!Exchange(id, Request(kOpCopyData, WM_COPYDATA, wParam, 0, dwData, data, bytes), milliseconds, &r, nullptr)) {
    if (result) *result = 0;
    return FALSE;
  }
  if (result) *result = static_cast<LRESULT>(r);
  return TRUE;
}

}  // namespace q9msg
