// URL record, query lists and the URL check used before a URL goes to the browser.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace oauth2 {

struct UrlQuery {
  std::string base;
  std::vector<std::pair<std::string, std::string>> params;
  std::string fragment;

  UrlQuery() = default;
  explicit UrlQuery(const std::string& text);
  bool parse(const std::string& text);
  bool parseParams(const std::string& query);
  void addParam(const std::string& name, const std::string& value);
  std::string getParam(const std::string& name) const;
  std::string paramsToString() const;
};

// Components are kept as they stand in the text: nothing is percent-decoded, so a
// value holding %26 or %3D is never split or re-joined differently.
struct URL {
  std::string scheme, host, port, user, password, path, query, fragment;
  // Whether "//" followed the scheme: "about:blank" and "app:/cb" are written
  // back without it, "file:///x" with it.
  bool slashes = false;

  URL() = default;
  explicit URL(const std::string& text);
  bool parse(const std::string& text);

  bool isDefaultPort() const;
  std::string userInfo() const;
  std::string authority() const;
  std::string pathAndQuery() const;
  std::string toString() const;
};

bool validate_uri(const std::string& uri);

// True for https, and for http only to a loopback host (127.0.0.0/8, ::1, localhost).
bool isSecureOrLoopback(const std::string& uri);

}  // namespace oauth2
