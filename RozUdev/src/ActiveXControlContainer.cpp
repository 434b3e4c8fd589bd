// The favourite control container: installation through the component
// updater, the control in its host window, the event sink, the URL-action
// policy, and what the session asks of an open favourite later.
#include "ActiveXControlContainer.h"

#include <cstring>

#include "PropertyBag.h"
#include "SessionText.h"
#include "Uri.h"
#include "ZadEzorirEx.h"
#include "certinfo.h"
#include "com/connpt.h"
#include "com/runtime.h"
#include "m_crypted.h"
#include "m_log.h"
#include "m_type_conversion.h"

using rozudev::ApiText;
using rozudev::Narrow;
using rozudev::Wide;

namespace {

constexpr DWORD URLACTION_DOWNLOAD_SIGNED_ACTIVEX = 0x1001;
constexpr DWORD URLPOLICY_ALLOW = 0;
constexpr DWORD URLPOLICY_QUERY = 1;
constexpr DWORD URLPOLICY_DISALLOW = 3;
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7);  // HRESULT_FROM_WIN32(ERROR_CANCELLED)

CString Hex(HRESULT hr) { return SFormat("0x%08x", static_cast<unsigned>(hr)); }

// Reads one property as text. A value of another type is converted into a second variant, and out
// is assigned only after both the read and any conversion succeed, so a failure leaves it as it
// was.
HRESULT ReadText(IPropertyBag* bag, const char16_t* name, CComBSTR& out) {
  CComVariant v;
  HRESULT hr = bag->Read(name, &v, nullptr);
  if (FAILED(hr)) return hr;
  if (v.vt != VT_BSTR) {
    CComVariant text;
    hr = VariantChangeType(&text, &v, 0, VT_BSTR);
    if (FAILED(hr)) return hr;
    out = text.bstrVal;
    return S_OK;
  }
  out = v.bstrVal;
  return S_OK;
}

// The plain VARIANT only borrows the string that text owns. It must not be cleared, or the string
// would be freed twice. The result of Write is dropped, so a refused property goes unnoticed by
// the caller.
void WriteText(IPropertyBag* bag, const char16_t* name, const char16_t* value) {
  CComBSTR text(value);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = text;
  bag->Write(name, &v);
}

// A text of protected or clear credentials overwritten before it goes.
void Wipe(CComBSTR& text) { SecureSysFreeString(text.m_str); }

}  // namespace

// Decides whether HandCredentials may pass secrets to an object. A COM object begins with its
// vtable pointer, and the module holding that table is the file examined. A null object, a module
// without a path, or any check that does not answer exactly TRUE gives false.
bool IsObjectModuleTrusted(IUnknown* object) {
  if (!object) return false;
  // The code that would receive the secrets: the module holding the object's vtable.
  void* vtable = *reinterpret_cast<void**>(object);
  std::string path = q9com::ModulePath(vtable);
  if (path.empty()) return false;
  CCertInfo info;
  bool trusted = info.ProcessFile(path.c_str()) == TRUE && info.IsSignatureValid() == TRUE &&
                 info.IsSignerTrusted() == TRUE;
  if (!trusted)
    Q9LOG_WARNF("CActiveXControlContainerEx::OnObjectAvailable",
                "Control module %1 is not signed by a trusted signer: no credentials handed to it", path.c_str());
  return trusted;
}

// ---- the event sink ----

CEventMap::~CEventMap() = default;

void* CEventMap::GetInterface(REFIID riid) {
  if (riid == IID_IUnknown || riid == IID_IDispatch) return static_cast<IDispatch*>(this);
  // The source id is all zero until BuildEventTable finds it, so the first test keeps a request
  // for the null id from matching. A control asks for its own event interface while connecting and
  // gets the plain IDispatch.
  if (m_iidSource != GUID{} && riid == m_iidSource) return static_cast<IDispatch*>(this);
  return nullptr;
}

// Makes a sink bound to one control and hands it out with one reference, which the caller must
// release; AdviseEvents keeps it and DestroyHost lets it go.
HRESULT CEventMap::CreateInstanceWithData(CEventMap** sink, IUnknown* control) {
  if (!sink || !control) {
    Q9LOG_ERROR("CEventMap::CreateInstanceWithData", "Failure - invalid parameter");
    return E_POINTER;
  }
  *sink = nullptr;
  q9com::Object<CEventMap>* made = nullptr;
  HRESULT hr = q9com::Object<CEventMap>::CreateInstance(&made);
  if (FAILED(hr) || !made) return E_OUTOFMEMORY;
  made->AddRef();
  made->m_spControl = control;
  // The result is not looked at. A control that describes no events still gets a sink, whose table
  // is then empty and whose Invoke answers S_OK without dispatching.
  made->BuildEventTable();
  *sink = made;
  return S_OK;
}

// Learns which event interface the control fires and lists its members by id and name. The
// interface id comes from IProvideClassInfo2 when the control offers it, otherwise from the class
// description; either way the type library then supplies the interface's type information. Without
// a library or that information it fails and m_events stays empty.
HRESULT CEventMap::BuildEventTable() {
  CComPtr<ITypeLib> lib;
  CComPtr<IProvideClassInfo2> info2;
  if (SUCCEEDED(m_spControl->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&info2))) && info2 &&
      SUCCEEDED(info2->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &m_iidSource))) {
    CComPtr<IDispatch> dispatch;
    CComPtr<ITypeInfo> own;
    if (SUCCEEDED(m_spControl->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))) && dispatch &&
        SUCCEEDED(dispatch->GetTypeInfo(0, 0, &own)) && own)
      own->GetContainingTypeLib(&lib, nullptr);
  } else {
    // The class's own description: the implemented interface marked default source.
    CComPtr<IProvideClassInfo> info;
    CComPtr<ITypeInfo> coclass;
    if (FAILED(m_spControl->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&info))) || !info ||
        FAILED(info->GetClassInfo(&coclass)) || !coclass)
      return E_NOINTERFACE;
    TYPEATTR* attr = nullptr;
    if (FAILED(coclass->GetTypeAttr(&attr)) || !attr) return E_FAIL;
    WORD impls = attr->cImplTypes;
    coclass->ReleaseTypeAttr(attr);
    for (UINT i = 0; i < impls; ++i) {
      INT flags = 0;
      HREFTYPE ref = 0;
      CComPtr<ITypeInfo> source;
      // Both flags are required: a source interface without the default flag is an additional
      // event set, and a default one without the source flag is the interface the control
      // implements for its callers.
      if (FAILED(coclass->GetImplTypeFlags(i, &flags)) ||
          (flags & (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)) != (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE) ||
          FAILED(coclass->GetRefTypeOfImplType(i, &ref)) || FAILED(coclass->GetRefTypeInfo(ref, &source)) || !source)
        continue;
      TYPEATTR* sattr = nullptr;
      if (SUCCEEDED(source->GetTypeAttr(&sattr)) && sattr) {
        m_iidSource = sattr->guid;
        source->ReleaseTypeAttr(sattr);
      }
      // The first match ends the search. With no match m_iidSource keeps its earlier value, and
      // the lookup by that id below decides the result.
      break;
    }
    coclass->GetContainingTypeLib(&lib, nullptr);
  }
  if (!lib) return E_FAIL;
  TLIBATTR* libAttr = nullptr;
  if (SUCCEEDED(lib->GetLibAttr(&libAttr)) && libAttr) {
    m_libid = libAttr->guid;
    m_wMajor = libAttr->wMajorVerNum;
    m_wMinor = libAttr->wMinorVerNum;
    lib->ReleaseTLibAttr(libAttr);
  }
  HRESULT hr = lib->GetTypeInfoOfGuid(m_iidSource, &m_spSourceInfo);
  if (FAILED(hr) || !m_spSourceInfo) return FAILED(hr) ? hr : E_FAIL;
  TYPEATTR* attr = nullptr;
  hr = m_spSourceInfo->GetTypeAttr(&attr);
  if (FAILED(hr) || !attr) return FAILED(hr) ? hr : E_FAIL;
  // The count is copied because attr must not be read once it has been released.
  WORD count = attr->cFuncs;
  m_spSourceInfo->ReleaseTypeAttr(attr);
  m_events.reserve(count);
  for (UINT i = 0; i < count; ++i) {
    FUNCDESC* desc = nullptr;
    if (FAILED(m_spSourceInfo->GetFuncDesc(i, &desc)) || !desc) continue;
    BSTR name = nullptr;
    UINT got = 0;
    m_spSourceInfo->GetNames(desc->memid, &name, 1, &got);
    CComBSTR owned;
    // Attach takes over the returned string without copying it, so it is freed once. A member
    // without a name is kept with an empty one, since Invoke finds events by id.
    owned.Attach(got ? name : nullptr);
    m_events.emplace_back(desc->memid, std::move(owned));
    m_spSourceInfo->ReleaseFuncDesc(desc);
  }
  return S_OK;
}

HRESULT CEventMap::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT CEventMap::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  if (!m_spSourceInfo) return E_FAIL;
  return m_spSourceInfo.CopyTo(info);
}

HRESULT CEventMap::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* dispids) {
  if (!m_spSourceInfo) return E_FAIL;
  return m_spSourceInfo->GetIDsOfNames(names, count, dispids);
}

// Entry point for events fired by the control. The id is looked up in m_events and passed with its
// name to the owner. An id that is not listed, or a sink whose owner has gone, is answered with
// S_OK, so the control sees no failure for events nobody handles.
HRESULT CEventMap::Invoke(DISPID dispid, REFIID riid, LCID, WORD, DISPPARAMS* params, VARIANT* result,
                          EXCEPINFO* exception, UINT* argError) {
  if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (!params) return E_POINTER;
  // Preset to an error value so that a result nobody fills in is still a valid variant.
  if (result) {
    VariantClear(result);
    result->vt = VT_ERROR;
    result->scode = E_FAIL;
  }
  for (auto& [id, name] : m_events) {
    if (id != dispid) continue;
    // DestroyHost clears the owner, but the control may still hold a reference to this sink and
    // fire through it.
    if (!m_pOwner) return S_OK;
    try {
      return m_pOwner->DispatchEventWithResult(dispid, name, params, result, exception, argError);
    } catch (...) {
      // A C++ exception must not travel through the COM call into the control's code.
      return S_OK;
    }
  }
  return S_OK;
}

// ---- the host window and the control in it ----

CActiveXControlContainer::~CActiveXControlContainer() { DestroyHost(); }

// Undoes HostControlA and AdviseEvents, and can be called again because each step checks or resets
// its own member. The event connection is cut first, since that needs m_spControl, and the control
// is released last, after its window has gone.
void CActiveXControlContainer::DestroyHost() {
  if (m_pEventMap) {
    if (m_pEventMap->m_dwCookie != CEventMap::kNotConnected && m_spControl) {
      CComPtr<IConnectionPointContainer> points;
      CComPtr<IConnectionPoint> point;
      if (SUCCEEDED(m_spControl->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&points))) &&
          points && SUCCEEDED(points->FindConnectionPoint(m_pEventMap->sourceIid(), &point)) && point)
        point->Unadvise(m_pEventMap->m_dwCookie);
    }
    m_pEventMap->m_dwCookie = CEventMap::kNotConnected;
    // Cut before the release: if the control keeps its own reference, the sink outlives this
    // container and must not call back into it.
    m_pEventMap->m_pOwner = nullptr;
    m_pEventMap->Release();
    m_pEventMap = nullptr;
  }
  if (m_hHostWnd && IsWindow(m_hHostWnd)) DestroyWindow(m_hHostWnd);
  m_hHostWnd = nullptr;
  m_spControl.Release();
}

LRESULT CActiveXControlContainer::HostWindowProc(HWND hwnd, UINT message, WPARAM, LPARAM) {
  auto* self = static_cast<CActiveXControlContainer*>(GetWindowUserData(hwnd));
  // The window's user data is the container given to CreateMessageWindow; a message that arrives
  // without it is ignored.
  if (self && message == WM_PAINT_MESSAGE) ++self->m_host.paints;
  return 0;
}

HRESULT CActiveXControlContainer::HostControl(const char16_t* codebase, HWND parent, LONG left, LONG top, LONG right,
                                              LONG bottom, const char16_t* clsid) {
  std::string narrowCodebase = WideToUtf8(codebase ? codebase : u"");
  std::string narrowClsid = WideToUtf8(clsid ? clsid : u"");
  return HostControlA(narrowCodebase.c_str(), parent, left, top, right, bottom, narrowClsid.c_str());
}

// Creates the host window, then the control, then connects the events. The members are set only
// after both creations succeeded, so a failure before that leaves the container as it was. The
// codebase is only remembered here; the object itself is created from the class id as an
// in-process server.
HRESULT CActiveXControlContainer::HostControlA(const char* codebase, HWND parent, LONG left, LONG top, LONG right,
                                               LONG bottom, const char* clsid) {
  if (!parent || !IsWindow(parent)) return E_FAIL;
  HWND host = CreateMessageWindow(&CActiveXControlContainer::HostWindowProc, this);
  if (!host) return E_FAIL;
  CComBSTR wideClsid = Wide(clsid ? clsid : "");
  CLSID id{};
  HRESULT hr = CLSIDFromString(wideClsid, &id);
  CComPtr<IUnknown> control;
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(id, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&control));
  if (FAILED(hr) || !control) {
    // The window is not yet in m_hHostWnd, so DestroyHost would not find it.
    DestroyWindow(host);
    return FAILED(hr) ? hr : E_FAIL;
  }
  m_bstrHostCodebase = Wide(codebase ? codebase : "");
  m_spControl = control;
  m_hHostWnd = host;
  m_host.parent = parent;
  m_host.rect = RECT{left, top, right, bottom};
  m_host.style = m_dwHostStyle;
  m_host.visible = (m_dwHostStyle & WS_VISIBLE_STYLE) != 0;
  return AdviseEvents();
}

// Connects the sink to the hosted control. A second call returns S_FALSE and keeps the first sink.
// A control without a matching connection point, or one that refuses Advise, still gives S_OK: the
// cookie stays kNotConnected, and DestroyHost then skips Unadvise.
HRESULT CActiveXControlContainer::AdviseEvents() {
  if (m_pEventMap) return S_FALSE;
  if (!m_spControl) return E_FAIL;
  CEventMap* sink = nullptr;
  HRESULT hr = CEventMap::CreateInstanceWithData(&sink, m_spControl);
  if (FAILED(hr)) return hr;
  m_pEventMap = sink;
  // Set before Advise, so that an event fired during the connection already finds its owner.
  m_pEventMap->m_pOwner = this;
  CComPtr<IConnectionPointContainer> points;
  CComPtr<IConnectionPoint> point;
  if (SUCCEEDED(m_spControl->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&points))) &&
      points && SUCCEEDED(points->FindConnectionPoint(m_pEventMap->sourceIid(), &point)) && point) {
    DWORD cookie = CEventMap::kNotConnected;
    if (SUCCEEDED(point->Advise(static_cast<IDispatch*>(m_pEventMap), &cookie))) m_pEventMap->m_dwCookie = cookie;
  }
  CComPtr<IOleControl> oleControl;
  if (SUCCEEDED(m_spControl->QueryInterface(IID_IOleControl, reinterpret_cast<void**>(&oleControl))) && oleControl)
    oleControl->FreezeEvents(FALSE);
  return S_OK;
}

// Every late call on the control goes through this check, so a container that was never opened, or
// whose window has gone, answers E_FAIL instead of using a null pointer.
HRESULT CActiveXControlContainer::ControlDispatch(CComPtr<IDispatch>& out) {
  if (!m_hHostWnd || !IsWindow(m_hHostWnd) || !m_spControl) return E_FAIL;
  HRESULT hr = m_spControl->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&out));
  if (FAILED(hr)) return hr;
  return out ? S_OK : E_FAIL;
}

// Calls a method of the control by name with text arguments; null args means none. The control's
// own failure codes, for an unknown name or a failed call, are returned unchanged.
HRESULT CActiveXControlContainer::CallByName(const char16_t* name, std::vector<CComBSTR>* args) {
  CComPtr<IDispatch> dispatch;
  HRESULT hr = ControlDispatch(dispatch);
  if (FAILED(hr)) return hr;
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  hr = dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
  if (FAILED(hr)) return hr;
  std::vector<VARIANT> values;
  if (args) {
    // Arguments travel last first.
    for (auto it = args->rbegin(); it != args->rend(); ++it) {
      VARIANT v;
      VariantInit(&v);
      v.vt = VT_BSTR;
      // Borrowed from args, which must outlive the call. The variants are never cleared, so the
      // strings stay with the caller, and HandCredentials can wipe them afterwards. For user,
      // domain, password the password ends up at index 0.
      v.bstrVal = *it;
      values.push_back(v);
    }
  }
  DISPPARAMS params{values.empty() ? nullptr : values.data(), nullptr, static_cast<UINT>(values.size()), 0};
  CComVariant result;
  return dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
}

// ---- the container ----

HRESULT CActiveXControlContainerEx::Create(CActiveXControlContainerEx** container) {
  if (!container) return E_POINTER;
  *container = nullptr;
  q9com::Object<CActiveXControlContainerEx>* made = nullptr;
  HRESULT hr = q9com::Object<CActiveXControlContainerEx>::CreateInstance(&made);
  if (FAILED(hr) || !made) return FAILED(hr) ? hr : E_OUTOFMEMORY;
  made->GetUnknown()->AddRef();
  *container = made;
  return S_OK;
}

// The base destructor, which closes the window and the sink, runs only after this body.
CActiveXControlContainerEx::~CActiveXControlContainerEx() {
  // The updater's worker ends before anything it might report about goes.
  m_update.Stop(true);
  SecureSysFreeString(m_bstrCacheFile.m_str);
}

void* CActiveXControlContainerEx::GetInterface(REFIID riid) {
  // IUnknown has to come from the same base each time, because COM compares that pointer to tell
  // whether two interfaces belong to one object.
  if (riid == IID_IUnknown || riid == IID_IInternetHostSecurityManager)
    return static_cast<IInternetHostSecurityManager*>(this);
  if (riid == IID_IServiceProvider) return static_cast<IServiceProvider*>(this);
  if (riid == IID_UBindStatusCallbackNotify) return static_cast<UBindStatusCallbackNotify*>(this);
  // Everything else is the session's security manager's to answer.
  if (m_spSecurityMgr) {
    void* other = nullptr;
    if (SUCCEEDED(m_spSecurityMgr->QueryInterface(riid, &other)) && other) {
      static_cast<IUnknown*>(other)->Release();  // the manager lives while the container holds it
      return other;
    }
  }
  return nullptr;
}

// Gives the session's settings and credentials, or null when there is no security manager or it
// does not offer this interface. Callers have to test the result.
CComPtr<UBindSecurityMgrOptions> CActiveXControlContainerEx::Options() {
  CComPtr<UBindSecurityMgrOptions> options;
  if (m_spSecurityMgr)
    m_spSecurityMgr->QueryInterface(IID_UBindSecurityMgrOptions, reinterpret_cast<void**>(&options));
  return options;
}

// Passes an event to the session's dispatcher together with this favourite's type and name. The
// control's own events and the container's, such as OnOpen, take this path; the container's use id
// 0 and are told apart by name.
HRESULT CActiveXControlContainerEx::DispatchEvent(DISPID dispid, BSTR eventName, DISPPARAMS* args) {
  if (!args || !m_pDispatcher) return E_POINTER;
  // The session may drop finished favourites from its handlers; this one stays.
  CComPtr<IUnknown> self(GetUnknown());
  m_bInDispatch = 1;
  HRESULT hr = m_pDispatcher->DispatchEvent(m_bstrType, m_bstrName, dispid, eventName, args);
  m_bInDispatch = 0;
  return hr;
}

HRESULT CActiveXControlContainerEx::DispatchEventWithResult(DISPID dispid, BSTR eventName, DISPPARAMS* args,
                                                            VARIANT* result, EXCEPINFO*, UINT*) {
  if (!args) return E_POINTER;
  if (result) {
    VariantClear(result);
    result->vt = VT_ERROR;
    result->scode = E_FAIL;
  }
  HRESULT hr = DispatchEvent(dispid, eventName, args);
  // The outcome travels twice, as the return value and inside the VT_ERROR result, for a control
  // that looks at only one of them.
  if (result) result->scode = hr;
  return hr;
}

// Stores the session's parameters, works out the class id and either opens the installed control
// at once or starts the updater. S_OK on the updater path means only that the installation was
// started; the control is opened later, through OnObjectAvailable. Failures returned before that
// point fire no OnOpenFailed event.
HRESULT CActiveXControlContainerEx::CreateControl(CEventDispatcherEx* dispatcher, IUnknown* securityManager,
                                                  BSTR type, BSTR name, BSTR baseUrl, HWND parent, const RECT* rect,
                                                  IUnknown* parameters, HWND sessionWindow, BYTE loadProperties) {
  const char* where = "CActiveXControlContainerEx::CreateControl";
  m_bstrType = type;
  m_bstrName = name;
  m_bstrServerUrl = baseUrl;
  // A null copy of a non-null text means that its allocation failed.
  if ((type && !m_bstrType) || (name && !m_bstrName) || (baseUrl && !m_bstrServerUrl))
    throw UException(E_OUTOFMEMORY, "Out of memory");
  m_pDispatcher = dispatcher;
  m_spSecurityMgr = securityManager;
  m_hParentWnd = parent;
  m_hSessionWnd = sessionWindow;
  if (rect) m_rcControl = *rect;
  m_spParams = parameters;
  m_bLoadProperties = loadProperties;

  CComPtr<IPropertyBag> bag;
  if (!parameters || FAILED(parameters->QueryInterface(IID_IPropertyBag, reinterpret_cast<void**>(&bag))) || !bag) {
    Q9LOG_ERROR(where, "Invalid argument: properties");
    return E_INVALIDARG;
  }
  HRESULT hr = ReadText(bag, u"zr_CODEBASE_ZRHOST", m_bstrCodebase);
  if (SUCCEEDED(hr)) hr = ReadText(bag, u"zr_CLSID_ZRHOST", m_bstrClsid);
  if (FAILED(hr)) {
    Q9LOG_ERRORF(where, "Could not get CLSID or CODEBASE (%1)", Hex(hr));
    return hr;
  }
  CLSID clsid{};
  hr = CLSIDFromString(m_bstrClsid, &clsid);
  if (FAILED(hr)) {
    // Accepts the form used in HTML object tags: CLSID:1234-ABCD would become {1234-ABCD} and is
    // parsed again. The prefix is matched in capitals only. The corrected text stays in
    // m_bstrClsid, because HostControl parses that member later.
    std::u16string text(m_bstrClsid ? m_bstrClsid.m_str : u"");
    if (text.rfind(u"CLSID:", 0) == 0) {
      m_bstrClsid = (u"{" + text.substr(6) + u"}").c_str();
      hr = CLSIDFromString(m_bstrClsid, &clsid);
    }
  }
  if (FAILED(hr)) {
    Q9LOG_ERRORF(where, "Could not get CLSID or CODEBASE (%1)", Hex(hr));
    return hr;
  }

  // These stay 0 and empty when the session offers no options, which selects the ordinary update
  // with nothing extra written to the bag.
  LONG silent = 0, updateFlags = 0;
  CComBSTR certHash;
  if (CComPtr<UBindSecurityMgrOptions> options = Options()) {
    options->GetSilent(&silent);
    options->GetUpdateFlags(&updateFlags);
    options->GetClientCertificateHash(&certHash);
    if (silent) WriteText(bag, u"BeSilent", u"YES");
    if (updateFlags) WriteText(bag, u"UpdateFlags", Wide(SFormat("%ld", static_cast<long>(updateFlags))));
    if (certHash.Length()) WriteText(bag, u"ClientCertHash", certHash);
  }
  CString clsidText = Narrow(m_bstrClsid);
  USmartUpdateEx::RemoveOldUserComponent(clsidText);

  if (updateFlags == 2) {
    // Use the installed control as it is: no download, no update.
    CComPtr<IClassFactory> factory;
    // The factory only proves that the class is installed; OnObjectAvailable ignores it and
    // creates the object from the class id. If no factory can be had, the code goes on to the
    // updater below.
    if (SUCCEEDED(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                   reinterpret_cast<void**>(&factory))) &&
        factory)
      return OnObjectAvailable(nullptr, IID_IClassFactory, factory);
  }

  WriteText(bag, u"ReportExtendedError", u"YES");
  if (m_update.IsRunning()) {
    // The running request's worker reads the fields below: they stay as they are.
    Q9LOG_ERRORF(where, "Control installation failed with code: %1", 32);
    // Gives 0x80070020, the sharing violation code.
    return HRESULT_FROM_WIN32(32);
  }
  m_update.m_hWnd = parent;
  m_update.m_bSilent = silent != 0;
  m_update.m_nUpdateFlags = static_cast<int>(updateFlags);
  CString base = Narrow(m_bstrServerUrl);
  int scheme = 0;
  CString host, path;
  std::uint32_t port = 0;
  // A server address that cannot be parsed is only logged, and the installation goes on with
  // m_strServerHost unchanged.
  if (!base.IsEmpty() && ParseURL_WININET(base, scheme, host, path, port, false) && !host.IsEmpty()) {
    m_update.m_strServerHost = host;
  } else {
    Q9LOG_WARNF(where, "Failed to ParseURL: %1", LoggableURL(base.GetString()));
  }
  // Remembered so that a refused start can put back the earlier mark. The new mark is set before
  // InstallControl, so it is already there if the completion comes before that call returns.
  BYTE wasInstalling = m_bInstalling;
  m_bInstalling = 1;
  CString codebase = Narrow(m_bstrCodebase);
  int started = m_update.InstallControl(clsidText, codebase, "", "", &CZadEzorirEx::InstallComplete, this);
  if (started != 0) {
    // A request of this container that still runs keeps its mark.
    m_bInstalling = wasInstalling;
    Q9LOG_ERRORF(where, "Control installation failed with code: %1", started);
    // No completion follows: the open fails now with the updater's code.
    return HRESULT_FROM_WIN32(static_cast<DWORD>(started));
  }
  return S_OK;
}

// Turns an available class into an open favourite: host the control, hand over the credentials,
// load the properties if asked, then report OnOpen or OnOpenFailed. The arguments are unused,
// which lets OnData and CreateControl call it with nulls.
HRESULT CActiveXControlContainerEx::OnObjectAvailable(UBindStatusCallback*, REFIID, IUnknown*) {
  const char* where = "CActiveXControlContainerEx::OnObjectAvailable";
  // Disconnect may have been called while the installation ran. The control is then never created,
  // and neither OnOpen nor OnOpenFailed is fired.
  if (m_bCloseRequested) {
    Q9LOG_WARN(where, "Close Requested...Abort Control Creation");
    m_bClosed = 1;
    return kCancelled;
  }
  HRESULT hr = HostControl(m_bstrCodebase, m_hParentWnd, m_rcControl.left, m_rcControl.top, m_rcControl.right,
                           m_rcControl.bottom, m_bstrClsid);
  if (FAILED(hr)) {
    Q9LOG_ERRORF(where, "Failed to create control (codebase=%1, CLSID=%2, code=%3)",
                 LoggableURL(Narrow(m_bstrCodebase).GetString()), Narrow(m_bstrClsid), Hex(hr));
  } else {
    HandCredentials();
    if (m_bLoadProperties) hr = LoadProperties();
  }
  // The session's answer to OnOpen is dropped: once the control is up, a failing handler does not
  // turn the open into an error.
  if (SUCCEEDED(hr)) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    DispatchEvent(0, CComBSTR(u"OnOpen"), &none);
    return S_OK;
  }
  FireOpenFailed(hr);
  return hr;
}

// Gives the control the proxy and the logon credentials, each set only when its user and password
// are both present. The results of the calls are ignored, so a control without these methods still
// opens. Every local copy is wiped on the way, whether or not it was used.
void CActiveXControlContainerEx::HandCredentials() {
  CComPtr<UBindSecurityMgrOptions> options = Options();
  if (!options) return;
  // Passwords go only to a control whose module carries the maker's signature.
  bool trusted = false, asked = false;
  auto mayHand = [&] {
    // The signature check runs at most once for both sets, and only when there is something to
    // hand over, so a session without credentials causes no warning in the log.
    if (!asked) trusted = IsObjectModuleTrusted(m_spControl), asked = true;
    return trusted;
  };
  CComBSTR user, domain, password;
  if (SUCCEEDED(options->GetProxyCredentials(&user, &domain, &password)) && user.Length() && password.Length() &&
      mayHand()) {
    // Decrypted in a copy, so the protected text in password stays unchanged. When decryption
    // fails or leaves nothing, the control is not called.
    CComBSTR clear(password);
    if (UCryptedString::DecryptString(clear) && clear.Length()) {
      std::size_t n = 0;
      while (n < clear.Length() && clear.m_str[n]) ++n;  // the text ends at its first zero
      CComBSTR text;
      // Copies only the part before the first zero: a buffer of five characters holding abc and
      // two zeros gives a text of length 3.
      text.Attach(SysAllocStringLen(clear, static_cast<UINT>(n)));
      std::vector<CComBSTR> args{user, domain.Length() ? domain : CComBSTR(u""), text};
      // The vector holds its own copy by now, so this one can go before the call; the vector's
      // copies are wiped after it.
      Wipe(text);
      CallByName(u"SetUserProxyCredentials", &args);
      for (auto& a : args) Wipe(a);
    }
    Wipe(clear);
  }
  Wipe(user);
  Wipe(domain);
  Wipe(password);
  CComBSTR logonUser, logonPassword;
  if (SUCCEEDED(options->GetLogonCredentials(&logonUser, &logonPassword)) && logonUser.Length() &&
      logonPassword.Length() && mayHand()) {
    // The logon password is passed as GetLogonCredentials returned it, without the DecryptString
    // step the proxy password takes.
    std::vector<CComBSTR> args{logonUser, logonPassword};
    CallByName(u"SetUserCredentials", &args);
    for (auto& a : args) Wipe(a);
  }
  Wipe(logonUser);
  Wipe(logonPassword);
}

// Has the control read its settings from the session's property bag, InitNew first and Load
// second. Any failure makes OnObjectAvailable report OnOpenFailed, although the control is already
// hosted at that point.
HRESULT CActiveXControlContainerEx::LoadProperties() {
  const char* where = "CActiveXControlContainerEx::OnObjectAvailable";
  CComPtr<IPropertyBag2> bag;
  if (!m_spParams || FAILED(m_spParams->QueryInterface(IID_IPropertyBag2, reinterpret_cast<void**>(&bag))) || !bag) {
    Q9LOG_ERROR(where, "Failed to query IPropertyBag2 interface");
    return E_FAIL;
  }
  CComPtr<IPersistPropertyBag2> persist;
  HRESULT hr = m_spControl->QueryInterface(IID_IPersistPropertyBag2, reinterpret_cast<void**>(&persist));
  if (FAILED(hr) || !persist) {
    Q9LOG_ERROR(where, "Failed to query control");
    return FAILED(hr) ? hr : E_NOINTERFACE;
  }
  hr = persist->InitNew();
  if (FAILED(hr)) {
    Q9LOG_ERRORF(where, "Failed to init properties (%1)", Hex(hr));
    return hr;
  }
  hr = persist->Load(bag, nullptr);
  if (FAILED(hr)) Q9LOG_ERRORF(where, "Failed to load properties (%1)", Hex(hr));
  return hr;
}

// Tells the session that the open failed, with a text and a code, and marks the favourite closed,
// so that a later Disconnect returns S_FALSE without calling the control.
void CActiveXControlContainerEx::FireOpenFailed(HRESULT hr) {
  Q9LOG_ERRORF("CActiveXControlContainerEx::OnObjectAvailable", "Failed to create control (%1)", Hex(hr));
  CComBSTR text = LoadApiErrorText(121);
  if (!text) text = u"Create component failed";
  // A connection failure of the updater's download says more than the creation's.
  DWORD inet = m_update.m_dwLastInetError.load();
  // WinINet errors become HRESULTs of the Win32 facility: 12007 is 0x2EE7 and gives 0x80072EE7.
  // Outside 12000 to 12188, as with 0 for no error, the creation's own code is sent.
  LONG code = inet >= 12000 && inet <= 12188 ? static_cast<LONG>(0x80070000u | inet) : static_cast<LONG>(hr);
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = VT_I4;  // last first: the code, then the text
  args[0].lVal = code;
  args[1].vt = VT_BSTR;
  args[1].bstrVal = text;
  DISPPARAMS params{args, nullptr, 2, 0};
  DispatchEvent(0, CComBSTR(u"OnOpenFailed"), &params);
  // Set after the event, so the session's handler still runs with the mark as it was before.
  m_bClosed = 1;
}

// Without data the last argument is a result code, otherwise a size that is not used. A failed
// download still goes to OnObjectAvailable: a control that is already installed can open, and only
// if its creation fails too is OnOpenFailed fired.
HRESULT CActiveXControlContainerEx::OnData(UBindStatusCallback*, const char* data, DWORD sizeOrResult) {
  if (!data && FAILED(static_cast<HRESULT>(sizeOrResult))) {
    Q9LOG_ERRORF("CActiveXControlContainerEx::OnData", "Operation failed with error (%1)",
                 Hex(static_cast<HRESULT>(sizeOrResult)));
    OnObjectAvailable(nullptr, IID_NULL, nullptr);
  }
  return S_OK;
}

// Translates download progress into events for the session. Each event has at most one argument:
// the start carries the total, a progress step the amount so far, and the end nothing. Other
// status codes are ignored.
HRESULT CActiveXControlContainerEx::OnProgress(UBindStatusCallback*, ULONG progress, ULONG progressMax,
                                               ULONG statusCode, LPCWSTR statusText) {
  constexpr ULONG kCacheFileNameAvailable = 14;
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_UI4;
  // one points at arg, so a case only has to set arg.ulVal before it dispatches.
  DISPPARAMS one{&arg, nullptr, 1, 0}, none{nullptr, nullptr, 0, 0};
  switch (statusCode) {
    case BINDSTATUS_BEGINDOWNLOADDATA:
      arg.ulVal = progressMax;
      DispatchEvent(0, CComBSTR(u"OnStartDownload"), &one);
      break;
    case BINDSTATUS_DOWNLOADINGDATA:
      arg.ulVal = progress;
      DispatchEvent(0, CComBSTR(u"OnDownloadProgress"), &one);
      break;
    case BINDSTATUS_ENDDOWNLOADDATA:
      DispatchEvent(0, CComBSTR(u"OnFinishDownload"), &none);
      break;
    case kCacheFileNameAvailable:
      // Kept for ProcessUrlAction, which examines the downloaded file before it answers for a
      // signed control.
      m_bstrCacheFile = statusText;
      break;
    default:
      break;
  }
  return S_OK;
}

HRESULT CActiveXControlContainerEx::GetSecurityId(BYTE*, DWORD*, DWORD_PTR) {
  // The zone layer keeps no security identifiers: the caller's default applies.
  return INET_E_DEFAULT_ACTION;
}

HRESULT CActiveXControlContainerEx::QueryCustomPolicy(REFGUID, BYTE**, DWORD*, BYTE*, DWORD, DWORD) {
  return INET_E_DEFAULT_ACTION;
}

// Answers the policy question for a URL action. Running a control is allowed, and every action
// other than downloading a signed control is disallowed. S_OK goes with allow, S_FALSE with query
// and disallow.
HRESULT CActiveXControlContainerEx::ProcessUrlAction(DWORD action, BYTE* policy, DWORD policySize, BYTE*, DWORD,
                                                     DWORD, DWORD) {
  auto answer = [&](DWORD value, HRESULT hr) {
    // A missing or too small buffer is left alone, and the caller then has only the return value
    // to go by.
    if (policy && policySize >= sizeof value) std::memcpy(policy, &value, sizeof value);
    return hr;
  };
  if (action == URLACTION_ACTIVEX_RUN) return answer(URLPOLICY_ALLOW, S_OK);
  if (action != URLACTION_DOWNLOAD_SIGNED_ACTIVEX) return answer(URLPOLICY_DISALLOW, S_FALSE);
  LONG flags = 0;
  if (CComPtr<UBindSecurityMgrOptions> options = Options()) options->GetUpdateFlags(&flags);
  // Update flags 1 and 2 ask the user, 0 goes on to the checks below, and any other value
  // disallows.
  if (flags == 1 || flags == 2) return answer(URLPOLICY_QUERY, S_FALSE);
  if (flags != 0) return answer(URLPOLICY_DISALLOW, S_FALSE);
  // No file has been reported by OnProgress yet, so there is nothing to examine and the question
  // goes to the user.
  if (!m_bstrCacheFile.Length()) return answer(URLPOLICY_QUERY, S_FALSE);
  CCertInfo info;
  CString path = Narrow(m_bstrCacheFile);
  bool accepted = false;
  if (info.ProcessFile(path.GetString())) {
    CString signer = info.GetSignerName();
    for (const char* name : g_AcceptedPublisherNames) accepted = accepted || signer == name;
  }
  return accepted ? answer(URLPOLICY_ALLOW, S_OK) : answer(URLPOLICY_DISALLOW, S_FALSE);
}

// The container answers for the host security manager itself and forwards other services to the
// session's manager. Without a manager that provides services the answer is E_NOINTERFACE and a
// null object.
HRESULT CActiveXControlContainerEx::QueryService(REFGUID service, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (service == SID_SInternetHostSecurityManager) return GetUnknown()->QueryInterface(riid, object);
  CComPtr<IServiceProvider> provider;
  if (!m_spSecurityMgr ||
      FAILED(m_spSecurityMgr->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&provider))) || !provider)
    return E_NOINTERFACE;
  return provider->QueryService(service, riid, object);
}

// The request is marked before the updater is stopped, so a completion that still arrives finds
// the mark in OnObjectAvailable and creates nothing. S_FALSE means there was no open control to
// disconnect; otherwise the result is the control's own.
HRESULT CActiveXControlContainerEx::Disconnect() {
  m_bCloseRequested = 1;
  m_update.Stop(true);
  if (m_bClosed) return S_FALSE;
  if (!m_hHostWnd || !IsWindow(m_hHostWnd)) {
    m_bClosed = 1;
    return S_FALSE;
  }
  return CallByName(u"Disconnect", nullptr);
}

HRESULT CActiveXControlContainerEx::RelaunchApp() { return CallByName(u"RelaunchApp", nullptr); }

HRESULT CActiveXControlContainerEx::TranslateAccelerator(MSG*) {
  // No control here has an in-place active object to take keys: nothing to translate.
  return S_OK;
}

HRESULT CActiveXControlContainerEx::ShowControlWindow(BOOL show) {
  if (!m_hHostWnd || !IsWindow(m_hHostWnd)) return S_OK;
  // Shown with SWP_SHOWWINDOW | SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE: the place stays.
  m_host.visible = show != FALSE;
  if (show)
    m_host.style |= WS_VISIBLE_STYLE;
  else
    m_host.style &= ~WS_VISIBLE_STYLE;
  return S_OK;
}

HRESULT CActiveXControlContainerEx::Redraw() {
  // SendMessage returns only after HostWindowProc has handled the message, so the paint is counted
  // by the time this method returns.
  if (m_hHostWnd && IsWindow(m_hHostWnd)) SendMessage(m_hHostWnd, WM_PAINT_MESSAGE, 0, 0);
  return S_OK;
}

// Collects the tunnels of an open favourite into a new property bag. The control is read by
// property name: first the number of tunnels, then four values for each, then optional details.
// appCommand may be null, and bindings is null after a failure that comes before the bag exists.
HRESULT CActiveXControlContainerEx::GetFavoriteBindings(IUnknown** bindings, int* appCommand) {
  const char* where = "CActiveXControlContainerEx::GetFavoriteBindings";
  if (!bindings) return E_FAIL;
  *bindings = nullptr;
  CComPtr<IDispatch> control;
  HRESULT hr = ControlDispatch(control);
  if (FAILED(hr)) return hr;
  const char16_t* names[] = {u"TunnelsNumber", u"RemoteHost", u"LocalHost", u"RemotePort", u"LocalPort", u"AppCmd"};
  DISPID ids[6];
  // All six names have to be known to the control, or the whole call fails; TunnelDetails, looked
  // up further down, may be missing.
  for (int i = 0; i < 6; ++i) {
    LPOLESTR name[] = {const_cast<LPOLESTR>(names[i])};
    hr = control->GetIDsOfNames(IID_NULL, name, 1, 0x0400, &ids[i]);
    if (FAILED(hr)) {
      Q9LOG_ERRORF(where, "Failed to get dispatch ID for %1 property (%2)", WideToUtf8(names[i]).c_str(), Hex(hr));
      return hr;
    }
  }
  DISPID details = DISPID_UNKNOWN;
  LPOLESTR detailsName[] = {const_cast<LPOLESTR>(u"TunnelDetails")};
  HRESULT detailsHr = control->GetIDsOfNames(IID_NULL, detailsName, 1, 0x0400, &details);
  if (FAILED(detailsHr)) Q9LOG_ERRORF(where, "Failed to get dispatch ID for TunnelDetails property (%1)", Hex(detailsHr));

  // Reads one property, with the tunnel number as its only argument when index is given.
  auto get = [&](DISPID id, VARIANT* index, VARIANT* out) {
    DISPPARAMS params{index, nullptr, index ? 1u : 0u, 0};
    return control->Invoke(id, IID_NULL, 0x0400, DISPATCH_PROPERTYGET, &params, out, nullptr, nullptr);
  };
  if (appCommand) {
    CComVariant v;
    *appCommand = 0;
    if (SUCCEEDED(get(ids[5], nullptr, &v))) {
      // Only the low 16 bits count, taken with their sign: 65535 gives -1. A boolean gives 1 or 0,
      // and a failed read or another type leaves the 0 set above.
      if (v.vt == VT_I4) *appCommand = static_cast<short>(v.lVal & 0xFFFF);
      else if (v.vt == VT_BOOL) *appCommand = v.boolVal == VARIANT_TRUE ? 1 : 0;
    }
  }
  CComVariant count;
  count.vt = VT_I4;
  count.lVal = 0;
  hr = get(ids[0], nullptr, &count);
  if (FAILED(hr)) {
    Q9LOG_ERRORF(where, "Failed to get TunnelsNumber value (%1)", Hex(hr));
    return hr;
  }
  CPropertyBag2Ex* made = nullptr;
  hr = CreatePropertyBag2Ex(&made);
  if (FAILED(hr) || !made) {
    Q9LOG_ERRORF(where, "Failed create property dictionary (%1)", Hex(FAILED(hr) ? hr : E_OUTOFMEMORY));
    return FAILED(hr) ? hr : E_OUTOFMEMORY;
  }
  CComPtr<IPropertyBag> bag;
  // Attach adds no reference, so the one that came with the new bag is released when this method
  // ends.
  bag.Attach(static_cast<IPropertyBag*>(made));
  // The caller receives a reference of its own here. The writes below go to the same object, so
  // they still show up in what the caller holds.
  hr = bag->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(bindings));
  if (FAILED(hr)) {
    Q9LOG_ERRORF(where, "Failed to query interface (%1)", Hex(hr));
    return hr;
  }
  bag->Write(u"zr_PROXIESNUMBER", &count);
  // The bag keeps the count as the control gave it, but the loop runs only for a VT_I4 value; a
  // zero or negative count gives no tunnels.
  LONG tunnels = count.vt == VT_I4 ? count.lVal : 0;
  for (LONG i = 0; i < tunnels; ++i) {
    VARIANT index;
    VariantInit(&index);
    index.vt = VT_UI4;
    index.ulVal = static_cast<ULONG>(i);
    CComVariant values[4];
    bool all = true;
    // Stops at the first value that cannot be read, and the tunnel is then left out whole. Its
    // number is not reused, so the bag may have gaps below zr_PROXIESNUMBER.
    for (int k = 0; k < 4 && all; ++k) all = SUCCEEDED(get(ids[1 + k], &index, &values[k]));
    if (!all) continue;
    const char* keys[] = {"remote_host%d", "host%d", "remote_port%d", "port%d"};
    // The keys follow the order of names from index 1 on: tunnel 0 writes RemoteHost as
    // remote_host0, LocalHost as host0, RemotePort as remote_port0 and LocalPort as port0.
    for (int k = 0; k < 4; ++k) bag->Write(Wide(SFormat(keys[k], static_cast<int>(i))), &values[k]);
    if (FAILED(detailsHr)) {
      Q9LOG_WARN(where, "Failed to obtain TunnelDetails property - unsupported");
      continue;
    }
    CComVariant text;
    if (FAILED(get(details, &index, &text))) {
      Q9LOG_WARN(where, "Failed to obtain TunnelDetails property");
    } else if (text.vt == VT_BSTR && text.bstrVal) {
      UHashTable items;
      // The details are a list of names and values. Each is stored under its name with the tunnel
      // number added, so an item Mode of tunnel 2 becomes Mode_2 and does not collide with that of
      // another tunnel.
      items.loadNameValueList(Narrow(text.bstrVal));
      for (int n = 0; n < items.getCount(); ++n) {
        CComVariant value;
        value.vt = VT_BSTR;
        value.bstrVal = SysAllocStringFromUtf8(items.getValue(n).GetString());
        bag->Write(Wide(items.getName(n) + SFormat("_%d", static_cast<int>(i))), &value);
      }
    } else {
      // Converted only for the log line; when that fails the logged value is empty, and the tunnel
      // keeps the four values already written.
      CComVariant shown;
      VariantChangeType(&shown, &text, 0, VT_BSTR);
      Q9LOG_WARNF(where, "Unrecognized format of TunnelDetails property (type=%1, value=%2)",
                  static_cast<int>(text.vt), shown.vt == VT_BSTR ? Narrow(shown.bstrVal) : CString());
    }
  }
  return S_OK;
}
