// The proxy choice: the settings record, its registry values and the dialogs' checks.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "capture_log.h"
#include "proxy_settings.h"
#include "registry/registry.h"
#include "registry_sandbox.h"

namespace {

// The controls of a dialog window, kept as data.
class FakeControls : public IProxyDlgControls {
 public:
  // Cuts the text to maxChars as an edit control read would. An id without a text reads as empty,
  // because the map creates the entry.
  CString GetItemText(int id, int maxChars) override { return CString(texts[id].substr(0, maxChars).c_str()); }
  void SetItemText(int id, const char* text) override { texts[id] = text; }
  void CheckRadioButton(int first, int last, int checked) override { radio = {first, last, checked}; }
  void EnableItem(int id, bool enable) override { enabled[id] = enable; }
  void ShowMessage(const char* text, const char* caption) override {
    messages.push_back(text);
    // A null caption is recorded as "(default)", so a test can tell a dialog that gave no caption
    // from one that gave its own.
    captions.push_back(caption ? caption : "(default)");
  }
  void EndDialog(int result) override { ended = result; }

  std::map<int, std::string> texts;
  std::vector<int> radio;
  std::map<int, bool> enabled;
  std::vector<std::string> messages, captions;
  // -100 is a result no test expects from a dialog, so finding it unchanged shows that EndDialog
  // was not called.
  int ended = -100;
};

void SetString(const char* name, const std::string& value) {
  // The size includes the terminator. A failed ASSERT here leaves only the helper and the test
  // goes on, which is also why the helpers return void.
  ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, kProxySettingsKey, name, REG_SZ, value.c_str(),
                            static_cast<DWORD>(value.size() + 1)), ERROR_SUCCESS);
}
void SetDword(const char* name, DWORD v) {
  ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, kProxySettingsKey, name, REG_DWORD, &v, sizeof v), ERROR_SUCCESS);
}

TEST(UProxySettings, DiffersOnTheChoiceButNotOnDerivedTexts) {
  UProxySettings a, b;
  EXPECT_FALSE(a.differs(b));
  // All three derived texts are filled on one side only, and the records must still count as
  // equal.
  b.detectedScript = "function FindProxyForURL(u, h) { return 'DIRECT'; }";
  b.pacScript = "x";
  b.detectedPacUrl = "http://wpad/wpad.dat";
  EXPECT_FALSE(a.differs(b));
  UProxySettings c;
  // The bypass lists differ only in case, and that is enough: the comparison is case-sensitive.
  c.proxyBypass = "<LOCAL>";
  a.proxyBypass = "<local>";
  EXPECT_TRUE(a.differs(c));
  UProxySettings d;
  d.proxyPort = 8080;
  EXPECT_TRUE(UProxySettings().differs(d));
}

TEST(UProxyDlg, FirstReadCreatesTheKeyWithDefaults) {
  RegistrySandbox reg;
  UProxyDlg dlg;
  // 7 is a marker that the read must replace: with no key stored, the fields are set to the
  // defaults and not left as they were.
  dlg.detectType = 7;
  EXPECT_EQ(dlg.ReadSettings(), 0);
  EXPECT_EQ(dlg.detectType, 1);
  EXPECT_TRUE(dlg.userProxy.IsEmpty());
  EXPECT_EQ(dlg.userProxyPort, 443u);
  EXPECT_TRUE(dlg.pacUrl.IsEmpty());
  HKEY key = nullptr;
  // The open succeeds only if the read above created the key.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kProxySettingsKey, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST(UProxyDlg, WriteThenReadRoundTrips) {
  RegistrySandbox reg;
  UProxyDlg w;
  EXPECT_EQ(w.WriteSettings(), -1);  // writing never creates the key
  // The read creates the key that the write needs. It also resets the fields to their defaults, so
  // it has to come before the assignments below.
  w.ReadSettings();
  w.detectType = 2;
  w.userProxy = "proxy.corp";
  w.userProxyPort = 3128;
  w.pacUrl = "http://pac/p.pac";
  EXPECT_EQ(w.WriteSettings(), 0);
  // A new object starts without the written values, so whatever it holds after the read came from
  // the registry.
  UProxyDlg r;
  EXPECT_EQ(r.ReadSettings(), 0);
  EXPECT_EQ(r.detectType, 2);
  EXPECT_STREQ(r.userProxy, "proxy.corp");
  EXPECT_EQ(r.userProxyPort, 3128u);
  EXPECT_STREQ(r.pacUrl, "http://pac/p.pac");
}

TEST(UProxyDlg, TextValuesUpTo999BytesAndNoLeftoversBetweenThem) {
  RegistrySandbox reg;
  SetString("UserProxy", std::string(998, 'h'));  // 999 bytes with its terminator: read whole
  SetString("PACURL", std::string(999, 'p'));     // 1000 bytes: does not fit, read as empty
  UProxyDlg dlg;
  dlg.ReadSettings();
  EXPECT_EQ(dlg.userProxy.GetLength(), 998);
  EXPECT_TRUE(dlg.pacUrl.IsEmpty());
  // A PACURL stored without its terminator must not pick up the rest of UserProxy.
  ASSERT_EQ(RegSetKeyValueA(HKEY_CURRENT_USER, kProxySettingsKey, "PACURL", REG_SZ, "http://a", 8), ERROR_SUCCESS);
  dlg.ReadSettings();
  EXPECT_STREQ(dlg.pacUrl, "http://a");
}

TEST(UProxyDlg, StoredPortAboveTheTcpRangeTakesTheDefault) {
  RegistrySandbox reg;
  // 70000 does not fit in 16 bits; cut down it would be 70000 - 65536 = 4464. The expected 443
  // shows that the value is replaced, not truncated.
  SetDword("UserProxyPort", 70000);
  UProxyDlg dlg;
  dlg.ReadSettings();
  EXPECT_EQ(dlg.userProxyPort, 443u);
}

TEST(UProxyDlg, ShowWindowFillsControlsAndEnablesByType) {
  RegistrySandbox reg;
  SetDword("ProxyDetectType", 3);
  SetString("UserProxy", "p1");
  SetDword("UserProxyPort", 8080);
  SetString("PACURL", "http://pac");
  UProxyDlg dlg;
  FakeControls c;
  // OnShowWindow loads the stored values itself, so no ReadSettings call comes before it.
  dlg.OnShowWindow(c);
  EXPECT_EQ(c.texts[IDC_PROXY_HOST], "p1");
  EXPECT_EQ(c.texts[IDC_PROXY_PORT], "8080");
  EXPECT_EQ(c.texts[IDC_PROXY_PACURL], "http://pac");
  // The entries are the first button, the last button and the checked one. Type 3 checks the last
  // button of the group, 10015.
  EXPECT_EQ(c.radio, (std::vector<int>{10008, 10015, 10015}));
  EXPECT_FALSE(c.enabled[IDC_PROXY_HOST]);
  EXPECT_TRUE(c.enabled[IDC_PROXY_PACURL]);
  // A click on the manual radio switches the type and the edits.
  EXPECT_TRUE(dlg.OnCommand(c, IDC_PROXY_MANUAL, 0));
  // The click changes the type in memory at once, and the enabled edits follow it: host and port
  // for type 2, the script address for type 3.
  EXPECT_EQ(dlg.detectType, 2);
  EXPECT_TRUE(c.enabled[IDC_PROXY_HOST]);
  EXPECT_TRUE(c.enabled[IDC_PROXY_PORT]);
  EXPECT_FALSE(c.enabled[IDC_PROXY_PACURL]);
  // Other notifications of the radio buttons are handled and change nothing.
  EXPECT_TRUE(dlg.OnCommand(c, IDC_PROXY_NONE, 5));
  EXPECT_EQ(dlg.detectType, 2);
  // False means that the dialog leaves this command to its caller.
  EXPECT_FALSE(dlg.OnCommand(c, IDC_PROXY_CANCEL, 0));
}

// One click on OK: the type and the three edit texts going in, and the message expected to come
// out.
struct OkCase {
  const char* name;
  int type;
  const char* host;
  const char* port;
  const char* pac;
  const char* message;  // null: stored and ended
};

TEST(UProxyDlg, OkChecksTheEdits) {
  // The port is checked for every type, also where no manual proxy is used. The first case fails
  // two checks but shows one message: the port's text wins over "Wrong server". 65536 is the first
  // value above the range, and " 3128" shows that a leading space is accepted.
  const OkCase cases[] = {
      {"manual with empty host and bad port shows the later message", 2, "", "abc", "", "Invalid port"},
      {"manual with empty host", 2, "", "8080", "", "Wrong server"},
      {"script without address, even with good host and port", 3, "h", "80", "", "Invalid autoconfig URL"},
      {"port above the TCP range", 2, "h", "65536", "", "Invalid port"},
      {"port with a sign", 0, "", "-1", "", "Invalid port"},
      {"empty port", 1, "", "", "", "Invalid port"},
      {"system settings store empty edits", 1, "", "8080", "", nullptr},
      {"manual proxy", 2, "proxy", " 3128", "", nullptr},
  };
  for (const auto& k : cases) {
    // Each case gets its own sandbox, so a value stored by one cannot satisfy the checks of the
    // next.
    RegistrySandbox reg;
    UProxyDlg setup;
    setup.ReadSettings();  // creates the key
    UProxyDlg dlg;
    // The type is set directly, as a radio click would have done, and this object does not read
    // the registry, which would reset it to 1.
    dlg.detectType = k.type;
    FakeControls c;
    c.texts = {{IDC_PROXY_HOST, k.host}, {IDC_PROXY_PORT, k.port}, {IDC_PROXY_PACURL, k.pac}};
    EXPECT_TRUE(dlg.OnCommand(c, IDC_PROXY_OK, 0)) << k.name;
    UProxyDlg stored;
    stored.ReadSettings();
    // A refused OK shows exactly one message, leaves the dialog open and leaves the stored type at
    // its default of 1. An accepted one ends with 1 and shows nothing.
    if (k.message) {
      EXPECT_EQ(c.messages, std::vector<std::string>{k.message}) << k.name;
      EXPECT_EQ(c.captions, std::vector<std::string>{"Error"}) << k.name;
      EXPECT_EQ(c.ended, -100) << k.name;
      EXPECT_EQ(stored.detectType, 1) << k.name;  // nothing written
    } else {
      EXPECT_TRUE(c.messages.empty()) << k.name;
      EXPECT_EQ(c.ended, 1) << k.name;
      EXPECT_EQ(stored.detectType, k.type) << k.name;
      EXPECT_STREQ(stored.userProxy, k.host) << k.name;
    }
  }
}

TEST(UProxyDlgEx, ApplyStoresAndStaysOpenWithDefaultCaption) {
  RegistrySandbox reg;
  UProxyDlgEx dlg;
  // Creates the key that Apply writes to. Called after the next line, it would set the type back
  // to 1.
  dlg.ReadSettings();
  dlg.detectType = 2;
  FakeControls c;
  c.texts = {{IDC_PROXY_HOST, "px"}, {IDC_PROXY_PORT, "8080"}, {IDC_PROXY_PACURL, ""}};
  EXPECT_TRUE(dlg.OnCommand(c, IDC_PROXY_APPLY, 0));
  // Apply stores like OK but does not end the dialog, so the same object goes on to handle the two
  // OK clicks below.
  EXPECT_EQ(c.ended, -100);
  UProxyDlg stored;
  stored.ReadSettings();
  EXPECT_EQ(stored.userProxyPort, 8080u);
  c.texts[IDC_PROXY_PORT] = "70000";
  EXPECT_TRUE(dlg.OnCommand(c, IDC_PROXY_OK, 0));
  // The list holds a single entry, so the successful Apply before it showed no message.
  EXPECT_EQ(c.messages, std::vector<std::string>{"Invalid port"});
  EXPECT_EQ(c.captions, std::vector<std::string>{"(default)"});
  c.texts[IDC_PROXY_PORT] = "1080";
  EXPECT_TRUE(dlg.OnCommand(c, IDC_PROXY_OK, 0));
  EXPECT_EQ(c.ended, 1);
}

TEST(UProxyDlg, UnreadableKeyReportsTheError) {
  RegistrySandbox reg;
  // A registry folder that cannot be written makes the key impossible to create.
  setenv("Q9_REGISTRY_ROOT", "/proc/q9-no-such-folder", 1);
  // The capture has to be in place before the read that is expected to log.
  CaptureLog log;
  UProxyDlg dlg;
  // A marker: a read that fails must leave the fields alone and not reset them to defaults as a
  // missing key does.
  dlg.userProxy = "kept";
  int r = dlg.ReadSettings();
  EXPECT_NE(r, 0);
  // The returned code is also kept in the object, next to its text.
  EXPECT_EQ(dlg.m_iErrorCode, r);
  EXPECT_STREQ(dlg.m_csErrorText, "error reading settings");
  EXPECT_STREQ(dlg.userProxy, "kept");
  // An ASSERT, because back() on an empty vector is undefined and the test must stop before the
  // next line.
  ASSERT_FALSE(log.lines.empty());
  EXPECT_NE(log.lines.back().find("error_id="), std::string::npos);
}

}  // namespace
