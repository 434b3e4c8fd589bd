// The container's answers to the browser's site and document-host questions,
// and the URL-action policy of the security manager it hands out.
#include <strings.h>

#include <cstring>

#include "BrowserContainer.h"
#include "Uri.h"
#include "m_exception.h"
#include "msg/window.h"
#include "webview/webview.h"
#include "win/codepage.h"

// --- IServiceProvider ----------------------------------------------------------------

HRESULT CBrowserContainer::QueryService(REFGUID service, REFIID riid, void** object) {
  // The pointer is cleared before the tests that can refuse, so a caller sees null whenever the
  // service or the interface is turned down.
  if (!object) return E_POINTER;
  *object = nullptr;
  // The security manager is the one service offered. The interface asked for is not checked here;
  // Create passes it to the new object, which accepts or refuses it.
  if (service != SID_SInternetSecurityManager) return E_NOINTERFACE;
  // The host stores the name of the server it trusts for its page.
  CComBSTR trusted;
  // A missing host or a failed call is no error: the name stays empty, the manager is still
  // created, and its ProcessUrlAction then leaves each decision to the system.
  if (CComPtr<IKelphostContainer> host = HostContainer<IKelphostContainer>()) {
    BSTR stored = nullptr;
    // Attach takes over the string without copying it, so the local frees it on return. After a
    // failure it is freed by hand, which also works when it is still null.
    if (SUCCEEDED(host->GetStoredParameter(&stored))) trusted.Attach(stored);
    else SysFreeString(stored);
  }
  // Create keeps its own copy of the name, so the local string may go when this returns.
  return CInternetSecurityManagerImpl::Create(trusted, riid, object);
}

// --- IOleClientSite --------------------------------------------------------------------

HRESULT CBrowserContainer::SaveObject() { return E_NOTIMPL; }

HRESULT CBrowserContainer::GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) {
  // This object has no moniker of its own. It goes from the host control to that control's client
  // site and passes on the moniker that site gives.
  CComPtr<IKelphostContainer> host = HostContainer<IKelphostContainer>();
  if (!host) return E_FAIL;
  CComPtr<IOleObject> object;
  HRESULT hr = host->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&object));
  if (FAILED(hr)) return hr;
  CComPtr<IOleClientSite> site;
  hr = object->GetClientSite(&site);
  if (FAILED(hr)) return hr;
  // GetClientSite can succeed and still yield null when no site is set, so the result code alone
  // is not enough before the call below.
  if (!site) return E_FAIL;
  return site->GetMoniker(assign, which, moniker);
}

HRESULT CBrowserContainer::GetContainer(IOleContainer** container) {
  if (!container) return E_POINTER;
  *container = static_cast<IOleContainer*>(this);
  (*container)->AddRef();
  return S_OK;
}

HRESULT CBrowserContainer::ShowObject() { return E_NOTIMPL; }
HRESULT CBrowserContainer::OnShowWindow(BOOL) { return E_NOTIMPL; }
HRESULT CBrowserContainer::RequestNewObjectLayout() { return S_OK; }

// --- IOleContainer -----------------------------------------------------------------------

// Display names name monikers, and this platform has no moniker namespace to
// parse them into.
HRESULT CBrowserContainer::ParseDisplayName(IBindCtx*, LPOLESTR, ULONG* eaten, IMoniker** moniker) {
  if (eaten) *eaten = 0;
  if (moniker) *moniker = nullptr;
  return E_NOTIMPL;
}

HRESULT CBrowserContainer::EnumObjects(DWORD, IEnumUnknown** objects) {
  if (objects) *objects = nullptr;
  return E_NOTIMPL;
}

// The lock counts on the whole module and not on this object, so a TRUE call needs a matching
// FALSE call or the module stays locked.
HRESULT CBrowserContainer::LockContainer(BOOL lock) {
  if (lock) q9com::ModuleLock();
  else q9com::ModuleUnlock();
  return S_OK;
}

// --- IOleWindow / IOleInPlaceSite ---------------------------------------------------------

HRESULT CBrowserContainer::GetWindow(HWND* window) {
  if (!window) return E_POINTER;
  // The stored handle counts only while the system or q9web still knows it as a window; otherwise
  // the question goes on to the host's own window.
  if (m_hWndParent && (IsWindow(m_hWndParent) || q9web::IsBoundWindow(m_hWndParent))) {
    *window = m_hWndParent;
    return S_OK;
  }
  CComPtr<IKelphostContainer> host = HostContainer<IKelphostContainer>();
  if (!host) return E_POINTER;
  CComPtr<IOleWindow> w;
  HRESULT hr = host->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&w));
  if (FAILED(hr)) return hr;
  return w->GetWindow(window);
}

HRESULT CBrowserContainer::ContextSensitiveHelp(BOOL) { return E_NOTIMPL; }
// S_OK permits in-place activation; S_FALSE would refuse it.
HRESULT CBrowserContainer::CanInPlaceActivate() { return S_OK; }

HRESULT CBrowserContainer::OnInPlaceActivate() {
  // Bit 0 records that the browser is active in place. OnInPlaceDeactivate clears it, and both
  // leave the other bits as they are.
  m_dwState |= 1;
  return S_OK;
}

HRESULT CBrowserContainer::OnUIActivate() { return S_OK; }

HRESULT CBrowserContainer::GetWindowContext(IOleInPlaceFrame**, IOleInPlaceUIWindow**, RECT* position, RECT* clip,
                                            OLEINPLACEFRAMEINFO*) {
  if (!position || !clip) return E_POINTER;
  // A nonzero left or right edge marks the stored rectangle as set: (0, 0, 640, 480) is used
  // because right is 640.
  if (m_rcPos.left != 0 || m_rcPos.right != 0) {
    *position = m_rcPos;
    *clip = m_rcClip;
    return S_OK;
  }
  // With no rectangle stored, the browser gets the whole client area of the parent window, or of
  // the host's window when there is no parent.
  HWND window = m_hWndParent;
  if (!window) {
    CComPtr<IKelphostContainer> host = HostContainer<IKelphostContainer>();
    if (!host) return E_FAIL;
    CComPtr<IOleWindow> w;
    HRESULT hr = host->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&w));
    if (FAILED(hr)) return hr;
    hr = w->GetWindow(&window);
    if (FAILED(hr)) return hr;
  }
  // Starting from zeros gives an empty rectangle if the call below writes nothing.
  RECT client{};
  q9web::GetClientRect(window, &client);
  *position = client;
  *clip = client;
  return S_OK;
}

HRESULT CBrowserContainer::Scroll(SIZE) { return S_OK; }
HRESULT CBrowserContainer::OnUIDeactivate(BOOL) { return S_OK; }

HRESULT CBrowserContainer::OnInPlaceDeactivate() {
  m_dwState &= ~1u;
  return S_OK;
}

HRESULT CBrowserContainer::DiscardUndoState() { return E_NOTIMPL; }
HRESULT CBrowserContainer::DeactivateAndUndo() { return E_NOTIMPL; }

// The new rectangle is in the host window's client coordinates and so is the
// stored one: no screen offset enters it. Its right and bottom are edges, not
// sizes (the web view passes the page's geometry as a rectangle); a zero
// value leaves that edge as it was.
HRESULT CBrowserContainer::OnPosRectChange(const RECT* r) {
  if (!r) return E_POINTER;
  // Each edge is merged separately. With (10, 10, 210, 110) stored, a new (0, 20, 310, 0) gives
  // (10, 20, 310, 110), so the window goes to 10, 20 with width 300 and height 90.
  if (r->left) m_rcPos.left = r->left;
  if (r->top) m_rcPos.top = r->top;
  if (r->right) m_rcPos.right = r->right;
  if (r->bottom) m_rcPos.bottom = r->bottom;
  // Without a parent window nothing moves, but the stored rectangle is still there for
  // GetWindowContext to hand out later.
  if (m_hWndParent)
    q9web::MoveWindow(m_hWndParent, m_rcPos.left, m_rcPos.top, m_rcPos.right - m_rcPos.left,
                      m_rcPos.bottom - m_rcPos.top);
  return S_OK;
}

// --- IDocHostUIHandler ----------------------------------------------------------------------

// Only selected text gets the browser's own menu; everywhere else there is none.
HRESULT CBrowserContainer::ShowContextMenu(DWORD id, POINT*, IUnknown*, IDispatch*) {
  // S_OK says the host has dealt with the menu, so the browser shows nothing; S_FALSE lets it show
  // its own.
  return id == CONTEXT_MENU_TEXTSELECT ? S_FALSE : S_OK;
}

HRESULT CBrowserContainer::GetHostInfo(DOCHOSTUIINFO* info) {
  if (!info) return E_POINTER;
  // Clearing the whole structure also leaves the style sheet and namespace pointers null, so the
  // host adds neither to the page.
  std::memset(info, 0, sizeof *info);
  info->cbSize = 20;
  info->dwFlags = m_dwHostUIFlags;
  info->dwDoubleClick = DOCHOSTUIDBLCLK_DEFAULT;
  return S_OK;
}

HRESULT CBrowserContainer::ShowUI(DWORD, IOleInPlaceActiveObject*, IOleCommandTarget*, IOleInPlaceFrame*,
                                  IOleInPlaceUIWindow*) {
  return E_NOTIMPL;
}
HRESULT CBrowserContainer::HideUI() { return E_NOTIMPL; }
HRESULT CBrowserContainer::UpdateUI() { return E_NOTIMPL; }
HRESULT CBrowserContainer::EnableModeless(BOOL) { return E_NOTIMPL; }
HRESULT CBrowserContainer::OnDocWindowActivate(BOOL) { return E_NOTIMPL; }
HRESULT CBrowserContainer::OnFrameWindowActivate(BOOL) { return E_NOTIMPL; }
HRESULT CBrowserContainer::ResizeBorder(const RECT*, IOleInPlaceUIWindow*, BOOL) { return E_NOTIMPL; }
// S_FALSE says the key was not handled here, so the browser goes on to process it itself.
HRESULT CBrowserContainer::TranslateAccelerator(MSG*, const GUID*, DWORD) { return S_FALSE; }
HRESULT CBrowserContainer::GetOptionKeyPath(LPOLESTR*, DWORD) { return E_NOTIMPL; }
HRESULT CBrowserContainer::GetDropTarget(IDropTarget*, IDropTarget**) { return E_NOTIMPL; }

// Page script reaches the returned object as window.external, so what IBrowserContainer exposes
// through IDispatch is callable from the page. The added reference belongs to the caller.
HRESULT CBrowserContainer::GetExternal(IDispatch** external) {
  if (!external) return E_POINTER;
  *external = static_cast<IBrowserContainer*>(this);
  (*external)->AddRef();
  return S_OK;
}

HRESULT CBrowserContainer::TranslateUrl(DWORD, LPOLESTR, LPOLESTR*) { return E_NOTIMPL; }

HRESULT CBrowserContainer::FilterDataObject(IDataObject*, IDataObject** filtered) {
  if (!filtered) return E_POINTER;
  *filtered = nullptr;
  // S_FALSE with a null result tells the browser to keep using its own data object.
  return S_FALSE;
}

// --- IDocHostShowUI --------------------------------------------------------------------------

HRESULT CBrowserContainer::ShowMessage(HWND, LPOLESTR, LPOLESTR, DWORD, LPOLESTR, DWORD, LRESULT*) { return S_FALSE; }
// S_OK counts the help request as handled, so the browser opens no help. ShowMessage above answers
// S_FALSE instead, which leaves the message box to the browser.
HRESULT CBrowserContainer::ShowHelp(HWND, LPOLESTR, UINT, DWORD, POINT, IDispatch*) { return S_OK; }

// --- the security manager ----------------------------------------------------------------------

namespace {

constexpr BYTE kAllow = 0;     // URLPOLICY_ALLOW
constexpr BYTE kDisallow = 3;  // URLPOLICY_DISALLOW

// The policy of an action on the trusted host: allow, disallow, or none (the system decides).
int PolicyOf(DWORD action) {
  switch (action) {
    case 0x1200:  // URLACTION_ACTIVEX_RUN
    case 0x1208:
    case 0x1400:  // URLACTION_SCRIPT_RUN
    case 0x1405:  // URLACTION_SCRIPT_SAFE_ACTIVEX
    case 0x1A03:  // URLACTION_COOKIES_SESSION
      return kAllow;
    case 0x1001:  // URLACTION_DOWNLOAD_SIGNED_ACTIVEX
    case 0x1004:  // URLACTION_DOWNLOAD_UNSIGNED_ACTIVEX
    case 0x1201:
    case 0x1202:
    case 0x1203:  // the ActiveX safety overrides
    case 0x1604:  // URLACTION_HTML_FONT_DOWNLOAD
    case 0x1605:  // URLACTION_HTML_JAVA_RUN
    case 0x1800:  // URLACTION_SHELL_INSTALL_DTITEMS
    case 0x1802:
    case 0x1803:
    case 0x1804:
    case 0x1805:
    case 0x1806:  // shell move or copy, file download, verb, web-view verb, shell execute
      return kDisallow;
    default:
      // The value must be negative because allow is 0; ProcessUrlAction tests for below zero to
      // recognise an action without a policy.
      return -1;
  }
}

}  // namespace

void* CInternetSecurityManagerImpl::GetInterface(REFIID riid) {
  // Both identifiers give the same pointer, as COM identity requires for IUnknown. A null return
  // means the interface is not supported.
  if (riid == IID_IUnknown || riid == IID_IInternetSecurityManager) return static_cast<IInternetSecurityManager*>(this);
  return nullptr;
}

HRESULT CInternetSecurityManagerImpl::Create(BSTR trustedHost, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  q9com::Object<CInternetSecurityManagerImpl>* p = nullptr;
  HRESULT hr = q9com::Object<CInternetSecurityManagerImpl>::CreateInstance(&p);
  if (FAILED(hr)) return hr;
  // This temporary reference holds the object through QueryInterface. After the Release below, the
  // caller's reference keeps it alive; if the interface was refused, nothing does and the object
  // goes.
  p->AddRef();
  // A null string has length 0, so null and empty names both leave the member empty.
  if (SysStringLen(trustedHost)) p->m_bstrTrustedHost = CComBSTR(trustedHost, SysStringLen(trustedHost));
  hr = p->QueryInterface(riid, object);
  p->Release();
  return hr;
}

// With "games" stored, a URL on host "GAMES" gets 0 and S_OK for action 0x1400, and 3 and S_FALSE
// for 0x1604. An action PolicyOf does not list, or a URL on another host, gets
// INET_E_DEFAULT_ACTION.
HRESULT CInternetSecurityManagerImpl::ProcessUrlAction(LPCWSTR url, DWORD action, BYTE* policy, DWORD policySize,
                                                       BYTE*, DWORD, DWORD, DWORD) {
  // The test for an empty stored name must come first, since an empty name would compare equal to
  // the empty host of a URL that has none.
  if (!url || !m_bstrTrustedHost.Length()) return INET_E_DEFAULT_ACTION;
  int scheme = 0;
  CString host, path;
  std::uint32_t port = 0;
  bool split = false;
  // A UException must not leave a COM method, so it is caught here and counts as a URL that could
  // not be split.
  try {
    split = ParseURL_WININET(CString(WideToUtf8(url).c_str()), scheme, host, path, port, false);
  } catch (const UException&) {
    split = false;
  }
  std::string trusted = WideToUtf8(m_bstrTrustedHost);
  // Both names are UTF-8 by now and are compared whole, ignoring letter case, so a subdomain of
  // the stored host does not match. The buffer must hold a full DWORD or nothing is written.
  if (!split || ::strcasecmp(host.GetString(), trusted.c_str()) != 0 || !policy || policySize < sizeof(DWORD))
    return INET_E_DEFAULT_ACTION;
  int decided = PolicyOf(action);
  if (decided < 0) return INET_E_DEFAULT_ACTION;
  DWORD value = static_cast<DWORD>(decided);
  // The policy goes out as a four-byte DWORD, not a single byte. It is copied bytewise because a
  // BYTE buffer need not be aligned for a DWORD.
  std::memcpy(policy, &value, sizeof value);
  // Both results are success codes and both mean the policy was written, so a caller has to
  // compare with S_OK, not use SUCCEEDED, to tell allow from disallow.
  return decided == kAllow ? S_OK : S_FALSE;
}

// Everything else is the system's: the URL-moniker code falls back to the zones.
HRESULT CInternetSecurityManagerImpl::SetSecuritySite(IInternetSecurityMgrSite*) { return INET_E_DEFAULT_ACTION; }
HRESULT CInternetSecurityManagerImpl::GetSecuritySite(IInternetSecurityMgrSite**) { return INET_E_DEFAULT_ACTION; }
HRESULT CInternetSecurityManagerImpl::MapUrlToZone(LPCWSTR, DWORD*, DWORD) { return INET_E_DEFAULT_ACTION; }
HRESULT CInternetSecurityManagerImpl::GetSecurityId(LPCWSTR, BYTE*, DWORD*, DWORD_PTR) { return INET_E_DEFAULT_ACTION; }
// Custom policies are not answered even for the stored host; among the methods here only
// ProcessUrlAction consults that name.
HRESULT CInternetSecurityManagerImpl::QueryCustomPolicy(LPCWSTR, REFGUID, BYTE**, DWORD*, BYTE*, DWORD, DWORD) {
  return INET_E_DEFAULT_ACTION;
}
HRESULT CInternetSecurityManagerImpl::SetZoneMapping(DWORD, LPCWSTR, DWORD) { return INET_E_DEFAULT_ACTION; }
HRESULT CInternetSecurityManagerImpl::GetZoneMappings(DWORD, IEnumString**, DWORD) { return INET_E_DEFAULT_ACTION; }
