// The process's start-up step: what the process-wide handler answers before
// and after it, and that a second call keeps the first one's state.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "m_crypted.h"
#include "temp_dir.h"
#include "u_certevents.h"
#include "u_eventhandlerimpl.h"
#include "u_processinit.h"
#include "u_proxycredentials.h"
#include "u_proxyevents.h"

namespace {

int SetDirectChoice() {
  UProxySettings direct;
  direct.useSystemSettings = 0;
  UProxySettingsEvent e(EVENT_TYPE_SET_PROXY, &direct, nullptr);
  return GetProcessEventHandler()->HandleEvent(e);
}

int FindProxy(std::uint32_t* port) {
  CString host;
  return uEventHandlerFindProxyForUrl(GetProcessEventHandler(), "https://gw.test/", &host, port);
}

CString CachedUser() {
  unsigned char digest[16] = {};
  CString user, domain, password;
  uEventHandlerRequestProxyCredentials(GetProcessEventHandler(), "gw", "corp", "proxy", "NTLM", digest, &user, &domain,
                                       &password);
  return user;
}

TEST(InitProcessEventHandler, InstallsTheDecisionsOfTheLaterLayersOnce) {
  q9test::TempDir settings;
  setenv("Q9_REGISTRY_ROOT", settings.path().c_str(), 1);
  GetProcessEventHandlerImpl().mEventHandlerSetWindowHandle(UEventHandlerImpl::kSilentOwner);
  CString password("pw");
  UCryptedString::EncryptString(password);
  std::uint32_t port = 1;

  // Before: the handler's defaults, no certificate judged, no credentials, no proxy lookup.
  EXPECT_EQ(uEventHandlerVerifySSLCert(GetProcessEventHandler(), "localhost", nullptr), 3);
  EXPECT_EQ(uEventHandlerSetProxyCredentials("carol", "CORP", password), 3);
  EXPECT_EQ(FindProxy(&port), 3);

  InitProcessEventHandler();
  EXPECT_EQ(uEventHandlerVerifySSLCert(GetProcessEventHandler(), "localhost", nullptr), 5);  // judged: no certificate
  ASSERT_EQ(uEventHandlerSetProxyCredentials("carol", "CORP", password), 0);
  EXPECT_STREQ(CachedUser(), "carol");
  ASSERT_EQ(SetDirectChoice(), 0);
  EXPECT_EQ(FindProxy(&port), 0);
  EXPECT_EQ(port, 0u);

  // A second call (a library the program loads) changes nothing: the caches
  // stay, and an operation set since then stays too.
  GetProcessEventHandlerImpl().setEventOperation(EVENT_TYPE_VERIFY_SSL_CERT,
                                                 [](UEventHandlerImpl&, UTunnelEvent&) { return 42; });
  InitProcessEventHandler();
  EXPECT_EQ(uEventHandlerVerifySSLCert(GetProcessEventHandler(), "localhost", nullptr), 42);
  EXPECT_STREQ(CachedUser(), "carol");
  port = 1;
  EXPECT_EQ(FindProxy(&port), 0);
  EXPECT_EQ(port, 0u);
}

TEST(InitProcessEventHandler, TheReconnectCheckIsTheHandlersOwn) {
  // No start-up step and no later layer: the handler answers it itself.
  UEventHandlerImpl handler;
  UTunnelEvent e(EVENT_NEED_TO_RECONNECT);
  EXPECT_EQ(handler.HandleEvent(e), 3);
}

}  // namespace
