/*
 * Packs plain arguments into an event object that lives for the call and returns the handler's
 * answer unchanged; a missing handler gives a nonzero code, which the TLS channel takes as a
 * refusal or as no certificate chosen.
 */
#include "u_certevents.h"

#include "m_log.h"

int uEventHandlerVerifySSLCert(IUEventHandler* handler, const char* host, PCCERT_CONTEXT cert) {
  if (!handler) {
    Q9LOG_DETAIL("uEventHandlerVerifySSLCert", "event handler pointer not supplied");
    return kTrustFail;
  }
  UVerifySSLCertEvent event(host, cert);
  return handler->HandleEvent(event);
}

int uEventHandlerSelectClientCert(IUEventHandler* handler, CString* host, SecPkgContext_IssuerListInfoEx* issuers,
                                  DWORD locationFlags, PCCERT_CONTEXT* output) {
  if (!handler) {
    Q9LOG_DETAIL("uEventHandlerSelectClientCert", "event handler pointer not supplied");
    return 3;
  }
  USelectClientCertEvent event(static_cast<std::int32_t>(locationFlags), issuers, output, host);
  return handler->HandleEvent(event);
}
