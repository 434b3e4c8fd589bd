// Dialog 5008 and the proxy settings dialog with real windows (wxWidgets on
// GTK 3, under Xvfb): each opens, shows its texts and closes on Cancel.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "../proxy/registry_sandbox.h"
#include "dlg/backend.h"
#include "dlg/wx.h"
#include "m_crypted.h"
#include "m_dlg.h"
#include "proxy_settings.h"
#include "u_eventhandlerimpl.h"
#include "u_proxycredentials.h"

namespace {

constexpr UINT_PTR kTimer = 1;
std::string g_seen;
bool IsDialog(HWND h);  // what the timer found in the open dialog

// A hidden window whose timer reads the dialog in front and presses its Cancel.
LRESULT CancelProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER && wParam == kTimer) {
    HWND dialog = GetForegroundWindow();
    if (dialog && IsDialog(dialog) && IsWindowVisible(dialog)) {
      KillTimer(hwnd, kTimer);
      char text[256] = {};
      GetWindowTextA(dialog, text, sizeof text);
      g_seen = text;
      SendMessage(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
    return 0;
  }
  return 0;
}

bool IsDialog(HWND h) { return q9dlg::IsDialog(h); }

class ProxyDialogSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LANG", "en_US.UTF-8", 1);
    q9dlg::UseWxWidgets();
    ASSERT_TRUE(q9dlg::WxAvailable());
    closer = CreateMessageWindow(CancelProc, nullptr);
    SetTimer(closer, kTimer, 100, nullptr);
    g_seen.clear();
  }
  void TearDown() override {
    DestroyWindow(closer);
    PumpMessages();
  }
  HWND closer = nullptr;
  RegistrySandbox registry;
};

TEST_F(ProxyDialogSmoke, CredentialsDialogOpensAndCancels) {
  UEventHandlerImpl handler;
  UProxyCredentialsList cache;
  unsigned char digest[16] = {};
  CString user, domain, password;
  ProxyCredInfo info{"gw", "corp", "proxy.corp", "NTLM", digest, &user, &domain, &password};
  EXPECT_EQ(RequestProxyCredentials(handler, cache, info), 1223);
  EXPECT_EQ(g_seen, "Authentication required");
  EXPECT_EQ(cache.getCount(), 0);
}

TEST_F(ProxyDialogSmoke, ProxySettingsDialogOpensAndCancels) {
  UProxyDlgEx dlg;
  EXPECT_EQ(dlg.DoModal(LibraryInstance(), MAKEINTRESOURCEA(IDD_PROXY_SETTINGS), nullptr), 0);
  EXPECT_EQ(g_seen, "Proxy settings");
}

}  // namespace
