// fuzz-deps: q9_common
// The client's replies as the control program reads them: the first byte
// picks the reply code, the rest is the record. A reply that is read holds
// its fixed header, and its text lies inside the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "SolictlIpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::uint32_t kCodes[] = {solictl::IPC_SESSION_REPLY, solictl::IPC_STOP_REPLY, solictl::IPC_INFO_LINE,
                                         solictl::IPC_STATUS_REPLY};
  std::uint32_t code = kCodes[data[0] % 4];
  // A copy of exactly the record's bytes, so that a read past them is caught.
  std::size_t n = size - 1;
  auto* record = static_cast<std::uint8_t*>(std::malloc(n ? n : 1));
  if (n) std::memcpy(record, data + 1, n);
  solictl::DecodedReply r;
  if (solictl::DecodeReply(code, record, n, &r)) {
    std::size_t header = code == solictl::IPC_SESSION_REPLY ? 40 : code == solictl::IPC_STOP_REPLY ? 28 : 32;
    if (n < header || r.text.size() > solictl::kMaxReplyText) std::abort();
    if (!r.text.empty()) {
      std::uint32_t offset;
      std::memcpy(&offset, record, sizeof offset);
      if (offset < header || offset + r.text.size() >= n + 1 ||
          std::memcmp(record + offset, r.text.data(), r.text.size()) != 0)
        std::abort();
    }
  }
  std::free(record);
  return 0;
}
