// The per-user proxy choice: the settings record that the session hands to the
// tunnel event handler, and the proxy dialog classes that keep the choice in
// the registry and validate what the user enters.
#pragma once

#include <cstdint>

#include "m_dlg.h"
#include "m_object.h"
#include "m_strings.h"

// Where the proxy choice lives (current user); the same key holds the logging settings.
constexpr const char* kProxySettingsKey = "SOFTWARE\\Halbrook\\RemoteAccess\\Logging";

// "ProxyDetectType" values.
enum ProxyDetectType : int {
  PROXY_DETECT_NONE = 0,     // connect directly
  PROXY_DETECT_SYSTEM = 1,   // the system (browser) proxy settings; the default
  PROXY_DETECT_MANUAL = 2,   // "UserProxy" : "UserProxyPort"
  PROXY_DETECT_PACURL = 3,   // the auto-configuration script at "PACURL"
};

struct UProxySettings {
  std::int32_t useSystemSettings = 1;
  std::int32_t autoDetect = 0;
  CString detectedPacUrl;
  CString detectedScript;
  std::int32_t usePacUrl = 0;
  CString pacUrl;
  CString pacScript;
  std::int32_t useManualProxy = 0;
  CString proxyHost;
  std::int32_t proxyPort = 0;
  CString proxyBypass;  // entries separated by space, ";", CR or LF; "<local>" = plain host names

  // True when the choice differs; the detected and downloaded texts do not count.
  bool differs(const UProxySettings& other) const;
};

// Control identifiers of a proxy dialog template.
enum ProxyDlgControl : int {
  IDC_PROXY_NONE = 10008,
  IDC_PROXY_SYSTEM = 10009,
  IDC_PROXY_MANUAL = 10010,
  IDC_PROXY_HOST = 10011,
  IDC_PROXY_PORT = 10014,
  IDC_PROXY_PACURL_RADIO = 10015,
  IDC_PROXY_PACURL = 10016,
  IDC_PROXY_APPLY = 1021,
  IDC_PROXY_OK = 1,      // IDOK
  IDC_PROXY_CANCEL = 2,  // IDCANCEL
};

// What the dialog logic needs of a dialog window; the window layer implements
// it over real controls, tests over a record of calls.
class IProxyDlgControls {
 public:
  virtual ~IProxyDlgControls() = default;
  // The control's text, at most maxChars characters.
  virtual CString GetItemText(int id, int maxChars) = 0;
  virtual void SetItemText(int id, const char* text) = 0;
  virtual void CheckRadioButton(int first, int last, int checked) = 0;
  virtual void EnableItem(int id, bool enable) = 0;
  // A message box without owner with an OK button; a null caption is the default caption.
  virtual void ShowMessage(const char* text, const char* caption) = 0;
  virtual void EndDialog(int result) = 0;
};

// The proxy dialog's template in the library's resources (a layout of ours with
// the control identifiers above) and the message box it shows.
constexpr int IDD_PROXY_SETTINGS = 5010;
constexpr int IDD_PROXY_MESSAGE = 5011;
constexpr int IDC_PROXY_MESSAGE_TEXT = 5012;
// Adds the two templates to LibraryResources(); later calls do nothing.
void RegisterProxyDialogResources();

class UProxyDlg : public UDlg {
 public:
  UProxyDlg();
  ~UProxyDlg() override = default;

  // The dialog procedure: the show-window message, the type buttons and OK; the
  // rest goes to UDlg's.
  INT_PTR DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override;

  // 0, or the registry error code (also kept as the object's error) when the key
  // can neither be opened nor created; missing values take their defaults.
  virtual int ReadSettings();
  // 0, or -1 when the key cannot be opened for writing.
  virtual int WriteSettings();

  // The dialog's handling of the show-window message.
  virtual void OnShowWindow(IProxyDlgControls& dlg);
  // The dialog's handling of a command; false for commands it leaves to the dialog base.
  virtual bool OnCommand(IProxyDlgControls& dlg, int id, int notification);

  CString pacUrl;
  CString foundProxyHost;
  std::int32_t foundProxyPort = 0;
  CString userProxy;
  std::uint32_t userProxyPort = 0;
  std::int32_t detectType = PROXY_DETECT_SYSTEM;

 protected:
  void EnableEdits(IProxyDlgControls& dlg);
  // Reads and checks the edits; true when they may be stored. Shows the message itself.
  bool Validate(IProxyDlgControls& dlg, const char* caption);
};

class UProxyDlgEx : public UProxyDlg {
 public:
  UProxyDlgEx() = default;

  bool OnCommand(IProxyDlgControls& dlg, int id, int notification) override;
  CString GetProxyHost() const { return foundProxyHost; }
  // Destroys a window that is still open.
  ~UProxyDlgEx() override;

  HWND m_hWndEx = nullptr;  // a window of the dialog's owner, destroyed with the object
};

// The unsigned number of a port edit: optional leading blanks, then digits only.
// False for anything else and for numbers that do not fit 32 bits.
bool ParseUnsignedItem(const char* text, std::uint32_t* value);
