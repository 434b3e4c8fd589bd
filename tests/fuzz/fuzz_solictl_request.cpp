// fuzz-deps: q9_common
// The control program's request records as the client reads them: the first
// byte picks the request code, the rest is the record. A record read as well
// formed holds its header and its terminated text inside the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "SolictlIpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const std::uint32_t kCodes[] = {solictl::IPC_START_ASK, solictl::IPC_STOP_ASK, solictl::IPC_INFO_ASK};
  std::uint32_t code = kCodes[data[0] % 3];
  // A copy of exactly the record's bytes, so that a read past them is caught.
  std::size_t n = size - 1;
  auto* record = static_cast<std::uint8_t*>(std::malloc(n ? n : 1));
  if (n) std::memcpy(record, data + 1, n);
  solictl::DecodedRequest r;
  if (!solictl::DecodeRequest(code, record, n, &r)) std::abort();
  std::size_t header = code == solictl::IPC_START_ASK ? 40 : 28;
  if (r.wellFormed) {
    if (n < header || r.text.size() > solictl::kMaxTextLength - 1) std::abort();
    if (!r.text.empty() && std::memcmp(record + header, r.text.data(), r.text.size()) != 0) std::abort();
  } else if (!r.text.empty()) {
    std::abort();
  }
  std::free(record);
  return 0;
}
