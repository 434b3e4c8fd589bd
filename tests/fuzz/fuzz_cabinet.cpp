// fuzz-deps: q9_platform_cabinet
// The cabinet reader on arbitrary bytes: header test, then a full extraction
// through the notifications into a sink, all from memory.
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
UINT Write(INT_PTR hf, void*, UINT cb) { return hf == kSink ? cb : static_cast<UINT>(-1); }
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
  if (type == fdintCOPY_FILE) return (n->psz1 && n->cb < (64 << 20)) ? kSink : 0;
  if (type == fdintCLOSE_FILE_INFO) return TRUE;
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
  if (FDIIsCabinet(ctx, kInput, &info)) {
    char name[] = "x.cab";
    char path[] = "/mem/";
    FDICopy(ctx, name, path, 0, Notify, nullptr, nullptr);
  }
  FDIDestroy(ctx);
  return 0;
}
