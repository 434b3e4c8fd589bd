// fuzz-deps: q9_dnsrelay
// Every query and answer the relay sees comes from the network: reading never
// reads outside the message, and what was read and written reads again and
// writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "DNSMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535) return 0;
  // A copy of exactly the message's size, so a read past its end is seen.
  std::vector<std::uint8_t> message(data, data + size);
  DNSMessage m;
  int n = m.read(message.data(), static_cast<int>(message.size()));
  if (n < -1 || n > static_cast<int>(size)) std::abort();
  if (n < 0) return 0;
  static std::uint8_t out[65536];
  int written = m.write(out, sizeof out);
  if (written < 0) return 0;
  std::vector<std::uint8_t> first(out, out + written);
  DNSMessage again;
  if (again.read(first.data(), written) != written) std::abort();
  if (again.write(out, sizeof out) != written || std::memcmp(out, first.data(), written) != 0) std::abort();
  return 0;
}
