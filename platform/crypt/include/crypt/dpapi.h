// Stored secrets of one user, in the shape of the system's data-protection
// calls: a blob made by CryptProtectData opens only with CryptUnprotectData
// under the same user's key and the same optional entropy.
//
// The user's key is 32 random bytes in a key file of the user's own,
// $XDG_CONFIG_HOME/q9/userkey (~/.config when unset), mode 0600 in a 0700
// folder, made at the first protection. A key file that another user owns, that
// others may read or that is no plain file is never used. Each blob is sealed
// with AES-256-GCM under a fresh random nonce; the description and the entropy
// are authenticated with it, so a blob opens only with the entropy it was made
// with. Blob: "Q9DP", version 1, description length (32-bit little-endian, in
// bytes), description (UTF-16LE), nonce (12), sealed data, tag (16).
//
// Failures return false with the last error set: ERROR_INVALID_DATA for a
// blob that does not open (another user's, another entropy, damaged),
// ERROR_ACCESS_DENIED for an unusable key file, other numbers from the system.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "win/types.h"

namespace q9crypt {

// No user interface is ever shown here; the flag is accepted for callers that pass it.
constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;

// Bytes that are overwritten with zeros whenever they are given back.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { Clear(); }

  void Assign(const BYTE* data, std::size_t length);
  void Clear() noexcept;
  const BYTE* data() const noexcept { return bytes_.data(); }
  BYTE* data() noexcept { return bytes_.data(); }
  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }

 private:
  std::vector<BYTE> bytes_;
};

bool CryptProtectData(const BYTE* data, std::size_t length, const char16_t* description, const BYTE* entropy,
                      std::size_t entropyLength, DWORD flags, std::vector<BYTE>& blob);
// The description, when asked for, is the one the blob was made with.
bool CryptUnprotectData(const BYTE* blob, std::size_t length, const BYTE* entropy, std::size_t entropyLength,
                        DWORD flags, SecretBytes& data, std::u16string* description = nullptr);

// The key and IV of memory protected across processes: derived from the
// user's key (made at the first use) and the machine's boot, so that such a
// value opens in any process of the same user until the machine restarts.
bool CrossProcessMemoryKey(BYTE key[32], BYTE iv[16]);

// Where the calling user's key file is (whether or not it exists yet).
std::string UserKeyFilePath();

}  // namespace q9crypt
