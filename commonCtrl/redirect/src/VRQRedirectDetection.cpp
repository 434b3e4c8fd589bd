/*
 * Decides from URL text and post data whether a navigation may lead to another gateway, and can
 * ask a server directly. isPotentialRedirect works from its arguments alone and uses isSAMLUrl to
 * leave out single sign-on traffic. isVRQ sends one request and has hasPreConfigHeader judge the
 * answer. Both functions that parse URLs turn exceptions into false, so a URL that can't be parsed
 * counts as no redirect and no gateway.
 */
#include "VRQRedirectDetection.h"

#include <strings.h>

#include <string>

#include "Uri.h"
#include "m_exception.h"
#include "u_httpheaderlist.h"
#include "u_quenmar.h"

namespace q9 {
namespace VRQRedirectDetection {

namespace {

// Folds only A-Z, so the result doesn't depend on the locale and bytes of UTF-8 text stay as they
// are.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The whole token must match, so "SAMLRequestId" is not taken for a message.
bool IsSamlName(const std::string& token) {
  return ::strcasecmp(token.c_str(), "SAMLRequest") == 0 || ::strcasecmp(token.c_str(), "SAMLResponse") == 0 ||
         ::strcasecmp(token.c_str(), "SAMLart") == 0;
}

// The next token as the standard tokeniser finds it: delimiters skipped, then
// everything up to the next delimiter. False when nothing is left.
bool NextToken(const std::string& text, std::size_t& pos, const char* delimiters, std::string& token) {
  // Runs of delimiters count as one, so empty tokens don't occur. 'pos' carries the progress
  // between calls and must start at 0.
  pos = text.find_first_not_of(delimiters, pos);
  if (pos == std::string::npos) return false;
  std::size_t end = text.find_first_of(delimiters, pos);
  if (end == std::string::npos) end = text.size();
  token = text.substr(pos, end - pos);
  pos = end < text.size() ? end + 1 : end;
  return true;
}

}  // namespace

// "/sso?SAMLRequest=abc" splits into "/sso", "SAMLRequest" and "abc", and the second one decides.
// Parameter values are tokens too, so "/a?x=SAMLart" also matches. Post data is searched for the
// names as plain substrings instead.
bool isSAMLUrl(const CString& url, const CString& postData) {
  if (url.IsEmpty()) return false;
  const std::string text(url.GetString(), static_cast<std::size_t>(url.GetLength()));
  std::size_t pos = 0;
  std::string token;
  // The first token also ends at '?'; a later '?' stays inside its token.
  for (const char* delimiters = "?&="; NextToken(text, pos, delimiters, token); delimiters = "&=")
    if (IsSamlName(token)) return true;
  if (postData.IsEmpty()) return false;
  const std::string post = Lower(std::string(postData.GetString(), static_cast<std::size_t>(postData.GetLength())));
  return post.find("samlrequest") != std::string::npos || post.find("samlresponse") != std::string::npos ||
         post.find("samlart") != std::string::npos;
}

bool isPotentialRedirect(const CString& url, const CString& previous, const CString& postData) {
  const char* kWhere = "q9::VRQRedirectDetection::isPotentialRedirect";
  if (url.IsEmpty() || previous.IsEmpty()) return false;
  // Script URLs leave here without being parsed and without a log entry.
  if (url.GetLength() >= 11 && ::strncasecmp(url.GetString(), "javascript:", 11) == 0) return false;
  try {
    Uri next = CreateUri(url);
    if (next.m_iServiceId != kSchemeHttp && next.m_iServiceId != kSchemeHttps) {
      Q9LOG_ERRORF(kWhere, "%1, Unexpected service", static_cast<long>(next.m_iServiceId));
      return false;
    }
    Uri before = CreateUri(previous);
    if (before.m_iServiceId == kSchemeHttps && next.m_iServiceId == kSchemeHttp) return false;
    // Only host names count, in any case; the same host on another port is no redirect.
    if (next.m_csHost.CompareNoCase(before.m_csHost) == 0) return false;
    // The leading slash keeps the text non-empty, so post data is examined even when the path is
    // empty. It also joins the first token, so a path that merely starts with "SAMLart" doesn't
    // match.
    if (isSAMLUrl(CString("/") + next.m_csPath, postData)) {
      Q9LOG_DETAILF(kWhere, "%1 is a SAML Url", LoggableURL(url));
      return false;
    }
    return true;
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "Exception thrown detecting redirect");
    return false;
  }
}

bool hasPreConfigHeader(const CString& body) {
  static const char* const kMarkers[] = {"<?xml version=\"1.0\" encoding=\"utf-8\"?>", "<PROFILE VERSION=\"2.0\">",
                                         "<SESSION LIMITED=\"YES\"><SAVEONEXIT>"};
  const std::string text = Lower(std::string(body.GetString(), static_cast<std::size_t>(body.GetLength())));
  // Each search starts behind the previous hit, which enforces the order; other text may lie
  // between the markers.
  std::size_t from = 0;
  for (const char* marker : kMarkers) {
    std::size_t hit = text.find(Lower(marker), from);
    if (hit == std::string::npos) return false;
    from = hit + std::char_traits<char>::length(marker);
  }
  return true;
}

// An unexpected scheme returns before 'response' is touched. Once the request has returned,
// 'response' holds the body even if the header check then says false.
bool isVRQ(const CString& url, CString& response) {
  const char* kWhere = "q9::VRQRedirectDetection::isVRQ";
  const char* kCaught = "Exception thrown while downloading pre-config";
  try {
    Uri server = CreateUri(url);
    if (server.m_iServiceId != kSchemeHttp && server.m_iServiceId != kSchemeHttps) {
      Q9LOG_ERRORF(kWhere, "Unexpected service while parsing url. Service:%1", static_cast<long>(server.m_iServiceId));
      return false;
    }
    std::uint32_t flags = Q9_REQUEST_NO_SESSION;
    if (server.m_iServiceId == kSchemeHttp) flags |= Q9_REQUEST_PLAIN_HTTP;
    UHttpHeaderList headers;
    // Redirects are not followed, so the answer judged is the one this host gave itself.
    response = UQuenmar::doGetRequestWithoutRedirect(server.m_csHost, server.m_nPort, nullptr,
                                                     "/pre/config.php?version=2.0", flags, headers, nullptr);
    if (response.IsEmpty()) {
      Q9LOG_DETAILF(kWhere, "Response for %1 pre-config empty. Ignore", LoggableURL(url));
      return false;
    }
    return hasPreConfigHeader(response);
  } catch (const UException&) {
    Q9LOG_CAUGHT(kWhere, kCaught);
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, kCaught);
  }
  return false;
}

}  // namespace VRQRedirectDetection
}  // namespace q9
