// NTLM messages of our own for proxy authentication: the negotiate message, a
// bounds-checked reader of the challenge message, and the authenticate message
// with the NTLMv2 response. Texts come in as UTF-8 and go on the wire as
// UTF-16LE (or as they are when the peer refuses Unicode).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "md4.h"

namespace q9ntlm {

using Bytes = std::vector<std::uint8_t>;

enum NegotiateFlag : std::uint32_t {
  kNegotiateUnicode = 0x00000001,
  kNegotiateOem = 0x00000002,
  kRequestTarget = 0x00000004,
  kNegotiateNtlm = 0x00000200,
  kNegotiateAlwaysSign = 0x00008000,
  kNegotiateExtendedSessionSecurity = 0x00080000,
  kNegotiateTargetInfo = 0x00800000,
  kNegotiateVersion = 0x02000000,
  kNegotiate128 = 0x20000000,
  kNegotiateKeyExchange = 0x40000000,
  kNegotiate56 = 0x80000000,
};

// What we offer. No key exchange: it needs RC4, and a proxy exchange uses no session key.
constexpr std::uint32_t kClientFlags = kNegotiateUnicode | kNegotiateOem | kRequestTarget | kNegotiateNtlm |
                                       kNegotiateAlwaysSign | kNegotiateExtendedSessionSecurity |
                                       kNegotiateTargetInfo | kNegotiate128 | kNegotiate56;

enum AvId : std::uint16_t {
  kAvEol = 0,
  kAvNbComputerName = 1,
  kAvNbDomainName = 2,
  kAvDnsComputerName = 3,
  kAvDnsDomainName = 4,
  kAvDnsTreeName = 5,
  kAvFlags = 6,
  kAvTimestamp = 7,
  kAvSingleHost = 8,
  kAvTargetName = 9,
  kAvChannelBindings = 10,
};

struct AvPair {
  std::uint16_t id = 0;
  Bytes value;
};

struct Challenge {
  std::uint32_t flags = 0;
  std::uint8_t serverChallenge[8] = {};
  Bytes targetName;
  Bytes targetInfo;             // the AV pairs as sent, EOL included
  std::vector<AvPair> avPairs;  // the same, read
  std::optional<std::uint64_t> timestamp;  // MsvAvTimestamp, when the server sent one
};

// The negotiate message: signature, type 1, flags, empty domain and workstation.
Bytes NegotiateMessage(std::uint32_t flags = kClientFlags);

// Reads a challenge message; every length and offset is checked against the
// message, and a name or information field that lies outside it is read as
// absent. A message too short, of another type, or with a broken list of
// target information pairs answers false with a reason in *error.
bool ParseChallenge(const std::uint8_t* data, std::size_t length, Challenge* out, std::string* error);

// UTF-8 to UTF-16LE bytes (invalid input becomes U+FFFD).
Bytes Utf16Le(std::string_view utf8);
// Upper case of a UTF-8 text by the simple Unicode mapping.
std::string UpperUtf8(std::string_view utf8);

Digest16 HmacMd5(const void* key, std::size_t keyLength, const void* data, std::size_t length);

// MD4 of the password in UTF-16LE.
Digest16 NtOwfV1(std::string_view password);
// HMAC-MD5 keyed with NtOwfV1 over UTF-16LE(upper(user) + domain).
Digest16 NtOwfV2(std::string_view password, std::string_view user, std::string_view domain);

struct Ntlmv2Result {
  Bytes ntResponse;  // NTProofStr followed by the client blob
  Bytes lmResponse;  // LMv2 (24 bytes), zeros when the server sent a time stamp
  Digest16 ntProofStr{};
  Digest16 sessionBaseKey{};
};

// The NTLMv2 computation for a response key, the server's challenge, our
// challenge, a FILETIME and the target information to echo.
Ntlmv2Result ComputeNtlmv2(const Digest16& responseKeyNt, const std::uint8_t serverChallenge[8],
                           const std::uint8_t clientChallenge[8], std::uint64_t time, const Bytes& targetInfo,
                           bool serverSentTimestamp);

struct Identity {
  std::string user;
  std::string domain;
  std::string password;
  std::string workstation;
};

// The authenticate message answering a challenge. clientChallenge and time are
// taken when given (tests), else made: 8 random bytes and the current time
// (or the server's time stamp). Throws std::runtime_error when no random bytes can be had.
Bytes AuthenticateMessage(const Challenge& challenge, const Identity& identity,
                          const std::uint8_t* clientChallenge = nullptr, std::optional<std::uint64_t> time = {});

// Current time as a FILETIME (100 ns since 1601-01-01).
std::uint64_t FileTimeNow();

// Overwrites a buffer that held secrets.
void Wipe(void* data, std::size_t length);
inline void Wipe(Bytes& b) { Wipe(b.data(), b.size()); }
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }

}  // namespace q9ntlm
