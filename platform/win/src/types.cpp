/*
 * Provides the basic process and thread calls over POSIX and the standard library: the last error,
 * kept apart for each thread, its translation from errno, clocks, sleeping and ids. The thread id
 * is cached, and a fork hook makes the cache stale in a child process.
 */
#include "win/types.h"

#include <atomic>
#include <cerrno>
#include <pthread.h>
#include <chrono>
#include <thread>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
thread_local DWORD t_lastError = 0;
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD code) { t_lastError = code; }

DWORD Win32FromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECANCELED: return ERROR_CANCELLED;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ELOOP: return ERROR_INVALID_NAME;
    // Packs an unmapped errno under a marker that SystemMessage recognises: EINTR, 4 on Linux,
    // becomes 0x20000004.
    default: return 0x20000000u | static_cast<DWORD>(err);
  }
}

// Call it right after the failure, before another call changes errno.
void SetLastErrorFromErrno() { SetLastError(Win32FromErrno(errno)); }

ULONGLONG GetTickCount64() {
  using namespace std::chrono;
  return static_cast<ULONGLONG>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Keeps the low 32 bits, so it wraps after about 49.7 days. Unsigned subtraction still gives the
// right span: from 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

DWORD GetCurrentProcessId() { return static_cast<DWORD>(::getpid()); }

namespace {
// Bumped in a child after fork, so a thread's cached id from the parent is not reused.
std::atomic<unsigned> g_forkGeneration{0};
// Does no more than an atomic add, as the child of a threaded process may run only
// async-signal-safe code at this point.
void OnForkChild() { g_forkGeneration.fetch_add(1, std::memory_order_relaxed); }
struct ForkHook {
  ForkHook() { ::pthread_atfork(nullptr, nullptr, OnForkChild); }
} g_forkHook;
// Differs from the counter's first value 0, so a thread's first call fetches its id.
thread_local unsigned t_tidGeneration = ~0u;
thread_local DWORD t_tid = 0;
}  // namespace

// Cached per thread: the log writes it (and the named mutex asks for it) on every line.
DWORD GetCurrentThreadId() {
  unsigned gen = g_forkGeneration.load(std::memory_order_relaxed);
  if (t_tidGeneration != gen) {
    t_tid = static_cast<DWORD>(::syscall(SYS_gettid));
    t_tidGeneration = gen;
  }
  return t_tid;
}
