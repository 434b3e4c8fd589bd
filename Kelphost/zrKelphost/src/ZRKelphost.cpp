// The access control object: construction, the hosting page, the parameter
// checks, the component install and the page initialisation.
#include "ZRKelphost.h"

#include <algorithm>
#include <iterator>

#include "KelphostRegistration.h"
#include "ServerWhiteList.h"
#include "TrayHide.h"
#include "Uri.h"
#include "m_exception.h"
#include "m_log.h"
#include "m_registry.h"
#include "m_wide.h"

namespace {

// Takes a control from creation to a running page: the site gives the page address, the property
// bag is checked and queued, the UI page reports itself ready, the component is installed, and the
// queued sets go to the page's script one by one. Bits in m_state record the finished steps, so
// that window, parameters and page may come in varying order and the step that completes the
// picture carries on. SetClientSite has to come before Load, whose checks use the page address.
// m_lock guards the state and the queue, and the updater's results reach the control window as
// messages.
constexpr const char* kSessionKeyName = "q9session";
constexpr const char* kNotTrusted = "Not a trusted site, do nothing";

CString Hex(HRESULT hr) { return SFormat("0x%x", static_cast<unsigned>(hr)); }

// A null BSTR gives an empty string here and in Wide, so callers can pass optional values
// untested.
CString Text(const BSTR text) { return text ? Narrow(CStringW(text)) : CString(); }
CStringW Wide(const BSTR text) { return text ? CStringW(text) : CStringW(); }
bool Empty(const CComBSTR& text) { return text.Length() == 0; }

// The full text of a parsed address: scheme, "://", host, the port when it is
// not the scheme's default, "/" and the path (for file addresses without
// leading backslashes and with slashes for backslashes).
CString GetUriText(const q9::Uri& uri) {
  CString path = uri.m_csPath;
  if (uri.m_iServiceId == kSchemeFile) {
    std::string p = path.GetString();
    p.erase(0, p.find_first_not_of('\\') == std::string::npos ? p.size() : p.find_first_not_of('\\'));
    std::replace(p.begin(), p.end(), '\\', '/');
    path = p.c_str();
  }
  return uri.ToString() + "/" + path;
}

// The host is compared without regard to case, the path exactly. LoadProperties gives both sides
// the same path first, so there the scheme, host and port decide.
bool SameServer(const q9::Uri& a, const q9::Uri& b) {
  return a.m_iServiceId == b.m_iServiceId && a.m_csHost.CompareNoCase(b.m_csHost) == 0 && a.m_csPath == b.m_csPath &&
         a.m_nPort == b.m_nPort;
}

// The limit counts characters of the narrowed text, and a longer text is shortened without an
// error.
CString Cut(const CComBSTR& text, int limit) {
  CString t = Text(text);
  return t.GetLength() > limit ? t.Left(limit) : t;
}

// A property of the dictionary by name.
HRESULT ReadProperty(CPropertyBag2Ex* dictionary, const char16_t* name, VARIANT* value, IErrorLog* log) {
  // Naming the base class picks its read by name and turns off virtual dispatch for this call.
  return dictionary->CPropertyBag::Read(name, value, log);
}

// What the class tells a host of itself: its events (the default source
// interface) by name, so that a host can hand them on under those names.
constexpr q9com::TypeFunction kEvents[] = {
    {CZRKelphost::DISPID_OnClose, u"OnClose"},
    {CZRKelphost::DISPID_OnError, u"OnError"},
    {CZRKelphost::DISPID_OnConnected, u"OnConnected"},
    {CZRKelphost::DISPID_OnEnterModalUI, u"OnEnterModalUI"},
};
// The first number is an index into kTypes: 1 is the default interface IID_IZRKelphost, 0 the
// default event source. Reordering kTypes means changing these numbers too.
constexpr q9com::TypeImpl kImpls[] = {{1, IMPLTYPEFLAG_FDEFAULT}, {0, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
constexpr q9com::TypeDesc kTypes[] = {
    {DIID__IZRKelphostEvents, TKIND_DISPATCH, kEvents, std::size(kEvents), nullptr, 0},
    {IID_IZRKelphost, TKIND_DISPATCH, nullptr, 0, nullptr, 0},
    {CLSID_ZRKelphost, TKIND_COCLASS, nullptr, 0, kImpls, std::size(kImpls)},
};
constexpr q9com::TypeLibDesc kLibrary{LIBID_KELPHOSTLib, 1, 0, kTypes, std::size(kTypes)};

}  // namespace

// A local static is built on first use, so the lock exists before the first control whatever the
// order of static initialisation. Being recursive, it can be taken again by the thread that holds
// it.
std::recursive_mutex& ControlsLock() {
  static std::recursive_mutex lock;
  return lock;
}

// The list holds bare pointers without a reference. FinalConstruct adds and FinalRelease removes
// them, so ControlsLock must be held for as long as an entry is used.
std::vector<CZRKelphost*>& Controls() {
  static std::vector<CZRKelphost*> controls;
  return controls;
}

CString CZRKelphost::LoadText(UINT id) {
  switch (id) {
    case IDS_INITIALIZING: return "Initializing...";
    case IDS_CANNOT_LOAD_PARAMETERS: return "Cannot load configuration parameters";
    case IDS_ERROR_DOWNLOADING_FILES: return "Error downloading required files";
    case IDS_ERROR_DOWNLOADING_COMPONENTS: return "Error downloading required components";
    case IDS_SAFE_TO_CLOSE: return "Now it's safe to close this window";
    default: return CString();
  }
}

CZRKelphost::CZRKelphost() : m_events(this, DIID__IZRKelphostEvents) {}

CZRKelphost::~CZRKelphost() = default;

HRESULT CZRKelphost::FinalConstruct() {
  m_statusText = Widen(LoadText(IDS_INITIALIZING)).GetString();
  JoinChannel();
  std::lock_guard<std::recursive_mutex> hold(ControlsLock());
  // Added last, because from here on the channel's walk can reach this control from another
  // thread.
  Controls().push_back(this);
  return S_OK;
}

// Stops the sources of work before releasing what they reach: the listener ends, the control
// leaves the shared list and the updater stops, and after that the sinks, browser and page
// references go. The window is destroyed at the end.
void CZRKelphost::FinalRelease() {
  m_listener.Stop();
  RemoveTrayIcon();
  {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_pendingParameters.clear();
  }
  {
    std::lock_guard<std::recursive_mutex> hold(ControlsLock());
    auto& all = Controls();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
  }
  // The updater's worker ends before anything it may call into goes.
  m_updater.Stop(true);
  m_events.UnadviseAll();
  if (m_browserContainer) m_browserContainer->Stop();
  m_browserContainer.Release();
  m_webBrowser.Release();
  m_pageDocument.Release();
  m_pageScript.Release();
  m_clientSite.Release();
  m_trayHide.reset();
  if (m_hWnd) {
    ForgetControlWindow();
    HWND w = m_hWnd;
    // Cleared before DestroyWindow, so that code run during the destruction sees a control without
    // a window.
    m_hWnd = nullptr;
    DestroyWindow(w);
  }
}

// IUnknown is answered with the same base pointer each time, as COM identity demands. The casts
// matter because the base interfaces lie at different addresses within the object, and the void
// pointer would hide a wrong one. No reference is taken here; null means the interface is not
// supported.
void* CZRKelphost::GetInterface(REFIID riid) {
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IZRKelphost) return static_cast<IZRKelphost*>(this);
  if (riid == IID_IPersistPropertyBag2 || riid == IID_IPersist) return static_cast<IPersistPropertyBag2*>(this);
  if (riid == IID_IOleObject) return static_cast<IOleObject*>(this);
  if (riid == IID_IOleInPlaceObject || riid == IID_IOleWindow) return static_cast<IOleInPlaceObject*>(this);
  if (riid == IID_IConnectionPointContainer) return static_cast<IConnectionPointContainer*>(this);
  if (riid == IID_IProvideClassInfo || riid == IID_IProvideClassInfo2) return static_cast<IProvideClassInfo2*>(this);
  if (riid == IID_IKelphostContainer || riid == IID_IKelphostContainer2 || riid == IID_IKelphostContainer3 ||
      riid == IID_IKelphostContainer4)
    return static_cast<IKelphostContainer4*>(this);
  return nullptr;
}

HRESULT CreateKelphostControl(IUnknown* outer, REFIID riid, void** object) {
  return q9com::CreateObject<CZRKelphost>(outer, riid, object);
}

// --- IDispatch ----------------------------------------------------------------------

HRESULT CZRKelphost::GetTypeInfoCount(UINT* count) {
  // A count of zero says that IDispatch offers no type information; the event names are described
  // by GetClassInfo instead.
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}
HRESULT CZRKelphost::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info) *info = nullptr;
  return E_NOTIMPL;
}
// The control has no members for scripts: no name resolves here, and Invoke refuses any id.
HRESULT CZRKelphost::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return DISP_E_UNKNOWNNAME; }
HRESULT CZRKelphost::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
  return DISP_E_MEMBERNOTFOUND;
}

// --- IProvideClassInfo2 / IConnectionPointContainer ---------------------------------------

HRESULT CZRKelphost::GetClassInfo(ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  CComPtr<ITypeLib> lib;
  HRESULT hr = q9com::CreateTypeLib(&kLibrary, &lib);
  // The coclass entry is returned because its kImpls list leads a host to the event interface.
  return FAILED(hr) ? hr : lib->GetTypeInfoOfGuid(CLSID_ZRKelphost, info);
}
HRESULT CZRKelphost::GetGUID(DWORD kind, GUID* guid) {
  if (!guid) return E_POINTER;
  // Other kinds are refused with the caller's guid left untouched.
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
  *guid = DIID__IZRKelphostEvents;
  return S_OK;
}
HRESULT CZRKelphost::EnumConnectionPoints(IEnumConnectionPoints** points) {
  q9com::ConnectionPoint* list[] = {&m_events};
  return q9com::EnumConnectionPointsOf(list, 1, points);
}
HRESULT CZRKelphost::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
  q9com::ConnectionPoint* list[] = {&m_events};
  return q9com::FindConnectionPointIn(list, 1, riid, point);
}

// --- IPersistPropertyBag2 ---------------------------------------------------------------

HRESULT CZRKelphost::GetClassID(CLSID* clsid) {
  if (!clsid) return E_FAIL;
  *clsid = CLSID_ZRKelphost;
  return S_OK;
}

// COM has a host call either InitNew or Load, so a control that has loaded its parameters refuses
// this.
HRESULT CZRKelphost::InitNew() { return (State() & ParametersLoaded) ? E_UNEXPECTED : S_OK; }
HRESULT CZRKelphost::Save(IPropertyBag2*, BOOL, BOOL) { return S_OK; }
HRESULT CZRKelphost::IsDirty() { return S_FALSE; }

// Refused parameters still return S_OK to the host; the failure is kept as ParametersFailed, and
// OnHostInitialized reports it when the page completes.
HRESULT CZRKelphost::Load(IPropertyBag2* bag, IErrorLog* log) {
  HRESULT hr = LoadProperties(bag, log);
  // Must follow LoadProperties, because the check uses the session id that is read there.
  m_trusted = CheckTrusted();
  {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (FAILED(hr)) {
      m_state |= ParametersFailed;
      Q9LOG_ERROR("CZRKelphost::Load", "Failed to load parameters");
      return S_OK;
    }
    m_state |= ParametersLoaded;
  }
  // True means that another instance has taken the queued sets, so this control has nothing left
  // to host.
  if (CheckInstance()) {
    SetStateBits(ServedElsewhere, 0);
    // Without a window yet, WM_CREATE says it later.
    if (m_hWnd) ShowSafeToClose();
    return S_OK;
  }
  // Both branches need a window that already exists: with the page ready the install starts, and
  // without a browser the start that OnCreate left out is made up. With no window yet nothing
  // happens here, and OnCreate goes on later.
  DWORD state = State();
  if ((state & WindowCreated) && (state & PageReady))
    LoadHost();
  else if (m_hWnd && !(state & BrowserCreated))
    StartListenerAndTray();
  return S_OK;
}

// Load stores the answer in m_trusted, and LoadHost and OnInitializePage read that copy, so a
// changed page host or session id counts only after the next Load.
bool CZRKelphost::CheckTrusted() {
  return q9::security::ServerWhiteList::isServerOnWhiteList(Wide(m_pageHost), Wide(m_sessionId),
                                                            Widen(kSessionKeyName));
}

// Copies the bag into a dictionary of its own, checks the values in turn and queues the dictionary
// if all of them pass. A refusal sets hr and throws UBreakException to leave the block. Sets from
// other instances come through here too: session id, CLSID and UI URL are taken only while still
// empty, but the hash is compared with each new set.
HRESULT CZRKelphost::LoadProperties(IPropertyBag2* bag, IErrorLog* log) {
  static const char* kWhere = "CZRKelphost::LoadProperties";
  // Held for the whole load, so that the host's set and one from the channel cannot mix their
  // values.
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  if (!bag) {
    Q9LOG_ERROR(kWhere, "Invalid argument");
    return E_POINTER;
  }
  HRESULT hr = S_OK;
  CComPtr<IPropertyBag2> held;
  CPropertyBag2Ex* dictionary = nullptr;
  try {
    hr = CreatePropertyBag2Ex(&dictionary);
    if (FAILED(hr)) {
      Q9LOG_ERRORF(kWhere, "Failed to create property dictionary (result: %1)", Hex(hr));
      throw UBreakException();
    }
    // Attach takes over the existing reference, so held releases the dictionary on every way out
    // and the raw pointer is valid as long as held is.
    held.Attach(static_cast<IPropertyBag2*>(dictionary));
    hr = dictionary->CopyFrom(bag, log);
    if (FAILED(hr)) {
      Q9LOG_ERRORF(kWhere, "Failed to assign property dictionary (result: %1)", Hex(hr));
      throw UBreakException();
    }

    // A required text parameter: the read's failure, a wrong type or a text too long end the load.
    auto readText = [&](const char16_t* name, const char* cannotRead, const char* wrongType, HRESULT typeResult,
                        CComVariant& value) {
      // hr is captured by reference, so the value set here is what LoadProperties returns after
      // the throw.
      hr = ReadProperty(dictionary, name, &value, log);
      if (FAILED(hr)) {
        Q9LOG_ERRORF(kWhere, cannotRead, Hex(hr));
        throw UBreakException();
      }
      if (value.vt != VT_BSTR) {
        Q9LOG_ERROR(kWhere, wrongType);
        hr = typeResult;
        throw UBreakException();
      }
    };
    auto refuse = [&](const char* text, HRESULT result) {
      Q9LOG_ERROR(kWhere, text);
      hr = result;
      throw UBreakException();
    };

    if (Empty(m_sessionId)) {
      CComVariant v;
      readText(u"Session_ID", "Can not read session ID (result: %1)", "Invalid type of session ID", E_INVALIDARG, v);
      // SysStringLen counts UTF-16 units; a text of exactly kMaxSessionText units still passes.
      if (SysStringLen(v.bstrVal) > kMaxSessionText) refuse("Invalid session ID", E_INVALIDARG);
      m_sessionId = v.bstrVal;
    }

    {
      CComVariant v;
      readText(u"zr_SIDHASH", "Can not read session ID hash (result: %1)", "Invalid type of session ID hash",
               E_INVALIDARG, v);
      if (SysStringLen(v.bstrVal) > kMaxSessionText) refuse("Invalid session ID hash", E_INVALIDARG);
      // The first hash is taken as it comes. A later set with another hash belongs to a different
      // session and is refused before the stored value changes.
      if (!Empty(m_sessionIdHash) && Wide(m_sessionIdHash) != Wide(v.bstrVal))
        refuse("Different session ID hash", E_INVALIDARG);
      m_sessionIdHash = v.bstrVal;
    }

    if (Empty(m_hostClsid)) {
      CComVariant v;
      readText(u"zr_CLSID_ZRHOST", "Can not read CLSID (result: %1)", "Invalid type of CLSID", E_INVALIDARG, v);
      CStringW id = Wide(v.bstrVal);
      int length = id.GetLength();
      // A bare GUID has 36 characters, 38 with braces and 42 with "CLSID:" in front. For 42,
      // Mid(6) leaves 36 and the braces make it 38, the same form a bare one gets. Only the length
      // is tested here, not the digits.
      if (length < 36 || length > 42) refuse("Invalid CLSID", E_INVALIDARG);
      if (length == 42 && id.Left(6).CompareNoCase(u"CLSID:") == 0)
        id = CStringW(u"{") + id.Mid(6) + u"}";
      else if ((length == 36 || length == 37) && id[0] != u'{')
        id = CStringW(u"{") + id + u"}";
      m_hostClsid = id.GetString();
      CComVariant codebase;
      // The codebase is optional: if it is missing or not text no error is raised, and LoadHost
      // passes an empty one as null.
      if (SUCCEEDED(ReadProperty(dictionary, u"zr_CODEBASE_ZRHOST", &codebase, log)) && codebase.vt == VT_BSTR)
        m_hostCodebase = codebase.bstrVal;
    }

    if (Empty(m_uiUrl)) {
      CComVariant v;
      readText(u"zr_UI_URL", "Can not read UI URL (result: %1)", "Invalid type of UI URL", E_FAIL, v);
      CComBSTR given(v.bstrVal);
      q9::Uri ui = q9::CreateUri(Cut(given, kMaxUrlText));
      q9::Uri page = q9::CreateUri(Cut(m_pageUrl, kMaxUrlText));
      // Giving the page the UI address's path leaves scheme, host and port to compare. A page
      // a.htm and a UI page b.htm on one server match, while port 8443 against 443 does not.
      page.m_csPath = ui.m_csPath;
      // The stored URL is rebuilt from the parsed parts, so what is used later is the address that
      // was compared and not the raw text.
      CString rebuilt = GetUriText(ui);
      if (!SameServer(ui, page)) {
        Q9LOG_ERROR(kWhere, CString("zr_UI_URL should point to the same server (ui_url), ") + LoggableURL(rebuilt));
        hr = E_FAIL;
        throw UBreakException();
      }
      m_uiUrl = Widen(rebuilt).GetString();
    }

    CComVariant tray, iconSet, resizable;
    // Presence alone counts: a value of "0" requests the icon too, and the resizable flag works
    // the same way. A later set overwrites both flags, while m_genericIconSet stays true once set.
    m_trayIconRequested = SUCCEEDED(ReadProperty(dictionary, u"zr_TRAY_ICON", &tray, log));
    if (SUCCEEDED(ReadProperty(dictionary, u"zr_TRAY_ICON_SET", &iconSet, log)) && iconSet.vt == VT_BSTR &&
        Wide(iconSet.bstrVal).CompareNoCase(u"generic") == 0)
      m_genericIconSet = true;
    m_windowResizable = SUCCEEDED(ReadProperty(dictionary, u"zr_TRAY_WINDOW_RESIZABLE", &resizable, log));
    hr = S_OK;
  } catch (const UBreakException&) {
  } catch (const UException& e) {
    Q9LOG_CAUGHT(kWhere, "EXCEPTION");
    // An hr that already holds a failure is kept when the code is 0; in the other cases E_FAIL
    // replaces it, so no exception caught here can end as success.
    if (e.m_iCode != 0 || SUCCEEDED(hr)) hr = E_FAIL;
  } catch (...) {
    Q9LOG_CAUGHT(kWhere, "EXCEPTION");
    hr = E_FAIL;
  }
  // The queue is filled here alone, after the checks, and OnInitializePage takes sets from its
  // front in order of arrival.
  if (SUCCEEDED(hr)) m_pendingParameters.push_back(held);
  return hr;
}

// --- the hosting page ----------------------------------------------------------------

HRESULT CZRKelphost::SetClientSite(IOleClientSite* site) {
  if (!site) {
    // The host lets the control go: the browser container, which holds the
    // control as its host, goes first.
    if (m_browserContainer) {
      m_browserContainer->Stop();
      // Releasing our reference need not end the container if others hold one, so its pointer back
      // to the control is cleared by hand.
      m_browserContainer->SetHost(nullptr);
    }
    m_browserContainer.Release();
    m_webBrowser.Release();
    m_pageDocument.Release();
    m_pageScript.Release();
  } else {
    CComPtr<IMoniker> moniker;
    LPOLESTR name = nullptr;
    // If a step fails, the address and host keep their earlier values and the site is accepted all
    // the same.
    if (SUCCEEDED(site->GetMoniker(OLEGETMONIKER_TEMPFORUSER, OLEWHICHMK_CONTAINER, &moniker)) && moniker &&
        SUCCEEDED(moniker->GetDisplayName(nullptr, nullptr, &name)) && name) {
      CStringW display(name);
      // The name comes from the COM task allocator and is freed here, once display has its own
      // copy.
      CoTaskMemFree(name);
      try {
        q9::Uri uri = q9::CreateUri(Narrow(display));
        m_pageHost = Widen(uri.m_csHost).GetString();
      } catch (...) {
        // An address that cannot be parsed stands in whole for the host, so the trust check is
        // asked about the full display name.
        m_pageHost = display.GetString();
      }
      m_pageUrl = display.GetString();
    }
  }
  m_clientSite = site;
  return S_OK;
}

HRESULT CZRKelphost::GetClientSite(IOleClientSite** site) { return m_clientSite.CopyTo(site); }

// --- the state word ------------------------------------------------------------------

DWORD CZRKelphost::State() const {
  // The result is a snapshot that may be out of date on return; code that must test and change
  // bits in one step holds m_lock itself.
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return m_state;
}

void CZRKelphost::SetStateBits(DWORD set, DWORD clear) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // clear is applied last, so a bit named in both ends up cleared: 0x4 with set 0x3 and clear 0x1
  // becomes 0x7, then 0x6.
  m_state = (m_state | set) & ~clear;
}

std::size_t CZRKelphost::PendingCount() const {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  return m_pendingParameters.size();
}

HRESULT CZRKelphost::GetContainerState(DWORD* state) {
  if (!state) return E_POINTER;
  *state = State();
  return S_OK;
}

// --- the component install ------------------------------------------------------------

HRESULT CZRKelphost::LoadHost() {
  static const char* kWhere = "CZRKelphost::LoadHost";
  // A page the user does not trust makes the control install nothing.
  if (!m_trusted) {
    Q9LOG_ERROR(kWhere, kNotTrusted);
    Failed(CComBSTR(Widen(kNotTrusted).GetString()), 0, FALSE);
    return E_ACCESSDENIED;
  }
  // The updater's download messages reach the control window through the message layer.
  SetUpdaterPostMessage([](HWND w, UINT m, WPARAM wp, LPARAM lp) { PostMessage(w, m, wp, lp); });
  m_updater.m_hWnd = m_hWnd;
  m_updater.m_strServerHost = Text(m_pageHost);
  CString installed;
  USmartUpdateEx::ReadInstalledPath(installed, q9kelphost::CStringFromCLSID(CLSID_ZRKelphost), CString());
  // /opt/k/lib.so has its last slash at 6, which gives the folder /opt/k. An empty path gives -1
  // and an empty folder, which is passed on as null.
  int slash = installed.ReverseFind('/');
  CString folder = slash >= 0 ? installed.Left(slash) : CString();
  CString clsid = Text(m_hostClsid), codebase = Text(m_hostCodebase), session = Text(m_sessionId);
  // The pointer returned belongs to the string passed in, so the strings are named locals that
  // outlive the InstallControl call.
  auto orNull = [](const CString& t) { return t.IsEmpty() ? nullptr : t.GetString(); };
  // The control goes along as a bare pointer, which holds because FinalRelease ends the worker
  // before the object is gone. A result of 0 is not yet the outcome, which arrives through
  // InstallCompleteCallback.
  int rc = m_updater.InstallControl(orNull(clsid), orNull(codebase), orNull(folder), orNull(session),
                                    &CZRKelphost::InstallCompleteCallback, this);
  if (rc != 0) {
    Q9LOG_ERROR(kWhere, "Failed to install control");
    Failed(CComBSTR(Widen(LoadText(IDS_ERROR_DOWNLOADING_FILES)).GetString()), 0, FALSE);
    return E_INVALIDARG;
  }
  return S_OK;
}

void CZRKelphost::InstallCompleteCallback(int result, const char* clsid, void* context) {
  if (!context) {
    Q9LOG_WARN("CZRKelphost::InstallCompleteCallback", "Invalid arguments");
    return;
  }
  // Exceptions end here, since the updater calls this through a plain function pointer and is not
  // to have one pass through it.
  try {
    static_cast<CZRKelphost*>(context)->InstallComplete(result, clsid);
  } catch (...) {
    Q9LOG_ERROR("CZRKelphost::InstallCompleteCallback", "EXCEPTION - InstallCompleteCallback");
  }
}

void CZRKelphost::InstallComplete(int result, const char* clsid) {
  Q9LOG_DETAILF("CZRKelphost::InstallComplete", "Download finished (CLSID: %1, error: %2)", clsid ? clsid : "",
                static_cast<long>(result));
  // Posted so that the calls into the page run in the window's message handling and not inside the
  // updater's callback. The result travels in the LPARAM, and OnMessage casts it back to int.
  PostMessage(m_hWnd, WM_USER_INSTALL_COMPLETE, 0, static_cast<LPARAM>(result));
}

void CZRKelphost::OnDownloadComplete(int result) {
  if (result != 0) {
    Failed(CComBSTR(Widen(LoadText(IDS_ERROR_DOWNLOADING_COMPONENTS)).GetString()), static_cast<HRESULT>(result),
           FALSE);
    return;
  }
  // The decision is taken under m_lock but the call is made after its release, so other threads do
  // not wait for the page's script.
  bool callPage = false;
  {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    m_state |= HostInstalled;
    callPage = (m_state & PageReady) && m_pageScript;
  }
  // The bit is set only if the script call succeeds; otherwise OnInitializePage tries again.
  if (callPage && SUCCEEDED(CallPage(u"OnInitialized", nullptr, 0))) SetStateBits(PageInitialized, 0);
  // Posted even if the page is not ready: OnInitializePage tests the state itself and sets its
  // retry timer.
  PostMessage(m_hWnd, WM_USER_INIT_PAGE, 0, 0);
}

void CZRKelphost::OnDownloadProgress(UINT message, LPARAM value) {
  // DISPPARAMS wants the arguments last first, so args[1] is the script's first parameter and
  // args[0] the second. The end call has a single parameter and therefore passes args[1] alone.
  CComVariant args[2];
  args[1] = CComVariant(u"HOST_DOWNLOAD");
  args[0].vt = VT_I4;
  args[0].lVal = static_cast<LONG>(value);
  if (message == WM_USER_DOWNLOAD_BEGIN)
    CallPage(u"CreateProgressBar", args, 2);
  else if (message == WM_USER_DOWNLOAD_PROGRESS)
    CallPage(u"SetDeltaProgressBar", args, 2);
  else if (message == WM_USER_DOWNLOAD_END)
    CallPage(u"DestroyProgressBar", &args[1], 1);
}

// --- the page initialisation --------------------------------------------------------------

void CZRKelphost::OnInitializePage() {
  if (m_hWnd) KillTimer(m_hWnd, PageInitTimer);
  CComPtr<IPropertyBag2> dictionary;
  {
    std::unique_lock<std::recursive_mutex> hold(m_lock);
    // No new timer is set in these cases, so the polling ends; a set queued later needs its own
    // WM_USER_INIT_PAGE.
    if ((m_state & InitStopped) || m_pendingParameters.empty()) return;
    // The set stays in the queue, and the timer asks again after kPageInitRetryMs.
    if ((m_state & InitDeferred) || !(m_state & PageReady) || !(m_state & HostInstalled)) {
      if (m_hWnd) SetTimer(m_hWnd, PageInitTimer, kPageInitRetryMs, nullptr);
      return;
    }
    if (!(m_state & PageInitialized) && m_pageScript) {
      // The lock is let go while the script runs. The queue may change in that time, so it is
      // tested for empty once more before front is read.
      hold.unlock();
      HRESULT hr = CallPage(u"OnInitialized", nullptr, 0);
      hold.lock();
      if (SUCCEEDED(hr)) m_state |= PageInitialized;
    }
    if (m_pendingParameters.empty()) return;
    // Taking a reference before the pop keeps the set alive outside the queue. One run hands over
    // one set.
    dictionary = m_pendingParameters.front();
    m_pendingParameters.pop_front();
    // Sets handed over while the page was not ready wait behind this one; the
    // retry timer that asked for them has just gone.
    if (!m_pendingParameters.empty() && m_hWnd) PostMessage(m_hWnd, WM_USER_INIT_PAGE, 0, 0);
  }
  // The component is created only for a page the user trusts.
  if (!m_trusted) {
    // The set has already left the queue, so a refused one is not tried again.
    Q9LOG_ERROR("CZRKelphost::OnInitializePage", kNotTrusted);
    Failed(CComBSTR(Widen(kNotTrusted).GetString()), 0, FALSE);
    return;
  }
  // The cast goes down to the concrete class and up through UPropertyArray, whose IDispatch the
  // script is to get. It is valid because LoadProperties queues only CPropertyBag2Ex objects.
  CComVariant arg(static_cast<IDispatch*>(static_cast<UPropertyArray*>(static_cast<CPropertyBag2Ex*>(dictionary.get()))));
  CallPage(u"CreateObject", &arg, 1);
}

HRESULT CZRKelphost::CallPage(const char16_t* name, VARIANT* argsLastFirst, UINT count) {
  // The local reference keeps the script alive should m_pageScript be released during the call.
  // Without a script the caller gets a failure, which leaves PageInitialized unset.
  CComPtr<IDispatch> script = m_pageScript;
  if (!script) return DISP_E_MEMBERNOTFOUND;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  // The name is looked up on each call, so a page that lacks the function yields a failure code
  // and nothing is invoked.
  HRESULT hr = script->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  DISPPARAMS params{argsLastFirst, nullptr, count, 0};
  CComVariant result;
  return script->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
}

// --- the control window ----------------------------------------------------------------

LRESULT CZRKelphost::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // The pointer is the one given to CreateMessageWindow; a message that finds none set is answered
  // with 0.
  auto* self = static_cast<CZRKelphost*>(GetWindowUserData(hwnd));
  return self ? self->OnMessage(message, wParam, lParam) : 0;
}

LRESULT CZRKelphost::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_USER_DOWNLOAD_BEGIN:
    case WM_USER_DOWNLOAD_PROGRESS:
    case WM_USER_DOWNLOAD_END:
      OnDownloadProgress(message, lParam);
      break;
    case WM_USER_INSTALL_COMPLETE:
      OnDownloadComplete(static_cast<int>(lParam));
      break;
    case WM_USER_INIT_PAGE:
      OnInitializePage();
      break;
    case WM_TIMER:
      // Every timer goes to the tray's animation first; the page's timer asks
      // for the page initialisation again.
      if (m_tray) m_tray->OnTimer(wParam);
      if (wParam == PageInitTimer) PostMessage(m_hWnd, WM_USER_INIT_PAGE, 0, 0);
      break;
    default:
      OnContainerMessage(message, wParam, lParam);
      break;
  }
  return 0;
}

HWND CZRKelphost::CreateControlWindow() {
  if (!m_hWnd) {
    m_hWnd = CreateMessageWindow(&CZRKelphost::WindowProc, this);
    // Called by hand after m_hWnd is stored, so that the steps it starts find the window.
    OnCreate();
  }
  return m_hWnd;
}

void CZRKelphost::OnCreate() {
  DWORD state;
  {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // A new window has no finished page, so PageReady is dropped and OnHostInitialized can see it
    // go from clear to set again.
    m_state = (m_state | WindowCreated) & ~PageReady;
    state = m_state;
  }
  if (state & ServedElsewhere) {
    ShowSafeToClose();
    return;
  }
  Redraw();
  // Without parameters nothing starts yet; Load makes up for it when it finds a window but no
  // browser.
  if (state & ParametersLoaded) StartListenerAndTray();
}

void CZRKelphost::ShowSafeToClose() {
  const CString text = LoadText(IDS_SAFE_TO_CLOSE);
  m_statusText = Widen(text).GetString();
  Q9LOG_DETAILF("CZRKelphost::ShowSafeToClose", "Status text: %1", text);
  Redraw();
  FireOnClose();
}

HRESULT CZRKelphost::OnHostInitialized(DWORD set, DWORD clear) {
  // Refused parameters: the page is never marked ready, so every completed
  // page reports the refusal again.
  if ((set & PageReady) && (State() & ParametersFailed)) {
    Failed(CComBSTR(Widen(LoadText(IDS_CANNOT_LOAD_PARAMETERS)).GetString()), 0, FALSE);
    return E_FAIL;
  }
  DWORD before, after;
  {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    // Old and new state are read under one lock, so only the caller that turns PageReady on goes
    // further, and repeated reports of a ready page start no second install.
    before = m_state;
    m_state = (m_state | set) & ~clear;
    after = m_state;
  }
  // The UI page completed: take its script, then go on with the install or the page.
  if ((set & PageReady) && !(before & PageReady)) {
    if (m_browserContainer) {
      CComPtr<IDispatch> document, script;
      m_browserContainer->GetDocument(&document);
      m_browserContainer->GetBrowserWindow(&script);
      m_pageDocument = document;
      // The document is replaced even by null, the script only by a real one.
      if (script) m_pageScript = script;
    }
    // Before the install, its completion will initialise the page; after it, the page is told at
    // once. If the parameters are not loaded either, nothing is done, and Load calls LoadHost
    // itself once it finds window and page ready.
    if ((after & ParametersLoaded) && !(after & HostInstalled)) {
      LoadHost();
    } else if (after & HostInstalled) {
      if (!(after & PageInitialized) && SUCCEEDED(CallPage(u"OnInitialized", nullptr, 0)))
        SetStateBits(PageInitialized, 0);
      PostMessage(m_hWnd, WM_USER_INIT_PAGE, 0, 0);
    }
  }
  return S_OK;
}
