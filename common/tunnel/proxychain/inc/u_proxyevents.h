// The proxy events of the tunnel event handler and their wrappers: event 5
// (find the proxy for a URL; also the update after a proxy redirection), 10
// (set the proxy settings) and 11 (set the proxy for a URL) carry a proxy
// settings record.
#pragma once

#include <cstdint>

#include "proxy_settings.h"
#include "u_eventhandler.h"

// 5, 10 and 11. For 5 the record receives the answer; 10 may carry none.
struct UProxySettingsEvent : UTunnelEvent {
  UProxySettingsEvent(std::int32_t type, UProxySettings* settings, const char* url)
      : UTunnelEvent(type), settings(settings), url(url) {}
  static bool accepts(std::int32_t t) {
    return t == EVENT_TYPE_FIND_PROXY_FOR_URL || t == EVENT_TYPE_SET_PROXY || t == EVENT_TYPE_SET_PROXY_FOR_URL;
  }
  UProxySettings* settings;
  const char* url;
};

// Event 5 with a fresh record. Empties the host and sets the port to 0 first; on
// answer 0 with a manual proxy in the record, copies its host and port. 3 without a handler.
int uEventHandlerFindProxyForUrl(IUEventHandler* handler, const char* url, CString* proxyHost,
                                 std::uint32_t* proxyPort);
// Event 5 with a record that names the proxy now to be used for the URL (none:
// the URL is reached directly). 3 without a handler.
int uEventHandlerUpdateProxyForUrl(IUEventHandler* handler, const char* url, const char* proxyHost,
                                   std::uint32_t proxyPort);
