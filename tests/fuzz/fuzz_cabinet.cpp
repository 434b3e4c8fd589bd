// fuzz-deps: q9_platform_cabinet
// The cabinet reader on arbitrary bytes: header test, then a full extraction
// through the notifications into a sink, all from memory. The header test
// leaves the input where it was, and every file whose close is reported had
// exactly the bytes its copy notice announced written to its handle.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cabinet/fdi.h"

using namespace q9cab;

namespace {

const std::uint8_t* g_data = nullptr;
std::size_t g_size = 0;
std::size_t g_pos = 0;
long g_announced = -1;  // the size of the file being extracted; -1 between files
long g_written = 0;
constexpr INT_PTR kInput = 1;
constexpr INT_PTR kSink = 2;

void* Alloc(ULONG cb) { return std::malloc(cb); }
void Free(void* p) { std::free(p); }
INT_PTR Open(char* name, int, int) {
  if (std::strcmp(name, "/mem/x.cab") != 0) return -1;
  g_pos = 0;
  return kInput;
}
UINT Read(INT_PTR hf, void* pv, UINT cb) {
  if (hf != kInput) return static_cast<UINT>(-1);
  std::size_t n = g_pos >= g_size ? 0 : std::min<std::size_t>(cb, g_size - g_pos);
  std::memcpy(pv, g_data + g_pos, n);
  g_pos += n;
  return static_cast<UINT>(n);
}
UINT Write(INT_PTR hf, void*, UINT cb) {
  if (hf != kSink) return static_cast<UINT>(-1);
  if (g_announced < 0) __builtin_trap();  // a write outside a file's extraction
  g_written += cb;
  return cb;
}
int Close(INT_PTR) { return 0; }
long Seek(INT_PTR hf, long dist, int whence) {
  if (hf != kInput) return -1;
  long base = whence == 0 ? 0 : whence == 1 ? static_cast<long>(g_pos) : static_cast<long>(g_size);
  long to = base + dist;
  if (to < 0) return -1;
  g_pos = static_cast<std::size_t>(to);
  return to;
}
INT_PTR Notify(FDINOTIFICATIONTYPE type, FDINOTIFICATION* n) {
  if (type == fdintCOPY_FILE) {
    if (!n->psz1 || n->cb >= (64 << 20)) return 0;
    g_announced = n->cb;
    g_written = 0;
    return kSink;
  }
  if (type == fdintCLOSE_FILE_INFO) {
    if (n->hf != kSink || g_written != g_announced) __builtin_trap();
    g_announced = -1;
    return TRUE;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_data = data;
  g_size = size;
  ERF erf{};
  HFDI ctx = FDICreate(Alloc, Free, Open, Read, Write, Close, Seek, cpu80386, &erf);
  if (!ctx) return 0;
  g_pos = 0;
  FDICABINETINFO info{};
  const BOOL cabinet = FDIIsCabinet(ctx, kInput, &info);
  if (g_pos != 0) __builtin_trap();
  if (cabinet) {
    char name[] = "x.cab";
    char path[] = "/mem/";
    g_announced = -1;
    FDICopy(ctx, name, path, 0, Notify, nullptr, nullptr);
  }
  FDIDestroy(ctx);
  return 0;
}
