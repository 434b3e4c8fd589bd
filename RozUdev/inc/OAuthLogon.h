// The OAuth logon of the session object: the caller's logon settings, and the
// authorization-code flow of the OAuth client on a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "com/ccombstr.h"
#include "m_strings.h"
#include "oauth2/oauth2.h"

struct IPropertyBag;

// The logon settings that OpenSessionExWithOAuth reads from its property bag.
struct LoginParams {
  CString clientId, scopes, oauthDiscoveryURI, oauthDoneURI, oauthAuthEPURI, oauthTokenEPURI, clientSecret;
  CComBSTR hostname, landingURI;
  std::int32_t port = 0;
  CComBSTR username, password, optional, sessionToResume;
  std::int32_t loginType = 2;
  std::int32_t savePassword = 0;
  std::int32_t webBrowserWnd = 0;
  CComBSTR oauthAccessToken;

  void ReadFromPropertyBag(IPropertyBag* bag);
  void ReadOAuthSettings(IPropertyBag* bag);
  // Client id and scopes, and a discovery address or both endpoints.
  bool IsOAuthConfigured() const;
  void ClearOAuthSettings();
  void Clear();
  // The page the loopback listener sends the browser to: an absolute http(s)
  // address as it is, a relative one on the gateway's https address.
  CString GetCompleteOAuthDoneURL() const;
  // The AUTH/OAUTH2 settings of a pre-configuration profile; false (nothing
  // changed) when the text is no XML document.
  bool ReadOAuthSettingsFromProfile(const char* profileXml);
};

// The OAuth client's flow with its handle.
class AuthorizationCodeFlow {
 public:
  AuthorizationCodeFlow(const std::string& clientId, const std::string& scopes, const std::string& authEndpoint,
                        const std::string& tokenEndpoint, const std::string& doneUrl);
  AuthorizationCodeFlow(const std::string& clientId, const std::string& issuer, const std::string& scopes,
                        const std::string& doneUrl);
  virtual ~AuthorizationCodeFlow();
  AuthorizationCodeFlow(const AuthorizationCodeFlow&) = delete;
  AuthorizationCodeFlow& operator=(const AuthorizationCodeFlow&) = delete;

  // Runs the whole flow; empty when it failed, was cancelled or the token does not fit 16384 bytes.
  std::string GetAccessToken();
  // Routes every URL the flow opens through the function.
  void SetOpenUrl(std::function<bool(const std::string&)> open);

  OAuth2Handle handle = nullptr;

 private:
  static bool OpenUrlTrampoline(const char* url, std::uint32_t length, void* context);
  std::function<bool(const std::string&)> m_openUrl;
};

// The flow on a thread: one run at a time, the token handed to the callback.
class AuthCodeFlowAsync : public AuthorizationCodeFlow {
 public:
  using AuthorizationCodeFlow::AuthorizationCodeFlow;
  // Cancels the flow and waits for its thread.
  ~AuthCodeFlowAsync() override;
  // False for an empty callback or while a run is going.
  bool LaunchOAuthFlowThread(std::function<void(std::string)> callback);

 private:
  std::mutex m_mutex;
  std::thread m_thread;
  bool m_running = false;
};

// Where a flow's thread leaves the token for the session's thread.
struct OAuthMailbox {
  void Put(std::string token);
  std::string Take();
  std::mutex mutex;
  std::string token;
};
