// Encoding, digest, random and percent-encoding helpers of the OAuth package.
#pragma once

#include <string>

namespace oauth2 {

std::string base64Encode(const std::string& bytes);
std::string removeBase64Padding(const std::string& text);
std::string toBase64Url(const std::string& text);
std::string base64UrlEncode(const std::string& bytes);
// SHA-256 digest (32 bytes); empty on failure.
std::string sha256(const std::string& bytes);
// Letters and digits stay; every other byte becomes %XX (upper-case hex).
std::string percentEncode(const std::string& text);
// %XX to bytes and "+" to a blank, as in a form-encoded query value.
std::string percentDecode(const std::string& text);
// Bytes from the cryptographic random source; each call draws afresh, nothing is
// shared between flows. randomString gives an empty text when the source fails.
signed char randomByte();
std::string randomString(std::size_t n);

}  // namespace oauth2
