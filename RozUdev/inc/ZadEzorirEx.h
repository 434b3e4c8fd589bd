// CZadEzorirEx: the session object of the API library. One object is one
// gateway session: its callers log on through it, list and open favourites,
// keep the session alive and close it, and hear everything as events.
//
// Apartment-threaded: methods, events and the messages of its window run on
// the thread that made it; worker threads reach it only by posting to its
// window.
#pragma once

#include <cstdint>

#include "BindSecurityMgr.h"
#include "RozUdev.h"
#include "com/connpt.h"
#include "com/object.h"
#include "m_strings.h"

class CZadEzorirEx : public q9com::ObjectRoot,
                     public q9com::IDispatchImpl<IZadEzorirExWithOAuthLogin>,
                     public IZadEzorirEx2,
                     public IZadEzorirCfgManagerEx2,
                     public IZadEzorirLoginEx2,
                     public IZadEzorirExSession,
                     public IConnectionPointContainer {
 public:
  // Messages of the session window.
  static constexpr UINT WM_ZADEZORIR_INSTALL_EVENT = WM_USER + 100;
  static constexpr UINT WM_ZADEZORIR_OAUTH_COMPLETE = WM_USER + 102;
  static constexpr UINT WM_ZADEZORIR_WEBLOGON_COMPLETE = WM_USER + 103;
  static constexpr UINT_PTR kSessionCheckTimer = 8;
  static constexpr UINT kSessionCheckMs = 60000;
  // The longest text argument a method takes.
  static constexpr UINT kMaxTextArgument = 10240;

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

  // The browser-sandbox check: true inside a sandboxed page. Nothing hosts the
  // object as a page control on this platform, so the answer is cached as 0.
  bool IsInsideSandbox();

  UBindSecurityMgrImpl* securityManager() const { return m_pSecurityMgr; }

  // ---- fields shared by the session Parts ----
  int m_nSandboxState = -1;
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
  BOOL m_bAutoCheckSession = 0;
  UBindSecurityMgrImpl* m_pSecurityMgr = nullptr;  // one reference, from FinalConstruct
  DWORD m_dwProxyType = 1;
  std::int32_t m_nProxyPort = 0;
  CComBSTR m_bstrProxyHost;
  CString m_strProxyDomain, m_strProxyUser, m_strProxyPassword;
  BOOL m_bSSLEnabled = 1;
  BOOL m_bLogonInProgress = 0;
  HWND m_hOwnerWnd = nullptr;
  CString m_strConfigServerName;
  BOOL m_bClosing = 0;
  BOOL m_bOwnWindow = 0;
  BOOL m_bReportExtendedError = 0;
  BYTE m_bOlderGateway = 0;
  LONGLONG m_llMaxSessionTimeout = 0, m_llSessionStartTime = 0, m_llInactivityTimeout = 0;
  CString m_strClientSubtype = "api";
  BYTE m_bHangupWithCode = 0;
  CString m_strSessionToken;
  BYTE m_bOAuthFlowActive = 0;

 private:
  static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT OnTimer(UINT_PTR id);

  HWND m_hWnd = nullptr;
  q9com::ConnectionPoint m_cpDispatch, m_cpEvents, m_cpLogin, m_cpReconnect, m_cpError, m_cpStatistics,
      m_cpCheckSession, m_cpSessionInfo, m_cpOAuth, m_cpBeforeNavigate;
  q9com::ConnectionPoint* m_points[10];
};

// The library's module handle (the address it is loaded at).
void* ApiModuleHandle();
// The texts of the API error table (ids 100 to 121); empty for another id.
CComBSTR LoadApiErrorText(UINT id);
