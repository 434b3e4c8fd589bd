/*
 * Seals byte strings into self-contained blobs with AES-256-GCM and opens them again, under one
 * random 32-byte key per user that lives in a private file. Sealing creates that file on first
 * need; opening only reads it. A blob is a 9-byte header, the UTF-16 description, a 12-byte nonce,
 * the ciphertext and a 16-byte tag; the description stays readable but is bound to the tag. Both
 * directions pass header and entropy through the same helper, so its order is part of the format.
 * The same user key, mixed with the boot id, also yields a key and IV that hold until the next
 * boot.
 */
#include "crypt/dpapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "win/fileio.h"
#include "win/userenv.h"

namespace q9crypt {
namespace {

constexpr char kBlobMagic[4] = {'Q', '9', 'D', 'P'};
constexpr BYTE kBlobVersion = 1;
constexpr char kKeyMagic[4] = {'Q', '9', 'U', 'K'};
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kKeyFileBytes = sizeof(kKeyMagic) + kKeyBytes;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kHeaderBytes = sizeof(kBlobMagic) + 1 + 4;
// Profile values and digests: far below this.
constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// A relative XDG_CONFIG_HOME is ignored in favour of ~/.config. Trailing slashes are dropped, so
// "/home/u/cfg//" gives "/home/u/cfg/q9".
std::string KeyFolder() {
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') base = x;
  else base = win::HomeFolder() + "/.config";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/q9";
}

// Creates each missing level from the top and returns 0 or an errno. The search starts one past
// the last slash, so the leading one is skipped: "/a/b" makes "/a", then "/a/b". Levels that exist
// are left as they are.
int MakeFolders(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// End of file before length bytes counts as failure, so true means the buffer is completely
// filled.
bool ReadAll(int fd, BYTE* out, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    ssize_t n = ::read(fd, out + got, length - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads the key file. ERROR_FILE_NOT_FOUND when there is none; any file that is
// not the user's own, private, plain key file is refused.
DWORD ReadKey(const std::string& path, SecretBytes& key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // With O_NOFOLLOW a symbolic link in the last path component fails with ELOOP, which is reported
  // as a refusal and not as a missing file, so no new key is made for it.
  if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : (errno == ELOOP ? ERROR_ACCESS_DENIED : Win32FromErrno(errno));
  struct stat st {};
  DWORD result = ERROR_SUCCESS;
  BYTE buffer[kKeyFileBytes];
  // The checks run on the open descriptor, so they hold for the very file that is read, even if
  // the path is replaced meanwhile. key is set only when all of them pass.
  if (::fstat(fd, &st) != 0) result = Win32FromErrno(errno);
  else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) result = ERROR_ACCESS_DENIED;
  else if (static_cast<std::size_t>(st.st_size) != kKeyFileBytes || !ReadAll(fd, buffer, kKeyFileBytes) ||
           std::memcmp(buffer, kKeyMagic, sizeof(kKeyMagic)) != 0)
    result = ERROR_INVALID_DATA;
  else key.Assign(buffer + sizeof(kKeyMagic), kKeyBytes);
  OPENSSL_cleanse(buffer, sizeof(buffer));
  ::close(fd);
  return result;
}

// Makes the key file when there is none. Two processes that start at once
// agree on one key: the new file is complete before it is linked under its
// name, and whoever links second takes the first one's key.
DWORD CreateKey(const std::string& path) {
  std::string folder = path.substr(0, path.rfind('/'));
  if (int e = MakeFolders(folder)) return Win32FromErrno(e);
  // The temporary file sits in the key's own folder because link() cannot cross file systems.
  std::string temp = folder + "/.userkey.XXXXXX";
  int fd = ::mkstemp(temp.data());  // 0600
  if (fd < 0) return Win32FromErrno(errno);
  BYTE buffer[kKeyFileBytes];
  std::memcpy(buffer, kKeyMagic, sizeof(kKeyMagic));
  DWORD result = ERROR_SUCCESS;
  if (RAND_bytes(buffer + sizeof(kKeyMagic), static_cast<int>(kKeyBytes)) != 1) result = ERROR_INTERNAL_ERROR;
  else if (!win::WriteAll(fd, buffer, sizeof(buffer)) || ::fsync(fd) != 0) result = Win32FromErrno(errno ? errno : EIO);
  OPENSSL_cleanse(buffer, sizeof(buffer));
  if (::close(fd) != 0 && result == ERROR_SUCCESS) result = Win32FromErrno(errno);
  // link() never replaces an existing name. EEXIST means another process was first, which counts
  // as success; the temporary name is removed in either case.
  if (result == ERROR_SUCCESS && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST)
    result = Win32FromErrno(errno);
  ::unlink(temp.c_str());
  if (result == ERROR_SUCCESS) {
    // Syncing the folder makes the new name itself survive a crash. It is best effort: the key
    // file is already in place, so a failure here is not reported.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  return result;
}

// After creating, the file is read back instead of using the bytes just generated, because another
// process may have linked its key first. With create false a missing file stays
// ERROR_FILE_NOT_FOUND.
DWORD UserKey(bool create, SecretBytes& key) {
  std::string path = UserKeyFilePath();
  DWORD r = ReadKey(path, key);
  if (r == ERROR_FILE_NOT_FOUND && create) {
    r = CreateKey(path);
    if (r == ERROR_SUCCESS) r = ReadKey(path, key);
  }
  return r;
}

// Least significant byte first, whatever the machine's order: 300 (0x12C) becomes 2C 01 00 00.
// GetLength reverses it.
void PutLength(std::vector<BYTE>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

std::uint32_t GetLength(const BYTE* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A null output pointer makes EVP_CipherUpdate take the bytes as authenticated data only. The call
// follows the direction set in ctx, so it serves both sealing and opening, and must come before
// any payload bytes.
bool AddAad(EVP_CIPHER_CTX* ctx, const BYTE* header, std::size_t headerLength, const BYTE* entropy,
            std::size_t entropyLength) {
  int n = 0;
  if (EVP_CipherUpdate(ctx, nullptr, &n, header, static_cast<int>(headerLength)) != 1) return false;
  // The entropy's length goes in too, so that no split of header and entropy
  // can stand for another.
  BYTE length[4];
  for (int i = 0; i < 4; ++i) length[i] = static_cast<BYTE>(entropyLength >> (8 * i));
  if (EVP_CipherUpdate(ctx, nullptr, &n, length, 4) != 1) return false;
  return entropyLength == 0 || EVP_CipherUpdate(ctx, nullptr, &n, entropy, static_cast<int>(entropyLength)) == 1;
}

}  // namespace

// The old bytes are wiped before the buffer is taken over; a plain vector move would free them
// with their content intact.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Clear();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

// data must not point into this object, since Clear wipes the old bytes before the copy.
void SecretBytes::Assign(const BYTE* data, std::size_t length) {
  Clear();
  bytes_.assign(data, data + length);
}

void SecretBytes::Clear() noexcept {
  // The wipe has to come first: after clear() the size is 0 and the old content could no longer be
  // reached through the vector.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
  bytes_.shrink_to_fit();
}

std::string UserKeyFilePath() { return KeyFolder() + "/userkey"; }

// Processes of the same user get equal results within one boot, since both inputs, the key file
// and the boot id, are then the same. Creates the user key if there is none.
bool CrossProcessMemoryKey(BYTE key[32], BYTE iv[16]) {
  SecretBytes user;
  if (DWORD r = UserKey(true, user); r != ERROR_SUCCESS) return Fail(r);
  char boot[64] = {};
  int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ERROR_NOT_SUPPORTED);
  ssize_t n = ::read(fd, boot, sizeof(boot) - 1);
  ::close(fd);
  if (n <= 0) return Fail(ERROR_NOT_SUPPORTED);
  auto derive = [&](const char* label, BYTE* out, std::size_t length) {
    // The label keeps the two outputs independent, and the zero byte marks where it ends.
    // HMAC-SHA256 gives 32 bytes: the key takes them all, the IV the first 16 of its own run.
    std::string input = std::string(label) + '\0' + std::string(boot, static_cast<std::size_t>(n));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (!HMAC(EVP_sha256(), user.data(), static_cast<int>(user.size()), reinterpret_cast<const unsigned char*>(input.data()),
              input.size(), mac, &macLength) ||
        macLength < length)
      return false;
    std::memcpy(out, mac, length);
    OPENSSL_cleanse(mac, sizeof(mac));
    return true;
  };
  // If the second derivation fails, the first result is wiped too, so the caller never keeps half
  // a pair.
  if (!derive("q9 cross-process memory key", key, 32) || !derive("q9 cross-process memory iv", iv, 16)) {
    OPENSSL_cleanse(key, 32);
    OPENSSL_cleanse(iv, 16);
    return Fail(ERROR_INTERNAL_ERROR);
  }
  return true;
}

bool CryptProtectData(const BYTE* data, std::size_t length, const char16_t* description, const BYTE* entropy,
                      std::size_t entropyLength, DWORD flags, std::vector<BYTE>& blob) {
  blob.clear();
  // A null pointer is accepted only with length 0. The upper bound also keeps the later casts of
  // both lengths to int in range.
  if ((!data && length) || (!entropy && entropyLength) || length > kMaxBytes || entropyLength > kMaxBytes)
    return Fail(ERROR_INVALID_PARAMETER);
  SecretBytes key;
  if (DWORD r = UserKey(true, key); r != ERROR_SUCCESS) return Fail(r);

  std::u16string desc = description ? std::u16string(description) : std::u16string();
  std::vector<BYTE> out(kBlobMagic, kBlobMagic + sizeof(kBlobMagic));
  out.push_back(kBlobVersion);
  PutLength(out, static_cast<std::uint32_t>(desc.size() * 2));
  for (char16_t c : desc) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  std::size_t headerLength = out.size();
  // A fresh nonce for each call is essential: GCM loses its protection when a nonce repeats under
  // one key. It also makes two blobs of the same data differ.
  BYTE nonce[kNonceBytes];
  if (RAND_bytes(nonce, sizeof(nonce)) != 1) return Fail(ERROR_INTERNAL_ERROR);
  out.insert(out.end(), nonce, nonce + sizeof(nonce));

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  BYTE tail[16];  // GCM ends with no further output
  std::size_t sealedAt = out.size();
  // For a 2-character description and 5 data bytes: header 9 + 4 = 13, nonce at 13, ciphertext at
  // 25, tag at 30, 46 bytes in all.
  out.resize(sealedAt + length + kTagBytes);
  int n = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            AddAad(ctx.get(), out.data(), headerLength, entropy, entropyLength) &&
            (length == 0 || EVP_EncryptUpdate(ctx.get(), out.data() + sealedAt, &n, data, static_cast<int>(length)) == 1) &&
            EVP_EncryptFinal_ex(ctx.get(), tail, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                                out.data() + sealedAt + length) == 1;
  if (!ok) return Fail(ERROR_INTERNAL_ERROR);
  // Handed over only on success; after a failure blob stays empty from the clear at the top.
  blob = std::move(out);
  (void)flags;
  return true;
}

bool CryptUnprotectData(const BYTE* blob, std::size_t length, const BYTE* entropy, std::size_t entropyLength,
                        DWORD flags, SecretBytes& data, std::u16string* description) {
  data.Clear();
  if (description) description->clear();
  if ((!blob && length) || (!entropy && entropyLength) || entropyLength > kMaxBytes) return Fail(ERROR_INVALID_PARAMETER);
  if (length < kHeaderBytes + kNonceBytes + kTagBytes || length > kMaxBytes ||
      std::memcmp(blob, kBlobMagic, sizeof(kBlobMagic)) != 0 || blob[4] != kBlobVersion)
    return Fail(ERROR_INVALID_DATA);
  std::size_t descBytes = GetLength(blob + 5);
  // The minimum of 9 + 12 + 16 = 37 bytes was checked above, so the subtraction cannot wrap. An
  // odd count cannot be whole UTF-16 units.
  if (descBytes % 2 != 0 || descBytes > length - (kHeaderBytes + kNonceBytes + kTagBytes)) return Fail(ERROR_INVALID_DATA);
  std::size_t headerLength = kHeaderBytes + descBytes;
  const BYTE* nonce = blob + headerLength;
  const BYTE* sealed = nonce + kNonceBytes;
  // A 46-byte blob with 4 description bytes leaves 46 - 13 - 12 - 16 = 5 bytes of ciphertext.
  std::size_t sealedLength = length - headerLength - kNonceBytes - kTagBytes;
  const BYTE* tag = sealed + sealedLength;

  SecretBytes key;
  // Without a key file nothing was ever protected for this user.
  if (DWORD r = UserKey(false, key); r != ERROR_SUCCESS)
    return Fail(r == ERROR_FILE_NOT_FOUND ? ERROR_INVALID_DATA : r);

  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  SecretBytes plain;
  std::vector<BYTE> zeros(sealedLength);
  // Sizes the output buffer; decryption then writes straight into memory that is wiped when
  // cleared.
  plain.Assign(zeros.data(), zeros.size());
  BYTE tagCopy[kTagBytes];
  std::memcpy(tagCopy, tag, kTagBytes);
  BYTE tail[16];  // GCM ends with no further output
  int n = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            AddAad(ctx.get(), blob, headerLength, entropy, entropyLength) &&
            (sealedLength == 0 ||
             EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed, static_cast<int>(sealedLength)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tagCopy) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), tail, &n) == 1;
  // The final call is what checks the tag. A changed blob, other entropy or another user key all
  // end here with the same error.
  if (!ok) return Fail(ERROR_INVALID_DATA);
  if (description) {
    description->resize(descBytes / 2);
    for (std::size_t i = 0; i < descBytes / 2; ++i)
      (*description)[i] = static_cast<char16_t>(blob[kHeaderBytes + 2 * i] | blob[kHeaderBytes + 2 * i + 1] << 8);
  }
  // Until the tag has matched, the decrypted bytes stay in plain, so data and description are
  // filled only from an authenticated blob.
  data = std::move(plain);
  (void)flags;
  return true;
}

}  // namespace q9crypt
