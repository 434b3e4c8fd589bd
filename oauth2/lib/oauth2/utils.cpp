/*
 * Byte-string helpers for Base64url, SHA-256, percent coding and random data, with std::string
 * serving as a plain byte container. base64UrlEncode chains the three Base64 steps. Failure is
 * reported in two ways: randomByte throws, while base64Encode, sha256 and randomString return an
 * empty string that callers have to check for.
 */
#include "oauth2/utils.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace oauth2 {

std::string base64Encode(const std::string& bytes) {
  if (bytes.empty()) return {};
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. For 32 bytes that is 45, cut to 44 by the resize.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  if (n < 0) return {};
  out.resize(n);
  return out;
}

std::string removeBase64Padding(const std::string& text) {
  std::string out = text;
  out.erase(std::remove(out.begin(), out.end(), '='), out.end());
  return out;
}

std::string toBase64Url(const std::string& text) {
  std::string out = text;
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

std::string base64UrlEncode(const std::string& bytes) { return toBase64Url(removeBase64Padding(base64Encode(bytes))); }

std::string sha256(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != sizeof md) return {};
  return std::string(reinterpret_cast<char*>(md), len);
}

// Encodes everything but ASCII letters and digits, even '-' and '_'. A slash, 0x2F, splits into 2
// and 15 and gives %2F.
std::string percentEncode(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string percentDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      // A '%' without two hex digits after it is kept as it stands, so "100%" comes back
      // unchanged. The digit checks also keep stoi from throwing.
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

signed char randomByte() {
  unsigned char b = 0;
  if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("random source failed");
  // Bytes above 127 come out negative: 200 becomes -56.
  return static_cast<signed char>(b);
}

std::string randomString(std::size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return {};
  return out;
}

}  // namespace oauth2
