// Protected strings: AES-256 under a random per-process key, sizes kept.
#include "m_crypted.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "m_digest.h"
#include "m_exception.h"

namespace {

constexpr std::size_t kBlock = 16;

struct ProcessKey {
  unsigned char key[32];
  unsigned char iv[16];
  bool ok = false;
};

ProcessKey g_key;
std::once_flag g_keyOnce;
std::atomic<bool> g_loaded{false};
std::atomic<bool> g_unavailableForTests{false};

void DrawKey() {
  // Best effort: keep the key out of swap.
  ::mlock(&g_key, sizeof(g_key));
  g_key.ok = RAND_bytes(g_key.key, sizeof(g_key.key)) == 1 && RAND_bytes(g_key.iv, sizeof(g_key.iv)) == 1;
  if (!g_key.ok) OPENSSL_cleanse(&g_key, sizeof(g_key));
}

std::size_t RoundUp(std::size_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Protects (encrypt) or unprotects a whole number of blocks in place.
bool Transform(unsigned char* data, std::size_t length, bool encrypt) {
  if (g_unavailableForTests.load() || !g_key.ok || length == 0 || length % kBlock || length > 0x7FFFFFF0u)
    return false;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, g_key.key, g_key.iv, encrypt ? 1 : 0) != 1) return false;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int out = 0, fin = 0;
  if (EVP_CipherUpdate(ctx.get(), data, &out, data, static_cast<int>(length)) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), data + out, &fin) != 1) return false;
  return static_cast<std::size_t>(out + fin) == length;
}

void EnsureLoaded() {
  if (!g_loaded.load(std::memory_order_acquire)) LoadCryptProtectMemory();
}

}  // namespace

namespace q9protect {
void SetUnavailableForTests(bool unavailable) { g_unavailableForTests.store(unavailable); }
}  // namespace q9protect

int LoadCryptProtectMemory() {
  std::call_once(g_keyOnce, DrawKey);
  g_loaded.store(true, std::memory_order_release);
  return 1;
}

int WipeBuffer(void* buffer, std::size_t length) {
  if (buffer && length) OPENSSL_cleanse(buffer, length);
  return 1;
}

int WipeString(CString& text) {
  int len = text.GetLength();
  if (len) {
    char* p = text.GetBuffer(len);  // a shared buffer becomes a private copy first
    OPENSSL_cleanse(p, static_cast<std::size_t>(len));
    text.ReleaseBuffer(0);
  }
  text.Release();
  return 1;
}

int SecureSysFreeString(BSTR& text) {
  if (text) {
    OPENSSL_cleanse(text, static_cast<std::size_t>(SysStringLen(text)) * sizeof(OLECHAR));
    SysFreeString(text);
    text = nullptr;
  }
  return 1;
}

int UCryptedString::EncryptString(CString& text) {
  EnsureLoaded();
  if (text.IsEmpty()) return 1;
  int result = 0;
  [[maybe_unused]] int code = 0;
  CByteArray buffer;
  try {
    std::size_t n = static_cast<std::size_t>(text.GetLength()) + 1;
    buffer.SetSize(RoundUp(n));
    std::memcpy(buffer.GetData(), text.GetString(), n - 1);
    WipeString(text);
    if (!Transform(buffer.GetData(), buffer.GetSize(), true)) {
      Q9LOG_ERROR("UCryptedString::EncryptString", "Memory protection is not available; the value is not kept");
      return 0;
    }
    Base64Encode(buffer.GetData(), static_cast<int>(buffer.GetSize()), text);
    result = 1;
  }
  Q9_CATCH_BOUNDARY("UCryptedString::EncryptString", "UCryptedString::EncryptString(CString):Exception!", code)
  if (!result) WipeString(text);
  return result;
}

int UCryptedString::DecryptString(CString& text) {
  EnsureLoaded();
  if (text.IsEmpty()) return 1;
  int result = 0;
  [[maybe_unused]] int code = 0;
  CByteArray buffer;
  try {
    Base64Decode(text.GetString(), buffer);
    buffer.SetSize(RoundUp(buffer.GetSize()));
    text.Empty();
    if (!Transform(buffer.GetData(), buffer.GetSize(), false)) {
      Q9LOG_ERROR("UCryptedString::DecryptString", "Cannot unprotect the value");
      return 0;
    }
    // A protected block always holds the terminator protected with the text.
    auto* end = static_cast<const unsigned char*>(std::memchr(buffer.GetData(), 0, buffer.GetSize()));
    if (!end) {
      Q9LOG_ERROR("UCryptedString::DecryptString", "Cannot unprotect the value");
      return 0;
    }
    text.Append(reinterpret_cast<const char*>(buffer.GetData()), static_cast<int>(end - buffer.GetData()));
    result = 1;
  }
  Q9_CATCH_BOUNDARY("UCryptedString::DecryptString", "UCryptedString::DecryptString(CString):Exception!", code)
  if (!result) WipeString(text);
  return result;
}

int UCryptedString::EncryptString(CComBSTR& text) {
  EnsureLoaded();
  if (!text.m_str || text.Length() == 0) return 1;
  int result = 0;
  [[maybe_unused]] int code = 0;
  CByteArray buffer;
  try {
    std::size_t chars = text.Length();
    std::size_t n = chars * sizeof(OLECHAR) + sizeof(OLECHAR);
    buffer.SetSize(RoundUp(n));
    std::memcpy(buffer.GetData(), text.m_str, chars * sizeof(OLECHAR));
    SecureSysFreeString(text.m_str);
    if (!Transform(buffer.GetData(), buffer.GetSize(), true)) {
      Q9LOG_ERROR("UCryptedString::EncryptString", "Memory protection is not available; the value is not kept");
      return 0;
    }
    BSTR protectedBlock = SysAllocStringLen(nullptr, static_cast<UINT>(buffer.GetSize() / sizeof(OLECHAR)));
    if (!protectedBlock) throw std::bad_alloc();
    std::memcpy(protectedBlock, buffer.GetData(), buffer.GetSize());
    text.Attach(protectedBlock);
    result = 1;
  }
  Q9_CATCH_BOUNDARY("UCryptedString::EncryptString", "UCryptedString::EncryptString(CComBSTR):Exception!", code)
  if (!result) SecureSysFreeString(text.m_str);
  return result;
}

int UCryptedString::DecryptString(CComBSTR& text) {
  EnsureLoaded();
  if (!text.m_str || text.Length() == 0) return 1;
  int result = 0;
  [[maybe_unused]] int code = 0;
  CByteArray buffer;
  try {
    std::size_t bytes = static_cast<std::size_t>(text.Length()) * sizeof(OLECHAR);
    buffer.SetSize(RoundUp(bytes));
    std::memcpy(buffer.GetData(), text.m_str, bytes);
    text.Empty();  // protected bytes only: nothing to wipe
    if (!Transform(buffer.GetData(), buffer.GetSize(), false)) {
      Q9LOG_ERROR("UCryptedString::DecryptString", "Cannot unprotect the value");
      return 0;
    }
    std::size_t units = buffer.GetSize() / sizeof(OLECHAR);
    bool terminated = false;
    for (std::size_t i = 0; i < units && !terminated; ++i)
      terminated = buffer[2 * i] == 0 && buffer[2 * i + 1] == 0;
    if (!terminated) {
      Q9LOG_ERROR("UCryptedString::DecryptString", "Cannot unprotect the value");
      return 0;
    }
    BSTR plain = SysAllocStringLen(nullptr, static_cast<UINT>(units));
    if (!plain) throw std::bad_alloc();
    std::memcpy(plain, buffer.GetData(), buffer.GetSize());
    text.Attach(plain);
    result = 1;
  }
  Q9_CATCH_BOUNDARY("UCryptedString::DecryptString", "UCryptedString::DecryptString(CComBSTR):Exception!", code)
  if (!result) SecureSysFreeString(text.m_str);
  return result;
}
