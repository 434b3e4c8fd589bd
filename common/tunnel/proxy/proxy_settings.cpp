/*
 * Keeps the user's proxy choice in the registry and moves it between there, the dialog's members
 * and its controls. OnShowWindow loads the stored values and fills the controls. A click on a
 * radio button changes detectType and which edit fields are enabled. OK, or Apply in UProxyDlgEx,
 * runs Validate, which copies the edit fields into the members, and only if that succeeds does
 * WriteSettings store them. Controls are reached through IProxyDlgControls alone, so this logic
 * needs no window of its own.
 */
#include "proxy_settings.h"

#include <cstring>
#include <vector>

#include "m_log.h"
#include "registry/registry.h"

namespace {

constexpr DWORD kDefaultUserProxyPort = 443;
constexpr DWORD kTextBufferBytes = 1000;

// A text value read into a fresh zero-filled buffer of 1000 bytes, at most 999
// of them; a value that does not fit, or any failure, gives an empty text.
CString ReadText(HKEY key, const char* name) {
  std::vector<char> buffer(kTextBufferBytes, 0);
  // Holding one byte back leaves a zero at the end even for a value stored without its terminator.
  DWORD size = kTextBufferBytes - 1;
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer.data()), &size) !=
      ERROR_SUCCESS)
    buffer[0] = 0;
  return CString(buffer.data());
}

// On failure *value keeps what it had. A value longer than 4 bytes counts as a failure, because it
// does not fit.
bool ReadDword(HKEY key, const char* name, DWORD* value) {
  DWORD v = 0;
  DWORD size = sizeof v;
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&v), &size) != ERROR_SUCCESS)
    return false;
  *value = v;
  return true;
}

}  // namespace

bool UProxySettings::differs(const UProxySettings& o) const {
  // One differing field is enough, even if its mode is off: a changed proxyHost counts while
  // useManualProxy is false in both.
  return useSystemSettings != o.useSystemSettings || autoDetect != o.autoDetect || usePacUrl != o.usePacUrl ||
         pacUrl != o.pacUrl || useManualProxy != o.useManualProxy || proxyHost != o.proxyHost ||
         proxyPort != o.proxyPort || proxyBypass != o.proxyBypass;
}

// Accepts leading spaces and then digits only: " 443" passes, while "443 ", "+443" and an empty
// text are refused. *value is written only on success.
bool ParseUnsignedItem(const char* text, std::uint32_t* value) {
  if (!text) return false;
  while (*text == ' ') ++text;
  if (!*text) return false;
  std::uint64_t n = 0;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
    n = n * 10 + static_cast<unsigned>(*text - '0');
    // Checked after every digit, so n stays below 2^32 before each step and the multiplication by
    // 10 cannot overflow 64 bits.
    if (n > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<std::uint32_t>(n);
  return true;
}

// Returns 0 or the Windows error code. If the key can be neither opened nor created, the settings
// in the members stay as they were.
int UProxyDlg::ReadSettings() {
  HKEY key = nullptr;
  LONG r = RegOpenKeyExA(HKEY_CURRENT_USER, kProxySettingsKey, 0, KEY_QUERY_VALUE, &key);
  if (r != ERROR_SUCCESS) {
    // On first use the key does not exist yet. It is created empty, and the reads below then give
    // the defaults: system proxy, no host, port 443, no script.
    r = RegCreateKeyExA(HKEY_CURRENT_USER, kProxySettingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr);
    if (r != ERROR_SUCCESS) {
      m_iErrorCode = static_cast<int>(r);
      m_csErrorText = "error reading settings";
      ERRORLOGLEVEL1("error_id=%d (%s)\n", m_iErrorCode, m_csErrorText.GetString());
      return m_iErrorCode;
    }
  }
  DWORD type = PROXY_DETECT_SYSTEM;
  if (!ReadDword(key, "ProxyDetectType", &type)) type = PROXY_DETECT_SYSTEM;
  // The number is taken over unchecked; OnShowWindow checks no radio button for one it does not
  // know.
  detectType = static_cast<std::int32_t>(type);
  userProxy = ReadText(key, "UserProxy");
  DWORD port = kDefaultUserProxyPort;
  // A stored port that no TCP port can have counts as unreadable.
  if (!ReadDword(key, "UserProxyPort", &port) || port > 0xFFFF) port = kDefaultUserProxyPort;
  userProxyPort = port;
  pacUrl = ReadText(key, "PACURL");
  RegCloseKey(key);
  return 0;
}

int UProxyDlg::WriteSettings() {
  HKEY key = nullptr;
  // Opens the key without creating it and relies on ReadSettings having done so; otherwise the
  // result is -1.
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kProxySettingsKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return -1;
  DWORD type = static_cast<DWORD>(detectType);
  DWORD port = userProxyPort;
  RegSetValueExA(key, "ProxyDetectType", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&type), sizeof type);
  // The length includes the terminating zero, as REG_SZ expects: "abc" is stored as 4 bytes.
  RegSetValueExA(key, "UserProxy", 0, REG_SZ, reinterpret_cast<const BYTE*>(userProxy.GetString()),
                 static_cast<DWORD>(userProxy.GetLength() + 1));
  RegSetValueExA(key, "UserProxyPort", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port);
  RegSetValueExA(key, "PACURL", 0, REG_SZ, reinterpret_cast<const BYTE*>(pacUrl.GetString()),
                 static_cast<DWORD>(pacUrl.GetLength() + 1));
  RegCloseKey(key);
  return 0;
}

// Has to run after each change of detectType, since the enabled fields depend on it alone.
void UProxyDlg::EnableEdits(IProxyDlgControls& dlg) {
  dlg.EnableItem(IDC_PROXY_HOST, detectType == PROXY_DETECT_MANUAL);
  dlg.EnableItem(IDC_PROXY_PORT, detectType == PROXY_DETECT_MANUAL);
  dlg.EnableItem(IDC_PROXY_PACURL, detectType == PROXY_DETECT_PACURL);
}

void UProxyDlg::OnShowWindow(IProxyDlgControls& dlg) {
  // Reading again replaces whatever the members held, so edits that were not stored are dropped
  // when the dialog is shown.
  ReadSettings();
  dlg.SetItemText(IDC_PROXY_HOST, userProxy);
  dlg.SetItemText(IDC_PROXY_PORT, SFormat("%u", userProxyPort));
  dlg.SetItemText(IDC_PROXY_PACURL, pacUrl);
  // Adding detectType to the first id works only while the none, system and manual buttons have
  // consecutive ids in the order of their types, starting from type 0. The script button is
  // therefore handled separately.
  if (detectType >= PROXY_DETECT_NONE && detectType <= PROXY_DETECT_MANUAL)
    dlg.CheckRadioButton(IDC_PROXY_NONE, IDC_PROXY_MANUAL, IDC_PROXY_NONE + detectType);
  else if (detectType == PROXY_DETECT_PACURL)
    dlg.CheckRadioButton(IDC_PROXY_NONE, IDC_PROXY_PACURL_RADIO, IDC_PROXY_PACURL_RADIO);
  EnableEdits(dlg);
}

// Shows at most one message. The host and script members take the typed text even when the input
// is refused; the port member changes only if the number is valid.
bool UProxyDlg::Validate(IProxyDlgControls& dlg, const char* caption) {
  CString message;
  bool accepted = true;
  userProxy = dlg.GetItemText(IDC_PROXY_HOST, 1000);
  if (detectType == PROXY_DETECT_MANUAL && userProxy.IsEmpty()) {
    message = "Wrong server";
    accepted = false;
  }
  std::uint32_t port = 0;
  CString portText = dlg.GetItemText(IDC_PROXY_PORT, 1000);
  // Ports above 65535 are refused like text that is no number.
  if (!ParseUnsignedItem(portText, &port) || port > 0xFFFF) {
    message = "Invalid port";
    accepted = false;
  } else {
    userProxyPort = port;
  }
  pacUrl = dlg.GetItemText(IDC_PROXY_PACURL, 1000);
  if (detectType == PROXY_DETECT_PACURL && pacUrl.IsEmpty()) {
    // A missing script address is reported alone, ahead of any port error found above.
    dlg.ShowMessage("Invalid autoconfig URL", caption);
    return false;
  }
  if (!accepted) dlg.ShowMessage(message, caption);
  return accepted;
}

bool UProxyDlg::OnCommand(IProxyDlgControls& dlg, int id, int notification) {
  int type = -1;
  switch (id) {
    case IDC_PROXY_NONE: type = PROXY_DETECT_NONE; break;
    case IDC_PROXY_SYSTEM: type = PROXY_DETECT_SYSTEM; break;
    case IDC_PROXY_MANUAL: type = PROXY_DETECT_MANUAL; break;
    case IDC_PROXY_PACURL_RADIO: type = PROXY_DETECT_PACURL; break;
    default: break;
  }
  if (type >= 0) {
    // Code 0 is a click (BN_CLICKED). Other notifications of the radio buttons are claimed but
    // change nothing.
    if (notification == 0) {
      detectType = type;
      EnableEdits(dlg);
    }
    return true;
  }
  if (id == IDC_PROXY_OK) {
    // After a refusal the dialog stays open and nothing is stored, yet the command still counts as
    // handled.
    if (Validate(dlg, "Error")) {
      WriteSettings();
      dlg.EndDialog(IDC_PROXY_OK);
    }
    return true;
  }
  // Cancel and unknown ids are left to the caller.
  return false;
}

bool UProxyDlgEx::OnCommand(IProxyDlgControls& dlg, int id, int notification) {
  // OK is caught here before the base class sees it. Apply takes the same path but leaves the
  // dialog open.
  if (id == IDC_PROXY_OK || id == IDC_PROXY_APPLY) {
    if (Validate(dlg, nullptr)) {
      // Validate has already limited the port to 65535, so the mask leaves its value unchanged.
      userProxyPort &= 0xFFFF;
      WriteSettings();
      if (id == IDC_PROXY_OK) dlg.EndDialog(IDC_PROXY_OK);
    }
    return true;
  }
  return UProxyDlg::OnCommand(dlg, id, notification);
}
