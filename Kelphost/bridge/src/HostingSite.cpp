// The hosting page's site and its parameter bag.
#include "HostingSite.h"

namespace {

// Carries one text as a display name. GetMoniker makes a new one for each request and fills m_name
// before the interface pointer leaves it, so a moniker already handed out keeps its text.
class DisplayNameMoniker : public q9com::ObjectRoot, public IMoniker {
 public:
  virtual ~DisplayNameMoniker() = default;
  void* GetInterface(REFIID riid) {
    return riid == IID_IUnknown || riid == IID_IMoniker ? static_cast<IMoniker*>(this) : nullptr;
  }
  HRESULT GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR* name) override {
    if (!name) return E_POINTER;
    // The terminator is counted: a name of 5 units takes 12 bytes, and the copy below moves the
    // same 6 units. The block comes from the COM task allocator, so the caller frees it with
    // CoTaskMemFree.
    std::size_t bytes = (m_name.size() + 1) * sizeof(char16_t);
    *name = static_cast<LPOLESTR>(CoTaskMemAlloc(bytes));
    if (!*name) return E_OUTOFMEMORY;
    std::char_traits<char16_t>::copy(*name, m_name.c_str(), m_name.size() + 1);
    return S_OK;
  }
  std::u16string m_name;
};

class HostingSite : public q9com::ObjectRoot, public IOleClientSite, public IServiceProvider {
 public:
  virtual ~HostingSite() = default;
  void* GetInterface(REFIID riid) {
    // Both bases derive from IUnknown, so one must be chosen for it. It has to stay the same one,
    // because COM compares objects by their IUnknown pointer.
    if (riid == IID_IUnknown || riid == IID_IOleClientSite) return static_cast<IOleClientSite*>(this);
    if (riid == IID_IServiceProvider) return static_cast<IServiceProvider*>(this);
    return nullptr;
  }
  // Every service is the browser program's.
  HRESULT QueryService(REFGUID service, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    return m_browser ? m_browser->QueryService(service, riid, object) : E_NOINTERFACE;
  }
  HRESULT SaveObject() override { return E_NOTIMPL; }
  HRESULT GetMoniker(DWORD, DWORD which, IMoniker** moniker) override {
    if (!moniker) return E_POINTER;
    *moniker = nullptr;
    // The assignment flags in the first argument are ignored; only the kind of moniker decides the
    // outcome.
    if (which != OLEWHICHMK_CONTAINER) return E_FAIL;
    q9com::Object<DisplayNameMoniker>* m = nullptr;
    HRESULT hr = q9com::Object<DisplayNameMoniker>::CreateInstance(&m);
    if (FAILED(hr)) return hr;
    m->m_name = m_url;
    return m->QueryInterface(IID_IMoniker, reinterpret_cast<void**>(moniker));
  }
  HRESULT GetContainer(IOleContainer** container) override {
    if (container) *container = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT ShowObject() override { return S_OK; }
  HRESULT OnShowWindow(BOOL) override { return S_OK; }
  HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }
  std::u16string m_url;
  CComPtr<IServiceProvider> m_browser;
};

}  // namespace

HRESULT CreateHostingSite(const char16_t* pageUrl, IOleClientSite** site) {
  return CreateHostingSite(pageUrl, nullptr, site);
}

HRESULT CreateHostingSite(const char16_t* pageUrl, IServiceProvider* browser, IOleClientSite** site) {
  if (!site) return E_POINTER;
  *site = nullptr;
  q9com::Object<HostingSite>* s = nullptr;
  HRESULT hr = q9com::Object<HostingSite>::CreateInstance(&s);
  if (FAILED(hr)) return hr;
  // A null address becomes an empty name, since a string cannot be assigned from a null pointer.
  s->m_url = pageUrl ? pageUrl : u"";
  s->m_browser = browser;
  return s->QueryInterface(IID_IOleClientSite, reinterpret_cast<void**>(site));
}

HRESULT CreateParameterBag(const std::vector<std::pair<std::u16string, std::u16string>>& parameters,
                           CPropertyBag2Ex** bag) {
  HRESULT hr = CreatePropertyBag2Ex(bag);
  if (FAILED(hr)) return hr;
  for (const auto& [name, value] : parameters) {
    CComVariant v(value.c_str());
    // The qualified name selects the Write that takes a name and a value; IPropertyBag2 declares
    // another Write with different arguments.
    hr = (*bag)->CPropertyBag::Write(name.c_str(), &v);
    if (FAILED(hr)) {
      // A half-filled bag is not handed out: its reference is dropped and the caller's pointer is
      // nulled.
      static_cast<IPropertyBag2*>(*bag)->Release();
      *bag = nullptr;
      return hr;
    }
  }
  return S_OK;
}
