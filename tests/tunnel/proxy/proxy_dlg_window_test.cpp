// The proxy dialogs on the dialog manager, driven like a user without a display.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "dlg/backend.h"
#include "proxy_settings.h"
#include "registry/registry.h"
#include "registry_sandbox.h"

namespace {

// The buffer starts zeroed, so a call that writes nothing yields an empty string. Text beyond 1023
// characters is cut to leave room for the terminator.
std::string Text(HWND dialog, int id) {
  char buf[1024] = {};
  GetDlgItemTextA(dialog, id, buf, sizeof buf);
  return buf;
}

class ProxyDlgWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("LANG", "en_US.UTF-8", 1); }
  // Scripts may capture locals of their test by reference, so the backend is dropped before
  // another test can call it.
  void TearDown() override { q9dlg::SetBackend(nullptr); }
  RegistrySandbox registry;
};

TEST_F(ProxyDlgWindowTest, UserChoosesAManualProxy) {
  // Type 0 is stored first because the default type is 1: only then does the dialog open with the
  // "none" radio checked and the host edit disabled.
  DWORD type = 0;
  RegSetKeyValueA(HKEY_CURRENT_USER, kProxySettingsKey, "ProxyDetectType", REG_DWORD, &type, sizeof type);
  // The script runs while DoModal is in progress. A failed ASSERT leaves only this lambda, not the
  // test.
  q9dlg::UseScriptedBackend([](HWND dialog, int id) {
    ASSERT_EQ(id, IDD_PROXY_SETTINGS);
    EXPECT_EQ(IsDlgButtonChecked(dialog, IDC_PROXY_NONE), static_cast<UINT>(BST_CHECKED));
    EXPECT_EQ(Text(dialog, IDC_PROXY_PORT), "443");
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, IDC_PROXY_HOST)));
    q9dlg::ClickButton(dialog, IDC_PROXY_MANUAL);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, IDC_PROXY_HOST)));
    q9dlg::TypeText(dialog, IDC_PROXY_HOST, "proxy.corp");
    q9dlg::TypeText(dialog, IDC_PROXY_PORT, "3128");
    q9dlg::ClickButton(dialog, IDOK);
  });
  UProxyDlg dlg;
  EXPECT_EQ(dlg.DoModal(LibraryInstance(), MAKEINTRESOURCEA(IDD_PROXY_SETTINGS), nullptr), 1);
  // A second object reads the registry, so the checks prove that OK stored the values and not just
  // that dlg holds them.
  UProxyDlg stored;
  stored.ReadSettings();
  EXPECT_EQ(stored.detectType, 2);
  EXPECT_STREQ(stored.userProxy, "proxy.corp");
  EXPECT_EQ(stored.userProxyPort, 3128u);
}

TEST_F(ProxyDlgWindowTest, InvalidPortShowsTheMessageAndKeepsTheDialogOpen) {
  std::vector<std::string> messages;
  // One script serves both dialogs and tells them apart by id. The click on OK with port 70000
  // brings up the message dialog, which enters this lambda again and must be closed there before
  // the outer script can go on.
  q9dlg::UseScriptedBackend([&](HWND dialog, int id) {
    if (id == IDD_PROXY_MESSAGE) {
      char caption[64] = {};
      GetWindowTextA(dialog, caption, sizeof caption);
      messages.push_back(std::string(caption) + ": " + Text(dialog, IDC_PROXY_MESSAGE_TEXT));
      q9dlg::ClickButton(dialog, IDOK);
      return;
    }
    q9dlg::TypeText(dialog, IDC_PROXY_PORT, "70000");
    q9dlg::ClickButton(dialog, IDOK);
    EXPECT_TRUE(IsWindow(dialog));  // still open
    q9dlg::ClickButton(dialog, IDCANCEL);
  });
  UProxyDlgEx dlg;
  // Cancel ends the dialog with 0, where OK gives 1.
  EXPECT_EQ(dlg.DoModal(LibraryInstance(), MAKEINTRESOURCEA(IDD_PROXY_SETTINGS), nullptr), 0);
  // UProxyDlgEx hands no caption to its controls, so "Error" is the caption the message dialog
  // takes by default.
  EXPECT_EQ(messages, std::vector<std::string>{"Error: Invalid port"});
  UProxyDlg stored;
  stored.ReadSettings();
  EXPECT_EQ(stored.userProxyPort, 443u);  // nothing written
}

}  // namespace
