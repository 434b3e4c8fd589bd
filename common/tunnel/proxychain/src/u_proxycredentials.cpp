#include "u_proxycredentials.h"

#include <cstring>
#include <mutex>

#include "m_crypted.h"
#include "m_digest.h"
#include "m_exception.h"
#include "m_log.h"
#include "u_eventhandlerimpl.h"

namespace {

std::mutex g_runnerLock;
ProxyCredentialsDialogRunner g_runner;

void AppendPart(CString& key, const char* text) {
  CString part(text ? text : "");
  key += SFormat("%d:", part.GetLength());
  key += part;
}

void CopyOut(CString* out, const CString& value) {
  if (out) *out = value;
}

}  // namespace

UProxyCredentialsListItem::UProxyCredentialsListItem(const char* key, const char* user, const char* domain,
                                                     const char* password)
    : m_csKey(key ? key : ""), m_csUser(user ? user : ""), m_csPassword(password ? password : ""),
      m_csDomain(domain ? domain : "") {
  // Each text with its length, so that moving a character from one to the next changes the digest.
  CString all;
  AppendPart(all, m_csUser);
  AppendPart(all, m_csPassword);
  AppendPart(all, m_csDomain);
  CMD5 md5;
  md5.Digest(m_digest, all.GetString(), all.GetLength());
  WipeString(all);
}

UProxyCredentialsListItem::~UProxyCredentialsListItem() { WipeString(m_csPassword); }

UProxyCredentialsListItem* UProxyCredentialsList::find(const char* key) {
  if (!key || !*key) return nullptr;
  UAutoSync lock(this);
  for (int i = 0; i < getCount(); ++i) {
    auto* item = static_cast<UProxyCredentialsListItem*>(getObject(i));
    if (item && item->m_csKey == key) return item;
  }
  return nullptr;
}

bool UProxyCredentialsList::erase(const char* key) {
  UAutoSync lock(this);
  for (int i = 0; i < getCount(); ++i) {
    auto* item = static_cast<UProxyCredentialsListItem*>(getObject(i));
    if (item && item->m_csKey == key) {
      removeObject(i);
      delete item;
      return true;
    }
  }
  return false;
}

CString ProxyCredentialsKey(const ProxyCredInfo& info) {
  CString key;
  AppendPart(key, info.targetHost);
  AppendPart(key, info.proxyHost);
  AppendPart(key, info.realm);
  AppendPart(key, info.scheme);
  return key;
}

CString ConfiguredProxyCredentialsKey() { return ProxyCredentialsKey(ProxyCredInfo()); }

void InstallProxyCredentialsOperations() {
  static std::once_flag once;
  std::call_once(once, [] {
    static UProxyCredentialsList cache;  // lives as long as the process-wide handler
    UEventHandlerImpl& handler = GetProcessEventHandlerImpl();
    auto operation = [](UEventHandlerImpl& h, UTunnelEvent& event) {
      ProxyCredInfo* info = q9tunnel::EventRecord<UProxyCredentialsEvent>(event).info;
      if (!info) Q9_THROW(-1, "UEventHandlerImpl::HandleEvent", "Invalid argument: ProxyCredInfo");
      return event.type == EVENT_TYPE_REQUEST_PROXY_CREDENTIALS ? RequestProxyCredentials(h, cache, *info)
                                                                 : SetProxyCredentials(h, cache, *info);
    };
    handler.setEventOperation(EVENT_TYPE_REQUEST_PROXY_CREDENTIALS, operation);
    handler.setEventOperation(EVENT_TYPE_SET_PROXY_CREDENTIALS, operation);
  });
}

void SetProxyCredentialsDialogRunner(ProxyCredentialsDialogRunner runner) {
  std::lock_guard<std::mutex> lock(g_runnerLock);
  g_runner = std::move(runner);
}

int RequestProxyCredentials(UEventHandlerImpl& handler, UProxyCredentialsList& cache, ProxyCredInfo& info) {
  const char* fn = "UEventHandlerImpl::mEventHandlerRequestProxyCredentials";
  int answer = 0;
  try {
    CString key = ProxyCredentialsKey(info);
    UEventHandlerImpl::DatabaseLock lock(handler, fn);
    // The tuple's own item first, then the credentials the session configured.
    CString found = key;
    UProxyCredentialsListItem* item = cache.find(key);
    if (!item) {
      found = ConfiguredProxyCredentialsKey();
      item = cache.find(found);
    }
    if (item) {
      if (!info.digest || std::memcmp(item->m_digest, info.digest, 16) != 0) {
        CopyOut(info.user, item->m_csUser);
        CopyOut(info.domain, item->m_csDomain);
        CopyOut(info.password, item->m_csPassword);
        if (info.digest) std::memcpy(info.digest, item->m_digest, 16);
        return 0;
      }
      Q9LOG_DETAIL(fn, "UEventHandlerImpl::mEventHandlerRequestProxyCredentials: Current credentials are invalid. "
                       "Request new\n");
      cache.erase(found);
    }
    int result = -1;
    auto outcome = handler.showDialog(
        [&](HWND owner) {
          ProxyCredentialsDialogRunner runner;
          {
            std::lock_guard<std::mutex> l(g_runnerLock);
            runner = g_runner;
          }
          if (!runner) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return -1;
          }
          return runner(owner, info);
        },
        &result);
    // No answer from the user is a refusal: the caller must not go on with empty credentials.
    if (outcome == UEventHandlerImpl::DialogOutcome::Silent) {
      Q9LOG_WARN(fn, "Cannot display user interface due to Silent mode");
      return ERROR_CANCELLED;
    }
    if (outcome == UEventHandlerImpl::DialogOutcome::Refused) {
      Q9LOG_WARNF(fn, "Cannot display user interface because rejected by the handler (dwRet: %1)", ERROR_CANCELLED);
      return ERROR_CANCELLED;
    }
    answer = result;
    if (answer == 0) {
      auto* fresh = new (std::nothrow) UProxyCredentialsListItem(
          key, info.user ? info.user->GetString() : "", info.domain ? info.domain->GetString() : "",
          info.password ? info.password->GetString() : "");
      if (!fresh || cache.addObject(fresh) < 0) {
        delete fresh;
        Q9LOG_WARN(fn, "Can not create new cached proxy credentials item");
      } else if (info.digest) {
        std::memcpy(info.digest, fresh->m_digest, 16);
      }
    }
  }
  Q9_CATCH_BOUNDARY(fn, "UEventHandlerImpl::mEventHandlerRequestProxyCredentials - EXCEPTION", answer)
  return answer;
}

int SetProxyCredentials(UEventHandlerImpl& handler, UProxyCredentialsList& cache, ProxyCredInfo& info) {
  const char* fn = "UEventHandlerImpl::mEventHandlerSetProxyCredentials";
  int answer = 0;
  try {
    CString key = ProxyCredentialsKey(info);
    UEventHandlerImpl::DatabaseLock lock(handler, fn);
    cache.erase(key);
    cache.addObject(new UProxyCredentialsListItem(key, info.user ? info.user->GetString() : "",
                                                  info.domain ? info.domain->GetString() : "",
                                                  info.password ? info.password->GetString() : ""));
  }
  Q9_CATCH_BOUNDARY(fn, "UEventHandlerImpl::mEventHandlerSetProxyCredentials - EXCEPTION", answer)
  return answer;
}

void UProxyCredentialsDlgLogic::OnInitDialog(IProxyCredentialsDlgControls& dlg, ProxyCredInfo* info) {
  if (!info) {
    Q9LOG_WARN("EventHandlerProxyCredentialsDlgProc", "WM_INITDIALOG - Invalid argument: lParam");
    dlg.EndDialog(-1);
    return;
  }
  m_pInfo = info;
  bool ntlm = info->scheme && std::strcmp(info->scheme, "NTLM") == 0;
  dlg.ShowItem(IDC_CRED_DOMAIN_LABEL, ntlm);
  dlg.ShowItem(IDC_CRED_DOMAIN, ntlm);
  dlg.SetEndEllipsis(IDC_CRED_PROXY_HOST);
  dlg.SetItemText(IDC_CRED_PROXY_HOST, info->proxyHost ? info->proxyHost : "");
  if (info->user && !info->user->IsEmpty()) dlg.SetItemText(IDC_CRED_USER, *info->user);
  if (info->domain && !info->domain->IsEmpty()) dlg.SetItemText(IDC_CRED_DOMAIN, *info->domain);
  dlg.SetItemText(IDC_CRED_PASSWORD, "");
}

bool UProxyCredentialsDlgLogic::OnCommand(IProxyCredentialsDlgControls& dlg, int id) {
  if (id == 1) {
    if (!m_pInfo || !m_pInfo->user || !m_pInfo->domain || !m_pInfo->password) {
      Q9LOG_WARN("EventHandlerProxyCredentialsDlgProc", "WM_COMMAND: IDOK - Invalid argument: lpProxyCredInfo");
      dlg.EndDialog(-1);
      return true;
    }
    *m_pInfo->user = dlg.GetItemText(IDC_CRED_USER, 255);
    *m_pInfo->domain = dlg.GetItemText(IDC_CRED_DOMAIN, 255);
    WipeString(*m_pInfo->password);
    *m_pInfo->password = dlg.GetItemText(IDC_CRED_PASSWORD, 255);
    UCryptedString::EncryptString(*m_pInfo->password);
    dlg.EndDialog(0);
    return true;
  }
  if (id == 2) {
    dlg.EndDialog(ERROR_CANCELLED);
    return true;
  }
  return false;
}
