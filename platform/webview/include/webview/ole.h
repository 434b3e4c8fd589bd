// The interfaces between an embedded browser and its container: the browser
// object (IWebBrowser2 and the parts of in-place activation the container
// uses), the container's site interfaces the browser asks (client site, in-place
// site, document host) and the page document. Only what the suite uses; types
// that nothing here needs stay declared without a body.
#pragma once

#include "com/connpt.h"
#include "com/dispatch.h"
#include "com/urlmon.h"
#include "win/types.h"

struct IMoniker;
struct IBindCtx;
struct IEnumUnknown;
struct IOleInPlaceFrame;
struct IOleInPlaceUIWindow;
struct IOleInPlaceActiveObject;
struct IOleCommandTarget;
struct IDropTarget;
struct IDataObject;
struct MSG;
struct OLEINPLACEFRAMEINFO;
struct SIZE {
  LONG cx;
  LONG cy;
};

inline constexpr CLSID CLSID_WebBrowser = q9com::MakeGuid("8856F961-340A-11D0-A96B-00C04FD705A2");
inline constexpr IID IID_IWebBrowser2 = q9com::MakeGuid("D30C1661-CDAF-11D0-8A3E-00C04FC9E26E");
inline constexpr IID DIID_DWebBrowserEvents2 = q9com::MakeGuid("34A715A0-6587-11D0-924A-0020AFC7AC4D");
inline constexpr IID IID_IOleObject = q9com::MakeGuid("00000112-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleWindow = q9com::MakeGuid("00000114-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleInPlaceObject = q9com::MakeGuid("00000113-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleClientSite = q9com::MakeGuid("00000118-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleContainer = q9com::MakeGuid("0000011B-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleInPlaceSite = q9com::MakeGuid("00000119-0000-0000-C000-000000000046");
inline constexpr IID IID_IDocHostUIHandler = q9com::MakeGuid("BD3F23C0-D43E-11CF-893B-00AA00BDCE1A");
inline constexpr IID IID_IDocHostShowUI = q9com::MakeGuid("C4D244B0-D43E-11CF-893B-00AA00BDCE1A");
// The host's own answer to a script prompt (the engine's box otherwise).
inline constexpr IID IID_IDocHostShowPrompt = q9com::MakeGuid("6C2F1A7E-3B5D-4E8A-9C41-2D7E5B0A9F13");
inline constexpr IID IID_IProfferService = q9com::MakeGuid("CB728B20-F786-11CE-92AD-00AA00A74CD0");
inline constexpr IID IID_IOleInPlaceActiveObject = q9com::MakeGuid("00000117-0000-0000-C000-000000000046");
inline constexpr IID IID_IOleCommandTarget = q9com::MakeGuid("B722BCCB-4E68-101B-A2BC-00AA00404770");
inline constexpr IID IID_IHTMLDocument2 = q9com::MakeGuid("332C4425-26CB-11D0-B483-00C04FD90119");
inline constexpr IID IID_IObjectWithSite = q9com::MakeGuid("FC4801A3-2BA9-11CF-A229-00AA003D7352");
inline constexpr GUID SID_SProfferService = IID_IProfferService;
inline constexpr GUID SID_SInternetSecurityManager = IID_IInternetSecurityManager;
// The services through which a hosted control finds the browser program that
// hosts it: the top-level browser's service provider, then its browser object.
inline constexpr GUID SID_STopLevelBrowser = q9com::MakeGuid("4C96BE40-915C-11CF-99D3-00AA004AE837");
inline constexpr GUID SID_SWebBrowserApp = q9com::MakeGuid("0002DF05-0000-0000-C000-000000000046");

constexpr LONG OLEIVERB_INPLACEACTIVATE = -5;
constexpr LONG OLEIVERB_UIACTIVATE = -4;
// Navigate flags the browser follows: the page is fetched from its server,
// never from the browser's cache (the other flags are accepted and ignored).
constexpr LONG navNoReadFromCache = 0x4;
constexpr LONG navNoWriteToCache = 0x8;
constexpr DWORD DOCHOSTUIFLAG_ENABLE_REDIRECT_NOTIFICATION = 0x04000000;
constexpr DWORD DOCHOSTUIDBLCLK_DEFAULT = 0;
constexpr DWORD CONTEXT_MENU_DEFAULT = 0;
constexpr DWORD CONTEXT_MENU_IMAGE = 1;
constexpr DWORD CONTEXT_MENU_CONTROL = 2;
constexpr DWORD CONTEXT_MENU_TEXTSELECT = 4;
constexpr DWORD CONTEXT_MENU_ANCHOR = 5;
constexpr DWORD URLACTION_SHELL_FILE_DOWNLOAD = 0x1803;
constexpr DWORD URLACTION_SHELL_POPUPMGR = 0x2104;

// The dispids of DWebBrowserEvents2 that the browser fires.
constexpr DISPID DISPID_BEFORENAVIGATE2 = 250;
constexpr DISPID DISPID_NEWWINDOW2 = 251;
constexpr DISPID DISPID_NAVIGATECOMPLETE2 = 252;
constexpr DISPID DISPID_DOCUMENTCOMPLETE = 259;
constexpr DISPID DISPID_NAVIGATEERROR = 271;
constexpr DISPID DISPID_TITLECHANGE = 113;
constexpr DISPID DISPID_AMBIENT_DLCONTROL = -5512;

enum READYSTATE : LONG {
  READYSTATE_UNINITIALIZED = 0,
  READYSTATE_LOADING = 1,
  READYSTATE_LOADED = 2,
  READYSTATE_INTERACTIVE = 3,
  READYSTATE_COMPLETE = 4,
};

struct DOCHOSTUIINFO {
  ULONG cbSize;
  DWORD dwFlags;
  DWORD dwDoubleClick;
  OLECHAR* pchHostCss;
  OLECHAR* pchHostNS;
};

struct IOleWindow : IUnknown {
  static constexpr const IID& iid = IID_IOleWindow;
  virtual HRESULT GetWindow(HWND* window) = 0;
  virtual HRESULT ContextSensitiveHelp(BOOL enter) = 0;
};

struct IOleClientSite : IUnknown {
  static constexpr const IID& iid = IID_IOleClientSite;
  virtual HRESULT SaveObject() = 0;
  virtual HRESULT GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) = 0;
  virtual HRESULT GetContainer(struct IOleContainer** container) = 0;
  virtual HRESULT ShowObject() = 0;
  virtual HRESULT OnShowWindow(BOOL show) = 0;
  virtual HRESULT RequestNewObjectLayout() = 0;
};

struct IOleContainer : IUnknown {
  static constexpr const IID& iid = IID_IOleContainer;
  virtual HRESULT ParseDisplayName(IBindCtx* context, LPOLESTR name, ULONG* eaten, IMoniker** moniker) = 0;
  virtual HRESULT EnumObjects(DWORD flags, IEnumUnknown** objects) = 0;
  virtual HRESULT LockContainer(BOOL lock) = 0;
};

struct IOleInPlaceSite : IOleWindow {
  static constexpr const IID& iid = IID_IOleInPlaceSite;
  virtual HRESULT CanInPlaceActivate() = 0;
  virtual HRESULT OnInPlaceActivate() = 0;
  virtual HRESULT OnUIActivate() = 0;
  virtual HRESULT GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** document, RECT* position,
                                   RECT* clip, OLEINPLACEFRAMEINFO* frameInfo) = 0;
  virtual HRESULT Scroll(SIZE extent) = 0;
  virtual HRESULT OnUIDeactivate(BOOL undoable) = 0;
  virtual HRESULT OnInPlaceDeactivate() = 0;
  virtual HRESULT DiscardUndoState() = 0;
  virtual HRESULT DeactivateAndUndo() = 0;
  virtual HRESULT OnPosRectChange(const RECT* position) = 0;
};

struct IDocHostUIHandler : IUnknown {
  static constexpr const IID& iid = IID_IDocHostUIHandler;
  virtual HRESULT ShowContextMenu(DWORD id, POINT* point, IUnknown* commandTarget, IDispatch* object) = 0;
  virtual HRESULT GetHostInfo(DOCHOSTUIINFO* info) = 0;
  virtual HRESULT ShowUI(DWORD id, IOleInPlaceActiveObject* active, IOleCommandTarget* target,
                         IOleInPlaceFrame* frame, IOleInPlaceUIWindow* document) = 0;
  virtual HRESULT HideUI() = 0;
  virtual HRESULT UpdateUI() = 0;
  virtual HRESULT EnableModeless(BOOL enable) = 0;
  virtual HRESULT OnDocWindowActivate(BOOL activate) = 0;
  virtual HRESULT OnFrameWindowActivate(BOOL activate) = 0;
  virtual HRESULT ResizeBorder(const RECT* border, IOleInPlaceUIWindow* window, BOOL frameWindow) = 0;
  virtual HRESULT TranslateAccelerator(MSG* message, const GUID* group, DWORD command) = 0;
  virtual HRESULT GetOptionKeyPath(LPOLESTR* key, DWORD reserved) = 0;
  virtual HRESULT GetDropTarget(IDropTarget* target, IDropTarget** replacement) = 0;
  virtual HRESULT GetExternal(IDispatch** external) = 0;
  virtual HRESULT TranslateUrl(DWORD translate, LPOLESTR url, LPOLESTR* translated) = 0;
  virtual HRESULT FilterDataObject(IDataObject* object, IDataObject** filtered) = 0;
};

struct IDocHostShowUI : IUnknown {
  static constexpr const IID& iid = IID_IDocHostShowUI;
  virtual HRESULT ShowMessage(HWND window, LPOLESTR text, LPOLESTR caption, DWORD type, LPOLESTR helpFile,
                              DWORD helpContext, LRESULT* result) = 0;
  virtual HRESULT ShowHelp(HWND window, LPOLESTR helpFile, UINT command, DWORD data, POINT mouse,
                           IDispatch* hit) = 0;
};

// A script prompt: S_OK with the answer (allocated, the caller frees it),
// S_FALSE when the user cancelled, a failure to let the browser ask itself.
struct IDocHostShowPrompt : IUnknown {
  static constexpr const IID& iid = IID_IDocHostShowPrompt;
  virtual HRESULT ShowPrompt(HWND window, LPOLESTR text, LPOLESTR defaultText, BSTR* answer) = 0;
};

struct IProfferService : IUnknown {
  static constexpr const IID& iid = IID_IProfferService;
  virtual HRESULT ProfferService(REFGUID service, IServiceProvider* provider, DWORD* cookie) = 0;
  virtual HRESULT RevokeService(DWORD cookie) = 0;
};

// The browser in place in a window of its container.
struct IOleObject : IUnknown {
  static constexpr const IID& iid = IID_IOleObject;
  virtual HRESULT SetClientSite(IOleClientSite* site) = 0;
  virtual HRESULT GetClientSite(IOleClientSite** site) = 0;
  // OLEIVERB_INPLACEACTIVATE: the browser shows itself in 'parent' at 'position';
  // OLEIVERB_UIACTIVATE: an active browser takes the keyboard focus.
  virtual HRESULT DoVerb(LONG verb, MSG* message, IOleClientSite* site, LONG index, HWND parent,
                         const RECT* position) = 0;
};

// A simple object's link to its container (the lighter form of a client site).
struct IObjectWithSite : IUnknown {
  static constexpr const IID& iid = IID_IObjectWithSite;
  virtual HRESULT SetSite(IUnknown* site) = 0;
  virtual HRESULT GetSite(REFIID riid, void** site) = 0;
};

// The browser's active object and command target: a container keeps them
// when the browser offers them; nothing here calls their members.
struct IOleInPlaceActiveObject : IOleWindow {
  static constexpr const IID& iid = IID_IOleInPlaceActiveObject;
};
struct IOleCommandTarget : IUnknown {
  static constexpr const IID& iid = IID_IOleCommandTarget;
  virtual HRESULT QueryStatus(const GUID* group, ULONG count, void* commands, void* text) = 0;
  virtual HRESULT Exec(const GUID* group, DWORD command, DWORD options, VARIANT* in, VARIANT* out) = 0;
};

struct IOleInPlaceObject : IOleWindow {
  static constexpr const IID& iid = IID_IOleInPlaceObject;
  virtual HRESULT InPlaceDeactivate() = 0;
  virtual HRESULT UIDeactivate() = 0;
  virtual HRESULT SetObjectRects(const RECT* position, const RECT* clip) = 0;
  virtual HRESULT ReactivateAndUndo() = 0;
};

// The page's body element: its rendered text (innerText; outerText the same
// without the line ends after its last line, as the classic browser gives it).
inline constexpr IID IID_IHTMLElement = q9com::MakeGuid("3050F1FF-98B5-11CF-BB82-00AA00BDCE0B");
struct IHTMLElement : IDispatch {
  static constexpr const IID& iid = IID_IHTMLElement;
  virtual HRESULT get_innerText(BSTR* text) = 0;
  virtual HRESULT get_outerText(BSTR* text) = 0;
};

// The page's document: its cookie text, its script object (the page's
// window), its body, and emptying it.
struct IHTMLDocument2 : IDispatch {
  static constexpr const IID& iid = IID_IHTMLDocument2;
  virtual HRESULT get_Script(IDispatch** script) = 0;
  virtual HRESULT get_cookie(BSTR* cookie) = 0;
  virtual HRESULT get_URL(BSTR* url) = 0;
  virtual HRESULT get_title(BSTR* title) = 0;
  // E_FAIL when the page has no body.
  virtual HRESULT get_body(IHTMLElement** body) = 0;
  virtual HRESULT open(BSTR url, VARIANT name, VARIANT features, VARIANT replace, IDispatch** window) = 0;
  virtual HRESULT close() = 0;
};

// What a scripting object tells of a member beyond IDispatch: the bridge of
// window.external asks GetMemberProperties whether a member the page reads is
// a method to call (fdexPropCanCall).
inline constexpr IID IID_IDispatchEx = q9com::MakeGuid("A6EF9860-C720-11D0-9337-00A0C90DCAA9");
constexpr DWORD fdexPropCanGet = 0x1;
constexpr DWORD fdexPropCanPut = 0x4;
constexpr DWORD fdexPropCanCall = 0x100;
struct IDispatchEx : IDispatch {
  static constexpr const IID& iid = IID_IDispatchEx;
  virtual HRESULT GetDispID(BSTR name, DWORD flags, DISPID* id) = 0;
  virtual HRESULT InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                           IServiceProvider* caller) = 0;
  virtual HRESULT DeleteMemberByName(BSTR name, DWORD flags) = 0;
  virtual HRESULT DeleteMemberByDispID(DISPID id) = 0;
  virtual HRESULT GetMemberProperties(DISPID id, DWORD fetch, DWORD* properties) = 0;
  virtual HRESULT GetMemberName(DISPID id, BSTR* name) = 0;
  virtual HRESULT GetNextDispID(DWORD flags, DISPID id, DISPID* next) = 0;
  virtual HRESULT GetNameSpaceParent(IUnknown** parent) = 0;
};

// The browser control. Events go to the DWebBrowserEvents2 sinks of its
// connection point as IDispatch::Invoke with the classic arguments.
struct IWebBrowser2 : IUnknown {
  static constexpr const IID& iid = IID_IWebBrowser2;
  // Flags, target frame, post data (VT_ARRAY | VT_UI1) and headers ("Name: value\r\n"...) may be null or empty.
  virtual HRESULT Navigate(BSTR url, VARIANT* flags, VARIANT* targetFrame, VARIANT* postData, VARIANT* headers) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT get_ReadyState(READYSTATE* state) = 0;
  virtual HRESULT get_LocationURL(BSTR* url) = 0;
  virtual HRESULT get_Document(IDispatch** document) = 0;
  virtual HRESULT get_Visible(VARIANT_BOOL* visible) = 0;
  virtual HRESULT put_Visible(VARIANT_BOOL visible) = 0;
  virtual HRESULT put_RegisterAsDropTarget(VARIANT_BOOL on) = 0;
  // Loads the current page again.
  virtual HRESULT Refresh() = 0;
  // Silent: the page's own dialog boxes (alert, confirm, prompt) show nothing.
  virtual HRESULT put_Silent(VARIANT_BOOL silent) = 0;
  // The browser program's frame: its toolbar and whether the user may resize
  // it. An embedded browser has no frame of its own and answers E_NOTIMPL.
  virtual HRESULT get_ToolBar(int* value) = 0;
  virtual HRESULT put_ToolBar(int value) = 0;
  virtual HRESULT get_Resizable(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_Resizable(VARIANT_BOOL value) = 0;
};
