// CZRKelphost: the control ZRKelphost.Host that a gateway page embeds. It
// records the hosting page, checks the page's parameters into a parameter
// dictionary, installs the network-access component that they name through
// the component updater, shows the UI page in a browser container of its own
// and hands the dictionary to that page's script (OnInitialized, then
// CreateObject).
//
// Threads: COM calls, the control window's messages and its timer run on the
// thread that made the control; the updater's worker only logs and posts. The
// state word and the queue of dictionaries are touched only under m_lock, which
// is released around every call that can come back into the control.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "BrowserIfc.h"
#include "HostingSite.h"
#include "KelphostContainerWork.h"
#include "KelphostIds.h"
#include "KelphostIfs.h"
#include "KelphostTray.h"
#include "PropertyBag.h"
#include "com/ccombstr.h"
#include "com/connpt.h"
#include "com/object.h"
#include "com/typeinfo.h"
#include "m_strings.h"
#include "msg/window.h"
#include "webview/ole.h"
#include "zrSmartUpdateEx.h"

class wxBitmap;
class wxDC;
class wxRect;
class wxTopLevelWindow;
class CTrayHide;


// The control's dual interface: no members of its own.
struct IZRKelphost : IDispatch {
  static constexpr const IID& iid = IID_IZRKelphost;
};

class CZRKelphost : public q9com::ObjectRoot,
                    public IZRKelphost,
                    public IPersistPropertyBag2,
                    public IOleObject,
                    public IOleInPlaceObject,
                    public IConnectionPointContainer,
                    public IProvideClassInfo2,
                    public IKelphostContainer4,
                    public IKelphostIfsControl {
 public:
  // The state word.
  enum State : DWORD {
    WindowCreated = 0x001,
    PageReady = 0x002,
    InitDeferred = 0x004,
    HostInstalled = 0x008,
    InitStopped = 0x010,
    ParametersLoaded = 0x020,
    ParametersFailed = 0x040,
    ServedElsewhere = 0x080,
    PageInitialized = 0x100,
    BrowserCreated = 0x200,
  };
  // The control window's private messages.
  static constexpr UINT WM_USER_DOWNLOAD_BEGIN = WM_USER + 15;
  static constexpr UINT WM_USER_DOWNLOAD_PROGRESS = WM_USER + 16;
  static constexpr UINT WM_USER_DOWNLOAD_END = WM_USER + 17;
  static constexpr UINT WM_USER_INIT_PAGE = WM_USER + 31;
  static constexpr UINT WM_USER_INSTALL_COMPLETE = WM_USER + 32;
  // The message the control window's procedure gets when it is made.
  static constexpr UINT WM_CREATE = 0x0001;
  static constexpr UINT_PTR PageInitTimer = 1;
  static constexpr UINT kPageInitRetryMs = 100;
  // Texts of the string table.
  static constexpr UINT IDS_INITIALIZING = 103;
  static constexpr UINT IDS_CANNOT_LOAD_PARAMETERS = 1006;
  static constexpr UINT IDS_ERROR_DOWNLOADING_FILES = 1007;
  static constexpr UINT IDS_ERROR_DOWNLOADING_COMPONENTS = 1010;
  static constexpr UINT IDS_SAFE_TO_CLOSE = 1012;
  // Limits of the parameters.
  static constexpr int kMaxSessionText = 256;
  static constexpr int kMaxUrlText = 2000;

  CZRKelphost();
  virtual ~CZRKelphost();
  void* GetInterface(REFIID riid);
  HRESULT FinalConstruct();
  void FinalRelease();

  // --- IDispatch (IZRKelphost has no members)
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* dispids) override;
  HRESULT Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* argError) override;

  // --- IPersistPropertyBag2
  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT InitNew() override;
  HRESULT Load(IPropertyBag2* bag, IErrorLog* log) override;
  HRESULT Save(IPropertyBag2* bag, BOOL clearDirty, BOOL saveAll) override;
  HRESULT IsDirty() override;

  // --- IOleObject: the hosting page's address comes with the client site;
  // in-place activation makes the control window inside the given parent.
  HRESULT SetClientSite(IOleClientSite* site) override;
  HRESULT GetClientSite(IOleClientSite** site) override;
  HRESULT DoVerb(LONG verb, MSG* message, IOleClientSite* site, LONG index, HWND parent,
                 const RECT* position) override;

  // --- IOleWindow / IOleInPlaceObject
  HRESULT GetWindow(HWND* window) override;
  HRESULT ContextSensitiveHelp(BOOL enter) override;
  HRESULT InPlaceDeactivate() override;
  HRESULT UIDeactivate() override;
  HRESULT SetObjectRects(const RECT* position, const RECT* clip) override;
  HRESULT ReactivateAndUndo() override;

  // --- IConnectionPointContainer (_IZRKelphostEvents)
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;

  // --- IProvideClassInfo2
  HRESULT GetClassInfo(ITypeInfo** info) override;
  HRESULT GetGUID(DWORD kind, GUID* guid) override;

  // --- IKelphostContainer .. IKelphostContainer4
  HRESULT GetContainerState(DWORD* state) override;
  HRESULT OnHostInitialized(DWORD set, DWORD clear) override;
  HRESULT Failed(BSTR message, HRESULT result, BOOL messageBox) override;
  HRESULT OnHostClose() override;
  HRESULT OnHostConnected(BSTR id) override;
  HRESULT GetLoggingKey(HKEY* key) override;
  HRESULT ShowLogFile() override;
  HRESULT IsLogEnabled(LONG* enabled) override;
  HRESULT SetLogEnabled(LONG enabled) override;
  HRESULT GetStoredParameter(BSTR* parameter) override;
  HRESULT EnterModalUI(LONG enter) override;
  HRESULT ShowRoutingTable() override;
  HRESULT ShowIPConfiguration() override;
  HRESULT ShowWindow(INT showCommand) override;
  HRESULT ShowNotification(LONG eventType, BSTR resourceId) override;

  // --- parameters, install and page initialisation
  // Checks the bag's parameters and queues its dictionary; the failing HRESULT
  // otherwise (logged with its reason).
  HRESULT LoadProperties(IPropertyBag2* bag, IErrorLog* log);
  // Asks the updater to install or update the network-access component.
  HRESULT LoadHost();
  static void InstallCompleteCallback(int result, const char* clsid, void* context);
  void InstallComplete(int result, const char* clsid);
  void OnDownloadComplete(int result);
  void OnDownloadProgress(UINT message, LPARAM value);
  void OnInitializePage();
  // What WM_CREATE does: the state bits, and with accepted
  // parameters the browser container on the UI page.
  void OnCreate();
  // The browser container showing m_uiUrl (with the tray and the listener
  // where those are built).
  HRESULT StartListenerAndTray();

  // --- for the page's calls, the host bridge, tests and the probe
  DWORD State() const;
  void SetStateBits(DWORD set, DWORD clear);
  std::size_t PendingCount() const;
  bool Trusted() const { return m_trusted; }
  const CComBSTR& PageHost() const { return m_pageHost; }
  const CComBSTR& PageUrl() const { return m_pageUrl; }
  const CComBSTR& SessionId() const { return m_sessionId; }
  const CComBSTR& SessionIdHash() const { return m_sessionIdHash; }
  const CComBSTR& HostClsid() const { return m_hostClsid; }
  const CComBSTR& HostCodebase() const { return m_hostCodebase; }
  const CComBSTR& UiUrl() const { return m_uiUrl; }
  const CComBSTR& StatusText() const { return m_statusText; }
  bool TrayIconRequested() const { return m_trayIconRequested; }
  bool GenericIconSet() const { return m_genericIconSet; }
  bool WindowResizable() const { return m_windowResizable; }
  HWND ControlWindow() const { return m_hWnd; }
  USmartUpdateEx& Updater() { return m_updater; }
  // The UI page's script (null until the page is complete).
  void SetPageScript(IDispatch* script) { m_pageScript = script; }
  // Calls a function of the UI page by name; DISP_E_MEMBERNOTFOUND when the
  // page lacks it or there is no page script.
  HRESULT CallPage(const char16_t* name, VARIANT* argsLastFirst, UINT count);
  // The control window without a display: the message-layer window alone,
  // WM_CREATE run (for the probe and the tests).
  HWND CreateControlWindow();

  // Whether another control of the session took the parameters (the
  // single-instance channel); the sets it took leave the queue.
  bool CheckInstance();
  // Makes this control the server of its session on the channel.
  void StartListener();
  bool Listening() { return m_listener.Listening(); }
  // --- the channel's side of the control (under the controls' lock)
  CStringW IfsSessionIdHash() override;
  bool IfsListening() override;
  HRESULT IfsLoadProperties(CPropertyBag2Ex* set) override;
  void IfsPostInitPage() override;
  // Shows (true) or hides the hosting window; 1 when it acted.
  int ShowUI(bool show);
  bool UiHidden() const { return m_uiHidden; }
  // The tray icon (zr_TRAY_ICON): made with the browser container; its state key.
  bool InitSystemTrayIcon();
  bool HasTrayIcon() const { return m_tray != nullptr; }
  UINT TrayState() const { return m_tray ? m_tray->CurrentKey() : 0; }
  UINT TrayIcon() const { return m_tray ? m_tray->CurrentIcon() : 0; }
  // The work-arounds on the hosting browser's frame (true: apply, false:
  // restore): its toolbar hidden and, unless the page keeps the window
  // resizable, its resize border taken away. The toolbar and the resize border
  // are each restored when they were changed. False when nothing was to do or
  // there is no hosting browser.
  bool EnableIEWorkArounds(bool apply);
  bool WorkaroundsApplied() const { return m_workaroundsApplied; }
  bool ToolBarHidden() const { return m_toolBarHidden; }
  // Draws the control window: its frame and the status text in the middle.
  void OnDraw(wxDC& dc, const wxRect& bounds);
  // The events of _IZRKelphostEvents.
  static constexpr DISPID DISPID_OnClose = 1;
  static constexpr DISPID DISPID_OnError = 2;
  static constexpr DISPID DISPID_OnConnected = 3;
  static constexpr DISPID DISPID_OnEnterModalUI = 4;
  void FireOnClose();
  void FireOnError(BSTR message);

  // The texts of the string table, by identifier (empty for an unknown one).
  static CString LoadText(UINT id);

 protected:
  static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  // The messages of the container members; false for another message.
  bool OnContainerMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void OnShowDiagnostics(LPARAM what);
  void OnTrayNotify(WPARAM id, LPARAM mouse);
  void OnTrayCommand(WPARAM command);
  void RemoveTrayIcon();
  // Repaints the control window at once (its status text changed).
  void Redraw();
  // Another control of the session took the parameters: the window says it
  // may go (the text also goes to the log) and the page hears OnClose.
  void ShowSafeToClose();
  // The control window stops drawing for a control that is going.
  void ForgetControlWindow();
  // The hosting browser's frame around the control window, or null.
  wxTopLevelWindow* TopLevelWindow();
  // The hosting browser program, through the client site's services; null without one.
  CComPtr<IWebBrowser2> HostingBrowser();
  // The channel reaches the process's controls through Controls().
  static void JoinChannel();
  // Whether the hosting page may make the control install and create anything.
  bool CheckTrusted();

  mutable std::recursive_mutex m_lock;
  DWORD m_state = 0;
  std::deque<CComPtr<IPropertyBag2>> m_pendingParameters;  // each a CPropertyBag2Ex

  CComBSTR m_pageHost;
  CComBSTR m_pageUrl;
  CComBSTR m_sessionId;
  CComBSTR m_sessionIdHash;
  CComBSTR m_hostClsid;
  CComBSTR m_hostCodebase;
  CComBSTR m_uiUrl;
  bool m_trusted = false;
  bool m_trayIconRequested = false;
  bool m_genericIconSet = false;
  bool m_windowResizable = false;
  bool m_resizeChangeFailed = true;
  // The resize border was taken away (and not given back yet).
  bool m_workaroundsApplied = false;
  // The toolbar was hidden; m_savedToolBar is its value before (-1: unread).
  bool m_toolBarHidden = false;
  int m_savedToolBar = -1;
  CComBSTR m_statusText;

  CComPtr<IOleClientSite> m_clientSite;
  CComPtr<IKelphostClient> m_browserContainer;
  CComPtr<IWebBrowser2> m_webBrowser;
  CComPtr<IDispatch> m_pageDocument;
  CComPtr<IDispatch> m_pageScript;
  USmartUpdateEx m_updater;

  HWND m_hWnd = nullptr;
  HWND m_hWndParent = nullptr;
  RECT m_rcPos{};
  q9com::ConnectionPoint m_events;

  CKelphostListener m_listener;
  CKelphostLogging m_logging;
  std::unique_ptr<CKelphostDiagnostics> m_diagnostics;
  std::unique_ptr<ITrayShell> m_trayShell;
  std::unique_ptr<CBalloonSystemTray> m_tray;
  // Minimising the hosting frame hides it to the tray; from the tray's creation on.
  std::unique_ptr<CTrayHide> m_trayHide;
  bool m_uiHidden = false;
};

// The controls of this process, for the single-instance channel.
std::recursive_mutex& ControlsLock();
std::vector<CZRKelphost*>& Controls();

// The running program's own small icon (the desktop's icon of an executable
// file); an invalid bitmap when the icon theme has none.
wxBitmap KelphostProgramIconBitmap();

// The class factory's creation of a control.
HRESULT CreateKelphostControl(IUnknown* outer, REFIID riid, void** object);
