// The authorization-code flow with PKCE: browser, loopback redirect, discovery,
// token exchange and refresh.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "http/http_request.h"
#include "http_server/http_server.h"
#include "oauth2/oauth2.h"
#include "oauth2/responses.h"

namespace oauth2 {

// Default construction calls generate(), while a copy keeps the values it was given. In PKCE the
// server checks the verifier from the token request against the challenge from the authorization
// request, so both must come from the same generate() call.
struct PkceParams {
  std::string state;
  std::string code_verifier;
  std::string code_challenge;
  std::string code_challenge_method;
  PkceParams() { generate(); }
  void generate();
};

// Fields marked percent-encoded are to be encoded once, before they are stored here. A second pass
// through percentEncode would turn %3A into %253A and change the value the server reads.
struct AuthorizationRequest {
  std::string authorization_endpoint;
  std::string redirect_uri;  // percent-encoded
  std::string client_id;     // percent-encoded
  std::string state;
  std::string scope;  // percent-encoded
  std::string code_challenge;
  std::string code_challenge_method;
  std::string buildAuthorizationUrl() const;
};

struct TokenRequest {
  std::string token_endpoint;
  std::string redirect_uri;  // percent-encoded
  std::string client_id;     // percent-encoded
  std::string code;          // as it came in the redirect
  std::string code_verifier;
  std::string client_secret;  // percent-encoded
  std::string buildTokenRequestBody() const;
};

struct RefreshRequest {
  std::string token_endpoint;
  std::string refresh_token;  // percent-encoded
  std::string client_id;      // percent-encoded
  std::string client_secret;  // percent-encoded
  std::string buildRefreshRequestBody() const;
};

struct TokenInfo {
  std::string access_token;
  std::string refresh_token;
  // Unsigned 32 bits, while currentTime() returns a signed 64-bit value, so widen this before
  // mixing the two in arithmetic.
  std::uint32_t expiry = 0;
};

// Under OAuth a redirect brings either a code or an error, the latter with an optional description
// and URI, so some fields normally stay empty.
struct RedirectQuery {
  std::string path, state, code, error, error_description, error_uri;
  void parse(const std::string& target);
};

// The default browser launcher: xdg-open (found on PATH, started without a shell).
bool open_url(const char* url, std::uint32_t length, void* context);
bool open_url(const std::string& url);

// The steps that reach the network, the clock, the browser and the listener are virtual, so a
// subclass can replace them one at a time. Requests, answers and tokens are held as members
// between steps, and the atomic member makes the object non-copyable.
class OAuth2AuthorizationCodeFlow {
 public:
  using PortRange = std::pair<std::uint16_t, std::uint16_t>;

  OAuth2AuthorizationCodeFlow(const std::string& clientId, const std::string& scope,
                              const std::string& authorizationEndpoint, const std::string& tokenEndpoint,
                              const std::string& doneUri);
  // Takes an issuer in place of the two endpoints, for discovery to supply them. Every parameter
  // is a string and scope moves from second to third place, so the compiler cannot catch swapped
  // arguments.
  OAuth2AuthorizationCodeFlow(const std::string& clientId, const std::string& issuer, const std::string& scope,
                              const std::string& doneUri);
  virtual ~OAuth2AuthorizationCodeFlow();

  virtual std::string GetRefreshedToken(const std::string& refreshToken);
  virtual std::string GetRefreshedToken();
  virtual std::int64_t currentTime();
  virtual bool performDiscovery();
  virtual bool ensureDiscovery();
  virtual void requestRefreshedToken(const RefreshRequest& request, TokenResponse& response);
  virtual void parseTokenResponse(const std::string& text, TokenResponse& response);
  virtual bool makeTokenRequest(const TokenRequest& request, TokenResponse& response);
  virtual bool http_server_bind(const std::vector<std::string>& addresses, const std::string& path, std::string& uri);
  virtual bool startHttpServer(const std::vector<std::string>& addresses, std::uint16_t port, void* context,
                               http_server::callback_t callback);
  virtual bool runHttpServer();
  virtual void stopHttpServer();
  virtual bool OpenUrl(const std::string& url);

  std::string GetAuthorizationToken();
  std::uint32_t GetTokenExpiresIn();
  bool accessTokenExpired();
  bool http_server_callback(const http_server::reqest& request, http_server::response& response);
  // A static function has no this, so the flow object has to arrive through context.
  static bool static_http_server_callback(void* context, const http_server::reqest& request,
                                          http_server::response& response);
  static std::string getOAuthDoneURI(const std::string& doneUri, const std::string& error,
                                     const std::string& description, const std::string& errorUri);
  static std::string getRedirectURI(const std::string& uri);
  static std::string getDiscoveryURI(const std::string& issuer);
  static std::string formatListenerURI(const std::string& host, const std::string& port, const std::string& path);

  // The C interface's setters and cancel.
  void setClientSecret(const std::string& secret) { m_clientSecret = secret; }
  // Replaces the launcher and its context together. The context is kept as a bare pointer, so it
  // must stay valid for as long as the callback may use it.
  void setOpenUrlCallback(OAuth2OpenUrlCallback cb, void* ctx) {
    m_openUrl = cb;
    m_openUrlContext = ctx;
  }
  void cancel();

  // Read access for the host and tests.
  const OpenIDProviderConfigurationResponse& providerConfiguration() const { return m_provider; }
  const PkceParams& pkce() const { return m_pkce; }
  const TokenInfo& tokenInfo() const { return m_tokenInfo; }

 protected:
  bool cancelled(const char* step);

  bool m_refreshTokensDisabled = true;
  std::string m_issuer;
  std::string m_clientId;
  std::string m_clientSecret;
  std::string m_scope;
  std::string m_doneUri;
  std::string m_redirectPath = "/";
  std::string m_successPage = "<html><body>OK. You can close this page now ...</body></html>";
  // The member's type selects the overload taking pointer, length and context. That one ignores
  // its context, so the null default below suits it.
  OAuth2OpenUrlCallback m_openUrl = &open_url;
  void* m_openUrlContext = nullptr;
  PkceParams m_pkce;
  bool m_discoveryDone = false;
  HttpRequestHolder m_http;
  std::vector<PortRange> m_portRanges{{8000, 9000}};
  http_server m_server;
  OpenIDProviderConfigurationResponse m_provider;
  AuthorizationRequest m_authRequest;
  TokenRequest m_tokenRequest;
  TokenResponse m_tokenResponse;
  TokenInfo m_tokenInfo;
  // Atomic, so one thread can set it while another reads it without a lock.
  std::atomic<bool> m_cancelled{false};
};

}  // namespace oauth2
