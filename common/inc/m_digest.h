// Digests and encodings of the shared library: the MD5 message digest behind
// the CHash interface, the HMAC-MD5 signature of gateway reports, and Base64
// (standard alphabet, "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <cstdint>

#include "m_strings.h"

// A growable array of bytes whose storage is overwritten with zeros whenever
// it is given back (on growth and on release): decoded secrets pass through it.
class CByteArray {
 public:
  CByteArray() = default;
  CByteArray(const CByteArray& other);
  CByteArray& operator=(const CByteArray& other);
  CByteArray(CByteArray&& other) noexcept;
  CByteArray& operator=(CByteArray&& other) noexcept;
  ~CByteArray();

  std::size_t GetSize() const noexcept { return m_nSize; }
  const unsigned char* GetData() const noexcept { return m_pData; }
  unsigned char* GetData() noexcept { return m_pData; }
  unsigned char operator[](std::size_t i) const noexcept { return m_pData[i]; }
  unsigned char& operator[](std::size_t i) noexcept { return m_pData[i]; }

  void Add(unsigned char b);
  void Append(const void* data, std::size_t n);
  // New bytes are zero; a shrink wipes the bytes it drops.
  void SetSize(std::size_t n);
  // Wipes and frees the storage.
  void RemoveAll() noexcept;

 private:
  void Reserve(std::size_t n);

  unsigned char* m_pData = nullptr;
  std::size_t m_nSize = 0;
  std::size_t m_nCapacity = 0;
};

// A message digest.
class CHash {
 public:
  virtual ~CHash() = default;
  virtual void Init() = 0;
  virtual void Update(const void* data, int length) = 0;
  virtual void Final(unsigned char* digest) = 0;
  virtual void Digest(unsigned char* digest, const void* data, int length) = 0;
  virtual int GetDigestBits() = 0;
};

// MD5 (RFC 1321). After Final the object is cleared and must be initialised again.
class CMD5 : public CHash {
 public:
  CMD5() { Init(); }
  ~CMD5() override;

  void Init() override;
  // A null pointer or a length of 0 or less adds nothing.
  void Update(const void* data, int length) override;
  void Final(unsigned char* digest) override;
  void Digest(unsigned char* digest, const void* data, int length) override;
  int GetDigestBits() override { return 128; }

  std::uint32_t m_state[4];
  std::uint32_t m_nCount;      // bytes added, modulo 2^32
  std::uint32_t m_nCountHigh;  // wraps of m_nCount
  unsigned char m_block[64];

 private:
  void Clear() noexcept;
};

// HMAC-MD5 (RFC 2104) of data under a key of any length (a key longer than the
// 64-byte block is replaced by its MD5, as the RFC says).
void HmacMd5(const void* key, std::size_t keyLength, const void* data, std::size_t length, unsigned char digest[16]);

// The registry value that holds the signing key of gateway reports (REG_BINARY,
// written at installation) under HKEY_LOCAL_MACHINE kAgentKeyPath.
inline constexpr const char* kAgentKeyPath = "SOFTWARE\\Halbrook\\RemoteAccess";
inline constexpr const char* kAgentSignatureKeyValue = "AgentSignatureKey";

// The Base64 text of the HMAC-MD5 of the text's bytes under the key of
// "AgentSignatureKey" (24 characters ending "=="; a null text counts as empty).
// Without a usable key the result is empty and an error is logged.
CString HmacMd5Signature(const char* text);

// The Base64 text of the computer name in UTF-8; empty when it cannot be had.
CString GetHostNameBase64();

// Appends the Base64 text of the bytes; returns the number of characters appended.
int Base64Encode(const void* data, int length, CString& text);
// A new string with the Base64 text of the text's bytes; empty for null.
CString Base64EncodeString(const char* text);
// Appends the decoded bytes; returns their number. Characters outside the
// alphabet are skipped, the walk stops at a byte of 0x80 or above, and an
// incomplete last group is decoded as far as it goes.
int Base64Decode(const char* text, CByteArray& bytes);
