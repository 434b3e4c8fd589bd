// CZadEzorirEx: the session object of the API library. One object is one
// gateway session: its callers log on through it, list and open favourites,
// keep the session alive and close it, and hear everything as events.
//
// Apartment-threaded: methods, events and the messages of its window run on
// the thread that made it; worker threads reach it only by posting to its
// window.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "BindSecurityMgr.h"
#include "EventDispatcherEx.h"
#include "ParserIfc.h"
#include "HangupCodes.h"
#include "LogonUIThread.h"
#include "OAuthLogon.h"
#include "RozUdev.h"
#include "com/connpt.h"
#include "com/object.h"
#include "m_strings.h"
#include "webview/ole.h"
#include "wininet/wininet.h"

class CActiveXControlContainerEx;
class URLConnectEx;
class UWebBrowserParser;

class CZadEzorirEx : public q9com::ObjectRoot,
                     public q9com::IDispatchImpl<IZadEzorirExWithOAuthLogin>,
                     public IZadEzorirEx2,
                     public IZadEzorirCfgManagerEx2,
                     public IZadEzorirLoginEx2,
                     public IZadEzorirExSession,
                     public IConnectionPointContainer,
                     public IObjectWithSite,
                     public IOleObject,
                     public UParserCallback,
                     public CEventDispatcherEx {
 public:
  // Messages of the session window.
  static constexpr UINT WM_ZADEZORIR_INSTALL_EVENT = WM_USER + 100;
  static constexpr UINT WM_ZADEZORIR_OAUTH_COMPLETE = WM_USER + 102;
  static constexpr UINT WM_ZADEZORIR_WEBLOGON_COMPLETE = WM_USER + 103;
  static constexpr UINT_PTR kSessionCheckTimer = 8;
  static constexpr UINT kSessionCheckMs = 60000;
  // The longest text argument a method takes.
  static constexpr UINT kMaxTextArgument = 10240;

  // Request contexts: which completion a parser's end report goes to.
  enum RequestContext : LONG {
    kCtxLogonForm = 1,
    kCtxLogonPost = 2,
    kCtxClose = 3,
    kCtxFavoriteParams = 5,
    kCtxFavoritesList = 7,
    kCtxCheckSession = 8,
    kCtxResetTimeout = 9,
    kCtxOpenByIdParams = 10,
    kCtxOpenByNameList = 11,
    kCtxRefreshUrl = 12,
    kCtxToken = 13,
    kCtxResolveRedirect = 15,
    kCtxSessionInfo = 17,
  };
  // Logon flags.
  static constexpr DWORD kLogonClassic = 0x1;
  static constexpr DWORD kLogonWeb = 0x2;
  static constexpr DWORD kLogonCredentials = 0x4;
  static constexpr DWORD kLogonInChildProcess = 0x20;
  static constexpr DWORD kLogonLockedMode = 0x100;
  // StartOAuthFlow: no OAuth settings, another road logs on.
  static constexpr HRESULT kNoOAuthSettings = static_cast<HRESULT>(0xA0040300);

  CZadEzorirEx();
  virtual ~CZadEzorirEx();

  HRESULT FinalConstruct();
  void* GetInterface(REFIID riid);

  // ---- IZadEzorirEx and the rest of the dual chain ----
  HRESULT OpenSession(BSTR szHost, LONG sPort, BSTR szUsername, BSTR szPassword) override;
  HRESULT CloseSession() override;
  HRESULT Close(BSTR szType, BSTR szFavID) override;
  HRESULT SetProxy(LONG dwType, BSTR szHost, LONG sPort) override;
  HRESULT ResetSessionTimeout() override;
  HRESULT SetUserProxyCredentials(BSTR szUsername, BSTR szDomain, BSTR szPassword) override;
  HRESULT get_Silent(LONG* value) override;
  HRESULT put_Silent(LONG value) override;
  HRESULT WriteLog(BSTR szMsg) override;
  HRESULT GetFavorites(BSTR szType) override;
  HRESULT GetFavoriteParams(BSTR szType, BSTR szFavID) override;
  HRESULT OpenById(BSTR szType, BSTR szFavID) override;
  HRESULT OpenByName(BSTR szType, BSTR szName) override;
  HRESULT OpenByParam(BSTR szType, IDispatch* pParametersHandle) override;
  HRESULT CheckSession() override;
  HRESULT get_UpdateFlags(LONG* value) override;
  HRESULT put_UpdateFlags(LONG value) override;
  HRESULT get_AutoCheckSession(LONG* value) override;
  HRESULT put_AutoCheckSession(LONG value) override;
  HRESULT get_DebugLogLevel(LONG* value) override;
  HRESULT put_DebugLogLevel(LONG value) override;
  HRESULT get_DebugLogFile(BSTR* value) override;
  HRESULT ShrinkLogs() override;
  HRESULT OpenSessionEx(BSTR szHost, LONG sPort, BSTR szUsername, BSTR szPassword, BSTR szOptionalField,
                        VARIANT_BOOL bNewWindow) override;
  HRESULT get_SSLEnabled(LONG* value) override;
  HRESULT put_SSLEnabled(LONG value) override;
  HRESULT get_ClientCertificateHash(BSTR* value) override;
  HRESULT put_ClientCertificateHash(BSTR value) override;
  HRESULT put_ReportExtendedError(VARIANT_BOOL value) override;
  HRESULT get_MaximumSessionTimeout(LONGLONG* value) override;
  HRESULT get_InactivityTimeout(LONGLONG* value) override;
  HRESULT get_SessionStartTime(LONGLONG* value) override;
  HRESULT CloseSessionWithCode(ULONG dwCode) override;
  HRESULT get_ClientSubtype(BSTR* value) override;
  HRESULT put_ClientSubtype(BSTR value) override;
  HRESULT GetSessionInfo() override;
  HRESULT OpenSessionExWithOAuth(IDispatch* pSettings) override;

  // ---- IZadEzorirEx2 ----
  HRESULT OpenByParam(BSTR szType, IUnknown* pParameters, HWND hParent, RECT* pRect) override;
  HRESULT SetWindow(HWND hWnd) override;
  HRESULT ShowFavWindow(BSTR szType, BSTR szName, BOOL bShow) override;
  HRESULT GetFavoriteInfo(BSTR szType, BSTR szName, IUnknown** ppBindings, ULONG* pValue) override;
  HRESULT RelaunchApp(BSTR szType, BSTR szName) override;
  HRESULT UpdateFavWindow(BSTR szType, BSTR szName) override;

  // ---- configuration manager ----
  HRESULT LoadConfiguration(BSTR url, BSTR fileName, IZadEzorirCfgManagerCallback* callback) override;
  HRESULT CancelLoadConfiguration() override;
  HRESULT ResolveRedirect(BSTR url, IZadEzorirCfgManagerCallback* callback) override;
  HRESULT LoadConfiguration2(BSTR url, BSTR fileName, IZadEzorirCfgManagerCallback* callback) override;
  HRESULT GetConfigServerName(BSTR* serverName) override;

  // ---- logon ----
  HRESULT OpenSessionEx(BSTR szHost, LONG sPort, BSTR szUserName, BSTR szPassword, BSTR szOptionalField,
                        DWORD dwFlags, BOOL bSavePassword, HWND hWnd, DWORD dwUnused) override;
  HRESULT Stop() override;
  HRESULT DetachWebBrowser(BOOL bKeep) override;
  HRESULT TranslateAccelerator(MSG* pMsg) override;
  HRESULT OpenSessionEx(BSTR szHost, LONG sPort, BSTR szUserName, BSTR szPassword, BSTR szOptionalField,
                        DWORD dwFlags, BOOL bSavePassword, HWND hWnd, DWORD dwUnused,
                        BSTR szSessionToResume) override;
  HRESULT IsWebLogonActive(VARIANT_BOOL* active) override;

  // ---- IZadEzorirExSession ----
  HRESULT get_SessionID(BSTR* sessionId) override;

  // ---- UParserCallback: the end reports of this session's downloads ----
  HRESULT OnDocumentComplete(IUnknown* parser, VARIANT* context, HRESULT result) override;
  HRESULT OnRedirect(BSTR url) override;
  HRESULT OnBeforeNavigate(BSTR url) override;

  // ---- IConnectionPointContainer: the ten outgoing interfaces ----
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;

  // ---- raising events (on the object's thread) ----
  // Each raises the event of the same name: first to the dispatch sinks, then
  // to the sinks of its vtable interface, whose last result it answers
  // (E_FAIL when none is advised).
  HRESULT Fire_OnOpenSession(BSTR szWebtopUrl);
  HRESULT Fire_OnOpenSessionFailed(BSTR szError, LONG hError);
  HRESULT Fire_OnGetFavorites(BSTR szType, LONG bLimited, UPropertyArray* pFavoritesBag);
  HRESULT Fire_OnGetFavoritesFailed(BSTR szType, BSTR szError, LONG hError);
  HRESULT Fire_OnGetFavoriteParams(BSTR szType, BSTR szName, UPropertyArray* pAttributesBag,
                                   IDispatch* pParametersHandle);
  HRESULT Fire_OnGetFavoriteParamsFailed(BSTR szType, BSTR szName, BSTR szError, LONG hError);
  HRESULT Fire_OnOpen(BSTR szType, BSTR szFavID);
  HRESULT Fire_OnOpenFailed(BSTR szType, BSTR szFavID, BSTR szError, LONG hError);
  HRESULT Fire_OnStartDownload(BSTR szType, BSTR szFavID, LONG cbTotalSize);
  HRESULT Fire_OnDownloadProgress(BSTR szType, BSTR szFavID, LONG cbProgress);
  HRESULT Fire_OnFinishDownload(BSTR szType, BSTR szFavID);
  HRESULT Fire_OnStateChanged(BSTR szType, BSTR szFavID, BSTR szState);
  HRESULT Fire_OnWarning(BSTR szType, BSTR szFavID, BSTR szMsg);
  HRESULT Fire_OnError(BSTR szType, BSTR szFavID, BSTR szError);
  HRESULT Fire_OnCloseSession();
  HRESULT Fire_OnCloseSessionFailed(BSTR szError, LONG hError);
  HRESULT Fire_OnConnected(BSTR szType, BSTR szFavID);
  HRESULT Fire_OnDisconnected(BSTR szType, BSTR szFavID);
  HRESULT Fire_OnData(LONG cbRecv, LONG cbCmpRecv, LONG cbSent, LONG cbCmpSent);
  HRESULT Fire_OnCheckSessionComplete(LONG iTimeoutIn);
  HRESULT Fire_OnResetSessionTimeoutComplete(LONG iTimeoutIn);
  HRESULT Fire_OnCredentialsAvailable(BSTR szUsername, BSTR szPassword, BSTR szOptionalField, LONG bSave);
  HRESULT Fire_OnReconnecting(BSTR szType, BSTR szFavID, LONG ulType, LONG ulState);
  HRESULT Fire_OnError2(BSTR szType, BSTR szFavID, BSTR szError, LONG ulError);
  HRESULT Fire_OnData2(BSTR bstrType, BSTR bstrId, ULONG cbRecv, ULONG cbCmpRecv, ULONG cbSent, ULONG cbCmpSent);
  HRESULT Fire_OnCheckSessionFailed(BSTR szError, SCODE hError);
  HRESULT Fire_OnGetSessionInfoComplete(BSTR szError, SCODE hError, IDispatch* data);
  HRESULT Fire_OnOAuthCompleteCallback(SCODE hError);
  HRESULT Fire_OnBeforeNavigateURLCallback(BSTR szURL);
  // OnError2 with the code when extended errors are asked for, else OnError.
  virtual HRESULT FireError(BSTR szType, BSTR szFavID, BSTR szError, LONG code);

  // ---- the session window ----
  // Creates the object's own 1 x 1 window when it has none (m_bOwnWindow).
  HRESULT EnsureWindow();
  HWND window() const { return m_hWnd; }

  // The browser-sandbox check: true when a browser hosts the object in a
  // page from outside the local machine; decided once per object.
  bool IsInsideSandbox();

  // ---- the container's site: how a hosting browser is found ----
  HRESULT SetSite(IUnknown* site) override;
  HRESULT GetSite(REFIID riid, void** site) override;
  HRESULT SetClientSite(IOleClientSite* site) override;
  HRESULT GetClientSite(IOleClientSite** site) override;
  // The object draws nothing and has no verbs.
  HRESULT DoVerb(LONG verb, MSG* message, IOleClientSite* site, LONG index, HWND parent, const RECT* position) override;

  UBindSecurityMgrImpl* securityManager() const { return m_pSecurityMgr; }

  // ---- session opening ----
  // The one open that every public open ends in. S_OK also for every failure
  // it reports through OnOpenSessionFailed.
  virtual HRESULT InternalOpenSessionEx(BSTR szHost, LONG sPort, BSTR szUserName, BSTR szPassword,
                                        BSTR szOptionalField, DWORD dwFlags, BOOL bSavePassword, HWND hWnd,
                                        BSTR szSessionToResume);
  // A GET whose reply the XML parser reads, under the request context.
  HRESULT IssueXmlRequest(const CString& url, LONG context, const CString& headers);
  // Ends the open with OnOpenSessionFailed: the session id and OAuth state go.
  void FailOpenSession(BSTR text, HRESULT hr);
  // Announces the session (OnOpenSession with the webtop address).
  virtual HRESULT NotifySessionOpened(IUnknown* parser, HRESULT result);
  static CComBSTR MakeInternalErrorText();
  // The address of the page that hosts the object (sandbox check).
  virtual CString GetBrowserURL();

  // ---- the token logon exchange ----
  HRESULT RequestForToken(BSTR baseUrl);
  static CString GetAcceptLanguage();
  virtual HRESULT OnRetrievingTokenComplete(IUnknown* parser, HRESULT result);
  virtual HRESULT OnRetrievingUrlComplete(IUnknown* parser, HRESULT result);
  virtual HRESULT OnOpeningSessionComplete(IUnknown* parser, HRESULT result);
  // Follows the landing page's refresh address; its reply announces the session.
  virtual HRESULT InternalRetrieveRefreshUrl(IUnknown* parser);

  // ---- the other logon roads and stopping ----
  virtual HRESULT StartOAuthFlow();
  void CleanupOAuthState();
  // The flow's end on its thread: the token into the flow's mailbox, then the
  // completion message with the flow's number.
  static void AuthorizationCodeFlowCbk(HWND window, WPARAM number, OAuthMailbox& mailbox, std::string token);
  // WM_ZADEZORIR_OAUTH_COMPLETE: wParam the flow's number (another flow's is dropped).
  LRESULT OnOAuthComplete(WPARAM number);
  // The open-URL function of a flow when InternetBrowser is set (on the flow's thread).
  static bool StartInternetBrowser(const std::string& url);
  // Empty, or "Authorization: Bearer TOKEN" and CR LF.
  CString MakeBearerHeader() const;
  void ReadOAuthSettingsFromProfile(const CString& profileXml);
  HRESULT StartWebLogonProcess(BSTR logonAddress, BSTR password, BOOL savePassword, HWND browserWindow);
  // WM_ZADEZORIR_WEBLOGON_COMPLETE: wParam the run's number, lParam 1 when the run is over.
  LRESULT OnWebLogonComplete(WPARAM run, LPARAM last);
  // Adopts the session of the logon-UI process: its cookies, its id, OnOpenSession with the address.
  HRESULT OpenSessionWithSID(const CString& url, const CString& sessionId, const UrlCookieHelper::CookieMap& cookies);
  // The session timeouts from the Q9_ST and TIN cookies handed over for the host.
  void ReadSessionTimeoutCookie(const CString& host, const UrlCookieHelper::CookieMap& cookies);
  // Sends the embedded browser to the address (the end comes as the context's completion).
  HRESULT LoadWebBrowser(VARIANT* context, BSTR url, const void* postData, DWORD postSize, const char16_t* headers,
                         DWORD timeoutMs);
  // Stops every download of m_activeParsers, last first; no end report follows.
  virtual HRESULT StopParsers();
  HRESULT StopAsyncTransfers();
  // With a proxy script as the session's proxy: the script's answer for the
  // address becomes the process's proxy.
  int ApplyProxyForUrl(const CString& url);

  // ---- the configuration download ----
  // Downloads url + "/pre/config.php?version=" + version into the file; the
  // callback hears the redirect target and the end of a download that succeeded.
  virtual HRESULT InternalLoadConfiguration(BSTR version, BSTR url, BSTR fileName,
                                            IZadEzorirCfgManagerCallback* callback);
  // The internet layer's status reports of a configuration download (on the connector's worker).
  static void LoadConfigStatusCallback(HINTERNET handle, DWORD_PTR context, DWORD status, void* info,
                                       DWORD infoLength);
  void OnLoadConfigStatus(DWORD status, const void* info);
  // The connector's report of the proxy credentials typed into its dialog:
  // they become the session's proxy credentials (password kept protected).
  static DWORD SetProxyCredentialsCallback(HINTERNET request, void* context, const char* userName,
                                           const char* password);
  // The connector's question when the server asks for a client certificate:
  // the session's remembered thumbprint, else the transport's own choice made
  // in a TLS handshake of its own with the server (remembered for the host and
  // in ClientCertificateHash). 4: decided, send again; 3: the connector's dialog.
  static DWORD SelectClientCert(HINTERNET request, void* context, const char* serverName, INTERNET_PORT port,
                                const char* objectName);
  // The transport's user-interface callback: tells the owner window
  // (WM_USER + 48) whether the user must act (wParam 0) or not (1).
  static int PostOwnerUiNotification(int flag, void* context, void* reserved);
  // SelectClientCert's handshake with the server through the channel chain: 0
  // when it was made, else its error.
  int OpenClientCertChannel(const char* serverName, INTERNET_PORT port, const char* objectName);
  // The logon browser answers a server's client-certificate request as the
  // downloads do with the ClientCertificateHash the logon starts with: that
  // certificate of the user's store, none for "NULL"; without a hash, none.
  void SetBrowserClientCertificate(UWebBrowserParser* web);
  // The primary host's line after a failed download; the system resolver names
  // the address when the internet layer did not.
  void ReportUnresolvedConfigHost();

  // ---- favourites ----
  HRESULT RequestFavoritesList(BSTR type, BSTR name, LONG context, CComBSTR& errorText);
  HRESULT RequestFavoriteConnection(BSTR type, BSTR favoriteId, LONG context, CComBSTR& errorText);
  virtual HRESULT OnRetrievingFavoritesListComplete(IUnknown* parser, HRESULT result);
  virtual HRESULT OnRetrievingFavoriteComplete(IUnknown* parser, HRESULT result);

  // ---- opening and closing favourites through their controls ----
  // CEventDispatcherEx: what a hosted control reports becomes API events.
  HRESULT DispatchEvent(BSTR sourceType, BSTR sourceName, DISPID dispid, BSTR eventName,
                        DISPPARAMS* args) override;
  virtual HRESULT OnInternalRetrievingFavoritesListComplete(IUnknown* parser, HRESULT result);
  virtual HRESULT OnInternalRetrievingFavoriteComplete(IUnknown* parser, HRESULT result);
  // Disconnects every open favourite; a gone session also marks them closed.
  void CloseAll(BOOL sessionGone);
  void OnFavoriteClosed(BSTR type, BSTR name);
  // WM_ZADEZORIR_INSTALL_EVENT: the installation of a container ended.
  LRESULT OnInstallEvent(LPARAM container);
  // The component updater's completion, on its worker: posts
  // WM_ZADEZORIR_INSTALL_EVENT to the container's session window.
  static void InstallComplete(int result, const char* clsid, void* container);
  // Drops the containers that are closed, not in a dispatch and not installing.
  void DropFinishedFavorites();
  // The first open (not closed) container of this type and name, compared exactly.
  CActiveXControlContainerEx* FindOpenFavorite(BSTR type, BSTR name);
  // Gives up every container (the object goes).
  void ReleaseFavorites();
  // A new favourite container with one reference.
  virtual HRESULT CreateFavoriteContainer(CActiveXControlContainerEx** container);
  // The open favourites' containers in creation order, one reference each.
  std::vector<CActiveXControlContainerEx*> m_openFavorites;

  // ---- session check, timeout reset, information ----
  // The session window's timer: timer 8 sends a session check.
  LRESULT CheckSessionTimer(UINT_PTR id);
  virtual HRESULT OnCheckingSessionComplete(IUnknown* parser, HRESULT result);
  virtual HRESULT OnResetingSessionTimeoutComplete(IUnknown* parser, HRESULT result);
  virtual HRESULT OnRetrievingSessionInfoComplete(IUnknown* parser, HRESULT result);

  // ---- closing ----
  HRESULT CloseSessionInternal(ULONG code);
  // The hang-up request of an older-generation gateway; the logout page of a current one.
  HRESULT CloseSessionQuenmar(ULONG code);
  HRESULT RequestLogout(ULONG code);
  HRESULT SendCloseRequest(const CString& url, const char* where);
  virtual HRESULT OnClosingSessionComplete(IUnknown* parser, HRESULT result);
  // Where every session ends: its state goes, then OnCloseSession or OnCloseSessionFailed.
  void OnSessionClosed(BSTR text, HRESULT hr);
  void CleanupSessionState();
  // The network adapters that can carry traffic (none: the gateway is not told of a close).
  virtual int CountOperationalAdapters();

  // ---- session timeouts (set by the logon) ----
  virtual HRESULT SetMaximumSessionTimeout(LONGLONG value);
  virtual HRESULT SetSessionStartTime(LONGLONG value);
  virtual HRESULT SetInactivityTimeout(LONGLONG value);

  // ---- fields shared by the logon, favourites and close code ----
  int m_nSandboxState = -1;
  CComPtr<IUnknown> m_spSite;              // IObjectWithSite
  CComPtr<IOleClientSite> m_spClientSite;  // IOleObject
  CComBSTR m_bstrSessionId;
  CComBSTR m_bstrBaseUrl;
  CComBSTR m_bstrHost;
  CComBSTR m_bstrLandingUri;
  CComBSTR m_bstrUsername;
  CComBSTR m_bstrPassword;  // protected form
  CComBSTR m_bstrOptionalField;
  std::int32_t m_nPort = 0;
  HWND m_hBrowserParent = nullptr;
  DWORD m_dwLogonFlags = 0;
  // The embedded browser of a web logon (one reference, given up by its Stop).
  IUWebBrowserParser* m_pWebParser = nullptr;
  BOOL m_bAutoCheckSession = 0;
  UBindSecurityMgrImpl* m_pSecurityMgr = nullptr;  // one reference, from FinalConstruct
  DWORD m_dwProxyType = 1;
  std::int32_t m_nProxyPort = 0;
  CComBSTR m_bstrProxyHost;
  CString m_strProxyDomain, m_strProxyUser, m_strProxyPassword;
  // Parsers whose download this object started, one reference each.
  std::vector<CComPtr<IUnknown>> m_activeParsers;
  BOOL m_bSSLEnabled = 1;
  BOOL m_bLogonInProgress = 0;
  HWND m_hOwnerWnd = nullptr;
  // The configuration server's address of the last download (no brackets);
  // null until a download starts (m_bConfigServerNameSet clear).
  CString m_strConfigServerName;
  bool m_bConfigServerNameSet = false;
  CString m_strConfigHost;
  CString m_strResolvingName;
  BOOL m_bConfigHostResolved = 0;
  CString m_strConfigRedirectUrl;
  // Made at the first download, reused by every later one.
  std::unique_ptr<URLConnectEx> m_configConnector;
  BOOL m_bClosing = 0;
  BOOL m_bOwnWindow = 0;
  BOOL m_bReportExtendedError = 0;
  BYTE m_bOlderGateway = 0;
  LONGLONG m_llMaxSessionTimeout = 0, m_llSessionStartTime = 0, m_llInactivityTimeout = 0;
  CString m_strClientSubtype = "api";
  BYTE m_bHangupWithCode = 0;
  CString m_strSessionToken;
  BYTE m_bOAuthFlowActive = 0;
  LoginParams m_loginParams;
  std::shared_ptr<AuthCodeFlowAsync> m_spOAuthFlow;
  // The running flow's number and the mailbox its thread leaves the token in.
  WPARAM m_oauthFlowNumber = 0;
  std::shared_ptr<OAuthMailbox> m_oauthMailbox;
  // The period of timer 8, the session check.
  UINT m_uSessionCheckMs = kSessionCheckMs;
  // The running close request of an older-generation gateway (not among m_activeParsers).
  CComPtr<IUnknown> m_pCloseParser;
  // The watcher of a logon in the logon-UI process (made at its first run).
  std::unique_ptr<LogonUIThread> m_logonUIThread;

 private:
  void RefuseOpenSession(BSTR text, HRESULT hr);
  void EndLogonWithFailure(BSTR text, HRESULT hr);
  // Takes the reference that the parser's Stop gives up, Init, lists and
  // loads it; failedStep says 1 for Init, 2 for Load. A parser whose Load
  // failed is stopped and off the list. Not listed: it is the close request.
  HRESULT LaunchParser(IUnknown* parser, UParserBase* owner, LONG context, const CString& url, DWORD bindFlags,
                       DWORD verb, const CString* body, const char16_t* headers, int* failedStep,
                       bool listed = true);
  // Takes the parser off m_activeParsers; false when it was not there.
  bool ForgetParser(IUnknown* parser);
  // A logon form request (XML reply) or logon post (HTML reply); failureText
  // gets the API text of a start that failed.
  HRESULT PostLogonRequest(bool html, LONG context, const CString& url, const CString& body, CComBSTR& failureText);
  // The completions of the contexts that are not the logon's.
  HRESULT OnSessionDocumentComplete(LONG context, IUnknown* parser, HRESULT result);
  HRESULT RequestFavorites(BSTR type, BSTR label, LONG context, bool connection, CComBSTR& errorText);
  // The messages of a GET whose reply the HTTP parser reads, logged at the
  // level when its creation, Init or Load fails (formats with the HRESULT;
  // the Load message names the address first).
  struct HttpGetTexts {
    const char* where;
    int level;
    const char* create;
    const char* init;
    const char* load;
    CString address;
  };
  HRESULT HttpGet(LONG context, const CString& url, DWORD bindFlags, const HttpGetTexts& texts);
  HRESULT ReportSessionTime(IUHTTPParser* http, bool check);

  static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT OnTimer(UINT_PTR id);

  HWND m_hWnd = nullptr;
  q9com::ConnectionPoint m_cpDispatch, m_cpEvents, m_cpLogin, m_cpReconnect, m_cpError, m_cpStatistics,
      m_cpCheckSession, m_cpSessionInfo, m_cpOAuth, m_cpBeforeNavigate;
  q9com::ConnectionPoint* m_points[10];
};

// The library's module handle (the address it is loaded at).
void* ApiModuleHandle();
// The user name and password of a logon post: every UTF-8 byte as "%" and
// two lower-case hexadecimal digits.
CString EncodeLogonField(BSTR text);
// The agent information: what kind of client logs on (one line of XML).
CString BuildAgentInfoXml(BOOL javascript, const BOOL* lockedMode, const CString& landing, const CString& appId);
// Base64 of the signed query that carries the agent information and the token.
CString BuildSignedAgentResultQuery(const CString& deviceInfo, const CString& token);
// The process-wide mark of the logon-UI process, set first by its start-up.
bool IsLogonUIProcess();
void SetLogonUIProcessMark();
// The logon-UI process's main (the launcher calls the library's export DllWebLogonEntryPoint).
DWORD LogonUIWinMain(void* instance);
// The logon-UI process's hook of the zones' URL actions (installed once; true when it is in place).
bool InstallProcessUrlActionHook();
// The texts of the API error table (ids 100 to 121); empty for another id.
CComBSTR LoadApiErrorText(UINT id);
