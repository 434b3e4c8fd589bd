/*
 * Turns JSON answers into plain records and writes the provider record back as JSON. Text goes
 * through readJson into a tree, and each read() copies top-level members out of it. A missing
 * member becomes an empty string or 0, so callers cannot tell it from an empty one. Unreadable
 * text makes the token side throw, while the discovery side logs and keeps its old values.
 */
#include "oauth2/responses.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <sstream>

#include "oauth2/logger.h"

namespace oauth2 {
namespace pt = boost::property_tree;

namespace {

// A top-level member's value as text; members holding objects or arrays give their own (empty) text.
std::string member(const pt::ptree& tree, const char* name) {
  // find() looks at direct children and takes the name literally, whereas a property tree path
  // would split it at dots.
  auto it = tree.find(name);
  return it == tree.not_found() ? std::string() : it->second.data();
}

// The tree stores numbers as text, so 3600 and "3600" both give 3600. Text such as 3600.5 or 1e3
// gives 0.
std::int32_t integerMember(const pt::ptree& tree, const char* name) {
  std::string v = member(tree, name);
  if (v.empty()) return 0;
  size_t i = (v[0] == '-' || v[0] == '+') ? 1 : 0;
  if (i == v.size() || v.find_first_not_of("0123456789", i) != std::string::npos) return 0;
  try {
    long long n = std::stoll(v);
    // A value such as 2147483648 becomes 0 here instead of wrapping to a negative number.
    if (n < INT32_MIN || n > INT32_MAX) return 0;
    return static_cast<std::int32_t>(n);
  } catch (...) {
    // stoll throws when the digits exceed even a long long.
    return 0;
  }
}

pt::ptree readJson(const std::string& json) {
  std::istringstream in(json);
  pt::ptree tree;
  pt::read_json(in, tree);
  return tree;
}

std::string escape(const std::string& s) {
  std::string out;
  // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for control characters and pass
  // through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 32) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::string pair(const char* name, const std::string& value) {
  return "\"" + escape(name) + "\":\"" + escape(value) + "\"";
}

}  // namespace

void TokenResponse::parse(const std::string& json) {
  pt::ptree tree;
  try {
    tree = readJson(json);
  } catch (const pt::json_parser_error& e) {
    throw TokenResponseParseError(e.message());
  }
  read(tree);
}

void TokenResponse::read(const pt::ptree& tree) {
  token_type = member(tree, "token_type");
  expires_in = integerMember(tree, "expires_in");
  access_token = member(tree, "access_token");
  scope = member(tree, "scope");
  // Both flags must be set before parsing. When refresh tokens are ignored, refresh_token keeps
  // its former value, and the presence check counts even an empty member as received.
  if (!ignoreRefreshToken) {
    refresh_token = member(tree, "refresh_token");
    refreshTokenReceived = !refresh_token.empty();
  } else if (checkRefreshTokenPresence) {
    refreshTokenReceived = tree.find("refresh_token") != tree.not_found();
  }
  id_token = member(tree, "id_token");
}

void OpenIDProviderConfigurationResponse::parse(const std::string& json) {
  try {
    pt::ptree tree = readJson(json);
    // Filling a copy first means an exception partway leaves the current record whole.
    OpenIDProviderConfigurationResponse next = *this;
    next.read(tree);
    *this = next;
  } catch (const std::exception& e) {
    OAUTH2_LOG(logger::ERROR, "OpenIDProviderConfigurationResponse::parse")
        << "Failed to parse JSON data. exception: " << e.what();
  }
}

void OpenIDProviderConfigurationResponse::read(const pt::ptree& tree) {
  issuer = member(tree, "issuer");
  authorization_endpoint = member(tree, "authorization_endpoint");
  token_endpoint = member(tree, "token_endpoint");
}

std::string OpenIDProviderConfigurationResponse::toString() const {
  std::string out = "{" + pair("issuer", issuer) + "," + pair("authorization_endpoint", authorization_endpoint);
  if (!token_endpoint.empty()) out += "," + pair("token_endpoint", token_endpoint);
  return out + "}";
}

}  // namespace oauth2
