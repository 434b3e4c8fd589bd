// The C interface of the OAuth client and its host log sink.
#include "oauth2/oauth2.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "oauth2/logger.h"
#include "oauth2/oauth2_flow.h"

using oauth2::OAuth2AuthorizationCodeFlow;

namespace {

// The handle is the flow's address and nothing more, so a closed or foreign one cannot be told
// from a valid one.
OAuth2AuthorizationCodeFlow* Flow(OAuth2Handle h) { return reinterpret_cast<OAuth2AuthorizationCodeFlow*>(h); }
OAuth2Handle Handle(OAuth2AuthorizationCodeFlow* f) { return reinterpret_cast<OAuth2Handle>(f); }

bool Present(const char* s) { return s && *s; }

// The C functions let no exception out: a failure is logged under the
// function's name and answers 'failure'.
template <class Result, class Body>
Result Guarded(const char* function, Result failure, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    OAUTH2_LOG(logger::ERROR, function) << function << ": exception: " << e.what();
  } catch (...) {
    OAUTH2_LOG(logger::ERROR, function) << function << ": unknown exception";
  }
  return failure;
}

// The one host sink, alive from library start-up to shutdown.
std::atomic<bool> g_holderExists{false};
struct HostSinkHolder {
  HostSinkHolder() { g_holderExists = true; }
  ~HostSinkHolder() {
    // Lowered first, so that an OAuth2SetLogHandler call during shutdown returns without touching
    // the sink that is being destroyed.
    g_holderExists = false;
    if (sink && logger::logger::alive()) logger::logger::instance().remove(sink);
    sink.reset();
  }
  std::shared_ptr<logger::log_handler> sink;
} g_hostSink;

}  // namespace

extern "C" {

OAuth2Handle OAuth2CreateFlow(const char* clientId, const char* scope, const char* authorizationEndpoint,
                              const char* tokenEndpoint, const char* doneUri) {
  // The client id and both endpoints must have text. Scope and done URI may be empty but not null,
  // since they become strings.
  if (!Present(clientId) || !Present(authorizationEndpoint) || !Present(tokenEndpoint) || !scope || !doneUri)
    return nullptr;
  return Guarded("OAuth2CreateFlow", OAuth2Handle(nullptr), [&] {
    return Handle(new OAuth2AuthorizationCodeFlow(clientId, scope, authorizationEndpoint, tokenEndpoint, doneUri));
  });
}

// Despite its name this returns a finished object without contacting the issuer; the endpoints are
// looked up when a token is first requested.
OAuth2Handle OAuth2CreateFlowAsync(const char* clientId, const char* issuer, const char* scope, const char* doneUri) {
  if (!Present(clientId) || !Present(issuer) || !scope || !doneUri) return nullptr;
  return Guarded("OAuth2CreateFlowAsync", OAuth2Handle(nullptr),
                 [&] { return Handle(new OAuth2AuthorizationCodeFlow(clientId, issuer, scope, doneUri)); });
}

// Blocks for the whole login: unless a cached or refreshed token serves, it returns after the
// redirect has come in and the code is exchanged, or after a failure or a cancel.
bool OAuth2GetAccessToken(OAuth2Handle handle, char* buffer, unsigned bufferSize) {
  if (!handle) {
    OAUTH2_LOG(logger::ERROR, "OAuth2GetAccessToken") << "OAuth2GetAccessToken: Invalid OAuth2 handle";
    return false;
  }
  // An exception ends as an empty token, which the next test treats as failure.
  std::string token = Guarded("OAuth2GetAccessToken", std::string(), [&] { return Flow(handle)->GetAuthorizationToken(); });
  if (token.empty()) {
    OAUTH2_LOG(logger::ERROR, "OAuth2GetAccessToken") << "Failed to obtain authorization token";
    return false;
  }
  // The terminator needs room too: a 40-character token takes a buffer of 41. With a smaller or
  // null buffer the answer is false and nothing is written, but the flow keeps the token, so a
  // second call can still fetch it while it is valid.
  if (buffer && bufferSize >= token.size() + 1) {
    std::memcpy(buffer, token.c_str(), token.size() + 1);
    return true;
  }
  return false;
}

// Meant to be called from another thread while OAuth2GetAccessToken is blocked; that call then
// returns false.
void OAuth2Cancel(OAuth2Handle handle) {
  if (!handle) {
    OAUTH2_LOG(logger::INFO, "OAuth2Cancel") << "OAuth2Cancel: Invalid OAuth2 handle";
    return;
  }
  Guarded("OAuth2Cancel", false, [&] {
    Flow(handle)->cancel();
    return true;
  });
}

void OAuth2Close(OAuth2Handle handle) {
  if (!handle) {
    OAUTH2_LOG(logger::INFO, "OAuth2Close") << "OAuth2Close: Invalid OAuth2 handle";
    return;
  }
  // The handle is invalid from here on, so no other call may be using it at this time.
  delete Flow(handle);
}

void OAuth2SetClientSecret(OAuth2Handle handle, const char* secret) {
  if (!handle) return;
  if (!secret) {
    OAUTH2_LOG(logger::ERROR, "OAuth2SetClientSecret") << "Failed to obtain client secret";
    return;
  }
  Guarded("OAuth2SetClientSecret", false, [&] {
    Flow(handle)->setClientSecret(secret);
    return true;
  });
}

void OAuth2SetOpenUrlCallback(OAuth2Handle handle, OAuth2OpenUrlCallback callback, void* context) {
  if (!handle) return;
  Flow(handle)->setOpenUrlCallback(callback, context);
}

void OAuth2SetLogHandler(OAuth2LogCallback callback, std::uint16_t level) {
  if (!g_holderExists) return;
  Guarded("OAuth2SetLogHandler", false, [&] {
    // The old sink goes first, so at most one host sink is registered; a null callback or level 0
    // stops after the removal.
    if (g_hostSink.sink) {
      if (logger::logger::alive()) logger::logger::instance().remove(g_hostSink.sink);
      g_hostSink.sink.reset();
    }
    if (!callback || level == 0) return true;
    // Caps the level at ALL: 9 becomes 7.
    auto sink = std::make_shared<logger::std_function_proxy_handler>(
        std::min<std::int32_t>(level, logger::ALL), [callback](const logger::message& m) {
          // The pointers belong to the message and are valid only during the call. The logger's
          // lock is held meanwhile, so the callback must not call functions here that log or
          // change the handler.
          callback(m.level, m.text.c_str(), m.line, m.function.c_str(), m.file.c_str());
        });
    g_hostSink.sink = sink;
    logger::logger::instance().add(sink);
    return true;
  });
}
}
