// MD4 and the NTLM messages, checked against the published test vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "md4.h"
#include "ntlm.h"

namespace {

using q9ntlm::Bytes;

std::string Hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
// Accepts digests as well as byte vectors, whatever has data() and size().
template <typename C>
std::string Hex(const C& c) {
  return Hex(c.data(), c.size());
}
Bytes FromHex(const std::string& h) {
  Bytes b;
  // Takes two digits per byte; a single digit left at the end is ignored, so "abc" would give one
  // byte.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return b;
}

TEST(Md4, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
      {std::string(80, '\0').replace(0, 80, "12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(q9ntlm::Md4Digest(c.input.data(), c.input.size())), c.digest) << c.input;
    // The same text fed in uneven pieces gives the same digest.
    q9ntlm::Md4 m;
    // Seven does not divide MD4's 64-byte block, so the 80-byte input has a piece that spans the
    // block boundary (bytes 63 to 69) and a last piece of 3. The empty input makes no update call
    // at all.
    for (std::size_t i = 0; i < c.input.size(); i += 7) m.update(c.input.data() + i, std::min<std::size_t>(7, c.input.size() - i));
    EXPECT_EQ(Hex(m.finish()), c.digest);
  }
}

// The common values of the published NTLM examples.
constexpr const char* kUser = "User";
constexpr const char* kDomain = "Domain";
constexpr const char* kPassword = "Password";
// Both challenges are fixed, since the expected responses depend on each byte of them.
const std::uint8_t kServerChallenge[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const std::uint8_t kClientChallenge[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
// The example challenge message of the NTLMv2 section, with its AV pairs (NetBIOS domain "Domain", computer "Server").
const char* kChallengeHex =
    "4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef"
    "00000000000000002400240044000000060070170000000f5300650072007600"
    "6500720002000c0044006f006d00610069006e0001000c005300650072007600"
    "6500720000000000";

TEST(Ntlm, NtOwfVectors) {
  EXPECT_EQ(Hex(q9ntlm::NtOwfV1(kPassword)), "a46ecfd7d3e5be03630ec990b6f5164d");
  EXPECT_EQ(Hex(q9ntlm::NtOwfV2(kPassword, kUser, kDomain)), "0cf446880e611facb7821b2f543912ed");
  // The user name is upper-cased, the domain is not.
  EXPECT_EQ(q9ntlm::NtOwfV2(kPassword, "uSeR", kDomain), q9ntlm::NtOwfV2(kPassword, kUser, kDomain));
  EXPECT_NE(q9ntlm::NtOwfV2(kPassword, kUser, "DOMAIN"), q9ntlm::NtOwfV2(kPassword, kUser, kDomain));
}

TEST(Ntlm, ChallengeOfTheExampleIsRead) {
  Bytes msg = FromHex(kChallengeHex);
  q9ntlm::Challenge c;
  std::string error;
  ASSERT_TRUE(q9ntlm::ParseChallenge(msg.data(), msg.size(), &c, &error)) << error;
  // Flags are stored low byte first: the bytes 33 82 8a e2 read as 0xe28a8233.
  EXPECT_EQ(c.flags, 0xe28a8233u);
  EXPECT_EQ(Hex(c.serverChallenge, 8), "0123456789abcdef");
  EXPECT_EQ(c.targetName, q9ntlm::Utf16Le("Server"));
  ASSERT_EQ(c.avPairs.size(), 2u);
  EXPECT_EQ(c.avPairs[0].id, q9ntlm::kAvNbDomainName);
  EXPECT_EQ(c.avPairs[0].value, q9ntlm::Utf16Le("Domain"));
  EXPECT_EQ(c.avPairs[1].id, q9ntlm::kAvNbComputerName);
  // Two pairs of 4 header bytes and 12 value bytes, plus the 4-byte end marker: 16 + 16 + 4 = 36.
  // The marker belongs to the raw information but is not listed among the pairs.
  EXPECT_EQ(c.targetInfo.size(), 36u);
  EXPECT_FALSE(c.timestamp.has_value());
}

TEST(Ntlm, Ntlmv2ResponseVectors) {
  Bytes msg = FromHex(kChallengeHex);
  q9ntlm::Challenge c;
  ASSERT_TRUE(q9ntlm::ParseChallenge(msg.data(), msg.size(), &c, nullptr));
  auto key = q9ntlm::NtOwfV2(kPassword, kUser, kDomain);
  auto r = q9ntlm::ComputeNtlmv2(key, c.serverChallenge, kClientChallenge, 0, c.targetInfo, false);
  EXPECT_EQ(Hex(r.ntProofStr), "68cd0ab851e51c96aabc927bebef6a1c");
  // 16 computed bytes followed by the 8 bytes of the client challenge, visible as the trailing aa.
  EXPECT_EQ(Hex(r.lmResponse), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  EXPECT_EQ(Hex(r.sessionBaseKey), "8de40ccadbc14a82f15cb0ad0de95ca3");
  // The blob behind the proof: version, reserved, time 0, our challenge, reserved, the pairs, reserved.
  EXPECT_EQ(Hex(r.ntResponse).substr(32, 56), "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000");
  // 16 bytes of proof, 28 of fixed blob header, 36 of pairs and 4 reserved make 84.
  EXPECT_EQ(r.ntResponse.size(), 16u + 28u + 36u + 4u);
}

TEST(Ntlm, AuthenticateMessageCarriesTheResponsesAndNames) {
  Bytes msg = FromHex(kChallengeHex);
  q9ntlm::Challenge c;
  ASSERT_TRUE(q9ntlm::ParseChallenge(msg.data(), msg.size(), &c, nullptr));
  q9ntlm::Identity id{kUser, kDomain, kPassword, "COMPUTER"};
  Bytes a = q9ntlm::AuthenticateMessage(c, id, kClientChallenge, 0);
  ASSERT_GE(a.size(), 64u);
  EXPECT_EQ(std::memcmp(a.data(), "NTLMSSP\0\3\0\0\0", 12), 0);
  // Reads a field through its descriptor: a 16-bit length at the given position, two bytes
  // skipped, then a 32-bit offset, all low byte first. For position 12 the length is at 12 and the
  // offset at 16. It refers to the message by reference, so after the message is rebuilt below it
  // reads the new one.
  auto field = [&](std::size_t at) {
    std::size_t len = a[at] | (a[at + 1] << 8);
    std::size_t off = a[at + 4] | (a[at + 5] << 8) | (a[at + 6] << 16) | (static_cast<std::size_t>(a[at + 7]) << 24);
    EXPECT_LE(off + len, a.size());
    return Bytes(a.begin() + off, a.begin() + off + len);
  };
  EXPECT_EQ(Hex(field(12)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  // Only the first 16 bytes, the proof, are compared; the blob follows them in the same field.
  EXPECT_EQ(Hex(field(20)).substr(0, 32), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(field(28), q9ntlm::Utf16Le("Domain"));
  EXPECT_EQ(field(36), q9ntlm::Utf16Le("User"));
  EXPECT_EQ(field(44), q9ntlm::Utf16Le("COMPUTER"));
  // The session key field is present but empty, which agrees with the key exchange flag being off.
  EXPECT_TRUE(field(52).empty());
  std::uint32_t flags = a[60] | (a[61] << 8) | (a[62] << 16) | (static_cast<std::uint32_t>(a[63]) << 24);
  EXPECT_TRUE(flags & q9ntlm::kNegotiateUnicode);
  EXPECT_FALSE(flags & q9ntlm::kNegotiateKeyExchange);  // no session key is sent

  // A peer without Unicode gets the names as they are.
  c.flags &= ~q9ntlm::kNegotiateUnicode;
  a = q9ntlm::AuthenticateMessage(c, id, kClientChallenge, 0);
  EXPECT_EQ(field(36), Bytes({'U', 's', 'e', 'r'}));
}

TEST(Ntlm, ServerTimeStampIsEchoedAndZeroesTheLmResponse) {
  Bytes msg = FromHex(kChallengeHex);
  // Replace the end marker with a time-stamp pair and a new end marker.
  msg.resize(msg.size() - 4);
  // Pair id 7, length 8, the value bytes 1 to 8, then a new end marker of four zero bytes.
  Bytes ts = {7, 0, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
  msg.insert(msg.end(), ts.begin(), ts.end());
  // 16 bytes replaced 4, so the information grew by 12. Its length is stored twice, at 40 and 42,
  // and both must change or the new pair would lie outside the field.
  msg[40] = msg[42] = 0x24 + 12;
  q9ntlm::Challenge c;
  std::string error;
  ASSERT_TRUE(q9ntlm::ParseChallenge(msg.data(), msg.size(), &c, &error)) << error;
  ASSERT_TRUE(c.timestamp.has_value());
  // The value bytes are read low byte first, so 1 to 8 become 0x0807060504030201.
  EXPECT_EQ(*c.timestamp, 0x0807060504030201ull);
  q9ntlm::Identity id{kUser, kDomain, kPassword, ""};
  // Called without a client challenge or time, so the checks below cover only parts that do not
  // depend on the challenge.
  Bytes a = q9ntlm::AuthenticateMessage(c, id);
  std::size_t ntOff = a[24] | (a[25] << 8);
  // Skips the 16-byte proof and the first 8 bytes of the blob to reach the time, which is written
  // in the server's byte order.
  EXPECT_EQ(Hex(a.data() + ntOff + 24, 8), "0102030405060708");  // the blob's time is the server's
  std::size_t lmOff = a[16] | (a[17] << 8);
  EXPECT_EQ(Hex(a.data() + lmOff, 24), std::string(48, '0'));
}

TEST(Ntlm, NegotiateMessage) {
  Bytes n = q9ntlm::NegotiateMessage();
  // 32 bytes in all: signature, type 1, flags, then two empty fields whose offset 0x20 points at
  // the end of the message.
  EXPECT_EQ(Hex(n), "4e544c4d53535000" "01000000" "078288a0" "0000000020000000" "0000000020000000");
}

TEST(Ntlm, MalformedChallengesAreRefused) {
  const Bytes good = FromHex(kChallengeHex);
  struct Case {
    const char* name;
    // Server challenge bytes are 24 to 31, so a cut to 31 leaves it one byte short. The pairs
    // start at 68: byte 70 is the first pair's length, and 0x30 exceeds the 32 bytes left after
    // its header. Setting byte 68 to 7 makes a time stamp of 12 bytes instead of 8.
    std::size_t at;  // byte to change (or size to cut to when value < 0)
    int value;
  } cases[] = {
      {"cut before the server challenge", 31, -1},
      {"bad signature", 0, 'X'},
      {"wrong type", 8, 3},
      {"pair length past its field", 70, 0x30},
      {"time stamp of the wrong size", 68, 7},
  };
  for (const auto& c : cases) {
    Bytes m = good;
    if (c.value < 0) {
      m.resize(c.at);
    } else {
      m[c.at] = static_cast<std::uint8_t>(c.value);
    }
    q9ntlm::Challenge out;
    std::string error;
    EXPECT_FALSE(q9ntlm::ParseChallenge(m.data(), m.size(), &out, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  // Fields outside the message read as absent; nothing beyond it is touched.
  struct Outside {
    const char* name;
    std::size_t at;
    int value;
    // Which of the two fields must read as empty. The undamaged one has to survive, so a bad field
    // does not spoil the rest.
    bool nameGone, infoGone;
  } outside[] = {
      {"target name past the end", 12, 0xff, true, false},
      {"target name offset past the end", 17, 0x10, true, false},
      {"target info past the end", 40, 0x40, false, true},
      {"target info offset huge", 47, 0xff, false, true},
  };
  // The message has 104 bytes. A name length of 0xff from offset 56, or an information length of
  // 0x40 from offset 68 (ending at 132), runs past that; the other two rows move the offset itself
  // outside.
  for (const auto& o : outside) {
    Bytes m = good;
    m[o.at] = static_cast<std::uint8_t>(o.value);
    q9ntlm::Challenge out;
    std::string error;
    ASSERT_TRUE(q9ntlm::ParseChallenge(m.data(), m.size(), &out, &error)) << o.name << error;
    EXPECT_EQ(out.targetName.empty(), o.nameGone) << o.name;
    EXPECT_EQ(out.targetInfo.empty(), o.infoGone) << o.name;
  }
  // The challenge of a helper that leaves its name offset uninitialised and
  // writes no information field (a 49-byte message) is still usable.
  Bytes helper = FromHex("4e544c4d535350000200000009000900aeaaaaaa078288a05ebda33a2959d2e3"
                         "0000000000003a00574f524b47524f5550");
  q9ntlm::Challenge h;
  // The name offset reads as 0xaaaaaaae, far beyond the 49 bytes. Bytes 40 and 41, taken as an
  // information length, give 0x4f57, which does not fit either, so both fields count as absent.
  ASSERT_TRUE(q9ntlm::ParseChallenge(helper.data(), helper.size(), &h, nullptr));
  EXPECT_TRUE(h.targetName.empty());
  EXPECT_TRUE(h.targetInfo.empty());
  EXPECT_EQ(Hex(h.serverChallenge, 8), "5ebda33a2959d2e3");

  // A bare 32-byte challenge without target name or information is still usable.
  Bytes bare(good.begin(), good.begin() + 32);
  // Sets both copies of the name length to 0, so the message declares no name; the server
  // challenge still ends exactly at byte 32.
  bare[12] = bare[14] = 0;
  q9ntlm::Challenge out;
  EXPECT_TRUE(q9ntlm::ParseChallenge(bare.data(), bare.size(), &out, nullptr));
  EXPECT_TRUE(out.targetInfo.empty());
}

TEST(Ntlm, TextHelpers) {
  // The two UTF-8 bytes c3 a9 are one character, U+00E9, and become one 16-bit unit with the low
  // byte first.
  EXPECT_EQ(q9ntlm::Utf16Le("A\xc3\xa9"), Bytes({'A', 0, 0xe9, 0}));
  // Upper-casing goes beyond ASCII: U+00E9 becomes U+00C9, encoded as c3 89.
  EXPECT_EQ(q9ntlm::UpperUtf8("user\xc3\xa9"), "USER\xc3\x89");
}

}  // namespace
