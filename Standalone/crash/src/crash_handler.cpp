/*
 * Catches fatal signals, rebuilds each as an exception record and passes it to the installed
 * filter before the process ends. Prepare runs in ordinary context and fills g_prepared, because
 * the heap and locks cannot be relied on after a fault; the handler path then works with that
 * data, static buffers, atomics and system calls. Control goes from Handler through BuildRecord to
 * the filter, and SEH_Filter writes the dump first and the log line second. g_dumpInProgress
 * guards the shared map and stack buffers, and Handler takes it once its filter is done so that
 * late faults add no further dump.
 */
#include "crash_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include "m_exception.h"
#include "m_filelog.h"
#include "m_log.h"
#include "m_paths.h"

namespace {

// ---------------------------------------------------------------------------------------------
// What the handler needs, taken when the filter is installed.

constexpr std::size_t kTempPathLimit = 260;
constexpr std::size_t kMaxStackCopy = 64 * 1024;

// Written by Prepare and read by the handler without a lock. The defaults matter when a lookup
// fails: the dump then goes to the current folder, and an empty logPath means no log line.
struct Prepared {
  char tempFolder[kTempPathLimit + 1] = ".";
  char logPath[1024] = "";
  char module[128] = "";
  char sourceField[64] = "";
  long utcOffsetSeconds = 0;
};
Prepared g_prepared;

std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
// 0 is free and 1 is taken. It is a plain volatile int because ReleaseDumpResources takes its
// address, so each access has to go through the __atomic built-ins.
volatile int g_dumpInProgress = 0;
// Counts threads from their entry into Handler until their filter is done, not until they leave;
// the final wait in Handler depends on that.
std::atomic<int> g_threadsInHandler{0};
// Fatal signals taken so far, and whether the first one's filter (its dump) is done.
std::atomic<int> g_fatalSignals{0};
std::atomic<bool> g_firstFilterDone{false};

alignas(16) char g_alternateStack[256 * 1024];
// Used only by the thread that holds the dump-in-progress flag.
char g_maps[512 * 1024];
char g_stackCopy[kMaxStackCopy];

// Cuts the text to size - 1 characters and terminates it: "abcdef" into 4 bytes gives "abc". A
// null text gives an empty string. The size must be at least 1, as the terminator is written in
// any case.
void CopyText(char* out, std::size_t size, const char* text) {
  std::size_t i = 0;
  for (; text && text[i] && i + 1 < size; ++i) out[i] = text[i];
  out[i] = 0;
}

// ---------------------------------------------------------------------------------------------
// Formatting without the C library.

class Out {
 public:
  // Terminates at once, so the buffer is a valid string even if nothing is added. A size of 0
  // leaves the buffer untouched.
  Out(char* buffer, std::size_t size) : b_(buffer), size_(size) {
    if (size_) b_[0] = 0;
  }
  Out& Text(const char* s) {
    for (; s && *s; ++s) Put(*s);
    return *this;
  }
  // Collects digits from the low end and writes them back in reverse. The width pads but never
  // cuts: 7 at width 2 gives "07", 123 at width 2 gives "123". The loop runs at least once, so 0
  // prints as "0"; a 64-bit value needs at most 20 digits.
  Out& Dec(std::uint64_t v, int width = 0, char pad = '0') {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    for (int i = n; i < width; ++i) Put(pad);
    while (n) Put(digits[--n]);
    return *this;
  }
  Out& Hex(std::uint64_t v, int width = 0, bool upper = false) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[20];
    int n = 0;
    do {
      digits[n++] = set[v & 0xF];
      v >>= 4;
    } while (v);
    for (int i = n; i < width; ++i) Put('0');
    while (n) Put(digits[--n]);
    return *this;
  }
  std::size_t Length() const { return n_; }

 private:
  // Drops characters once just the terminator's place is left, so overlong text is cut, stays
  // terminated, and Length never counts more than the buffer holds.
  void Put(char c) {
    if (n_ + 1 < size_) {
      b_[n_++] = c;
      b_[n_] = 0;
    }
  }
  char* b_;
  std::size_t size_;
  std::size_t n_ = 0;
};

// Civil date of a count of days since 1970-01-01.
void CivilFromDays(long long days, int* year, unsigned* month, unsigned* day) {
  // Counts from 1 March of year 0, which puts the leap day at the end of the counted year. Day 0
  // becomes 719468: era 4, day 135080 of the era, year 369 of it, day 306 of that year. This gives
  // month index 10, hence January 1, and the year 1969 moves on to 1970.
  days += 719468;
  // Rounds down for negative counts too, so that the day within the era stays between 0 and
  // 146096.
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long y = static_cast<long long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index from March, 0 to 11. Five months in a row from March or August have 153 days,
  // which lets one linear formula replace a table.
  unsigned mp = (5 * doy + 2) / 153;
  *day = doy - (153 * mp + 2) / 5 + 1;
  *month = mp < 10 ? mp + 3 : mp - 9;
  *year = static_cast<int>(y + (*month <= 2));
}

struct Stamp {
  int year;
  unsigned month, day, hour, minute, second, millisecond;
  std::uint64_t unixMs;
};

// The offset shifts the calendar fields alone; unixMs stays in UTC whatever offset is passed.
Stamp StampOf(const timespec& now, long offsetSeconds) {
  long long seconds = static_cast<long long>(now.tv_sec) + offsetSeconds;
  // Rounds down, so the rest stays within 0 to 86399. Second -1 gives day -1 and rest 86399, which
  // is 23:59:59 of the day before.
  long long days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
  long long rest = seconds - days * 86400;
  Stamp s{};
  CivilFromDays(days, &s.year, &s.month, &s.day);
  s.hour = static_cast<unsigned>(rest / 3600);
  s.minute = static_cast<unsigned>(rest / 60 % 60);
  s.second = static_cast<unsigned>(rest % 60);
  s.millisecond = static_cast<unsigned>(now.tv_nsec / 1000000);
  s.unixMs = static_cast<std::uint64_t>(now.tv_sec) * 1000 + s.millisecond;
  return s;
}

unsigned CurrentThreadId() { return static_cast<unsigned>(::syscall(SYS_gettid)); }

// Carries on after short writes and interrupted calls. A write that returns 0 counts as failure,
// since retrying it could loop forever inside the handler.
bool WriteAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// The log line, written the way the shared log file writes its lines.

void WriteLogLine(int sourceLine, const char* text) {
  IUErrorLog* log = g_pErrorLog;
  if (!log || log->CachedLogLevel() < 1 || !g_prepared.logPath[0]) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Offset 0 keeps the log line in UTC, while the dump's file name uses local time.
  Stamp t = StampOf(now, 0);
  char line[2048];
  Out o(line, sizeof line);
  o.Dec(static_cast<std::uint64_t>(t.year), 4).Text("-").Dec(t.month, 2).Text("-").Dec(t.day, 2).Text(",");
  // The hour is padded with a blank, the other parts with zeros: nine hours and five minutes
  // appear as " 9:05".
  o.Dec(t.hour, 2, ' ').Text(":").Dec(t.minute, 2).Text(":").Dec(t.second, 2).Text(":").Dec(t.millisecond, 3);
  o.Text(", ").Dec(static_cast<std::uint64_t>(::getpid())).Text(",").Dec(CurrentThreadId()).Text(",");
  o.Text(g_prepared.module).Text(", ");
  o.Text("1, ").Text(g_prepared.sourceField).Text(", ").Dec(static_cast<std::uint64_t>(sourceLine));
  o.Text(", SEH_Filter, ").Text(text).Text("\r\n");
  // Without O_CREAT the line goes only into a log file that already exists. O_APPEND puts it at
  // the current end even while other writers extend the file.
  int fd = ::open(g_prepared.logPath, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  WriteAll(fd, line, o.Length());
  ::close(fd);
}

// ---------------------------------------------------------------------------------------------
// The exception record of a signal.

std::uint64_t ProgramCounter(const ucontext_t* uc) {
#if defined(__x86_64__)
  return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return uc->uc_mcontext.pc;
#else
  (void)uc;
  return 0;
#endif
}

// On other processors the answer is 0, which switches off both the stack overflow test in
// BuildRecord and the dump's stack section.
std::uint64_t StackPointer(const ucontext_t* uc) {
#if defined(__x86_64__)
  return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  return uc->uc_mcontext.sp;
#else
  (void)uc;
  return 0;
#endif
}

// The kind of access of a memory fault: 0 read, 1 write, 8 instruction fetch.
ULONG_PTR AccessKind(const ucontext_t* uc) {
#if defined(__x86_64__)
  // The processor's page fault error code: bit 4 marks an instruction fetch, bit 1 a write. The
  // fetch is tested first and wins.
  auto error = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
  if (error & 0x10) return 8;
  return (error & 0x2) ? 1 : 0;
#else
  (void)uc;
  return 0;
#endif
}

// SIGFPE covers integer faults as well as floating point ones, so the signal's code has to tell
// them apart. Unlisted codes, including those of a signal sent by a process, end as an invalid
// operation.
DWORD FloatCode(int code) {
  switch (code) {
    case FPE_INTDIV: return STATUS_INTEGER_DIVIDE_BY_ZERO;
    case FPE_INTOVF: return STATUS_INTEGER_OVERFLOW;
    case FPE_FLTDIV: return STATUS_FLOAT_DIVIDE_BY_ZERO;
    case FPE_FLTOVF: return STATUS_FLOAT_OVERFLOW;
    case FPE_FLTUND: return STATUS_FLOAT_UNDERFLOW;
    case FPE_FLTRES: return STATUS_FLOAT_INEXACT_RESULT;
    case FPE_FLTSUB: return STATUS_ARRAY_BOUNDS_EXCEEDED;
    default: return STATUS_FLOAT_INVALID_OPERATION;
  }
}

// Accepts a null info or context and uses zeros in their place. The record is cleared first, so
// cases that set just a code leave NumberParameters at 0, and the text and the dump then show no
// data address.
void BuildRecord(int sig, const siginfo_t* info, const ucontext_t* uc, EXCEPTION_RECORD* r) {
  *r = EXCEPTION_RECORD{};
  std::uint64_t pc = uc ? ProgramCounter(uc) : 0;
  std::uint64_t data = info ? reinterpret_cast<std::uint64_t>(info->si_addr) : 0;
  int code = info ? info->si_code : 0;
  r->ExceptionAddress = reinterpret_cast<void*>(pc);
  // Fills the pair that memory faults carry: the access kind first, the data address second.
  // FormatExceptionCodeText and WriteDumpContent read them in this order.
  auto access = [&](DWORD status) {
    r->ExceptionCode = status;
    r->NumberParameters = 2;
    r->ExceptionInformation[0] = uc ? AccessKind(uc) : 0;
    r->ExceptionInformation[1] = static_cast<ULONG_PTR>(data);
  };
  switch (sig) {
    case SIGSEGV: {
      // A fault right at the stack pointer is the stack running out.
      std::uint64_t sp = uc ? StackPointer(uc) : 0;
      // The window runs from 64 KiB below the stack pointer to 4 KiB above it, because a large
      // frame can touch memory well below. With sp 0x20000, addresses 0x10000 to 0x20FFF count as
      // overflow, while 0xFFFF and 0x21000 are access violations.
      if (sp && data + 65536 >= sp && data < sp + 4096) {
        r->ExceptionCode = STATUS_STACK_OVERFLOW;
        r->NumberParameters = 2;
        r->ExceptionInformation[0] = 1;
        r->ExceptionInformation[1] = static_cast<ULONG_PTR>(data);
      } else {
        access(STATUS_ACCESS_VIOLATION);
      }
      break;
    }
    case SIGBUS:
      if (code == BUS_ADRALN) r->ExceptionCode = STATUS_DATATYPE_MISALIGNMENT;
      else access(STATUS_IN_PAGE_ERROR);
      break;
    case SIGFPE:
      r->ExceptionCode = FloatCode(code);
      break;
    case SIGILL:
      r->ExceptionCode = code == ILL_PRVOPC || code == ILL_PRVREG ? STATUS_PRIVILEGED_INSTRUCTION
                                                                  : STATUS_ILLEGAL_INSTRUCTION;
      break;
    default:  // SIGABRT
      r->ExceptionCode = STATUS_FATAL_APP_EXIT;
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// The dump.

bool Section(int fd, const char tag[4], const void* data, std::uint32_t length) {
  // Stops at the first failed write. The length is in the machine's own byte order, and an empty
  // section still gets its tag and length.
  return WriteAll(fd, tag, 4) && WriteAll(fd, &length, 4) && (length == 0 || WriteAll(fd, data, length));
}

// Reads /proc/self/maps into g_maps; its length.
std::size_t ReadMaps() {
  int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t n = 0;
  for (;;) {
    // The kernel hands out the map in pieces, so one read is not enough. A map larger than the
    // buffer is cut there. The text is not terminated, hence the explicit end in the parsers.
    ssize_t r = ::read(fd, g_maps + n, sizeof g_maps - n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
    if (n == sizeof g_maps) break;
  }
  ::close(fd);
  return n;
}

// Leaves p on the first character that is not a lower-case hex digit: for "7f00-" it answers
// 0x7f00 and stops at the dash. No digits give 0.
std::uint64_t ParseHex(const char*& p, const char* end) {
  std::uint64_t v = 0;
  for (; p < end; ++p) {
    char c = *p;
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) break;
    v = v << 4 | static_cast<unsigned>(d);
  }
  return v;
}

// The end of the mapping that holds the address; 0 when none does.
std::uint64_t MappingEnd(std::size_t mapsLength, std::uint64_t address) {
  const char* p = g_maps;
  const char* end = g_maps + mapsLength;
  while (p < end) {
    std::uint64_t from = ParseHex(p, end);
    if (p < end && *p == '-') ++p;
    std::uint64_t to = ParseHex(p, end);
    // The end is exclusive: in "1000-3000" the address 0x2fff is found and answers 0x3000, while
    // 0x3000 itself belongs to a later line.
    if (address >= from && address < to) return to;
    while (p < end && *p != '\n') ++p;
    ++p;
  }
  return 0;
}

// Copies stack bytes that may lie in the poisoned zones of a sanitizer.
__attribute__((no_sanitize("address"))) void CopyStack(std::uint64_t from, std::size_t n) {
  // Reading through volatile, byte by byte, keeps the compiler from turning the loop into a memcpy
  // call, which a sanitizer would check.
  const volatile char* src = reinterpret_cast<const volatile char*>(from);
  for (std::size_t i = 0; i < n; ++i) g_stackCopy[i] = src[i];
}

void WriteDumpContent(int fd, EXCEPTION_POINTERS* pointers, const Stamp& t) {
  const EXCEPTION_RECORD* r = pointers->ExceptionRecord;
  const auto* uc = static_cast<const ucontext_t*>(pointers->ContextRecord);
  const auto* si = static_cast<const siginfo_t*>(pointers->SignalInfo);
  // The length is given outright because the magic contains a zero byte.
  WriteAll(fd, "Q9DUMP\0\1", 8);
  // Nine 64-bit values, 72 bytes in all. The signal code is widened as a signed number first, so
  // negative codes keep their sign.
  std::uint64_t info[9] = {static_cast<std::uint64_t>(si ? si->si_signo : 0),
                           static_cast<std::uint64_t>(static_cast<std::int64_t>(si ? si->si_code : 0)),
                           r->ExceptionCode,
                           reinterpret_cast<std::uint64_t>(r->ExceptionAddress),
                           r->NumberParameters >= 2 ? r->ExceptionInformation[1] : 0,
                           r->NumberParameters >= 1 ? r->ExceptionInformation[0] : 0,
                           static_cast<std::uint64_t>(::getpid()),
                           CurrentThreadId(),
                           t.unixMs};
  Section(fd, "INFO", info, sizeof info);
  if (uc) Section(fd, "REGS", &uc->uc_mcontext, sizeof uc->uc_mcontext);
  std::size_t maps = ReadMaps();
  Section(fd, "MAPS", g_maps, static_cast<std::uint32_t>(maps));
  // Has to follow ReadMaps, since MappingEnd searches the text left in g_maps. Without a stack
  // pointer or a matching mapping, top stays 0 and the section is left out.
  std::uint64_t sp = uc ? StackPointer(uc) : 0;
  std::uint64_t top = sp ? MappingEnd(maps, sp) : 0;
  if (top > sp) {
    // Stops at the mapping's end, as reading beyond it could fault again inside the handler. With
    // 4096 bytes left, n is 4096 and the section length 4104, the extra 8 being the address in
    // front.
    std::size_t n = static_cast<std::size_t>(top - sp < kMaxStackCopy ? top - sp : kMaxStackCopy);
    CopyStack(sp, n);
    std::uint32_t length = static_cast<std::uint32_t>(8 + n);
    WriteAll(fd, "STCK", 4);
    WriteAll(fd, &length, 4);
    WriteAll(fd, &sp, 8);
    WriteAll(fd, g_stackCopy, n);
  }
}

// ---------------------------------------------------------------------------------------------
// The signal handler.

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kGraceMs = 200;

// Runs on the failing thread: builds the record on its own stack, calls the filter, waits for the
// other threads and then restores the default action. Each wait is bounded, so a thread stuck in
// its filter cannot keep the others here forever.
void Handler(int sig, siginfo_t* info, void* context) {
  int savedErrno = errno;
  g_threadsInHandler.fetch_add(1);
  EXCEPTION_RECORD record;
  BuildRecord(sig, info, static_cast<ucontext_t*>(context), &record);
  EXCEPTION_POINTERS pointers{&record, context, info};
  // A thread that fails while another's dump is written waits for it (two
  // seconds at most): the dump's flag is free again once that dump is done, and
  // the process keeps its one dump when this thread's filter finds it taken.
  if (g_fatalSignals.fetch_add(1) > 0) {
    // fetch_add answers the old count, so the first thread sees 0 and skips this wait; later ones
    // check once per millisecond.
    for (int ms = 0; ms < 2000 && !g_firstFilterDone.load(); ++ms) {
      timespec step{0, 1000000};
      ::nanosleep(&step, nullptr);
    }
  }
  if (LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load()) filter(&pointers);
  // The process is ending: no further dump, but threads that fail at the
  // same moment get to write their lines first (a short grace for them to
  // arrive, then up to two seconds for those inside to finish).
  int idle = 0;
  // Must come before g_firstFilterDone is set: a waiting thread released by that flag then finds
  // the dump flag taken and goes straight to its log line. If another thread holds the flag, the
  // exchange changes nothing.
  __atomic_compare_exchange_n(&g_dumpInProgress, &idle, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  g_firstFilterDone.store(true);
  // Leaves the count before waiting on it; otherwise each thread would wait for itself until the
  // time limit.
  g_threadsInHandler.fetch_sub(1);
  // A thread that fails alone leaves after the 200 ms grace, since the count is already 0 by then.
  for (int ms = 0; ms < 2000 && (ms < kGraceMs || g_threadsInHandler.load() > 0); ++ms) {
    timespec step{0, 1000000};
    ::nanosleep(&step, nullptr);
  }
  // The default action ends the process: a fault is raised again by its
  // instruction once the handler returns; anything else is raised here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // A code of 0 or less means that a process sent the signal, so returning would not repeat it.
  // The signal is blocked while its handler runs, so the raised one arrives on return and meets
  // the default action.
  if (!info || info->si_code <= 0 || sig == SIGABRT) ::raise(sig);
  errno = savedErrno;
}

// Runs on each call of SetUnhandledExceptionFilter, so installing the filter again after the log
// has changed refreshes the path. It may allocate, lock and throw internally, which the handler
// must not do.
void Prepare() {
  try {
    CString temp = SRemoveBackslash(SGetTempPath());
    // A folder of 260 characters or more is passed over, keeping the earlier value, because a cut
    // path would name some other place.
    if (static_cast<std::size_t>(temp.GetLength()) < kTempPathLimit) CopyText(g_prepared.tempFolder, kTempPathLimit + 1, temp);
  } catch (...) {
    CopyText(g_prepared.tempFolder, sizeof g_prepared.tempFolder, ".");
  }
  if (IUErrorLog* log = g_pErrorLog) {
    try {
      CopyText(g_prepared.logPath, sizeof g_prepared.logPath, log->GetLogFileName());
    } catch (...) {
    }
  }
  // The module name is taken only from a file log; with another kind of log, or none, the field
  // keeps its earlier value.
  if (auto* fileLog = dynamic_cast<UFileErrorLogBase*>(g_pErrorLog))
    CopyText(g_prepared.module, sizeof g_prepared.module, fileLog->GetModuleName());
  CopyText(g_prepared.sourceField, sizeof g_prepared.sourceField, q9log::SourceFileField(__FILE__));
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // The offset is fixed here because looking up the time zone may take locks and read files. A
  // later clock change shows in dump names only after the next install.
  if (::localtime_r(&now, &local)) g_prepared.utcOffsetSeconds = local.tm_gmtoff;
}

}  // namespace

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  static std::atomic<bool> installed{false};
  Prepare();
  // Stored before the handlers are set, so even the first signal finds its filter. Later calls
  // exchange the filter and leave the handlers alone.
  LPTOP_LEVEL_EXCEPTION_FILTER previous = g_filter.exchange(filter);
  if (!installed.exchange(true)) {
    stack_t alt{};
    alt.ss_sp = g_alternateStack;
    alt.ss_size = sizeof g_alternateStack;
    ::sigaltstack(&alt, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = Handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) ::sigaction(sig, &sa, nullptr);
  }
  return previous;
}

// The caller must be finished with g_maps and g_stackCopy by now, for another thread may take the
// flag as soon as it is cleared. The descriptor belongs to the caller alone; a negative one means
// that none was opened.
void ReleaseDumpResources(volatile int* inProgress, int dumpFile) {
  __atomic_exchange_n(inProgress, 0, __ATOMIC_SEQ_CST);
  if (dumpFile >= 0) ::close(dumpFile);
}

void WriteCrashDump(EXCEPTION_POINTERS* pointers) {
  int expected = 0;
  if (!__atomic_compare_exchange_n(&g_dumpInProgress, &expected, 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    return;  // another thread writes the dump
  // Stays -1 when there is no record or the open fails; the flag is released below on either path.
  int fd = -1;
  if (pointers && pointers->ExceptionRecord) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    Stamp t = StampOf(now, g_prepared.utcOffsetSeconds);
    char name[1040];
    Out o(name, sizeof name);
    o.Text(g_prepared.tempFolder).Text("/Q9CORE-");
    o.Dec(static_cast<std::uint64_t>(t.year), 4).Dec(t.month, 2).Dec(t.day, 2).Text("-");
    o.Dec(t.hour, 2).Dec(t.minute, 2).Dec(t.second, 2).Text("-").Dec(t.millisecond, 3).Text("-");
    o.Dec(static_cast<std::uint64_t>(::getpid())).Text("-").Dec(CurrentThreadId()).Text("-");
    // The address is padded to 16 digits, so 0x401a2b becomes 0000000000401A2B.
    o.Hex(reinterpret_cast<std::uint64_t>(pointers->ExceptionRecord->ExceptionAddress), 16, true).Text(".dmp");
    // An existing file or link of that name makes the open fail and the dump is skipped, so
    // nothing is overwritten. Mode 0600 keeps the copied memory to the owner.
    fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) WriteDumpContent(fd, pointers, t);
  }
  ReleaseDumpResources(&g_dumpInProgress, fd);
}

std::size_t FormatExceptionCodeText(const EXCEPTION_RECORD* record, char* out, std::size_t size) {
  Out o(out, size);
  const char* text = "Unknown exception";
  bool detail = false;
  if (record) {
    switch (record->ExceptionCode) {
      case STATUS_DATATYPE_MISALIGNMENT: text = "Data type misalignment"; break;
      case STATUS_BREAKPOINT: text = "Breakpoint"; break;
      case STATUS_SINGLE_STEP: text = "Single instruction executed"; break;
      case STATUS_ACCESS_VIOLATION: text = "Access violation"; detail = true; break;
      case STATUS_IN_PAGE_ERROR: text = "In page error"; detail = true; break;
      case 0xC0000008: text = "Invalid handle specified"; break;
      case STATUS_ILLEGAL_INSTRUCTION: text = "Illegal instruction"; break;
      case 0xC0000025: text = "Noncontinuable exception"; break;
      case 0xC0000026: text = "Invalid disposition"; break;
      case STATUS_ARRAY_BOUNDS_EXCEEDED: text = "Array bounds exceeded"; break;
      case 0xC000008D: text = "Floating point: denormal operand"; break;
      case STATUS_FLOAT_DIVIDE_BY_ZERO: text = "Floating point: division by zero"; break;
      case STATUS_FLOAT_INEXACT_RESULT: text = "Floating point: inexact result"; break;
      case STATUS_FLOAT_INVALID_OPERATION: text = "Floating point: invalid operation"; break;
      case STATUS_FLOAT_OVERFLOW: text = "Floating point: overflow"; break;
      case 0xC0000092: text = "Floating point: stack check"; break;
      case STATUS_FLOAT_UNDERFLOW: text = "Floating point: underflow"; break;
      case STATUS_INTEGER_DIVIDE_BY_ZERO: text = "Division by zero"; break;
      case STATUS_INTEGER_OVERFLOW: text = "Overflow"; break;
      case STATUS_PRIVILEGED_INSTRUCTION: text = "Priveleged instruction"; break;
      case STATUS_STACK_OVERFLOW: text = "Stack overflow"; break;
      case 0xC0000135: text = "Unable to locate DLL"; break;
      case 0xC0000138: text = "Ordinal not found"; break;
      case 0xC0000139: text = "Entry point not found"; break;
      case 0xC0000142: text = "DLL initialization failed"; break;
      case 0xC06D007E: text = "Module not found"; break;
      case 0xC06D007F: text = "Procedure not found"; break;
      default: break;
    }
  }
  o.Text(text);
  // detail is set only inside the null check, so record is valid here. Access violation with kind
  // 1 and address 0x10 reads "Access violation. Writing data at address 0x10"; an unknown kind
  // adds nothing.
  if (detail && record->NumberParameters >= 2) {
    const char* kinds[] = {". Reading data at address 0x", ". Writing data at address 0x"};
    ULONG_PTR kind = record->ExceptionInformation[0];
    const char* lead = kind == 0 ? kinds[0] : kind == 1 ? kinds[1] : kind == 8 ? ". DEP violation at address 0x" : nullptr;
    if (lead) o.Text(lead).Hex(record->ExceptionInformation[1]);
  }
  return o.Length();
}

// Creates a CString, so it is for ordinary code; the handler path uses FormatExceptionCodeText
// with a local buffer.
CString ExceptionCodeText(const EXCEPTION_RECORD* record) {
  char text[160];
  FormatExceptionCodeText(record, text, sizeof text);
  return CString(text);
}

LONG SEH_Filter(EXCEPTION_POINTERS* pointers) {
  if (pointers && pointers->ExceptionRecord) {
    // Gives no result, so the log line below is written whether or not a dump was made.
    WriteCrashDump(pointers);
    const EXCEPTION_RECORD* r = pointers->ExceptionRecord;
    char text[400];
    Out o(text, sizeof text);
    o.Text("UNHANDLED EXCEPTION!!! Look for Q9CORE*.dmp files. Address: 0x");
    o.Hex(reinterpret_cast<std::uint64_t>(r->ExceptionAddress)).Text(". Code: 0x").Hex(r->ExceptionCode).Text(" - ");
    char description[160];
    FormatExceptionCodeText(r, description, sizeof description);
    o.Text(description);
    // The line number goes into the log entry and differs between the two messages.
    WriteLogLine(__LINE__, text);
  } else {
    WriteLogLine(__LINE__, "UNHANDLED EXCEPTION!!! Invalid exception info.");
  }
  return EXCEPTION_CONTINUE_SEARCH;
}
