// The session's proxy settings: held by the object, written to the user's
// registry for the tunnel transport's proxy resolution, and set as the
// process-wide proxy of HTTP requests; proxy credentials go to the download
// security manager.
#include "MethodFrame.h"
#include "SessionText.h"
#include "ZadEzorirEx.h"
#include "m_crypted.h"
#include "m_type_conversion.h"
#include "registry/registry.h"
#include "wininet/wininet.h"

using rozudev::RunMethod;
using rozudev::SecurityError;

namespace {

constexpr const char* kProxyKey = "SOFTWARE\\Halbrook\\RemoteAccess\\Logging";

void SetProcessProxy(DWORD accessType, const char* proxy) {
  INTERNET_PROXY_INFO info{accessType, proxy, nullptr};
  InternetSetOptionA(nullptr, INTERNET_OPTION_PROXY, &info, sizeof info);
}

void SetText(HKEY key, const char* name, const CString& text) {
  // An empty address is stored with length 0; any other text with its terminator.
  DWORD bytes = text.IsEmpty() ? 0 : static_cast<DWORD>(text.GetLength() + 1);
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.GetString()), bytes);
}

void SetDword(HKEY key, const char* name, DWORD value) {
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

}  // namespace

HRESULT CZadEzorirEx::SetProxy(LONG dwType, BSTR szHost, LONG sPort) {
  return RunMethod(ZAD_FRAME("SetProxy"), [&] {
    if (IsInsideSandbox()) SecurityError("CZadEzorirEx::SetProxy");
    if (SysStringLen(szHost) > kMaxTextArgument) {
      Q9LOG_ERROR("CZadEzorirEx::SetProxy", "Setting proxy failed. Invalid argument value: host");
      return E_INVALIDARG;
    }
    // A fixed proxy's port is a TCP port: anything else would reach the
    // shared settings as a wrapped number.
    if (dwType == 2 && (sPort < 1 || sPort > 65535)) {
      Q9LOG_ERROR("CZadEzorirEx::SetProxy", "Setting proxy failed. Invalid argument value: port");
      return E_INVALIDARG;
    }
    m_dwProxyType = static_cast<DWORD>(dwType);
    m_nProxyPort = sPort;
    m_bstrProxyHost = szHost ? CComBSTR(szHost, SysStringLen(szHost)) : CComBSTR();

    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kProxyKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS &&
        RegCreateKeyExA(HKEY_CURRENT_USER, kProxyKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
      return S_OK;
    struct Closer {
      HKEY key;
      ~Closer() { RegCloseKey(key); }
    } closer{key};

    SetDword(key, "ProxyDetectType", static_cast<DWORD>(dwType));
    switch (dwType) {
      case 0:
        SetProcessProxy(INTERNET_OPEN_TYPE_DIRECT, nullptr);
        break;
      case 1:
        SetProcessProxy(INTERNET_OPEN_TYPE_PRECONFIG, nullptr);
        break;
      case 2: {
        SetDword(key, "UserProxyPort", static_cast<DWORD>(sPort));
        CString host = createString(szHost);
        RegSetValueExA(key, "UserProxy", 0, REG_SZ, reinterpret_cast<const BYTE*>(host.GetString()),
                       static_cast<DWORD>(host.GetLength() + 1));
        CString proxy = SFormat("%s:%u", host.GetString(), static_cast<unsigned>(sPort));
        SetProcessProxy(INTERNET_OPEN_TYPE_PROXY, proxy.GetString());
        break;
      }
      case 3:
        SetText(key, "PACURL", createString(szHost));
        break;
      default:
        break;
    }
    return S_OK;
  });
}

HRESULT CZadEzorirEx::SetUserProxyCredentials(BSTR szUsername, BSTR szDomain, BSTR szPassword) {
  return RunMethod(ZAD_FRAME("SetUserProxyCredentials"), [&] {
    const struct {
      BSTR text;
      const char* line;
    } checks[] = {{szUsername, "Invalid argument value: username"},
                  {szDomain, "Invalid argument value: domain"},
                  {szPassword, "Invalid argument value: password"}};
    for (const auto& c : checks) {
      if (SysStringLen(c.text) > kMaxTextArgument) {
        Q9LOG_ERROR("CZadEzorirEx::SetUserProxyCredentials", c.line);
        return E_INVALIDARG;
      }
    }
    if (!m_pSecurityMgr) return E_FAIL;
    return m_pSecurityMgr->SetProxyCredentials(szUsername, szDomain, szPassword);
  });
}

DWORD CZadEzorirEx::SetProxyCredentialsCallback(HINTERNET, void* context, const char* userName, const char* password) {
  auto* self = static_cast<CZadEzorirEx*>(context);
  if (!self) return 0;
  CString typed = userName ? userName : "";
  WipeString(self->m_strProxyPassword);
  self->m_strProxyPassword = password ? password : "";
  // "DOMAIN\user" splits at the last backslash; a name without one is the user
  // name with an empty domain, as users of the proxy dialog type either form.
  const int slash = typed.ReverseFind('\\');
  self->m_strProxyDomain = slash >= 0 ? typed.Left(slash) : CString();
  self->m_strProxyUser = slash >= 0 ? typed.Mid(slash + 1) : typed;
  self->m_strProxyDomain.Trim();
  self->m_strProxyUser.Trim();
  if (!self->m_strProxyUser.IsEmpty()) {
    CComBSTR user = rozudev::Wide(self->m_strProxyUser), domain = rozudev::Wide(self->m_strProxyDomain),
             secret = rozudev::Wide(self->m_strProxyPassword);
    HRESULT hr = self->SetUserProxyCredentials(user, domain, secret);
    SecureSysFreeString(secret.m_str);
    if (FAILED(hr)) Q9LOG_ERROR("CZadEzorirEx::SelectClientCert", "Failed to set proxy credentials");
  }
  UCryptedString::EncryptString(self->m_strProxyPassword);
  return 0;
}
