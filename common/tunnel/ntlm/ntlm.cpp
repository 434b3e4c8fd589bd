/*
 * Builds and reads the three NTLM messages and does the NTLMv2 arithmetic between them.
 * ParseChallenge turns the server's bytes into a Challenge. AuthenticateMessage derives a key from
 * the identity with NtOwfV2, passes it with the challenge to ComputeNtlmv2, and lays the responses
 * and names out behind a fixed header. Numbers are little-endian on the wire, and each variable
 * part is found through an 8-byte descriptor holding its length and offset. The only state kept
 * between calls is the locale used for upper-casing.
 */
#include "ntlm.h"

#include <locale.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <wctype.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "win/codepage.h"

namespace q9ntlm {
namespace {

constexpr std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::size_t kChallengeMinimum = 32;  // up to and including the server challenge
constexpr std::size_t kAuthenticateHeader = 64;

// Put16 and Put32 overwrite bytes that must already exist; they neither grow the vector nor check
// the position.
void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift, as a byte of 0x80 or more moved up by 24 would not fit a
// signed int.
std::uint32_t Get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t Get64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Get32(p)) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}

// A security buffer (length, allocated length, offset) read against the message
// size. A field that lies outside the message is read as absent: some peers
// leave the fields they do not fill uninitialised, and nothing outside the
// message is ever touched.
void ReadField(const std::uint8_t* msg, std::size_t size, std::size_t at, Bytes* out) {
  // The caller must make sure that the 8 descriptor bytes at this position lie inside the message.
  // The allocated length at +2 is not used.
  std::uint16_t len = Get16(msg + at);
  std::uint32_t offset = Get32(msg + at + 4);
  out->clear();
  // Subtracting after the offset check cannot wrap, while a 32-bit offset + len could. With size
  // 60 and offset 50, a length of 12 exceeds the 10 bytes left and the field reads as absent.
  if (len == 0 || offset > size || len > size - offset) return;
  out->assign(msg + offset, msg + offset + len);
}

// Walks id, length and value triples, with pos never passing the end of info. An empty list is
// accepted. On failure the pairs read before the broken one stay in out.
bool ReadAvPairs(const Bytes& info, Challenge* out, std::string* error) {
  std::size_t pos = 0;
  while (pos < info.size()) {
    if (info.size() - pos < 4) {
      *error = "target information ends inside a pair header";
      return false;
    }
    AvPair pair;
    pair.id = Get16(&info[pos]);
    std::uint16_t len = Get16(&info[pos + 2]);
    pos += 4;
    if (len > info.size() - pos) {
      *error = "target information pair runs past its field";
      return false;
    }
    pair.value.assign(info.begin() + static_cast<std::ptrdiff_t>(pos),
                      info.begin() + static_cast<std::ptrdiff_t>(pos + len));
    pos += len;
    // The end marker itself is not added to avPairs.
    if (pair.id == kAvEol) return true;  // whatever follows the end marker is padding
    if (pair.id == kAvTimestamp) {
      if (len != 8) {
        *error = "time stamp pair is not 8 bytes";
        return false;
      }
      // If the stamp is repeated, the last one counts.
      out->timestamp = Get64(pair.value.data());
    }
    out->avPairs.push_back(std::move(pair));
  }
  return true;  // a list cut without its end marker is taken as it stands
}

// Writes the descriptor into the header and appends the value at the end of the message. The
// offset must be taken before the insert: with a 64-byte message and a 24-byte value it is 64, and
// the next value starts at 88.
void AppendField(Bytes& msg, std::size_t fieldAt, const Bytes& value) {
  if (value.size() > 0xFFFF || msg.size() > 0xFFFFFFFFu - value.size())
    throw std::runtime_error("an authenticate field is too long for its 16-bit length");
  Put16(msg, fieldAt, static_cast<std::uint16_t>(value.size()));
  Put16(msg, fieldAt + 2, static_cast<std::uint16_t>(value.size()));
  Put32(msg, fieldAt + 4, static_cast<std::uint32_t>(msg.size()));
  msg.insert(msg.end(), value.begin(), value.end());
}

Bytes TextBytes(std::string_view utf8, bool unicode) {
  // Without Unicode the UTF-8 bytes are passed on unconverted.
  return unicode ? Utf16Le(utf8) : Bytes(utf8.begin(), utf8.end());
}

locale_t Utf8Locale() {
  // Created on first use and kept for the life of the process. It is null if the system has no
  // such locale, and UpperUtf8 then changes ASCII letters only.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

void Wipe(void* data, std::size_t length) {
  // OPENSSL_cleanse is used because a plain memset of memory that is not read again may be
  // optimised away.
  if (data && length) OPENSSL_cleanse(data, length);
}

Bytes NegotiateMessage(std::uint32_t flags) {
  // 8 bytes of signature, 4 of type, 4 of flags and two 8-byte descriptors make 32.
  Bytes msg(32, 0);
  std::memcpy(msg.data(), kSignature, 8);
  Put32(msg, 8, 1);
  Put32(msg, 12, flags);
  // Domain (16) and workstation (24) fields stay empty, their offsets pointing at the end.
  Put32(msg, 20, 32);
  Put32(msg, 28, 32);
  return msg;
}

bool ParseChallenge(const std::uint8_t* data, std::size_t length, Challenge* out, std::string* error) {
  // Lets callers pass a null error pointer; out, in contrast, must be valid.
  std::string scratch;
  if (!error) error = &scratch;
  *out = Challenge();
  if (!data || length < kChallengeMinimum) {
    *error = "message too short for a challenge";
    return false;
  }
  if (std::memcmp(data, kSignature, 8) != 0) {
    *error = "no NTLMSSP signature";
    return false;
  }
  if (Get32(data + 8) != 2) {
    *error = "not a challenge message";
    return false;
  }
  ReadField(data, length, 12, &out->targetName);
  out->flags = Get32(data + 20);
  std::memcpy(out->serverChallenge, data + 24, 8);
  // Older peers end the message after the reserved bytes or even before them.
  if (length >= 48) {
    // The descriptor takes bytes 40 to 47, hence the 48 above. In a shorter message targetInfo and
    // avPairs stay empty and the challenge is still accepted.
    ReadField(data, length, 40, &out->targetInfo);
    if (!ReadAvPairs(out->targetInfo, out, error)) return false;
  }
  return true;
}

Bytes Utf16Le(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only counts the UTF-16 units and the second fills them. The length is passed
  // explicitly because a string_view need not end in a zero, so no terminator is counted either.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::u16string wide(static_cast<std::size_t>(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  Bytes out(wide.size() * 2);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    out[2 * i] = static_cast<std::uint8_t>(wide[i]);
    out[2 * i + 1] = static_cast<std::uint8_t>(wide[i] >> 8);
  }
  // Passwords pass through here, so the intermediate copy is cleared.
  Wipe(wide.data(), wide.size() * sizeof(char16_t));
  return out;
}

std::string UpperUtf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::u16string wide(static_cast<std::size_t>(n > 0 ? n : 0), u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  locale_t loc = Utf8Locale();
  // Works on single UTF-16 units and replaces each by one unit, so the text keeps its length in
  // units. Characters outside the BMP, stored as surrogate pairs, are left as they are.
  for (auto& c : wide) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;  // surrogates keep their case
    if (c >= u'a' && c <= u'z') {
      c = static_cast<char16_t>(c - 32);
    } else if (c >= 0x80 && loc) {
      wint_t up = towupper_l(static_cast<wint_t>(c), loc);
      // A result that would not fit one ordinary unit is dropped and the character stays
      // unchanged.
      if (up <= 0xFFFF && !(up >= 0xD800 && up <= 0xDFFF)) c = static_cast<char16_t>(up);
    }
  }
  int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0);
  std::string out(static_cast<std::size_t>(m > 0 ? m : 0), '\0');
  if (m > 0) WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), m);
  return out;
}

Digest16 HmacMd5(const void* key, std::size_t keyLength, const void* data, std::size_t length) {
  Digest16 out{};
  unsigned int n = 0;
  // HMAC returns null on failure. Throwing keeps an all-zero digest from being taken for a real
  // one.
  if (!HMAC(EVP_md5(), key, static_cast<int>(keyLength), static_cast<const unsigned char*>(data), length, out.data(),
            &n) ||
      n != out.size())
    throw std::runtime_error("HMAC-MD5 failed");
  return out;
}

Digest16 NtOwfV1(std::string_view password) {
  Bytes p = Utf16Le(password);
  // An empty password gives an empty buffer, and the result is the MD4 of zero bytes.
  Digest16 d = Md4Digest(p.data(), p.size());
  Wipe(p);
  return d;
}

Digest16 NtOwfV2(std::string_view password, std::string_view user, std::string_view domain) {
  Digest16 v1 = NtOwfV1(password);
  // Only the user name is upper-cased; the domain goes in as typed. User "bob" and domain "Corp"
  // are hashed as "BOBCorp", so the domain's case changes the key.
  std::string who = UpperUtf8(user);
  who.append(domain);
  Bytes w = Utf16Le(who);
  Digest16 d = HmacMd5(v1.data(), v1.size(), w.data(), w.size());
  Wipe(v1.data(), v1.size());
  return d;
}

Ntlmv2Result ComputeNtlmv2(const Digest16& responseKeyNt, const std::uint8_t serverChallenge[8],
                           const std::uint8_t clientChallenge[8], std::uint64_t time, const Bytes& targetInfo,
                           bool serverSentTimestamp) {
  // The client blob: version 1, reserved, time, our challenge, reserved, the server's pairs, reserved.
  Bytes temp(28, 0);
  temp[0] = 1;
  temp[1] = 1;
  for (int i = 0; i < 8; ++i) temp[8 + i] = static_cast<std::uint8_t>(time >> (8 * i));
  std::memcpy(&temp[16], clientChallenge, 8);
  temp.insert(temp.end(), targetInfo.begin(), targetInfo.end());
  temp.insert(temp.end(), 4, 0);

  // The proof covers the server challenge and the whole blob, so the blob sent after it must be
  // byte for byte the one hashed here. With empty target information the response is 16 + 28 + 4 =
  // 48 bytes.
  Bytes proofInput(serverChallenge, serverChallenge + 8);
  proofInput.insert(proofInput.end(), temp.begin(), temp.end());
  Ntlmv2Result r;
  r.ntProofStr = HmacMd5(responseKeyNt.data(), responseKeyNt.size(), proofInput.data(), proofInput.size());
  r.ntResponse.assign(r.ntProofStr.begin(), r.ntProofStr.end());
  r.ntResponse.insert(r.ntResponse.end(), temp.begin(), temp.end());
  if (serverSentTimestamp) {
    r.lmResponse.assign(24, 0);
  } else {
    // LMv2 is an HMAC over both challenges followed by our own challenge, 16 + 8 = 24 bytes, the
    // same length as the zeros above.
    std::uint8_t both[16];
    std::memcpy(both, serverChallenge, 8);
    std::memcpy(both + 8, clientChallenge, 8);
    Digest16 lm = HmacMd5(responseKeyNt.data(), responseKeyNt.size(), both, sizeof both);
    r.lmResponse.assign(lm.begin(), lm.end());
    r.lmResponse.insert(r.lmResponse.end(), clientChallenge, clientChallenge + 8);
  }
  r.sessionBaseKey = HmacMd5(responseKeyNt.data(), responseKeyNt.size(), r.ntProofStr.data(), r.ntProofStr.size());
  return r;
}

std::uint64_t FileTimeNow() {
  using namespace std::chrono;
  constexpr std::uint64_t kEpochDifference = 116444736000000000ull;  // 1601 to 1970 in 100 ns
  auto since = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // Nanoseconds become 100 ns ticks, so one second adds 10,000,000 to the result.
  return kEpochDifference + static_cast<std::uint64_t>(since / 100);
}

Bytes AuthenticateMessage(const Challenge& challenge, const Identity& identity, const std::uint8_t* clientChallenge,
                          std::optional<std::uint64_t> time) {
  std::uint8_t ours[8];
  if (clientChallenge) {
    std::memcpy(ours, clientChallenge, 8);
  } else if (RAND_bytes(ours, sizeof ours) != 1) {
    throw std::runtime_error("no random bytes for the client challenge");
  }
  // A time given by the caller wins, then the server's stamp, then the local clock.
  std::uint64_t when = time ? *time : (challenge.timestamp ? *challenge.timestamp : FileTimeNow());
  bool unicode = (challenge.flags & kNegotiateUnicode) != 0;

  // The key is always computed over UTF-16LE text, even when the names below are sent as OEM.
  Digest16 key = NtOwfV2(identity.password, identity.user, identity.domain);
  Ntlmv2Result r =
      ComputeNtlmv2(key, challenge.serverChallenge, ours, when, challenge.targetInfo, challenge.timestamp.has_value());
  Wipe(key.data(), key.size());
  // No field of the message carries this key, so it is cleared unused.
  Wipe(r.sessionBaseKey.data(), r.sessionBaseKey.size());

  // Keeps only the flags both sides named and sets exactly one character set. A challenge with
  // 0x00000203 (NTLM, OEM, Unicode) is answered with 0x00000201.
  std::uint32_t flags = (challenge.flags & kClientFlags & ~(kNegotiateUnicode | kNegotiateOem)) |
                        (unicode ? kNegotiateUnicode : kNegotiateOem);
  // The header is 8 bytes of signature, 4 of type, six 8-byte descriptors and 4 of flags, 64 in
  // all. It must have its full size before the first AppendField, since payload offsets are taken
  // from the message size.
  Bytes msg(kAuthenticateHeader, 0);
  std::memcpy(msg.data(), kSignature, 8);
  Put32(msg, 8, 3);
  AppendField(msg, 12, r.lmResponse);
  AppendField(msg, 20, r.ntResponse);
  AppendField(msg, 28, TextBytes(identity.domain, unicode));
  AppendField(msg, 36, TextBytes(identity.user, unicode));
  AppendField(msg, 44, TextBytes(identity.workstation, unicode));
  // The session key field stays empty, with its offset at the end of the message.
  AppendField(msg, 52, Bytes());
  Put32(msg, 60, flags);
  return msg;
}

}  // namespace q9ntlm
