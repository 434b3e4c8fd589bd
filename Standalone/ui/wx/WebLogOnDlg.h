// The web-logon window on wxWidgets: a resizable window whose placeholder
// (control 1114, "Loading...") is where the API's browser draws the gateway's
// logon pages, with "Cancel". The placeholder stands for a message-layer
// handle (LoadingHandle) that the session hands to the API as the browser's
// window; the browser becomes its child and fills it. While it shows, the main window is
// disabled; every hide and its destruction enable it again. Cancelling asks
// before the client falls back to disconnected operation, unless
// always-connected mode is enforced.
#pragma once

#include <wx/frame.h>

#include <functional>

#include "m_strings.h"
#include "win/types.h"

class wxButton;

enum : int { IDD_WEBLOGON_DLG = 2139, IDC_WEBLOGON_LOADING = 1114, IDC_WEBLOGON_CANCEL = 2 };

// String 65532, filled with the application title.
constexpr const char* kWebLogonCancelQuestion =
    "Closing this window will cause the %s to operate in 'Disconnected' mode.  Do you want to continue?";

// What the window needs of the main window and the application.
struct WebLogonHost {
  std::function<CString()> appTitle;
  // Always-connected mode enforced by the profile.
  std::function<bool()> alwaysConnected;
  // The application's question box: true for Yes.
  std::function<bool(const char* text)> askYesNo;
  // The main window's cancel of the logon, its minimise to the tray, and the
  // API's web logon stopped.
  std::function<void()> onCancelled;
  std::function<void()> minimizeMainToTray;
  std::function<void()> stopWebLogon;
};

class CWebLogOnDlg : public wxFrame {
 public:
  CWebLogOnDlg(wxWindow* mainWindow, WebLogonHost host);
  ~CWebLogOnDlg() override;

  void SetTitle(const char* url, const char* alias);
  // The browser's placeholder, and the handle that stands for it.
  wxWindow* LoadingCtrl() const;
  HWND LoadingHandle() const { return m_loadingHandle; }
  // Shows (disabling the main window, placed by it) or hides (enabling it).
  bool Show(bool show = true) override;
  void OnCancel();

 private:
  void SetMainEnabled(bool enabled);

  wxWindow* m_main;
  WebLogonHost m_host;
  wxWindow* m_loading = nullptr;
  HWND m_loadingHandle = nullptr;
  wxButton* m_cancel = nullptr;
};
