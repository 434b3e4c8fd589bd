// The browser container: building and tearing down the browser, its events,
// and the page's scripting object.
#include "BrowserContainer.h"

#include <cctype>
#include <cstring>

#include "DictionaryHelper.h"
#include "m_exception.h"
#include "m_log.h"
#include "msg/window.h"
#include "registry/registry.h"
#include "webview/webview.h"
#include "win/codepage.h"
#include "zrSmartUpdateEx.h"

HINSTANCE CBrowserContainer::s_hResourceModule = nullptr;

namespace {

// What a member answers for an exception that is not a UException when it reports codes. As a
// signed HRESULT it is -1, so FAILED holds for it.
constexpr HRESULT kForeign = static_cast<HRESULT>(0xFFFFFFFFu);

// The boundary of a scripting member: an exception is logged with the
// member's catch text and the member answers its failure result (the
// exception's own code where 'useCode' says so).
template <class F>
HRESULT Boundary(const char* member, const char* catchText, HRESULT failure, bool useCode, F&& body) {
  try {
    return body();
  } catch (const UException& e) {
    CString where = CString("CBrowserContainer::") + member;
    Q9LOG_CAUGHT(where, catchText);
    return useCode ? static_cast<HRESULT>(e.m_iCode) : failure;
  } catch (...) {
    CString where = CString("CBrowserContainer::") + member;
    Q9LOG_CAUGHT(where, catchText);
    return useCode ? kForeign : failure;
  }
}

// VARIANT_BOOL and SHORT are one C++ type, so the table would read these
// members as booleans: they take and give VT_I2.
constexpr VARTYPE kI2[] = {VT_I2};
// Takes the ordinary table entry and corrects one type: a setter has a parameter, so its parameter
// type is replaced; a getter has none, so its return type is.
template <auto M>
constexpr q9com::DispMember ShortMember(const char* name, DISPID id, WORD kind) {
  q9com::DispMember m = q9com::DispMemberOf<M>(name, id, kind);
  if (m.paramCount) m.paramTypes = kI2;
  else m.retvalType = VT_I2;
  return m;
}

constexpr DISPID DISPID_PROXYSETTINGS = 507;
constexpr DISPID DISPID_PROXYPORT = 509;

// What a page can call by name. A property has two entries with one id, told apart by the get or
// put kind. The browser's events, such as DocumentComplete and TitleChange, are not listed,
// because Invoke handles their ids before it turns to this table.
const q9com::DispMember kMembers[] = {
    q9com::DispMemberOf<&IBrowserContainer::OnHostClose>("OnHostClose", 500, DISPATCH_METHOD),
    q9com::DispMemberOf<&IBrowserContainer::OnHostConnected>("OnHostConnected", 513, DISPATCH_METHOD),
    q9com::DispMemberOf<&IBrowserContainer::get_OnAmbientDLControl>("OnAmbientDLControl", DISPID_AMBIENT_DLCONTROL,
                                                                    DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IBrowserContainer::ShowLogFile>("ShowLogFile", 505, DISPATCH_METHOD),
    q9com::DispMemberOf<&IBrowserContainer::ShowRoutingTable>("ShowRoutingTable", 515, DISPATCH_METHOD),
    q9com::DispMemberOf<&IBrowserContainer::ShowIPConfiguration>("ShowIPConfiguration", 516, DISPATCH_METHOD),
    q9com::DispMemberOf<&IBrowserContainer::get_IsLogEnabled>("IsLogEnabled", 506, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IBrowserContainer::put_IsLogEnabled>("IsLogEnabled", 506, DISPATCH_PROPERTYPUT),
    ShortMember<&IBrowserContainer::get_ProxySettings>("ProxySettings", DISPID_PROXYSETTINGS, DISPATCH_PROPERTYGET),
    ShortMember<&IBrowserContainer::put_ProxySettings>("ProxySettings", DISPID_PROXYSETTINGS, DISPATCH_PROPERTYPUT),
    q9com::DispMemberOf<&IBrowserContainer::get_ProxyHost>("ProxyHost", 508, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IBrowserContainer::put_ProxyHost>("ProxyHost", 508, DISPATCH_PROPERTYPUT),
    ShortMember<&IBrowserContainer::get_ProxyPort>("ProxyPort", DISPID_PROXYPORT, DISPATCH_PROPERTYGET),
    ShortMember<&IBrowserContainer::put_ProxyPort>("ProxyPort", DISPID_PROXYPORT, DISPATCH_PROPERTYPUT),
    q9com::DispMemberOf<&IBrowserContainer::get_PACUrl>("PACUrl", 510, DISPATCH_PROPERTYGET),
    q9com::DispMemberOf<&IBrowserContainer::put_PACUrl>("PACUrl", 510, DISPATCH_PROPERTYPUT),
    q9com::DispMemberOf<&IBrowserContainer::OnEnterModalUI>("OnEnterModalUI", 521, DISPATCH_METHOD),
    q9com::DispMemberOf<&IBrowserContainer::CreateArray>("CreateArray", 511, DISPATCH_METHOD),
    q9com::DispMemberOf<&IBrowserContainer::ShowWindow>("ShowWindow", 512, DISPATCH_METHOD),
    q9com::DispMemberOf<&IBrowserContainer::GetVersion>("GetVersion", 520, DISPATCH_METHOD),
    q9com::DispMemberOf<&IBrowserContainer::ShowNotification>("ShowNotification", 522, DISPATCH_METHOD),
};
const q9com::DispTable kTable{kMembers, sizeof kMembers / sizeof kMembers[0]};

// The texts LoadMessage falls back on. A new message id needs an entry here, or its failure is
// reported with an empty text wherever the string table lacks it too.
const struct {
  UINT id;
  const char* text;
} kMessages[] = {
    {CBrowserContainer::IDS_CANNOT_CREATE_UI, "Cannot create user interface window"},
    {CBrowserContainer::IDS_CANNOT_INITIALIZE_UI, "Cannot initialize user interface window"},
    {CBrowserContainer::IDS_CANNOT_ACTIVATE_UI, "Cannot activate user interface window"},
    {CBrowserContainer::IDS_CANNOT_ADVISE, "Cannot advise events"},
    {CBrowserContainer::IDS_CANNOT_DISPLAY_UI, "Cannot display user interface"},
    {CBrowserContainer::IDS_NO_DOCUMENT, "Cannot get document interface pointer"},
    {CBrowserContainer::IDS_NO_SCRIPT, "Cannot get document interface pointer"},
};

// The proxy values under the host's logging key.
constexpr const char* kProxyDetectType = "ProxyDetectType";
// The proxy host and the PAC address are stored as text, the detection type and the port as
// REG_DWORD. Readers check the type, so a value written in the other form reads as if it were
// missing.
constexpr const char* kUserProxy = "UserProxy";
constexpr const char* kUserProxyPort = "UserProxyPort";
constexpr const char* kPacUrl = "PACURL";

// The caller owns the new string: ReportFailure attaches it to a CComBSTR, and the property
// getters hand it on to their own caller.
BSTR Bstr(const CString& text) { return SysAllocStringFromUtf8(text.GetString()); }

// An HRESULT as the warnings write it: widened with its sign, "0x" and hexadecimal digits.
unsigned long long Wide64(HRESULT hr) { return static_cast<unsigned long long>(static_cast<long long>(hr)); }

// The i-th argument of an event, first to last; null when it is missing.
VARIANT* EventArg(DISPPARAMS* p, UINT i) { return i < p->cArgs ? &p->rgvarg[p->cArgs - 1 - i] : nullptr; }
// Looks through one level of reference: a variant of type VT_BYREF | VT_VARIANT gives the variant
// it points to, any other is returned as it is. The result belongs to the event's sender.
VARIANT* VariantRef(VARIANT* v) {
  if (!v) return nullptr;
  return v->vt == (VT_BYREF | VT_VARIANT) ? v->pvarVal : v;
}
// Accepts the object by value or by reference and adds no reference, so the pointer is good only
// for the length of the event call.
IDispatch* DispatchOf(VARIANT* v) {
  if (!v) return nullptr;
  if (v->vt == VT_DISPATCH) return v->pdispVal;
  if (v->vt == (VT_BYREF | VT_DISPATCH) && v->ppdispVal) return *v->ppdispVal;
  return nullptr;
}
// Null unless the argument really is a boolean by reference, so an event member must expect a null
// Cancel.
VARIANT_BOOL* BoolRef(VARIANT* v) { return v && v->vt == (VT_BYREF | VT_BOOL) ? v->pboolVal : nullptr; }

}  // namespace

// GetVersion compares its normalised identifier with these texts character by character, so an
// entry with lower-case letters or without braces would never match. A new entry also needs the
// array size raised, here and in the class.
const char* const CBrowserContainer::kVersionComponents[11] = {
    "{309D6B79-965E-4A32-9AE4-45508201E2BD}",  // the browser-hosted control (ZRKelphost.Host)
    Q9_INSTALLER_CONTROL_CLSID,                // the installer control
    "{752D7011-9A53-497A-B6AF-5FE05EA9E620}",  // the client API
    "{73AB4876-7734-47C1-87FD-E805EC99108D}",  // the VPN manager
    "{79CB9E86-830C-41C2-8DCC-69292F45E678}",  // the host control
    "{D4EA65D0-03D7-4684-9F85-58A628518867}",  // the policy agent host
    "{99809225-3DEF-4A38-A12B-2B8F30B17D0B}",  // the SSL tunnel
    "{5387F613-76C4-48AE-8732-1CC007B37E14}",  // the dynamic application tunnel
    "{320094EA-D7A9-4DED-9749-1E2370C6A5B8}",  // the virtual sandbox
    "{111B8AAA-62F2-4D1A-8A78-9CB3D8B9B45C}",  // Quillary
    "{AF5570EE-D8E9-4B15-8452-EF05F542441D}",  // the certificate checker
};

CBrowserContainer::CBrowserContainer() : q9com::IDispatchImpl<IBrowserContainer>(kTable) {}

CBrowserContainer::~CBrowserContainer() = default;

// Each base has its own vtable, so the cast decides which one the caller gets. IUnknown must give
// the same pointer every time, because COM compares objects by it. The event interface is answered
// with the dispatch base, since events come in through Invoke. No reference is added here.
void* CBrowserContainer::GetInterface(REFIID riid) {
  if (riid == IID_IUnknown || riid == IID_IBrowserContainer) return static_cast<IBrowserContainer*>(this);
  if (riid == IID_IKelphostClient) return static_cast<IKelphostClient*>(this);
  if (riid == IID_IDispatch) return static_cast<IBrowserContainer*>(this);
  if (riid == IID_IServiceProvider) return static_cast<IServiceProvider*>(this);
  if (riid == IID_IOleContainer) return static_cast<IOleContainer*>(this);
  if (riid == IID_IOleClientSite) return static_cast<IOleClientSite*>(this);
  if (riid == IID_IOleInPlaceSite || riid == IID_IOleWindow) return static_cast<IOleInPlaceSite*>(this);
  if (riid == IID_IDocHostUIHandler) return static_cast<IDocHostUIHandler*>(this);
  if (riid == IID_IDocHostShowUI) return static_cast<IDocHostShowUI*>(this);
  // The browser's connection point asks its sink for the event interface.
  if (riid == DIID_DWebBrowserEvents2) return static_cast<IBrowserContainer*>(this);
  return nullptr;
}

void CBrowserContainer::FinalRelease() {
  // Stop may hand out and drop references to this object: keep it alive meanwhile.
  ++m_ref;
  Stop();
  --m_ref;
}

// On failure the caller's pointer is left null. On success the AddRef below is the one reference
// the caller must release.
HRESULT CBrowserContainer::CreateInstance(IKelphostClient** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  q9com::Object<CBrowserContainer>* p = nullptr;
  HRESULT hr = q9com::Object<CBrowserContainer>::CreateInstance(&p);
  if (FAILED(hr)) return hr;
  *out = static_cast<IKelphostClient*>(p);
  (*out)->AddRef();
  return S_OK;
}

// --- dispatch ---------------------------------------------------------------------

HRESULT CBrowserContainer::Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                                  VARIANT* result, EXCEPINFO* exception, UINT* argError) {
  // The browser's events carry their arguments by reference.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // Missing parameters count as zero arguments, so an event without them is answered with a
  // parameter count error, not read through a null pointer.
  DISPPARAMS* p = params ? params : &none;
  // Events are answered with S_OK whatever the member returned: NavigateError gives E_NOTIMPL, for
  // example, and the browser does not see it. Only a wrong argument count or type is reported
  // back.
  switch (dispid) {
    case DISPID_DOCUMENTCOMPLETE:
      if (p->cArgs != 2) return DISP_E_BADPARAMCOUNT;
      // Automation passes arguments last to first. With two of them, argument 0 is rgvarg[1] and
      // argument 1 is rgvarg[0]; EventArg does this turning round.
      DocumentComplete(DispatchOf(EventArg(p, 0)), VariantRef(EventArg(p, 1)));
      return S_OK;
    case DISPID_NAVIGATEERROR:
      if (p->cArgs != 5) return DISP_E_BADPARAMCOUNT;
      NavigateError(DispatchOf(EventArg(p, 0)), VariantRef(EventArg(p, 1)), VariantRef(EventArg(p, 2)),
                    VariantRef(EventArg(p, 3)), BoolRef(EventArg(p, 4)));
      return S_OK;
    case DISPID_BEFORENAVIGATE2:
      if (p->cArgs != 7) return DISP_E_BADPARAMCOUNT;
      BeforeNavigate2(DispatchOf(EventArg(p, 0)), VariantRef(EventArg(p, 1)), VariantRef(EventArg(p, 2)),
                      VariantRef(EventArg(p, 3)), VariantRef(EventArg(p, 4)), VariantRef(EventArg(p, 5)),
                      BoolRef(EventArg(p, 6)));
      return S_OK;
    case DISPID_NEWWINDOW2: {
      if (p->cArgs != 2) return DISP_E_BADPARAMCOUNT;
      VARIANT* target = EventArg(p, 0);
      // The count was checked above, so target is not null here. An argument of another type gives
      // a null pointer for the new browser.
      IDispatch** created = target->vt == (VT_BYREF | VT_DISPATCH) ? target->ppdispVal : nullptr;
      NewWindow2(created, BoolRef(EventArg(p, 1)));
      return S_OK;
    }
    case DISPID_TITLECHANGE: {
      if (p->cArgs != 1) return DISP_E_BADPARAMCOUNT;
      CComVariant text;
      // The conversion writes into a local variant, which leaves the browser's argument unchanged
      // and frees the string at the end of the block.
      if (FAILED(VariantChangeType(&text, EventArg(p, 0), 0, VT_BSTR))) return DISP_E_TYPEMISMATCH;
      TitleChange(text.bstrVal);
      return S_OK;
    }
    default:
      break;
  }
  // Everything that is not an event goes through the member table, with the caller's own
  // parameters and not the substitute for null.
  HRESULT hr = q9com::IDispatchImpl<IBrowserContainer>::Invoke(dispid, riid, lcid, flags, params, result, exception,
                                                                argError);
  // A SHORT result that still came back marked as a boolean is relabelled. Only the type changes:
  // both kinds keep the same 16 bits in the variant.
  if (SUCCEEDED(hr) && result && result->vt == VT_BOOL && (dispid == DISPID_PROXYSETTINGS || dispid == DISPID_PROXYPORT))
    result->vt = VT_I2;
  return hr;
}

// --- the host ------------------------------------------------------------------------

CString CBrowserContainer::LoadMessage(UINT id) {
  // LoadString gives 0 when the module has no such string; the search then goes on in the built-in
  // texts.
  if (s_hResourceModule) {
    char text[1024];
    if (LoadStringA(s_hResourceModule, id, text, sizeof text) > 0) return CString(text);
  }
  for (const auto& m : kMessages)
    if (m.id == id) return CString(m.text);
  return CString();
}

// Without a host nothing is reported, so callers must still return their error. The text is freed
// when this returns, and the last argument asks the host for no message box.
void CBrowserContainer::ReportFailure(UINT messageId, HRESULT result, const CString& suffix) {
  CComPtr<IKelphostContainer> c = HostContainer<IKelphostContainer>();
  if (!c) return;
  CComBSTR text;
  text.Attach(Bstr(LoadMessage(messageId) + suffix));
  c->Failed(text, result, FALSE);
}

// Null means no host or a host that refused. The callers differ on it: number getters use their
// fallback, text getters give a null string, number setters succeed without storing, and text
// setters fail.
HKEY CBrowserContainer::LoggingKey() const {
  CComPtr<IKelphostContainer> c = HostContainer<IKelphostContainer>();
  HKEY key = nullptr;
  if (!c || FAILED(c->GetLoggingKey(&key))) return nullptr;
  return key;
}

HRESULT CBrowserContainer::HostWindow(HWND* window) const {
  *window = m_hWndParent;
  // The window set by the owner wins; the host is asked only when there is none. If the host
  // cannot answer, the output stays null.
  if (*window) return S_OK;
  CComPtr<IOleWindow> w;
  if (!m_spHost || FAILED(m_spHost->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&w))) || !w)
    return E_NOINTERFACE;
  return w->GetWindow(window);
}

// --- IKelphostClient ------------------------------------------------------------------

HRESULT CBrowserContainer::SetHost(IUnknown* host) {
  m_spHost = host;
  return m_spHost ? S_OK : E_POINTER;
}

// Works in stages: create the browser, site and activate it, keep it, connect the events, offer
// the security service, navigate. A failure up to activation leaves no browser in the fields. A
// later one leaves the browser kept, and Stop takes it down.
HRESULT CBrowserContainer::CreateUserInterface(BSTR url) {
  IOleClientSite* site = static_cast<IOleClientSite*>(this);
  CComPtr<IWebBrowser2> browser;
  HRESULT hr = q9web::CreateWebBrowser(m_clsidBrowser, m_dwClassContext, IID_IWebBrowser2,
                                       reinterpret_cast<void**>(&browser));
  // Success without a pointer is turned into a failure, because the code below uses the browser
  // without testing it again.
  if (SUCCEEDED(hr) && !browser) hr = E_NOINTERFACE;
  if (FAILED(hr)) {
    ReportFailure(IDS_CANNOT_CREATE_UI, hr);
    return hr;
  }

  RECT rc = m_rcPos;
  CComPtr<IOleObject> ole;
  browser.QueryInterface(&ole);
  if (ole) {
    hr = ole->SetClientSite(site);
    if (hr != S_OK) {
      ReportFailure(IDS_CANNOT_INITIALIZE_UI, 0);
      // Without a site there is no browser: a failure, whatever the browser answered.
      return FAILED(hr) ? hr : E_FAIL;
    }
    // The host's window is needed only when the owner set none. Each failure from here on takes
    // the site back, so that the browser being dropped does not hold on to this container.
    HWND window = m_hWndParent;
    if (!window) {
      CComPtr<IOleWindow> hostWindow;
      if (m_spHost) m_spHost->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&hostWindow));
      if (!hostWindow) {
        ReportFailure(IDS_CANNOT_INITIALIZE_UI, 0);
        ole->SetClientSite(nullptr);
        return HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE);
      }
      hr = hostWindow->GetWindow(&window);
      if (FAILED(hr)) {
        ReportFailure(IDS_CANNOT_INITIALIZE_UI, hr);
        ole->SetClientSite(nullptr);
        return hr;
      }
    }
    // Left and right both 0 mean that no position was set, and the whole client area is used: in a
    // window of 800 by 600 the rectangle becomes 0, 0, 800, 600. A position from 0 to 300 has a
    // right edge and is kept.
    if (rc.left == 0 && rc.right == 0) {
      rc = RECT{};
      q9web::GetClientRect(window, &rc);
    }
    // The browser can call this object's site methods before DoVerb returns, so the container must
    // be ready to answer them here. Success codes other than S_OK count as not activated and are
    // returned as E_FAIL.
    hr = ole->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, site, 0, window, &rc);
    if (hr != S_OK) {
      ReportFailure(IDS_CANNOT_ACTIVATE_UI, hr);
      ole->SetClientSite(nullptr);
      return FAILED(hr) ? hr : E_FAIL;
    }
  }

  // Must come before the events are connected and the page is loaded: DocumentComplete does
  // nothing without this field, and Stop needs it to undo the steps that follow.
  m_spWebBrowser = browser;

  CComPtr<IConnectionPointContainer> points;
  CComPtr<IConnectionPoint> point;
  // Each step runs only if the one before succeeded, so one test at the end covers all three.
  // Advise fills in the cookie that Stop needs to disconnect.
  hr = browser.QueryInterface(&points);
  if (SUCCEEDED(hr)) hr = points->FindConnectionPoint(DIID_DWebBrowserEvents2, &point);
  if (SUCCEEDED(hr)) hr = point->Advise(static_cast<IBrowserContainer*>(this), &m_dwAdviseCookie);
  if (FAILED(hr)) {
    ReportFailure(IDS_CANNOT_ADVISE, hr);
    return hr;
  }

  // Keeps the browser from registering itself as a drop target, so files dropped on it are not
  // opened in place of the page.
  browser->put_RegisterAsDropTarget(VARIANT_FALSE);

  // Emptied first, because the queries below write straight into these fields; on a second call
  // the old references would otherwise be lost without being released.
  m_spInPlaceObject.Release();
  m_spInPlaceActiveObject.Release();
  m_spCommandTarget.Release();
  // These three interfaces are optional: a query that fails leaves its field null and does not end
  // the set-up.
  browser.QueryInterface(&m_spInPlaceObject);
  browser->QueryInterface(IID_IOleInPlaceActiveObject, reinterpret_cast<void**>(&m_spInPlaceActiveObject));
  browser->QueryInterface(IID_IOleCommandTarget, reinterpret_cast<void**>(&m_spCommandTarget));
  // Position and clip are the same rectangle as at activation, so the browser is shown uncut.
  if (m_spInPlaceObject) m_spInPlaceObject->SetObjectRects(&rc, &rc);

  // This object answers the browser's URL-action questions; the offer's cookie is not kept.
  CComPtr<IServiceProvider> services;
  CComPtr<IProfferService> proffer;
  if (SUCCEEDED(browser.QueryInterface(&services)) &&
      SUCCEEDED(services->QueryService(SID_SProfferService, IID_IProfferService, reinterpret_cast<void**>(&proffer))) &&
      proffer) {
    DWORD cookie = 0;
    // The offer names this object as a service provider; the browser then asks its QueryService
    // for the security manager. A refusal is ignored and the page is still loaded.
    proffer->ProfferService(IID_IInternetSecurityManager, static_cast<IServiceProvider*>(this), &cookie);
  }

  // With a null address the browser is sited and connected but stays without a page; the owner can
  // navigate it later through GetWebBrowser.
  if (url) {
    browser->put_Visible(VARIANT_TRUE);
    // The value is 2 + 8, passed as a 32-bit integer. The three variants after it stay empty,
    // which stands for arguments not given.
    CComVariant flags(LONG{10});  // navNoHistory | navNoWriteToCache
    CComVariant frame, post, headers;
    // Success means only that loading has begun. The end arrives later as DocumentComplete, a
    // failed load as NavigateError.
    hr = browser->Navigate(url, &flags, &frame, &post, &headers);
    if (FAILED(hr)) {
      // The address follows the message after a space, so the host can show which page was
      // refused.
      ReportFailure(IDS_CANNOT_DISPLAY_UI, hr, CString(" ") + WideToUtf8(url).c_str());
      return hr;
    }
  }
  return S_OK;
}

// E_POINTER has two meanings here: no place for the answer, or no browser yet. On success the
// caller gets its own reference and must release it.
HRESULT CBrowserContainer::GetWebBrowser(IWebBrowser2** browser) {
  if (!browser) return E_POINTER;
  *browser = nullptr;
  if (!m_spWebBrowser) return E_POINTER;
  return m_spWebBrowser.CopyTo(browser);
}

// There is no document before DocumentComplete has stored one, nor after Stop; both cases give
// E_POINTER.
HRESULT CBrowserContainer::GetDocument(IDispatch** document) {
  if (!document) return E_POINTER;
  *document = nullptr;
  if (!m_spDocument) return E_POINTER;
  return m_spDocument.CopyTo(document);
}

// Gives the script object that DocumentComplete took from the page, with the same rule: E_POINTER
// until the page has loaded and again after Stop.
HRESULT CBrowserContainer::GetBrowserWindow(IDispatch** window) {
  if (!window) return E_POINTER;
  *window = nullptr;
  if (!m_spScript) return E_POINTER;
  return m_spScript.CopyTo(window);
}

// The order matters. Events are disconnected first, so that replacing the document cannot come
// back as a new DocumentComplete; the document is cleared while the browser is still held; the
// site is taken away last, before the fields are released. A second call finds null pointers and
// does nothing more.
HRESULT CBrowserContainer::Stop() {
  if (m_spWebBrowser) {
    CComPtr<IConnectionPointContainer> points;
    CComPtr<IConnectionPoint> point;
    if (SUCCEEDED(m_spWebBrowser.QueryInterface(&points)) &&
        SUCCEEDED(points->FindConnectionPoint(DIID_DWebBrowserEvents2, &point)))
      point->Unadvise(m_dwAdviseCookie);
  }
  m_dwAdviseCookie = 0;
  HRESULT hr = CleanupHTMLDocument();
  // A failed clean-up is only logged, since the rest must be released in any case. Wide64 extends
  // the sign: E_FAIL, 0x80004005, is passed as 0xFFFFFFFF80004005.
  if (FAILED(hr)) Q9LOG_WARNF("CBrowserContainer::Stop", "CleanupHTMLDocument() failed: error %1", Wide64(hr));
  if (m_spWebBrowser) {
    // The container holds the browser and the browser holds its site, which is this container.
    // Taking the site away breaks that circle; without it neither might be freed.
    CComPtr<IOleObject> ole;
    if (SUCCEEDED(m_spWebBrowser.QueryInterface(&ole))) ole->SetClientSite(nullptr);
  }
  m_spWebBrowser.Release();
  m_spInPlaceObject.Release();
  m_spInPlaceActiveObject.Release();
  m_spCommandTarget.Release();
  m_spDocument.Release();
  m_spScript.Release();
  // The host is given up too, so an owner that wants to use the container again must call SetHost
  // before CreateUserInterface.
  m_spHost.Release();
  return S_OK;
}

// Puts an empty document in place of the loaded page, so that the page is dropped before the
// browser is released. It needs the browser field and so must run before Stop clears it.
HRESULT CBrowserContainer::CleanupHTMLDocument() {
  const char* kWhere = "CBrowserContainer::CleanupHTMLDocument";
  if (!m_spWebBrowser) return S_OK;
  CComPtr<IDispatch> document;
  HRESULT hr = m_spWebBrowser->get_Document(&document);
  CComPtr<IHTMLDocument2> html;
  if (SUCCEEDED(hr) && document) hr = document.QueryInterface(&html);
  // A browser that has no document but reports success also ends here: the warning is logged, yet
  // the returned code is a success and Stop adds no second warning.
  if (FAILED(hr) || !html) {
    Q9LOG_WARNF(kWhere, "Failed to get IHTMLDocument2 pointer, error %1", Wide64(hr));
    return hr;
  }
  // A failure to close is logged and no more; opening the new document is tried all the same, and
  // its result is the one returned.
  HRESULT closed = html->close();
  if (FAILED(closed)) Q9LOG_WARNF(kWhere, "Failed to close IHTMLDocument2, error %1", Wide64(closed));
  // "_self" opens the new document in the same window. The object that open returns is not needed
  // and is released at once.
  CComVariant name("_self"), features, replace;
  CComPtr<IDispatch> window;
  return html->open(nullptr, name, features, replace, &window);
}

// --- the browser's events ----------------------------------------------------------------

HRESULT CBrowserContainer::DocumentComplete(IDispatch*, VARIANT*) {
  if (!m_spWebBrowser) return S_OK;
  DWORD state = 0;
  CComPtr<IKelphostContainer> host = HostContainer<IKelphostContainer>();
  if (host) host->GetContainerState(&state);
  if (state & KELPHOST_STATE_PAGE_READY) return S_OK;
  // Released before their addresses are passed on, so the old page's objects are not leaked when
  // the new pointers are written.
  m_spDocument.Release();
  m_spScript.Release();
  HRESULT hr = m_spWebBrowser->get_Document(&m_spDocument);
  if (FAILED(hr)) {
    ReportFailure(IDS_NO_DOCUMENT, hr);
    return hr;
  }
  // A null document is no error and the host is still told. A document that is not HTML fails the
  // query below, and then the host gets a failure in place of the ready call.
  if (m_spDocument) {
    CComPtr<IHTMLDocument2> html;
    hr = m_spDocument.QueryInterface(&html);
    if (SUCCEEDED(hr)) hr = html->get_Script(&m_spScript);
    if (FAILED(hr)) {
      ReportFailure(IDS_NO_SCRIPT, hr);
      return hr;
    }
  }
  // Sets bit 0x2 and clears none. It comes last, so a host that asks for the document or its
  // script from within this call finds them stored.
  if (host) host->OnHostInitialized(KELPHOST_STATE_PAGE_READY, 0);
  return S_OK;
}

HRESULT CBrowserContainer::NavigateError(IDispatch*, VARIANT* URL, VARIANT*, VARIANT* StatusCode, VARIANT_BOOL*) {
  // The level is tested first, so that the texts are not built for a line that would not be
  // written.
  if (g_pErrorLog && g_pErrorLog->GetLogLevel() >= 2) {
    CString url = URL && URL->vt == VT_BSTR && URL->bstrVal ? CString(WideToUtf8(URL->bstrVal).c_str()) : CString();
    // -1 stands for a status that is missing or cannot be turned into a number. An address that is
    // not a string is logged as empty.
    LONG status = -1;
    if (StatusCode) {
      CComVariant code;
      if (SUCCEEDED(VariantChangeType(&code, StatusCode, 0, VT_I4))) status = code.lVal;
    }
    Q9LOG_WARNF("CBrowserContainer::NavigateError", "Navigation error (url: %1, status: %2)", url,
                static_cast<long>(status));
  }
  // Unlike ReportFailure this asks the host for a message box, and it passes 0 as the result
  // because there is no HRESULT for a failed load.
  if (CComPtr<IKelphostContainer> host = HostContainer<IKelphostContainer>()) {
    CComBSTR text;
    text.Attach(Bstr("An error occurred during loading\n"
                     "Please make sure you have Microsoft Internet Explorer at least version 4 installed and "
                     "properly configured"));
    host->Failed(text, 0, TRUE);
  }
  return E_NOTIMPL;
}

// Cancel is left as it came, so no navigation is stopped here.
HRESULT CBrowserContainer::BeforeNavigate2(IDispatch*, VARIANT*, VARIANT*, VARIANT*, VARIANT*, VARIANT*,
                                           VARIANT_BOOL*) {
  return S_OK;
}

// Offers no browser of its own and does not cancel, which leaves the new window to the browser.
HRESULT CBrowserContainer::NewWindow2(IDispatch**, VARIANT_BOOL*) { return S_OK; }

// Failures return the exception's code, so a text that is too long can be told from other errors.
// A length of exactly 10240 is accepted, 10241 is not.
HRESULT CBrowserContainer::TitleChange(BSTR szText) {
  return Boundary("TitleChange", "CBrowserContainer::TitleChange:EXCEPTION!!!", E_FAIL, true, [&]() -> HRESULT {
    if (SysStringLen(szText) > kMaxText) Q9_THROW(E_INVALIDARG, "CBrowserContainer::TitleChange", "text too long");
    // A null title clears the caption. Only the window set by the owner is changed; the host's
    // window is not looked up, so without an owner's window the title is ignored.
    if (m_hWndParent) q9web::SetWindowText(m_hWndParent, WideToUtf8(szText ? szText : u"").c_str());
    return S_OK;
  });
}

// The browser asks for this through Invoke with the ambient id. The default, 0x70, is 0x10 + 0x20
// + 0x40: images, videos and background sounds.
HRESULT CBrowserContainer::get_OnAmbientDLControl(LONG* pVal) {
  if (!pVal) return E_POINTER;
  *pVal = m_lDownloadControl;
  return S_OK;
}

// --- members forwarded to the host --------------------------------------------------------

HRESULT CBrowserContainer::OnHostClose() {
  // The local pointer holds its own reference, so the host stays alive for the call even if it
  // answers by calling Stop, which releases the field.
  CComPtr<IKelphostContainer> c = HostContainer<IKelphostContainer>();
  return c ? c->OnHostClose() : E_POINTER;
}

HRESULT CBrowserContainer::OnHostConnected(BSTR szID) {
  CComPtr<IKelphostContainer> c = HostContainer<IKelphostContainer>();
  return c ? c->OnHostConnected(szID) : E_POINTER;
}

// With no host there is nothing to show and the page gets S_OK; only OnHostClose and
// OnHostConnected answer a missing host with an error. An exception becomes E_FAIL.
HRESULT CBrowserContainer::ShowLogFile() {
  return Boundary("ShowLogFile", "CBrowserContainer::ShowLogFile:EXCEPTION!!!", E_FAIL, false, [&] {
    CComPtr<IKelphostContainer> c = HostContainer<IKelphostContainer>();
    return c ? c->ShowLogFile() : S_OK;
  });
}

HRESULT CBrowserContainer::ShowRoutingTable() {
  return Boundary("ShowRoutingTable", "CBrowserContainer::ShowRoutingTable:EXCEPTION!!!", E_FAIL, false, [&] {
    // Needs the second version of the host interface. A host that offers only the first is treated
    // like no host: the call does nothing and succeeds.
    CComPtr<IKelphostContainer2> c = HostContainer<IKelphostContainer2>();
    return c ? c->ShowRoutingTable() : S_OK;
  });
}

HRESULT CBrowserContainer::ShowIPConfiguration() {
  return Boundary("ShowIPConfiguration", "CBrowserContainer::ShowIPConfiguration:EXCEPTION!!!", E_FAIL, false, [&] {
    CComPtr<IKelphostContainer2> c = HostContainer<IKelphostContainer2>();
    return c ? c->ShowIPConfiguration() : S_OK;
  });
}

// Without a host the log counts as switched off and 0 is returned. With one, the pointer goes to
// the host as it is, even when null.
HRESULT CBrowserContainer::get_IsLogEnabled(LONG* pVal) {
  return Boundary("get_IsLogEnabled", "CBrowserContainer::get_IsLogEnabled:EXCEPTION!", E_FAIL, false, [&] {
    CComPtr<IKelphostContainer> c = HostContainer<IKelphostContainer>();
    if (c) return c->IsLogEnabled(pVal);
    if (pVal) *pVal = 0;
    return S_OK;
  });
}

HRESULT CBrowserContainer::put_IsLogEnabled(LONG newVal) {
  return Boundary("put_IsLogEnabled", "CBrowserContainer::put_IsLogEnabled:EXCEPTION!!!", E_FAIL, false, [&] {
    CComPtr<IKelphostContainer> c = HostContainer<IKelphostContainer>();
    return c ? c->SetLogEnabled(newVal) : S_OK;
  });
}

HRESULT CBrowserContainer::OnEnterModalUI(LONG bEnter) {
  return Boundary("OnEnterModalUI", "CBrowserContainer::EnterModalUI:EXCEPTION!!!", E_FAIL, false, [&] {
    CComPtr<IKelphostContainer> c = HostContainer<IKelphostContainer>();
    return c ? c->EnterModalUI(bEnter) : S_OK;
  });
}

HRESULT CBrowserContainer::ShowWindow(INT nCmdShow) {
  return Boundary("ShowWindow", "CBrowserContainer::ShowWindow:EXCEPTION!!!", E_FAIL, false, [&] {
    // The host's result is dropped: the page gets S_OK whether the host refused, lacks this
    // version of the interface or is not there.
    if (CComPtr<IKelphostContainer3> c = HostContainer<IKelphostContainer3>()) c->ShowWindow(nCmdShow);
    return S_OK;
  });
}

HRESULT CBrowserContainer::ShowNotification(LONG eventType, BSTR resId) {
  return Boundary("ShowNotification", "CBrowserContainer::ShowNotification:EXCEPTION!!!", E_FAIL, false, [&] {
    // As in ShowWindow the host's answer is not passed on, here with the fourth version of the
    // interface.
    if (CComPtr<IKelphostContainer4> c = HostContainer<IKelphostContainer4>()) c->ShowNotification(eventType, resId);
    return S_OK;
  });
}

// --- the proxy properties -------------------------------------------------------------------

namespace {

// Closes a key the host handed out when the reader or writer is done.
struct KeyCloser {
  // Owned by this object and may be null. Do not copy a KeyCloser: each copy would close the same
  // key.
  HKEY key;
  ~KeyCloser() {
    if (key) RegCloseKey(key);
  }
};

// A failed write is no success: it leaves through the member's boundary.
void CheckWrite(LSTATUS status, const char* where) {
  if (status != ERROR_SUCCESS) Q9_THROW(HRESULT_FROM_WIN32(static_cast<DWORD>(status)), where, "cannot write the value");
}

}  // namespace

SHORT CBrowserContainer::ReadProxyNumber(const char* name, DWORD fallback) const {
  KeyCloser key{LoggingKey()};
  DWORD value = fallback;
  if (key.key) {
    DWORD type = 0, stored = 0, size = sizeof stored;
    // Only a REG_DWORD of four bytes is taken. A missing value, another type or another size
    // leaves the fallback in place.
    if (RegQueryValueExA(key.key, name, nullptr, &type, reinterpret_cast<BYTE*>(&stored), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof stored)
      value = stored;
  }
  // Keeps the low 16 bits. A stored port of 50000, 0xC350, comes out as -15536, and the caller
  // must read it as unsigned to get 50000 back.
  return static_cast<SHORT>(value & 0xFFFF);
}

BSTR CBrowserContainer::ReadProxyText(const char* name) const {
  KeyCloser key{LoggingKey()};
  // No key gives a null string, while a key without the value gives an allocated empty one.
  if (!key.key) return nullptr;
  char text[1000];
  DWORD type = 0, size = sizeof text;
  std::size_t length = 0;
  // A value larger than the buffer makes the query fail, so the length stays 0 and an empty text
  // is returned, not a cut one.
  if (RegQueryValueExA(key.key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    // The registry returns text with one end mark, several or none, so they are stripped here and
    // one is written below. "proxy" stored with its end has 6 bytes and length 5.
    length = size;
    while (length > 0 && text[length - 1] == '\0') --length;
    if (length > sizeof text - 1) length = 0;  // no room for its end: longer than the property takes
  }
  text[length] = '\0';
  return Bstr(CString(text));
}

HRESULT CBrowserContainer::get_ProxySettings(SHORT* pVal) {
  return Boundary("get_ProxySettings", "CBrowserContainer::get_ProxySettings:EXCEPTION!!!", E_FAIL, false, [&] {
    // The setting is 1 when there is no key or no usable number. A null pointer is accepted and
    // nothing is read.
    if (pVal) *pVal = ReadProxyNumber(kProxyDetectType, 1);
    return S_OK;
  });
}

HRESULT CBrowserContainer::put_ProxySettings(SHORT newVal) {
  return Boundary("put_ProxySettings", "CBrowserContainer::put_ProxySettings:EXCEPTION!!!!", E_FAIL, false, [&] {
    KeyCloser key{LoggingKey()};
    // Without a key the value is dropped and the call still succeeds, unlike the text setters,
    // which fail.
    if (!key.key) return S_OK;
    // The sign is extended: -1 is stored as 0xFFFFFFFF, and ReadProxyNumber gives -1 back from the
    // low 16 bits.
    DWORD value = static_cast<DWORD>(static_cast<LONG>(newVal));
    CheckWrite(RegSetValueExA(key.key, kProxyDetectType, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
               "CBrowserContainer::put_ProxySettings");
    return S_OK;
  });
}

HRESULT CBrowserContainer::get_ProxyHost(BSTR* pVal) {
  return Boundary("get_ProxyHost", "CBrowserContainer::get_ProxyHost:EXCEPTION!!!!", E_FAIL, false, [&] {
    // The string passes to the caller, who must free it.
    if (pVal) *pVal = ReadProxyText(kUserProxy);
    return S_OK;
  });
}

HRESULT CBrowserContainer::get_ProxyPort(SHORT* pVal) {
  return Boundary("get_ProxyPort", "CBrowserContainer::get_ProxyPort:EXCEPTION!!!", E_FAIL, false, [&] {
    // 0 stands for no port stored. Ports above 32767 come back negative, as ReadProxyNumber keeps
    // only the 16 bits.
    if (pVal) *pVal = ReadProxyNumber(kUserProxyPort, 0);
    return S_OK;
  });
}

HRESULT CBrowserContainer::put_ProxyPort(SHORT newVal) {
  return Boundary("put_ProxyPort", "CBrowserContainer::put_ProxyPort!!!!", E_FAIL, false, [&] {
    KeyCloser key{LoggingKey()};
    if (!key.key) return S_OK;
    // A port: the 16 bits unsigned, the value the proxy layer reads.
    DWORD value = static_cast<USHORT>(newVal);
    // The conversion above must not extend the sign: 50000 arrives as -15536 and is stored as
    // 50000, where the way of put_ProxySettings would store 0xFFFFC350.
    CheckWrite(RegSetValueExA(key.key, kUserProxyPort, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
               "CBrowserContainer::put_ProxyPort");
    return S_OK;
  });
}

HRESULT CBrowserContainer::get_PACUrl(BSTR* pVal) {
  return Boundary("get_PACUrl", "CBrowserContainer::get_PACUrl!!!!", E_FAIL, false, [&] {
    if (pVal) *pVal = ReadProxyText(kPacUrl);
    return S_OK;
  });
}

namespace {

// Stores a proxy text under the host's key; without a key the member fails
// with the thread's last error.
void WriteProxyText(HKEY key, const char* name, BSTR text, const char* where) {
  // The length is tested before the key, because the setters pass a null key for a text that is
  // too long; the other order would report a missing key.
  if (SysStringLen(text) > CBrowserContainer::kMaxText) Q9_THROW(E_INVALIDARG, where, "text too long");
  if (!key) {
    DWORD error = GetLastError();
    // A system error code is no HRESULT: as one it would read as success.
    Q9_THROW(error ? HRESULT_FROM_WIN32(error) : E_FAIL, where, "no logging key");
  }
  // Stored as UTF-8 with its end mark counted in the size, as REG_SZ needs: "proxy" is written as
  // 6 bytes. A null text is stored as an empty one.
  std::string narrow = WideToUtf8(text ? text : u"");
  CheckWrite(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(narrow.c_str()),
                            static_cast<DWORD>(narrow.size() + 1)),
             where);
}

}  // namespace

HRESULT CBrowserContainer::put_ProxyHost(BSTR newVal) {
  // Reports the exception's own code, so a text that is too long or a missing key shows in the
  // result. put_PACUrl does the same work but answers E_FAIL for either.
  return Boundary("put_ProxyHost", "CBrowserContainer::put_ProxyHost:Exception", E_FAIL, true, [&] {
    // For a text that is too long the host is not asked for a key, since WriteProxyText refuses
    // the text before it looks at the key.
    KeyCloser key{SysStringLen(newVal) > kMaxText ? nullptr : LoggingKey()};
    WriteProxyText(key.key, kUserProxy, newVal, "CBrowserContainer::put_ProxyHost");
    return S_OK;
  });
}

HRESULT CBrowserContainer::put_PACUrl(BSTR newVal) {
  return Boundary("put_PACUrl", "CBrowserContainer::put_PACUrl:EXCEPTION!!!", E_FAIL, false, [&] {
    KeyCloser key{SysStringLen(newVal) > kMaxText ? nullptr : LoggingKey()};
    WriteProxyText(key.key, kPacUrl, newVal, "CBrowserContainer::put_PACUrl");
    return S_OK;
  });
}

// --- dictionaries and versions ------------------------------------------------------------

HRESULT CBrowserContainer::CreateArray(IDispatch** pDisp) {
  return Boundary("CreateArray", "CBrowserContainer::CreateArray:EXCEPTION!!!", E_FAIL, false, [&] {
    if (!pDisp) return E_POINTER;
    // Each call makes a new, empty dictionary, and the page owns the one reference to it.
    return CDictionaryHelper::CreateInstance(pDisp);
  });
}

// "clsid:ab-1" becomes "CLSID:AB-1", then "AB-1", then "{AB-1}". An empty text becomes "{}". Only
// the first character is tested, so "{AB-1" stays without its closing brace.
CString CBrowserContainer::NormalizeComponentId(const CString& text) {
  std::string id = text.GetString();
  // The cast to unsigned char is needed: toupper is undefined for the negative values that bytes
  // of non-ASCII text can have.
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Searches from the start after each removal, so a prefix formed by joining the remains is
  // removed too: "CLSCLSID:ID:" becomes "CLSID:" and then nothing.
  for (std::size_t at; (at = id.find("CLSID:")) != std::string::npos;) id.erase(at, 6);
  if (id.empty() || id[0] != '{') id = "{" + id + "}";
  return CString(id.c_str());
}

// An unknown component is no error: the answer is "0" with S_OK and a warning in the log. Only a
// null or too long identifier, or another exception, makes the call fail, with that exception's
// code.
HRESULT CBrowserContainer::GetVersion(BSTR guid, BSTR* pVal) {
  return Boundary("GetVersion", "CBrowserContainer::GetVersion:EXCEPTION!!!", E_FAIL, true, [&] {
    const char* kWhere = "CBrowserContainer::GetVersion";
    if (!guid || SysStringLen(guid) > kMaxText) Q9_THROW(E_INVALIDARG, kWhere, "invalid identifier");
    CString id = NormalizeComponentId(CString(WideToUtf8(guid).c_str()));
    const char* known = nullptr;
    for (const char* c : kVersionComponents)
      if (id == c) known = c;
    // Stays "0" for an unknown component and for a known one whose version numbers both come back
    // as 0.
    CString answer = "0";
    if (known) {
      CString path;
      USmartUpdateEx::ReadInstalledPath(path, CString(known), CString());
      DWORD ms = 0, ls = 0;
      USmartUpdateEx::getVersion(path.GetString(), ms, ls);
      // Each number holds two parts, the higher in its upper 16 bits: 0x00050002 and 0x00010007
      // give "5,2,1,7".
      if (ms || ls)
        answer = SFormat("%d,%d,%d,%d", static_cast<int>(ms >> 16), static_cast<int>(ms & 0xFFFF),
                         static_cast<int>(ls >> 16), static_cast<int>(ls & 0xFFFF));
    } else {
      Q9LOG_WARNF(kWhere, "Unknown CLSID (%1)", id);
    }
    if (pVal) *pVal = Bstr(answer);
    return S_OK;
  });
}
