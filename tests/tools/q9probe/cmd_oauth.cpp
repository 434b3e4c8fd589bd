// q9probe oauth CLIENT_ID ISSUER SCOPE [DONE_URI]: runs the OAuth flow with the
// default browser launcher and prints the access token, or the error.
#include <cstdio>
#include <string>
#include <vector>

#include "oauth2/oauth2.h"
#include "probe.h"

namespace {

std::string g_lastError;

void Sink(std::uint16_t level, const char* text, std::int32_t, const char* function, const char*) {
  std::fprintf(stderr, "oauth[%u] %s: %s\n", level, function, text);
  if (level <= 2) g_lastError = text;
}

int Oauth(const q9probe::Args& a) {
  if (a.size() < 3 || a.size() > 4) return q9probe::Fail(87, "usage: oauth CLIENT_ID ISSUER SCOPE [DONE_URI]");
  OAuth2SetLogHandler(&Sink, 3);
  OAuth2Handle flow = OAuth2CreateFlowAsync(a[0].c_str(), a[1].c_str(), a[2].c_str(), a.size() > 3 ? a[3].c_str() : "");
  if (!flow) {
    OAuth2SetLogHandler(nullptr, 0);
    return q9probe::Fail(87, "client id and issuer must not be empty");
  }
  std::vector<char> token(16384, '\0');
  OAuth2GetAccessToken(flow, token.data(), static_cast<unsigned>(token.size()));
  OAuth2Close(flow);
  OAuth2SetLogHandler(nullptr, 0);
  if (!token[0]) return q9probe::Fail(-1, g_lastError.empty() ? "no access token" : g_lastError);
  std::printf("%s\n", token.data());
  return 0;
}

}  // namespace

Q9PROBE_COMMAND("oauth", "CLIENT_ID ISSUER SCOPE [DONE_URI]", Oauth);
