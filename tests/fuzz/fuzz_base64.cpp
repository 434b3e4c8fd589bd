// fuzz-deps: q9_common
// Base64 arrives in protected values and authentication headers: any text
// decodes without a crash, and decoding what was encoded gives the bytes back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "m_digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  CByteArray decoded;
  int n = Base64Decode(text.c_str(), decoded);
  if (n < 0 || static_cast<std::size_t>(n) != decoded.GetSize()) std::abort();
  if (decoded.GetSize() > (text.size() / 4) * 3 + 2) std::abort();
  // Encoding and decoding again is the identity on bytes.
  CString encoded;
  Base64Encode(data, static_cast<int>(size), encoded);
  if (static_cast<std::size_t>(encoded.GetLength()) != (size + 2) / 3 * 4) std::abort();
  CByteArray back;
  Base64Decode(encoded.GetString(), back);
  if (back.GetSize() != size || (size && std::memcmp(back.GetData(), data, size) != 0)) std::abort();
  return 0;
}
