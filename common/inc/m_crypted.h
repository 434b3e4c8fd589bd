// Secrets kept in memory in protected form, readable only by this process
// during its lifetime, and helpers that wipe plain copies.
//
// Protection is AES-256 (CBC, no padding) under a key and IV drawn at random
// once per process, so the sizes stay those callers rely on: a text and its
// terminator padded with zeros to a multiple of 16 bytes, held as Base64 in a
// CString and as the raw block in a BSTR. A protected value is never meant to
// leave the process or reach a disk, except under the cross-process option,
// whose key the user's processes share until the machine restarts (derived
// from the user's key file, crypt/dpapi.h).
#pragma once

#include <cstddef>
#include <exception>

#include "com/ccombstr.h"
#include "m_strings.h"

class UCryptedString {
 public:
  // Each returns non-zero on success. On failure the caller's value is left
  // empty (a CString empty, a CComBSTR null): never plain or half-done bytes.
  // An empty value is left as it is and counts as success.
  static int EncryptString(CString& text);
  static int DecryptString(CString& text);
  static int EncryptString(CComBSTR& text);
  // The result holds block length / 2 characters: the text, its terminator and
  // the zero padding; readers take the text up to its first zero character.
  static int DecryptString(CComBSTR& text);
};

// Overwrites the string's characters with zeros and empties it; returns 1.
int WipeString(CString& text);
// Overwrites the buffer with zeros; returns 1.
int WipeBuffer(void* buffer, std::size_t length);

// Wipes a text that an exception leaves half-built (a request holding a
// session id, say); a text finished normally is left to its owner.
class UWipeOnThrow {
 public:
  explicit UWipeOnThrow(CString& text) : m_text(text), m_pending(std::uncaught_exceptions()) {}
  ~UWipeOnThrow() {
    if (std::uncaught_exceptions() > m_pending) WipeString(m_text);
  }
  UWipeOnThrow(const UWipeOnThrow&) = delete;
  UWipeOnThrow& operator=(const UWipeOnThrow&) = delete;

 private:
  CString& m_text;
  int m_pending;
};
// Overwrites the BSTR's characters with zeros, frees it and sets it to null; returns 1.
int SecureSysFreeString(BSTR& text);
// Draws the process key once; later calls do nothing. Returns 1.
int LoadCryptProtectMemory();

// The memory-protection options.
constexpr DWORD CRYPTPROTECTMEMORY_SAME_PROCESS = 0x00;
constexpr DWORD CRYPTPROTECTMEMORY_CROSS_PROCESS = 0x01;

namespace q9protect {
// The process-wide option of every protection that follows (SAME_PROCESS at
// first); returns the previous one. Callers that switch it put it back.
DWORD SetMemoryProtectionOption(DWORD option);
DWORD MemoryProtectionOption();
// Makes protection unavailable (true) or available again (false), so that tests
// can drive the failure paths.
void SetUnavailableForTests(bool unavailable);
}  // namespace q9protect
