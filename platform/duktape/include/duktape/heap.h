// Duktape heaps with limits: a deadline for the code running in them and a cap
// on the memory they hold. Scripts that come from the network run here, so a
// loop without end or a runaway allocation must end in an error, not hang or
// exhaust the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include "duktape.h"

namespace q9duk {

class LimitedHeap {
 public:
  explicit LimitedHeap(std::size_t memoryLimit);
  ~LimitedHeap();
  LimitedHeap(const LimitedHeap&) = delete;
  LimitedHeap& operator=(const LimitedHeap&) = delete;

  // Null when the heap could not be created.
  duk_context* context() const { return ctx_; }
  // The heap a context of it belongs to (null for a heap made elsewhere).
  static LimitedHeap* Of(duk_context* ctx);

  // From now on the code of this heap gets a RangeError once the budget is
  // spent, and allocations fail (built-in functions have no time-out check).
  void ArmDeadline(std::chrono::milliseconds budget);
  void DisarmDeadline();
  // True when the running code was (or is about to be) stopped by the deadline.
  // Native functions that may take long check it first: the engine checks
  // its clock only every many instructions, and a native call is one.
  bool DeadlinePassed() const;

  std::size_t memoryUsed() const { return used_; }
  std::size_t memoryLimit() const { return limit_; }

  // For the allocator and the time-out hook.
  void* Alloc(std::size_t size);
  void* Realloc(void* ptr, std::size_t size);
  void Free(void* ptr);

 private:
  static constexpr std::chrono::milliseconds kAllocationGrace{100};
  bool AllocationsClosed() const;

  std::atomic<std::chrono::steady_clock::rep> deadline_{0};
  std::size_t limit_;
  std::size_t used_ = 0;
  duk_context* ctx_ = nullptr;
};

}  // namespace q9duk
