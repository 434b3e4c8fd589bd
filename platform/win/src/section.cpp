/*
 * Shares memory between processes of one user through files in the runtime folder.
 * CreateFileMappingA opens a file by name and keeps a shared flock on it while the handle lives,
 * which tells later callers that the section is in use. MapViewOfFile maps a range and records its
 * length by address, because munmap needs the length and UnmapViewOfFile gets only the address.
 */
#include "win/section.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "win/event.h"
#include "win/userenv.h"

namespace {

// The open section behind a handle; CloseHandle drops it with the handle.
class Section : public win::WaitableObject {
 public:
  Section(int fd, std::size_t size) : fd_(fd), size_(size) {}
  // Closing the descriptor also gives up the shared flock taken through it.
  ~Section() override { ::close(fd_); }
  bool Signalled(bool) override { return false; }
  int fd() const { return fd_; }
  std::size_t size() const { return size_; }

 private:
  int fd_;
  std::size_t size_;
};

// The views and their lengths, for UnmapViewOfFile.
std::mutex& ViewLock() {
  static std::mutex m;
  return m;
}
std::map<const void*, std::size_t>& Views() {
  static std::map<const void*, std::size_t> views;
  return views;
}

// The error arrives as a value, worked out before close can change errno. An fd of -1 means there
// is nothing to close.
HANDLE Fail(int fd, DWORD error) {
  if (fd >= 0) ::close(fd);
  SetLastError(error);
  return nullptr;
}

}  // namespace

HANDLE CreateFileMappingA(HANDLE file, void*, DWORD, DWORD sizeHigh, DWORD sizeLow, const char* name) {
  const std::string fileName = win::SharedObjectFileName(name ? name : "");
  // Only named sections without a file of the caller's are made, with a size from 1 byte up to
  // what 32 bits hold.
  if (file != INVALID_HANDLE_VALUE || fileName.empty() || sizeHigh != 0 || sizeLow == 0)
    return Fail(-1, ERROR_NOT_SUPPORTED);
  const std::string folder = win::RuntimeSubFolder("sections");
  if (folder.empty()) return nullptr;
  int fd = ::open((folder + "/" + fileName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(-1, Win32FromErrno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return Fail(fd, ERROR_ACCESS_DENIED);
  // Nobody else holds it: what an earlier holder left goes, as a new section is empty.
  const bool alone = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (alone && ::ftruncate(fd, 0) != 0) return Fail(fd, Win32FromErrno(errno));
  // Turns the exclusive lock into a shared one, or joins the other holders. While it is held,
  // another creator's exclusive try fails, so the contents are not cut away.
  while (::flock(fd, LOCK_SH) != 0)
    if (errno != EINTR) return Fail(fd, Win32FromErrno(errno));
  if (::fstat(fd, &st) != 0) return Fail(fd, Win32FromErrno(errno));
  // The file only grows here, since shrinking would pull pages from under other holders' views:
  // 8192 bytes stay 8192 when 4096 are asked for.
  if (st.st_size < static_cast<off_t>(sizeLow) && ::ftruncate(fd, static_cast<off_t>(sizeLow)) != 0)
    return Fail(fd, Win32FromErrno(errno));
  // Set on success too: it is how a caller tells a new section from an existing one.
  SetLastError(alone ? 0 : ERROR_ALREADY_EXISTS);
  return new Section(fd, sizeLow);
}

void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, std::size_t bytes) {
  auto* section = dynamic_cast<Section*>(static_cast<win::WaitableObject*>(mapping));
  if (!section) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The test subtracts so that no sum can overflow. With a size of 12288 and an offset of 4096,
  // 8192 bytes pass and 8193 fail; 0 bytes means the remaining 8192.
  const std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
  // A view ends within the section: a page beyond the file's end faults when it is touched.
  if (offset >= section->size() || bytes > section->size() - offset) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::size_t length = bytes ? bytes : section->size() - static_cast<std::size_t>(offset);
  const int protection = (access & FILE_MAP_WRITE) ? PROT_READ | PROT_WRITE : PROT_READ;
  void* view = ::mmap(nullptr, length, protection, MAP_SHARED, section->fd(), static_cast<off_t>(offset));
  if (view == MAP_FAILED) {
    SetLastError(Win32FromErrno(errno));
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(ViewLock());
  Views()[view] = length;
  return view;
}

BOOL UnmapViewOfFile(LPCVOID view) {
  std::size_t length = 0;
  {
    std::lock_guard<std::mutex> hold(ViewLock());
    auto it = Views().find(view);
    if (it == Views().end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    length = it->second;
    // Erased before munmap: once unmapped, the address may be given to a new view, whose entry
    // must not be lost.
    Views().erase(it);
  }
  return ::munmap(const_cast<void*>(view), length) == 0;
}
