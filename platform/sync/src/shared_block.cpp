#include "shared_block.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace q9sync::detail {

namespace {

[[noreturn]] void Fail(int fd, const char* what) {
  int e = errno;
  if (fd >= 0) ::close(fd);
  throw std::system_error(e, std::generic_category(), what);
}

}  // namespace

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

void* MapBlock(const std::string& systemName, std::size_t size, std::uint32_t* (*magicAt)(void*), std::uint32_t magic,
              void (*init)(void*)) {
  int fd = ::shm_open(systemName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) Fail(-1, "shm_open");
  // The first opener initialises the block; the file lock keeps two first
  // openers apart and is dropped by the kernel if an initialiser dies half way.
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) Fail(fd, "flock");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(size) && ::ftruncate(fd, static_cast<off_t>(size)) != 0))
    Fail(fd, "ftruncate");
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) Fail(fd, "mmap");
  if (__atomic_load_n(magicAt(p), __ATOMIC_ACQUIRE) != magic) init(p);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return p;
}

void UnmapBlock(void* block, std::size_t size) {
  if (block) ::munmap(block, size);
}

void InitRobustMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

int LockRobust(pthread_mutex_t* mutex, bool* ownerDied) {
  int rc = EBUSY;
  for (int i = 0; i < 500 && rc == EBUSY; ++i) {
    // Only a free-looking mutex is tried, so that spinning does not take its
    // cache line away from the holder.
    if (__atomic_load_n(&mutex->__data.__lock, __ATOMIC_RELAXED) == 0) rc = pthread_mutex_trylock(mutex);
    if (rc == EBUSY) CpuRelax();
  }
  if (rc == EBUSY) {
    do rc = pthread_mutex_lock(mutex);
    while (rc == EINTR);
  }
  if (ownerDied) *ownerDied = rc == EOWNERDEAD;
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(mutex);
    rc = 0;
  }
  return rc;
}

}  // namespace q9sync::detail
