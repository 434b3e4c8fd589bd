// The certificate events of the tunnel event handler and their wrappers:
// 1 (judge the server's certificate), 4 (choose a client certificate),
// 19 (set the client certificate of a host) and 25 (find it).
#pragma once

#include <cstdint>

#include "crypt/wincrypt.h"
#include "m_strings.h"
#include "u_eventhandler.h"

using q9crypt::CERT_NAME_BLOB;
using q9crypt::PCCERT_CONTEXT;

// The issuers a TLS server accepts for a client certificate (DER names).
struct SecPkgContext_IssuerListInfoEx {
  CERT_NAME_BLOB* aIssuers;
  DWORD cIssuers;
};

// 1: the host name as the channel passed it and the server's certificate.
struct UVerifySSLCertEvent : UTunnelEvent {
  static constexpr std::int32_t kType = EVENT_TYPE_VERIFY_SSL_CERT;
  UVerifySSLCertEvent(const char* host, PCCERT_CONTEXT cert) : UTunnelEvent(kType), host(host), cert(cert) {}
  const char* host;
  PCCERT_CONTEXT cert;
};

// 4: the store location (parameter; 0 means the user's), the issuers, where to
// put the chosen certificate (a duplicate the caller frees) and the host.
struct USelectClientCertEvent : UTunnelEvent {
  static constexpr std::int32_t kType = EVENT_TYPE_SELECT_CLIENT_CERT;
  USelectClientCertEvent(std::int32_t locationFlags, SecPkgContext_IssuerListInfoEx* issuers, PCCERT_CONTEXT* output,
                         CString* host)
      : UTunnelEvent(kType, locationFlags), issuers(issuers), output(output), host(host) {}
  SecPkgContext_IssuerListInfoEx* issuers;
  PCCERT_CONTEXT* output;
  CString* host;
};

// 19 (set: cert is read) and 25 (find: *output receives a duplicate, or stays
// as it was when the host is unknown); the host travels as the description.
struct UClientCertForHostEvent : UTunnelEvent {
  UClientCertForHostEvent(std::int32_t type, const char* host, PCCERT_CONTEXT cert, PCCERT_CONTEXT* output)
      : UTunnelEvent(type, 0, host), cert(cert), output(output) {}
  static bool accepts(std::int32_t t) {
    return t == EVENT_TYPE_SET_CLIENT_CERT_FOR_HOST || t == EVENT_TYPE_FIND_CLIENT_CERT_FOR_HOST;
  }
  PCCERT_CONTEXT cert;
  PCCERT_CONTEXT* output;
};

// TRUST_E_FAIL, the answer without a handler.
constexpr int kTrustFail = static_cast<int>(0x800B010Bu);

// Event 1; without a handler the detail line "event handler pointer not
// supplied" and 0x800B010B (TRUST_E_FAIL).
int uEventHandlerVerifySSLCert(IUEventHandler* handler, const char* host, PCCERT_CONTEXT cert);
// Event 4; without a handler the same line and 3.
int uEventHandlerSelectClientCert(IUEventHandler* handler, CString* host, SecPkgContext_IssuerListInfoEx* issuers,
                                  DWORD locationFlags, PCCERT_CONTEXT* output);
