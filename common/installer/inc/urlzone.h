// The security-zone policy that package verification asks for the package's
// address (signed-component downloads). The zone checks live with the TLS
// and browser work; this is the small interface verification needs, and the
// place where that work installs its manager. Without one, creating the
// manager fails, as it does where the system has none.
#pragma once

#include <functional>
#include <memory>

#include "win/types.h"

constexpr DWORD URLACTION_DOWNLOAD_SIGNED_ACTIVEX = 0x1001;
constexpr DWORD URLPOLICY_ALLOW = 0;
constexpr DWORD URLPOLICY_QUERY = 1;
constexpr DWORD URLPOLICY_DISALLOW = 3;
constexpr DWORD PUAF_NOUI = 0x1;

class IInternetSecurityManager {
 public:
  virtual ~IInternetSecurityManager() = default;
  // S_OK when the action is allowed; S_FALSE with the policy (query or
  // disallow) written to pPolicy otherwise; a failure code when unknown.
  virtual HRESULT ProcessUrlAction(const char16_t* pwszUrl, DWORD dwAction, BYTE* pPolicy, DWORD cbPolicy,
                                   DWORD dwFlags) = 0;
};

using SecurityManagerFactory = std::function<std::unique_ptr<IInternetSecurityManager>()>;
void SetInternetSecurityManagerFactory(SecurityManagerFactory factory);
// Null (E_NOINTERFACE in *hr) when no manager is installed.
std::unique_ptr<IInternetSecurityManager> CreateInternetSecurityManager(HRESULT* hr);
