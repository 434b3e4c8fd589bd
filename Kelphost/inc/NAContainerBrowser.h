// The access host's own browser window: a frame with the embedded browser and
// a status bar. It gives the gateway's page window.external with the single
// member IsNAContainer (true), puts the session cookie where the browser reads
// it, turns the close button into a navigation to "about:blank", and ends the
// host's loop when a page or any of its frames completes with "about:blank" or
// the gateway's hang-up or logout page (after the session-reference box), when
// the page closes the browser, or when the window goes.
#pragma once

#include <functional>

#include "com/dispatch.h"
#include "m_strings.h"
#include "webview/webview.h"

namespace q9 {
namespace NAContainer {

inline constexpr IID IID_INAContainerBrowser = q9com::MakeGuid("6A0F8D52-31C4-4E7B-9B1D-52E8A4C07F13");

struct INAContainerBrowser : IDispatch {
  static constexpr const IID& iid = IID_INAContainerBrowser;
  virtual HRESULT Run(BSTR resource, BSTR url) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT SetSID(BSTR server, BSTR sid) = 0;
  virtual HRESULT Navigate(BSTR url) = 0;
  virtual HRESULT IsNAContainer(LONG* value) = 0;
};

constexpr DISPID DISPID_ISNACONTAINER = 503;

// A new browser object (one reference); 'endLoop' ends the host's loop.
HRESULT CreateNAContainerBrowser(std::function<void()> endLoop, INAContainerBrowser** browser);

// The window's caption: the resource (its first 100 characters and "..."
// when longer), the gateway address and the program's name.
CStringW BrowserCaption(const CStringW& resource, const CStringW& url);
// The session cookie for the gateway's base address: host-only on its host,
// path "/", Secure on https. False for an address without a host.
bool SessionCookie(const CStringW& server, const CStringW& sid, q9web::WebCookie* cookie);

}  // namespace NAContainer
}  // namespace q9
