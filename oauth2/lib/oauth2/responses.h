// Token and discovery answers read from JSON.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace oauth2 {

class TokenResponseParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TokenResponse {
  std::string token_type;
  std::int32_t expires_in = 0;
  std::string access_token;
  std::string scope;
  std::string refresh_token;
  std::string id_token;
  bool ignoreRefreshToken = false;
  bool checkRefreshTokenPresence = false;
  bool refreshTokenReceived = false;

  // Throws TokenResponseParseError when the text is not JSON.
  void parse(const std::string& json);
  void read(const boost::property_tree::ptree& tree);
};

struct OpenIDProviderConfigurationResponse {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;

  // Never throws: a document that cannot be read is logged and leaves the record as it was.
  void parse(const std::string& json);
  void read(const boost::property_tree::ptree& tree);
  std::string toString() const;
};

}  // namespace oauth2
