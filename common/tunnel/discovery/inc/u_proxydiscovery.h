// The event handler's proxy lookup for a URL: before a channel chain builds a
// proxy channel it asks which proxy serves the target URL (event 5). The
// handler tries, in order, automatic detection (WPAD), a configured
// auto-configuration script and a manual proxy with its bypass list, may read
// the system's settings first, and remembers the decision per URL. Events 10
// (set the proxy choice), 11 (set the proxy for a URL) and 43 (clear the
// per-URL decisions) belong here too. Everything runs under the handler's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "m_object.h"
#include "proxy_settings.h"
#include "u_eventhandlerimpl.h"

class UProxyDiscovery {
 public:
  // Request flags of the script downloads (gateway requests).
  static constexpr std::uint32_t kDownloadFlagsTls = 12;    // TLS, no proxy, no session cookie
  static constexpr std::uint32_t kDownloadFlagsPlain = 14;  // plain HTTP, no proxy, no session cookie
  static constexpr const char* kDirectConnection = "DIRECT_CONNECTION";
  static constexpr std::uint32_t kProbeSeconds = 10;
  // A script file above this size is refused: scripts are a few kilobytes.
  static constexpr std::size_t kMaxScriptFileBytes = 4u << 20;

  explicit UProxyDiscovery(UEventHandlerImpl& handler);
  UProxyDiscovery(const UProxyDiscovery&) = delete;
  UProxyDiscovery& operator=(const UProxyDiscovery&) = delete;

  // The event operations; each answers 0, the lock callback's code, or -1.
  int mEventHandlerSetProxy(const UProxySettings* settings);
  int mEventHandlerFindProxyForUrl(const char* url, UProxySettings* answer);
  int mEventHandlerSetProxyForUrl(const char* url, const UProxySettings* settings);
  int uEventHandlerClearLocalURLCache();

  int clearProxyState();
  int MigrateProxySettings();
  int AutodetectProxySettings();
  int DownloadAutoconfigScript(const CString& address, CString* script);
  int LoadAutoconfigScript(const CString& fileName, CString* script);
  // 0 when the script answered (a proxy may or may not have been chosen), 87, -1.
  // 'direct' tells that the script's answer chose a direct connection.
  int ExecuteAutoconfigScript(const char* url, const CString& script, UProxySettings* answer, bool* direct);
  int ParseProxySettings(const char* url, UProxySettings* answer);

  UProxySettings m_proxySettings;
  bool m_bReadSystemProxySettings = true;
  UHashTable m_urlProxyCache;

 private:
  UEventHandlerImpl& m_handler;
};

// Installs the proxy lookup into a handler (events 5, 10, 11 and 43); the
// lookup's state lives as long as the handler keeps the operations. The
// process's start-up step (InitProcessEventHandler) installs it in the
// process-wide handler; each call installs a fresh lookup.
void InstallProxyDiscovery(UEventHandlerImpl& handler);
