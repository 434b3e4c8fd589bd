// The interfaces of the reply parsers: the download notifications a parser
// receives from its download engine, the owner side of a parser, the owner's
// callback, and the parsers' own interfaces. Each parser is a small object of
// the calling thread: it downloads one address and answers questions about the
// reply once its owner has been told that the download ended.
#pragma once

#include "com/unknown.h"
#include "com/urlmon.h"
#include "com/variant.h"

class UBindStatusCallback;
struct UPropertyArray;
struct IDispatch;

inline constexpr IID IID_UBindStatusCallbackNotify = q9com::MakeGuid("5B0E3A61-2C7F-4F8E-9A0D-6E1C4B7D2F01");
inline constexpr IID IID_UParserBase = q9com::MakeGuid("5B0E3A62-2C7F-4F8E-9A0D-6E1C4B7D2F01");
inline constexpr IID IID_UParserCallback = q9com::MakeGuid("5B0E3A63-2C7F-4F8E-9A0D-6E1C4B7D2F01");
inline constexpr IID IID_IUHTTPParser = q9com::MakeGuid("5B0E3A64-2C7F-4F8E-9A0D-6E1C4B7D2F01");
inline constexpr IID IID_IUHTTPParserEx = q9com::MakeGuid("5B0E3A65-2C7F-4F8E-9A0D-6E1C4B7D2F01");
inline constexpr IID IID_IUXMLParser = q9com::MakeGuid("5B0E3A66-2C7F-4F8E-9A0D-6E1C4B7D2F01");
inline constexpr IID IID_IUHtmlParser = q9com::MakeGuid("5B0E3A67-2C7F-4F8E-9A0D-6E1C4B7D2F01");
inline constexpr IID IID_IUWebBrowserParser = q9com::MakeGuid("5B0E3A68-2C7F-4F8E-9A0D-6E1C4B7D2F01");

// Bind verbs.
constexpr DWORD BINDVERB_GET = 0;
constexpr DWORD BINDVERB_POST = 1;

// Bind flags: the fixed ones of every download and the extra ones owners add.
constexpr DWORD BINDF_ASYNCHRONOUS = 0x00000001;
constexpr DWORD BINDF_ASYNCSTORAGE = 0x00000002;
constexpr DWORD BINDF_GETNEWESTVERSION = 0x00000010;
constexpr DWORD BINDF_NOWRITECACHE = 0x00000020;
constexpr DWORD BINDF_PULLDATA = 0x00000080;
constexpr DWORD BINDF_SILENTOPERATION = 0x00001000;
constexpr DWORD BINDF_PRAGMA_NO_CACHE = 0x00002000;

// Progress codes of OnProgress.
constexpr ULONG BINDSTATUS_CONNECTING = 2;
constexpr ULONG BINDSTATUS_REDIRECTING = 3;
constexpr ULONG BINDSTATUS_BEGINDOWNLOADDATA = 4;
constexpr ULONG BINDSTATUS_DOWNLOADINGDATA = 5;
constexpr ULONG BINDSTATUS_ENDDOWNLOADDATA = 6;
constexpr ULONG BINDSTATUS_SENDINGREQUEST = 11;

// Results of downloads.
constexpr HRESULT INET_E_INVALID_URL = static_cast<HRESULT>(0x800C0002);
constexpr HRESULT INET_E_CANNOT_CONNECT = static_cast<HRESULT>(0x800C0004);
constexpr HRESULT INET_E_DOWNLOAD_FAILURE = static_cast<HRESULT>(0x800C0008);
// A 401 or 407 that no credentials answered.
constexpr HRESULT INET_E_AUTHENTICATION_REQUIRED = static_cast<HRESULT>(0x800C0009);
constexpr HRESULT INET_E_UNKNOWN_PROTOCOL = static_cast<HRESULT>(0x800C000D);
constexpr HRESULT INET_E_SECURITY_PROBLEM = static_cast<HRESULT>(0x800C000E);
constexpr HRESULT INET_E_REDIRECT_FAILED = static_cast<HRESULT>(0x800C0014);

// What the download engine hands to its parser (or another receiver).
struct UBindStatusCallbackNotify : IUnknown {
  static constexpr const IID& iid = IID_UBindStatusCallbackNotify;
  // data not null: a chunk of sizeOrResult bytes (not terminated); data null:
  // the download has ended and sizeOrResult is its final HRESULT.
  virtual HRESULT OnData(UBindStatusCallback* download, const char* data, DWORD sizeOrResult) = 0;
  virtual HRESULT OnObjectAvailable(UBindStatusCallback* download, REFIID riid, IUnknown* object) = 0;
  virtual HRESULT OnProgress(UBindStatusCallback* download, ULONG progress, ULONG progressMax, ULONG statusCode,
                             LPCWSTR statusText) = 0;
};

// The owner side of every parser.
struct UParserBase : IServiceProvider {
  static constexpr const IID& iid = IID_UParserBase;
  virtual HRESULT Init(IUnknown* callback, IUnknown* site) = 0;
  virtual HRESULT Stop() = 0;
  virtual HRESULT Load(LPCWSTR url, VARIANT* context, BOOL relative, DWORD bindFlags, DWORD verb,
                       const void* postData, DWORD postSize, LPCWSTR extraHeaders) = 0;
  virtual HRESULT SetCallback(IUnknown* callback, IUnknown* site) = 0;
  virtual HRESULT SetContext(VARIANT* context) = 0;
};

// The owner's callback.
struct UParserCallback : IUnknown {
  static constexpr const IID& iid = IID_UParserCallback;
  virtual HRESULT OnDocumentComplete(IUnknown* parser, VARIANT* context, HRESULT result) = 0;
  virtual HRESULT OnRedirect(BSTR url) = 0;
  virtual HRESULT OnBeforeNavigate(BSTR url) = 0;
};

// The primary interface of every parser: the notifications, then its own methods.
struct IUHTTPParser : UBindStatusCallbackNotify {
  static constexpr const IID& iid = IID_IUHTTPParser;
  // The object itself, no reference added.
  virtual IUnknown* GetUnknown() = 0;
  virtual HRESULT GetCookieValue(LPCWSTR url, LPCWSTR name, BSTR* value) = 0;
  virtual HRESULT GetSessionTIN(LPCWSTR url, LONGLONG* tin) = 0;
  virtual HRESULT GetSessionTimeouts(LPCWSTR url, LONGLONG* maximumSessionTimeout, LONGLONG* sessionStartTime,
                                     LONGLONG* inactivityTimeout) = 0;
  virtual HRESULT GetSessionId(LPCWSTR url, BSTR* sessionId) = 0;
  virtual HRESULT GetRedirect(LONG* redirected, BSTR* url) = 0;
  virtual HRESULT GetHttpStatus(LONG* status) = 0;
  virtual HRESULT GetContentLength(LONG* length) = 0;
  virtual HRESULT GetCookie(LPCWSTR url, LPCWSTR name, BSTR* value, BOOL fromResponse) = 0;
};

// The configuration download's redirect resolution.
struct IUHTTPParserEx : IUHTTPParser {
  static constexpr const IID& iid = IID_IUHTTPParserEx;
  virtual HRESULT SetTarget(IUnknown* target) = 0;
};

// Gateway replies in XML.
struct IUXMLParser : IUHTTPParser {
  static constexpr const IID& iid = IID_IUXMLParser;
  virtual HRESULT GetFavoritesList(LONG* limited, UPropertyArray** favourites) = 0;
  virtual HRESULT GetFavoriteParams(UPropertyArray** attributes, IDispatch** parameters, BSTR rootUrl,
                                    BSTR sessionId) = 0;
  virtual HRESULT GetToken(BSTR* token) = 0;
  virtual HRESULT GetNodeValue(BSTR path, BSTR* value) = 0;
  virtual HRESULT GetFirstLabel(BSTR* out) = 0;
  virtual HRESULT SetFirstLabel(LPCWSTR text) = 0;
  virtual HRESULT GetSecondLabel(BSTR* out) = 0;
  virtual HRESULT SetSecondLabel(LPCWSTR text) = 0;
  virtual HRESULT IsLogonAllowed(BSTR* note) = 0;
  virtual HRESULT GetClusterURL(BSTR* url) = 0;
  virtual HRESULT GetUserCredentials(BSTR* user, BSTR* password) = 0;
  virtual HRESULT GetPostData(BSTR* data) = 0;
};

// HTML pages: the first form and the refresh link of a complete page.
struct IUHtmlParser : IUHTTPParser {
  static constexpr const IID& iid = IID_IUHtmlParser;
  // The document's property-change notification (the ready state is DISPID -525).
  virtual HRESULT OnChanged(LONG dispid) = 0;
  virtual HRESULT OnRequestEdit(LONG dispid) = 0;
  virtual HRESULT GetFormAction(BSTR* action) = 0;
  virtual HRESULT GetRefreshUrl(BSTR* address) = 0;
  virtual HRESULT GetFormCredentials(BSTR* user, BSTR* password) = 0;
};

struct MSG;

// The logon pages in an embedded browser (the web logon): its end, a denial,
// a restart and navigation errors come to the owner as OnDocumentComplete.
struct IUWebBrowserParser : IUHTTPParser {
  static constexpr const IID& iid = IID_IUWebBrowserParser;
  // Navigates the browser (the bind values are not used); a time-out of 0 is none.
  virtual HRESULT Load(LPCWSTR url, VARIANT* context, BOOL relative, DWORD bindFlags, DWORD verb, const void* postData,
                       DWORD postSize, LPCWSTR headers, DWORD timeoutMs) = 0;
  // The password is given and kept in protected form.
  virtual HRESULT SetCredentials(BSTR user, BSTR password, BSTR optionalField, DWORD flags, BOOL savePassword,
                                 HWND hostWindow, BYTE subclass) = 0;
  virtual HRESULT GetCredentials(BSTR* user, BSTR* password, BSTR* optionalField, DWORD* flags,
                                 BOOL* savePassword) = 0;
  virtual HRESULT DetachWindow(BOOL keep) = 0;
  // Ends the browser, its pop-ups and its window; gives up the creation reference.
  virtual HRESULT Stop() = 0;
  virtual HRESULT TranslateAccelerator(MSG* message) = 0;
  virtual HRESULT GetLogonError(BSTR* text) = 0;
  virtual HRESULT SetObjectRects(const RECT* position, const RECT* clip) = 0;
  virtual HRESULT GetCurrentUrl(BSTR* url) = 0;
  virtual HRESULT SetOwnerWindow(HWND owner) = 0;
  virtual HRESULT NotifyUser(BOOL done) = 0;
  virtual HRESULT IsLogonActive(VARIANT_BOOL* active) = 0;
  virtual HRESULT ResetSession() = 0;
};
