/*
 * Allocates and frees strings kept in one malloc block: a 32-bit byte count, the characters, then
 * a terminator that is not counted. Callers hold a pointer to the characters, so the length and
 * free functions step back over the count. The other two allocators finish in SysAllocStringLen.
 */
#include "com/bstr.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "win/codepage.h"

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  // Keeps the byte count within its 32-bit prefix even at four bytes a character: 0x3FFFFFF0 * 4
  // is 0xFFFFFFC0.
  if (length > 0x3FFFFFF0u) return nullptr;
  auto* block = static_cast<unsigned char*>(std::malloc(sizeof(std::uint32_t) + (length + 1) * sizeof(OLECHAR)));
  if (!block) return nullptr;
  std::uint32_t bytes = length * sizeof(OLECHAR);
  std::memcpy(block, &bytes, sizeof bytes);
  auto* chars = reinterpret_cast<OLECHAR*>(block + sizeof(std::uint32_t));
  if (text) std::memcpy(chars, text, length * sizeof(OLECHAR));
  else std::memset(chars, 0, length * sizeof(OLECHAR));
  chars[length] = 0;
  return chars;
}

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(WideLength(text)));
}

BSTR SysAllocStringFromUtf8(const char* text) {
  if (!text) return nullptr;
  if (!*text) return SysAllocStringLen(nullptr, 0);
  int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n <= 0) return nullptr;
  std::vector<OLECHAR> buf(static_cast<std::size_t>(n));
  MultiByteToWideChar(CP_UTF8, 0, text, -1, buf.data(), n);
  // Passing -1 made n count the terminator, so "abc" measures 4 and is stored with length 3.
  return SysAllocStringLen(buf.data(), static_cast<UINT>(n - 1));
}

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<unsigned char*>(text) - sizeof(std::uint32_t));
}

UINT SysStringByteLen(BSTR text) {
  if (!text) return 0;
  std::uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - sizeof bytes, sizeof bytes);
  return bytes;
}

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }
