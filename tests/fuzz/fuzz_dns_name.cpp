// fuzz-deps: q9_dnsrelay
// Names are read from anywhere in a message: the decoder stays inside it, ends
// behind its start, keeps to 255 characters, and a name it gives that can be
// written decodes back to the same text (less the one trailing dot the writer
// drops: a "." inside a label reads as a separator).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "DNSMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  int offset = data[0] % (static_cast<int>(size));
  std::vector<std::uint8_t> message(data + 1, data + size);
  int length = static_cast<int>(message.size());
  char16_t name[kDnsNameChars];
  int next = dns_decode_name(message.data(), offset, length, name, kDnsNameChars);
  if (next == -1) return 0;
  if (next <= offset || next > length) std::abort();
  std::u16string text(name);
  if (text.size() > 255) std::abort();
  std::uint8_t wire[256];
  int size2 = dns_encode_name(name, wire, sizeof wire);
  if (size2 < 0) return 0;
  if (!text.empty() && text.back() == u'.') text.pop_back();
  char16_t back[kDnsNameChars];
  if (dns_decode_name(wire, 0, size2, back, kDnsNameChars) != size2 || text != back) std::abort();
  return 0;
}
