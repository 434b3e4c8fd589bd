// Client of the installer service and the user-mode installer processes over
// sequenced-packet local sockets (one write, one message).
#include "installer_service.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <vector>

#include "inst_helpers.h"
#include "m_exception.h"
#include "m_io.h"
#include "m_log.h"
#include "m_paths.h"
#include "m_registry.h"
#include "win/codepage.h"

namespace {

constexpr DWORD ERROR_SEM_TIMEOUT_ = 121;
constexpr DWORD ERROR_PIPE_BUSY_ = 231;
constexpr DWORD ERROR_MORE_DATA_ = 234;
constexpr const char* kDefaultPipeFolder = "/run/q9";
// Each thread has its own pointer, so a stop request reaches only the calls made on the thread
// that set it. The flag is not owned here and must outlive its use.
thread_local const std::atomic<int>* t_stop = nullptr;

bool StopAsked() { return t_stop && t_stop->load() != 0; }
constexpr const char* kDefaultServiceAccount = "q9installer";

// One connected socket, closed with the object.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : m_fd(fd) {}
  ~Socket() { Close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  // There is no move constructor, so an open descriptor changes hands only by this assignment. The
  // old descriptor is closed first, and the source is set to -1 so that its destructor cannot
  // close the one just taken.
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      Close();
      m_fd = other.m_fd;
      other.m_fd = -1;
    }
    return *this;
  }
  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd = -1;
};

class FileDescriptor : public Socket {
 public:
  using Socket::Socket;
};

// Takes what follows the last backslash: \\.\pipe\Q9_INSTALLER_APP_PIPE gives
// Q9_INSTALLER_APP_PIPE. A name without one is taken whole, and an empty result gives false.
bool LastPartOf(const CString& pipeName, CString& part) {
  int slash = pipeName.ReverseFind('\\');
  part = slash >= 0 ? pipeName.Mid(slash + 1) : pipeName;
  return !part.IsEmpty();
}

CString PipeFolder(ServiceType type) {
  if (type == kInstallerAppMedium) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') return SAddBackslash(runtime) + "q9";
    return SRemoveBackslash(SGetTempPath());
  }
  // Machine setting only: a user's own settings must not move the service's socket.
  return SRemoveBackslash(
      SGetRegistryAsString(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "InstallerPipeFolder", kDefaultPipeFolder));
}

bool LookupUid(const CString& account, uid_t& uid) {
  if (account.IsEmpty()) return false;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwnam_r returns 0 with a null result when the account does not exist, so both must be
  // tested. A failed lookup leaves uid untouched.
  if (getpwnam_r(account.GetString(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
  uid = found->pw_uid;
  return true;
}

// Who may serve the installer's socket: root, the service account and, for the
// process that runs as the user, the user.
bool IsAcceptedPeer(ServiceType type, uid_t uid) {
  if (uid == 0) return true;
  if (type == kInstallerAppMedium && uid == ::geteuid()) return true;
  uid_t service = 0;
  CString account =
      SGetRegistryAsString(HKEY_LOCAL_MACHINE, kRemoteAccessKey, "InstallerServiceAccount", kDefaultServiceAccount);
  return LookupUid(account, service) && uid == service;
}

// The folder of the socket must be writable by root alone (for the user's own
// process: by root or the user), so nobody else can put a socket there.
DWORD CheckSocketPlace(ServiceType type, const CString& path) {
  const char* kWhere = "CheckInstallerSocket";
  CString folder, name;
  SplitPath(path, folder, name);
  struct stat st {};
  // lstat does not follow a link, so a link in place of the folder fails the directory test. The
  // trailing separator has to go first, because with it the link would be followed.
  if (::lstat(SRemoveBackslash(folder).GetString(), &st) != 0) return Win32FromErrno(errno);
  bool ownerOk = st.st_uid == 0 || (type == kInstallerAppMedium && st.st_uid == ::geteuid());
  // The sticky bit makes no difference: mode 1777 has both the group and the other write bit, so
  // such a folder is refused.
  if (!S_ISDIR(st.st_mode) || !ownerOk || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    Q9LOG_ERRORF(kWhere, "Installer socket folder %1 is not protected (owner: %2, mode: %3)", folder,
                 static_cast<int>(st.st_uid), static_cast<int>(st.st_mode & 07777));
    return ERROR_ACCESS_DENIED;
  }
  if (::lstat(path.GetString(), &st) != 0) return Win32FromErrno(errno);
  if (!S_ISSOCK(st.st_mode)) {
    Q9LOG_ERRORF(kWhere, "Installer pipe %1 is not a socket", path);
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

DWORD CheckPeer(ServiceType type, int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // For a connected local socket the kernel reports the credentials the listener had when it
  // called listen, so this has to come after the connect and does not depend on anything the peer
  // sends.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Win32FromErrno(errno);
  if (!IsAcceptedPeer(type, cred.uid)) {
    Q9LOG_ERRORF("CheckInstallerPeer", "Installer pipe served by an unexpected account (uid: %1, pid: %2)",
                 static_cast<int>(cred.uid), static_cast<int>(cred.pid));
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

// One connection attempt. ERROR_PIPE_BUSY when the listener's queue is full,
// ERROR_FILE_NOT_FOUND when nobody listens there.
DWORD ConnectOnce(ServiceType type, const CString& path, Socket& out) {
  if (path.IsEmpty()) return ERROR_INVALID_NAME;
  DWORD place = CheckSocketPlace(type, path);
  if (place != ERROR_SUCCESS) return place;
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The test is >= to keep one byte for the terminating zero, which the zeroed address supplies.
  // With the 108 bytes of Linux, 107 characters fit and 108 do not.
  if (static_cast<std::size_t>(path.GetLength()) >= sizeof addr.sun_path) return ERROR_BAD_PATHNAME;
  std::memcpy(addr.sun_path, path.GetString(), static_cast<std::size_t>(path.GetLength()));
  // Non-blocking for the connect alone: with a full queue a blocking connect would wait in the
  // kernel, where neither the timeout nor the stop flag is looked at.
  Socket s(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) return Win32FromErrno(errno);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) return ERROR_PIPE_BUSY_;
    if (e == ECONNREFUSED || e == ENOENT) return ERROR_FILE_NOT_FOUND;
    return Win32FromErrno(e);
  }
  int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return Win32FromErrno(errno);
  DWORD peer = CheckPeer(type, s.get());
  if (peer != ERROR_SUCCESS) return peer;
  out = std::move(s);
  return ERROR_SUCCESS;
}

// Waits for a free instance: tries again until the time is up. A listener
// that is gone ends the wait at once. On success the connection is kept.
DWORD WaitAndConnect(ServiceType type, const CString& path, DWORD timeoutMs, Socket& out) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    DWORD rc = ConnectOnce(type, path, out);
    if (rc != ERROR_PIPE_BUSY_) return rc;
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The time is tested after an attempt, so a timeout of 0 still makes one try, and INFINITE
    // ends only by another result or a stop.
    if (timeoutMs != INFINITE && waited.count() >= static_cast<long long>(timeoutMs)) return ERROR_SEM_TIMEOUT_;
    if (StopAsked()) return ERROR_CANCELLED;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Waits until the socket is ready for the events, polling the calling
// thread's stop request; a stop shuts the socket down and gives ERROR_CANCELLED.
DWORD WaitReady(int fd, short events) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The short wait means a stop is noticed within about 100 ms. There is no overall limit: a
    // silent peer is waited for until it answers, the socket fails or the thread is stopped.
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) return Win32FromErrno(errno);
    if (ready <= 0) {
      if (StopAsked()) {
        ::shutdown(fd, SHUT_RDWR);
        return ERROR_CANCELLED;
      }
      continue;
    }
    // Errors and hang-ups also count as ready; the send or receive that follows then reports the
    // cause.
    return ERROR_SUCCESS;
  }
}

DWORD SendMessage(int fd, const void* data, std::size_t size, std::size_t& sent) {
  sent = 0;
  for (;;) {
    if (DWORD e = WaitReady(fd, POLLOUT)) return e;
    // Without MSG_NOSIGNAL a closed peer would raise SIGPIPE, which by default ends the process. A
    // sequenced packet goes out whole or not at all, so there is no loop for a remainder.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      sent = static_cast<std::size_t>(n);
      return ERROR_SUCCESS;
    }
    if (errno != EINTR) return errno == EPIPE || errno == ECONNRESET ? ERROR_BROKEN_PIPE : Win32FromErrno(errno);
  }
}

// One message into the buffer; a peer that closed reads as a broken pipe.
DWORD ReceiveMessage(int fd, void* data, std::size_t size, std::size_t& received) {
  received = 0;
  for (;;) {
    // The installer may take its time; a stop of the calling thread may not.
    if (DWORD e = WaitReady(fd, POLLIN)) return e;
    // MSG_TRUNC makes recv return the real message length even when the buffer is smaller. A
    // 100-byte message for a 20-byte buffer gives n = 100, received = 20 and ERROR_MORE_DATA_; the
    // other 80 bytes are lost.
    ssize_t n = ::recv(fd, data, size, MSG_TRUNC);
    if (n > 0) {
      received = static_cast<std::size_t>(n) > size ? size : static_cast<std::size_t>(n);
      return static_cast<std::size_t>(n) > size ? ERROR_MORE_DATA_ : ERROR_SUCCESS;
    }
    if (n == 0) return ERROR_BROKEN_PIPE;
    if (errno != EINTR) return errno == ECONNRESET ? ERROR_BROKEN_PIPE : Win32FromErrno(errno);
  }
}

// Write, read and close in one call, as the pipe transaction does.
DWORD CallPipe(ServiceType type, const void* request, std::size_t requestSize, SrvResponse& reply, DWORD timeoutMs) {
  Socket s;
  DWORD rc = WaitAndConnect(type, GetInstallerSocketPath(type), timeoutMs, s);
  if (rc != ERROR_SUCCESS) return rc;
  std::size_t sent = 0;
  rc = SendMessage(s.get(), request, requestSize, sent);
  if (rc != ERROR_SUCCESS) return rc;
  std::size_t received = 0;
  return ReceiveMessage(s.get(), &reply, sizeof reply, received);
}

[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Fail(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text is passed as an argument, not as the format, so a percent sign in a file
  // name is not read as a conversion. Text beyond 1023 characters is cut.
  throw UException(-1, __FILE__, "srvInstallControl", __LINE__, "%s", text);
}

}  // namespace

// Call it on the thread that makes the service calls, and call it again with null before the flag
// goes away. With null, waits are not interrupted.
void SetInstallerCallStopFlag(const std::atomic<int>* a_pFlag) { t_stop = a_pFlag; }

CString GetInstallerPipeName(ServiceType a_nType) {
  switch (a_nType) {
    case kInstallerService: return CString("\\\\.\\pipe\\Q9_INSTALLER_SERVICE_PIPE");
    case kInstallerAppHigh: return CString("\\\\.\\pipe\\Q9_INSTALLER_APP_PIPE");
    case kInstallerAppMedium: return CString("\\\\.\\pipe\\Q9_INSTALLER_MAPP_PIPE");
    default: return CString();
  }
}

CString GetInstallerSocketPath(ServiceType a_nType) {
  CString part;
  if (!LastPartOf(GetInstallerPipeName(a_nType), part)) return CString();
  try {
    return SAddBackslash(PipeFolder(a_nType)) + part;
  } catch (...) {
    Q9LOG_CAUGHT("GetInstallerSocketPath", "GetInstallerSocketPath() - EXCEPTION");
  }
  return CString();
}

// Sends one package over a single connection: first a header message with name and length, then
// the file in chunks, after which one reply is read. Returns result1 of the reply; a stop, a
// failed connection, an unusable file or a malformed reply gives -1, and these failures do not
// reach the caller as exceptions.
int srvInstallControl(const char* a_pszPath, ServiceType a_nType) {
  const char* kWhere = "srvInstallControl";
  int result = -1;
  Socket pipe;
  FileDescriptor file;
  try {
    CString path = q9inst::NativePath(a_pszPath ? a_pszPath : "");
    CString folder, fileName;
    SplitPath(a_pszPath ? a_pszPath : "", folder, fileName);
    CString socketPath = GetInstallerSocketPath(a_nType);

    for (;;) {
      DWORD rc = ConnectOnce(a_nType, socketPath, pipe);
      if (rc == ERROR_SUCCESS) break;
      if (rc != ERROR_PIPE_BUSY_) {
        Q9LOG_ERRORF(kWhere, "Failed to open pipe (error: %1)", static_cast<int>(rc));
        Fail("srvInstallControl - failed to open pipe GetLastError = %d\n", static_cast<int>(rc));
      }
      Q9LOG_WARN(kWhere, "Pipe is busy. Wait for 30 seconds");
      rc = WaitAndConnect(a_nType, socketPath, 30000, pipe);
      if (rc == ERROR_SUCCESS) break;
      if (rc != ERROR_PIPE_BUSY_ && rc != ERROR_SEM_TIMEOUT_) {
        Q9LOG_ERRORF(kWhere, "Failed to open pipe (error: %1)", static_cast<int>(rc));
        Fail("srvInstallControl - failed to open pipe GetLastError = %d\n", static_cast<int>(rc));
      }
      if (rc == ERROR_SEM_TIMEOUT_) {
        Q9LOG_ERRORF(kWhere, "WaitNamedPipe() failed (error: %1)", static_cast<int>(rc));
        Fail("srvInstallControl - WaitNamedPipe() failed GetLastError = %d\n", static_cast<int>(rc));
      }
    }
    // Sequenced packets are read message by message already: no mode to switch.

    SrvInstallRequest request {};
    char16_t wide[780];
    int units = MultiByteToWideChar(CP_ACP, 0, fileName.GetString(), -1, wide, 780);
    if (units <= 0) wide[0] = 0;
    std::size_t n = 0;
    // Stopping at kSrvNameUnits - 1 leaves the last unit of the zeroed request as terminator; a
    // longer name is cut.
    while (n < kSrvNameUnits - 1 && wide[n]) {
      request.fileName[n] = wide[n];
      ++n;
    }

    // The size is fixed here, before anything is sent, because the header announces it and the
    // loop below sends exactly that many bytes.
    ULONGLONG size = UGetFileSize(path);
    if (size > kSrvMaxPackageSize) {
      CString text = FormatArgs("The size of the file \"%1\" is too big (size: %2 bytes, limit: %3 bytes)", path,
                                static_cast<unsigned long>(size), static_cast<unsigned long>(kSrvMaxPackageSize))
                         .str();
      Q9_THROW(-1, kWhere, text);
    }
    if (size == 0) {
      Q9LOG_ERRORF(kWhere, "File %1 is empty", path);
      Fail("srvInstallControl() - the size of the file \"%s\" is zero", path.GetString());
    }

    // The announced length covers the install header plus the file: a 1000-byte file gives 1000 +
    // kSrvInstallHeaderSize. The file itself follows in separate messages.
    request.header = {kSrvMagic, static_cast<std::uint32_t>(size + kSrvInstallHeaderSize), kSrvCmdInstall};
    std::size_t sent = 0;
    DWORD rc = SendMessage(pipe.get(), &request, sizeof request, sent);
    if (rc != ERROR_SUCCESS) {
      Q9LOG_ERRORF(kWhere, "Failed to write to the pipe (error: %1)", static_cast<int>(rc));
      Fail("srvInstallControl() - WriteFile() failed, GetLastError = %d", static_cast<int>(rc));
    }
    if (sent != sizeof request) {
      Q9LOG_ERRORF(kWhere, "Failure: %1 bytes written instead of %2 (error: %3)", static_cast<int>(sent),
                   static_cast<int>(sizeof request), 0);
      Fail("srvInstallControl() - WriteFile() wrote less we asked, GetLastError = %d", 0);
    }

    file = FileDescriptor(::open(path.GetString(), O_RDONLY | O_CLOEXEC));
    // The header is already out at this point, so a failure here or in the loop below closes the
    // connection with fewer bytes sent than announced.
    if (!file.valid()) {
      DWORD e = Win32FromErrno(errno);
      Q9LOG_ERRORF(kWhere, "Failed to open file %1 (error: %2)", path, static_cast<int>(e));
      Fail("srvInstallControl() - Cannot open file \"%s\"", path.GetString());
    }
    std::vector<char> chunk(kSrvChunkSize);
    ULONGLONG total = 0;
    while (total < size) {
      // The last chunk is the remainder: with a chunk size of 4096, 10000 bytes would go out as
      // 4096, 4096 and 1808.
      std::size_t want = static_cast<std::size_t>(std::min<ULONGLONG>(size - total, kSrvChunkSize));
      std::size_t got = 0;
      while (got < want) {
        ssize_t r = ::read(file.get(), chunk.data() + got, want - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      // A short chunk means that the file shrank after its size was taken or could not be read. A
      // file that grew is sent only up to the first size.
      if (got != want) {
        DWORD e = got < want && errno ? Win32FromErrno(errno) : ERROR_HANDLE_EOF;
        Q9LOG_ERRORF(kWhere, "Failed to read file %1 (error: %2)", path, static_cast<int>(e));
        Fail("srvInstallControl() - Failed to read the file, error = %d", static_cast<int>(e));
      }
      rc = SendMessage(pipe.get(), chunk.data(), want, sent);
      if (rc != ERROR_SUCCESS) {
        Q9LOG_ERRORF(kWhere, "Failed to write to the pipe (error: %1)", static_cast<int>(rc));
        Fail("srvInstallControl() - Failed to send the file error=%d", static_cast<int>(rc));
      }
      total += sent;
    }

    SrvResponse reply {};
    std::size_t received = 0;
    rc = ReceiveMessage(pipe.get(), &reply, sizeof reply, received);
    // A longer reply is accepted, as its leading part already fills the structure; the code and
    // length in its header still have to match.
    if (rc != ERROR_SUCCESS && rc != ERROR_MORE_DATA_) {
      Q9LOG_ERRORF(kWhere, "Failed to read response from the pipe (error: %1)", static_cast<int>(rc));
      Fail("srvInstallControl() - Failed to read response = %d", static_cast<int>(rc));
    }
    if (reply.header.command != kSrvCmdResponse)
      Fail("srvInstallControl() - invalid response code = %d", static_cast<int>(reply.header.command));
    if (reply.header.length != kSrvResponseSize) {
      Q9LOG_ERRORF(kWhere, "Invalid response size (%1)", static_cast<int>(reply.header.length));
      Fail("srvInstallControl() - invalid response size (%d)", static_cast<int>(reply.header.length));
    }
    // Assigned last, so an exception before it, including UBreakException, which is swallowed
    // without a log entry here, leaves -1.
    result = static_cast<int>(reply.result1);
  } catch (const UBreakException&) {
  } catch (...) {
    result = -1;
    Q9LOG_CAUGHT(kWhere, "srvInstallControl() - EXCEPTION");
  }
  file.Close();
  pipe.Close();
  Q9LOG_DETAILF(kWhere, "EXIT (result: %1)", result);
  return result;
}

// Returns 0 when a well-formed reply arrives and -1 otherwise; the result values in the reply are
// not looked at.
int srvSetUIWindow(HWND a_hWnd, ServiceType a_nType) {
  const char* kWhere = "srvSetUIWindow";
  try {
    // Packed, so that window follows the header without padding. The length 16 in the header must
    // equal the size of the whole message, which the static_assert below enforces.
    struct {
      SrvMessageHeader header;
      std::uint32_t window;
    } __attribute__((packed)) request {{kSrvMagic, 16, kSrvCmdSetUIWindow},
                                        static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(a_hWnd))};
    static_assert(sizeof request == 16);
    SrvResponse reply {};
    DWORD rc = CallPipe(a_nType, &request, sizeof request, reply, 5000);
    if (rc != ERROR_SUCCESS)
      Q9_THROW(-1, kWhere, "CallNamedPipe() failed", GetInstallerPipeName(a_nType), SFormat("%u", rc));
    if (reply.header.command != kSrvCmdResponse)
      Q9_THROW(-1, kWhere, "Invalid response code", SFormat("%u", reply.header.command));
    if (reply.header.length != kSrvResponseSize)
      Q9_THROW(-1, kWhere, "Invalid response size", SFormat("%u", reply.header.length));
    return 0;
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "srvSetUIWindow() - EXCEPTION");
  }
  return -1;
}

// Returns 0 for a failed call or a malformed reply, so callers cannot read 0 as a version. The
// timeout covers connecting only.
ULONGLONG srvGetServiceVersion(DWORD a_nTimeoutMs, ServiceType a_nType) {
  const char* kWhere = "srvGetServiceVersion";
  try {
    SrvMessageHeader request {kSrvMagic, kSrvHeaderSize, kSrvCmdGetVersion};
    SrvResponse reply {};
    DWORD rc = CallPipe(a_nType, &request, sizeof request, reply, a_nTimeoutMs);
    if (rc != ERROR_SUCCESS) {
      Q9LOG_ERRORF(kWhere, "%1, %2, %3", "CallNamedPipe() failed", GetInstallerPipeName(a_nType), static_cast<int>(rc));
      return 0;
    }
    if (reply.header.command != kSrvCmdResponse) {
      Q9LOG_WARNF(kWhere, "Invalid response code (%1)", static_cast<int>(reply.header.command));
      return 0;
    }
    if (reply.header.length != kSrvResponseSize) {
      Q9LOG_WARNF(kWhere, "Invalid response size (%1)", static_cast<int>(reply.header.length));
      return 0;
    }
    // The cast comes before the shift because a 32-bit value cannot be shifted by 32. A result1 of
    // 0x00010002 and a result2 of 0x00030004 give 0x0001000200030004.
    return (static_cast<ULONGLONG>(reply.result1) << 32) | reply.result2;
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "srvGetServiceVersion() - EXCEPTION");
  }
  return 0;
}

// Acquires during construction, with kWaitMs as the wait. The codes 0 and 128 both count as
// acquired; an invalid mutex gives -1 and throws like the remaining codes, so code after the
// declaration runs only once the lock was obtained.
UAutoMutex::UAutoMutex() {
  int rc = IsValid() ? Acquire(kWaitMs) : -1;
  if (rc != 0 && rc != 128) Q9_THROW(258, "UAutoMutex::UAutoMutex()", "IsAcquired failed");
}
