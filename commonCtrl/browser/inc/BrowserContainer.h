// CBrowserContainer: the container of an embedded browser. It creates the
// browser, sites it in place in a window it is given, listens to its events,
// answers its site and document-host questions, and offers the loaded page
// its scripting object (window.external, IBrowserContainer): log display and
// switch, proxy settings, installed component versions, window and
// notification control, and dictionaries. Requests that belong to a hosting
// control go to the host's IKelphostContainer (SetHost); without a host each
// such member answers its missing-host result.
//
// CInternetSecurityManagerImpl: the security manager the container hands the
// browser; it decides URL actions for the one host the hosting control trusts
// and leaves every other URL to the zones.
//
// Everything runs on the browser's (GUI) thread.
#pragma once

#include "BrowserIfc.h"
#include "com/ccombstr.h"
#include "com/object.h"
#include "com/runtime.h"
#include "dlg/dialog.h"
#include "m_strings.h"
#include "webview/ole.h"

class CBrowserContainer : public q9com::ObjectRoot,
                          public q9com::IDispatchImpl<IBrowserContainer>,
                          public IServiceProvider,
                          public IOleClientSite,
                          public IOleContainer,
                          public IOleInPlaceSite,
                          public IDocHostUIHandler,
                          public IDocHostShowUI,
                          public IKelphostClient {
 public:
  // A text argument may hold at most this many characters.
  static constexpr UINT kMaxText = 10240;
  // The messages reported through the host's Failed.
  static constexpr UINT IDS_CANNOT_CREATE_UI = 1001;
  static constexpr UINT IDS_CANNOT_INITIALIZE_UI = 1002;
  static constexpr UINT IDS_CANNOT_ACTIVATE_UI = 1003;
  static constexpr UINT IDS_CANNOT_ADVISE = 1004;
  static constexpr UINT IDS_CANNOT_DISPLAY_UI = 1005;
  static constexpr UINT IDS_NO_DOCUMENT = 1008;
  static constexpr UINT IDS_NO_SCRIPT = 1009;

  // The module whose string table holds the messages above (null: the
  // built-in texts). Each deliverable carries its own copy of this class.
  static HINSTANCE s_hResourceModule;

  CBrowserContainer();
  virtual ~CBrowserContainer();
  void* GetInterface(REFIID riid);
  void FinalRelease();

  // A new container, handed out as IKelphostClient with one reference.
  static HRESULT CreateInstance(IKelphostClient** out);

  // --- IDispatch: the browser's events and the ambient download control
  // arrive here beside the page's calls.
  HRESULT Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* argError) override;

  // --- IBrowserContainer
  HRESULT OnHostClose() override;
  HRESULT OnHostConnected(BSTR szID) override;
  HRESULT DocumentComplete(IDispatch* pDisp, VARIANT* URL) override;
  HRESULT NavigateError(IDispatch* pDisp, VARIANT* URL, VARIANT* TargetFrameName, VARIANT* StatusCode,
                        VARIANT_BOOL* Cancel) override;
  HRESULT BeforeNavigate2(IDispatch* pDisp, VARIANT* URL, VARIANT* Flags, VARIANT* TargetFrameName,
                          VARIANT* PostData, VARIANT* Headers, VARIANT_BOOL* Cancel) override;
  HRESULT NewWindow2(IDispatch** ppDisp, VARIANT_BOOL* Cancel) override;
  HRESULT TitleChange(BSTR szText) override;
  HRESULT get_OnAmbientDLControl(LONG* pVal) override;
  HRESULT ShowLogFile() override;
  HRESULT ShowRoutingTable() override;
  HRESULT ShowIPConfiguration() override;
  HRESULT get_IsLogEnabled(LONG* pVal) override;
  HRESULT put_IsLogEnabled(LONG newVal) override;
  HRESULT get_ProxySettings(SHORT* pVal) override;
  HRESULT put_ProxySettings(SHORT newVal) override;
  HRESULT get_ProxyHost(BSTR* pVal) override;
  HRESULT put_ProxyHost(BSTR newVal) override;
  HRESULT get_ProxyPort(SHORT* pVal) override;
  HRESULT put_ProxyPort(SHORT newVal) override;
  HRESULT get_PACUrl(BSTR* pVal) override;
  HRESULT put_PACUrl(BSTR newVal) override;
  HRESULT OnEnterModalUI(LONG bEnter) override;
  HRESULT CreateArray(IDispatch** pDisp) override;
  HRESULT ShowWindow(INT nCmdShow) override;
  HRESULT GetVersion(BSTR guid, BSTR* pVal) override;
  HRESULT ShowNotification(LONG eventType, BSTR resId) override;

  // --- IKelphostClient
  HRESULT SetHost(IUnknown* host) override;
  HRESULT CreateUserInterface(BSTR url) override;
  HRESULT GetWebBrowser(IWebBrowser2** browser) override;
  HRESULT GetDocument(IDispatch** document) override;
  HRESULT GetBrowserWindow(IDispatch** window) override;
  HRESULT Stop() override;

  // --- IServiceProvider
  HRESULT QueryService(REFGUID service, REFIID riid, void** object) override;

  // --- IOleClientSite
  HRESULT SaveObject() override;
  HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) override;
  HRESULT GetContainer(IOleContainer** container) override;
  HRESULT ShowObject() override;
  HRESULT OnShowWindow(BOOL show) override;
  HRESULT RequestNewObjectLayout() override;

  // --- IOleContainer
  HRESULT ParseDisplayName(IBindCtx* context, LPOLESTR name, ULONG* eaten, IMoniker** moniker) override;
  HRESULT EnumObjects(DWORD flags, IEnumUnknown** objects) override;
  HRESULT LockContainer(BOOL lock) override;

  // --- IOleWindow / IOleInPlaceSite
  HRESULT GetWindow(HWND* window) override;
  HRESULT ContextSensitiveHelp(BOOL enter) override;
  HRESULT CanInPlaceActivate() override;
  HRESULT OnInPlaceActivate() override;
  HRESULT OnUIActivate() override;
  HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, RECT* position, RECT* clip,
                           OLEINPLACEFRAMEINFO* frameInfo) override;
  HRESULT Scroll(SIZE extent) override;
  HRESULT OnUIDeactivate(BOOL undoable) override;
  HRESULT OnInPlaceDeactivate() override;
  HRESULT DiscardUndoState() override;
  HRESULT DeactivateAndUndo() override;
  HRESULT OnPosRectChange(const RECT* position) override;

  // --- IDocHostUIHandler
  HRESULT ShowContextMenu(DWORD id, POINT* point, IUnknown* commandTarget, IDispatch* object) override;
  HRESULT GetHostInfo(DOCHOSTUIINFO* info) override;
  HRESULT ShowUI(DWORD id, IOleInPlaceActiveObject* active, IOleCommandTarget* target, IOleInPlaceFrame* frame,
                 IOleInPlaceUIWindow* document) override;
  HRESULT HideUI() override;
  HRESULT UpdateUI() override;
  HRESULT EnableModeless(BOOL enable) override;
  HRESULT OnDocWindowActivate(BOOL activate) override;
  HRESULT OnFrameWindowActivate(BOOL activate) override;
  HRESULT ResizeBorder(const RECT* border, IOleInPlaceUIWindow* window, BOOL frameWindow) override;
  HRESULT TranslateAccelerator(MSG* message, const GUID* group, DWORD command) override;
  HRESULT GetOptionKeyPath(LPOLESTR* key, DWORD reserved) override;
  HRESULT GetDropTarget(IDropTarget* target, IDropTarget** replacement) override;
  HRESULT GetExternal(IDispatch** external) override;
  HRESULT TranslateUrl(DWORD translate, LPOLESTR url, LPOLESTR* translated) override;
  HRESULT FilterDataObject(IDataObject* object, IDataObject** filtered) override;

  // --- IDocHostShowUI
  HRESULT ShowMessage(HWND window, LPOLESTR text, LPOLESTR caption, DWORD type, LPOLESTR helpFile,
                      DWORD helpContext, LRESULT* result) override;
  HRESULT ShowHelp(HWND window, LPOLESTR helpFile, UINT command, DWORD data, POINT mouse, IDispatch* hit) override;

  // The window the browser is sited in (set by the owner before CreateUserInterface).
  void SetParentWindow(HWND window) { m_hWndParent = window; }
  HWND GetParentWindow() const { return m_hWndParent; }

  // The known components of GetVersion, upper case with braces.
  static const char* const kVersionComponents[11];
  // GetVersion's form of an identifier: upper case, every "CLSID:" removed,
  // wrapped in braces unless it begins with one.
  static CString NormalizeComponentId(const CString& text);

 protected:
  // The host's container interface of the version asked for (null when there is none).
  template <class I>
  CComPtr<I> HostContainer() const {
    CComPtr<I> c;
    if (m_spHost) m_spHost->QueryInterface(I::iid, reinterpret_cast<void**>(&c));
    return c;
  }
  // Reports a failure to the host's Failed (when a host with the container interface is set).
  void ReportFailure(UINT messageId, HRESULT result, const CString& suffix = CString());
  // The message text: the module's string table, else the built-in text.
  static CString LoadMessage(UINT id);
  // The registry key of the proxy values, from the host (null when there is none); the caller closes it.
  HKEY LoggingKey() const;
  // The window the browser is sited in: the parent-window field, else the host's IOleWindow.
  HRESULT HostWindow(HWND* window) const;
  HRESULT CleanupHTMLDocument();
  // Reads a proxy number or text for the proxy properties' getters.
  SHORT ReadProxyNumber(const char* name, DWORD fallback) const;
  BSTR ReadProxyText(const char* name) const;

  CComPtr<IWebBrowser2> m_spWebBrowser;
  CComPtr<IOleInPlaceObject> m_spInPlaceObject;
  CComPtr<IOleInPlaceActiveObject> m_spInPlaceActiveObject;
  CComPtr<IOleCommandTarget> m_spCommandTarget;
  CComPtr<IDispatch> m_spDocument;
  CComPtr<IDispatch> m_spScript;
  CComPtr<IUnknown> m_spHost;
  DWORD m_dwHostUIFlags = DOCHOSTUIFLAG_ENABLE_REDIRECT_NOTIFICATION;
  DWORD m_dwAdviseCookie = 0;
  LONG m_lDownloadControl = 0x70;  // DLCTL_DLIMAGES | DLCTL_VIDEOS | DLCTL_BGSOUNDS
  DWORD m_dwClassContext = CLSCTX_INPROC_SERVER;
  CLSID m_clsidBrowser = CLSID_WebBrowser;
  HWND m_hWndParent = nullptr;
  RECT m_rcPos{};
  RECT m_rcClip{};
  bool m_bSubclass = true;
  DWORD m_dwState = 0;  // bit 0: the browser is in-place active
};

// The security manager of the container: URL actions for the trusted host.
class CInternetSecurityManagerImpl : public q9com::ObjectRoot, public IInternetSecurityManager {
 public:
  virtual ~CInternetSecurityManagerImpl() = default;
  void* GetInterface(REFIID riid);

  // A new manager trusting 'host' (null or empty: none), as the interface asked for.
  static HRESULT Create(BSTR trustedHost, REFIID riid, void** object);

  HRESULT SetSecuritySite(IInternetSecurityMgrSite* site) override;
  HRESULT GetSecuritySite(IInternetSecurityMgrSite** site) override;
  HRESULT MapUrlToZone(LPCWSTR url, DWORD* zone, DWORD flags) override;
  HRESULT GetSecurityId(LPCWSTR url, BYTE* id, DWORD* idSize, DWORD_PTR reserved) override;
  HRESULT ProcessUrlAction(LPCWSTR url, DWORD action, BYTE* policy, DWORD policySize, BYTE* context,
                           DWORD contextSize, DWORD flags, DWORD reserved) override;
  HRESULT QueryCustomPolicy(LPCWSTR url, REFGUID key, BYTE** policy, DWORD* policySize, BYTE* context,
                            DWORD contextSize, DWORD reserved) override;
  HRESULT SetZoneMapping(DWORD zone, LPCWSTR pattern, DWORD flags) override;
  HRESULT GetZoneMappings(DWORD zone, IEnumString** patterns, DWORD flags) override;

  CComBSTR m_bstrTrustedHost;
};
