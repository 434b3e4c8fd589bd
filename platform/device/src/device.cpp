#include "device/device.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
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

bool SendAll(int fd, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads exactly n bytes within the deadline; false with errno (ETIMEDOUT, or
// EPIPE when the driver closed the connection).
bool ReadAll(int fd, unsigned char* p, std::size_t n, int timeoutMs) {
  while (n > 0) {
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (r < 0) return false;
    ssize_t got = ::recv(fd, p, n, 0);
    if (got < 0 && errno == EINTR) continue;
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
  if (!SendAll(d->fd(), message.data(), message.size()) ||
      !ReadAll(d->fd(), answer, sizeof answer, q9device::kAnswerTimeoutMs)) {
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
