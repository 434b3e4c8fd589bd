/*
 * Hosts a browser control in a wxPanel. Create makes the browser, gives it a window handle bound
 * to the panel and a CControlSite, activates it in place and connects a CEventSink that passes its
 * events to the caller's handler. OverrideOleClientSite, which needs a finished Create, then puts
 * a container around that site to add the security manager and the command handling. m_browser is
 * set only once the events are connected, and the other methods test it first. The destructor
 * disconnects the events and the site before it lets the browser go.
 */
#include "CaptivePortalBrowserCtrl.h"

#include "CaptivePortalLogic.h"
#include "com/object.h"
#include "m_exception.h"
#include "m_log.h"
#include "msg/window.h"
#include "webview/webview.h"
#include "webview/webview_wx.h"

namespace {

// The security manager of the portal's pages: decides the URL actions of its
// table and leaves everything else to the system's.
class CCaptivePortalISMImpl : public q9com::ObjectRoot, public IInternetSecurityManager {
 public:
  virtual ~CCaptivePortalISMImpl() = default;
  void* GetInterface(REFIID riid) {
    return riid == IID_IUnknown || riid == IID_IInternetSecurityManager ? static_cast<IInternetSecurityManager*>(this)
                                                                        : nullptr;
  }
  // kInetDefaultAction hands the question back, so the system's own security manager answers it;
  // the methods below do the same except for ProcessUrlAction.
  HRESULT SetSecuritySite(IInternetSecurityMgrSite*) override { return kInetDefaultAction; }
  HRESULT GetSecuritySite(IInternetSecurityMgrSite**) override { return kInetDefaultAction; }
  HRESULT MapUrlToZone(LPCWSTR, DWORD*, DWORD) override { return kInetDefaultAction; }
  HRESULT GetSecurityId(LPCWSTR, BYTE*, DWORD*, DWORD_PTR) override { return kInetDefaultAction; }
  HRESULT ProcessUrlAction(LPCWSTR, DWORD action, BYTE* policy, DWORD, BYTE*, DWORD, DWORD, DWORD) override {
    DWORD answer = 0;
    HRESULT hr = CaptivePortalUrlAction(action, &answer);
    // The policy is written only with S_FALSE; after any other result the caller's bytes stay as
    // they were.
    if (hr == S_FALSE && policy) std::memcpy(policy, &answer, sizeof answer);
    return hr;
  }
  HRESULT QueryCustomPolicy(LPCWSTR, REFGUID, BYTE**, DWORD*, BYTE*, DWORD, DWORD) override {
    return kInetDefaultAction;
  }
  HRESULT SetZoneMapping(DWORD, LPCWSTR, DWORD) override { return kInetDefaultAction; }
  HRESULT GetZoneMappings(DWORD, IEnumString**, DWORD) override { return kInetDefaultAction; }
};

// The client site that wraps the control's own: the security manager as a
// service, the document host's defaults, silent script errors.
class CCaptivePortalBrowserContainer : public q9com::ObjectRoot,
                                       public IServiceProvider,
                                       public IOleClientSite,
                                       public IDocHostUIHandler,
                                       public IOleCommandTarget {
 public:
  virtual ~CCaptivePortalBrowserContainer() = default;
  // Several bases mean several addresses, and a void* hides which one it is, so each id needs the
  // cast to its own interface. IUnknown gets the same base each time, since COM compares objects
  // by that pointer.
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IServiceProvider) return static_cast<IServiceProvider*>(this);
    if (riid == IID_IOleClientSite) return static_cast<IOleClientSite*>(this);
    if (riid == IID_IDocHostUIHandler) return static_cast<IDocHostUIHandler*>(this);
    if (riid == IID_IOleCommandTarget) return static_cast<IOleCommandTarget*>(this);
    return nullptr;
  }
  // The site that was set before. OverrideOleClientSite fills it after creation; while it is null,
  // the IOleClientSite calls answer E_NOTIMPL.
  CComPtr<IOleClientSite> m_wrapped;

  // IServiceProvider
  HRESULT QueryService(REFGUID service, REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (service == IID_IInternetSecurityManager) {
      // Each request gets a new manager, which holds no state; QueryInterface gives the caller its
      // reference and refuses ids the manager does not know.
      q9com::Object<CCaptivePortalISMImpl>* manager = nullptr;
      HRESULT hr = q9com::Object<CCaptivePortalISMImpl>::CreateInstance(&manager);
      if (FAILED(hr)) return hr;
      return manager->QueryInterface(riid, object);
    }
    // Other services are the first site's business, so what it offered before the wrapping still
    // works; without a provider there the answer is E_NOINTERFACE.
    CComPtr<IServiceProvider> wrapped;
    if (!m_wrapped || FAILED(m_wrapped.QueryInterface(&wrapped)) || !wrapped) return E_NOINTERFACE;
    return wrapped->QueryService(service, riid, object);
  }
  // IOleClientSite: the wrapped site's answers.
  HRESULT SaveObject() override { return m_wrapped ? m_wrapped->SaveObject() : E_NOTIMPL; }
  HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) override {
    return m_wrapped ? m_wrapped->GetMoniker(assign, which, moniker) : E_NOTIMPL;
  }
  HRESULT GetContainer(IOleContainer** container) override {
    return m_wrapped ? m_wrapped->GetContainer(container) : E_NOTIMPL;
  }
  HRESULT ShowObject() override { return m_wrapped ? m_wrapped->ShowObject() : E_NOTIMPL; }
  HRESULT OnShowWindow(BOOL show) override { return m_wrapped ? m_wrapped->OnShowWindow(show) : E_NOTIMPL; }
  HRESULT RequestNewObjectLayout() override { return m_wrapped ? m_wrapped->RequestNewObjectLayout() : E_NOTIMPL; }
  // IDocHostUIHandler: the browser's defaults.
  HRESULT ShowContextMenu(DWORD, POINT*, IUnknown*, IDispatch*) override { return E_NOTIMPL; }
  HRESULT GetHostInfo(DOCHOSTUIINFO*) override { return E_NOTIMPL; }
  HRESULT ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*, IOleInPlaceUIWindow*) override {
    return E_NOTIMPL;
  }
  HRESULT HideUI() override { return E_NOTIMPL; }
  HRESULT UpdateUI() override { return E_NOTIMPL; }
  HRESULT EnableModeless(BOOL) override { return E_NOTIMPL; }
  HRESULT OnDocWindowActivate(BOOL) override { return E_NOTIMPL; }
  HRESULT OnFrameWindowActivate(BOOL) override { return E_NOTIMPL; }
  HRESULT ResizeBorder(const RECT*, IOleInPlaceUIWindow*, BOOL) override { return E_NOTIMPL; }
  HRESULT TranslateAccelerator(MSG*, const GUID*, DWORD) override { return E_NOTIMPL; }
  HRESULT GetOptionKeyPath(LPOLESTR*, DWORD) override { return E_NOTIMPL; }
  HRESULT GetDropTarget(IDropTarget*, IDropTarget**) override { return E_NOTIMPL; }
  HRESULT GetExternal(IDispatch**) override { return E_NOTIMPL; }
  HRESULT TranslateUrl(DWORD, LPOLESTR, LPOLESTR*) override { return E_NOTIMPL; }
  HRESULT FilterDataObject(IDataObject*, IDataObject**) override { return E_NOTIMPL; }
  // IOleCommandTarget
  HRESULT QueryStatus(const GUID*, ULONG, void*, void*) override { return E_NOTIMPL; }
  HRESULT Exec(const GUID* group, DWORD command, DWORD, VARIANT*, VARIANT* out) override {
    return CaptivePortalExec(group, command, out);
  }
};

// The site the control is created with: in place in the panel, filling it.
class CControlSite : public q9com::ObjectRoot, public IOleClientSite, public IOleInPlaceSite {
 public:
  virtual ~CControlSite() = default;
  void* GetInterface(REFIID riid) {
    if (riid == IID_IUnknown || riid == IID_IOleClientSite) return static_cast<IOleClientSite*>(this);
    if (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow) return static_cast<IOleInPlaceSite*>(this);
    return nullptr;
  }
  // Create sets it before the browser sees the site, because in-place activation asks GetWindow
  // and GetWindowContext.
  HWND m_window = nullptr;

  HRESULT SaveObject() override { return E_NOTIMPL; }
  HRESULT GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
  HRESULT GetContainer(IOleContainer**) override { return E_NOINTERFACE; }
  HRESULT ShowObject() override { return S_OK; }
  HRESULT OnShowWindow(BOOL) override { return S_OK; }
  HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }
  HRESULT GetWindow(HWND* window) override {
    if (!window) return E_POINTER;
    *window = m_window;
    return S_OK;
  }
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  HRESULT CanInPlaceActivate() override { return S_OK; }
  HRESULT OnInPlaceActivate() override { return S_OK; }
  HRESULT OnUIActivate() override { return S_OK; }
  // Position and clip are the same rectangle, the bound window's client area at the time of the
  // call, so the browser fills it uncut.
  HRESULT GetWindowContext(IOleInPlaceFrame**, IOleInPlaceUIWindow**, RECT* position, RECT* clip,
                           OLEINPLACEFRAMEINFO*) override {
    if (!position || !clip) return E_POINTER;
    RECT client{};
    q9web::GetClientRect(m_window, &client);
    *position = *clip = client;
    return S_OK;
  }
  HRESULT Scroll(SIZE) override { return S_OK; }
  HRESULT OnUIDeactivate(BOOL) override { return S_OK; }
  HRESULT OnInPlaceDeactivate() override { return S_OK; }
  HRESULT DiscardUndoState() override { return S_OK; }
  HRESULT DeactivateAndUndo() override { return S_OK; }
  // The browser's own wish for another size is accepted but not acted on; the panel's size
  // decides, through PlaceBrowser.
  HRESULT OnPosRectChange(const RECT*) override { return S_OK; }
};

// The browser's events to the control's handler.
class CEventSink : public q9com::ObjectRoot, public IDispatch {
 public:
  virtual ~CEventSink() = default;
  // The event interface is a dispatch interface: its id is asked for when connecting, and its
  // events arrive through Invoke, so IDispatch answers for it.
  void* GetInterface(REFIID riid) {
    return riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID_DWebBrowserEvents2
               ? static_cast<IDispatch*>(this)
               : nullptr;
  }
  // The control's destructor empties it, so an event that a still living sink receives later does
  // nothing.
  CCaptivePortalBrowserCtrl::EventHandler m_handler;

  HRESULT GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    // The arguments go on as they came, which in COM means the last one first; the handler must
    // copy what it needs beyond the call.
    if (m_handler) m_handler(id, params);
    return S_OK;
  }
};

}  // namespace

CCaptivePortalBrowserCtrl::CCaptivePortalBrowserCtrl(wxWindow* parent, int id) : wxPanel(parent, id) {
  Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
    // Sizes that arrive before Create has finished pass without effect, as PlaceBrowser returns
    // without a browser.
    PlaceBrowser();
    e.Skip();
  });
}

CCaptivePortalBrowserCtrl::~CCaptivePortalBrowserCtrl() {
  if (m_browser) {
    CComPtr<IConnectionPointContainer> points;
    CComPtr<IConnectionPoint> point;
    // Events are cut off first, so none reaches a handler whose owner is going away.
    if (SUCCEEDED(m_browser.QueryInterface(&points)) && SUCCEEDED(points->FindConnectionPoint(DIID_DWebBrowserEvents2, &point)))
      point->Unadvise(m_cookie);
    // The browser may still hold the sink. The cast goes back through IDispatch, the base under
    // which Create stored it.
    if (m_sink) static_cast<CEventSink*>(static_cast<IDispatch*>(m_sink.get()))->m_handler = nullptr;
    CComPtr<IOleObject> ole;
    // Makes the browser drop its reference to the site, or to the container wrapped around it.
    if (SUCCEEDED(m_browser.QueryInterface(&ole))) ole->SetClientSite(nullptr);
    m_browser.Release();
  }
  // Apart from m_browser, because a Create that failed midway leaves a window without one.
  if (m_handle) {
    q9web::BindWindow(m_handle, nullptr);
    DestroyWindow(m_handle);
  }
}

bool CCaptivePortalBrowserCtrl::Create(EventHandler events) {
  CComPtr<IWebBrowser2> browser;
  if (FAILED(q9web::CreatePrivateWebBrowser(IID_IWebBrowser2, reinterpret_cast<void**>(&browser))) || !browser)
    return false;
  // The browser's interfaces want a window handle, and a wxPanel is not one. The procedure does
  // nothing, and BindWindow ties the handle to the panel.
  m_handle = CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; }, nullptr);
  q9web::BindWindow(m_handle, this);
  q9com::Object<CControlSite>* site = nullptr;
  if (FAILED(q9com::Object<CControlSite>::CreateInstance(&site))) return false;
  site->m_window = m_handle;
  m_site = static_cast<IOleClientSite*>(site);
  CComPtr<IOleObject> ole;
  if (FAILED(browser.QueryInterface(&ole)) || !ole) return false;
  // The site must be in place before DoVerb, which asks it for the window and the rectangles.
  ole->SetClientSite(static_cast<IOleClientSite*>(site));
  const wxSize size = GetClientSize();
  RECT rc{0, 0, size.x, size.y};
  if (FAILED(ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, static_cast<IOleClientSite*>(site), 0, m_handle, &rc))) {
    ole->SetClientSite(nullptr);
    return false;
  }
  q9com::Object<CEventSink>* sink = nullptr;
  if (FAILED(q9com::Object<CEventSink>::CreateInstance(&sink))) return false;
  sink->m_handler = std::move(events);
  m_sink = static_cast<IDispatch*>(sink);
  CComPtr<IConnectionPointContainer> points;
  CComPtr<IConnectionPoint> point;
  if (FAILED(browser.QueryInterface(&points)) || FAILED(points->FindConnectionPoint(DIID_DWebBrowserEvents2, &point)) ||
      FAILED(point->Advise(m_sink, &m_cookie)))
    return false;
  // Set before PlaceBrowser, which does nothing without it, and after the last step that can fail.
  m_browser = browser;
  browser->put_Visible(VARIANT_TRUE);
  PlaceBrowser();
  return true;
}

HRESULT CCaptivePortalBrowserCtrl::OverrideOleClientSite() {
  static const char* kWhere = "CCaptivePortalBrowserCtrl::OverrideOleClientSite";
  HRESULT result = S_OK;
  try {
    IUnknown* unknown = m_browser;
    if (!unknown) throw UException("Failed to get web control IUnknown");
    CComPtr<IOleObject> ole;
    if (FAILED(unknown->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole))) || !ole)
      throw UException("Failed to get web control IOleObject");
    CComPtr<IOleClientSite> site;
    HRESULT hr = ole->GetClientSite(&site);
    if (FAILED(hr) || !site) throw UException("Failed to get web control IOleClientSite, 0x%08X", static_cast<unsigned>(hr));
    q9com::Object<CCaptivePortalBrowserContainer>* container = nullptr;
    hr = q9com::Object<CCaptivePortalBrowserContainer>::CreateInstance(&container);
    if (FAILED(hr))
      throw UException("Failed to create instance of CCaptivePortalBrowserContainer, 0x%08X", static_cast<unsigned>(hr));
    // Holds the container while it is handled by a bare pointer; a throw below then frees it.
    CComPtr<IUnknown> keep(static_cast<IServiceProvider*>(container));
    container->m_wrapped = site;
    CComPtr<IOleClientSite> wrapper;
    if (FAILED(container->QueryInterface(IID_IOleClientSite, reinterpret_cast<void**>(&wrapper))) || !wrapper)
      throw UException("Failed to query of IOleClientSite from CCaptivePortalBrowserContainer");
    // From here the browser's reference keeps the container alive, and the container keeps the
    // first site.
    result = ole->SetClientSite(wrapper);
  } catch (const UException& e) {
    // The exception does not leave the method. The failing step's own code shows only in the log;
    // the caller gets E_FAIL.
    Q9LOG_CAUGHT(kWhere, e.GetMessage());
    result = E_FAIL;
  }
  return result;
}

void CCaptivePortalBrowserCtrl::FocusBrowser() {
  CComPtr<IOleObject> ole;
  // In-place activation from Create shows the browser; UI activation also gives it the keyboard.
  if (m_browser && SUCCEEDED(m_browser.QueryInterface(&ole)) && ole)
    ole->DoVerb(OLEIVERB_UIACTIVATE, nullptr, nullptr, 0, m_handle, nullptr);
}

void CCaptivePortalBrowserCtrl::PlaceBrowser() {
  CComPtr<IOleInPlaceObject> place;
  if (!m_browser || FAILED(m_browser.QueryInterface(&place)) || !place) return;
  const wxSize size = GetClientSize();
  RECT rc{0, 0, size.x, size.y};
  // Same rectangle for place and clip, in the panel's client coordinates, so nothing is cut off.
  place->SetObjectRects(&rc, &rc);
}
