#include "device/device.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "registry/registry.h"
#include "win/event.h"

namespace {

constexpr const char* kDevicesKey = "SOFTWARE\\Halbrook\\RemoteAccess\\Devices";

// A device handle: a waitable object (never signalled) holding the connection.
class Device final : public win::WaitableObject {
 public:
  explicit Device(int fd) : fd_(fd) {}
  ~Device() override { ::close(fd_); }
  bool Signalled(bool) override { return false; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

Device* DeviceOf(HANDLE h) {
  if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
  return dynamic_cast<Device*>(static_cast<win::WaitableObject*>(h));
}

HANDLE Fail(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

void PutLE(std::vector<unsigned char>& out, DWORD v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the connection to be ready for the events until the deadline;
// false with errno (ETIMEDOUT when the deadline passed).
bool WaitReady(int fd, short events, long long deadline) {
  for (;;) {
    long long left = deadline - NowMs();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd pfd{fd, events, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// Sends all n bytes before the deadline: a driver that reads nothing does not
// hold the caller.
bool SendAll(int fd, const unsigned char* p, std::size_t n, long long deadline) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(fd, POLLOUT, deadline)) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads exactly n bytes before the deadline; false with errno (ETIMEDOUT, or
// EPIPE when the driver closed the connection).
bool ReadAll(int fd, unsigned char* p, std::size_t n, long long deadline) {
  while (n > 0) {
    if (!WaitReady(fd, POLLIN, deadline)) return false;
    ssize_t got = ::recv(fd, p, n, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) {
      if (got == 0) errno = EPIPE;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

HANDLE CreateFileA(const char* name, DWORD, DWORD, void*, DWORD disposition, DWORD, HANDLE) {
  const std::string prefix = "\\\\.\\";
  if (!name || std::strncmp(name, prefix.c_str(), prefix.size()) != 0 || !name[prefix.size()])
    return Fail(ERROR_INVALID_NAME);
  if (disposition != OPEN_EXISTING) return Fail(ERROR_INVALID_PARAMETER);
  const char* device = name + prefix.size();
  if (std::strchr(device, '\\')) return Fail(ERROR_INVALID_NAME);
  char path[sizeof(sockaddr_un::sun_path)] = {};
  DWORD size = sizeof path - 1;
  LSTATUS r = RegGetValueA(HKEY_LOCAL_MACHINE, kDevicesKey, device, RRF_RT_REG_SZ, nullptr, path, &size);
  if (r == ERROR_MORE_DATA) return Fail(ERROR_FILENAME_EXCED_RANGE);
  if (r != ERROR_SUCCESS || !path[0]) return Fail(ERROR_FILE_NOT_FOUND);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Win32FromErrno(errno));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path, std::strlen(path));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int e = errno;
    ::close(fd);
    // No driver listening: the device is not there.
    return Fail(e == ECONNREFUSED || e == ENOENT ? ERROR_FILE_NOT_FOUND : Win32FromErrno(e));
  }
  return new Device(fd);  // owned by the handle; CloseHandle deletes it
}

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                     DWORD* returned, void* overlapped) {
  if (returned) *returned = 0;
  Device* d = DeviceOf(device);
  if (!d) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (overlapped || outSize || out || (inSize && !in) || inSize > q9device::kMaxInput) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<unsigned char> message;
  PutLE(message, code);
  PutLE(message, inSize);
  if (inSize) message.insert(message.end(), static_cast<const unsigned char*>(in),
                             static_cast<const unsigned char*>(in) + inSize);
  unsigned char answer[4];
  // One bound for the whole call, sending included.
  const long long deadline = NowMs() + q9device::kAnswerTimeoutMs;
  if (!SendAll(d->fd(), message.data(), message.size(), deadline) ||
      !ReadAll(d->fd(), answer, sizeof answer, deadline)) {
    DWORD e = errno == ETIMEDOUT ? ERROR_TIMEOUT : ERROR_GEN_FAILURE;
    // A late answer would be read as the next call's: the connection ends here.
    ::shutdown(d->fd(), SHUT_RDWR);
    SetLastError(e);
    return FALSE;
  }
  DWORD status = static_cast<DWORD>(answer[0]) | static_cast<DWORD>(answer[1]) << 8 |
                 static_cast<DWORD>(answer[2]) << 16 | static_cast<DWORD>(answer[3]) << 24;
  if (status != 0) {
    SetLastError(status);
    return FALSE;
  }
  return TRUE;
}
