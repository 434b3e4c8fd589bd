// The browser of the captive-portal window (control 2397): a private browser
// of the web-view glue (website data in memory for its own life, so portal
// cookies never reach the suite's store) sited in a panel, with the client
// site it was created with wrapped by CCaptivePortalBrowserContainer, whose
// security manager (CCaptivePortalISMImpl) refuses downloads, Java, shell
// actions and persistent cookies, and whose command target keeps script
// errors silent.
#pragma once

#include <wx/panel.h>

#include <functional>

#include "com/ccombstr.h"
#include "webview/ole.h"

class CCaptivePortalBrowserCtrl : public wxPanel {
 public:
  // The browser's events as they arrive (dispid and arguments, last first).
  using EventHandler = std::function<void(DISPID id, DISPPARAMS* params)>;

  CCaptivePortalBrowserCtrl(wxWindow* parent, int id);
  ~CCaptivePortalBrowserCtrl() override;

  // Creates the browser in place and subscribes to its events; false when it
  // cannot be made (no display).
  bool Create(EventHandler events);
  // Wraps the browser's client site in CCaptivePortalBrowserContainer: S_OK,
  // the failed SetClientSite's result, or E_FAIL after a logged exception.
  HRESULT OverrideOleClientSite();

  IWebBrowser2* Browser() const { return m_browser; }
  // The browser takes the keyboard focus.
  void FocusBrowser();

 private:
  void PlaceBrowser();

  CComPtr<IWebBrowser2> m_browser;
  CComPtr<IUnknown> m_site;  // the site the browser was created with
  CComPtr<IUnknown> m_sink;
  DWORD m_cookie = 0;
  HWND m_handle = nullptr;
};
