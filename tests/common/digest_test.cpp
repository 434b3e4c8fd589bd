// MD5, HMAC-MD5 and Base64 against the published vectors and against OpenSSL.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "capture_log.h"
#include "private_folder_fixture.h"
#include "m_digest.h"

namespace {

// Checks the MD5, HMAC and Base64 routines against fixed vectors, and on pseudo-random input
// against OpenSSL. The helpers bring both sides to comparable text: digests as lower-case hex,
// decoded arrays as strings with explicit length. The signature tests join the parts: a key is
// stored as a machine setting, the text is signed with it, and the result must equal the Base64
// form of the known HMAC digest. The remaining cases pin down edge behaviour, such as null or
// empty input and output that is appended instead of replaced.
std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Takes the one-call route: Digest needs no Init before it, unlike Update and Final.
std::string Md5Hex(const std::string& data) {
  CMD5 md5;
  unsigned char d[16];
  md5.Digest(d, data.data(), static_cast<int>(data.size()));
  return Hex(d, 16);
}

std::string OpenSslMd5Hex(const std::vector<unsigned char>& data) {
  unsigned char d[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  return Hex(d, n);
}

std::string OpenSslBase64(const std::string& bytes) {
  // Each started group of 3 bytes gives 4 characters, and EVP_EncodeBlock adds a terminator it
  // does not count. For 16 bytes that is 4 * 6 + 1 = 25 of room and a return of 24.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Decode(const char* text, int* count = nullptr) {
  CByteArray bytes;
  int n = Base64Decode(text, bytes);
  if (count) *count = n;
  // The explicit length keeps zero bytes, which the random round trip can produce.
  return std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize());
}

}  // namespace

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char* input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.input), c.digest) << '"' << c.input << '"';
}

// Any split of the input into Update calls gives OpenSSL's digest, across the
// 55/56/64-byte padding boundaries and for inputs of many blocks.
TEST(Md5, IncrementalUpdatesMatchOpenSsl) {
  // The fixed seed repeats the same data and splits on each run, so a failure can be reproduced.
  std::mt19937 rng(42);
  // MD5 adds one marker byte and an 8-byte length: 55 + 9 = 64 still fits one block, 56 needs a
  // second. The same edge returns at 119 and 120.
  for (std::size_t size : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 65537u}) {
    std::vector<unsigned char> data(size);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    CMD5 md5;
    md5.Init();
    std::size_t pos = 0;
    while (pos < size) {
      // The remainder can be 0, so empty updates are mixed in; pos then stays put and the loop
      // draws again.
      std::size_t chunk = std::min<std::size_t>(size - pos, rng() % 150);
      md5.Update(data.data() + pos, static_cast<int>(chunk));
      pos += chunk;
    }
    unsigned char d[16];
    md5.Final(d);
    EXPECT_EQ(Hex(d, 16), OpenSslMd5Hex(data)) << size;
  }
}

// The digest must be that of "abc" alone, so the three calls after it may neither add data nor
// change the length that Final appends.
TEST(Md5, NullOrNonPositiveLengthAddsNothing) {
  CMD5 md5;
  md5.Init();
  md5.Update("abc", 3);
  md5.Update("zzz", -1);
  md5.Update("zzz", 0);
  md5.Update(nullptr, 5);
  unsigned char d[16];
  md5.Final(d);
  EXPECT_EQ(Hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5.GetDigestBits(), 128);
}

// Final wipes the state words and the count, so the digest has to be taken from its output buffer,
// and the object needs a new start before it is used again.
TEST(Md5, FinalClearsTheState) {
  CMD5 md5;
  md5.Init();
  md5.Update("abc", 3);
  unsigned char d[16];
  md5.Final(d);
  for (auto w : md5.m_state) EXPECT_EQ(w, 0u);
  EXPECT_EQ(md5.m_nCount, 0u);
  // Initialised again, the object is as new.
  md5.Digest(d, "abc", 3);
  EXPECT_EQ(Hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(HmacMd5, Rfc2202Vectors) {
  // The 80-byte key exceeds MD5's 64-byte block, so HMAC first hashes it down to 16 bytes; the
  // others are padded with zeros.
  const std::string k16b(16, '\x0b'), k16a(16, '\xaa'), k16c(16, '\x0c'), k80(80, '\xaa');
  std::string k25;
  for (int i = 1; i <= 25; ++i) k25 += static_cast<char>(i);
  // The truncation vector is expected with its full 16 bytes, as HmacMd5 does not shorten the
  // digest.
  const struct {
    std::string key, data;
    const char* digest;
  } cases[] = {
      {k16b, "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {k16a, std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      {k25, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
      {k16c, "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
      {k80, "Test Using Larger Than Block-Size Key - Hash Key First", "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {k80, "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases) {
    unsigned char d[16];
    HmacMd5(c.key.data(), c.key.size(), c.data.data(), c.data.size(), d);
    EXPECT_EQ(Hex(d, 16), c.digest) << c.data;
  }
}

class SignatureTest : public PrivateFolderTest {
 protected:
  // Stores the key as REG_BINARY with its exact length; a REG_SZ value is refused, as a later case
  // shows.
  void SetKey(const std::string& key) {
    SetMachineValue(kAgentKeyPath, kAgentSignatureKeyValue, REG_BINARY, key.data(), static_cast<DWORD>(key.size()));
  }
};

// The signature is the Base64 text of the RFC 2202 digests under the keys the setting holds.
TEST_F(SignatureTest, SignsWithTheKeyOfTheSetting) {
  const struct {
    std::string key, data;
    const char* digestHex;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
  };
  // The key changes between rows within one process, so a signature must follow the setting's
  // present value.
  for (const auto& c : cases) {
    SetKey(c.key);
    std::string digest;
    // Turns two hex digits at a time into a byte, "92" into 0x92, so that OpenSSL encodes the raw
    // digest and not its hex text.
    for (int i = 0; i < 16; ++i) digest += static_cast<char>(std::stoi(std::string(c.digestHex + 2 * i, 2), nullptr, 16));
    CString sig = HmacMd5Signature(c.data.c_str());
    EXPECT_EQ(std::string(sig.GetString()), OpenSslBase64(digest)) << c.data;
    EXPECT_EQ(sig.GetLength(), 24);
  }
}

TEST_F(SignatureTest, NullTextSignsAsEmpty) {
  SetKey("Jefe");
  CString a = HmacMd5Signature(nullptr);
  EXPECT_EQ(a.GetLength(), 24);
  // 16 bytes leave one over after five groups of three, and that last group is padded with two
  // signs.
  EXPECT_EQ(a.Right(2), CString("=="));
  EXPECT_EQ(a, HmacMd5Signature(""));
}

// No built-in key: without the setting, or with an unusable one, nothing is signed and an error is logged.
TEST_F(SignatureTest, MissingOrUnusableKeyFailsWithAnError) {
  {
    CaptureLog log;
    EXPECT_TRUE(HmacMd5Signature("session=1").IsEmpty());
    ASSERT_EQ(log.lines.size(), 1u);
    // Searching backwards from position 0 can match just at the start, so this tests the prefix of
    // the log line.
    EXPECT_EQ(log.lines[0].rfind("1, ", 0), 0u) << log.lines[0];
    EXPECT_NE(log.lines[0].find("AgentSignatureKey"), std::string::npos);
  }
  SetMachineValue(kAgentKeyPath, kAgentSignatureKeyValue, REG_SZ, "text", 5);
  {
    CaptureLog log;
    EXPECT_TRUE(HmacMd5Signature("session=1").IsEmpty());
    EXPECT_EQ(log.lines.size(), 1u);
  }
  // The right type but no bytes: an empty key is refused and not used for signing.
  SetMachineValue(kAgentKeyPath, kAgentSignatureKeyValue, REG_BINARY, "", 0);
  EXPECT_TRUE(HmacMd5Signature("session=1").IsEmpty());
}

TEST(Base64, Rfc4648Vectors) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
               {"ab", "YWI="}};
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(Base64EncodeString(c.plain).GetString()), c.encoded) << c.plain;
    EXPECT_EQ(Decode(c.encoded), c.plain) << c.encoded;
  }
  EXPECT_TRUE(Base64EncodeString(nullptr).IsEmpty());
}

TEST(Base64, EncodeAppendsAndCounts) {
  CString text("x:");
  // The return value counts the 8 characters added, not the 10 the text then holds.
  EXPECT_EQ(Base64Encode("foob", 4, text), 8);
  EXPECT_EQ(text, CString("x:Zm9vYg=="));
  EXPECT_EQ(Base64Encode("foob", 0, text), 0);
  EXPECT_EQ(Base64Encode(nullptr, 3, text), 0);
  EXPECT_EQ(text, CString("x:Zm9vYg=="));
}

// Foreign characters are skipped, the walk stops at a byte of 0x80 or above,
// an incomplete last group decodes as far as it goes.
TEST(Base64, DecodeIsLenient) {
  // Three characters carry 18 bits, so "YWJ" yields two whole bytes, while the 6 bits of "Y" yield
  // none. An equals sign is skipped like other foreign characters and does not end the text. The
  // \x80 escape ends before Y because Y is no hex digit; a letter from A to F there would become
  // part of it.
  const struct {
    const char* text;
    std::string plain;
  } cases[] = {
      {"YWI=", "ab"},       {"YW\r\nI=", "ab"},    {"YWJ", "ab"},          {"Y", ""},
      {"Y W J j", "abc"},   {"YWJj\x80YWJj", "abc"}, {"==YW=Jj==", "abc"}, {"", ""},
      {"Zm9v!Ym\tFy", "foobar"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text), c.plain) << c.text;
  // Starts at -1 so that the 0 checked below must come from the call.
  int n = -1;
  EXPECT_EQ(Decode(nullptr, &n), "");
  EXPECT_EQ(n, 0);
}

TEST(Base64, DecodeAppendsToTheArray) {
  CByteArray bytes;
  bytes.Add('>');
  // Returns the 3 bytes decoded, though the array holds 4 with the one already there.
  EXPECT_EQ(Base64Decode("Zm9v", bytes), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.GetData()), bytes.GetSize()), ">foo");
}

TEST(Base64, RandomBytesRoundTripAndMatchOpenSsl) {
  std::mt19937 rng(7);
  // Steps of 7 pass through the three possible remainders of a division by 3 (0, 7 and 14 leave 0,
  // 1 and 2), so each form of padding occurs.
  for (int size = 0; size < 300; size += 7) {
    std::string bytes(static_cast<std::size_t>(size), '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    CString text;
    Base64Encode(bytes.data(), size, text);
    EXPECT_EQ(std::string(text.GetString()), OpenSslBase64(bytes));
    EXPECT_EQ(Decode(text.GetString()), bytes);
  }
}

TEST(HostName, Base64OfTheComputerName) {
  // Zeroed and filled to at most one byte less than its size, so the name is terminated even if
  // gethostname cuts it.
  char name[512] = {};
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  EXPECT_EQ(Decode(GetHostNameBase64().GetString()), std::string(name));
}
