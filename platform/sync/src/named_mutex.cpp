#include "sync/named_mutex.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <system_error>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "shared_block.h"
#include "win/userenv.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace q9sync {

namespace {

constexpr std::uint32_t kMagic = 0x51394d58;  // "Q9MX"

struct Block {
  pthread_mutex_t mutex;
  std::uint32_t magic;
};

}  // namespace

std::string SharedMemoryName(const std::string& name) {
  std::string out = "/q9-" + std::to_string(::getuid()) + "-";
  bool changed = false;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
      changed = true;
    }
  }
  // Names that differ only in characters we replaced must not collide.
  if (changed || out.size() > 200) {
    if (out.size() > 200) out.resize(200);
    char hex[24];
    std::snprintf(hex, sizeof hex, "-%016llx", static_cast<unsigned long long>(win::Fnv1a(name)));
    out += hex;
  }
  return out;
}

// One per mutex name per process: the mapping and the owner's recursion state.
struct NamedMutex::Shared {
  std::string systemName;
  Block* block = nullptr;
  std::mutex local;       // guards owner and depth
  pid_t ownerTid = 0;
  int depth = 0;
  ~Shared() { detail::UnmapBlock(block, sizeof(Block)); }
};

namespace {

std::mutex& RegistryLock() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::weak_ptr<NamedMutex::Shared>>& Registry() {
  static std::map<std::string, std::weak_ptr<NamedMutex::Shared>> r;
  return r;
}

[[noreturn]] void Fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

std::uint32_t* MagicOf(void* block) { return &static_cast<Block*>(block)->magic; }

void InitBlock(void* p) {
  auto* block = static_cast<Block*>(p);
  detail::InitRobustMutex(&block->mutex);
  __atomic_store_n(&block->magic, kMagic, __ATOMIC_RELEASE);
}

Block* MapBlock(const std::string& systemName) {
  return static_cast<Block*>(detail::MapBlock(systemName, sizeof(Block), MagicOf, kMagic, InitBlock));
}

pid_t CurrentTid() { return static_cast<pid_t>(GetCurrentThreadId()); }

}  // namespace

NamedMutex::NamedMutex(const std::string& name) {
  if (name.empty()) {
    auto s = std::make_shared<Shared>();
    void* p = ::mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) Fail("mmap");
    s->block = static_cast<Block*>(p);
    InitBlock(s->block);
    shared_ = s;
    return;
  }
  std::string sys = SharedMemoryName(name);
  std::lock_guard<std::mutex> g(RegistryLock());
  auto& slot = Registry()[sys];
  shared_ = slot.lock();
  if (!shared_) {
    auto s = std::make_shared<Shared>();
    s->systemName = sys;
    s->block = MapBlock(sys);
    shared_ = s;
    slot = s;
  }
}

NamedMutex::~NamedMutex() {
  // A classic mutex handle does not release on close; neither do we. The
  // robust mutex is released by the kernel if the process ends holding it.
  if (shared_->systemName.empty()) return;
  std::lock_guard<std::mutex> g(RegistryLock());
  std::string sys = shared_->systemName;
  shared_.reset();
  auto it = Registry().find(sys);
  if (it != Registry().end() && it->second.expired()) Registry().erase(it);
}

const std::string& NamedMutex::SystemName() const { return shared_->systemName; }

DWORD NamedMutex::Acquire(DWORD milliseconds) {
  Shared& s = *shared_;
  pid_t self = CurrentTid();
  {
    std::lock_guard<std::mutex> g(s.local);
    if (s.depth > 0 && s.ownerTid == self) {
      ++s.depth;
      return WAIT_OBJECT_0;
    }
  }
  int rc;
  if (milliseconds == INFINITE) {
    do rc = pthread_mutex_lock(&s.block->mutex);
    while (rc == EINTR);
  } else {
    timespec deadline {};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
    do rc = pthread_mutex_timedlock(&s.block->mutex, &deadline);
    while (rc == EINTR);
  }
  DWORD result;
  if (rc == 0) {
    result = WAIT_OBJECT_0;
  } else if (rc == EOWNERDEAD) {
#if defined(__SANITIZE_THREAD__)
    // EOWNERDEAD hands the mutex over as 0 does. The thread sanitizer counts
    // it so for lock and trylock but not for timedlock, and would take our
    // later unlock for one of a mutex nobody holds: tell it who holds it.
    if (milliseconds != INFINITE) {
      __tsan_mutex_pre_lock(&s.block->mutex, __tsan_mutex_try_lock);
      __tsan_mutex_post_lock(&s.block->mutex, __tsan_mutex_try_lock, 0);
    }
#endif
    pthread_mutex_consistent(&s.block->mutex);
    result = WAIT_ABANDONED;
  } else if (rc == ETIMEDOUT) {
    return WAIT_TIMEOUT;
  } else {
    SetLastError(Win32FromErrno(rc));
    return WAIT_FAILED;
  }
  std::lock_guard<std::mutex> g(s.local);
  s.ownerTid = self;
  s.depth = 1;
  return result;
}

bool NamedMutex::Release() {
  Shared& s = *shared_;
  std::lock_guard<std::mutex> g(s.local);
  if (s.depth == 0 || s.ownerTid != CurrentTid()) {
    SetLastError(288);  // ERROR_NOT_OWNER
    return false;
  }
  if (--s.depth == 0) {
    s.ownerTid = 0;
    pthread_mutex_unlock(&s.block->mutex);
  }
  return true;
}

}  // namespace q9sync
