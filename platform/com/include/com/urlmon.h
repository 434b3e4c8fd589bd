// The interfaces through which a URL download asks its site for decisions
// (windows for its dialogs, credentials, extra headers, security problems,
// URL actions), and the process-wide session options of URL downloads.
#pragma once

#include <cstddef>

#include "com/unknown.h"

// Download results that both the browser and the parsers report.
constexpr HRESULT INET_E_RESOURCE_NOT_FOUND = static_cast<HRESULT>(0x800C0005u);
constexpr HRESULT INET_E_CONNECTION_TIMEOUT = static_cast<HRESULT>(0x800C000Bu);
constexpr HRESULT INET_E_INVALID_CERTIFICATE = static_cast<HRESULT>(0x800C0019u);
// A read that has nothing yet: more data comes with a later notification.
constexpr HRESULT E_PENDING = static_cast<HRESULT>(0x8000000Au);

inline constexpr IID IID_IServiceProvider = q9com::MakeGuid("6D5140C1-7436-11CE-8034-00AA006009FA");
inline constexpr IID IID_IWindowForBindingUI = q9com::MakeGuid("79EAC9D5-BAFA-11CE-8C82-00AA004BA90B");
inline constexpr IID IID_IHttpSecurity = q9com::MakeGuid("79EAC9D7-BAFA-11CE-8C82-00AA004BA90B");
inline constexpr IID IID_IAuthenticate = q9com::MakeGuid("79EAC9D0-BAF9-11CE-8C82-00AA004BA90B");
inline constexpr IID IID_IHttpNegotiate = q9com::MakeGuid("79EAC9D2-BAF9-11CE-8C82-00AA004BA90B");
inline constexpr IID IID_IInternetSecurityManager = q9com::MakeGuid("79EAC9EE-BAF9-11CE-8C82-00AA004BA90B");

struct IServiceProvider : IUnknown {
  static constexpr const IID& iid = IID_IServiceProvider;
  virtual HRESULT QueryService(REFGUID service, REFIID riid, void** object) = 0;
};

struct IWindowForBindingUI : IUnknown {
  static constexpr const IID& iid = IID_IWindowForBindingUI;
  virtual HRESULT GetWindow(REFGUID reason, HWND* window) = 0;
};

struct IHttpSecurity : IWindowForBindingUI {
  static constexpr const IID& iid = IID_IHttpSecurity;
  virtual HRESULT OnSecurityProblem(DWORD problem) = 0;
};

struct IAuthenticate : IUnknown {
  static constexpr const IID& iid = IID_IAuthenticate;
  // The strings are task memory, freed by the caller.
  virtual HRESULT Authenticate(HWND* window, LPWSTR* user, LPWSTR* password) = 0;
};

struct IHttpNegotiate : IUnknown {
  static constexpr const IID& iid = IID_IHttpNegotiate;
  virtual HRESULT BeginningTransaction(LPCWSTR url, LPCWSTR headers, DWORD reserved, LPWSTR* additional) = 0;
  virtual HRESULT OnResponse(DWORD status, LPCWSTR responseHeaders, LPCWSTR requestHeaders, LPWSTR* additional) = 0;
};

struct IInternetSecurityMgrSite;
struct IEnumString;

struct IInternetSecurityManager : IUnknown {
  static constexpr const IID& iid = IID_IInternetSecurityManager;
  virtual HRESULT SetSecuritySite(IInternetSecurityMgrSite* site) = 0;
  virtual HRESULT GetSecuritySite(IInternetSecurityMgrSite** site) = 0;
  virtual HRESULT MapUrlToZone(LPCWSTR url, DWORD* zone, DWORD flags) = 0;
  virtual HRESULT GetSecurityId(LPCWSTR url, BYTE* id, DWORD* idSize, DWORD_PTR reserved) = 0;
  virtual HRESULT ProcessUrlAction(LPCWSTR url, DWORD action, BYTE* policy, DWORD policySize, BYTE* context,
                                   DWORD contextSize, DWORD flags, DWORD reserved) = 0;
  virtual HRESULT QueryCustomPolicy(LPCWSTR url, REFGUID key, BYTE** policy, DWORD* policySize, BYTE* context,
                                    DWORD contextSize, DWORD reserved) = 0;
  virtual HRESULT SetZoneMapping(DWORD zone, LPCWSTR pattern, DWORD flags) = 0;
  virtual HRESULT GetZoneMappings(DWORD zone, IEnumString** patterns, DWORD flags) = 0;
};

// The bind host a download's site may offer (service SID_IBindHost): it says
// what a relative address names. Its moniker's display name is the absolute
// address; the download engine then fetches that address itself.
inline constexpr IID IID_IBindCtx = q9com::MakeGuid("0000000E-0000-0000-C000-000000000046");
inline constexpr IID IID_IMoniker = q9com::MakeGuid("0000000F-0000-0000-C000-000000000046");
inline constexpr IID IID_IBindHost = q9com::MakeGuid("FC4801A1-2BA9-11CF-A229-00AA003D7352");
inline constexpr GUID SID_IBindHost = IID_IBindHost;

struct IBindCtx : IUnknown {
  static constexpr const IID& iid = IID_IBindCtx;
};

// A name of an object; only its display name is used here (the address a
// relative one resolves to, the page a control's container is).
struct IMoniker : IUnknown {
  static constexpr const IID& iid = IID_IMoniker;
  // The name is task memory, freed by the caller.
  virtual HRESULT GetDisplayName(IBindCtx* bindContext, IMoniker* left, LPOLESTR* name) = 0;
};

struct IBindHost : IUnknown {
  static constexpr const IID& iid = IID_IBindHost;
  virtual HRESULT CreateMoniker(LPOLESTR name, IBindCtx* bindContext, IMoniker** moniker, DWORD reserved) = 0;
};

// The download callback: what a binding (one running download) tells the
// object that started it, and asks it for. The binding's notifications come
// on the thread that started it; the data is pulled from the stream the
// medium of OnDataAvailable names.
inline constexpr IID IID_IBinding = q9com::MakeGuid("79EAC9C0-BAF9-11CE-8C82-00AA004BA90B");
inline constexpr IID IID_IBindStatusCallback = q9com::MakeGuid("79EAC9C1-BAF9-11CE-8C82-00AA004BA90B");
inline constexpr IID IID_IWinInetHttpInfo = q9com::MakeGuid("79EAC9D8-BAFA-11CE-8C82-00AA004BA90B");

struct IStream;
using HGLOBAL = void*;
using CLIPFORMAT = unsigned short;

// Media of a storage medium.
constexpr DWORD TYMED_NULL = 0;
constexpr DWORD TYMED_HGLOBAL = 1;
constexpr DWORD TYMED_ISTREAM = 4;

struct FORMATETC {
  CLIPFORMAT cfFormat;
  void* ptd;
  DWORD dwAspect;
  LONG lindex;
  DWORD tymed;
};

struct STGMEDIUM {
  DWORD tymed;
  union {
    HGLOBAL hGlobal;
    IStream* pstm;
  };
  // Whoever owns the medium's memory; released, never freed, by the receiver.
  IUnknown* pUnkForRelease;
};

struct BINDINFO {
  ULONG cbSize;
  LPWSTR szExtraInfo;
  STGMEDIUM stgmedData;
  DWORD grfBindInfoF;
  DWORD dwBindVerb;
  LPWSTR szCustomVerb;
  DWORD cbstgmedData;  // the size of the medium's data
  DWORD dwOptions;
  DWORD dwOptionsFlags;
  DWORD dwCodePage;
  BYTE securityAttributes[12];
  IID iid;
  IUnknown* pUnk;
  DWORD dwReserved;
};

// What a data notification is in its download.
constexpr DWORD BSCF_FIRSTDATANOTIFICATION = 0x01;
constexpr DWORD BSCF_INTERMEDIATEDATANOTIFICATION = 0x02;
constexpr DWORD BSCF_LASTDATANOTIFICATION = 0x04;

struct IBinding : IUnknown {
  static constexpr const IID& iid = IID_IBinding;
  virtual HRESULT Abort() = 0;
  virtual HRESULT Suspend() = 0;
  virtual HRESULT Resume() = 0;
  virtual HRESULT SetPriority(LONG priority) = 0;
  virtual HRESULT GetPriority(LONG* priority) = 0;
  virtual HRESULT GetBindResult(CLSID* protocol, DWORD* result, LPOLESTR* text, DWORD* reserved) = 0;
};

struct IBindStatusCallback : IUnknown {
  static constexpr const IID& iid = IID_IBindStatusCallback;
  virtual HRESULT OnStartBinding(DWORD reserved, IBinding* binding) = 0;
  virtual HRESULT GetPriority(LONG* priority) = 0;
  virtual HRESULT OnLowResource(DWORD reserved) = 0;
  virtual HRESULT OnProgress(ULONG progress, ULONG progressMax, ULONG statusCode, LPCWSTR statusText) = 0;
  virtual HRESULT OnStopBinding(HRESULT result, LPCWSTR error) = 0;
  virtual HRESULT GetBindInfo(DWORD* bindFlags, BINDINFO* bindInfo) = 0;
  virtual HRESULT OnDataAvailable(DWORD flags, DWORD size, FORMATETC* format, STGMEDIUM* medium) = 0;
  virtual HRESULT OnObjectAvailable(REFIID riid, IUnknown* object) = 0;
};

// The HTTP answer of a binding (the HTTP layer's query levels and flags).
struct IWinInetHttpInfo : IUnknown {
  static constexpr const IID& iid = IID_IWinInetHttpInfo;
  virtual HRESULT QueryOption(DWORD option, void* buffer, DWORD* size) = 0;
  // S_FALSE when the answer has no such header (or no further one at *index).
  virtual HRESULT QueryInfo(DWORD option, void* buffer, DWORD* size, DWORD* index, DWORD* reserved) = 0;
};

constexpr DWORD URLACTION_COOKIES_SESSION = 0x1A03;

// Session options of the URL downloads of this module.
constexpr DWORD URLMON_OPTION_USERAGENT = 0x10000001;

// Reads an option: S_OK with the option's bytes copied (the length always
// written), E_OUTOFMEMORY when the buffer is too small, E_INVALIDARG for an
// unknown option. The user agent is text with its terminator; until it is
// set it is "Mozilla/5.0 (X11; Linux x86_64)".
HRESULT UrlMkGetSessionOption(DWORD option, void* buffer, DWORD bufferLength, DWORD* length, DWORD reserved);
// Sets an option (the user agent: 'length' bytes of text, without terminator).
HRESULT UrlMkSetSessionOption(DWORD option, const void* buffer, DWORD length, DWORD reserved);
