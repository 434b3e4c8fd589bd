// fuzz-deps: q9_platform_rpc q9_drclient
// The RPC frame reader on any stream: bytes fed in pieces of any size come out
// as frames within the limit, never longer than what went in; each frame's
// payload read as any sequence of fields stays inside it, and a string it
// gives is written back to the same bytes. Each payload is also read as the
// firewall service's reply, with and without a rule id: taken only in its
// exact size, with the values its bytes hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DRClient.h"
#include "rpc/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 200000) return 0;
  const std::size_t limit = 64 + data[0] * 16;
  const std::size_t step = 1 + data[1] % 64;
  data += 2;
  size -= 2;
  q9rpc::FrameAssembler frames(q9rpc::kRequestHeader, limit);
  std::size_t fed = 0, taken = 0;
  std::vector<std::uint8_t> frame;
  for (std::size_t at = 0; at < size; at += step) {
    std::size_t n = std::min(step, size - at);
    bool ok = frames.Feed(data + at, n);
    fed += n;
    if (!ok) break;
    while (frames.Next(&frame)) {
      if (frame.size() < q9rpc::kRequestHeader || frame.size() > limit) std::abort();
      taken += frame.size();
      if (taken > fed) std::abort();
      // The payload read as fields chosen by its first bytes.
      const std::uint8_t* p = frame.data() + q9rpc::kRequestHeader;
      std::size_t left = frame.size() - q9rpc::kRequestHeader;
      for (bool withId : {false, true}) {
        DWORD id = 0xFFFFFFFF, result = 0xFFFFFFFF;
        const std::size_t exact = withId ? 8 : 4;
        bool taken = DecodeDRServiceReply(p, left, withId, &id, &result);
        if (taken != (left == exact)) std::abort();
        if (taken) {
          std::uint32_t wantResult = 0, wantId = 0xFFFFFFFF;
          std::memcpy(&wantResult, p + exact - 4, 4);
          if (withId) std::memcpy(&wantId, p, 4);
          if (result != wantResult || id != wantId) std::abort();
        }
      }
      q9rpc::Reader r(p, left);
      for (std::size_t k = 0; k < 8 && r.ok(); ++k) {
        switch ((frame[4] >> (k % 8)) & 3) {
          case 0: {
            std::u16string w;
            if (r.WString(&w)) {
              q9rpc::Writer back;
              back.WString(w);
              q9rpc::Reader again(back.bytes().data(), back.bytes().size());
              std::u16string w2;
              if (!again.WString(&w2) || !again.Done() || w2 != w) std::abort();
            }
            break;
          }
          case 1: {
            std::string a;
            if (r.AString(&a)) {
              q9rpc::Writer back;
              back.AString(a);
              q9rpc::Reader again(back.bytes().data(), back.bytes().size());
              std::string a2;
              if (!again.AString(&a2) || !again.Done() || a2 != a) std::abort();
            }
            break;
          }
          case 2: {
            std::vector<std::uint8_t> b;
            if (r.Bytes(&b, 256) && b.size() > 256) std::abort();
            break;
          }
          default: {
            std::uint32_t v;
            r.U32(&v);
          }
        }
      }
    }
  }
  return 0;
}
