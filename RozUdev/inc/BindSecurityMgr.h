// The download security manager of a session: the site every download of the
// session object asks for windows, credentials, headers and security
// decisions, and the holder of the session's download options.
#pragma once

#include "RozUdev.h"
#include "com/ccombstr.h"
#include "com/object.h"
#include "com/urlmon.h"

inline constexpr IID IID_UBindSecurityMgrOptions = q9com::MakeGuid("35447AD2-333F-4FA2-BDC1-16A40FBC3755");

// The session's download options. Text getters free what the out argument
// holds and hand out new copies; setters copy (null clears) and throw
// std::bad_alloc when they cannot.
struct UBindSecurityMgrOptions : IUnknown {
  static constexpr const IID& iid = IID_UBindSecurityMgrOptions;
  virtual HRESULT GetSilent(LONG* value) = 0;
  virtual HRESULT SetSilent(LONG value) = 0;
  virtual HRESULT GetUpdateFlags(LONG* value) = 0;
  virtual HRESULT SetUpdateFlags(LONG value) = 0;
  virtual HRESULT SetOwnerWindow(HWND window) = 0;
  virtual HRESULT GetOwnerWindow(HWND* window) = 0;
  // The password is kept in protected form from the moment it is set.
  virtual HRESULT SetProxyCredentials(BSTR user, BSTR domain, BSTR password) = 0;
  // Each out may be null; the password comes back in its protected form.
  virtual HRESULT GetProxyCredentials(BSTR* user, BSTR* domain, BSTR* password) = 0;
  virtual HRESULT SetAdditionalHeaders(BSTR headers) = 0;
  virtual HRESULT GetClientCertificateHash(BSTR* hash) = 0;
  virtual HRESULT SetClientCertificateHash(BSTR hash) = 0;
  // Each out may be null; the password is kept protected and handed out in clear text.
  virtual HRESULT GetLogonCredentials(BSTR* user, BSTR* password) = 0;
  virtual HRESULT SetLogonCredentials(BSTR user, BSTR password) = 0;
};

class UBindSecurityMgrImpl : public q9com::ObjectRoot,
                             public IHttpSecurity,
                             public IAuthenticate,
                             public IHttpNegotiate,
                             public IServiceProvider,
                             public UBindSecurityMgrOptions,
                             public IInternetSecurityManager {
 public:
  UBindSecurityMgrImpl() = default;
  virtual ~UBindSecurityMgrImpl();
  // The object as IUnknown, without a reference (a download's site).
  virtual IUnknown* GetUnknown();

  void* GetInterface(REFIID riid);

  // A user interface is allowed when silent is 0 and interactive is 1. The
  // session sets interactive to 1 when it starts opening and to 0 once the
  // session is established.
  void SetInteractive(bool interactive) { m_bInteractive = interactive ? 1 : 0; }
  bool UIAllowed() const { return m_lSilent == 0 && m_bInteractive == 1; }

  // IWindowForBindingUI / IHttpSecurity
  HRESULT GetWindow(REFGUID reason, HWND* window) override;
  HRESULT OnSecurityProblem(DWORD problem) override;
  // IAuthenticate
  HRESULT Authenticate(HWND* window, LPWSTR* user, LPWSTR* password) override;
  // IHttpNegotiate
  HRESULT BeginningTransaction(LPCWSTR url, LPCWSTR headers, DWORD reserved, LPWSTR* additional) override;
  HRESULT OnResponse(DWORD status, LPCWSTR responseHeaders, LPCWSTR requestHeaders, LPWSTR* additional) override;
  // IServiceProvider
  HRESULT QueryService(REFGUID service, REFIID riid, void** object) override;
  // UBindSecurityMgrOptions
  HRESULT GetSilent(LONG* value) override;
  HRESULT SetSilent(LONG value) override;
  HRESULT GetUpdateFlags(LONG* value) override;
  HRESULT SetUpdateFlags(LONG value) override;
  HRESULT SetOwnerWindow(HWND window) override;
  HRESULT GetOwnerWindow(HWND* window) override;
  HRESULT SetProxyCredentials(BSTR user, BSTR domain, BSTR password) override;
  HRESULT GetProxyCredentials(BSTR* user, BSTR* domain, BSTR* password) override;
  HRESULT SetAdditionalHeaders(BSTR headers) override;
  HRESULT GetClientCertificateHash(BSTR* hash) override;
  HRESULT SetClientCertificateHash(BSTR hash) override;
  HRESULT GetLogonCredentials(BSTR* user, BSTR* password) override;
  HRESULT SetLogonCredentials(BSTR user, BSTR password) override;
  // IInternetSecurityManager: only session cookies are decided here.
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

 private:
  void FillProxyCredentials(LPWSTR* user, LPWSTR* password);

  CComBSTR m_bstrAdditionalHeaders;
  HWND m_hOwnerWnd = nullptr;
  LONG m_lSilent = 0;
  LONG m_lUpdateFlags = 0;
  CComBSTR m_bstrProxyUser;
  CComBSTR m_bstrProxyDomain;
  CComBSTR m_bstrProxyPassword;  // protected form
  CComBSTR m_bstrClientCertHash;
  CComBSTR m_bstrLogonUser;
  CComBSTR m_bstrLogonPassword;  // protected form
  BYTE m_bInteractive = 1;
};

// A new security manager with one reference.
HRESULT CreateBindSecurityMgr(UBindSecurityMgrImpl** manager);
