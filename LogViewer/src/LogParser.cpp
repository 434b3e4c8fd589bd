#include "LogParser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <type_traits>
#include <unordered_set>

#include "RecordStore.h"
#include "m_exception.h"
#include "m_log.h"

using q9logview::RecordStore;

namespace {

constexpr std::size_t kReserve = 50000;
constexpr auto kPollInterval = std::chrono::milliseconds(500);
constexpr auto kStopWait = std::chrono::seconds(10);
// Reads below this size are parsed on the worker alone.
constexpr std::uint64_t kParallelBytes = 16u << 20;
constexpr std::uint64_t kRangeBytes = 8u << 20;
constexpr std::size_t kReadStep = 4u << 20;
constexpr std::size_t kHeadBytes = 64;
// Record counts above which filtering is shared among threads.
constexpr std::size_t kParallelRecords = 1u << 17;
constexpr unsigned kMaxWorkers = 8;
// A first pass over this much shows the records of the files' ends (their
// last kEndBytes) at once, while it reads the rest.
constexpr std::uint64_t kShowEndsBytes = 32u << 20;
constexpr std::uint64_t kEndBytes = 256u << 10;

// Lists of records whose new places are not zeroed before they are written
// (a list of millions is filled at once, often by several threads).
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using RecordList = std::vector<CLogRecord*, UninitAllocator<CLogRecord*>>;

unsigned Workers() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, kMaxWorkers);
}

// Runs fn(begin, end) over [0, n) in pieces on up to Workers() threads; all joined before it returns.
template <typename Fn>
void ParallelFor(std::size_t n, Fn fn) {
  unsigned k = n < kParallelRecords ? 1u : Workers();
  if (k <= 1) {
    fn(std::size_t{0}, n);
    return;
  }
  std::vector<std::thread> threads;
  std::size_t step = (n + k - 1) / k;
  for (unsigned i = 1; i < k; ++i) {
    std::size_t b = std::min(n, step * i), e = std::min(n, step * (i + 1));
    if (b < e) threads.emplace_back([&fn, b, e] { fn(b, e); });
  }
  fn(std::size_t{0}, std::min(n, step));
  for (auto& t : threads) t.join();
}

bool Earlier(const CLogRecord* a, const CLogRecord* b) { return a->SortTime() < b->SortTime(); }

// Sorts a run that is nearly in order (the lines of one file) by time:
// insertion while few moves are needed, else a merge sort. Both keep the
// file's order among equal times, so a message's continuation lines stay
// behind it.
template <typename It>
void SortRun(It begin, It end) {
  if (std::is_sorted(begin, end, Earlier)) return;
  std::size_t n = static_cast<std::size_t>(end - begin);
  std::size_t budget = 4 * n + 1024, moves = 0;
  for (It i = begin + (n ? 1 : 0); i < end; ++i) {
    CLogRecord* x = *i;
    It j = i;
    while (j > begin && Earlier(x, *(j - 1))) {
      *j = *(j - 1);
      --j;
      if (++moves > budget) break;
    }
    *j = x;
    if (moves > budget) {
      std::stable_sort(begin, end, Earlier);
      return;
    }
  }
}

// Adds the sorted 'add' behind 'into' (sorted): at equal times what was in
// 'into' stays first.
void MergeInto(RecordList& into, const RecordList& add) {
  if (add.empty()) return;
  std::size_t old = into.size();
  into.insert(into.end(), add.begin(), add.end());
  if (old == 0 || !Earlier(into[old], into[old - 1])) return;
  auto from = std::upper_bound(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(old), into[old], Earlier);
  std::inplace_merge(from, into.begin() + static_cast<std::ptrdiff_t>(old), into.end(), Earlier);
}

// A stretch of a list of records, sorted by time.
struct SortedRun {
  const RecordList* list;
  std::size_t begin, end;
  std::size_t size() const { return end - begin; }
};

// The runs (each sorted; in the order of the files and of their parts) as
// one list sorted by time, where at equal times the records of an earlier
// run come first. Runs of one file follow each other in time but for a few
// records where they meet, so they are copied side by side (on several
// threads when long) and only where they overlap merged.
RecordList Combine(const std::vector<SortedRun>& runs) {
  std::vector<std::size_t> at(runs.size() + 1, 0);
  for (std::size_t i = 0; i < runs.size(); ++i) at[i + 1] = at[i] + runs[i].size();
  RecordList out;
  out.resize(at.back());
  auto copy = [&](std::size_t i) {
    std::copy(runs[i].list->begin() + static_cast<std::ptrdiff_t>(runs[i].begin),
              runs[i].list->begin() + static_cast<std::ptrdiff_t>(runs[i].end), out.begin() + static_cast<std::ptrdiff_t>(at[i]));
  };
  if (out.size() < kParallelRecords || runs.size() < 2) {
    for (std::size_t i = 0; i < runs.size(); ++i) copy(i);
  } else {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i; (i = next.fetch_add(1)) < runs.size();) copy(i);
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < std::min<std::size_t>(Workers(), runs.size()); ++t) threads.emplace_back(work);
    work();
    for (auto& t : threads) t.join();
  }
  // Where a run begins before the end of what precedes it, the two overlapping stretches are merged.
  for (std::size_t i = 1; i < runs.size(); ++i) {
    std::size_t b = at[i], e = at[i + 1];
    if (b == 0 || b == e || !Earlier(out[b], out[b - 1])) continue;
    auto mid = out.begin() + static_cast<std::ptrdiff_t>(b);
    auto from = std::upper_bound(out.begin(), mid, out[b], Earlier);
    auto to = std::upper_bound(mid, out.begin() + static_cast<std::ptrdiff_t>(e), out[b - 1], Earlier);
    std::inplace_merge(from, mid, to, Earlier);
  }
  return out;
}

// The records of 'from' for which passes(i) holds, in order, on several
// threads for long lists.
template <typename Pred>
RecordList Select(const RecordList& from, Pred passes, std::size_t reserve = 0) {
  std::size_t n = from.size();
  unsigned k = n < kParallelRecords ? 1u : Workers();
  std::size_t step = (n + k - 1) / std::max(1u, k);
  std::vector<std::size_t> counts(k + 1, 0);
  auto forBlocks = [&](auto fn) {
    std::vector<std::thread> threads;
    for (unsigned b = 1; b < k; ++b) threads.emplace_back([&fn, b] { fn(b); });
    fn(0);
    for (auto& t : threads) t.join();
  };
  forBlocks([&](unsigned b) {
    std::size_t c = 0;
    for (std::size_t i = std::min(n, b * step), e = std::min(n, (b + 1) * step); i < e; ++i) c += passes(i) ? 1 : 0;
    counts[b + 1] = c;
  });
  for (unsigned b = 0; b < k; ++b) counts[b + 1] += counts[b];
  RecordList out;
  out.reserve(std::max(reserve, counts[k]));
  out.resize(counts[k]);
  forBlocks([&](unsigned b) {
    std::size_t o = counts[b];
    for (std::size_t i = std::min(n, b * step), e = std::min(n, (b + 1) * step); i < e; ++i)
      if (passes(i)) out[o++] = from[i];
  });
  return out;
}

// pass[i] = whether records[i] passes, on several threads for long lists.
void Evaluate(const CLogFilter::Criteria& criteria, const RecordList& records, std::vector<char>& pass) {
  pass.assign(records.size(), 0);
  ParallelFor(records.size(), [&](std::size_t b, std::size_t e) {
    // The path is the same for long stretches: its answer is kept.
    const char* lastPath = nullptr;
    bool pathMatches = criteria.lowerText.empty();
    for (std::size_t i = b; i < e; ++i) {
      const CLogRecord* r = records[i];
      if (!criteria.lowerText.empty()) {
        std::string_view file = r->GetFile();
        if (file.data() != lastPath || i == b) {
          lastPath = file.data();
          pathMatches = criteria.PathMatches(file);
        }
      }
      pass[i] = criteria.Matches(*r, pathMatches);
    }
  });
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

ssize_t PRead(int fd, char* buf, std::size_t n, std::uint64_t at) {
  for (;;) {
    ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

struct FileEntry {
  std::string path;
  const std::string* name = nullptr;  // the interned path the records point at
  std::uint64_t offset = 0;           // after the last whole line read
  std::uint64_t seenLength = 0;       // the length at the last read
  dev_t dev = 0;
  ino_t ino = 0;
  std::string head;                   // the file's first bytes at the last read
  const CLogRecord* lastNormal = nullptr;
};

struct CLogParser::State {
  explicit State(CLogFilter* f, CallbackIface* cb) : filter(f), callback(cb) {
    all.reserve(kReserve);
    filtered.reserve(kReserve);
  }

  CLogFilter* filter;

  // The three events (auto-reset) and the worker's end.
  std::mutex eventLock;
  std::condition_variable eventCond;
  bool stopEvent = false, refilterEvent = false, reloadEvent = false;
  bool workerDone = true;

  std::atomic<bool> running{false};
  std::atomic<long long> pollMs{kPollInterval.count()};
  std::atomic<std::uint64_t> passes{0};

  // Guards the record vectors, the module set and the file lists.
  mutable std::recursive_mutex dataLock;
  RecordList all;
  RecordList filtered;
  // With nothing left out the filtered list is the whole one, not a copy of it.
  bool filteredIsAll = false;
  const RecordList& Shown() const { return filteredIsAll ? all : filtered; }
  std::set<std::string> modules;
  std::vector<FileEntry> active, pending;
  // The lists hold only the records of the files' ends, shown while the
  // first pass reads the rest; that pass replaces them.
  bool provisional = false;

  // The worker's alone (freed only when no worker runs).
  RecordStore store;
  std::deque<std::string> names;
  bool firstPass = false;
  int lastReported = -1;

  // Callbacks go through this gate, so that none runs after the parser let go of its worker.
  std::mutex callbackLock;
  std::condition_variable callbackCond;
  CallbackIface* callback;
  int inFlight = 0;

  template <typename Fn>
  void Call(Fn fn) {
    CallbackIface* cb;
    {
      std::lock_guard<std::mutex> g(callbackLock);
      cb = callback;
      if (!cb) return;
      ++inFlight;
    }
    fn(cb);
    std::lock_guard<std::mutex> g(callbackLock);
    if (--inFlight == 0) callbackCond.notify_all();
  }
  void RecordsAdded(std::size_t n) {
    Call([n](CallbackIface* cb) { cb->OnRecordsAdded(n); });
  }
  void Progress(int p) {
    lastReported = p;
    Call([p](CallbackIface* cb) { cb->OnProgress(p); });
  }

  void Run();
  void RebuildFiltered();
  void ReadLogFilesIncrementally();
  bool ReadFile(FileEntry& e, std::size_t a, std::size_t n, const CLogFilter::Criteria& criteria,
                std::deque<RecordList>& lists, std::vector<SortedRun>& runs, std::set<std::string>& modules);
  void ShowEnds(const std::vector<FileEntry>& files, const CLogFilter::Criteria& criteria);
  void Publish(RecordList&& batch, bool replace, bool everything);
  std::size_t GetFilteredCount() const {
    std::lock_guard<std::recursive_mutex> g(dataLock);
    return Shown().size();
  }
};

namespace {

// Reports the progress of one file as its lines are consumed (possibly by several threads).
class FileProgress {
 public:
  FileProgress(std::uint64_t start, std::uint64_t length, std::size_t a, std::size_t n, std::function<void(int)> report)
      : start_(start), length_(length), a_(a), n_(n), lastP_(start), report_(std::move(report)) {}
  void Advance(std::uint64_t bytes) {
    std::lock_guard<std::mutex> g(lock_);
    consumed_ += bytes;
    std::uint64_t p = start_ + consumed_;
    if (p >= length_) {
      if (!done_) {
        done_ = true;
        report_(static_cast<int>((a_ + 1) * 100 / n_));
      }
      return;
    }
    int pct = static_cast<int>(p * 100 / length_);
    if (p - lastP_ > 350 && pct != lastPct_) {
      report_(static_cast<int>(static_cast<std::uint64_t>(pct) * (a_ + 1) / n_));
      lastP_ = p;
      lastPct_ = pct;
    }
  }

 private:
  std::mutex lock_;
  std::uint64_t start_, length_;
  std::size_t a_, n_;
  std::uint64_t consumed_ = 0;
  std::uint64_t lastP_;
  int lastPct_ = 0;
  bool done_ = false;
  std::function<void(int)> report_;
};

// What one thread read of a file: the lines that begin in [begin, end).
struct Range {
  std::uint64_t begin = 0, end = 0;
  std::uint64_t expected = 0;  // the bytes the range is expected to hold
  bool align = false;  // begin may be inside a line: skip to the next one
  RecordStore* store = nullptr;
  RecordList records;       // in file order but for those after 'leading', sorted by time
  std::size_t leading = 0;  // records at the front that continue a line before the range
  const CLogRecord* lastNormal = nullptr;
  std::uint64_t next = 0;  // after the last whole line consumed
  std::vector<std::string_view> modules;
  int error = 0;
};

void NoteModule(Range& r, std::string_view m, std::string_view& last, std::unordered_set<std::string_view>& seen) {
  if (m == last && !r.modules.empty()) return;
  last = m;
  if (seen.insert(m).second) r.modules.push_back(m);
}

// Reads the range's whole lines into records (without origin for those that
// continue a line of an earlier range), marks those that pass the filter,
// and sorts them by time but for the leading ones.
void ParseRange(int fd, Range& r, const std::string* path, const CLogRecord* previous, const CLogFilter::Criteria& criteria,
                bool pathMatches, const std::atomic<bool>& running, FileProgress* progress) {
  std::unordered_set<std::string_view> seen;
  std::string_view lastModule;
  std::uint64_t pos = r.align ? r.begin - 1 : r.begin;  // the file offset of buf[fill]
  bool skipping = r.align;
  std::size_t room = 0;
  char* buf = r.store->Reserve(static_cast<std::size_t>(std::min<std::uint64_t>(r.expected + 1, 256u << 20) + 65536), &room);
  // Room for the lines expected (places not written are not taken from the system).
  r.records.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(r.expected, 256u << 20) / 48 + 16));
  std::size_t lineStart = 0, fill = 0;
  std::uint64_t bufOffset = pos;  // the file offset of buf[0]
  const CLogRecord* normal = previous;
  bool sawNormal = false;
  r.next = r.begin;
  bool finished = false;
  while (!finished && running.load(std::memory_order_relaxed)) {
    if (room - fill < 65536) {
      // Keep the unfinished line in one piece with what follows.
      std::size_t partial = fill - lineStart;
      r.store->Commit(lineStart);
      std::size_t want = std::max<std::size_t>(partial * 2, kReadStep) + 65536;
      if (r.end != UINT64_MAX && pos < r.end)
        want = std::max<std::size_t>(want, static_cast<std::size_t>(std::min<std::uint64_t>(r.end - pos, 256u << 20)) + partial + 65536);
      char* nb = r.store->Reserve(want, &room);
      std::memmove(nb, buf + lineStart, partial);
      bufOffset += lineStart;
      buf = nb;
      fill = partial;
      lineStart = 0;
    }
    std::size_t ask = std::min(room - fill, kReadStep);
    if (r.end != UINT64_MAX) {
      if (pos < r.end) ask = static_cast<std::size_t>(std::min<std::uint64_t>(ask, r.end - pos));
      else ask = std::min<std::size_t>(ask, 65536);  // finishing the range's last line
    }
    ssize_t got = PRead(fd, buf + fill, ask, pos);
    if (got < 0) {
      r.error = errno;
      break;
    }
    if (got == 0) break;  // the end: an unfinished line waits for the next pass
    fill += static_cast<std::size_t>(got);
    pos += static_cast<std::uint64_t>(got);
    std::uint64_t consumedBefore = r.next;
    char* p = buf + lineStart;
    char* end = buf + fill;
    while (char* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) {
      std::uint64_t at = bufOffset + static_cast<std::uint64_t>(p - buf);
      if (!skipping && at >= r.end) {
        finished = true;
        break;
      }
      if (skipping) {
        skipping = false;
        p = nl + 1;
        r.next = bufOffset + static_cast<std::uint64_t>(p - buf);
        consumedBefore = r.next;
        if (r.next >= r.end) finished = true;
        if (finished) break;
        continue;
      }
      std::size_t len = static_cast<std::size_t>(nl - p);
      if (len && p[len - 1] == '\r') --len;
      if (len) {
        CLogRecord* rec = r.store->NewRecord();
        *rec = CLogRecord(std::string_view(p, len), path, normal);
        if (!rec->IsContinuation()) {
          normal = rec;
          sawNormal = true;
          r.lastNormal = rec;
        } else if (!sawNormal) {
          ++r.leading;
        }
        r.records.push_back(rec);
        // The leading ones are marked once their origin is known.
        if (sawNormal || previous) {
          rec->SetPasses(criteria.Matches(*rec, pathMatches));
          NoteModule(r, rec->GetModule(), lastModule, seen);
        }
      }
      p = nl + 1;
      r.next = bufOffset + static_cast<std::uint64_t>(p - buf);
    }
    lineStart = static_cast<std::size_t>(p - buf);
    if (progress && r.next > consumedBefore) progress->Advance(r.next - consumedBefore);
    if (!skipping && bufOffset + lineStart >= r.end) finished = true;
  }
  r.store->Commit(lineStart);
  if (previous) r.leading = 0;  // their origin is known: sorted with the others
  SortRun(r.records.begin() + static_cast<std::ptrdiff_t>(r.leading), r.records.end());
}

}  // namespace

bool CLogParser::State::ReadFile(FileEntry& e, std::size_t a, std::size_t n, const CLogFilter::Criteria& criteria,
                                 std::deque<RecordList>& lists, std::vector<SortedRun>& runs, std::set<std::string>& moduleCopy) {
  Fd f(::open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (f.fd < 0) return false;  // skipped in this pass
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  char head[kHeadBytes];
  ssize_t headLength = PRead(f.fd, head, sizeof head, 0);
  if (headLength < 0) return false;
  std::string_view nowHead(head, static_cast<std::size_t>(headLength));
  // Another file under the name, or one emptied and written again: read it from its start.
  if (e.offset > 0 && (st.st_dev != e.dev || st.st_ino != e.ino || e.offset > length ||
                       nowHead.substr(0, e.head.size()) != e.head)) {
    e.offset = 0;
    e.seenLength = 0;
    e.head.clear();
  }
  e.dev = st.st_dev;
  e.ino = st.st_ino;
  if (e.offset >= length) return false;       // nothing new
  if (length == e.seenLength) return false;   // only the end of a line still being written
  std::uint64_t start = e.offset;

  FileProgress progress(start, length, a, n, [this](int p) { Progress(p); });
  bool pathMatches = criteria.lowerText.empty() || criteria.PathMatches(e.path);
  std::uint64_t bytes = length - start;
  unsigned k = 1;
  if (bytes >= kParallelBytes) k = std::max(1u, std::min<unsigned>(Workers(), static_cast<unsigned>(bytes / kRangeBytes)));
  std::vector<Range> ranges(k);
  std::vector<RecordStore> stores(k);
  for (unsigned i = 0; i < k; ++i) {
    ranges[i].begin = start + bytes * i / k;
    ranges[i].end = i + 1 == k ? UINT64_MAX : start + bytes * (i + 1) / k;
    ranges[i].expected = start + bytes * (i + 1) / k - ranges[i].begin;
    ranges[i].align = i > 0;
    ranges[i].store = k == 1 ? &store : &stores[i];
  }
  if (k == 1) {
    ParseRange(f.fd, ranges[0], e.name, e.lastNormal, criteria, pathMatches, running, &progress);
  } else {
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < k; ++i)
      threads.emplace_back([&, i] { ParseRange(f.fd, ranges[i], e.name, nullptr, criteria, pathMatches, running, &progress); });
    ParseRange(f.fd, ranges[0], e.name, e.lastNormal, criteria, pathMatches, running, &progress);
    for (auto& t : threads) t.join();
    for (auto& s : stores) store.Adopt(std::move(s));
  }
  // The ranges in order, up to the first that stopped short (stop or error):
  // what follows it is read again by a later pass.
  const CLogRecord* carry = e.lastNormal;
  std::uint64_t next = start;
  bool complete = true;
  for (Range& r : ranges) {
    for (std::size_t i = 0; i < r.leading; ++i) {
      CLogRecord* rec = r.records[i];
      rec->SetOrigin(carry);  // lines that continue one of an earlier range take its fields
      rec->SetPasses(criteria.Matches(*rec, pathMatches));
      moduleCopy.emplace(rec->GetModule());
    }
    if (r.lastNormal) carry = r.lastNormal;
    for (std::string_view m : r.modules) moduleCopy.emplace(m);
    lists.push_back(std::move(r.records));
    const RecordList& list = lists.back();
    // The leading records (all of one time) and the sorted rest are runs of their own.
    if (r.leading) runs.push_back(SortedRun{&list, 0, r.leading});
    if (r.leading < list.size()) runs.push_back(SortedRun{&list, r.leading, list.size()});
    next = r.next;
    if (r.error) Q9LOG_WARNF("CLogParser::ReadLogFilesIncrementally", "Failed to read %1 (error %2)", e.path.c_str(), r.error);
    if (r.error || (r.end != UINT64_MAX && r.next < r.end)) {
      complete = false;
      break;
    }
  }
  e.lastNormal = carry;
  e.offset = next;
  if (complete && running.load()) e.seenLength = length;
  if (e.head.size() < kHeadBytes) e.head.assign(nowHead.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(nowHead.size(), e.offset))));
  return true;
}

// Adds the batch (or puts it in place of everything) to the lists; 'everything':
// the filter the batch was read with leaves nothing out.
void CLogParser::State::Publish(RecordList&& batch, bool replace, bool everything) {
  RecordList passing;
  if (!everything) passing = Select(batch, [&batch](std::size_t i) { return batch[i]->Passes(); });
  std::lock_guard<std::recursive_mutex> g(dataLock);
  if (replace) {
    filtered.clear();
    filteredIsAll = everything;
  } else if (filteredIsAll && !everything) {
    // Everything read so far passed the filter it was read with.
    filtered.assign(all.begin(), all.end());
    filteredIsAll = false;
  } else if (!filteredIsAll && everything && filtered.size() == all.size()) {
    RecordList().swap(filtered);
    filteredIsAll = true;
  }
  if (!filteredIsAll) {
    if (everything) passing.assign(batch.begin(), batch.end());
    if (filtered.empty() && filtered.capacity() < passing.size()) filtered.swap(passing);
    else MergeInto(filtered, passing);
  }
  if (replace || (all.empty() && all.capacity() < batch.size())) all.swap(batch);
  else MergeInto(all, batch);
}

namespace {
bool LeavesNothingOut(const CLogFilter::Criteria& c) {
  return c.levels.empty() && c.modules.empty() && c.lowerText.empty() && !c.from && !c.to;
}
}  // namespace

void CLogParser::State::ShowEnds(const std::vector<FileEntry>& files, const CLogFilter::Criteria& criteria) {
  std::uint64_t total = 0;
  for (const FileEntry& e : files) {
    struct stat st {};
    if (::stat(e.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
  }
  if (total < kShowEndsBytes) return;
  std::deque<RecordList> lists;
  std::vector<SortedRun> runs;
  for (const FileEntry& e : files) {
    if (!running.load()) return;
    Fd f(::open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
    std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    Range r;
    r.begin = length > kEndBytes ? length - kEndBytes : 0;
    r.end = UINT64_MAX;
    r.expected = length - r.begin;
    r.align = r.begin > 0;
    r.store = &store;
    ParseRange(f.fd, r, e.name, nullptr, criteria, criteria.lowerText.empty() || criteria.PathMatches(e.path), running,
               nullptr);
    // Lines that continue one before the stretch are left out: their fields are not known yet.
    lists.push_back(std::move(r.records));
    if (r.leading < lists.back().size()) runs.push_back(SortedRun{&lists.back(), r.leading, lists.back().size()});
  }
  if (runs.empty() || !running.load()) return;
  Publish(Combine(runs), true, LeavesNothingOut(criteria));
  provisional = true;
  RecordsAdded(GetFilteredCount());
}

void CLogParser::State::ReadLogFilesIncrementally() {
  std::vector<FileEntry> files;
  std::set<std::string> moduleCopy;
  {
    std::lock_guard<std::recursive_mutex> g(dataLock);
    moduleCopy = modules;
    files = active;
  }
  // The filter as it is now; a change meanwhile is followed by a refilter.
  const CLogFilter::Criteria criteria = filter->Snapshot();
  bool first = firstPass;
  firstPass = false;
  if (first) ShowEnds(files, criteria);
  // (a deque: the runs point into the lists)
  std::deque<RecordList> lists;
  std::vector<SortedRun> runs;
  bool any = false;
  for (std::size_t a = 0; a < files.size() && running.load(); ++a) {
    if (ReadFile(files[a], a, files.size(), criteria, lists, runs, moduleCopy)) any = true;
  }
  if (!running.load()) return;  // a pass cut short by Reset is dropped
  std::size_t count = 0;
  // (the records of the ends shown meanwhile are replaced even when nothing was read)
  any = any || provisional;
  if (any) {
    RecordList batch = Combine(runs);
    runs.clear();
    lists.clear();
    bool replace = provisional;
    provisional = false;
    // The rows shown of the ends are not where they will be: the view starts over.
    if (replace) RecordsAdded(0);
    Publish(std::move(batch), replace, LeavesNothingOut(criteria));
    std::lock_guard<std::recursive_mutex> g(dataLock);
    modules.swap(moduleCopy);
    active.swap(files);
    count = Shown().size();
  } else {
    std::lock_guard<std::recursive_mutex> g(dataLock);
    active.swap(files);
  }
  if (any) RecordsAdded(count);
  // A first pass that found the end of no file (the last one empty) still ends the loading.
  if (first && lastReported < 100) Progress(100);
}

void CLogParser::State::RebuildFiltered() {
  RecordsAdded(0);
  std::size_t count;
  {
    std::lock_guard<std::recursive_mutex> g(dataLock);
    CLogFilter::Criteria criteria = filter->Snapshot();
    filteredIsAll = LeavesNothingOut(criteria);
    if (filteredIsAll) {
      RecordList().swap(filtered);
    } else {
      std::vector<char> pass;
      Evaluate(criteria, all, pass);
      filtered = Select(all, [&pass](std::size_t i) { return pass[i] != 0; }, kReserve);
    }
    count = Shown().size();
  }
  RecordsAdded(count);
}

void CLogParser::State::Run() {
  for (;;) {
    int event = 0;  // 0 time-out, 1 stop, 2 refilter, 3 reload
    {
      std::unique_lock<std::mutex> g(eventLock);
      eventCond.wait_for(g, std::chrono::milliseconds(pollMs.load()), [&] { return stopEvent || refilterEvent || reloadEvent; });
      if (stopEvent) {
        stopEvent = false;
        event = 1;
      } else if (refilterEvent) {
        refilterEvent = false;
        event = 2;
      } else if (reloadEvent) {
        reloadEvent = false;
        event = 3;
      }
    }
    if (event == 1) break;
    try {
      if (event == 2) {
        RebuildFiltered();
      } else {
        if (event == 3) {
          std::lock_guard<std::recursive_mutex> g(dataLock);
          active = pending;
          for (FileEntry& e : active) {
            names.push_back(e.path);
            e.name = &names.back();
          }
          firstPass = true;
          lastReported = -1;
        }
        ReadLogFilesIncrementally();
        passes.fetch_add(1);
        eventCond.notify_all();
      }
    } catch (const UException& e) {
      Q9LOG_ERROR("CLogParser::RunObjectProc", "CLogParser::RunObjectProc() - EXCEPTION");
      Q9LOG_CAUGHT("CLogParser::RunObjectProc", e.GetMessage());
      break;
    } catch (const std::exception& e) {
      Q9LOG_ERROR("CLogParser::RunObjectProc", "CLogParser::RunObjectProc() - EXCEPTION");
      Q9LOG_CAUGHT("CLogParser::RunObjectProc", e.what());
      break;
    }
  }
  std::lock_guard<std::mutex> g(eventLock);
  workerDone = true;
  eventCond.notify_all();
}

CLogParser::CLogParser(CLogFilter* filter, CallbackIface* callback)
    : m_state(std::make_shared<State>(filter, callback)) {}

CLogParser::~CLogParser() {
  Reset();
  std::lock_guard<std::mutex> g(m_state->callbackLock);
  m_state->callback = nullptr;
}

void CLogParser::SetPollInterval(std::chrono::milliseconds interval) { m_state->pollMs = interval.count(); }

void CLogParser::SetWaitPump(std::function<void()> pump) { m_pump = std::move(pump); }

void CLogParser::StartThread() {
  {
    std::lock_guard<std::mutex> g(m_state->eventLock);
    m_state->stopEvent = m_state->refilterEvent = m_state->reloadEvent = false;
    m_state->workerDone = false;
  }
  std::shared_ptr<State> s = m_state;
  try {
    m_worker = std::thread([s] { s->Run(); });
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> g(m_state->eventLock);
    m_state->workerDone = true;
    throw UException(ERROR_NOT_ENOUGH_MEMORY, __FILE__, "CLogParser::Open", __LINE__, "CreateThread fails");
  }
}

bool CLogParser::Open(const std::vector<std::string>& paths) {
  if (paths.empty()) return false;
  try {
    m_state->RecordsAdded(0);
    Reset();
    m_state->running = true;
    {
      std::lock_guard<std::recursive_mutex> g(m_state->dataLock);
      m_state->pending.clear();
      for (const std::string& p : paths) {
        FileEntry e;
        e.path = p;
        m_state->pending.push_back(std::move(e));
      }
    }
    if (!m_worker.joinable()) StartThread();
    {
      std::lock_guard<std::mutex> g(m_state->eventLock);
      m_state->reloadEvent = true;
    }
    m_state->eventCond.notify_all();
    return true;
  } catch (const UException& e) {
    Q9LOG_ERROR("CLogParser::Open", "CLogParser::Open() - EXCEPTION");
    Q9LOG_CAUGHT("CLogParser::Open", e.GetMessage());
    m_state->running = false;
    return false;
  }
}

void CLogParser::Reset() {
  m_state->running = false;
  StopThread();
  {
    std::lock_guard<std::recursive_mutex> g(m_state->dataLock);
    m_state->modules.clear();
    m_state->filtered.clear();
    m_state->filteredIsAll = false;
    m_state->all.clear();
    m_state->provisional = false;
    m_state->store.Clear();
    for (FileEntry& e : m_state->active) e.lastNormal = nullptr;
    for (FileEntry& e : m_state->pending) e.lastNormal = nullptr;
  }
  // Only now: a count the worker publishes while it is being stopped would otherwise come after it.
  m_state->RecordsAdded(0);
}

void CLogParser::StopThread() {
  if (!m_worker.joinable()) return;
  State& s = *m_state;
  {
    std::lock_guard<std::mutex> g(s.eventLock);
    s.stopEvent = true;
  }
  s.eventCond.notify_all();
  auto deadline = std::chrono::steady_clock::now() + kStopWait;
  bool ended = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> g(s.eventLock);
      ended = s.eventCond.wait_for(g, std::chrono::milliseconds(20), [&] { return s.workerDone; });
    }
    if (ended || std::chrono::steady_clock::now() >= deadline) break;
    if (m_pump) m_pump();
  }
  if (ended) {
    m_worker.join();
    return;
  }
  Q9LOG_DETAIL("CLogParser::StopThread", "Timed out waiting...Terminating worker thread");
  m_worker.detach();
  // The worker keeps its state; it may no longer call back, and the parser goes on with a state of its own.
  CallbackIface* cb;
  {
    std::unique_lock<std::mutex> g(s.callbackLock);
    cb = s.callback;
    s.callback = nullptr;
    while (s.inFlight > 0) {
      s.callbackCond.wait_for(g, std::chrono::milliseconds(20));
      if (m_pump) {
        g.unlock();
        m_pump();
        g.lock();
      }
    }
  }
  auto fresh = std::make_shared<State>(s.filter, cb);
  fresh->pollMs = s.pollMs.load();
  m_state = std::move(fresh);
}

void CLogParser::Refilter() {
  {
    std::lock_guard<std::mutex> g(m_state->eventLock);
    m_state->refilterEvent = true;
  }
  m_state->eventCond.notify_all();
}

bool CLogParser::GetLogRecord(std::size_t index, const CLogRecord** record) const {
  std::lock_guard<std::recursive_mutex> g(m_state->dataLock);
  const RecordList& shown = m_state->Shown();
  if (index >= shown.size()) {
    *record = nullptr;
    Q9LOG_ERRORF("CLogParser::GetLogRecord", "Index out of bounds: index %1, count %2", static_cast<unsigned long>(index),
                 static_cast<unsigned long>(shown.size()));
    return false;
  }
  *record = shown[index];
  return true;
}

bool CLogParser::GetModules(std::vector<std::string>* names) const {
  std::lock_guard<std::recursive_mutex> g(m_state->dataLock);
  names->assign(m_state->modules.begin(), m_state->modules.end());
  return true;
}

bool CLogParser::GetTimeRange(q9logview::SYSTEMTIME* first, q9logview::SYSTEMTIME* last) const {
  std::lock_guard<std::recursive_mutex> g(m_state->dataLock);
  const auto& v = m_state->all;
  bool haveFirst = false, haveLast = false;
  for (auto it = v.begin(); it != v.end() && !haveFirst; ++it) haveFirst = (*it)->GetSystemTime(first);
  for (auto it = v.rbegin(); it != v.rend() && !haveLast; ++it) haveLast = (*it)->GetSystemTime(last);
  return haveFirst && haveLast;
}

std::size_t CLogParser::GetRecordCount() const {
  std::lock_guard<std::recursive_mutex> g(m_state->dataLock);
  return m_state->Shown().size();
}

std::size_t CLogParser::GetTotalCount() const {
  std::lock_guard<std::recursive_mutex> g(m_state->dataLock);
  return m_state->all.size();
}

std::uint64_t CLogParser::CompletedPasses() const { return m_state->passes.load(); }
