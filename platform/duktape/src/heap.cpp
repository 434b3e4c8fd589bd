#include "duktape/heap.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace q9duk {
namespace {

// Each block carries its size in front, so frees and reallocs keep the count right.
struct alignas(std::max_align_t) BlockHeader {
  std::size_t size;
};

void* DukAlloc(void* udata, duk_size_t size) { return static_cast<LimitedHeap*>(udata)->Alloc(size); }
void* DukRealloc(void* udata, void* ptr, duk_size_t size) {
  return static_cast<LimitedHeap*>(udata)->Realloc(ptr, size);
}
void DukFree(void* udata, void* ptr) { static_cast<LimitedHeap*>(udata)->Free(ptr); }

// Only reached for an error outside any protected call, which the embedding
// never makes; Duktape requires that this function does not return.
void DukFatal(void*, const char* msg) {
  std::fprintf(stderr, "script engine fatal error: %s\n", msg ? msg : "");
  std::abort();
}

}  // namespace

LimitedHeap::LimitedHeap(std::size_t memoryLimit) : limit_(memoryLimit) {
  ctx_ = duk_create_heap(DukAlloc, DukRealloc, DukFree, this, DukFatal);
}

LimitedHeap::~LimitedHeap() {
  if (ctx_) duk_destroy_heap(ctx_);
}

LimitedHeap* LimitedHeap::Of(duk_context* ctx) {
  if (!ctx) return nullptr;
  duk_memory_functions functions{};
  duk_get_memory_functions(ctx, &functions);
  return functions.alloc_func == DukAlloc ? static_cast<LimitedHeap*>(functions.udata) : nullptr;
}

void LimitedHeap::ArmDeadline(std::chrono::milliseconds budget) {
  deadline_.store((std::chrono::steady_clock::now() + budget).time_since_epoch().count(), std::memory_order_relaxed);
}

void LimitedHeap::DisarmDeadline() { deadline_.store(0, std::memory_order_relaxed); }

bool LimitedHeap::DeadlinePassed() const {
  auto at = deadline_.load(std::memory_order_relaxed);
  return at != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= at;
}

bool LimitedHeap::AllocationsClosed() const {
  auto at = deadline_.load(std::memory_order_relaxed);
  if (at == 0) return false;
  auto grace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kAllocationGrace).count();
  return std::chrono::steady_clock::now().time_since_epoch().count() >= at + grace;
}

void* LimitedHeap::Alloc(std::size_t size) {
  if (size == 0) return nullptr;
  // Built-in functions run without the interpreter's time-out checks, so a
  // script looping over them is stopped here: shortly past the deadline (time
  // enough for the time-out error itself) nothing more is allocated.
  if (AllocationsClosed()) return nullptr;
  if (size > limit_ - used_ || size > limit_) return nullptr;  // Duktape turns this into a RangeError
  auto* h = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
  if (!h) return nullptr;
  h->size = size;
  used_ += size;
  return h + 1;
}

void* LimitedHeap::Realloc(void* ptr, std::size_t size) {
  if (!ptr) return Alloc(size);
  BlockHeader* h = static_cast<BlockHeader*>(ptr) - 1;
  if (size == 0) {
    Free(ptr);
    return nullptr;
  }
  std::size_t old = h->size;
  if (size > old && (size - old > limit_ - used_ || AllocationsClosed())) return nullptr;
  auto* n = static_cast<BlockHeader*>(std::realloc(h, sizeof(BlockHeader) + size));
  if (!n) return nullptr;
  n->size = size;
  used_ = used_ - old + size;
  return n + 1;
}

void LimitedHeap::Free(void* ptr) {
  if (!ptr) return;
  BlockHeader* h = static_cast<BlockHeader*>(ptr) - 1;
  used_ -= h->size;
  std::free(h);
}

}  // namespace q9duk

// Duktape's time-out hook (see CMakeLists.txt): the heap's user data is its LimitedHeap.
extern "C" int q9duk_timeout_check(void* udata) {
  return udata && static_cast<const q9duk::LimitedHeap*>(udata)->DeadlinePassed() ? 1 : 0;
}
