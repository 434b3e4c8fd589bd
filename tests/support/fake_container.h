// The pieces of a container that hosts a control in a browser page, for the
// checks that look for a hosting browser: the browser, the top-level
// browser's service provider and a page's site leading to it.
#pragma once

#include <string>

#include "com/bstr.h"
#include "com/object.h"
#include "webview/ole.h"

namespace q9test {

// A browser with its page's address.
class FakeBrowser : public q9com::ObjectRoot, public IWebBrowser2 {
 public:
  void* GetInterface(REFIID riid) {
    return riid == IID_IUnknown || riid == IID_IWebBrowser2 ? static_cast<IWebBrowser2*>(this) : nullptr;
  }
  HRESULT Navigate(BSTR, VARIANT*, VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
  HRESULT Stop() override { return E_NOTIMPL; }
  HRESULT get_ReadyState(READYSTATE*) override { return E_NOTIMPL; }
  HRESULT get_LocationURL(BSTR* url) override {
    *url = SysAllocString(location.c_str());
    return S_OK;
  }
  HRESULT get_Document(IDispatch**) override { return E_NOTIMPL; }
  HRESULT get_Visible(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_Visible(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT put_RegisterAsDropTarget(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT Refresh() override { return E_NOTIMPL; }
  HRESULT put_Silent(VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT get_ToolBar(int*) override { return E_NOTIMPL; }
  HRESULT put_ToolBar(int) override { return E_NOTIMPL; }
  HRESULT get_Resizable(VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT put_Resizable(VARIANT_BOOL) override { return E_NOTIMPL; }
  std::u16string location = u"about:blank";
};

// Offers the services its container has: the top-level browser, the browser
// object, or neither.
class FakeServices : public q9com::ObjectRoot, public IServiceProvider, public IOleClientSite {
 public:
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IServiceProvider) return static_cast<IServiceProvider*>(this);
    if (riid == IID_IOleClientSite) return static_cast<IOleClientSite*>(this);
    return nullptr;
  }
  HRESULT QueryService(REFGUID service, REFIID riid, void** object) override {
    *object = nullptr;
    if (service == SID_STopLevelBrowser && top) return top->QueryInterface(riid, object);
    if (service == SID_SWebBrowserApp && browser) return browser->QueryInterface(riid, object);
    return E_NOINTERFACE;
  }
  HRESULT SaveObject() override { return E_NOTIMPL; }
  HRESULT GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
  HRESULT GetContainer(IOleContainer**) override { return E_NOTIMPL; }
  HRESULT ShowObject() override { return S_OK; }
  HRESULT OnShowWindow(BOOL) override { return S_OK; }
  HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }
  CComPtr<IServiceProvider> top;
  CComPtr<IWebBrowser2> browser;
};

// One reference, held through the object's primary interface I.
template <class T, class I>
struct Held {
  Held() : p(new q9com::Object<T>()) { static_cast<I*>(p)->AddRef(); }
  ~Held() { static_cast<I*>(p)->Release(); }
  T* operator->() const { return p; }
  operator I*() const { return p; }
  q9com::Object<T>* p;
};

}  // namespace q9test
