/*
 * Obtains an OAuth 2.0 access token by the authorization code flow with PKCE.
 * GetAuthorizationToken drives it: it tries the cached token, then a refresh, and otherwise finds
 * the endpoints, opens a loopback listener, sends the user to the browser and waits. The redirect
 * arrives in the server callback, which checks the state and leaves the code in m_tokenRequest,
 * from where the exchange picks it up. The callback runs on the waiting thread, so the two need no
 * lock between them. A cancel from another thread raises a flag that is tested between steps and
 * breaks off the step that is blocking.
 */
#include "oauth2/oauth2_flow.h"

#include <strings.h>

#include <cstring>

#include <chrono>
#include <exception>

#include "Uri.h"
#include "oauth2/logger.h"
#include "oauth2/utils.h"
#include "urlparser/url.h"

namespace oauth2 {

namespace {

const HttpHeaders kFormHeaders{{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "*/*"}};
constexpr const char* kWellKnown = "/.well-known/openid-configuration";

bool endsWith(const std::string& s, const std::string& tail) {
  // The size test comes first because the subtraction would wrap for a tail longer than the text.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

}  // namespace

// ---- records ----

void PkceParams::generate() {
  state = base64UrlEncode(randomString(32));
  code_challenge_method = "S256";
  code_verifier = base64UrlEncode(randomString(32));
  // The hash is taken over the encoded verifier text, not the random bytes behind it. The server
  // repeats it on the code_verifier of the token request, so the two must be the same string.
  code_challenge = base64UrlEncode(sha256(code_verifier));
}

// Joins the values as they stand. The caller has already percent-encoded redirect URI, client id
// and scope; state and challenge are base64url text and need no encoding.
std::string AuthorizationRequest::buildAuthorizationUrl() const {
  return authorization_endpoint + "?client_id=" + client_id + "&response_type=" + "code" + "&redirect_uri=" +
         redirect_uri + "&state=" + state + "&scope=" + scope + "&code_challenge=" + code_challenge +
         "&code_challenge_method=" + code_challenge_method;
}

std::string TokenRequest::buildTokenRequestBody() const {
  std::string body = "grant_type=" + std::string("authorization_code") + "&redirect_uri=" + redirect_uri +
                     "&client_id=" + client_id;
  // A client without a secret sends no such field at all, rather than an empty one.
  if (!client_secret.empty()) body += "&client_secret=" + client_secret;
  return body + "&code_verifier=" + code_verifier + "&code=" + code;
}

std::string RefreshRequest::buildRefreshRequestBody() const {
  std::string body = "grant_type=refresh_token&refresh_token=" + refresh_token;
  if (!client_id.empty()) body += "&client_id=" + client_id;
  if (!client_secret.empty()) body += "&client_secret=" + client_secret;
  return body;
}

void RedirectQuery::parse(const std::string& target) {
  // Splits at whichever of '?' and '#' comes first, so a '?' inside a fragment starts no query.
  // For "cb?code=a&state=b#x" the cut is 2 and the hash 17, giving path "cb" and the 14 characters
  // "code=a&state=b".
  size_t cut = target.find_first_of("?#");
  path = target.substr(0, cut);
  UrlQuery q;
  if (cut != std::string::npos && target[cut] == '?') {
    size_t hash = target.find('#', cut);
    q.parseParams(target.substr(cut + 1, hash == std::string::npos ? std::string::npos : hash - cut - 1));
  }
  code = q.getParam("code");
  state = q.getParam("state");
  error = q.getParam("error");
  error_description = q.getParam("error_description");
  error_uri = q.getParam("error_uri");
}

// ---- flow object ----

OAuth2AuthorizationCodeFlow::OAuth2AuthorizationCodeFlow(const std::string& clientId, const std::string& scope,
                                                         const std::string& authorizationEndpoint,
                                                         const std::string& tokenEndpoint, const std::string& doneUri)
    : m_clientId(clientId), m_scope(scope), m_doneUri(doneUri), m_discoveryDone(true) {
  // The endpoints are given, so discovery counts as done and ensureDiscovery makes no request.
  m_provider.authorization_endpoint = authorizationEndpoint;
  m_provider.token_endpoint = tokenEndpoint;
}

// Only stores its arguments; with m_discoveryDone false, the first token request fetches the
// endpoints from the issuer.
OAuth2AuthorizationCodeFlow::OAuth2AuthorizationCodeFlow(const std::string& clientId, const std::string& issuer,
                                                         const std::string& scope, const std::string& doneUri)
    : m_issuer(issuer), m_clientId(clientId), m_scope(scope), m_doneUri(doneUri), m_discoveryDone(false) {}

OAuth2AuthorizationCodeFlow::~OAuth2AuthorizationCodeFlow() = default;

std::int64_t OAuth2AuthorizationCodeFlow::currentTime() {
  using namespace std::chrono;
  // Wall-clock seconds, so setting the system clock shifts when a cached token counts as expired.
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void OAuth2AuthorizationCodeFlow::cancel() {
  // The flag is set first so that the flow, once freed from a blocking call, finds it at its next
  // check. The stop then ends the wait for the redirect, and the abort breaks off an HTTP request
  // in progress.
  m_cancelled = true;
  stopHttpServer();
  m_http.abort();
}

// A cancelled flow starts no further step.
bool OAuth2AuthorizationCodeFlow::cancelled(const char* step) {
  if (!m_cancelled) return false;
  OAUTH2_LOG(logger::ERROR, "OAuth2AuthorizationCodeFlow::GetAuthorizationToken")
      << "Flow cancelled before " << step;
  return true;
}

std::uint32_t OAuth2AuthorizationCodeFlow::GetTokenExpiresIn() {
  std::uint32_t now = static_cast<std::uint32_t>(currentTime());
  // Guards the unsigned subtraction: an expiry of 900 at time 940 gives 0 instead of wrapping to a
  // huge value, while 1000 at 940 leaves 60 seconds.
  if (m_tokenInfo.expiry <= now) return 0;
  std::uint32_t left = m_tokenInfo.expiry - now;
  OAUTH2_LOG(logger::DEBUG, "OAuth2AuthorizationCodeFlow::GetTokenExpiresIn") << "Token expires in" << left;
  return left;
}

bool OAuth2AuthorizationCodeFlow::accessTokenExpired() {
  if (GetTokenExpiresIn() == 0)
    OAUTH2_LOG(logger::DEBUG, "OAuth2AuthorizationCodeFlow::accessTokenExpired") << "Access token has expired";
  return GetTokenExpiresIn() == 0;
}

bool OAuth2AuthorizationCodeFlow::OpenUrl(const std::string& url) {
  if (!m_openUrl) {
    OAUTH2_LOG(logger::ERROR, "OAuth2AuthorizationCodeFlow::OpenUrl") << "Failed to obtain Open URL";
    return false;
  }
  // The length leaves out the terminating zero. The callback's result becomes the flow's: false
  // ends the login.
  return m_openUrl(url.c_str(), static_cast<std::uint32_t>(url.size()), m_openUrlContext);
}

std::string OAuth2AuthorizationCodeFlow::GetAuthorizationToken() {
  static const char* where = "OAuth2AuthorizationCodeFlow::GetAuthorizationToken";
  // 1. Cache.
  if (!m_tokenInfo.access_token.empty()) {
    // A cached token that is still valid is returned before the first cancel check, without any
    // network traffic.
    if (!accessTokenExpired()) return m_tokenInfo.access_token;
    if (!m_tokenInfo.refresh_token.empty()) {
      try {
        std::string t = GetRefreshedToken();
        // A refresh that yields nothing, or throws, is no final failure; control falls through to
        // a full login.
        if (!t.empty()) return t;
      } catch (const std::exception& e) {
        OAUTH2_LOG(logger::ERROR, where) << "Failed to get token GetRefreshedToken" << " exception: " << e.what();
      }
    }
  }
  if (cancelled("PKCE")) return {};
  // 2. PKCE, fresh for this run.
  m_pkce.generate();
  // An empty state must not go on: the callback compares for equality, so a request that carries
  // no state would then match.
  if (m_pkce.state.empty() || m_pkce.code_verifier.empty() || m_pkce.code_challenge.empty()) {
    OAUTH2_LOG(logger::ERROR, where) << "Failed to generate PKCE parameters";
    return {};
  }
  // 3. Discovery.
  if (cancelled("discovery") || !ensureDiscovery()) return {};
  // Covers endpoints from the constructor and from discovery alike, and comes before a port is
  // opened or the browser started.
  if (!isSecureOrLoopback(m_provider.authorization_endpoint) || !isSecureOrLoopback(m_provider.token_endpoint)) {
    OAUTH2_LOG(logger::ERROR, where) << "Endpoints must use https unless they are on this machine. authorization: \""
                                     << LoggableURL(m_provider.authorization_endpoint.c_str()).GetString()
                                     << "\" token: \"" << LoggableURL(m_provider.token_endpoint.c_str()).GetString()
                                     << "\"";
    return {};
  }
  // 4. Listener.
  if (cancelled("listener")) return {};
  std::string listenerUri;
  // The listener has to be open before the browser starts, or a quick redirect would find no one
  // on the port.
  if (!http_server_bind({"127.0.0.1", "::1"}, m_redirectPath, listenerUri)) {
    OAUTH2_LOG(logger::ERROR, where) << "All attempts to find free local port failed.";
    return {};
  }
  // The server is told the localhost form of the address. That name may resolve to IPv4 or IPv6,
  // which is why both loopback addresses are bound on the same port.
  std::string redirectUri = getRedirectURI(listenerUri);
  // 5, 6. Requests.
  m_authRequest = AuthorizationRequest{m_provider.authorization_endpoint,
                                       percentEncode(redirectUri),
                                       percentEncode(m_clientId),
                                       m_pkce.state,
                                       percentEncode(m_scope),
                                       m_pkce.code_challenge,
                                       m_pkce.code_challenge_method};
  // Takes over the encoded redirect URI, since the server requires the same value in both
  // requests. Replacing the whole record also empties the code, so one from an earlier run cannot
  // be taken for this run's.
  m_tokenRequest = TokenRequest{m_provider.token_endpoint, m_authRequest.redirect_uri, m_authRequest.client_id, "",
                                m_pkce.code_verifier, percentEncode(m_clientSecret)};
  // 7. Browser.
  if (cancelled("browser")) return {};
  std::string url = m_authRequest.buildAuthorizationUrl();
  if (!OpenUrl(url)) {
    // Logged through LoggableURL because the query of this URL carries the state.
    OAUTH2_LOG(logger::ERROR, where) << "OpenUrl failed. URL: " << LoggableURL(url.c_str()).GetString();
    return {};
  }
  // 8. Wait for the redirect.
  if (!runHttpServer()) {
    OAUTH2_LOG(logger::ERROR, where) << "Failed to run HTTP server at: "
                                     << LoggableURL(redirectUri.c_str()).GetString();
    return {};
  }
  // 9. Code.
  if (m_tokenRequest.code.empty() || cancelled("token request")) {
    // A server run that ended normally does not prove success: a cancel, or a redirect that
    // brought an error instead of a code, also ends it and leaves the code empty.
    OAUTH2_LOG(logger::ERROR, where) << "Failed to obtain access code";
    return {};
  }
  // 10. Exchange.
  m_tokenResponse.ignoreRefreshToken = m_refreshTokensDisabled;
  m_tokenResponse.checkRefreshTokenPresence = m_refreshTokensDisabled;
  if (!makeTokenRequest(m_tokenRequest, m_tokenResponse)) {
    OAUTH2_LOG(logger::ERROR, where) << "makeTokenRequest failed";
    return {};
  }
  // A cancel that came during the exchange still wins: the new token is neither cached nor
  // returned.
  if (cancelled("caching the token")) return {};
  // 11.
  if (m_refreshTokensDisabled && m_tokenResponse.refreshTokenReceived)
    OAUTH2_LOG(logger::WARNING, where) << "OIDC refresh tokens are not supported. Consider changing authorization "
                                          "server configuration to not use refresh tokens.";
  // 12. Cache.
  m_tokenInfo = TokenInfo{m_tokenResponse.access_token, m_tokenResponse.refresh_token,
                          static_cast<std::uint32_t>(currentTime() + m_tokenResponse.expires_in)};
  return m_tokenInfo.access_token;
}

// ---- token, refresh and discovery requests ----

bool OAuth2AuthorizationCodeFlow::makeTokenRequest(const TokenRequest& request, TokenResponse& response) {
  static const char* where = "OAuth2AuthorizationCodeFlow::makeTokenRequest";
  if (request.code.empty()) OAUTH2_LOG(logger::ERROR, where) << "Invalid argunet: tokenRequest.code is empty";
  std::string body = request.buildTokenRequestBody();
  HttpResponse http;
  // False here means that no complete answer was read. The HTTP status is not tested, so an error
  // answer such as a 400 goes on to the parser and fails below for want of an access token.
  if (!m_http.MakeHttpRequest(request.token_endpoint, body, kFormHeaders, http)) {
    OAUTH2_LOG(logger::ERROR, where) << "Reqest to exchange an access code for an access token falied. URI:"
                                     << LoggableURL(request.token_endpoint.c_str()).GetString()
                                     << " HTTP code:" << http.status;
    return false;
  }
  if (http.body.empty()) {
    OAUTH2_LOG(logger::ERROR, where) << "No response from token URI: \""
                                     << LoggableURL(request.token_endpoint.c_str()).GetString() << "\"";
    return false;
  }
  // Reports no result of its own: a parse failure is logged inside, and the access token test that
  // follows decides.
  parseTokenResponse(http.body, response);
  if (!response.access_token.empty()) return true;
  OAUTH2_LOG(logger::ERROR, where) << "Access Token is missing";
  return false;
}

void OAuth2AuthorizationCodeFlow::parseTokenResponse(const std::string& text, TokenResponse& response) {
  try {
    // Parsing works on a copy, so an exception midway leaves the caller's response whole. The copy
    // also carries the refresh token settings into the parse.
    TokenResponse next = response;
    next.parse(text);
    response = next;
  } catch (const TokenResponseParseError& e) {
    OAUTH2_LOG(logger::ERROR, "OAuth2AuthorizationCodeFlow::parseTokenResponse")
        << "Cannot parse token response: " << e.what();
  }
}

// Returns nothing; the caller passes a fresh response and recognises failure by its empty access
// token.
void OAuth2AuthorizationCodeFlow::requestRefreshedToken(const RefreshRequest& request, TokenResponse& response) {
  HttpResponse http;
  if (m_http.MakeHttpRequest(request.token_endpoint, request.buildRefreshRequestBody(), kFormHeaders, http))
    parseTokenResponse(http.body, response);
}

std::string OAuth2AuthorizationCodeFlow::GetRefreshedToken(const std::string& refreshToken) {
  // A flow built from an issuer may not know its token endpoint yet. The result is remembered, so
  // later refreshes skip the request.
  if (!ensureDiscovery()) return {};
  RefreshRequest request{m_provider.token_endpoint, percentEncode(refreshToken), percentEncode(m_clientId),
                         percentEncode(m_clientSecret)};
  TokenResponse response;
  requestRefreshedToken(request, response);
  std::int64_t now = currentTime();
  // A new access token replaces the cached one; a new refresh token replaces the
  // old one, which is kept otherwise (RFC 6749 section 6).
  if (!response.access_token.empty()) {
    m_tokenInfo.access_token = response.access_token;
    // Stored as an absolute time: 3600 seconds granted at 1000 give an expiry of 4600, which
    // GetTokenExpiresIn compares with the clock.
    m_tokenInfo.expiry = static_cast<std::uint32_t>(now + response.expires_in);
    if (!response.refresh_token.empty()) m_tokenInfo.refresh_token = response.refresh_token;
    return m_tokenInfo.access_token;
  }
  return {};
}

std::string OAuth2AuthorizationCodeFlow::GetRefreshedToken() { return GetRefreshedToken(m_tokenInfo.refresh_token); }

std::string OAuth2AuthorizationCodeFlow::getDiscoveryURI(const std::string& issuer) {
  if (issuer.empty()) return {};
  // Avoids a double slash: both "x" and "x/" lead to "x/.well-known/openid-configuration", and an
  // issuer that already ends so is used unchanged.
  if (endsWith(issuer, "/")) return issuer + ".well-known/openid-configuration";
  if (endsWith(issuer, kWellKnown)) return issuer;
  return issuer + kWellKnown;
}

bool OAuth2AuthorizationCodeFlow::performDiscovery() {
  static const char* where = "OAuth2AuthorizationCodeFlow::performDiscovery";
  std::string uri = getDiscoveryURI(m_issuer);
  if (uri.empty()) {
    OAUTH2_LOG(logger::ERROR, where) << "Failed to obtain Discovery URI";
    return false;
  }
  OAUTH2_LOG(logger::INFO, where) << "Discovery URI: " << LoggableURL(uri.c_str()).GetString();
  HttpResponse http;
  // The empty body makes this a GET.
  if (!m_http.MakeHttpRequest(uri, "", http)) return false;
  OpenIDProviderConfigurationResponse found;
  found.parse(http.body);
  OAUTH2_LOG(logger::DEBUG, where) << "Open ID Provider Configuration (parsed): " << found.toString();
  // The document must be the configured issuer's own (OpenID Connect Discovery 4.3).
  std::string expected = endsWith(m_issuer, kWellKnown) ? m_issuer.substr(0, m_issuer.size() - strlen(kWellKnown))
                                                        : m_issuer;
  // An exact comparison, in which a trailing slash counts: a configured "x/" does not match a
  // document that says "x". If the full discovery address was configured, its well-known part has
  // been cut off above.
  if (found.issuer != expected) {
    OAUTH2_LOG(logger::ERROR, where) << "Discovery document issuer \"" << found.issuer
                                     << "\" differs from the configured issuer \"" << expected << "\"";
    return false;
  }
  if (found.authorization_endpoint.empty()) {
    OAUTH2_LOG(logger::ERROR, where) << "Failed to obtain authorizarion endpoint URI";
    return false;
  }
  if (found.token_endpoint.empty()) {
    OAUTH2_LOG(logger::ERROR, where) << "Failed to obtain token endpoint URI";
    return false;
  }
  // Stored only after the checks above have passed, so a refused document leaves the provider data
  // unchanged.
  m_provider = found;
  return true;
}

bool OAuth2AuthorizationCodeFlow::ensureDiscovery() {
  if (m_discoveryDone) return true;
  // Success is remembered for the life of the flow; a failure is not, and the next call asks the
  // issuer again.
  if (performDiscovery()) m_discoveryDone = true;
  return m_discoveryDone;
}

// ---- loopback redirect ----

std::string OAuth2AuthorizationCodeFlow::formatListenerURI(const std::string& host, const std::string& port,
                                                           const std::string& path) {
  // An address with a colon is IPv6 and needs brackets, or its colons would run into the port:
  // "::1" becomes "[::1]".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string out = "http://" + h + ":" + port;
  // Ensures one slash between port and path: "cb" and "/cb" both end in "/cb", and an empty path
  // gives "/".
  if (path.empty() || path[0] != '/') out += "/";
  return out + path;
}

std::string OAuth2AuthorizationCodeFlow::getRedirectURI(const std::string& uri) {
  for (const char* prefix : {"http://localhost", "http://127.0.0.1", "http://[::1]"}) {
    size_t n = strlen(prefix);
    // Exchanges the host and keeps what follows: with the 16-character IPv4 prefix, the rest from
    // position 16, such as ":5000/cb", is put behind the localhost form. The scheme and host are
    // compared without regard to case.
    if (uri.size() >= n && strncasecmp(uri.c_str(), prefix, n) == 0) return "http://localhost" + uri.substr(n);
  }
  return uri;
}

bool OAuth2AuthorizationCodeFlow::http_server_bind(const std::vector<std::string>& addresses, const std::string& path,
                                                   std::string& uri) {
  static const char* where = "OAuth2AuthorizationCodeFlow::http_server_bind";
  if (addresses.empty()) {
    OAUTH2_LOG(logger::ERROR, where) << "Invalid arguments: addresses is empty";
    return false;
  }
  // Stays empty when no port could be bound.
  uri.clear();
  for (auto [first, last] : m_portRanges) {
    OAUTH2_LOG(logger::DEBUG, where) << "Selecting HTTP server port from the range [" << first << "," << last << "]";
    // The range includes its last port. The counter is wider than 16 bits so that a range up to
    // 65535 ends at 65536; a 16-bit one would wrap to 0 and never finish.
    for (unsigned port = first; port <= last; ++port) {
      OAUTH2_LOG(logger::DEBUG, where) << "Opening HTTP listeners at: " << joined(addresses) << " on port: " << port;
      // Succeeds only if the port is free on all the addresses. On a partial failure bind closes
      // what it opened, and the next port starts afresh.
      if (startHttpServer(addresses, static_cast<std::uint16_t>(port), this, &static_http_server_callback)) {
        // The URI names the first address; getRedirectURI later turns it into the localhost form.
        uri = formatListenerURI(addresses.front(), std::to_string(port), path);
        OAUTH2_LOG(logger::DEBUG, where) << "HTTP bind at: " << uri;
        return true;
      }
      OAUTH2_LOG(logger::WARNING, where) << "Failed to bind HTTP listener to: " << joined(addresses)
                                         << " on port: " << port;
    }
  }
  return false;
}

bool OAuth2AuthorizationCodeFlow::startHttpServer(const std::vector<std::string>& addresses, std::uint16_t port,
                                                  void* context, http_server::callback_t callback) {
  std::vector<http_server::endpoint> endpoints;
  for (auto& a : addresses) endpoints.push_back({a, port});
  // The context is this flow, which the server calls back into; as m_server is a member, it does
  // not outlive the flow.
  return m_server.bind(endpoints, callback, context);
}

bool OAuth2AuthorizationCodeFlow::runHttpServer() { return m_server.run(); }

void OAuth2AuthorizationCodeFlow::stopHttpServer() { m_server.stop(); }

// The server takes a plain function pointer, so the object travels as the context and is cast back
// here.
bool OAuth2AuthorizationCodeFlow::static_http_server_callback(void* context, const http_server::reqest& request,
                                                              http_server::response& response) {
  if (!context) {
    OAUTH2_LOG(logger::ERROR, "static_http_server_callback") << "Wrong context in http_server_callback";
    return false;
  }
  return static_cast<OAuth2AuthorizationCodeFlow*>(context)->http_server_callback(request, response);
}

// The result tells the server whether to keep listening. A stray request gets true and the wait
// goes on; a request with the right state gets false, with or without a code, and ends it.
bool OAuth2AuthorizationCodeFlow::http_server_callback(const http_server::reqest& request,
                                                       http_server::response& response) {
  static const char* where = "OAuth2AuthorizationCodeFlow::http_server_callback";
  RedirectQuery query;
  query.parse(request.target);
  // The state is checked first: a request that does not carry this run's state
  // is no redirect of ours and gets neither the done page nor its values.
  if (query.state != m_pkce.state) {
    // Neither state is written: this run's own is a secret of the flow, and any
    // local process can send a request that provokes this line.
    OAUTH2_LOG(logger::ERROR, where) << "\n"
                                     << "request state mismatch";
    response.status = 400;
    response.contentType = "text/plain";
    response.body = "Invalid request";
    return true;
  }
  std::string done = getOAuthDoneURI(m_doneUri, query.error, query.error_description, query.error_uri);
  if (!done.empty()) {
    response.status = 302;
    response.location = done;
    response.body.clear();
    // The response starts out as text/html; emptying the type makes the server leave the header
    // off the redirect.
    response.contentType.clear();
  } else {
    response.status = 200;
    response.body = m_successPage;
    response.contentType = "text/html";
  }
  // The answer is already prepared, so the user also sees the done page when the server sent an
  // error. The missing code makes GetAuthorizationToken fail afterwards.
  if (query.code.empty()) {
    OAUTH2_LOG(logger::ERROR, where) << "Failed to obtain code - missing";
    return false;
  }
  OAUTH2_LOG(logger::DEBUG, where) << "Redirect request code:";
  // Read by GetAuthorizationToken once the server run has returned on this same thread.
  m_tokenRequest.code = query.code;
  return false;
}

std::string OAuth2AuthorizationCodeFlow::getOAuthDoneURI(const std::string& doneUri, const std::string& error,
                                                         const std::string& description, const std::string& errorUri) {
  static const char* where = "OAuth2AuthorizationCodeFlow::getOAuthDoneURI";
  if (doneUri.empty()) {
    OAUTH2_LOG(logger::ERROR, where) << "Failed to obtain Done URI: URI argument is empty.";
    // An empty result makes the callback answer with the built-in success page instead of a
    // redirect.
    return {};
  }
  // Lengths up to 4095 pass. The error fields added below are not counted.
  if (doneUri.size() >= 4096) {
    OAUTH2_LOG(logger::ERROR, where) << "Failed to obtain Done URI: URI length (" << doneUri.size()
                                     << ") is longer that expected limit (" << 4095 << ").";
    return {};
  }
  URL url;
  url.parse(doneUri);
  if (!error.empty() || !description.empty() || !errorUri.empty()) {
    UrlQuery q;
    // Starts from the done URI's own query, so its parameters survive and the error fields join
    // them.
    q.parseParams(url.query);
    // Values arrive encoded as the server wrote them; they are passed on
    // re-encoded so that nothing in them can add pairs or break the URL.
    if (!error.empty()) q.addParam("error", percentEncode(percentDecode(error)));
    if (!description.empty()) q.addParam("error_description", percentEncode(percentDecode(description)));
    if (!errorUri.empty()) q.addParam("error_uri", percentEncode(percentDecode(errorUri)));
    // Written back only when there was something to report; otherwise the query stays as it was
    // parsed.
    url.query = q.paramsToString();
  }
  return url.toString();
}

}  // namespace oauth2
