// fuzz-deps: q9_oauth2 q9_platform_wininet
// Outside input of the OAuth client: the redirect's request-target, URLs, and
// the JSON answers of the authorization server. A URL that parses writes a
// text that parses again to the same URL.
#include <cstddef>
#include <cstdint>
#include <string>

#include "oauth2/oauth2_flow.h"
#include "oauth2/responses.h"
#include "urlparser/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  oauth2::URL url;
  if (url.parse(text)) {
    const std::string written = url.toString();
    oauth2::URL again;
    if (!again.parse(written) || again.toString() != written) __builtin_trap();
  }
  oauth2::validate_uri(text);
  oauth2::isSecureOrLoopback(text);
  oauth2::RedirectQuery q;
  q.parse(text);
  (void)oauth2::OAuth2AuthorizationCodeFlow::getOAuthDoneURI("https://done.example/x?a=1", q.error,
                                                            q.error_description, q.error_uri);
  oauth2::TokenResponse t;
  try {
    t.parse(text);
  } catch (const oauth2::TokenResponseParseError&) {
  }
  oauth2::OpenIDProviderConfigurationResponse d;
  d.parse(text);
  (void)d.toString();
  return 0;
}
