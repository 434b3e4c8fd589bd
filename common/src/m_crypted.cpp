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

#include "crypt/dpapi.h"
#include "m_digest.h"
#include "m_exception.h"

namespace {

// The AES block size. Transform refuses other lengths, so callers size their buffers with RoundUp
// first.
constexpr std::size_t kBlock = 16;

// ok tells whether key and iv were filled; Transform refuses to work with a key whose ok is false.
struct ProcessKey {
  unsigned char key[32];
  unsigned char iv[16];
  bool ok = false;
};

ProcessKey g_key;
std::once_flag g_keyOnce;
// Set after g_key has been drawn. The release store pairs with the acquire load in EnsureLoaded,
// so a thread that sees true also sees the finished key.
std::atomic<bool> g_loaded{false};
std::atomic<bool> g_unavailableForTests{false};
std::atomic<DWORD> g_option{CRYPTPROTECTMEMORY_SAME_PROCESS};

void DrawKey() {
  // Best effort: keep the key out of swap.
  ::mlock(&g_key, sizeof(g_key));
  g_key.ok = RAND_bytes(g_key.key, sizeof(g_key.key)) == 1 && RAND_bytes(g_key.iv, sizeof(g_key.iv)) == 1;
  // Wiping the whole struct also clears a half-drawn key, and ok stays false. DrawKey runs once,
  // so protection under this key then fails for the rest of the process.
  if (!g_key.ok) OPENSSL_cleanse(&g_key, sizeof(g_key));
}

// Rounds up to whole blocks: 0 stays 0, 16 stays 16 and 17 becomes 32.
std::size_t RoundUp(std::size_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Protects (encrypt) or unprotects a whole number of blocks in place.
bool Transform(unsigned char* data, std::size_t length, bool encrypt) {
  // The upper bound keeps the length within the int that EVP_CipherUpdate takes.
  if (g_unavailableForTests.load() || length == 0 || length % kBlock || length > 0x7FFFFFF0u) return false;
  ProcessKey cross;
  const ProcessKey* key = &g_key;
  // The option is read on each call, so a value must be unprotected under the same option it was
  // protected with; otherwise a different key is applied.
  if (g_option.load() == CRYPTPROTECTMEMORY_CROSS_PROCESS) {
    cross.ok = q9crypt::CrossProcessMemoryKey(cross.key, cross.iv);
    key = &cross;
  }
  // Declared before the first return that follows the key's loading, so the local copy is wiped on
  // every way out. It is bound to cross and leaves g_key untouched.
  struct Wipe {
    ProcessKey& k;
    ~Wipe() { OPENSSL_cleanse(&k, sizeof(k)); }
  } wipe{cross};
  if (!key->ok) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key->key, key->iv, encrypt ? 1 : 0) != 1) return false;
  // Without padding the output is as long as the input, which lets the work happen in place. The
  // default padding would add a block when encrypting.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int out = 0, fin = 0;
  if (EVP_CipherUpdate(ctx.get(), data, &out, data, static_cast<int>(length)) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), data + out, &fin) != 1) return false;
  return static_cast<std::size_t>(out + fin) == length;
}

void EnsureLoaded() {
  if (!g_loaded.load(std::memory_order_acquire)) LoadCryptProtectMemory();
}

// Protects the buffer's blocks in place; a failure is logged.
bool Protect(CByteArray& buffer) {
  if (Transform(buffer.GetData(), buffer.GetSize(), true)) return true;
  Q9LOG_ERROR("UCryptedString::EncryptString", "Memory protection is not available; the value is not kept");
  return false;
}

// Unprotects the buffer's blocks in place and checks that the terminator
// protected with the text is there (a character of `unit` zero bytes); a
// failure is logged.
bool Unprotect(CByteArray& buffer, std::size_t unit) {
  // DecryptString(CString) relies on this search: it runs strlen over the buffer, which needs a
  // zero byte inside it. Stepping by unit keeps the test on character borders, so two zero bytes
  // from neighbouring UTF-16 characters do not count as a terminator.
  if (Transform(buffer.GetData(), buffer.GetSize(), false)) {
    for (std::size_t i = 0; i + unit <= buffer.GetSize(); i += unit) {
      bool zero = true;
      for (std::size_t k = 0; k < unit && zero; ++k) zero = buffer[i + k] == 0;
      if (zero) return true;
    }
  }
  Q9LOG_ERROR("UCryptedString::DecryptString", "Cannot unprotect the value");
  return false;
}

// The frame of every conversion: the key loaded, an empty value kept as it
// is, exceptions stopped and logged here, and the value wiped on failure.
template <class Convert, class Wipe>
int Run(bool empty, const char* function, const char* exceptionText, Convert convert, Wipe wipe) {
  // Happens even for an empty value, so the key exists after the first call of any conversion.
  EnsureLoaded();
  if (empty) return 1;
  // Stays 0 when convert throws, so an exception leads to the same wipe as a returned false. The
  // buffer lives outside the try block and is wiped by its own destructor.
  int result = 0;
  [[maybe_unused]] int code = 0;
  CByteArray buffer;
  try {
    result = convert(buffer) ? 1 : 0;
  }
  Q9_CATCH_BOUNDARY(function, exceptionText, code)
  if (!result) wipe();
  return result;
}

}  // namespace

namespace q9protect {
void SetUnavailableForTests(bool unavailable) { g_unavailableForTests.store(unavailable); }
// Returns the former option, so that a caller can put it back afterwards.
DWORD SetMemoryProtectionOption(DWORD option) { return g_option.exchange(option); }
DWORD MemoryProtectionOption() { return g_option.load(); }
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
    // Sets the length to zero, as the characters have just been overwritten.
    text.ReleaseBuffer(0);
  }
  text.Release();
  return 1;
}

int SecureSysFreeString(BSTR& text) {
  if (text) {
    // SysStringLen counts characters, hence the multiplication to get bytes. The reference is set
    // to null afterwards, so a second call does nothing.
    OPENSSL_cleanse(text, static_cast<std::size_t>(SysStringLen(text)) * sizeof(OLECHAR));
    SysFreeString(text);
    text = nullptr;
  }
  return 1;
}

int UCryptedString::EncryptString(CString& text) {
  return Run(
      text.IsEmpty(), "UCryptedString::EncryptString", "UCryptedString::EncryptString(CString):Exception!",
      [&](CByteArray& buffer) {
        // One byte more for the terminator. 15 characters fill one block exactly, while 16 need 17
        // bytes and so take two blocks. SetSize zero-fills, which supplies both the terminator and
        // the padding.
        std::size_t n = static_cast<std::size_t>(text.GetLength()) + 1;
        buffer.SetSize(RoundUp(n));
        std::memcpy(buffer.GetData(), text.GetString(), n - 1);
        // Clears the plain text before the outcome is known, so a failure leaves no readable value
        // behind. It also empties the string, which is needed because Base64Encode appends.
        WipeString(text);
        if (!Protect(buffer)) return false;
        Base64Encode(buffer.GetData(), static_cast<int>(buffer.GetSize()), text);
        return true;
      },
      [&] { WipeString(text); });
}

int UCryptedString::DecryptString(CString& text) {
  return Run(
      text.IsEmpty(), "UCryptedString::DecryptString", "UCryptedString::DecryptString(CString):Exception!",
      [&](CByteArray& buffer) {
        Base64Decode(text.GetString(), buffer);
        // Text that decodes to nothing leaves a size of 0, which Transform refuses; a partial last
        // block is filled with zeros.
        buffer.SetSize(RoundUp(buffer.GetSize()));
        text.Empty();
        if (!Unprotect(buffer, 1)) return false;
        text.Append(reinterpret_cast<const char*>(buffer.GetData()),
                    static_cast<int>(std::strlen(reinterpret_cast<const char*>(buffer.GetData()))));
        return true;
      },
      [&] { WipeString(text); });
}

int UCryptedString::EncryptString(CComBSTR& text) {
  return Run(
      !text.m_str || text.Length() == 0, "UCryptedString::EncryptString",
      "UCryptedString::EncryptString(CComBSTR):Exception!",
      [&](CByteArray& buffer) {
        std::size_t chars = text.Length();
        // Counts in bytes with a two-byte terminator: 7 characters take 16 bytes, 8 take 18 and
        // are rounded up to 32.
        std::size_t n = chars * sizeof(OLECHAR) + sizeof(OLECHAR);
        buffer.SetSize(RoundUp(n));
        std::memcpy(buffer.GetData(), text.m_str, chars * sizeof(OLECHAR));
        SecureSysFreeString(text.m_str);
        if (!Protect(buffer)) return false;
        // The protected bytes are stored raw as UTF-16 units, not as Base64. They may contain zero
        // units, so the length of the BSTR must be used and never a search for a terminator.
        BSTR protectedBlock = SysAllocStringLen(nullptr, static_cast<UINT>(buffer.GetSize() / sizeof(OLECHAR)));
        if (!protectedBlock) throw std::bad_alloc();
        std::memcpy(protectedBlock, buffer.GetData(), buffer.GetSize());
        text.Attach(protectedBlock);
        return true;
      },
      [&] { SecureSysFreeString(text.m_str); });
}

int UCryptedString::DecryptString(CComBSTR& text) {
  return Run(
      !text.m_str || text.Length() == 0, "UCryptedString::DecryptString",
      "UCryptedString::DecryptString(CComBSTR):Exception!",
      [&](CByteArray& buffer) {
        std::size_t bytes = static_cast<std::size_t>(text.Length()) * sizeof(OLECHAR);
        buffer.SetSize(RoundUp(bytes));
        std::memcpy(buffer.GetData(), text.m_str, bytes);
        text.Empty();  // protected bytes only: nothing to wipe
        // The check works on whole OLECHARs, matching the two-byte terminator that EncryptString
        // stored.
        if (!Unprotect(buffer, sizeof(OLECHAR))) return false;
        BSTR plain = SysAllocStringLen(nullptr, static_cast<UINT>(buffer.GetSize() / sizeof(OLECHAR)));
        if (!plain) throw std::bad_alloc();
        std::memcpy(plain, buffer.GetData(), buffer.GetSize());
        text.Attach(plain);
        return true;
      },
      [&] { SecureSysFreeString(text.m_str); });
}
