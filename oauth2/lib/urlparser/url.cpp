/*
 * Splits a URL into its parts with InternetCrackUrlA, writes it back from them, and tests URLs by
 * their parts. URL::parse passes the text after the path to UrlQuery, which separates query from
 * fragment and cuts the query into name and value pairs; the rejoined pairs become URL::query.
 * toString builds on authority and pathAndQuery. The two free functions at the end each parse the
 * text afresh and share no state.
 */
#include "urlparser/url.h"

#include <arpa/inet.h>
#include <strings.h>

#include "Uri.h"
#include "oauth2/logger.h"
#include "wininet/wininet.h"

namespace oauth2 {

UrlQuery::UrlQuery(const std::string& text) { parse(text); }

bool UrlQuery::parse(const std::string& text) {
  // Empty text counts as success and leaves the record as it was.
  if (text.empty()) return true;
  size_t q = text.find('?'), h = text.find('#');
  if (q == std::string::npos && h == std::string::npos) {
    base = text;
  } else if (q == std::string::npos || (h != std::string::npos && h < q)) {
    // A '#' ahead of any '?' ends the base, so the '?' in "a#b?c" belongs to the fragment "b?c"
    // and no parameters are read.
    base = text.substr(0, h);
    fragment = text.substr(h + 1);
  } else {
    base = text.substr(0, q);
    if (h == std::string::npos) {
      parseParams(text.substr(q + 1));
    } else {
      // The length leaves out both marks: in "a?b=1#c" q is 1 and h is 5, so 5 - 1 - 1 = 3
      // characters, "b=1", are parsed.
      parseParams(text.substr(q + 1, h - q - 1));
      fragment = text.substr(h + 1);
    }
  }
  return true;
}

bool UrlQuery::parseParams(const std::string& query) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string piece = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    // Without a further '&' the position moves past size(), which ends the loop; a trailing '&'
    // gives one more pass with an empty piece, which is skipped.
    pos = amp == std::string::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    // Only the first '=' separates, so "t=a=b" gives the name "t" and the value "a=b".
    size_t eq = piece.find('=');
    if (eq == std::string::npos)
      params.emplace_back(piece, std::string());
    else
      params.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
  }
  return true;
}

void UrlQuery::addParam(const std::string& name, const std::string& value) { params.emplace_back(name, value); }

// The first of several equal names wins, and a missing name gives the same empty text as an empty
// value.
std::string UrlQuery::getParam(const std::string& name) const {
  for (auto& [n, v] : params)
    if (n == name) return v;
  return {};
}

std::string UrlQuery::paramsToString() const {
  std::string out;
  for (auto& [n, v] : params) {
    // Each pair adds at least its '=', so out is empty only before the first pair.
    if (!out.empty()) out += '&';
    out += n + "=" + v;
  }
  return out;
}

URL::URL(const std::string& text) { parse(text); }

bool URL::parse(const std::string& text) {
  char sch[33], host_[257], user_[129], pass[129], path_[2049], extra[2049];
  URL_COMPONENTSA uc{};
  uc.dwStructSize = sizeof uc;
  uc.lpszScheme = sch, uc.dwSchemeLength = sizeof sch;
  uc.lpszHostName = host_, uc.dwHostNameLength = sizeof host_;
  uc.lpszUserName = user_, uc.dwUserNameLength = sizeof user_;
  uc.lpszPassword = pass, uc.dwPasswordLength = sizeof pass;
  uc.lpszUrlPath = path_, uc.dwUrlPathLength = sizeof path_;
  uc.lpszExtraInfo = extra, uc.dwExtraInfoLength = sizeof extra;
  // No ICU_DECODE: decoding before the query is split would turn %26 into a separator.
  if (!InternetCrackUrlA(text.c_str(), static_cast<DWORD>(text.size()), 0, &uc)) {
    OAUTH2_LOG(logger::ERROR, "URL::parse")
        << "InternetCrackUrlA failed to crack URL into different component parts. Error code: " << GetLastError();
    return false;
  }
  scheme = sch;
  const std::size_t colon = text.find(':');
  // The colon may be the last character: compare may start at size() and then simply finds no
  // match.
  slashes = colon != std::string::npos && text.compare(colon + 1, 2, "//") == 0;
  host = host_;
  user = user_;
  password = pass;
  path = path_[0] ? path_ : "/";
  // A scheme without a known port and no port in the text: none, so that
  // the URL is written without one (":0" does not parse again).
  port = uc.nPort ? std::to_string(uc.nPort) : std::string();
  // The round trip through UrlQuery normalises the query: "?a&&b=1" is stored as "a=&b=1".
  UrlQuery q(extra);
  query = q.paramsToString();
  fragment = q.fragment;
  return true;
}

bool URL::isDefaultPort() const {
  return ((scheme == "http" || scheme == "HTTP") && port == "80") ||
         ((scheme == "https" || scheme == "HTTPS") && port == "443");
}

std::string URL::userInfo() const { return password.empty() ? user : user + ":" + password; }

std::string URL::authority() const {
  // Without a host, user information and port are dropped too.
  if (host.empty()) return {};
  std::string out;
  std::string ui = userInfo();
  if (!ui.empty()) out = ui + "@";
  out += host;
  if (!port.empty() && !isDefaultPort()) out += ":" + port;
  return out;
}

std::string URL::pathAndQuery() const { return query.empty() ? path : path + "?" + query; }

std::string URL::toString() const {
  std::string out;
  if (!scheme.empty()) out = scheme + (slashes || !host.empty() ? "://" : ":");
  out += authority() + pathAndQuery();
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

bool validate_uri(const std::string& uri) {
  if (uri.find(' ') != std::string::npos) {
    OAUTH2_LOG(logger::ERROR, "validate_uri")
        << "URL has invalid space (' ') character." << " URL:" << '"' << LoggableURL(uri.c_str()).GetString() << '"';
    return false;
  }
  URL url(uri);
  std::string joined = url.scheme + url.host + url.port;
  if (joined.find_first_of("/%") != std::string::npos) {
    OAUTH2_LOG(logger::ERROR, "validate_uri")
        << "Invalid URL. schema, host or port has invalid character ('/' or '%')." << " scheme: " << '"' << url.scheme
        << '"' << " host: " << '"' << url.host << '"' << " port: " << '"' << url.port << '"' << " URL:" << '"'
        << LoggableURL(uri.c_str()).GetString() << '"';
    return false;
  }
  return true;
}

bool isSecureOrLoopback(const std::string& uri) {
  URL url;
  if (!url.parse(uri)) return false;
  if (strcasecmp(url.scheme.c_str(), "https") == 0) return !url.host.empty();
  if (strcasecmp(url.scheme.c_str(), "http") != 0) return false;
  const std::string& h = url.host;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return strcasecmp(h.c_str(), "localhost") == 0 || h == "[::1]";
}

}  // namespace oauth2
