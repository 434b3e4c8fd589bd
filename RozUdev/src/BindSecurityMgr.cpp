/*
 * Holds the settings of one URL binding and answers the callbacks the binding makes: windows for
 * dialogs, security problems, proxy authentication, extra request headers and URL policies. An
 * owner fills it through the setters; the network side reaches the same object through
 * QueryService or QueryInterface and reads the same members. Passwords are encrypted on the way in
 * and decrypted only into short-lived copies that are wiped afterwards. Where it has no opinion on
 * a security question, it defers to the default security manager.
 */
#include "BindSecurityMgr.h"

#include <cstring>
#include <new>

#include "m_crypted.h"
#include "m_exception.h"
#include "m_log.h"
#include "wininet/wininet.h"

namespace {

// A copy of a text (null for null); std::bad_alloc when it cannot be made.
CComBSTR Copy(BSTR text) {
  if (!text) return CComBSTR();
  // The explicit length carries embedded zero characters over; a copy up to the terminator could
  // cut an encrypted text short.
  return CComBSTR(text, SysStringLen(text));
}

// Hands out a copy, freeing what the out argument held.
HRESULT HandOut(BSTR* out, const CComBSTR& value) {
  if (!out) return S_OK;
  // The out argument must hold null or a valid BSTR on entry, because its old value is freed here.
  // A null argument means the caller does not want this value.
  SysFreeString(*out);
  *out = nullptr;
  // A null value succeeds and leaves null, so an unset text is not mistaken for running out of
  // memory.
  if (!value) return S_OK;
  *out = SysAllocStringLen(value, value.Length());
  return *out ? S_OK : E_OUTOFMEMORY;
}

// A task-memory copy of a zero-terminated wide text.
LPWSTR TaskCopy(const OLECHAR* text, std::size_t length) {
  // Task memory, because COM callers free these strings with CoTaskMemFree. One extra character
  // holds the terminator: a length of 3 allocates 4.
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((length + 1) * sizeof(OLECHAR)));
  if (!out) throw std::bad_alloc();
  for (std::size_t i = 0; i < length; ++i) out[i] = text[i];
  out[length] = 0;
  return out;
}

// The text of a decrypted protected BSTR: up to its first zero character.
std::size_t ClearLength(BSTR text) {
  // The BSTR's own length bounds the scan, so a text without a zero is taken whole. With length 8
  // and a zero at index 5, the result is 5.
  std::size_t n = 0, max = SysStringLen(text);
  while (n < max && text[n]) ++n;
  return n;
}

}  // namespace

UBindSecurityMgrImpl::~UBindSecurityMgrImpl() {
  SecureSysFreeString(m_bstrProxyPassword.m_str);
  SecureSysFreeString(m_bstrLogonPassword.m_str);
}

// Several bases derive from IUnknown, so one path has to be picked. It must stay the one
// GetInterface uses for IID_IUnknown, since COM compares that pointer to tell objects apart.
IUnknown* UBindSecurityMgrImpl::GetUnknown() { return static_cast<IHttpSecurity*>(this); }

// Each interface needs its own cast because the bases lie at different addresses and the void
// pointer loses the type. No reference is added here; null means unsupported.
void* UBindSecurityMgrImpl::GetInterface(REFIID riid) {
  if (riid == IID_IUnknown || riid == IID_IHttpSecurity) return static_cast<IHttpSecurity*>(this);
  if (riid == IID_IAuthenticate) return static_cast<IAuthenticate*>(this);
  if (riid == IID_IHttpNegotiate) return static_cast<IHttpNegotiate*>(this);
  if (riid == IID_IServiceProvider) return static_cast<IServiceProvider*>(this);
  if (riid == IID_UBindSecurityMgrOptions) return static_cast<UBindSecurityMgrOptions*>(this);
  if (riid == IID_IInternetSecurityManager) return static_cast<IInternetSecurityManager*>(this);
  if (riid == IID_IWindowForBindingUI) return static_cast<IWindowForBindingUI*>(this);
  return nullptr;
}

HRESULT UBindSecurityMgrImpl::GetWindow(REFGUID, HWND* window) {
  if (!window) return E_INVALIDARG;
  if (!UIAllowed()) {
    *window = INVALID_HANDLE_VALUE;
    return S_FALSE;
  }
  *window = m_hOwnerWnd;  // no owner: the desktop (a dialog without an owner here)
  return S_OK;
}

HRESULT UBindSecurityMgrImpl::OnSecurityProblem(DWORD problem) {
  if (problem == ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED && m_bstrClientCertHash.Length())
    Q9LOG_DETAIL("UBindSecurityMgrImpl::OnSecurityProblem", "Client cert requested");
  // With UI allowed, S_FALSE leaves every problem, the certificate request included, to the user.
  // In silent mode only the certificate request is retried; other problems abort.
  if (UIAllowed()) return S_FALSE;
  if (problem != ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED) return E_ABORT;
  Q9LOG_WARN("UBindSecurityMgrImpl::OnSecurityProblem", "Silent flag set, client cert requested");
  return RPC_E_RETRY;
}

HRESULT UBindSecurityMgrImpl::Authenticate(HWND* window, LPWSTR* user, LPWSTR* password) {
  if (!window || !user || !password) {
    Q9LOG_WARN("UBindSecurityMgrImpl::Authenticate", "Invalid arguments");
    return E_ACCESSDENIED;
  }
  *window = UIAllowed() ? m_hOwnerWnd : nullptr;
  *user = nullptr;
  *password = nullptr;
  try {
    FillProxyCredentials(user, password);
  } catch (const std::bad_alloc&) {
    // The user name may already be allocated when copying the password throws. The password is
    // still null then, as it is assigned only after its copy succeeded.
    CoTaskMemFree(*user);
    *user = nullptr;
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

void UBindSecurityMgrImpl::FillProxyCredentials(LPWSTR* user, LPWSTR* password) {
  // Domain "CORP" and user "ann" give "CORP\ann"; without a domain the result is "ann". A domain
  // without a user is ignored.
  if (m_bstrProxyUser.Length()) {
    CComBSTR text;
    if (m_bstrProxyDomain.Length()) {
      text = Copy(m_bstrProxyDomain);
      text.Append(u"\\");
    }
    text.Append(m_bstrProxyUser);
    *user = TaskCopy(text, text.Length());
  }
  if (m_bstrProxyPassword.Length()) {
    // Decryption works in place, so it runs on a copy and the member stays encrypted. If it fails,
    // the password stays null and Authenticate still returns S_OK.
    CComBSTR clear = Copy(m_bstrProxyPassword);
    try {
      if (UCryptedString::DecryptString(clear) && clear.Length()) *password = TaskCopy(clear, ClearLength(clear));
    } catch (...) {
      // The clear text is wiped on the exception path too, before Authenticate turns bad_alloc
      // into E_OUTOFMEMORY.
      SecureSysFreeString(clear.m_str);
      throw;
    }
    SecureSysFreeString(clear.m_str);
  }
}

HRESULT UBindSecurityMgrImpl::BeginningTransaction(LPCWSTR, LPCWSTR, DWORD, LPWSTR* additional) {
  if (!additional) return S_OK;
  *additional = nullptr;
  if (!m_bstrAdditionalHeaders) return S_OK;
  try {
    *additional = TaskCopy(m_bstrAdditionalHeaders, m_bstrAdditionalHeaders.Length());
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT UBindSecurityMgrImpl::OnResponse(DWORD, LPCWSTR, LPCWSTR, LPWSTR* additional) {
  if (additional) *additional = nullptr;
  return S_OK;
}

HRESULT UBindSecurityMgrImpl::QueryService(REFGUID service, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // The service only has to be one of these five; riid then picks the interface on this same
  // object. The options interface is not offered as a service.
  if (service == IID_IHttpSecurity || service == IID_IAuthenticate || service == IID_IHttpNegotiate ||
      service == IID_IWindowForBindingUI || service == IID_IInternetSecurityManager)
    return GetUnknown()->QueryInterface(riid, object);
  return E_NOINTERFACE;
}

HRESULT UBindSecurityMgrImpl::GetSilent(LONG* value) {
  if (!value) return E_INVALIDARG;
  *value = m_lSilent;
  return S_OK;
}

HRESULT UBindSecurityMgrImpl::SetSilent(LONG value) {
  m_lSilent = value;
  return S_OK;
}

HRESULT UBindSecurityMgrImpl::GetUpdateFlags(LONG* value) {
  if (!value) return E_INVALIDARG;
  *value = m_lUpdateFlags;
  return S_OK;
}

HRESULT UBindSecurityMgrImpl::SetUpdateFlags(LONG value) {
  m_lUpdateFlags = value;
  return S_OK;
}

HRESULT UBindSecurityMgrImpl::SetOwnerWindow(HWND window) {
  m_hOwnerWnd = window;
  return S_OK;
}

HRESULT UBindSecurityMgrImpl::GetOwnerWindow(HWND* window) {
  if (!window) return E_POINTER;
  *window = m_hOwnerWnd;
  return S_OK;
}

HRESULT UBindSecurityMgrImpl::SetProxyCredentials(BSTR user, BSTR domain, BSTR password) {
  CComBSTR u = Copy(user), d = Copy(domain), p = Copy(password);
  // Copying and encrypting come before any member changes, so a failure here keeps the old
  // credentials complete. A null password skips encryption and clears the stored one.
  if (p && !UCryptedString::EncryptString(p)) throw std::bad_alloc();
  m_bstrProxyUser = std::move(u);
  m_bstrProxyDomain = std::move(d);
  SecureSysFreeString(m_bstrProxyPassword.m_str);
  m_bstrProxyPassword.Attach(p.Detach());
  return S_OK;
}

HRESULT UBindSecurityMgrImpl::GetProxyCredentials(BSTR* user, BSTR* domain, BSTR* password) {
  HRESULT hr = HandOut(user, m_bstrProxyUser);
  if (SUCCEEDED(hr)) hr = HandOut(domain, m_bstrProxyDomain);
  // The password goes out in its stored, encrypted form, unlike in GetLogonCredentials, which
  // decrypts.
  if (SUCCEEDED(hr)) hr = HandOut(password, m_bstrProxyPassword);
  return hr;
}

HRESULT UBindSecurityMgrImpl::SetAdditionalHeaders(BSTR headers) {
  m_bstrAdditionalHeaders = Copy(headers);
  return S_OK;
}

HRESULT UBindSecurityMgrImpl::GetClientCertificateHash(BSTR* hash) {
  if (!hash) return E_POINTER;
  return HandOut(hash, m_bstrClientCertHash);
}

HRESULT UBindSecurityMgrImpl::SetClientCertificateHash(BSTR hash) {
  m_bstrClientCertHash = Copy(hash);
  return S_OK;
}

HRESULT UBindSecurityMgrImpl::GetLogonCredentials(BSTR* user, BSTR* password) {
  HRESULT hr = HandOut(user, m_bstrLogonUser);
  if (FAILED(hr) || !password) return hr;
  // Cleared before decryption, so a failure leaves null rather than a freed pointer.
  SysFreeString(*password);
  *password = nullptr;
  if (!m_bstrLogonPassword) return S_OK;
  CComBSTR clear = Copy(m_bstrLogonPassword);
  if (!UCryptedString::DecryptString(clear)) return E_FAIL;
  *password = SysAllocStringLen(clear, static_cast<UINT>(ClearLength(clear)));
  // Only the working copy is wiped; the clear text handed out belongs to the caller.
  SecureSysFreeString(clear.m_str);
  return *password ? S_OK : E_OUTOFMEMORY;
}

HRESULT UBindSecurityMgrImpl::SetLogonCredentials(BSTR user, BSTR password) {
  CComBSTR u = Copy(user), p = Copy(password);
  if (p && !UCryptedString::EncryptString(p)) throw std::bad_alloc();
  m_bstrLogonUser = std::move(u);
  SecureSysFreeString(m_bstrLogonPassword.m_str);
  m_bstrLogonPassword.Attach(p.Detach());
  return S_OK;
}

HRESULT UBindSecurityMgrImpl::SetSecuritySite(IInternetSecurityMgrSite*) { return INET_E_DEFAULT_ACTION; }
HRESULT UBindSecurityMgrImpl::GetSecuritySite(IInternetSecurityMgrSite**) { return INET_E_DEFAULT_ACTION; }
HRESULT UBindSecurityMgrImpl::MapUrlToZone(LPCWSTR, DWORD*, DWORD) { return INET_E_DEFAULT_ACTION; }
HRESULT UBindSecurityMgrImpl::GetSecurityId(LPCWSTR, BYTE*, DWORD*, DWORD_PTR) { return INET_E_DEFAULT_ACTION; }

HRESULT UBindSecurityMgrImpl::ProcessUrlAction(LPCWSTR, DWORD action, BYTE* policy, DWORD policySize, BYTE*, DWORD,
                                               DWORD, DWORD) {
  // Session cookies are allowed for every URL. A missing or too small buffer falls through to the
  // default action.
  if (action == URLACTION_COOKIES_SESSION && policy && policySize >= sizeof(DWORD)) {
    const DWORD allow = 0;  // URLPOLICY_ALLOW
    // Copied bytewise, as a BYTE buffer need not be aligned for a DWORD.
    std::memcpy(policy, &allow, sizeof allow);
    return S_OK;
  }
  return INET_E_DEFAULT_ACTION;
}

HRESULT UBindSecurityMgrImpl::QueryCustomPolicy(LPCWSTR, REFGUID, BYTE**, DWORD*, BYTE*, DWORD, DWORD) {
  return INET_E_DEFAULT_ACTION;
}
HRESULT UBindSecurityMgrImpl::SetZoneMapping(DWORD, LPCWSTR, DWORD) { return INET_E_DEFAULT_ACTION; }
HRESULT UBindSecurityMgrImpl::GetZoneMappings(DWORD, IEnumString**, DWORD) { return INET_E_DEFAULT_ACTION; }

HRESULT CreateBindSecurityMgr(UBindSecurityMgrImpl** manager) {
  if (!manager) return E_POINTER;
  *manager = nullptr;
  q9com::Object<UBindSecurityMgrImpl>* p = nullptr;
  HRESULT hr = q9com::Object<UBindSecurityMgrImpl>::CreateInstance(&p);
  if (FAILED(hr)) return hr;
  // This reference belongs to the caller, who must release it.
  p->GetUnknown()->AddRef();
  *manager = p;
  return S_OK;
}
