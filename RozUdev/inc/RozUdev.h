// The COM surface of the client API library Q9qnAPI (type library ROZUDEVLib
// 1.0): identifiers, the dual interface chain of the session object, its
// vtable-only interfaces, the events and callback interfaces, and the
// property-bag interfaces. Callers (the client program, the logon-UI process,
// tests) include this header; its slot orders are the library's vtables.
#pragma once

#include "com/connpt.h"
#include "com/dispatch.h"
#include "com/propbag.h"
#include "PropertyBagIfc.h"
#include "msg/window.h"

// Fixes the binary contract between the session object and its callers: identifiers, abstract
// interfaces and event numbers, with no method bodies. A caller asks for an interface by its IID,
// starts work through its vtable or by dispid, and hears the outcome through a sink advised on a
// connection point. The session, configuration and logon interfaces each grow by inheritance, a
// new link adding its methods after those of its base, so a caller built against an earlier link
// still finds its slots. Declaration order is therefore part of the contract: new methods belong
// in a new interface with a new IID, not in the middle of an existing one.
inline constexpr GUID LIBID_ROZUDEVLib = q9com::MakeGuid("B47DBC18-CE51-42AC-89AB-424564100237");
inline constexpr GUID CLSID_ZadEzorirEx = q9com::MakeGuid("752D7011-9A53-497A-B6AF-5FE05EA9E620");
// Names the dispatch event interface, while IID_IZadEzorirEventsEx below names the vtable one. The
// two differ by one prefix letter and an underscore but are separate identifiers, and the session
// object keeps a connection point for each, so a sink must be advised under the one it implements.
inline constexpr GUID DIID__IZadEzorirEventsEx = q9com::MakeGuid("776B8C3F-974B-43C7-BA3F-764582B0CF8B");
inline constexpr GUID IID_IZadEzorirEx = q9com::MakeGuid("809652B0-14D3-4A5E-88D6-A987036B0B9C");
inline constexpr GUID IID_IZadEzorirExWithWebLogin = q9com::MakeGuid("3895F8EC-18BE-4130-91B9-65DA8A4F1B05");
inline constexpr GUID IID_IZadEzorirExConnectionSettings = q9com::MakeGuid("D7CB9C1A-8F45-4E62-9240-36793C976AE9");
inline constexpr GUID IID_IZadEzorirExConnectionSettingsEx = q9com::MakeGuid("577D83FC-C4E5-4DA0-9C82-6A805ADD58EC");
inline constexpr GUID IID_IZadEzorirExConnectionSettingsEx2 = q9com::MakeGuid("FAFE4D45-8006-4118-855C-945365A77D38");
inline constexpr GUID IID_IZadEzorirExConnectionSettingsEx3 = q9com::MakeGuid("FA66200C-A532-4E8D-8149-B32B5784EDF2");
inline constexpr GUID IID_IZadEzorirExConnectionSettingsEx4 = q9com::MakeGuid("708155D8-A2B9-4C47-BABD-C10D774F5F57");
inline constexpr GUID IID_IZadEzorirExConnectionSettingsEx5 = q9com::MakeGuid("241CCA05-802A-47DF-AB9A-C62A7A817FCF");
inline constexpr GUID IID_IZadEzorirExWithOAuthLogin = q9com::MakeGuid("09353042-B34F-4A33-A638-0EC49C417FEA");
inline constexpr GUID IID_IZadEzorirEx2 = q9com::MakeGuid("6BFC9066-2FAE-4BCB-A32C-585A05EE83FA");
inline constexpr GUID IID_IZadEzorirCfgManager = q9com::MakeGuid("B9D81938-CA67-4ECC-AD68-FDB18871B0A4");
inline constexpr GUID IID_IZadEzorirCfgManagerEx = q9com::MakeGuid("E8744D40-8B00-484E-A452-AC08A6431670");
inline constexpr GUID IID_IZadEzorirCfgManagerEx2 = q9com::MakeGuid("95D8E4AA-C522-4D9F-94C9-35E771E972ED");
inline constexpr GUID IID_IZadEzorirCfgManagerCallback = q9com::MakeGuid("684EDD75-E374-4F91-AE09-5A9FD2E32F9A");
inline constexpr GUID IID_IZadEzorirLoginEx = q9com::MakeGuid("7492E3D1-C1FE-4805-8D93-5DAE32D7ED4C");
inline constexpr GUID IID_IZadEzorirLoginEx2 = q9com::MakeGuid("A1CAC169-E62C-40E7-BA31-260B5DB96AF2");
inline constexpr GUID IID_IZadEzorirExSession = q9com::MakeGuid("DE842470-82D5-4186-8E9B-B1BEC347255C");
inline constexpr GUID IID_IZadEzorirEventsEx = q9com::MakeGuid("9D9ABED3-0CC8-4398-B869-1B5CA085701F");
inline constexpr GUID IID_IZadEzorirLoginCallback = q9com::MakeGuid("FC9E0F76-467E-4ADE-8ED7-1FB02087B631");
inline constexpr GUID IID_IZadEzorirReconnectCallback = q9com::MakeGuid("761B6FD9-4461-45AD-B2FF-B097470B39A3");
inline constexpr GUID IID_IZadEzorirErrorCallback = q9com::MakeGuid("3D7D23EC-5AD6-46A5-8995-F66AA05A7023");
inline constexpr GUID IID_IZadEzorirStatisticsCallback = q9com::MakeGuid("9E72DFD0-A3F1-4BEC-B682-02B546353338");
inline constexpr GUID IID_IZadEzorirCheckSessionCallback = q9com::MakeGuid("39CA27CE-71EC-493C-B811-C6C4A2F80FD9");
inline constexpr GUID IID_IZadEzorirGetSessionInfoCallback = q9com::MakeGuid("02A99643-CCE3-46F1-AFAB-02F138FE25A1");
inline constexpr GUID IID_IZadEzorirOAuthCompleteCallback = q9com::MakeGuid("90BDEDA1-225D-471F-A302-45AC78BF3E93");
inline constexpr GUID IID_IZadEzorirBeforeNavigateURLCallback = q9com::MakeGuid("18532150-5936-4378-AA1C-834E445E19A1");

// ---- the dual chain of the session object ---------------------------------

struct IZadEzorirEx : IDispatch {
  // Lets template code ask an interface type for its identifier. Each derived interface must
  // declare its own iid to hide this one; if it did not, the name would still compile and silently
  // give the base's identifier.
  static constexpr const IID& iid = IID_IZadEzorirEx;
  // Slots 0 to 6 are the three methods of IUnknown and the four of IDispatch, which is why the
  // first method here is 7. S_OK does not mean that a session exists: the shared open also answers
  // S_OK for failures that it reports through OnOpenSessionFailed, so callers must wait for the
  // event.
  virtual HRESULT OpenSession(BSTR szHost, LONG sPort, BSTR szUsername, BSTR szPassword) = 0;  // slot 7
  virtual HRESULT CloseSession() = 0;
  // Ends one favourite, named by its type and id, whereas CloseSession above ends the whole
  // session.
  virtual HRESULT Close(BSTR szType, BSTR szFavID) = 0;
  virtual HRESULT SetProxy(LONG dwType, BSTR szHost, LONG sPort) = 0;
  // Success is reported by OnResetSessionTimeoutComplete. The event list has no matching failure
  // event, unlike the session check.
  virtual HRESULT ResetSessionTimeout() = 0;
  virtual HRESULT SetUserProxyCredentials(BSTR szUsername, BSTR szDomain, BSTR szPassword) = 0;
  virtual HRESULT get_Silent(LONG* value) = 0;
  virtual HRESULT put_Silent(LONG value) = 0;
  virtual HRESULT WriteLog(BSTR szMsg) = 0;
  virtual HRESULT GetFavorites(BSTR szType) = 0;
  virtual HRESULT GetFavoriteParams(BSTR szType, BSTR szFavID) = 0;
  // OpenById and OpenByName have request contexts of their own in the session object (10 and 11),
  // so their replies are kept apart from those of GetFavoriteParams (5) and GetFavorites (7),
  // which use the same kinds of request.
  virtual HRESULT OpenById(BSTR szType, BSTR szFavID) = 0;
  virtual HRESULT OpenByName(BSTR szType, BSTR szName) = 0;
  // Takes the same kind of handle that OnGetFavoriteParams delivers as pParametersHandle, so a
  // caller can fetch the parameters first and open with them afterwards.
  virtual HRESULT OpenByParam(BSTR szType, IDispatch* pParametersHandle) = 0;
  // The answer arrives as OnCheckSessionComplete or OnCheckSessionFailed. The failure is event 26,
  // beyond the 21 methods of IZadEzorirEventsEx, so a vtable client needs
  // IZadEzorirCheckSessionCallback as well to hear it.
  virtual HRESULT CheckSession() = 0;
  virtual HRESULT get_UpdateFlags(LONG* value) = 0;
  virtual HRESULT put_UpdateFlags(LONG value) = 0;
  virtual HRESULT get_AutoCheckSession(LONG* value) = 0;
  virtual HRESULT put_AutoCheckSession(LONG value) = 0;
  virtual HRESULT get_DebugLogLevel(LONG* value) = 0;
  virtual HRESULT put_DebugLogLevel(LONG value) = 0;
  // By the COM rule for returned strings, the caller owns the BSTR and releases it with
  // SysFreeString.
  virtual HRESULT get_DebugLogFile(BSTR* value) = 0;
  virtual HRESULT ShrinkLogs() = 0;
};

// IZadEzorirEx fills slots 7 to 29, so the method added here is slot 30.
struct IZadEzorirExWithWebLogin : IZadEzorirEx {
  static constexpr const IID& iid = IID_IZadEzorirExWithWebLogin;
  // bNewWindow is a VARIANT_BOOL, whose true value is -1, while the flags of the logon interface's
  // OpenSessionEx are plain BOOLs. Compare with VARIANT_FALSE rather than with 1.
  virtual HRESULT OpenSessionEx(BSTR szHost, LONG sPort, BSTR szUsername, BSTR szPassword, BSTR szOptionalField,
                                VARIANT_BOOL bNewWindow) = 0;
};

struct IZadEzorirExConnectionSettings : IZadEzorirExWithWebLogin {
  static constexpr const IID& iid = IID_IZadEzorirExConnectionSettings;
  virtual HRESULT get_SSLEnabled(LONG* value) = 0;
  // The session object starts with SSL on (m_bSSLEnabled is 1), so a caller needs this only to
  // change that.
  virtual HRESULT put_SSLEnabled(LONG value) = 0;
};

struct IZadEzorirExConnectionSettingsEx : IZadEzorirExConnectionSettings {
  static constexpr const IID& iid = IID_IZadEzorirExConnectionSettingsEx;
  virtual HRESULT get_ClientCertificateHash(BSTR* value) = 0;
  virtual HRESULT put_ClientCertificateHash(BSTR value) = 0;
};

struct IZadEzorirExConnectionSettingsEx2 : IZadEzorirExConnectionSettingsEx {
  static constexpr const IID& iid = IID_IZadEzorirExConnectionSettingsEx2;
  // Chooses which error event FireError raises: OnError2 with the numeric code when set, else
  // OnError with the text alone. A caller that turns this on must listen for OnError2. The setting
  // has no getter here.
  virtual HRESULT put_ReportExtendedError(VARIANT_BOOL value) = 0;
};

struct IZadEzorirExConnectionSettingsEx3 : IZadEzorirExConnectionSettingsEx2 {
  static constexpr const IID& iid = IID_IZadEzorirExConnectionSettingsEx3;
  // The three time values can only be read through COM. Their setters are plain C++ virtuals of
  // the session class, used by the logon, and take no slot in this interface.
  virtual HRESULT get_MaximumSessionTimeout(LONGLONG* value) = 0;
  virtual HRESULT get_InactivityTimeout(LONGLONG* value) = 0;
  virtual HRESULT get_SessionStartTime(LONGLONG* value) = 0;
};

struct IZadEzorirExConnectionSettingsEx4 : IZadEzorirExConnectionSettingsEx3 {
  static constexpr const IID& iid = IID_IZadEzorirExConnectionSettingsEx4;
  // Takes the codes that GetHangupErrorName translates for the log; 0x3, for example, is logged as
  // ErrTimeout, and a value outside that table as UNKNOWN ERROR CODE.
  virtual HRESULT CloseSessionWithCode(ULONG dwCode) = 0;
  virtual HRESULT get_ClientSubtype(BSTR* value) = 0;
  // The session object begins with the subtype "api" until another one is set.
  virtual HRESULT put_ClientSubtype(BSTR value) = 0;
};

struct IZadEzorirExConnectionSettingsEx5 : IZadEzorirExConnectionSettingsEx4 {
  static constexpr const IID& iid = IID_IZadEzorirExConnectionSettingsEx5;
  virtual HRESULT GetSessionInfo() = 0;
};

struct IZadEzorirExWithOAuthLogin : IZadEzorirExConnectionSettingsEx5 {
  static constexpr const IID& iid = IID_IZadEzorirExWithOAuthLogin;
  // The slot number checks the whole chain: 7 inherited from IDispatch, 23 in the base, then 1, 2,
  // 2, 1, 3, 3 and 1 in the links between make 43. If it no longer adds up, a method was added or
  // removed below. The settings are read through IPropertyBag into LoginParams, although the
  // parameter is typed as IDispatch.
  virtual HRESULT OpenSessionExWithOAuth(IDispatch* pSettings) = 0;  // slot 43
};

// ---- vtable-only interfaces -----------------------------------------------

struct IZadEzorirEx2 : IUnknown {
  static constexpr const IID& iid = IID_IZadEzorirEx2;
  // Shares its name with the dual chain's OpenByParam but is a separate method in a separate
  // vtable: the parameters come as IUnknown, and the caller also gives the parent window and
  // rectangle. The session class overrides both.
  virtual HRESULT OpenByParam(BSTR szType, IUnknown* pParameters, HWND hParent, RECT* pRect) = 0;
  virtual HRESULT SetWindow(HWND hWnd) = 0;
  virtual HRESULT ShowFavWindow(BSTR szType, BSTR szName, BOOL bShow) = 0;
  virtual HRESULT GetFavoriteInfo(BSTR szType, BSTR szName, IUnknown** ppBindings, ULONG* pValue) = 0;
  virtual HRESULT RelaunchApp(BSTR szType, BSTR szName) = 0;
  virtual HRESULT UpdateFavWindow(BSTR szType, BSTR szName) = 0;
};

struct IZadEzorirCfgManagerCallback : IUnknown {
  static constexpr const IID& iid = IID_IZadEzorirCfgManagerCallback;
  // Returns a LONG, not an HRESULT, so SUCCEEDED and FAILED are not the way to read its answer.
  virtual LONG OnProgress(LONG a, LONG b, LONG c) = 0;
  virtual HRESULT OnServerResolved(BSTR url) = 0;
};

struct IZadEzorirCfgManager : IUnknown {
  static constexpr const IID& iid = IID_IZadEzorirCfgManager;
  virtual HRESULT LoadConfiguration(BSTR url, BSTR fileName, IZadEzorirCfgManagerCallback* callback) = 0;
  virtual HRESULT CancelLoadConfiguration() = 0;
};

struct IZadEzorirCfgManagerEx : IZadEzorirCfgManager {
  static constexpr const IID& iid = IID_IZadEzorirCfgManagerEx;
  virtual HRESULT ResolveRedirect(BSTR url, IZadEzorirCfgManagerCallback* callback) = 0;
};

struct IZadEzorirCfgManagerEx2 : IZadEzorirCfgManagerEx {
  static constexpr const IID& iid = IID_IZadEzorirCfgManagerEx2;
  // Has exactly the parameters of LoadConfiguration and so needs a different name: under the same
  // name it would override the inherited slot 3 instead of adding slot 6.
  virtual HRESULT LoadConfiguration2(BSTR url, BSTR fileName, IZadEzorirCfgManagerCallback* callback) = 0;
  // Concerns the last configuration download. The session object keeps a separate mark,
  // m_bConfigServerNameSet, to tell that no download has started yet.
  virtual HRESULT GetConfigServerName(BSTR* serverName) = 0;
};

struct IZadEzorirLoginEx : IUnknown {
  static constexpr const IID& iid = IID_IZadEzorirLoginEx;
  // dwFlags combines the kLogon bits of the session class: 0x22, for example, is kLogonWeb (0x2)
  // with kLogonInChildProcess (0x20). The shared open, InternalOpenSessionEx, has no parameter
  // that corresponds to dwUnused.
  virtual HRESULT OpenSessionEx(BSTR szHost, LONG sPort, BSTR szUserName, BSTR szPassword, BSTR szOptionalField,
                                DWORD dwFlags, BOOL bSavePassword, HWND hWnd, DWORD dwUnused) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT DetachWebBrowser(BOOL bKeep) = 0;
  virtual HRESULT TranslateAccelerator(MSG* pMsg) = 0;
};

struct IZadEzorirLoginEx2 : IZadEzorirLoginEx {
  static constexpr const IID& iid = IID_IZadEzorirLoginEx2;
  using IZadEzorirLoginEx::OpenSessionEx;
  // The extra parameter makes this an overload with its own slot 7, not an override of slot 3. The
  // using declaration above is needed because the new declaration would otherwise hide the
  // nine-argument form from callers holding this interface.
  virtual HRESULT OpenSessionEx(BSTR szHost, LONG sPort, BSTR szUserName, BSTR szPassword, BSTR szOptionalField,
                                DWORD dwFlags, BOOL bSavePassword, HWND hWnd, DWORD dwUnused,
                                BSTR szSessionToResume) = 0;
  virtual HRESULT IsWebLogonActive(VARIANT_BOOL* active) = 0;
};

// Derives from IUnknown and stands outside the dual chain, so it is reached by QueryInterface and
// not through the session object's IDispatch.
struct IZadEzorirExSession : IUnknown {
  static constexpr const IID& iid = IID_IZadEzorirExSession;
  virtual HRESULT get_SessionID(BSTR* sessionId) = 0;
};

// ---- events ----------------------------------------------------------------
// _IZadEzorirEventsEx is a dispatch interface: its sinks implement IDispatch
// and are invoked by dispid 1 to 29 (IZadEzorirEventDispid). The vtable sink
// IZadEzorirEventsEx takes events 1 to 21 in dispid order; each callback
// interface one of events 22 to 29.

enum IZadEzorirEventDispid : DISPID {
  // Only the first value is written out and the rest count up from it, so inserting or removing a
  // name shifts every later dispid and breaks existing sinks. New events go at the end.
  DISPID_OnOpenSession = 1,
  DISPID_OnOpenSessionFailed,
  DISPID_OnGetFavorites,
  DISPID_OnGetFavoritesFailed,
  DISPID_OnGetFavoriteParams,
  DISPID_OnGetFavoriteParamsFailed,
  DISPID_OnOpen,
  DISPID_OnOpenFailed,
  DISPID_OnStartDownload,
  DISPID_OnDownloadProgress,
  DISPID_OnFinishDownload,
  DISPID_OnStateChanged,
  DISPID_OnWarning,
  DISPID_OnError,
  DISPID_OnCloseSession,
  DISPID_OnCloseSessionFailed,
  DISPID_OnConnected,
  DISPID_OnDisconnected,
  DISPID_OnData,
  DISPID_OnCheckSessionComplete,
  DISPID_OnResetSessionTimeoutComplete,
  // From here to 29 the events have no method in IZadEzorirEventsEx; a vtable client must advise
  // the matching callback interface for each one it wants.
  DISPID_OnCredentialsAvailable,
  DISPID_OnReconnecting,
  DISPID_OnError2,
  DISPID_OnData2,
  DISPID_OnCheckSessionFailed,
  DISPID_OnGetSessionInfoComplete,
  DISPID_OnOAuthCompleteCallback,
  DISPID_OnBeforeNavigateURLCallback,
};

// Method order mirrors the dispids: after the three IUnknown slots, an event's slot is its dispid
// plus 2, so OnOpenSession (1) is slot 3 and OnResetSessionTimeoutComplete (21) is slot 23. By COM
// rules the arguments belong to the caller, so a sink that keeps a string must copy it, and one
// that keeps an interface must AddRef it.
struct IZadEzorirEventsEx : IUnknown {
  static constexpr const IID& iid = IID_IZadEzorirEventsEx;
  virtual HRESULT OnOpenSession(BSTR szWebtopUrl) = 0;
  virtual HRESULT OnOpenSessionFailed(BSTR szError, LONG hError) = 0;
  virtual HRESULT OnGetFavorites(BSTR szType, LONG bLimited, UPropertyArray* pFavoritesBag) = 0;
  virtual HRESULT OnGetFavoritesFailed(BSTR szType, BSTR szError, LONG hError) = 0;
  virtual HRESULT OnGetFavoriteParams(BSTR szType, BSTR szName, UPropertyArray* pAttributesBag,
                                      IDispatch* pParametersHandle) = 0;
  virtual HRESULT OnGetFavoriteParamsFailed(BSTR szType, BSTR szName, BSTR szError, LONG hError) = 0;
  virtual HRESULT OnOpen(BSTR szType, BSTR szFavID) = 0;
  virtual HRESULT OnOpenFailed(BSTR szType, BSTR szFavID, BSTR szError, LONG hError) = 0;
  virtual HRESULT OnStartDownload(BSTR szType, BSTR szFavID, LONG cbTotalSize) = 0;
  virtual HRESULT OnDownloadProgress(BSTR szType, BSTR szFavID, LONG cbProgress) = 0;
  virtual HRESULT OnFinishDownload(BSTR szType, BSTR szFavID) = 0;
  virtual HRESULT OnStateChanged(BSTR szType, BSTR szFavID, BSTR szState) = 0;
  virtual HRESULT OnWarning(BSTR szType, BSTR szFavID, BSTR szMsg) = 0;
  // Raised by FireError only while extended errors are off; otherwise the same failure goes out as
  // OnError2.
  virtual HRESULT OnError(BSTR szType, BSTR szFavID, BSTR szError) = 0;
  virtual HRESULT OnCloseSession() = 0;
  virtual HRESULT OnCloseSessionFailed(BSTR szError, LONG hError) = 0;
  virtual HRESULT OnConnected(BSTR szType, BSTR szFavID) = 0;
  virtual HRESULT OnDisconnected(BSTR szType, BSTR szFavID) = 0;
  // The counters are signed 32-bit values and cover no particular favourite. OnData2 names the
  // favourite and uses unsigned counters.
  virtual HRESULT OnData(LONG cbRecv, LONG cbCmpRecv, LONG cbSent, LONG cbCmpSent) = 0;
  virtual HRESULT OnCheckSessionComplete(LONG iTimeoutIn) = 0;
  virtual HRESULT OnResetSessionTimeoutComplete(LONG iTimeoutIn) = 0;
};

struct IZadEzorirLoginCallback : IUnknown {
  static constexpr const IID& iid = IID_IZadEzorirLoginCallback;
  // Hands the sink a password argument, so implementations should keep it out of logs and hold it
  // no longer than needed.
  virtual HRESULT OnCredentialsAvailable(BSTR szUsername, BSTR szPassword, BSTR szOptionalField,
                                         VARIANT_BOOL bSavePasswordChecked) = 0;
};
struct IZadEzorirReconnectCallback : IUnknown {
  static constexpr const IID& iid = IID_IZadEzorirReconnectCallback;
  virtual HRESULT OnReconnecting(BSTR szType, BSTR szFavID, LONG ulType, LONG ulState) = 0;
};
struct IZadEzorirErrorCallback : IUnknown {
  static constexpr const IID& iid = IID_IZadEzorirErrorCallback;
  virtual HRESULT OnError2(BSTR szType, BSTR szFavID, BSTR szError, LONG ulError) = 0;
};
struct IZadEzorirStatisticsCallback : IUnknown {
  static constexpr const IID& iid = IID_IZadEzorirStatisticsCallback;
  // Unsigned counters reach 4,294,967,295. A count of 3,000,000,000 fits here but would read as
  // -1,294,967,296 in the LONG arguments of OnData.
  virtual HRESULT OnData2(BSTR bstrType, BSTR bstrId, ULONG cbRecv, ULONG cbCmpRecv, ULONG cbSent,
                          ULONG cbCmpSent) = 0;
};
struct IZadEzorirCheckSessionCallback : IUnknown {
  static constexpr const IID& iid = IID_IZadEzorirCheckSessionCallback;
  virtual HRESULT OnCheckSessionFailed(BSTR szError, SCODE hError) = 0;
};
struct IZadEzorirGetSessionInfoCallback : IUnknown {
  static constexpr const IID& iid = IID_IZadEzorirGetSessionInfoCallback;
  // One event serves both outcomes, so a sink must look at hError before it uses data.
  virtual HRESULT OnGetSessionInfoComplete(BSTR szError, SCODE hError, IDispatch* data) = 0;
};
struct IZadEzorirOAuthCompleteCallback : IUnknown {
  static constexpr const IID& iid = IID_IZadEzorirOAuthCompleteCallback;
  // Carries the result code alone; the access token is not among the arguments.
  virtual HRESULT OnOAuthCompleteCallback(SCODE hError) = 0;
};
struct IZadEzorirBeforeNavigateURLCallback : IUnknown {
  static constexpr const IID& iid = IID_IZadEzorirBeforeNavigateURLCallback;
  // The address is passed in only. With no output parameter, a sink cannot substitute another
  // address through the arguments.
  virtual HRESULT OnBeforeNavigateURLCallback(BSTR szURL) = 0;
};

// The test hook of the library: raises event 'dispid' (IZadEzorirEventDispid)
// on the session object 'object' with the arguments in call order (as
// the dispatch sinks receive them, converted to the event's types), through
// the same fan-out as the library's own raisers; dispid 0 runs FireError
// (type, id, text, code). Answers the fan-out's result.
extern "C" using DllRaiseEventForTestFn = HRESULT (*)(IUnknown* object, DISPID dispid, const VARIANT* args,
                                                      UINT count);
