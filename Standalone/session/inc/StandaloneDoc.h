// The session document CStandaloneDoc: the session with the current gateway,
// driven through the API library's session object. It starts a logon, hears
// every event of the object through its eight sinks, keeps the session and
// favourite records, opens the network-access favourite and closes the
// session; all on the user-interface thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "RozUdev.h"
#include "SessionItems.h"
#include "m_strings.h"

class CStandaloneProfile;
class CConnectionMgr;
class IDRService;
class CCaptivePortalDetector;

// Strings of the document's table.
constexpr UINT IDS_DOC_FAVORITES_FAILED = 157;
constexpr UINT IDS_DOC_NONE = 1192;
constexpr UINT IDS_DOC_POLICY_DENIED = 65221;
constexpr UINT IDS_DOC_INFORMATION = 65223;
constexpr UINT IDS_DOC_WARNING = 2281;
constexpr UINT IDS_DOC_UNSPECIFIED_ERROR = 2337;
constexpr UINT IDS_DOC_INTERNAL_ERROR = 2338;
constexpr UINT IDS_DOC_FATAL_ERROR = 2339;
constexpr UINT IDS_DOC_POLICY_VIOLATION = 2340;
constexpr UINT IDS_DOC_CONFIG_ERROR = 2341;
constexpr UINT IDS_DOC_EXPIRES_SOON = 2410;
constexpr UINT IDS_DOC_MAX_SESSION_WARNING = 2419;
constexpr UINT IDS_DOC_IDLE_WARNING = 2420;
constexpr UINT IDS_DOC_CONNECTION_LOST = 65530;
constexpr UINT IDS_DOC_CONNECTION_RESTORED = 65531;
const char* DocString(UINT id);

// Messages the document sends the main window.
constexpr UINT WM_SET_BALLOON_MSG = 32782;

// What the document needs of the application and its main window. The
// application implements it; tests implement it over their own state.
// The main window's exit command (WM_COMMAND, 0x0111) that the document posts
// when the program ends for the updater.
constexpr UINT kMainWindowCommand = 0x0111;
constexpr WORD kExitCommand = 2092;

class IStandaloneDocHost {
 public:
  virtual ~IStandaloneDocHost() = default;
  // The application's session object (not referenced); null when there is none.
  virtual IUnknown* GetApiObject() = 0;
  // The profile; null when there is none.
  virtual CStandaloneProfile* GetProfile() = 0;
  // The current server as the user chose it.
  virtual CString GetCurrentServer() = 0;
  // The server check of a new session: 0, or the failure code (a WinINet error).
  virtual int ConnectCurrentServer() = 0;
  // The server picker's one-shot mark that skips the next server check; cleared when read.
  virtual bool TakeSkipServerCheck() { return false; }
  // The main window's message-layer window; null while there is none.
  virtual HWND GetMainWindow() { return nullptr; }
  // The browser's place in the web-logon window (control 1114) as the API
  // takes it; null while that window does not exist.
  virtual HWND GetWebLogonLoadingCtrl() { return nullptr; }
  // The main window's refresh, its user notification and its connection mode.
  virtual void UpdateStatus() {}
  virtual void NotifyUser(const char* text) { (void)text; }
  virtual void SetConnectionMode(int mode) { (void)mode; }
  virtual void OnConnected() {}
  // The main window goes to the tray (a favourite asked to minimise after connecting).
  virtual void MinimizeToTray() {}
  // The application's server entry after a session ended or failed.
  virtual void UpdateCurrentServerEntry() {}
  // The control program's host, user and password serve one logon only.
  virtual void ClearControlProgramLogon() {}
  // The session to resume given on the command line; cleared when read.
  virtual CString TakeResumeSession() { return CString(); }
  // Whether the control program's window exists.
  virtual bool IsControlProgramRunning() { return false; }
  // Told when the document starts or stops its reconnect schedule.
  virtual void StartReconnect() {}
  virtual void StopReconnect() {}
  // A new connection mode for the connection manager to apply.
  virtual void OnConnectionModeChanged(int mode) { (void)mode; }
  // The check for newer client packages at a session's start; true when the
  // updater was started (the program then ends).
  virtual bool StartClientUpdate() { return false; }
  // The application title (in notification texts).
  virtual CString GetAppTitle() { return CString(); }
  // The main window's display state (102: no usable network adapter) and
  // whether it shows the session as connected.
  virtual int GetDisplayState() { return 0; }
  virtual bool IsSessionConnected() { return false; }
  // The main window's captive-portal display: the portal is over, or shown.
  virtual void OnCaptivePortalClosed() {}
  virtual void OnCaptivePortalDetected(bool show) { (void)show; }
  // The server picker runs.
  virtual bool IsChangeServerActive() { return false; }
  // The current server's address in use.
  virtual CString GetServerInUse() { return CString(); }
  // The gateway's host and the address the session start's configuration
  // download reached it at; false when no address is known.
  virtual bool GetContactedGateway(CString& host, CString& address) {
    (void)host;
    (void)address;
    return false;
  }
  // Stops the gateway's configuration download that a session start runs (state 12).
  virtual void StopPolicyDownload() {}
  // The firewall service's client (locked mode lets a portal through and
  // blocks traffic again with it); null when there is none.
  virtual IDRService* GetFirewallClient() { return nullptr; }
  // Whether the main window's captive-portal dialog is shown.
  virtual bool IsCaptivePortalDialogShown() { return false; }
  // The API library was not loaded (it failed its signature check): the
  // client cannot contact a server; the user is told (once a run).
  virtual void ReportNoApiObject() {}
  // The main window's notification scheduling of a notification the document added.
  virtual void QueueNotification(const NotificationInfo& info) { (void)info; }
  // The modal wait dialog of a closing session over the main window: it runs
  // the user-interface thread's messages (the session object's answers among
  // them) while *state is 5 (closing).
  virtual void ShowWaitBox(const int* state) = 0;
};

class CStandaloneDoc {
 public:
  explicit CStandaloneDoc(IStandaloneDocHost& host);
  virtual ~CStandaloneDoc();
  CStandaloneDoc(const CStandaloneDoc&) = delete;
  CStandaloneDoc& operator=(const CStandaloneDoc&) = delete;

  // Starting and ending sessions.
  virtual bool OnNewSession(bool useCachedCredentials);
  struct OAuthParams {
    CString clientId, scopes, authEndpoint, tokenEndpoint, doneUri, discoveryUri, clientSecret;
    // Client id and scopes, and the discovery URI or both endpoints.
    bool Complete() const;
  };
  // The logon call (virtual: tests without a display use the object's classic logon).
  virtual HRESULT Login(const char* host, const OAuthParams& oauth, IZadEzorirEx* object, const char* landingUri,
                        std::uint32_t port, BSTR user, BSTR password, BSTR optional, DWORD logonType,
                        BOOL savePassword, HWND browserWnd, BSTR sessionToResume);
  void SetState(int state);
  // Stores a new connection mode in the profile (saved) and applies it.
  void SetConnectionMode(int mode);
  void CloseSession(DWORD hangupCode);
  void Disconnect(DWORD hangupCode);
  // The steps the connection manager asks for (virtual: its tests record them).
  virtual void DisconnectEx(bool stopReconnecting, bool forgetCredentials, DWORD hangupCode);
  virtual void DisconnectOnLocalNetwork();
  virtual bool CancelLogon();
  void ResetSession();
  void NotifyStateChanged();
  // Whether the process's user is an account of this computer (virtual: tests
  // stand for a directory user).
  virtual bool IsLocalUser();
  // Tells the Velcrest secure desktop to close when the program runs on it.
  void ExitVWK();
  // Closing the document: a live session is closed first and waited for.
  bool SaveModified();
  // The main window asks before it goes: a session still open is closed first.
  bool CanCloseFrame() { return SaveModified(); }
  // Drops the document's contents: sinks disconnected, object released, records reset.
  void DeleteContents();

  // Reconnection: the session's schedule (its timer is the connection
  // manager's), tunnel reconnects of a favourite, reopening, captive portals.
  void InitializeReconnect();
  void StopReconnect();
  virtual void ReconnectSession(bool alsoAfterDenial);
  bool OnFavoriteReconnect(CFavoriteItem* favorite, LONG state, bool pppBroken);
  bool ScheduleReopenVPNResource(CFavoriteItem* favorite);
  virtual CFavoriteItem* FindVPNFavoriteToReopen();
  virtual void ReopenVPNResource();
  // The error table: notification, forced disconnect through the main window.
  bool HandleError(DWORD reason, const char* text);
  int DetectCaptivePortal(bool forced);
  virtual void OnConnectivityEvent();
  bool CloseVPNFavorites();
  CFavoriteItem* GetVPNResourceAbortedByCaptivePortal();
  bool HasVPNAbortedByCaptivePortal();
  void OnCaptivePortalPassed();
  // Whether the gateway's host no longer resolves to the address the session
  // reached it at. The lookup runs off this thread; the answer comes on this
  // thread through the message layer (at once when there is nothing to look up).
  void HasPrimaryIPAddressChanged(std::function<void(bool changed)> answer);
  bool IsPrimaryAddressLookupPending() const { return !m_addressWaiters.empty(); }
  static CString GetHostFromURL(const char* url);
  void NotifyResourceConnection(const char* name, bool restored);

  // Session information, time-outs and notifications.
  void MayBeExecuteLogoffApplication(bool closeFailed);
  void SetSessionTimes(std::int64_t maxSessionTimeout, std::int64_t sessionStartTime, std::int64_t inactivityTimeout);
  void UpdateSessionTimeLeft(std::uint64_t timeLeft);
  std::int64_t GetSessionElapsedTime() const;
  std::int64_t GetSessionTimeLeft() const;
  void GetCompressionRatios(CString& sent, CString& received);
  void AddNotification(DWORD type, const char* title, const char* text);
  void AddNotificationAt(DWORD type, const char* title, const char* text, std::int64_t time);

  CStandaloneProfile* GetProfile() { return m_host.GetProfile(); }
  // The main window's status refresh.
  void UpdateMainWindow() { m_host.UpdateStatus(); }
  // A server to open a session with: the current one, or the profile's list.
  bool HasKnownServer();
  bool IsChangeServerActive() { return m_host.IsChangeServerActive(); }
  CConnectionMgr* GetConnectionMgr() { return m_pConnMgr.get(); }
  CCaptivePortalDetector* GetCaptivePortalDetector() { return m_pDetector.get(); }

  // Sinks.
  HRESULT AdviseEvents(IUnknown* object);
  HRESULT UnadviseEvents();

  // Favourites.
  CItem* FindFavorite(int type, const char* text);
  CItem* FindFavoriteByTypeName(const char* typeName, const char* text);
  CItem* FindFavoriteFromEvent(BSTR type, BSTR id);
  CFavoriteItem* GetVPNFavorite(bool anyState);
  bool HasEstablishedFavorite();
  bool RequestFavoriteParams(int type, const char* text);
  bool OpenFavorite(CFavoriteItem* favorite);
  bool OpenFavoriteById(int type, const char* text);
  bool CloseFavorite(int type, const char* text);
  bool GetFavoriteInfo(int type, const char* text, IUnknown** out1, ULONG* out2);
  bool SetFavoriteState(CItem* favorite, int state, const char* text);

  // Event handlers (the sinks call them; the document reports its own failures through them).
  HRESULT OnOpenSession(BSTR szWebtopUrl);
  HRESULT OnOpenSessionFailed(BSTR szError, LONG hError);
  HRESULT OnGetFavorites(BSTR szType, LONG bLimited, UPropertyArray* pFavoritesBag);
  HRESULT OnGetFavoritesFailed(BSTR szType, BSTR szError, LONG hError);
  HRESULT OnGetFavoriteParams(BSTR szType, BSTR szName, UPropertyArray* pAttributesBag, IDispatch* pParametersHandle);
  HRESULT OnGetFavoriteParamsFailed(BSTR szType, BSTR szName, BSTR szError, LONG hError);
  HRESULT OnOpen(BSTR szType, BSTR szFavID);
  HRESULT OnOpenFailed(BSTR szType, BSTR szFavID, BSTR szError, LONG hError);
  // The only favourite of the type whose open is unanswered (state 9), if there is exactly one.
  CItem* FindFavoriteBeingOpened(int type);
  HRESULT OnStartDownload(BSTR szType, BSTR szFavID, LONG cbTotalSize);
  HRESULT OnDownloadProgress(BSTR szType, BSTR szFavID, LONG cbProgress);
  HRESULT OnFinishDownload(BSTR szType, BSTR szFavID);
  HRESULT OnStateChanged(BSTR szType, BSTR szFavID, BSTR szState);
  HRESULT OnWarning(BSTR szType, BSTR szFavID, BSTR szMsg);
  HRESULT OnError(BSTR szType, BSTR szFavID, BSTR szError);
  HRESULT OnCloseSession();
  HRESULT OnCloseSessionFailed(BSTR szError, LONG hError);
  HRESULT OnConnected(BSTR szType, BSTR szFavID);
  HRESULT OnDisconnected(BSTR szType, BSTR szFavID);
  HRESULT OnData(LONG cbRecv, LONG cbCmpRecv, LONG cbSent, LONG cbCmpSent);
  HRESULT OnCheckSessionComplete(LONG iTimeoutIn);
  HRESULT OnResetSessionTimeoutComplete(LONG iTimeoutIn);
  HRESULT OnCredentialsAvailable(BSTR szUsername, BSTR szPassword, BSTR szOptionalField,
                                 VARIANT_BOOL bSavePasswordChecked);
  HRESULT OnReconnecting(BSTR szType, BSTR szFavID, LONG ulType, LONG ulState);
  HRESULT OnError2(BSTR szType, BSTR szFavID, BSTR szError, LONG ulError);
  HRESULT OnData2(BSTR bstrType, BSTR bstrId, ULONG cbRecv, ULONG cbCmpRecv, ULONG cbSent, ULONG cbCmpSent);
  HRESULT OnCheckSessionFailed(BSTR szError, SCODE hError);
  HRESULT OnGetSessionInfoComplete(BSTR szError, SCODE hError, IDispatch* data);
  HRESULT OnOAuthCompleteCallback(SCODE hError);

  // The records (read by the views).
  CSessionItem m_session;
  std::deque<CFavoriteItem> m_favorites;  // elements keep their places as lists arrive
  std::vector<NotificationInfo> m_notifications;
  CItem* m_pSelected = nullptr;
  int m_iFavoritesRefreshed = 0;
  DWORD m_dwFailedLists = 0;
  int m_iAttemptSnapshot = 0;
  BOOL m_bSessionOpened = FALSE;
  BOOL m_bConnectionLostNotified = FALSE;
  BOOL m_bLeaveSecureDesktop = FALSE;
  BYTE m_bExpiryWarningArmed = 0;
  BOOL m_bDetectingCaptivePortal = FALSE;
  UINT_PTR m_nFavoriteReconnectTimer = 0;  // a thread timer
  CString m_strReconnectFavType, m_strReconnectFavName;
  UINT m_uFavoriteReconnectPeriod = 5000;  // ms; tests shorten it
  // Seconds since 1 January 1970 (null: the system's clock); tests give their own.
  std::function<std::int64_t()> m_clock;
  // The lookup of the gateway's host: 0 and its addresses as text, or the
  // resolver's failure code (null: the system resolver). It runs on the
  // lookup's own thread, which may outlive the document.
  std::function<int(const CString& host, std::vector<std::string>& addresses)> m_resolveHost;
  bool m_bModified = false;  // a session exists
  CComPtr<IZadEzorirEx> m_pObject;

  int State() const { return m_session.m_iState; }
  // The sinks' shared reference count (for tests).
  ULONG SinkReferences() const { return m_sinkRefs; }

 protected:
  // The parameter bag of an OAuth logon (RozUdev.PropertyBagX).
  virtual HRESULT CreateParameterBag(IPropertyBagX** bag);

 private:
  template <class I>
  struct Sink;
  struct Sinks;
  struct Point {
    CComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
  };

  void EndLogonFailed();
  // The session the next logon resumes: the command line's (once), else the
  // one a running Winlogon dial-up connection hands over as it ends.
  CString SessionToResume(CStandaloneProfile* profile);
  // The sink that answers the interface (IUnknown: the event interface's); null for any other.
  IUnknown* SinkFor(REFIID riid);
  // A failed favourite of an established session scheduled for reopening.
  bool ReopenLater(CItem* item);
  // The server the reconnect traces name.
  CString ReconnectServer();
  struct AddressLookup;
  static LRESULT AddressWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void OnAddressLookupDone(unsigned id);
  // Step 7 of a tunnel reconnect: the timer that follows it and the lost notice.
  void FollowFavoriteReconnect(CFavoriteItem* favorite, bool pppBroken);
  // The reopening of a network-access favourite whose tunnel went down.
  void ReopenDisconnectedVPN(CFavoriteItem* favorite);
  static void FavoriteReconnectTimerProc(HWND hwnd, UINT message, UINT_PTR id, DWORD time);
  void KillFavoriteReconnectTimer();
  bool IsCaptivePortalDetectionEnabled();
  std::int64_t NowSeconds() const;
  static CStandaloneDoc* s_pReconnectDoc;
  bool FavoriteEventGate(CItem* item) const { return item != nullptr && item->m_iType != ITEM_TYPE_SESSION; }
  CString ReadBagText(IDispatch* parameters, const char* key);

  IStandaloneDocHost& m_host;
  ULONG m_sinkRefs = 0;
  std::unique_ptr<Sinks> m_pSinks;
  std::unique_ptr<CConnectionMgr> m_pConnMgr;
  std::unique_ptr<CCaptivePortalDetector> m_pDetector;
  Point m_points[8];
  // The gateway address lookup: its answer's window, the running lookup, and
  // those waiting for its answer.
  HWND m_hAddressWnd = nullptr;
  std::shared_ptr<AddressLookup> m_pAddressLookup;
  std::vector<std::function<void(bool)>> m_addressWaiters;
};
