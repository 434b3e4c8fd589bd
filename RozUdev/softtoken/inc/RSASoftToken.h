// RSASoftToken: the one-time passcode of a software token, computed by the
// token automation library that is installed beside the suite (an outside
// component, loaded for each request: libstauto32.so by the system's search,
// else from the folder the machine setting SoftTokenLibraryFolder names).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace RSASoftToken {

// What GetTokenError fills: the code at offset 0 (17: the buffer given to
// EnumToken was too small) and a NUL-terminated text at offset 28.
struct TokenErrorRecord {
  unsigned char bytes[92];
  std::uint32_t code() const;
  std::string text() const;
};

// One token as EnumToken writes it: its serial number at offset 4.
struct TokenRecord {
  unsigned char bytes[124];
  std::string serial() const;
};

class RSASoftTokenException : public std::runtime_error {
 public:
  explicit RSASoftTokenException(const std::string& text);
  explicit RSASoftTokenException(const TokenErrorRecord& record);
  const TokenErrorRecord& record() const { return m_record; }

 private:
  TokenErrorRecord m_record{};
};

// The library's six functions, as this client calls them.
using OpenTokenServiceFn = int (*)(std::int32_t* handle);
using EnumTokenFn = int (*)(std::int32_t handle, std::int32_t* count, std::int32_t* defaultIndex,
                            TokenRecord* records, std::int32_t* unused);
using GetCodeFn = int (*)(std::int32_t handle, const char* serial, const char* pin, std::int32_t* unused,
                          char* codeA, char* codeB);
using CloseTokenServiceFn = int (*)(std::int32_t handle);
using GetTokenErrorFn = int (*)(std::int32_t handle, TokenErrorRecord* record);

struct TokenService {
  void* module = nullptr;
  std::int32_t handle = 0;
  OpenTokenServiceFn openTokenService = nullptr;
  EnumTokenFn enumToken = nullptr;
  GetCodeFn getCurrentCode = nullptr;
  GetCodeFn getNextCode = nullptr;
  CloseTokenServiceFn closeTokenService = nullptr;
  GetTokenErrorFn getTokenError = nullptr;
};

// The file name the library is looked up by, and the machine setting (under
// SOFTWARE\Halbrook\RemoteAccess) that names the folder tried next.
constexpr const char* kTokenLibrary = "libstauto32.so";
constexpr const char* kTokenFolderValue = "SoftTokenLibraryFolder";
constexpr const char* kDefaultTokenFolder = "/opt/RSA SecurID Token Common";

// By the authentication state: the current code, the next code, nothing (the
// passcode stays as it was), or RSASoftTokenException for an unknown state.
// Load and PIN errors are std::runtime_error. An empty serial number means
// the library's default token.
void GetPasscode(const std::string& state, const std::string& pin, const std::string& serial, std::string& passcode);

// The pieces, for tests.
void loadTokenLibrary(TokenService& service);
void openTokenService(TokenService& service);
void closeTokenService(TokenService& service);
TokenErrorRecord getTokenError(TokenService& service);
std::vector<TokenRecord> enumTokens(TokenService& service);
// True for an all-zero PIN; throws for a PIN of the wrong length or characters.
bool checkPin(const std::string& pin);
std::string getCode(TokenService& service, bool current, const std::string& serial, const std::string& pin);

}  // namespace RSASoftToken
