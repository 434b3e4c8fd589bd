// Proxy authentication plug-ins: one class per scheme makes the value of the
// "Proxy-Authorization" header that answers a proxy's 407. Credentials are held
// only until used, the password and the values handed back only in protected
// form (UCryptedString).
#pragma once

#include <cstdint>
#include <memory>

#include "m_object.h"
#include "m_strings.h"

class UHttpHeaderList;

class UIProxyAuthenticationPlugin : public UObject {
 public:
  UIProxyAuthenticationPlugin() = default;
  ~UIProxyAuthenticationPlugin() override;

  virtual bool isInProgress() { return m_bInProgress != 0; }
  // The password comes in protected form. Answers 1.
  virtual int setCredentials(const char* user, const char* domain, const char* password);
  virtual CString getScheme() { return m_csScheme; }
  // The header value in protected form; empty when none could be made. Never throws.
  virtual CString getProxyAuthorization(const char* targetHost, const char* realm, UHttpHeaderList& headers) = 0;

  std::int32_t m_bInProgress = 0;
  CString m_csUser;
  CString m_csPassword;  // protected
  CString m_csDomain;
  CString m_csScheme;
};

class UBasicProxyAuthenticationPlugin : public UIProxyAuthenticationPlugin {
 public:
  UBasicProxyAuthenticationPlugin() { m_csScheme = "BASIC"; }
  CString getProxyAuthorization(const char* targetHost, const char* realm, UHttpHeaderList& headers) override;
};

// NTLM with our own message code: the first leg sends the negotiate message,
// the second answers the proxy's challenge with an NTLMv2 authenticate message.
class UNTLMProxyAuthenticationPlugin : public UIProxyAuthenticationPlugin {
 public:
  UNTLMProxyAuthenticationPlugin();
  ~UNTLMProxyAuthenticationPlugin() override;

  int setCredentials(const char* user, const char* domain, const char* password) override;
  CString getProxyAuthorization(const char* targetHost, const char* realm, UHttpHeaderList& headers) override;
  // Drops the conversation and the credentials it holds.
  void resetContext();

  // 0 or a failure code. Without input: the negotiate message (the credentials
  // move into the conversation); with input: the authenticate message for that challenge.
  int GenClientContext(const unsigned char* input, std::size_t inputLength, CString& outputBase64);
  // The header value of the next leg, protected; empty after a failure.
  CString DoAuthentication(UHttpHeaderList& headers);

  // The conversation's credentials ("credentials handle") and its state ("context").
  std::int32_t m_bCredentialsValid = 0;
  std::int32_t m_bContextValid = 0;

 private:
  CString m_credUser;
  CString m_credDomain;
  CString m_credPassword;  // protected
};

// "NTLM" (exact) and "BASIC" make a plug-in; anything else null. The caller owns it.
UIProxyAuthenticationPlugin* CreateProxyAuthenticationPlugin(const char* scheme);
