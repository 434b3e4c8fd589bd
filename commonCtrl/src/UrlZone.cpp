#include "UrlZone.h"

#include "m_exception.h"
#include "m_log.h"
#include "win/codepage.h"

namespace {

constexpr int kMaxUrl = 5120;

CStringW Wide(const CString& text) {
  int n = MultiByteToWideChar(CP_THREAD_ACP, 0, text.GetString(), -1, nullptr, 0);
  CStringW w;
  if (n > 0) {
    char16_t* buf = w.GetBuffer(n);
    MultiByteToWideChar(CP_THREAD_ACP, 0, text.GetString(), -1, buf, n);
    w.ReleaseBuffer();
  }
  return w;
}

}  // namespace

bool isURLInZone(const CString& url, DWORD zone) {
  DWORD found = q9zone::URLZONE_UNTRUSTED;
  try {
    if (url.GetLength() > kMaxUrl) throw UException("isURLInZone() - url is too long, len=%d", url.GetLength());
    q9zone::InternetSecurityManager manager;
    HRESULT hr = manager.MapUrlToZone(Wide(url).GetString(), &found, 0);
    if (hr < 0) throw UException("isURLInZone() - MapUrlToZone() FAILED (result=%x)", static_cast<unsigned>(hr));
  } catch (...) {
    Q9LOG_CAUGHT("isURLInZone", "isURLInZone() - EXCEPTION");
  }
  return found == zone;
}

DWORD checkURLActionFlag(const CString& url) {
  DWORD policy = 0xFFFFFFFFu;
  try {
    if (url.GetLength() > kMaxUrl) throw UException("checkURLActionFlag() - url is too long, len=%d", url.GetLength());
    q9zone::InternetSecurityManager manager;
    HRESULT hr = manager.ProcessUrlAction(Wide(url).GetString(), q9zone::URLACTION_CLIENT_CERT_PROMPT,
                                          reinterpret_cast<BYTE*>(&policy), sizeof(policy), nullptr, 0,
                                          q9zone::PUAF_NOUI, 0);
    if (hr < 0) throw UException("checkURLActionFlag() - ProcessUrlAction() FAILED (result=%x)", static_cast<unsigned>(hr));
  } catch (...) {
    Q9LOG_CAUGHT("checkURLActionFlag", "checkURLActionFlag() - EXCEPTION");
  }
  return policy;
}

bool addToTrustedSite(const CString& url, bool a_bMachine) {
  try {
    q9zone::InternetSecurityManager manager;
    HRESULT hr = manager.SetZoneMapping(q9zone::URLZONE_TRUSTED, Wide(url).GetString(),
                                        q9zone::SZM_CREATE | (a_bMachine ? q9zone::SZM_MACHINE : 0));
    if (hr < 0) throw UException("addToTrustedSite() - SetZoneMapping() FAILED hr=%x", static_cast<unsigned>(hr));
  } catch (...) {
    Q9LOG_CAUGHT("addToTrustedSite", "addToTrustedSite - EXCEPTION");
    return false;
  }
  return true;
}
