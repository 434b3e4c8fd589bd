// MD4 of our own: the NT password hash needs it, and OpenSSL 3 keeps MD4 only
// in its legacy provider, which an installation may not load.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace q9ntlm {

using Digest16 = std::array<std::uint8_t, 16>;

class Md4 {
 public:
  Md4();
  void update(const void* data, std::size_t length);
  Digest16 finish();  // the object must not be used afterwards

 private:
  void block(const std::uint8_t* p);
  std::uint32_t state_[4];
  std::uint64_t length_ = 0;  // bytes hashed so far
  std::uint8_t buffer_[64];
  std::size_t used_ = 0;
};

Digest16 Md4Digest(const void* data, std::size_t length);

}  // namespace q9ntlm
