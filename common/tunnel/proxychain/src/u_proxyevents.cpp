/*
 * Puts proxy questions and proxy settings for a URL to an event handler, using a settings record
 * on the stack that the event points at during the call.
 */
#include "u_proxyevents.h"

int uEventHandlerFindProxyForUrl(IUEventHandler* handler, const char* url, CString* proxyHost,
                                 std::uint32_t* proxyPort) {
  // Outputs are cleared before the handler check, so result 3 (no handler), a nonzero answer or an
  // answer without a manual proxy leaves an empty host and port 0.
  if (proxyHost) proxyHost->Empty();
  if (proxyPort) *proxyPort = 0;
  if (!handler) return 3;
  UProxySettings record;
  UProxySettingsEvent event(EVENT_TYPE_FIND_PROXY_FOR_URL, &record, url);
  int answer = handler->HandleEvent(event);
  if (answer == 0 && record.useManualProxy) {
    if (proxyHost) *proxyHost = record.proxyHost;
    if (proxyPort) *proxyPort = static_cast<std::uint32_t>(record.proxyPort);
  }
  return answer;
}

int uEventHandlerUpdateProxyForUrl(IUEventHandler* handler, const char* url, const char* proxyHost,
                                   std::uint32_t proxyPort) {
  if (!handler) return 3;
  UProxySettings record;
  record.useManualProxy = proxyHost ? 1 : 0;
  record.proxyHost = proxyHost;
  record.proxyPort = static_cast<std::int32_t>(proxyPort);
  UProxySettingsEvent event(EVENT_TYPE_FIND_PROXY_FOR_URL, &record, url);
  return handler->HandleEvent(event);
}
