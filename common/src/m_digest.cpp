// MD5, HMAC-MD5 and Base64.
#include "m_digest.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <new>

#include "m_log.h"
#include "registry/registry.h"
#include "sysinfo.h"

// ---------------------------------------------------------------------------
// CByteArray

CByteArray::CByteArray(const CByteArray& other) { Append(other.m_pData, other.m_nSize); }

// Copies first and moves afterwards: if the allocation throws, this array still holds its old
// content.
CByteArray& CByteArray::operator=(const CByteArray& other) {
  if (this != &other) {
    CByteArray copy(other);
    *this = std::move(copy);
  }
  return *this;
}

CByteArray::CByteArray(CByteArray&& other) noexcept
    : m_pData(other.m_pData), m_nSize(other.m_nSize), m_nCapacity(other.m_nCapacity) {
  // The source must give up the pointer, or both destructors would free the same block. It is left
  // as a valid empty array.
  other.m_pData = nullptr;
  other.m_nSize = other.m_nCapacity = 0;
}

CByteArray& CByteArray::operator=(CByteArray&& other) noexcept {
  if (this != &other) {
    // Wipes and frees the old content before the pointer is overwritten; the test for
    // self-assignment keeps this from destroying the data about to be taken.
    RemoveAll();
    m_pData = other.m_pData;
    m_nSize = other.m_nSize;
    m_nCapacity = other.m_nCapacity;
    other.m_pData = nullptr;
    other.m_nSize = other.m_nCapacity = 0;
  }
  return *this;
}

CByteArray::~CByteArray() { RemoveAll(); }

void CByteArray::RemoveAll() noexcept {
  if (m_pData) {
    // Wipes the full capacity, not just the used size, and does so before free, after which the
    // bytes could no longer be reached.
    OPENSSL_cleanse(m_pData, m_nCapacity);
    std::free(m_pData);
  }
  m_pData = nullptr;
  m_nSize = m_nCapacity = 0;
}

// Grows by doubling from 16, so a request for 40 bytes gives 64. Pointers from GetData() become
// invalid whenever the block is replaced.
void CByteArray::Reserve(std::size_t n) {
  if (n <= m_nCapacity) return;
  std::size_t capacity = m_nCapacity ? m_nCapacity : 16;
  while (capacity < n) capacity = capacity > SIZE_MAX / 2 ? n : capacity * 2;
  // A new block is used instead of realloc, which may move the data and release the old block
  // unwiped. If malloc fails, the array is unchanged.
  auto* p = static_cast<unsigned char*>(std::malloc(capacity));
  if (!p) throw std::bad_alloc();
  if (m_nSize) std::memcpy(p, m_pData, m_nSize);
  // RemoveAll sets the size to zero, so it is saved first and put back below.
  std::size_t size = m_nSize;
  RemoveAll();
  m_pData = p;
  m_nSize = size;
  m_nCapacity = capacity;
}

void CByteArray::Add(unsigned char b) {
  Reserve(m_nSize + 1);
  m_pData[m_nSize++] = b;
}

// The data must not lie inside this array: when Reserve has to grow, it frees the old block before
// the copy is made.
void CByteArray::Append(const void* data, std::size_t n) {
  if (!n || !data) return;
  Reserve(m_nSize + n);
  std::memcpy(m_pData + m_nSize, data, n);
  m_nSize += n;
}

// New bytes are zero, which the string protection relies on for its terminator and padding.
// Shrinking wipes the cut tail but keeps the capacity.
void CByteArray::SetSize(std::size_t n) {
  if (n > m_nSize) {
    Reserve(n);
    std::memset(m_pData + m_nSize, 0, n - m_nSize);
  } else if (n < m_nSize) {
    OPENSSL_cleanse(m_pData + n, m_nSize - n);
  }
  m_nSize = n;
}

// ---------------------------------------------------------------------------
// CMD5

namespace {

inline std::uint32_t Load32(const unsigned char* p) {
  // Assembles the bytes lowest first, whatever the byte order or alignment of the host: 01 02 03
  // 04 gives 0x04030201.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline void Store32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// n must lie between 1 and 31, as a shift by 32 is undefined. The MD5 steps use 4 to 23.
inline std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// The four rounds of RFC 1321 section 3.4 over consecutive 64-byte blocks.
void Md5Blocks(std::uint32_t state[4], const unsigned char* data, std::size_t blocks) {
  std::uint32_t a0 = state[0], b0 = state[1], c0 = state[2], d0 = state[3];
  for (; blocks; --blocks, data += 64) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = Load32(data + 4 * i);
    // The working copies are changed by the 64 steps, while a0 to d0 keep the values to be added
    // back after the block.
    std::uint32_t a = a0, b = b0, c = c0, d = d0;
// Picks the bits of y where x is set and those of z elsewhere, written without a NOT. G does the
// same with z as the selector.
#define Q9_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define Q9_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define Q9_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define Q9_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// One step: a becomes b + Rotl(a + f(b, c, d) + xk + t, s). The calls rotate the four names
// instead of moving values, so each step updates the next variable. The macro expands to two
// statements and must not follow an if without braces.
#define Q9_MD5_STEP(f, a, b, c, d, xk, t, s) \
  (a) += f((b), (c), (d)) + (xk) + (t);      \
  (a) = Rotl((a), (s)) + (b)
    Q9_MD5_STEP(Q9_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
    Q9_MD5_STEP(Q9_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
    Q9_MD5_STEP(Q9_MD5_F, c, d, a, b, x[2], 0x242070db, 17);
    Q9_MD5_STEP(Q9_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
    Q9_MD5_STEP(Q9_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
    Q9_MD5_STEP(Q9_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
    Q9_MD5_STEP(Q9_MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
    Q9_MD5_STEP(Q9_MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
    Q9_MD5_STEP(Q9_MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
    Q9_MD5_STEP(Q9_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
    Q9_MD5_STEP(Q9_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
    Q9_MD5_STEP(Q9_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
    Q9_MD5_STEP(Q9_MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
    Q9_MD5_STEP(Q9_MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
    Q9_MD5_STEP(Q9_MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
    Q9_MD5_STEP(Q9_MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

    // The second round takes the words in steps of five from x[1], modulo 16: 1, 6, 11, 0 and so
    // on.
    Q9_MD5_STEP(Q9_MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
    Q9_MD5_STEP(Q9_MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
    Q9_MD5_STEP(Q9_MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
    Q9_MD5_STEP(Q9_MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    Q9_MD5_STEP(Q9_MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
    Q9_MD5_STEP(Q9_MD5_G, d, a, b, c, x[10], 0x02441453, 9);
    Q9_MD5_STEP(Q9_MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
    Q9_MD5_STEP(Q9_MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    Q9_MD5_STEP(Q9_MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
    Q9_MD5_STEP(Q9_MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
    Q9_MD5_STEP(Q9_MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
    Q9_MD5_STEP(Q9_MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
    Q9_MD5_STEP(Q9_MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
    Q9_MD5_STEP(Q9_MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    Q9_MD5_STEP(Q9_MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
    Q9_MD5_STEP(Q9_MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    // The third round takes the words in steps of three from x[5]: 5, 8, 11, 14, 1 and so on.
    Q9_MD5_STEP(Q9_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
    Q9_MD5_STEP(Q9_MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
    Q9_MD5_STEP(Q9_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
    Q9_MD5_STEP(Q9_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
    Q9_MD5_STEP(Q9_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
    Q9_MD5_STEP(Q9_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    Q9_MD5_STEP(Q9_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    Q9_MD5_STEP(Q9_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
    Q9_MD5_STEP(Q9_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
    Q9_MD5_STEP(Q9_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
    Q9_MD5_STEP(Q9_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
    Q9_MD5_STEP(Q9_MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
    Q9_MD5_STEP(Q9_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
    Q9_MD5_STEP(Q9_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
    Q9_MD5_STEP(Q9_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    Q9_MD5_STEP(Q9_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

    // The fourth round takes the words in steps of seven from x[0]: 0, 7, 14, 5 and so on.
    Q9_MD5_STEP(Q9_MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
    Q9_MD5_STEP(Q9_MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
    Q9_MD5_STEP(Q9_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
    Q9_MD5_STEP(Q9_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
    Q9_MD5_STEP(Q9_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
    Q9_MD5_STEP(Q9_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    Q9_MD5_STEP(Q9_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
    Q9_MD5_STEP(Q9_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
    Q9_MD5_STEP(Q9_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    Q9_MD5_STEP(Q9_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    Q9_MD5_STEP(Q9_MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
    Q9_MD5_STEP(Q9_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
    Q9_MD5_STEP(Q9_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
    Q9_MD5_STEP(Q9_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
    Q9_MD5_STEP(Q9_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    Q9_MD5_STEP(Q9_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);
#undef Q9_MD5_STEP
#undef Q9_MD5_F
#undef Q9_MD5_G
#undef Q9_MD5_H
#undef Q9_MD5_I
    // Adding the state from before the block makes each block depend on those before it; the sums
    // wrap modulo 2^32 as MD5 requires.
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
  }
  state[0] = a0;
  state[1] = b0;
  state[2] = c0;
  state[3] = d0;
}

}  // namespace

CMD5::~CMD5() { Clear(); }

// Uses OPENSSL_cleanse because a plain memset before the object's end could be optimised away. The
// state is unusable afterwards until Init runs.
void CMD5::Clear() noexcept {
  OPENSSL_cleanse(m_state, sizeof(m_state));
  OPENSSL_cleanse(m_block, sizeof(m_block));
  m_nCount = m_nCountHigh = 0;
}

// Must run before the first Update, and again after Final, which clears the state.
void CMD5::Init() {
  m_state[0] = 0x67452301;
  m_state[1] = 0xefcdab89;
  m_state[2] = 0x98badcfe;
  m_state[3] = 0x10325476;
  m_nCount = m_nCountHigh = 0;
  std::memset(m_block, 0, sizeof(m_block));
}

// Hashes whole blocks at once and keeps the remainder in m_block. With 60 bytes pending and 100
// new ones, 4 complete the block, 64 are hashed directly from the input and 32 are kept.
void CMD5::Update(const void* data, int length) {
  if (!data || length <= 0) return;
  auto* p = static_cast<const unsigned char*>(data);
  std::size_t n = static_cast<std::size_t>(length);
  // The low six bits of the byte count are the fill level of m_block, so no separate field is
  // needed.
  std::size_t used = m_nCount & 63;
  std::uint32_t before = m_nCount;
  m_nCount += static_cast<std::uint32_t>(n);
  // The count wraps at 2^32 bytes. One call adds less than 2^31, so at most one carry can occur.
  if (m_nCount < before) ++m_nCountHigh;
  if (used) {
    std::size_t take = 64 - used;
    if (n < take) {
      std::memcpy(m_block + used, p, n);
      return;
    }
    std::memcpy(m_block + used, p, take);
    Md5Blocks(m_state, m_block, 1);
    p += take;
    n -= take;
  }
  if (n >= 64) {
    Md5Blocks(m_state, p, n / 64);
    p += n & ~static_cast<std::size_t>(63);
    n &= 63;
  }
  if (n) std::memcpy(m_block, p, n);
}

void CMD5::Final(unsigned char* digest) {
  // The length is taken before padding, as the padding must not be counted. The shift by 3 turns
  // bytes into bits.
  std::uint64_t bits = ((static_cast<std::uint64_t>(m_nCountHigh) << 32) | m_nCount) << 3;
  std::size_t used = m_nCount & 63;
  // There is room for this byte, because Update never leaves a full block: used is at most 63
  // here.
  m_block[used++] = 0x80;
  // The last 8 bytes are reserved for the length. A remainder of 55 bytes still fits with its
  // 0x80, while 56 bring used to 57, so this block is filled with zeros and the length goes into
  // another one.
  if (used > 56) {
    std::memset(m_block + used, 0, 64 - used);
    Md5Blocks(m_state, m_block, 1);
    used = 0;
  }
  std::memset(m_block + used, 0, 56 - used);
  // The length goes in with its low word first, matching the byte order of Load32.
  Store32(m_block + 56, static_cast<std::uint32_t>(bits));
  Store32(m_block + 60, static_cast<std::uint32_t>(bits >> 32));
  Md5Blocks(m_state, m_block, 1);
  for (int i = 0; i < 4; ++i) Store32(digest + 4 * i, m_state[i]);
  Clear();
}

void CMD5::Digest(unsigned char* digest, const void* data, int length) {
  Init();
  Update(data, length);
  Final(digest);
}

// ---------------------------------------------------------------------------
// HMAC-MD5

namespace {

// Feeds any length through the 32-bit Update.
void Md5UpdateLong(CMD5& md5, const void* data, std::size_t length) {
  auto* p = static_cast<const unsigned char*>(data);
  while (length) {
    // Update takes an int, so longer input is fed in pieces of at most 2^30 bytes. The digest does
    // not depend on where the input is cut.
    int chunk = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
    md5.Update(p, chunk);
    p += chunk;
    length -= static_cast<std::size_t>(chunk);
  }
}

// The key of "AgentSignatureKey"; false (with the reason logged) when it is missing or unusable.
bool ReadAgentSignatureKey(CByteArray& key) {
  DWORD type = 0;
  DWORD size = 0;
  // Asks for the type and size without a buffer. Accepting any type lets a value of the wrong type
  // reach the log message with its real type.
  LSTATUS rc = RegGetValueA(HKEY_LOCAL_MACHINE, kAgentKeyPath, kAgentSignatureKeyValue,
                            RRF_RT_ANY, &type, nullptr, &size);
  if (rc == ERROR_SUCCESS && type == REG_BINARY && size > 0) {
    key.SetSize(size);
    rc = RegGetValueA(HKEY_LOCAL_MACHINE, kAgentKeyPath, kAgentSignatureKeyValue, RRF_RT_REG_BINARY, &type,
                      key.GetData(), &size);
    if (rc == ERROR_SUCCESS && size > 0) {
      // The second call reports the size it wrote. If the value became shorter between the two
      // calls, the key is cut to match.
      key.SetSize(size);
      return true;
    }
  }
  key.RemoveAll();
  // Success at this point means that the value could be read but is not binary or is empty;
  // otherwise the registry call itself failed.
  if (rc == ERROR_SUCCESS)
    Q9LOG_ERRORF("HmacMd5Signature", "%1 is not a non-empty binary value (type %2, %3 bytes); report not signed",
                 kAgentSignatureKeyValue, static_cast<unsigned int>(type), static_cast<unsigned int>(size));
  else
    Q9LOG_ERRORF("HmacMd5Signature", "Cannot read %1 under HKEY_LOCAL_MACHINE\\%2 (error %3); report not signed",
                 kAgentSignatureKeyValue, kAgentKeyPath, static_cast<int>(rc));
  return false;
}

}  // namespace

void HmacMd5(const void* key, std::size_t keyLength, const void* data, std::size_t length, unsigned char digest[16]) {
  // Zero-filled, so shorter keys are padded to 64 bytes as HMAC demands.
  unsigned char block[64] = {};
  CMD5 md5;
  // A key of exactly 64 bytes is used as it is. One of 65 is replaced by its 16-byte digest,
  // followed by 48 zeros.
  if (keyLength > sizeof(block)) {
    md5.Init();
    Md5UpdateLong(md5, key, keyLength);
    md5.Final(block);
  } else if (keyLength) {
    std::memcpy(block, key, keyLength);
  }
  unsigned char pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  unsigned char inner[16];
  md5.Init();
  md5.Update(pad, 64);
  Md5UpdateLong(md5, data, length);
  md5.Final(inner);
  // Built from block again, not from the inner pad, which is already mixed with 0x36.
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5C;
  // The same object can serve for the outer hash because Init sets the state anew after Final
  // cleared it.
  md5.Init();
  md5.Update(pad, 64);
  md5.Update(inner, 16);
  md5.Final(digest);
  OPENSSL_cleanse(block, sizeof(block));
  OPENSSL_cleanse(pad, sizeof(pad));
  OPENSSL_cleanse(inner, sizeof(inner));
}

CString HmacMd5Signature(const char* text) {
  CByteArray key;
  // An empty result means that no signature could be made; the reason has been logged by then.
  if (!ReadAgentSignatureKey(key)) return CString();
  CString copy(text);
  unsigned char digest[16];
  HmacMd5(key.GetData(), key.GetSize(), copy.GetString(), static_cast<std::size_t>(copy.GetLength()), digest);
  CByteArray bytes;
  bytes.Append(digest, sizeof(digest));
  OPENSSL_cleanse(digest, sizeof(digest));
  CString result;
  // The 16 digest bytes always give 24 characters, ending in "==".
  Base64Encode(bytes.GetData(), static_cast<int>(bytes.GetSize()), result);
  return result;
}

CString GetHostNameBase64() {
  BYTE name[512] = {};
  DWORD size = sizeof(name);
  CString result;
  // The size is checked against the buffer before it is used as a length. On failure the result
  // stays empty.
  if (GetUTF8HostName(name, &size) && size <= sizeof(name)) Base64Encode(name, static_cast<int>(size), result);
  return result;
}

// ---------------------------------------------------------------------------
// Base64

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// This marker and the next lie above 63, so one comparison tells them apart from the alphabet's
// values.
constexpr unsigned char kNotInAlphabet = 127;  // skipped
constexpr unsigned char kEndOfText = 255;       // the terminator and bytes of 0x80 and above end the walk

// Built at compile time: one table for the life of the process, nothing to race on.
struct DecodeTable {
  unsigned char v[256];
  constexpr DecodeTable() : v() {
    // Marks everything first; the next loop then overwrites the 64 alphabet entries. '=' keeps the
    // skip mark, as do spaces and line breaks.
    for (int i = 0; i < 256; ++i) v[i] = i == 0 || i >= 0x80 ? kEndOfText : kNotInAlphabet;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  }
};
constexpr DecodeTable kDecode;

}  // namespace

// Appends to text and returns the number of characters added. Null data or a length of zero or
// less leaves text as it is and returns 0.
int Base64Encode(const void* data, int length, CString& text) {
  if (!data || length <= 0) return 0;
  // Keeps the computation of n below within an int, since the output is a third longer than the
  // input.
  if (length > (INT_MAX / 4) * 3 - 3) throw std::bad_alloc();
  auto* p = static_cast<const unsigned char*>(data);
  int n = ((length + 2) / 3) * 4;
  int old = text.GetLength();
  if (old > INT_MAX - n) throw std::bad_alloc();
  char* out = text.GetBuffer(old + n) + old;
  int full = length / 3;
  for (int i = 0; i < full; ++i, p += 3, out += 4) {
    // Packs three bytes into 24 bits and cuts them into four groups of six: "Man" is 0x4D616E and
    // gives "TWFu".
    std::uint32_t v = static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = kAlphabet[v & 63];
  }
  int rest = length - full * 3;
  // One leftover byte gives two characters and "==": "M" becomes "TQ==". Two give three characters
  // and one "=": "Ma" becomes "TWE=".
  if (rest == 1) {
    out[0] = kAlphabet[p[0] >> 2];
    out[1] = kAlphabet[(p[0] & 3) << 4];
    out[2] = out[3] = '=';
  } else if (rest == 2) {
    out[0] = kAlphabet[p[0] >> 2];
    out[1] = kAlphabet[((p[0] & 3) << 4) | (p[1] >> 4)];
    out[2] = kAlphabet[(p[1] & 15) << 2];
    out[3] = '=';
  }
  text.ReleaseBuffer(old + n);
  return n;
}

CString Base64EncodeString(const char* text) {
  CString result;
  if (text) Base64Encode(text, static_cast<int>(std::strlen(text)), result);
  return result;
}

// Appends the decoded bytes and returns how many were added. Characters outside the alphabet are
// skipped without an error, so the count is the only sign of how much was usable.
int Base64Decode(const char* text, CByteArray& bytes) {
  if (!text) return 0;
  // Kept as an offset because SetSize may move the block; the write pointer is taken only
  // afterwards.
  std::size_t start = bytes.GetSize();
  std::size_t len = std::strlen(text);
  // Room for the largest result; the array is cut to what was written.
  bytes.SetSize(start + (len / 4) * 3 + 3);
  unsigned char* out = bytes.GetData() + start;
  auto* in = reinterpret_cast<const unsigned char*>(text);
  std::uint32_t acc = 0;
  int pending = 0;
  std::size_t i = 0;
  while (true) {
    // Whole groups of four alphabet characters, the common case, in one step.
    while (pending == 0 && i + 4 <= len) {
      unsigned a = kDecode.v[in[i]], b = kDecode.v[in[i + 1]], c = kDecode.v[in[i + 2]], d = kDecode.v[in[i + 3]];
      // Alphabet values use only the low six bits, so the combined value reaches 64 exactly when
      // at least one of the four is a marker. The loop below then handles the characters singly.
      if ((a | b | c | d) >= 64) break;
      std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
      out[0] = static_cast<unsigned char>(v >> 16);
      out[1] = static_cast<unsigned char>(v >> 8);
      out[2] = static_cast<unsigned char>(v);
      out += 3;
      i += 4;
    }
    // Once the input is used up this reads the terminating zero, whose table entry ends the loop.
    unsigned char v = kDecode.v[in[i]];
    if (v == kEndOfText) break;
    ++i;
    // Goes back to the outer loop, so after a line break between groups the fast path takes over
    // again.
    if (v == kNotInAlphabet) continue;
    acc = (acc << 6) | v;
    if (++pending == 4) {
      *out++ = static_cast<unsigned char>(acc >> 16);
      *out++ = static_cast<unsigned char>(acc >> 8);
      *out++ = static_cast<unsigned char>(acc);
      acc = 0;
      pending = 0;
    }
  }
  // Two leftover characters hold 12 bits, of which the upper 8 form a byte; three hold 18 bits and
  // give two bytes, so "TWE=" returns to "Ma". A single leftover character has only 6 bits and is
  // dropped.
  if (pending == 2) {
    *out++ = static_cast<unsigned char>(acc >> 4);
  } else if (pending == 3) {
    *out++ = static_cast<unsigned char>(acc >> 10);
    *out++ = static_cast<unsigned char>(acc >> 2);
  }
  std::size_t written = static_cast<std::size_t>(out - (bytes.GetData() + start));
  // Cuts off the unused reserve, so later appends start right after the decoded bytes.
  bytes.SetSize(start + written);
  return static_cast<int>(written);
}
