// The captive-portal window (dialog 2141) on wxWidgets: a modeless window,
// hidden at start, in which the user signs in to a portal through a private
// browser (control 2397) with Cancel (2). After every completed page it checks
// whether the portal is gone and tells the main window; Cancel, the close box
// and the page's window.close() give up on the portal after asking. While it
// shows, the main window is disabled; minimising it sends the main window to
// the notification area.
#pragma once

#include <wx/dialog.h>

#include <functional>

#include "CaptivePortalLogic.h"
#include "WebLogonHosting.h"
#include "m_strings.h"
#include "webview/ole.h"

class wxButton;
class CCaptivePortalBrowserCtrl;

// What the window needs of the main window and the application.
struct CaptivePortalHost {
  std::function<CString()> appTitle;
  // A string of the client's table in the user's language; false when it has none.
  std::function<bool(UINT id, CString* text)> loadString;
  std::function<bool()> alwaysDisconnected;
  // The profile's silent mode (false without a profile).
  std::function<bool()> silent;
  // The session document's detection without the system's network list
  // (CStandaloneDoc::DetectCaptivePortal (0)); false without a document.
  std::function<bool()> hasDocument;
  std::function<int()> detectCaptivePortal;
  std::function<CString()> probeContent;
  // The application's question box: true for Yes.
  std::function<bool(const char* text)> askYesNo;
  // The main window's CSimpleModeDlg::OnCaptivePortalClosed,
  // OnCaptivePortalDlgCancelled and MinimizeToTray.
  std::function<void()> onClosed;
  std::function<void()> onCancelled;
  std::function<void()> minimizeMainToTray;
  // The main window's attention: whether it flashes already, and message 1072 (0, 0) to it.
  std::function<bool()> ownerFlashing;
  std::function<void()> requestAttention;
};

class CCaptivePortalDlg : public wxDialog, public ICaptivePortalWindow {
 public:
  // 'owner' is the main window (may be null); the window itself has no parent.
  CCaptivePortalDlg(wxWindow* owner, CaptivePortalHost host);
  ~CCaptivePortalDlg() override;

  // ICaptivePortalWindow
  bool IsHidden() override { return !IsShown() && !IsIconized(); }
  bool IsMinimized() override { return IsIconized(); }
  void NavigateToUrl(const char* url) override;
  void NavigateBlank() override;
  void ShowInFront() override;
  void Hide() override { Show(false); }

  // Shows (disabling the owner, placed by it and kept on the display) or
  // hides (enabling it).
  bool Show(bool show = true) override;
  void OnCancel();
  // A modal box of this window waits for the user (WM_ENTERIDLE, MSGF_DIALOGBOX).
  void OnEnterIdle();

  IWebBrowser2* Browser() const;
  const CString& ProbeUrl() const { return m_strProbeUrl; }
  const CNavigateErrorCounter& NavigateErrors() const { return m_errors; }
  wxWindow* Owner() const { return m_owner; }
  // The owner is gone (its pointer is no longer used).
  void ForgetOwner() { m_owner = nullptr; }

 private:
  void OnBrowserEvent(DISPID id, DISPPARAMS* params);
  void WebCtrlDocumentComplete(const VARIANT* url);
  void WebCtrlNavigateError(const VARIANT* url, const VARIANT* status, VARIANT_BOOL* cancel);
  void OnTitleChange(const VARIANT* text);
  void DeleteCaptivePortalUrlCacheEntry(const CString& url);
  void CloseWindow();
  void SetOwnerEnabled(bool enabled);

  wxWindow* m_owner;
  CaptivePortalHost m_host;
  CCaptivePortalBrowserCtrl* m_browser = nullptr;
  wxButton* m_cancel = nullptr;
  CString m_strProbeUrl;
  CNavigateErrorCounter m_errors;
  bool m_bInCancel = false;
};
