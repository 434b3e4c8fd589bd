// UWebBrowserParser: the gateway's logon pages in an embedded browser. The
// session object gives it the credentials it holds, a window to live in and
// the logon address; the parser watches every navigation (the gateway's
// desktop pages end the logon, logout pages end the tracking, redirects to
// another gateway and a changed session cookie restart it, navigation errors,
// a page-load time-out and the closing of its window fail it) and tells its
// owner through UParserCallback and two window messages. The pages reach it
// through window.external: the WebLogon names read and write the credentials,
// report a denial or an authentication failure, ask for attention or a
// restart, and obtain a software-token passcode.
//
// The browser's container (window.external and the sink of the browser's
// events) is an object of its own that hands everything to its parser.
// Everything runs on the GUI thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BrowserContainer.h"
#include "HTTPParser.h"
#include "m_strings.h"
#include "webview/webview.h"

class wxFrame;
class UWebBrowserParser;

// The container of the logon browser.
class UWebLogonContainer : public CBrowserContainer, public IDispatchEx {
 public:
  void* GetInterface(REFIID riid);
  // IDispatch: the parser's name table.
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID dispid, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, UINT* argError) override;
  // IDispatchEx: which members are methods.
  HRESULT GetDispID(BSTR name, DWORD flags, DISPID* id) override;
  HRESULT InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                   IServiceProvider* caller) override;
  HRESULT DeleteMemberByName(BSTR, DWORD) override { return E_NOTIMPL; }
  HRESULT DeleteMemberByDispID(DISPID) override { return E_NOTIMPL; }
  HRESULT GetMemberProperties(DISPID id, DWORD fetch, DWORD* properties) override;
  HRESULT GetMemberName(DISPID, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetNextDispID(DWORD, DISPID, DISPID*) override { return E_NOTIMPL; }
  HRESULT GetNameSpaceParent(IUnknown**) override { return E_NOTIMPL; }
  // The key filter of the logon browser.
  HRESULT TranslateAccelerator(MSG* message, const GUID* group, DWORD command) override;

  UWebBrowserParser* m_parser = nullptr;  // cleared by the parser's Stop

  friend class UWebBrowserParser;
};

class UWebBrowserParser : public UHTTPParserImpl<IUWebBrowserParser> {
 public:
  // Logon flags (m_dwFlags).
  static constexpr DWORD kWebLogon = 0x02;
  static constexpr DWORD kCredentials = 0x04;
  static constexpr DWORD kOwnWindow = 0x08;
  static constexpr DWORD kSavePasswordOffered = 0x10;
  static constexpr DWORD kLogonActive = 0x20;
  static constexpr DWORD kOwnerPresents = 0x40;
  static constexpr DWORD kTrustedZoneOnly = 0x80;
  // Outcomes the page reports (m_dwOutcome).
  static constexpr DWORD kDenied = 0x1;
  static constexpr DWORD kAuthFailure = 0x2;
  // Messages posted to the owner window.
  static constexpr UINT kNotifyUserMessage = 0x0400 + 48;
  static constexpr UINT kPageLoadedMessage = 0x0400 + 49;
  static constexpr UINT_PTR kAttentionTimer = 1;
  static constexpr UINT kAttentionMs = 180000;
  static constexpr UINT kMaxText = 10240;

  UWebBrowserParser();
  ~UWebBrowserParser() override;
  HRESULT FinalConstruct();
  void FinalRelease();
  void* GetInterface(REFIID riid);

  // ---- owner interface ----
  HRESULT Init(IUnknown* callback, IUnknown* site) override;
  HRESULT Load(LPCWSTR url, VARIANT* context, BOOL relative, DWORD bindFlags, DWORD verb, const void* postData,
               DWORD postSize, LPCWSTR extraHeaders) override;

  // ---- parser interface ----
  HRESULT OnData(UBindStatusCallback* download, const char* data, DWORD sizeOrResult) override;
  HRESULT OnProgress(UBindStatusCallback* download, ULONG progress, ULONG progressMax, ULONG statusCode,
                     LPCWSTR statusText) override;
  HRESULT GetHttpStatus(LONG* status) override;
  HRESULT Load(LPCWSTR url, VARIANT* context, BOOL relative, DWORD bindFlags, DWORD verb, const void* postData,
               DWORD postSize, LPCWSTR headers, DWORD timeoutMs) override;
  HRESULT SetCredentials(BSTR user, BSTR password, BSTR optionalField, DWORD flags, BOOL savePassword,
                         HWND hostWindow, BYTE subclass) override;
  HRESULT GetCredentials(BSTR* user, BSTR* password, BSTR* optionalField, DWORD* flags, BOOL* savePassword) override;
  HRESULT DetachWindow(BOOL keep) override;
  HRESULT Stop() override;
  HRESULT TranslateAccelerator(MSG* message) override;
  HRESULT GetLogonError(BSTR* text) override;
  HRESULT SetObjectRects(const RECT* position, const RECT* clip) override;
  HRESULT GetCurrentUrl(BSTR* url) override;
  HRESULT SetOwnerWindow(HWND owner) override;
  HRESULT NotifyUser(BOOL done) override;
  HRESULT IsLogonActive(VARIANT_BOOL* active) override;
  HRESULT ResetSession() override;
  // What the browser presents when a server asks for a client certificate
  // (from the next Load on).
  void SetClientCertificateChooser(q9web::ClientCertificateChooser chooser) { m_certChooser = std::move(chooser); }

  // ---- the browser's events (through the container) ----
  HRESULT BeforeNavigate2(IDispatch* browser, VARIANT* url, VARIANT* flags, VARIANT* frame, VARIANT* postData,
                          VARIANT* headers, VARIANT_BOOL* cancel);
  HRESULT NavigateComplete2(IDispatch* browser, VARIANT* url);
  HRESULT DocumentComplete(IDispatch* browser, VARIANT* url);
  HRESULT NavigateError(IDispatch* browser, VARIANT* url, VARIANT* frame, VARIANT* status, VARIANT_BOOL* cancel);
  HRESULT NewWindow2(IDispatch** created, VARIANT_BOOL* cancel);
  // Fires the Enter key's keypress (key code 13) again in the page: on the
  // focused text field, else on the document.
  HRESULT EnforceOnkeypressEvent();

  // ---- window.external (through the container) ----
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, DISPID* ids);
  HRESULT Invoke(DISPID dispid, REFIID riid, WORD flags, DISPPARAMS* params, VARIANT* result);
  bool IsMethod(DISPID dispid) const;

  // ---- decisions, for tests ----
  // The status the owner receives for a navigation error's status value.
  static HRESULT NavigateErrorStatus(const VARIANT* status);
  // Whether a key never reaches the browser: Ctrl with F, L, N, O, P or S
  // (and the key codes that share those values).
  static bool IsBlockedKey(UINT message, WPARAM key, bool control);
  // The process-wide set of addresses web logons visited.
  static std::vector<std::u16string> LogonUrls();
  // The page-load time-out's running timer (0 when none).
  UINT_PTR TimeoutTimer() const { return m_nTimeoutTimer; }
  // The window the parser made for itself (null when it lives in the caller's).
  wxFrame* OwnFrame() const { return m_pFrame; }
  HWND HostWindow() const { return m_hHostWnd; }
  const std::vector<CComPtr<IUnknown>>& Children() const { return m_childParsers; }
  DWORD Flags() const { return m_dwFlags; }

  // The page-load time-out (one process-wide slot).
  void OnTimeout(UINT_PTR timer);
  void OnAttentionTimer();
  void OnWindowClose();

 private:
  bool CheckRedirect(const CString& url, const CString& postText);
  void HandleLogonUrl(VARIANT* url, VARIANT_BOOL* cancel);
  bool HasSessionChanged(VARIANT* url);
  void KillTimeoutTimer();
  void RestartAttentionTimer();
  void Report(HRESULT status);
  void CleanupCookies();
  void ReleaseHostWindow();
  // The browser's cookies of a URL into the session's store, and the other way.
  void PullCookies(const CString& url, CString* text);
  void PushCookies(const CString& url);
  bool PasswordReadable();
  CComPtr<IWebBrowser2> Browser() const;

  CComPtr<q9com::Object<UWebLogonContainer>> m_container;
  CComBSTR m_bstrUserName;
  CComBSTR m_bstrPassword;  // protected form
  CComBSTR m_bstrOptionalField;
  BOOL m_bSavePassword = FALSE;
  CComBSTR m_bstrLogonError;
  DWORD m_dwFlags = 0;
  DWORD m_dwOutcome = 0;
  std::vector<CComPtr<IUnknown>> m_childParsers;
  CComBSTR m_bstrCurrentUrl;
  HWND m_hOwnerWnd = nullptr;
  BOOL m_bAutoLogonOffered = FALSE;
  BOOL m_bAutoLogonUsed = FALSE;
  CComBSTR m_bstrStartUrl;
  CComBSTR m_bstrSessionTail;
  BOOL m_bTrackSession = TRUE;
  std::map<std::u16string, DISPID> m_scriptNames;
  CString m_strTokenPin;  // protected form
  CString m_strTokenState;
  CString m_strTokenError;
  CString m_strLastUrl;
  UINT_PTR m_nTimeoutTimer = 0;
  HWND m_hHostWnd = nullptr;   // the browser's window (the caller's or the parser's own)
  BYTE m_bSubclass = 1;        // the parser made its window: its size follows the frame
  wxFrame* m_pFrame = nullptr;  // the parser's own window
  HWND m_hTimerWnd = nullptr;  // the attention timer's window
  RECT m_rcPos{};
  RECT m_rcClip{};
  bool m_bStopped = false;
  std::shared_ptr<UWebBrowserParser*> m_pAlive;  // the window's handlers reach the parser through it
  bool m_bLogoutLoad = false;  // the load is a close through the logout page: its end is reported
  q9web::ClientCertificateChooser m_certChooser;
};

// A new web browser parser (no reference yet).
HRESULT CreateWebBrowserParser(UWebBrowserParser** parser);
