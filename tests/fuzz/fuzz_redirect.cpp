// fuzz-deps: q9_redirect
// The embedded browser's URLs, post data and pre-configuration answers come
// from pages and servers: every check must answer without a crash, and hold
// to its rules (a navigation within one URL is no redirect; the marker search
// ignores letter case; a SAML word in the post data always counts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "VRQRedirectDetection.h"
#include "WebBrowserHelpers.h"

namespace {

std::string Part(const std::string& text, std::size_t& pos) {
  std::size_t end = text.find('\n', pos);
  if (end == std::string::npos) end = text.size();
  std::string p = text.substr(pos, end - pos);
  pos = end < text.size() ? end + 1 : end;
  return p;
}

std::string Cased(std::string s, bool upper) {
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;
  std::size_t pos = 0;
  const std::string next = Part(text, pos), previous = Part(text, pos), post = Part(text, pos);
  const std::string body = text.substr(pos);
  using namespace q9::VRQRedirectDetection;

  if (isPotentialRedirect(next.c_str(), next.c_str(), post.c_str())) std::abort();
  isPotentialRedirect(next.c_str(), previous.c_str(), post.c_str());

  if (!next.empty() && Cased(post, false).find("samlresponse") != std::string::npos &&
      !isSAMLUrl(next.c_str(), post.c_str()))
    std::abort();

  bool header = hasPreConfigHeader(body.c_str());
  if (header != hasPreConfigHeader(Cased(body, true).c_str()) ||
      header != hasPreConfigHeader(Cased(body, false).c_str()))
    std::abort();

  CComVariant url(next.c_str());
  LONG cls = q9::WebBrowserHelpers::CheckURL(&url);
  if (cls < 0 || cls > 4) std::abort();
  return 0;
}
