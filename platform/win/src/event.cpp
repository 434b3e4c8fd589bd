/*
 * Implements events and the waits on them over one process-wide mutex and condition variable. An
 * in-process event is a flag guarded by that mutex; two further kinds wrap a descriptor and are
 * set by writing to it. A handle is a pointer to a win::WaitableObject, told apart by
 * dynamic_cast, and lives until CloseHandle brings its count to zero. SetEvent changes a flag
 * under the lock and then wakes the waiters, which test their objects again under the same lock.
 */
#include "win/event.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>

#include "win/userenv.h"

namespace {

// Never destroyed: detached threads (the registry's watcher among them) may
// still set events while the process exits.
std::mutex& Lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::condition_variable& Cv() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

class Event final : public win::WaitableObject {
 public:
  Event(bool manual, bool initial) : manual_(manual), state_(initial) {}
  // Runs with Lock() held. A consuming test clears an auto-reset event, so one Set lets one wait
  // through; a manual event stays set until Reset.
  bool Signalled(bool consume) override {
    if (!state_) return false;
    if (consume && !manual_) state_ = false;
    return true;
  }
  void Set() { state_ = true; }
  void Reset() { state_ = false; }

 private:
  bool manual_;
  bool state_;
};

// An event owned by another process: the write end of its FIFO.
class OutsideEvent final : public win::WaitableObject {
 public:
  explicit OutsideEvent(int fd) : fd_(fd) {}
  ~OutsideEvent() override { ::close(fd_); }
  // A wait in this process does not see the event as set; the handle serves SetEvent alone.
  bool Signalled(bool) override { return false; }
  BOOL Set() {
    // A reader that went away raises SIGPIPE: block it for this write and
    // take a pending one back, so the process lives on.
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const char one = 1;
    ssize_t n = ::write(fd_, &one, 1);
    // Kept at once, as sigtimedwait may overwrite errno.
    int e = errno;
    if (n < 0 && e == EPIPE) {
      // A zero time-out takes the pending signal without sleeping.
      struct timespec none {};
      sigtimedwait(&pipe, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (n == 1 || (n < 0 && (e == EAGAIN || e == EWOULDBLOCK))) return TRUE;  // a full FIFO is set already
    SetLastError(Win32FromErrno(e));
    return FALSE;
  }

 private:
  int fd_;
};

// An event whose state is an eventfd's counter, for descriptor loops.
class DescriptorEvent final : public win::WaitableObject {
 public:
  explicit DescriptorEvent(int fd) : fd_(fd) {}
  ~DescriptorEvent() override { ::close(fd_); }
  bool Signalled(bool) override { return false; }
  // Adds 1 to the counter. EAGAIN means the counter is at its maximum, thus already readable, and
  // counts as set.
  BOOL Set() {
    const std::uint64_t one = 1;
    if (::write(fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one) || errno == EAGAIN) return TRUE;
    SetLastError(Win32FromErrno(errno));
    return FALSE;
  }
  BOOL Reset() {
    std::uint64_t value = 0;
    // Reads until the counter is empty. The loop ends only because the descriptor is non-blocking,
    // which CreateDescriptorEvent sees to.
    while (::read(fd_, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
    }
    return TRUE;
  }

 private:
  int fd_;
};

win::WaitableObject* AsObject(HANDLE h) { return static_cast<win::WaitableObject*>(h); }

// The event behind a handle; another kind of object is an invalid handle.
Event* EventOf(HANDLE h) {
  auto* e = dynamic_cast<Event*>(AsObject(h));
  if (!e) SetLastError(ERROR_INVALID_HANDLE);
  return e;
}

}  // namespace

namespace win {
// A waiter holds the mutex from its test until it sleeps. Taking the lock once here waits for that
// moment; without it the wake-up could fall between the two and be lost. Must not be called from
// Signalled, which runs with the lock held.
void NotifyWaiters() {
  { std::lock_guard<std::mutex> g(Lock()); }
  Cv().notify_all();
}
}  // namespace win

HANDLE CreateEventA(void*, BOOL manualReset, BOOL initialState, const char* name) {
  if (name && *name) {
    // Named events are not used across processes by the suite.
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  return new Event(manualReset != FALSE, initialState != FALSE);
}

HANDLE OpenEventA(DWORD, BOOL, const char* name) {
  std::string file = win::SharedObjectFileName(name ? name : "");
  if (file.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string folder = win::RuntimeSubFolder("events");
  // RuntimeSubFolder has set the last error already.
  if (folder.empty()) return nullptr;
  std::string path = folder + "/" + file;
  // With O_NONBLOCK, opening a FIFO that has no reader fails with ENXIO instead of blocking, and a
  // later write to a full one does not block either.
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // No such FIFO, or nobody reads it: the owner is not there.
    SetLastError(errno == ENOENT || errno == ENXIO ? ERROR_FILE_NOT_FOUND : Win32FromErrno(errno));
    return nullptr;
  }
  struct stat st {};
  // Checks the opened descriptor rather than the path, which could change in between. Only a FIFO
  // of this user or of root is accepted.
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return new OutsideEvent(fd);
}

HANDLE CreateDescriptorEvent(int eventFd) {
  // The handle owns a duplicate, so closing it leaves the caller's descriptor open; both refer to
  // the same counter.
  int fd = ::fcntl(eventFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(Win32FromErrno(errno));
    return nullptr;
  }
  int flags = ::fcntl(fd, F_GETFL);
  // The flag belongs to the open file description, so the caller's descriptor becomes non-blocking
  // too.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return new DescriptorEvent(fd);
}

BOOL SetEvent(HANDLE event) {
  // The descriptor kinds come first, because EventOf would report them as invalid handles. They
  // need neither lock nor wake-up, as waits here do not test them.
  if (auto* outside = dynamic_cast<OutsideEvent*>(AsObject(event))) return outside->Set();
  if (auto* descriptor = dynamic_cast<DescriptorEvent*>(AsObject(event))) return descriptor->Set();
  Event* e = EventOf(event);
  if (!e) return FALSE;
  {
    std::lock_guard<std::mutex> g(Lock());
    e->Set();
  }
  // One condition variable serves all objects, so waking a single thread could pick one that waits
  // for something else.
  Cv().notify_all();
  return TRUE;
}

// An event opened with OpenEventA cannot be reset from here: it ends in ERROR_INVALID_HANDLE.
BOOL ResetEvent(HANDLE event) {
  if (auto* descriptor = dynamic_cast<DescriptorEvent*>(AsObject(event))) return descriptor->Reset();
  Event* e = EventOf(event);
  if (!e) return FALSE;
  std::lock_guard<std::mutex> g(Lock());
  e->Reset();
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  for (DWORD i = 0; i < count; ++i) {
    if (!handles[i]) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  std::unique_lock<std::mutex> g(Lock());
  for (;;) {
    if (waitAll) {
      bool all = true;
      // First test without consuming: if one object is not ready, the others must keep their
      // state. The lock is held through both passes, so the second finds what the first saw.
      for (DWORD i = 0; i < count && all; ++i) all = AsObject(handles[i])->Signalled(false);
      if (all) {
        bool abandoned = false;
        for (DWORD i = 0; i < count; ++i) {
          AsObject(handles[i])->Signalled(true);
          abandoned = abandoned || AsObject(handles[i])->Abandoned();
        }
        return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
      }
    } else {
      // The lowest ready index wins and only that object is consumed. With handles 1 and 2 set,
      // the answer is WAIT_OBJECT_0 + 1 and handle 2 stays set.
      for (DWORD i = 0; i < count; ++i) {
        if (AsObject(handles[i])->Signalled(true))
          return (AsObject(handles[i])->Abandoned() ? WAIT_ABANDONED : WAIT_OBJECT_0) + i;
      }
    }
    // Reached after a test, so a time-out of 0 is a plain poll.
    if (milliseconds == 0) return WAIT_TIMEOUT;
    if (milliseconds == INFINITE) {
      Cv().wait(g);
    } else if (Cv().wait_until(g, deadline) == std::cv_status::timeout) {
      // One last test after the time ran out.
      if (std::chrono::steady_clock::now() >= deadline) {
        // The next round tests once more and then returns WAIT_TIMEOUT.
        milliseconds = 0;
      }
    }
  }
}

// The duplicate is the same pointer with a higher count, so each one needs its own CloseHandle.
HANDLE DuplicateWaitHandle(HANDLE handle) {
  if (!handle) return nullptr;
  std::lock_guard<std::mutex> g(Lock());
  ++AsObject(handle)->refs;
  return handle;
}

BOOL CloseHandle(HANDLE handle) {
  if (!handle) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  win::WaitableObject* obj = AsObject(handle);
  bool last;
  {
    std::lock_guard<std::mutex> g(Lock());
    last = --obj->refs == 0;
  }
  // Deleted after the lock is released, so a destructor that reaches NotifyWaiters does not block
  // on the non-recursive mutex.
  if (last) delete obj;
  return TRUE;
}
