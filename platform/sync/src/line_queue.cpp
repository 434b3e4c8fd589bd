#include "sync/line_queue.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "shared_block.h"
#include "sync/named_mutex.h"
#include "win/fileio.h"

namespace q9sync {

namespace {

constexpr std::uint32_t kMagic = 0x51394c52;  // "Q9LR"
constexpr std::size_t kPathBytes = 4096;
constexpr std::uint32_t kNone = ~0u;

enum SegmentState : std::uint32_t { kFree = 0, kFilling, kWriting };

// The waits of a writer: a few spins while a batch is being written (that
// takes microseconds), then yields of the processor, then sleeps.
constexpr int kSpinRounds = 4;
constexpr int kYieldRounds = 256;
// A writer that waits this many rounds for the one in charge writes itself.
constexpr int kTakeOverRound = kSpinRounds;
// How long a pauser waits for the writes under way at the most.
constexpr auto kPauseWait = std::chrono::seconds(1);

// A ticket is the batch number and the segment's index.
constexpr int kIndexBits = 3;
static_assert((1u << kIndexBits) == LineQueue::kSegments);

bool Alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

// The process id without a system call per line; a child after fork asks anew.
std::atomic<pid_t> g_pid{0};
[[maybe_unused]] const bool g_pidForkHook = [] {
  ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); });
  return true;
}();

pid_t CurrentPid() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace

struct LineQueue::Block {
  pthread_mutex_t lock;  // guards everything below but the bytes being written
  std::uint32_t magic;
  std::uint32_t filling;   // the segment taking lines, or kNone
  std::uint64_t nextBatch;
  std::uint32_t paused;
  pid_t pauser;
  std::uint32_t writes;  // changes after every batch written and at Resume; waiters sleep on it
  std::uint32_t sleepers;
  struct Segment {
    std::uint64_t batch;    // the batch it holds
    std::uint64_t written;  // the last batch written from it
    std::uint64_t failed;   // the last batch whose write failed
    std::uint32_t used;
    std::uint32_t state;  // read without the lock: always accessed atomically
    pid_t writer;         // cleared without the lock: always accessed atomically
  } segment[kSegments];
  std::uint32_t pathLength;
  char path[kPathBytes];
  char data[kSegments][kSegmentBytes];
};

namespace {

using Block = LineQueue::Block;

std::uint32_t* MagicOf(void* block) { return &static_cast<Block*>(block)->magic; }

void InitBlock(void* p) {
  auto* b = static_cast<Block*>(p);
  detail::InitRobustMutex(&b->lock);
  b->filling = kNone;
  b->nextBatch = 1;
  b->paused = 0;
  b->pauser = 0;
  for (auto& s : b->segment) s = {};
  b->pathLength = 0;
  __atomic_store_n(&b->magic, kMagic, __ATOMIC_RELEASE);
}

bool ServesPath(const Block* b, const std::string& path) {
  return b->pathLength == path.size() && std::memcmp(b->path, path.data(), path.size()) == 0;
}

class Locked {
 public:
  explicit Locked(Block* b) : b_(b) { detail::LockRobust(&b_->lock); }
  ~Locked() { pthread_mutex_unlock(&b_->lock); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Block* b_;
};

bool AnyWriting(const Block* b) {
  for (const auto& s : b->segment)
    if (__atomic_load_n(&s.state, __ATOMIC_RELAXED) == kWriting) return true;
  return false;
}

void Wake(Block* b, std::uint32_t sleepers) {
  if (sleepers) ::syscall(SYS_futex, &b->writes, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

LineQueue::LineQueue(const std::string& name)
    : block_(static_cast<Block*>(detail::MapBlock(SharedMemoryName(name), sizeof(Block), MagicOf, kMagic, InitBlock))) {}

LineQueue::~LineQueue() { detail::UnmapBlock(block_, sizeof(Block)); }

std::uint64_t LineQueue::PutWith(const std::string& path, std::size_t maxLength, std::size_t (*fill)(char*, void*),
                                 void* context, std::uint32_t* taken) {
  if (path.size() > kPathBytes || maxLength > kSegmentBytes) return 0;
  Block* b = block_;
  Locked lock(b);
  if (!ServesPath(b, path)) {
    // The queue turns to another file only when no line of the last one is left.
    if (b->paused) return 0;
    for (const auto& s : b->segment)
      if (__atomic_load_n(&s.state, __ATOMIC_ACQUIRE) != kFree) return 0;
    std::memcpy(b->path, path.data(), path.size());
    b->pathLength = static_cast<std::uint32_t>(path.size());
  }
  if (b->filling == kNone) {
    for (std::uint32_t i = 0; i < kSegments && b->filling == kNone; ++i) {
      if (__atomic_load_n(&b->segment[i].state, __ATOMIC_ACQUIRE) != kFree) continue;
      __atomic_store_n(&b->segment[i].state, kFilling, __ATOMIC_RELAXED);
      b->segment[i].batch = b->nextBatch++;
      b->segment[i].used = 0;
      b->filling = i;
    }
    if (b->filling == kNone) return 0;  // every segment is being written
  }
  Block::Segment& s = b->segment[b->filling];
  if (kSegmentBytes - s.used < maxLength) return 0;
  // The size is counted only after the bytes are there: a writer that dies
  // while filling leaves nothing behind.
  std::size_t n = std::min(fill(b->data[b->filling] + s.used, context), maxLength);
  s.used += static_cast<std::uint32_t>(n);
  std::uint64_t ticket = s.batch << kIndexBits | b->filling;
  // Nobody writes: the writer takes its line, and any that wait, at once.
  if (taken) *taken = b->paused || AnyWriting(b) ? kNone : TakeLocked(b, false);
  return ticket;
}

std::uint32_t LineQueue::TakeLocked(Block* b, bool rescue) {
  std::uint32_t take = kNone;
  // A batch whose writer died first (it may be written twice, never lost).
  for (std::uint32_t i = 0; rescue && i < kSegments && take == kNone; ++i)
    if (__atomic_load_n(&b->segment[i].state, __ATOMIC_ACQUIRE) == kWriting &&
        !Alive(__atomic_load_n(&b->segment[i].writer, __ATOMIC_RELAXED)))
      take = i;
  if (take == kNone) {
    if (b->filling == kNone || b->segment[b->filling].used == 0) return kNone;
    take = b->filling;
    b->filling = kNone;  // the next line starts another segment
  }
  __atomic_store_n(&b->segment[take].writer, CurrentPid(), __ATOMIC_RELAXED);
  __atomic_store_n(&b->segment[take].state, kWriting, __ATOMIC_RELEASE);
  return take;
}

void LineQueue::WriteTaken(int fd, std::uint32_t take) {
  // Writers fill only other segments now, and only this writer writes this
  // one and marks it written; the lock is not needed for that.
  Block* b = block_;
  Block::Segment& s = b->segment[take];
  bool ok = win::WriteAll(fd, b->data[take], s.used);
  if (!ok) __atomic_store_n(&s.failed, s.batch, __ATOMIC_RELEASE);
  __atomic_store_n(&s.written, s.batch, __ATOMIC_RELEASE);
  s.used = 0;
  __atomic_store_n(&s.writer, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&s.state, kFree, __ATOMIC_RELEASE);
  __atomic_add_fetch(&b->writes, 1, __ATOMIC_RELEASE);
  Wake(b, __atomic_load_n(&b->sleepers, __ATOMIC_ACQUIRE));
}

int LineQueue::AppendWith(const std::string& path, int fd, std::size_t maxLength, std::size_t (*fill)(char*, void*),
                          void* context, std::chrono::milliseconds most) {
  std::uint32_t taken = kNone;
  std::uint64_t ticket = PutWith(path, maxLength, fill, context, &taken);
  if (!ticket) return kRefused;
  if (taken == kNone) return Deliver(ticket, path, fd, most);
  WriteTaken(fd, taken);
  bool failed = false;
  Written(ticket, &failed);
  // The writer returns at once: lines put meanwhile are taken by their own
  // writers, who wait for the write to end, or go along with the next line
  // put. Writing them here too held this writer's next line back.
  return failed ? kWriteFailed : kWritten;
}

bool LineQueue::Written(std::uint64_t ticket, bool* failed) const {
  const Block::Segment& s = block_->segment[ticket & (kSegments - 1)];
  std::uint64_t batch = ticket >> kIndexBits;
  bool done = __atomic_load_n(&s.written, __ATOMIC_ACQUIRE) >= batch;
  if (failed) *failed = done && __atomic_load_n(&s.failed, __ATOMIC_ACQUIRE) == batch;
  return done;
}

bool LineQueue::TakeAndWrite(const std::string& path, int fd, bool pausing, bool rescue) {
  Block* b = block_;
  std::uint32_t take;
  {
    Locked lock(b);
    if (!ServesPath(b, path) || (b->paused && !pausing)) return false;
    take = TakeLocked(b, rescue);
  }
  if (take == kNone) return false;
  WriteTaken(fd, take);
  return true;
}

void LineQueue::Wait(std::uint32_t seen, int round) {
  if (round < kSpinRounds) {
    for (int i = 0; i < 16 && __atomic_load_n(&block_->writes, __ATOMIC_ACQUIRE) == seen; ++i) detail::CpuRelax();
    return;
  }
  if (round < kYieldRounds) {
    ::sched_yield();
    return;
  }
  struct timespec ts {0, 1000000};
  __atomic_add_fetch(&block_->sleepers, 1, __ATOMIC_ACQ_REL);
  ::syscall(SYS_futex, &block_->writes, FUTEX_WAIT, seen, &ts, nullptr, 0);
  __atomic_sub_fetch(&block_->sleepers, 1, __ATOMIC_ACQ_REL);
}

int LineQueue::Deliver(std::uint64_t ticket, const std::string& path, int fd, std::chrono::milliseconds most) {
  Block* b = block_;
  const auto deadline = std::chrono::steady_clock::now() + most;
  for (int round = 0;; ++round) {
    std::uint32_t seen = __atomic_load_n(&b->writes, __ATOMIC_ACQUIRE);
    bool failed = false;
    if (Written(ticket, &failed)) return failed ? kWriteFailed : kWritten;
    // Nobody writes, or the one in charge takes long: this writer writes.
    if ((round >= kTakeOverRound || !AnyWriting(b)) && TakeAndWrite(path, fd)) continue;
    if (round >= kYieldRounds && round % 64 == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return kLate;
      {
        // A pauser that died never resumes.
        Locked lock(b);
        if (b->paused && !Alive(b->pauser)) {
          b->paused = 0;
          b->pauser = 0;
        }
      }
      if (TakeAndWrite(path, fd, false, true)) continue;
    }
    Wait(seen, round);
  }
}

void LineQueue::Pause(const std::string& path, int fd) {
  Block* b = block_;
  {
    Locked lock(b);
    b->paused = 1;
    b->pauser = CurrentPid();
  }
  // The writes under way end first; a writer that does not run just now is
  // waited for, one that died is replaced.
  const auto deadline = std::chrono::steady_clock::now() + kPauseWait;
  for (int round = 0; AnyWriting(b) && std::chrono::steady_clock::now() < deadline; ++round) {
    if (round % 64 == 63 && TakeAndWrite(path, fd, true, true)) continue;
    Wait(__atomic_load_n(&b->writes, __ATOMIC_ACQUIRE), round);
  }
  while (TakeAndWrite(path, fd, true)) {
  }
}

void LineQueue::Resume() {
  Block* b = block_;
  std::uint32_t sleepers;
  {
    Locked lock(b);
    b->paused = 0;
    b->pauser = 0;
    __atomic_add_fetch(&b->writes, 1, __ATOMIC_RELEASE);
    sleepers = __atomic_load_n(&b->sleepers, __ATOMIC_ACQUIRE);
  }
  Wake(b, sleepers);
}

}  // namespace q9sync
