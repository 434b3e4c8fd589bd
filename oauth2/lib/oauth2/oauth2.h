// The OAuth 2.0 client's C interface: create a flow, configure it, run it to an
// access token, cancel and close it, and install the package's log sink.
#pragma once

#include <cstdint>

extern "C" {

typedef struct OAuth2AuthorizationCodeFlowOpaque* OAuth2Handle;
typedef bool (*OAuth2OpenUrlCallback)(const char* url, std::uint32_t length, void* context);
typedef void (*OAuth2LogCallback)(std::uint16_t level, const char* message, std::int32_t line, const char* function,
                                  const char* file);

OAuth2Handle OAuth2CreateFlow(const char* clientId, const char* scope, const char* authorizationEndpoint,
                              const char* tokenEndpoint, const char* doneUri);
OAuth2Handle OAuth2CreateFlowAsync(const char* clientId, const char* issuer, const char* scope, const char* doneUri);
bool OAuth2GetAccessToken(OAuth2Handle handle, char* buffer, unsigned bufferSize);
void OAuth2Cancel(OAuth2Handle handle);
void OAuth2Close(OAuth2Handle handle);
void OAuth2SetClientSecret(OAuth2Handle handle, const char* secret);
void OAuth2SetOpenUrlCallback(OAuth2Handle handle, OAuth2OpenUrlCallback callback, void* context);
void OAuth2SetLogHandler(OAuth2LogCallback callback, std::uint16_t level);
}
