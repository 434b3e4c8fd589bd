// Protected strings: sizes, round trips, and the failure paths that must not
// leave plain or half-decrypted bytes behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "capture_log.h"
#include "m_crypted.h"
#include "m_digest.h"

namespace {

// Sends narrow and wide strings through UCryptedString and checks sizes, content and what remains
// after a failure. Both directions work in place and return nonzero on success, so a test compares
// with a separate copy of the plain text. Wide values are compared by a fixed number of units,
// because an encrypted one need not end in a zero where the text did.
std::u16string Wide(const char16_t* p, std::size_t n) { return std::u16string(p, n); }

// The switch is global, so the destructor turns protection back on even when an ASSERT leaves the
// test early. Protected values a test needs have to be made before this object.
struct ProtectionOff {
  ProtectionOff() { q9protect::SetUnavailableForTests(true); }
  ~ProtectionOff() { q9protect::SetUnavailableForTests(false); }
};

}  // namespace

TEST(CryptedString, SizesFollowTheBlockLength) {
  // The text and its terminator are rounded up to 16-byte blocks, then encoded in Base64. 15
  // characters make 16 bytes and 24 characters; 16 need 17 bytes, so 32 and then 44; 32 need 33,
  // so 48 and then 64 without padding.
  const struct {
    int chars;
    int base64Length;
    const char* ending;
  } cases[] = {{1, 24, "=="}, {15, 24, "=="}, {16, 44, "="}, {31, 44, "="}, {32, 64, ""}, {47, 64, ""}};
  for (const auto& c : cases) {
    CString text(std::string(static_cast<std::size_t>(c.chars), 'p').c_str());
    ASSERT_NE(UCryptedString::EncryptString(text), 0);
    EXPECT_EQ(text.GetLength(), c.base64Length) << c.chars;
    EXPECT_EQ(std::string(text.Right(static_cast<int>(std::strlen(c.ending))).GetString()), c.ending);
    // The character just before the expected ending must not be '=', which rules out longer
    // padding.
    EXPECT_NE(text.Right(static_cast<int>(std::strlen(c.ending)) + 1)[0], '=');
  }
}

TEST(CryptedString, RoundTripsAnyText) {
  // Covers percent signs, which a printf-style call would read as formats, bytes outside ASCII,
  // and lengths of 15 and 16 on either side of a block edge.
  const char* texts[] = {"a", "p@ss%word%1", "%s%n%d", "gr\xc3\xbc\xc3\x9f Gott \xe2\x82\xac",
                         "exactly 15 char", "exactly sixteen!", "\x01\x7f\xff"};
  for (const char* t : texts) {
    CString text(t);
    ASSERT_NE(UCryptedString::EncryptString(text), 0);
    EXPECT_NE(text, CString(t));
    ASSERT_NE(UCryptedString::DecryptString(text), 0);
    EXPECT_EQ(text, CString(t));
  }
  std::string big(5000, 'x');
  CString text(big.c_str());
  ASSERT_NE(UCryptedString::EncryptString(text), 0);
  ASSERT_NE(UCryptedString::DecryptString(text), 0);
  EXPECT_EQ(std::string(text.GetString()), big);
}

// The stored form is not the text merely padded and encoded.
TEST(CryptedString, ProtectedFormHidesTheText) {
  CString text("hunter2-hunter2-hunter2");
  ASSERT_NE(UCryptedString::EncryptString(text), 0);
  CByteArray raw;
  Base64Decode(text.GetString(), raw);
  // 23 characters and the terminator are 24 bytes, which fill two blocks.
  ASSERT_EQ(raw.GetSize(), 32u);
  std::string bytes(reinterpret_cast<const char*>(raw.GetData()), raw.GetSize());
  EXPECT_EQ(bytes.find("hunter"), std::string::npos);
}

TEST(CryptedString, EmptyValuesStayEmptyAndSucceed) {
  CString text;
  EXPECT_NE(UCryptedString::EncryptString(text), 0);
  EXPECT_TRUE(text.IsEmpty());
  EXPECT_NE(UCryptedString::DecryptString(text), 0);
  EXPECT_TRUE(text.IsEmpty());
  CComBSTR wide;
  EXPECT_NE(UCryptedString::EncryptString(wide), 0);
  // The wide value stays a null pointer instead of becoming an allocated empty string.
  EXPECT_EQ(wide.m_str, nullptr);
}

// Without protection nothing is reported as done, and nothing plain is left.
TEST(CryptedString, UnavailableProtectionFailsAndLeavesNothing) {
  CString protectedText("secret");
  // Encrypted while protection still works, so the later decryption fails for want of protection
  // and not because of its input.
  ASSERT_NE(UCryptedString::EncryptString(protectedText), 0);
  CComBSTR wide(u"secret");
  ProtectionOff off;
  CaptureLog log;
  CString text("secret");
  EXPECT_EQ(UCryptedString::EncryptString(text), 0);
  EXPECT_TRUE(text.IsEmpty());
  EXPECT_EQ(UCryptedString::DecryptString(protectedText), 0);
  EXPECT_TRUE(protectedText.IsEmpty());
  EXPECT_EQ(UCryptedString::EncryptString(wide), 0);
  EXPECT_EQ(wide.m_str, nullptr);
  EXPECT_FALSE(log.lines.empty());
  // The failures have to be logged, but no line may carry the plain text.
  for (const auto& l : log.lines) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

// Text that is no protected form (nothing decodable, or no terminator inside)
// fails and leaves the value empty, never garbage.
TEST(CryptedString, InvalidProtectedFormsFail) {
  const char* inputs[] = {"!!!!", "===="};
  for (const char* in : inputs) {
    CString text(in);
    EXPECT_EQ(UCryptedString::DecryptString(text), 0) << in;
    EXPECT_TRUE(text.IsEmpty());
  }
  // Whatever a corrupted form gives, a success never carries bytes past a terminator.
  CString text("0123456789abcdef0123456789");
  ASSERT_NE(UCryptedString::EncryptString(text), 0);
  CByteArray raw;
  Base64Decode(text.GetString(), raw);
  // Changes the first block only. The 26 characters and terminator fill 32 bytes, so a decryption
  // that still succeeds must find its terminator within them and give fewer than 32 characters.
  raw[0] ^= 0x55;
  CString corrupted;
  Base64Encode(raw.GetData(), static_cast<int>(raw.GetSize()), corrupted);
  if (UCryptedString::DecryptString(corrupted)) EXPECT_LT(corrupted.GetLength(), 32);
  else EXPECT_TRUE(corrupted.IsEmpty());
  EXPECT_NE(corrupted, CString("0123456789abcdef0123456789"));
}

TEST(CryptedString, WideValueKeepsBlockSizes) {
  CComBSTR text(u"secret");  // 6 units + terminator = 14 bytes -> one block
  ASSERT_NE(UCryptedString::EncryptString(text), 0);
  EXPECT_EQ(text.ByteLength(), 16u);
  EXPECT_NE(Wide(text.m_str, 6), u"secret");
  ASSERT_NE(UCryptedString::DecryptString(text), 0);
  // Decryption keeps the full block: 16 bytes are 8 units, although the text has 6. The zero at
  // index 6 marks the end, so Length() is not the text's length.
  EXPECT_EQ(text.Length(), 8u);
  EXPECT_EQ(Wide(text.m_str, 6), u"secret");
  EXPECT_EQ(text.m_str[6], 0);

  CComBSTR eight(u"12345678");  // 16 + 2 bytes -> two blocks
  ASSERT_NE(UCryptedString::EncryptString(eight), 0);
  EXPECT_EQ(eight.ByteLength(), 32u);
  ASSERT_NE(UCryptedString::DecryptString(eight), 0);
  EXPECT_EQ(eight.Length(), 16u);
  // Built from the pointer alone, so it stops at the first zero and not after all 16 units.
  EXPECT_EQ(std::u16string(eight.m_str), u"12345678");
}

// Copies of a CString may share one buffer, so wiping b must not write into the characters a still
// uses.
TEST(CryptedString, WipeLeavesSharedCopiesAlone) {
  CString a("password");
  CString b = a;
  EXPECT_EQ(WipeString(b), 1);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(a, CString("password"));
  char buffer[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  EXPECT_EQ(WipeBuffer(buffer, sizeof(buffer)), 1);
  for (char c : buffer) EXPECT_EQ(c, 0);
}

// A null string counts as success, and a freed one is set to null so the caller keeps no dangling
// pointer.
TEST(CryptedString, SecureSysFreeString) {
  BSTR none = nullptr;
  EXPECT_EQ(SecureSysFreeString(none), 1);
  BSTR text = SysAllocString(u"pw");
  EXPECT_EQ(SecureSysFreeString(text), 1);
  EXPECT_EQ(text, nullptr);
}
