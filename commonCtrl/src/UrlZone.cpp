/*
 * Asks the security manager about the zone and policy of a URL, adds URLs to the trusted zone, and
 * finds out whether an object is hosted in a browser. The functions share no state and each URL
 * call creates its own manager. URLs pass through Wide first, since the manager takes UTF-16.
 * Failures are thrown inside each function and caught there, so the caller sees only a fallback
 * result while the log holds the cause.
 */
#include "UrlZone.h"

#include "m_exception.h"
#include "m_log.h"
#include "webview/ole.h"
#include "win/codepage.h"

namespace {

// Compared with the length of the CString before conversion to UTF-16.
constexpr int kMaxUrl = 5120;

CStringW Wide(const CString& text) {
  // Length -1 makes the count include the terminating NUL, so ReleaseBuffer can find the length by
  // itself. If conversion fails, the result is an empty string.
  int n = MultiByteToWideChar(CP_THREAD_ACP, 0, text.GetString(), -1, nullptr, 0);
  CStringW w;
  if (n > 0) {
    char16_t* buf = w.GetBuffer(n);
    MultiByteToWideChar(CP_THREAD_ACP, 0, text.GetString(), -1, buf, n);
    w.ReleaseBuffer();
  }
  return w;
}

}  // namespace

// Starts from the untrusted zone, so a URL that is too long is reported as lying in
// URLZONE_UNTRUSTED and in no other zone.
bool isURLInZone(const CString& url, DWORD zone) {
  DWORD found = q9zone::URLZONE_UNTRUSTED;
  try {
    if (url.GetLength() > kMaxUrl) throw UException("isURLInZone() - url is too long, len=%d", url.GetLength());
    q9zone::InternetSecurityManager manager;
    HRESULT hr = manager.MapUrlToZone(Wide(url).GetString(), &found, 0);
    if (hr < 0) throw UException("isURLInZone() - MapUrlToZone() FAILED (result=%x)", static_cast<unsigned>(hr));
  } catch (...) {
    Q9LOG_CAUGHT("isURLInZone", "isURLInZone() - EXCEPTION");
  }
  return found == zone;
}

// Looks for a service provider through the object's site, or else through its OLE client site, and
// then asks it for the browser. Only a chain that reaches IWebBrowser2 gives true; the smart
// pointers release what was obtained on every way out.
bool isInsideBrowser(IUnknown* object) {
  static const char* kWhere = "isInsideBrowser()";
  bool inside = false;
  try {
    // 0x80004003 is E_POINTER, logged in place of the result of a query that cannot be made on a
    // null object.
    if (!object) throw UException("isInsideBrowser() - QueryInterface(IID_IOleObject) failed  hr=%x", 0x80004003u);
    CComPtr<IServiceProvider> provider;
    CComPtr<IObjectWithSite> withSite;
    if (SUCCEEDED(object->QueryInterface(IID_IObjectWithSite, reinterpret_cast<void**>(&withSite))) && withSite)
      withSite->GetSite(IID_IServiceProvider, reinterpret_cast<void**>(&provider));
    // Reached without a provider when the object lacks IObjectWithSite, has no site set, or has a
    // site that offers no services.
    if (!provider) {
      CComPtr<IOleObject> ole;
      HRESULT hr = object->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole));
      if (FAILED(hr) || !ole)
        throw UException("isInsideBrowser() - QueryInterface(IID_IOleObject) failed  hr=%x", static_cast<unsigned>(hr));
      CComPtr<IOleClientSite> site;
      hr = ole->GetClientSite(&site);
      if (FAILED(hr))
        Q9_THROW(-1, kWhere, FormatArgs("GetClientSite() calll failed (result: %1)", static_cast<long>(hr)).str());
      if (!site) throw UBreakException();  // not sited: no browser, and nothing to report
      hr = site->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&provider));
      if (FAILED(hr) || !provider)
        throw UException("isInsideBrowser() - spClientSite->QueryInterface(IID_IServiceProvider) failed  hr=%x",
                         static_cast<unsigned>(hr));
    }
    CComPtr<IServiceProvider> top;
    // Two steps are needed: the top-level browser's provider comes first, and that one is asked
    // for the application object. This way an object inside a frame is led to the outermost
    // window.
    HRESULT hr = provider->QueryService(SID_STopLevelBrowser, IID_IServiceProvider, reinterpret_cast<void**>(&top));
    if (hr != S_OK || !top)
      throw UException("isInsideBrowser() - QueryService(SID_STopLevelBrowser) failed  hr=%x", static_cast<unsigned>(hr));
    CComPtr<IWebBrowser2> browser;
    hr = top->QueryService(SID_SWebBrowserApp, IID_IWebBrowser2, reinterpret_cast<void**>(&browser));
    if (hr != S_OK || !browser)
      throw UException("isInsideBrowser() - QueryService(SID_SWebBrowserApp) failed  hr=%x", static_cast<unsigned>(hr));
    inside = true;
  } catch (const UBreakException&) {
  } catch (...) {
    Q9LOG_CAUGHT("isInsideBrowser", "isInsideBrowser() - EXCEPTION");
  }
  return inside;
}

DWORD checkURLActionFlag(const CString& url) {
  // This value stays when the call is not made, so callers must treat 0xFFFFFFFF as no answer, not
  // as a policy.
  DWORD policy = 0xFFFFFFFFu;
  try {
    if (url.GetLength() > kMaxUrl) throw UException("checkURLActionFlag() - url is too long, len=%d", url.GetLength());
    q9zone::InternetSecurityManager manager;
    // The policy is written as raw bytes into the DWORD, hence the cast and the size. PUAF_NOUI
    // asks for the setting without showing a prompt.
    HRESULT hr = manager.ProcessUrlAction(Wide(url).GetString(), q9zone::URLACTION_CLIENT_CERT_PROMPT,
                                          reinterpret_cast<BYTE*>(&policy), sizeof(policy), nullptr, 0,
                                          q9zone::PUAF_NOUI, 0);
    if (hr < 0) throw UException("checkURLActionFlag() - ProcessUrlAction() FAILED (result=%x)", static_cast<unsigned>(hr));
  } catch (...) {
    Q9LOG_CAUGHT("checkURLActionFlag", "checkURLActionFlag() - EXCEPTION");
  }
  return policy;
}

// SZM_CREATE adds the mapping, and a_bMachine asks for it machine-wide instead of for the current
// user. False covers a refused mapping as well as an exception; the log tells them apart.
bool addToTrustedSite(const CString& url, bool a_bMachine) {
  try {
    q9zone::InternetSecurityManager manager;
    HRESULT hr = manager.SetZoneMapping(q9zone::URLZONE_TRUSTED, Wide(url).GetString(),
                                        q9zone::SZM_CREATE | (a_bMachine ? q9zone::SZM_MACHINE : 0));
    if (hr < 0) throw UException("addToTrustedSite() - SetZoneMapping() FAILED hr=%x", static_cast<unsigned>(hr));
  } catch (...) {
    Q9LOG_CAUGHT("addToTrustedSite", "addToTrustedSite - EXCEPTION");
    return false;
  }
  return true;
}
