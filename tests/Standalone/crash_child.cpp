// A program that fails the way the test names, with the client's crash
// filter installed as the client installs it (after its log is open).
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "crash_handler.h"
#include "m_filelog.h"

namespace {

// The client's kind of log; one that can be silenced as no setting can
// (a stored level 0 is read as 1).
class ChildLog : public UClientFileErrorLog {
 public:
  void Silence() { m_iLogLevel = 0; }
};
ChildLog g_log;
std::atomic<int> g_ready{0};

// Not watched by the thread sanitizer: two threads faulting on one address on
// purpose would be reported as a race before either fault is taken.
// The address passes through a volatile, so the compiler sees no fixed bad
// pointer to warn of: the fault is the point.
__attribute__((no_sanitize("thread"))) void WriteAt(std::uintptr_t address) {
  volatile std::uintptr_t at = address;
  *reinterpret_cast<volatile int*>(at) = 1;
}

int ReadAt(std::uintptr_t address) {
  volatile std::uintptr_t at = address;
  return *reinterpret_cast<volatile int*>(at);
}

// Runs the stack out: deeper as long as the limit (never reached) allows.
__attribute__((noinline)) int Recurse(int depth, int limit) {
  volatile char pad[1024];
  pad[0] = static_cast<char>(depth);
  return depth < limit ? Recurse(depth + 1, limit) + pad[0] : pad[0];
}

__attribute__((no_sanitize("undefined"))) int Divide(int a, int b) { return a / b; }

// A dump written directly, as the filter writes it, for a record of its own.
void DirectDump() {
  EXCEPTION_RECORD r{};
  r.ExceptionCode = STATUS_ACCESS_VIOLATION;
  r.ExceptionAddress = reinterpret_cast<void*>(0x1234);
  r.NumberParameters = 2;
  r.ExceptionInformation[0] = 1;
  r.ExceptionInformation[1] = 0x10;
  EXCEPTION_POINTERS p{&r, nullptr, nullptr};
  WriteCrashDump(&p);
}

}  // namespace

int main(int argc, char** argv) {
  InitGlobalLog(&g_log);
  g_log.Open("Standalone", "w");
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "silent") g_log.Silence();
  SetUnhandledExceptionFilter(SEH_Filter);
  if (mode == "silent") WriteAt(0x10);
  if (mode == "write") WriteAt(0x10);
  if (mode == "read") return ReadAt(0x20);
  if (mode == "exec") reinterpret_cast<void (*)()>(0x30)();
  if (mode == "divide") return Divide(argc, argc - 2);
  if (mode == "stack") return Recurse(0, 1 << 30);
  if (mode == "abort") std::abort();
  if (mode == "invalid") {
    SEH_Filter(nullptr);
    return 0;
  }
  if (mode == "frozen") {
    // The clock stands still: the same thread's second dump has the first's
    // name and is skipped; another thread's has a name of its own.
    DirectDump();
    DirectDump();
    std::thread other(DirectDump);
    other.join();
    return 0;
  }
  if (mode == "threads") {
    auto fail = [] {
      g_ready.fetch_add(1);
      while (g_ready.load() < 2) {
      }
      WriteAt(0x10);
    };
    std::thread a(fail), b(fail);
    a.join();
    b.join();
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}
